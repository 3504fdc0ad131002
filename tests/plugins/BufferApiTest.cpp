// The image rings and camera values as plug-ins read them while the virtual camera runs,
// and the image-information line drawn into every processed image.

#include "acquisition/CameraFixture.h"

#include "plugin-api/VezivovIDU.h"

#include <opencv2/core.hpp>

#include <climits>

namespace
{
class BufferApiFixture : public CameraFixture
{
  protected:
    BufferApiFixture()
    {
        // Small images and a software trigger make the run repeatable: an image is taken when the
        // test asks for it, and the test step decides whether it is good.
        UseSmallVirtualCamera();
        UseSoftwareTrigger();
        UseTestStep();
    }

    // Images 1 and 2 good, 3 bad.
    void GrabGoodGoodBad()
    {
        Camera::Instance().Start();
        ASSERT_TRUE(Trigger(1));
        ASSERT_TRUE(Trigger(2));
        // Image 2 must be through before the verdict changes, or it could still be judged bad and
        // land in the other ring.
        ASSERT_TRUE(WaitProcessed(2));
        TheTestStep().good = false;
        ASSERT_TRUE(Trigger(3));
        ASSERT_TRUE(WaitProcessed(3));
    }
};

TEST_F(BufferApiFixture, RingsAreReadNewestFirstAndOutOfRangeGivesNothing)
{
    GrabGoodGoodBad();
    EXPECT_EQ(VezivovIDU::Buffer::GoodImageCount(), 2u);
    EXPECT_EQ(VezivovIDU::Buffer::BadImageCount(), 1u);
    // Position 0 is the newest entry: the good ring holds image 2 and then image 1, while image 3
    // sits alone in the bad ring.
    EXPECT_EQ(VezivovIDU::Buffer::GoodGetIndex(0), 2u);
    EXPECT_EQ(VezivovIDU::Buffer::GoodGetIndex(1), 1u);
    EXPECT_EQ(VezivovIDU::Buffer::BadGetIndex(0), 3u);
    EXPECT_NE(VezivovIDU::Buffer::GoodGetTime(1), 0);
    EXPECT_GE(VezivovIDU::Buffer::BadGetTime(0), VezivovIDU::Buffer::GoodGetTime(0));
    // The count is the first position past the end. UINT_MAX below covers an index that would wrap
    // if one were added to it.
    EXPECT_EQ(VezivovIDU::Buffer::GoodGetTime(VezivovIDU::Buffer::GoodImageCount()), 0);
    EXPECT_EQ(VezivovIDU::Buffer::GoodGetIndex(UINT_MAX), 0u);

    // The one pixel of value 7 shows that a read out of range leaves the caller's image as it was
    // instead of emptying it.
    cv::Mat good, bad, byNumber, untouched(1, 1, CV_8UC1, cv::Scalar(7));
    VezivovIDU::Buffer::GoodGetImage(1, good);
    VezivovIDU::Buffer::BadGetImage(0, bad);
    // Takes the image's number, not a position in a ring; number 3 is the newest bad image, so
    // both reads must give equal pixels.
    VezivovIDU::Buffer::GetImage(3, byNumber);
    VezivovIDU::Buffer::GoodGetImage(UINT_MAX, untouched);
    VezivovIDU::Buffer::GetImage(99, untouched);
    ASSERT_EQ(good.size(), cv::Size(64, 48));
    EXPECT_EQ(good.at<uint8_t>(40, 40), 10) << "image 1 of the folder";
    EXPECT_EQ(bad.at<uint8_t>(40, 40), 30);
    EXPECT_EQ(cv::norm(bad, byNumber, cv::NORM_INF), 0.0);
    EXPECT_EQ(untouched.total(), 1u);
    EXPECT_EQ(untouched.at<uint8_t>(0, 0), 7);
}

TEST_F(BufferApiFixture, EveryProcessedImageCarriesItsInformationLine)
{
    settings.overlayIndex.value = true;
    // Without smoothing, the text has pixels of full white, so the maximum below can be compared
    // with exactly 255.
    settings.overlayAntialias.value = false;
    settings.overlayTextHeight.SetUnchecked(10);
    Camera::Instance().Start();
    ASSERT_TRUE(Trigger(1));
    ASSERT_TRUE(WaitProcessed(1));
    cv::Mat stored;
    VezivovIDU::Buffer::GetImage(1, stored);
    ASSERT_FALSE(stored.empty());
    // Row 5, column 10 lies inside the area searched for text below; the step still finds the
    // camera's value 10 there.
    EXPECT_EQ(TheTestStep().LastImage().at<uint8_t>(5, 10), 10) << "the step saw the image without the line";
    double brightest = 0.0;
    cv::minMaxLoc(stored(cv::Rect(8, 0, 20, 11)), nullptr, &brightest);
    EXPECT_EQ(brightest, 255.0) << "white text above y = 10";
    // Rows 20 to 47, down to the lower edge of the 48-row image, must still hold nothing brighter
    // than the camera's 10.
    cv::minMaxLoc(stored(cv::Rect(0, 20, 64, 28)), nullptr, &brightest);
    EXPECT_EQ(brightest, 10.0) << "nothing below the line";
}

TEST_F(BufferApiFixture, ARunningCameraReportsItsValues)
{
    Camera::Instance().Start();
    ASSERT_TRUE(Trigger(1));
    int exposure = 0;
    EXPECT_TRUE(VezivovIDU::Camera::GetExposureTime(exposure));
    EXPECT_GT(exposure, 0);
    // The rate may still be 0 after a single image, so this asks merely for a value above -1.
    EXPECT_GT(VezivovIDU::Camera::GetFpsGrabbing() + 1.0f, 0.0f);
    EXPECT_FALSE(VezivovIDU::Camera::GetSensorName().empty());

    // The virtual camera takes no gain.
    const int gain = settings.camera.gain.Value();
    VezivovIDU::Camera::SetGain(gain + 3);
    EXPECT_EQ(settings.camera.gain.Value(), gain);
}

// A sensor of the device itself, grabbing freely.
using SensorFixture = CameraFixture;

TEST_F(SensorFixture, APlugInsValuesReachTheSensorAndAreRecordedAsTheBrowsersAre)
{
    Lentix::Simulation::SetLocalSensor(LX_CAMERA_MT9V032M);
    Lentix::Simulation::SetFrameRate(300);
    UseTestStep();
    Camera::Instance().Start();
    ASSERT_TRUE(WaitProcessed(1));
    // A device without a lens does not ask the sensor for a focus it lacks.
    EXPECT_EQ(CountLog("Unknown option 'Focus'", LogType::Error), 0);
    // Taken after the start, so that records made while starting do not count towards the two
    // expected from the setters.
    const size_t records = settings.changeHistory.GetRecords().size();

    VezivovIDU::Camera::SetExposureTime(2000);
    VezivovIDU::Camera::SetGain(128);
    int exposure = 0, gain = 0;
    EXPECT_TRUE(VezivovIDU::Camera::GetExposureTime(exposure));
    EXPECT_TRUE(VezivovIDU::Camera::GetGain(gain));
    EXPECT_EQ(exposure, 2000);
    EXPECT_EQ(gain, 128);
    EXPECT_EQ(settings.camera.exposure.Value(), 2000);
    EXPECT_EQ(settings.camera.gain.Value(), 128);
    // One record for the exposure and one for the gain.
    EXPECT_EQ(settings.changeHistory.GetRecords().size(), records + 2);
}
} // namespace
