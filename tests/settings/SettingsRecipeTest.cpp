/*
 * Checks how a recipe, which names a file for each module and holds the step switches and the web
 * interface number, is applied, written, stored and inspected. FromJson puts the names into the
 * recipe and the switches into the settings object that owns it, and ToJson reads them back from
 * there. GetInfo and GetStatus look into a stored recipe by name and leave what they learn in the
 * recipe's own record (hasStepEnabled, stepEnabled, hasWebInterface, webInterface). That record
 * outlives each call, so the order of calls within a test matters.
 */
#include "SectionFixture.h"

#include "settings/SettingsRecipe.h"

namespace
{
class RecipeSectionFixture : public SectionFixture
{
  protected:
    SettingsRecipe& recipe = settings.recipe;
};

TEST_F(RecipeSectionFixture, ApplyingSetsNamesStepSwitchesAndWebInterface)
{
    // Switched off first, so that the value true expected below can only come from the file.
    settings.processing[0].active = false;
    EXPECT_TRUE(recipe.FromJson(Parse(R"({"Recipe": {"Camera": "lineA", "KVR": "events", "IO": "serial",
        "OPC_UA": "plant", "Processing0": "p0", "Processing1": "p1", "Processing2": "p2",
        "ProcessingEnabled": {"Process0": true, "Process2": true}, "ActiveWebInterface": 2}})"),
                                "r.recipe"));
    EXPECT_EQ(recipe.cameraFile.value, "lineA");
    EXPECT_EQ(recipe.kvrFile.value, "events");
    EXPECT_EQ(recipe.ioFile.value, "serial");
    EXPECT_EQ(recipe.opcUaFile.value, "plant");
    EXPECT_EQ(recipe.processingFile[2].value, "p2");
    EXPECT_TRUE(settings.processing[0].active);
    EXPECT_FALSE(settings.processing[1].active) << "a missing step switch is off";
    EXPECT_TRUE(settings.processing[2].active);
    EXPECT_EQ(settings.activeWebInterface.Value(), 2);
    EXPECT_TRUE(settings.changeHistory.GetRecords().empty());
}

TEST_F(RecipeSectionFixture, OlderFormAndMissingParts)
{
    // These starting values tell kept from cleared: the switch and web interface 1 must survive a
    // file that gives no usable value for them, while the name "old" must not.
    settings.processing[1].active = true;
    settings.activeWebInterface.Set(1);
    recipe.cameraFile.value = "old";
    EXPECT_TRUE(recipe.FromJson(Parse(R"({"Recipe": {"Processing": "single", "ActiveWebInterface": 5}})"), "r.recipe"));
    // The single name of the older form goes to step 0, and the other steps end up with an empty
    // name.
    EXPECT_EQ(recipe.processingFile[0].value, "single");
    EXPECT_EQ(recipe.processingFile[1].value, "");
    EXPECT_EQ(recipe.cameraFile.value, "") << "a missing name leaves that module unchanged when applied";
    EXPECT_TRUE(settings.processing[1].active) << "no step switches: all stay as they are";
    EXPECT_EQ(settings.activeWebInterface.Value(), 1) << "out of range";

    // The two failures log differently: a missing "Recipe" gives the plain message ending in "'!",
    // one of the wrong type gives a reason after the colon. Neither touches the names, so "single"
    // is still there at the end.
    EXPECT_FALSE(recipe.FromJson(Parse(R"({"Other": {}})"), "r.recipe"));
    EXPECT_EQ(CountLog("Error parsing 'r.recipe'!", LogType::Error), 1);
    EXPECT_FALSE(recipe.FromJson(Parse(R"({"Recipe": "lineA"})"), "s.recipe"));
    EXPECT_EQ(CountLog("Error parsing 's.recipe': ", LogType::Error), 1);
    EXPECT_EQ(recipe.processingFile[0].value, "single");
}

TEST_F(RecipeSectionFixture, ModuleNamesThatLeaveTheSettingsFolderAreRefused)
{
    // A refused name does not fail the recipe: it ends up empty with one warning, and the other
    // keys still apply. Camera, IO and Processing1 make the three warnings, and "events" gets
    // through.
    EXPECT_TRUE(recipe.FromJson(Parse(R"({"Recipe": {"Camera": "../../etc/passwd", "IO": "/tmp/x",
        "Processing1": "..", "KVR": "events"}})"),
                                "r.recipe"));
    EXPECT_EQ(recipe.cameraFile.value, "");
    EXPECT_EQ(recipe.ioFile.value, "");
    EXPECT_EQ(recipe.processingFile[1].value, "");
    EXPECT_EQ(recipe.kvrFile.value, "events");
    EXPECT_EQ(CountLog("'r.recipe', key", LogType::Warning), 3);
}

