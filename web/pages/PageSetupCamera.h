#pragma once

#include "settings/Property.h"
#include "web/server/WebPage.h"

#include <json/value.h>

#include <atomic>
#include <string>

class Camera;
class SettingsCamera;

// The camera dialog's back end: loads the acquisition values with their limits, applies a
// value live while a control moves (no change record), applies the final values with
// change records (and saves them when asked) or puts the loaded ones back, and starts and
// reports autofocus, automatic exposure and automatic white balance.
class PageSetupCamera : public WebPageCompact
{
  public:
    PageSetupCamera();

    // {"value", "min", "max", "enabled"} of an integer setting; a range of fewer than
    // three values is reported disabled with "max" one above "min".
    template <typename T> static Json::Value RangeToJson(Property<T>& property)
    {
        const int minimum = static_cast<int>(property.Min());
        const int maximum = static_cast<int>(property.Max());
        const bool enabled = static_cast<int64_t>(maximum) - 1 > minimum;
        Json::Value range(Json::objectValue);
        range["value"] = static_cast<int>(property.Value());
        range["min"] = minimum;
        range["max"] = enabled ? maximum : minimum + 1;
        range["enabled"] = enabled;
        return range;
    }

  private:
    std::string GetCameraSettings(const std::string& content);
    std::string SetCameraSettings(const std::string& content);
    std::string SetCameraDefaults(const std::string& content);
    std::string SetCameraValue(const std::string& content);
    std::string RestoreCameraValues(const std::string& content);
    std::string UseAutoFocus(const std::string& content);
    std::string GetCameraAutoExposure(const std::string& content);
    std::string SetCameraAutoExposure(const std::string& content);
    std::string UseWhiteBalance(const std::string& content);

    Camera* camera;
    SettingsCamera* cameraSettings;
    // The colour gains as the dialog showed them when it loaded; the change records of
    // SetCameraSettings run from these. Taken from the settings at construction as well, so
    // that a set before any load records from the gains in use.
    std::atomic<int> savedGainRed{0};
    std::atomic<int> savedGainGreen{0};
    std::atomic<int> savedGainBlue{0};
};
