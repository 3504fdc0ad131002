// A drawing kept for reuse gives what drawing it on the image itself gives: opaque text and
// smoothed text with a shadow, on grey and colour images, only where the drawing touches,
// and nothing on an image of another size or type.

#include "acquisition/OverlayStamp.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

namespace
{

struct StampCase
{
    int type;
    int lineType;
    double tolerance; // smoothed edges are rounded twice when drawn directly
};

class OverlayStampTest : public ::testing::TestWithParam<StampCase>
{
};

void DrawText(cv::Mat& image, cv::Point origin, int lineType)
{
    const cv::Point at = cv::Point(10, 60) - origin;
    cv::putText(image, "12:34:56.789", at + cv::Point(2, 2), cv::FONT_HERSHEY_SIMPLEX, 0.7, cv::Scalar::all(0), 2,
                lineType);
    cv::putText(image, "12:34:56.789", at, cv::FONT_HERSHEY_SIMPLEX, 0.7, cv::Scalar(40, 220, 250), 2, lineType);
}

TEST_P(OverlayStampTest, StampingGivesWhatDrawingGives)
{
    const StampCase& c = GetParam();
    cv::Mat image(80, 200, c.type);
    cv::RNG(7).fill(image, cv::RNG::UNIFORM, 0, 256);
    cv::Mat drawn = image.clone();
    DrawText(drawn, cv::Point(0, 0), c.lineType);

    OverlayStamp stamp;
    stamp.Render(image.size(), image.type(), cv::Rect(0, 20, 200, 60),
                 [&](cv::Mat& canvas, cv::Point origin) { DrawText(canvas, origin, c.lineType); });
    cv::Mat stamped = image.clone();
    ASSERT_TRUE(stamp.Apply(stamped));
    EXPECT_LE(cv::norm(stamped, drawn, cv::NORM_INF), c.tolerance);
    EXPECT_GT(cv::norm(stamped, image, cv::NORM_INF), 0.0) << "the text is there";

    cv::Mat other(80, 201, c.type, cv::Scalar::all(9));
    EXPECT_FALSE(stamp.Apply(other));
    EXPECT_EQ(cv::countNonZero(other.reshape(1) != 9), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, OverlayStampTest,
                         ::testing::Values(StampCase{CV_8UC1, cv::LINE_4, 0}, StampCase{CV_8UC1, cv::LINE_AA, 6},
                                           StampCase{CV_8UC3, cv::LINE_4, 0}, StampCase{CV_8UC3, cv::LINE_AA, 6}));

} // namespace
