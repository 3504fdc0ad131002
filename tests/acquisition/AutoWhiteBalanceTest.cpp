// Automatic white balance: the one-shot methods correct red and blue by the differences
// to green and end balanced or give up after 30 measurements with the gains restored, the
// continuous method measures one image in 101 and never ends by itself, and the gains
// stay in their ranges.

#include "CameraFixture.h"

#include "acquisition/AutoWhiteBalance.h"
#include "acquisition/RunningFlag.h"
#include "platform/pkr/PKRSimulation.h"

namespace
{

constexpr unsigned OstrelK4Type = 8; // a smart camera: colour sensors deliver colour images

// Feeds uniform colour images straight into AutoWhiteBalance::Step, so the gains change in the
// settings while the image stays as it was. This makes each correction predictable from the
// colours alone.
class WhiteBalanceFixture : public CameraFixture
{
  protected:
    // An installed colour sensor (not the virtual camera: it has no colour gains).
    WhiteBalanceFixture()
    {
        // The sensor has to be chosen before the first Camera::Instance(), which installs whatever
        // is there. The gains are set afterwards, when the installation has read the sensor's gain
        // ranges.
        Lentix::Simulation::SetLocalSensor(LX_CAMERA_EV2S02M);
        Camera::Instance();
        camera.gainRed.SetUnchecked(256);
        camera.gainGreen.SetUnchecked(256);
        camera.gainBlue.SetUnchecked(256);
    }

    // OpenCV stores colour images as blue, green, red, so the arguments are in that order and not
    // in the usual red, green, blue.
    static cv::Mat Colour(int blue, int green, int red)
    {
        return cv::Mat(480, 640, CV_8UC3, cv::Scalar(blue, green, red));
    }

