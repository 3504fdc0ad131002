// The simulated SCADA connector behind libPlantBridge.so: what it records, what it
// answers, and how it calls the callbacks it was given.

#include "PlantBridge.h"
#include "PlantBridgeSimulation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Sim = PlantBridge::Simulation;
using namespace std::chrono_literals;

namespace
{
// What the test's callbacks saw.
struct Seen
{
    std::string text;
    std::string threadName;
    std::thread::id thread;
};
// Written on the connector's callback thread and read by the test without a lock, so a test reads
// it after the count has moved or the Fire call has returned. OnTx and OnRx leave the count alone
// and rely on the latter.
Seen seen;
// Counted last by every callback: what it wrote before is seen once the count is.
std::atomic<int> calls{0};

void RememberThread()
{
    // Linux thread names take at most 16 bytes with their terminator, so the buffer has room.
    // Zero-filled, it reads as an empty name should the call fail.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    seen.threadName = name;
    seen.thread = std::this_thread::get_id();
}

void OnReset()
{
    RememberThread();
    ++calls;
}

void OnText(const char* text)
{
    RememberThread();
    // A std::string cannot be built from a null pointer; the marker makes a null argument show up
    // in a comparison.
    seen.text = text != nullptr ? text : "<null>";
    ++calls;
}

// Reports the full 12 bytes even when the buffer is smaller, and then copies nothing. A size of 4
// gives length 12 and an untouched buffer; a size of 100 gives length 12 and the text.
void OnTx(void* buffer, unsigned* length, unsigned size)
{
    static const std::string text = "Product data";
    *length = static_cast<unsigned>(text.size());
    if (size >= text.size())
        std::memcpy(buffer, text.data(), text.size());
}

void OnRx(const void* data, unsigned length)
{
    // The length decides, not a terminator: a settings block carries zero bytes in its binary
    // header and would be cut at the first one.
    seen.text.assign(static_cast<const char*>(data), length);
}

class PlantBridgeSimulator : public ::testing::Test
{
  protected:
    // Cleaning on both sides keeps a test independent of what ran before it and leaves nothing
    // behind, since the simulator, the environment and the globals here live as long as the
    // process.
    PlantBridgeSimulator() { Clean(); }
    ~PlantBridgeSimulator() override { Clean(); }

    static void Clean()
    {
        ::unsetenv("PLANTBRIDGE_SIM_CONTROL");
        // Comes before the globals are cleared, so that a callback run by the connector up to this
        // point cannot leave its traces in the next test.
        Sim::Reset();
        seen = Seen{};
        calls = 0;
    }
};
} // namespace

TEST_F(PlantBridgeSimulator, EntryPointsAnswerTheChosenCodeAndRecordTheirCalls)
{
    EXPECT_EQ(SetMachineStatus(1), 0);
    // The chosen code applies to the named entry point alone: AddErrorEvent below still answers 0.
    // It ends with ClearReturnCodes.
    ASSERT_TRUE(Sim::SetReturnCode("SetMachineStatus", 4));
    EXPECT_EQ(SetMachineStatus(0), 4);
    // A name that is no entry point is refused, so a misspelt name in a test does not pass
    // unnoticed.
    EXPECT_FALSE(Sim::SetReturnCode("SetMachineState", 4));
    EXPECT_EQ(AddErrorEvent(999, "Camera lost"), 0);
    Sim::ClearReturnCodes();
    EXPECT_EQ(SetMachineStatus(0), 0);

    // The call that answered 4 is recorded like the others, which is why three statuses are
    // expected below and not two.
    EXPECT_EQ(Sim::GetCallNames(),
              (std::vector<std::string>{"SetMachineStatus", "SetMachineStatus", "AddErrorEvent", "SetMachineStatus"}));
    const std::vector<Sim::MachineStatus> statuses = Sim::GetMachineStatuses();
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses[0].status, 1);
    EXPECT_LE(statuses[0].time, statuses[1].time);
    ASSERT_EQ(Sim::GetErrorEvents().size(), 1u);
    EXPECT_EQ(Sim::GetErrorEvents()[0].code, 999u);
    EXPECT_EQ(Sim::GetErrorEvents()[0].text, "Camera lost");
}

