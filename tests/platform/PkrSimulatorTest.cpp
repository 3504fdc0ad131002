// The simulated I/O box behind libPKRInterface.so.1: what the library reports, what it
// records, how its inputs wake a waiting thread, and how injected failures look.

#include "PKRInterface.h"
#include "PKRSimulation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Sim = PKR::Simulation;
using namespace std::chrono_literals;

namespace
{

// The buffer starts as "?", so a library call that writes no text can be told from one that writes
// an empty text. The test of injected errors relies on this.
std::string LastErrorText()
{
    char text[1024] = "?";
    PKR::PKRSystem::GetLastErrorString(text, sizeof text);
    return text;
}

// A private folder for files of one test.
class TempFolder
{
  public:
    TempFolder()
    {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/pkrtest.XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
    std::string Write(const std::string& name, const std::string& text) const
    {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is returned. Writing the same name again replaces the old content.
        std::ofstream(path + "/" + name) << text;
        return path + "/" + name;
    }
    std::string path;
};

// A fresh default box with its system object.
class PkrBox : public ::testing::Test
{
  protected:
    // The variables are cleared before the reset because Reset reads the configuration named by
    // PKR_SIM_CONFIG. A value left from outside would otherwise change the default box.
    void SetUp() override
    {
        unsetenv("PKR_SIM_CONFIG");
        unsetenv("PKR_SIM_CONTROL");
        ASSERT_TRUE(Sim::Reset());
    }
    void TearDown() override
    {
        // A test that deletes the system object itself must set this pointer to null, or it would
        // be deleted a second time here.
        if (system != nullptr)
        {
            EXPECT_TRUE(PKR::PKRSystem::DeleteInstance(system));
        }
    }
    // Kept apart from SetUp so that a test can set its environment or configuration before the
    // system object exists.
    void Create()
    {
        ASSERT_TRUE(PKR::PKRSystem::CreateInstance(&system)) << LastErrorText();
        ASSERT_NE(system, nullptr);
    }
    PKR::PKRSystem* system = nullptr;
};

// One row of the edge table. In the masks and in the reported events, bit n stands for the rising
// edge of input n and bit n + 16 for its falling edge.
struct EdgeCase
{
    const char* name;
    unsigned eventMask;
    // Levels set before the mask is configured, so that reaching them does not count as an edge.
    unsigned startLevels;
    void (*stimulus)();
    PKR::eWaitResult result;
    // Must be 0 for a timeout, since the test compares it in that case too.
    unsigned events;
};

// 0x80000 is bit 19, the falling edge of input 3, and 0x20002 is bits 1 and 17, both edges of
// input 1. The last four rows expect a timeout because the stimulus makes no edge that the mask
// selects.
const EdgeCase edgeCases[] = {
    {"rising edge of input 0", 0x1, 0x0, [] { Sim::SetInput(0, true); }, PKR::WAIT_EVENT, 0x1},
    {"falling edge of input 3", 0x80000, 0x8, [] { Sim::SetInput(3, false); }, PKR::WAIT_EVENT, 0x80000},
    {"pulse gives both edges", 0x20002, 0x0, [] { Sim::PulseInput(1); }, PKR::WAIT_EVENT, 0x20002},
    {"only the masked edge", 0x1, 0x0, [] { Sim::PulseInput(0); }, PKR::WAIT_EVENT, 0x1},
    {"rising edge not in the mask", 0x10000, 0x0, [] { Sim::SetInput(0, true); }, PKR::WAIT_TIMEOUT, 0},
    {"edge of another input", 0x10001, 0x0, [] { Sim::PulseInput(2); }, PKR::WAIT_TIMEOUT, 0},
    {"mask 0 sees nothing", 0x0, 0x0, [] { Sim::SetInputs(0xFF); }, PKR::WAIT_TIMEOUT, 0},
    {"no change, no edge", 0x1, 0x1, [] { Sim::SetInput(0, true); }, PKR::WAIT_TIMEOUT, 0},
};

} // namespace

// Follows a default box from its reported identity through opening each device class to deletion
// and a second creation.
TEST_F(PkrBox, DefaultBoxRunsOutOfTheBox)
{
    Create();
    PKR::eHardwareType type{};
    PKR::PKRSystem::Version4Parts version{};
    ASSERT_TRUE(system->GetHardwareType(type));
    ASSERT_TRUE(system->GetAPIVersion(version));
    EXPECT_EQ(type, 19u);
    // The four parts are packed into one number: 1 * 1000000 + 7 * 10000 + 13 * 100 + 1 = 1071301.
    EXPECT_EQ(version.Major * 1000000 + version.Minor * 10000 + version.Release * 100 + version.Build, 1071301);

    unsigned types = 0, total = 0;
    ASSERT_TRUE(system->GetNumberOfDeviceTypes(types));
    std::vector<PKR::DeviceInfo> info(types);
    // The count goes in as the room in the array and comes back as the number of entries filled.
    unsigned count = types;
    ASSERT_TRUE(system->GetDeviceInfo(info.data(), count, total));
    ASSERT_EQ(count, 17u);
    // Entries are ordered by type number starting at 1, so a type is found at the index one below
    // its number.
    EXPECT_EQ(info[1].type, PKR::DEVICE_TYPE_LED);
    EXPECT_EQ(info[1].count, 1u);
    EXPECT_EQ(info[9].type, PKR::DEVICE_TYPE_IOSCHEDULER);
    EXPECT_EQ(info[9].count, 2u);

    // Every device class opens, once.
    PKR::Service* service = nullptr;
    PKR::Led* led = nullptr;
    PKR::TriggerGenerator* generator = nullptr;
    PKR::DigitalInput* input = nullptr;
    PKR::DigitalOutput* output = nullptr;
    PKR::Strobe* strobe = nullptr;
    PKR::Multiplexer* mux = nullptr;
    PKR::Rs422* rs422 = nullptr;
    PKR::IOScheduler* schedulers[2] = {nullptr, nullptr};
    // The type of the pointer selects which device class is opened; classes that can have several
    // devices also take an index from 0.
    ASSERT_TRUE(system->OpenDevice(&service));
    ASSERT_TRUE(system->OpenDevice(&led));
    ASSERT_TRUE(system->OpenDevice(&generator));
    ASSERT_TRUE(system->OpenDevice(&input, 0));
    ASSERT_TRUE(system->OpenDevice(&output, 0));
    ASSERT_TRUE(system->OpenDevice(&strobe, 0));
    ASSERT_TRUE(system->OpenDevice(&mux, 0));
    ASSERT_TRUE(system->OpenDevice(&rs422, 0));
    ASSERT_TRUE(system->OpenDevice(&schedulers[0], 0));
    ASSERT_TRUE(system->OpenDevice(&schedulers[1], 1));

    PKR::Service* again = nullptr;
    // The two failures differ: a device that is already open is busy, while an index past the last
    // device is not found.
    EXPECT_FALSE(system->OpenDevice(&again));
    EXPECT_EQ(PKR::PKRSystem::GetLastError(), PKR::ERROR_DEVICE_BUSY);
    PKR::IOScheduler* third = nullptr;
    EXPECT_FALSE(system->OpenDevice(&third, 2));
    EXPECT_EQ(PKR::PKRSystem::GetLastError(), PKR::ERROR_DEVICE_NOT_FOUND);

    char serial[1024] = "";
    ASSERT_TRUE(service->GetSerialNumber(serial, sizeof serial));
    EXPECT_STREQ(serial, "HMZL104711");
    unsigned inputs = 0, outputs = 0, leds = 0;
    ASSERT_TRUE(input->GetNumberOfInputs(inputs));
    ASSERT_TRUE(output->GetNumberOfOutputs(outputs));
    ASSERT_TRUE(led->GetNumberOfLeds(leds));
    EXPECT_EQ(inputs, 8u);
    EXPECT_EQ(outputs, 8u);
    EXPECT_EQ(leds, 4u);

    char text[4096];
    ASSERT_TRUE(system->GetVersionString(text, sizeof text));
    // rfind with start position 0 can match at the beginning only, so this tests for a prefix and
    // leaves the rest of the text open.
    EXPECT_EQ(std::string(text).rfind("<--PKR interface library-->\nAPI version: 1.7.13.1\n", 0), 0u) << text;

    // A second system object is refused; deleting the first closes its devices.
    PKR::PKRSystem* second = nullptr;
    EXPECT_FALSE(PKR::PKRSystem::CreateInstance(&second));
    EXPECT_EQ(second, nullptr);
    // All device pointers opened above end with the system object, so none of them may be used
    // from here on.
    ASSERT_TRUE(PKR::PKRSystem::DeleteInstance(system));
    system = nullptr;
    EXPECT_FALSE(Sim::IsDeviceOpen(PKR::DEVICE_TYPE_DIGITAL_INPUT));
    EXPECT_FALSE(Sim::IsDeviceOpen(PKR::DEVICE_TYPE_IOSCHEDULER, 1));
    // Shows that deletion frees the place for a new system object, which TearDown then deletes.
    Create();
}

// Overrides part of the default box from a JSON file. Types that the file does not name keep their
// place in the list, and a count of 0 leaves the type listed but without a device to open.
TEST_F(PkrBox, ConfigFileSetsHardwareVersionAndDevices)
{
    TempFolder folder;
    // A device type can be given by name or by number. The key "18" adds a type after the 17 of
    // the default box, so the list grows to 18 entries.
    std::string path = folder.Write("box.json", R"({
        "hardwareType": 17, "apiVersion": "1.7.13.0", "serialNumber": "",
        "devices": {"DIGITAL_OUTPUT": 0, "MULTIPLEXER": 0, "18": 3, "IOSCHEDULER": 5},
        "inputs": 16, "inputState": 5})");
    // The variable has to be set before the reset, which loads the file, and the reset has to come
    // before the system object is created.
    setenv("PKR_SIM_CONFIG", path.c_str(), 1);
    ASSERT_TRUE(Sim::Reset());
    Create();

