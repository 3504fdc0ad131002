// The lens and its autofocus: positions go to the lens bus as one byte, a device without
// a lens keeps its focus fixed, the measuring region, the hill-climb decisions, the limits
// of the lens range, a search without a maximum, and autofocus on the camera stand-in's
// focus model through the process thread.

#include "CameraFixture.h"

#include "acquisition/FocusControl.h"
#include "acquisition/RunningFlag.h"
#include "platform/pkr/PKRSimulation.h"
#include "support/FakeLensBus.h"

#include <opencv2/imgproc.hpp>

namespace
{

constexpr unsigned BrevantR9Type = 17; // a device kind with a motorised lens
constexpr int FramesWhole = 3;         // images skipped between evaluations, method 1

class FocusFixture : public CameraFixture
{
  protected:
    // The lens bus is replaced before anything makes the focus control.
    explicit FocusFixture(bool withLens = true)
    {
        if (withLens)
            PKR::Simulation::SetHardwareType(BrevantR9Type);
    }

    // A picture whose share of edge pixels grows as `cell` gets smaller.
    static cv::Mat Checkerboard(int width, int height, int cell)
    {
        cv::Mat image(height, width, CV_8UC3);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                image.at<cv::Vec3b>(y, x) =
                    ((x / cell + y / cell) & 1) ? cv::Vec3b(230, 230, 230) : cv::Vec3b(20, 20, 20);
        return image;
    }

    // Runs one evaluation: the skipped images and the evaluated one.
    static bool Evaluate(FocusControl& focus, const cv::Mat& picture, int skipped = FramesWhole)
    {
        bool done = false;
        for (int i = 0; i <= skipped; ++i)
        {
            cv::Mat image = picture.clone();
            done = focus.AutofocusStep(image);
        }
        return done;
    }