    // The method must be in the settings before Start. The cast lets the tests use the constants
    // of AutoWhiteBalance for the setting's own enumeration.
    void StartMethod(int method)
    {
        camera.whiteBalanceMethod.Set(static_cast<SettingsCamera::WBMethod>(method));
        AutoWhiteBalance::Instance().Start();
    }
};

// Red is 130 - 125 = 5 too high and loses 2 * 5 = 10, from 256 to 246; blue is 5 too low and gains
// 10, to 266. Green is the reference and keeps its gain.
TEST_F(WhiteBalanceFixture, MethodOneCorrectsRedAndBlueByTwiceTheirDifferenceToGreen)
{
    StartMethod(AutoWhiteBalance::CentreRegion);
    ASSERT_TRUE(RunningFlag::IsSet(camera.useAutoWhiteBalance));
    EXPECT_TRUE(AutoWhiteBalance::Instance().Step(Colour(120, 125, 130))) << "the first image is measured";
    EXPECT_EQ(camera.gainRed.Value(), 246);
    EXPECT_EQ(camera.gainGreen.Value(), 256);
    EXPECT_EQ(camera.gainBlue.Value(), 266);
    EXPECT_TRUE(RunningFlag::IsSet(camera.useAutoWhiteBalance));

    // The next five images are not measured.
    for (int i = 0; i < AutoWhiteBalance::FramesOneShot; ++i)
        AutoWhiteBalance::Instance().Step(Colour(120, 125, 130));
    EXPECT_EQ(camera.gainRed.Value(), 246);
}

// Red and blue are each 1 away from green, which counts as balanced. The first measurement ends
// the search, and no gain is changed for the remaining difference.
TEST_F(WhiteBalanceFixture, AnAlmostGreyImageFinishesTheBalance)
{
    StartMethod(AutoWhiteBalance::CentreRegion);
    EXPECT_TRUE(AutoWhiteBalance::Instance().Step(Colour(124, 125, 126)));
    EXPECT_FALSE(RunningFlag::IsSet(camera.useAutoWhiteBalance));
    EXPECT_EQ(camera.gainRed.Value(), 256);
    EXPECT_EQ(camera.gainBlue.Value(), 256);
    EXPECT_EQ(CountLogExact("White balance finished", LogType::Message), 1);
}

TEST_F(WhiteBalanceFixture, TheThirtiethUnbalancedMeasurementRestoresTheGainsOnce)
{
    StartMethod(AutoWhiteBalance::CentreRegion);
    // A colour cast the gains never correct (the image stays the same).
    int images = 0;
    bool result = true;
    // The limit of 1000 images keeps a balance that never ends from hanging the test.
    while (RunningFlag::IsSet(camera.useAutoWhiteBalance) && images < 1000)
    {
        result = AutoWhiteBalance::Instance().Step(Colour(120, 125, 130));
        ++images;
    }
    // Holds the answer to the last image, the one on which the balance gave up.
    EXPECT_FALSE(result);
    // The first image is measured, and each of the 29 further measurements comes after five
    // unmeasured images: 1 + 29 * 6 = 175.
    EXPECT_EQ(images, 1 + (AutoWhiteBalance::MaxSteps - 1) * (AutoWhiteBalance::FramesOneShot + 1));
    EXPECT_TRUE(AutoWhiteBalance::Instance().IsFailed());
    EXPECT_EQ(camera.gainRed.Value(), 256);
    EXPECT_EQ(camera.gainBlue.Value(), 256);
    EXPECT_EQ(CountLogExact("Cannot set white balance!", LogType::Warning), 1);
    EXPECT_EQ(CountLog("White balance finished"), 0);
}

// The colours are far from balanced, but without bright pixels there is nothing to correct by.
// This counts as a finished balance, not as a failure, and leaves the gains alone. The log is not
// cleared between the rounds, hence two messages at the end.
TEST_F(WhiteBalanceFixture, MethodTwoWithoutBrightPixelsFinishesAtOnce)
{
    for (int green : {241, 200})
    {
        StartMethod(AutoWhiteBalance::BrightPixels);
        EXPECT_TRUE(AutoWhiteBalance::Instance().Step(Colour(100, green, 150)));
        EXPECT_FALSE(RunningFlag::IsSet(camera.useAutoWhiteBalance)) << green;
        EXPECT_EQ(camera.gainRed.Value(), 256);
    }
    EXPECT_EQ(CountLogExact("White balance finished", LogType::Message), 2);
}

// A measurement is followed by 100 images that are let through, so the gain changes at images 1,
// 102 and 203; the next would be 304, beyond the 250 fed here. Each change takes 2 * (225 - 220) =
// 10 off the red gain.
TEST_F(WhiteBalanceFixture, TheContinuousMethodMeasuresOneImageInAHundredAndOne)
{
    StartMethod(AutoWhiteBalance::Continuous);
    std::vector<int> changedAt;
    int red = camera.gainRed.Value();
    for (int image = 1; image <= 250; ++image)
    {
        EXPECT_TRUE(AutoWhiteBalance::Instance().Step(Colour(215, 220, 225)));
        // Notes the image at which the gain moved and then takes the new gain as the reference, so
        // one change is recorded once.
        if (camera.gainRed.Value() != red)
            changedAt.push_back(image), red = camera.gainRed.Value();
    }
    EXPECT_EQ(changedAt, (std::vector<int>{1, 102, 203}));
    EXPECT_EQ(camera.gainRed.Value(), 256 - 3 * 10);
    EXPECT_TRUE(RunningFlag::IsSet(camera.useAutoWhiteBalance));
    EXPECT_EQ(CountLog("White balance"), 0);
}

// Red is 5 below green and would be raised by 10, but it is already at the top of its range. Blue
// is still corrected, from 256 to 246, so one gain at its limit does not block the other.
TEST_F(WhiteBalanceFixture, AGainAtItsMaximumStaysThere)
{
    camera.gainRed.SetUnchecked(camera.gainRed.Max());
    StartMethod(AutoWhiteBalance::CentreRegion);
    AutoWhiteBalance::Instance().Step(Colour(130, 125, 120));
    EXPECT_EQ(camera.gainRed.Value(), camera.gainRed.Max());
    EXPECT_EQ(camera.gainBlue.Value(), 256 - 10);
}

// A single-channel image has no colours to compare. The balance is switched off and Step returns
// false, but neither the finish message nor the warning is logged.
TEST_F(WhiteBalanceFixture, AnImageThatIsNotColourStopsTheBalanceSilently)
{
    StartMethod(AutoWhiteBalance::CentreRegion);
    EXPECT_FALSE(AutoWhiteBalance::Instance().Step(cv::Mat(480, 640, CV_8UC1, cv::Scalar(100))));
    EXPECT_FALSE(RunningFlag::IsSet(camera.useAutoWhiteBalance));
    EXPECT_EQ(CountLog("White balance"), 0);
}

// Built on CameraFixture, since WhiteBalanceFixture would install a colour sensor first. Start
// itself refuses here: the failure is set before any image arrives, and the switch stays off.
TEST_F(CameraFixture, AMonochromeCameraCannotStartAWhiteBalance)
{
    Lentix::Simulation::SetLocalSensor(LX_CAMERA_EV2S02MB);
    Camera::Instance();
    AutoWhiteBalance::Instance().Start();
    EXPECT_TRUE(AutoWhiteBalance::Instance().IsFailed());
    EXPECT_FALSE(RunningFlag::IsSet(camera.useAutoWhiteBalance));
}

// The hardware type and the sensor must both be set before Camera::Instance(), or the camera would
// not be installed with colour output.
TEST_F(CameraFixture, OnTheCameraStandInTheBalanceEvensOutAColourCast)
{
    // A smart camera's colour sensor delivers colour images; its colour gains are off
    // balance at the start, and the balance brings red, green and blue together.
    PKR::Simulation::SetHardwareType(OstrelK4Type);
    Lentix::Simulation::SetLocalSensor(LX_CAMERA_EV2S02M);
    Lentix::Simulation::SetFlatField(110);
    Lentix::Simulation::SetFrameRate(300);
    Camera& controller = Camera::Instance();
    ASSERT_TRUE(controller.IsColorOutput());
    camera.gainRed.SetUnchecked(200);
    camera.gainGreen.SetUnchecked(256);
    camera.gainBlue.SetUnchecked(320);
    UseTestStep();
    controller.Start();
    ASSERT_TRUE(WaitProcessed(2));
    const cv::Scalar cast = cv::mean(TheTestStep().LastImage());
    // Channel 0 is blue and channel 2 is red. This check makes sure that the uneven gains reached
    // the sensor, without which the balance would have nothing to do.
    EXPECT_GT(cast[0], cast[2] + 10) << "blue above red";

    camera.whiteBalanceMethod.Set(static_cast<SettingsCamera::WBMethod>(AutoWhiteBalance::CentreRegion));
    AutoWhiteBalance::Instance().Start();
    ASSERT_TRUE(WaitFor([&] { return !RunningFlag::IsSet(camera.useAutoWhiteBalance); }, 10s));
    EXPECT_FALSE(AutoWhiteBalance::Instance().IsFailed()) << AllLogText();
    EXPECT_EQ(CountLogExact("White balance finished", LogType::Message), 1);
    int red = 0, green = 0, blue = 0, minimum = 0, maximum = 0;
    EXPECT_TRUE(controller.GetGainRGB(red, green, blue, minimum, maximum));
    EXPECT_EQ(red, camera.gainRed.Value()) << "the sensor has the balanced gains";
    EXPECT_EQ(blue, camera.gainBlue.Value());
    EXPECT_EQ(maximum, 1023);

    const uint32_t after = controller.GetLastProcessedImage() + 2 * Camera::DefaultQueueLength;
    // Images taken with earlier gains may still be waiting in the queue, so the check uses one at
    // least two queue lengths later.
    ASSERT_TRUE(WaitFor([&] { return !TheTestStep().Seen().empty() && TheTestStep().Seen().back() >= after; }));
    const cv::Scalar balanced = cv::mean(TheTestStep().LastImage());
    // The balance stops as soon as the difference is within Balanced, not at zero. One more grey
    // level is allowed when the means are compared.
    EXPECT_NEAR(balanced[0], balanced[1], AutoWhiteBalance::Balanced + 1);
    EXPECT_NEAR(balanced[2], balanced[1], AutoWhiteBalance::Balanced + 1);
}

} // namespace
