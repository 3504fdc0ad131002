// The entry points of the simulated connector: each records its call and what it was
// given, and answers the return code chosen for it (0 by default).
#include "PlantBridge.h"

#include "Connector.h"

#include <algorithm>
#include <cstring>

using PlantBridge::Sim::Connector;

namespace
{
using Lock = std::lock_guard<std::mutex>;

// A field that fills all 100 bytes without a terminating zero yields a 100-character string,
// because strnlen stops at the field size instead of reading on into the neighbouring field.
std::string FieldText(const char* field)
{
    return std::string(field, strnlen(field, PlantBridge::ChangeRecord::FieldSize));
}

#if !defined(PLANTBRIDGE_WITHOUT_INSTALLERS)
// Shared body of the Install entry points; `slot` selects the member that later receives the
// callback. The slots are declared in ConnectorState, so `&Connector::txSetup` already has this
// base-class pointer type. A chosen return code other than 0 refuses the installation: the call is
// still recorded, but the slot keeps its former callback and no name is added.
template <typename Callback>
int Install(const char* name, Callback PlantBridge::Sim::ConnectorState::*slot, Callback callback)
{
    Connector& connector = Connector::Instance();
    Lock lock(connector.mutex);
    const int code = connector.Answer(name);
    if (code == 0)
    {
        connector.*slot = callback;
        // Names are appended on every success, so installing twice lists the name twice while the
        // slot holds only the latest callback. A null callback is listed as well, although firing
        // it then reports that nothing is installed.
        connector.installed.push_back(name);
    }
    return code;
}
#endif
} // namespace

