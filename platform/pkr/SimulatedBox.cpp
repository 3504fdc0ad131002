/*
 * Models the simulated I/O box: its configuration, its signals and the failures it is told to
 * produce. The first call of Box::Instance builds the box from the file named in the environment,
 * through ConfigFromEnvironment and ParseConfig, and Apply turns the configuration into a fresh
 * state. After that, new input levels pass through DriveInputs, which collects the enabled edges
 * and wakes waiting threads. The Box methods here do not lock, so callers must hold box.mutex when
 * they use the shared box. The last error is kept per thread and needs no lock.
 */
#include "SimulatedBox.h"

#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace PKR::Sim
{

namespace
{

// The index is the device type number, so the order must follow the DEVICE_TYPE_ values. Entry 0
// is empty because labelled types start at 1.
const char* const deviceLabels[] = {"",
                                    "STROBE",
                                    "LED",
                                    "DIGITAL_INPUT",
                                    "DIGITAL_OUTPUT",
                                    "RS422",
                                    "CAMERA_TRIGGER",
                                    "SERVICE",
                                    "TRIGGER_GENERATOR",
                                    "MULTIPLEXER",
                                    "IOSCHEDULER",
                                    "CAMERALINK_INPUT",
                                    "TRIGGER_OVER_ETHERNET",
                                    "POWER_OVER_ETHERNET",
                                    "RS232",
                                    "LCD",
                                    "KLD",
                                    "KLF"};
// Bounds the loops and lookups over deviceLabels, so it must be the index of the last entry; a
// label added at the end needs this moved along.
constexpr uint32_t lastLabelledType = DEVICE_TYPE_KLF;

struct LastError
{
    int code = ERROR_NONE;
    std::string text;
};
// One per thread, so a failing call in one thread does not replace the error another thread is
// about to read.
thread_local LastError lastError;

bool ReadUnsigned(const Json::Value& value, const char* name, unsigned maximum, unsigned& out, std::string& error)
{
    // The order matters: JsonCpp throws when a negative number is read as unsigned, so the sign is
    // tested before asUInt64. A number such as 8.0 counts as whole, 8.5 does not. On failure `out`
    // keeps its value.
    if (!value.isIntegral() || (value.isInt64() && value.asInt64() < 0) || value.asUInt64() > maximum)
    {
        error = std::string("\"") + name + "\" must be a whole number from 0 to " + std::to_string(maximum);
        return false;
    }
    out = static_cast<unsigned>(value.asUInt64());
    return true;
}

bool ReadVersion(const Json::Value& value, unsigned char (&out)[4], std::string& error)
{
    unsigned parts[4] = {0, 0, 0, 0};
    bool ok = false;
    if (value.isString())
    {
        std::string text = value.asString();
        char rest = 0;
        ok = std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &rest) == 4;
    }
    else if (value.isArray() && value.size() == 4)
    {
        ok = true;
        for (Json::ArrayIndex i = 0; i < 4 && ok; ++i)
        {
            ok = value[i].isUInt() && value[i].asUInt() <= 255;
            if (ok)
            {
                parts[i] = static_cast<unsigned>(value[i].asUInt());
            }
        }
    }
    ok = ok && std::all_of(std::begin(parts), std::end(parts), [](unsigned p) { return p <= 255; });
    if (!ok)
    {
        error = "\"apiVersion\" must be four numbers 0..255, as \"1.7.13.1\" or [1, 7, 13, 1]";
        return false;
    }
    // Copied only after all four parts have passed, so a bad version never leaves `out` half
    // written.
    for (int i = 0; i < 4; ++i)
    {
        out[i] = static_cast<unsigned char>(parts[i]);
    }
    return true;
}

// Device type from a configuration key: a label or a decimal number.
bool DeviceTypeFromKey(const std::string& key, uint32_t& type)
{
    // Labels must match exactly, including upper case. Starting at 1 keeps an empty key from
    // matching the empty label of entry 0.
    for (uint32_t t = 1; t <= lastLabelledType; ++t)
    {
        if (key == deviceLabels[t])
        {
            type = t;
            return true;
        }
    }
    // At most nine digits, so the largest number, 999999999, fits in 32 bits and std::stoul cannot
    // throw.
    if (key.empty() || key.size() > 9 ||
        !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; }))
    {
        return false;
    }
    type = static_cast<uint32_t>(std::stoul(key));
    return true;
}

