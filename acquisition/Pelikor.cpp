/*
 * Opens the hardware devices of the PKR library once per process and passes requests on to them.
 * The constructor logs the machine's data, creates the library system, counts the devices, opens
 * them and reads the serial number; the later steps rely on the earlier ones. Afterwards a typical
 * method takes deviceMutex, checks that its device pointer is not null, calls the device and
 * reports a failure with the library's error text. Two kinds of call run without the mutex: the
 * wait for an input event, which is counted so that closing can end it first, and calls to the
 * camera and its library.
 */
#include "acquisition/Pelikor.h"

#include "acquisition/Camera.h"

#include "core/Log.h"
#include "core/MessageTable.h"
#include "core/ProcessWide.h"
#include "settings/Settings.h"
#include "settings/SettingsCamera.h"
#include "settings/SettingsIo.h"

#include "Lentix.h"

#include <chrono>
#include <cstdio>
#include <sstream>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace
{
// Width of the labels in the device lines of the information block.
constexpr size_t LabelWidth = 22;

// Labels of the device types 0..17 (type 0 is never printed).
constexpr const char* DeviceLabels[Pelikor::DeviceTypeCount] = {
    "",
    "STROBE:",
    "LED:",
    "DIGITAL_INPUT:",
    "DIGITAL_OUTPUT:",
    "RS422:",
    "CAMERA_TRIGGER:",
    "SERVICE:",
    "TRIGGER_GENERATOR:",
    "MULTIPLEXER:",
    "IOSCHEDULER:",
    "CAMERALINK_INPUT:",
    "TRIGGER_OVER_ETHERNET:",
    "POWER_OVER_ETHERNET:",
    "RS232:",
    "LCD:",
    "KLD:",
    "KLF:",
};

constexpr unsigned AllBits = 0xFFFFFFFF;

// Interval at which CloseDevices repeats the abort while waits are still pending.
constexpr std::chrono::milliseconds AbortRetry{20};

// Brings labels to one width so that the counts line up in the log: "CPU:" gets 18 spaces. A label
// of 22 characters or more, such as TRIGGER_OVER_ETHERNET with its colon, stays as it is.
std::string PaddedLabel(const char* label)
{
    std::string padded = label;
    if (padded.size() < LabelWidth)
        padded.resize(LabelWidth, ' ');
    return padded;
}

// The message table's text of an id; empty instead of null so it can serve as a format.
const char* Message(int id)
{
    const char* text = MessageTable::Get(id);
    return text ? text : "";
}
} // namespace

Pelikor& Pelikor::Instance()
{
    return ProcessWide<Pelikor>::Get();
}

void Pelikor::ResetInstance()
{
    ProcessWide<Pelikor>::Reset();
}

