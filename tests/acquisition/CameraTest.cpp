// The camera object: version checks at construction, ring sizing against free memory,
// the logging of library failures by call site, the start and stop protocol, camera
// buffers that never leak, a stop that never hangs and a grabber that backs off while
// the camera is missing.

#include "CameraFixture.h"
#include "acquisition/CameraPeers.h"

#include "industrial/scada/ScadaServer.h"
#include "plugins/Communication.h"
#include "plugins/CommunicationBase.h"

#include <future>

namespace
{

// --- construction ---------------------------------------------------------------------------

struct VersionCase
{
    uint8_t version[4];
    bool warns;
};

class LibraryVersionFixture : public CameraFixture, public ::testing::WithParamInterface<VersionCase>
{
};

TEST_P(LibraryVersionFixture, OlderThanTheHeaderWarns)
{
    const VersionCase& c = GetParam();
    // The simulated version has to be in place before the first Instance() call, because the
    // camera compares and logs it while it is constructed.
    Lentix::Simulation::SetLibraryVersion(c.version[0], c.version[1], c.version[2], c.version[3]);
    Camera& controller = Camera::Instance();

    // Two decimal digits for each part after the first, so these numbers sort in the same order as
    // the versions as long as those parts stay below 100.
    const int number = c.version[0] * 1000000 + c.version[1] * 10000 + c.version[2] * 100 + c.version[3];
    EXPECT_EQ(controller.GetLibraryVersion(), number);
    EXPECT_EQ(CountLog("=== Camera Information ===", LogType::InfoHeading), 1);
    char line[64];
    snprintf(line, sizeof line, "Lentix library: %d.%d.%d.%d", c.version[0], c.version[1], c.version[2], c.version[3]);
    EXPECT_EQ(CountLog(line, LogType::Message), 1) << AllLogText();
    const std::string warning =
        "LX: Library version does not match the header! (" + std::to_string(number) + " != 1070200)";
    EXPECT_EQ(CountLog(warning, LogType::Warning), c.warns ? 1 : 0) << AllLogText();
}

INSTANTIATE_TEST_SUITE_P(Versions, LibraryVersionFixture,
                         ::testing::Values(VersionCase{{1, 7, 1, 99}, true}, VersionCase{{1, 6, 0, 0}, true},
                                           VersionCase{{1, 7, 2, 0}, false}, VersionCase{{1, 8, 0, 1}, false}));

// The required version is 4.5.4, packed as 40504. A lower number of the same major version is
// refused (4.5.3 is 40503) and a higher one accepted (4.6.0 is 40600). Another major version is
// refused on either side, even 5.0.0, whose 50000 is greater than 40504.
TEST(ImageLibraryVersion, OnlyOlderOrOtherMajorVersionsAreReported)
{
    struct Case
    {
        int major, minor, revision;
        bool accepted;
    };
    const Case cases[] = {{4, 5, 3, 0}, {4, 5, 4, 1}, {4, 6, 0, 1}, {3, 9, 9, 0}, {5, 0, 0, 0}};
    for (const Case& c : cases)
    {
        Log::Instance().Clear();
        EXPECT_EQ(Camera::CheckImageLibraryVersion(c.major, c.minor, c.revision), c.accepted) << c.minor;
        const std::string found = std::to_string(c.major * 10000 + c.minor * 100 + c.revision);
        int errors = 0;
        for (const LogRecord& record : Log::Instance().GetRecords())
            if (record.type == LogType::Error &&
                record.text.find("OpenCV: Library version does not match the header! (40504 != " + found + ")") !=
                    std::string::npos)
                ++errors;
        EXPECT_EQ(errors, c.accepted ? 0 : 1) << found;
    }
}

// Two meanings of installed are kept apart here: the controller remembers that its probe found a
// sensor, while the library has no camera installed once construction is over. The facts of the
// sensor must stay readable from the controller all the same.
TEST_F(CameraFixture, ConstructionProbesTheLocalSensorAndReadsItsFacts)
{
    Lentix::Simulation::SetLocalSensor(LX_CAMERA_EV2S02MB);
    Camera& controller = Camera::Instance();
    EXPECT_EQ(controller.GetProbedSensorName(), "EV2S02MB, 1920 x 1080, Mono");
    EXPECT_EQ(controller.GetSensorName(), "EV2S02MB, 1920 x 1080, Mono");
    EXPECT_TRUE(controller.IsInstalled());
    EXPECT_FALSE(controller.IsOpen()) << "the camera is installed in the library only while grabbing";
    EXPECT_FALSE(Lentix::Simulation::IsInstalled());
    EXPECT_EQ(controller.GetSensorWidth(), 1920);
    EXPECT_EQ(controller.GetSensorHeight(), 1080);
    EXPECT_TRUE(controller.IsLineCapable());
    EXPECT_EQ(CountLog("EV2S02MB, 1920 x 1080, Mono", LogType::Message), 1);
    EXPECT_EQ(controller.GetGamma(255), 255);
}

TEST_F(CameraFixture, AFreshCameraProbesAgainAndCountsFromZero)
{
    Lentix::Simulation::SetLocalSensor(LX_CAMERA_EV2S02MB);
    Camera& first = Camera::Instance();
    first.Start();
    first.Stop();
    EXPECT_EQ(first.GetStartCount(), 1);
    // The log is not cleared in this test, so the count of 2 further down is this warning plus one
    // from the second camera, which has not been started by then.
    EXPECT_EQ(CountLog("Different sensor type detected! Using default values.", LogType::Warning), 1);

    // Without the reset, Instance() would go on returning the first camera with the facts of the
    // old sensor.
    Camera::ResetInstance();
    EXPECT_FALSE(Camera::Exists());
    EXPECT_FALSE(Lentix::Simulation::IsInstalled());

    Lentix::Simulation::SetLocalSensor(LX_CAMERA_MT9V032M);
    Camera& second = Camera::Instance();
    const std::string probed = second.GetProbedSensorName();
    // rfind with position 0 can match only at the start, so the probed text must begin with the
    // name from the sensor table; whatever follows the name is ignored.
    EXPECT_EQ(probed.rfind(Camera::FindSensor(LX_CAMERA_MT9V032M).name, 0), 0u) << probed;
    EXPECT_EQ(second.GetStartCount(), 0);
    EXPECT_EQ(CountLog("Different sensor type detected! Using default values.", LogType::Warning), 2)
        << "the fresh camera's first reinitialisation takes the new sensor's values";
    EXPECT_EQ(camera.cameraModel.Value(), LX_CAMERA_MT9V032M);
}

// --- ring sizing ---------------------------------------------------------------------------------

struct RingCase
{
    const char* name;
    int sensor;
    const char* memAvailable; // "MemAvailable:" line, empty for none
    int wanted;               // good and bad from the buffers file, 0 for none
    int good;
    bool tooMany;
};

class RingSizingFixture : public CameraFixture, public ::testing::WithParamInterface<RingCase>
{
};

// The rings are sized during construction, so the memory file, the wanted counts and the sensor
// all have to be set before Instance(). Counts that fit are kept, counts that do not fit are
// replaced by the defaults with an error and a warning, and with unknown memory the defaults are
// used without either message.
TEST_P(RingSizingFixture, RingsAreMeasuredAgainstThreeQuartersOfFreeMemory)
{
    const RingCase& c = GetParam();
    // A row without a MemAvailable line writes no meminfo file at all, not a file that lacks the
    // line.
    if (c.memAvailable[0] != '\0')
        sandbox.WriteFile("/proc/meminfo", std::string("MemTotal:        8388608 kB\n") + c.memAvailable + "\n");
    if (c.wanted > 0)
    {
        settings.buffersFromFile.value = true;
        settings.goodBufferCount.SetUnchecked(c.wanted);
        settings.badBufferCount.SetUnchecked(c.wanted);
    }
    Lentix::Simulation::SetLocalSensor(c.sensor);
    Camera::Instance();

    EXPECT_EQ(CountLogExact("Too many image buffers!", LogType::Error), c.tooMany ? 1 : 0) << AllLogText();
    EXPECT_EQ(CountLogExact("Using default values", LogType::Warning), c.tooMany ? 1 : 0);
    if (c.tooMany)
    {
        // One image of 4096 x 3008 at one byte per pixel takes 12320768 bytes, so 200 take
        // 2464153600 bytes or 2350 MB, past the largest signed 32-bit value of 2147483647. Three
        // quarters of 2097152 kB are 1572864 kB or 1536 MB. In the row with 4194304 kB the limit
        // is 3072 MB and the same request fits.
        EXPECT_EQ(CountLog("2350 MB needed, 1536 MB available", LogType::Warning), 1) << AllLogText();
    }
    const std::string sizes = "Image buffers: " + std::to_string(c.good) + " good, " + std::to_string(c.good) + " bad";
    EXPECT_EQ(CountLog(sizes, LogType::Message), 1) << AllLogText();
    // The processing queue depends neither on the sensor nor on the ring sizes: every row expects
    // the same 6 frames.
    EXPECT_EQ(CountLog("Processing queue: 6 frames", LogType::Message), 1);
    // The sizes in use are written back to the settings, so after a fallback they hold 10 and no
    // longer the 100 asked for.
    EXPECT_EQ(settings.goodBufferCount.Value(), c.good);
    EXPECT_EQ(settings.badBufferCount.Value(), c.good);
}

INSTANTIATE_TEST_SUITE_P(Cases, RingSizingFixture,
                         ::testing::Values(
                             // 2 x 100 images of 4096 x 3008 need 2350 MB: more than 3/4 of 2 GiB, and more
                             // than 32 bits can count.
                             RingCase{"TooMany", LX_CAMERA_IMX565, "MemAvailable:    2097152 kB", 100, 10, true},
                             RingCase{"Fits", LX_CAMERA_IMX565, "MemAvailable:    4194304 kB", 100, 100, false},
                             RingCase{"UnknownMemory", LX_CAMERA_IMX565, "", 100, 10, false},
                             RingCase{"NoBuffersFile", LX_CAMERA_IMX565, "MemAvailable:    4194304 kB", 0, 10, false},
                             RingCase{"LineScan", LX_CAMERA_DR4K7, "", 0, 3, false},
                             RingCase{"ShadingLineScan", LX_CAMERA_GL7004, "", 0, 5, false}),
                         [](const ::testing::TestParamInfo<RingCase>& info) { return std::string(info.param.name); });

// --- library results ------------------------------------------------------------------------------

TEST_F(CameraFixture, LibraryFailuresAreLoggedWithTheirCallSite)
{
    struct Case
    {
        const char* call;
        uint32_t code;
        const char* text;
        const char* logged;
    };
    const Case cases[] = {{"LX_alloc_image", LX_ERROR_TEXT, "out of buffers", "524:out of buffers"},
                          {"LX_append_image", LX_ERROR_TEXT, "queue refused", "537:queue refused"},
                          {"LX_set_trigger_mode", 42, "", "1514:Error code 42"},
                          {"LX_stop_image", 7, "", "580:Error code 7"},
                          {"LX_free_image", LX_ERROR_TEXT, "still busy", "582:still busy"}};
    UseSmallVirtualCamera();
    Camera& controller = Camera::Instance();
    for (const Case& c : cases)
    {
        Log::Instance().Clear();
        ASSERT_TRUE(Lentix::Simulation::InjectError(c.call, c.code, c.text, 1));
        // The same controller serves all rows, so a failed call must also leave it able to start
        // and stop again, or the next row would find no error to count.
        controller.Start();
        controller.Stop();
        // Drops an error that was not used up, so that it cannot surface in the next row.
        Lentix::Simulation::ClearErrors();
        EXPECT_EQ(CountLog(c.logged, LogType::Error), 1) << c.call << "\n" << AllLogText();
    }
    Log::Instance().Clear();
    controller.CheckResult(LX_OK, 1);
    EXPECT_EQ(CountLog("", LogType::Error), 0) << "success logs nothing";
}

// --- start and stop -------------------------------------------------------------------------

TEST_F(CameraFixture, StartAndStopActOnlyInTheirState)
{
    UseSmallVirtualCamera();
    Camera& controller = Camera::Instance();
    ASSERT_TRUE(controller.IsInstalled());
    controller.Stop();
    EXPECT_EQ(controller.GetStopCount(), 0) << "a stopped camera is not stopped again";

    controller.Start();
    controller.Start();
    EXPECT_EQ(controller.GetStartCount(), 1) << "a running camera is not started again";
    EXPECT_TRUE(controller.IsGrabbing());
    EXPECT_TRUE(controller.IsReady());
    EXPECT_EQ(ScadaServer::Instance().GetMachineStatus(), ScadaServer::MachineRunning);
    ASSERT_TRUE(WaitProcessed(3)) << AllLogText();
    // The rate needs grabbed images behind it, so it is read after three were processed; once the
    // camera is stopped it has to be 0 again.
    EXPECT_GT(controller.GetGrabRate(), 0.0f);

    controller.WaitUntilReady();
    controller.Stop();
    controller.Stop();
    EXPECT_EQ(controller.GetStopCount(), 1);
    EXPECT_FALSE(controller.IsGrabbing());
    EXPECT_FALSE(controller.IsStarted());
    EXPECT_EQ(controller.GetGrabRate(), 0.0f);
    EXPECT_EQ(ScadaServer::Instance().GetMachineStatus(), ScadaServer::MachineStopped);
    EXPECT_FALSE(Lentix::Simulation::IsInstalled());
    EXPECT_EQ(CountLog("Starting grabber...", LogType::Message), 1);
    EXPECT_EQ(CountLog("Stopping grabber #", LogType::Message), 1);
}

TEST_F(CameraFixture, WithoutACameraNothingStarts)
{
    Camera& controller = Camera::Instance();
    EXPECT_FALSE(controller.IsInstalled());
    EXPECT_EQ(CountLog("150:No image sensor found", LogType::Error), 1) << AllLogText();
    controller.Start();
    EXPECT_FALSE(controller.IsGrabbing());
    EXPECT_EQ(controller.GetStartCount(), 0);
    // Nothing will become ready without a camera, so this call has to return by itself; if it
    // waited regardless, the test would hang here.
    controller.WaitUntilReady();
}

// The order checked is install, area of interest, buffers, named options, queueing, trigger mode.
// The last LX_alloc_image and the last LX_append_image are compared with the step that follows, so
// all buffers must be through one step before the next begins.
TEST_F(CameraFixture, StartProgramsTheCameraInItsOrder)
{
    Lentix::Simulation::SetLocalSensor(LX_CAMERA_EV2S02MB);
    settings.io.rtccUse.value = true;
    settings.io.rtccFinalizeGrabber.value = true;
    Camera& controller = Camera::Instance();
    camera.exposure.Set(3000);
    // Recording starts after construction, so the calls of the sensor probe are not taken for
    // calls of Start.
    Lentix::Simulation::RecordCalls(true);
    controller.Start();
    Lentix::Simulation::RecordCalls(false);
    EXPECT_EQ(Communication::Instance().GetRtccFinalizeGrabberCount(), 1);

    // The exposure was set while the camera was not open; reading it back from the library shows
    // that Start programs the stored settings.
    int shutter = 0;
    EXPECT_EQ(LX_get_shutter_time(&shutter), LX_OK);
    EXPECT_EQ(shutter, 3000);
    EXPECT_EQ(Lentix::Simulation::GetTriggerMode(), camera.triggerMode.Value());
    EXPECT_EQ(Lentix::Simulation::GetBufferCounts().allocated, 6u);

    const std::vector<std::string> calls = Lentix::Simulation::GetCallLog();
    // Index of the first recorded call that begins with the prefix, or -1 if there is none.
    const auto first = [&](const std::string& prefix)
    {
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i].rfind(prefix, 0) == 0)
                return static_cast<int>(i);
        return -1;
    };
    const auto last = [&](const std::string& prefix)
    {
        // The decrement sits in the condition because i is unsigned: index 0 is still visited, and
        // the loop ends before a wrapped value could be used.
        for (size_t i = calls.size(); i-- > 0;)
            if (calls[i].rfind(prefix, 0) == 0)
                return static_cast<int>(i);
        return -1;
    };
    const int install = first("LX_install_camera");
    const int aoi = first("LX_set_aoi");
    const int lastAlloc = last("LX_alloc_image");
    const int option = first("LX_set_special_option(Mirror");
    const int firstAppend = first("LX_append_image");
    const int trigger = last("LX_set_trigger_mode");
    // Checking the first call for presence is enough, since each comparison below demands a larger
    // index than a call already found. A missing LX_set_aoi, for example, would give -1 and fail
    // install < aoi.
    ASSERT_GE(install, 0);
    EXPECT_LT(install, aoi);
    EXPECT_LT(aoi, first("LX_alloc_image"));
    EXPECT_LT(lastAlloc, option) << "named options come after the buffers";
    EXPECT_LT(option, firstAppend);
    EXPECT_LT(last("LX_append_image"), trigger) << "the trigger mode is set once every buffer is queued";
}

