#pragma once

namespace PKR::Sim
{

// The FIFO through which a person drives the simulated box of a running program: when
// the environment variable PKR_SIM_CONTROL names a path, Start makes a FIFO there
// (mode 0600; an existing FIFO is used, any other file is left alone) and a thread
// "PKRSimControl" executes every line written to it with Simulation::Execute, printing
// the reply on standard error. Stop ends the thread and removes a FIFO it made.
// Neither is called with the box lock held (the thread takes it for every command);
// the channel's own lock is taken before the box lock, never after it.
class ControlChannel
{
  public:
    static void Start();
    static void Stop();
};

} // namespace PKR::Sim