extern "C"
{

    // The arguments are kept even when the chosen code is a failure, and the control channel is
    // started in that case too. A later call replaces the arguments of the earlier one.
    int InitScadaDll(unsigned width, unsigned height, int imageType, const char* ipAddress, const char* softwareName,
                     unsigned port, unsigned inputCount, unsigned outputCount)
    {
        Connector& connector = Connector::Instance();
        int code = 0;
        {
            // This scope ends before the control channel is started: the channel's own lock comes
            // before the connector's lock, so starting it with this one held would reverse the
            // order and could deadlock.
            Lock lock(connector.mutex);
            code = connector.Answer("InitScadaDll");
            PlantBridge::Simulation::InitArguments arguments;
            arguments.width = width;
            arguments.height = height;
            arguments.imageType = imageType;
            // Assigning a null pointer to a std::string is undefined, so null texts are stored as
            // empty ones.
            arguments.ipAddress = ipAddress != nullptr ? ipAddress : "";
            arguments.softwareName = softwareName != nullptr ? softwareName : "";
            arguments.port = port;
            arguments.inputCount = inputCount;
            arguments.outputCount = outputCount;
            connector.init = arguments;
        }
        PlantBridge::Sim::StartControlChannel();
        return code;
    }

    // Unlike a callback installation, the size is stored whatever code is answered.
    int SetCommandBufferSize(unsigned size)
    {
        Connector& connector = Connector::Instance();
        Lock lock(connector.mutex);
        connector.commandBufferSize = size;
        return connector.Answer("SetCommandBufferSize");
    }

    // Fills in the two texts even when the answered code is a failure. With a null buffer or a
    // count of 0 the call is only recorded, and `result` stays as the caller left it.
    int GetErrorList(unsigned char* buffer, unsigned count, unsigned* result)
    {
        Connector& connector = Connector::Instance();
        Lock lock(connector.mutex);
        const int code = connector.Answer("GetErrorList");
        if (buffer == nullptr || count == 0)
            return code;
        // The date field ends where the time field begins; the time field may run on.
        const size_t dateRoom = PlantBridge::ErrorListTimeOffset - PlantBridge::ErrorListDateOffset;
        // With a time text of 16 or more characters the copy reaches byte 71 (56 + 16 - 1), so the
        // caller's buffer must have at least 72 bytes.
        const size_t timeRoom = 16;
        // Only the text's own bytes are written, without a terminating zero: "2025-03-14" fills
        // bytes 40 to 49 and the rest of the field keeps what the caller put there.
        std::memcpy(buffer + PlantBridge::ErrorListDateOffset, connector.errorListDate.data(),
                    std::min(connector.errorListDate.size(), dateRoom));
        std::memcpy(buffer + PlantBridge::ErrorListTimeOffset, connector.errorListTime.data(),
                    std::min(connector.errorListTime.size(), timeRoom));
        // One entry is reported, however large `count` is.
        if (result != nullptr)
            *result = 1;
        return code;
    }

#if !defined(PLANTBRIDGE_WITHOUT_STATISTICS)
    // A null block leaves the last statistics in place but still counts as an update. `unit` is
    // not kept.
    int UpdateScadaStatisticsDll(unsigned unit, PlantBridge::Statistics* statistics)
    {
        Connector& connector = Connector::Instance();
        Lock lock(connector.mutex);
        if (statistics != nullptr)
            connector.statistics = *statistics;
        ++connector.statisticsCount;
        return connector.Answer("UpdateScadaStatisticsDll");
    }
#endif

    // Every status is appended with its time, so repeated values stay visible; the status line
    // shows the last one.
    int SetMachineStatus(int status)
    {
        Connector& connector = Connector::Instance();
        Lock lock(connector.mutex);
        connector.machineStatuses.push_back({status, PlantBridge::Simulation::Clock::now()});
        return connector.Answer("SetMachineStatus");
    }

    // Only the call itself is recorded. The size given here is not stored, so a raw image is still
    // measured by the InitScadaDll arguments.
    int SetImageNew(unsigned width, unsigned height, int type)
    {
        Connector& connector = Connector::Instance();
        Lock lock(connector.mutex);
        return connector.Answer("SetImageNew");
    }

    // Keeps the size and hash of the image rather than its bytes, and only for the latest one. A
    // null image is recorded as a call but neither counted nor stored.
    int SendImageToScada(unsigned char* image)
    {
        Connector& connector = Connector::Instance();
        Lock lock(connector.mutex);
        const int code = connector.Answer("SendImageToScada");
        if (image == nullptr)
            return code;
        // The connector knows a raw image's size from InitScadaDll; a BMP names its own.
        PlantBridge::Simulation::Image received;
        if (image[0] == 'B' && image[1] == 'M')
        {
            uint32_t fileSize = 0;
            // The size field starts at offset 2, which is not aligned for a 32-bit read, hence the
            // copy.
            std::memcpy(&fileSize, image + 2, sizeof(fileSize));
            received.bmp = true;
            received.size = fileSize;
        }
        else if (connector.init)
        {
            // Counts one byte per pixel, so 640 x 480 gives 307200. Widening the first factor
            // keeps the product from wrapping at 32 bits.
            received.size = static_cast<size_t>(connector.init->width) * connector.init->height;
        }
        received.hash = PlantBridge::Simulation::HashBytes(image, received.size);
        connector.lastImage = received;
        ++connector.imageCount;
        return code;
    }

    // Sets the name separately from the one passed to InitScadaDll, which stays unchanged in the
    // init arguments.
    int SetSoftwareName(const char* name)
    {
        Connector& connector = Connector::Instance();
        Lock lock(connector.mutex);
        connector.softwareName = name != nullptr ? name : "";
        return connector.Answer("SetSoftwareName");
    }

    int AddErrorEvent(unsigned code, const char* text)
    {
        Connector& connector = Connector::Instance();
        Lock lock(connector.mutex);
        connector.errorEvents.push_back({code, text != nullptr ? text : ""});
        return connector.Answer("AddErrorEvent");
    }

    // Each call adds one report, even an empty one when `records` is null or `count` is 0, so the
    // number of reports equals the number of calls since the last reset.
    int SetVariableReport(unsigned count, PlantBridge::ChangeRecord* records)
    {
        Connector& connector = Connector::Instance();
        Lock lock(connector.mutex);
        std::vector<PlantBridge::Simulation::Change> report;
        for (unsigned i = 0; records != nullptr && i < count; ++i)
            report.push_back(
                {FieldText(records[i].name), FieldText(records[i].oldValue), FieldText(records[i].newValue)});
        connector.variableReports.push_back(std::move(report));
        return connector.Answer("SetVariableReport");
    }

#if !defined(PLANTBRIDGE_WITHOUT_INSTALLERS)
    int InstallResetStatistics(PlantBridge::ResetStatisticsCallback callback)
    {
        return Install("InstallResetStatistics", &Connector::resetStatistics, callback);
    }

    int InstallRxScadaStatistics(PlantBridge::RxStatisticsCallback callback)
    {
        return Install("InstallRxScadaStatistics", &Connector::rxStatistics, callback);
    }

    int InstallRxProductName(PlantBridge::RxTextCallback callback)
    {
        return Install("InstallRxProductName", &Connector::rxProductName, callback);
    }

    int InstallTxSetup(PlantBridge::TxBlockCallback callback)
    {
        return Install("InstallTxSetup", &Connector::txSetup, callback);
    }

    int InstallRxSetup(PlantBridge::RxBlockCallback callback)
    {
        return Install("InstallRxSetup", &Connector::rxSetup, callback);
    }

    int InstallRxFormatName(PlantBridge::RxTextCallback callback)
    {
        return Install("InstallRxFormatName", &Connector::rxFormatName, callback);
    }

    int InstallTxFormat(PlantBridge::TxBlockCallback callback)
    {
        return Install("InstallTxFormat", &Connector::txFormat, callback);
    }

    int InstallRxFormat(PlantBridge::RxBlockCallback callback)
    {
        return Install("InstallRxFormat", &Connector::rxFormat, callback);
    }

    int InstallTxInOutStateMask(PlantBridge::TxMaskCallback callback)
    {
        return Install("InstallTxInOutStateMask", &Connector::txInOutStateMask, callback);
    }
#endif
}