// Works in stages and returns early when the system object or the device records cannot be had, so
// the program still gets an object, with no device opened. While system is null, OpenDevices does
// nothing either. Opening and the serial number come last because they need the system object and
// the counts.
Pelikor::Pelikor() : log(ProgramLog()), settings(Settings::Instance()), cameraSettings(settings.camera)
{
    UniqueLock lock(deviceMutex);

    log.Add(LogType::InfoHeading, "=== PKR Info ===");
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    log.AddFormatted(LogType::Message, Message(MsgCountOf), PaddedLabel("CPU:").c_str(),
                     static_cast<unsigned>(processors > 0 ? processors : 0));
    struct sysinfo memory = {};
    // totalram counts units of mem_unit bytes; widening before the product keeps large memories
    // from overflowing. The shift by 20 below turns bytes into MiB, so 4 GiB is logged as 4096.
    const unsigned long long totalBytes =
        sysinfo(&memory) == 0 ? static_cast<unsigned long long>(memory.totalram) * memory.mem_unit : 0;
    log.AddFormatted(LogType::Message, Message(MsgUsableMemory), static_cast<int>(totalBytes >> 20));

    if (!PKR::PKRSystem::CreateInstance(&system))
    {
        system = nullptr;
        PrintLastError("Pelikor", 50);
        return;
    }
    if (system == nullptr)
    {
        Report("Pelikor", 55, "Create instance failed");
        return;
    }

    unsigned typeCount = 0;
    if (!system->GetNumberOfDeviceTypes(typeCount))
        return;
    std::vector<PKR::DeviceInfo> records(typeCount);
    unsigned recordCount = typeCount;
    unsigned totalDevices = 0;
    if (!system->GetDeviceInfo(records.data(), recordCount, totalDevices))
        return;
    deviceInformationRead = true;
    // The library gets recordCount by reference and may change it; the limit keeps the loop inside
    // the vector.
    if (recordCount > records.size())
        recordCount = static_cast<unsigned>(records.size());
    for (unsigned i = 0; i < recordCount; ++i)
    {
        const PKR::DeviceInfo& record = records[i];
        // The type number is used as an index, so types beyond the table are logged and left out.
        if (record.type < DeviceTypeCount)
            deviceCounts[record.type] = record.count;
        else
            log.AddFormatted(LogType::Warning, "Unmanaged type - %u -: %u", record.type, record.count);
    }
    for (unsigned type = 1; type < DeviceTypeCount; ++type)
        log.AddFormatted(LogType::Message, Message(MsgCountOf), PaddedLabel(DeviceLabels[type]).c_str(),
                         deviceCounts[type]);

    PKR::eHardwareType hardwareType = PKR::HARDWARE_TYPE_UNKNOWN;
    // The kind must be known before the serial number is read, because DefaultSerialNumber chooses
    // its text by it.
    if (system->GetHardwareType(hardwareType))
        DeriveHardwareKind(hardwareType);

    PKR::PKRSystem::Version4Parts version = {};
    if (!system->GetAPIVersion(version))
        Report("Pelikor", 151, "GetAPIVersion() failed");
    else
    {
        const int number = version.Major * 1000000 + version.Minor * 10000 + version.Release * 100 + version.Build;
        rtccAvailable = number >= RtccMinimumVersion;
        libraryVersion = std::to_string(version.Major) + "." + std::to_string(version.Minor) + "." +
                         std::to_string(version.Release) + "." + std::to_string(version.Build);
        log.Add(LogType::Message, std::string(Message(MsgPelikorVersion)) + libraryVersion);
        if (number < HeaderVersion)
            log.AddFormatted(LogType::Warning, Message(MsgLibraryVersionMismatch), "PKR", number, HeaderVersion);
    }

    // Comes after the counts are filled in, because OpenDevicesLocked skips several device types
    // whose count is 0.
    OpenDevicesLocked();

    if (service != nullptr)
    {
        char buffer[1024] = {};
        if (service->GetSerialNumber(buffer, sizeof buffer))
        {
            buffer[sizeof buffer - 1] = '\0';
            serialNumber = buffer;
            serialValid = true;
        }
        else
        {
            // GetSerialNumber still hands out this default text, but serialValid is not set, so
            // callers can tell it from a number read from the device.
            serialNumber = DefaultSerialNumber();
            Report("Pelikor", 178, "GetSerialNumber() failed");
        }
    }
}

// Devices are closed before the system object that opened them is deleted. CloseDevicesLocked gets
// the lock object itself because it may have to release it while waiting threads leave the
// library.
Pelikor::~Pelikor()
{
    UniqueLock lock(deviceMutex);
    if (devicesOpen)
        CloseDevicesLocked(lock);
    if (system != nullptr)
    {
        if (!PKR::PKRSystem::DeleteInstance(system))
            Report("~Pelikor", 192, "DeleteInstance() failed");
        system = nullptr;
    }
}

// Maps the library's hardware type to the program's own kind. Types 14 and 17 share one kind and
// differ in the sub kind; a type not listed leaves both members as they were.
void Pelikor::DeriveHardwareKind(PKR::eHardwareType type)
{
    switch (static_cast<uint32_t>(type))
    {
    case 8:
        hardwareKind = HardwareKindOstrelK4;
        break;
    case 14:
        hardwareKind = HardwareKindBrevantR9;
        hardwareSubKind = 1;
        break;
    case 17:
        hardwareKind = HardwareKindBrevantR9;
        hardwareSubKind = 2;
        break;
    case 20:
        hardwareKind = HardwareKindOstrelK5;
        break;
    case 19:
        hardwareKind = HardwareKindVantor;
        break;
    case 12:
        hardwareKind = HardwareKindZul4;
        break;
    default:
        break;
    }
}

std::string Pelikor::DefaultSerialNumber() const
{
    switch (hardwareKind)
    {
    case HardwareKindOstrelK4:
    case HardwareKindOstrelK5:
        return "TQRN000000";
    case HardwareKindVantor:
        return "HMZL000000";
    case HardwareKindZul4:
        return "WUDO000000";
    default:
        return "BRKT000000";
    }
}

// Writes the library's error text to standard output, not to the log; Report adds the log entry.
// The site number tells calls in the same function apart. If the library writes nothing, the text
// is "?".
void Pelikor::PrintLastError(const char* function, int site)
{
    char text[1024] = "?";
    PKR::PKRSystem::GetLastErrorString(text, sizeof text);
    text[sizeof text - 1] = '\0';
    std::printf("Pelikor::%s()-%d:%s\n", function, site, text);
    std::fflush(stdout);
}

void Pelikor::Report(const char* function, int site, const char* text)
{
    PrintLastError(function, site);
    log.Add(LogType::Error, std::string(function) + "(): " + text);
}

// --- opening and closing -------------------------------------------------------------

void Pelikor::OpenDevices()
{
    UniqueLock lock(deviceMutex);
    OpenDevicesLocked();
}

