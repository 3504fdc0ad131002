#include "acquisition/Camera.h"

#include "acquisition/Dashcam.h"
#include "settings/Settings.h"
#include "settings/SettingsCamera.h"

#include <cmath>

namespace
{
std::atomic<bool> created{false};

// Horizontal and vertical granularity of the AOI of the sensors handled here.
constexpr int HorizontalStep = 8;
constexpr int VerticalStep = 8;

int RoundUp(int value, int step)
{
    return (value + step - 1) / step * step;
}
} // namespace

Camera& Camera::Instance()
{
    static Camera camera;
    return camera;
}

bool Camera::Exists()
{
    return created;
}

Camera::Camera() : cameraSettings(Settings::Instance().camera)
{
    SetGamma(cameraSettings.gamma.Value(), false);
    created = true;
}

void Camera::Start()
{
    std::lock_guard lock(controlLock);
    StartLocked();
}

void Camera::Stop()
{
    std::lock_guard lock(controlLock);
    StopLocked();
}

void Camera::StartLocked()
{
    if (grabbing || started)
        return;
    grabbing = true;
    started = true;
    ++startCount;
}

void Camera::StopLocked()
{
    if (!grabbing || !started)
        return;
    grabbing = false;
    started = false;
    ++stopCount;
}

bool Camera::Reinitialize()
{
    std::lock_guard lock(controlLock);
    const bool wasGrabbing = grabbing;
    if (wasGrabbing)
        StopLocked();
    ++reinitializeCount;
    lineMode = lineCapable && cameraSettings.lineScanActivated.value;
    if (wasGrabbing)
        StartLocked();
    return true;
}

bool Camera::SetScanMode(bool line, int lines)
{
    lineMode = line && lineCapable;
    imageHeight = lineMode ? lines : aoiBottom - aoiTop + 1;
    return lineMode;
}

void Camera::SetTriggerLine(int line)
{
    // This controller does not open the sensor yet, so there is no option to set.
    (void)line;
}

bool Camera::AlignAoi()
{
    int left = cameraSettings.aoiLeft.Value();
    int right = cameraSettings.aoiRight.Value();
    int top = cameraSettings.aoiTop.Value();
    int bottom = cameraSettings.aoiBottom.Value();

    bool changed = Dashcam::Instance().LimitAoi(left, right, top, bottom);
    if (left < 0)
    {
        left = 0;
        changed = true;
    }
    if (top < 0)
    {
        top = 0;
        changed = true;
    }

    const int alignedLeft = RoundUp(left, HorizontalStep);
    const int alignedRight = RoundUp(right + 1, HorizontalStep) - 1;
    const int alignedTop = RoundUp(top, VerticalStep);
    const int alignedBottom = RoundUp(bottom + 1, VerticalStep) - 1;
    changed = changed || alignedLeft != left || alignedRight != right || alignedTop != top || alignedBottom != bottom;
    left = alignedLeft;
    right = alignedRight;
    top = alignedTop;
    bottom = alignedBottom;

    if (right >= sensorWidth)
    {
        right = sensorWidth - 1;
        changed = true;
    }
    if (bottom >= sensorHeight)
    {
        bottom = sensorHeight - 1;
        changed = true;
    }
    if (left >= right)
    {
        left = 0;
        right = sensorWidth - 1;
        changed = true;
    }
    if (bottom < top)
    {
        top = 0;
        bottom = sensorHeight - 1;
        changed = true;
    }

    aoiLeft = left;
    aoiRight = right;
    aoiTop = top;
    aoiBottom = bottom;
    imageWidth = right - left + 1;
    imageHeight = lineMode ? cameraSettings.lineScanImageHeight.Value() : bottom - top + 1;
    return changed;
}

void Camera::StoreAoi()
{
    cameraSettings.aoiLeft.SetUnchecked(aoiLeft);
    cameraSettings.aoiRight.SetUnchecked(aoiRight);
    cameraSettings.aoiTop.SetUnchecked(aoiTop);
    cameraSettings.aoiBottom.SetUnchecked(aoiBottom);
}

void Camera::SetGamma(int gamma, bool record)
{
    if (record)
        Settings::Instance().changeHistory.Set(cameraSettings.gamma, gamma);
    const double exponent = gamma > 0 ? 100.0 / gamma : 1.0;
    for (int i = 0; i < 256; ++i)
    {
        const double value = std::round(255.0 * std::pow(i / 255.0, exponent));
        if (value > 255.0 || value < 0.0 || std::isnan(value))
            gammaTable[i] = value > 0.0 ? 255 : 0;
        else
            gammaTable[i] = static_cast<uint8_t>(value);
    }
}
