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
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    static mode_t Mode(const std::string& path)
    {
        struct stat info
        {
        };
        ::stat(path.c_str(), &info);
        return info.st_mode & 07777;
    }

    SandboxRoot sandbox;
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
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(AtomicFile::Write(path, i % 2 ? a : b));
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

TEST_F(AtomicFileFixture, WritableFileInAFolderOfAnotherUserIsRewrittenInPlace)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root may create files in any folder";
    ASSERT_TRUE(AtomicFile::Write(path, "a longer first text"));
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    EXPECT_TRUE(AtomicFile::Write(path, "short"));
    EXPECT_FALSE(AtomicFile::Write(folder + "/new.json", "x"));
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(ReadWholeFile(path), "short");
    EXPECT_EQ(Names(), std::vector<std::string>{"file.json"});
}

TEST_F(AtomicFileFixture, KeepBrokenMovesTheFileAside)
{
    ASSERT_TRUE(AtomicFile::Write(path, "{ broken"));
    ASSERT_TRUE(AtomicFile::Write(AtomicFile::BrokenPath(path), "older broken"));
    EXPECT_TRUE(AtomicFile::KeepBroken(path));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(ReadWholeFile(path + ".broken"), "{ broken");
    EXPECT_TRUE(AtomicFile::KeepBroken(path)) << "nothing to keep is no failure";
}
} // namespace