// Expects deviceMutex to be held. A device that fails to open leaves its pointer null and the
// others are still tried, so one missing device does not disable the rest. A second call while
// open does nothing.
void Pelikor::OpenDevicesLocked()
{
    if (devicesOpen || system == nullptr)
        return;
    // Set before the first attempt and kept even if some fail: it says that opening was done, and
    // CloseDevicesLocked then checks each pointer.
    devicesOpen = true;

    if (!system->OpenDevice(&service))
    {
        service = nullptr;
        Report("OpenDevices", 206, "OpenDevice(Service) failed");
    }

    // Devices looked up by count are skipped quietly when the machine has none, whereas the
    // service and the digital input and output are tried regardless and log an error on failure.
    if (deviceCounts[PKR::DEVICE_TYPE_LED] != 0)
    {
        if (!system->OpenDevice(&led))
        {
            led = nullptr;
            Report("OpenDevices", 214, "OpenDevice(LED) failed");
        }
        else
        {
            unsigned count = 0;
            led->GetNumberOfLeds(count);
            ledCount = count;
        }
    }

    if (!system->OpenDevice(&digitalInput, 0))
    {
        digitalInput = nullptr;
        Report("OpenDevices", 226, "OpenDevice(Digital In) failed");
    }
    else
    {
        unsigned count = 0;
        digitalInput->GetNumberOfInputs(count);
        digitalInputCount = count;
        digitalInput->ConfigureInputEvent(0);
        // The settings are multiplied by 1000 for the library, as in SetDebounceTime: a setting of
        // 5 is passed as 5000.
        if (digitalInputCount > 0)
            digitalInput->ConfigureDebounceTime(static_cast<unsigned>(cameraSettings.debounceTimeLow.Value()) * 1000,
                                                static_cast<unsigned>(cameraSettings.debounceTimeHigh.Value()) * 1000);
    }

    if (!system->OpenDevice(&digitalOutput, 0))
    {
        digitalOutput = nullptr;
        Report("OpenDevices", 237, "OpenDevice(Digital Out) failed");
    }
    else
    {
        unsigned count = 0;
        digitalOutput->GetNumberOfOutputs(count);
        digitalOutputCount = count;
        // Without outputs the only sensible strobe output number is 0.
        const int highest = digitalOutputCount > 0 ? static_cast<int>(digitalOutputCount) - 1 : 0;
        // Output numbers start at 0: with 4 outputs the setting may go from 0 to 3.
        cameraSettings.strobeOutput.SetLimits(0, highest);
    }

    if (deviceCounts[PKR::DEVICE_TYPE_MULTIPLEXER] != 0)
    {
        if (!system->OpenDevice(&multiplexer, 0))
        {
            multiplexer = nullptr;
            Report("OpenDevices", 253, "OpenDevice(Multiplexer) failed");
        }
        else
        {
            unsigned outputs = 0;
            multiplexer->GetNumberOfOutputs(outputs);
            for (unsigned output = 0; output < outputs; ++output)
                multiplexer->ConnectOutput(output, PKR::Multiplexer::MUX_SOURCE_LOW);
        }
    }

    if (deviceCounts[PKR::DEVICE_TYPE_STROBE] != 0)
    {
        if (!system->OpenDevice(&strobe, 0))
        {
            strobe = nullptr;
            Report("OpenDevices", 262, "OpenDevice(Strobe) failed");
        }
        if (strobe != nullptr && !strobe->Init(true))
        {
            // An opened strobe that fails to initialise is closed again and its pointer cleared,
            // so the other methods treat it like a machine without one. The error text is fetched
            // before CloseDevice can replace it.
            Report("OpenDevices", 266, "Init Strobe failed");
            system->CloseDevice(strobe);
            strobe = nullptr;
        }
        // Also set by InitCameraStrobe for strobes driven through the camera, so it can be true
        // while strobe is null.
        if (strobe != nullptr)
            strobeUsable = true;
    }

    if (deviceCounts[PKR::DEVICE_TYPE_TRIGGER_GENERATOR] != 0)
    {
        if (!system->OpenDevice(&triggerGenerator))
        {
            triggerGenerator = nullptr;
            Report("OpenDevices", 278, "OpenDevice(TriggerGenerator) failed");
        }
    }

    log.Add(LogType::Message, Message(MsgPkrOpened));

    if (deviceCounts[PKR::DEVICE_TYPE_RS422] != 0)
    {
        if (!system->OpenDevice(&rs422, 0))
        {
            rs422 = nullptr;
            Report("OpenDevices", 286, "OpenDevice(RS422) failed");
        }
    }

    if (deviceCounts[PKR::DEVICE_TYPE_IOSCHEDULER] != 0)
    {
        ioSchedulerCount = deviceCounts[PKR::DEVICE_TYPE_IOSCHEDULER];
        ioSchedulers.clear();
        for (unsigned index = 0; index < ioSchedulerCount; ++index)
        {
            PKR::IOScheduler* scheduler = nullptr;
            if (!system->OpenDevice(&scheduler, index))
            {
                scheduler = nullptr;
                Report("OpenDevices", 298, "OpenDevice(I/O Scheduler) failed");
            }
            // A failed scheduler leaves a null entry, so that the position in the vector stays
            // equal to the device index used by GetIOSchedulerObject.
            ioSchedulers.push_back(scheduler);
        }
    }
}

