#pragma once

#include "PKRInterface.h"
#include "core/Mutex.h"

#include <condition_variable>
#include <cstdint>
#include <string>
#include <vector>

class Log;
class Settings;
class SettingsCamera;

// The kind of device the program runs on, derived from the I/O box's hardware type.
enum HardwareKind : int
{
    HardwareKindPlainBox = 0,  // a plain I/O box (any hardware type not listed below)
    HardwareKindOstrelK4 = 1,  // smart camera, hardware type 8
    HardwareKindBrevantR9 = 2, // vision sensor, hardware types 14 (sub-kind 1) and 17 (sub-kind 2)
    HardwareKindOstrelK5 = 3,  // smart camera, hardware type 20
    HardwareKindVantor = 4,    // I/O box, hardware type 19
    HardwareKindZul4 = 5,      // I/O box, hardware type 12
};

// The one way into the device's I/O hardware: digital inputs and outputs, LEDs, the
// strobe driver, the multiplexer and trigger generator of the encoder line trigger,
// RS-422, the I/O schedulers, the temperature and the serial number. It wraps the PKR
// I/O-box library and reports each failed library call the same way: a console line
// "Pelikor::<function>()-<site>:<library error text>" and an error in the log naming the
// function and the failed call.
//
// Locking: every operation holds `deviceMutex` while it uses the devices and the fields,
// except the wait for an input event, which runs without it so that outputs can be set
// while another thread waits (CloseDevices ends pending waits before it closes the input
// device). Lock order: deviceMutex, then the log's lock (and the SCADA interface the log
// reports errors to). The camera library and the `Camera` are called only with
// deviceMutex released.
class Pelikor
{
  public:
    // Number of device types the library knows (0..17).
    static constexpr unsigned DeviceTypeCount = 18;
    // API version numbers (a.b.c.d as a*1000000 + b*10000 + c*100 + d): below
    // HeaderVersion the version-mismatch warning is logged (the library is used all the
    // same); from RtccMinimumVersion on the RTCC script interface is available.
    static constexpr int HeaderVersion = 1071301;
    static constexpr int RtccMinimumVersion = 1071000;

    // The process-wide object, constructed on first use.
    static Pelikor& Instance();
    // Destroys the object; the next Instance() makes a fresh one (see core/ProcessWide.h).
    static void ResetInstance();

    // Creates the library's system object, logs the "=== PKR Info ===" block, derives the
    // hardware kind, opens the devices and reads the serial number. Only one object may
    // exist at a time (the library has one system object per process).
    Pelikor();
    ~Pelikor();
    Pelikor(const Pelikor&) = delete;
    Pelikor& operator=(const Pelikor&) = delete;

    // Opens the devices once; nothing when they are open or there is no system object.
    void OpenDevices();
    // Closes every open device (pending input waits are ended first).
    void CloseDevices();

    // The serial number; true when it came from the device.
    bool GetSerialNumber(std::string& out);
    // The library's version text as HTML (headings in bold, one "<br>" per line).
    bool GetVersionText(std::string& out);
    bool GetSystemTemperature(float& temperature);

    // All LEDs from a bit mask, or one LED.
    bool SetLED(unsigned mask);
    bool SetLED(unsigned index, bool on);

    // All digital outputs at once, or output `bit` modulo the output count.
    bool SetDigitalOut(unsigned word);
    bool SetDigitalOut(unsigned bit, bool on);
    // All digital inputs as a bit mask, or input `bit` modulo the input count.
    bool GetDigitalIn(unsigned& word);
    bool GetDigitalIn(unsigned bit, bool& on);

    // Debounce times of the inputs in milliseconds; stored in the camera settings and
    // programmed into the input device. Values outside the settings' limits are refused.
    bool SetDebounceTime(unsigned low, unsigned high);

    // Input events (for the event-video recorder): bit n selects the rising edge of input
    // n, bit n + 16 its falling edge.
    bool ConfigureInputEvent(unsigned eventMask);
    // Waits at most `timeoutMilliseconds` for a selected edge; `result` tells an event
    // from a time-out or an abort, `events` holds the edges. Does not block the other
    // operations. False without an input device or when the wait failed.
    bool WaitForInputEvent(unsigned timeoutMilliseconds, PKR::eWaitResult& result, unsigned& events);
    // Ends a pending wait (or the next one) with PKR::WAIT_ABORTED.
    bool AbortWaitingForInputEvent();

    // Strobe current and on-time: stored in the camera settings and programmed. Values
    // outside the settings' limits are refused.
    bool StrobeSetCurrent(unsigned current);
    bool StrobeSetOnTime(unsigned onTime);
    // Programs the strobe for flashes triggered by the camera's exposure.
    bool StrobePrepare();

    // Switches the strobe output (internal or external type, or off) and, while grabbing
    // with a usable strobe on a real camera, the camera-side strobe options.
    void ApplyStrobe(bool on, bool grabbing);
    // After the camera was installed: prepares the camera-side strobe and decides whether
    // the strobe is usable; `hasLedCurrent` tells whether the camera offers "LedCurrent".
    void InitCameraStrobe(bool hasLedCurrent);

