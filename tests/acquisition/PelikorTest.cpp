// Pelikor against the simulated I/O box: the information block, the hardware kind and
// serial number, the ordered opening and closing, digital I/O, strobe, line trigger, the
// outputs around every image, the failure reports, and waiting for inputs on one thread
// while another drives the outputs.

#include "acquisition/Pelikor.h"

#include "LentixSimulation.h"
#include "PKRSimulation.h"
#include "core/Log.h"
#include "settings/Settings.h"
#include "support/LogProbe.h"
#include "support/ProcessObjects.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace Sim = PKR::Simulation;
using namespace std::chrono_literals;

namespace
{

// A fresh default box, a cleared log and the settings Pelikor reads at their defaults.
class PelikorFixture : public ::testing::Test, protected LogProbe
{
  protected:
    // The simulated box, the simulated camera, the log and the settings are all process-wide, so
    // what one test leaves there would reach the next. No Pelikor is made here: a test first
    // adjusts the box and the settings and then calls Make(), because the constructor already
    // opens the devices and reads both.
    void SetUp() override
    {
        // Removed before the reset, so that values from the calling shell are already gone when
        // the simulated box is set up again.
        unsetenv("PKR_SIM_CONFIG");
        unsetenv("PKR_SIM_CONTROL");
        ASSERT_TRUE(Sim::Reset());
        Lentix::Simulation::Reset();
        Log::Instance().Clear();

        SettingsCamera& camera = Settings::Instance().camera;
        camera.debounceTimeLow.SetUnchecked(1);
        camera.debounceTimeHigh.SetUnchecked(1);
        // Opening the devices narrows this range to the outputs of the box, for example 0 to 1
        // with two outputs. The setting outlives the test, so its limits have to be restored along
        // with its value.
        camera.strobeOutput.SetLimits(0, 3);
        camera.strobeOutput.SetUnchecked(0);
        camera.onTime.SetUnchecked(300);
        camera.current.SetUnchecked(750);
        camera.divider.SetUnchecked(5);
        camera.firstLine.SetUnchecked(0);
        camera.zeroImpulse.value = true;
        camera.triggerLine.SetUnchecked(0);
        // With -1 the mode follows the on/off switch: on a vision sensor ApplyStrobe() then sends
        // 0 for on and 2 for off. Another value, such as 1, is sent as it stands.
        camera.strobeMode.SetUnchecked(-1);
        camera.isVirtual.value = false;
        camera.internalStrobe.value = true;
        camera.useStrobe.value = true;

        SettingsIo& io = Settings::Instance().io;
        io.clearBeforeProcessing.value = true;
        io.signalReady.value = false;
        io.signalMissedImage.value = false;
        io.outputReady.SetUnchecked(0);
        io.outputMissedImage.SetUnchecked(3);
    }

    void TearDown() override
    {
        // Destroyed while the camera library is still installed and the process objects are still
        // there, since the destructor closes the devices and writes to the log.
        pelikor.reset();
        LX_uninstall_camera();
    }

    // Installs a simulated local sensor so that the camera library takes named options.
    static void InstallCamera()
    {
        // The sensor has to exist before the library is installed. A failed assertion returns only
        // from this helper and not from the calling test, which would then go on without a camera.
        ASSERT_TRUE(Lentix::Simulation::SetLocalSensor(2));
        ASSERT_EQ(LX_install_camera(0), LX_OK);
    }
    // The options in the order they were set, so that a comparison with a whole list also catches
    // an extra, a missing or a swapped call.
    static std::vector<std::pair<std::string, int>> CameraOptions() { return Lentix::Simulation::GetOptionHistory(); }

    // A box described in JSON in place of the default one.
    void UseBox(const std::string& json)
    {
        // Call it before Make(), since the constructor reads the box. As in InstallCamera(), a
        // failed assertion ends only this helper.
        std::string error;
        ASSERT_TRUE(Sim::LoadConfig(json, &error)) << error;
    }

    // Constructs the object; the console output of the construction lands in `console`.
    Pelikor& Make()
    {
        // The old object goes first, so two never exist at once and what it prints while closing
        // stays out of `console`. Its log entries do remain, which is why the loops below reset
        // `pelikor` and clear the log themselves before they call Make().
        pelikor.reset();
        testing::internal::CaptureStdout();
        pelikor = std::make_unique<Pelikor>();
        console = testing::internal::GetCapturedStdout();
        return *pelikor;
    }

    // Runs an action and returns what it printed on the console.
    template <typename Action> static std::string Console(Action action)
    {
        // GoogleTest allows one capture of the standard output at a time, so the action must not
        // call Make() or Console() itself.
        testing::internal::CaptureStdout();
        action();
        return testing::internal::GetCapturedStdout();
    }

