// The camera value setters and getters: the gamma table and the values it refuses, values
// recorded in the change history, exposure, gain and colour gains that change the images
// of the camera stand-in, options that reach only an open sensor, the getters' answers
// when the sensor is not there, and an AOI read whole while it is aligned elsewhere.

#include "CameraFixture.h"

#include "platform/pkr/PKRSimulation.h"

#include <opencv2/imgproc.hpp>

#include <atomic>
#include <thread>

namespace
{

constexpr unsigned OstrelK4Type = 8; // a smart camera: colour sensors deliver colour images

// NextMean reads the images seen by the test step, so StartSensor, which puts that step in place,
// has to run before it.
class ValuesFixture : public CameraFixture
{
  protected:
    // The mean of each channel of the images processed from now on.
    cv::Scalar NextMean()
    {
        // Past the images the library and the queue hold already.
        const uint32_t after = Camera::Instance().GetLastProcessedImage() + 2 * Camera::DefaultQueueLength;
        // An image that arrives right after a setter returns may still carry the old value, so the
        // wait is for a number two queue lengths ahead. The check for an empty list comes first,
        // as back() needs at least one element.
        EXPECT_TRUE(WaitFor([&] { return !TheTestStep().Seen().empty() && TheTestStep().Seen().back() >= after; }));
        return cv::mean(TheTestStep().LastImage());
    }

    // The sensor, grabbing flat-field images.
    Camera& StartSensor(int type, int grey)
    {
        // The sensor is chosen ahead of Instance(), which probes it during construction, and the
        // test step is in place before Start so that it sees the images.
        Lentix::Simulation::SetLocalSensor(type);
        Lentix::Simulation::SetFlatField(grey);
        Lentix::Simulation::SetFrameRate(300);
        Camera& controller = Camera::Instance();
        UseTestStep();
        controller.Start();
        EXPECT_TRUE(WaitProcessed(2));
        return controller;
    }

    // The whole 640 x 480 picture or a small area of it, aligned as the pages do.
    void AlignWideOrNarrow(bool wide)
    {
        // The edges are inclusive: 0 to 639 is 640 columns, 64 to 127 is 64. They are written one
        // after another, so for a moment the settings hold a mixture such as left 64 with right
        // 639; AlignAoi comes last, when all four belong together.
        camera.aoiLeft.SetUnchecked(wide ? 0 : 64);
        camera.aoiRight.SetUnchecked(wide ? 639 : 127);
        camera.aoiTop.SetUnchecked(wide ? 0 : 32);
        camera.aoiBottom.SetUnchecked(wide ? 479 : 95);
        Camera::Instance().AlignAoi();
    }

