// The save-image dialog's routes: the name and extension rule with plain names only, the
// two-step overwrite bound to the asking client, ring images, and writes that either
// complete or leave nothing behind.
#include "DataApiFixture.h"

#include "web/pages/PageSaveImage.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace
{
// Serves the save-image page on a small virtual camera, with all files kept in the fixture's
// sandbox. The tests first post /GetSaveImage, as opening the dialog would, then save through
// Save() and compare the reply with what is on disk.
class PageSaveImageTest : public DataApiFixture
{
  protected:
    // The order matters: the virtual camera is configured before the Camera singleton is first
    // asked for, and the page exists before the server starts to answer.
    PageSaveImageTest()
    {
        UseSmallVirtualCamera();
        Camera::Instance();
        saveImage = std::make_unique<PageSaveImage>();
        Serve();
    }

    // An empty type leaves "dataType" out of the request altogether, which is how the tests reach
    // the rule for a missing type.
    Json::Value Save(const std::string& file, const std::string& dataType)
    {
        Json::Value body;
        body["file"] = file;
        if (!dataType.empty())
            body["dataType"] = dataType;
        return PostJson("/SaveImage", Json::FastWriter().write(body));
    }

    // The regular files of the sandbox, every folder, by path.
    std::vector<std::string> SandboxFiles() const
    {
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(sandbox.Path()))
            if (entry.is_regular_file())
                files.push_back(entry.path().string());
        // A directory iterator gives no fixed order. Sorting lets two listings be compared with a
        // plain ==.
        std::sort(files.begin(), files.end());
        return files;
    }

    static std::string Read(const std::string& path)
    {
        // Binary mode keeps image bytes unchanged. A file that cannot be opened reads as an empty
        // string.
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string ImageFile(const std::string& name) const { return imageRoot + "/" + name; }

    std::unique_ptr<PageSaveImage> saveImage;
};

TEST_F(PageSaveImageTest, TheExtensionRuleNamesTheFile)
{
    // A known image ending is dropped whatever its case, then the asked type is added: A.PNG with
    // .jpg gives A.jpg. The .tif ending is not among those dropped, so x.tif becomes x.tif.png. A
    // missing type, or one that is not offered such as .gif, falls back to .webp.
    const struct
    {
        const char* file;
        const char* dataType;
        const char* saved;
    } cases[] = {
        {"A.PNG", ".jpg", "A.jpg"},     {"x.tif", ".png", "x.tif.png"}, {"plain", "", "plain.webp"},
        {"gif", ".gif", "gif.webp"},    {"b.Bmp", ".bmp", "b.bmp"},     {"w.webp", ".png", "w.png"},
        {"a b.jpg", ".jpg", "a b.jpg"},
    };
    PostJson("/GetSaveImage", R"({"fromLive": true})");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file);
        const Json::Value reply = Save(c.file, c.dataType);
        EXPECT_EQ(reply["file"].asString(), c.saved);
        // The saved names in the table all differ, so no case runs into the file of an earlier one
        // and is asked about overwriting.
        EXPECT_FALSE(reply["showOverwrite"].asBool());
        EXPECT_TRUE(reply["result"].asBool());
        EXPECT_GT(fs::file_size(ImageFile(c.saved)), 0u);
        EXPECT_EQ(CountLog(std::string("Saved image '") + c.saved + "'"), 1) << AllLogText();
    }
}

// Names that would leave the image folder, or that the rule turns into a hidden or empty
// name, write nothing anywhere.
TEST_F(PageSaveImageTest, NamesOutsideThePlainNamesAreRefused)
{
    PostJson("/GetSaveImage", "{}");
    // The listing is taken after the dialog is opened, so anything the opening itself creates does
    // not count as written by a save.
    const std::vector<std::string> before = SandboxFiles();
    // Besides paths that climb or name a folder, the list has names that only turn bad once the
    // ending is dropped: .png leaves nothing and ..png leaves a single dot.
    for (const char* file :
         {"../a.png", "/etc/passwd", "sub/a.png", "..", ".", ".png", "..png", ".hidden", "a/../../b.jpg", ""})
    {
        SCOPED_TRACE(file);
        const Json::Value reply = Save(file, ".png");
        EXPECT_EQ(reply["file"].asString(), "");
        EXPECT_FALSE(reply["showOverwrite"].asBool());
        EXPECT_FALSE(reply["result"].asBool());
    }
    EXPECT_EQ(SandboxFiles(), before);
    EXPECT_FALSE(fs::exists(sandbox.Path() + "a.png"));
}

