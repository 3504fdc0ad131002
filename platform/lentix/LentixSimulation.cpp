// The control functions of LentixSimulation.h and the text commands of the control FIFO.

#include "LentixSimulation.h"

#include "ControlChannel.h"
#include "SensorTable.h"
#include "SimulatedCamera.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

using Lentix::Sim::SimulatedCamera;

namespace Lentix::Simulation
{

namespace
{

// The same instance that serves the LX_ functions, so a test or a control command changes the very
// camera the program under test is using. Execute calls the functions below instead of the camera
// for nearly all commands, which keeps text commands and direct calls on one path.
SimulatedCamera& Camera()
{
    return SimulatedCamera::Instance();
}

// Accepts the text only when strtoul used it up to its end, so "5x" and "abc" fail. Base 0 takes
// prefixes: "0x10" is 16 and "010" is 8. A leading minus is refused first because strtoul would
// accept "-1" and wrap it to a huge number. The value may be overwritten even when the result is
// false.
bool ParseUnsigned(const std::string& text, unsigned long& value)
{
    if (text.empty() || text[0] == '-')
    {
        return false;
    }
    char* end = nullptr;
    value = std::strtoul(text.c_str(), &end, 0);
    return *end == '\0';
}

// Signed and always decimal, so "010" is 10 here but 8 in ParseUnsigned. The empty text needs its
// own test: strtol would stop at once on the terminating zero, which would pass for a valid 0.
bool ParseInt(const std::string& text, int& value)
{
    if (text.empty())
    {
        return false;
    }
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    value = int(v);
    return *end == '\0';
}

// Begins with "ok" because each reply of Execute starts with "ok" or "error", which is how a
// sender tells success from failure.
const char* const kHelp =
    "ok commands: pulse [N] | trigger | fps RATE (0.01..10000; 0 as fast as possible, -1 the camera's) | "
    "break [N] | "
    "skip N | timestamps on|off | error CALL CODE [TEXT] | clear-errors | version A.B.C.D | sensor TYPE | "
    "gige ADDRESS TYPE | flat GREY | vignetting on|off | focus BEST|off | lens POSITION | status | help";

} // namespace

void Reset()
{
    Camera().Reset();
    // The control channel follows LENTIX_SIM_CONTROL as it is now (no camera lock held).
    Sim::ControlChannel::Stop();
    Sim::ControlChannel::Start();
}

bool SetLocalSensor(int type)
{
    return Camera().SetLocalSensor(type);
}

int GetLocalSensor()
{
    return Camera().GetLocalSensor();
}

bool AddGigEDevice(const std::string& address, int type)
{
    return Camera().AddGigEDevice(address, type);
}

void ClearGigEDevices()
{
    Camera().ClearGigEDevices();
}

std::vector<int> SensorTypes()
{
    return Sim::SensorTable::Types();
}

void SetLibraryVersion(uint8_t major, uint8_t minor, uint8_t release, uint8_t build)
{
    // Same byte order as LX_get_version: the major number is at index 0.
    const uint8_t version[4] = {major, minor, release, build};
    Camera().SetLibraryVersion(version);
}

void SetFrameRate(double imagesPerSecond)
{
    Camera().SetFrameRate(imagesPerSecond);
}

bool FireExternalPulse(unsigned count)
{
    return Camera().FireExternalPulse(count);
}

bool InjectError(const std::string& call, uint32_t code, const std::string& text, unsigned times, unsigned skip)
{
    return Camera().InjectError(call, code, text, times, skip);
}

void ClearErrors()
{
    Camera().ClearErrors();
}

std::vector<std::string> CallNames()
{
    return SimulatedCamera::CallNames();
}

void BreakNextImages(unsigned count)
{
    Camera().BreakNextImages(count);
}

void SetFlatField(int grey)
{
    Camera().SetFlatField(grey);
}

void SetVignetting(bool on)
{
    Camera().SetVignetting(on);
}

void SetFocusModel(bool on, int bestPosition)
{
    Camera().SetFocusModel(on, bestPosition);
}

void SetLensPosition(int position)
{
    Camera().SetLensPosition(position);
}

int GetLensPosition()
{
    return Camera().GetLensPosition();
}

void SetTimestampsAvailable(bool available)
{
    Camera().SetTimestampsAvailable(available);
}

void SkipImageNumbers(unsigned count)
{
    Camera().SkipImageNumbers(count);
}

BufferCounts GetBufferCounts()
{
    return Camera().GetBufferCounts();
}

bool IsInstalled()
{
    return Camera().IsInstalled();
}

int GetInstalledType()
{
    return Camera().GetInstalledType();
}

int GetTriggerMode()
{
    return Camera().GetTriggerMode();
}

bool IsAcquiring()
{
    return Camera().IsAcquiring();
}

uint64_t GetFrameCount()
{
    return Camera().GetFrameCount();
}

uint64_t GetLostFrames()
{
    return Camera().GetLostFrames();
}

unsigned GetPendingTriggers()
{
    return Camera().GetPendingTriggers();
}

unsigned GetWaitingTakers()
{
    return Camera().GetWaitingTakers();
}

bool GetOption(const std::string& name, int& value)
{
    // Uses PeekOption, not the GetOption behind LX_get_special_option, and reports with a bool
    // instead of a result code.
    return Camera().PeekOption(name, value);
}

std::vector<uint16_t> GetOptionArray(const std::string& name)
{
    return Camera().GetOptionArray(name);
}

std::vector<std::pair<std::string, int>> GetOptionHistory()
{
    return Camera().GetOptionHistory();
}

void RecordCalls(bool on)
{
    Camera().RecordCalls(on);
}

std::vector<std::string> GetCallLog()
{
    return Camera().GetCallLog();
}

void ClearCallLog()
{
    Camera().ClearCallLog();
}

// Splits the line into a command and its words, checks them, then acts and returns one reply text.
// A command whose words do not parse is answered before any setter is called, so it changes
// nothing. Command names are case-sensitive.
std::string Execute(const std::string& commandLine)
{
    std::istringstream in(commandLine);
    std::string command;
    in >> command;
    std::vector<std::string> args;
    // White space only separates words and there is no quoting, so an argument cannot contain a
    // space; the text of "error" is put together again from its words.
    for (std::string word; in >> word;)
    {
        args.push_back(word);
    }
    // The count used when "pulse" or "break" comes without one; the other commands that use it
    // require an argument.
    unsigned long n = 1;
    // A blank line leaves the command empty and is answered like "help".
    if (command == "help" || command.empty())
    {
        return kHelp;
    }
    if (command == "status")
    {
        return "ok " + Camera().Status();
    }
    if (command == "pulse")
    {
        // Without an argument the parser is not called and the count stays 1; "pulse 3" makes it
        // 3. Words after the first are ignored.
        if (!args.empty() && !ParseUnsigned(args[0], n))
        {
            return "error pulse takes a count";
        }
        return FireExternalPulse(unsigned(n)) ? "ok" : "error the camera does not acquire in external-trigger mode";
    }
    if (command == "trigger")
    {
        // Goes through the public C function, so it takes the same route as a trigger from the
        // program itself.
        return LX_trigger_image() == LX_OK ? "ok" : "error no camera installed";
    }
    if (command == "fps")
    {
        char* end = nullptr;
        // The end pointer is set only when there is exactly one argument. The next test must
        // therefore check the number of arguments before it reads through the pointer, which is
        // otherwise null.
        double rate = args.size() == 1 ? std::strtod(args[0].c_str(), &end) : 0;
        if (args.size() != 1 || *end != '\0')
        {
            return "error fps takes a rate";
        }
        // Only positive rates are held to the range; 0 and negative values pass as special
        // settings. NaN needs its own test because strtod accepts "nan" and comparisons with it
        // are false, while "inf" fails against the upper limit.
        if (std::isnan(rate) || (rate > 0 && (rate < MinFrameRate || rate > MaxFrameRate)))
        {
            char text[120];
            std::snprintf(text, sizeof text, "error fps takes 0, -1 or a rate from %g to %g images per second",
                          MinFrameRate, MaxFrameRate);
            return text;
        }
        SetFrameRate(rate);
        return "ok";
    }
    if (command == "break")
    {
        if (!args.empty() && !ParseUnsigned(args[0], n))
        {
            return "error break takes a count";
        }
        BreakNextImages(unsigned(n));
        return "ok";
    }
    if (command == "skip")
    {
        if (args.size() != 1 || !ParseUnsigned(args[0], n))
        {
            return "error skip takes a count";
        }
        SkipImageNumbers(unsigned(n));
        return "ok";
    }
    if (command == "timestamps")
    {
        if (args.size() != 1 || (args[0] != "on" && args[0] != "off"))
        {
            return "error timestamps takes on or off";
        }
        SetTimestampsAvailable(args[0] == "on");
        return "ok";
    }
    if (command == "flat" || command == "lens")
    {
        int value = 0;
        if (args.size() != 1 || !ParseInt(args[0], value))
        {
            return "error " + command + " takes a number";
        }
        // The two commands share the parsing only. The number is handed on as it is, with no range
        // applied at this point.
        if (command == "flat")
            SetFlatField(value);
        else
            SetLensPosition(value);
        return "ok";
    }
    if (command == "vignetting")
    {
        if (args.size() != 1 || (args[0] != "on" && args[0] != "off"))
        {
            return "error vignetting takes on or off";
        }
        SetVignetting(args[0] == "on");
        return "ok";
    }
    if (command == "focus")
    {
        int best = 0;
        // "off" is tested before parsing, so the position then stays 0 and is passed along with
        // the model switched off.
        if (args.size() != 1 || (args[0] != "off" && !ParseInt(args[0], best)))
        {
            return "error focus takes the best position or off";
        }
        SetFocusModel(args[0] != "off", best);
        return "ok";
    }
    if (command == "error")
    {
        // The code may be written in hexadecimal: 0x64 is 100, LX_ERROR_TEXT.
        if (args.size() < 2 || !ParseUnsigned(args[1], n))
        {
            return "error usage: error CALL CODE [TEXT]";
        }
        std::string text;
        for (size_t i = 2; i < args.size(); ++i)
        {
            // Joins the remaining words with single spaces, so several spaces in the command line
            // shrink to one. Without TEXT the result is empty.
            text += (i > 2 ? " " : "") + args[i];
        }
        return InjectError(args[0], uint32_t(n), text) ? "ok" : "error unknown call '" + args[0] + "'";
    }
    if (command == "clear-errors")
    {
        ClearErrors();
        return "ok";
    }
    if (command == "version")
    {
        unsigned a, b, c, d;
        char tail;
        if (args.size() != 1 || std::sscanf(args[0].c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 ||
            b > 255 || c > 255 || d > 255)
        {
            return "error version takes A.B.C.D";
        }
        SetLibraryVersion(uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d));
        return "ok";
    }
    if (command == "sensor")
    {
        int type = 0;
        // The setter is the last part of the condition, so it runs only with a well-formed number,
        // and its refusal gives the same reply as a bad argument.
        if (args.size() != 1 || !ParseInt(args[0], type) || !SetLocalSensor(type))
        {
            return "error sensor takes a simulated sensor type (0: none)";
        }
        return "ok";
    }
    if (command == "gige")
    {
        int type = 0;
        // The address goes on as text, unparsed here; a false result from AddGigEDevice is
        // answered with the usage line too.
        if (args.size() != 2 || !ParseInt(args[1], type) || !AddGigEDevice(args[0], type))
        {
            return "error usage: gige ADDRESS TYPE";
        }
        return "ok";
    }
    return "error unknown command '" + command + "' (try help)";
}

} // namespace Lentix::Simulation
