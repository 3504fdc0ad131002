/*
 * Searches for the sharpest lens position by hill climbing: it moves the lens, measures the share
 * of edge pixels in the image, and halves the step and turns round once sharpness falls.
 * StartAutoFocus sets up a search, then AutofocusStep takes one image per call until it returns
 * true. The search state is shared under stateLock; the methods ending in Locked expect the caller
 * to hold it.
 */
#include "acquisition/FocusControl.h"

#include "acquisition/LensBus.h"
#include "acquisition/Pelikor.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "core/ProcessWide.h"
#include "settings/Settings.h"
#include "settings/SettingsCamera.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace
{
// Images skipped between evaluations: the whole image is cheaper to wait for.
constexpr int FramesBetweenWhole = 3;
constexpr int FramesBetweenCentre = 5;
// A drop of the sharpness counts when larger than this (percentage points).
constexpr double DropLimit = 0.05;
} // namespace

FocusControl& FocusControl::Instance()
{
    return ProcessWide<FocusControl>::Get();
}

bool FocusControl::Exists()
{
    return ProcessWide<FocusControl>::Exists();
}

void FocusControl::ResetInstance()
{
    ProcessWide<FocusControl>::Reset();
}

FocusControl::FocusControl(Settings& settings) : cameraSettings(&settings.camera) {}

void FocusControl::Probe()
{
    MutexLock lock(stateLock);
    ProbeLocked();
}

void FocusControl::ProbeLocked()
{
    if (probed)
        return;
    // Set before the attempt, so a failed probe is not repeated.
    probed = true;
    Property<int>& focus = cameraSettings->focus;
    const bool written =
        Pelikor::Instance().GetHardwareKind() == HardwareKindBrevantR9 && WriteLensLocked(focus.Value());
    // Without a lens the focus stays fixed for the rest of the program.
    if (!written)
    {
        focus.SetLimits(1, 1);
        focus.SetUnchecked(1);
    }
}

// Only the low byte reaches the lens: 300 is sent as 44. The result stays in lensOk, and a failure
// ends the search at the next AutofocusStep.
bool FocusControl::WriteLensLocked(int newPosition)
{
    lensOk = LensBus::Current().WriteByte(static_cast<uint8_t>(newPosition & 0xFF));
    return lensOk;
}

bool FocusControl::SetLensPosition(int newPosition)
{
    MutexLock lock(stateLock);
    ProbeLocked();
    return WriteLensLocked(newPosition);
}

void FocusControl::StartAutoFocus(int startPosition, int newMethod)
{
    MutexLock lock(stateLock);
    ProbeLocked();
    done = false;
    keepDirection = true;
    found = false;
    rising = false;
    position = startPosition;
    frameCounter = 0;
    framesBetween = newMethod == WholeImage ? FramesBetweenWhole : FramesBetweenCentre;
    attempts = 0;
    step = StartStep;
    zeroCount = 0;
    direction = 1;
    dropCount = 0;
    // No position measured yet; the first measurement replaces it, even with a sharpness of 0.
    bestPosition = -1;
    method = newMethod;
    previousValue = 0.0;
    bestValue = 0.0;
    WriteLensLocked(startPosition);
}

// Dividing before multiplying keeps the rectangle inside the image: a width of 1923 gives x 768
// and width 384. A side shorter than the divisor gives an empty region, which counts as sharpness
// 0.
cv::Rect FocusControl::Region(int method, int width, int height)
{
    switch (method)
    {
    case CentreFifth:
        return {2 * (width / 5), 2 * (height / 5), width / 5, height / 5};
    case CentreNinth:
        return {4 * (width / 9), 4 * (height / 9), width / 9, height / 9};
    default:
        return {0, 0, width, height};
    }
}

double FocusControl::MeasureSharpness(const cv::Mat& region)
{
    if (region.empty())
        return 0.0;
    // Shares the caller's pixels; the conversions below allocate a new image because the channel
    // count differs, so the caller's image stays unchanged.
    cv::Mat grey = region;
    if (region.channels() == 3)
        cv::cvtColor(region, grey, cv::COLOR_BGR2GRAY);
    else if (region.channels() == 4)
        cv::cvtColor(region, grey, cv::COLOR_BGRA2GRAY);
    cv::Mat blurred;
    cv::GaussianBlur(grey, blurred, cv::Size(7, 7), 1.5, 1.5);
    cv::Mat edges;
    cv::Canny(blurred, edges, 30, 100, 3, false);
    return cv::countNonZero(edges) * 100.0 / (static_cast<double>(region.cols) * region.rows);
}

