/*
 * Runs text commands arriving through a named pipe on a background thread. Start opens the FIFO
 * and a wake pipe and hands both descriptors to the reader, which waits in poll, cuts the bytes
 * into lines and passes them to the execute callback. Stop writes to the wake pipe, joins the
 * reader and only then closes the descriptors, so the reader never polls a closed one.
 */
#include "ControlFifo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform
{

ControlFifo::ControlFifo(const char* environmentVariable, const char* threadName, const char* replyPrefix,
                         Execute execute)
    : environmentVariable(environmentVariable), threadName(threadName), replyPrefix(replyPrefix), execute(execute)
{
}

void ControlFifo::ReadCommands(int fifoFd, int wakeFd) const
{
    pthread_setname_np(pthread_self(), threadName);
    std::string pending;
    // A line over the limit is being skipped up to its end: its rest is no command either.
    bool skipping = false;
    char chunk[512];
    for (;;)
    {
        pollfd fds[2] = {{fifoFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return;
        }
        // Checked before the FIFO, so a stop wins over input still waiting there; an unfinished
        // line in pending is discarded.
        if (fds[1].revents != 0)
        {
            return;
        }
        ssize_t n = read(fifoFd, chunk, sizeof chunk);
        // The FIFO is non-blocking, so a read that finds nothing goes back to poll instead of
        // hanging where the wake pipe goes unseen.
        if (n <= 0)
        {
            continue;
        }
        pending.append(chunk, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos)
        {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            // The length still counts a trailing '\r': 4096 characters ended by "\r\n" make 4097
            // and are dropped. While skipping, this is the tail of an overlong line, dropped
            // however short it is.
            if (skipping || line.size() > MaxLineLength)
            {
                skipping = false;
                std::fprintf(stderr, "%s line longer than %zu bytes dropped\n", replyPrefix, MaxLineLength);
                continue;
            }
            if (!line.empty() && line.back() == '\r')
            {
                line.pop_back();
            }
            if (line.find_first_not_of(" \t") == std::string::npos)
            {
                continue;
            }
            std::string reply = execute(line);
            std::fprintf(stderr, "%s %s\n", replyPrefix, reply.c_str());
        }
        // No newline is left in pending here. Clearing it caps the buffer at 4096 + 512 bytes,
        // however long a line gets.
        if (pending.size() > MaxLineLength)
        {
            pending.clear();
            skipping = true;
        }
    }
}

void ControlFifo::CloseAll()
{
    if (fifo >= 0)
    {
        close(fifo);
    }
    for (int& fd : wakePipe)
    {
        if (fd >= 0)
        {
            close(fd);
        }
        fd = -1;
    }
    if (madeFifo)
    {
        unlink(fifoPath.c_str());
    }
    fifo = -1;
    madeFifo = false;
    fifoPath.clear();
}

void ControlFifo::Start()
{
    const char* path = std::getenv(environmentVariable);
    if (path == nullptr || *path == '\0')
    {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (reader.joinable())
    {
        return;
    }
    fifoPath = path;
    struct stat info;
    // lstat does not follow symbolic links, so a link to a FIFO is refused too.
    if (lstat(path, &info) == 0)
    {
        if (!S_ISFIFO(info.st_mode))
        {
            std::fprintf(stderr, "%s '%s' exists and is no FIFO; control channel not opened\n", replyPrefix, path);
            fifoPath.clear();
            return;
        }
    }
    else if (mkfifo(path, 0600) == 0)
    {
        madeFifo = true;
    }
    else
    {
        std::fprintf(stderr, "%s cannot make the FIFO '%s': %s\n", replyPrefix, path, std::strerror(errno));
        fifoPath.clear();
        return;
    }
    // Opened for reading and writing, so that the FIFO never reports end of file
    // between two writers.
    fifo = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // On failure CloseAll also removes a FIFO made just above.
    if (fifo < 0 || pipe2(wakePipe, O_CLOEXEC) != 0)
    {
        std::fprintf(stderr, "%s cannot open the FIFO '%s': %s\n", replyPrefix, path, std::strerror(errno));
        CloseAll();
        return;
    }
    // The descriptors are captured by value, so the reader needs no lock for them.
    reader = std::thread([this, fifoFd = fifo, wakeFd = wakePipe[0]] { ReadCommands(fifoFd, wakeFd); });
}

ControlFifo::~ControlFifo()
{
    Stop();
}

void ControlFifo::Stop()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!reader.joinable())
    {
        return;
    }
    char byte = 1;
    // Retried when a signal interrupts it: without the byte, the reader's poll has no timeout and
    // join could wait forever.
    while (write(wakePipe[1], &byte, 1) < 0 && errno == EINTR)
    {
    }
    reader.join();
    CloseAll();
}

} // namespace Platform
