// The AOI dialog's routes: the preview geometry for a drawing area (and the width at which
// the AOI image is served), the camera AOI and the event area with their limits, and the
// event-video setter whose right and bottom edges lie one past the area.
#include "DataApiFixture.h"

#include "web/pages/PageSetupAoi.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <thread>

namespace
{
using namespace std::chrono_literals;

TEST(PageSetupAoiGeometry, ThePreviewFitsTheSensorIntoTheDrawingArea)
{
    // The scale is the larger of the two ratios, and at least 1. For 800 x 600 in 400 x 200 the
    // ratios are 2 and 3, so 3 is used: 800 / 3 is cut to 266 and 600 / 3 is 200. In 1000 x 1000
    // both are below 1, so the image is not enlarged. A side of zero or less takes no part.
    const struct
    {
        int sensorWidth, sensorHeight, width, height;
        int previewWidth, previewHeight;
        double scale;
    } cases[] = {
        {800, 600, 400, 200, 266, 200, 3},   // the height limits it
        {800, 600, 400, 400, 400, 300, 2},   // the width limits it
        {800, 600, 1000, 1000, 800, 600, 1}, // wider than the sensor
        {800, 600, 0, 0, 800, 600, 1},       // no area: the sensor's own size
        {800, 600, 0, 150, 200, 150, 4},     // no width: only the height limits
        {640, 480, -5, 240, 320, 240, 2},    // a negative width counts as none
        {0, 0, 400, 200, 0, 0, 1},           // no sensor
    };
    for (const auto& c : cases)
    {
        // The calculation is a static function that needs neither camera nor server, so this test
        // runs without the fixture.
        const PageSetupAoi::Preview preview =
            PageSetupAoi::PreviewGeometry(c.sensorWidth, c.sensorHeight, c.width, c.height);
        EXPECT_EQ(preview.width, c.previewWidth) << c.width << "x" << c.height;
        EXPECT_EQ(preview.height, c.previewHeight) << c.width << "x" << c.height;
        EXPECT_DOUBLE_EQ(preview.scale, c.scale) << c.width << "x" << c.height;
    }
}

// Holds the AOI page for the tests below. Each of them calls Open() first, then posts to the
// routes and checks the reply against the camera and event settings that the fixture provides.
class PageSetupAoiTest : public DataApiFixture
{
  protected:
    // A virtual camera on 800 x 600 images, grabbing, with the page served.
    void Open()
    {
        MakeImages("wide", 2, 800, 600);
        UseVirtualCamera("wide");
        // Recording is switched off so that the AOI may span the whole sensor. The first test
        // expects a largest width of 800 for this reason.
        settings.kvr.enabled.value = false;
        Camera& controller = Camera::Instance();
        controller.Start();
        // Two images must have arrived before the page is made, so the tests start from a camera
        // that is really running. ASSERT_TRUE needs a function returning void, so Open cannot hand
        // back a value.
        ASSERT_TRUE(WaitFor([&] { return controller.GetImageNumber() >= 2; }));
        aoi = std::make_unique<PageSetupAoi>();
        WebServer::Instance().RegisterBuiltInRoutes();
        Serve();
    }