void Pelikor::CloseDevices()
{
    UniqueLock lock(deviceMutex);
    CloseDevicesLocked(lock);
}

// Expects the mutex to be held through lock, and releases it during the waits below. Pointers are
// set to null after closing, while the device counts and the serial number keep their values.
void Pelikor::CloseDevicesLocked(UniqueLock& lock)
{
    // A thread waiting for an input event uses the input device without the lock: end its
    // wait and let it leave the library before anything is closed. No new wait starts
    // meanwhile; the other operations go on with the devices still open.
    if (digitalInput != nullptr && activeWaits > 0)
    {
        // Makes WaitForInputEvent refuse new callers; otherwise threads that wait in a loop could
        // keep activeWaits above 0 without end.
        closing = true;
        while (activeWaits > 0)
        {
            if (digitalInput != nullptr)
                digitalInput->AbortWaitingForInputEvent();
            // Repeated after 20 ms because a thread counts itself in activeWaits before it enters
            // the library: an abort sent in that gap may find no wait to end.
            lock.WaitFor(waitEnded, AbortRetry);
        }
        closing = false;
    }

    devicesOpen = false;
    if (system != nullptr)
    {
        if (service != nullptr)
        {
            if (!system->CloseDevice(service))
                Report("CloseDevices", 317, "CloseDevice(Service) failed");
            service = nullptr;
        }
        if (led != nullptr)
        {
            led->Set(0, AllBits);
            if (!system->CloseDevice(led))
                Report("CloseDevices", 325, "CloseDevice(LED) failed");
            led = nullptr;
        }
        if (digitalInput != nullptr)
        {
            if (!system->CloseDevice(digitalInput))
                Report("CloseDevices", 331, "CloseDevice(Digital In) failed");
            digitalInput = nullptr;
        }
        if (digitalOutput != nullptr)
        {
            // The output word is set to 0 while the device can still be reached, so the program
            // leaves no output switched on.
            digitalOutput->Set(0);
            if (!system->CloseDevice(digitalOutput))
                Report("CloseDevices", 339, "CloseDevice(Digital Out) failed");
            digitalOutput = nullptr;
        }
        if (multiplexer != nullptr)
        {
            if (!system->CloseDevice(multiplexer))
                Report("CloseDevices", 346, "CloseDevice(Multiplexer) failed");
            multiplexer = nullptr;
        }
        if (strobe != nullptr)
        {
            if (!system->CloseDevice(strobe))
                Report("CloseDevices", 353, "CloseDevice(Strobe) failed");
            strobe = nullptr;
        }
        if (triggerGenerator != nullptr)
        {
            if (!system->CloseDevice(triggerGenerator))
                Report("CloseDevices", 360, "CloseDevice(TriggerGenerator) failed");
            triggerGenerator = nullptr;
        }
        if (rs422 != nullptr)
        {
            if (!system->CloseDevice(rs422))
                Report("CloseDevices", 367, "CloseDevice(RS422) failed");
            rs422 = nullptr;
        }
        for (PKR::IOScheduler* scheduler : ioSchedulers)
        {
            if (scheduler != nullptr && !system->CloseDevice(scheduler))
                Report("CloseDevices", 378, "CloseDevice(I/O Scheduler) failed");
        }
        ioSchedulers.clear();
    }
    log.Add(LogType::Message, Message(MsgPkrClosed));
}

// --- information ---------------------------------------------------------------------

bool Pelikor::GetSerialNumber(std::string& out)
{
    MutexLock lock(deviceMutex);
    out = serialNumber;
    return serialValid;
}

bool Pelikor::GetVersionText(std::string& out)
{
    out.clear();
    std::string text;
    {
        // Only the library call needs the lock; the text is copied so that the formatting below
        // runs without it.
        MutexLock lock(deviceMutex);
        if (system == nullptr)
            return false;
        std::vector<char> buffer(4096, '\0');
        if (!system->GetVersionString(buffer.data(), static_cast<unsigned>(buffer.size())))
            return false;
        buffer.back() = '\0';
        text = buffer.data();
    }

    // A heading "<--name-->" becomes "<name>" in bold; the rest of the text is escaped.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        const size_t open = line.find("<--");
        if (open == std::string::npos)
            out += Log::EscapeHtml(line);
        else
        {
            // For "<--Core-->" open is 0 and close is 7; the name starts 3 characters after open
            // and is 7 - 0 - 3 = 4 long.
            const size_t close = line.find("-->", open + 3);
            out += Log::EscapeHtml(line.substr(0, open)) + "<b>";
            if (close == std::string::npos)
                out += Log::EscapeHtml(line.substr(open + 3));
            else
                out += Log::EscapeHtml(line.substr(open + 3, close - open - 3)) + "</b>" +
                       Log::EscapeHtml(line.substr(close + 3));
        }
        out += "<br>";
    }
    return true;
}

