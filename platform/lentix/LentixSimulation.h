#pragma once

// Control interface of the simulated cameras behind Lentix.h: choose which sensors
// exist, set the library version and the free-run rate, fire external trigger pulses,
// make calls fail, damage images, drop time stamps, and read back what the program did
// (buffers, options, calls).
//
// Sensors. LX_install_camera(0) finds the local sensor chosen with SetLocalSensor (none
// by default: the call fails with "No image sensor found"). LX_install_camera(31, address)
// finds a GigE Vision sensor only at an address added with AddGigEDevice; any other
// address fails with code 100 and "GigE Vision device a.b.c.d does not answer".
// LX_install_camera(26) installs the virtual camera, which replays the image files of the
// folder given with the option "FilePath:<folder>" (PNG, JPEG, BMP, TIFF, WebP, PNM; in
// file-name order, looped; files of another size are scaled to the first file's size;
// 8-bit grey files give a mono camera, any colour file a colour camera). The simulated
// sensors deliver a drawn test scene that moves from image to image; line-scan sensors
// and area sensors in line mode deliver a scrolling strip. Exposure, gain and colour
// gains change their brightness (not the virtual camera's); the options "Mirror",
// "ImageMode" (test patterns 1-3), "InsertImageCounter", "FrameRate", "LineRate" and the
// shading coefficients "GainCoeff" take effect, every other known option is stored.
//
// Rates. Free run takes images at the option "FrameRate" (images per second x 100; 0 as
// fast as buffers come back), or for line-scan sensors at "LineRate" lines per second
// divided by the image height. SetFrameRate overrides both for every camera. An image
// that falls due while no buffer is queued is lost (it still counts as taken).
//
// Environment, read at first use and by Reset:
//   LENTIX_SIM_SENSOR=37                     local sensor type (0 or unset: none)
//   LENTIX_SIM_GIGE=192.168.1.20=33,10.0.0.7=41   reachable GigE Vision sensors
//   LENTIX_SIM_FPS=0                         free-run rate override (0: as fast as possible,
//                                            else MinFrameRate..MaxFrameRate)
//   LENTIX_SIM_VERSION=1.7.2.0               version reported by LX_get_version
//   LENTIX_SIM_CONTROL=/some/fifo            a FIFO (mode 0600) whose lines run through
//                                            Execute from the library's first use on,
//                                            e.g. echo "pulse 3" > /some/fifo
// An unusable value is reported once on standard error and ignored.

