#include "Connector.h"

#include "ControlFifo.h"

namespace PlantBridge::Sim
{

Connector& Connector::Instance()
{
    static Connector connector;
    return connector;
}

int Connector::Answer(const char* entryPoint)
{
    calls.push_back({entryPoint, Simulation::Clock::now()});
    const auto code = returnCodes.find(entryPoint);
    return code == returnCodes.end() ? 0 : code->second;
}

const std::vector<std::string>& EntryPointNames()
{
    static const std::vector<std::string> names = {
        "InitScadaDll",         "SetCommandBufferSize", "GetErrorList",           "UpdateScadaStatisticsDll",
        "SetMachineStatus",     "SetImageNew",          "SendImageToScada",       "SetSoftwareName",
        "AddErrorEvent",        "SetVariableReport",    "InstallResetStatistics", "InstallRxScadaStatistics",
        "InstallRxProductName", "InstallTxSetup",       "InstallRxSetup",         "InstallRxFormatName",
        "InstallTxFormat",      "InstallRxFormat",      "InstallTxInOutStateMask"};
    return names;
}

namespace
{
// The channel's own lock is taken before the connector's lock, never after it. Made once
// and never destroyed: it is stopped when the library is unloaded, after which no static
// destructor may find its thread still running.
Platform::ControlFifo& Channel()
{
    static Platform::ControlFifo* const channel = new Platform::ControlFifo(
        "PLANTBRIDGE_SIM_CONTROL", "PBSimControl", "[PlantBridge simulation]", &Simulation::Execute);
    return *channel;
}

// The FIFO ends with the library, so that no thread of it runs past its unloading.
__attribute__((destructor)) void StopChannelAtUnload()
{
    Channel().Stop();
}
} // namespace

void StartControlChannel()
{
    Channel().Start();
}

void StopControlChannel()
{
    Channel().Stop();
}

} // namespace PlantBridge::Sim