// Works on the finished configuration, so counts kept from the default box are judged together
// with those given in the text.
bool CheckDeviceCounts(const BoxConfig& config, std::string& error)
{
    // One device per class, except the I/O schedulers; the types without a class may have any count.
    for (uint32_t type :
         {DEVICE_TYPE_STROBE, DEVICE_TYPE_LED, DEVICE_TYPE_DIGITAL_INPUT, DEVICE_TYPE_DIGITAL_OUTPUT, DEVICE_TYPE_RS422,
          DEVICE_TYPE_SERVICE, DEVICE_TYPE_TRIGGER_GENERATOR, DEVICE_TYPE_MULTIPLEXER})
    {
        if (config.Count(type) > 1)
        {
            error = std::string("the simulated box has at most one ") + deviceLabels[type] + " device";
            return false;
        }
    }
    if (config.Count(DEVICE_TYPE_IOSCHEDULER) > MaxSchedulers)
    {
        error = "the simulated box has at most " + std::to_string(MaxSchedulers) + " IOSCHEDULER devices";
        return false;
    }
    return true;
}

} // namespace

BoxConfig BoxConfig::Default()
{
    BoxConfig config;
    for (uint32_t type = 1; type <= lastLabelledType; ++type)
    {
        // Every labelled type gets an entry, even with no device; VersionText leaves out those
        // whose count is 0.
        config.devices[type] = 0;
    }
    for (uint32_t type :
         {DEVICE_TYPE_STROBE, DEVICE_TYPE_LED, DEVICE_TYPE_DIGITAL_INPUT, DEVICE_TYPE_DIGITAL_OUTPUT, DEVICE_TYPE_RS422,
          DEVICE_TYPE_CAMERA_TRIGGER, DEVICE_TYPE_SERVICE, DEVICE_TYPE_TRIGGER_GENERATOR, DEVICE_TYPE_MULTIPLEXER})
    {
        config.devices[type] = 1;
    }
    config.devices[DEVICE_TYPE_IOSCHEDULER] = 2;
    return config;
}

uint32_t BoxConfig::Count(uint32_t type) const
{
    // Uses find because operator[] would add an entry and cannot be used on a const map; a type
    // not listed counts as 0.
    auto it = devices.find(type);
    return it == devices.end() ? 0 : it->second;
}