#include "Lentix.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Lentix::Simulation
{

// --- configuration ---------------------------------------------------------------------

// Uninstalls the camera, frees every buffer, clears injected failures, logs and
// counters, and reads the configuration again from the environment (defaults where a
// variable is not set), the control FIFO included.
LX_API void Reset();

// The sensor found by LX_install_camera(0); 0 for none. False for a type the library
// does not simulate (see SensorTypes; the virtual camera 26 is not a local sensor).
LX_API bool SetLocalSensor(int type);
LX_API int GetLocalSensor();
// A GigE Vision sensor of that type answering at the IPv4 address (dotted text). False
// for an address that is not dotted IPv4 or a type that is not simulated.
LX_API bool AddGigEDevice(const std::string& address, int type);
LX_API void ClearGigEDevices();
// Sensor types the library simulates, ascending.
LX_API std::vector<int> SensorTypes();

// The version LX_get_version reports (default: the header's LX_VERSION_*).
LX_API void SetLibraryVersion(uint8_t major, uint8_t minor, uint8_t release, uint8_t build);

// The free-run rates the simulated sensors can take, in images per second: from one
// image every 100 s to the virtual camera's fastest "FrameRate".
constexpr double MinFrameRate = 0.01;
constexpr double MaxFrameRate = 10000.0;

// Free-run rate in images per second for every camera; 0 as fast as possible; a
// negative value (or NaN) goes back to each camera's own rate. Other rates are clamped
// to MinFrameRate..MaxFrameRate.
LX_API void SetFrameRate(double imagesPerSecond);

// --- triggers ----------------------------------------------------------------------------

// Pulses on the trigger input: each takes one image while the camera acquires in
// external-trigger mode. False (nothing happens) in any other state.
LX_API bool FireExternalPulse(unsigned count = 1);

// --- failures -------------------------------------------------------------------------

// Makes a library call fail: after `skip` successful calls, the next `times` calls (0:
// every call until ClearErrors) return `code` without doing anything else, and `text`
// becomes the last error text (an empty text leaves an empty text). Calls are named as
// in Lentix.h, e.g. "LX_set_aoi". LX_alloc_image zeroes the descriptor as on any failure.
// For LX_get_image, code 6 waits for the next image as usual and delivers it as broken.
// False for a name that is not a call of the library (see CallNames).
LX_API bool InjectError(const std::string& call, uint32_t code, const std::string& text = "", unsigned times = 1,
                        unsigned skip = 0);
LX_API void ClearErrors();
LX_API std::vector<std::string> CallNames();

// The next `count` images are delivered damaged: LX_get_image returns LX_BROKEN_IMAGE
// with their buffers.
LX_API void BreakNextImages(unsigned count);
// Off: LX_get_timestamp reports 0 (no time stamp) for the images taken from now on.
LX_API void SetTimestampsAvailable(bool available);
// The sensor's image counter jumps by `count` before the next image, as if that many
// images had been taken and lost (seen in GetFrameCount, GetLostFrames and the counter
// written by "InsertImageCounter").
LX_API void SkipImageNumbers(unsigned count);

// --- optics ---------------------------------------------------------------------------

// What lies in front of every camera (kept across installations, cleared by Reset), applied
// to the pictures of simulated sensors and of the virtual camera alike:
// A flat-field target: every picture becomes a uniform grey of 1..255 (0: the pictures).
LX_API void SetFlatField(int grey);
// Vignetting of the lens: the light falls to 60 % at the edges (across the line of
// line-scan sensors, towards the corners of area sensors), so that shading coefficients
// ("GainCoeff") have something to correct.
LX_API void SetVignetting(bool on);
// The focus model: with it on, the pictures are blurred by the distance of the lens
// position from `bestPosition` (a Gaussian of sigma 0.1 pixel per position step).
LX_API void SetFocusModel(bool on, int bestPosition);
// The position of the motorised lens, as a lens driver on the device's bus sets it (a test's
// bus forwards its writes here) or a sensor with the option "Focus" sets it itself.
LX_API void SetLensPosition(int position);
LX_API int GetLensPosition();

// --- what the program did -----------------------------------------------------------------

struct BufferCounts
{
    unsigned allocated = 0;  // allocated and not yet freed (of any installation)
    unsigned queued = 0;     // appended, waiting for an image
    unsigned ready = 0;      // filled, waiting for LX_get_image
    unsigned withCaller = 0; // delivered by LX_get_image and not appended again
};
LX_API BufferCounts GetBufferCounts();

LX_API bool IsInstalled();
// Sensor type of the installed camera; -1 when none is installed.
LX_API int GetInstalledType();
LX_API int GetTriggerMode();
LX_API bool IsAcquiring();
// Images taken by the sensor since the installation, lost ones included, and those lost
// because no buffer was queued.
LX_API uint64_t GetFrameCount();
LX_API uint64_t GetLostFrames();
// Pending software triggers and external pulses not yet turned into images.
LX_API unsigned GetPendingTriggers();
// Threads waiting inside LX_get_image now.
LX_API unsigned GetWaitingTakers();

// The value of a named option of the installed camera; false when it has none.
LX_API bool GetOption(const std::string& name, int& value);
// The array last set for an option (empty when none).
LX_API std::vector<uint16_t> GetOptionArray(const std::string& name);
// Every accepted LX_set_special_option since the installation, in order.
LX_API std::vector<std::pair<std::string, int>> GetOptionHistory();

// Call log: with recording on, every library call is recorded with its arguments, e.g.
// "LX_set_aoi(0, 0, 639, 479, 3)" (at most 100000 entries; the newest are dropped).
LX_API void RecordCalls(bool on);
LX_API std::vector<std::string> GetCallLog();
LX_API void ClearCallLog();

// --- text commands (the control FIFO) --------------------------------------------------

// Executes one command line and returns the reply (starting "ok" or "error"):
//   pulse [N], trigger, fps RATE (0, -1 or MinFrameRate..MaxFrameRate), break [N],
//   skip N, timestamps on|off,
//   error CALL CODE [TEXT], clear-errors, version A.B.C.D, sensor TYPE,
//   gige ADDRESS TYPE, flat GREY, vignetting on|off, focus BEST|off, lens POSITION,
//   status, help
LX_API std::string Execute(const std::string& commandLine);

} // namespace Lentix::Simulation