    // Lets a test tell a change that was recorded from one that was merely applied to the sensor.
    size_t Records(const std::string& name)
    {
        size_t count = 0;
        for (const ChangeRecord& record : settings.changeHistory.GetRecords())
            count += record.name == name;
        return count;
    }
};

// A value v gives the exponent 100 / v, so 100 leaves all 256 entries as they are and 200 takes
// the square root. Results are rounded to the nearest integer: 127.75 becomes 128, and for 10 the
// result 50.497 becomes 50.
TEST_F(ValuesFixture, TheGammaTableFollowsTheExponentAndRefusesValuesOutsideItsRange)
{
    Camera& controller = Camera::Instance();
    controller.SetGamma(100, false);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(controller.GetGamma(i), i);

    controller.SetGamma(200, true);
    EXPECT_EQ(controller.GetGamma(64), 128); // 255 * (64 / 255)^0.5 = 127.75
    EXPECT_EQ(controller.GetGamma(10), 50);
    EXPECT_EQ(controller.GetGamma(255), 255);
    EXPECT_EQ(camera.gamma.Value(), 200);
    EXPECT_EQ(Records("gamma"), 1u);

    // Values from both sides of the range; a refused one must leave the table, the setting and the
    // history as they were.
    for (int refused : {0, -5, 401})
    {
        controller.SetGamma(refused, true);
        EXPECT_EQ(controller.GetGamma(64), 128) << refused;
        EXPECT_EQ(camera.gamma.Value(), 200) << refused;
    }
    EXPECT_EQ(Records("gamma"), 1u);
}

// On a flat field the mean follows the values directly: raising the exposure from 1000 to 2000
// doubles 50 to 100, and a gain of 128 adds half of that to reach 150. The last argument of the
// setters decides whether the change is also stored and recorded; the sensor gets the value either
// way.
TEST_F(ValuesFixture, ExposureAndGainChangeTheBrightnessOfTheSensorsImages)
{
    Camera& controller = StartSensor(LX_CAMERA_MT9V032M, 50);
    EXPECT_NEAR(NextMean()[0], 50, 2);

    EXPECT_EQ(controller.SetExposureTime(2000, true), LX_OK);
    EXPECT_EQ(camera.exposure.Value(), 2000);
    EXPECT_EQ(Records("exposure"), 1u);
    int exposure = 0;
    EXPECT_TRUE(controller.GetExposureTime(exposure));
    EXPECT_EQ(exposure, 2000);
    EXPECT_NEAR(NextMean()[0], 100, 3);

    controller.SetGain(128, false);
    EXPECT_NEAR(NextMean()[0], 150, 3);
    EXPECT_EQ(camera.gain.Value(), 0) << "not recorded, not stored";
    int gain = 0;
    // The answer comes from the open sensor, so it is 128 while the setting still says 0.
    EXPECT_TRUE(controller.GetGain(gain));
    EXPECT_EQ(gain, 128);
}

// 256 is a gain of one, so 512, 256 and 128 raise red, keep green and lower blue. The channels are
// in OpenCV's usual order of blue, green, red, hence index 0 for blue and 2 for red.
TEST_F(ValuesFixture, ColourGainsChangeTheChannels)
{
    PKR::Simulation::SetHardwareType(OstrelK4Type);
    Camera& controller = StartSensor(LX_CAMERA_EV2S02M, 100);
    ASSERT_TRUE(controller.IsColorOutput());
    const cv::Scalar neutral = NextMean();
    EXPECT_NEAR(neutral[0], neutral[2], 2);

    controller.SetGainRGB(512, 256, 128, true);
    const cv::Scalar tinted = NextMean();
    EXPECT_GT(tinted[2], neutral[2] + 30) << "red";
    EXPECT_NEAR(tinted[1], neutral[1], 2) << "green";
    EXPECT_LT(tinted[0], neutral[0] - 15) << "blue";
    EXPECT_EQ(camera.gainRed.Value(), 512);
    EXPECT_EQ(camera.gainBlue.Value(), 128);
    EXPECT_EQ(Records("gainRed") + Records("gainBlue"), 2u);
}

// LX_OK from SetExposureTime does not prove that an exposure was set: the virtual camera accepts
// the call and the setting stays at 1000. Nothing reaches the history, although each setter is
// asked to record.
TEST_F(ValuesFixture, TheVirtualCameraHasNoExposureGainOrColourGains)
{
    MakeImages("colour", 1, 64, 48, true);
    UseVirtualCamera("colour");
    Camera& controller = Camera::Instance();
    controller.Start();
    ASSERT_TRUE(WaitProcessed(1));
    EXPECT_EQ(controller.SetExposureTime(5000, true), LX_OK);
    controller.SetGain(300, true);
    controller.SetGainRGB(100, 200, 300, true);
    controller.SetBlackLevel(10, true);
    EXPECT_EQ(camera.exposure.Value(), 1000);
    EXPECT_EQ(camera.gain.Value(), 0);
    EXPECT_TRUE(settings.changeHistory.GetRecords().empty());
}

TEST_F(ValuesFixture, WithoutACameraTheGettersAnswerZeroAndFalse)
{
    Camera& controller = Camera::Instance(); // no sensor found
    ASSERT_FALSE(controller.IsInstalled());
    // The outputs start at -1, so that a zero shows the getter wrote to them even though it
    // returned false.
    int value = -1, red = -1, green = -1, blue = -1, minimum = -1, maximum = -1;
    EXPECT_FALSE(controller.GetExposureTime(value));
    EXPECT_EQ(value, 0);
    EXPECT_FALSE(controller.GetGain(value));
    EXPECT_EQ(value, 0);
    EXPECT_FALSE(controller.GetGainRGB(red, green, blue, minimum, maximum));
    EXPECT_EQ(red + green + blue + minimum + maximum, 0);
}

// False does not mean that there is no value: the getters still fill their outputs from the
// settings, and the result tells the caller that the sensor itself did not answer.
TEST_F(ValuesFixture, AStoppedCameraAnswersFromTheSettings)
{
    Lentix::Simulation::SetLocalSensor(LX_CAMERA_EV2S02M);
    Camera& controller = Camera::Instance();
    ASSERT_TRUE(controller.IsInstalled());
    ASSERT_FALSE(controller.IsOpen());
    camera.exposure.SetUnchecked(1234);
    camera.gainRed.SetUnchecked(300);
    int value = 0, red = 0, green = 0, blue = 0, minimum = -1, maximum = 0;
    EXPECT_FALSE(controller.GetExposureTime(value));
    EXPECT_EQ(value, 1234);
    EXPECT_FALSE(controller.GetGainRGB(red, green, blue, minimum, maximum));
    EXPECT_EQ(red, 300);
    EXPECT_EQ(minimum, 0);
    EXPECT_EQ(maximum, camera.gainRed.Max());
}

TEST_F(ValuesFixture, AnOpenImxSensorReportsUnityColourGains)
{
    Lentix::Simulation::SetLocalSensor(LX_CAMERA_IMX568);
    Camera& controller = Camera::Instance();
    // Bottom 63 leaves at most 64 lines, which keeps the images of this sensor small.
    camera.aoiBottom.SetUnchecked(63);
    controller.AlignAoi();
    controller.Start();
    ASSERT_TRUE(controller.IsOpen());
    int red = 0, green = 0, blue = 0, minimum = -1, maximum = 0;
    EXPECT_TRUE(controller.GetGainRGB(red, green, blue, minimum, maximum));
    EXPECT_EQ(red, 256);
    EXPECT_EQ(green, 256);
    EXPECT_EQ(blue, 256);
    EXPECT_EQ(minimum, 0);
    EXPECT_EQ(maximum, 1023);
}

// The mirror is set with recording and the test pattern without, so both reach the sensor but only
// the mirror's setting follows.
TEST_F(ValuesFixture, MirrorAndTestPatternReachAnOpenSensorWithinTheirRange)
{
    Camera& controller = StartSensor(LX_CAMERA_EV2S02MB, 80);
    controller.SetMirror(1, true);
    controller.SetTestPattern(2, false);
    int mirror = 0, pattern = 0;
    ASSERT_TRUE(Lentix::Simulation::GetOption("Mirror", mirror));
    ASSERT_TRUE(Lentix::Simulation::GetOption("ImageMode", pattern));
    EXPECT_EQ(mirror, 1);
    EXPECT_EQ(pattern, 2);
    EXPECT_EQ(camera.mirror.Value(), 1);
    EXPECT_EQ(camera.testPattern.Value(), 0) << "not recorded, not stored";

    // An empty range: nothing, not even with the change recorded.
    camera.mirror.SetLimits(0, 0);
    controller.SetMirror(1, true);
    EXPECT_EQ(camera.mirror.Value(), 0);
    ASSERT_TRUE(Lentix::Simulation::GetOption("Mirror", mirror));
    EXPECT_EQ(mirror, 1);
    // The single record is that of the first call; the second one added nothing.
    EXPECT_EQ(Records("mirror"), 1u);
}

struct SensorCase
{
    int type;
    // This is the input, stored in lineScanActivated; the two flags after it are the expected
    // answers.
    bool lineMode;
    bool dualLine;
    bool encoder;
};

class SensorKindFixture : public ValuesFixture, public ::testing::WithParamInterface<SensorCase>
{
};

// The trigger depends on the sensor and for some on the mode: LINCE5M uses the encoder with line
// scan on and not with it off, while EV2S02MB does not use it even with line scan on.
TEST_P(SensorKindFixture, LineSensorsAreTriggeredThroughTheBox)
{
    const SensorCase& c = GetParam();
    Lentix::Simulation::SetLocalSensor(c.type);
    camera.lineScanActivated.value = c.lineMode;
    Camera& controller = Camera::Instance();
    EXPECT_EQ(controller.IsDualLineSensor(), c.dualLine);
    EXPECT_EQ(controller.UsesEncoderTrigger(), c.encoder);
}

INSTANTIATE_TEST_SUITE_P(Sensors, SensorKindFixture,
                         ::testing::Values(SensorCase{LX_CAMERA_DR4K7, false, false, true},
                                           SensorCase{LX_CAMERA_DR2X2K7, false, true, true},
                                           SensorCase{LX_CAMERA_GL7004, false, false, false},
                                           SensorCase{LX_CAMERA_LINCE5M, true, false, true},
                                           SensorCase{LX_CAMERA_LINCE5M, false, false, false},
                                           SensorCase{LX_CAMERA_EV2S02MB, true, false, false}));

// SetMonochrome returns the bits per pixel of the new output, 8 for one channel or 24 for three,
// and does so on a camera that has not been started.
TEST_F(ValuesFixture, MonochromeOutputOfAColourSensorTakesEightBits)
{
    PKR::Simulation::SetHardwareType(OstrelK4Type);
    Lentix::Simulation::SetLocalSensor(LX_CAMERA_EV2S02M);
    Camera& controller = Camera::Instance();
    EXPECT_EQ(controller.SetMonochrome(true), 8);
    EXPECT_FALSE(controller.IsColorOutput());
    EXPECT_EQ(controller.SetMonochrome(false), 24);
    EXPECT_TRUE(controller.IsColorOutput());
}

// Each read must return one of the two areas in full; a rectangle with edges of both counts as
// mixed. The areas are compared by their exact edges, so the alignment has to leave both
// unchanged.
TEST_F(ValuesFixture, TheAoiIsReadWholeWhileItIsAlignedOnAnotherThread)
{
    MakeImages("vga", 1, 640, 480);
    UseVirtualCamera("vga");
    Camera& controller = Camera::Instance();
    std::atomic<bool> done{false};
    std::thread aligner(
        [&]
        {
            for (int i = 0; i < 2000; ++i)
            {
                AlignWideOrNarrow((i & 1) != 0);
            }
            done = true;
        });
    int mixed = 0;
    while (!done)
    {
        int left = 0, right = 0, top = 0, bottom = 0;
        controller.GetAoi(left, right, top, bottom);
        const bool wide = left == 0 && right == 639 && top == 0 && bottom == 479;
        const bool narrow = left == 64 && right == 127 && top == 32 && bottom == 95;
        const bool initial = left == 0 && right == 639 && top == 0 && bottom == 479;
        mixed += !(wide || narrow || initial);
    }
    aligner.join();
    EXPECT_EQ(mixed, 0);
}

// The same two areas are checked where the library receives them: a start that picked up the edges
// one by one while the aligner is at work could program a mixture.
TEST_F(ValuesFixture, AStartProgramsTheFourEdgesOfOneAlignment)
{
    MakeImages("vga", 1, 640, 480);
    UseVirtualCamera("vga");
    Camera& controller = Camera::Instance();
    Lentix::Simulation::RecordCalls(true);
    std::atomic<bool> done{false};
    std::thread aligner(
        [&]
        {
            // Keeps switching until the fifty starts are over, so that any of them can meet an
            // alignment in progress.
            for (unsigned i = 0; !done; ++i)
            {
                AlignWideOrNarrow((i & 1) != 0);
            }
        });
    for (int i = 0; i < 50; ++i)
    {
        controller.Start();
        controller.Stop();
    }
    done = true;
    aligner.join();
    int programmed = 0;
    for (const std::string& call : Lentix::Simulation::GetCallLog())
    {
        if (call.rfind("LX_set_aoi(", 0) != 0)
            continue;
        ++programmed;
        // The library call lists left, top, right, bottom, unlike GetAoi with left, right, top,
        // bottom. The comma after the last edge keeps 479 from matching the beginning of a longer
        // number.
        const bool wide = call.rfind("LX_set_aoi(0, 0, 639, 479,", 0) == 0;
        const bool narrow = call.rfind("LX_set_aoi(64, 32, 127, 95,", 0) == 0;
        EXPECT_TRUE(wide || narrow) << call;
    }
    // At least one call for each of the 50 starts; without this check an empty call log would
    // pass.
    EXPECT_GE(programmed, 50);
}

// Asking for the range while another thread sets the exposure must not bring the older exposure
// back. Whether the two calls overlap is up to the scheduler, hence the many rounds.
TEST_F(ValuesFixture, TheExposureRangeProbeKeepsAnExposureWrittenMeanwhile)
{
    Camera& controller = StartSensor(LX_CAMERA_MT9V032M, 50);
    int wrong = 0;
    for (int round = 0; round < 200; ++round)
    {
        // Each round has its own value, so a write undone in round 5 would read 3004 instead of
        // 3005 and cannot pass for the right one.
        const int wanted = 3000 + round;
        // A starting gate: both threads count themselves in and spin until the other has arrived,
        // so that the two calls begin as close together as possible.
        std::atomic<int> ready{0};
        std::thread probe(
            [&]
            {
                ++ready;
                while (ready < 2)
                    ;
                int current = 0, minimum = 0, maximum = 0;
                EXPECT_TRUE(controller.GetExposureRange(current, minimum, maximum));
            });
        ++ready;
        while (ready < 2)
            ;
        controller.SetExposureTime(wanted, false); // an automatic-exposure step
        // Joined before the exposure is read, so that nothing the probe does can come after the
        // check.
        probe.join();
        int exposure = 0;
        EXPECT_TRUE(controller.GetExposureTime(exposure));
        wrong += exposure != wanted;
    }
    EXPECT_EQ(wrong, 0) << "exposures undone by the probe";
}

// An image that holds both 64 and 128 was mapped while the table was being exchanged. The sum of
// both counts must cover the whole image, which also catches a pixel with any other value.
TEST_F(ValuesFixture, AGammaChangeMapsEachImageWithOneTableWhole)
{
    MakeImages("flat", 2, 640, 480);
    UseVirtualCamera("flat");
    Lentix::Simulation::SetFlatField(64);
    Lentix::Simulation::SetFrameRate(1000);
    camera.useGamma.value = true;
    Camera& controller = Camera::Instance();
    controller.SetGamma(100, false);
    controller.Start();
    ASSERT_TRUE(WaitProcessed(2));
    std::atomic<bool> done{false};
    std::thread changer(
        [&]
        {
            for (unsigned i = 0; !done; ++i)
                controller.SetGamma((i & 1) != 0 ? 200 : 100, false);
        });
    // 64 stays 64 with gamma 1.00 and becomes 128 with 2.00.
    int halves = 0;
    int looked = 0;
    for (int round = 0; round < 40; ++round)
    {
        // Waits for as many new images as the default ring holds, so that a round does not look at
        // the images of the round before.
        const uint32_t after = controller.GetLastProcessedImage() + Camera::DefaultRingSize;
        ASSERT_TRUE(WaitFor([&] { return controller.GetLastProcessedImage() >= after; }));
        for (int i = 0; i < controller.GetGoodImageCount(); ++i)
        {
            cv::Mat image;
            // An index may have no image to give; it is skipped and not counted as looked at.
            if (!controller.GetGoodImage(i, image))
                continue;
            ++looked;
            const int old = cv::countNonZero(image == 64);
            const int changed = cv::countNonZero(image == 128);
            halves += old != 0 && changed != 0;
            EXPECT_EQ(old + changed, static_cast<int>(image.total()));
        }
    }
    done = true;
    changer.join();
    // If no image had been examined, zero halves would prove nothing.
    EXPECT_GT(looked, 0);
    EXPECT_EQ(halves, 0) << "images mapped with half of each table";
}

} // namespace
