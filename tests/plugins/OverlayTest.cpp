// Overlay text drawn into images with the overlay settings, checked on the pixels.

#include "PlugInFixture.h"

#include "core/Helpers.h"
#include "plugins/Processing.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <string>

namespace
{
// Starts each test from the plain look, with no smoothing, shadow, image number or time, so a test
// switches on just what it checks. The base class sets up the fresh process objects before the
// settings reference is bound, and the reference is bound before the constructor body uses it.
class OverlayFixture : public PlugInFixture
{
  protected:
    OverlayFixture()
    {
        settings.overlayAntialias.value = false;
        settings.overlayUseShadow.value = false;
        settings.overlayIndex.value = false;
        settings.overlayTime.value = false;
    }

    static cv::Mat Canvas(int value = 0) { return cv::Mat(200, 400, CV_8UC3, cv::Scalar(value, value, value)); }

    // The same text drawn by OpenCV itself with the given look, white, 4-connected.
    static cv::Mat Reference(const std::string& text, cv::Point origin, double scale, int thickness,
                             int font = cv::FONT_HERSHEY_SIMPLEX, int background = 0)
    {
        cv::Mat image = Canvas(background);
        cv::putText(image, text, origin, font, scale, cv::Scalar(255, 255, 255), thickness, cv::LINE_4);
        return image;
    }

    // The infinity norm is the largest absolute difference over all pixels and channels, so 0
    // means identical images. Both must have the same size and type, otherwise OpenCV throws.
    static bool Same(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF) == 0.0; }

    // Bounding box of the pixels of the given grey value.
    static cv::Rect PixelsOf(const cv::Mat& image, int value)
    {
        // A pixel counts only if all three channels have the value. If none does, the mask is
        // empty and so is the rectangle, which callers have to check before using its corners.
        cv::Mat mask;
        cv::inRange(image, cv::Scalar(value, value, value), cv::Scalar(value, value, value), mask);
        return cv::boundingRect(mask);
    }

    Settings& settings = Settings::Instance();
};

// One text height with the look it must give. The scale is height / 40, and the thickness setting
// takes effect only from height 30 on; below that the stroke is 1.
struct StrokeCase
{
    int height;
    int thicknessSetting;
    double scale;
    int thickness;
};

class StrokeTest : public OverlayFixture, public ::testing::WithParamInterface<StrokeCase>
{
};

TEST_P(StrokeTest, TheHeightGivesScaleAndThickness)
{
    const StrokeCase& c = GetParam();
    settings.overlayTextHeight.SetUnchecked(c.height);
    settings.overlayThickness.SetUnchecked(c.thicknessSetting);
    cv::Mat image = Canvas();
    DrawOverlayText(image, "Ag 42", 10, 100);
    EXPECT_TRUE(Same(image, Reference("Ag 42", {10, 100}, c.scale, c.thickness)));
    // Guards the check above: the same text with a clearly different stroke must not compare
    // equal, or a match would prove nothing about the thickness.
    EXPECT_FALSE(Same(image, Reference("Ag 42", {10, 100}, c.scale, c.thickness == 1 ? 5 : 1)));
}

// 29 and 30 sit on either side of the limit. Both ask for thickness 5, but 29 is drawn with scale
// 0.725 and stroke 1, 30 with scale 0.75 and stroke 5.
INSTANTIATE_TEST_SUITE_P(Heights, StrokeTest,
                         ::testing::Values(StrokeCase{20, 5, 0.5, 1}, StrokeCase{29, 5, 29 / 40.0, 1},
                                           StrokeCase{30, 5, 0.75, 5}, StrokeCase{40, 3, 1.0, 3},
                                           StrokeCase{10, 1, 0.25, 1}));

