#pragma once

// Public plug-in header: the functions a C++ plug-in may call back into the program.
//
// The program defines every function below and exports it from its dynamic symbol table,
// so a plug-in library opened by the program resolves them from it; the plug-in links
// against nothing for them. The names, parameter types and results are the interface
// and never change (the names are mangled from them).
//
// Each function reaches the program's process-wide object it needs (creating it when a
// plug-in is its first user) and forwards the call. They may be called from the camera's
// process thread, from page threads and from threads of the plug-in's own.
//
// Images are handed out as copies the caller owns. The I/O-box device objects stay owned
// by the program: never delete them.

#include <chrono>
#include <cstdint>
#include <string>

namespace cv
{
class Mat;
}

namespace PKR
{
class Multiplexer;
class Service;
class TriggerGenerator;
class Rs422;
class IOScheduler;
} // namespace PKR

namespace VezivovIDU
{

// The good and bad image rings. Index 0 is the newest entry of a ring. Each call reads the
// rings under their lock and releases it again: an index may be stale at the next call,
// so a plug-in that needs one entry consistently uses GetImage with the image number.
namespace Buffer
{
unsigned int GoodImageCount();
unsigned int BadImageCount();
// Time stamp (nanoseconds since the epoch) of an entry; 0 out of range.
int64_t GoodGetTime(unsigned int index);
int64_t BadGetTime(unsigned int index);
// Image number of an entry; 0 out of range.
unsigned int GoodGetIndex(unsigned int index);
unsigned int BadGetIndex(unsigned int index);
// Copies a valid entry into the image; out of range the image is left as it is.
void GoodGetImage(unsigned int index, cv::Mat& image);
void BadGetImage(unsigned int index, cv::Mat& image);
// Copies the valid entry with the image number, good ring first, then bad ring; left as
// it is when neither holds it.
void GetImage(unsigned int number, cv::Mat& image);
} // namespace Buffer

// Camera values. The getters tell with true that the value came from the camera; the
// setters record the value in the settings and their change history, as a value set
// from the browser is.
namespace Camera
{
bool GetExposureTime(int& value); // microseconds
void SetExposureTime(int value);
bool GetGain(int& value);
void SetGain(int value);
bool GetGainRGB(int& red, int& green, int& blue);
void SetGainRGB(int red, int green, int blue);
bool GetBlackLevel(int& value);
void SetBlackLevel(int value);
bool GetGamma(int& value); // percent, 100 is linear; always true
void SetGamma(int value);
bool GetFocus(int& value); // false, value untouched, without a usable focus drive
void SetFocus(int value);
std::string GetSensorName();
float GetFpsGrabbing();   // images per second
float GetFpsProcessing(); // images per second
bool IsGrabbingTooSlow();
} // namespace Camera

// The application log.
namespace Log
{
void AddMessage(const std::string& text); // shown on the console only with --info
void AddWarning(const std::string& text);
void AddError(const std::string& text); // counted and reported to the SCADA side
} // namespace Log

namespace Utility
{
// Local time "%F %X", "," and three digits of milliseconds.
std::string GetDateTimeWithMs(std::chrono::system_clock::time_point time);
int GetCurrentYear();
// Dotted IPv4 address of the network interface; empty when there is none.
std::string GetCurrentIp();
// Size and colour of a ".png", ".jpg", ".bmp" or ".webp" file.
bool GetImageInfo(const std::string& path, int& width, int& height, bool& color);
std::string GetSystemName();
std::string GetAppVersion();       // "V <version> - <build date and time>"
std::string GetAppVersionNumber(); // for example "1.9.0.0"
std::string GetLanguage();         // "de", "fr", "it" or "en"
int64_t GetAvailableMemory();      // bytes; 0 when unknown
} // namespace Utility

// The I/O box. Without the device concerned the calls answer false (the program logs a
// warning).
namespace Pelikor
{
int GetDigitalInputCount();
bool GetDigitalIn(unsigned int& mask);
// Input number modulo the input count.
bool GetDigitalInBit(unsigned int number, bool& on);
int GetDigitalOutputCount();
bool SetDigitalOut(unsigned int mask);
// Output number modulo the output count.
bool SetDigitalOutBit(unsigned int number, bool on);
// Degrees Celsius; 0 when it cannot be read.
float GetTemperature();
int GetIOSchedulerCount();
int GetLEDCount();
bool SetLEDs(unsigned int mask);
bool SetLED(unsigned int number, bool on);
// The raw devices; null when not open.
PKR::Multiplexer* GetMultiplexerObject();
PKR::Service* GetServiceObject();
PKR::TriggerGenerator* GetTriggerGeneratorObject();
PKR::Rs422* GetRs422Object();
// Null when the number is not below the scheduler count.
PKR::IOScheduler* GetIOSchedulerObject(unsigned int number);
} // namespace Pelikor

} // namespace VezivovIDU