    // Members are destroyed in reverse order: `pelikor` goes before the process objects and the
    // sandbox, even when a test ends without the reset in TearDown().
    SandboxRoot sandbox;
    FreshProcessObjects fresh;
    std::unique_ptr<Pelikor> pelikor;
    std::string console;
};

// --- information block, hardware kind, version, serial number ------------------------

TEST_F(PelikorFixture, InformationBlockListsProcessorsMemoryAndEveryDeviceTypeInOrder)
{
    // A device type can be given by number or by name. Number 18 is one the program has no name
    // for, and KLF gets a count other than zero so that the last line of the list is seen to come
    // from the box; the types not mentioned keep their default counts.
    UseBox(R"({"devices": {"18": 2, "KLF": 1}})");
    Make();

    const std::vector<std::string> headings = LogTexts(LogType::InfoHeading);
    ASSERT_EQ(headings.size(), 1u);
    EXPECT_EQ(headings[0], "=== PKR Info ===");

    const std::vector<std::string> messages = LogTexts(LogType::Message);
    // Two lines for processors and memory plus 17 device types make 19. The assertion stops the
    // test here, before the indexing below could run past the end.
    ASSERT_GE(messages.size(), 19u) << AllLogText();
    // Searching backwards from position 0 finds the text only at the very start, so this is a
    // prefix test. The figure after the prefix depends on the machine and is left open.
    EXPECT_EQ(messages[0].rfind("# of CPU:                   ", 0), 0u) << messages[0];
    EXPECT_EQ(messages[1].rfind("Usable memory: ", 0), 0u) << messages[1];
    EXPECT_NE(messages[1].find(" MB"), std::string::npos);
    const std::vector<std::string> expected = {
        "# of STROBE:                1", "# of LED:                   1", "# of DIGITAL_INPUT:         1",
        "# of DIGITAL_OUTPUT:        1", "# of RS422:                 1", "# of CAMERA_TRIGGER:        1",
        "# of SERVICE:               1", "# of TRIGGER_GENERATOR:     1", "# of MULTIPLEXER:           1",
        "# of IOSCHEDULER:           2", "# of CAMERALINK_INPUT:      0", "# of TRIGGER_OVER_ETHERNET: 0",
        "# of POWER_OVER_ETHERNET:   0", "# of RS232:                 0", "# of LCD:                   0",
        "# of KLD:                   0", "# of KLF:                   1",
    };
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(messages[2 + i], expected[i]);

    // A type the program does not know is reported and not counted.
    EXPECT_EQ(CountLog("Unmanaged type - 18 -: 2", LogType::Warning), 1) << AllLogText();
    EXPECT_EQ(pelikor->GetDeviceCount(18), 0u);
    EXPECT_TRUE(pelikor->IsDeviceInformationRead());
    EXPECT_EQ(CountLog("PKR devices opened", LogType::Message), 1);
    EXPECT_EQ(CountLog("Pelikor library: 1.7.13.1", LogType::Message), 1);
}

// The kind and the sub-kind come from the hardware type number alone, and the kind then chooses
// the serial number used when the box cannot deliver one.
TEST_F(PelikorFixture, HardwareTypeGivesKindSubKindAndDefaultSerialWhenTheReadFails)
{
    struct Case
    {
        unsigned type;
        HardwareKind kind;
        int subKind;
        const char* defaultSerial;
    };
    // Types 17 and 14 are the same kind and differ only in the sub-kind. Several kinds share a
    // default serial number, so the serial alone does not identify the kind.
    const Case cases[] = {
        {17, HardwareKindBrevantR9, 2, "BRKT000000"}, {14, HardwareKindBrevantR9, 1, "BRKT000000"},
        {9, HardwareKindPlainBox, 0, "BRKT000000"},   {8, HardwareKindOstrelK4, 0, "TQRN000000"},
        {20, HardwareKindOstrelK5, 0, "TQRN000000"},  {19, HardwareKindVantor, 0, "HMZL000000"},
        {12, HardwareKindZul4, 0, "WUDO000000"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("hardware type " + std::to_string(c.type));
        // The order counts: destroying the old object writes to the log, so the log is cleared
        // after it, and the type and the error are set before Make() because the constructor does
        // the reading.
        pelikor.reset();
        Log::Instance().Clear();
        Sim::SetHardwareType(c.type);
        ASSERT_TRUE(Sim::InjectError("Service::GetSerialNumber", "serial EEPROM unreadable"));
        Make();
        EXPECT_EQ(pelikor->GetHardwareKind(), c.kind);
        EXPECT_EQ(pelikor->GetHardwareSubKind(), c.subKind);
        std::string serial;
        // False says that the number was not read, yet the string is filled with the default. A
        // caller that needs the real number has to look at the return value.
        EXPECT_FALSE(pelikor->GetSerialNumber(serial));
        EXPECT_EQ(serial, c.defaultSerial);
        // The number after the function name is part of the expected output here and in the tests
        // below. Whoever changes it in Pelikor has to change it here too.
        EXPECT_NE(console.find("Pelikor::Pelikor()-178:serial EEPROM unreadable\n"), std::string::npos) << console;
        EXPECT_EQ(CountLog("Pelikor(): GetSerialNumber() failed", LogType::Error), 1) << AllLogText();
    }
}

TEST_F(PelikorFixture, SerialNumberComesFromTheBox)
{
    Sim::SetSerialNumber("HMZL424242");
    Make();
    std::string serial;
    EXPECT_TRUE(pelikor->GetSerialNumber(serial));
    EXPECT_EQ(serial, "HMZL424242");
    EXPECT_TRUE(pelikor->IsSerialValid());
}

TEST_F(PelikorFixture, ApiVersionDecidesMismatchWarningAndRtcc)
{
    struct Case
    {
        unsigned char a, b, c, d;
        bool warning;
        bool rtcc;
        const char* text;
    };
    const Case cases[] = {
        {1, 7, 13, 0, true, true, "1.7.13.0"},  {1, 7, 13, 1, false, true, "1.7.13.1"},
        {1, 7, 9, 99, true, false, "1.7.9.99"}, {1, 7, 10, 0, true, true, "1.7.10.0"},
        {2, 0, 0, 0, false, true, "2.0.0.0"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        pelikor.reset();
        Log::Instance().Clear();
        Sim::SetApiVersion(c.a, c.b, c.c, c.d);
        Make();
        EXPECT_EQ(pelikor->GetLibraryVersion(), c.text);
        EXPECT_EQ(pelikor->IsRtccAvailable(), c.rtcc);
        EXPECT_EQ(CountLog(std::string("Pelikor library: ") + c.text, LogType::Message), 1);
        const int number = c.a * 1000000 + c.b * 10000 + c.c * 100 + c.d;
        const std::string warning =
            "PKR: Library version does not match the header! (" + std::to_string(number) + " != 1071301)";
        EXPECT_EQ(CountLog(warning, LogType::Warning), c.warning ? 1 : 0) << AllLogText();
        // Counted again without the number and without a log type, so that a warning with a wrong
        // number or of another type cannot slip through in the rows that expect none.
        EXPECT_EQ(CountLog("Library version does not match"), c.warning ? 1 : 0);
        // An old library is used all the same.
        EXPECT_TRUE(pelikor->AreDevicesOpen());
    }
}

TEST_F(PelikorFixture, FailedVersionReadIsReportedAndTheDevicesStillOpen)
{
    // An unknown version leaves the text empty and counts as too old for RTCC, but it is no reason
    // to leave the devices closed.
    ASSERT_TRUE(Sim::InjectError("PKRSystem::GetAPIVersion", "version register busy"));
    Make();
    EXPECT_NE(console.find("Pelikor::Pelikor()-151:version register busy\n"), std::string::npos) << console;
    EXPECT_EQ(CountLog("Pelikor(): GetAPIVersion() failed", LogType::Error), 1);
    EXPECT_EQ(pelikor->GetLibraryVersion(), "");
    EXPECT_FALSE(pelikor->IsRtccAvailable());
    EXPECT_TRUE(pelikor->AreDevicesOpen());
    EXPECT_TRUE(Sim::IsDeviceOpen(PKR::DEVICE_TYPE_DIGITAL_OUTPUT));
}

TEST_F(PelikorFixture, WithoutSystemObjectNothingOpensAndEveryOperationFails)
{
    ASSERT_TRUE(Sim::InjectError("PKRSystem::CreateInstance", "no I/O box found"));
    Make();
    EXPECT_NE(console.find("Pelikor::Pelikor()-50:no I/O box found\n"), std::string::npos) << console;
    // This failure is only printed on the console. A creation that succeeds without delivering an
    // object, as in the next test, is logged as an error as well.
    EXPECT_EQ(LogTexts(LogType::Error).size(), 0u) << AllLogText();
    EXPECT_FALSE(pelikor->AreDevicesOpen());
    // The strings start as "x" to show that a failing call empties them, so a caller does not go
    // on with an old value.
    std::string serial = "x";
    EXPECT_FALSE(pelikor->GetSerialNumber(serial));
    EXPECT_EQ(serial, "");
    std::string version = "x";
    EXPECT_FALSE(pelikor->GetVersionText(version));
    EXPECT_EQ(version, "");
    unsigned word = 0;
    EXPECT_FALSE(pelikor->GetDigitalIn(word));
    EXPECT_FALSE(pelikor->SetLED(1u));
    EXPECT_FALSE(pelikor->ConfigureLineTrigger(480, true));
    // Opening again cannot help without a system object. The call has to return quietly and leave
    // the object closed.
    pelikor->OpenDevices();
    EXPECT_FALSE(pelikor->AreDevicesOpen());
}

TEST_F(PelikorFixture, CreationWithoutObjectIsReported)
{
    Sim::SetCreateInstanceWithoutObject(true);
    Make();
    // Only the part up to the colon is compared; the text after it is left open.
    EXPECT_NE(console.find("Pelikor::Pelikor()-55:"), std::string::npos) << console;
    EXPECT_EQ(CountLog("Pelikor(): Create instance failed", LogType::Error), 1);
    EXPECT_FALSE(pelikor->AreDevicesOpen());
}

TEST_F(PelikorFixture, TheProcessWideObjectOpensOnFirstUseAndClosesAtExit)
{
    // Runs in a child process: the object lives until the process ends, and its closing
    // at exit must end the process cleanly.
    EXPECT_EXIT(
        {
            Pelikor& first = Pelikor::Instance();
            const bool ok = &first == &Pelikor::Instance() && first.AreDevicesOpen() &&
                            Sim::IsDeviceOpen(PKR::DEVICE_TYPE_DIGITAL_OUTPUT) && first.SetDigitalOut(0x3u) &&
                            Sim::GetOutputs() == 0x3u;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// --- opening and closing -------------------------------------------------------------

TEST_F(PelikorFixture, OpeningProgramsDebounceEventsMultiplexerAndStrobeOutputRange)
{
    // Low and high differ from each other and from the defaults, so swapped or ignored values
    // would show. The settings are in milliseconds and the box takes microseconds: 3 becomes 3000
    // and 7 becomes 7000.
    Settings::Instance().camera.debounceTimeLow.SetUnchecked(3);
    Settings::Instance().camera.debounceTimeHigh.SetUnchecked(7);
    // Output 3 does not exist on a box with two outputs. Opening sets the range to 0 to 1 and
    // pulls the stored 3 down to 1, which the end of this test checks.
    Settings::Instance().camera.strobeOutput.SetUnchecked(3);
    UseBox(R"({"outputs": 2, "multiplexerOutputs": 4})");
    Make();

    unsigned low = 0, high = 0;
    Sim::GetDebounceTime(low, high);
    EXPECT_EQ(low, 3000u);
    EXPECT_EQ(high, 7000u);
    // No input raises an event until ConfigureInputEvent() asks for it.
    EXPECT_EQ(Sim::GetInputEventMask(), 0u);
    for (unsigned output = 0; output < 4; ++output)
        EXPECT_EQ(Sim::GetMultiplexerSource(output), 0) << output;
    EXPECT_EQ(pelikor->GetDigitalOutputCount(), 2u);
    EXPECT_EQ(pelikor->GetDigitalInputCount(), 8u);
    EXPECT_EQ(pelikor->GetLEDCount(), 4u);
    EXPECT_EQ(pelikor->GetIOSchedulerCount(), 2u);
    EXPECT_NE(pelikor->GetIOSchedulerObject(1), nullptr);
    // Two schedulers have the indexes 0 and 1; an index past the end gives a null pointer instead
    // of an object.
    EXPECT_EQ(pelikor->GetIOSchedulerObject(2), nullptr);
    EXPECT_NE(pelikor->GetServiceObject(), nullptr);
    EXPECT_NE(pelikor->GetRs422Object(), nullptr);
    EXPECT_TRUE(pelikor->IsStrobeUsable());

    Property<int>& strobeOutput = Settings::Instance().camera.strobeOutput;
    EXPECT_EQ(strobeOutput.Min(), 0);
    EXPECT_EQ(strobeOutput.Max(), 1);
    EXPECT_EQ(strobeOutput.Value(), 1);
}

TEST_F(PelikorFixture, WithoutOutputsTheStrobeOutputRangeIsZeroToZero)
{
    // The highest output is otherwise the count less one, which would be -1 here. The range has to
    // stay valid, so it becomes 0 to 0 and the stored 2 drops to 0.
    Settings::Instance().camera.strobeOutput.SetUnchecked(2);
    UseBox(R"({"outputs": 0})");
    Make();
    Property<int>& strobeOutput = Settings::Instance().camera.strobeOutput;
    EXPECT_EQ(strobeOutput.Min(), 0);
    EXPECT_EQ(strobeOutput.Max(), 0);
    EXPECT_EQ(strobeOutput.Value(), 0);
}

TEST_F(PelikorFixture, OpeningTwiceDoesNothingAndAfterClosingOpensAgain)
{
    Make();
    // The constructor has already opened the devices, so this is the second opening, and the log
    // must still show a single one.
    pelikor->OpenDevices();
    EXPECT_EQ(CountLog("PKR devices opened"), 1);

    // All outputs and LEDs are switched on first, so that the zeros read after closing prove that
    // closing switched them off.
    ASSERT_TRUE(pelikor->SetDigitalOut(0xFFu));
    ASSERT_TRUE(pelikor->SetLED(0xFu));
    pelikor->CloseDevices();
    EXPECT_FALSE(pelikor->AreDevicesOpen());
    EXPECT_EQ(CountLog("PKR devices closed", LogType::Message), 1);
    // Outputs and LEDs are switched off before their devices close.
    EXPECT_EQ(Sim::GetOutputs(), 0u);
    EXPECT_EQ(Sim::GetLeds(), 0u);
    // Type numbers start at 1. The loop asks for no index, so the second scheduler is checked
    // separately below.
    for (unsigned type = 1; type < Pelikor::DeviceTypeCount; ++type)
        EXPECT_FALSE(Sim::IsDeviceOpen(type)) << type;
    EXPECT_FALSE(Sim::IsDeviceOpen(PKR::DEVICE_TYPE_IOSCHEDULER, 1));
    EXPECT_EQ(pelikor->GetServiceObject(), nullptr);
    EXPECT_EQ(pelikor->GetIOSchedulerObject(0), nullptr);
    EXPECT_FALSE(pelikor->SetDigitalOut(1u));

    pelikor->OpenDevices();
    EXPECT_EQ(CountLog("PKR devices opened"), 2);
    EXPECT_TRUE(pelikor->AreDevicesOpen());
    EXPECT_TRUE(Sim::IsDeviceOpen(PKR::DEVICE_TYPE_DIGITAL_OUTPUT));
    EXPECT_TRUE(Sim::IsDeviceOpen(PKR::DEVICE_TYPE_IOSCHEDULER, 1));
    EXPECT_TRUE(pelikor->SetDigitalOut(1u));
}

TEST_F(PelikorFixture, DevicesTheBoxDoesNotListAreNotOpened)
{
    UseBox(R"({"devices": {"LED": 0, "MULTIPLEXER": 0, "STROBE": 0, "TRIGGER_GENERATOR": 0, "RS422": 0,
                           "IOSCHEDULER": 0}})");
    Make();
    // A device from this list that the box does not have is simply skipped. A missing digital
    // output is different and is logged as an error, see
    // WithoutOutputDeviceTheOutputsAreNotInstalled.
    EXPECT_EQ(LogTexts(LogType::Error).size(), 0u) << AllLogText();
    EXPECT_TRUE(Sim::IsDeviceOpen(PKR::DEVICE_TYPE_SERVICE));
    EXPECT_TRUE(Sim::IsDeviceOpen(PKR::DEVICE_TYPE_DIGITAL_INPUT));
    for (unsigned type : {PKR::DEVICE_TYPE_LED, PKR::DEVICE_TYPE_MULTIPLEXER, PKR::DEVICE_TYPE_STROBE,
                          PKR::DEVICE_TYPE_TRIGGER_GENERATOR, PKR::DEVICE_TYPE_RS422, PKR::DEVICE_TYPE_IOSCHEDULER})
        EXPECT_FALSE(Sim::IsDeviceOpen(type)) << type;
    EXPECT_FALSE(pelikor->IsStrobeUsable());
    EXPECT_EQ(pelikor->GetIOSchedulerCount(), 0u);
    EXPECT_FALSE(pelikor->SetLED(1u));
}

TEST_F(PelikorFixture, FailedOpeningIsReportedAndTheRestOpens)
{
    struct Case
    {
        const char* call;
        int site;
        const char* failure;
        unsigned type;
        unsigned index;
    };
    // One row for each call that can fail while opening. Strobe::Init is the odd one: the strobe
    // itself has opened by then and must be closed again, which is why that row too expects it not
    // to be open.
    const Case cases[] = {
        {"PKRSystem::OpenDevice(Service)", 206, "OpenDevice(Service) failed", PKR::DEVICE_TYPE_SERVICE, 0},
        {"PKRSystem::OpenDevice(Led)", 214, "OpenDevice(LED) failed", PKR::DEVICE_TYPE_LED, 0},
        {"PKRSystem::OpenDevice(DigitalInput)", 226, "OpenDevice(Digital In) failed", PKR::DEVICE_TYPE_DIGITAL_INPUT,
         0},
        {"PKRSystem::OpenDevice(DigitalOutput)", 237, "OpenDevice(Digital Out) failed", PKR::DEVICE_TYPE_DIGITAL_OUTPUT,
         0},
        {"PKRSystem::OpenDevice(Multiplexer)", 253, "OpenDevice(Multiplexer) failed", PKR::DEVICE_TYPE_MULTIPLEXER, 0},
        {"PKRSystem::OpenDevice(Strobe)", 262, "OpenDevice(Strobe) failed", PKR::DEVICE_TYPE_STROBE, 0},
        {"Strobe::Init", 266, "Init Strobe failed", PKR::DEVICE_TYPE_STROBE, 0},
        {"PKRSystem::OpenDevice(TriggerGenerator)", 278, "OpenDevice(TriggerGenerator) failed",
         PKR::DEVICE_TYPE_TRIGGER_GENERATOR, 0},
        {"PKRSystem::OpenDevice(Rs422)", 286, "OpenDevice(RS422) failed", PKR::DEVICE_TYPE_RS422, 0},
        {"PKRSystem::OpenDevice(IOScheduler)", 298, "OpenDevice(I/O Scheduler) failed", PKR::DEVICE_TYPE_IOSCHEDULER,
         0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.call);
        pelikor.reset();
        Log::Instance().Clear();
        ASSERT_TRUE(Sim::InjectError(c.call, "device not responding"));
        Make();
        const std::string line = "Pelikor::OpenDevices()-" + std::to_string(c.site) + ":device not responding\n";
        EXPECT_NE(console.find(line), std::string::npos) << console;
        const std::vector<std::string> errors = LogTexts(LogType::Error);
        // Exactly one error: a device that failed to open must not cause further messages from
        // later steps that would have used it.
        ASSERT_EQ(errors.size(), 1u) << AllLogText();
        EXPECT_EQ(errors[0], std::string("OpenDevices(): ") + c.failure);
        EXPECT_FALSE(Sim::IsDeviceOpen(c.type, c.index));
        // The other devices are there all the same.
        EXPECT_TRUE(pelikor->AreDevicesOpen());
        // The digital output is looked at in every row as a device that must still open, except in
        // the row where it is the one that fails.
        const bool outputsFailed = c.type == PKR::DEVICE_TYPE_DIGITAL_OUTPUT;
        EXPECT_EQ(Sim::IsDeviceOpen(PKR::DEVICE_TYPE_DIGITAL_OUTPUT), !outputsFailed);
        // The failure hits the first scheduler only. The second, at index 1, opens in that row
        // too.
        EXPECT_EQ(Sim::IsDeviceOpen(PKR::DEVICE_TYPE_IOSCHEDULER, 1), true);
        EXPECT_EQ(CountLog("PKR devices opened"), 1);
    }
}

TEST_F(PelikorFixture, FailedServiceOpeningLeavesSerialEmpty)
{
    // Without the service device the serial number is empty. The default for the hardware kind is
    // used only when the device is open and the read itself fails.
    ASSERT_TRUE(Sim::InjectError("PKRSystem::OpenDevice(Service)", "service channel down"));
    Make();
    EXPECT_NE(console.find("Pelikor::OpenDevices()-206:service channel down\n"), std::string::npos) << console;
    EXPECT_EQ(CountLog("OpenDevices(): OpenDevice(Service) failed", LogType::Error), 1);
    std::string serial = "x";
    EXPECT_FALSE(pelikor->GetSerialNumber(serial));
    EXPECT_EQ(serial, "");
    float temperature = 0;
    EXPECT_FALSE(pelikor->GetSystemTemperature(temperature));
}

TEST_F(PelikorFixture, FailedInitialisationClosesTheStrobe)
{
    // A strobe that opened but could not be initialised counts as not there at all, so the strobe
    // calls below return false instead of reaching a half-prepared device.
    ASSERT_TRUE(Sim::InjectError("Strobe::Init", "strobe driver fault"));
    Make();
    EXPECT_FALSE(pelikor->HasStrobe());
    EXPECT_FALSE(pelikor->IsStrobeUsable());
    EXPECT_FALSE(pelikor->StrobePrepare());
    EXPECT_FALSE(pelikor->StrobeSetCurrent(500));
}

TEST_F(PelikorFixture, FailedClosingIsReportedAndEveryDeviceIsStillClosed)
{
    struct Case
    {
        const char* call;
        int site;
        const char* failure;
    };
    // One row for each closing call. One refused closing must not keep the later devices from
    // being closed, nor the object from counting as closed.
    const Case cases[] = {
        {"PKRSystem::CloseDevice(Service)", 317, "CloseDevice(Service) failed"},
        {"PKRSystem::CloseDevice(Led)", 325, "CloseDevice(LED) failed"},
        {"PKRSystem::CloseDevice(DigitalInput)", 331, "CloseDevice(Digital In) failed"},
        {"PKRSystem::CloseDevice(DigitalOutput)", 339, "CloseDevice(Digital Out) failed"},
        {"PKRSystem::CloseDevice(Multiplexer)", 346, "CloseDevice(Multiplexer) failed"},
        {"PKRSystem::CloseDevice(Strobe)", 353, "CloseDevice(Strobe) failed"},
        {"PKRSystem::CloseDevice(TriggerGenerator)", 360, "CloseDevice(TriggerGenerator) failed"},
        {"PKRSystem::CloseDevice(Rs422)", 367, "CloseDevice(RS422) failed"},
        {"PKRSystem::CloseDevice(IOScheduler)", 378, "CloseDevice(I/O Scheduler) failed"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.call);
        pelikor.reset();
        // The devices open without an error first. The log is cleared and the error set only
        // afterwards, so that the one error found below comes from CloseDevices().
        Make();
        Log::Instance().Clear();
        ASSERT_TRUE(Sim::InjectError(c.call, "close refused"));
        const std::string printed = Console([&] { pelikor->CloseDevices(); });
        EXPECT_NE(printed.find("Pelikor::CloseDevices()-" + std::to_string(c.site) + ":close refused\n"),
                  std::string::npos)
            << printed;
        const std::vector<std::string> errors = LogTexts(LogType::Error);
        ASSERT_EQ(errors.size(), 1u) << AllLogText();
        EXPECT_EQ(errors[0], std::string("CloseDevices(): ") + c.failure);
        EXPECT_EQ(CountLog("PKR devices closed", LogType::Message), 1);
        EXPECT_FALSE(pelikor->AreDevicesOpen());
        // Drops any error still pending before the next round destroys this object and opens a new
        // one.
        Sim::ClearErrors();
    }
}

TEST_F(PelikorFixture, FailedDeletionIsReportedUnderTheDestructor)
{
    // The library keeps its system object when the deletion fails, so no later object
    // could be made in this process: the case runs in a child process.
    EXPECT_EXIT(
        {
            Make();
            Sim::InjectError("PKRSystem::DeleteInstance", "system busy");
            const std::string printed = Console([&] { pelikor.reset(); });
            const bool ok = printed.find("Pelikor::~Pelikor()-192:system busy\n") != std::string::npos &&
                            CountLog("~Pelikor(): DeleteInstance() failed", LogType::Error) == 1 &&
                            CountLog("PKR devices closed") == 1;
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// --- digital I/O, LEDs, temperature --------------------------------------------------

TEST_F(PelikorFixture, OutputAndInputNumbersWrapAroundTheirCount)
{
    Make();
    // With eight outputs, 9 wraps to 9 % 8 = 1, which is bit 1 or 0x2. The form with a second
    // argument changes this one output; the form with a single argument below writes all of them,
    // so 0x81 replaces the 0x2.
    EXPECT_TRUE(pelikor->SetDigitalOut(9u, true));
    EXPECT_EQ(Sim::GetOutputs(), 0x2u);
    EXPECT_TRUE(pelikor->SetDigitalOut(0x81u));
    EXPECT_EQ(Sim::GetOutputs(), 0x81u);
    // 15 % 8 = 7, so bit 7 is cleared from 0x81 and 0x01 remains.
    EXPECT_TRUE(pelikor->SetDigitalOut(15u, false));
    EXPECT_EQ(Sim::GetOutputs(), 0x01u);

    ASSERT_TRUE(Sim::SetInput(1, true));
    bool on = false;
    // Input 9 is input 1 after the same wrap, and the whole word shows it as 0x2.
    EXPECT_TRUE(pelikor->GetDigitalIn(9u, on));
    EXPECT_TRUE(on);
    unsigned word = 0;
    EXPECT_TRUE(pelikor->GetDigitalIn(word));
    EXPECT_EQ(word, 0x2u);
    EXPECT_EQ(LogTexts(LogType::Warning).size(), 0u) << AllLogText();
}

TEST_F(PelikorFixture, WithoutOutputsOrInputsTheIoIsNotInstalled)
{
    // A number cannot wrap around a count of zero, since that would be a division by zero. Both
    // forms of each call therefore have to refuse first, with a warning and not an error.
    UseBox(R"({"outputs": 0, "inputs": 0})");
    Make();
    EXPECT_FALSE(pelikor->SetDigitalOut(9u, true));
    EXPECT_FALSE(pelikor->SetDigitalOut(0xFFu));
    // Two warnings, one from each form of the call.
    EXPECT_EQ(CountLog("SetDigitalOut(): PKR IO not installed", LogType::Warning), 2);
    unsigned word = 0;
    bool on = false;
    EXPECT_FALSE(pelikor->GetDigitalIn(word));
    EXPECT_FALSE(pelikor->GetDigitalIn(3u, on));
    EXPECT_EQ(CountLog("GetDigitalIn(): PKR IO not installed", LogType::Warning), 2);
    // The debounce time belongs to the inputs, so without inputs it is refused as well.
    EXPECT_FALSE(pelikor->SetDebounceTime(2, 2));
    EXPECT_EQ(LogTexts(LogType::Error).size(), 0u) << AllLogText();
}

TEST_F(PelikorFixture, WithoutOutputDeviceTheOutputsAreNotInstalled)
{
    UseBox(R"({"devices": {"DIGITAL_OUTPUT": 0}})");
    Make();
    EXPECT_EQ(CountLog("OpenDevices(): OpenDevice(Digital Out) failed", LogType::Error), 1);
    EXPECT_FALSE(pelikor->SetDigitalOut(1u, true));
    EXPECT_EQ(CountLog("SetDigitalOut(): PKR IO not installed", LogType::Warning), 1);
    // The outputs around every image do nothing and report nothing.
    Settings::Instance().io.signalReady.value = true;
    pelikor->SetReadyOutput(true);
    pelikor->ClearOutputs();
    // Still the one warning from the direct SetDigitalOut() above. ClearOutputs() and
    // SetReadyOutput() run for every image and would otherwise fill the log.
    EXPECT_EQ(CountLog("PKR IO not installed"), 1);
}

TEST_F(PelikorFixture, FailedLibraryCallsAreReportedWithSiteAndErrorText)
{
    struct Case
    {
        const char* call;
        const char* function;
        int site;
        const char* failure;
        std::function<bool(Pelikor&)> action;
    };
    // SetDigitalOut, GetDigitalIn and SetLED appear twice because each has a form for the whole
    // word and one for a single line. Both report the same function name, so the number tells them
    // apart.
    const std::vector<Case> cases = {
        {"DigitalOutput::Set", "SetDigitalOut", 458, "Set() failed", [](Pelikor& p) { return p.SetDigitalOut(1u); }},
        {"DigitalOutput::SetBit", "SetDigitalOut", 477, "SetBit() failed",
         [](Pelikor& p) { return p.SetDigitalOut(1u, true); }},
        {"DigitalInput::Get", "GetDigitalIn", 495, "Get() failed",
         [](Pelikor& p)
         {
             unsigned word;
             return p.GetDigitalIn(word);
         }},
        {"DigitalInput::GetBit", "GetDigitalIn", 514, "GetBit() failed",
         [](Pelikor& p)
         {
             bool on;
             return p.GetDigitalIn(1u, on);
         }},
        {"Led::Set", "SetLED", 423, "SetLED() failed", [](Pelikor& p) { return p.SetLED(3u); }},
        {"Led::SetLED", "SetLED", 439, "SetLED() failed", [](Pelikor& p) { return p.SetLED(1u, true); }},
        {"Service::GetSystemTemperature", "GetSystemTemperature", 408, "GetSystemTemperature() failed",
         [](Pelikor& p)
         {
             float t;
             return p.GetSystemTemperature(t);
         }},
        {"Strobe::SetCurrent", "StrobeSetCurrent", 585, "SetCurrent() failed",
         [](Pelikor& p) { return p.StrobeSetCurrent(500); }},
        {"Strobe::SetOnTime", "StrobeSetOnTime", 601, "SetOnTime() failed",
         [](Pelikor& p) { return p.StrobeSetOnTime(100); }},
    };
    // One object serves all rows: a failed call must not harm it. The log is cleared in each round
    // so that the error count covers that row alone.
    Make();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.call);
        Log::Instance().Clear();
        ASSERT_TRUE(Sim::InjectError(c.call, "hardware fault 7"));
        // Starts as true so that the false checked below can only come from the action.
        bool result = true;
        const std::string printed = Console([&] { result = c.action(*pelikor); });
        EXPECT_FALSE(result);
        // Position 0 is required, so the report has to be the first thing printed and not just
        // appear somewhere.
        EXPECT_EQ(printed.find(std::string("Pelikor::") + c.function + "()-" + std::to_string(c.site) +
                               ":hardware fault 7\n"),
                  0u)
            << printed;
        const std::vector<std::string> errors = LogTexts(LogType::Error);
        ASSERT_EQ(errors.size(), 1u) << AllLogText();
        EXPECT_EQ(errors[0], std::string(c.function) + "(): " + c.failure);
        // The next call goes through again.
        EXPECT_TRUE(c.action(*pelikor));
    }
}

TEST_F(PelikorFixture, FailureWithoutErrorTextPrintsAQuestionMark)
{
    Make();
    ASSERT_TRUE(Sim::InjectError("DigitalOutput::Set", ""));
    const std::string printed = Console([&] { pelikor->SetDigitalOut(1u); });
    EXPECT_EQ(printed.find("Pelikor::SetDigitalOut()-458:?\n"), 0u) << printed;
}

TEST_F(PelikorFixture, LedsTemperatureAndDebounce)
{
    Sim::SetTemperature(41.5f);
    Make();
    EXPECT_TRUE(pelikor->SetLED(0x5u));
    EXPECT_EQ(Sim::GetLeds(), 0x5u);
    // 0x5 is LEDs 0 and 2. Switching LED 1 on by its number keeps them, which gives 0x7.
    EXPECT_TRUE(pelikor->SetLED(1u, true));
    EXPECT_EQ(Sim::GetLeds(), 0x7u);

    float temperature = 0;
    EXPECT_TRUE(pelikor->GetSystemTemperature(temperature));
    EXPECT_FLOAT_EQ(temperature, 41.5f);

    EXPECT_TRUE(pelikor->SetDebounceTime(2, 5));
    unsigned low = 0, high = 0;
    Sim::GetDebounceTime(low, high);
    EXPECT_EQ(low, 2000u);
    EXPECT_EQ(high, 5000u);
    EXPECT_EQ(Settings::Instance().camera.debounceTimeLow.Value(), 2);
    EXPECT_EQ(Settings::Instance().camera.debounceTimeHigh.Value(), 5);

    // A time beyond the settings' limit would not be stored and could overflow in
    // microseconds: it is refused and nothing changes.
    EXPECT_FALSE(pelikor->SetDebounceTime(2, 5001));
    // 4294968 ms is 4294968000 microseconds, just above the 32-bit limit of 4294967296. It would
    // wrap to 704 and look like an ordinary short time, so the check has to come before the
    // multiplication.
    EXPECT_FALSE(pelikor->SetDebounceTime(4294968u, 1));
    Sim::GetDebounceTime(low, high);
    EXPECT_EQ(low, 2000u);
    EXPECT_EQ(high, 5000u);
    // In the first refused call only the second time was out of range. Both are checked before
    // either is stored, so the pair 2 and 5 stays together.
    EXPECT_EQ(Settings::Instance().camera.debounceTimeHigh.Value(), 5);
}

TEST_F(PelikorFixture, VersionTextBecomesHtml)
{
    // Five lines for the different cases: a heading with both markers, plain text, a closing
    // marker in the middle of a line, a heading without its closing marker, and characters that
    // HTML reserves. Only a marker at the start makes a line bold, the unfinished heading is still
    // closed, everything else is escaped, and each line ends with a line break.
    UseBox(R"({"versionString": "<--PKR Interface-->\nLibrary 1.7.13.1\nold-->style\n<--open heading\nA & <B>"})");
    Make();
    std::string html;
    ASSERT_TRUE(pelikor->GetVersionText(html));
    EXPECT_EQ(html, "<b>PKR Interface</b><br>Library 1.7.13.1<br>old--&gt;style<br><b>open heading<br>"
                    "A &amp; &lt;B&gt;<br>");
}

// --- strobe --------------------------------------------------------------------------

TEST_F(PelikorFixture, StrobePrepareProgramsCameraTriggeredFlashes)
{
    // Neither value is the one from SetUp(), so 120 and 640 in the strobe show that the settings
    // were read when the strobe was prepared.
    Settings::Instance().camera.onTime.SetUnchecked(120);
    Settings::Instance().camera.current.SetUnchecked(640);
    Make();
    EXPECT_TRUE(pelikor->StrobePrepare());
    const Sim::StrobeState strobe = Sim::GetStrobe();
    EXPECT_EQ(strobe.outputType, 0u);
    const unsigned limits[6] = {0, 24, 0, 1000, 0, 1000};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(strobe.limits[i], limits[i]) << i;
    EXPECT_EQ(strobe.onTime, 120u);
    EXPECT_EQ(strobe.current, 640u);
    EXPECT_EQ(strobe.triggerMode, 2u);
    EXPECT_EQ(strobe.triggerSource, 256u);
    EXPECT_EQ(strobe.triggerDelay, 0u);
}

TEST_F(PelikorFixture, StrobePrepareStopsAtTheFirstFailureAndOnlyPrints)
{
    Make();
    Log::Instance().Clear();
    // The on-time comes after the limits and before the current and the trigger. The checks below
    // follow that order: the limits are already set, while the current and the trigger mode have
    // not been touched.
    ASSERT_TRUE(Sim::InjectError("Strobe::SetOnTime", "on-time rejected"));
    bool result = true;
    const std::string printed = Console([&] { result = pelikor->StrobePrepare(); });
    EXPECT_FALSE(result);
    // The whole output is compared, so nothing after the failing step prints either. Unlike
    // StrobeSetOnTime(), which also logs its failure, StrobePrepare() leaves the log alone.
    EXPECT_EQ(printed, "Pelikor::StrobePrepare()-570:on-time rejected\n");
    EXPECT_EQ(LogTexts(LogType::Error).size(), 0u) << AllLogText();
    const Sim::StrobeState strobe = Sim::GetStrobe();
    EXPECT_EQ(strobe.limits[1], 24u);
    EXPECT_NE(strobe.current, 750u);
    EXPECT_NE(strobe.triggerMode, 2u);
}

TEST_F(PelikorFixture, StrobeCurrentAndOnTimeAreStoredAndProgrammed)
{
    Make();
    ASSERT_TRUE(pelikor->StrobePrepare());
    EXPECT_TRUE(pelikor->StrobeSetCurrent(900));
    EXPECT_TRUE(pelikor->StrobeSetOnTime(450));
    EXPECT_EQ(Settings::Instance().camera.current.Value(), 900);
    EXPECT_EQ(Settings::Instance().camera.onTime.Value(), 450);
    EXPECT_EQ(Sim::GetStrobe().current, 900u);
    EXPECT_EQ(Sim::GetStrobe().onTime, 450u);

    // Outside the settings' limits: refused, neither stored nor programmed.
    EXPECT_FALSE(pelikor->StrobeSetCurrent(50));
    EXPECT_FALSE(pelikor->StrobeSetOnTime(501));
    EXPECT_EQ(Settings::Instance().camera.current.Value(), 900);
    EXPECT_EQ(Sim::GetStrobe().onTime, 450u);
}

TEST_F(PelikorFixture, ApplyStrobeSwitchesTheOutputType)
{
    SettingsCamera& camera = Settings::Instance().camera;
    Make();
    camera.internalStrobe.value = true;
    // Internal and external strobe have the output types 3 and 2, and off is 0 for both. The
    // setting is read at every call, so a change takes effect without reopening the devices.
    pelikor->ApplyStrobe(true, false);
    EXPECT_EQ(Sim::GetStrobe().outputType, 3u);
    camera.internalStrobe.value = false;
    pelikor->ApplyStrobe(true, false);
    EXPECT_EQ(Sim::GetStrobe().outputType, 2u);
    pelikor->ApplyStrobe(false, false);
    EXPECT_EQ(Sim::GetStrobe().outputType, 0u);
}

TEST_F(PelikorFixture, ApplyStrobeSetsTheCameraStrobeOptionsByHardwareKind)
{
    using Options = std::vector<std::pair<std::string, int>>;
    SettingsCamera& camera = Settings::Instance().camera;
    InstallCamera();

    // Vision sensor: "StrobeMode" follows the switch unless the setting fixes it.
    Sim::SetHardwareType(17);
    Make();
    // Set after Make(), because opening the devices adjusts the range and the value of this
    // setting to the box.
    camera.strobeOutput.SetUnchecked(1);
    pelikor->ApplyStrobe(true, true);
    pelikor->ApplyStrobe(false, true);
    camera.strobeMode.SetUnchecked(1);
    pelikor->ApplyStrobe(true, true);
    // Each call sends the mode and then the output. Switched on gives 0, switched off gives 2, and
    // the last call sends the fixed 1 although the strobe is switched on.
    EXPECT_EQ(CameraOptions(), (Options{{"StrobeMode", 0},
                                        {"StrobeOutput", 1},
                                        {"StrobeMode", 2},
                                        {"StrobeOutput", 1},
                                        {"StrobeMode", 1},
                                        {"StrobeOutput", 1}}));

    // Not while stopped, and a virtual camera only gets the output type.
    LX_uninstall_camera();
    // Installing the camera anew also starts an empty option history; without it the six entries
    // above would still be in the list that has to be empty below.
    InstallCamera();
    pelikor->ApplyStrobe(true, false);
    camera.isVirtual.value = true;
    pelikor->ApplyStrobe(true, true);
    EXPECT_TRUE(CameraOptions().empty());
    // The box side is still programmed for a virtual camera: on with the internal strobe is type
    // 3.
    EXPECT_EQ(Sim::GetStrobe().outputType, 3u);
    camera.isVirtual.value = false;

    // Smart camera K5: "StrobeEnable".
    pelikor.reset();
    LX_uninstall_camera();
    InstallCamera();
    // The hardware type is read while the object is built, so each kind needs a new object made
    // after this call.
    Sim::SetHardwareType(20);
    Make();
    pelikor->ApplyStrobe(true, true);
    pelikor->ApplyStrobe(false, true);
    EXPECT_EQ(CameraOptions(), (Options{{"StrobeEnable", 1}, {"StrobeEnable", 0}}));

    // A plain I/O box has no camera-side strobe.
    pelikor.reset();
    LX_uninstall_camera();
    InstallCamera();
    Sim::SetHardwareType(19);
    Make();
    pelikor->ApplyStrobe(true, true);
    EXPECT_TRUE(CameraOptions().empty());
}

TEST_F(PelikorFixture, ApplyStrobeNeedsAUsableStrobe)
{
    // The hardware would take the camera options and a camera is installed, so the missing strobe
    // device is the only reason why nothing is sent.
    UseBox(R"({"hardwareType": 17, "devices": {"STROBE": 0}})");
    InstallCamera();
    Make();
    ASSERT_FALSE(pelikor->IsStrobeUsable());
    pelikor->ApplyStrobe(true, true);
    EXPECT_TRUE(CameraOptions().empty());
}

TEST_F(PelikorFixture, InitCameraStrobeMakesTheCameraStrobeUsable)
{
    UseBox(R"({"hardwareType": 17, "devices": {"STROBE": 0}})");
    InstallCamera();
    Make();
    // The box has no strobe of its own here, so the camera has to provide it. The one option sent,
    // 2, is the value ApplyStrobe() uses for off: the strobe is found usable without being
    // switched on.
    pelikor->InitCameraStrobe(false);
    EXPECT_TRUE(pelikor->IsStrobeUsable());
    EXPECT_EQ(CameraOptions(), (std::vector<std::pair<std::string, int>>{{"StrobeMode", 2}}));
    EXPECT_TRUE(Settings::Instance().camera.useStrobe.value);
}

TEST_F(PelikorFixture, InitCameraStrobeFailureSwitchesTheStrobeOff)
{
    UseBox(R"({"hardwareType": 17, "devices": {"STROBE": 0}})");
    InstallCamera();
    Make();
    // Set right before the call, so that the option set by InitCameraStrobe() is the one that
    // fails. The strobe is then switched off in the settings too, and the camera's error text
    // reaches the log unchanged, angle brackets included.
    ASSERT_TRUE(Lentix::Simulation::InjectError("LX_set_special_option", LX_ERROR_TEXT, "strobe <not> wired"));
    pelikor->InitCameraStrobe(false);
    EXPECT_FALSE(pelikor->IsStrobeUsable());
    EXPECT_FALSE(Settings::Instance().camera.useStrobe.value);
    EXPECT_EQ(LogTexts(LogType::Error), std::vector<std::string>{"Strobe error strobe <not> wired"});
}

TEST_F(PelikorFixture, InitCameraStrobeByKind)
{
    struct Case
    {
        unsigned hardwareType;
        bool isVirtual;
        bool hasLedCurrent;
        bool usable;
    };
    // For type 20 the LED current alone decides. For type 19 it does not help, and a virtual
    // camera has no usable strobe even on hardware that would otherwise have one.
    const Case cases[] = {
        {17, true, true, false}, // the virtual camera has no strobe
        {20, false, true, true}, // the smart camera's LEDs
        {20, false, false, false},
        {19, false, true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.hardwareType);
        pelikor.reset();
        UseBox(R"({"devices": {"STROBE": 0}})");
        // Follows UseBox(), which puts a whole new box in place, and comes before Make(), which
        // reads the type.
        Sim::SetHardwareType(c.hardwareType);
        Settings::Instance().camera.isVirtual.value = c.isVirtual;
        Make();
        pelikor->InitCameraStrobe(c.hasLedCurrent);
        EXPECT_EQ(pelikor->IsStrobeUsable(), c.usable);
        EXPECT_TRUE(CameraOptions().empty());
    }
}

// --- line trigger --------------------------------------------------------------------

TEST_F(PelikorFixture, LineTriggerWithZeroImpulseSendsTheCounterScript)
{
    SettingsCamera& camera = Settings::Instance().camera;
    camera.divider.SetUnchecked(4);
    camera.firstLine.SetUnchecked(10);
    camera.zeroImpulse.value = true;
    Make();
    // Drops whatever was sent while the devices opened, so that the list below holds only the
    // commands of this one call.
    Sim::ClearTriggerGeneratorCommands();
    EXPECT_TRUE(pelikor->ConfigureLineTrigger(480, true));
    const std::vector<std::string> expected = {
        "DividerA=4,TrigIn0/1_Both",
        "DividerA_Reset=TrigIntern3",
        "MuxIntern1=DividerA",
        "CounterB_Start=TrigIntern2",
        "CounterB=41,TrigIn0/1_Both CounterB_ON=40 CounterB_OFF=41",
        "CounterB_Reset=Auto",
        "MuxIntern2=TrigIn2",
        "MuxIntern3=CounterB",
        "CounterA_Start=TrigIntern3",
        "CounterA=481,TrigIntern1_Both CounterA_On=1 CounterA_Off=481",
        "CounterA_Reset=Auto",
        "MuxIntern0=TrigInB",
        "TrigOut0_Mux=TrigIntern0",
    };
    EXPECT_EQ(Sim::GetTriggerGeneratorCommands(), expected);
    EXPECT_EQ(Sim::GetMultiplexerSource(0), 14);
    EXPECT_EQ(Sim::GetMultiplexerSource(1), 15);
    EXPECT_EQ(Sim::GetMultiplexerSource(2), 16);
    EXPECT_EQ(Sim::GetMultiplexerSource(3), 18);
}

TEST_F(PelikorFixture, LineTriggerWithoutZeroImpulseStartsBothCounters)
{
    Settings::Instance().camera.divider.SetUnchecked(7);
    Settings::Instance().camera.zeroImpulse.value = false;
    Make();
    Sim::ClearTriggerGeneratorCommands();
    // Without the zero impulse there is no start to count from: neither the 1024 lines nor a first
    // line appears in the commands, both counters are simply started, and the divider is not
    // reset.
    EXPECT_TRUE(pelikor->ConfigureLineTrigger(1024, true));
    const std::vector<std::string> expected = {
        "DividerA=7,TrigIn0/1_Both", "CounterA_Start=ON CounterB_Start=ON", "DividerA_Reset=Off", "MuxIntern0=TrigInB",
        "TrigOut0_Mux=TrigIntern0",
    };
    EXPECT_EQ(Sim::GetTriggerGeneratorCommands(), expected);
}

TEST_F(PelikorFixture, LineTriggerOffConnectsTheTriggerInput)
{
    Make();
    // Switched on first, so that multiplexer output 0 is at 14 and the change back to 2 is
    // visible. Switching off needs the multiplexer alone and sends nothing to the trigger
    // generator.
    ASSERT_TRUE(pelikor->ConfigureLineTrigger(480, true));
    Sim::ClearTriggerGeneratorCommands();
    EXPECT_TRUE(pelikor->ConfigureLineTrigger(480, false));
    EXPECT_EQ(Sim::GetMultiplexerSource(0), 2);
    EXPECT_TRUE(Sim::GetTriggerGeneratorCommands().empty());
}

TEST_F(PelikorFixture, LineTriggerNeedsMultiplexerAndTriggerGenerator)
{
    UseBox(R"({"hardwareType": 17, "devices": {"TRIGGER_GENERATOR": 0}})");
    Make();
    EXPECT_FALSE(pelikor->ConfigureLineTrigger(480, true));
    // Switching off is refused too, although it would only touch the multiplexer, and source 0
    // shows that neither call changed it.
    EXPECT_FALSE(pelikor->ConfigureLineTrigger(480, false));
    EXPECT_TRUE(Sim::GetTriggerGeneratorCommands().empty());
    EXPECT_EQ(Sim::GetMultiplexerSource(0), 0);
}

// --- outputs around every image ------------------------------------------------------

TEST_F(PelikorFixture, ReadyMissedAndClearFollowTheIoSettings)
{
    SettingsIo& io = Settings::Instance().io;
    Make();

    // Switched off in the settings: nothing happens, but the ready state is kept.
    pelikor->SetReadyOutput(true);
    pelikor->SetMissedOutput(true);
    EXPECT_EQ(Sim::GetOutputs(), 0u);
    EXPECT_TRUE(pelikor->GetReadyState());

    // From here on both signals are in use, on outputs away from the defaults: bit 2 for ready and
    // bit 5 for a missed image, together 0x24.
    io.signalReady.value = true;
    io.outputReady.SetUnchecked(2);
    io.signalMissedImage.value = true;
    io.outputMissedImage.SetUnchecked(5);
    pelikor->SetReadyOutput(true);
    pelikor->SetMissedOutput(true);
    EXPECT_EQ(Sim::GetOutputs(), (1u << 2) | (1u << 5));

    // Clearing keeps the ready output while ready is signalled.
    ASSERT_TRUE(pelikor->SetDigitalOut(0xFFu));
    pelikor->ClearOutputs();
    EXPECT_EQ(Sim::GetOutputs(), 1u << 2);

    // The missed signal goes on and off as a single bit, so the ready output next to it stays as
    // it was.
    pelikor->SetMissedOutput(true);
    pelikor->SetMissedOutput(false);
    EXPECT_EQ(Sim::GetOutputs(), 1u << 2);

    // Once ready is withdrawn, clearing has nothing left to keep, and all outputs go to zero.
    pelikor->SetReadyOutput(false);
    EXPECT_EQ(Sim::GetOutputs(), 0u);
    ASSERT_TRUE(pelikor->SetDigitalOut(0x0Fu));
    pelikor->ClearOutputs();
    EXPECT_EQ(Sim::GetOutputs(), 0u);

    // Ready but not signalled: everything is cleared.
    io.signalReady.value = false;
    pelikor->SetReadyOutput(true);
    ASSERT_TRUE(pelikor->SetDigitalOut(0x0Fu));
    pelikor->ClearOutputs();
    EXPECT_EQ(Sim::GetOutputs(), 0u);

    // Clearing switched off: the outputs stay.
    io.clearBeforeProcessing.value = false;
    ASSERT_TRUE(pelikor->SetDigitalOut(0x0Fu));
    pelikor->ClearOutputs();
    EXPECT_EQ(Sim::GetOutputs(), 0x0Fu);
    EXPECT_EQ(LogTexts(LogType::Error).size(), 0u) << AllLogText();
}

// --- input events and threads --------------------------------------------------------

TEST_F(PelikorFixture, InputEdgeWakesTheWaitAndTheOutputFollows)
{
    Make();
    // The mask holds the rising edges in its low 16 bits and the falling edges in the upper 16, so
    // input 0 is bit 0 for rising and bit 16 for falling.
    ASSERT_TRUE(pelikor->ConfigureInputEvent(1u)); // rising edge of input 0
    std::promise<void> waiting;
    auto waiter = std::async(std::launch::async,
                             [&]
                             {
                                 // Preset to a result the test does not expect, so that the event
                                 // found below must have been written by the wait.
                                 PKR::eWaitResult result = PKR::WAIT_ABORTED;
                                 unsigned events = 0;
                                 // This can only be signalled before the wait starts. The short
                                 // sleep in the main thread gives the waiter time to get into the
                                 // call, so that the edge meets a wait in progress.
                                 waiting.set_value();
                                 const bool ok = pelikor->WaitForInputEvent(5000, result, events);
                                 return std::tuple(ok, result, events);
                             });
    waiting.get_future().wait();
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(Sim::SetInput(0, true));
    ASSERT_EQ(waiter.wait_for(3s), std::future_status::ready);
    const auto [ok, result, events] = waiter.get();
    EXPECT_TRUE(ok);
    EXPECT_EQ(result, PKR::WAIT_EVENT);
    EXPECT_EQ(events, 1u);

    bool on = false;
    ASSERT_TRUE(pelikor->GetDigitalIn(0u, on));
    ASSERT_TRUE(on);
    // The output does not follow by itself: the caller reads the input and passes its state on.
    ASSERT_TRUE(pelikor->SetDigitalOut(0u, on));
    EXPECT_EQ(Sim::GetOutputs() & 1u, 1u);
}

TEST_F(PelikorFixture, WaitTimesOutWithoutAnEdge)
{
    Make();
    ASSERT_TRUE(pelikor->ConfigureInputEvent(1u << 16)); // falling edge of input 0
    ASSERT_TRUE(Sim::SetInput(0, true));                 // a rising edge does not count
    // Both variables start with values other than the expected ones, which shows that a timeout
    // writes the result and sets the events to zero.
    PKR::eWaitResult result = PKR::WAIT_EVENT;
    unsigned events = 7;
    // Running out of time is not a failure: the call returns true and only the result tells the
    // difference.
    EXPECT_TRUE(pelikor->WaitForInputEvent(30, result, events));
    EXPECT_EQ(result, PKR::WAIT_TIMEOUT);
    EXPECT_EQ(events, 0u);
}

TEST_F(PelikorFixture, AWaitingThreadDoesNotBlockTheOutputs)
{
    Make();
    ASSERT_TRUE(pelikor->ConfigureInputEvent(1u << 3)); // rising edge of input 3
    std::promise<void> waiting;
    auto waiter = std::async(std::launch::async,
                             [&]
                             {
                                 PKR::eWaitResult result = PKR::WAIT_ABORTED;
                                 unsigned events = 0;
                                 waiting.set_value();
                                 pelikor->WaitForInputEvent(10000, result, events);
                                 return result;
                             });
    waiting.get_future().wait();
    std::this_thread::sleep_for(30ms);

    // The output calls get a thread of their own, so that a lock held by the waiter shows as a
    // missed deadline and does not hang the test itself.
    auto outputs = std::async(std::launch::async,
                              [&]
                              {
                                  bool ok = true;
                                  for (unsigned i = 0; i < 50; ++i)
                                  {
                                      unsigned word = 0;
                                      // The call stands before the `&& ok`, so it is still made
                                      // after an earlier one has failed; the other way round it
                                      // would be skipped.
                                      ok = pelikor->SetDigitalOut(i & 0xFFu) && ok;
                                      ok = pelikor->SetDigitalOut(i % 8, true) && ok;
                                      ok = pelikor->GetDigitalIn(word) && ok;
                                  }
                                  pelikor->SetReadyOutput(true);
                                  pelikor->ClearOutputs();
                                  return ok;
                              });
    // Kept in a variable and not asserted. Leaving the test here would skip the edge below, and
    // the destructors of the two futures would then block until the long wait had run out.
    const bool outputsDone = outputs.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(outputsDone) << "output calls blocked by the pending wait";
    // Looks without waiting: the waiter must still be pending, otherwise the output calls would
    // not have run beside a real wait.
    EXPECT_EQ(waiter.wait_for(0ms), std::future_status::timeout) << "the wait ended early";

    // The edge ends the wait (through the box, so this works even if the wait held a lock).
    ASSERT_TRUE(Sim::SetInput(3, true));
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), PKR::WAIT_EVENT);
    // Asked for last, because this blocks until the thread has finished, which a thread held up by
    // the wait could do only after the edge.
    EXPECT_TRUE(outputs.get());
}

TEST_F(PelikorFixture, ClosingEndsAPendingWait)
{
    Make();
    ASSERT_TRUE(pelikor->ConfigureInputEvent(1u));
    std::promise<void> waiting;
    auto waiter = std::async(std::launch::async,
                             [&]
                             {
                                 // Preset to the one result that must not come out, so the check
                                 // below fails if the wait ends without writing a result.
                                 PKR::eWaitResult result = PKR::WAIT_EVENT;
                                 unsigned events = 0;
                                 waiting.set_value();
                                 pelikor->WaitForInputEvent(10000, result, events);
                                 return result;
                             });
    waiting.get_future().wait();
    std::this_thread::sleep_for(20ms);
    // Closing comes from another thread while the wait is inside the input device. It has to end
    // the wait itself, long before the time limit, or the deadline of three seconds below is
    // missed.
    pelikor->CloseDevices();
    ASSERT_EQ(waiter.wait_for(3s), std::future_status::ready);
    // Which result an ended wait gives is left open; it only must not look like an input edge.
    EXPECT_NE(waiter.get(), PKR::WAIT_EVENT);
    EXPECT_FALSE(Sim::IsDeviceOpen(PKR::DEVICE_TYPE_DIGITAL_INPUT));
    PKR::eWaitResult result;
    unsigned events;
    // After closing, a new wait is refused at once. The two variables have no value here and are
    // not read.
    EXPECT_FALSE(pelikor->WaitForInputEvent(0, result, events));
}

} // namespace
