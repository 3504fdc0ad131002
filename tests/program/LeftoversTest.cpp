/*
 * Plants files in a sandbox as a killed run would leave them, next to others that only look
 * similar, then calls RemoveLeftovers and checks by existence what went and what stayed. The
 * fixture points TMPDIR into the sandbox and puts it back afterwards; the test points the
 * settings' folders there too, before it plants a file.
 */
#include "program/Leftovers.h"

#include "acquisition/Rectifier.h"
#include "settings/Settings.h"
#include "support/ProcessObjects.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace
{
// A start after a killed run: what the run left in the temporary folder and beside its data
// files goes, everything else stays.
class Leftovers : public testing::Test
{
  protected:
    void SetUp() override
    {
        temporary = sandbox.Path() + "tmp";
        fs::create_directories(temporary);
        // The text getenv points to may change with the setenv below, so it is copied first.
        // hadTmpdir keeps an unset variable apart from an empty one.
        const char* saved = std::getenv("TMPDIR");
        savedTmpdir = saved ? saved : "";
        hadTmpdir = saved != nullptr;
        setenv("TMPDIR", temporary.c_str(), 1);
    }

    void TearDown() override
    {
        if (hadTmpdir)
            setenv("TMPDIR", savedTmpdir.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

    static void Touch(const std::string& path)
    {
        // An ofstream creates no folders, so the parents must exist before it opens the file.
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << "x";
    }

    SandboxRoot sandbox;
    FreshProcessObjects fresh;
    std::string temporary;
    std::string savedTmpdir;
    bool hadTmpdir = false;
};

TEST_F(Leftovers, OfAKilledRunAreRemovedAtTheNextStart)
{
    Settings& settings = Settings::Instance();
    SettingsProcessing& step = settings.processing[2];
    step.procedurePath.value = sandbox.Path() + "procedures";
    step.procedureName.value = "PinCheck";
    settings.directoryVideo.value = sandbox.Path() + "videos";
    settings.directoryRectification.value = sandbox.Path() + "rectification";

    const std::string archiveFolder = temporary + "/quorix-zip-a1B2c3";
    Touch(archiveFolder + "/Images.zip");
    Touch(temporary + "/quorix-zip-Q9w8e7/Buffers/good000.png");
    const std::string data = step.GetDataFolder();
    Touch(data + "conf.json.tmp-Xy12Ab");
    Touch(settings.directoryVideo.value + "/00001_event.json.tmp-0a9B8c");
    Touch(Rectifier::GetCalibrationFolder() + "camera.calib.tmp-zzzzzz");

    // Not of this program's making, or not cut short.
    const std::string outside = sandbox.Path() + "outside";
    Touch(outside + "/kept.txt");
    // The name fits the removed folders, with six characters after the last dash; being a link is
    // what must save it, and its target with it.
    fs::create_directory_symlink(outside, temporary + "/quorix-zip-link12");
    Touch(temporary + "/quorix-zip-other/kept");
    Touch(temporary + "/other-a1B2c3/kept");
    Touch(data + "conf.json");
    Touch(data + "notes.tmp-file");

    // A folder counts once, whatever it holds: two archive folders and three cut-short files make
    // 5.
    EXPECT_EQ(RemoveLeftovers(), 5);
    EXPECT_FALSE(fs::exists(archiveFolder));
    EXPECT_FALSE(fs::exists(temporary + "/quorix-zip-Q9w8e7"));
    EXPECT_FALSE(fs::exists(data + "conf.json.tmp-Xy12Ab"));
    EXPECT_FALSE(fs::exists(settings.directoryVideo.value + "/00001_event.json.tmp-0a9B8c"));
    EXPECT_FALSE(fs::exists(Rectifier::GetCalibrationFolder() + "camera.calib.tmp-zzzzzz"));

    EXPECT_TRUE(fs::exists(outside + "/kept.txt"));
    EXPECT_TRUE(fs::is_symlink(temporary + "/quorix-zip-link12"));
    EXPECT_TRUE(fs::exists(temporary + "/quorix-zip-other/kept"));
    EXPECT_TRUE(fs::exists(temporary + "/other-a1B2c3/kept"));
    EXPECT_TRUE(fs::exists(data + "conf.json"));
    EXPECT_TRUE(fs::exists(data + "notes.tmp-file"));
    // A second pass finds nothing more, so the kept entries stay kept at later starts.
    EXPECT_EQ(RemoveLeftovers(), 0);
}
} // namespace
