/*
 * Checks the file, path and text helpers against real files in a scratch folder and against tables
 * of inputs with their expected results. The fixture notes the length of the log before each test,
 * so a test can compare just the entries its own calls added. Paths for the helpers come from Path
 * and contents are laid down with Write, which both lead into the same sandbox. Tests that need no
 * files use plain test suites without the fixture. Many cases pin down what a helper returns for
 * missing paths, wrong file types and links.
 */
#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "support/ProcessObjects.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
// A scratch folder per test (the sandbox root doubles as one) and the log entries
// added since the fixture started.
struct FilesFixture : ::testing::Test
{
    SandboxRoot sandbox;
    FreshProcessObjects fresh;
    size_t logStart = 0;

    void SetUp() override { logStart = Log::Instance().GetRecords().size(); }

    // Joins without adding a slash, so it relies on the sandbox path ending with one; only then
    // does it name the same file as Write.
    std::string Path(const std::string& name) const { return sandbox.Path() + name; }

    void Write(const std::string& name, const std::string& content) const { sandbox.WriteFile("/" + name, content); }

    // Works on a copy of the records and skips the first logStart of them, so the log must not be
    // cleared or shortened during a test.
    std::vector<LogRecord> NewLogRecords() const
    {
        auto records = Log::Instance().GetRecords();
        return std::vector<LogRecord>(records.begin() + static_cast<long>(logStart), records.end());
    }
};

// Builds the expected text from the message table itself, so a reworded message does not break the
// tests. The message must take exactly one string; text beyond 511 characters would be cut off.
std::string Formatted(int id, const std::string& argument)
{
    char text[512];
    std::snprintf(text, sizeof text, MessageTable::Get(id), argument.c_str());
    return text;
}
} // namespace

TEST_F(FilesFixture, CreateDirectoryOnAnExistingFolderIsTrueAndSilent)
{
    fs::create_directory(Path("there"));
    // True means that the folder was already there. A folder that had to be created returns false,
    // as the next test shows, so false alone is not a failure.
    EXPECT_TRUE(Helpers::CreateDirectory(Path("there")));
    EXPECT_TRUE(NewLogRecords().empty());
}

TEST_F(FilesFixture, CreateDirectoryMakesAWorldWritableFolderAndLogsMessage13)
{
    // With this mask a plain mkdir with mode 0777 would give 0700, so the mode check below shows
    // that the helper does not depend on the mask. The old mask is put back at once, because it
    // applies to the whole process.
    mode_t old = umask(077);
    bool result = Helpers::CreateDirectory(Path("new"));
    umask(old);

    EXPECT_FALSE(result);
    // The keyword struct is needed because the function stat has the same name as the type.
    struct stat info
    {
    };
    ASSERT_EQ(stat(Path("new").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask 07777 includes the set-user, set-group and sticky bits, so these must be clear as
    // well.
    EXPECT_EQ(info.st_mode & 07777, 0777u);
    auto records = NewLogRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, LogType::Warning);
    EXPECT_EQ(records[0].text, Formatted(13, Path("new")));
}

TEST_F(FilesFixture, CreateDirectoryWithoutParentLogsTheSystemError)
{
    std::string path = Path("missing/child");
    // Only the last level is created; a missing parent is an error and is not made along the way.
    EXPECT_FALSE(Helpers::CreateDirectory(path));
    EXPECT_FALSE(fs::exists(path));
    auto records = NewLogRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, LogType::Error);
    EXPECT_EQ(records[0].text, "CreateDirectory '" + path + "': No such file or directory");
}

TEST_F(FilesFixture, CreateDirectoryOverARegularFileFailsWithAnError)
{
    Write("plain", "x");
    EXPECT_FALSE(Helpers::CreateDirectory(Path("plain")));
    auto records = NewLogRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, LogType::Error);
    // Only the start of the message is compared, which leaves the system's own error text open.
    EXPECT_EQ(records[0].text.rfind("CreateDirectory '" + Path("plain") + "': ", 0), 0u);
    EXPECT_EQ(Helpers::ReadTextFile(Path("plain")), "x");
}

