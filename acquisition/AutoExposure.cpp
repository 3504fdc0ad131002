#include "acquisition/AutoExposure.h"

#include "acquisition/RunningFlag.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "core/ProcessWide.h"
#include "settings/Settings.h"
#include "settings/SettingsCamera.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace
{
constexpr int Bins = 256;
// Bins averaged with the ones above them; the top ten stay as they are.
constexpr int SmoothWidth = 10;

// Rows of a window requested from memory ahead of the one counted.
constexpr int PrefetchRows = 8;
constexpr int CacheLine = 64;

// The BGR-to-grey conversion of 8-bit images in fixed point, as the image library does it.
constexpr int GreyBlue = 3735;
constexpr int GreyGreen = 19235;
constexpr int GreyRed = 9798;
constexpr int GreyShift = 15;
constexpr int GreyRounding = 1 << (GreyShift - 1);

void PrefetchRow(const uint8_t* row, int length)
{
    for (int x = 0; x < length; x += CacheLine)
        __builtin_prefetch(row + x);
    __builtin_prefetch(row + length - 1);
}

// Half-size of the windows: 25 pixels, smaller on small images.
int HalfSize(int width, int height)
{
    if (width > 800 || height > 400)
        return 25;
    if (height > 200 || width > 400)
        return 10;
    if (width == AutoExposure::SmallestWidth && height == AutoExposure::SmallestHeight)
        return 0;
    return 5;
}

// The search's factor scaled by the distance of the peak from mid-grey: very dark images
// take smaller steps, very bright ones larger.
float ScaleFactor(float factor, int distance)
{
    if (distance >= 100)
        return factor * 0.2f;
    if (distance >= 90)
        return factor * 0.6f;
    if (distance >= 80)
        return factor * 0.8f;
    if (distance <= -100)
        return factor / 0.2f;
    if (distance <= -90)
        return factor / 0.6f;
    if (distance <= -80)
        return factor / 0.8f;
    return factor;
}
} // namespace

AutoExposure& AutoExposure::Instance()
{
    return ProcessWide<AutoExposure>::Get();
}

bool AutoExposure::Exists()
{
    return ProcessWide<AutoExposure>::Exists();
}

void AutoExposure::ResetInstance()
{
    ProcessWide<AutoExposure>::Reset();
}

AutoExposure::AutoExposure(Log& log, Settings& settings) : log(&log), cameraSettings(&settings.camera) {}

void AutoExposure::Start()
{
    {
        MutexLock lock(stateLock);
        progress = 0;
        steps = 0;
        failed = false;
        savedExposure = cameraSettings->exposure.Value();
        savedGain = cameraSettings->gain.Value();
        Property<int>& gain = cameraSettings->gain;
        if (StartGain >= gain.Min() && StartGain <= gain.Max())
            gain.SetUnchecked(StartGain);
    }
    RunningFlag::Set(cameraSettings->useAutoExposure, true);
}

bool AutoExposure::DefineRegions(int width, int height, cv::Rect regions[16])
{
    if (width < SmallestWidth || height < SmallestHeight)
        return false;
    const int e = HalfSize(width, height);
    const cv::Rect image(0, 0, width, height);
    for (int r = 0; r < 4; ++r)
    {
        const int top = (r * height) / 4 + height / 8 - e;
        const int bottom = (r * height) / 4 + height / 4 - height / 8 + e;
        for (int c = 0; c < 4; ++c)
        {
            const int left = (c * width) / 4 + width / 8 - e;
            const int right = (c * width) / 4 + width / 4 - width / 8 + e;
            // Windows of narrow images (a few lines in line mode) reach beyond the image.
            regions[r * 4 + c] = cv::Rect(left, top, std::max(right - left, 0), std::max(bottom - top, 0)) & image;
        }
    }
    return true;
}

bool AutoExposure::Evaluate(const cv::Mat& image)
{
    cv::Rect regions[16];
    if (image.empty() || !DefineRegions(image.cols, image.rows, regions))
    {
        log->Add(LogType::Error, RegionsError);
        return false;
    }

    if (image.depth() != CV_8U)
    {
        log->Add(LogType::Error, HistogramsError);
        return false;
    }

    // The weighted sum of the 16 window histograms is all the search needs: smoothing and
    // weighting are linear, so the windows of one weight are counted into one histogram,
    // and the four windows of a grid row, which share their rows, in one pass over each of
    // those rows. Only the windows are read (and made grey), whatever the image's size.
    // Four partial counts per weight, so that runs of equal values do not wait for each
    // other.
    uint32_t partial[WeightClasses][4][Bins] = {};
    const int channels = image.channels();
    int histogramCount = 0;
    for (int r = 0; r < 4; ++r)
    {
        const cv::Rect* windows = regions + 4 * r;
        histogramCount += 4;
        int top = image.rows;
        int bottom = 0;
        for (int c = 0; c < 4; ++c)
        {
            if (!windows[c].empty())
            {
                top = std::min(top, windows[c].y);
                bottom = std::max(bottom, windows[c].y + windows[c].height);
            }
        }
        // The rows lie far apart in an image fresh from the camera: they are asked for from
        // memory a few rows ahead of the counting.
        const auto prefetch = [&](int y)
        {
            for (int c = 0; c < 4; ++c)
                if (!windows[c].empty())
                    PrefetchRow(image.ptr<uint8_t>(y) + windows[c].x * channels, windows[c].width * channels);
        };
        for (int y = top; y < std::min(bottom, top + PrefetchRows); ++y)
            prefetch(y);
        for (int y = top; y < bottom; ++y)
        {
            if (y + PrefetchRows < bottom)
                prefetch(y + PrefetchRows);
            const uint8_t* line = image.ptr<uint8_t>(y);
            for (int c = 0; c < 4; ++c)
            {
                const cv::Rect& window = windows[c];
                if (window.empty() || y < window.y || y >= window.y + window.height)
                    continue;
                CountSegment(line + window.x * channels, window.width, channels, partial[WeightClassOf(4 * r + c)]);
            }
        }
    }
    if (histogramCount != 16)
    {
        log->Add(LogType::Error, HistogramsError);
        return false;
    }

    // The weighted sum; then each bin below the top ten becomes the mean of itself and the
    // nine above it, all of them as summed (a running sum over the bins).
    float weighted[Bins];
    for (int bin = 0; bin < Bins; ++bin)
    {
        float sum = 0.0f;
        for (int k = 0; k < WeightClasses; ++k)
        {
            const uint32_t count = partial[k][0][bin] + partial[k][1][bin] + partial[k][2][bin] + partial[k][3][bin];
            sum += static_cast<float>(count) * ClassWeights[k];
        }
        weighted[bin] = sum;
    }
    MutexLock lock(stateLock);
    double running = 0.0;
    for (int k = 0; k < SmoothWidth; ++k)
        running += weighted[k];
    for (int bin = 0; bin < Bins; ++bin)
    {
        float value = weighted[bin];
        if (bin < Bins - SmoothWidth)
        {
            value = static_cast<float>(running / SmoothWidth);
            running += static_cast<double>(weighted[bin + SmoothWidth]) - weighted[bin];
        }
        combined[bin] = value / Bins;
    }
    combined[0] = 0.0f; // pure black never forms the peak
    int best = 0;
    for (int bin = 1; bin < Bins; ++bin)
    {
        if (combined[bin] >= combined[best])
            best = bin;
    }
    peak = best;
    return true;
}

