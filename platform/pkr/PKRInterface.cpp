// The system object and the device classes of the simulated I/O box. Every call takes
// the box's one lock, gives an injected failure the first word, checks its arguments
// against the configured box and then reads or changes the box's state.

#include "PKRInterface.h"

#include "ControlChannel.h"
#include "SimulatedBox.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

using PKR::Sim::Box;

// Enters a library call: the box lock is held for the rest of the function, and an
// injected failure of the call returns false at once.
#define PKR_ENTER(callName)                                                                                            \
    Box& box = Box::Instance();                                                                                        \
    std::unique_lock<std::mutex> lock(box.mutex);                                                                      \
    if (box.Injected(callName))                                                                                        \
    {                                                                                                                  \
        return false;                                                                                                  \
    }

namespace PKR
{

namespace
{

// The size check counts the terminating NUL: a text of 7 characters needs a buffer of 8. A text
// that does not fit is refused with the needed size in the message, and nothing is copied, whereas
// GetLastErrorString shortens its text.
bool CopyText(Box& box, const std::string& text, char* buffer, unsigned bufferSize, const char* call)
{
    if (buffer == nullptr || bufferSize == 0)
    {
        return box.Fail(ERROR_INVALID_ARGUMENT, std::string(call) + ": no buffer");
    }
    if (text.size() + 1 > bufferSize)
    {
        return box.Fail(ERROR_BUFFER_TOO_SMALL, std::string(call) + ": the buffer of " + std::to_string(bufferSize) +
                                                    " bytes is too small for " + std::to_string(text.size() + 1));
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

// A text command of the trigger generator or an I/O scheduler: blank-separated
// assignments "Name=Value".
bool CheckCommand(Box& box, const char* command, const char* call)
{
    // The null check must come before the stream is built, because constructing a std::string from
    // a null pointer is undefined.
    if (command == nullptr)
    {
        return box.Fail(ERROR_INVALID_ARGUMENT, std::string(call) + ": no command");
    }
    std::istringstream words(command);
    std::string word;
    bool any = false;
    // Extraction with >> skips runs of blanks, tabs and line ends, so a command of blanks alone
    // yields no word and is caught below by `any`.
    while (words >> word)
    {
        any = true;
        auto equals = word.find('=');
        // Only the first '=' counts, and both sides of it must be non-empty. "A=1 B=2" passes;
        // "=1" fails with equals at 0, "A" with npos, and "A=" because equals + 1 is the word's
        // length of 2. Names and values themselves are not looked up.
        if (equals == 0 || equals == std::string::npos || equals + 1 == word.size())
        {
            return box.Fail(ERROR_INVALID_ARGUMENT,
                            std::string(call) + ": '" + word + "' is not an assignment Name=Value");
        }
    }
    if (!any)
    {
        return box.Fail(ERROR_INVALID_ARGUMENT, std::string(call) + ": empty command");
    }
    return true;
}

// Used for messages only; the index is the zero-based one the caller passed.
std::string DeviceName(uint32_t type, unsigned index)
{
    return Sim::DeviceTypeLabel(type) + " device " + std::to_string(index);
}

// The common path of the OpenDevice overloads. The device constructors are private with PKRSystem
// as friend, so this free function cannot call them; each overload passes a lambda, written inside
// the friend class, that creates the object. `make` runs only after all checks have passed, so a
// refused call allocates nothing.
template <class Device, class Make>
bool OpenCommon(PKRSystem* self, Device** out, uint32_t type, unsigned index, const char* className, Make make)
{
    const std::string call = std::string("PKRSystem::OpenDevice(") + className + ")";
    // The class name is part of the call name, so an injected failure can hit the opening of one
    // device class, such as "PKRSystem::OpenDevice(Led)", and leave the others working. It strikes
    // before `out` is touched.
    PKR_ENTER(call.c_str());
    if (out == nullptr)
    {
        return box.Fail(ERROR_INVALID_ARGUMENT, call + ": no address for the device");
    }
    *out = nullptr;
    // The pointers are only compared, so a pointer to a deleted system object is refused without
    // being read.
    if (self != box.system)
    {
        return box.Fail(ERROR_GENERAL, call + ": not the system object");
    }
    // Indexes count from zero: with two devices of a type, 0 and 1 are accepted and 2 is not. The
    // overloads without an index pass 0 and therefore need a count of at least 1.
    if (index >= box.config.Count(type))
    {
        return box.Fail(ERROR_DEVICE_NOT_FOUND, call + ": the box has no " + DeviceName(type, index));
    }
    // A device is identified by its type and index together, and there is at most one open object
    // for each such pair.
    if (box.openDevices.count({type, index}) != 0)
    {
        return box.Fail(ERROR_DEVICE_BUSY, call + ": " + DeviceName(type, index) + " is open already");
    }
    Device* device = make();
    // This entry is what makes the pointer valid for CloseDevice and what lets DeleteInstance find
    // the device. The box keeps it until Detach erases it.
    box.openDevices[{type, index}] = device;
    // Event mask, latched edges and a stored abort live in the box, not in the device object. They
    // are cleared here so that a newly opened input does not wake at once from what an earlier one
    // left behind.
    if (type == DEVICE_TYPE_DIGITAL_INPUT)
    {
        box.eventMask = 0;
        box.pendingEvents = 0;
        box.abortPending = false;
    }
    else if (type == DEVICE_TYPE_STROBE)
    {
        // The strobe state is in the box as well. Clearing it forces a call of Init after each
        // opening, even when an earlier user had initialised the strobe.
        box.strobe.initialised = false;
        box.strobe.enabled = false;
    }
    *out = device;
    return true;
}

// Gives CloseDevice the class part of its call name. The names equal those the OpenDevice
// overloads pass to OpenCommon, so opening and closing are addressed alike for injected failures.
// A new device class needs an entry here, or its closing is named "?".
const char* ClassName(uint32_t type)
{
    switch (type)
    {
    case DEVICE_TYPE_SERVICE:
        return "Service";
    case DEVICE_TYPE_LED:
        return "Led";
    case DEVICE_TYPE_DIGITAL_INPUT:
        return "DigitalInput";
    case DEVICE_TYPE_DIGITAL_OUTPUT:
        return "DigitalOutput";
    case DEVICE_TYPE_STROBE:
        return "Strobe";
    case DEVICE_TYPE_MULTIPLEXER:
        return "Multiplexer";
    case DEVICE_TYPE_TRIGGER_GENERATOR:
        return "TriggerGenerator";
    case DEVICE_TYPE_RS422:
        return "Rs422";
    case DEVICE_TYPE_IOSCHEDULER:
        return "IOScheduler";
    default:
        return "?";
    }
}

// Takes an open device out of the box (lock held). A pending wait on the digital input
// ends first, so that no thread is inside the device object when it is destroyed.
void Detach(Box& box, std::unique_lock<std::mutex>& lock, uint32_t type, unsigned index)
{
    // Waiters sleep on inputSignal with the lock released. The flag makes their predicate true,
    // and this thread then sleeps on the same condition variable, giving up the lock so that they
    // can run. The last waiter to leave brings the count to 0 and notifies, which ends this wait.
    if (type == DEVICE_TYPE_DIGITAL_INPUT && box.inputWaiters > 0)
    {
        box.inputClosing = true;
        box.inputSignal.notify_all();
        box.inputSignal.wait(lock, [&] { return box.inputWaiters == 0; });
        // Reset once the waiters have gone; left set, it would end the first wait on a newly
        // opened input with a "device was closed" failure.
        box.inputClosing = false;
    }
    if (type == DEVICE_TYPE_STROBE)
    {
        box.strobe.initialised = false;
        box.strobe.enabled = false;
    }
    // Erasing the entry makes the type and index available to OpenDevice again. The object itself
    // is not deleted here; that is left to the caller.
    box.openDevices.erase({type, index});
}

} // namespace

// Defined out of line, although defaulted, so that the class has a virtual function with a body in
// this source file, where the compiler then places its vtable.
iDevice::~iDevice() = default;

// --- PKRSystem -----------------------------------------------------------------------

bool PKRSystem::CreateInstance(PKRSystem** system)
{
    {
        // The inner braces limit the lock that PKR_ENTER takes, so it is released before the
        // control channel is started below.
        PKR_ENTER("PKRSystem::CreateInstance");
        if (system == nullptr)
        {
            return box.Fail(ERROR_INVALID_ARGUMENT, "PKRSystem::CreateInstance: no address for the system object");
        }
        *system = nullptr;
        // A configuration that could not be used is reported here, with its own text, and no
        // system object is created as long as the error stands.
        if (!box.configError.empty())
        {
            return box.Fail(ERROR_CONFIGURATION, box.configError);
        }
        if (box.system != nullptr)
        {
            return box.Fail(ERROR_DEVICE_BUSY, "PKRSystem::CreateInstance: the system object exists already");
        }
        // A simulated special case: the call reports success but leaves `*system` null and does
        // not start the control channel. A caller that tests only the return value would go on
        // with a null pointer.
        if (box.createWithoutObject)
        {
            return true;
        }
        box.system = new PKRSystem();
        *system = box.system;
    }
    // Must run without the box lock, since the channel's lock is taken first and the box lock
    // second; the reverse order could deadlock with a command being executed.
    Sim::ControlChannel::Start();
    return true;
}

// The counterpart of CreateInstance, in reverse: devices first, then the system object, then the
// control channel. When it fails, the system object and its devices stay as they were.
bool PKRSystem::DeleteInstance(PKRSystem* system)
{
    {
        PKR_ENTER("PKRSystem::DeleteInstance");
        if (system == nullptr || system != box.system)
        {
            return box.Fail(ERROR_INVALID_ARGUMENT, "PKRSystem::DeleteInstance: not the system object");
        }
        // The first entry is fetched anew in every round, because Detach erases it and may release
        // the lock while it waits for input waiters; an iterator kept across rounds could be
        // invalid.
        while (!box.openDevices.empty())
        {
            // Key and pointer are copied out of the map, so both remain usable after Detach has
            // erased the entry.
            auto [key, device] = *box.openDevices.begin();
            Detach(box, lock, key.first, key.second);
            delete device;
        }
        box.system = nullptr;
        delete system;
    }
    // Stopping ends the channel's thread, which takes the box lock for each command. Waiting for
    // it with that lock held could block forever, hence the scope that ends above.
    Sim::ControlChannel::Stop();
    return true;
}

// Takes no box lock and cannot be hit by an injected failure, so asking for the error does not
// replace it.
int PKRSystem::GetLastError()
{
    return Sim::LastErrorCode();
}

// A false return here records no error of its own, so the stored code stays readable through
// GetLastError.
bool PKRSystem::GetLastErrorString(char* buffer, unsigned bufferSize)
{
    const std::string& text = Sim::LastErrorText();
    if (buffer == nullptr || bufferSize == 0 || text.empty())
    {
        return false;
    }
    // One byte is kept for the NUL: a text of 20 characters in a buffer of 8 gives 7 characters
    // and the NUL. A buffer of 1 receives an empty string and still counts as success.
    size_t length = std::min<size_t>(text.size(), bufferSize - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
    return true;
}

bool PKRSystem::GetNumberOfDeviceTypes(unsigned& count)
{
    PKR_ENTER("PKRSystem::GetNumberOfDeviceTypes");
    count = static_cast<unsigned>(box.config.devices.size());
    return true;
}

// `count` goes in as the room in `info` and comes out as the number of records. A caller can size
// the array with GetNumberOfDeviceTypes, or call again after ERROR_BUFFER_TOO_SMALL with the count
// that failure returns.
bool PKRSystem::GetDeviceInfo(DeviceInfo* info, unsigned& count, unsigned& totalDevices)
{
    PKR_ENTER("PKRSystem::GetDeviceInfo");
    const auto& devices = box.config.devices;
    if (info == nullptr)
    {
        return box.Fail(ERROR_INVALID_ARGUMENT, "PKRSystem::GetDeviceInfo: no record array");
    }
    if (count < devices.size())
    {
        // The message is built before `count` is overwritten, since it quotes the room the caller
        // offered.
        std::string text = "PKRSystem::GetDeviceInfo: room for " + std::to_string(count) + " records, the box has " +
                           std::to_string(devices.size());
        count = static_cast<unsigned>(devices.size());
        return box.Fail(ERROR_BUFFER_TOO_SMALL, text);
    }
    unsigned n = 0;
    totalDevices = 0;
    for (const auto& [type, number] : devices)
    {
        info[n++] = DeviceInfo{type, number};
        // Sums devices, not types: records with 1 and 2 devices give a count of 2 and a total of
        // 3.
        totalDevices += number;
    }
    count = n;
    return true;
}

bool PKRSystem::GetHardwareType(eHardwareType& type)
{
    PKR_ENTER("PKRSystem::GetHardwareType");
    // The configured number is passed on unchecked, so it may match none of the named enumerators;
    // callers need a default case.
    type = static_cast<eHardwareType>(box.config.hardwareType);
    return true;
}

bool PKRSystem::GetAPIVersion(Version4Parts& version)
{
    PKR_ENTER("PKRSystem::GetAPIVersion");
    const unsigned char* v = box.config.apiVersion;
    version = Version4Parts{v[0], v[1], v[2], v[3]};
    return true;
}

bool PKRSystem::GetVersionString(char* buffer, unsigned bufferSize)
{
    PKR_ENTER("PKRSystem::GetVersionString");
    return CopyText(box, box.VersionText(), buffer, bufferSize, "PKRSystem::GetVersionString");
}

bool PKRSystem::OpenDevice(Service** device)
{
    return OpenCommon(this, device, DEVICE_TYPE_SERVICE, 0, "Service", [] { return new Service(); });
}

bool PKRSystem::OpenDevice(Led** device)
{
    return OpenCommon(this, device, DEVICE_TYPE_LED, 0, "Led", [] { return new Led(); });
}

bool PKRSystem::OpenDevice(TriggerGenerator** device)
{
    return OpenCommon(this, device, DEVICE_TYPE_TRIGGER_GENERATOR, 0, "TriggerGenerator",
                      [] { return new TriggerGenerator(); });
}

bool PKRSystem::OpenDevice(DigitalInput** device, unsigned index)
{
    return OpenCommon(this, device, DEVICE_TYPE_DIGITAL_INPUT, index, "DigitalInput",
                      [index] { return new DigitalInput(index); });
}

bool PKRSystem::OpenDevice(DigitalOutput** device, unsigned index)
{
    return OpenCommon(this, device, DEVICE_TYPE_DIGITAL_OUTPUT, index, "DigitalOutput",
                      [index] { return new DigitalOutput(index); });
}

bool PKRSystem::OpenDevice(Strobe** device, unsigned index)
{
    return OpenCommon(this, device, DEVICE_TYPE_STROBE, index, "Strobe", [index] { return new Strobe(index); });
}

bool PKRSystem::OpenDevice(Multiplexer** device, unsigned index)
{
    return OpenCommon(this, device, DEVICE_TYPE_MULTIPLEXER, index, "Multiplexer",
                      [index] { return new Multiplexer(index); });
}

bool PKRSystem::OpenDevice(Rs422** device, unsigned index)
{
    return OpenCommon(this, device, DEVICE_TYPE_RS422, index, "Rs422", [index] { return new Rs422(index); });
}

bool PKRSystem::OpenDevice(IOScheduler** device, unsigned index)
{
    return OpenCommon(this, device, DEVICE_TYPE_IOSCHEDULER, index, "IOScheduler",
                      [index] { return new IOScheduler(index); });
}

// PKR_ENTER is not used here because the call name contains the device's class, which is known
// only once the pointer has been found among the open devices. An unknown pointer therefore fails
// before any injected failure is considered.
bool PKRSystem::CloseDevice(iDevice* device)
{
    Box& box = Box::Instance();
    std::unique_lock<std::mutex> lock(box.mutex);
    // Only pointers the box handed out are looked at; anything else is refused unread.
    auto it = std::find_if(box.openDevices.begin(), box.openDevices.end(),
                           [device](const auto& entry) { return entry.second == device; });
    if (device == nullptr || it == box.openDevices.end() || this != box.system)
    {
        return box.Fail(ERROR_DEVICE_NOT_OPEN, "PKRSystem::CloseDevice: not an open device of this system");
    }
    // The key is copied, because `it` is invalid once Detach has erased the entry.
    auto [type, index] = it->first;
    if (box.Injected((std::string("PKRSystem::CloseDevice(") + ClassName(type) + ")").c_str()))
    {
        return false;
    }
    // Detach must come before the delete: it may wait for threads that are still inside
    // WaitForInputEvent of this object.
    Detach(box, lock, type, index);
    delete device;
    return true;
}

// --- Service -------------------------------------------------------------------------

bool Service::GetSerialNumber(char* buffer, unsigned bufferSize)
{
    PKR_ENTER("Service::GetSerialNumber");
    if (box.config.serialNumber.empty())
    {
        return box.Fail(ERROR_HARDWARE, "Service::GetSerialNumber: the box holds no serial number");
    }
    return CopyText(box, box.config.serialNumber, buffer, bufferSize, "Service::GetSerialNumber");
}

bool Service::GetSystemTemperature(float& temperature)
{
    PKR_ENTER("Service::GetSystemTemperature");
    temperature = box.config.temperature;
    return true;
}

// --- Led -----------------------------------------------------------------------------

namespace
{
// The mask of the lowest `count` bits: Bits(4) is 0xF and Bits(0) is 0. Counts from 32 up are
// handled apart, because shifting a 32-bit value by 32 is undefined.
unsigned Bits(unsigned count)
{
    return count >= 32 ? 0xFFFFFFFFu : (1u << count) - 1u;
}
} // namespace

bool Led::GetNumberOfLeds(unsigned& count)
{
    PKR_ENTER("Led::GetNumberOfLeds");
    count = box.config.leds;
    return true;
}

bool Led::Set(unsigned value, unsigned mask)
{
    PKR_ENTER("Led::Set");
    // With LEDs 0101, value 0010 and mask 0011, the kept part is 0100 and the new part 0010,
    // giving 0110. Bits for LEDs the box lacks are dropped silently, whereas SetLED refuses such
    // an index.
    box.leds = ((box.leds & ~mask) | (value & mask)) & Bits(box.config.leds);
    return true;
}

bool Led::SetLED(unsigned index, bool on)
{
    PKR_ENTER("Led::SetLED");
    if (index >= box.config.leds)
    {
        return box.Fail(ERROR_OUT_OF_RANGE, "Led::SetLED: LED " + std::to_string(index) + " does not exist (" +
                                                std::to_string(box.config.leds) + " LEDs)");
    }
    box.leds = on ? (box.leds | (1u << index)) : (box.leds & ~(1u << index));
    return true;
}

bool Led::Get(unsigned& value)
{
    PKR_ENTER("Led::Get");
    value = box.leds;
    return true;
}

// --- DigitalInput --------------------------------------------------------------------

bool DigitalInput::GetNumberOfInputs(unsigned& count)
{
    PKR_ENTER("DigitalInput::GetNumberOfInputs");
    count = box.config.inputs;
    return true;
}

bool DigitalInput::ConfigureInputEvent(unsigned eventMask)
{
    PKR_ENTER("DigitalInput::ConfigureInputEvent");
    // Rising edges occupy the low half and falling edges the high half. If InputBits is 0xF, the
    // valid mask is 0x000F000F, and a request for bit 4 or bit 20 is refused with the old mask
    // left in force.
    unsigned valid = box.InputBits() | (box.InputBits() << 16);
    if ((eventMask & ~valid) != 0)
    {
        return box.Fail(ERROR_INVALID_ARGUMENT, "DigitalInput::ConfigureInputEvent: event mask " + Sim::Hex(eventMask) +
                                                    " selects inputs the box does not have (" +
                                                    std::to_string(box.config.inputs) + " inputs)");
    }
    box.eventMask = eventMask;
    box.pendingEvents = 0;
    return true;
}

bool DigitalInput::ConfigureDebounceTime(unsigned lowMicroseconds, unsigned highMicroseconds)
{
    PKR_ENTER("DigitalInput::ConfigureDebounceTime");
    box.debounceLow = lowMicroseconds;
    box.debounceHigh = highMicroseconds;
    return true;
}

// Reads the present levels; edges latched for WaitForInputEvent are neither consulted nor
// consumed.
bool DigitalInput::Get(unsigned& value)
{
    PKR_ENTER("DigitalInput::Get");
    value = box.inputs;
    return true;
}

bool DigitalInput::GetBit(unsigned bit, bool& on)
{
    PKR_ENTER("DigitalInput::GetBit");
    if (bit >= box.config.inputs)
    {
        return box.Fail(ERROR_OUT_OF_RANGE, "DigitalInput::GetBit: input " + std::to_string(bit) + " does not exist (" +
                                                std::to_string(box.config.inputs) + " inputs)");
    }
    on = (box.inputs >> bit) & 1u;
    return true;
}

// The lock is released while the call sleeps, so other calls go on meanwhile. It returns true for
// an event, a timeout and an abort alike; `result` tells them apart.
bool DigitalInput::WaitForInputEvent(unsigned timeoutMilliseconds, eWaitResult& result, unsigned& events)
{
    // Set before PKR_ENTER, so that both outputs are defined even when an injected failure returns
    // from inside the macro.
    result = WAIT_TIMEOUT;
    events = 0;
    PKR_ENTER("DigitalInput::WaitForInputEvent");
    // An abort that came while nobody waited is used up here, even if edges are latched; those
    // stay for the next call.
    if (box.abortPending)
    {
        box.abortPending = false;
        result = WAIT_ABORTED;
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    // The generation is remembered so that an abort ends the waits already running and no later
    // ones: a wait that starts after the increment remembers the new number.
    const unsigned abortGeneration = box.abortGeneration;
    ++box.inputWaiters;
    // The predicate is tested before sleeping, so a timeout of 0 or an already latched edge
    // returns at once. It also sends a thread back to sleep after a spurious wake-up or when
    // another waiter has taken the edges.
    box.inputSignal.wait_until(
        lock, deadline,
        [&] { return box.pendingEvents != 0 || box.abortGeneration != abortGeneration || box.inputClosing; });
    bool ok = true;
    // Order matters when several reasons coincide: closing comes first, then edges, then the
    // abort. An edge arriving together with an abort is therefore delivered as WAIT_EVENT.
    if (box.inputClosing)
    {
        ok = box.Fail(ERROR_DEVICE_NOT_OPEN, "DigitalInput::WaitForInputEvent: the device was closed");
    }
    else if (box.pendingEvents != 0)
    {
        // All latched edges are handed over together and cleared, so each is delivered to one
        // waiter only.
        events = box.pendingEvents;
        box.pendingEvents = 0;
        result = WAIT_EVENT;
    }
    else if (box.abortGeneration != abortGeneration)
    {
        result = WAIT_ABORTED;
    }
    // Nothing of this object is touched after the count drops: CloseDevice may destroy it then.
    if (--box.inputWaiters == 0)
    {
        box.inputSignal.notify_all();
    }
    return ok;
}

bool DigitalInput::AbortWaitingForInputEvent()
{
    PKR_ENTER("DigitalInput::AbortWaitingForInputEvent");
    // With waiters present the generation wakes them all. Without one, a flag is stored; it does
    // not count, so two such aborts end just one later wait.
    if (box.inputWaiters > 0)
    {
        ++box.abortGeneration;
        box.inputSignal.notify_all();
    }
    else
    {
        box.abortPending = true;
    }
    return true;
}

// --- DigitalOutput -------------------------------------------------------------------

bool DigitalOutput::GetNumberOfOutputs(unsigned& count)
{
    PKR_ENTER("DigitalOutput::GetNumberOfOutputs");
    count = box.config.outputs;
    return true;
}

bool DigitalOutput::Set(unsigned value)
{
    PKR_ENTER("DigitalOutput::Set");
    // Surplus bits are masked off without an error: with 4 outputs, 0x1F is stored as 0xF. SetBit
    // and GetBit refuse an output beyond the count instead.
    box.outputs = value & Bits(box.config.outputs);
    return true;
}

bool DigitalOutput::SetBit(unsigned bit, bool on)
{
    PKR_ENTER("DigitalOutput::SetBit");
    if (bit >= box.config.outputs)
    {
        return box.Fail(ERROR_OUT_OF_RANGE, "DigitalOutput::SetBit: output " + std::to_string(bit) +
                                                " does not exist (" + std::to_string(box.config.outputs) + " outputs)");
    }
    box.outputs = on ? (box.outputs | (1u << bit)) : (box.outputs & ~(1u << bit));
    return true;
}

bool DigitalOutput::Get(unsigned& value)
{
    PKR_ENTER("DigitalOutput::Get");
    value = box.outputs;
    return true;
}

bool DigitalOutput::GetBit(unsigned bit, bool& on)
{
    PKR_ENTER("DigitalOutput::GetBit");
    if (bit >= box.config.outputs)
    {
        return box.Fail(ERROR_OUT_OF_RANGE, "DigitalOutput::GetBit: output " + std::to_string(bit) +
                                                " does not exist (" + std::to_string(box.config.outputs) + " outputs)");
    }
    on = (box.outputs >> bit) & 1u;
    return true;
}

// --- Strobe --------------------------------------------------------------------------

#define PKR_STROBE_READY(callName)                                                                                     \
    if (!box.strobe.initialised)                                                                                       \
    {                                                                                                                  \
        return box.Fail(ERROR_NOT_INITIALISED, callName ": the strobe is not initialised");                            \
    }

// Init(false) also counts as initialised, so the setters work while the strobe stays disabled.
// Repeating the call changes only the enabled state and keeps limits and other settings.
bool Strobe::Init(bool enable)
{
    PKR_ENTER("Strobe::Init");
    box.strobe.initialised = true;
    box.strobe.enabled = enable;
    return true;
}

bool Strobe::SetOutputType(STROBE_OUTPUT_TYPE type)
{
    PKR_ENTER("Strobe::SetOutputType");
    PKR_STROBE_READY("Strobe::SetOutputType");
    if (type > STROBE_OUTPUT_INTERNAL)
    {
        return box.Fail(ERROR_INVALID_ARGUMENT, "Strobe::SetOutputType: unknown output type " + std::to_string(type));
    }
    box.strobe.outputType = type;
    return true;
}

// Equal minimum and maximum are allowed and pin the value. SetOnTime and SetCurrent compare with
// the limits in force when they are called, so set the limits first.
bool Strobe::SetLimits(unsigned minVoltage, unsigned maxVoltage, unsigned minCurrent, unsigned maxCurrent,
                       unsigned minOnTime, unsigned maxOnTime)
{
    PKR_ENTER("Strobe::SetLimits");
    PKR_STROBE_READY("Strobe::SetLimits");
    if (minVoltage > maxVoltage || minCurrent > maxCurrent || minOnTime > maxOnTime)
    {
        return box.Fail(ERROR_INVALID_ARGUMENT, "Strobe::SetLimits: a minimum lies above its maximum");
    }
    // The positions are fixed: voltage at 0 and 1, current at 2 and 3, on-time at 4 and 5.
    // SetCurrent and SetOnTime read them by these numbers.
    unsigned limits[6] = {minVoltage, maxVoltage, minCurrent, maxCurrent, minOnTime, maxOnTime};
    std::copy(std::begin(limits), std::end(limits), box.strobe.limits);
    return true;
}

bool Strobe::SetOnTime(unsigned onTime)
{
    PKR_ENTER("Strobe::SetOnTime");
    PKR_STROBE_READY("Strobe::SetOnTime");
    const unsigned* limits = box.strobe.limits;
    // Both ends are included: with on-time limits of 10 and 500, 10 and 500 are accepted and 501
    // is refused, leaving the former on-time in place.
    if (onTime < limits[4] || onTime > limits[5])
    {
        return box.Fail(ERROR_OUT_OF_RANGE, "Strobe::SetOnTime: " + std::to_string(onTime) + " lies outside " +
                                                std::to_string(limits[4]) + ".." + std::to_string(limits[5]));
    }
    box.strobe.onTime = onTime;
    return true;
}

bool Strobe::SetCurrent(unsigned current, unsigned channel)
{
    PKR_ENTER("Strobe::SetCurrent");
    PKR_STROBE_READY("Strobe::SetCurrent");
    const unsigned* limits = box.strobe.limits;
    if (channel != 0)
    {
        return box.Fail(ERROR_OUT_OF_RANGE,
                        "Strobe::SetCurrent: channel " + std::to_string(channel) + " does not exist (1 channel)");
    }
    if (current < limits[2] || current > limits[3])
    {
        return box.Fail(ERROR_OUT_OF_RANGE, "Strobe::SetCurrent: " + std::to_string(current) + " lies outside " +
                                                std::to_string(limits[2]) + ".." + std::to_string(limits[3]));
    }
    box.strobe.current = current;
    return true;
}

bool Strobe::SetTriggerMode(STROBE_MODE mode)
{
    PKR_ENTER("Strobe::SetTriggerMode");
    PKR_STROBE_READY("Strobe::SetTriggerMode");
    if (mode > STROBE_MODE_TRIGGERED)
    {
        return box.Fail(ERROR_INVALID_ARGUMENT, "Strobe::SetTriggerMode: unknown mode " + std::to_string(mode));
    }
    box.strobe.triggerMode = mode;
    return true;
}

bool Strobe::SetTriggerSource(STROBE_SOURCE source, unsigned delay)
{
    PKR_ENTER("Strobe::SetTriggerSource");
    PKR_STROBE_READY("Strobe::SetTriggerSource");
    // Stored without a range check: input 3, for instance, is 1 << 3 = 8, which has no enumerator
    // of its own.
    box.strobe.triggerSource = source;
    box.strobe.triggerDelay = delay;
    return true;
}

// --- Multiplexer ---------------------------------------------------------------------

bool Multiplexer::GetNumberOfOutputs(unsigned& count)
{
    PKR_ENTER("Multiplexer::GetNumberOfOutputs");
    count = static_cast<unsigned>(box.multiplexer.size());
    return true;
}

bool Multiplexer::ConnectOutput(unsigned output, MUX_SOURCE source)
{
    PKR_ENTER("Multiplexer::ConnectOutput");
    if (output >= box.multiplexer.size())
    {
        return box.Fail(ERROR_OUT_OF_RANGE, "Multiplexer::ConnectOutput: output " + std::to_string(output) +
                                                " does not exist (" + std::to_string(box.multiplexer.size()) +
                                                " outputs)");
    }
    // Only the upper end is tested, as the enumeration is unsigned. Numbers without a name, such
    // as 5, are accepted up to 31.
    if (source > MUX_SOURCE_LAST)
    {
        return box.Fail(ERROR_INVALID_ARGUMENT, "Multiplexer::ConnectOutput: unknown source " + std::to_string(source));
    }
    box.multiplexer[output] = static_cast<int>(source);
    return true;
}

bool Multiplexer::GetOutputSource(unsigned output, MUX_SOURCE& source)
{
    PKR_ENTER("Multiplexer::GetOutputSource");
    if (output >= box.multiplexer.size())
    {
        return box.Fail(ERROR_OUT_OF_RANGE, "Multiplexer::GetOutputSource: output " + std::to_string(output) +
                                                " does not exist (" + std::to_string(box.multiplexer.size()) +
                                                " outputs)");
    }
    int connected = box.multiplexer[output];
    // A negative entry marks an output without a stored source; callers see it as MUX_SOURCE_LOW.
    source = connected < 0 ? MUX_SOURCE_LOW : static_cast<MUX_SOURCE>(connected);
    return true;
}

// --- TriggerGenerator ----------------------------------------------------------------

bool TriggerGenerator::ConfigureSet(const char* command)
{
    PKR_ENTER("TriggerGenerator::ConfigureSet");
    if (!CheckCommand(box, command, "TriggerGenerator::ConfigureSet"))
    {
        return false;
    }
    // The command is kept whole, in call order, and only after every word has passed; one bad
    // assignment keeps the entire command out.
    box.triggerCommands.emplace_back(command);
    return true;
}

// --- Rs422 ---------------------------------------------------------------------------

bool Rs422::SetBaudRate(unsigned baudRate)
{
    PKR_ENTER("Rs422::SetBaudRate");
    static const unsigned rates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};
    // Only exact matches count: 9600 is accepted, 9601 is refused and the former rate stays.
    if (std::find(std::begin(rates), std::end(rates), baudRate) == std::end(rates))
    {
        return box.Fail(ERROR_OUT_OF_RANGE,
                        "Rs422::SetBaudRate: " + std::to_string(baudRate) + " is not a supported baud rate");
    }
    box.rs422BaudRate = baudRate;
    return true;
}

bool Rs422::GetBaudRate(unsigned& baudRate)
{
    PKR_ENTER("Rs422::GetBaudRate");
    baudRate = box.rs422BaudRate;
    return true;
}

bool Rs422::Write(const char* data, unsigned length)
{
    PKR_ENTER("Rs422::Write");
    if (data == nullptr && length > 0)
    {
        return box.Fail(ERROR_INVALID_ARGUMENT, "Rs422::Write: no data");
    }
    // The length decides how much is appended, so NUL bytes in the data are kept. A null pointer
    // gets here only with length 0 and is replaced by "", because append must not be given a null
    // pointer.
    box.rs422Sent.append(data == nullptr ? "" : data, length);
    return true;
}

bool Rs422::Read(char* buffer, unsigned bufferSize, unsigned& received)
{
    received = 0;
    PKR_ENTER("Rs422::Read");
    if (buffer == nullptr && bufferSize > 0)
    {
        return box.Fail(ERROR_INVALID_ARGUMENT, "Rs422::Read: no buffer");
    }
    // Bytes that do not fit stay queued: with 10 received and a buffer of 4, successive calls
    // return 4, 4 and 2 bytes, then 0 with success.
    size_t n = std::min<size_t>(bufferSize, box.rs422Received.size());
    if (n > 0)
    {
        std::memcpy(buffer, box.rs422Received.data(), n);
        box.rs422Received.erase(0, n);
    }
    received = static_cast<unsigned>(n);
    return true;
}

// --- IOScheduler ---------------------------------------------------------------------

bool IOScheduler::ConfigureSet(const char* command)
{
    PKR_ENTER("IOScheduler::ConfigureSet");
    if (!CheckCommand(box, command, "IOScheduler::ConfigureSet"))
    {
        return false;
    }
    // Each scheduler has its own command list, chosen by the device index. at() throws
    // std::out_of_range when there is no entry, so `schedulers` must cover every index that
    // OpenDevice accepts.
    box.schedulers.at(GetIndex()).commands.emplace_back(command);
    return true;
}

// Start and Stop just set the flag that IsRunning reports, so repeating either is harmless. Stored
// commands are not needed to start and are kept on stopping.
bool IOScheduler::Start()
{
    PKR_ENTER("IOScheduler::Start");
    box.schedulers.at(GetIndex()).running = true;
    return true;
}

bool IOScheduler::Stop()
{
    PKR_ENTER("IOScheduler::Stop");
    box.schedulers.at(GetIndex()).running = false;
    return true;
}

bool IOScheduler::IsRunning(bool& running)
{
    PKR_ENTER("IOScheduler::IsRunning");
    running = box.schedulers.at(GetIndex()).running;
    return true;
}

} // namespace PKR
