#pragma once

// Control interface of the simulated I/O box behind PKRInterface.h: choose the box,
// drive its inputs, read back what the program did to it, and make calls fail.
//
// The box is process-wide. At first use it is the box described by the JSON file that
// the environment variable PKR_SIM_CONFIG names, or the default box when the variable
// is not set. A file that cannot be read or is invalid makes PKRSystem::CreateInstance
// fail with the reason as its error text.
//
// Configuration file (every member optional; members not given keep the default box's value):
//   {
//     "hardwareType": 19,                 // PKR::eHardwareType number
//     "apiVersion": "1.7.13.1",           // or [1, 7, 13, 1]
//     "serialNumber": "HMZL104711",
//     "temperature": 41.5,                // degrees Celsius
//     "versionString": "...",             // replaces the generated version text
//     "devices": {"LED": 1, "STROBE": 0, "18": 2},   // count per device type (label or number)
//     "inputs": 8, "outputs": 8, "leds": 4, "multiplexerOutputs": 8,
//     "inputState": 0                     // initial input levels, bit n = input n
//   }
// The default box: hardware type 19, API 1.7.13.1, serial "HMZL104711", one device each
// of STROBE, LED, DIGITAL_INPUT, DIGITAL_OUTPUT, RS422, CAMERA_TRIGGER, SERVICE,
// TRIGGER_GENERATOR and MULTIPLEXER, two IOSCHEDULER devices, 8 inputs, 8 outputs,
// 4 LEDs and 8 multiplexer outputs.
//
// People can drive a running program: when PKR_SIM_CONTROL names a path, the library
// makes a FIFO there (mode 0600) while the system object exists and executes each line
// written to it with Execute (for example: echo "pulse 0 100" > "$PKR_SIM_CONTROL").

#include "PKRInterface.h"

#include <string>
#include <vector>

namespace PKR::Simulation
{

// --- the box -------------------------------------------------------------------------

// Back to the box of PKR_SIM_CONFIG (read again) or the default box: signals, records,
// injected errors and the configuration are all reset. Refused (false) while devices
// are open.
PKR_API bool Reset(std::string* error = nullptr);
// Replaces the box by one described in JSON (same members as the file). Refused while
// devices are open; on failure the box stays as it was and `error` tells why.
PKR_API bool LoadConfig(const std::string& jsonText, std::string* error = nullptr);
PKR_API bool LoadConfigFile(const std::string& path, std::string* error = nullptr);

// Changes that may be made at any time; they show in the next library call.
PKR_API void SetHardwareType(unsigned type);
PKR_API void SetApiVersion(unsigned char major, unsigned char minor, unsigned char release, unsigned char build);
PKR_API void SetSerialNumber(const std::string& serial);
PKR_API void SetTemperature(float celsius);

// Makes CreateInstance report success without delivering a system object.
PKR_API void SetCreateInstanceWithoutObject(bool on);

// --- inputs --------------------------------------------------------------------------

// Drive input levels; every change is an edge that may wake WaitForInputEvent.
// Inputs beyond the box's input count are ignored (false).
PKR_API bool SetInput(unsigned input, bool high);
PKR_API void SetInputs(unsigned levels);
// Drives the input to the opposite level for `milliseconds` (0: at once) and back;
// returns when the pulse has ended.
PKR_API bool PulseInput(unsigned input, unsigned milliseconds = 0);
PKR_API unsigned GetInputs();

// Receive data for the RS-422 port.
PKR_API void FeedRs422(const std::string& data);

// --- what the program did ------------------------------------------------------------

PKR_API unsigned GetOutputs();
PKR_API unsigned GetLeds();
PKR_API unsigned GetInputEventMask();
// Debounce times last configured, in microseconds.
PKR_API void GetDebounceTime(unsigned& lowMicroseconds, unsigned& highMicroseconds);

struct StrobeState
{
    bool initialised = false;
    bool enabled = false;
    unsigned outputType = 0;
    unsigned triggerMode = 0;
    unsigned triggerSource = 0;
    unsigned triggerDelay = 0;
    unsigned onTime = 0;
    unsigned current = 0;
    unsigned limits[6] = {0, 0, 0, 0, 0, 0}; // voltage, current and on-time, each min and max
};
PKR_API StrobeState GetStrobe();

// Source connected to a multiplexer output; -1 when never connected or out of range.
PKR_API int GetMultiplexerSource(unsigned output);

// Text commands accepted by the trigger generator, in order.
PKR_API std::vector<std::string> GetTriggerGeneratorCommands();
PKR_API void ClearTriggerGeneratorCommands();

// Text commands accepted by I/O scheduler `index`, in order, and whether it runs.
PKR_API std::vector<std::string> GetIOSchedulerCommands(unsigned index);
PKR_API bool IsIOSchedulerRunning(unsigned index);

PKR_API std::string GetRs422Sent();
PKR_API unsigned GetRs422BaudRate();

// Whether a device of the type (eDeviceType number) and index is open now.
PKR_API bool IsDeviceOpen(unsigned type, unsigned index = 0);

// --- failures ------------------------------------------------------------------------

// Makes a library call fail: after `skip` successful calls, the next `times` calls
// (0: every call until ClearErrors) return false with `code` and `text` as the last
// error (an empty text leaves GetLastErrorString without text). Call names are
// "Class::Method", and for opening and closing "PKRSystem::OpenDevice(Class)" and
// "PKRSystem::CloseDevice(Class)", for example "Service::GetSerialNumber",
// "PKRSystem::GetAPIVersion", "PKRSystem::OpenDevice(Service)". Returns false for a
// name that is not a call of the library (see CallNames).
PKR_API bool InjectError(const std::string& call, const std::string& text, int code = ERROR_HARDWARE,
                         unsigned times = 1, unsigned skip = 0);
PKR_API void ClearErrors();
PKR_API std::vector<std::string> CallNames();

// --- text commands (the control FIFO) ------------------------------------------------

// Executes one command line and returns the reply (starting "ok" or "error"):
//   input N 0|1, inputs MASK, pulse N [MS], status, error CALL [TEXT], clear-errors,
//   hardware-type N, serial TEXT, temperature T, help
PKR_API std::string Execute(const std::string& commandLine);

} // namespace PKR::Simulation
