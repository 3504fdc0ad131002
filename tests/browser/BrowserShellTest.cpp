#include "web/WebServerFixture.h"

#include "acquisition/CameraFixture.h"
#include "acquisition/DashcamFixture.h"
#include "core/ProgramRunner.h"
#include "web/server/PageList.h"

#include <opencv2/imgcodecs.hpp>

#include <filesystem>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

using namespace std::chrono_literals;

namespace
{

constexpr const char* Node = "/usr/bin/node";
const std::string Script = std::string(QUORIX_SOURCE_DIR) + "/tests/browser/shell.test.mjs";
// The browser waits for conditions (shell.test.mjs); this only ends a run that hangs.
constexpr auto BrowserLimit = 900s;

// The web server's own routes and every page on a free loopback port, and the browser
// test (tests/browser/shell.test.mjs) run against them. (The program test runs the same
// browser test against the whole program.)
class BrowserShell : public WebServerFixture
{
  protected:
    void TearDown() override
    {
        WebServerFixture::TearDown();
        pages.reset();
    }

    std::unique_ptr<PageList> pages;
};

TEST_F(BrowserShell, TheInterfaceOpensInChromiumWithoutErrors)
{
    Web().RegisterBuiltInRoutes();
    pages = std::make_unique<PageList>();
    Serve();
    ProgramResult result = ProgramRunner::RunFile(Node, {Script, Url("/")}, BrowserLimit);
    EXPECT_TRUE(result.Succeeded()) << result.output;
    // The runner's summary: every test passed.
    EXPECT_NE(result.output.find("# fail 0"), std::string::npos) << result.output;
}

} // namespace

namespace
{

const std::string LiveScript = std::string(QUORIX_SOURCE_DIR) + "/tests/browser/live.test.mjs";

// Every page on the virtual camera replaying four colour pictures, with the test step in
// processing step 0 and the encoder stand-in for the recorder, and the browser test of the
// live view, its dialogs and the event-video page (tests/browser/live.test.mjs).
class BrowserLive : public WebServerFixture
{
  protected:
    void SetUp() override
    {
        Lentix::Simulation::Reset();
        KVR::Simulation::Reset();
        TheTestStep().Reset();
        Settings& settings = Settings::Instance();
        const std::string images = sandbox.Path() + "images";
        settings.directoryImage.value = images;
        settings.directoryVideo.value = sandbox.Path() + "videos";
        std::filesystem::create_directories(images + "/board");
        std::filesystem::create_directories(settings.settingsFolder);
        sandbox.WriteFile("/proc/meminfo", "MemTotal:       16000000 kB\nMemAvailable:   4194304 kB\n");
        cv::RNG random(7);
        for (int i = 0; i < 4; ++i)
        {
            cv::Mat frame(240, 320, CV_8UC3);
            random.fill(frame, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(255));
            cv::imwrite(images + "/board/image" + std::to_string(i) + ".png", frame);
        }
        std::filesystem::create_symlink(QUORIX_BINARY_DIR "/libKVREncoder.so", programFolder + "/libKVREncoder.so");
        SettingsCamera& camera = settings.camera;
        camera.isVirtual.value = true;
        camera.virtualSensorPath.value = "board";
        camera.triggerMode.SetUnchecked(LX_TRIGGER_FREE_RUN);
        settings.kvr.enabled.value = true;
        settings.kvr.videoHistoryTime.SetUnchecked(1);
        settings.kvr.videoFutureTime.SetUnchecked(0);

        Processing& processing = Processing::Instance();
        processing.SetBackEnd(1, &TheTestStep());
        settings.processing[0].mode.SetUnchecked(SettingsBase::Cpp);
        settings.processing[0].procedureName.value = "TestStep";
        settings.processing[0].active = true;
        ASSERT_TRUE(processing.SetProcedure(0, "TestStep", true));
        Camera::Instance();
        ASSERT_TRUE(Dashcam::Instance().Init()) << LogProbe::AllLogText();
        Camera::Instance().Start();

        Web().RegisterBuiltInRoutes();
        pages = std::make_unique<PageList>();
        Serve();
    }

    void TearDown() override
    {
        WebServerFixture::TearDown();
        pages.reset();
        Camera::Instance().Stop();
        Dashcam::Instance().StopIfActive();
    }

    const std::string programFolder = sandbox.Path() + "program";
    WorkingFolder workingFolder{programFolder};
    std::unique_ptr<PageList> pages;
};

TEST_F(BrowserLive, TheLiveViewAndTheEventVideoPageWorkInChromium)
{
    ProgramResult result = ProgramRunner::RunFile(Node, {LiveScript, Url("/")}, BrowserLimit);
    EXPECT_TRUE(result.Succeeded()) << result.output;
    EXPECT_NE(result.output.find("# fail 0"), std::string::npos) << result.output;
    // The saved image, written twice: once new, once replaced on confirmation.
    EXPECT_TRUE(std::filesystem::is_regular_file(sandbox.Path() + "images/browser.png"));
    EXPECT_EQ(CountLog("Saved image 'browser.png'"), 2) << AllLogText();
}

} // namespace