    FakeLensBus lens;
};

TEST_F(FocusFixture, APositionIsSentAsItsLowEightBits)
{
    FocusControl& focus = FocusControl::Instance();
    EXPECT_TRUE(lens.Written().empty()) << "made, not yet used";
    focus.Probe();
    ASSERT_EQ(lens.Written(), std::vector<uint8_t>{100}) << "the configured focus goes to the lens at first use";

    EXPECT_TRUE(focus.SetLensPosition(300));
    EXPECT_EQ(lens.Written().back(), 44);

    lens.failing = true;
    EXPECT_FALSE(focus.SetLensPosition(120));
    EXPECT_FALSE(focus.IsLensOk());
}

TEST_F(FocusFixture, CameraSetFocusDrivesTheLensOnOlderLibraries)
{
    Lentix::Simulation::SetLibraryVersion(1, 6, 9, 0);
    Camera& controller = Camera::Instance();
    controller.SetFocus(150, true);
    EXPECT_EQ(lens.Written().back(), 150);
    EXPECT_EQ(camera.focus.Value(), 150);
}

struct FixedFocusCase
{
    const char* name;
    bool brevant;
    bool busFails;
};

class FixedFocusFixture : public FocusFixture, public ::testing::WithParamInterface<FixedFocusCase>
{
  protected:
    FixedFocusFixture() : FocusFixture(GetParam().brevant) { lens.failing = GetParam().busFails; }
};

TEST_P(FixedFocusFixture, WithoutAWritableLensTheFocusRangeShrinksToOne)
{
    FocusControl::Instance().Probe();
    EXPECT_EQ(camera.focus.Value(), 1);
    EXPECT_EQ(camera.focus.Min(), 1);
    EXPECT_EQ(camera.focus.Max(), 1);

    // The camera's setter then leaves focus and lens alone.
    const size_t writes = lens.Written().size();
    Camera::Instance().SetFocus(120, true);
    EXPECT_EQ(camera.focus.Value(), 1);
    EXPECT_EQ(lens.Written().size(), writes);
}

INSTANTIATE_TEST_SUITE_P(Devices, FixedFocusFixture,
                         ::testing::Values(FixedFocusCase{"OtherDeviceKind", false, false},
                                           FixedFocusCase{"LensThatDoesNotAnswer", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RegionCase
{
    int method;
    cv::Rect region;
};

class RegionFixture : public FocusFixture, public ::testing::WithParamInterface<RegionCase>
{
};

TEST_P(RegionFixture, TheMeasuringRegionIsDrawnInCyanWithAShadow)
{
    const RegionCase& c = GetParam();
    EXPECT_EQ(FocusControl::Region(c.method, 800, 600), c.region);

    FocusControl& focus = FocusControl::Instance();
    focus.StartAutoFocus(100, c.method);
    cv::Mat image(600, 800, CV_8UC3, cv::Scalar::all(128));
    EXPECT_FALSE(focus.AutofocusStep(image));
    const cv::Rect& r = c.region;
    EXPECT_EQ(image.at<cv::Vec3b>(r.y + r.height / 2, r.x), cv::Vec3b(255, 255, 0));
    if (r.x > 0)
        EXPECT_EQ(image.at<cv::Vec3b>(r.y + r.height / 2, r.x + 3), cv::Vec3b(0, 0, 0)) << "the shadow";
    EXPECT_EQ(image.at<cv::Vec3b>(r.y + r.height / 2, r.x + r.width / 2), cv::Vec3b(128, 128, 128));
}

INSTANTIATE_TEST_SUITE_P(Methods, RegionFixture,
                         ::testing::Values(RegionCase{1, {0, 0, 800, 600}}, RegionCase{2, {320, 240, 160, 120}},
                                           RegionCase{3, {352, 264, 88, 66}}));

TEST_F(FocusFixture, TwoDropsInARowHalveTheStepAndReverse)
{
    FocusControl& focus = FocusControl::Instance();
    focus.StartAutoFocus(100, 2);
    EXPECT_EQ(focus.NextStep(true, 5.0), 15);
    EXPECT_EQ(focus.NextStep(true, 4.9), 15) << "one drop";
    EXPECT_EQ(focus.NextStep(true, 4.8), 7) << "the second drop in a row";
    EXPECT_EQ(focus.GetDirection(), -1);

    focus.StartAutoFocus(100, 2);
    EXPECT_EQ(focus.NextStep(true, 5.0), 15);
    EXPECT_EQ(focus.NextStep(true, 4.9), 15);
    EXPECT_EQ(focus.NextStep(true, 5.0), 15) << "a rise in between resets the drops";
    EXPECT_EQ(focus.NextStep(true, 4.9), 15);
    EXPECT_EQ(focus.GetDirection(), 1);
    EXPECT_EQ(focus.NextStep(true, 4.96), 15) << "a drop of 0.05 or less does not count";
    EXPECT_EQ(focus.GetDirection(), 1);
}

TEST_F(FocusFixture, AtTheUpperLimitThePositionIsClampedAndTheNextEvaluationReverses)
{
    FocusControl& focus = FocusControl::Instance();
    ASSERT_EQ(camera.focus.Max(), 240);
    focus.StartAutoFocus(225, 1);
    // Sharper and sharper pictures: the climb goes on upwards.
    EXPECT_FALSE(Evaluate(focus, Checkerboard(320, 240, 16)));
    EXPECT_EQ(focus.GetPosition(), 240);
    EXPECT_FALSE(Evaluate(focus, Checkerboard(320, 240, 8)));
    EXPECT_EQ(focus.GetPosition(), 240) << "clamped to the limit";
    EXPECT_FALSE(Evaluate(focus, Checkerboard(320, 240, 4)));
    EXPECT_EQ(focus.GetPosition(), 225) << "reversed at the limit";
    EXPECT_EQ(focus.GetStep(), 15) << "without halving the step";
    EXPECT_EQ(lens.Written().back(), 225);
}

TEST_F(FocusFixture, ASearchWithoutAnyEdgesGivesUpAtTheConfiguredFocus)
{
    FocusControl& focus = FocusControl::Instance();
    camera.focus.SetUnchecked(90);
    focus.StartAutoFocus(60, 1);
    const cv::Mat blank(240, 320, CV_8UC3, cv::Scalar::all(100));
    int evaluations = 0;
    while (!Evaluate(focus, blank) && evaluations < 100)
        ++evaluations;
    EXPECT_EQ(evaluations, FocusControl::MaxAttempts + 1) << "the 52nd evaluation ends it";
    EXPECT_TRUE(focus.IsDone());
    EXPECT_FALSE(focus.IsFound());
    EXPECT_EQ(focus.GetPosition(), 90);
    EXPECT_EQ(lens.Written().back(), 90);
    EXPECT_EQ(CountLogExact("No focus found!", LogType::Warning), 1);
}

// --- on the process thread -------------------------------------------------------------------------

class FocusRunFixture : public FocusFixture
{
  protected:
    static constexpr int FrameRate = 100;

    // The virtual camera on a textured grey picture (fine detail that blurs away).
    void UseTexturedVirtualCamera()
    {
        const std::string folder = imageRoot + "/texture";
        std::filesystem::create_directories(folder);
        cv::Mat picture(240, 320, CV_8UC1);
        cv::RNG random(7);
        for (int y = 0; y < picture.rows; y += 4)
            for (int x = 0; x < picture.cols; x += 4)
                picture(cv::Rect(x, y, 4, 4)).setTo(random.uniform(0, 2) ? 220 : 30);
        cv::imwrite(folder + "/texture.png", picture);
        UseVirtualCamera("texture");
        // A steady rate, so that no more images wait in the camera's queue than the search
        // skips after moving the lens (a busy machine would otherwise judge old images).
        Lentix::Simulation::SetFrameRate(FrameRate);
    }

    // Starts a search as the camera page does and waits for the process thread to end it.
    bool RunAutofocus(int start, int method, std::chrono::milliseconds timeout = 20s)
    {
        FocusControl::Instance().StartAutoFocus(start, method);
        RunningFlag::Set(camera.useAutoFocus, true);
        return WaitFor([&] { return !RunningFlag::IsSet(camera.useAutoFocus); }, timeout);
    }
};

TEST_F(FocusRunFixture, ALensThatCannotBeWrittenEndsTheSearchAtTheFirstImage)
{
    LensBus::Use(nullptr); // the device's bus: the sandbox has no bus device
    UseTexturedVirtualCamera();
    Camera& controller = Camera::Instance();
    controller.Start();
    ASSERT_TRUE(WaitProcessed(1));
    ASSERT_TRUE(RunAutofocus(100, 1, 5s));
    EXPECT_FALSE(FocusControl::Instance().IsLensOk());
    EXPECT_TRUE(FocusControl::Instance().IsDone());
}

TEST_F(FocusRunFixture, AutofocusFindsTheBestPositionOfTheCameraStandIn)
{
    constexpr int Best = 150;
    lens.driveSimulatedLens = true;
    Lentix::Simulation::SetFocusModel(true, Best);
    UseTexturedVirtualCamera();
    Camera& controller = Camera::Instance();
    controller.Start();
    ASSERT_TRUE(WaitProcessed(1));

    ASSERT_TRUE(RunAutofocus(80, 1));
    FocusControl& focus = FocusControl::Instance();
    EXPECT_TRUE(focus.IsFound());
    EXPECT_NEAR(focus.GetPosition(), Best, 8) << "written: " << lens.Written().size();
    EXPECT_EQ(Lentix::Simulation::GetLensPosition(), focus.GetPosition());
}

} // namespace
