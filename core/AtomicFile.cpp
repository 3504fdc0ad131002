#include "core/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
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
// A kept file is for inspection only: nobody but its owner may change it. Made through
// the opened file; a link is left as it is.
void TakeAwayWriteAccess(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return;
    struct stat info
    {
    };
    if (::fstat(fd, &info) == 0 && (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode) || S_ISFIFO(info.st_mode)))
        ::fchmod(fd, info.st_mode & 07755);
    ::close(fd);
}
} // namespace

bool AtomicFile::Write(const std::string& path, const std::string& text)
{
    return WriteWithMode(path, text, 0644, true);
}

bool AtomicFile::Write(const std::string& path, const std::string& text, mode_t mode)
{
    return WriteWithMode(path, text, mode & 07777, false);
}

bool AtomicFile::WriteWithMode(const std::string& path, const std::string& text, mode_t mode, bool keepMode)
{
    if (path.empty())
        return false;

    // The entry itself, not what a link in its place leads to: a link is replaced by the
    // file and its target keeps mode, owner and content.
    struct stat existing
    {
    };
    const bool exists = ::lstat(path.c_str(), &existing) == 0 && !S_ISLNK(existing.st_mode);
    if (exists)
    {
        if (!S_ISREG(existing.st_mode))
            return false; // never replace a folder or a device by a file
        if (keepMode)
            mode = existing.st_mode & 07777;
    }

    std::string temporary = path + TemporaryMarker + "XXXXXX";
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    // A folder that does not let this process create the file leaves the old file as it
    // is; rewriting it in place could leave it cut short.
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
        return false;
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

bool AtomicFile::KeepBroken(const std::string& path)
{
    std::string keptAs;
    return KeepBroken(path, keptAs);
}

bool AtomicFile::KeepBroken(const std::string& path, std::string& keptAs)
{
    keptAs.clear();
    struct stat existing
    {
    };
    if (::lstat(path.c_str(), &existing) != 0)
        return errno == ENOENT;
    // Never over an earlier copy: the first broken file is usually the one that tells
    // what happened.
    for (int n = 0; n < KeptBrokenFiles; ++n)
    {
        const std::string candidate = BrokenPath(path) + (n == 0 ? std::string() : "." + std::to_string(n));
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0)
        {
            keptAs = candidate;
            TakeAwayWriteAccess(keptAs);
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    const std::string last = BrokenPath(path) + "." + std::to_string(KeptBrokenFiles - 1);
    struct stat kept
    {
    };
    if (::lstat(last.c_str(), &kept) == 0 && S_ISDIR(kept.st_mode))
        return false; // a folder there cannot be replaced by a file
    if (::rename(path.c_str(), last.c_str()) != 0)
        return false;
    keptAs = last;
    TakeAwayWriteAccess(keptAs);
    return true;
}

int AtomicFile::RemoveLeftovers(const std::string& folder)
{
    DIR* directory = ::opendir(folder.c_str());
    if (!directory)
        return 0;
    const int folderFd = ::dirfd(directory);
    const std::string marker = TemporaryMarker;
    int removed = 0;
    while (const dirent* entry = ::readdir(directory))
    {
        const std::string name = entry->d_name;
        // "<target><marker>" and the six characters of mkstemp, nothing else.
        if (name.size() <= marker.size() + 6 ||
            name.compare(name.size() - 6 - marker.size(), marker.size(), marker) != 0)
            continue;
        struct stat info
        {
        };
        if (::fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        if (::unlinkat(folderFd, entry->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(directory);
    return removed;
}

int AtomicFile::RestrictWriteAccess(const std::string& folder)
{
    DIR* directory = ::opendir(folder.c_str());
    if (!directory)
        return 0;
    const int folderFd = ::dirfd(directory);
    int changed = 0;
    while (const dirent* entry = ::readdir(directory))
    {
        const int fd = ::openat(folderFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            continue;
        struct stat info
        {
        };
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0022) != 0 &&
            ::fchmod(fd, info.st_mode & 07755) == 0)
            ++changed;
        ::close(fd);
    }
    ::closedir(directory);
    return changed;
}