TEST_F(PlantBridgeSimulator, KeepsWhatItIsGiven)
{
    // Width 4 and height 2 in mono make a raw image of 4 * 2 = 8 bytes, the size expected for the
    // first image below.
    ASSERT_EQ(InitScadaDll(4, 2, PlantBridge::ImageMono, "10.0.0.7", "Quorix", 8109, 8, 4), 0);
    const std::optional<Sim::InitArguments> init = Sim::GetInitArguments();
    ASSERT_TRUE(init);
    EXPECT_EQ(init->ipAddress, "10.0.0.7");
    EXPECT_EQ(init->softwareName, "Quorix");

    PlantBridge::Statistics statistics{};
    statistics.entries[0] = 3;
    statistics.entries[24] = 2;
    ASSERT_EQ(UpdateScadaStatisticsDll(1, &statistics), 0);
    EXPECT_EQ(Sim::GetStatistics().entries[0], 3u);
    EXPECT_EQ(Sim::GetStatistics().entries[24], 2u);

    PlantBridge::ChangeRecord records[2] = {};
    std::strcpy(records[0].name, "camera.exposure");
    std::strcpy(records[0].oldValue, "1000");
    std::strcpy(records[0].newValue, "2000");
    // Fills the whole field of 100 characters. The reader has to stop at the field's size, or it
    // would run on into oldValue.
    std::memset(records[1].name, 'n', sizeof(records[1].name)); // no terminating zero
    ASSERT_EQ(SetVariableReport(2, records), 0);
    const std::vector<std::vector<Sim::Change>> reports = Sim::GetVariableReports();
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(reports[0].size(), 2u);
    EXPECT_EQ(reports[0][0].newValue, "2000");
    EXPECT_EQ(reports[0][1].name, std::string(100, 'n'));

    // A raw image has the size Init named; a BMP the size its header names.
    unsigned char raw[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(SendImageToScada(raw), 0);
    EXPECT_EQ(Sim::GetLastImage()->size, 8u);
    EXPECT_FALSE(Sim::GetLastImage()->bmp);
    const uint64_t rawHash = Sim::GetLastImage()->hash;
    // The signature BM is followed by the file size as a little-endian 32-bit number: 64, 0, 0, 0
    // is 64 bytes. The raw image above starts with 1, 2 and so is not taken for a BMP.
    unsigned char bmp[64] = {'B', 'M', 64, 0, 0, 0};
    ASSERT_EQ(SendImageToScada(bmp), 0);
    EXPECT_EQ(Sim::GetLastImage()->size, 64u);
    EXPECT_TRUE(Sim::GetLastImage()->bmp);
    EXPECT_NE(Sim::GetLastImage()->hash, rawHash);
    EXPECT_EQ(Sim::GetImageCount(), 2u);
}

TEST_F(PlantBridgeSimulator, CallbacksRunOnAThreadOfTheConnector)
{
    // With no callback installed there is nothing to call, and firing answers false.
    EXPECT_FALSE(Sim::FireResetStatistics());
    ASSERT_EQ(InstallResetStatistics(&OnReset), 0);
    ASSERT_EQ(InstallRxProductName(&OnText), 0);
    EXPECT_EQ(Sim::GetInstalledCallbacks(),
              (std::vector<std::string>{"InstallResetStatistics", "InstallRxProductName"}));

    ASSERT_TRUE(Sim::FireResetStatistics());
    // No waiting here: firing returns after the callback has run, although that happens on another
    // thread.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen.threadName, "PBCallback");
    EXPECT_NE(seen.thread, std::this_thread::get_id());
    ASSERT_TRUE(Sim::FireRxProductName("Bolt M8"));
    EXPECT_EQ(seen.text, "Bolt M8");

    // An installer that answers an error installs nothing.
    ASSERT_TRUE(Sim::SetReturnCode("InstallRxFormatName", 2));
    EXPECT_EQ(InstallRxFormatName(&OnText), 2);
    EXPECT_FALSE(Sim::FireRxFormatName("Line 4"));
}

TEST_F(PlantBridgeSimulator, BlocksGoOutWithTheLengthTheCallbackReports)
{
    ASSERT_EQ(InstallTxSetup(&OnTx), 0);
    ASSERT_EQ(InstallRxFormat(&OnRx), 0);
    std::string received;
    unsigned length = 0;
    // The callback is offered 4 bytes but reports 12. The length is passed on as reported while
    // the received data stays at the 4 bytes offered; with 100 offered, it is cut to the 12
    // reported.
    ASSERT_TRUE(Sim::FireTxSetup(4, received, length));
    EXPECT_EQ(length, 12u);
    EXPECT_EQ(received.size(), 4u);
    ASSERT_TRUE(Sim::FireTxSetup(100, received, length));
    EXPECT_EQ(received, "Product data");

    // Six 4-byte words and then the text: DATA, the total size, 1, JSON, the text's size and the
    // text's offset. For the two characters of {} that is 24 + 2 = 26 bytes in total, size 2 and
    // offset 24.
    const std::string block = Sim::MakeSettingsBlock("{}");
    ASSERT_EQ(block.size(), 26u);
    uint32_t header[6];
    std::memcpy(header, block.data(), sizeof(header));
    EXPECT_EQ(block.substr(0, 4), "DATA");
    EXPECT_EQ(header[1], 26u);
    EXPECT_EQ(header[2], 1u);
    EXPECT_EQ(block.substr(12, 4), "JSON");
    EXPECT_EQ(header[4], 2u);
    EXPECT_EQ(header[5], 24u);
    EXPECT_EQ(block.substr(24), "{}");
    ASSERT_TRUE(Sim::FireRxFormat(block));
    EXPECT_EQ(seen.text, block);
}

TEST_F(PlantBridgeSimulator, TheControlFifoDrivesTheRunningConnector)
{
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array;
    // afterwards it holds the folder's path.
    char pattern[] = "/tmp/plantbridge-test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string fifo = std::string(pattern) + "/control";
    ::setenv("PLANTBRIDGE_SIM_CONTROL", fifo.c_str(), 1);
    // Installed before Init starts the reading of commands, so that the product command finds its
    // callback.
    ASSERT_EQ(InstallRxProductName(&OnText), 0);
    ASSERT_EQ(InitScadaDll(640, 480, PlantBridge::ImageMono, "10.0.0.7", "Quorix", 8109, 8, 4), 0);
    struct stat info;
    ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Opening a FIFO for writing blocks until a reader has it open, so this line also waits for
    // the connector.
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The unknown command in the middle must not keep the one after it from being carried out.
    const std::string commands = "code SetImageNew 3\nbogus\nproduct Bolt M8\n";
    ASSERT_EQ(::write(fd, commands.data(), commands.size()), static_cast<ssize_t>(commands.size()));
    ::close(fd);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The commands are carried out on another thread, so both effects are polled for up to 10
    // seconds. The count is tested first: once it is non-zero, the text may be read.
    while ((calls == 0 || SetImageNew(1, 1, 0) != 3) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(SetImageNew(1, 1, 0), 3);
    EXPECT_EQ(seen.text, "Bolt M8");

    Sim::Reset();
    EXPECT_NE(::lstat(fifo.c_str(), &info), 0) << "the FIFO goes with a reset";
    std::filesystem::remove_all(pattern);

    // The same commands, called directly, answer with their result.
    EXPECT_EQ(Sim::Execute("code SetImageNew 5"), "ok");
    EXPECT_EQ(Sim::Execute("code SetImageOld 5"), "error no entry point SetImageOld");
    // The reset above also dropped the callback installed at the start of the test.
    EXPECT_EQ(Sim::Execute("product Bolt"), "error callback not installed");
    EXPECT_EQ(Sim::Execute("bogus"), "error unknown command 'bogus'");
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(Sim::Execute("status").rfind("init=no ", 0), 0u);
}