// The extension starts at the last dot of the file name, so archive.tar.gz gives .gz and the stem
// archive.tar. A leading dot belongs to the name, as in .bashrc, and a dot in a folder name does
// not count, as in a.b/c. A path ending in a slash has no file name.
TEST(HelpersPaths, PiecesFollowThePathRules)
{
    struct Case
    {
        const char* path;
        const char* fileName;
        const char* extension;
        const char* lower;
        const char* stem;
    };
    const Case cases[] = {
        {"Image.PNG", "Image.PNG", ".PNG", ".png", "Image"},
        {"/data/archive.tar.gz", "archive.tar.gz", ".gz", ".gz", "archive.tar"},
        {"home/.bashrc", ".bashrc", "", "", ".bashrc"},
        {"folder/", "", "", "", ""},
        {"", "", "", "", ""},
        {"/x/README", "README", "", "", "README"},
        {"a.b/c", "c", "", "", "c"},
        {"photo.JpG", "photo.JpG", ".JpG", ".jpg", "photo"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Helpers::GetFileName(c.path), c.fileName);
        EXPECT_EQ(Helpers::GetExtension(c.path), c.extension);
        EXPECT_EQ(Helpers::GetExtensionLower(c.path), c.lower);
        EXPECT_EQ(Helpers::GetStem(c.path), c.stem);
    }
}

// The extension is expected with its dot and in either case: .PNG is found, while png without the
// dot falls back to text like an unknown extension.
TEST(HelpersMime, TypesByLowerCaseExtensionElseText)
{
    const std::pair<const char*, const char*> cases[] = {
        {".PNG", "image/png"},
        {".jpeg", "image/jpeg"},
        {".map", "text/css"},
        {".py", "text/x-python; charset=utf-8"},
        {".WOFF2", "font/opentype"},
        {".tsv", "text/tab-separated-values"},
        {".so", "application/octet-stream"},
        {".txt", "text"},
        {"", "text"},
        {"png", "text"},
    };
    for (const auto& [extension, type] : cases)
        EXPECT_STREQ(Helpers::GetMimeType(extension), type) << extension;
    // Only the last extension counts, here .JS.
    EXPECT_STREQ(Helpers::GetMimeTypeOfPath("/web/app.min.JS"), "application/javascript");
    EXPECT_STREQ(Helpers::GetMimeTypeOfPath("/web/Makefile"), "text");
}

TEST(HelpersByteSize, ShownInKilobytesOrLarger)
{
    const std::tuple<int64_t, const char*, const char*> cases[] = {
        {0, "B", "0.00 KB"},         {512, "B", "0.50 KB"},
        {1536, "B", "1.50 KB"},      {1048576, "B", "1024.00 KB"},
        {1048577, "B", "1.00 MB"},   {1073741825, "B", "1.00 GB"},
        {-2048, "B", "-2.00 KB"},    {5 * 1048576LL, "bit/s", "5.00 Mbit/s"},
        {INT64_MAX, "B", "8.00 EB"},
    };
    for (const auto& [bytes, unit, text] : cases)
        EXPECT_EQ(Helpers::FormatByteSize(bytes, unit), text) << bytes;
}

TEST_F(FilesFixture, DirectorySizeCountsFoldersAs4096AndFollowsLinksWithoutLooping)
{
    fs::create_directories(Path("tree/empty"));
    Write("tree/ten", "0123456789");
    // 4096 for the folder empty plus 10 bytes for the file ten; the top folder itself is not
    // counted.
    EXPECT_EQ(Helpers::GetDirectorySize(Path("tree")), 4106u);

    // A link to a file counts its target; a link back to the top does not loop.
    fs::create_symlink(Path("tree/ten"), Path("tree/link"));
    fs::create_symlink(Path("tree"), Path("tree/empty/up"));
    // The link to the file adds its 10 bytes once more, 4106 + 10, and the link back to the top
    // adds nothing.
    EXPECT_EQ(Helpers::GetDirectorySize(Path("tree")), 4116u);

    // The size of a path that is not a folder is 0, the same answer as for a missing one.
    EXPECT_EQ(Helpers::GetDirectorySize(Path("tree/ten")), 0u);
    EXPECT_EQ(Helpers::GetDirectorySize(Path("nothing")), 0u);
}

