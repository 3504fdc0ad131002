#include "core/SystemRoot.h"

#include <cstdlib>
#include <mutex>

namespace
{
std::mutex rootMutex;
std::string root;
bool loaded = false;

std::string Normalise(std::string value)
{
    if (value.empty())
        return "/";
    if (value.back() != '/')
        value += '/';
    return value;
}

void LoadLocked()
{
    const char* env = std::getenv(SystemRoot::EnvironmentVariable);
    root = Normalise(env ? env : "/");
    loaded = true;
}
} // namespace

std::string SystemRoot::Get()
{
    std::lock_guard lock(rootMutex);
    if (!loaded)
        LoadLocked();
    return root;
}

void SystemRoot::LoadFromEnvironment()
{
    std::lock_guard lock(rootMutex);
    LoadLocked();
}

void SystemRoot::Set(const std::string& value)
{
    std::lock_guard lock(rootMutex);
    root = Normalise(value);
    loaded = true;
}

std::string SystemRoot::Resolve(const std::string& absolutePath)
{
    if (absolutePath.empty() || absolutePath.front() != '/')
        return absolutePath;
    return Get() + absolutePath.substr(1);
}

bool SystemRoot::IsReal()
{
    return Get() == "/";
}
