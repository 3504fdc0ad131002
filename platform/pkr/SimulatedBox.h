#pragma once

// The process-wide state of the simulated I/O box shared by the device classes
// (PKRInterface.cpp), the control interface (PKRSimulation.cpp) and the control FIFO.

#include "PKRInterface.h"
#include "PKRSimulation.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace PKR::Sim
{

// Largest signal counts the interface can express (event mask: 16 rising + 16 falling bits).
constexpr unsigned MaxInputs = 16;
constexpr unsigned MaxOutputs = 32;
constexpr unsigned MaxLeds = 32;
constexpr unsigned MaxMultiplexerOutputs = 32;
constexpr unsigned MaxSchedulers = 16;

struct BoxConfig
{
    uint32_t hardwareType = HARDWARE_TYPE_VANTOR;
    unsigned char apiVersion[4] = {ApiVersionMajor, ApiVersionMinor, ApiVersionRelease, ApiVersionBuild};
    std::string serialNumber = "HMZL104711";
    float temperature = 41.5f;
    std::string versionString;            // empty: generated from the other values
    std::map<uint32_t, uint32_t> devices; // type -> count, in ascending type order
    unsigned inputs = 8;
    unsigned outputs = 8;
    unsigned leds = 4;
    unsigned multiplexerOutputs = 8;
    unsigned inputState = 0;

    static BoxConfig Default();
    uint32_t Count(uint32_t type) const;
};

// Parses a configuration document on top of the default box; false with the reason in `error`.
bool ParseConfig(const std::string& jsonText, BoxConfig& config, std::string& error);
// Reads the file PKR_SIM_CONFIG names into `config` (the default box when it is not set).
bool ConfigFromEnvironment(BoxConfig& config, std::string& error);

// "0x" and the value in upper-case hexadecimal, as messages and the status line show it.
std::string Hex(unsigned value);

// Text label of a device type ("STROBE", ...); empty for types without one.
std::string DeviceTypeLabel(uint32_t type);

// The calls that InjectError knows.
const std::vector<std::string>& CallNames();

// Last error of the calling thread.
void SetLastError(int code, const std::string& text);
int LastErrorCode();
const std::string& LastErrorText();

class Box
{
  public:
    static Box& Instance();

    // Guards every member below. It is the only lock of the library; the control FIFO's
    // thread is started and stopped without holding it.
    std::mutex mutex;
    // Signalled (under `mutex`) when input events are latched, a wait is aborted or the
    // input device closes; also when the last waiter leaves.
    std::condition_variable inputSignal;

    BoxConfig config;
    std::string configError; // set when the configured file could not be used
    bool createWithoutObject = false;

    PKRSystem* system = nullptr;
    std::map<std::pair<uint32_t, unsigned>, iDevice*> openDevices;

    unsigned inputs = 0;
    unsigned outputs = 0;
    unsigned leds = 0;
    unsigned eventMask = 0;
    unsigned pendingEvents = 0;
    unsigned debounceLow = 0;
    unsigned debounceHigh = 0;
    unsigned inputWaiters = 0;
    unsigned abortGeneration = 0;
    bool abortPending = false;
    bool inputClosing = false;

    Simulation::StrobeState strobe;
    std::vector<int> multiplexer;
    std::vector<std::string> triggerCommands;
    struct Scheduler
    {
        std::vector<std::string> commands;
        bool running = false;
    };
    std::vector<Scheduler> schedulers;
    std::string rs422Sent;
    std::string rs422Received;
    unsigned rs422BaudRate = 115200;

    struct Injection
    {
        std::string call;
        std::string text;
        int code;
        unsigned times; // 0: until cleared
        unsigned skip;
    };
    std::vector<Injection> injections;

    // --- with `mutex` held ---

    // True (and the last error set) when an injected failure hits this call.
    bool Injected(const char* call);
    // Sets the last error and returns false, for `return box.Fail(...)`.
    bool Fail(int code, const std::string& text);
    // Takes a new configuration and resets every signal and record to it.
    void Apply(const BoxConfig& newConfig);
    // Sets the input levels and latches the edges selected by the event mask.
    void DriveInputs(unsigned levels);
    unsigned InputBits() const;
    bool AnyDeviceOpen() const { return !openDevices.empty(); }
    std::string VersionText() const;

  private:
    Box();
};

} // namespace PKR::Sim
