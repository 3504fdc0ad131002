// Automatic exposure: the measuring windows (clipped to narrow images), the peak of the
// weighted histogram, the steps towards mid-grey, giving up after 50 evaluations with the
// values restored, the start gain, and a search on the camera stand-in whose exposure and
// gain change the brightness of the images it delivers.

#include "CameraFixture.h"

#include "acquisition/AutoExposure.h"
#include "acquisition/RunningFlag.h"

#include <opencv2/imgproc.hpp>

namespace
{

// Adds uniform test images to the camera fixture. Most tests here call Evaluate and Step directly
// on such images without starting the camera, so the numbers depend only on the settings made
// beforehand.
class ExposureFixture : public CameraFixture
{
  protected:
    // Takes width before height, while cv::Mat takes rows first, so the two are swapped on the
    // way. The default of 800 x 600 is large enough for the measuring windows.
    static cv::Mat Grey(int value, int width = 800, int height = 600)
    {
        return cv::Mat(height, width, CV_8UC1, cv::Scalar(value));
    }
};

// One uniform grey value and what a single Evaluate and Step must make of it. The fields are
// filled by position, so their order must match the lists at the instantiation.
struct PeakCase
{
    int grey;
    int peak;
    int exposureChange; // of the first step from 5000
    bool running;       // after that step
    // Closeness to the target in percent: 30 has covered 30 / 127 of the way up from 0, which
    // gives 24, and 250 has covered 5 / 128 of the way down from 255, which gives 4.
    int progress;
};

class PeakFixture : public ExposureFixture, public ::testing::WithParamInterface<PeakCase>
{
};

// The limits are wide so that no step is clamped: the largest changes end at 5000 + 1358 = 6358
// and 5000 - 1756 = 3244. Grey 127 is already on target, so Step returns false, clears the switch
// and logs the finish without touching the exposure.
TEST_P(PeakFixture, AUniformImageMovesTheExposureTowardsMidGrey)
{
    const PeakCase& c = GetParam();
    camera.exposure.SetLimits(10, 100000);
    camera.exposure.SetUnchecked(5000);
    AutoExposure& exposure = AutoExposure::Instance();
    exposure.Start();
    ASSERT_TRUE(RunningFlag::IsSet(camera.useAutoExposure));

    ASSERT_TRUE(exposure.Evaluate(Grey(c.grey)));
    EXPECT_EQ(exposure.GetPeak(), c.peak);
    // Step returns whether the search goes on, so its result has to agree with the running flag
    // checked below.
    EXPECT_EQ(exposure.Step(), c.running);
    EXPECT_EQ(camera.exposure.Value(), 5000 + c.exposureChange);
    EXPECT_EQ(RunningFlag::IsSet(camera.useAutoExposure), c.running);
    EXPECT_EQ(exposure.GetProgress(), c.progress);
    EXPECT_EQ(CountLogExact("Auto exposure finished", LogType::Message), c.running ? 0 : 1);
}

// Products are cut towards zero: -128 / 255 / 0.2 * 700 is -1756.9 and is expected as -1756. A
// black image has nothing outside bin 0, and its peak then reads 255, so the exposure goes down as
// for a white image.
INSTANTIATE_TEST_SUITE_P(Greys, PeakFixture,
                         ::testing::Values(PeakCase{127, 127, 0, false, 100},
                                           PeakCase{30, 30, 1358, true, 24},    // 97 / 30 * 0.6 * 700
                                           PeakCase{255, 255, -1756, true, 0},  // -128 / 255 / 0.2 * 700
                                           PeakCase{0, 255, -1756, true, 0},    // black: bin 0 never counts
                                           PeakCase{250, 250, -1722, true, 4}), // the top bins stay unsmoothed
                         [](const auto& info) { return "Grey" + std::to_string(info.param.grey); });

// The step of 1358 listed for grey 30 would take 1000 to 2358, past the limit of 2000. Reaching
// the limit does not end the search: Step still returns true.
TEST_F(ExposureFixture, AnIncreaseIsClampedToTheLongestExposure)
{
    camera.exposure.SetLimits(10, 2000);
    camera.exposure.SetUnchecked(1000);
    AutoExposure& exposure = AutoExposure::Instance();
    exposure.Start();
    ASSERT_TRUE(exposure.Evaluate(Grey(30)));
    EXPECT_TRUE(exposure.Step());
    EXPECT_EQ(camera.exposure.Value(), 2000);
}

// The start gain is 250. With a maximum of 200 it does not fit, and the gain is left at 40 rather
// than clamped to 200; with a maximum of 1000 it is taken.
TEST_F(ExposureFixture, TheStartGainIsTakenOnlyWithinTheGainsRange)
{
    camera.gain.SetLimits(0, 200);
    camera.gain.SetUnchecked(40);
    AutoExposure::Instance().Start();
    EXPECT_EQ(camera.gain.Value(), 40);

    camera.gain.SetLimits(0, 1000);
    AutoExposure::Instance().Start();
    EXPECT_EQ(camera.gain.Value(), 250);
}

// The image never gets brighter, so the search cannot succeed. Start replaces the gain of 100 by
// the start gain, so finding 100 again at the end shows that the old values were remembered before
// the search wrote its own.
TEST_F(ExposureFixture, TheFiftiethEvaluationRestoresTheValuesAndGivesUpOnce)
{
    camera.exposure.SetLimits(10, 100000);
    camera.exposure.SetUnchecked(1500);
    camera.gain.SetLimits(0, 1000);
    camera.gain.SetUnchecked(100);
    AutoExposure& exposure = AutoExposure::Instance();
    exposure.Start();
    int steps = 0;
    // Counts only the rounds in which both calls return true. The fiftieth round ends the loop and
    // is not counted, which leaves 49.
    while (exposure.Evaluate(Grey(30)) && exposure.Step())
        ++steps;
    EXPECT_EQ(steps, AutoExposure::MaxSteps - 1) << "at most 49 adjustments";
    EXPECT_TRUE(exposure.IsFailed());
    EXPECT_FALSE(RunningFlag::IsSet(camera.useAutoExposure));
    EXPECT_EQ(camera.exposure.Value(), 1500);
    EXPECT_EQ(camera.gain.Value(), 100);
    EXPECT_EQ(CountLogExact("Cannot set auto exposure!", LogType::Warning), 1);

    exposure.Start();
    EXPECT_FALSE(exposure.IsFailed()) << "a new start begins afresh";
    EXPECT_EQ(exposure.GetSteps(), 0);
}

// An image size with the expected first and last of the sixteen windows, which lie in four rows of
// four columns.
struct RegionCase
{
    int width, height;
    cv::Rect first; // window of row 0, column 0
    cv::Rect last;  // window of row 3, column 3
};

class WindowFixture : public ExposureFixture, public ::testing::WithParamInterface<RegionCase>
{
};

// Windows are centred in the cells of a 4 x 4 grid. For 800 x 600 the first cell is 200 x 150 with
// its centre at (100, 75), so a window of 50 x 50 starts at (75, 50).
TEST_P(WindowFixture, TheWindowsLieInsideTheImage)
{
    const RegionCase& c = GetParam();
    cv::Rect regions[16];
    ASSERT_TRUE(AutoExposure::DefineRegions(c.width, c.height, regions));
    EXPECT_EQ(regions[0], c.first);
    EXPECT_EQ(regions[15], c.last);
    const cv::Rect image(0, 0, c.width, c.height);
    // Intersecting a window with the image gives the window back only if no part of it sticks out.
    for (const cv::Rect& region : regions)
        EXPECT_EQ(region & image, region);

    // Such an image is measured on the process thread without any exception.
    AutoExposure::Instance().Start();
    EXPECT_TRUE(AutoExposure::Instance().Evaluate(Grey(127, c.width, c.height)));
    EXPECT_EQ(AutoExposure::Instance().GetPeak(), 127);
}

// With 100 lines a grid row is 25 lines high, so a window of 50 lines reaches about 12 lines over
// the top or bottom edge and 38 lines remain. The column positions are not affected by this.
INSTANTIATE_TEST_SUITE_P(Sizes, WindowFixture,
                         ::testing::Values(RegionCase{800, 600, {75, 50, 50, 50}, {675, 500, 50, 50}},
                                           // A few lines in line mode: the windows are cut at the image.
                                           RegionCase{2048, 100, {231, 0, 50, 38}, {1767, 62, 50, 38}},
                                           RegionCase{400, 200, {45, 20, 10, 10}, {345, 170, 10, 10}}),
                         [](const auto& info)
                         { return std::to_string(info.param.width) + "x" + std::to_string(info.param.height); });

// A width of 119 or a height of 89 is already too small, even when the other side is ample.
// Evaluate then returns false, and the caller uses SkipStep in place of Step to count the image.
TEST_F(ExposureFixture, ImagesTooSmallForTheWindowsAreRefusedWithAnErrorAndUseUpTheSteps)
{
    camera.exposure.SetLimits(10, 100000);
    camera.exposure.SetUnchecked(1500);
    AutoExposure& exposure = AutoExposure::Instance();
    exposure.Start();
    EXPECT_FALSE(exposure.Evaluate(Grey(127, 119, 600)));
    EXPECT_FALSE(exposure.Evaluate(Grey(127, 800, 89)));
    EXPECT_EQ(CountLogExact("Error while defining ROIs", LogType::Error), 2);
    EXPECT_TRUE(exposure.SkipStep()) << "the search goes on with the next image";
    EXPECT_TRUE(RunningFlag::IsSet(camera.useAutoExposure));

    // An image that can never be measured ends the search at the step limit.
    int skipped = 1;
    // The count starts at 1 for the SkipStep above. Two images were refused before it, yet the
    // total still comes to 49, so it is SkipStep that uses up a step and not the refusal itself.
    while (!exposure.Evaluate(Grey(127, 64, 48)) && exposure.SkipStep())
        ++skipped;
    EXPECT_EQ(skipped, AutoExposure::MaxSteps - 1);
    EXPECT_FALSE(RunningFlag::IsSet(camera.useAutoExposure));
    EXPECT_TRUE(exposure.IsFailed());
    EXPECT_EQ(camera.exposure.Value(), 1500);
    EXPECT_EQ(CountLogExact("Cannot set auto exposure!", LogType::Warning), 1);
}

// The same dead end on the camera's own threads: images of 64 x 48 can never be measured, so one
// error is logged for each of the 50 steps before the search gives up.
TEST_F(ExposureFixture, OnASmallVirtualCameraTheSearchEndsAndTheStepsRunAgain)
{
    UseSmallVirtualCamera();
    UseTestStep();
    Camera& controller = Camera::Instance();
    controller.Start();
    AutoExposure::Instance().Start();
    ASSERT_TRUE(WaitFor([&] { return !RunningFlag::IsSet(camera.useAutoExposure); }, 20s)) << AllLogText();
    EXPECT_TRUE(AutoExposure::Instance().IsFailed());
    EXPECT_EQ(CountLogExact("Cannot set auto exposure!", LogType::Warning), 1);
    EXPECT_EQ(CountLogExact("Error while defining ROIs", LogType::Error), AutoExposure::MaxSteps);
    // Images may have reached the test step before the search began, so only a number above this
    // one proves that processing resumed.
    const uint32_t after = controller.GetLastProcessedImage();
    EXPECT_TRUE(WaitFor([&] { return !TheTestStep().Seen().empty() && TheTestStep().Seen().back() > after; }))
        << "the processing steps run again";
}

// Runs the whole loop: the search changes the settings, the sensor takes them over, and the next
// images are brighter. The gain range must include 250, or the start gain would not be used.
TEST_F(ExposureFixture, OnTheCameraStandInTheSearchBringsAFlatFieldToMidGrey)
{
    Lentix::Simulation::SetLocalSensor(LX_CAMERA_MT9V032M);
    Lentix::Simulation::SetFlatField(30);
    Lentix::Simulation::SetFrameRate(200);
    Camera& controller = Camera::Instance();
    camera.gain.SetLimits(0, 1023);
    camera.gain.SetUnchecked(0);
    camera.exposure.SetUnchecked(1000);
    UseTestStep();
    controller.Start();
    ASSERT_TRUE(WaitProcessed(2));
    cv::Mat before;
    ASSERT_TRUE(controller.GetGoodImage(0, before));
    EXPECT_NEAR(cv::mean(before)[0], 30, 2);

    AutoExposure::Instance().Start();
    ASSERT_TRUE(WaitFor([&] { return !RunningFlag::IsSet(camera.useAutoExposure); }, 10s));
    EXPECT_FALSE(AutoExposure::Instance().IsFailed());
    EXPECT_EQ(CountLogExact("Auto exposure finished", LogType::Message), 1);
    int sensorExposure = 0;
    EXPECT_TRUE(controller.GetExposureTime(sensorExposure));
    EXPECT_EQ(sensorExposure, camera.exposure.Value()) << "the sensor has the search's exposure";
    int sensorGain = 0;
    EXPECT_TRUE(controller.GetGain(sensorGain));
    EXPECT_EQ(sensorGain, 250);

    // The images now come near mid-grey, and the processing steps run on them again.
    const uint32_t after = controller.GetLastProcessedImage() + 2 * Camera::DefaultQueueLength;
    // Images queued before the last adjustment still have the old brightness. Waiting for two
    // queue lengths beyond the last processed number keeps them out of the mean.
    ASSERT_TRUE(WaitFor([&] { return !TheTestStep().Seen().empty() && TheTestStep().Seen().back() >= after; }));
    const double mean = cv::mean(TheTestStep().LastImage())[0];
    EXPECT_GE(mean, 127 - AutoExposure::Tolerance - 1);
    EXPECT_LE(mean, 127 + AutoExposure::Tolerance + 1);
}

} // namespace