bool ParseConfig(const std::string& jsonText, BoxConfig& config, std::string& error)
{
    Json::Value root;
    Json::CharReaderBuilder builder;
    // Comments in the JSON text are still accepted, just not stored.
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string parseErrors;
    if (!reader->parse(jsonText.data(), jsonText.data() + jsonText.size(), &root, &parseErrors))
    {
        error = "not valid JSON: " + parseErrors;
        return false;
    }
    if (!root.isObject())
    {
        error = "the configuration must be a JSON object";
        return false;
    }

    // Starting from the default box gives members that are not mentioned their default values.
    // Work is done on this copy, so `config` stays unchanged on any failure.
    BoxConfig result = BoxConfig::Default();
    for (const std::string& name : root.getMemberNames())
    {
        const Json::Value& value = root[name];
        bool ok = true;
        if (name == "hardwareType")
        {
            unsigned type = 0;
            ok = ReadUnsigned(value, "hardwareType", 0xFFFFFFFFu, type, error);
            result.hardwareType = type;
        }
        else if (name == "apiVersion")
        {
            ok = ReadVersion(value, result.apiVersion, error);
        }
        else if (name == "serialNumber" || name == "versionString")
        {
            ok = value.isString();
            if (!ok)
            {
                error = "\"" + name + "\" must be a text";
            }
            else
            {
                (name == "serialNumber" ? result.serialNumber : result.versionString) = value.asString();
            }
        }
        else if (name == "temperature")
        {
            ok = value.isNumeric();
            if (!ok)
            {
                error = "\"temperature\" must be a number";
            }
            // asFloat throws for a text, so it is called only on a number. The 0 never reaches the
            // caller, because the failed check below returns first.
            result.temperature = ok ? value.asFloat() : 0.0f;
        }
        else if (name == "inputs")
        {
            ok = ReadUnsigned(value, "inputs", MaxInputs, result.inputs, error);
        }
        else if (name == "outputs")
        {
            ok = ReadUnsigned(value, "outputs", MaxOutputs, result.outputs, error);
        }
        else if (name == "leds")
        {
            ok = ReadUnsigned(value, "leds", MaxLeds, result.leds, error);
        }
        else if (name == "multiplexerOutputs")
        {
            ok = ReadUnsigned(value, "multiplexerOutputs", MaxMultiplexerOutputs, result.multiplexerOutputs, error);
        }
        else if (name == "inputState")
        {
            // Bits beyond the input count are no error; Apply cuts them off, so "inputs" and
            // "inputState" may come in any order.
            ok = ReadUnsigned(value, "inputState", 0xFFFFu, result.inputState, error);
        }
        else if (name == "devices")
        {
            ok = value.isObject();
            if (!ok)
            {
                error = "\"devices\" must be an object of device type and count";
            }
            // getMemberNames throws when the value is not an object, hence the empty list in that
            // case.
            for (const std::string& key : ok ? value.getMemberNames() : std::vector<std::string>{})
            {
                uint32_t type = 0;
                unsigned count = 0;
                if (!DeviceTypeFromKey(key, type))
                {
                    error = "unknown device type \"" + key + "\" in \"devices\"";
                    ok = false;
                    break;
                }
                if (!ReadUnsigned(value[key], key.c_str(), 0xFFFFu, count, error))
                {
                    ok = false;
                    break;
                }
                // Replaces the default count rather than adding to it: {"LED": 0} gives a box
                // without an LED device. If a type is given both by label and by number, the key
                // read later wins.
                result.devices[type] = count;
            }
        }
        else
        {
            // An unknown member is an error, so a misspelt name does not quietly leave the default
            // in force.
            error = "unknown member \"" + name + "\"";
            ok = false;
        }
        if (!ok)
        {
            return false;
        }
    }
    // Checked after the loop, when all counts are known.
    if (!CheckDeviceCounts(result, error))
    {
        return false;
    }
    config = result;
    return true;
}