    PKR::eHardwareType type{};
    PKR::PKRSystem::Version4Parts v{};
    ASSERT_TRUE(system->GetHardwareType(type));
    ASSERT_TRUE(system->GetAPIVersion(v));
    EXPECT_EQ(type, 17u);
    EXPECT_EQ((std::vector<int>{v.Major, v.Minor, v.Release, v.Build}), (std::vector<int>{1, 7, 13, 0}));

    unsigned types = 0, total = 0;
    ASSERT_TRUE(system->GetNumberOfDeviceTypes(types));
    std::vector<PKR::DeviceInfo> info(types);
    ASSERT_TRUE(system->GetDeviceInfo(info.data(), types, total));
    ASSERT_EQ(types, 18u);
    EXPECT_EQ(info.back().type, 18u);
    EXPECT_EQ(info.back().count, 3u);
    EXPECT_EQ(info[PKR::DEVICE_TYPE_IOSCHEDULER - 1].count, 5u);
    EXPECT_EQ(info[PKR::DEVICE_TYPE_DIGITAL_OUTPUT - 1].count, 0u);

    PKR::DigitalOutput* output = nullptr;
    EXPECT_FALSE(system->OpenDevice(&output, 0));
    EXPECT_EQ(PKR::PKRSystem::GetLastError(), PKR::ERROR_DEVICE_NOT_FOUND);
    EXPECT_EQ(output, nullptr);
    PKR::IOScheduler* scheduler = nullptr;
    // Index 4 is the last of the five schedulers configured above.
    EXPECT_TRUE(system->OpenDevice(&scheduler, 4));

