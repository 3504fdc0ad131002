#include "core/ProgramRunner.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{
int WaitForChild(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
    {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The argv of an exec: the path, the arguments, a null pointer; pointing into the strings.
std::vector<char*> ArgumentVector(const std::string& path, const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Starts path with the arguments, no shell, standard input from /dev/null, in a process
// group of its own and with the stop signals at their defaults. With outputFd >= 0 the
// program's standard output and error go there.
bool Spawn(const std::string& path, const std::vector<std::string>& arguments, int outputFd, pid_t& pid)
{
    std::vector<char*> argv = ArgumentVector(path, arguments);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (outputFd >= 0)
    {
        posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
        posix_spawn_file_actions_adddup2(&actions, outputFd, 2);
    }

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Own process group, so a time-out ends the program together with its children.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t noMask;
    sigemptyset(&noMask);
    posix_spawnattr_setsigmask(&attributes, &noMask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    int spawnError = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return spawnError == 0;
}

// The same for a program this process waits for, started so that it cannot outlive its
// starter: its own process group, and SIGKILL from the kernel when the thread that
// started it ends (also when this process is killed with SIGKILL), so that no archiver or
// tool runs on as an orphan. False when the program could not be started.
bool SpawnTied(const std::string& path, const std::vector<std::string>& arguments, int outputFd, pid_t& pid)
{
    std::vector<char*> argv = ArgumentVector(path, arguments);

    const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (input < 0)
        return false;
    // The child reports a failed exec through this pipe; a successful exec closes it.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
    {
        close(input);
        return false;
    }
    const pid_t parent = getpid();
    pid = fork();
    if (pid == 0)
    {
        // Only async-signal-safe calls from here to the exec.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        struct sigaction standard
        {
        };
        standard.sa_handler = SIG_DFL;
        sigemptyset(&standard.sa_mask);
        for (int signal : {SIGPIPE, SIGINT, SIGTERM})
            sigaction(signal, &standard, nullptr);
        sigset_t noMask;
        sigemptyset(&noMask);
        sigprocmask(SIG_SETMASK, &noMask, nullptr);
        dup2(input, 0);
        if (outputFd >= 0)
        {
            dup2(outputFd, 1);
            dup2(outputFd, 2);
        }
        execve(path.c_str(), argv.data(), environ);
        const int error = errno;
        [[maybe_unused]] ssize_t written = write(report[1], &error, sizeof error);
        _exit(127);
    }
    close(input);
    close(report[1]);
    if (pid < 0)
    {
        close(report[0]);
        return false;
    }
    setpgid(pid, pid); // also here, so the group exists whichever side runs first
    int error = 0;
    ssize_t got = 0;
    do
        got = read(report[0], &error, sizeof error);
    while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got > 0)
    {
        WaitForChild(pid);
        return false;
    }
    return true;
}
} // namespace

ProgramResult ProgramRunner::Run(Program program, const std::vector<std::string>& arguments,
                                 std::chrono::milliseconds timeout)
{
    return RunFile(ProgramTable::Path(program), arguments, timeout);
}

ProgramResult ProgramRunner::RunFile(const std::string& path, const std::vector<std::string>& arguments,
                                     std::chrono::milliseconds timeout)
{
    ProgramResult result;
    if (path.empty() || path.front() != '/')
        return result;

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return result;

    pid_t pid = 0;
    const bool spawned = SpawnTied(path, arguments, fds[1], pid);
    close(fds[1]);
    if (!spawned)
    {
        close(fds[0]);
        return result;
    }
    result.started = true;

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
        {
            result.timedOut = true;
            break;
        }
        pollfd pfd{fds[0], POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (result.output.size() < OutputLimit)
            result.output.append(buffer, static_cast<size_t>(std::min<ssize_t>(n, OutputLimit - result.output.size())));
    }
    close(fds[0]);
    if (result.timedOut)
    {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
    }
    result.exitStatus = WaitForChild(pid);
    if (result.timedOut)
        result.exitStatus = -1;
    return result;
}

bool ProgramRunner::StartFile(const std::string& path, const std::vector<std::string>& arguments)
{
    if (path.empty() || path.front() != '/')
        return false;

    pid_t pid = 0;
    return Spawn(path, arguments, -1, pid);
}
