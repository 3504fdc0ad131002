// The functions plug-ins call back into the program (declared in the public header
// plugin-api/VezivovIDU.h). Each is a thin forwarder to the process-wide object it
// needs. They are defined weak with default visibility and built into the program itself
// (not into the plug-in host's library), whose dynamic symbol table exports them, so that
// a plug-in library opened at run time binds to them.
//
// Inside the namespace the group names Camera, Log and Pelikor hide the classes of the
// same names: the classes are written with "::".

#include "plugin-api/VezivovIDU.h"

#include "acquisition/Camera.h"
#include "acquisition/FocusControl.h"
#include "acquisition/Pelikor.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "settings/Settings.h"

#include <opencv2/core.hpp>

#include <climits>

#define QUORIX_EXPORT __attribute__((weak, visibility("default")))

namespace
{
// Ring positions of the camera are int; a larger index is out of every ring.
bool InRingRange(unsigned int index)
{
    return index <= static_cast<unsigned int>(INT_MAX);
}
} // namespace

namespace VezivovIDU
{

// --- Buffer ------------------------------------------------------------------------

QUORIX_EXPORT unsigned int Buffer::GoodImageCount()
{
    return static_cast<unsigned int>(::Camera::Instance().GetGoodImageCount());
}

QUORIX_EXPORT unsigned int Buffer::BadImageCount()
{
    return static_cast<unsigned int>(::Camera::Instance().GetBadImageCount());
}

QUORIX_EXPORT int64_t Buffer::GoodGetTime(unsigned int index)
{
    return InRingRange(index) ? ::Camera::Instance().GetGoodImageTime(static_cast<int>(index)) : 0;
}

QUORIX_EXPORT int64_t Buffer::BadGetTime(unsigned int index)
{
    return InRingRange(index) ? ::Camera::Instance().GetBadImageTime(static_cast<int>(index)) : 0;
}

QUORIX_EXPORT unsigned int Buffer::GoodGetIndex(unsigned int index)
{
    return InRingRange(index) ? ::Camera::Instance().GetGoodImageId(static_cast<int>(index)) : 0;
}

QUORIX_EXPORT unsigned int Buffer::BadGetIndex(unsigned int index)
{
    return InRingRange(index) ? ::Camera::Instance().GetBadImageId(static_cast<int>(index)) : 0;
}

QUORIX_EXPORT void Buffer::GoodGetImage(unsigned int index, cv::Mat& image)
{
    if (InRingRange(index))
        ::Camera::Instance().GetGoodImage(static_cast<int>(index), image);
}

QUORIX_EXPORT void Buffer::BadGetImage(unsigned int index, cv::Mat& image)
{
    if (InRingRange(index))
        ::Camera::Instance().GetBadImage(static_cast<int>(index), image);
}

QUORIX_EXPORT void Buffer::GetImage(unsigned int number, cv::Mat& image)
{
    ::Camera::Instance().GetImageById(number, image);
}

// --- Camera ------------------------------------------------------------------------

QUORIX_EXPORT bool Camera::GetExposureTime(int& value)
{
    return ::Camera::Instance().GetExposureTime(value);
}

// The setters always record the setting, so that a value set by a plug-in lands in the
// settings and the change history like one set from the browser.
QUORIX_EXPORT void Camera::SetExposureTime(int value)
{
    ::Camera::Instance().SetExposureTime(value, true);
}

QUORIX_EXPORT bool Camera::GetGain(int& value)
{
    return ::Camera::Instance().GetGain(value);
}

QUORIX_EXPORT void Camera::SetGain(int value)
{
    ::Camera::Instance().SetGain(value, true);
}

QUORIX_EXPORT bool Camera::GetGainRGB(int& red, int& green, int& blue)
{
    int minimum = 0;
    int maximum = 0;
    return ::Camera::Instance().GetGainRGB(red, green, blue, minimum, maximum);
}

QUORIX_EXPORT void Camera::SetGainRGB(int red, int green, int blue)
{
    ::Camera::Instance().SetGainRGB(red, green, blue, true);
}

QUORIX_EXPORT bool Camera::GetBlackLevel(int& value)
{
    return ::Camera::Instance().GetBlackLevel(value);
}

QUORIX_EXPORT void Camera::SetBlackLevel(int value)
{
    ::Camera::Instance().SetBlackLevel(value, true);
}

QUORIX_EXPORT bool Camera::GetGamma(int& value)
{
    value = Settings::Instance().camera.gamma.Value();
    return true;
}

QUORIX_EXPORT void Camera::SetGamma(int value)
{
    ::Camera::Instance().SetGamma(value, true);
}

QUORIX_EXPORT bool Camera::GetFocus(int& value)
{
    if (!FocusControl::Instance().IsLensOk())
        return false;
    value = Settings::Instance().camera.focus.Value();
    return true;
}

QUORIX_EXPORT void Camera::SetFocus(int value)
{
    ::Camera::Instance().SetFocus(value, true);
}

QUORIX_EXPORT std::string Camera::GetSensorName()
{
    return ::Camera::Instance().GetSensorName();
}

QUORIX_EXPORT float Camera::GetFpsGrabbing()
{
    return ::Camera::Instance().GetGrabRate();
}

QUORIX_EXPORT float Camera::GetFpsProcessing()
{
    return ::Camera::Instance().GetProcessingRate();
}

QUORIX_EXPORT bool Camera::IsGrabbingTooSlow()
{
    // The camera keeps no too-slow flag yet: nothing has found processing too slow.
    return false;
}

// --- Log ---------------------------------------------------------------------------

// A plug-in's text is not the program's own: it is escaped for the HTML log.
QUORIX_EXPORT void Log::AddMessage(const std::string& text)
{
    ::Log::Instance().AddEscaped(LogType::Message, text);
}

QUORIX_EXPORT void Log::AddWarning(const std::string& text)
{
    ::Log::Instance().AddEscaped(LogType::Warning, text);
}

QUORIX_EXPORT void Log::AddError(const std::string& text)
{
    ::Log::Instance().AddEscaped(LogType::Error, text);
}

// --- Utility -----------------------------------------------------------------------

QUORIX_EXPORT std::string Utility::GetDateTimeWithMs(std::chrono::system_clock::time_point time)
{
    return Helpers::GetDateTimeWithMs(time);
}

QUORIX_EXPORT int Utility::GetCurrentYear()
{
    return Helpers::GetCurrentYear();
}

QUORIX_EXPORT std::string Utility::GetCurrentIp()
{
    return Helpers::GetCurrentIp();
}

QUORIX_EXPORT bool Utility::GetImageInfo(const std::string& path, int& width, int& height, bool& color)
{
    return Helpers::GetImageInfo(path, width, height, color);
}

QUORIX_EXPORT std::string Utility::GetSystemName()
{
    return Settings::Instance().systemName.value;
}

QUORIX_EXPORT std::string Utility::GetAppVersion()
{
    return Settings::Instance().appVersion.value;
}

QUORIX_EXPORT std::string Utility::GetAppVersionNumber()
{
    return Settings::Instance().versionNumber.value;
}

QUORIX_EXPORT std::string Utility::GetLanguage()
{
    return Settings::Instance().GetLanguageCode();
}

QUORIX_EXPORT int64_t Utility::GetAvailableMemory()
{
    return Helpers::GetAvailableMemory();
}

// --- Pelikor -----------------------------------------------------------------------

QUORIX_EXPORT int Pelikor::GetDigitalInputCount()
{
    return static_cast<int>(::Pelikor::Instance().GetDigitalInputCount());
}

QUORIX_EXPORT bool Pelikor::GetDigitalIn(unsigned int& mask)
{
    return ::Pelikor::Instance().GetDigitalIn(mask);
}

QUORIX_EXPORT bool Pelikor::GetDigitalInBit(unsigned int number, bool& on)
{
    return ::Pelikor::Instance().GetDigitalIn(number, on);
}

QUORIX_EXPORT int Pelikor::GetDigitalOutputCount()
{
    return static_cast<int>(::Pelikor::Instance().GetDigitalOutputCount());
}

QUORIX_EXPORT bool Pelikor::SetDigitalOut(unsigned int mask)
{
    return ::Pelikor::Instance().SetDigitalOut(mask);
}

QUORIX_EXPORT bool Pelikor::SetDigitalOutBit(unsigned int number, bool on)
{
    return ::Pelikor::Instance().SetDigitalOut(number, on);
}

QUORIX_EXPORT float Pelikor::GetTemperature()
{
    float temperature = 0.0f;
    if (!::Pelikor::Instance().GetSystemTemperature(temperature))
        return 0.0f;
    return temperature;
}

QUORIX_EXPORT int Pelikor::GetIOSchedulerCount()
{
    return static_cast<int>(::Pelikor::Instance().GetIOSchedulerCount());
}

QUORIX_EXPORT int Pelikor::GetLEDCount()
{
    return static_cast<int>(::Pelikor::Instance().GetLEDCount());
}

QUORIX_EXPORT bool Pelikor::SetLEDs(unsigned int mask)
{
    return ::Pelikor::Instance().SetLED(mask);
}

QUORIX_EXPORT bool Pelikor::SetLED(unsigned int number, bool on)
{
    return ::Pelikor::Instance().SetLED(number, on);
}

QUORIX_EXPORT PKR::Multiplexer* Pelikor::GetMultiplexerObject()
{
    return ::Pelikor::Instance().GetMultiplexerObject();
}

QUORIX_EXPORT PKR::Service* Pelikor::GetServiceObject()
{
    return ::Pelikor::Instance().GetServiceObject();
}

QUORIX_EXPORT PKR::TriggerGenerator* Pelikor::GetTriggerGeneratorObject()
{
    return ::Pelikor::Instance().GetTriggerGeneratorObject();
}

QUORIX_EXPORT PKR::Rs422* Pelikor::GetRs422Object()
{
    return ::Pelikor::Instance().GetRs422Object();
}

QUORIX_EXPORT PKR::IOScheduler* Pelikor::GetIOSchedulerObject(unsigned int number)
{
    ::Pelikor& box = ::Pelikor::Instance();
    if (number >= box.GetIOSchedulerCount())
        return nullptr;
    return box.GetIOSchedulerObject(number);
}

} // namespace VezivovIDU
