#pragma once

// libPlantBridge.so: the SCADA connector library, loaded by the program at run time and
// reached through the C entry points below (found by name). All of them return 0 for
// success. This build is a simulated connector: it keeps what it receives and calls the
// installed callbacks from threads of its own when its control interface
// (PlantBridgeSimulation.h) or its control FIFO asks for it.

#include <cstdint>

#if defined(PLANTBRIDGE_BUILDING_LIBRARY)
#define PLANTBRIDGE_API __attribute__((visibility("default")))
#else
#define PLANTBRIDGE_API
#endif

namespace PlantBridge
{

// The statistics block: 25 unsigned 32-bit entries in host byte order. Entries 0 and 1
// are the good and bad counts, 2 is set by the program after initialisation, 3 to 12
// belong to the connector, 13 to 24 are the last 12 results newest first (1 good, 2 bad,
// 0 none).
struct Statistics
{
    static constexpr unsigned EntryCount = 25;
    uint32_t entries[EntryCount];
};
static_assert(sizeof(Statistics) == 100, "the statistics block has 100 bytes");

// One settings change of a variable report: three zero-terminated 100-byte texts.
struct ChangeRecord
{
    static constexpr unsigned FieldSize = 100;
    char name[FieldSize];
    char oldValue[FieldSize];
    char newValue[FieldSize];
};
static_assert(sizeof(ChangeRecord) == 300, "a change record has 300 bytes");

// Image type of InitScadaDll.
enum ImageType : int
{
    ImageMono = 0,
    ImageColor = 1,
};

// The error-list buffer of GetErrorList: the connector's date and time texts of the
// first entry stand at these offsets.
constexpr unsigned ErrorListDateOffset = 40;
constexpr unsigned ErrorListTimeOffset = 56;

using ResetStatisticsCallback = void (*)();
using RxStatisticsCallback = void (*)(unsigned, const Statistics*);
using RxTextCallback = void (*)(const char*);
using TxBlockCallback = void (*)(void* buffer, unsigned* length, unsigned size);
using RxBlockCallback = void (*)(const void* data, unsigned length);
using TxMaskCallback = void (*)(unsigned*, unsigned*);

} // namespace PlantBridge

extern "C"
{
    PLANTBRIDGE_API int InitScadaDll(unsigned width, unsigned height, int imageType, const char* ipAddress,
                                     const char* softwareName, unsigned port, unsigned inputCount,
                                     unsigned outputCount);
    PLANTBRIDGE_API int SetCommandBufferSize(unsigned size);
    PLANTBRIDGE_API int GetErrorList(unsigned char* buffer, unsigned count, unsigned* result);
#if !defined(PLANTBRIDGE_WITHOUT_STATISTICS)
    PLANTBRIDGE_API int UpdateScadaStatisticsDll(unsigned unit, PlantBridge::Statistics* statistics);
#endif
    PLANTBRIDGE_API int SetMachineStatus(int status);
    PLANTBRIDGE_API int SetImageNew(unsigned width, unsigned height, int type);
    PLANTBRIDGE_API int SendImageToScada(unsigned char* image);
    PLANTBRIDGE_API int SetSoftwareName(const char* name);
    PLANTBRIDGE_API int AddErrorEvent(unsigned code, const char* text);
    PLANTBRIDGE_API int SetVariableReport(unsigned count, PlantBridge::ChangeRecord* records);

#if !defined(PLANTBRIDGE_WITHOUT_INSTALLERS)
    PLANTBRIDGE_API int InstallResetStatistics(PlantBridge::ResetStatisticsCallback callback);
    PLANTBRIDGE_API int InstallRxScadaStatistics(PlantBridge::RxStatisticsCallback callback);
    PLANTBRIDGE_API int InstallRxProductName(PlantBridge::RxTextCallback callback);
    PLANTBRIDGE_API int InstallTxSetup(PlantBridge::TxBlockCallback callback);
    PLANTBRIDGE_API int InstallRxSetup(PlantBridge::RxBlockCallback callback);
    PLANTBRIDGE_API int InstallRxFormatName(PlantBridge::RxTextCallback callback);
    PLANTBRIDGE_API int InstallTxFormat(PlantBridge::TxBlockCallback callback);
    PLANTBRIDGE_API int InstallRxFormat(PlantBridge::RxBlockCallback callback);
    PLANTBRIDGE_API int InstallTxInOutStateMask(PlantBridge::TxMaskCallback callback);
#endif
}