// Upper case comes before lower case, as B is 0x42 and a is 0x61. A link is listed by what it
// points to, so linked.png is a file and linkdir a folder; the dangling link appears in neither
// list.
TEST_F(FilesFixture, ListsAreSortedByteWiseAndFollowLinks)
{
    Write("dir/a.png", "");
    Write("dir/B.png", "");
    Write("dir/b", "");
    fs::create_directories(Path("dir/sub"));
    fs::create_directories(Path("dir/Other"));
    fs::create_symlink(Path("dir/a.png"), Path("dir/linked.png"));
    fs::create_symlink(Path("dir/sub"), Path("dir/linkdir"));
    fs::create_symlink(Path("dir/gone"), Path("dir/dangling"));

    // The old entry shows that a listing replaces the contents of the vector instead of appending
    // to them.
    std::vector<std::string> names{"stale"};
    ASSERT_TRUE(Helpers::ListFiles(Path("dir"), names));
    EXPECT_EQ(names, (std::vector<std::string>{"B.png", "a.png", "b", "linked.png"}));
    ASSERT_TRUE(Helpers::ListDirectories(Path("dir"), names));
    EXPECT_EQ(names, (std::vector<std::string>{"Other", "linkdir", "sub"}));

    // A failed listing must empty the vector too, so a caller that ignores the result does not
    // work on old names.
    names = {"stale"};
    EXPECT_FALSE(Helpers::ListFiles(Path("dir/a.png"), names));
    EXPECT_TRUE(names.empty());
    names = {"stale"};
    EXPECT_FALSE(Helpers::ListDirectories(Path("none"), names));
    EXPECT_TRUE(names.empty());
}

TEST_F(FilesFixture, FileRecordsMatchExtensionsInLowerCaseAndComeSorted)
{
    Write("images/z.webp", "1234");
    Write("images/a.JPG", "12");
    Write("images/b.jpeg", "1");
    Write("images/notes.txt", "1");
    fs::create_directories(Path("images/folder.png"));

    auto records = Helpers::ListFileRecords(Path("images"), Helpers::GetImageExtensions());
    // Of five entries two remain: .jpeg is not in the image set, .txt is no image, and folder.png
    // is a directory despite its name. a.JPG matches because its extension is compared in lower
    // case.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].name, "a.JPG");
    EXPECT_EQ(records[0].size, 2u);
    EXPECT_EQ(records[0].date, Helpers::GetFileTime(Path("images/a.JPG")));
    EXPECT_EQ(records[1].name, "z.webp");
    EXPECT_EQ(records[1].size, 4u);

    // The sets are copies the caller may extend.
    auto extended = Helpers::GetImageExtensions();
    extended.insert(".jpeg");
    // With .jpeg added, b.jpeg is the third record; the next line shows that the helper's own set
    // has not changed.
    EXPECT_EQ(Helpers::ListFileRecords(Path("images"), extended).size(), 3u);
    EXPECT_EQ(Helpers::GetImageExtensions().count(".jpeg"), 0u);
    EXPECT_EQ(Helpers::GetResultFileExtensions(), (Helpers::ExtensionSet{".html", ".csv", ".tsv", ".xml"}));

    EXPECT_TRUE(Helpers::ListFileRecords(Path("images/a.JPG"), extended).empty());
}

TEST_F(FilesFixture, FileTimeIsTheLocalLastWriteTime)
{
    Write("stamp", "x");
    // One entry for the access time and one for the modification time, both set to the same
    // second.
    timespec times[2] = {{1709820309, 0}, {1709820309, 0}}; // 2024-03-07 14:05:09 UTC
    ASSERT_EQ(utimensat(AT_FDCWD, Path("stamp").c_str(), times, 0), 0);
    std::time_t t = 1709820309;
    std::tm local{};
    // The expected text is made from the same instant in local time, so the test holds in whatever
    // time zone it runs.
    localtime_r(&t, &local);
    char expected[80];
    std::strftime(expected, sizeof expected, "%F %X", &local);
    EXPECT_EQ(Helpers::GetFileTime(Path("stamp")), expected);
    // A missing file and an empty path give this fixed text, not an error.
    EXPECT_EQ(Helpers::GetFileTime(Path("missing")), "00-00-00");
    EXPECT_EQ(Helpers::GetFileTime(""), "00-00-00");
}

