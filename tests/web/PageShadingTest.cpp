// The shading dialog's routes: the strip live view of the line-scan stand-in and the
// settings it puts back (after a stop, a failed calculation, a browser that went away, a
// start of the camera by someone else, and a second start), the calculation that flattens
// the stand-in's vignetting, and clearing.
#include "DataApiFixture.h"
#include "support/ImageMeasures.h"

#include "web/pages/PageShading.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cmath>

namespace
{
using namespace std::chrono_literals;

class PageShadingTest : public DataApiFixture
{
  protected:
    // The 4096-wide line-scan stand-in with the operator's own settings, and the page.
    void Open(std::chrono::milliseconds staleAfter = PageShading::DefaultStaleAfter)
    {
        Lentix::Simulation::SetLocalSensor(LX_CAMERA_GL7004);
        Lentix::Simulation::SetFrameRate(100);
        Camera::Instance();
        camera.aoiLeft.SetUnchecked(64);
        camera.aoiRight.SetUnchecked(1023);
        camera.aoiTop.SetUnchecked(0);
        camera.aoiBottom.SetUnchecked(63);
        camera.triggerMode.SetUnchecked(LX_TRIGGER_SOFTWARE);
        camera.rectificationUse.value = true;
        shading = std::make_unique<PageShading>(staleAfter);
        WebServer::Instance().RegisterBuiltInRoutes();
        Serve();
        settings.useProcessing.value = true;
        settings.io.useCommunication.value = true;
    }

    // The operator's settings of Open are in place.
    void ExpectOwnSettings()
    {
        EXPECT_EQ(camera.aoiLeft.Value(), 64);
        EXPECT_EQ(camera.aoiRight.Value(), 1023);
        EXPECT_EQ(camera.aoiBottom.Value(), 63);
        EXPECT_EQ(camera.triggerMode.Value(), LX_TRIGGER_SOFTWARE);
        EXPECT_TRUE(camera.rectificationUse.value);
        EXPECT_TRUE(settings.useProcessing.value);
        EXPECT_TRUE(settings.io.useCommunication.value);
    }

    void Start() { EXPECT_EQ(Post("/ShadingStartLive", "").body, "{}"); }

