/*
 * Maps each Program value to a fixed name and device path, with a replaceable path beside it. Both
 * arrays are indexed by the enum value through one bounds-checked helper. The constant table is
 * read without a lock; the overrides are touched only under their mutex.
 */
#include "core/ProgramTable.h"

#include "core/Mutex.h"
#include "core/SystemRoot.h"

#include <array>

namespace
{
struct Entry
{
    const char* name;
    const char* path;
};

// Rows must follow the order of the enum, as nothing else ties them together. A missing row would
// still compile and leave null pointers at the end.
constexpr std::array<Entry, static_cast<size_t>(Program::Count)> entries{{
    {"pidof", "/usr/bin/pidof"},
    {"systemctl", "/usr/bin/systemctl"},
    {"timedatectl", "/usr/bin/timedatectl"},
    {"ifup", "/usr/sbin/ifup"},
    {"ifdown", "/usr/sbin/ifdown"},
    {"ping", "/usr/bin/ping"},
    {"readelf", "/usr/bin/readelf"},
    {"zip", "/usr/bin/zip"},
    {"dpkg", "/usr/bin/dpkg"},
    {"apt-get", "/usr/bin/apt-get"},
    {"systemd-run", "/usr/bin/systemd-run"},
    {"runuser", "/usr/sbin/runuser"},
    {"pgrep", "/usr/bin/pgrep"},
    {"reboot", "/usr/sbin/reboot"},
    {"shutdown", "/usr/sbin/shutdown"},
    {"jupyter-lab", "/usr/local/bin/jupyter-lab"},
    {"bash", "/usr/bin/bash"},
    {"mv", "/usr/bin/mv"},
    {"chmod", "/usr/bin/chmod"},
    {"sleep", "/usr/bin/sleep"},
    {"jupyter", "/usr/local/bin/jupyter"},
}};

Mutex overrideMutex;
std::array<std::string, static_cast<size_t>(Program::Count)> overrides GUARDED_BY(overrideMutex);

// A value outside the table falls back to row 0: Program::Count is 21, so it yields pidof.
size_t Index(Program program)
{
    auto index = static_cast<size_t>(program);
    return index < entries.size() ? index : 0;
}
} // namespace

const char* ProgramTable::DevicePath(Program program)
{
    return entries[Index(program)].path;
}

const char* ProgramTable::Name(Program program)
{
    return entries[Index(program)].name;
}

std::string ProgramTable::Path(Program program)
{
    {
        MutexLock lock(overrideMutex);
        // An override is returned as it was set, without passing through SystemRoot; the copy is
        // made while the lock is held.
        const auto& path = overrides[Index(program)];
        if (!path.empty())
            return path;
    }
    return SystemRoot::Resolve(DevicePath(program));
}

void ProgramTable::Override(Program program, const std::string& path)
{
    MutexLock lock(overrideMutex);
    overrides[Index(program)] = path;
}

void ProgramTable::ClearOverrides()
{
    MutexLock lock(overrideMutex);
    for (auto& path : overrides)
        path.clear();
}
