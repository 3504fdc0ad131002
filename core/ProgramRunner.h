#pragma once

#include "core/ProgramTable.h"

#include <chrono>
#include <string>
#include <vector>

// Result of one run of an outside program.
struct ProgramResult
{
    bool started = false;  // the program could be started at all
    bool timedOut = false; // it was killed because the time limit ran out
    int exitStatus = -1;   // exit code; -1 when it did not exit normally
    std::string output;    // standard output and standard error, interleaved

    bool Succeeded() const { return started && !timedOut && exitStatus == 0; }
};

// Starts outside programs with an argument list and no shell: every argument reaches
// the program as one argv element, whatever characters it holds.
class ProgramRunner
{
  public:
    static constexpr std::chrono::milliseconds DefaultTimeout{30000};
    static constexpr size_t OutputLimit = 16 * 1024 * 1024;

    // Runs a program of the table and waits for it. The program runs in a process group
    // of its own and is killed when the calling thread ends before it (a killed program
    // leaves none of these running).
    static ProgramResult Run(Program program, const std::vector<std::string>& arguments,
                             std::chrono::milliseconds timeout = DefaultTimeout);

    // Runs a file given by absolute path (a script of the install folder, say).
    static ProgramResult RunFile(const std::string& path, const std::vector<std::string>& arguments,
                                 std::chrono::milliseconds timeout = DefaultTimeout);

    // Starts a file given by absolute path without waiting for it (a restart script that
    // must outlive this process): no shell, standard input from /dev/null, the console
    // shared, its own process group. True when it was started.
    static bool StartFile(const std::string& path, const std::vector<std::string>& arguments);
};
