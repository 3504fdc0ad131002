// Stops and starts of the camera from its own threads and from others, and what a start
// leaves of the one before it: outputs, thread ids, images and sensor facts.

#include "CameraFixture.h"

#include "acquisition/Pelikor.h"
#include "plugins/Communication.h"
#include "plugins/CommunicationBase.h"

#include <opencv2/imgcodecs.hpp>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <future>

namespace
{

// Runs `body` on a thread of its own (a web request) and tells whether it returned within
// `timeout`. A body that does not return is left running: the test has failed then.
bool ReturnsWithin(std::function<void()> body, std::chrono::milliseconds timeout)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> returned = done->get_future();
    std::thread(
        [body = std::move(body), done]
        {
            body();
            done->set_value();
        })
        .detach();
    return returned.wait_for(timeout) == std::future_status::ready;
}

// A communication plug-in whose trigger check can stop and start the camera from the
// grabber, or stop it while a stop from another thread is under way. It answers every
// check with a trigger, so that images flow in software-trigger mode.
class RestartingTrigger : public CommunicationBase
{
  public:
    RestartingTrigger() { available = true; }
    bool Init(std::vector<ProcessParameter>&) override { return true; }
    bool SetProcedure(const std::string&, std::vector<ProcessParameter>&, std::vector<ProcessParameter>&,
                      std::vector<ProcessParameter>&, std::string&) override
    {
        return true;
    }
    bool CheckTrigger() override
    {
        const int call = ++calls;
        Camera& controller = Camera::Instance();
        if (restartAt != 0 && call == restartAt)
        {
            controller.Stop();
            controller.Start();
            restarted = true;
            return true;
        }
        const int every = restartEvery;
        if (every != 0 && call % every == 0)
        {
            ++restarting;
            if (restartEvery != 0)
            {
                controller.Stop();
                controller.Start();
                ++restarts;
            }
            --restarting;
            return true;
        }
        if (stopDuringOtherStop)
        {
            // Waits for the other thread's stop to begin, then asks for a stop itself.
            const auto end = std::chrono::steady_clock::now() + 5s;
            while (controller.IsGrabbing() && std::chrono::steady_clock::now() < end)
                std::this_thread::yield();
            stopDuringOtherStop = false;
            controller.Stop();
            return false;
        }
        return true;
    }
    void Reset()
    {
        calls = 0;
        restartAt = 0;
        restartEvery = 0;
        restarts = 0;
        restarted = false;
        stopDuringOtherStop = false;
    }

    std::atomic<int> calls{0};
    std::atomic<int> restartAt{0};    // this call stops and starts the camera (0: none)
    std::atomic<int> restartEvery{0}; // every so many calls stop and start it (0: never)
    std::atomic<int> restarts{0};
    std::atomic<int> restarting{0}; // restarts under way
    std::atomic<bool> restarted{false};
    std::atomic<bool> stopDuringOtherStop{false};
};

RestartingTrigger& TheTrigger()
{
    static RestartingTrigger* trigger = new RestartingTrigger; // outlives the camera's threads
    return *trigger;
}

class CameraRunFixture : public CameraFixture
{
  protected:
    CameraRunFixture()
    {
        TheTrigger().Reset();
        // The ready output follows the grabber in every trigger mode.
        settings.webInterfaceOpen.value = false;
    }
    ~CameraRunFixture() override { Communication::Instance().SetBackEnd(1, nullptr); }

    // The grabber asks the test plug-in for its software triggers.
    void UseRestartingTrigger()
    {
        UseSoftwareTrigger();
        settings.io.mode.SetUnchecked(SettingsBase::Cpp);
        Communication::Instance().SetBackEnd(1, &TheTrigger());
        ASSERT_TRUE(Communication::Instance().SetProcedure("Trigger"));
    }

    static bool ReadyOutput() { return Pelikor::Instance().GetReadyState(); }
};

// --- a stop and start from the grabber --------------------------------------------------