    // Encoder-driven line triggering for an image of `lines` lines, or back to the plain
    // trigger input. False when the box has no multiplexer or trigger generator.
    bool ConfigureLineTrigger(int lines, bool on);

    // The outputs driven around every image, controlled by the I/O settings.
    void ClearOutputs();
    void SetReadyOutput(bool ready);
    void SetMissedOutput(bool missed);

    // --- facts --------------------------------------------------------------------------

    HardwareKind GetHardwareKind() const { return hardwareKind; }
    int GetHardwareSubKind() const { return hardwareSubKind; }
    bool IsRtccAvailable() const { return rtccAvailable; }
    bool IsDeviceInformationRead() const { return deviceInformationRead; }
    bool AreDevicesOpen();
    bool IsStrobeUsable();
    bool IsSerialValid();
    bool GetReadyState();
    std::string GetLibraryVersion();
    // Number of devices of a type the library reported; 0 for an unknown type.
    unsigned GetDeviceCount(unsigned type);

    unsigned GetDigitalInputCount();
    unsigned GetDigitalOutputCount();
    unsigned GetLEDCount();
    unsigned GetIOSchedulerCount();
    bool HasDigitalInput();
    bool HasStrobe();

    // The raw device objects (for plug-ins and RTCC scripts); null when not open. They
    // stay valid until CloseDevices.
    PKR::Service* GetServiceObject();
    PKR::DigitalInput* GetDigitalInputObject();
    PKR::DigitalOutput* GetDigitalOutputObject();
    PKR::Strobe* GetStrobeObject();
    PKR::Multiplexer* GetMultiplexerObject();
    PKR::TriggerGenerator* GetTriggerGeneratorObject();
    PKR::Rs422* GetRs422Object();
    // Null when the index is out of range or that scheduler could not be opened.
    PKR::IOScheduler* GetIOSchedulerObject(unsigned index);

  private:
    void OpenDevicesLocked() REQUIRES(deviceMutex);
    // `lock` holds deviceMutex; it is released while pending input waits end.
    void CloseDevicesLocked(UniqueLock& lock) REQUIRES(deviceMutex);
    void DeriveHardwareKind(PKR::eHardwareType type);
    // Called without deviceMutex.
    static void SetCameraTriggerLine(int line);
    std::string DefaultSerialNumber() const;

    // Console line with the library's last error text, then the log error
    // "<function>(): <text>".
    void Report(const char* function, int site, const char* text);
    // Only the console line.
    static void PrintLastError(const char* function, int site);

    Log& log;
    Settings& settings;
    SettingsCamera& cameraSettings;

    // Fixed by the constructor; read without the lock.
    bool deviceInformationRead = false;
    bool rtccAvailable = false;
    HardwareKind hardwareKind = HardwareKindPlainBox;
    int hardwareSubKind = 0;

    // Guards every field below (see the class comment).
    Mutex deviceMutex;
    // Signalled when a wait for an input event ends; waited on by CloseDevices.
    std::condition_variable waitEnded;
    unsigned activeWaits GUARDED_BY(deviceMutex) = 0;
    // Set while CloseDevices ends the pending waits; no new wait starts then.
    bool closing GUARDED_BY(deviceMutex) = false;

    PKR::PKRSystem* system GUARDED_BY(deviceMutex) = nullptr;
    PKR::Service* service GUARDED_BY(deviceMutex) = nullptr;
    PKR::Led* led GUARDED_BY(deviceMutex) = nullptr;
    PKR::DigitalInput* digitalInput GUARDED_BY(deviceMutex) = nullptr;
    PKR::DigitalOutput* digitalOutput GUARDED_BY(deviceMutex) = nullptr;
    PKR::Strobe* strobe GUARDED_BY(deviceMutex) = nullptr;
    PKR::Multiplexer* multiplexer GUARDED_BY(deviceMutex) = nullptr;
    PKR::TriggerGenerator* triggerGenerator GUARDED_BY(deviceMutex) = nullptr;
    PKR::Rs422* rs422 GUARDED_BY(deviceMutex) = nullptr;
    std::vector<PKR::IOScheduler*> ioSchedulers GUARDED_BY(deviceMutex);
    uint32_t deviceCounts[DeviceTypeCount] GUARDED_BY(deviceMutex) = {};
    std::string libraryVersion GUARDED_BY(deviceMutex);
    std::string serialNumber GUARDED_BY(deviceMutex);
    uint32_t ledCount GUARDED_BY(deviceMutex) = 0;
    uint32_t digitalOutputCount GUARDED_BY(deviceMutex) = 0;
    uint32_t digitalInputCount GUARDED_BY(deviceMutex) = 0;
    uint32_t ioSchedulerCount GUARDED_BY(deviceMutex) = 0;
    bool devicesOpen GUARDED_BY(deviceMutex) = false;
    bool strobeUsable GUARDED_BY(deviceMutex) = false;
    bool serialValid GUARDED_BY(deviceMutex) = false;
    bool readyState GUARDED_BY(deviceMutex) = false;
};
