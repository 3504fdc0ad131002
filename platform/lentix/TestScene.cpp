#include "TestScene.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <string>

namespace Lentix::Sim
{

namespace
{

// Drawing is done on a 640 x 480 design grid and scaled to the requested size.
struct Grid
{
    double sx;
    double sy;
    cv::Point P(double x, double y) const { return {int(std::lround(x * sx)), int(std::lround(y * sy))}; }
    int L(double v) const { return std::max(1, int(std::lround(v * std::min(sx, sy)))); }
};

void VerticalGradient(cv::Mat& image, cv::Scalar top, cv::Scalar bottom)
{
    for (int y = 0; y < image.rows; ++y)
    {
        double t = image.rows > 1 ? double(y) / (image.rows - 1) : 0.0;
        cv::Vec3b colour;
        for (int c = 0; c < 3; ++c)
        {
            colour[c] = cv::saturate_cast<uchar>(top[c] + (bottom[c] - top[c]) * t);
        }
        image.row(y).setTo(colour);
    }
}

} // namespace

cv::Mat TestScene::Board(int width, int height, int index)
{
    cv::Mat image(height, width, CV_8UC3);
    VerticalGradient(image, {70, 60, 50}, {120, 105, 90});
    const Grid g{width / 640.0, height / 480.0};

    // The board.
    cv::rectangle(image, g.P(60, 90), g.P(580, 330), {40, 110, 30}, cv::FILLED, cv::LINE_AA);
    cv::rectangle(image, g.P(60, 90), g.P(580, 330), {20, 60, 15}, g.L(3), cv::LINE_AA);
    for (int i = 0; i < 5; ++i)
    {
        // Tracks.
        cv::line(image, g.P(80, 120 + 18 * i), g.P(300, 120 + 18 * i), {60, 170, 200}, g.L(3), cv::LINE_AA);
    }
    // A chip.
    cv::rectangle(image, g.P(330, 110), g.P(450, 200), {25, 25, 25}, cv::FILLED, cv::LINE_AA);
    cv::putText(image, "QX-1", g.P(350, 165), cv::FONT_HERSHEY_SIMPLEX, 0.8 * std::min(g.sx, g.sy), {200, 200, 200},
                g.L(2), cv::LINE_AA);

    // A row of ten pins along the lower edge; one of them is bent, depending on the index.
    const int bent = index % 10;
    for (int i = 0; i < 10; ++i)
    {
        double x = 100 + 48 * i;
        double tip = i == bent ? x + 14 : x;
        cv::line(image, g.P(x, 300), g.P(tip, 370), {180, 190, 200}, g.L(6), cv::LINE_AA);
        cv::circle(image, g.P(tip, 372), g.L(5), {230, 235, 240}, cv::FILLED, cv::LINE_AA);
        cv::circle(image, g.P(x, 300), g.L(9), {90, 170, 210}, cv::FILLED, cv::LINE_AA);
    }

    // Shapes that travel across the picture from image to image.
    const double shift = (index * 37) % 480;
    cv::circle(image, g.P(80 + shift, 420), g.L(22), {40, 40, 220}, cv::FILLED, cv::LINE_AA);
    cv::rectangle(image, g.P(560 - shift, 400), g.P(600 - shift, 440), {220, 120, 30}, cv::FILLED, cv::LINE_AA);
    std::vector<cv::Point> triangle{g.P(470, 30), g.P(510, 80), g.P(430, 80)};
    cv::fillConvexPoly(image, triangle, {30, 200, 230}, cv::LINE_AA);

    // The title in the bottom right corner, below the travelling shapes: the program's
    // overlays write from the top left (result lines) and the bottom left (the recorder's
    // time and system name), so they do not cover it.
    const double titleScale = 0.9 * std::min(g.sx, g.sy);
    int baseline = 0;
    const cv::Size title = cv::getTextSize(TitleText, cv::FONT_HERSHEY_SIMPLEX, titleScale, g.L(2), &baseline);
    const cv::Point titleAt(width - title.width - g.L(TitleMargin), g.P(0, TitleBaseline).y);
    cv::putText(image, TitleText, titleAt, cv::FONT_HERSHEY_SIMPLEX, titleScale, {240, 240, 240}, g.L(2), cv::LINE_AA);
    cv::putText(image, "#" + std::to_string(index), g.P(520, 60), cv::FONT_HERSHEY_DUPLEX, 1.2 * std::min(g.sx, g.sy),
                {255, 255, 255}, g.L(2), cv::LINE_AA);
    return image;
}

cv::Mat TestScene::ConveyorStrip(int width, int height)
{
    cv::Mat image(height, width, CV_8UC3, cv::Scalar(90, 90, 90));
    // Belt texture: faint cross ribs every 16 rows.
    for (int y = 0; y < height; y += 16)
    {
        image.row(y).setTo(cv::Scalar(70, 70, 70));
    }
    // Parts: discs and plates at fixed places along the belt.
    const int pitch = std::max(64, height / 6);
    int part = 0;
    for (int y = pitch / 2; y + pitch / 2 <= height; y += pitch, ++part)
    {
        int cx = width / 4 + (part * width / 3) % (width / 2);
        int r = std::max(4, pitch / 3);
        if (part % 2 == 0)
        {
            cv::circle(image, {cx, y}, r, {200, 200, 210}, cv::FILLED, cv::LINE_AA);
            cv::circle(image, {cx, y}, r / 3, {40, 40, 40}, cv::FILLED, cv::LINE_AA);
        }
        else
        {
            cv::rectangle(image, {cx - r * 2, y - r / 2}, {cx + r * 2, y + r / 2}, {60, 140, 220}, cv::FILLED);
        }
    }
    // Uneven light across the belt.
    std::vector<float> light(static_cast<size_t>(width));
    for (int x = 0; x < width; ++x)
    {
        double u = width > 1 ? (2.0 * x / (width - 1) - 1.0) : 0.0;
        light[size_t(x)] = float(1.0 - 0.4 * u * u);
    }
    for (int y = 0; y < height; ++y)
    {
        auto* row = image.ptr<cv::Vec3b>(y);
        for (int x = 0; x < width; ++x)
        {
            for (int c = 0; c < 3; ++c)
            {
                row[x][c] = cv::saturate_cast<uchar>(row[x][c] * light[size_t(x)]);
            }
        }
    }
    return image;
}

} // namespace Lentix::Sim
