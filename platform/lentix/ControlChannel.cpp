#include "ControlChannel.h"

#include "ControlFifo.h"
#include "LentixSimulation.h"

namespace Lentix::Sim
{

namespace
{

// The channel. Never destroyed, so that a reader thread still running when the process
// exits is not destroyed while joinable; the library's unload guard calls Stop. Its lock
// is taken before the camera's locks, never after them.
Platform::ControlFifo& Channel()
{
    static auto* channel =
        new Platform::ControlFifo("LENTIX_SIM_CONTROL", "LentixControl", "[Lentix simulation]", &Simulation::Execute);
    return *channel;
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

} // namespace Lentix::Sim
