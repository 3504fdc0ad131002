/*
 * Balances colour by feedback: Start saves the current gains and sets the running flag, then each
 * Step either lets its image pass or has Measure compare the colours and shifts the red and blue
 * gains accordingly. The next measurement sees the effect of that shift, so the images skipped in
 * between set the pace of the loop. The saved gains are needed again only when a balance gives up.
 */
#include "acquisition/AutoWhiteBalance.h"

#include "acquisition/Camera.h"
#include "acquisition/RunningFlag.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "core/ProcessWide.h"
#include "settings/Settings.h"
#include "settings/SettingsCamera.h"

#include <algorithm>

AutoWhiteBalance& AutoWhiteBalance::Instance()
{
    return ProcessWide<AutoWhiteBalance>::Get();
}

bool AutoWhiteBalance::Exists()
{
    return ProcessWide<AutoWhiteBalance>::Exists();
}

void AutoWhiteBalance::ResetInstance()
{
    ProcessWide<AutoWhiteBalance>::Reset();
}

AutoWhiteBalance::AutoWhiteBalance(Settings& settings) : cameraSettings(&settings.camera) {}

void AutoWhiteBalance::Start()
{
    SettingsCamera& camera = *cameraSettings;
    if (!Camera::Instance().IsColorOutput())
    {
        failed = true;
        RunningFlag::Set(camera.useAutoWhiteBalance, false);
        return;
    }
    {
        MutexLock lock(stateLock);
        steps = 0;
        failed = false;
        // With 5, five images pass after a measurement and the sixth is measured.
        framesBetween = camera.whiteBalanceMethod.Value() == Continuous ? FramesContinuous : FramesOneShot;
        frameCounter = framesBetween; // the first image after the start is measured
        savedRed = camera.gainRed.Value();
        savedGreen = camera.gainGreen.Value();
        savedBlue = camera.gainBlue.Value();
    }
    // Set after the block above, so whoever sees the flag on finds the counters and saved gains of
    // this balance.
    RunningFlag::Set(camera.useAutoWhiteBalance, true);
}

bool AutoWhiteBalance::Measure(const cv::Mat& image, int method, int& dr, int& db)
{
    dr = 0;
    db = 0;
    if (method == CentreRegion)
    {
        cv::Rect region((image.cols - RegionSize) / 2, (image.rows - RegionSize) / 2, RegionSize, RegionSize);
        // A side shorter than the region is taken whole: 60 columns would otherwise give x = -20,
        // a rectangle outside the image, which OpenCV rejects.
        if (image.cols < RegionSize)
            region.x = 0, region.width = image.cols;
        if (image.rows < RegionSize)
            region.y = 0, region.height = image.rows;
        const cv::Scalar mean = cv::mean(image(region));
        // Channels are in BGR order. The cast drops the fraction, so a difference of 2.9 becomes 2
        // and still counts as balanced.
        dr = static_cast<int>(mean[1] - mean[2]);
        db = static_cast<int>(mean[1] - mean[0]);
        return true;
    }
    if (method != BrightPixels && method != Continuous)
        return false;
    long long red = 0, green = 0, blue = 0, count = 0;
    // Every second row and column is sampled, about a quarter of the pixels; the minimum count
    // applies to these samples.
    for (int y = 0; y < image.rows; y += 2)
    {
        const cv::Vec3b* row = image.ptr<cv::Vec3b>(y);
        for (int x = 0; x < image.cols; x += 2)
        {
            const cv::Vec3b& pixel = row[x];
            if (pixel[1] > GreenLow && pixel[1] < GreenHigh)
            {
                blue += pixel[0];
                green += pixel[1];
                red += pixel[2];
                ++count;
            }
        }
    }
    // Returning here also keeps a count of zero out of the divisions below.
    if (count < MinBrightPixels)
        return false;
    dr = static_cast<int>(green / count - red / count);
    db = static_cast<int>(green / count - blue / count);
    return true;
}

bool AutoWhiteBalance::Step(const cv::Mat& image)
{
    SettingsCamera& camera = *cameraSettings;
    // Measure reads pixels as three 8-bit channels, so an image of another type ends the balance.
    if (image.type() != CV_8UC3)
    {
        RunningFlag::Set(camera.useAutoWhiteBalance, false);
        return false;
    }
    int red = 0, green = 0, blue = 0;
    {
        MutexLock lock(stateLock);
        if (frameCounter < framesBetween)
        {
            ++frameCounter;
            return true;
        }
        frameCounter = 0;
        red = savedRed;
        green = savedGreen;
        blue = savedBlue;
    }

    const int method = camera.whiteBalanceMethod.Value();
    int dr = 0, db = 0;
    const bool measured = Measure(image, method, dr, db);
    Camera& controller = Camera::Instance();
    // As with the exposure search, the switch goes off last: whoever sees the balance ended
    // sees its gains, its outcome and its message.
    if (method != Continuous)
    {
        if (dr >= -Balanced && dr <= Balanced && db >= -Balanced && db <= Balanced)
        {
            ProgramLog().Add(LogType::Message, MessageTable::GetString(MsgWhiteBalanceFinished));
            RunningFlag::Set(camera.useAutoWhiteBalance, false);
            return true;
        }
        // The 30th unbalanced measurement restores the gains instead of adjusting again, so at
        // most 29 adjustments come before it.
        if (++steps >= MaxSteps)
        {
            failed = true;
            controller.SetGainRGB(red, green, blue, false);
            ProgramLog().Add(LogType::Warning, MessageTable::GetString(MsgWhiteBalanceFailed));
            RunningFlag::Set(camera.useAutoWhiteBalance, false);
            return false;
        }
    }
    if (!measured)
        return true;

    Property<int>& gainRed = camera.gainRed;
    Property<int>& gainBlue = camera.gainBlue;
    // Green 120 against red 110 gives dr = 10 and raises the red gain by 20, within its range. The
    // inner max keeps the upper bound from falling below the lower, which std::clamp requires.
    const int newRed = std::clamp(gainRed.Value() + 2 * dr, gainRed.Min(), std::max(gainRed.Min(), gainRed.Max()));
    const int newBlue = std::clamp(gainBlue.Value() + 2 * db, gainBlue.Min(), std::max(gainBlue.Min(), gainBlue.Max()));
    controller.SetGainRGB(newRed, camera.gainGreen.Value(), newBlue, false);
    return true;
}
