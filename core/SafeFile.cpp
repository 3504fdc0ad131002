/*
 * Reads files and changes their mode and owner by opening first and judging afterwards. Each
 * method turns the path into a descriptor once, and checks of kind and size, reads and changes all
 * go through that descriptor, so replacing the path in between has no effect on them. The two
 * setters differ in their open flags and share one helper for the check and the change, while the
 * reader fills its buffer in a loop bounded by the limit.
 */
#include "core/SafeFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Changes mode and owner through the descriptor; the kind must match what was asked.
bool ChangeOpened(int fd, mode_t kind, mode_t mode, int owner)
{
    // Value-initialised, so no field is indeterminate even before fstat fills it.
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0)
        return false;
    if ((info.st_mode & S_IFMT) != kind)
    {
        // fstat succeeded and left no errno for this case, so one is set here for the callers,
        // which hand errno on.
        errno = kind == S_IFDIR ? ENOTDIR : EINVAL;
        return false;
    }
    // The owner first: giving a file away clears set-id bits, the mode then stands.
    if (owner >= 0 && ::fchown(fd, static_cast<uid_t>(owner), static_cast<gid_t>(owner)) != 0)
        return false;
    return ::fchmod(fd, mode) == 0;
}
} // namespace

SafeFile::ReadResult SafeFile::Read(const std::string& path, std::string& text, std::string& error, size_t limit)
{
    // Both outputs are emptied before anything can fail, so no early return leaves a former call's
    // content in them.
    text.clear();
    error.clear();
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
    {
        error = std::strerror(errno);
        return errno == EISDIR ? ReadResult::Refused : ReadResult::Missing;
    }
    struct stat info
    {
    };
    ReadResult result = ReadResult::Read;
    if (::fstat(fd, &info) != 0)
    {
        error = std::strerror(errno);
        result = ReadResult::Refused;
    }
    else if (!S_ISREG(info.st_mode))
    {
        error = "not a regular file";
        result = ReadResult::Refused;
    }
    else if (static_cast<unsigned long long>(info.st_size) > limit)
    {
        error = "file too large";
        result = ReadResult::Refused;
    }
    if (result == ReadResult::Read)
    {
        // Read up to the limit plus one byte: a file that grows meanwhile is refused too.
        text.resize(static_cast<size_t>(info.st_size) + 1);
        // The spare byte lets an unchanged file end without growing the buffer: with 10 bytes the
        // buffer holds 11, the first read may bring 10 and the next returns 0.
        size_t filled = 0;
        for (;;)
        {
            if (filled == text.size())
            {
                // The buffer exceeds the limit only at limit + 1 bytes; having filled that, the
                // file is proven too large.
                if (text.size() > limit)
                {
                    error = "file too large";
                    result = ReadResult::Refused;
                    break;
                }
                text.resize(std::min(limit + 1, text.size() * 2));
            }
            const ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
            {
                error = std::strerror(errno);
                result = ReadResult::Refused;
                break;
            }
            if (got == 0)
                break;
            filled += static_cast<size_t>(got);
        }
        // Cuts off the unused tail of the buffer, which would otherwise be returned as NUL bytes.
        text.resize(result == ReadResult::Read ? filled : 0);
    }
    ::close(fd);
    if (result != ReadResult::Read)
        text.clear();
    return result;
}

bool SafeFile::SetModeAndOwner(const std::string& path, mode_t mode, int owner)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    const bool changed = ChangeOpened(fd, S_IFREG, mode, owner);
    // close may overwrite errno, so the value left by the change is kept across it.
    const int error = errno;
    ::close(fd);
    errno = error;
    return changed;
}

bool SafeFile::SetFolderModeAndOwner(const std::string& path, mode_t mode, int owner)
{
    // O_DIRECTORY makes the open itself fail on anything but a folder, so a FIFO cannot block here
    // and O_NONBLOCK is not needed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool changed = ChangeOpened(fd, S_IFDIR, mode, owner);
    const int error = errno;
    ::close(fd);
    errno = error;
    return changed;
}
