/*
 * Checks how a settings module is switched to another file. Select passes a module index and a
 * short name to SetModule, which either refuses with a status text or loads the matching file and
 * remembers its name. The tests write small files into the settings folder and compare the
 * module's values, its file name, the status and the log. Recipe tests take the same path one
 * level up, since a recipe names files for the other modules. The last test instead calls
 * ResetToFactory, which moves files on disk.
 */
#include "SectionFixture.h"

#include "acquisition/Camera.h"
#include "platform/lentix/LentixSimulation.h"

namespace
{
class ModuleSelectionFixture : public SectionFixture
{
  protected:
    // Selects a module the way the setup pages do: the section's own file name is passed in.
    bool Select(ModuleIndex index, const std::string& name)
    {
        return settings.SetModule(index, name, settings.GetModule(index).settingsFile.value, status);
    }

    // Each Select call shares this text, so a check of it has to follow directly after the call it
    // belongs to.
    std::string status;
};

TEST_F(ModuleSelectionFixture, ModulesAreAddressedByIndex)
{
    EXPECT_EQ(&settings.GetModule(0), &settings.camera);
    EXPECT_EQ(&settings.GetModule(1), &settings.kvr);
    EXPECT_EQ(&settings.GetModule(2), &settings.io);
    EXPECT_EQ(&settings.GetModule(3), &settings.opcUa);
    // Index 5 giving processing[1] fits steps numbered from 4, so the step is the index minus 4,
    // and 7 is the recipe.
    EXPECT_EQ(&settings.GetModule(5), &settings.processing[1]);
    EXPECT_EQ(&settings.GetModule(7), &settings.recipe);
    // An index outside the range on either side gives the recipe module, so the result does not
    // tell a caller that the index was wrong.
    EXPECT_EQ(&settings.GetModule(-1), &settings.recipe);
    EXPECT_EQ(&settings.GetModule(8), &settings.recipe);
}

TEST_F(ModuleSelectionFixture, RefusalsReportTheirReason)
{
    // The file exists from the start and several obstacles are set up together. Removing them one
    // at a time shows the order of the checks: web interface, grabber, empty name, then the file
    // search.
    WriteSettingsFile("line2.camset", R"({"Camera": {}})");
    Lentix::Simulation::SetLocalSensor(LX_CAMERA_EV2S02MB); // a camera that can grab
    Camera::Instance().Start();
    settings.webInterfaceOpen.value = true;
    EXPECT_FALSE(Select(0, "line2"));
    EXPECT_EQ(status, "Web interface open") << "even while grabbing";

    settings.webInterfaceOpen.value = false;
    EXPECT_FALSE(Select(0, "line2"));
    EXPECT_EQ(status, "Grabber active");

    Camera::Instance().Stop();
    EXPECT_FALSE(Select(0, ""));
    EXPECT_EQ(status, "No module name");

    // A name has to equal the file name without its extension. Other case, a mere beginning, an
    // added extension and path parts are each refused, although line2.camset is there.
    for (const std::string name : {"Line2", "line", "line2.camset", "../.quorix/line2", "/line2"})
    {
        EXPECT_FALSE(Select(0, name)) << name;
        EXPECT_EQ(status, "Module file not found") << name;
    }
    // The name is looked up among files of the module's own kind, so a .camset file does not count
    // for module 1.
    EXPECT_FALSE(Select(1, "line2"));
    EXPECT_EQ(status, "Module file not found") << "no file of the section's kind at all";
    // A refused choice leaves the remembered name as it was and writes no log entry.
    EXPECT_EQ(settings.camera.settingsFile.value, "default");
    EXPECT_EQ(CountLog("Set module"), 0);
}

TEST_F(ModuleSelectionFixture, SelectingLoadsTheFileAndKeepsTheNewName)
{
    WriteSettingsFile("line2.camset", R"({"Camera": {"ExposureTime": 4321}})");
    WriteSettingsFile("UPPER.CAMSET", R"({"Camera": {"ExposureTime": 1234}})");
    EXPECT_TRUE(Select(0, "line2"));
    EXPECT_EQ(status, "OK");
    EXPECT_EQ(settings.camera.settingsFile.value, "line2");
    EXPECT_EQ(settings.camera.exposure.Value(), 4321);
    EXPECT_EQ(CountLog("Set module [Camera]: 'line2'", LogType::Message), 1);

    EXPECT_FALSE(Select(0, "UPPER")) << "the extension is compared in lower case but the name exactly";
    EXPECT_EQ(status, "Module file not found");

    // The file is found but has no Camera object, so the failure comes from reading it. Unlike a
    // refusal, this leaves the new name in place, so false does not mean that the old name still
    // stands.
    WriteSettingsFile("broken.camset", R"({"Io": {}})");
    EXPECT_FALSE(Select(0, "broken"));
    EXPECT_EQ(status, "Error reading module");
    EXPECT_EQ(settings.camera.settingsFile.value, "broken");
    EXPECT_FALSE(SettingsFileExists("Quorix.ini")) << "selecting does not save the main file";
}

TEST_F(ModuleSelectionFixture, RecipeSwitchesAllModuleFilesAtOnce)
{
    WriteSettingsFile("lineA.camset", R"({"Camera": {"ExposureTime": 777}})");
    WriteSettingsFile("lineA.kvrset", R"({"KVR": {"FPS": 25}})");
    WriteSettingsFile("lineA.ioset", R"({"IO": {"OutputReady": 5}})");
    WriteSettingsFile("lineA.opcset", R"({"OPC_UA": {"Username": "plant"}})");
    WriteSettingsFile("stepA.procset", R"({"Processing": {"ProcedureName": "Blob"}})");
    WriteSettingsFile("stepC.procset", R"({"Processing": {"ProcedureName": "Gauge"}})");
    // One name such as "lineA" leads to a different file for each module, because the module's
    // kind decides the extension. Processing1 is left out here.
    WriteSettingsFile("shift.recipe", R"({"Recipe": {"Camera": "lineA", "KVR": "lineA", "IO": "lineA",
        "OPC_UA": "lineA", "Processing0": "stepA", "Processing2": "stepC",
        "ProcessingEnabled": {"Process0": false, "Process1": false, "Process2": false}, "ActiveWebInterface": 2}})");

    EXPECT_TRUE(Select(7, "shift"));
    EXPECT_EQ(status, "OK");
    EXPECT_EQ(settings.recipe.settingsFile.value, "shift");
    EXPECT_EQ(settings.camera.settingsFile.value, "lineA");
    // The values are checked beside the names because a changed name alone would not prove that
    // the file was loaded.
    EXPECT_EQ(settings.camera.exposure.Value(), 777);
    EXPECT_EQ(settings.kvr.fps.Value(), 25);
    EXPECT_EQ(settings.io.outputReady.Value(), 5);
    EXPECT_EQ(settings.opcUa.username.value, "plant");
    EXPECT_EQ(settings.processing[0].settingsFile.value, "stepA");
    EXPECT_EQ(settings.processing[0].procedureName.value, "Blob");
    EXPECT_EQ(settings.processing[1].settingsFile.value, "process1") << "a step without a name keeps its file";
    EXPECT_EQ(settings.processing[2].procedureName.value, "Gauge");
    EXPECT_EQ(settings.activeWebInterface.Value(), 2);
    EXPECT_EQ(CountLog("Set module [Recipe]: 'shift'", LogType::Message), 1);
}

