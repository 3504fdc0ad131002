#pragma once

// Control interface of the simulated connector behind PlantBridge.h: what the program
// handed to it, return codes chosen per entry point, and the callbacks the program
// installed, called on a thread of the simulation.
//
// The connector is process-wide and keeps everything it receives until Reset. Every entry
// point answers 0 unless a return code was set for it.
//
// People can drive a running program: when PLANTBRIDGE_SIM_CONTROL names a path, the
// library makes a FIFO there (mode 0600) from the first InitScadaDll on and executes each
// line written to it with Execute (for example: echo "product Bolt-M8" > "$PLANTBRIDGE_SIM_CONTROL").

#include "PlantBridge.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace PlantBridge::Simulation
{

using Clock = std::chrono::steady_clock;

// Back to a connector that has received nothing: records, return codes, installed
// callbacks and the error-list texts. Ends the control FIFO.
PLANTBRIDGE_API void Reset();

// --- return codes ----------------------------------------------------------------------

// The code the entry point of that name answers from now on (0: success again). False
// for a name that is not an entry point of the library.
PLANTBRIDGE_API bool SetReturnCode(const std::string& entryPoint, int code);
PLANTBRIDGE_API void ClearReturnCodes();

// The texts GetErrorList puts at the date and time offsets of its buffer (each written
// with its terminating zero when it fits before the next field, cut otherwise).
PLANTBRIDGE_API void SetErrorListTexts(const std::string& date, const std::string& time);

// --- what the program did --------------------------------------------------------------

// One call of an entry point, in the order they came in.
struct Call
{
    std::string name;
    Clock::time_point time;
};
PLANTBRIDGE_API std::vector<Call> GetCalls();
// The names of the calls only.
PLANTBRIDGE_API std::vector<std::string> GetCallNames();

struct InitArguments
{
    unsigned width = 0;
    unsigned height = 0;
    int imageType = 0;
    std::string ipAddress;
    std::string softwareName;
    unsigned port = 0;
    unsigned inputCount = 0;
    unsigned outputCount = 0;
};
// The arguments of the last InitScadaDll; empty before the first.
PLANTBRIDGE_API std::optional<InitArguments> GetInitArguments();
PLANTBRIDGE_API unsigned GetCommandBufferSize();
PLANTBRIDGE_API std::string GetSoftwareName();

// The last statistics block received and how many were received.
PLANTBRIDGE_API Statistics GetStatistics();
PLANTBRIDGE_API unsigned GetStatisticsCount();

struct MachineStatus
{
    int status = 0;
    Clock::time_point time;
};
PLANTBRIDGE_API std::vector<MachineStatus> GetMachineStatuses();

// The last image: how many bytes it had (a raw image: width times height of
// InitScadaDll; a BMP: the size its header gives), whether it was a BMP ("BM"), and a
// 64-bit FNV-1a hash of its bytes.
struct Image
{
    size_t size = 0;
    bool bmp = false;
    uint64_t hash = 0;
};
PLANTBRIDGE_API std::optional<Image> GetLastImage();
// The hash the simulation keeps of an image's bytes (64-bit FNV-1a).
PLANTBRIDGE_API uint64_t HashBytes(const unsigned char* bytes, size_t size);
PLANTBRIDGE_API unsigned GetImageCount();

struct ErrorEvent
{
    unsigned code = 0;
    std::string text;
};
PLANTBRIDGE_API std::vector<ErrorEvent> GetErrorEvents();

struct Change
{
    std::string name;
    std::string oldValue;
    std::string newValue;
};
// Every variable report received, each with its records.
PLANTBRIDGE_API std::vector<std::vector<Change>> GetVariableReports();

// --- the callbacks ---------------------------------------------------------------------

// The installers called, in order ("InstallResetStatistics", ...).
PLANTBRIDGE_API std::vector<std::string> GetInstalledCallbacks();

// Each Fire... calls the installed callback on a thread of the simulation and returns
// when it has returned; false (nothing called) when the callback is not installed.
PLANTBRIDGE_API bool FireResetStatistics();
PLANTBRIDGE_API bool FireRxStatistics(const Statistics& statistics);
PLANTBRIDGE_API bool FireRxProductName(const char* name);
PLANTBRIDGE_API bool FireRxFormatName(const char* name);
// Offers a buffer of `size` bytes; `received` holds the *length the callback reported
// and the bytes up to that length (or up to `size`, whichever is less).
PLANTBRIDGE_API bool FireTxSetup(unsigned size, std::string& received, unsigned& length);
PLANTBRIDGE_API bool FireTxFormat(unsigned size, std::string& received, unsigned& length);
// Hands the bytes to the callback as they are.
PLANTBRIDGE_API bool FireRxSetup(const std::string& data);
PLANTBRIDGE_API bool FireRxFormat(const std::string& data);
PLANTBRIDGE_API bool FireTxInOutStateMask(unsigned& first, unsigned& second);

// A settings block as the connector sends it: "DATA", n + 24, version, "JSON", n, 24,
// then the n bytes of `json`.
PLANTBRIDGE_API std::string MakeSettingsBlock(const std::string& json, uint32_t version = 1);

// --- people ----------------------------------------------------------------------------

// Executes one command line of the control FIFO and returns the reply:
//   status                     what was received so far
//   code ENTRY N               the entry point answers N from now on
//   reset-statistics           the reset callback
//   statistics E0 E1 ...       the received-statistics callback (missing entries 0)
//   product NAME | format-name NAME
//   setup-out [SIZE] | format-out [SIZE]   reads the setup text or the settings block
//   setup-in TEXT | format-in JSON         hands the text (as a settings block for format-in)
//   mask                       the input/output state mask callback
PLANTBRIDGE_API std::string Execute(const std::string& commandLine);

} // namespace PlantBridge::Simulation