// Takes the place of the program's peers for one test and notes what the camera had done
// when the script's FinalizeGrabber was called.
class FinalizeProbe : public CameraPeers
{
  public:
    // The member is initialised ahead of the constructor body, so the previous peers are fetched
    // before this object takes their place, and the destructor can put them back. The object has
    // to outlive the camera run that calls it.
    FinalizeProbe() : previous(CameraPeers::Get()) { CameraPeers::Register(*this); }
    ~FinalizeProbe() override { CameraPeers::Register(previous); }
    // Takes a snapshot and checks nothing here, because Start is still under way; the test
    // compares the values afterwards.
    void RtccFinalizeGrabber() override
    {
        ++calls;
        seen = Lentix::Simulation::GetBufferCounts();
        grabbing = Camera::Instance().IsGrabbing();
    }
    int calls = 0;
    Lentix::Simulation::BufferCounts seen;
    bool grabbing = false;

  private:
    CameraPeers& previous;
};

// Six buffers allocated with none queued or ready places the call between the last LX_alloc_image
// and the first LX_append_image. The camera already counts as grabbing at this point.
TEST_F(CameraFixture, FinalizeGrabberRunsOnTheAllocatedBuffersBeforeAnyIsQueued)
{
    Lentix::Simulation::SetLocalSensor(LX_CAMERA_EV2S02MB);
    settings.io.rtccUse.value = true;
    settings.io.rtccFinalizeGrabber.value = true;
    FinalizeProbe probe;
    Camera& controller = Camera::Instance();
    controller.Start();
    controller.WaitUntilReady();
    controller.Stop();
    EXPECT_EQ(probe.calls, 1);
    EXPECT_TRUE(probe.grabbing);
    EXPECT_EQ(probe.seen.allocated, 6u);
    EXPECT_EQ(probe.seen.queued + probe.seen.ready, 0u)
        << "the script sets up the devices before any buffer is handed to the library";
}

