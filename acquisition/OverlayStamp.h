#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <vector>

// A drawing kept for reuse on many images: what the drawing does to each pixel of a band of
// the image, as "value = base + keep x old value / 255" per channel, taken from drawing it
// once over black and once over white. Exact for opaque drawing; smoothed edges come
// within a few levels of drawing them directly (which rounds each blend on its own).
// Applying it touches only the pixels the drawing changed.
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
    // Runs of changed bytes along the band's rows, and per changed byte the two factors.
    struct Run
    {
        uint16_t row;
        uint16_t column; // in bytes from the band's left edge
        uint16_t length;
        bool opaque;    // every keep of the run is 0: the bases are copied
        uint32_t first; // index of its first byte in bases and keeps
    };
    std::vector<Run> runs;
    std::vector<uint8_t> bases;
    std::vector<uint8_t> keeps;
};
