/*
 * Runs AtomicFile against a real folder in a sandbox: replacing a file, failing without a trace,
 * setting broken files aside and clearing leftovers. SetUp creates the data folder for each test
 * before its first write. Results are judged from outside, by permission bits, contents and the
 * sorted folder listing, so a stray temporary file fails a test just as wrong text does. Two tests
 * depend on the user: giving a file away needs root, while the read-only folder means something
 * just for other users.
 */
#include "core/AtomicFile.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
class AtomicFileFixture : public ::testing::Test
{
  protected:
    // The directory iterator gives no fixed order, so the names are sorted to be comparable with a
    // literal list. Subfolders are listed too, but not what they hold.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Masks off the file type and keeps the permission bits. A failed stat leaves the zeroed
    // struct, so a missing file gives 0. Links are followed, so a link gives its target's mode.
    static mode_t Mode(const std::string& path)
    {
        struct stat info
        {
        };
        ::stat(path.c_str(), &info);
        return info.st_mode & 07777;
    }

    SandboxRoot sandbox;
    // Members are initialised in the order of declaration: folder needs sandbox, and path needs
    // folder.
    std::string folder = sandbox.Path() + "data";
    std::string path = folder + "/file.json";

    void SetUp() override { fs::create_directories(folder); }
};

TEST_F(AtomicFileFixture, ReplacesTheFileAndLeavesNothingBeside)
{
    ASSERT_TRUE(AtomicFile::Write(path, "first"));
    EXPECT_EQ(Mode(path), 0644u);
    ::chmod(path.c_str(), 0600);
    ASSERT_TRUE(AtomicFile::Write(path, "second, longer"));
    EXPECT_EQ(ReadWholeFile(path), "second, longer");
    EXPECT_EQ(Mode(path), 0600u) << "a replaced file keeps its permissions";
    EXPECT_EQ(Names(), std::vector<std::string>{"file.json"});
}

TEST_F(AtomicFileFixture, FailureLeavesTargetAndFolderAsTheyWere)
{
    // The missing parent is not created on the way, so the call has nowhere to write and must
    // fail.
    EXPECT_FALSE(AtomicFile::Write(folder + "/missing/file.json", "x"));
    EXPECT_FALSE(fs::exists(folder + "/missing"));

    // A folder in the target's place is never replaced.
    fs::create_directories(folder + "/sub");
    EXPECT_FALSE(AtomicFile::Write(folder + "/sub", "x"));
    EXPECT_TRUE(fs::is_directory(folder + "/sub"));
    EXPECT_EQ(Names(), std::vector<std::string>{"sub"});
}

TEST_F(AtomicFileFixture, ReaderNeverSeesAHalfWrittenFile)
{
    const std::string a(200000, 'a');
    // The two texts differ in letter and length, so a mixed, shortened or empty read equals
    // neither and counts as torn.
    const std::string b(100000, 'b');
    ASSERT_TRUE(AtomicFile::Write(path, a));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader(
        [&]
        {
            while (!stop)
            {
                const std::string content = ReadWholeFile(path);
                if (content != a && content != b)
                    ++torn;
            }
        });
    // The file holds a at the start; round 0 writes b, round 1 writes a, so each write really
    // changes the content.
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(AtomicFile::Write(path, i % 2 ? a : b));
    // Must come before join, or the reader would loop for ever.
    stop = true;
    reader.join();
    EXPECT_EQ(torn, 0);
}

TEST_F(AtomicFileFixture, ReplacedFileKeepsItsOwner)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a file away";
    ASSERT_TRUE(AtomicFile::Write(path, "first"));
    ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
    ASSERT_TRUE(AtomicFile::Write(path, "second"));
    struct stat info
    {
    };
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 4321u);
    EXPECT_EQ(info.st_gid, 4321u);
}

// A folder that takes no new file: the old file stays whole and the failure is reported;
// it is never rewritten in place, which a power failure or a full disk would cut short.
TEST_F(AtomicFileFixture, FileInAFolderThatTakesNoNewFileStaysAsItWas)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root may create files in any folder";
    ASSERT_TRUE(AtomicFile::Write(path, "a longer first text"));
    // Without write permission on the folder no entry can be made or renamed in it, yet file.json
    // itself stays writable. A rewrite in place would therefore succeed and be caught.
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    EXPECT_FALSE(AtomicFile::Write(path, "short"));
    EXPECT_FALSE(AtomicFile::Write(folder + "/new.json", "x"));
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(ReadWholeFile(path), "a longer first text");
    EXPECT_EQ(Names(), std::vector<std::string>{"file.json"});
}

