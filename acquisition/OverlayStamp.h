#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <vector>

// A drawing kept for reuse on many images: what the drawing does to each pixel of a band of
// the image, as "value = base + keep x old value / 255" per channel, taken from drawing it
// once over black and once over white. Exact for opaque drawing and for the linear
// blending of smoothed lines. Applying it touches only the pixels the drawing changed.
class OverlayStamp
{
  public:
    using Drawing = std::function<void(cv::Mat& canvas, cv::Point origin)>;

    // Draws over `band` of an image of that size and type (8 bits per channel); `draw`
    // gets a canvas of the band's size and the band's origin, to subtract from image
    // coordinates.
    void Render(cv::Size imageSize, int imageType, cv::Rect band, const Drawing& draw);
    // The drawing onto an image of the size and type it was rendered for; false (and
    // nothing drawn) for any other.
    bool Apply(cv::Mat& image) const;
    bool Fits(const cv::Mat& image) const;
    void Clear();

  private:
    cv::Size size;
    int type = -1;
    cv::Rect band;
    // Per changed byte of the band: its row and byte column, and the two factors.
    std::vector<uint16_t> rows;
    std::vector<uint16_t> columns;
    std::vector<uint8_t> bases;
    std::vector<uint8_t> keeps;
};
