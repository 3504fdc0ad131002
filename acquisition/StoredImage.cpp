#include "acquisition/StoredImage.h"

#include <cstring>

uint64_t StoredImage::ByteCount(int width, int height, int type)
{
    if (width <= 0 || height <= 0)
        return 0;
    return static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * static_cast<uint64_t>(CV_ELEM_SIZE(type));
}

void StoredImage::Assign(const cv::Mat& image, int64_t stamp, uint32_t number)
{
    timeStamp = stamp;
    imageNumber = number;
    valid = true;
    if (image.empty() || image.dims != 2)
    {
        // Keep the buffer's capacity for the next image; the entry just has no pixels.
        pixels.clear();
        width = 0;
        height = 0;
        type = image.empty() ? CV_8UC1 : image.type();
        return;
    }
    width = image.cols;
    height = image.rows;
    type = image.type();
    const uint64_t bytes = ByteCount(width, height, type);
    if (image.isContinuous())
    {
        // assign() reuses the capacity when the new image fits: no allocation per frame.
        pixels.assign(image.data, image.data + bytes);
        return;
    }
    const size_t rowBytes = static_cast<size_t>(width) * image.elemSize();
    pixels.resize(bytes);
    for (int y = 0; y < height; ++y)
        std::memcpy(pixels.data() + static_cast<size_t>(y) * rowBytes, image.ptr(y), rowBytes);
}

cv::Mat StoredImage::Header() const
{
    if (pixels.empty() || width <= 0 || height <= 0 || pixels.size() < ByteCount(width, height, type))
        return cv::Mat();
    // The header only reads; the image library's constructor takes a non-const pointer.
    return cv::Mat(height, width, type, const_cast<uint8_t*>(pixels.data()));
}

cv::Mat StoredImage::Copy() const
{
    return Header().clone();
}