TEST_F(AtomicFileFixture, KeepBrokenNeverReplacesAnEarlierCopy)
{
    // Runs two rounds more than there are places. Were KeptBrokenFiles 5, rounds 0 to 4 would fill
    // .broken to .broken.4, and rounds 5 and 6 would both reuse .broken.4, leaving "broken 6"
    // there. The check of .broken.1 needs at least three places, since the last one is
    // overwritten.
    for (int n = 0; n < AtomicFile::KeptBrokenFiles + 2; ++n)
    {
        ASSERT_TRUE(AtomicFile::Write(path, "broken " + std::to_string(n)));
        std::string keptAs;
        ASSERT_TRUE(AtomicFile::KeepBroken(path, keptAs));
        EXPECT_EQ(ReadWholeFile(keptAs), "broken " + std::to_string(n));
        EXPECT_FALSE(fs::exists(path));
    }
    EXPECT_EQ(ReadWholeFile(path + ".broken"), "broken 0") << "the first broken file is kept";
    EXPECT_EQ(ReadWholeFile(path + ".broken.1"), "broken 1");
    const std::string last = path + ".broken." + std::to_string(AtomicFile::KeptBrokenFiles - 1);
    EXPECT_EQ(ReadWholeFile(last), "broken " + std::to_string(AtomicFile::KeptBrokenFiles + 1));
    EXPECT_EQ(Names().size(), static_cast<size_t>(AtomicFile::KeptBrokenFiles)) << "only a few are kept";
    EXPECT_TRUE(AtomicFile::KeepBroken(path)) << "nothing to keep is no failure";

    // A kept file is for reading only, whatever its mode was.
    ASSERT_TRUE(AtomicFile::Write(folder + "/open.json", "x"));
    ::chmod((folder + "/open.json").c_str(), 0666);
    std::string keptAs;
    ASSERT_TRUE(AtomicFile::KeepBroken(folder + "/open.json", keptAs));
    EXPECT_EQ(Mode(keptAs), 0644u);
}

TEST_F(AtomicFileFixture, GivenModeHoldsWhateverTheOldFileHad)
{
    ASSERT_TRUE(AtomicFile::Write(path, "old"));
    ::chmod(path.c_str(), 0666);
    // A mode passed in wins over the old file's 0666; without one, the first test shows the old
    // mode being kept.
    ASSERT_TRUE(AtomicFile::Write(path, "secret", 0600));
    EXPECT_EQ(Mode(path), 0600u);
    EXPECT_EQ(ReadWholeFile(path), "secret");
}

// A link planted in a file's place: the link is replaced, its target left as it was.
TEST_F(AtomicFileFixture, PlantedLinkIsReplacedAndItsTargetLeftAlone)
{
    const std::string target = sandbox.Path() + "target";
    ASSERT_TRUE(AtomicFile::Write(target, "the target"));
    ::chmod(target.c_str(), 0640);
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    ASSERT_TRUE(AtomicFile::Write(path, "new settings", 0644));
    EXPECT_EQ(ReadWholeFile(target), "the target");
    EXPECT_EQ(Mode(target), 0640u);
    struct stat info
    {
    };
    // stat would follow a surviving link and report a regular file, so lstat is needed here.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(ReadWholeFile(path), "new settings");
}

TEST_F(AtomicFileFixture, LeftoversOfACutShortSaveAreRemovedAndNothingElse)
{
    ASSERT_TRUE(AtomicFile::Write(path, "kept"));
    for (const char* name : {"file.json.tmp-a1B2c3", "Quorix.ini.tmp-XyZ789"})
        ASSERT_TRUE(AtomicFile::Write(folder + "/" + name, "half"));
    // Near misses that must stay: one character after ".tmp-", no such ending, and seven
    // characters. The folder below has the right six, but is no file.
    for (const char* name : {"notes.tmp-1", "file.json.broken", "other.tmp-abcdefg"})
        ASSERT_TRUE(AtomicFile::Write(folder + "/" + name, "mine"));
    fs::create_directories(folder + "/sub.tmp-abcdef");
    EXPECT_EQ(AtomicFile::RemoveLeftovers(folder), 2);
    EXPECT_EQ(Names(), (std::vector<std::string>{"file.json", "file.json.broken", "notes.tmp-1", "other.tmp-abcdefg",
                                                 "sub.tmp-abcdef"}));
}
} // namespace