TEST_F(OverlayFixture, TheShadowLiesHeightOverThirtyPlusOnePixelsDownAndRight)
{
    settings.overlayUseShadow.value = true;
    // Text in the colour of the background: only the shadow shows.
    settings.overlayTextRed.SetUnchecked(128);
    settings.overlayTextGreen.SetUnchecked(128);
    settings.overlayTextBlue.SetUnchecked(128);
    // The offset is height / 30 in integer division plus one: 10 gives 0 + 1 = 1, 40 gives 1 + 1 =
    // 2 and 60 gives 2 + 1 = 3.
    for (const auto& [height, offset] : {std::pair{40, 2}, std::pair{10, 1}, std::pair{60, 3}})
    {
        settings.overlayTextHeight.SetUnchecked(height);
        cv::Mat image = Canvas(128);
        DrawOverlayText(image, "H", 50, 100);
        // The position of the text cannot be measured in the image itself, where it has the
        // background's grey, so it is taken from a white reference on black.
        const cv::Rect text = PixelsOf(Reference("H", {50, 100}, height / 40.0, 1), 255);
        const cv::Rect shadow = PixelsOf(image, 0);
        ASSERT_FALSE(shadow.empty()) << height;
        // Only the bottom right corners are compared. The text is painted over the shadow and may
        // hide other parts of it, but the shadow's right and lower ends reach beyond the text.
        EXPECT_EQ(shadow.br(), text.br() + cv::Point(offset, offset)) << "height " << height;
    }
}

TEST_F(OverlayFixture, ColourAntialiasAndFontComeFromTheSettings)
{
    settings.overlayTextRed.SetUnchecked(255);
    settings.overlayTextGreen.SetUnchecked(0);
    settings.overlayTextBlue.SetUnchecked(10);
    cv::Mat image = Canvas();
    DrawOverlayText(image, "X", 10, 50);
    cv::Mat mask;
    // OpenCV stores blue first, so red 255, green 0, blue 10 becomes (10, 0, 255). Three different
    // values make any swapped channel show up.
    cv::inRange(image, cv::Scalar(10, 0, 255), cv::Scalar(10, 0, 255), mask);
    EXPECT_GT(cv::countNonZero(mask), 0) << "blue, green, red order";

    settings.overlayAntialias.value = true;
    cv::Mat smooth = Canvas();
    DrawOverlayText(smooth, "X", 10, 50);
    cv::Mat reference = Canvas();
    cv::putText(reference, "X", {10, 50}, cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(10, 0, 255), 1, cv::LINE_AA);
    EXPECT_TRUE(Same(smooth, reference));

    EXPECT_EQ(OverlayFontFace(Settings::FontSimplex), cv::FONT_HERSHEY_SIMPLEX);
    EXPECT_EQ(OverlayFontFace(Settings::FontScriptSimplex), cv::FONT_HERSHEY_SCRIPT_SIMPLEX);
    EXPECT_EQ(OverlayFontFace(Settings::FontScriptComplex), cv::FONT_HERSHEY_SCRIPT_COMPLEX);
    // Font numbers outside the known range, here 0 and 7, fall back to the simplex font.
    EXPECT_EQ(OverlayFontFace(0), cv::FONT_HERSHEY_SIMPLEX);
    EXPECT_EQ(OverlayFontFace(7), cv::FONT_HERSHEY_SIMPLEX);
}

TEST_F(OverlayFixture, TheImageLineShowsNumberAndTimeAndResultLinesFollowIt)
{
    Processing& processing = Processing::Instance();
    settings.overlayTextHeight.SetUnchecked(20);
    const int64_t stamp = 1700000000123000000;
    // The expected time text goes through the same helper as the program's, so the test does not
    // depend on the time zone. The stamp is in nanoseconds since the epoch and is cast to the
    // clock's own tick first.
    const std::string time = Helpers::GetDateTimeWithMs(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(stamp))));

    cv::Mat none = Canvas();
    processing.DrawImageInfo(none, 7, stamp, 0);
    // countNonZero takes single-channel images only, so the three channels are laid out as one.
    // With number and time both off, nothing may be drawn.
    EXPECT_EQ(cv::countNonZero(none.reshape(1)), 0);

    settings.overlayIndex.value = true;
    cv::Mat index = Canvas();
    processing.DrawImageInfo(index, 7, stamp, 0);
    EXPECT_TRUE(Same(index, Reference("#7", {8, 20}, 0.5, 1)));

    settings.overlayTime.value = true;
    cv::Mat both = Canvas();
    processing.DrawImageInfo(both, 7, stamp, 0);
    EXPECT_TRUE(Same(both, Reference("#7: " + time, {8, 20}, 0.5, 1)));

    processing.ResetOverlayLine();
    cv::Mat lines = Canvas();
    processing.DrawOverlayLine(lines, "Result: 1");
    EXPECT_EQ(processing.GetOverlayLine(), 2u);
    EXPECT_TRUE(Same(lines, Reference("Result: 1", {8, 40}, 0.5, 1)));

    settings.overlayIndex.value = false;
    settings.overlayTime.value = false;
    processing.ResetOverlayLine();
    cv::Mat first = Canvas();
    processing.DrawOverlayLine(first, "Result: 1");
    EXPECT_TRUE(Same(first, Reference("Result: 1", {8, 20}, 0.5, 1)));
}
// The overlay text drawn from its tables against cv::putText drawing it directly, on a
// random background, also cut by the image's edges.
struct TextCase
{
    int height;
    int thickness;
    bool antialias;
    int font; // the "overlayFont" setting
    int channels;
    cv::Point origin;
    // Defaulted so that cases without a shadow can leave it out.
    bool shadow = false;
};

