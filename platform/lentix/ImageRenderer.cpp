#include "ImageRenderer.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Lentix::Sim
{

namespace
{

// Sideways movement of simulated scenes per image (even, so that Bayer columns keep
// their phase).
constexpr uint64_t kShiftPerImage = 16;

// Images from this size on are written past the caches: a buffer that large would not
// stay in them until it is read, and writing through them first reads every line of
// the buffer in, which nearly doubles the traffic of the copy.
constexpr size_t kStreamingBytes = size_t(1) << 20;

enum class Write
{
    Copy,    // through the caches
    Stream,  // past the caches
    Compare, // `to` holds the bytes already, unless the caller changed some
};

void StreamCopy(uint8_t* to, const uint8_t* from, size_t bytes)
{
#if defined(__SSE2__)
    // Up to the next 16-byte boundary of `to`, then 64 bytes at a time.
    const size_t head = std::min(bytes, size_t(-reinterpret_cast<uintptr_t>(to)) & 15u);
    std::memcpy(to, from, head);
    to += head;
    from += head;
    bytes -= head;
    const size_t body = bytes & ~size_t(63);
    for (size_t i = 0; i < body; i += 64)
    {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + i), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 48), d);
    }
    std::memcpy(to + body, from + body, bytes - body);
#else
    std::memcpy(to, from, bytes);
#endif
}

// Streamed stores are weakly ordered: once after the last of an image, they are made
// visible before anything else touches the buffer or it is handed over.
void EndStreaming()
{
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

// Writes `bytes` of `from` to `to`. Compared, `to` is checked piece by piece and only the
// pieces that differ are written, so that an unchanged buffer costs a read, not a write.
void Put(uint8_t* to, const uint8_t* from, size_t bytes, Write mode)
{
    switch (mode)
    {
    case Write::Copy:
        std::memcpy(to, from, bytes);
        return;
    case Write::Stream:
        StreamCopy(to, from, bytes);
        return;
    case Write::Compare:
        break;
    }
    constexpr size_t kPiece = 4096;
    for (size_t done = 0; done < bytes; done += kPiece)
    {
        const size_t n = std::min(kPiece, bytes - done);
        if (std::memcmp(to + done, from + done, n) != 0)
        {
            std::memcpy(to + done, from + done, n);
        }
    }
}

void CopyRow(const cv::Mat& picture, int sourceRow, int firstColumn, int width, uint8_t* out, Write mode)
{
    const size_t bpp = picture.elemSize();
    const uint8_t* row = picture.ptr<uint8_t>(sourceRow);
    const int cols = picture.cols;
    int x = firstColumn % cols;
    int done = 0;
    while (done < width)
    {
        int run = std::min(width - done, cols - x);
        Put(out + size_t(done) * bpp, row + size_t(x) * bpp, size_t(run) * bpp, mode);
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

bool ImageRenderer::IsPlain(const RenderJob& job)
{
    return job.testPattern == 0 && job.mirror == 0 && !job.insertCounter &&
           !(job.gainCoefficients && !job.gainCoefficients->empty()) && !job.broken;
}

void ImageRenderer::Origin(const RenderJob& job, int& column, uint64_t& row)
{
    const cv::Mat& picture = *job.picture;
    const uint64_t cols = uint64_t(picture.cols);
    const uint64_t shift = job.moves ? (job.index * kShiftPerImage) % cols : 0;
    column = int((uint64_t(job.left) + shift) % cols);
    row = job.scan ? (job.firstLine + uint64_t(job.top)) % uint64_t(picture.rows) : uint64_t(job.top);
}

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
        int column = 0;
        uint64_t row = 0;
        Origin(job, column, row);
        const Write mode = job.refresh && IsPlain(job)                        ? Write::Compare
                           : rowBytes * size_t(job.height) >= kStreamingBytes ? Write::Stream
                                                                              : Write::Copy;
        const int first = int(row);
        if (column == 0 && job.width == picture.cols && picture.isContinuous() &&
            (job.scan || first + job.height <= picture.rows))
        {
            // Whole rows: one block, or in scan mode one block up to the end of the
            // picture and the rest from its top.
            int y = 0;
            while (y < job.height)
            {
                const int sourceRow = job.scan ? int((row + uint64_t(y)) % uint64_t(picture.rows)) : first + y;
                const int run = std::min(job.height - y, picture.rows - sourceRow);
                Put(pixels + size_t(y) * rowBytes, picture.ptr<uint8_t>(sourceRow), size_t(run) * rowBytes, mode);
                y += run;
            }
        }
        else
        {
            for (int y = 0; y < job.height; ++y)
            {
                const int sourceRow = job.scan ? int((row + uint64_t(y)) % uint64_t(picture.rows)) : first + y;
                CopyRow(picture, sourceRow, column, job.width, pixels + size_t(y) * rowBytes, mode);
            }
        }
        if (mode == Write::Stream)
        {
            EndStreaming();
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
