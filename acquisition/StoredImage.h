#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

// One image kept in memory: an image ring entry or the last stored image. The pixels are
// owned by the entry (never shared with a camera buffer); every channel has 8 bits.
struct StoredImage
{
    std::vector<uint8_t> pixels; // width x height x bytes per pixel, rows without padding
    int width = 0;
    int height = 0;
    int type = CV_8UC1;       // image-library type code (depth and channels)
    uint32_t imageNumber = 0; // number from the grabber
    int64_t timeStamp = 0;    // wall-clock nanoseconds
    bool valid = false;       // holds an image of the current run

    // Copies the image's pixels and facts and marks the entry valid. The pixel buffer is
    // reused when it is large enough. An empty image gives a valid entry without pixels.
    void Assign(const cv::Mat& image, int64_t stamp, uint32_t number);

    // Header over the pixels (shares them; valid while the entry is not changed); an
    // empty matrix when the entry has no pixels.
    cv::Mat Header() const;

    // Copy of the pixels as an image of its own; an empty matrix when there are none.
    cv::Mat Copy() const;

    // Byte count of an image of this size and type, computed in 64 bits; 0 for a
    // negative or empty size.
    static uint64_t ByteCount(int width, int height, int type);
};
