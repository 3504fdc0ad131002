/*
 * Starts a program with three pipes as its standard streams and gathers what it prints while the
 * test goes on. A reader thread appends to two strings under a mutex and signals a condition
 * variable, on which WaitForOutput and Wait sleep. The child leads its own process group, so that
 * helpers it forks can be killed with it. Its exit status is collected once, which reaped records.
 */
#include "ProgramProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{
// Merges through a map, so that a change replaces an inherited value instead of adding a second
// entry of that name. TERM goes before the changes are applied, so a caller can still set it.
std::vector<std::string> BuildEnvironment(const ProgramProcess::Environment& changes)
{
    std::map<std::string, std::string> values;
    for (char** entry = environ; *entry; ++entry)
    {
        const std::string text = *entry;
        const size_t equals = text.find('=');
        if (equals != std::string::npos)
            values[text.substr(0, equals)] = text.substr(equals + 1);
    }
    values.erase("TERM");
    for (const auto& [name, value] : changes)
    {
        if (value)
            values[name] = *value;
        else
            values.erase(name);
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : values)
        result.push_back(name + "=" + value);
    return result;
}
} // namespace

ProgramProcess::ProgramProcess(const std::string& program, const std::vector<std::string>& arguments,
                               const Environment& environment)
{
    // Close-on-exec keeps these descriptors out of the new program, except for the copies dup2
    // makes, which lose the flag. An inherited write end of its own input would keep it from
    // seeing end of file.
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return;

    // argv and envp point into these strings, so each vector of texts is complete before the
    // addresses are taken. All of it is built before the fork, which leaves the child nothing to
    // allocate.
    std::vector<std::string> argumentTexts{program};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : argumentTexts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> environmentTexts = BuildEnvironment(environment);
    std::vector<char*> envp;
    for (auto& text : environmentTexts)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    pid = fork();
    if (pid == 0)
    {
        // Done here and again in the parent, since either side may run first: the group must exist
        // before the parent signals it.
        setpgid(0, 0);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    if (pid > 0)
        setpgid(pid, pid);
    // The reader sees end of file once no write end is open, so the parent gives up its own
    // copies.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    inputFd = in[1];
    // The program may end before it reads its input: a write must not kill the test.
    signal(SIGPIPE, SIG_IGN);
    reader = std::thread(&ProgramProcess::ReadOutputs, this, out[0], err[0]);
}

ProgramProcess::~ProgramProcess()
{
    // A reaped child may have left a helper behind, which shows by pipes that are still open. The
    // kill comes before the join, because the reader ends when both pipes have closed.
    if (pid > 0)
    {
        bool lingering;
        {
            std::lock_guard lock(mutex);
            lingering = !readerDone; // something of the group still holds the output pipes
        }
        if (!reaped || lingering)
            kill(-pid, SIGKILL);
        if (!reaped)
            waitpid(pid, nullptr, 0);
    }
    CloseInput();
    if (reader.joinable())
        reader.join();
}

void ProgramProcess::ReadOutputs(int outFd, int errFd)
{
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    while (open > 0)
    {
        if (poll(fds, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i)
        {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0)
            {
                if (got < 0 && errno == EINTR)
                    continue;
                close(fds[i].fd);
                // poll skips an entry with a negative descriptor, so the other pipe is still read
                // after one has closed.
                fds[i].fd = -1;
                --open;
                continue;
            }
            std::lock_guard lock(mutex);
            (i == 0 ? output : errors).append(buffer, static_cast<size_t>(got));
            changed.notify_all();
        }
    }
    std::lock_guard lock(mutex);
    readerDone = true;
    changed.notify_all();
}

bool ProgramProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex);
    // The search covers everything gathered so far, so text printed before the call counts too.
    // The second search tells a hit from a reader that has ended.
    return changed.wait_for(lock, limit, [&] { return output.find(text) != std::string::npos || readerDone; }) &&
           output.find(text) != std::string::npos;
}

void ProgramProcess::WriteInput(const std::string& text)
{
    if (inputFd >= 0)
    {
        [[maybe_unused]] ssize_t ignored = write(inputFd, text.data(), text.size());
    }
}

void ProgramProcess::CloseInput()
{
    if (inputFd >= 0)
        close(inputFd);
    inputFd = -1;
}

void ProgramProcess::Signal(int signal)
{
    if (pid > 0 && !reaped)
        kill(pid, signal);
}

bool ProgramProcess::HasEnded()
{
    if (pid <= 0 || reaped)
        return true;
    if (waitpid(pid, &status, WNOHANG) == pid)
        reaped = true;
    return reaped;
}

int ProgramProcess::Wait(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!HasEnded())
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            reaped = true;
            // Marks the run as cut off, which gives -1 below instead of a status from waitpid.
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    CloseInput();
    // The output pipes close when the last process holding them has ended (a forked
    // helper may outlive the program by a moment).
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return readerDone; });
    }
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string ProgramProcess::Output()
{
    std::lock_guard lock(mutex);
    return output;
}

std::string ProgramProcess::Errors()
{
    std::lock_guard lock(mutex);
    return errors;
}

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const ProgramProcess::Environment& environment, std::chrono::milliseconds limit)
{
    ProgramProcess process(program, arguments, environment);
    process.CloseInput();
    ProgramRun run;
    run.exitCode = process.Wait(limit);
    run.output = process.Output();
    run.errors = process.Errors();
    return run;
}