void AutoExposure::CountSegment(const uint8_t* pixels, int width, int channels, uint32_t (&partial)[4][256])
{
    int x = 0;
    if (channels == 1)
    {
        for (; x + 4 <= width; x += 4)
        {
            ++partial[0][pixels[x]];
            ++partial[1][pixels[x + 1]];
            ++partial[2][pixels[x + 2]];
            ++partial[3][pixels[x + 3]];
        }
        for (; x < width; ++x)
            ++partial[0][pixels[x]];
    }
    else if (channels == 3)
    {
        // Grey as the BGR-to-grey conversion makes it, to the bit: made for a stretch of
        // pixels at a time (a loop the compiler vectorises), then counted as grey pixels.
        constexpr int Stretch = 64;
        uint8_t grey[Stretch];
        for (; x < width; x += Stretch)
        {
            const int n = std::min(Stretch, width - x);
            const uint8_t* p = pixels + 3 * x;
            for (int i = 0; i < n; ++i)
                grey[i] = static_cast<uint8_t>(
                    (p[3 * i] * GreyBlue + p[3 * i + 1] * GreyGreen + p[3 * i + 2] * GreyRed + GreyRounding) >>
                    GreyShift);
            CountSegment(grey, n, 1, partial);
        }
    }
    else
    {
        for (; x < width; ++x)
            ++partial[x & 3][pixels[channels * x]]; // the first channel
    }
}

int AutoExposure::WeightClassOf(int window)
{
    const int r = window / 4;
    const int c = window % 4;
    // 0 the corners, 1 the edges, 2 the centre of the grid
    return (r == 1 || r == 2 ? 1 : 0) + (c == 1 || c == 2 ? 1 : 0);
}

bool AutoExposure::Step()
{
    SettingsCamera& camera = *cameraSettings;
    MutexLock lock(stateLock);
    progress = 100 - (std::abs(peak - Target) * 100) / Target;
    const int step = ++steps;

    // The switch goes off last: whoever sees the search ended sees its values and its message.
    if (peak >= Target - Tolerance && peak <= Target + Tolerance)
    {
        log->Add(LogType::Message, MessageTable::GetString(MsgAutoExposureFinished));
        RunningFlag::Set(camera.useAutoExposure, false);
        return false;
    }
    if (step >= MaxSteps)
    {
        GiveUpLocked();
        return false;
    }

    const int distance = Target - peak;
    float factor = peak == 0 ? std::numeric_limits<float>::max() : static_cast<float>(distance) / peak;
    factor = ScaleFactor(factor, distance);
    Property<int>& exposure = camera.exposure;
    // The change is truncated toward zero, and the sum clamped before it becomes an
    // integer: a huge factor must not overflow.
    const double wanted = exposure.Value() + std::trunc(static_cast<double>(factor) * ExposureScale);
    const double clamped = std::clamp(wanted, static_cast<double>(exposure.Min()), static_cast<double>(exposure.Max()));
    exposure.SetUnchecked(static_cast<int>(clamped));
    return true;
}

bool AutoExposure::SkipStep()
{
    MutexLock lock(stateLock);
    // An image that cannot be measured uses up a step, so the search ends on images it can
    // never measure (too small, another pixel depth) as it ends on any other.
    if (++steps < MaxSteps)
        return true;
    GiveUpLocked();
    return false;
}

void AutoExposure::GiveUpLocked()
{
    SettingsCamera& camera = *cameraSettings;
    Property<int>& exposure = camera.exposure;
    Property<int>& gain = camera.gain;
    if (savedExposure >= exposure.Min() && savedExposure <= exposure.Max())
        exposure.SetUnchecked(savedExposure);
    if (savedGain >= gain.Min() && savedGain <= gain.Max())
        gain.SetUnchecked(savedGain);
    failed = true;
    log->Add(LogType::Warning, MessageTable::GetString(MsgAutoExposureFailed));
    // The switch goes off last, after the values and the message.
    RunningFlag::Set(camera.useAutoExposure, false);
}

int AutoExposure::GetPeak()
{
    MutexLock lock(stateLock);
    return peak;
}