// A folder goes with everything below it, but a regular file is refused and left as it is.
// Removing a folder that no longer exists returns false.
TEST_F(FilesFixture, RemoveDirectoryRemovesFoldersOnly)
{
    Write("file", "keep");
    EXPECT_FALSE(Helpers::RemoveDirectory(Path("file")));
    EXPECT_EQ(Helpers::ReadTextFile(Path("file")), "keep");

    Write("tree/a/b/c.txt", "x");
    EXPECT_TRUE(Helpers::RemoveDirectory(Path("tree")));
    EXPECT_FALSE(Helpers::FileExists(Path("tree")));
    EXPECT_FALSE(Helpers::RemoveDirectory(Path("tree")));
}

TEST_F(FilesFixture, ExistenceTestsAndWholeFileReading)
{
    // The length is given because the constructor would otherwise stop at the zero byte after the
    // first letter. The content also checks that line ends are read back unchanged.
    std::string binary("a\0b\r\nc", 6);
    Write("data", binary);
    fs::create_directories(Path("folder"));
    fs::create_symlink(Path("data"), Path("link"));
    EXPECT_TRUE(Helpers::FileExists(Path("data")));
    EXPECT_TRUE(Helpers::FileExists(Path("folder")));
    EXPECT_TRUE(Helpers::FileExists(Path("link")));
    EXPECT_FALSE(Helpers::FileExists(Path("none")));
    EXPECT_FALSE(Helpers::FileExists(""));
    EXPECT_TRUE(Helpers::IsDirectory(Path("folder")));
    EXPECT_FALSE(Helpers::IsDirectory(Path("data")));
    EXPECT_EQ(Helpers::ReadTextFile(Path("link")), binary);
    // A missing file reads as an empty text, so callers cannot tell it from an empty file by the
    // result alone.
    EXPECT_EQ(Helpers::ReadTextFile(Path("none")), "");
    EXPECT_GT(Helpers::GetFreeDiskSpace(), 0u);
}

TEST(HelpersTimes, TextsOfTimesAndBufferNames)
{
    // Numbers are padded to at least three digits but never cut, so 7 becomes 007 and 1234 stays
    // whole.
    EXPECT_EQ(Helpers::GetBufferImageName(true, 7), "/buffers/good/007.png");
    EXPECT_EQ(Helpers::GetBufferImageName(true, 1234), "/buffers/good/1234.png");
    EXPECT_EQ(Helpers::GetBufferImageName(false, 0), "/buffers/bad/000.png");

    auto time = std::chrono::system_clock::from_time_t(1709820309) + std::chrono::milliseconds(5);
    std::string text = Helpers::GetDateTimeWithMs(time);
    // Only the milliseconds are compared, padded to three digits, since the rest depends on the
    // local time zone.
    EXPECT_EQ(text.substr(text.size() - 4), ",005");

    std::string plain = Helpers::GetDateTime(false);
    std::string forFile = Helpers::GetDateTime(true);
    // The length must be right before single characters are indexed. Both forms have 19: ten for
    // the date, a separator at index 10 and eight for the time, whose first separator is at index
    // 13.
    ASSERT_EQ(plain.size(), 19u);
    ASSERT_EQ(forFile.size(), 19u);
    EXPECT_EQ(plain[10], ' ');
    EXPECT_EQ(plain[13], ':');
    EXPECT_EQ(forFile[10], '_');
    EXPECT_EQ(forFile[13], '-');
    EXPECT_EQ(std::to_string(Helpers::GetCurrentYear()), forFile.substr(0, 4));
}