namespace
{

// The switch is set directly, without AutoExposure::Start. The gain moving from 10 to the start
// gain therefore shows that starting the camera began the search.
TEST_F(ExposureFixture, AStartWithTheSwitchOnBeginsASearch)
{
    UseSmallVirtualCamera();
    camera.gain.SetLimits(0, 1000);
    camera.gain.SetUnchecked(10);
    camera.useAutoExposure.value = true;
    Camera::Instance().Start();
    EXPECT_EQ(camera.gain.Value(), AutoExposure::StartGain) << "the search's gain";
    EXPECT_EQ(AutoExposure::Instance().GetSteps(), 0);
}

} // namespace

namespace
{

// The fixed seed makes the noise the same on each run. Both images are evaluated without a Step
// between them, so only the conversion to grey could make the peaks differ.
TEST_F(ExposureFixture, AColourImageIsMeasuredByItsGreyValues)
{
    cv::Mat colour(600, 800, CV_8UC3);
    cv::RNG random(3);
    random.fill(colour, cv::RNG::NORMAL, cv::Scalar(90, 140, 60), cv::Scalar(20, 20, 20));
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    AutoExposure& exposure = AutoExposure::Instance();
    exposure.Start();
    ASSERT_TRUE(exposure.Evaluate(grey));
    const int greyPeak = exposure.GetPeak();
    ASSERT_TRUE(exposure.Evaluate(colour));
    EXPECT_EQ(exposure.GetPeak(), greyPeak);
    // The weights give 10.26 + 82.18 + 17.94 = 110.38 for blue, green and red. The wide margin is
    // needed because the noise can move the highest bin away from the mean.
    EXPECT_NEAR(greyPeak, 0.114 * 90 + 0.587 * 140 + 0.299 * 60, 12);
}

} // namespace