class TabledTextTest : public OverlayFixture, public ::testing::WithParamInterface<TextCase>
{
};

TEST_P(TabledTextTest, TheTextHasThePixelsOfPutText)
{
    const TextCase& c = GetParam();
    settings.overlayTextHeight.SetUnchecked(c.height);
    settings.overlayThickness.SetUnchecked(c.thickness);
    settings.overlayAntialias.value = c.antialias;
    settings.overlayFont.SetUnchecked(static_cast<Settings::FontFace>(c.font));
    // Three different values again, so a swapped channel is noticed. On a one-channel image only
    // the first component, the blue 120, is used.
    settings.overlayTextRed.SetUnchecked(250);
    settings.overlayTextGreen.SetUnchecked(40);
    settings.overlayTextBlue.SetUnchecked(120);
    settings.overlayUseShadow.value = c.shadow;
    cv::Mat background(200, 900, CV_8UC(c.channels));
    const std::string text = "Result: 12.500000 gq";
    for (int pass = 0; pass < 3; ++pass) // drawn directly once, then from the tables
    {
        // The upper bound is exclusive, so pixels range over 0 to 255. Each pass gets a new
        // background, so pixels kept from an earlier pass, or smoothed edges blended wrongly,
        // would show up as differences.
        cv::randu(background, 0, 256);
        cv::Mat drawn = background.clone();
        DrawOverlayText(drawn, text, c.origin.x, c.origin.y);
        cv::Mat expected = background.clone();
        // Repeats the stroke rule on the test's side: 29 is still drawn with 1, and 30 is the
        // first height that uses the setting.
        const int thickness = c.height > 29 ? c.thickness : 1;
        const int line = c.antialias ? cv::LINE_AA : cv::LINE_4;
        const int offset = c.height / 30 + 1;
        // The shadow has to be drawn before the text, so that the text covers it where they
        // overlap. At height 60 it is shifted by 60 / 30 + 1 = 3 pixels.
        if (c.shadow)
            cv::putText(expected, text, c.origin + cv::Point(offset, offset), OverlayFontFace(c.font), c.height / 40.0,
                        cv::Scalar(0, 0, 0), thickness, line);
        cv::putText(expected, text, c.origin, OverlayFontFace(c.font), c.height / 40.0, cv::Scalar(120, 40, 250),
                    thickness, line);
        EXPECT_TRUE(Same(drawn, expected)) << "pass " << pass;
    }
}

// The cases mix all six fonts, one and three channels, both line types and heights around the
// stroke limit. The origin at x = -20 cuts the text at the left edge, and the one at x = 820 runs
// over the right edge of the 900 pixel wide image.
INSTANTIATE_TEST_SUITE_P(Looks, TabledTextTest,
                         ::testing::Values(TextCase{20, 1, true, 1, 1, {8, 40}}, TextCase{20, 1, true, 1, 3, {8, 40}},
                                           TextCase{20, 1, false, 1, 3, {8, 40}}, TextCase{40, 3, true, 2, 3, {8, 60}},
                                           TextCase{40, 3, false, 3, 1, {8, 60}}, TextCase{30, 5, true, 5, 1, {8, 60}},
                                           TextCase{60, 2, true, 6, 3, {30, 100}, true},
                                           TextCase{20, 1, true, 4, 3, {8, 40}, true},
                                           TextCase{60, 2, true, 6, 3, {-20, 30}},
                                           TextCase{25, 1, true, 4, 3, {820, 195}}));
} // namespace
