/*
 * Keeps one root prefix for the whole process behind a mutex and puts it in front of absolute
 * paths. The first Get reads the environment, unless LoadFromEnvironment or Set has already filled
 * the prefix.
 */
#include "core/SystemRoot.h"

#include "core/Mutex.h"

#include <cstdlib>

namespace
{
Mutex rootMutex;
std::string root GUARDED_BY(rootMutex);
bool loaded GUARDED_BY(rootMutex) = false;

std::string Normalise(std::string value)
{
    if (value.empty())
        return "/";
    if (value.back() != '/')
        value += '/';
    return value;
}

void LoadLocked() REQUIRES(rootMutex)
{
    const char* env = std::getenv(SystemRoot::EnvironmentVariable);
    root = Normalise(env ? env : "/");
    loaded = true;
}
} // namespace

std::string SystemRoot::Get()
{
    MutexLock lock(rootMutex);
    if (!loaded)
        LoadLocked();
    return root;
}

void SystemRoot::LoadFromEnvironment()
{
    MutexLock lock(rootMutex);
    LoadLocked();
}

void SystemRoot::Set(const std::string& value)
{
    MutexLock lock(rootMutex);
    root = Normalise(value);
    loaded = true;
}

std::string SystemRoot::Resolve(const std::string& absolutePath)
{
    if (absolutePath.empty() || absolutePath.front() != '/')
        return absolutePath;
    // The root ends with a slash, so the path gives up its own: "/box/" and "/etc/x" make
    // "/box/etc/x".
    return Get() + absolutePath.substr(1);
}

bool SystemRoot::IsReal()
{
    return Get() == "/";
}
