#include "ControlChannel.h"

#include "ControlFifo.h"
#include "PKRSimulation.h"

namespace PKR::Sim
{

namespace
{

// The channel; its lock is taken before the box lock, never after it.
Platform::ControlFifo& Channel()
{
    static Platform::ControlFifo channel("PKR_SIM_CONTROL", "PKRSimControl", "[PKR simulation]", &Simulation::Execute);
    return channel;
}

} // namespace

void ControlChannel::Start()
{
    Channel().Start();
}

void ControlChannel::Stop()
{
    Channel().Stop();
}

} // namespace PKR::Sim
