// The control FIFO of the stand-in libraries: every line written to it runs as one
// command, and a line too long to be one is dropped whole.

#include "ControlFifo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

using namespace std::chrono_literals;

namespace
{

// What the FIFO's thread executed, in order.
std::mutex executedLock; // guards executed
std::condition_variable executedChanged;
std::vector<std::string> executed;

std::string Record(const std::string& line)
{
    {
        std::lock_guard lock(executedLock);
        executed.push_back(line);
    }
    executedChanged.notify_all();
    return "ok";
}

class ControlFifoTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/controlfifotest.XXXXXX";
        folder = mkdtemp(pattern);
        path = folder + "/control";
        setenv("QUORIX_TEST_CONTROL_FIFO", path.c_str(), 1);
        std::lock_guard lock(executedLock);
        executed.clear();
    }
    void TearDown() override
    {
        unsetenv("QUORIX_TEST_CONTROL_FIFO");
        std::filesystem::remove_all(folder);
    }

    // The lines executed once the line `last` has run (lines run in order).
    std::vector<std::string> ExecutedUpTo(const std::string& last)
    {
        std::unique_lock lock(executedLock);
        executedChanged.wait_for(lock, 10s,
                                 [&] { return std::find(executed.begin(), executed.end(), last) != executed.end(); });
        return executed;
    }

    std::string folder;
    std::string path;
};

TEST_F(ControlFifoTest, ALineOverTheLimitIsDroppedWholeAndTheNextOneRuns)
{
    Platform::ControlFifo fifo("QUORIX_TEST_CONTROL_FIFO", "TestControl", "[test]", &Record);
    fifo.Start();
    ASSERT_TRUE(std::filesystem::is_fifo(path));

    const size_t limit = Platform::ControlFifo::MaxLineLength;
    const std::string longest(limit, 'a');
    // Lines over the limit whose ends look like commands, at lengths around the reader's
    // chunks and the limit.
    std::string input = "first\n" + longest + "\n";
    for (size_t length : {limit + 1, limit + 7, 2 * limit + 100, 5 * limit + 3})
    {
        input += std::string(length - 6, 'x') + " pulse\n";
    }
    input += "last\n";
    std::ofstream(path) << input << std::flush;

    const std::vector<std::string> lines = ExecutedUpTo("last");
    fifo.Stop();
    EXPECT_EQ(lines, (std::vector<std::string>{"first", longest, "last"}));
    EXPECT_FALSE(std::filesystem::exists(path)) << "the FIFO it made is removed";
}

TEST_F(ControlFifoTest, ARunningFifoEndsWithItsObjectAndTakesItsFifoAlong)
{
    {
        Platform::ControlFifo fifo("QUORIX_TEST_CONTROL_FIFO", "TestControl", "[test]", &Record);
        fifo.Start();
        ASSERT_TRUE(std::filesystem::is_fifo(path));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace
