#pragma once

// PKR I/O-box interface (simulated box).
//
// One system object (PKR::PKRSystem) lists the devices of the box and opens and closes
// them; each opened device is an object of its class, owned by the library until it is
// closed again. Every call returns true on success; after a failure the static
// PKRSystem::GetLastError / GetLastErrorString give the code and the text of the last
// failed call of the calling thread.
//
// This build of the library drives a simulated box whose hardware, devices and signals
// are set by a JSON file (environment variable PKR_SIM_CONFIG) and at run time through
// PKRSimulation.h. All calls may be made from any thread.

#include <cstdint>

#if defined(PKR_BUILDING_LIBRARY)
#define PKR_API __attribute__((visibility("default")))
#else
#define PKR_API
#endif

namespace PKR
{

// Interface version of this header, in the four-part form of PKRSystem::GetAPIVersion.
constexpr unsigned char ApiVersionMajor = 1;
constexpr unsigned char ApiVersionMinor = 7;
constexpr unsigned char ApiVersionRelease = 13;
constexpr unsigned char ApiVersionBuild = 1;

// Hardware the library runs on. Other values may be reported as well.
enum eHardwareType : uint32_t
{
    HARDWARE_TYPE_UNKNOWN = 0,
    HARDWARE_TYPE_OSTREL_K4 = 8,
    HARDWARE_TYPE_ZUL4 = 12,
    HARDWARE_TYPE_BREVANT_R9 = 14,
    HARDWARE_TYPE_BREVANT_R9_REV2 = 17,
    HARDWARE_TYPE_VANTOR = 19,
    HARDWARE_TYPE_OSTREL_K5 = 20,
};

// Device types of the box (the type numbers of DeviceInfo). A box may report further
// types that this interface has no class for.
enum eDeviceType : uint32_t
{
    DEVICE_TYPE_NONE = 0,
    DEVICE_TYPE_STROBE = 1,
    DEVICE_TYPE_LED = 2,
    DEVICE_TYPE_DIGITAL_INPUT = 3,
    DEVICE_TYPE_DIGITAL_OUTPUT = 4,
    DEVICE_TYPE_RS422 = 5,
    DEVICE_TYPE_CAMERA_TRIGGER = 6,
    DEVICE_TYPE_SERVICE = 7,
    DEVICE_TYPE_TRIGGER_GENERATOR = 8,
    DEVICE_TYPE_MULTIPLEXER = 9,
    DEVICE_TYPE_IOSCHEDULER = 10,
    DEVICE_TYPE_CAMERALINK_INPUT = 11,
    DEVICE_TYPE_TRIGGER_OVER_ETHERNET = 12,
    DEVICE_TYPE_POWER_OVER_ETHERNET = 13,
    DEVICE_TYPE_RS232 = 14,
    DEVICE_TYPE_LCD = 15,
    DEVICE_TYPE_KLD = 16,
    DEVICE_TYPE_KLF = 17,
};

// Codes of PKRSystem::GetLastError.
enum eErrorCode : int
{
    ERROR_NONE = 0,
    ERROR_GENERAL = 1,
    ERROR_INVALID_ARGUMENT = 2,
    ERROR_OUT_OF_RANGE = 3,
    ERROR_BUFFER_TOO_SMALL = 4,
    ERROR_DEVICE_NOT_FOUND = 5,
    ERROR_DEVICE_BUSY = 6,
    ERROR_DEVICE_NOT_OPEN = 7,
    ERROR_NOT_INITIALISED = 8,
    ERROR_HARDWARE = 9,
    ERROR_CONFIGURATION = 10,
};

// One record of PKRSystem::GetDeviceInfo: a device type and how many devices of it the box has.
struct DeviceInfo
{
    uint32_t type;
    uint32_t count;
};

// Base of every device class. Device objects are created by PKRSystem::OpenDevice and
// destroyed by PKRSystem::CloseDevice; they must not be used after closing.
class PKR_API iDevice
{
  public:
    iDevice(const iDevice&) = delete;
    iDevice& operator=(const iDevice&) = delete;

    eDeviceType GetDeviceType() const { return deviceType; }
    unsigned GetIndex() const { return deviceIndex; }

  protected:
    iDevice(eDeviceType type, unsigned index) : deviceType(type), deviceIndex(index) {}
    virtual ~iDevice();

  private:
    friend class PKRSystem;
    eDeviceType deviceType;
    unsigned deviceIndex;
};

// System information and maintenance.
class PKR_API Service : public iDevice
{
  public:
    // Copies the box's serial number (NUL-terminated) into `buffer`.
    bool GetSerialNumber(char* buffer, unsigned bufferSize);
    // The temperature inside the box in degrees Celsius.
    bool GetSystemTemperature(float& temperature);

  private:
    friend class PKRSystem;
    Service() : iDevice(DEVICE_TYPE_SERVICE, 0) {}
    ~Service() override = default;
};

// The status LEDs of the box; LED n is bit n.
class PKR_API Led : public iDevice
{
  public:
    bool GetNumberOfLeds(unsigned& count);
    // Sets the LEDs selected by `mask` to the bits of `value`; the others keep their state.
    bool Set(unsigned value, unsigned mask);
    bool SetLED(unsigned index, bool on);
    bool Get(unsigned& value);

  private:
    friend class PKRSystem;
    Led() : iDevice(DEVICE_TYPE_LED, 0) {}
    ~Led() override = default;
};

// Result of DigitalInput::WaitForInputEvent.
enum eWaitResult : int
{
    WAIT_EVENT = 0,   // an edge selected by the event mask occurred
    WAIT_TIMEOUT = 1, // the time ran out without such an edge
    WAIT_ABORTED = 2, // AbortWaitingForInputEvent ended the wait
};

// The digital inputs (at most 16); input n is bit n.
class PKR_API DigitalInput : public iDevice
{
  public:
    bool GetNumberOfInputs(unsigned& count);

    // Selects the edges that WaitForInputEvent waits for: bit n is the rising edge of
    // input n, bit n + 16 its falling edge. Mask 0 disables events. Configuring discards
    // edges latched under the previous mask.
    bool ConfigureInputEvent(unsigned eventMask);

    // Debounce times of the inputs for the low and the high level, in microseconds.
    bool ConfigureDebounceTime(unsigned lowMicroseconds, unsigned highMicroseconds);

    bool Get(unsigned& value);
    bool GetBit(unsigned bit, bool& on);

    // Waits at most `timeoutMilliseconds` (0: only looks) for an edge of the event mask.
    // Edges that occurred since the mask was configured and were not yet delivered end
    // the wait at once. On WAIT_EVENT `events` holds the edges that occurred (in the
    // bit layout of the event mask), else 0. Returns false when the device is closed
    // during the wait or the call fails.
    bool WaitForInputEvent(unsigned timeoutMilliseconds, eWaitResult& result, unsigned& events);

    // Ends a pending WaitForInputEvent with WAIT_ABORTED. When no wait is pending, the
    // next wait of this device ends at once with WAIT_ABORTED.
    bool AbortWaitingForInputEvent();

  private:
    friend class PKRSystem;
    explicit DigitalInput(unsigned index) : iDevice(DEVICE_TYPE_DIGITAL_INPUT, index) {}
    ~DigitalInput() override = default;
};

// The digital outputs (at most 32); output n is bit n.
class PKR_API DigitalOutput : public iDevice
{
  public:
    bool GetNumberOfOutputs(unsigned& count);
    // Writes all outputs; bits above the output count are ignored.
    bool Set(unsigned value);
    bool SetBit(unsigned bit, bool on);
    bool Get(unsigned& value);
    bool GetBit(unsigned bit, bool& on);

  private:
    friend class PKRSystem;
    explicit DigitalOutput(unsigned index) : iDevice(DEVICE_TYPE_DIGITAL_OUTPUT, index) {}
    ~DigitalOutput() override = default;
};

// The strobe (illumination pulse) driver. Init must succeed before the other calls.
class PKR_API Strobe : public iDevice
{
  public:
    enum STROBE_OUTPUT_TYPE : uint32_t
    {
        STROBE_OUTPUT_OFF = 0,
        STROBE_OUTPUT_CONSTANT = 1,
        STROBE_OUTPUT_EXTERNAL = 2, // pulses on the strobe connector
        STROBE_OUTPUT_INTERNAL = 3, // pulses on the built-in illumination
    };
    enum STROBE_MODE : uint32_t
    {
        STROBE_MODE_OFF = 0,
        STROBE_MODE_CONTINUOUS = 1,
        STROBE_MODE_TRIGGERED = 2,
    };
    enum STROBE_SOURCE : uint32_t
    {
        STROBE_SOURCE_SOFTWARE = 0,
        STROBE_SOURCE_DIGITAL_INPUT_0 = 1, // inputs 0..7 are 1 << n
        STROBE_SOURCE_CAMERA = 256,        // the camera's exposure signal
    };

    bool Init(bool enable);
    bool SetOutputType(STROBE_OUTPUT_TYPE type);
    // Voltage in volts, current in milliamperes, on-time in microseconds; the later
    // SetCurrent and SetOnTime values must lie within these limits.
    bool SetLimits(unsigned minVoltage, unsigned maxVoltage, unsigned minCurrent, unsigned maxCurrent,
                   unsigned minOnTime, unsigned maxOnTime);
    bool SetOnTime(unsigned onTime);
    // `channel` selects the strobe channel; the simulated driver has channel 0 only.
    bool SetCurrent(unsigned current, unsigned channel);
    bool SetTriggerMode(STROBE_MODE mode);
    // `delay` in microseconds between the trigger and the pulse.
    bool SetTriggerSource(STROBE_SOURCE source, unsigned delay);

  private:
    friend class PKRSystem;
    explicit Strobe(unsigned index) : iDevice(DEVICE_TYPE_STROBE, index) {}
    ~Strobe() override = default;
};

// Signal multiplexer: each output is connected to one source.
class PKR_API Multiplexer : public iDevice
{
  public:
    enum MUX_SOURCE : uint32_t
    {
        MUX_SOURCE_LOW = 0,
        MUX_SOURCE_HIGH = 1,
        MUX_SOURCE_TRIGGER_INPUT = 2,
        MUX_SOURCE_TRIGGER_GENERATOR_0 = 14, // trigger-generator outputs 0..4 are 14..18
        MUX_SOURCE_TRIGGER_GENERATOR_1 = 15,
        MUX_SOURCE_TRIGGER_GENERATOR_2 = 16,
        MUX_SOURCE_TRIGGER_GENERATOR_3 = 17,
        MUX_SOURCE_TRIGGER_GENERATOR_4 = 18,
        MUX_SOURCE_LAST = 31, // highest valid source number
    };

    bool GetNumberOfOutputs(unsigned& count);
    bool ConnectOutput(unsigned output, MUX_SOURCE source);
    bool GetOutputSource(unsigned output, MUX_SOURCE& source);

  private:
    friend class PKRSystem;
    explicit Multiplexer(unsigned index) : iDevice(DEVICE_TYPE_MULTIPLEXER, index) {}
    ~Multiplexer() override = default;
};

// Trigger generator (encoder dividers, counters, internal multiplexers), programmed by
// text commands of the form "Name=Value[,Option]", several separated by blanks.
class PKR_API TriggerGenerator : public iDevice
{
  public:
    bool ConfigureSet(const char* command);

  private:
    friend class PKRSystem;
    TriggerGenerator() : iDevice(DEVICE_TYPE_TRIGGER_GENERATOR, 0) {}
    ~TriggerGenerator() override = default;
};

// RS-422 serial port.
class PKR_API Rs422 : public iDevice
{
  public:
    bool SetBaudRate(unsigned baudRate);
    bool GetBaudRate(unsigned& baudRate);
    bool Write(const char* data, unsigned length);
    // Reads up to `bufferSize` received bytes without waiting; `received` may be 0.
    bool Read(char* buffer, unsigned bufferSize, unsigned& received);

  private:
    friend class PKRSystem;
    explicit Rs422(unsigned index) : iDevice(DEVICE_TYPE_RS422, index) {}
    ~Rs422() override = default;
};

// I/O scheduler: runs a programmed table of output actions; programmed by text commands
// like the trigger generator.
class PKR_API IOScheduler : public iDevice
{
  public:
    bool ConfigureSet(const char* command);
    bool Start();
    bool Stop();
    bool IsRunning(bool& running);

  private:
    friend class PKRSystem;
    explicit IOScheduler(unsigned index) : iDevice(DEVICE_TYPE_IOSCHEDULER, index) {}
    ~IOScheduler() override = default;
};

// The system object: one per process.
class PKR_API PKRSystem
{
  public:
    struct Version4Parts
    {
        unsigned char Major;
        unsigned char Minor;
        unsigned char Release;
        unsigned char Build;
    };

    // Creates the system object into `*system`. Fails while one exists.
    static bool CreateInstance(PKRSystem** system);
    // Closes the devices still open and destroys the system object.
    static bool DeleteInstance(PKRSystem* system);

    // Code and text of the calling thread's last failed call. The text call copies the
    // text (NUL-terminated, shortened to the buffer) and returns false, leaving the
    // buffer unchanged, when there is no text.
    static int GetLastError();
    static bool GetLastErrorString(char* buffer, unsigned bufferSize);

    bool GetNumberOfDeviceTypes(unsigned& count);
    // Fills `info` with up to `count` records; `count` becomes the number of records
    // written and `totalDevices` the number of devices of all types.
    bool GetDeviceInfo(DeviceInfo* info, unsigned& count, unsigned& totalDevices);
    bool GetHardwareType(eHardwareType& type);
    bool GetAPIVersion(Version4Parts& version);
    // Human-readable version information, several lines; headings are enclosed in "<--" and "-->".
    bool GetVersionString(char* buffer, unsigned bufferSize);

    bool OpenDevice(Service** device);
    bool OpenDevice(Led** device);
    bool OpenDevice(TriggerGenerator** device);
    bool OpenDevice(DigitalInput** device, unsigned index);
    bool OpenDevice(DigitalOutput** device, unsigned index);
    bool OpenDevice(Strobe** device, unsigned index);
    bool OpenDevice(Multiplexer** device, unsigned index);
    bool OpenDevice(Rs422** device, unsigned index);
    bool OpenDevice(IOScheduler** device, unsigned index);
    bool CloseDevice(iDevice* device);

    PKRSystem(const PKRSystem&) = delete;
    PKRSystem& operator=(const PKRSystem&) = delete;

  private:
    PKRSystem() = default;
    ~PKRSystem() = default;
};

} // namespace PKR
