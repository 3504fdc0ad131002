/*
 * Drives and inspects the simulated connector from the outside: it chooses the codes the entry
 * points answer, returns copies of what they recorded, and fires the callbacks the program
 * installed. State is read and changed through one helper that holds the connector's lock just for
 * that step. Callbacks run on a separate thread without the lock, so they may call the entry
 * points again. Execute offers part of this as text commands, one line in and one reply out, and
 * is the handler given to the control FIFO.
 */
#include "PlantBridgeSimulation.h"

#include "Connector.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <thread>

namespace PlantBridge::Simulation
{

using Sim::Connector;

namespace
{
using Lock = std::lock_guard<std::mutex>;

// Reads a member under the connector's lock.
template <typename Read> auto Locked(Read read)
{
    // The `auto` return type drops references, so callers get a copy that stays valid after the
    // lock is released. The mutex is not recursive: `read` must not call Locked or an entry point.
    Connector& connector = Connector::Instance();
    Lock lock(connector.mutex);
    return read(connector);
}

// Calls the callback on a thread of the connector, as the real connector does, and waits
// for it. The lock is not held meanwhile.
template <typename Callback, typename... Arguments>
bool Fire(Callback Sim::ConnectorState::*slot, Arguments&&... arguments)
{
    // The pointer is copied out first, so the lock is already free when the callback runs.
    const Callback callback = Locked([&](Connector& connector) { return connector.*slot; });
    if (callback == nullptr)
        return false;
    // Capturing by reference is sound only because the join below keeps this frame, and the
    // arguments in it, alive until the callback has returned.
    std::thread caller(
        [&]
        {
            pthread_setname_np(pthread_self(), "PBCallback");
            callback(arguments...);
        });
    caller.join();
    return true;
}

// Lets the program fill a buffer of `size` bytes. `length` is what the callback reported, while
// `received` is cut to the buffer: a report of 300 for a size of 200 gives length 300 and 200
// bytes. Without a callback, `length` is 0 and `received` is untouched.
bool FireTx(TxBlockCallback Sim::ConnectorState::*slot, unsigned size, std::string& received, unsigned& length)
{
    std::vector<char> buffer(size);
    length = 0;
    unsigned reported = 0;
    if (!Fire(slot, static_cast<void*>(buffer.data()), &reported, size))
        return false;
    length = reported;
    received.assign(buffer.data(), std::min(reported, size));
    return true;
}

// Appends the value's four bytes in host byte order.
void PutWord(std::string& block, uint32_t value)
{
    char bytes[sizeof(value)];
    std::memcpy(bytes, &value, sizeof(value));
    block.append(bytes, sizeof(value));
}

// Replaces each byte outside 32 to 126 with a dot, so the text keeps its length and a reply stays
// on one line.
std::string Printable(const std::string& bytes)
{
    std::string text;
    for (const char c : bytes)
        text += (c >= 32 && c < 127) ? c : '.';
    return text;
}
} // namespace

void Reset()
{
    // The channel is stopped before the connector's lock is taken, as its own lock comes first in
    // the order. The next InitScadaDll starts it again.
    Sim::StopControlChannel();
    Locked([](Connector& connector) { connector.Clear(); });
}

// Refuses names outside the entry point list, so a misspelt one is reported instead of being
// stored without effect. The code applies to every later call until it is changed or cleared.
bool SetReturnCode(const std::string& entryPoint, int code)
{
    const std::vector<std::string>& names = Sim::EntryPointNames();
    if (std::find(names.begin(), names.end(), entryPoint) == names.end())
        return false;
    Locked([&](Connector& connector) { connector.returnCodes[entryPoint] = code; });
    return true;
}

void ClearReturnCodes()
{
    Locked([](Connector& connector) { connector.returnCodes.clear(); });
}

void SetErrorListTexts(const std::string& date, const std::string& time)
{
    // Both texts change under one lock, so GetErrorList cannot pair a new date with an old time.
    Locked(
        [&](Connector& connector)
        {
            connector.errorListDate = date;
            connector.errorListTime = time;
        });
}

std::vector<Call> GetCalls()
{
    return Locked([](Connector& connector) { return connector.calls; });
}

std::vector<std::string> GetCallNames()
{
    std::vector<std::string> names;
    for (const Call& call : GetCalls())
        names.push_back(call.name);
    return names;
}

std::optional<InitArguments> GetInitArguments()
{
    return Locked([](Connector& connector) { return connector.init; });
}

unsigned GetCommandBufferSize()
{
    return Locked([](Connector& connector) { return connector.commandBufferSize; });
}

std::string GetSoftwareName()
{
    return Locked([](Connector& connector) { return connector.softwareName; });
}

Statistics GetStatistics()
{
    return Locked([](Connector& connector) { return connector.statistics; });
}

unsigned GetStatisticsCount()
{
    return Locked([](Connector& connector) { return connector.statisticsCount; });
}

std::vector<MachineStatus> GetMachineStatuses()
{
    return Locked([](Connector& connector) { return connector.machineStatuses; });
}

// 64-bit FNV-1a: each byte is mixed in before the multiplication, which wraps modulo 2^64 by
// design. An empty input returns the start value.
uint64_t HashBytes(const unsigned char* bytes, size_t size)
{
    uint64_t hash = 14695981039346656037ull;
    for (size_t i = 0; i < size; ++i)
    {
        hash ^= bytes[i];
        hash *= 1099511628211ull;
    }
    return hash;
}

std::optional<Image> GetLastImage()
{
    return Locked([](Connector& connector) { return connector.lastImage; });
}

unsigned GetImageCount()
{
    return Locked([](Connector& connector) { return connector.imageCount; });
}

std::vector<ErrorEvent> GetErrorEvents()
{
    return Locked([](Connector& connector) { return connector.errorEvents; });
}

std::vector<std::vector<Change>> GetVariableReports()
{
    return Locked([](Connector& connector) { return connector.variableReports; });
}

std::vector<std::string> GetInstalledCallbacks()
{
    return Locked([](Connector& connector) { return connector.installed; });
}

bool FireResetStatistics()
{
    return Fire(&Connector::resetStatistics);
}

// The callback gets a pointer to this local copy, valid only until it returns.
bool FireRxStatistics(const Statistics& statistics)
{
    const Statistics copy = statistics;
    return Fire(&Connector::rxStatistics, 1u, &copy);
}

bool FireRxProductName(const char* name)
{
    return Fire(&Connector::rxProductName, name);
}

bool FireRxFormatName(const char* name)
{
    return Fire(&Connector::rxFormatName, name);
}

bool FireTxSetup(unsigned size, std::string& received, unsigned& length)
{
    return FireTx(&Connector::txSetup, size, received, length);
}

bool FireTxFormat(unsigned size, std::string& received, unsigned& length)
{
    return FireTx(&Connector::txFormat, size, received, length);
}

bool FireRxSetup(const std::string& data)
{
    return Fire(&Connector::rxSetup, static_cast<const void*>(data.data()), static_cast<unsigned>(data.size()));
}

bool FireRxFormat(const std::string& data)
{
    return Fire(&Connector::rxFormat, static_cast<const void*>(data.data()), static_cast<unsigned>(data.size()));
}

// Both values go in and out: the callback sees what the caller put there and may overwrite it.
// They stay unchanged when no callback is installed.
bool FireTxInOutStateMask(unsigned& first, unsigned& second)
{
    return Fire(&Connector::txInOutStateMask, &first, &second);
}

// Builds a 24-byte header of six 4-byte parts followed by the text. For "{}" the total is 26, the
// text length 2, and the last word, 24, equals the offset at which the text begins.
std::string MakeSettingsBlock(const std::string& json, uint32_t version)
{
    const auto length = static_cast<uint32_t>(json.size());
    std::string block = "DATA";
    PutWord(block, length + 24);
    PutWord(block, version);
    block += "JSON";
    PutWord(block, length);
    PutWord(block, 24);
    return block + json;
}

std::string Execute(const std::string& commandLine)
{
    std::istringstream words(commandLine);
    std::string command;
    words >> command;
    std::string rest;
    // Skips the blanks after the command but keeps those inside the rest, so "product Blue Box"
    // passes "Blue Box". With nothing after the command, `rest` stays empty.
    std::getline(words >> std::ws, rest);

    if (command == "status")
    {
        std::ostringstream text;
        Locked(
            [&](Connector& connector)
            {
                // All figures are read under one lock and so belong to the same moment. A status
                // of -1 is shown while none has been received.
                text << "init=" << (connector.init ? "yes" : "no") << " calls=" << connector.calls.size()
                     << " statistics=" << connector.statisticsCount << " good=" << connector.statistics.entries[0]
                     << " bad=" << connector.statistics.entries[1] << " images=" << connector.imageCount
                     << " errors=" << connector.errorEvents.size() << " reports=" << connector.variableReports.size()
                     << " status=" << (connector.machineStatuses.empty() ? -1 : connector.machineStatuses.back().status)
                     << " callbacks=" << connector.installed.size();
            });
        return text.str();
    }
    if (command == "code")
    {
        std::istringstream arguments(rest);
        std::string entry;
        int code = 0;
        if (!(arguments >> entry >> code))
            return "error usage: code ENTRY N";
        return SetReturnCode(entry, code) ? "ok" : "error no entry point " + entry;
    }
    const auto reply = [](bool fired) { return std::string(fired ? "ok" : "error callback not installed"); };
    if (command == "reset-statistics")
        return reply(FireResetStatistics());
    if (command == "statistics")
    {
        Statistics statistics{};
        std::istringstream arguments(rest);
        // The index is tested before reading, so surplus numbers are ignored. "statistics 5 2"
        // sets the good count to 5 and the bad count to 2 and leaves the rest 0.
        for (unsigned i = 0; i < Statistics::EntryCount && arguments >> statistics.entries[i]; ++i)
        {
        }
        return reply(FireRxStatistics(statistics));
    }
    if (command == "product")
        return reply(FireRxProductName(rest.c_str()));
    if (command == "format-name")
        return reply(FireRxFormatName(rest.c_str()));
    if (command == "setup-out" || command == "format-out")
    {
        unsigned long size = 1u << 20;
        if (!rest.empty())
            size = std::strtoul(rest.c_str(), nullptr, 10);
        // Checked while the value is still an unsigned long, before the narrowing casts below
        // could cut a huge number down to an accepted one.
        if (size > (64u << 20))
            return "error size up to 67108864";
        std::string received;
        unsigned length = 0;
        const bool fired = command == "setup-out" ? FireTxSetup(static_cast<unsigned>(size), received, length)
                                                  : FireTxFormat(static_cast<unsigned>(size), received, length);
        if (!fired)
            return reply(false);
        // `length` is the callback's full figure, while at most 200 bytes of the data are shown.
        return "length=" + std::to_string(length) + " " + Printable(received.substr(0, 200));
    }
    if (command == "setup-in")
        return reply(FireRxSetup(rest));
    if (command == "format-in")
        return reply(FireRxFormat(MakeSettingsBlock(rest)));
    if (command == "mask")
    {
        // A callback that leaves both values alone is answered with "mask 1 1".
        unsigned first = 1, second = 1;
        if (!FireTxInOutStateMask(first, second))
            return reply(false);
        return "mask " + std::to_string(first) + " " + std::to_string(second);
    }
    return "error unknown command '" + command + "'";
}

} // namespace PlantBridge::Simulation
