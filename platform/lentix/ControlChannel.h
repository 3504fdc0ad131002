#pragma once

namespace Lentix::Sim
{

// The FIFO through which a person drives the simulated camera of a running program: when
// the environment variable LENTIX_SIM_CONTROL names a path, Start makes a FIFO there
// (mode 0600; an existing FIFO is used, any other file is left alone) and a thread
// "LentixControl" executes every line written to it with Simulation::Execute, printing
// the reply on standard error. Stop ends the thread and removes a FIFO it made.
// The channel's own lock is taken before the camera's locks, never after them.
class ControlChannel
{
  public:
    static void Start();
    static void Stop();
};

} // namespace Lentix::Sim