bool ConfigFromEnvironment(BoxConfig& config, std::string& error)
{
    const char* path = std::getenv("PKR_SIM_CONFIG");
    // An empty variable is treated like one that is not set.
    if (path == nullptr || *path == '\0')
    {
        config = BoxConfig::Default();
        return true;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file)
    {
        error = std::string("simulated box: cannot read the configuration file '") + path + "'";
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    std::string reason;
    // On failure `config` is left as it was, so the callers put in the default box themselves.
    if (!ParseConfig(text.str(), config, reason))
    {
        error = std::string("simulated box: configuration file '") + path + "': " + reason;
        return false;
    }
    return true;
}

std::string Hex(unsigned value)
{
    char text[16];
    // Upper-case digits without padding: 10 gives "0xA". The longest 32-bit result, with its
    // terminator, needs 11 characters.
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

std::string DeviceTypeLabel(uint32_t type)
{
    // A type above the labelled range gives an empty text, which VersionText replaces by "TYPE"
    // and the number.
    return type <= lastLabelledType ? deviceLabels[type] : "";
}

const std::vector<std::string>& CallNames()
{
    // Built once, on the first call, and constant afterwards, so it can be read without the box
    // lock. InjectError accepts only these names, and Injected compares them exactly, so a name
    // here must equal the text passed to Injected.
    static const std::vector<std::string> names = []
    {
        std::vector<std::string> list = {
            "PKRSystem::CreateInstance",
            "PKRSystem::DeleteInstance",
            "PKRSystem::GetNumberOfDeviceTypes",
            "PKRSystem::GetDeviceInfo",
            "PKRSystem::GetHardwareType",
            "PKRSystem::GetAPIVersion",
            "PKRSystem::GetVersionString",
            "Service::GetSerialNumber",
            "Service::GetSystemTemperature",
            "Led::GetNumberOfLeds",
            "Led::Set",
            "Led::SetLED",
            "Led::Get",
            "DigitalInput::GetNumberOfInputs",
            "DigitalInput::ConfigureInputEvent",
            "DigitalInput::ConfigureDebounceTime",
            "DigitalInput::Get",
            "DigitalInput::GetBit",
            "DigitalInput::WaitForInputEvent",
            "DigitalInput::AbortWaitingForInputEvent",
            "DigitalOutput::GetNumberOfOutputs",
            "DigitalOutput::Set",
            "DigitalOutput::SetBit",
            "DigitalOutput::Get",
            "DigitalOutput::GetBit",
            "Strobe::Init",
            "Strobe::SetOutputType",
            "Strobe::SetLimits",
            "Strobe::SetOnTime",
            "Strobe::SetCurrent",
            "Strobe::SetTriggerMode",
            "Strobe::SetTriggerSource",
            "Multiplexer::GetNumberOfOutputs",
            "Multiplexer::ConnectOutput",
            "Multiplexer::GetOutputSource",
            "TriggerGenerator::ConfigureSet",
            "Rs422::SetBaudRate",
            "Rs422::GetBaudRate",
            "Rs422::Write",
            "Rs422::Read",
            "IOScheduler::ConfigureSet",
            "IOScheduler::Start",
            "IOScheduler::Stop",
            "IOScheduler::IsRunning",
        };
        // Opening and closing get one name per device class, for example
        // "PKRSystem::OpenDevice(Led)", so that a single class can be made to fail.
        for (const char* device : {"Service", "Led", "DigitalInput", "DigitalOutput", "Strobe", "Multiplexer",
                                   "TriggerGenerator", "Rs422", "IOScheduler"})
        {
            list.push_back(std::string("PKRSystem::OpenDevice(") + device + ")");
            list.push_back(std::string("PKRSystem::CloseDevice(") + device + ")");
        }
        return list;
    }();
    return names;
}

void SetLastError(int code, const std::string& text)
{
    // Code and text are always replaced together, so an old text never stays beside a new code.
    lastError.code = code;
    lastError.text = text;
}

int LastErrorCode()
{
    return lastError.code;
}

const std::string& LastErrorText()
{
    // Refers to the calling thread's own text, which the next SetLastError in that thread
    // overwrites.
    return lastError.text;
}

Box& Box::Instance()
{
    // Never destroyed: device objects and the control thread may still use it while
    // other static objects of the process are destroyed.
    static Box* box = new Box();
    return *box;
}

Box::Box()
{
    BoxConfig initial = BoxConfig::Default();
    // A bad file does not stop the construction: the box starts as the default one, and the reason
    // stays in configError for later use.
    if (!ConfigFromEnvironment(initial, configError))
    {
        initial = BoxConfig::Default();
    }
    Apply(initial);
}

// Decides whether the named call fails now, and counts down the first entry for it. With skip 1
// and times 2, the first call gets false, the second and third get true with the last error set,
// and the fourth finds no entry any more.
bool Box::Injected(const char* call)
{
    for (auto it = injections.begin(); it != injections.end(); ++it)
    {
        if (it->call != call)
        {
            continue;
        }
        if (it->skip > 0)
        {
            --it->skip;
            // Returns instead of searching on, so a later entry for the same call has to wait
            // until this one is used up.
            return false;
        }
        // Must come before the erase, which makes `it` invalid.
        SetLastError(it->code, it->text);
        // An entry with times 0 is never counted down or erased here, so it fails every further
        // call.
        if (it->times > 0 && --it->times == 0)
        {
            injections.erase(it);
        }
        return true;
    }
    return false;
}

// Sets the last error and returns false, so a failing call can report and return in one statement.
bool Box::Fail(int code, const std::string& text)
{
    SetLastError(code, text);
    return false;
}

void Box::Apply(const BoxConfig& newConfig)
{
    // Must come first, because InputBits and the list sizes below are taken from the new
    // configuration.
    config = newConfig;
    // Set directly and not through DriveInputs, so the initial levels raise no input events.
    inputs = config.inputState & InputBits();
    outputs = 0;
    leds = 0;
    eventMask = 0;
    pendingEvents = 0;
    debounceLow = 0;
    debounceHigh = 0;
    abortPending = false;
    strobe = Simulation::StrobeState{};
    // The driver's own limits until SetLimits narrows them: 24 V, 1000 mA, 1000 us.
    const unsigned driverLimits[6] = {0, 24, 0, 1000, 0, 1000};
    std::copy(std::begin(driverLimits), std::end(driverLimits), strobe.limits);
    // Without a multiplexer device the list is empty, whatever multiplexerOutputs says; otherwise
    // each output starts at -1, not connected.
    multiplexer.assign(config.Count(DEVICE_TYPE_MULTIPLEXER) > 0 ? config.multiplexerOutputs : 0, -1);
    triggerCommands.clear();
    // One fresh scheduler per configured device; commands and running states of the former ones
    // are dropped.
    schedulers.assign(config.Count(DEVICE_TYPE_IOSCHEDULER), Scheduler{});
    rs422Sent.clear();
    rs422Received.clear();
    rs422BaudRate = 115200;
}

unsigned Box::InputBits() const
{
    // Shifting a 32-bit value by 32 is undefined, so that case is handled apart. For 8 inputs the
    // result is 0xFF.
    return config.inputs >= 32 ? 0xFFFFFFFFu : (1u << config.inputs) - 1u;
}

void Box::DriveInputs(unsigned levels)
{
    // Levels of inputs the box does not have are dropped, so they can never cause an edge.
    levels &= InputBits();
    unsigned rising = levels & ~inputs;
    unsigned falling = inputs & ~levels;
    inputs = levels;
    // Rising edges take the lower 16 bits and falling edges the upper 16, and eventMask uses the
    // same layout. Going from 0x1 to 0x2 gives 0x10002: input 1 rose and input 0 fell. With mask
    // 0x2 only the rise remains. The levels themselves change whatever the mask is.
    unsigned edges = (rising | (falling << 16)) & eventMask;
    if (edges != 0)
    {
        // Added to the edges already pending, so short pulses are not lost; the same edge
        // occurring twice is recorded once.
        pendingEvents |= edges;
        inputSignal.notify_all();
    }
}

std::string Box::VersionText() const
{
    // A configured text replaces the generated one completely, so later changes of the serial
    // number or hardware type do not show in it.
    if (!config.versionString.empty())
    {
        return config.versionString;
    }
    std::ostringstream text;
    // The version parts are unsigned char, which a stream would print as characters, hence the
    // conversions to unsigned.
    text << "<--PKR interface library-->\n"
         << "API version: " << unsigned(config.apiVersion[0]) << '.' << unsigned(config.apiVersion[1]) << '.'
         << unsigned(config.apiVersion[2]) << '.' << unsigned(config.apiVersion[3]) << "\n"
         << "Implementation: simulated I/O box\n"
         << "<--Hardware-->\n"
         << "Hardware type: " << config.hardwareType << "\n"
         << "Serial number: " << config.serialNumber << "\n"
         << "<--Devices-->";
    for (const auto& [type, count] : config.devices)
    {
        if (count == 0)
        {
            continue;
        }
        std::string label = DeviceTypeLabel(type);
        // A type without a label is shown by its number: two devices of type 18 give "TYPE 18: 2".
        text << "\n" << (label.empty() ? "TYPE " + std::to_string(type) : label) << ": " << count;
    }
    return text.str();
}

} // namespace PKR::Sim