    std::unique_ptr<PageSetupAoi> aoi;
};

TEST_F(PageSetupAoiTest, TheCameraAoiComesWithThePreviewAndItsImageIsServedAtThatWidth)
{
    Open();
    // The expected preview of 266 x 200 at scale 3 follows from this sensor width, so another
    // width ends the test here.
    ASSERT_EQ(Camera::Instance().GetSensorWidth(), 800);
    const Json::Value reply = PostJson("/GetAoiSettings", R"({"width": 400, "height": 200})");
    EXPECT_EQ(reply["width"].asInt(), 266);
    EXPECT_EQ(reply["height"].asInt(), 200);
    EXPECT_DOUBLE_EQ(reply["scale"].asDouble(), 3);
    EXPECT_EQ(reply["maxWidth"].asInt(), 800) << "recording is off";
    EXPECT_EQ(reply["maxHeight"].asInt(), 600);
    // These limits are compared with the live settings and not with fixed numbers, so the reply
    // has to follow whatever the camera set.
    EXPECT_EQ(reply["right"]["value"].asInt(), camera.aoiRight.Value());
    EXPECT_EQ(reply["right"]["max"].asInt(), camera.aoiRight.Max());
    EXPECT_EQ(reply["bottom"]["min"].asInt(), camera.aoiBottom.Min());
    EXPECT_FALSE(reply["isLinear"].asBool());
    EXPECT_TRUE(reply["showArea"].isBool());

    const HttpReply image = Get("/image/Aoi.jpg");
    // The status is asserted first, since the body of an error page would not decode to an image.
    ASSERT_EQ(image.status, 200);
    const cv::Mat decoded =
        cv::imdecode(std::vector<uchar>(image.body.begin(), image.body.end()), cv::IMREAD_UNCHANGED);
    // The image request names no width. It is served at the 266 pixels worked out by the
    // /GetAoiSettings call before it, so the order of the two requests matters.
    EXPECT_EQ(decoded.cols, 266);

    // A drawing area of nothing leaves a usable preview.
    const Json::Value empty = PostJson("/GetAoiSettings", "{}");
    // With neither width nor height in the request, the preview falls back to the sensor's own
    // size at scale 1.
    EXPECT_EQ(empty["width"].asInt(), 800);
    EXPECT_DOUBLE_EQ(empty["scale"].asDouble(), 1);
}

TEST_F(PageSetupAoiTest, TheCameraAoiIsAppliedAndGrabbingGoesOn)
{
    Open();
    // Both edges belong to the area: 399 - 80 + 1 gives a width of 320 and 279 - 40 + 1 a height
    // of 240, the image size checked at the end.
    const Json::Value reply = PostJson(
        "/SetAoiSettings",
        R"({"left": {"value": 80}, "right": {"value": 399}, "top": {"value": 40}, "bottom": {"value": 279}, "showArea": true})");
    EXPECT_TRUE(reply["result"].asBool());
    EXPECT_EQ(reply["top"].asInt(), 40);
    EXPECT_EQ(camera.aoiLeft.Value(), 80);
    EXPECT_EQ(camera.aoiRight.Value(), 399);
    EXPECT_EQ(camera.aoiBottom.Value(), 279);
    EXPECT_TRUE(Camera::Instance().IsGrabbing());
    Camera& controller = Camera::Instance();
    // An image taken with the old area may still be under way when the reply arrives. Waiting for
    // two more makes sure that the size read below is the new one.
    const uint32_t next = controller.GetImageNumber() + 2;
    ASSERT_TRUE(WaitFor([&] { return controller.GetImageNumber() >= next; }));
    EXPECT_EQ(controller.GetImageWidth(), 320);
    EXPECT_EQ(controller.GetImageHeight(), 240);
}

TEST_F(PageSetupAoiTest, TheEventAreaIsOfferedWithinTheCameraAoi)
{
    Open();
    // The camera area is narrowed first, because the limits offered for the event area are taken
    // from it and not from the full sensor.
    PostJson("/SetAoiSettings",
             R"({"left": {"value": 80}, "right": {"value": 399}, "top": {"value": 40}, "bottom": {"value": 279}})");
    const Json::Value reply = PostJson("/GetAoiKvrSettings", R"({"width": 400, "height": 200})");
    EXPECT_EQ(reply["width"].asInt(), 266);
    for (const char* key : {"left", "right"})
    {
        EXPECT_EQ(reply[key]["min"].asInt(), 80) << key;
        EXPECT_EQ(reply[key]["max"].asInt(), 399) << key;
    }
    for (const char* key : {"top", "bottom"})
    {
        EXPECT_EQ(reply[key]["min"].asInt(), 40) << key;
        EXPECT_EQ(reply[key]["max"].asInt(), 279) << key;
    }
    const Json::Value set = PostJson(
        "/SetAoiKvrSettings",
        R"({"left": {"value": 100}, "right": {"value": 300}, "top": {"value": 50}, "bottom": {"value": 200}})");
    EXPECT_TRUE(set["result"].asBool());
    // The "top" sent back is that of the camera area, 40, and not the event area's own 50.
    EXPECT_EQ(set["top"].asInt(), 40);
    EXPECT_EQ(settings.kvr.eventAoiLeft.Value(), 100);
    EXPECT_EQ(settings.kvr.eventAoiRight.Value(), 300);
}

TEST_F(PageSetupAoiTest, TheEventVideoSetterTakesEdgesOnePastTheArea)
{
    Open();
    // This route takes right and bottom as the first column and row outside the area, so 640 and
    // 480 are stored as 639 and 479.
    const Json::Value reply =
        PostJson("/KvrSetAoi", R"({"left": 0, "right": 640, "top": 0, "bottom": 480, "quality": 1})");
    EXPECT_TRUE(reply["result"].isBool());
    EXPECT_EQ(camera.aoiRight.Value(), 639);
    EXPECT_EQ(camera.aoiBottom.Value(), 479);
    // The event area has to stay inside the camera area. When that shrinks to end at 639 and 479,
    // the event edges may not lie beyond it.
    EXPECT_LE(settings.kvr.eventAoiRight.Value(), 639);
    EXPECT_LE(settings.kvr.eventAoiBottom.Value(), 479);

    // Edges far outside every range change nothing and never wrap.
    PostJson("/KvrSetAoi", R"({"left": 0, "right": -2147483648, "top": 0, "bottom": -2147483648})");
    EXPECT_EQ(camera.aoiRight.Value(), 639);
    EXPECT_EQ(camera.aoiBottom.Value(), 479);
}

TEST_F(PageSetupAoiTest, AnAoiChangeWaitsForAStartOrStopUnderWay)
{
    Open();
    Camera& controller = Camera::Instance();
    controller.Stop();
    const int right = camera.aoiRight.Value();
    // Written by the request thread and read by the test thread, hence atomic.
    std::atomic<bool> answered{false};
    std::thread request;
    {
        // What a stop or start holds while it works.
        RecursiveMutexLock control(controller.ControlLock());
        // The request needs a thread of its own: PostJson returns only with the answer, and the
        // answer cannot come while this thread holds the lock.
        request = std::thread(
            [&]
            {
                PostJson("/SetAoiSettings", R"({"left": {"value": 0}, "right": {"value": 319}, "top": {"value": 0},
                                               "bottom": {"value": 239}})");
                answered = true;
            });
        // Gives the request time to arrive and run into the lock. Without the pause, the checks
        // could pass simply because it had not been sent yet.
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(answered);
        EXPECT_EQ(camera.aoiRight.Value(), right) << "nothing is applied meanwhile";
    }
    // The join comes after the scope that holds the lock. Inside it, both threads would wait for
    // each other for good.
    request.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(camera.aoiRight.Value(), 319);
}

} // namespace
