#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace Platform
{

// A FIFO through which a person drives a simulation of a running program. When the
// environment variable `environmentVariable` names a path, Start makes a FIFO there
// (mode 0600; an existing FIFO is used, any other file is left alone) and a thread named
// `threadName` executes every line written to it with `execute`, printing the reply on
// standard error after `replyPrefix`. Stop ends the thread and removes a FIFO it made;
// Start after Stop follows the environment variable as it is then.
//
// A line longer than MaxLineLength bytes (without its newline) is dropped whole.
//
// Lock: `mutex` is held by Start and Stop, and Stop holds it while the thread may still be
// executing a command. So it is taken before every lock `execute` takes, never after them:
// neither is called with such a lock held.
class ControlFifo
{
  public:
    using Execute = std::string (*)(const std::string& commandLine);

    static constexpr size_t MaxLineLength = 4096;

    ControlFifo(const char* environmentVariable, const char* threadName, const char* replyPrefix, Execute execute);
    // Stops the reader, so that a FIFO still running when the process ends (a static
    // object of a stand-in) takes its thread and FIFO with it.
    ~ControlFifo();
    ControlFifo(const ControlFifo&) = delete;
    ControlFifo& operator=(const ControlFifo&) = delete;

    void Start();
    void Stop();

  private:
    void ReadCommands(int fifoFd, int wakeFd) const;
    // Expects `mutex` held.
    void CloseAll();

    // Fixed at construction; the reader thread reads them without the lock.
    const char* const environmentVariable;
    const char* const threadName;
    const char* const replyPrefix;
    const Execute execute;

    std::mutex mutex; // guards the members below
    std::thread reader;
    int fifo = -1;
    int wakePipe[2] = {-1, -1};
    std::string fifoPath;
    bool madeFifo = false;
};

} // namespace Platform