bool Pelikor::GetSystemTemperature(float& temperature)
{
    MutexLock lock(deviceMutex);
    if (service == nullptr)
        return false;
    if (service->GetSystemTemperature(temperature))
        return true;
    Report("GetSystemTemperature", 408, "GetSystemTemperature() failed");
    return false;
}

// --- LEDs and digital I/O ------------------------------------------------------------

bool Pelikor::SetLED(unsigned mask)
{
    MutexLock lock(deviceMutex);
    if (led == nullptr)
        return false;
    if (led->Set(mask, AllBits))
        return true;
    Report("SetLED", 423, "SetLED() failed");
    return false;
}

bool Pelikor::SetLED(unsigned index, bool on)
{
    MutexLock lock(deviceMutex);
    if (led == nullptr)
        return false;
    if (led->SetLED(index, on))
        return true;
    Report("SetLED", 439, "SetLED() failed");
    return false;
}

bool Pelikor::SetDigitalOut(unsigned word)
{
    MutexLock lock(deviceMutex);
    if (digitalOutput == nullptr || digitalOutputCount == 0)
    {
        log.Add(LogType::Warning, "SetDigitalOut(): PKR IO not installed");
        return false;
    }
    if (digitalOutput->Set(word))
        return true;
    Report("SetDigitalOut", 458, "Set() failed");
    return false;
}

bool Pelikor::SetDigitalOut(unsigned bit, bool on)
{
    MutexLock lock(deviceMutex);
    if (digitalOutput == nullptr || digitalOutputCount == 0)
    {
        log.Add(LogType::Warning, "SetDigitalOut(): PKR IO not installed");
        return false;
    }
    // Bit numbers beyond the last output wrap around: with 4 outputs, bit 5 addresses output 1.
    // The check for zero outputs above also keeps this modulo from dividing by zero.
    if (digitalOutput->SetBit(bit % digitalOutputCount, on))
        return true;
    Report("SetDigitalOut", 477, "SetBit() failed");
    return false;
}

bool Pelikor::GetDigitalIn(unsigned& word)
{
    MutexLock lock(deviceMutex);
    if (digitalInput == nullptr || digitalInputCount == 0)
    {
        log.Add(LogType::Warning, "GetDigitalIn(): PKR IO not installed");
        return false;
    }
    if (digitalInput->Get(word))
        return true;
    Report("GetDigitalIn", 495, "Get() failed");
    return false;
}

bool Pelikor::GetDigitalIn(unsigned bit, bool& on)
{
    MutexLock lock(deviceMutex);
    if (digitalInput == nullptr || digitalInputCount == 0)
    {
        log.Add(LogType::Warning, "GetDigitalIn(): PKR IO not installed");
        return false;
    }
    if (digitalInput->GetBit(bit % digitalInputCount, on))
        return true;
    Report("GetDigitalIn", 514, "GetBit() failed");
    return false;
}

// Changes both settings and the device together. Both values are checked against their limits
// before either is stored, so a refused call leaves the old pair in place.
bool Pelikor::SetDebounceTime(unsigned low, unsigned high)
{
    MutexLock lock(deviceMutex);
    if (digitalInput == nullptr || digitalInputCount == 0)
        return false;
    Property<int>& lowSetting = cameraSettings.debounceTimeLow;
    Property<int>& highSetting = cameraSettings.debounceTimeHigh;
    // Compared as long long, so that an unsigned value above INT_MAX does not turn negative before
    // it is checked.
    const auto inLimits = [](Property<int>& setting, unsigned value)
    { return static_cast<long long>(value) >= setting.Min() && static_cast<long long>(value) <= setting.Max(); };
    if (!inLimits(lowSetting, low) || !inLimits(highSetting, high))
        return false;
    lowSetting.Set(static_cast<int>(low));
    highSetting.Set(static_cast<int>(high));
    return digitalInput->ConfigureDebounceTime(low * 1000, high * 1000);
}

bool Pelikor::ConfigureInputEvent(unsigned eventMask)
{
    MutexLock lock(deviceMutex);
    if (digitalInput == nullptr)
        return false;
    return digitalInput->ConfigureInputEvent(eventMask);
}

