/*
 * Records once what a drawing does to the pixels under it and replays that onto images. Render
 * runs the drawing on a black and a white canvas, compares the two byte by byte and stores the
 * changed stretches as runs over two parallel arrays; Apply walks those runs. Clear sets a type
 * that Fits refuses, so nothing can be applied before a Render.
 */
#include "acquisition/OverlayStamp.h"

#include <algorithm>
#include <cstring>

void OverlayStamp::Render(cv::Size imageSize, int imageType, cv::Rect area, const Drawing& draw)
{
    Clear();
    size = imageSize;
    type = imageType;
    band = area & cv::Rect(0, 0, imageSize.width, imageSize.height);
    // Run stores rows, byte columns and lengths in 16 bits, so larger bands are refused; the stamp
    // then still fits the image but holds no runs, and Apply changes nothing.
    if (band.empty() || CV_MAT_DEPTH(imageType) != CV_8U || band.height > UINT16_MAX ||
        band.width * CV_MAT_CN(imageType) > UINT16_MAX)
        return;
    cv::Mat black(band.size(), imageType, cv::Scalar::all(0));
    cv::Mat white(band.size(), imageType, cv::Scalar::all(255));
    draw(black, band.tl());
    draw(white, band.tl());
    const int bytes = band.width * CV_MAT_CN(imageType);
    for (int y = 0; y < band.height; ++y)
    {
        const uint8_t* low = black.ptr<uint8_t>(y);
        const uint8_t* high = white.ptr<uint8_t>(y);
        for (int x = 0; x < bytes; ++x)
        {
            if (low[x] == 0 && high[x] == 255)
                continue; // untouched
            // An opaque grey 90 reads 90 on both canvases and keeps 0; a half blend reading 100
            // and 228 keeps 128.
            const uint8_t keep = static_cast<uint8_t>(std::max(0, high[x] - low[x]));
            Run* last = runs.empty() ? nullptr : &runs.back();
            if (last == nullptr || last->row != y || last->column + last->length != x)
            {
                runs.push_back(
                    {static_cast<uint16_t>(y), static_cast<uint16_t>(x), 0, true, static_cast<uint32_t>(bases.size())});
                last = &runs.back();
            }
            ++last->length;
            last->opaque = last->opaque && keep == 0;
            bases.push_back(low[x]);
            keeps.push_back(keep);
        }
    }
}

bool OverlayStamp::Fits(const cv::Mat& image) const
{
    return type >= 0 && image.size() == size && image.type() == type;
}

bool OverlayStamp::Apply(cv::Mat& image) const
{
    if (!Fits(image))
        return false;
    const int offset = band.x * CV_MAT_CN(type);
    for (const Run& run : runs)
    {
        uint8_t* values = image.ptr<uint8_t>(band.y + run.row) + offset + run.column;
        const uint8_t* base = bases.data() + run.first;
        if (run.opaque)
        {
            std::memcpy(values, base, run.length);
            continue;
        }
        const uint8_t* keep = keeps.data() + run.first;
        // The added 127 rounds to nearest: base 100, keep 128 and old value 200 give 100 + 25727 /
        // 255 = 200.
        for (int i = 0; i < run.length; ++i)
            values[i] = static_cast<uint8_t>(std::min(255, base[i] + (keep[i] * values[i] + 127) / 255));
    }
    return true;
}

void OverlayStamp::Clear()
{
    size = cv::Size();
    type = -1;
    band = cv::Rect();
    runs.clear();
    bases.clear();
    keeps.clear();
}
