#include "core/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
// The folder part of a path ("." for a bare name), used to flush the rename to disk.
std::string FolderOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool WriteAll(int fd, const std::string& text)
{
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0)
    {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}
} // namespace

bool AtomicFile::Write(const std::string& path, const std::string& text)
{
    if (path.empty())
        return false;

    mode_t mode = 0644;
    struct stat existing
    {
    };
    const bool exists = ::stat(path.c_str(), &existing) == 0;
    if (exists)
    {
        if (!S_ISREG(existing.st_mode))
            return false; // never replace a folder or a device by a file
        mode = existing.st_mode & 07777;
    }

    std::string temporary = path + ".XXXXXX";
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
    {
        // A folder the process may not write into (it belongs to another user) while the
        // file itself is writable: the file is rewritten in place, as the only way left.
        if ((errno == EACCES || errno == EPERM) && exists && ::access(path.c_str(), W_OK) == 0)
            return WriteInPlace(path, text);
        return false;
    }
    temporary.assign(name.data());

    bool ok = ::fchmod(fd, mode) == 0;
    if (ok && exists && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()))
    {
        // A replaced file keeps its owner where the process may give it away (as root);
        // otherwise it becomes the writer's, as a rewritten file would.
        if (::fchown(fd, existing.st_uid, existing.st_gid) != 0 && ::geteuid() == 0)
            ok = false;
    }
    ok = ok && WriteAll(fd, text);
    ok = ok && ::fsync(fd) == 0;
    // close() reports delayed write errors (a full disk on some file systems).
    if (::close(fd) != 0)
        ok = false;
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok)
    {
        ::unlink(temporary.c_str());
        return false;
    }

    const int folder = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0)
    {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

bool AtomicFile::WriteInPlace(const std::string& path, const std::string& text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, text);
    ok = ok && ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
    ok = ok && ::fsync(fd) == 0;
    if (::close(fd) != 0)
        ok = false;
    return ok;
}

bool AtomicFile::KeepBroken(const std::string& path)
{
    struct stat existing
    {
    };
    if (::lstat(path.c_str(), &existing) != 0)
        return errno == ENOENT;
    return ::rename(path.c_str(), BrokenPath(path).c_str()) == 0;
}