TEST_F(CameraRunFixture, AStopAndStartFromTheGrabberLeavesTheNewStartItsOutputsAndThreadIds)
{
    UseSmallVirtualCamera();
    UseRestartingTrigger();
    TheTrigger().restartAt = 3;
    Camera& controller = Camera::Instance();
    controller.Start();
    ASSERT_TRUE(WaitFor([] { return TheTrigger().restarted.load(); }));
    // The grabber of the first start has left once it logged its end.
    ASSERT_TRUE(WaitFor([&] { return CountLog("Stopping grabber #", LogType::Message) == 1; })) << AllLogText();
    EXPECT_EQ(controller.GetStartCount(), 2);
    EXPECT_TRUE(controller.IsStarted());
    EXPECT_TRUE(ReadyOutput()) << "the old grabber switched off the ready output of the new start";
    const uint32_t before = controller.GetLastProcessedImage();
    EXPECT_TRUE(WaitFor([&] { return controller.GetLastProcessedImage() > before + 3; })) << "the new start grabs";

    // The new grabber asks for a stop while a web request stops the camera: it is still
    // known as the grabber, so it does not wait for the web request, which waits for it.
    TheTrigger().stopDuringOtherStop = true;
    ASSERT_TRUE(ReturnsWithin([&] { controller.Stop(); }, 5s)) << "Stop deadlocks";
    EXPECT_FALSE(controller.IsStarted());
    EXPECT_FALSE(ReadyOutput());
    EXPECT_EQ(Lentix::Simulation::GetBufferCounts().allocated, 0u);
}

// --- a stop does not wait out the grab time-out ---------------------------------------------

TEST_F(CameraRunFixture, AStopEndsTheWaitForAnExternalTriggerAtOnce)
{
    UseSmallVirtualCamera();
    camera.triggerMode.SetUnchecked(LX_TRIGGER_EXTERNAL);
    camera.grabTimeout.Set(10000);
    Camera& controller = Camera::Instance();
    controller.Start();
    ASSERT_TRUE(WaitFor([] { return Lentix::Simulation::GetWaitingTakers() == 1; }));

    const auto before = std::chrono::steady_clock::now();
    controller.Stop();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, 100ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(Lentix::Simulation::GetBufferCounts().allocated, 0u);
    EXPECT_EQ(CountLog("", LogType::Error), 0) << AllLogText();

    // The wake-up is not left behind for the next start's grabber.
    controller.Start();
    ASSERT_TRUE(WaitFor([] { return Lentix::Simulation::GetWaitingTakers() == 1; }));
    ASSERT_TRUE(Lentix::Simulation::FireExternalPulse(2));
    EXPECT_TRUE(WaitProcessed(2));
    controller.Stop();
    EXPECT_EQ(CountLog("", LogType::Error), 0) << AllLogText();
}

// --- a camera library without the abort call ---------------------------------------------------

// Set in the copy of this program that runs against the build of the camera library
// without LX_abort_get_image.
constexpr const char* WithoutAbortVariable = "QUORIX_TEST_LENTIX_WITHOUT_ABORT";
constexpr const char* WithoutAbortFolder = QUORIX_BINARY_DIR "/lentix-without-abort";