int FocusControl::NextStep(bool keep, double value)
{
    MutexLock lock(stateLock);
    ProbeLocked();
    return NextStepLocked(keep, value);
}

int FocusControl::NextStepLocked(bool keep, double value)
{
    // On a tie the later position wins.
    if (bestValue <= value)
    {
        bestPosition = position;
        bestValue = value;
    }
    const auto reverse = [this]() REQUIRES(stateLock)
    {
        direction = -direction;
        zeroCount = 0;
        dropCount = 0;
        rising = false;
    };
    // The last move hit a focus limit: turn round, but keep the step size.
    if (!keep)
    {
        reverse();
    }
    else if (value > threshold)
    {
        rising = true;
        // Above the threshold, values 1.0, 1.2, 1.1, 1.0 make two drops in a row, so the step
        // halves and the direction flips. One drop alone may be noise.
        if (value - previousValue < -DropLimit)
        {
            if (++dropCount >= 2)
            {
                step /= 2;
                reverse();
            }
        }
        else
        {
            dropCount = 0;
        }
    }
    else if (value == 0.0 && rising)
    {
        if (++zeroCount >= 2)
        {
            step /= 2;
            reverse();
        }
    }
    previousValue = value;
    return step;
}

void FocusControl::DrawRegion(cv::Mat& image, const cv::Rect& region)
{
    if (image.empty() || image.depth() != CV_8U)
        return;
    cv::rectangle(image, region + cv::Point(2, 2), cv::Scalar::all(0), 2, cv::LINE_8);
    cv::rectangle(image, region, cv::Scalar(255, 255, 0), 2, cv::LINE_8);
}

bool FocusControl::AutofocusStep(cv::Mat& image)
{
    MutexLock lock(stateLock);
    ProbeLocked();
    if (!lensOk)
        done = true;
    if (done)
        return true;

    const cv::Rect region = Region(method, image.cols, image.rows);
    // With framesBetween at 3, three images are only marked and the fourth is measured.
    if (frameCounter < framesBetween)
    {
        ++frameCounter;
        DrawRegion(image, region);
        return false;
    }

    // Must come before DrawRegion, whose lines would otherwise count as edges.
    const double value = region.area() > 0 ? MeasureSharpness(image(region)) : 0.0;
    const int newStep = NextStepLocked(keepDirection, value);
    int newPosition = position + newStep * direction;
    frameCounter = 0;

    Property<int>& focus = cameraSettings->focus;
    // std::clamp needs ordered bounds, hence the std::max. With limits 1 to 100, position 95 and
    // step 16, 111 becomes 100; keepDirection turns false and the next evaluation heads for 84.
    const int clamped = std::clamp(newPosition, focus.Min(), std::max(focus.Min(), focus.Max()));
    keepDirection = clamped == newPosition;
    newPosition = clamped;

    if (newStep <= 1)
    {
        done = true;
        found = true;
        if (bestValue > value && bestPosition > 0)
            newPosition = bestPosition;
    }
    // Tested last, so it overrides a success found in the same call. A best value not above twice
    // the threshold is distrusted, and the lens returns to the configured focus.
    if (attempts > MaxAttempts)
    {
        done = true;
        found = false;
        newPosition = bestValue > 2 * threshold ? bestPosition : focus.Value();
        ProgramLog().Add(LogType::Warning, MessageTable::GetString(MsgNoFocus));
    }
    WriteLensLocked(newPosition);
    position = newPosition;
    ++attempts;
    DrawRegion(image, region);
    return done;
}

int FocusControl::GetPosition()
{
    MutexLock lock(stateLock);
    return position;
}

bool FocusControl::IsDone()
{
    MutexLock lock(stateLock);
    return done;
}

bool FocusControl::IsFound()
{
    MutexLock lock(stateLock);
    return found;
}

bool FocusControl::IsLensOk()
{
    MutexLock lock(stateLock);
    return lensOk;
}

int FocusControl::GetStep()
{
    MutexLock lock(stateLock);
    return step;
}

int FocusControl::GetDirection()
{
    MutexLock lock(stateLock);
    return direction;
}

// Ends the search without moving the lens or changing the found result.
void FocusControl::MarkDone()
{
    MutexLock lock(stateLock);
    done = true;
}