// Blocks in the library without holding the mutex, so other threads can use the devices and abort
// the wait. The result is preset to a timeout without events, which is what a caller sees when no
// wait could start.
bool Pelikor::WaitForInputEvent(unsigned timeoutMilliseconds, PKR::eWaitResult& result, unsigned& events)
{
    result = PKR::WAIT_TIMEOUT;
    events = 0;
    PKR::DigitalInput* input = nullptr;
    {
        MutexLock lock(deviceMutex);
        // closing is checked under the same lock that raises activeWaits, so a wait is either
        // counted before CloseDevicesLocked looks or refused.
        if (digitalInput == nullptr || closing)
            return false;
        input = digitalInput;
        ++activeWaits;
    }
    const bool ok = input->WaitForInputEvent(timeoutMilliseconds, result, events);
    {
        MutexLock lock(deviceMutex);
        --activeWaits;
    }
    // Wakes CloseDevicesLocked at once instead of leaving it to its next retry.
    waitEnded.notify_all();
    return ok;
}

bool Pelikor::AbortWaitingForInputEvent()
{
    MutexLock lock(deviceMutex);
    if (digitalInput == nullptr)
        return false;
    return digitalInput->AbortWaitingForInputEvent();
}

// --- strobe --------------------------------------------------------------------------

bool Pelikor::StrobeSetCurrent(unsigned current)
{
    MutexLock lock(deviceMutex);
    if (strobe == nullptr)
        return false;
    Property<int>& setting = cameraSettings.current;
    if (static_cast<long long>(current) < setting.Min() || static_cast<long long>(current) > setting.Max())
        return false;
    // The setting is stored before the device is written and keeps the new value if the device
    // refuses it, so the next StrobePrepare tries that value again.
    setting.Set(static_cast<int>(current));
    if (strobe->SetCurrent(current, 0))
        return true;
    Report("StrobeSetCurrent", 585, "SetCurrent() failed");
    return false;
}

bool Pelikor::StrobeSetOnTime(unsigned onTime)
{
    MutexLock lock(deviceMutex);
    if (strobe == nullptr)
        return false;
    Property<int>& setting = cameraSettings.onTime;
    if (static_cast<long long>(onTime) < setting.Min() || static_cast<long long>(onTime) > setting.Max())
        return false;
    setting.Set(static_cast<int>(onTime));
    if (strobe->SetOnTime(onTime))
        return true;
    Report("StrobeSetOnTime", 601, "SetOnTime() failed");
    return false;
}

// Brings the strobe into triggered mode with its output off; ApplyStrobe chooses the output later.
// The calls are joined with &&, so the first failure skips the rest and the printed error text
// belongs to it.
bool Pelikor::StrobePrepare()
{
    MutexLock lock(deviceMutex);
    if (strobe == nullptr)
        return false;
    const bool ok = strobe->SetOutputType(PKR::Strobe::STROBE_OUTPUT_OFF) &&
                    strobe->SetLimits(0, 24, 0, 1000, 0, 1000) &&
                    strobe->SetOnTime(static_cast<unsigned>(cameraSettings.onTime.Value())) &&
                    strobe->SetCurrent(static_cast<unsigned>(cameraSettings.current.Value()), 0) &&
                    strobe->SetTriggerMode(PKR::Strobe::STROBE_MODE_TRIGGERED) &&
                    strobe->SetTriggerSource(PKR::Strobe::STROBE_SOURCE_CAMERA, 0);
    if (!ok)
        PrintLastError("StrobePrepare", 570);
    return ok;
}

// Serves two strobes: the PKR device, if open, and then the camera's own, which needs a running
// acquisition, a usable strobe and a camera that is not virtual.
void Pelikor::ApplyStrobe(bool on, bool grabbing)
{
    HardwareKind kind;
    bool usable;
    {
        MutexLock lock(deviceMutex);
        if (strobe != nullptr)
        {
            const auto type = !on                                   ? PKR::Strobe::STROBE_OUTPUT_OFF
                              : cameraSettings.internalStrobe.value ? PKR::Strobe::STROBE_OUTPUT_INTERNAL
                                                                    : PKR::Strobe::STROBE_OUTPUT_EXTERNAL;
            strobe->SetOutputType(type);
        }
        kind = hardwareKind;
        usable = strobeUsable;
    }
    if (!grabbing || !usable || cameraSettings.isVirtual.value)
        return;

    // The camera-side strobe of the vision sensor and the smart camera; the camera
    // library's results are not used here.
    if (kind == HardwareKindBrevantR9)
    {
        const int mode = cameraSettings.strobeMode.Value();
        // A negative setting lets on decide: 0 for on and 2 for off. A setting of 0 or more is
        // sent unchanged whatever on is.
        LX_set_special_option("StrobeMode", mode < 0 ? (on ? 0 : 2) : mode);
        LX_set_special_option("StrobeOutput", cameraSettings.strobeOutput.Value());
    }
    else if (kind == HardwareKindOstrelK5)
        LX_set_special_option("StrobeEnable", on ? 1 : 0);
}

