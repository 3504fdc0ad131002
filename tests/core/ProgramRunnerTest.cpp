/*
 * Checks how absolute paths are mapped under a replaceable root and how programs found through
 * that root are run. The root tests set it directly or through the environment and then return to
 * the real one. The runner tests put stub scripts into a sandbox and look at arguments, output,
 * exit status, time limit and a replaced program path. The last test forks a process that runs a
 * program, kills that process and polls until the program has ended too.
 */
#include "core/ProgramRunner.h"
#include "core/SystemRoot.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

TEST(SystemRootTest, ResolvesAbsolutePathsUnderTheRoot)
{
    // The root is kept with a closing slash, so "/etc" joins it without a double one. Relative
    // paths pass through unchanged.
    SystemRoot::Set("/sandbox");
    EXPECT_EQ(SystemRoot::Get(), "/sandbox/");
    EXPECT_EQ(SystemRoot::Resolve("/etc/network/interfaces"), "/sandbox/etc/network/interfaces");
    EXPECT_EQ(SystemRoot::Resolve("relative/file"), "relative/file");
    SystemRoot::Set("");
    EXPECT_TRUE(SystemRoot::IsReal());
    EXPECT_EQ(SystemRoot::Resolve("/etc"), "/etc");
}

TEST(SystemRootTest, TakesTheRootFromTheEnvironment)
{
    setenv(SystemRoot::EnvironmentVariable, "/tmp/elsewhere", 1);
    SystemRoot::LoadFromEnvironment();
    EXPECT_EQ(SystemRoot::Resolve("/tmp/quorixsock"), "/tmp/elsewhere/tmp/quorixsock");
    unsetenv(SystemRoot::EnvironmentVariable);
    // The variable is read only by this call, so removing it has no effect on the root until then.
    SystemRoot::LoadFromEnvironment();
    EXPECT_TRUE(SystemRoot::IsReal());
}

TEST(ProgramRunnerTest, StubReceivesEveryArgumentUnchanged)
{
    SandboxRoot root;
    root.StubProgram(Program::Ping, "pong", 3);
    // The semicolon and "$(id)" would be acted on if a shell read the arguments; they must arrive
    // as plain text.
    auto result = ProgramRunner::Run(Program::Ping, {"-c", "1", "a b; rm -rf /", "$(id)"});
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_EQ(result.output, "pong\n");
    auto calls = root.StubCalls(Program::Ping);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"-c", "1", "a b; rm -rf /", "$(id)"}));
}

TEST(ProgramRunnerTest, MissingProgramIsNotStarted)
{
    SandboxRoot root;
    auto result = ProgramRunner::Run(Program::Reboot, {});
    EXPECT_FALSE(result.started);
    EXPECT_FALSE(result.Succeeded());
}

TEST(ProgramRunnerTest, TimeLimitEndsTheProgram)
{
    SandboxRoot root;
    root.StubProgram(Program::Sleep, "", 0, "sleep 30");
    auto start = std::chrono::steady_clock::now();
    auto result = ProgramRunner::Run(Program::Sleep, {}, std::chrono::milliseconds(300));
    EXPECT_TRUE(result.timedOut);
    EXPECT_FALSE(result.Succeeded());
    // Far above the 300 ms limit for slow machines, yet well below the 30 seconds the script would
    // sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ProgramRunnerTest, OverrideWinsOverTheRoot)
{
    SandboxRoot root;
    root.WriteFile("/bin-elsewhere/tool", "#!/bin/sh\necho overridden\n", 0755);
    ProgramTable::Override(Program::Zip, root.Resolve("/bin-elsewhere/tool"));
    EXPECT_EQ(ProgramRunner::Run(Program::Zip, {}).output, "overridden\n");
    // An empty path removes the override, which would otherwise still point into this sandbox.
    ProgramTable::Override(Program::Zip, "");
    EXPECT_EQ(ProgramTable::Path(Program::Zip), root.Resolve("/usr/bin/zip"));
}

namespace
{
// Whether the process has ended: gone, or a zombie nobody has reaped yet.
bool HasEnded(pid_t pid)
{
    // Signal 0 sends nothing and only asks whether the process exists. An error other than ESRCH
    // means that it does.
    if (kill(pid, 0) != 0)
        return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may contain one itself, so the last one counts:
    // in "7 (a) b) Z 1" the state is two characters after it. An empty line means that the process
    // went away after the check above.
    const size_t close = line.rfind(')');
    return close == std::string::npos || (close + 2 < line.size() && line[close + 2] == 'Z');
}

bool WaitFor(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}
} // namespace

TEST(ProgramRunnerTest, AProgramEndsWithTheProcessThatWaitsForIt)
{
    SandboxRoot root;
    const std::string pidFile = root.Resolve("/program.pid");
    // The pid is written aside and moved into place, so a reader never finds half a number. exec
    // keeps the shell's pid for sleep.
    root.StubProgram(Program::Sleep, "", 0,
                     "echo $$ > '" + pidFile + ".new' && mv '" + pidFile + ".new' '" + pidFile + "' && exec sleep 120");
    const pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0)
    {
        // Waits longer than the 120 seconds of sleep, so the time limit cannot be what ends the
        // program. _exit keeps the child from running on into the rest of the test.
        ProgramRunner::Run(Program::Sleep, {}, std::chrono::seconds(300));
        _exit(0);
    }
    pid_t program = 0;
    const bool written = WaitFor(
        [&]
        {
            std::ifstream in(pidFile);
            return static_cast<bool>(in >> program) && program > 0;
        });
    if (!written)
    {
        kill(starter, SIGKILL);
        waitpid(starter, nullptr, 0);
        FAIL() << "the program did not start";
    }
    // A group of its own, so a time-out ends whatever it started too.
    EXPECT_EQ(getpgid(program), program);
    EXPECT_NE(getpgid(program), getpgid(0));
    kill(starter, SIGKILL);
    // Reaps the starter. The program is no child of the test and cannot be waited for, which is
    // why HasEnded also accepts a zombie.
    waitpid(starter, nullptr, 0);
    const bool ended = WaitFor([&] { return HasEnded(program); });
    if (!ended)
        kill(program, SIGKILL);
    EXPECT_TRUE(ended) << "the program ran on after the process that started it was killed";
}