// --- buffers ---------------------------------------------------------------------------------------

TEST_F(CameraFixture, TwentyStartStopCyclesLeaveNoBufferOutstanding)
{
    Lentix::Simulation::SetFrameRate(0);
    UseSmallVirtualCamera();
    Camera& controller = Camera::Instance();
    for (int cycle = 0; cycle < 20; ++cycle)
    {
        // The wait asks for a different number, not a larger one, so it does not depend on whether
        // a start resets the image count.
        const uint32_t before = controller.GetLastProcessedImage();
        controller.Start();
        EXPECT_EQ(Lentix::Simulation::GetBufferCounts().allocated, 6u) << cycle;
        ASSERT_TRUE(WaitFor([&] { return controller.GetLastProcessedImage() != before; })) << cycle;
        controller.Stop();
        EXPECT_EQ(Lentix::Simulation::GetBufferCounts().allocated, 0u) << cycle;
    }
    EXPECT_EQ(CountLog("", LogType::Error), 0) << AllLogText();
}

// With processAll off the grabber does not wait for room in a full queue but discards images. Each
// discarded image has to give its buffer back, or the library would soon have none of the six left
// to fill.
TEST_F(CameraFixture, DiscardedImagesGiveTheirBuffersBack)
{
    Lentix::Simulation::SetFrameRate(0);
    UseSmallVirtualCamera();
    UseTestStep();
    camera.processAll.value = false;
    Camera& controller = Camera::Instance();
    // The step stops inside image 2, so it takes nothing more from the queue until Release and the
    // counts can settle.
    TheTestStep().HoldAt(2);
    controller.Start();
    ASSERT_TRUE(TheTestStep().WaitHolding());
    // Buffers with the program (the one in process and those of the waiting images) and
    // with the library; the queue holds three messages at most.
    const auto settled = [&](unsigned withProgram, unsigned withLibrary)
    {
        return WaitFor(
            [&]
            {
                const auto counts = Lentix::Simulation::GetBufferCounts();
                return controller.GetQueuedMessageCount() == 3 && counts.withCaller == withProgram &&
                       counts.queued + counts.ready == withLibrary;
            });
    };
    // One image in process and three waiting make 4 buffers with the program; the other 2 of the 6
    // are with the library.
    ASSERT_TRUE(settled(4, 2)) << Lentix::Simulation::GetBufferCounts().withCaller;

    // A restart throws the three waiting images away and waits itself in the queue; the
    // buffers of the images go back to the library, which fills them again, and two new
    // images join the restart.
    controller.PostMessage(Camera::MessageType::Restart);
    // The restart takes one of the three queue places. Two waiting images and the held one make 3
    // buffers with the program and leave 3 with the library.
    EXPECT_TRUE(settled(3, 3)) << Lentix::Simulation::GetBufferCounts().withCaller;

    TheTestStep().Release();
    const uint32_t after = controller.GetImageNumber();
    EXPECT_TRUE(WaitFor([&] { return controller.GetLastProcessedImage() > after; })) << "grabbing goes on";
    controller.Stop();
    EXPECT_EQ(Lentix::Simulation::GetBufferCounts().allocated, 0u);
}