TEST_F(PageSaveImageTest, AnExistingNameIsReplacedOnlyOnConfirmationAndOnce)
{
    const std::string path = ImageFile("keep.png");
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the next request.
    std::ofstream(path) << "old";
    const Json::Value listed = PostJson("/GetSaveImage", R"({"fromLive": false})");
    EXPECT_EQ(listed["data"]["dataType"].asString(), ".png");
    EXPECT_FALSE(listed["data"]["hasUnmodified"].asBool());
    bool found = false;
    for (const Json::Value& name : listed["data"]["files"])
        found = found || name.asString() == "keep.png";
    EXPECT_TRUE(found);

    Json::Value reply = Save("keep.png", ".png");
    EXPECT_TRUE(reply["showOverwrite"].asBool());
    // The first step only asks. The old content must still be there until the confirmation
    // arrives.
    EXPECT_EQ(Read(path), "old");
    // The confirmation carries no file name. The server has to remember the save it asked about,
    // so this must follow the Save above.
    reply = PostJson("/OverwriteImage", "");
    EXPECT_TRUE(reply["result"].asBool());
    const std::string written = Read(path);
    // A PNG file starts with one non-text byte followed by the letters PNG, hence the offset of 1.
    EXPECT_EQ(written.substr(1, 3), "PNG");

    std::ofstream(path) << "again";
    // The first confirmation used up the pending save. A second one finds nothing to confirm and
    // must leave the new content alone.
    EXPECT_FALSE(PostJson("/OverwriteImage", "")["result"].asBool());
    EXPECT_EQ(Read(path), "again");
}

// A file that appeared after the dialog listed the folder is not replaced unasked.
TEST_F(PageSaveImageTest, AFileMadeAfterTheListIsAlsoAskedFor)
{
    PostJson("/GetSaveImage", "{}");
    EXPECT_FALSE(PostJson("/GetSaveImage", "{}")["data"].isMember("files"));
    std::ofstream(ImageFile("late.jpg")) << "late";
    // The name is sent without an ending, so the check for an existing file has to use the
    // finished name late.jpg.
    EXPECT_TRUE(Save("late", ".jpg")["showOverwrite"].asBool());
    EXPECT_EQ(Read(ImageFile("late.jpg")), "late");
}

TEST_F(PageSaveImageTest, AnEmptyRingEntryWritesNothing)
{
    PostJson("/GetSaveImage", "{}");
    // Chooses entry 3 of the ring as the source of the next save. The choice itself is answered
    // with an empty object; that the entry holds no image only shows when saving.
    EXPECT_EQ(Post("/SetSaveBuffer", R"({"saveFromBuffer": true, "index": 3, "bufferMode": false})").body, "{}");
    const Json::Value reply = Save("ring", ".png");
    EXPECT_FALSE(reply["result"].asBool());
    EXPECT_FALSE(fs::exists(ImageFile("ring.png")));
    EXPECT_EQ(CountLog("Error writing 'ring.png'!", LogType::Warning), 1) << AllLogText();
    // The next dialog takes the live image again.
    PostJson("/GetSaveImage", "{}");
    // The same name works now, which also shows that the failed save left no file behind to ask
    // about.
    EXPECT_TRUE(Save("ring", ".png")["result"].asBool());
}

// A write cut short (here by the file-size limit) answers false and leaves neither a
// partial image nor a temporary file.
TEST_F(PageSaveImageTest, AWriteThatCannotCompleteLeavesNoFile)
{
    PostJson("/GetSaveImage", "{}");
    const std::vector<std::string> before = SandboxFiles();
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    // Crossing the file-size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write fails with an error that the page can handle.
    auto* const handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = previous;
    // 64 bytes are too few for the bitmap. Only the soft limit is lowered; the hard limit stays,
    // so the old value can be set again without special rights.
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const Json::Value reply = Save("cut", ".bmp");
    // The limit holds for every file the process writes, so it is lifted right after the request
    // and before any check can report. The signal handler comes back second, when no write can hit
    // the small limit any more.
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, handler);
    EXPECT_EQ(reply["file"].asString(), "cut.bmp");
    EXPECT_FALSE(reply["result"].asBool());
    // The whole sandbox is compared, so a temporary file under any name or in any folder would be
    // noticed, not just cut.bmp.
    EXPECT_EQ(SandboxFiles(), before);
}
} // namespace
