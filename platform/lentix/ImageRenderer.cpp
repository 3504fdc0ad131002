#include "ImageRenderer.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstring>

namespace Lentix::Sim
{

namespace
{

// Sideways movement of simulated scenes per image (even, so that Bayer columns keep
// their phase).
constexpr uint64_t kShiftPerImage = 16;

void CopyRow(const cv::Mat& picture, int sourceRow, int firstColumn, int width, uint8_t* out)
{
    const size_t bpp = picture.elemSize();
    const uint8_t* row = picture.ptr<uint8_t>(sourceRow);
    const int cols = picture.cols;
    int x = firstColumn % cols;
    int done = 0;
    while (done < width)
    {
        int run = std::min(width - done, cols - x);
        std::memcpy(out + size_t(done) * bpp, row + size_t(x) * bpp, size_t(run) * bpp);
        done += run;
        x = 0;
    }
}

void TestPattern(int pattern, int width, int height, size_t bpp, uint8_t* pixels)
{
    for (int y = 0; y < height; ++y)
    {
        uint8_t* row = pixels + size_t(y) * size_t(width) * bpp;
        for (int x = 0; x < width; ++x)
        {
            uint8_t v;
            switch (pattern)
            {
            case 1:
                v = uint8_t(width > 1 ? x * 255 / (width - 1) : 0);
                break;
            case 2:
                v = uint8_t(height > 1 ? y * 255 / (height - 1) : 0);
                break;
            default:
                v = uint8_t((x + y) & 0xFF);
                break;
            }
            std::memset(row + size_t(x) * bpp, v, bpp);
        }
    }
}

} // namespace

void ImageRenderer::Render(const RenderJob& job, uint8_t* pixels)
{
    const cv::Mat& picture = *job.picture;
    const size_t bpp = picture.elemSize();
    const size_t rowBytes = size_t(job.width) * bpp;

    if (job.testPattern != 0)
    {
        TestPattern(job.testPattern, job.width, job.height, bpp, pixels);
    }
    else
    {
        const int shift = job.moves ? int((job.index * kShiftPerImage) % uint64_t(picture.cols)) : 0;
        for (int y = 0; y < job.height; ++y)
        {
            int sourceRow = job.scan ? int((job.firstLine + uint64_t(job.top) + uint64_t(y)) % uint64_t(picture.rows))
                                     : job.top + y;
            CopyRow(picture, sourceRow, job.left + shift, job.width, pixels + size_t(y) * rowBytes);
        }
    }

    if (job.mirror != 0)
    {
        cv::Mat view(job.height, job.width, picture.type(), pixels);
        cv::Mat copy = view.clone();
        int code = job.mirror == 1 ? 1 : job.mirror == 2 ? 0 : -1;
        cv::flip(copy, view, code);
    }

    if (job.gainCoefficients && !job.gainCoefficients->empty())
    {
        const auto& c = *job.gainCoefficients;
        const size_t n = std::min(c.size(), rowBytes);
        for (int y = 0; y < job.height; ++y)
        {
            uint8_t* row = pixels + size_t(y) * rowBytes;
            for (size_t j = 0; j < n; ++j)
            {
                row[j] = uint8_t(std::min<uint32_t>(255u, (uint32_t(row[j]) * c[j] + 128u) >> 8));
            }
        }
    }

    if (job.insertCounter)
    {
        // The image counter in the first four bytes, most significant first.
        const size_t n = std::min<size_t>(4, rowBytes * size_t(job.height));
        for (size_t i = 0; i < n; ++i)
        {
            pixels[i] = uint8_t(job.counter >> (8 * (3 - i)));
        }
    }

    if (job.broken)
    {
        // A transfer that broke off: the lower half never arrived.
        const int keep = job.height / 2;
        std::memset(pixels + size_t(keep) * rowBytes, 0, size_t(job.height - keep) * rowBytes);
    }
}

} // namespace Lentix::Sim