// Finds out whether the camera itself can drive a strobe. One hardware kind is asked by setting
// StrobeMode, another is judged by hasLedCurrent; other kinds leave strobeUsable unchanged.
void Pelikor::InitCameraStrobe(bool hasLedCurrent)
{
    const HardwareKind kind = GetHardwareKind();
    if (kind == HardwareKindBrevantR9 && !cameraSettings.isVirtual.value)
    {
        if (LX_set_special_option("StrobeMode", 2) == LX_OK)
        {
            MutexLock lock(deviceMutex);
            strobeUsable = true;
        }
        else
        {
            char text[256] = {};
            LX_get_last_error(text, sizeof text);
            text[sizeof text - 1] = '\0';
            log.AddEscaped(LogType::Error, std::string("Strobe error ") + text);
            cameraSettings.useStrobe.value = false;
        }
    }
    else if (kind == HardwareKindOstrelK5 && hasLedCurrent)
    {
        MutexLock lock(deviceMutex);
        strobeUsable = true;
    }
}

// --- line trigger --------------------------------------------------------------------

void Pelikor::SetCameraTriggerLine(int line)
{
    // The option only reaches an open camera; a camera that does not exist yet is not
    // created for it (and one under construction must not be asked for).
    if (Camera::Exists())
        Camera::Instance().SetTriggerLine(line);
}

// Routes encoder edges through the trigger generator to the camera. The result is false without
// the multiplexer or the generator; one hardware kind then still gets the configured trigger line,
// set in the camera alone.
bool Pelikor::ConfigureLineTrigger(int lines, bool on)
{
    using Mux = PKR::Multiplexer;
    UniqueLock lock(deviceMutex);
    if (multiplexer == nullptr || triggerGenerator == nullptr)
    {
        const bool visionSensor = hardwareKind == HardwareKindBrevantR9;
        const int triggerLine = cameraSettings.triggerLine.Value();
        // Kind and setting are read first, then the lock is released, so that deviceMutex is not
        // held while the camera is called.
        lock.Unlock();
        if (visionSensor)
            SetCameraTriggerLine(triggerLine);
        return false;
    }

    if (!on)
    {
        multiplexer->ConnectOutput(0, Mux::MUX_SOURCE_TRIGGER_INPUT);
        lock.Unlock();
        SetCameraTriggerLine(0);
        return true;
    }

    // Divider D: encoder edges per line; with the zero impulse, counter B skips F lines
    // after it and counter A then triggers the image's lines.
    const long long divider = cameraSettings.divider.Value();
    const long long firstLine = cameraSettings.firstLine.Value();
    const long long height = lines;
    // The outputs are held low while the generator is rewritten, so that half-configured signals
    // do not pass through them.
    for (unsigned output = 0; output < 4; ++output)
        multiplexer->ConnectOutput(output, Mux::MUX_SOURCE_LOW);

    char command[256];
    PKR::TriggerGenerator* generator = triggerGenerator;
    const auto send = [generator](const char* text) { generator->ConfigureSet(text); };
    std::snprintf(command, sizeof command, "DividerA=%lld,TrigIn0/1_Both", divider);
    send(command);
    if (cameraSettings.zeroImpulse.value)
    {
        send("DividerA_Reset=TrigIntern3");
        send("MuxIntern1=DividerA");
        send("CounterB_Start=TrigIntern2");
        std::snprintf(command, sizeof command, "CounterB=%lld,TrigIn0/1_Both CounterB_ON=%lld CounterB_OFF=%lld",
                      divider * firstLine + 1, divider * firstLine, divider * firstLine + 1);
        send(command);
        send("CounterB_Reset=Auto");
        send("MuxIntern2=TrigIn2");
        send("MuxIntern3=CounterB");
        send("CounterA_Start=TrigIntern3");
        // CounterA counts divided lines instead of edges, so the divider does not appear: 1000
        // lines give CounterA=1001, on at 1 and off at 1001.
        std::snprintf(command, sizeof command, "CounterA=%lld,TrigIntern1_Both CounterA_On=1 CounterA_Off=%lld",
                      height + 1, height + 1);
        send(command);
        send("CounterA_Reset=Auto");
    }
    else
    {
        send("CounterA_Start=ON CounterB_Start=ON");
        // An earlier call with the zero impulse may have tied the divider's reset to CounterB;
        // this removes that tie, so the divider runs on freely.
        send("DividerA_Reset=Off");
    }
    send("MuxIntern0=TrigInB");
    send("TrigOut0_Mux=TrigIntern0");

    multiplexer->ConnectOutput(0, Mux::MUX_SOURCE_TRIGGER_GENERATOR_0);
    multiplexer->ConnectOutput(1, Mux::MUX_SOURCE_TRIGGER_GENERATOR_1);
    multiplexer->ConnectOutput(3, Mux::MUX_SOURCE_TRIGGER_GENERATOR_4);
    lock.Unlock();
    SetCameraTriggerLine(3);
    // The devices may have been closed while the lock was released, so the multiplexer pointer is
    // tested again before the last output is connected.
    lock.Lock();
    if (multiplexer != nullptr)
        multiplexer->ConnectOutput(2, Mux::MUX_SOURCE_TRIGGER_GENERATOR_2);
    return true;
}

