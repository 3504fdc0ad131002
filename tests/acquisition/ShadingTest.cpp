// Shading calibration: coefficients from the column means of a flat-field band, bands that
// do not lie in the image, sensors without shading, clearing the coefficients of a
// stopped camera, and a calibration that flattens the vignetting of the camera stand-in.

#include "CameraFixture.h"
#include "support/ImageMeasures.h"

#include <algorithm>

namespace
{

struct CoefficientCase
{
    const char* name;
    std::vector<uint8_t> columns; // the column values of a band
    std::vector<uint16_t> coefficients;
};

class CoefficientFixture : public ::testing::TestWithParam<CoefficientCase>
{
};

// All four rows of the band are alike, so the mean of a column is exactly its value from the case
// and the expected coefficients can be worked out by hand.
TEST_P(CoefficientFixture, TheBrightestColumnIsTheReference)
{
    const CoefficientCase& c = GetParam();
    cv::Mat band(4, static_cast<int>(c.columns.size()), CV_8UC1);
    for (int y = 0; y < band.rows; ++y)
        for (int x = 0; x < band.cols; ++x)
            band.at<uint8_t>(y, x) = c.columns[x];
    // The band runs from the first row up to, but not including, the end row, so 0 and band.rows
    // cover the whole image.
    EXPECT_EQ(Camera::ShadingCoefficients(band, 0, band.rows), c.coefficients);
}

// A coefficient is 256 times the brightest mean divided by the column's own mean, so 256 leaves a
// column unchanged. 200 / 100 gives 512. 200 / 40 would give 1280 and is held at 1023. A black
// column has no quotient at all and also gets 1023. With 255 as the reference, 254 gives 257.008,
// stored as 257, and 3 would give 21760, again held at 1023.
INSTANTIATE_TEST_SUITE_P(Bands, CoefficientFixture,
                         ::testing::Values(CoefficientCase{"HalfAsBright", {200, 100}, {256, 512}},
                                           CoefficientCase{"FarTooDarkIsLimited", {200, 40}, {256, 1023}},
                                           CoefficientCase{"BlackIsLimited", {0, 90}, {1023, 256}},
                                           CoefficientCase{"Rounded", {255, 254, 3}, {256, 257, 1023}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two columns of three channels give six coefficients, interleaved like the pixels. The reference
// is the brightest value over all channels, not one per channel: 200 gives 256, 100 gives 512, and
// 50 would give 1024, one above the limit of 1023.
TEST(ShadingCoefficients, ColourImagesHaveOneCoefficientPerValue)
{
    const cv::Mat band(2, 2, CV_8UC3, cv::Scalar(200, 100, 50));
    EXPECT_EQ(Camera::ShadingCoefficients(band, 0, 2), (std::vector<uint16_t>{256, 512, 1023, 256, 512, 1023}));
}

class ShadingFixture : public CameraFixture
{
  protected:
    // Puts a known image in place of a grabbed one, so the calculation can be tested without
    // starting the camera.
    void SetLive(const cv::Mat& image) { Camera::Instance().SetLiveImage(image); }
};

TEST_F(ShadingFixture, ABandOutsideTheImageIsRefused)
{
    Lentix::Simulation::SetLocalSensor(LX_CAMERA_GL7004);
    Camera& controller = Camera::Instance();
    SetLive(cv::Mat(10, 8, CV_8UC1, cv::Scalar(100)));
    // For an image of 10 rows: a negative start, an empty band, a reversed band, an end one past
    // the last row, and a start already behind the last row.
    const std::pair<int, int> bands[] = {{-1, 5}, {5, 5}, {6, 5}, {0, 11}, {10, 12}};
    for (const auto& [first, end] : bands)
    {
        // The vector starts with an entry, so the check below shows that a refused call empties it
        // instead of leaving old coefficients behind.
        std::vector<uint16_t> coefficients{1};
        EXPECT_FALSE(controller.CalculateShading(first, end, &coefficients)) << first << ".." << end;
        EXPECT_TRUE(coefficients.empty());
    }
    EXPECT_EQ(CountLogExact("Error writing shading coefficients!", LogType::Error), 5);
    // The end may equal the number of rows, so 0..10 is the largest valid band here; the
    // coefficient argument may be left out.
    EXPECT_TRUE(controller.CalculateShading(0, 10));
}

TEST_F(ShadingFixture, AnotherSensorComputesButWritesNothing)
{
    UseSmallVirtualCamera();
    Camera& controller = Camera::Instance();
    SetLive(cv::Mat(10, 2, CV_8UC1, cv::Scalar(100)));
    std::vector<uint16_t> coefficients;
    // The result tells whether the coefficients were written, not whether they were computed: the
    // call fails, yet the uniform image still yields 256 for both columns.
    EXPECT_FALSE(controller.CalculateShading(0, 10, &coefficients));
    EXPECT_EQ(coefficients, (std::vector<uint16_t>{256, 256}));
    EXPECT_EQ(CountLogExact("Error writing shading coefficients!", LogType::Error), 1);
    EXPECT_FALSE(controller.ClearShading());
    EXPECT_EQ(CountLog("Shading coefficients cleared"), 0);
}

TEST_F(ShadingFixture, ClearingOnAStoppedCameraInstallsItForTheOptions)
{
    Lentix::Simulation::SetLocalSensor(LX_CAMERA_GL7004);
    Camera& controller = Camera::Instance();
    // Precondition of the test: with the camera closed, ClearShading has to install the driver
    // itself before it can set an option.
    ASSERT_FALSE(controller.IsOpen());
    Lentix::Simulation::RecordCalls(true);
    EXPECT_TRUE(controller.ClearShading());
    const std::vector<std::string> calls = Lentix::Simulation::GetCallLog();
    std::vector<std::string> relevant;
    // rfind with position 0 matches only at the start of the text, so this keeps the install,
    // option and uninstall calls and drops the others.
    for (const std::string& call : calls)
        if (call.rfind("LX_install", 0) == 0 || call.rfind("LX_set_special_option", 0) == 0 ||
            call.rfind("LX_uninstall", 0) == 0)
            relevant.push_back(call);
    // One install, four options and one uninstall make six. The check must stop the test, since
    // the iterator arithmetic below would leave a shorter vector.
    ASSERT_GE(relevant.size(), 6u) << AllLogText();
    EXPECT_EQ(relevant.front().rfind("LX_install_camera", 0), 0u);
    // The four calls just before the closing uninstall; their order counts, with the save coming
    // after the coefficients and the table are set to 0.
    const std::vector<std::string> options(relevant.end() - 5, relevant.end() - 1);
    EXPECT_EQ(options, (std::vector<std::string>{"LX_set_special_option(OffsetCoeff, 0)",
                                                 "LX_set_special_option(GainCoeff, 0)", "LX_set_special_option(LUT, 0)",
                                                 "LX_set_special_option(SaveShadingCoeff, 0)"}));
    EXPECT_EQ(relevant.back(), "LX_uninstall_camera()");
    EXPECT_FALSE(Lentix::Simulation::IsInstalled());
    EXPECT_EQ(CountLogExact("Shading coefficients cleared", LogType::Message), 1);
}

TEST_F(ShadingFixture, TheCalibrationFlattensTheVignettingOfTheCameraStandIn)
{
    Lentix::Simulation::SetLocalSensor(LX_CAMERA_GL7004);
    Lentix::Simulation::SetVignetting(true);
    Lentix::Simulation::SetFlatField(200);
    Lentix::Simulation::SetFrameRate(100);
    Camera& controller = Camera::Instance();
    camera.aoiBottom.SetUnchecked(63); // 64 lines an image
    controller.AlignAoi();
    UseTestStep();
    controller.Start();
    ASSERT_TRUE(WaitProcessed(2));

    cv::Mat live;
    controller.GetLiveImage(live);
    ASSERT_FALSE(live.empty());
    double border = 0, centre = 0;
    BorderAndCentre(live, border, centre);
    // Shows that the vignetting is really there before the calibration; without it the comparison
    // at the end would pass even if nothing had been corrected.
    EXPECT_LT(border, centre * 0.8) << "the edges are darker";

    ASSERT_TRUE(controller.CalculateShading(0, live.rows)) << AllLogText();
    EXPECT_EQ(CountLogExact("Shading coefficients successfully written.", LogType::Message), 1);
    // One gain for each value of a line, so a colour image needs columns times channels.
    EXPECT_EQ(Lentix::Simulation::GetOptionArray("GainCoeff").size(), size_t(live.cols * live.channels()));

    // Images already queued when the coefficients were written may still be uncorrected, so the
    // test waits until an image two queue lengths further on has been seen.
    const uint32_t after = controller.GetLastProcessedImage() + 2 * Camera::DefaultQueueLength;
    ASSERT_TRUE(WaitFor([&] { return !TheTestStep().Seen().empty() && TheTestStep().Seen().back() >= after; }));
    BorderAndCentre(TheTestStep().LastImage(), border, centre);
    EXPECT_NEAR(border, centre, centre * 0.05) << border << " " << centre;
}

} // namespace