    PKR::DigitalInput* input = nullptr;
    ASSERT_TRUE(system->OpenDevice(&input, 0));
    unsigned inputs = 0, levels = 0;
    ASSERT_TRUE(input->GetNumberOfInputs(inputs));
    ASSERT_TRUE(input->Get(levels));
    EXPECT_EQ(inputs, 16u);
    // The initial state 5 is binary 101, so inputs 0 and 2 start high.
    EXPECT_EQ(levels, 5u);

    // An empty serial number is a box whose serial cannot be read.
    PKR::Service* service = nullptr;
    ASSERT_TRUE(system->OpenDevice(&service));
    char serial[64] = "?";
    EXPECT_FALSE(service->GetSerialNumber(serial, sizeof serial));
    // The failed call must leave the caller's buffer as it was.
    EXPECT_STREQ(serial, "?");
}

// Each bad file is reported twice with the same text, by Reset and then by the failing
// CreateInstance, so a program that never calls Reset still learns the reason.
TEST_F(PkrBox, UnusableConfigIsReportedByCreateInstance)
{
    struct BadConfig
    {
        const char* json;
        // A fragment of the message, not the whole of it, because the full text also names the
        // file.
        const char* reason;
    };
    const BadConfig cases[] = {
        {"{\"hardwareType\": 17", "not valid JSON"},
        {"[1, 2]", "must be a JSON object"},
        {"{\"hardwaretype\": 17}", "unknown member \"hardwaretype\""},
        {"{\"inputs\": 17}", "\"inputs\" must be a whole number from 0 to 16"},
        {"{\"outputs\": -1}", "\"outputs\" must be a whole number"},
        {"{\"apiVersion\": \"1.7.256.0\"}", "\"apiVersion\" must be four numbers"},
        {"{\"devices\": {\"LED\": 2}}", "at most one LED device"},
        {"{\"devices\": {\"LAMP\": 1}}", "unknown device type \"LAMP\""},
    };
    TempFolder folder;
    for (const BadConfig& c : cases)
    {
        SCOPED_TRACE(c.json);
        std::string path = folder.Write("bad.json", c.json);
        setenv("PKR_SIM_CONFIG", path.c_str(), 1);
        std::string error;
        EXPECT_FALSE(Sim::Reset(&error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_NE(error.find(path), std::string::npos) << error;

        PKR::PKRSystem* created = nullptr;
        EXPECT_FALSE(PKR::PKRSystem::CreateInstance(&created));
        EXPECT_EQ(created, nullptr);
        EXPECT_EQ(PKR::PKRSystem::GetLastError(), PKR::ERROR_CONFIGURATION);
        // LastErrorText must match the complete message from Reset, file path included.
        EXPECT_EQ(LastErrorText(), error);
    }
    setenv("PKR_SIM_CONFIG", (folder.path + "/missing.json").c_str(), 1);
    std::string error;
    EXPECT_FALSE(Sim::Reset(&error));
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;

    // A good configuration given later makes the box usable again.
    ASSERT_TRUE(Sim::LoadConfig(R"({"hardwareType": 9})", &error)) << error;
    Create();
}

// Runs the edge table on one open input device, then checks what configuring does to edges already
// latched and to a mask that cannot be used.
TEST_F(PkrBox, InputEdgesWakeTheWaitByMask)
{
    Create();
    PKR::DigitalInput* input = nullptr;
    ASSERT_TRUE(system->OpenDevice(&input, 0));
    for (const EdgeCase& c : edgeCases)
    {
        SCOPED_TRACE(c.name);
        // The order matters: changing the levels may itself make edges, and configuring the mask
        // afterwards discards them, along with anything left from the previous case.
        Sim::SetInputs(c.startLevels);
        ASSERT_TRUE(input->ConfigureInputEvent(c.eventMask));
        c.stimulus(); // latched until the wait collects it
        PKR::eWaitResult result{};
        // A value that no case expects, so a wait that times out without writing its events is
        // noticed.
        unsigned events = 0xDEAD;
        auto start = std::chrono::steady_clock::now();
        // The stimulus has already happened, so an expected event returns at once and 5000 is just
        // an upper bound. Cases that must time out wait the short 60 ms in full.
        ASSERT_TRUE(input->WaitForInputEvent(c.result == PKR::WAIT_EVENT ? 5000 : 60, result, events));
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(events, c.events);
        if (c.result == PKR::WAIT_TIMEOUT)
        {
            // 5 ms less than the timeout, to leave some room for timer precision.
            EXPECT_GE(waited, 55ms);
        }
    }

    // Edges before the mask is configured are not delivered.
    ASSERT_TRUE(input->ConfigureInputEvent(0x1));
    Sim::PulseInput(0);
    // Configuring again, even with the same mask, drops the pulse latched just before.
    ASSERT_TRUE(input->ConfigureInputEvent(0x1));
    PKR::eWaitResult result{};
    unsigned events = 0;
    // A timeout of 0 asks for latched edges without waiting.
    ASSERT_TRUE(input->WaitForInputEvent(0, result, events));
    EXPECT_EQ(result, PKR::WAIT_TIMEOUT);

    // A mask naming inputs the box lacks is refused and the old mask stays.
    EXPECT_FALSE(input->ConfigureInputEvent(1u << 8));
    EXPECT_EQ(PKR::PKRSystem::GetLastError(), PKR::ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(Sim::GetInputEventMask(), 0x1u);
}

// Runs the wait in a second thread and ends it in turn by an edge, an abort, its timeout and the
// closing of the device.
TEST_F(PkrBox, WaitingThreadWakesOnEdgeAbortAndClose)
{
    Create();
    PKR::DigitalInput* input = nullptr;
    ASSERT_TRUE(system->OpenDevice(&input, 0));
    // Bits 5 and 21 are the rising and the falling edge of input 5.
    ASSERT_TRUE(input->ConfigureInputEvent((1u << 5) | (1u << 21)));

    struct Outcome
    {
        bool ok = false;
        PKR::eWaitResult result = PKR::WAIT_EVENT;
        unsigned events = 0;
        std::chrono::steady_clock::duration waited{};
    };
    // Starts a waiter, runs whileWaiting in the calling thread and joins before returning. The
    // waiter writes to outcome by reference, so its values may be read only after the join.
    auto waitInThread = [&](unsigned timeout, auto&& whileWaiting)
    {
        Outcome outcome;
        std::atomic<bool> started{false};
        std::thread waiter(
            [&]
            {
                started = true;
                auto start = std::chrono::steady_clock::now();
                outcome.ok = input->WaitForInputEvent(timeout, outcome.result, outcome.events);
                outcome.waited = std::chrono::steady_clock::now() - start;
            });
        while (!started)
        {
            std::this_thread::yield();
        }
        // The flag is set just before the wait begins, so a short pause gives the waiter time to
        // enter it. An edge or an abort that came early would still be latched for the wait.
        std::this_thread::sleep_for(50ms);
        whileWaiting();
        waiter.join();
        return outcome;
    };

    // The wait may end on the rising edge alone, while the 20 ms pulse is still high, so only bit
    // 5 is checked.
    Outcome edge = waitInThread(10000, [] { Sim::PulseInput(5, 20); });
    EXPECT_TRUE(edge.ok);
    EXPECT_EQ(edge.result, PKR::WAIT_EVENT);
    EXPECT_NE(edge.events & (1u << 5), 0u);
    // Far below the timeout of 10 s, so the edge must have ended the wait and not the clock.
    EXPECT_LT(edge.waited, 5s);
    // The falling edge came after the wait ended and stays latched until the mask is configured again.
    ASSERT_TRUE(input->ConfigureInputEvent((1u << 5) | (1u << 21)));

    Outcome aborted = waitInThread(10000, [&] { EXPECT_TRUE(input->AbortWaitingForInputEvent()); });
    EXPECT_TRUE(aborted.ok);
    EXPECT_EQ(aborted.result, PKR::WAIT_ABORTED);
    EXPECT_LT(aborted.waited, 5s);

    Outcome timedOut = waitInThread(100, [] {});
    EXPECT_TRUE(timedOut.ok);
    EXPECT_EQ(timedOut.result, PKR::WAIT_TIMEOUT);
    EXPECT_EQ(timedOut.events, 0u);

    // An abort with no wait pending ends the next wait at once.
    ASSERT_TRUE(input->AbortWaitingForInputEvent());
    PKR::eWaitResult result{};
    unsigned events = 0;
    ASSERT_TRUE(input->WaitForInputEvent(10000, result, events));
    EXPECT_EQ(result, PKR::WAIT_ABORTED);

    // Closing the device ends a wait with a failure; the waiter is out before the object goes.
    Outcome closed = waitInThread(10000, [&] { EXPECT_TRUE(system->CloseDevice(input)); });
    EXPECT_FALSE(closed.ok);
    EXPECT_LT(closed.waited, 5s);
    EXPECT_FALSE(Sim::IsDeviceOpen(PKR::DEVICE_TYPE_DIGITAL_INPUT));
}

// Drives each device class through its interface and reads the result back through the simulation,
// checking that refused calls change nothing.
TEST_F(PkrBox, OutputsLedsAndProgrammingAreRecorded)
{
    Create();
    PKR::DigitalOutput* output = nullptr;
    PKR::Led* led = nullptr;
    PKR::Multiplexer* mux = nullptr;
    PKR::TriggerGenerator* generator = nullptr;
    PKR::Strobe* strobe = nullptr;
    PKR::DigitalInput* input = nullptr;
    ASSERT_TRUE(system->OpenDevice(&output, 0));
    ASSERT_TRUE(system->OpenDevice(&led));
    ASSERT_TRUE(system->OpenDevice(&mux, 0));
    ASSERT_TRUE(system->OpenDevice(&generator));
    ASSERT_TRUE(system->OpenDevice(&strobe, 0));
    ASSERT_TRUE(system->OpenDevice(&input, 0));

    ASSERT_TRUE(output->Set(0x1A5)); // bit 8 lies beyond the 8 outputs
    EXPECT_EQ(Sim::GetOutputs(), 0xA5u);
    // From 0xA5, clearing bit 0 gives 0xA4, clearing bit 7 gives 0x24 and setting bit 1 gives
    // 0x26.
    ASSERT_TRUE(output->SetBit(0, false));
    ASSERT_TRUE(output->SetBit(7, false));
    ASSERT_TRUE(output->SetBit(1, true));
    EXPECT_EQ(Sim::GetOutputs(), 0x26u);
    EXPECT_FALSE(output->SetBit(8, true));
    EXPECT_EQ(PKR::PKRSystem::GetLastError(), PKR::ERROR_OUT_OF_RANGE);
    EXPECT_EQ(LastErrorText(), "DigitalOutput::SetBit: output 8 does not exist (8 outputs)");
    EXPECT_EQ(Sim::GetOutputs(), 0x26u);

    // The second argument is a mask of the LEDs to change. All four go on (0xF), the next call
    // clears LED 1 (0xD), and SetLED clears LED 0, which leaves 0xC.
    ASSERT_TRUE(led->Set(0xF, 0xFFFFFFFF));
    ASSERT_TRUE(led->Set(0x0, 0x2));
    ASSERT_TRUE(led->SetLED(0, false));
    EXPECT_EQ(Sim::GetLeds(), 0xCu);
    EXPECT_FALSE(led->SetLED(4, true));

    ASSERT_TRUE(input->ConfigureDebounceTime(2000, 5000000));
    unsigned low = 0, high = 0;
    Sim::GetDebounceTime(low, high);
    EXPECT_EQ(low, 2000u);
    EXPECT_EQ(high, 5000000u);

    ASSERT_TRUE(mux->ConnectOutput(3, PKR::Multiplexer::MUX_SOURCE_TRIGGER_GENERATOR_4));
    EXPECT_EQ(Sim::GetMultiplexerSource(3), 18);
    // -1 marks an output that has not been connected to a source.
    EXPECT_EQ(Sim::GetMultiplexerSource(0), -1);
    // Both arguments are checked: there is no output 8, and 32 is not a source.
    EXPECT_FALSE(mux->ConnectOutput(8, PKR::Multiplexer::MUX_SOURCE_LOW));
    EXPECT_FALSE(mux->ConnectOutput(0, static_cast<PKR::Multiplexer::MUX_SOURCE>(32)));

    // One call may carry several name=value settings separated by spaces, as the second command
    // does.
    const char* commands[] = {"DividerA=4,TrigIn0/1_Both", "CounterB=41,TrigIn0/1_Both CounterB_ON=40 CounterB_OFF=41"};
    for (const char* command : commands)
    {
        ASSERT_TRUE(generator->ConfigureSet(command)) << LastErrorText();
    }
    // The last entry starts with a valid setting, yet the whole command is refused. The recorded
    // list below shows that not even its valid part is kept.
    for (const char* bad : {"", "   ", "DividerA", "=4", "CounterB=41 CounterB_ON"})
    {
        EXPECT_FALSE(generator->ConfigureSet(bad)) << bad;
    }
    EXPECT_FALSE(generator->ConfigureSet(nullptr));
    EXPECT_EQ(Sim::GetTriggerGeneratorCommands(), (std::vector<std::string>{commands[0], commands[1]}));

    // The strobe works only after Init, within its limits.
    EXPECT_FALSE(strobe->SetOnTime(300));
    EXPECT_EQ(PKR::PKRSystem::GetLastError(), PKR::ERROR_NOT_INITIALISED);
    ASSERT_TRUE(strobe->Init(true));
    ASSERT_TRUE(strobe->SetOutputType(PKR::Strobe::STROBE_OUTPUT_EXTERNAL));
    // The limits come as pairs of minimum and maximum. The fourth value, 800, caps the current, so
    // 900 is refused below and 750 accepted, and it reads back as limits[3].
    ASSERT_TRUE(strobe->SetLimits(0, 24, 0, 800, 0, 1000));
    ASSERT_TRUE(strobe->SetOnTime(300));
    EXPECT_FALSE(strobe->SetCurrent(900, 0));
    ASSERT_TRUE(strobe->SetCurrent(750, 0));
    ASSERT_TRUE(strobe->SetTriggerMode(PKR::Strobe::STROBE_MODE_TRIGGERED));
    ASSERT_TRUE(strobe->SetTriggerSource(PKR::Strobe::STROBE_SOURCE_CAMERA, 0));
    Sim::StrobeState state = Sim::GetStrobe();
    EXPECT_TRUE(state.enabled);
    EXPECT_EQ(state.outputType, 2u);
    EXPECT_EQ(state.onTime, 300u);
    EXPECT_EQ(state.current, 750u);
    EXPECT_EQ(state.triggerMode, 2u);
    // The camera source with index 0 reads back as 256.
    EXPECT_EQ(state.triggerSource, 256u);
    EXPECT_EQ(state.limits[3], 800u);

    // What the box did survives closing the devices.
    ASSERT_TRUE(system->CloseDevice(output));
    EXPECT_EQ(Sim::GetOutputs(), 0x26u);
    EXPECT_FALSE(system->CloseDevice(output)); // no longer a device of the box
}

// Goes through the ways of planting a failure: once, until cleared, and after a number of good
// calls. It then checks which thread sees the error and which names are accepted.
TEST_F(PkrBox, InjectedErrorsGiveCodeAndText)
{
    Create();
    PKR::Service* service = nullptr;
    // OpenDevice is overloaded, so the name carries the device class in brackets; opening other
    // classes is not affected.
    ASSERT_TRUE(Sim::InjectError("PKRSystem::OpenDevice(Service)", "service port locked", PKR::ERROR_DEVICE_BUSY));
    EXPECT_FALSE(system->OpenDevice(&service));
    EXPECT_EQ(service, nullptr);
    EXPECT_EQ(PKR::PKRSystem::GetLastError(), PKR::ERROR_DEVICE_BUSY);
    EXPECT_EQ(LastErrorText(), "service port locked");
    ASSERT_TRUE(system->OpenDevice(&service)); // one failure only

    // Every call fails until cleared; an empty text leaves the caller's buffer as it was.
    ASSERT_TRUE(Sim::InjectError("Service::GetSystemTemperature", "", PKR::ERROR_HARDWARE, 0));
    float t = 0;
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_FALSE(service->GetSystemTemperature(t));
    }
    EXPECT_EQ(LastErrorText(), "?");
    Sim::ClearErrors();
    Sim::SetTemperature(55.5f);
    ASSERT_TRUE(service->GetSystemTemperature(t));
    EXPECT_FLOAT_EQ(t, 55.5f);

    // Skip, then fail: only the second scheduler fails to open.
    ASSERT_TRUE(Sim::InjectError("PKRSystem::OpenDevice(IOScheduler)", "scheduler 1 dead", PKR::ERROR_HARDWARE, 1, 1));
    PKR::IOScheduler* schedulers[2] = {nullptr, nullptr};
    EXPECT_TRUE(system->OpenDevice(&schedulers[0], 0));
    EXPECT_FALSE(system->OpenDevice(&schedulers[1], 1));
    EXPECT_EQ(LastErrorText(), "scheduler 1 dead");
    EXPECT_TRUE(system->OpenDevice(&schedulers[1], 1));

    // A failed close leaves the device open.
    ASSERT_TRUE(Sim::InjectError("PKRSystem::CloseDevice(IOScheduler)", "close refused"));
    EXPECT_FALSE(system->CloseDevice(schedulers[0]));
    EXPECT_TRUE(Sim::IsDeviceOpen(PKR::DEVICE_TYPE_IOSCHEDULER, 0));

    // The last error belongs to the thread whose call failed.
    ASSERT_TRUE(Sim::InjectError("PKRSystem::GetAPIVersion", "version register unreadable"));
    std::thread(
        [&]
        {
            PKR::PKRSystem::Version4Parts v{};
            EXPECT_FALSE(system->GetAPIVersion(v));
            EXPECT_EQ(LastErrorText(), "version register unreadable");
        })
        .join();
    // This thread still holds the error of its own failed close, untouched by the failure in the
    // other thread.
    EXPECT_EQ(LastErrorText(), "close refused");

    // A name that is not a known call is refused, so a misspelt injection shows up at once.
    EXPECT_FALSE(Sim::InjectError("Service::GetSerial", "typo"));
    for (const std::string& name : Sim::CallNames())
    {
        EXPECT_TRUE(Sim::InjectError(name, "x")) << name;
    }
    // The loop has planted a failure for every known call; they must be gone before the deletion
    // below.
    Sim::ClearErrors();

    // Creation that reports success without an object.
    ASSERT_TRUE(PKR::PKRSystem::DeleteInstance(system));
    system = nullptr;
    Sim::SetCreateInstanceWithoutObject(true);
    // Any pointer that is not null will do, as it is never followed. It shows that CreateInstance
    // itself writes the null.
    PKR::PKRSystem* created = reinterpret_cast<PKR::PKRSystem*>(&t);
    EXPECT_TRUE(PKR::PKRSystem::CreateInstance(&created));
    EXPECT_EQ(created, nullptr);
}

// Sends commands through the FIFO as another process would, then calls the same command
// interpreter directly to check its answers.
TEST_F(PkrBox, ControlFifoDrivesTheRunningBox)
{
    TempFolder folder;
    const std::string fifo = folder.path + "/control";
    // Must be set before Create, since the FIFO comes into being with the system object.
    setenv("PKR_SIM_CONTROL", fifo.c_str(), 1);
    Create();
    struct stat info;
    ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    // Read and write for the owner and nothing for anyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Opening a FIFO for writing blocks until some reader has it open, so this returns once the
    // box is listening.
    int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The unknown command in the middle must not stop the one after it from being carried out.
    const std::string commands = "input 2 1\nbogus\nhardware-type 14\n";
    ASSERT_EQ(write(fd, commands.data(), commands.size()), static_cast<ssize_t>(commands.size()));
    close(fd);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    PKR::eHardwareType type{};
    // The box handles the commands on its own time, so the test polls until both effects are
    // visible: input 2 high, which is 0x4, and the new hardware type. The deadline keeps a box
    // that does not react from hanging the test.
    while ((Sim::GetInputs() != 0x4 || !system->GetHardwareType(type) || type != 14) &&
           std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(Sim::GetInputs(), 0x4u);
    EXPECT_EQ(type, 14u);

    ASSERT_TRUE(PKR::PKRSystem::DeleteInstance(system));
    system = nullptr;
    EXPECT_NE(lstat(fifo.c_str(), &info), 0) << "the FIFO is removed with the system object";

    // The same commands, called directly, answer with their result.
    EXPECT_EQ(Sim::Execute("pulse 1"), "ok");
    EXPECT_EQ(Sim::Execute("input 9 1"), "error no input 9");
    // Sets all inputs at once: 0x81 is inputs 0 and 7 high and the others low.
    EXPECT_EQ(Sim::Execute("inputs 0x81"), "ok");
    EXPECT_EQ(Sim::GetInputs(), 0x81u);
    EXPECT_EQ(Sim::Execute("error Led::Set"), "ok");
    EXPECT_EQ(Sim::Execute("error Led::Sett"), "error unknown call Led::Sett");
    EXPECT_EQ(Sim::Execute("pulse 1 99999"), "error usage: pulse N [MS up to 10000]");
    // Only the start of the status line is fixed here; the space after 0x81 makes sure that the
    // number ends there.
    EXPECT_EQ(Sim::Execute("status").rfind("ok inputs=0x81 ", 0), 0u);
}
