#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// The built program run as a child process of a test: its own process group, standard
// input from a pipe, standard output and error collected separately. The environment is
// the test's own without TERM, changed by `environment` (a value sets, no value removes).
class ProgramProcess
{
  public:
    using Environment = std::map<std::string, std::optional<std::string>>;

    ProgramProcess(const std::string& program, const std::vector<std::string>& arguments,
                   const Environment& environment);
    // Kills what is left of the process group.
    ~ProgramProcess();
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;

    pid_t Pid() const { return pid; }

    // Waits until standard output holds the text; false when the limit ran out or the
    // process ended without it.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);

    void WriteInput(const std::string& text);
    void CloseInput();
    void Signal(int signal);

    // Waits for the process to end; its exit code, or -1 when it did not exit normally
    // within the limit (it is then killed). Output is complete afterwards.
    int Wait(std::chrono::milliseconds limit);
    bool HasEnded();

    std::string Output();
    std::string Errors();

  private:
    void ReadOutputs(int outFd, int errFd);

    pid_t pid = -1;
    int inputFd = -1;
    bool reaped = false;
    int status = 0;

    std::thread reader;
    std::mutex mutex; // guards output, errors and readerDone
    std::condition_variable changed;
    std::string output;
    std::string errors;
    bool readerDone = false;
};

// Runs the program to its end with standard input at end of file.
struct ProgramRun
{
    int exitCode = -1;
    std::string output;
    std::string errors;
};
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const ProgramProcess::Environment& environment,
                      std::chrono::milliseconds limit = std::chrono::seconds(30));
