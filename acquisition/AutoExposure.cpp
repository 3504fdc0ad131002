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

AutoExposure::AutoExposure() : log(&Log::Instance()), cameraSettings(&Settings::Instance().camera) {}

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

    // Only the windows are read (and converted to grey), whatever the image's size.
    std::array<std::array<uint32_t, Bins>, 16> counts{};
    int histogramCount = 0;
    cv::Mat grey;
    for (const cv::Rect& region : regions)
    {
        std::array<uint32_t, Bins>& histogram = counts[histogramCount++];
        if (region.empty())
            continue;
        const cv::Mat window = image(region);
        if (image.channels() > 1)
        {
            // All of the window is asked for from memory before it is converted.
            const int bytes = window.cols * static_cast<int>(window.elemSize());
            for (int y = 0; y < window.rows; ++y)
                PrefetchRow(window.ptr<uint8_t>(y), bytes);
        }
        if (image.type() == CV_8UC3)
            cv::cvtColor(window, grey, cv::COLOR_BGR2GRAY);
        else if (image.channels() > 1)
            cv::extractChannel(window, grey, 0);
        else
            grey = window;
        // Four partial counts, so that runs of equal values do not wait for each other.
        uint32_t partial[4][Bins] = {};
        // The rows of a window lie far apart in an image fresh from the camera: they are
        // asked for from memory a few rows ahead of the counting.
        for (int y = 0; y < std::min(grey.rows, PrefetchRows); ++y)
            PrefetchRow(grey.ptr<uint8_t>(y), grey.cols);
        for (int y = 0; y < grey.rows; ++y)
        {
            if (y + PrefetchRows < grey.rows)
                PrefetchRow(grey.ptr<uint8_t>(y + PrefetchRows), grey.cols);
            const uint8_t* row = grey.ptr<uint8_t>(y);
            int x = 0;
            for (; x + 4 <= grey.cols; x += 4)
            {
                ++partial[0][row[x]];
                ++partial[1][row[x + 1]];
                ++partial[2][row[x + 2]];
                ++partial[3][row[x + 3]];
            }
            for (; x < grey.cols; ++x)
                ++partial[0][row[x]];
        }
        for (int bin = 0; bin < Bins; ++bin)
            histogram[bin] = partial[0][bin] + partial[1][bin] + partial[2][bin] + partial[3][bin];
    }
    if (histogramCount != 16)
    {
        log->Add(LogType::Error, HistogramsError);
        return false;
    }

    MutexLock lock(stateLock);
    std::fill(std::begin(combined), std::end(combined), 0.0f);
    for (int i = 0; i < histogramCount; ++i)
    {
        const std::array<uint32_t, Bins>& histogram = counts[i];
        // Each bin below the top ten becomes the mean of itself and the nine above it, all
        // of them as counted (a running sum over the counts).
        uint32_t sum = 0;
        for (int k = 0; k < SmoothWidth; ++k)
            sum += histogram[k];
        for (int bin = 0; bin < Bins; ++bin)
        {
            float value = static_cast<float>(histogram[bin]);
            if (bin < Bins - SmoothWidth)
            {
                value = static_cast<float>(sum) / SmoothWidth;
                sum += histogram[bin + SmoothWidth] - histogram[bin];
            }
            combined[bin] += value * Weights[i] / Bins;
        }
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
        Property<int>& exposure = camera.exposure;
        Property<int>& gain = camera.gain;
        if (savedExposure >= exposure.Min() && savedExposure <= exposure.Max())
            exposure.SetUnchecked(savedExposure);
        if (savedGain >= gain.Min() && savedGain <= gain.Max())
            gain.SetUnchecked(savedGain);
        failed = true;
        log->Add(LogType::Warning, MessageTable::GetString(MsgAutoExposureFailed));
        RunningFlag::Set(camera.useAutoExposure, false);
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

int AutoExposure::GetPeak()
{
    MutexLock lock(stateLock);
    return peak;
}