// --- stop never hangs -----------------------------------------------------------------------------

TEST_F(CameraFixture, StopEndsAGrabberWaitingForRoomBehindABlockedStep)
{
    Lentix::Simulation::SetFrameRate(0);
    UseSmallVirtualCamera();
    UseTestStep();
    camera.processAll.value = true;
    Camera& controller = Camera::Instance();
    TheTestStep().HoldAt(1);
    controller.Start();
    ASSERT_TRUE(TheTestStep().WaitHolding());
    ASSERT_TRUE(WaitFor([&] { return controller.GetQueuedMessageCount() == 3; }));

    // Stop runs on its own thread so that its duration can be bounded: FlushTimeout for the held
    // image plus 3 s for everything else.
    auto stop = std::async(std::launch::async, [&] { controller.Stop(); });
    ASSERT_EQ(stop.wait_for(Camera::FlushTimeout + 3s), std::future_status::ready) << "Stop hangs";
    EXPECT_FALSE(controller.IsGrabbing());
    EXPECT_EQ(CountLog("Processing did not finish its image", LogType::Warning), 1);
    // Stop frees five of the six buffers. The sixth belongs to the image the step is still working
    // on, and freeing it now would take the memory away from under the step.
    EXPECT_EQ(Lentix::Simulation::GetBufferCounts().allocated, 1u) << "only the buffer still in use is left";

    // The step ends; its buffer is freed then and the camera starts again.
    TheTestStep().Release();
    EXPECT_TRUE(WaitFor([] { return Lentix::Simulation::GetBufferCounts().allocated == 0; }));
    // Clears the hold, so that the second run is not held up like the first.
    TheTestStep().HoldAt(0);
    controller.Start();
    EXPECT_TRUE(WaitProcessed(3));
    controller.Stop();
    EXPECT_EQ(Lentix::Simulation::GetBufferCounts().allocated, 0u);
}