TEST_F(ModuleSelectionFixture, RecipeNamingOnlyACameraFileChangesOnlyTheCamera)
{
    WriteSettingsFile("lineA.camset", R"({"Camera": {"ExposureTime": 777}})");
    // A missing key, as for KVR, and an empty name, as for IO, both mean that the module keeps its
    // file.
    WriteSettingsFile("cam.recipe", R"({"Recipe": {"Camera": "lineA", "IO": ""}})");
    settings.io.outputReady.Set(6);
    EXPECT_TRUE(Select(7, "cam"));
    EXPECT_EQ(settings.camera.settingsFile.value, "lineA");
    EXPECT_EQ(settings.kvr.settingsFile.value, "default");
    EXPECT_EQ(settings.io.settingsFile.value, "default");
    EXPECT_EQ(settings.io.outputReady.Value(), 6) << "the I/O module is not reloaded";
    EXPECT_FALSE(SettingsFileExists("default.ioset"));
}

TEST_F(ModuleSelectionFixture, RecipeWithoutItsObjectTouchesNoModule)
{
    // The Camera key stands at the top level instead of inside a Recipe object, so reading fails
    // before a module is switched.
    WriteSettingsFile("bad.recipe", R"({"Camera": "lineA"})");
    EXPECT_FALSE(Select(7, "bad"));
    EXPECT_EQ(status, "Error reading module");
    EXPECT_EQ(settings.camera.settingsFile.value, "default");
}

TEST_F(ModuleSelectionFixture, FactoryResetMovesTheStandardFilesIntoTheBackup)
{
    const std::vector<std::string> standard = {"buffers.bufset",   "default.camset",   "default.kvrset",
                                               "default.ioset",    "default.opcset",   "process0.procset",
                                               "process1.procset", "process2.procset", "Quorix.ini"};
    // Each file holds its own name as content, so a backup copy can be matched to the file it came
    // from.
    for (const auto& name : standard)
        WriteSettingsFile(name, "{\"new\": \"" + name + "\"}");
    WriteSettingsFile("line2.camset", "{}");
    WriteSettingsFile("shift.recipe", "{}");
    // An older backup of the same name is replaced, not kept beside the new one.
    WriteSettingsFile(".backup/Quorix.ini", "older");

    settings.camera.exposure.Set(4000);
    settings.ResetToFactory();
    for (const auto& name : standard)
    {
        EXPECT_FALSE(SettingsFileExists(name)) << name;
        EXPECT_EQ(ReadSettingsFile(".backup/" + name), "{\"new\": \"" + name + "\"}") << name;
    }
    EXPECT_TRUE(SettingsFileExists("line2.camset"));
    EXPECT_TRUE(SettingsFileExists("shift.recipe"));
    EXPECT_EQ(settings.camera.exposure.Value(), 4000) << "nothing in memory changes";

    // By now no standard file is left to move, and the earlier backup has to survive that.
    settings.ResetToFactory();
    EXPECT_EQ(ReadSettingsFile(".backup/Quorix.ini"), "{\"new\": \"Quorix.ini\"}") << "a second call changes nothing";
}
} // namespace
