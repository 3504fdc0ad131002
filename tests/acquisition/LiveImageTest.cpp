// What a live-image request shows: the newest image the process thread has finished, also
// for a client that asks rarely, for a triggered camera with several images between two
// requests, and for a camera stopped after images nobody asked for; on the simulated
// sensor (images over the camera's buffers) and on the virtual camera with colour files
// (images the conversion made), with and without the image rings; and the unmodified
// live image the save dialog offers.

#include "CameraFixture.h"

#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <cmath>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace
{

struct LiveCase
{
    const char* name;
    bool sensor;     // the simulated monochrome sensor, else the virtual camera on colour files
    bool ring;       // the image rings on
    bool unmodified; // the rings keep the images as grabbed
};

void PrintTo(const LiveCase& c, std::ostream* out)
{
    *out << c.name;
}

class LiveImageTest : public CameraFixture, public ::testing::WithParamInterface<LiveCase>
{
  protected:
    LiveImageTest()
    {
        const LiveCase& c = GetParam();
        if (c.sensor)
        {
            Lentix::Simulation::SetLocalSensor(LX_CAMERA_MT9V032M);
            camera.isVirtual.value = false;
        }
        else
        {
            MakeImages("colour", 2, 640, 480, true);
            UseVirtualCamera("colour");
        }
        camera.useRingBuffer.value = c.ring;
        settings.unmodifiedImages.value = c.unmodified;
        Lentix::Simulation::SetFrameRate(200);
        settings.useProcessing.value = true;
        UseTestStep();
    }

    // The grey of the live image as one request gets it.
    static double LiveGrey()
    {
        const Camera::SharedJpeg jpeg = Camera::Instance().GetLiveJpeg();
        if (!jpeg)
            return -1;
        const cv::Mat image = cv::imdecode(*jpeg, cv::IMREAD_GRAYSCALE);
        return image.empty() ? -1 : cv::mean(image)[0];
    }

    static bool Near(double value, int grey) { return std::abs(value - grey) <= 6; }

    // The scene turns `grey`; returns once the processing step has seen it and then
    // `more` images, none of which anybody asked for.
    static bool Show(int grey, uint32_t more)
    {
        Lentix::Simulation::SetFlatField(grey);
        TestStep& step = TheTestStep();
        uint32_t seenAt = 0;
        if (!WaitFor(
                [&]
                {
                    const std::vector<uint32_t> seen = step.Seen();
                    if (seen.empty() || !Near(cv::mean(step.LastImage())[0], grey))
                        return false;
                    seenAt = seen.back();
                    return true;
                },
                20s))
            return false;
        return WaitProcessed(seenAt + more);
    }
};

TEST_P(LiveImageTest, ARareRequestGetsTheNewestImage)
{
    Lentix::Simulation::SetFlatField(50);
    Camera& controller = Camera::Instance();
    controller.Start();
    ASSERT_TRUE(Show(50, 3));
    EXPECT_PRED2(Near, LiveGrey(), 50);

    ASSERT_TRUE(Show(150, 2 * Camera::DefaultQueueLength));
    EXPECT_PRED2(Near, LiveGrey(), 150) << "one request after many new images";

    // Stopped after images nobody asked for: the last of them.
    ASSERT_TRUE(Show(90, 2 * Camera::DefaultQueueLength));
    controller.Stop();
    EXPECT_PRED2(Near, LiveGrey(), 90);
    const Camera::SharedJpeg stopped = controller.GetLiveJpeg();
    EXPECT_EQ(controller.GetLiveJpeg().get(), stopped.get()) << "nothing new: the same JPEG";
}

// One software trigger, one image: the next request shows it, however many images came
// since the last request, and a request without a new image shares the last JPEG.
TEST_P(LiveImageTest, ATriggeredImageIsShownByTheNextRequest)
{
    UseSoftwareTrigger();
    Camera& controller = Camera::Instance();
    controller.Start();
    const struct
    {
        int grey;
        bool ask;
    } rounds[] = {{50, true}, {150, false}, {90, true}, {200, false}, {120, false}, {30, true}, {180, true}};
    uint32_t number = 0;
    for (const auto& round : rounds)
    {
        Lentix::Simulation::SetFlatField(round.grey);
        ++number;
        ASSERT_TRUE(Trigger(number));
        ASSERT_TRUE(WaitProcessed(number));
        if (!round.ask)
            continue;
        EXPECT_PRED2(Near, LiveGrey(), round.grey) << "image " << number;
        const uint64_t encodes = controller.GetJpegEncodeCount();
        const Camera::SharedJpeg shown = controller.GetLiveJpeg();
        EXPECT_EQ(controller.GetLiveJpeg().get(), shown.get());
        EXPECT_EQ(controller.GetJpegEncodeCount(), encodes) << "no new image, no new encode";
    }
}

// Viewers while the scene flickers from image to image: each JPEG is one whole image, so
// no live image is written into while a viewer still encodes it.
TEST_P(LiveImageTest, AViewerNeverSeesAnImageChangedUnderIt)
{
    Lentix::Simulation::SetFrameRate(0);
    Lentix::Simulation::SetFlatField(40);
    Camera& controller = Camera::Instance();
    controller.Start();
    ASSERT_TRUE(WaitProcessed(2));
    std::atomic<bool> stop{false};
    std::atomic<int> views{0};
    std::atomic<int> torn{0};
    std::vector<std::thread> viewers;
    for (int i = 0; i < 3; ++i)
        viewers.emplace_back(
            [&]
            {
                while (!stop)
                {
                    const Camera::SharedJpeg jpeg = controller.GetLiveJpeg();
                    const cv::Mat image = jpeg ? cv::imdecode(*jpeg, cv::IMREAD_GRAYSCALE) : cv::Mat();
                    double lowest = 0, highest = 0;
                    if (!image.empty())
                        cv::minMaxLoc(image, &lowest, &highest);
                    if (image.empty() || highest - lowest > 12)
                        ++torn;
                    ++views;
                }
            });
    const uint32_t first = controller.GetLastProcessedImage();
    const auto until = std::chrono::steady_clock::now() + 1s;
    for (int grey = 40;
         std::chrono::steady_clock::now() < until || views < 50 || controller.GetLastProcessedImage() < first + 50;
         grey = 240 - grey)
    {
        Lentix::Simulation::SetFlatField(grey);
        std::this_thread::sleep_for(1ms);
        if (std::chrono::steady_clock::now() > until + 20s)
            break;
    }
    stop = true;
    for (std::thread& viewer : viewers)
        viewer.join();
    EXPECT_EQ(torn, 0) << "of " << views << " views";
    EXPECT_GE(views, 50);
}

// With the rings keeping the images as grabbed, the unmodified live image is the last image
// without what the chain drew into it (here the date stamp in the first pixels of row 0).
TEST_F(CameraFixture, TheUnmodifiedLiveImageIsTheLastImageAsGrabbed)
{
    Lentix::Simulation::SetLocalSensor(LX_CAMERA_MT9V032M);
    Lentix::Simulation::SetFlatField(100);
    settings.unmodifiedImages.value = true;
    camera.timeStampDate.value = true;
    settings.useProcessing.value = true;
    UseTestStep();
    UseSoftwareTrigger();
    Camera& controller = Camera::Instance();
    controller.Start();
    for (uint32_t number = 1; number <= 3; ++number)
    {
        ASSERT_TRUE(Trigger(number));
        ASSERT_TRUE(WaitProcessed(number));
        std::vector<uint8_t> png;
        ASSERT_TRUE(controller.EncodeLiveImage(".png", png, true)) << "image " << number;
        const cv::Mat unmodified = cv::imdecode(png, cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(unmodified.empty());
        double lowest = 0, highest = 0;
        cv::minMaxLoc(unmodified, &lowest, &highest);
        EXPECT_EQ(lowest, 100);
        EXPECT_EQ(highest, 100);
        ASSERT_TRUE(controller.EncodeLiveImage(".png", png, false));
        const cv::Mat shown = cv::imdecode(png, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(shown.size(), unmodified.size());
        EXPECT_NE(shown.at<uint8_t>(0, 0), 100) << "the live image carries the stamp";
        EXPECT_EQ(shown.at<uint8_t>(10, 10), 100);
    }
}

INSTANTIATE_TEST_SUITE_P(Cameras, LiveImageTest,
                         ::testing::Values(LiveCase{"Sensor", true, true, false},
                                           LiveCase{"SensorWithoutRings", true, false, false},
                                           LiveCase{"ColourFiles", false, true, false},
                                           LiveCase{"ColourFilesUnmodifiedRings", false, true, true}),
                         [](const ::testing::TestParamInfo<LiveCase>& info) { return std::string(info.param.name); });
} // namespace
