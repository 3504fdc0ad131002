// The C functions of Lentix.h. Each one hands its call to the library's one camera.

#include "Lentix.h"

#include "ControlChannel.h"
#include "SimulatedCamera.h"

using Lentix::Sim::SimulatedCamera;

namespace
{

// The single way from the C functions to the camera. The wrappers below keep no state, test no
// argument and change no result code, so null pointers, ranges and the error text are
// SimulatedCamera's to deal with. The functions of Lentix::Simulation use the same instance, so
// what is set there acts on the calls made here.
SimulatedCamera& Camera()
{
    return SimulatedCamera::Instance();
}

// Ends the acquisition thread and the control channel when the library is unloaded or
// the process exits; the camera object itself stays for callers that come later.
struct UnloadGuard
{
    // Runs with the static destructors. The camera is shut down first and the control channel is
    // stopped after it.
    ~UnloadGuard()
    {
        SimulatedCamera::Instance().Shutdown();
        Lentix::Sim::ControlChannel::Stop();
    }
} unloadGuard;

} // namespace

// Definitions of the functions declared with C linkage in Lentix.h.

uint32_t LX_get_version(uint8_t version[4])
{
    // An array parameter is a plain pointer in C, so the size of four is a promise of the caller
    // that nothing here checks.
    return Camera().GetVersion(version);
}

uint32_t LX_install_camera(int type, uint32_t ipAddress)
{
    // The default address of 0 in the header exists for C++ callers only; C callers pass both
    // arguments.
    return Camera().Install(type, ipAddress);
}

uint32_t LX_uninstall_camera(void)
{
    return Camera().Uninstall();
}

uint32_t LX_get_camera_type(int* type)
{
    return Camera().GetCameraType(type);
}

uint32_t LX_get_last_error(char* text, uint32_t size)
{
    return Camera().GetLastError(text, size);
}

uint32_t LX_alloc_image(GrabBuffer* buffer)
{
    return Camera().Alloc(buffer);
}

uint32_t LX_append_image(GrabBuffer buffer)
{
    return Camera().Append(buffer);
}

uint32_t LX_get_image(GrabBuffer* buffer, uint32_t timeoutMs)
{
    // The calling thread waits inside this call, so ending the wait early takes a second thread
    // that calls LX_abort_get_image.
    return Camera().GetImage(buffer, timeoutMs);
}

uint32_t LX_get_timestamp(GrabBuffer buffer, uint64_t* timestamp)
{
    return Camera().GetTimestamp(buffer, timestamp);
}

#ifndef LX_WITHOUT_ABORT_CALL
// With LX_WITHOUT_ABORT_CALL defined the function is left out while Lentix.h still declares it, so
// a program using it compiles but does not find the symbol.
uint32_t LX_abort_get_image(void)
{
    return Camera().AbortGetImage();
}
#endif

uint32_t LX_trigger_image(void)
{
    return Camera().Trigger();
}

uint32_t LX_stop_image(void)
{
    return Camera().StopImage();
}

uint32_t LX_free_image(GrabBuffer buffer)
{
    // The descriptor comes by value, so the caller's own copy still holds the old pointer and
    // handle afterwards and must not be used again.
    return Camera().Free(buffer);
}

uint32_t LX_set_trigger_mode(int mode)
{
    return Camera().SetTriggerMode(mode);
}

uint32_t LX_get_shutter_time(int* microseconds)
{
    return Camera().GetShutter(microseconds);
}

uint32_t LX_set_shutter_time(int microseconds)
{
    return Camera().SetShutter(microseconds);
}

uint32_t LX_get_gain(int* gain)
{
    return Camera().GetGain(gain);
}

uint32_t LX_set_gain(int gain)
{
    return Camera().SetGain(gain);
}

uint32_t LX_get_gain_rgb(int* red, int* green, int* blue)
{
    return Camera().GetGainRgb(red, green, blue);
}

uint32_t LX_set_gain_rgb(int red, int green, int blue)
{
    return Camera().SetGainRgb(red, green, blue);
}

uint32_t LX_get_black(int* level)
{
    return Camera().GetBlack(level);
}

uint32_t LX_set_black(int level)
{
    return Camera().SetBlack(level);
}

uint32_t LX_get_aoi(int* left, int* top, int* right, int* bottom, int* format)
{
    return Camera().GetAoi(left, top, right, bottom, format);
}

uint32_t LX_set_aoi(int left, int top, int right, int bottom, int format)
{
    // Right and bottom are inclusive, unlike the width of LX_set_scan_param: 752 columns from
    // column 0 are right = 751 here and width = 752 there.
    return Camera().SetAoi(left, top, right, bottom, format);
}

uint32_t LX_get_scan_param(int* left, int* top, int* width, int* lineHeight, int* linesPerImage, int* format)
{
    return Camera().GetScanParam(left, top, width, lineHeight, linesPerImage, format);
}

uint32_t LX_set_scan_param(int left, int top, int width, int lineHeight, int linesPerImage, int format)
{
    return Camera().SetScanParam(left, top, width, lineHeight, linesPerImage, format);
}

uint32_t LX_get_image_size(int* width, int* height)
{
    return Camera().GetImageSize(width, height);
}

uint32_t LX_get_pixel_order(int* order)
{
    return Camera().GetPixelOrder(order);
}

uint32_t LX_set_special_option(const char* name, int value)
{
    return Camera().SetOption(name, value);
}

uint32_t LX_get_special_option(const char* name, int* value)
{
    return Camera().GetOption(name, value);
}

uint32_t LX_set_special_option_array(const char* name, const uint16_t* values, uint32_t count)
{
    // The count is in 16-bit values, not bytes: an RGB24 row of 4096 pixels has 4096 x 3 = 12288
    // values.
    return Camera().SetOptionArray(name, values, count);
}