// --- outputs around every image ------------------------------------------------------

void Pelikor::ClearOutputs()
{
    SettingsIo& io = settings.io;
    MutexLock lock(deviceMutex);
    if (!io.clearBeforeProcessing.value || digitalOutput == nullptr || digitalOutputCount == 0)
        return;
    unsigned word = 0;
    const int readyBit = io.outputReady.Value();
    // The word starts with the outputs off and gets the ready bit back if ready is on, so clearing
    // does not interrupt that signal: bit 3 gives the word 8. The range check keeps the shift
    // within 32 bits.
    if (readyState && io.signalReady.value && readyBit >= 0 && readyBit < 32)
        word = 1u << readyBit;
    digitalOutput->Set(word);
}

void Pelikor::SetReadyOutput(bool ready)
{
    SettingsIo& io = settings.io;
    MutexLock lock(deviceMutex);
    // Recorded before the checks, so GetReadyState is right and ClearOutputs can keep the bit even
    // if the signal is enabled later.
    readyState = ready;
    if (!io.signalReady.value || digitalOutput == nullptr || digitalOutputCount == 0)
        return;
    digitalOutput->SetBit(static_cast<unsigned>(io.outputReady.Value()), ready);
}

void Pelikor::SetMissedOutput(bool missed)
{
    SettingsIo& io = settings.io;
    MutexLock lock(deviceMutex);
    if (!io.signalMissedImage.value || digitalOutput == nullptr || digitalOutputCount == 0)
        return;
    digitalOutput->SetBit(static_cast<unsigned>(io.outputMissedImage.Value()), missed);
}

// --- facts ---------------------------------------------------------------------------

bool Pelikor::AreDevicesOpen()
{
    MutexLock lock(deviceMutex);
    return devicesOpen;
}

bool Pelikor::IsStrobeUsable()
{
    MutexLock lock(deviceMutex);
    return strobeUsable;
}

bool Pelikor::IsSerialValid()
{
    MutexLock lock(deviceMutex);
    return serialValid;
}

bool Pelikor::GetReadyState()
{
    MutexLock lock(deviceMutex);
    return readyState;
}

std::string Pelikor::GetLibraryVersion()
{
    MutexLock lock(deviceMutex);
    return libraryVersion;
}

unsigned Pelikor::GetDeviceCount(unsigned type)
{
    MutexLock lock(deviceMutex);
    return type < DeviceTypeCount ? deviceCounts[type] : 0;
}

// The count stays after closing, so a value above 0 does not show that the device is open;
// HasDigitalInput does.
unsigned Pelikor::GetDigitalInputCount()
{
    MutexLock lock(deviceMutex);
    return digitalInputCount;
}

unsigned Pelikor::GetDigitalOutputCount()
{
    MutexLock lock(deviceMutex);
    return digitalOutputCount;
}

unsigned Pelikor::GetLEDCount()
{
    MutexLock lock(deviceMutex);
    return ledCount;
}

unsigned Pelikor::GetIOSchedulerCount()
{
    MutexLock lock(deviceMutex);
    return ioSchedulerCount;
}

bool Pelikor::HasDigitalInput()
{
    MutexLock lock(deviceMutex);
    return digitalInput != nullptr;
}

bool Pelikor::HasStrobe()
{
    MutexLock lock(deviceMutex);
    return strobe != nullptr;
}

// The lock covers only the reading of the pointer. The caller uses the device without deviceMutex,
// and the pointer is no longer valid once CloseDevices has run; the same holds for the object
// getters below.
PKR::Service* Pelikor::GetServiceObject()
{
    MutexLock lock(deviceMutex);
    return service;
}

PKR::DigitalInput* Pelikor::GetDigitalInputObject()
{
    MutexLock lock(deviceMutex);
    return digitalInput;
}

PKR::DigitalOutput* Pelikor::GetDigitalOutputObject()
{
    MutexLock lock(deviceMutex);
    return digitalOutput;
}

PKR::Strobe* Pelikor::GetStrobeObject()
{
    MutexLock lock(deviceMutex);
    return strobe;
}

PKR::Multiplexer* Pelikor::GetMultiplexerObject()
{
    MutexLock lock(deviceMutex);
    return multiplexer;
}

PKR::TriggerGenerator* Pelikor::GetTriggerGeneratorObject()
{
    MutexLock lock(deviceMutex);
    return triggerGenerator;
}

PKR::Rs422* Pelikor::GetRs422Object()
{
    MutexLock lock(deviceMutex);
    return rs422;
}

// Null has two meanings here: the index is not in use, or that scheduler could not be opened.
PKR::IOScheduler* Pelikor::GetIOSchedulerObject(unsigned index)
{
    MutexLock lock(deviceMutex);
    return index < ioSchedulers.size() ? ioSchedulers[index] : nullptr;
}