// Runs this test alone in a copy of the program that loads the camera library from
// `libraryFolder`; its exit status, with its output in `output`.
int RunThisTestWithLibraryFrom(const std::string& libraryFolder, const std::string& output)
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::vector<std::string> environment = {std::string("LD_LIBRARY_PATH=") + libraryFolder,
                                            std::string(WithoutAbortVariable) + "=1"};
    for (char** entry = environ; *entry != nullptr; ++entry)
    {
        const std::string text = *entry;
        if (text.rfind("LD_LIBRARY_PATH=", 0) != 0 && text.rfind("GTEST_", 0) != 0)
            environment.push_back(text);
    }
    std::vector<char*> envp;
    for (std::string& text : environment)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string program = "/proc/self/exe";
    std::string filterArgument = filter;
    char* argv[] = {program.data(), filterArgument.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(CameraRunFixture, AgainstACameraLibraryWithoutTheAbortCallAStopEndsAtTheGrabTimeOut)
{
    if (getenv(WithoutAbortVariable) == nullptr)
    {
        // This program links the full library; the case runs in a copy of it that loads
        // the build without the call.
        const std::string output = sandbox.Path() + "without-abort.txt";
        EXPECT_EQ(RunThisTestWithLibraryFrom(WithoutAbortFolder, output), 0) << ReadWholeFile(output);
        EXPECT_NE(ReadWholeFile(output).find("[       OK ]"), std::string::npos) << ReadWholeFile(output);
        return;
    }

    ASSERT_EQ(dlsym(RTLD_DEFAULT, "LX_abort_get_image"), nullptr) << "the library without the call is loaded";
    UseSmallVirtualCamera();
    camera.triggerMode.SetUnchecked(LX_TRIGGER_EXTERNAL);
    camera.grabTimeout.Set(300);
    Camera& controller = Camera::Instance();
    controller.Start();
    ASSERT_TRUE(WaitFor([] { return Lentix::Simulation::GetWaitingTakers() == 1; }));
    ASSERT_TRUE(ReturnsWithin([&] { controller.Stop(); }, 10s)) << "the grabber ends at its time-out";
    EXPECT_FALSE(controller.IsGrabbing());
    EXPECT_EQ(Lentix::Simulation::GetBufferCounts().allocated, 0u);
    EXPECT_EQ(CountLog("", LogType::Error), 0) << AllLogText();

    controller.Start();
    ASSERT_TRUE(WaitFor([] { return Lentix::Simulation::GetWaitingTakers() == 1; }));
    ASSERT_TRUE(Lentix::Simulation::FireExternalPulse(2));
    EXPECT_TRUE(WaitProcessed(2));
    ASSERT_TRUE(ReturnsWithin([&] { controller.Stop(); }, 10s));
    EXPECT_EQ(CountLog("", LogType::Error), 0) << AllLogText();
}

// --- images of an earlier start ----------------------------------------------------------------

TEST_F(CameraRunFixture, AnImageHeldPastAStopIsNotServedAfterTheNextStart)
{
    UseSmallVirtualCamera();
    UseTestStep();
    UseSoftwareTrigger();
    Camera& controller = Camera::Instance();
    TheTestStep().HoldAt(1);
    controller.Start();
    ASSERT_TRUE(Trigger(1));
    ASSERT_TRUE(TheTestStep().WaitHolding());
    controller.Stop(); // gives up on the held image after FlushTimeout
    ASSERT_EQ(CountLog("Processing did not finish its image", LogType::Warning), 1);

    // The next start takes no image (no trigger); the held image of the first start ends.
    controller.Start();
    TheTestStep().Release();
    ASSERT_TRUE(WaitFor([] { return Lentix::Simulation::GetBufferCounts().allocated == 6; }))
        << "the held buffer is freed once its step ends";
    EXPECT_EQ(controller.GetGoodImageCount() + controller.GetBadImageCount(), 0);
    EXPECT_FALSE(controller.HasImage(1));
    EXPECT_EQ(controller.GetLastProcessedImage(), 0u);

    // The next start's own images are served.
    ASSERT_TRUE(Trigger(1));
    EXPECT_TRUE(WaitProcessed(1));
    EXPECT_TRUE(controller.HasImage(1));
    controller.Stop();
    EXPECT_EQ(Lentix::Simulation::GetBufferCounts().allocated, 0u);
}

// --- a stop wins over a start from the process thread ------------------------------------------

TEST_F(CameraRunFixture, AStartFromTheProcessThreadDoesNotUndoAStopUnderWay)
{
    Lentix::Simulation::SetFrameRate(0);
    UseSmallVirtualCamera();
    UseTestStep();
    Camera& controller = Camera::Instance();
    std::atomic<bool> startReturned{false};
    TheTestStep().OnImage(
        [&](uint32_t number)
        {
            if (number != 2)
                return;
            Camera::Instance().Start();
            startReturned = true;
        });
    TheTestStep().HoldAt(2);
    controller.Start();
    ASSERT_TRUE(TheTestStep().WaitHolding());

    std::atomic<bool> stopReturned{false};
    std::thread web(
        [&]
        {
            controller.Stop();
            stopReturned = true;
        });
    ASSERT_TRUE(WaitFor([&] { return !controller.IsGrabbing(); })) << "the stop has begun";
    TheTestStep().Release();
    const bool both = WaitFor([&] { return startReturned && stopReturned; }, Camera::FlushTimeout + 3s);
    web.join();
    ASSERT_TRUE(both);
    EXPECT_FALSE(controller.IsStarted()) << "the process thread started the camera again";
    EXPECT_EQ(controller.GetStartCount(), 1);
    EXPECT_EQ(CountLog("Processing did not finish its image", LogType::Warning), 0)
        << "the stop did not have to give up on the process thread";
    EXPECT_TRUE(WaitFor([] { return Lentix::Simulation::GetBufferCounts().allocated == 0; }));
}

// --- work with starts and stops held off -------------------------------------------------------

// A start or stop asked from another thread while held work runs (a stored image processed
// for a web request) waits until the work ends: the work sees the camera as it was handed.
TEST_F(CameraRunFixture, AStartOrStopDuringHeldWorkWaitsUntilTheWorkEnds)
{
    UseSmallVirtualCamera();
    Camera& controller = Camera::Instance();
    // How long the held work gives the other thread's request to come in.
    constexpr auto heldFor = 2s;
    const struct
    {
        const char* name;
        bool grabbing; // before and during the work; the request turns it over
    } cases[] = {{"start", false}, {"stop", true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.grabbing)
            controller.Start();
        ASSERT_EQ(controller.IsGrabbing(), c.grabbing);
        const auto done = std::make_shared<std::atomic<bool>>(false);
        bool handed = !c.grabbing;
        bool returnedDuringWork = true;
        bool grabbingAtEndOfWork = !c.grabbing;
        controller.WithStartsHeld(
            [&](bool grabbing)
            {
                handed = grabbing;
                returnedDuringWork = ReturnsWithin(
                    [&controller, done, stop = c.grabbing]
                    {
                        if (stop)
                            controller.Stop();
                        else
                            controller.Start();
                        *done = true;
                    },
                    heldFor);
                grabbingAtEndOfWork = controller.IsGrabbing();
            });
        EXPECT_EQ(handed, c.grabbing);
        EXPECT_FALSE(returnedDuringWork) << "the " << c.name << " came in during the held work";
        EXPECT_EQ(grabbingAtEndOfWork, c.grabbing);
        ASSERT_TRUE(WaitFor([&] { return done->load(); }, Camera::FlushTimeout + 10s))
            << "the " << c.name << " went on once the work ended";
        EXPECT_EQ(controller.IsGrabbing(), !c.grabbing);
    }
}

// --- facts of a start --------------------------------------------------------------------------

TEST_F(CameraRunFixture, TheScaledViewPlacesTheLiveImageAsItsStartSawTheSensor)
{
    Lentix::Simulation::SetFrameRate(0);
    MakeImages("large", 2, 128, 96);
    UseSmallVirtualCamera();
    Camera& controller = Camera::Instance();
    controller.Start();
    ASSERT_TRUE(WaitProcessed(2));
    controller.Stop();
    const Camera::SharedJpeg beforeJpeg = controller.GetScaledJpeg(64);
    ASSERT_TRUE(beforeJpeg);
    const std::vector<uint8_t>& before = *beforeJpeg;

    // Another sensor is read meanwhile; the live image is still the small camera's.
    camera.virtualSensorPath.value = "large";
    ASSERT_TRUE(controller.Reinitialize());
    ASSERT_EQ(controller.GetSensorWidth(), 128);
    const Camera::SharedJpeg afterJpeg = controller.GetScaledJpeg(64);
    ASSERT_TRUE(afterJpeg);
    const std::vector<uint8_t>& after = *afterJpeg;
    ASSERT_FALSE(after.empty());
    const cv::Mat view = cv::imdecode(after, cv::IMREAD_GRAYSCALE);
    ASSERT_EQ(view.cols, 64);
    ASSERT_EQ(view.rows, 48);
    double darkest = 0, brightest = 0;
    cv::minMaxLoc(view, &darkest, &brightest);
    EXPECT_LT(brightest - darkest, 12) << "the small image was placed on a grey canvas of the new sensor";
    EXPECT_TRUE(after == before) << "the view changed with the sensor read after the start";
}

// --- many stops and starts from every side ---------------------------------------------------

TEST_F(CameraRunFixture, AHundredMixedStopsAndStartsEndWithNoDeadlockOrLeakedBuffer)
{
    Lentix::Simulation::SetFrameRate(0);
    UseSmallVirtualCamera();
    UseTestStep();
    UseRestartingTrigger();
    camera.processAll.value = false;
    TheTrigger().restartEvery = 40;
    std::atomic<int> processRestarts{0};
    std::atomic<bool> processRestarting{true};
    std::atomic<int> processRestartsUnderWay{0};
    TheTestStep().OnImage(
        [&](uint32_t number)
        {
            if (number % 7 != 0)
                return;
            ++processRestartsUnderWay;
            if (processRestarting)
            {
                Camera::Instance().Stop();
                Camera::Instance().Start();
                ++processRestarts;
            }
            --processRestartsUnderWay;
        });

    Camera& controller = Camera::Instance();
    controller.Start();
    int webRestarts = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (
        (controller.GetStopCount() < 100 || webRestarts < 20 || TheTrigger().restarts < 10 || processRestarts < 10) &&
        std::chrono::steady_clock::now() < end)
    {
        ASSERT_TRUE(ReturnsWithin(
            [&]
            {
                controller.Stop();
                controller.Start();
            },
            Camera::FlushTimeout + 5s))
            << "deadlock after " << controller.GetStopCount() << " stops";
        ++webRestarts;
        const uint32_t seen = controller.GetLastProcessedImage();
        WaitFor([&] { return controller.GetLastProcessedImage() != seen; }, 500ms);
    }
    TheTrigger().restartEvery = 0;
    processRestarting = false;
    // A restart the trigger or the step began before may still start the camera again.
    ASSERT_TRUE(WaitFor([&] { return TheTrigger().restarting == 0 && processRestartsUnderWay == 0; }));
    EXPECT_GE(controller.GetStopCount(), 100);
    EXPECT_GE(TheTrigger().restarts, 10);
    EXPECT_GE(processRestarts, 10);

    ASSERT_TRUE(ReturnsWithin([&] { controller.Stop(); }, Camera::FlushTimeout + 5s));
    EXPECT_FALSE(controller.IsStarted());
    EXPECT_FALSE(ReadyOutput());
    EXPECT_TRUE(WaitFor([] { return Lentix::Simulation::GetBufferCounts().allocated == 0; }))
        << Lentix::Simulation::GetBufferCounts().allocated << " buffers left";

    controller.Start();
    EXPECT_TRUE(WaitFor([] { return ReadyOutput(); }));
    const uint32_t seen = controller.GetLastProcessedImage();
    EXPECT_TRUE(WaitFor([&] { return controller.GetLastProcessedImage() != seen; }));
    controller.Stop();
    EXPECT_FALSE(ReadyOutput());
    EXPECT_EQ(Lentix::Simulation::GetBufferCounts().allocated, 0u);
    EXPECT_EQ(CountLog("Processing did not finish its image", LogType::Warning), 0);
}

} // namespace
