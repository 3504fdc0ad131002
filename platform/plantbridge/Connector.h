#pragma once

#include "PlantBridge.h"
#include "PlantBridgeSimulation.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace PlantBridge::Sim
{

// What the simulated connector has received and been told.
struct ConnectorState
{
    std::map<std::string, int> returnCodes;
    std::vector<Simulation::Call> calls;
    std::optional<Simulation::InitArguments> init;
    unsigned commandBufferSize = 0;
    std::string softwareName;
    Statistics statistics{};
    unsigned statisticsCount = 0;
    std::vector<Simulation::MachineStatus> machineStatuses;
    std::optional<Simulation::Image> lastImage;
    unsigned imageCount = 0;
    std::vector<Simulation::ErrorEvent> errorEvents;
    std::vector<std::vector<Simulation::Change>> variableReports;
    std::string errorListDate = "2025-03-14";
    std::string errorListTime = "08:15:00";

    std::vector<std::string> installed;
    ResetStatisticsCallback resetStatistics = nullptr;
    RxStatisticsCallback rxStatistics = nullptr;
    RxTextCallback rxProductName = nullptr;
    TxBlockCallback txSetup = nullptr;
    RxBlockCallback rxSetup = nullptr;
    RxTextCallback rxFormatName = nullptr;
    TxBlockCallback txFormat = nullptr;
    RxBlockCallback rxFormat = nullptr;
    TxMaskCallback txInOutStateMask = nullptr;
};

// The simulated connector. `mutex` guards the state; it is never held while a callback of
// the program runs (a callback may call the entry points again).
struct Connector : ConnectorState
{
    static Connector& Instance();

    // Records the call and answers the return code chosen for the entry point. Expects
    // `mutex` held.
    int Answer(const char* entryPoint);

    // Back to the state of a fresh connector. Expects `mutex` held.
    void Clear() { static_cast<ConnectorState&>(*this) = ConnectorState{}; }

    std::mutex mutex;
};

// The entry points the library offers (the names SetReturnCode accepts).
const std::vector<std::string>& EntryPointNames();

// The control FIFO (PLANTBRIDGE_SIM_CONTROL); started by the first InitScadaDll, ended by
// Reset and when the library is unloaded. Never called with the connector's lock held.
void StartControlChannel();
void StopControlChannel();

} // namespace PlantBridge::Sim