// The callback runs on the process thread, so Stop is called by the very thread whose work it
// otherwise waits for. It has to skip that wait, or it would wait for an image that cannot finish
// before Stop returns.
TEST_F(CameraFixture, StopRequestedFromTheProcessThreadReturns)
{
    Lentix::Simulation::SetFrameRate(0);
    UseSmallVirtualCamera();
    UseTestStep();
    Camera& controller = Camera::Instance();
    std::atomic<bool> stopReturned{false};
    TheTestStep().OnImage(
        [&](uint32_t number)
        {
            if (number == 3)
            {
                Camera::Instance().Stop();
                stopReturned = true;
            }
        });
    controller.Start();
    ASSERT_TRUE(WaitFor([&] { return stopReturned.load(); }, Camera::FlushTimeout + 3s)) << "Stop deadlocks";
    EXPECT_FALSE(controller.IsStarted());
    // Stop returns while image 3 is still in the callback, so its buffer is freed a little later
    // and the count has to be awaited.
    EXPECT_TRUE(WaitFor([] { return Lentix::Simulation::GetBufferCounts().allocated == 0; }));
    EXPECT_EQ(CountLog("Processing did not finish"), 0) << "the process thread does not wait for itself";

    // The callback would stop the next run at image 3 again, and it refers to a local variable of
    // this test.
    TheTestStep().OnImage(nullptr);
    controller.Start();
    EXPECT_TRUE(WaitFor([&] { return controller.GetLastProcessedImage() >= 3 && controller.IsGrabbing(); }));
    controller.Stop();
    EXPECT_EQ(Lentix::Simulation::GetBufferCounts().allocated, 0u);
}