    std::unique_ptr<PageShading> shading;
};

TEST_F(PageShadingTest, TheStripViewTakesTheWholeWidthAndStopPutsTheSettingsBack)
{
    Open();
    Start();
    EXPECT_TRUE(Camera::Instance().IsGrabbing());
    EXPECT_EQ(camera.aoiLeft.Value(), 0);
    EXPECT_EQ(camera.aoiRight.Value(), 4095);
    EXPECT_EQ(camera.aoiTop.Value(), 0);
    EXPECT_EQ(camera.triggerMode.Value(), LX_TRIGGER_FREE_RUN);
    EXPECT_FALSE(camera.rectificationUse.value);
    EXPECT_FALSE(settings.useProcessing.value);
    EXPECT_FALSE(settings.io.useCommunication.value);
    EXPECT_EQ(Camera::Instance().GetImageWidth(), 4096);

    EXPECT_EQ(Post("/ShadingStopLive", "").body, "{}");
    EXPECT_FALSE(Camera::Instance().IsGrabbing());
    ExpectOwnSettings();
}

TEST_F(PageShadingTest, ASecondStartKeepsTheSettingsOfTheFirst)
{
    Open();
    Start();
    Start();
    Post("/ShadingStopLive", "");
    ExpectOwnSettings();
}

TEST_F(PageShadingTest, AStopWithoutALiveViewChangesNothing)
{
    Open();
    EXPECT_EQ(Post("/ShadingStopLive", "").body, "{}");
    ExpectOwnSettings();
}

TEST_F(PageShadingTest, AFailedCalculationEndsTheViewWithTheSettingsBack)
{
    Open();
    Start();
    for (const char* band : {R"({"top": 5, "bottom": 5})", R"({"top": 0, "bottom": 100000})", R"({"top": "a"})"})
    {
        SCOPED_TRACE(band);
        EXPECT_FALSE(PostJson("/ShadingCalculate", band)["result"].asBool());
        EXPECT_FALSE(shading->IsLive());
        ExpectOwnSettings();
        Start();
    }
    EXPECT_GE(CountLogExact("Error writing shading coefficients!", LogType::Error), 2);
}

TEST_F(PageShadingTest, AViewTheBrowserLeftAloneEndsByItself)
{
    Open(300ms);
    Start();
    ASSERT_TRUE(shading->IsLive());
    ASSERT_TRUE(WaitFor([&] { return !shading->IsLive(); }, 20s));
    EXPECT_FALSE(Camera::Instance().IsGrabbing());
    ExpectOwnSettings();
}

// A view left open when another part of the program starts the camera (the main page's
// start, a settings apply) ends before that start: the camera grabs with the operator's
// settings, and a late stop from the browser changes nothing.
TEST_F(PageShadingTest, AViewLeftOpenEndsAtTheNextStartOfTheCamera)
{
    Open();
    Start();
    Camera& grabber = Camera::Instance();
    grabber.Stop();
    ASSERT_TRUE(shading->IsLive());
    grabber.Start();
    EXPECT_FALSE(shading->IsLive());
    ExpectOwnSettings();
    EXPECT_TRUE(grabber.IsGrabbing());
    EXPECT_EQ(grabber.GetImageWidth(), 960);

    EXPECT_EQ(Post("/ShadingStopLive", "").body, "{}");
    EXPECT_TRUE(grabber.IsGrabbing());
    ExpectOwnSettings();
    grabber.Stop();
}

TEST_F(PageShadingTest, TheCalculationFlattensTheVignetting)
{
    Lentix::Simulation::SetVignetting(true);
    // Dark enough that the neutral gain of the view leaves the centre below white.
    Lentix::Simulation::SetFlatField(80);
    Open();
    Start();
    Camera& controller = Camera::Instance();
    cv::Mat live;
    ASSERT_TRUE(WaitFor(
        [&]
        {
            controller.GetLiveImage(live);
            return !live.empty() && controller.GetLastProcessedImage() >= 2;
        },
        20s));
    double border = 0, centre = 0;
    BorderAndCentre(live, border, centre);
    EXPECT_LT(border, centre * 0.8) << "the edges are darker";

    Json::Value band;
    band["top"] = 0;
    band["bottom"] = live.rows;
    EXPECT_TRUE(PostJson("/ShadingCalculate", Json::FastWriter().write(band))["result"].asBool()) << AllLogText();
    EXPECT_TRUE(shading->IsLive());

    // The live image as the browser sees it, until the corrected images arrive.
    const auto flattened = [&]
    {
        const HttpReply reply = Get("/image/Live.jpg");
        const cv::Mat image =
            cv::imdecode(std::vector<uchar>(reply.body.begin(), reply.body.end()), cv::IMREAD_GRAYSCALE);
        if (image.empty())
            return false;
        BorderAndCentre(image, border, centre);
        return std::abs(border - centre) <= centre * 0.05;
    };
    EXPECT_TRUE(WaitFor(flattened, 20s));
    EXPECT_NEAR(border, centre, centre * 0.05) << border << " " << centre;
    Post("/ShadingStopLive", "");
    ExpectOwnSettings();
}

TEST_F(PageShadingTest, ClearingNeedsTheShadingSensor)
{
    Open();
    EXPECT_TRUE(PostJson("/ShadingClear", "")["result"].asBool());
    EXPECT_EQ(CountLogExact("Shading coefficients cleared", LogType::Message), 1);
}

TEST_F(PageShadingTest, AnotherSensorHasNothingToClear)
{
    UseSmallVirtualCamera();
    Camera::Instance();
    shading = std::make_unique<PageShading>();
    Serve();
    EXPECT_FALSE(PostJson("/ShadingClear", "")["result"].asBool());
}

} // namespace
