// The settings-files routes: module lists, selection with its refusals, new and
// overwritten files, names that would leave the settings folder, and the one backup of
// the module files with its restore.
#include "PageFixture.h"

#include "settings/Settings.h"
#include "web/pages/PageSetupFiles.h"
#include "web/server/AdminRight.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace
{
// Drives the settings-files page through its HTTP routes and judges it by the JSON reply and by
// what lies in the settings folder afterwards. Tests put files there with Write, send a request
// with PostJson, then check the reply, the files and the shared Settings singleton. Deleting and
// restoring are tried with and without the administrator right. Module files are told by their
// extension, such as .camset for the camera and .procset for processing.
class PageSetupFilesTest : public PageFixture<PageSetupFiles>
{
  protected:
    // The folder has to exist before a test calls Write, since an ofstream creates a file but no
    // missing directory.
    void SetUp() override
    {
        folder = Settings::Instance().settingsFolder;
        fs::create_directories(folder);
        PageFixture::SetUp();
    }

    void Write(const std::string& name, const std::string& text) const
    {
        std::ofstream(folder + "/" + name, std::ios::binary) << text;
    }
    // Takes a full path, where Write takes a name within the folder. A file that cannot be opened
    // reads as an empty text, so a match with a non-empty text also proves that the file is there.
    std::string Read(const std::string& path) const
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // By default the request goes out with an empty right, which is how the refusals are provoked;
    // with administrator set, each call issues a right of its own.
    Json::Value PostJson(const std::string& target, const std::string& body, bool administrator = false)
    {
        return Post(target, body, administrator ? AdminRight::Instance().Issue() : std::string()).BodyJson();
    }
    static std::vector<std::string> Names(const Json::Value& list)
    {
        std::vector<std::string> names;
        for (const Json::Value& name : list)
            names.push_back(name.asString());
        return names;
    }

    std::string folder;
};

// The name ends at the module extension even when more follows: "a.camset.old" is listed as "a".
// That file is written last yet expected first, so the list must come back sorted.
TEST_F(PageSetupFilesTest, ListsNameEachFileByThePartBeforeItsModuleExtension)
{
    Write("default.camset", "{}");
    Write("line2.camset", "{}");
    Write("default.procset", "{}");
    Write("a.camset.old", "{}");
    const Json::Value lists = PostJson("/GetModules", "");
    EXPECT_EQ(Names(lists["camera"]), (std::vector<std::string>{"a", "default", "line2"}));
    EXPECT_EQ(Names(lists["processing"]), (std::vector<std::string>{"default"}));
    // A missing member would also have size 0, so the type is checked to show that an empty list
    // is still sent as an array.
    EXPECT_TRUE(lists["kvr"].isArray());
    EXPECT_EQ(lists["kvr"].size(), 0u);

    const Json::Value update = PostJson("/UpdateSettings", "");
    EXPECT_EQ(Names(update["camera"]["files"]), Names(lists["camera"]));

    for (const char* target : {"/json/modules", "/JSON/modules", "/modules.json"})
    {
        SCOPED_TRACE(target);
        const std::string reply = Exchange(std::string("GET ") + target + " HTTP/1.1\r\nHost: t\r\n\r\n");
        EXPECT_NE(reply.find("200 OK"), std::string::npos) << reply;
        EXPECT_NE(reply.find("line2"), std::string::npos);
    }
    const std::string xml = Exchange("GET /modules.xml HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_NE(xml.find("<camera>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("line2"), std::string::npos);
}

// The first and last rows send the same body for an existing file, so only the open web interface
// explains the first refusal. A name with a folder part gets the same message as a missing file.
TEST_F(PageSetupFilesTest, SelectionIsRefusedWithTheReasonAndAppliesAnExistingFile)
{
    Settings& settings = Settings::Instance();
    ASSERT_TRUE(settings.camera.Save(settings.camera.GetFilePathFor("line2")));
    const struct
    {
        const char* body;
        bool webInterfaceOpen;
        const char* message;
        bool result;
    } cases[] = {
        {R"({"module": "line2"})", true, "Web interface open", false},
        {R"({"module": ""})", false, "No module name", false},
        {R"({})", false, "No module name", false},
        {R"({"module": "missing"})", false, "Module file not found", false},
        {R"({"module": "../line2"})", false, "Module file not found", false},
        {R"({"module": "line2"})", false, "OK", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.body);
        settings.webInterfaceOpen.value = c.webInterfaceOpen;
        const Json::Value reply = PostJson("/SetModuleCamera", c.body);
        EXPECT_EQ(reply["message"].asString(), c.message);
        EXPECT_EQ(reply["result"].asBool(), c.result);
    }
    settings.webInterfaceOpen.value = false;
    EXPECT_EQ(settings.camera.settingsFile.value, "line2");
}

TEST_F(PageSetupFilesTest, ProcessingIndexOutOfRangeSelectsStepZeroAndRecipeTakesItsOwnMember)
{
    Settings& settings = Settings::Instance();
    ASSERT_TRUE(settings.processing[0].Save(settings.processing[0].GetFilePathFor("p")));
    // Index 5 names no step, so the request lands on step zero, as its settingsFile shows below.
    const Json::Value step = PostJson("/SetModuleProcessing", R"({"index": 5, "module": "p"})");
    // The step's file is found and selected (its procedure is not there to load in the sandbox).
    EXPECT_NE(step["message"].asString(), "Module file not found") << step;
    EXPECT_EQ(settings.processing[0].settingsFile.value, "p");
    ASSERT_TRUE(settings.recipe.Save(settings.recipe.GetFilePathFor("r")));
    const Json::Value recipe = PostJson("/SetModuleRecipe", R"({"recipe": "r"})");
    EXPECT_TRUE(recipe["result"].asBool()) << recipe;
    EXPECT_EQ(settings.recipe.settingsFile.value, "r");
}

// Mode 0 is the camera file, hence the .camset names. NewSetting writes only when the name is
// free: for "kept" it reports the clash and leaves the text alone, for "fresh" it writes at once.
// OverwriteSetting is the second step that replaces an existing file.
TEST_F(PageSetupFilesTest, NewSettingReportsAnExistingFileAndOverwriteReplacesIt)
{
    Write("kept.camset", "original");
    const Json::Value asked = PostJson("/NewSetting", R"({"mode": 0, "newFile": "kept"})");
    EXPECT_TRUE(asked["fileExists"].asBool());
    EXPECT_EQ(Read(folder + "/kept.camset"), "original");

    const Json::Value written = PostJson("/OverwriteSetting", R"({"mode": 0, "filename": "kept"})");
    EXPECT_EQ(written["path"].asString(), folder + "/kept.camset");
    EXPECT_NE(Read(folder + "/kept.camset"), "original");

    EXPECT_FALSE(PostJson("/NewSetting", R"({"mode": 0, "newFile": "fresh"})")["fileExists"].asBool());
    EXPECT_TRUE(fs::exists(folder + "/fresh.camset"));
    // The selected file does not change.
    EXPECT_EQ(Settings::Instance().camera.settingsFile.value, "default");
}

// Mode 7 writes a .recipe file. The camera entry comes from the request, the kvr entry from the
// current selection because the request names none, and the io name with a folder part must not
// reach the file.
TEST_F(PageSetupFilesTest, ARecipeNamesTheSelectedFilesWhereTheRequestNamesNone)
{
    Settings::Instance().kvr.settingsFile.value = "current";
    PostJson("/NewSetting", R"({"mode": 7, "newFile": "mix", "files": {"camera": "line2", "io": "../x"}})");
    const std::string recipe = Read(folder + "/mix.recipe");
    EXPECT_NE(recipe.find("line2"), std::string::npos) << recipe;
    EXPECT_NE(recipe.find("current"), std::string::npos) << recipe;
    EXPECT_EQ(recipe.find("../x"), std::string::npos) << recipe;
}

TEST_F(PageSetupFilesTest, NamesThatLeaveTheSettingsFolderAreRefusedBeforeAnyFileIsTouched)
{
    const std::string outside = sandbox.Path() + "outside.camset";
    std::ofstream(outside) << "keep";
    const std::string relative = "../" + fs::relative(sandbox.Path() + "outside", folder).string();
    // "a/b" would stay below the folder, yet its separator is enough for a refusal.
    for (const std::string& name : {std::string("../outside"), relative, std::string("a/b"), std::string("..")})
    {
        SCOPED_TRACE(name);
        const std::string file = "\"" + name + "\"";
        EXPECT_FALSE(PostJson("/NewSetting", R"({"mode": 0, "newFile": )" + file + "}")["fileExists"].asBool());
        EXPECT_FALSE(PostJson("/OverwriteSetting", R"({"mode": 0, "filename": )" + file + "}")["path"].isString());
        // Sent with the right, so that the refusal is due to the name and not to a missing right.
        EXPECT_EQ(PostJson("/DeleteSettingFile", R"({"mode": 0, "filename": )" + file + "}", true)["result"],
                  Json::Value(false));
        EXPECT_EQ(Read(outside), "keep");
    }
}

TEST_F(PageSetupFilesTest, DeletingNeedsTheAdministratorRight)
{
    Write("gone.camset", "{}");
    EXPECT_EQ(PostJson("/DeleteSettingFile", R"({"mode": 0, "filename": "gone"})")["message"].asString(),
              AdminRight::RefusedText);
    EXPECT_TRUE(fs::exists(folder + "/gone.camset"));
    const ServiceReply reply =
        Post("/DeleteSettingFile", R"({"mode": 0, "filename": "gone"})", AdminRight::Instance().Issue());
    EXPECT_EQ(reply.body, "{}");
    EXPECT_FALSE(fs::exists(folder + "/gone.camset"));
}

TEST_F(PageSetupFilesTest, SetRtccSwitchesOffForAnEmptyNameAndRefusesAMissingScript)
{
    Settings& settings = Settings::Instance();
    settings.io.rtccUse.value = true;
    const Json::Value off = PostJson("/SetRtcc", R"({"file": ""})");
    EXPECT_TRUE(off["result"].asBool());
    EXPECT_FALSE(off["use"].asBool());
    // Asking for use with a missing file does not switch it on, and the reply carries no message,
    // unlike the refused module selections.
    const Json::Value missing = PostJson("/SetRtcc", R"({"file": "nothing", "use": true})");
    EXPECT_FALSE(missing["result"].asBool());
    EXPECT_FALSE(missing["use"].asBool());
    EXPECT_FALSE(missing.isMember("message"));
}

// Seven of the ten files count: one each of camset, kvrset, ioset and opcset, and three procset.
// Quorix.ini and the bufset file are no module files, and up.CAMSET shows that the case of the
// extension matters.
TEST_F(PageSetupFilesTest, BackupCopiesTheModuleFilesOnceAndRestoreBringsTheirContentBack)
{
    for (const char* name : {"default.camset", "default.kvrset", "default.ioset", "default.opcset", "process0.procset",
                             "process1.procset", "process2.procset", "Quorix.ini", "buffers.bufset", "up.CAMSET"})
        Write(name, std::string("content of ") + name);
    const Json::Value first = PostJson("/BackupSettings", "");
    EXPECT_FALSE(first["showOverwrite"].asBool());
    EXPECT_EQ(first["files"].asInt(), 7);
    const std::string backup = folder + "/backup";
    EXPECT_FALSE(fs::exists(backup + "/Quorix.ini"));
    EXPECT_FALSE(fs::exists(backup + "/buffers.bufset"));
    EXPECT_FALSE(fs::exists(backup + "/up.CAMSET"));

    const Json::Value second = PostJson("/BackupSettings", "");
    EXPECT_TRUE(second["showOverwrite"].asBool());
    EXPECT_EQ(second["files"].asInt(), 0);

    // With one file gone the overwrite copies six, and the removed file must vanish from the
    // backup too: the new backup mirrors the folder and does not add to the old one.
    fs::remove(folder + "/default.opcset");
    EXPECT_EQ(PostJson("/OverwriteSettingsBackup", "")["files"].asInt(), 6);
    EXPECT_FALSE(fs::exists(backup + "/default.opcset"));

    Write("default.camset", "changed");
    Write("only-here.camset", "untouched");
    // Files of the backup that are no module files are not restored.
    std::ofstream(backup + "/Quorix.ini") << "planted";
    EXPECT_EQ(PostJson("/RestoreSettings", "")["message"].asString(), AdminRight::RefusedText);
    EXPECT_EQ(Read(folder + "/default.camset"), "changed");
    // Six again, although seven files now lie in the backup, because Quorix.ini is passed over. A
    // file with no counterpart in the backup stays, so restoring copies but does not clear the
    // folder.
    EXPECT_EQ(PostJson("/RestoreSettings", "", true)["files"].asInt(), 6);
    EXPECT_EQ(Read(folder + "/default.camset"), "content of default.camset");
    EXPECT_EQ(Read(folder + "/only-here.camset"), "untouched");
    EXPECT_EQ(Read(folder + "/Quorix.ini"), "content of Quorix.ini");
}

TEST_F(PageSetupFilesTest, RestoreWithoutABackupCopiesNothingAndCountsOnlyCopiesMade)
{
    EXPECT_EQ(PostJson("/RestoreSettings", "", true)["files"].asInt(), 0);
    fs::create_directories(folder + "/backup/sub.camset");
    // A link to a file elsewhere must be passed over, otherwise its target's text would end up in
    // the settings folder. The directory named like a module file is skipped too, which leaves
    // real.ioset as the one copy counted.
    fs::create_symlink("/etc/passwd", folder + "/backup/link.camset");
    std::ofstream(folder + "/backup/real.ioset") << "io";
    EXPECT_EQ(PostJson("/RestoreSettings", "", true)["files"].asInt(), 1);
    EXPECT_FALSE(fs::exists(folder + "/link.camset"));
    EXPECT_EQ(Read(folder + "/real.ioset"), "io");
}
} // namespace