// A communication plug-in whose trigger check asks the camera to stop on its third call.
class StoppingTrigger : public CommunicationBase
{
  public:
    StoppingTrigger() { available = true; }
    bool Init(std::vector<ProcessParameter>&) override { return true; }
    bool SetProcedure(const std::string&, std::vector<ProcessParameter>&, std::vector<ProcessParameter>&,
                      std::vector<ProcessParameter>&, std::string&) override
    {
        return true;
    }
    // Calls one and two report a trigger, so the grabber is in its normal work when call three
    // stops the camera. stopReturned is set after Stop and stays false if Stop blocks.
    bool CheckTrigger() override
    {
        if (++calls != 3)
            return true;
        Camera::Instance().Stop();
        stopReturned = true;
        return false;
    }
    // Atomic because the grabber's thread changes these while the test's thread polls them.
    std::atomic<int> calls{0};
    std::atomic<bool> stopReturned{false};
};

// Stop is called from the grabber's own thread, and a thread cannot join itself. The join is left
// to the next Start, which the second half of the test covers.
TEST_F(CameraFixture, StopRequestedFromTheGrabberReturns)
{
    static StoppingTrigger trigger; // outlives the camera's threads
    // The object is static and keeps its values when the test is repeated in one process, so both
    // are set back.
    trigger.calls = 0;
    trigger.stopReturned = false;
    UseSmallVirtualCamera();
    UseSoftwareTrigger();
    settings.io.mode.SetUnchecked(SettingsBase::Cpp);
    Communication::Instance().SetBackEnd(1, &trigger);
    ASSERT_TRUE(Communication::Instance().SetProcedure("Trigger"));
    Camera& controller = Camera::Instance();
    controller.Start();
    ASSERT_TRUE(WaitFor([] { return trigger.stopReturned.load(); })) << "Stop deadlocks";
    EXPECT_FALSE(controller.IsStarted());
    EXPECT_EQ(Lentix::Simulation::GetBufferCounts().allocated, 0u);

    // The next start joins the grabber that ended by itself.
    Communication::Instance().SetBackEnd(1, nullptr);
    controller.Start();
    ASSERT_TRUE(Trigger(1));
    controller.Stop();
    EXPECT_EQ(Lentix::Simulation::GetBufferCounts().allocated, 0u);
}

// --- a camera that went away ------------------------------------------------------------------

TEST_F(CameraFixture, GrabberBacksOffWhileTheCameraIsMissing)
{
    Lentix::Simulation::SetLocalSensor(LX_CAMERA_EV2S02MB);
    Camera& controller = Camera::Instance();
    ASSERT_TRUE(controller.IsInstalled());
    // The sensor is gone by the time grabbing starts: every library call fails at once.
    Lentix::Simulation::SetLocalSensor(0);
    controller.Start();
    EXPECT_EQ(CountLog("429:No image sensor found", LogType::Error), 1) << AllLogText();
    std::this_thread::sleep_for(1500ms);
    // At most 6 failures in 1500 ms means roughly 250 ms or more for each attempt, where a loop
    // without a pause would log far more. At least one failure is needed to show that the grabber
    // did try.
    const int failures = CountLog("696:", LogType::Error);
    EXPECT_GE(failures, 1);
    EXPECT_LE(failures, 6) << "the grabber spins and floods the log";

    // steady_clock is not moved by changes of the system time, so the difference is the true
    // duration of Stop.
    const auto before = std::chrono::steady_clock::now();
    controller.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "the back-off does not delay the stop";
}

} // namespace