TEST_F(RecipeSectionFixture, WrittenFormRecordsTheCurrentSwitches)
{
    recipe.processingFile[0].value = "p0";
    settings.processing[1].active = true;
    settings.activeWebInterface.Set(1);
    const JsonValue written = recipe.ToJson();
    EXPECT_FALSE(written["Recipe"].isMember("Processing"));
    EXPECT_EQ(written["Recipe"]["ProcessingEnabled"], Parse(R"({"Process0": false, "Process1": true,
        "Process2": false})"));
    EXPECT_EQ(written["Recipe"]["ActiveWebInterface"].asInt(), 1);
    EXPECT_EQ(written["Recipe"]["Processing0"].asString(), "p0");

    recipe.Save(recipe.GetFilePathFor("saved"));
    // Works on the same settings object, so Load applies the saved switches to the very settings
    // they were taken from, while the names start out fresh and have to come from the file.
    SettingsRecipe reloaded(&settings);
    reloaded.settingsFile.value = "saved";
    ASSERT_TRUE(reloaded.Load());
    EXPECT_EQ(reloaded.ToJson(), written);
}

TEST_F(RecipeSectionFixture, InformationRowsOfAStoredRecipe)
{
    WriteSettingsFile("shift.recipe", R"({"Recipe": {"Camera": "lineA", "IO": "serial", "Processing0": "p0",
        "Processing1": "p1", "ProcessingEnabled": {"Process1": true}, "ActiveWebInterface": 1}})");
    const JsonValue rows = recipe.GetInfo("shift");
    EXPECT_EQ(RowNames(rows), (std::vector<std::string>{"File", "Camera Settings", "Image Processing Settings1",
                                                        "Image Processing Settings2", "Image Processing Settings3",
                                                        "I/O Settings", "OPC UA Settings", "KVR Settings"}));
    EXPECT_EQ(RowValue(rows, "File").asString(), "shift");
    EXPECT_EQ(RowValue(rows, "Camera Settings").asString(), "lineA");
    // Row numbers start at 1, so this is step 0. It has a name but no switch in the file, which
    // counts as off.
    EXPECT_EQ(RowValue(rows, "Image Processing Settings1").asString(),
              std::string(SettingsBase::CheckMarkFalse) + "p0");
    EXPECT_EQ(RowValue(rows, "Image Processing Settings2").asString(), std::string(SettingsBase::CheckMarkTrue) + "p1");
    EXPECT_TRUE(recipe.hasStepEnabled);
    EXPECT_TRUE(recipe.hasWebInterface);
    EXPECT_EQ(recipe.webInterface, 1);
    EXPECT_EQ(recipe.cameraFile.value, "") << "inspecting changes no name of the recipe in use";

    WriteSettingsFile("plain.recipe", R"({"Recipe": {"Camera": "lineB"}})");
    recipe.GetInfo("plain");
    EXPECT_FALSE(recipe.hasStepEnabled);
    // Still the value from "shift", so stepEnabled describes the recipe last inspected only while
    // hasStepEnabled is true.
    EXPECT_TRUE(recipe.stepEnabled[1]) << "without switches the record stays as it was";

    WriteSettingsFile("broken.recipe", R"({"Recipe": {"ProcessingEnabled": [true]}})");
    EXPECT_EQ(recipe.GetInfo("broken"), EmptyArray());
    EXPECT_EQ(CountLog("Error parsing '" + recipe.GetFilePathFor("broken") + "': ", LogType::Error), 1);
    EXPECT_EQ(recipe.GetInfo("missing"), EmptyArray());
}

TEST_F(RecipeSectionFixture, InformationRowsOfTheRecipeInUse)
{
    recipe.cameraFile.value = "lineA";
    settings.processing[2].active = true;
    // An empty name stands for the recipe in use: the file row shows "---" and the marks come from
    // the current switches.
    const JsonValue rows = recipe.GetInfo("");
    EXPECT_EQ(RowValue(rows, "File").asString(), "---");
    EXPECT_EQ(RowValue(rows, "Camera Settings").asString(), "lineA");
    EXPECT_EQ(RowValue(rows, "Image Processing Settings3").asString(), SettingsBase::CheckMarkTrue);
    EXPECT_FALSE(recipe.stepEnabled[0]);
}

TEST_F(RecipeSectionFixture, StatusOfAStoredRecipe)
{
    recipe.stepEnabled[1] = true;
    // With no file to read, the answer gives the record as it stands, here with step 1 switched on
    // by the line above.
    EXPECT_EQ(recipe.GetStatus("missing"), Parse(R"({"enabled": [true, true, false], "valid": false})"));

    WriteSettingsFile("foreign.recipe", R"({"Camera": "x"})");
    EXPECT_EQ(recipe.GetStatus("foreign"), Parse(R"({"valid": false})"));

    WriteSettingsFile("old.recipe", R"({"Recipe": {"Processing": "single"}})");
    // The older form counts as having switches, with step 0 alone on, so the step 1 set at the
    // start is cleared.
    EXPECT_EQ(recipe.GetStatus("old"), Parse(R"({"Processing": "single", "valid": true})"));
    EXPECT_TRUE(recipe.hasStepEnabled);
    EXPECT_FALSE(recipe.stepEnabled[1]);
    EXPECT_TRUE(recipe.stepEnabled[0]);
}
} // namespace
