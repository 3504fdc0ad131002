/*
 * Lets a test or a person steer the simulated I/O box and read back what a program did to it. The
 * functions work on the one process-wide Box and hold its mutex while they touch its fields. Whole
 * configurations are taken only while no device is open and are put in place by Box::Apply,
 * whereas single values are written straight into the box. Input changes go through
 * Box::DriveInputs, which turns them into edges for waiting threads. Execute parses a text line
 * and calls the same public functions, so it must be called without the box lock, which is not
 * recursive.
 */
#include "PKRSimulation.h"

#include "SimulatedBox.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace PKR::Simulation
{

using Sim::Box;
using Sim::Hex;

namespace
{

void SetError(std::string* error, const std::string& text)
{
    if (error != nullptr)
    {
        *error = text;
    }
}

// Calls `use` with the box, its lock held, and returns what `use` returns.
template <typename Use> auto Locked(Use use)
{
    Box& box = Box::Instance();
    std::lock_guard<std::mutex> lock(box.mutex);
    // The plain auto return type makes the result a copy, taken before the lock is released, so
    // callers can keep it while the box changes.
    return use(box);
}

// Whether the box may take a new configuration: not while devices are open (false, with the
// reason in `error`). Expects the box lock held.
bool MayChange(const Box& box, std::string* error)
{
    if (box.AnyDeviceOpen())
    {
        SetError(error, "the box cannot be changed while devices are open");
        return false;
    }
    return true;
}

// A number of a command line (decimal, or hexadecimal with 0x); false when it is none.
bool ParseNumber(const std::string& word, unsigned long& value)
{
    // std::stoul accepts a sign and would turn "-1" into a huge positive number, so signs are
    // refused first.
    if (word.empty() || word[0] == '-' || word[0] == '+')
    {
        return false;
    }
    size_t used = 0;
    try
    {
        // Base 0 lets the prefix decide: "0x10" gives 16, "10" gives 10, and a leading zero means
        // octal, so "010" gives 8.
        value = std::stoul(word, &used, 0);
    }
    catch (...)
    {
        return false;
    }
    // The whole word must be used: "12ab" stops after two characters and is refused.
    return used == word.size();
}

// Returns what is left of the line after the words already read, without leading blanks. Execute
// also uses it to check that nothing follows the last argument; trailing blanks alone count as
// nothing.
std::string Rest(std::istringstream& words)
{
    std::string rest;
    std::getline(words, rest);
    size_t start = rest.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : rest.substr(start);
}

std::string Status()
{
    Box& box = Box::Instance();
    // One lock covers the whole line, so all values belong to the same moment, which separate
    // getter calls could not promise.
    std::lock_guard<std::mutex> lock(box.mutex);
    std::ostringstream text;
    text << "ok inputs=" << Hex(box.inputs) << " outputs=" << Hex(box.outputs) << " leds=" << Hex(box.leds)
         << " eventMask=" << Hex(box.eventMask) << " strobe=" << (box.strobe.initialised ? "ready" : "off")
         << ",type=" << box.strobe.outputType << ",current=" << box.strobe.current << ",onTime=" << box.strobe.onTime
         << " mux=";
    for (size_t i = 0; i < box.multiplexer.size(); ++i)
    {
        // The sources are joined by commas, with -1 for an output never connected: three outputs
        // with only the last on source 5 give "-1,-1,5".
        text << (i ? "," : "") << box.multiplexer[i];
    }
    text << " triggerCommands=" << box.triggerCommands.size() << " hardwareType=" << box.config.hardwareType;
    return text.str();
}

} // namespace

bool Reset(std::string* error)
{
    Box& box = Box::Instance();
    std::lock_guard<std::mutex> lock(box.mutex);
    if (!MayChange(box, error))
    {
        return false;
    }
    Sim::BoxConfig config;
    // Cleared first because ConfigFromEnvironment writes the reason only when it fails.
    box.configError.clear();
    bool ok = Sim::ConfigFromEnvironment(config, box.configError);
    // A bad file still resets the box, to the default one. A false result therefore means "nothing
    // changed" only when open devices were the reason.
    box.Apply(ok ? config : Sim::BoxConfig::Default());
    // Apply leaves injected errors and createWithoutObject alone, so they are reset here;
    // LoadConfig keeps them.
    box.injections.clear();
    box.createWithoutObject = false;
    if (!ok)
    {
        SetError(error, box.configError);
    }
    return ok;
}

bool LoadConfig(const std::string& jsonText, std::string* error)
{
    Box& box = Box::Instance();
    std::lock_guard<std::mutex> lock(box.mutex);
    if (!MayChange(box, error))
    {
        return false;
    }
    // Parsed into a local object, so a faulty text leaves the box untouched.
    Sim::BoxConfig config;
    std::string reason;
    if (!Sim::ParseConfig(jsonText, config, reason))
    {
        SetError(error, reason);
        return false;
    }
    box.Apply(config);
    // A valid configuration also ends an earlier failure to read the environment's file.
    box.configError.clear();
    return true;
}

bool LoadConfigFile(const std::string& path, std::string* error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
    {
        SetError(error, "cannot read '" + path + "'");
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    // LoadConfig takes the box lock itself, so none may be held here.
    return LoadConfig(text.str(), error);
}

void SetHardwareType(unsigned type)
{
    // Needs no MayChange, as no list of the box is resized. The value lasts until the next Apply
    // replaces the configuration.
    Locked([&](Box& box) { box.config.hardwareType = type; });
}

void SetApiVersion(unsigned char major, unsigned char minor, unsigned char release, unsigned char build)
{
    const unsigned char version[4] = {major, minor, release, build};
    Locked([&](Box& box) { std::copy(std::begin(version), std::end(version), box.config.apiVersion); });
}

void SetSerialNumber(const std::string& serial)
{
    Locked([&](Box& box) { box.config.serialNumber = serial; });
}

void SetTemperature(float celsius)
{
    Locked([&](Box& box) { box.config.temperature = celsius; });
}

void SetCreateInstanceWithoutObject(bool on)
{
    Locked([&](Box& box) { box.createWithoutObject = on; });
}

bool SetInput(unsigned input, bool high)
{
    Box& box = Box::Instance();
    std::lock_guard<std::mutex> lock(box.mutex);
    if (input >= box.config.inputs)
    {
        return false;
    }
    // Sets or clears one bit and keeps the others: from 0x5, input 1 high gives 0x7 and input 0
    // low gives 0x4.
    box.DriveInputs(high ? (box.inputs | (1u << input)) : (box.inputs & ~(1u << input)));
    return true;
}

void SetInputs(unsigned levels)
{
    // Several inputs can change in one step here; DriveInputs drops bits beyond the input count.
    Locked([&](Box& box) { box.DriveInputs(levels); });
}

bool PulseInput(unsigned input, unsigned milliseconds)
{
    Box& box = Box::Instance();
    // A unique_lock, because the lock has to be given up during the pulse.
    std::unique_lock<std::mutex> lock(box.mutex);
    if (input >= box.config.inputs)
    {
        return false;
    }
    const unsigned bit = 1u << input;
    // The level before the pulse decides both its direction and the level restored at the end.
    const bool restingHigh = (box.inputs & bit) != 0;
    box.DriveInputs(restingHigh ? (box.inputs & ~bit) : (box.inputs | bit));
    if (milliseconds > 0)
    {
        // Without the unlock, other threads could neither see the pulse nor use the box until it
        // ended. With 0 milliseconds the lock stays held, so both edges are recorded but no thread
        // sees the level in between.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        lock.lock();
    }
    // Starts from the inputs as they are now, so changes made to other inputs during the sleep
    // survive.
    box.DriveInputs(restingHigh ? (box.inputs | bit) : (box.inputs & ~bit));
    return true;
}

unsigned GetInputs()
{
    return Locked([](const Box& box) { return box.inputs; });
}

void FeedRs422(const std::string& data)
{
    // Appended, so data fed in several calls adds up in order; Apply empties it.
    Locked([&](Box& box) { box.rs422Received += data; });
}

unsigned GetOutputs()
{
    return Locked([](const Box& box) { return box.outputs; });
}

unsigned GetLeds()
{
    return Locked([](const Box& box) { return box.leds; });
}

unsigned GetInputEventMask()
{
    return Locked([](const Box& box) { return box.eventMask; });
}

void GetDebounceTime(unsigned& lowMicroseconds, unsigned& highMicroseconds)
{
    Box& box = Box::Instance();
    // Both times are read under one lock, so they form a matching pair.
    std::lock_guard<std::mutex> lock(box.mutex);
    lowMicroseconds = box.debounceLow;
    highMicroseconds = box.debounceHigh;
}

StrobeState GetStrobe()
{
    return Locked([](const Box& box) { return box.strobe; });
}

int GetMultiplexerSource(unsigned output)
{
    return Locked([&](const Box& box) { return output < box.multiplexer.size() ? box.multiplexer[output] : -1; });
}

std::vector<std::string> GetTriggerGeneratorCommands()
{
    return Locked([](const Box& box) { return box.triggerCommands; });
}

void ClearTriggerGeneratorCommands()
{
    Locked([](Box& box) { box.triggerCommands.clear(); });
}

std::vector<std::string> GetIOSchedulerCommands(unsigned index)
{
    Box& box = Box::Instance();
    std::lock_guard<std::mutex> lock(box.mutex);
    // An index past the last scheduler gives an empty list, the same as a scheduler without
    // commands.
    return index < box.schedulers.size() ? box.schedulers[index].commands : std::vector<std::string>{};
}

bool IsIOSchedulerRunning(unsigned index)
{
    return Locked([&](const Box& box) { return index < box.schedulers.size() && box.schedulers[index].running; });
}

std::string GetRs422Sent()
{
    return Locked([](const Box& box) { return box.rs422Sent; });
}

unsigned GetRs422BaudRate()
{
    return Locked([](const Box& box) { return box.rs422BaudRate; });
}

bool IsDeviceOpen(unsigned type, unsigned index)
{
    return Locked([&](const Box& box) { return box.openDevices.count({type, index}) != 0; });
}

bool InjectError(const std::string& call, const std::string& text, int code, unsigned times, unsigned skip)
{
    const auto& names = Sim::CallNames();
    // A misspelt name would add an entry that no call ever matches, so it is refused here.
    if (std::find(names.begin(), names.end(), call) == names.end())
    {
        return false;
    }
    // Box::Injected uses the first entry with a matching name, so several errors for one call take
    // effect in the order they were added.
    Locked([&](Box& box) { box.injections.push_back(Box::Injection{call, text, code, times, skip}); });
    return true;
}

void ClearErrors()
{
    Locked([](Box& box) { box.injections.clear(); });
}

std::vector<std::string> CallNames()
{
    return Sim::CallNames();
}

std::string Execute(const std::string& commandLine)
{
    std::istringstream words(commandLine);
    std::string command;
    words >> command;
    std::string a, b;
    unsigned long n = 0, m = 0;

    if (command == "input")
    {
        words >> a >> b;
        if (!ParseNumber(a, n) || (b != "0" && b != "1") || !Rest(words).empty())
        {
            return "error usage: input N 0|1";
        }
        return SetInput(static_cast<unsigned>(n), b == "1") ? "ok" : "error no input " + a;
    }
    if (command == "inputs")
    {
        words >> a;
        // unsigned long can be wider than unsigned, so a larger mask is refused instead of losing
        // its upper bits in the cast.
        if (!ParseNumber(a, n) || n > 0xFFFFFFFFul || !Rest(words).empty())
        {
            return "error usage: inputs MASK";
        }
        SetInputs(static_cast<unsigned>(n));
        return "ok";
    }
    if (command == "pulse")
    {
        words >> a;
        // Without a duration m stays 0 and the pulse is immediate. The upper limit matters because
        // PulseInput blocks the caller until the pulse ends.
        std::string ms = Rest(words);
        if (!ParseNumber(a, n) || (!ms.empty() && (!ParseNumber(ms, m) || m > 10000)))
        {
            return "error usage: pulse N [MS up to 10000]";
        }
        return PulseInput(static_cast<unsigned>(n), static_cast<unsigned>(m)) ? "ok" : "error no input " + a;
    }
    if (command == "status")
    {
        return Status();
    }
    if (command == "error")
    {
        words >> a;
        std::string text = Rest(words);
        if (a.empty())
        {
            return "error usage: error CALL [TEXT]";
        }
        // Code, times and skip keep their defaults, so the next matching call fails once.
        return InjectError(a, text) ? "ok" : "error unknown call " + a;
    }
    if (command == "clear-errors")
    {
        ClearErrors();
        return "ok";
    }
    if (command == "hardware-type")
    {
        words >> a;
        if (!ParseNumber(a, n) || n > 0xFFFFFFFFul)
        {
            return "error usage: hardware-type N";
        }
        SetHardwareType(static_cast<unsigned>(n));
        return "ok";
    }
    if (command == "serial")
    {
        // Takes the rest of the line, so a serial number may contain blanks or be empty.
        SetSerialNumber(Rest(words));
        return "ok";
    }
    if (command == "temperature")
    {
        words >> a;
        char* end = nullptr;
        float t = std::strtof(a.c_str(), &end);
        // strtof must stop at the end of the word, so "41.5C" is refused. An empty word needs its
        // own test, since there the end is reached without any number.
        if (a.empty() || end == nullptr || *end != '\0')
        {
            return "error usage: temperature T";
        }
        SetTemperature(t);
        return "ok";
    }
    if (command == "help" || command.empty())
    {
        return "ok commands: input N 0|1, inputs MASK, pulse N [MS], status, error CALL [TEXT], clear-errors, "
               "hardware-type N, serial TEXT, temperature T";
    }
    return "error unknown command '" + command + "' (try help)";
}

} // namespace PKR::Simulation
