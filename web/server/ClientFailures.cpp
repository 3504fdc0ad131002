#include "web/server/ClientFailures.h"

#include <algorithm>

namespace
{
// Beyond this many failures in a row the wait stays at its longest anyway.
constexpr int MostCountedFailures = 16;
} // namespace

ClientFailures::ClientFailures(std::chrono::milliseconds firstDelay, std::chrono::milliseconds longestDelay,
                               std::chrono::seconds forgetAfter)
    : firstDelay(firstDelay), longestDelay(std::max(firstDelay, longestDelay)), forgetAfter(forgetAfter)
{
}

void ClientFailures::ForgetOldLocked(Clock::time_point now)
{
    // At most once a second, so that a crowd of clients does not make every call a sweep.
    if (now - lastSweep < std::chrono::seconds(1))
        return;
    lastSweep = now;
    for (auto entry = entries.begin(); entry != entries.end();)
        entry = now - entry->second.lastFailure > forgetAfter ? entries.erase(entry) : std::next(entry);
}

ClientFailures::Clock::time_point ClientFailures::NotBefore(const std::string& client, Clock::time_point now)
{
    MutexLock locked(lock);
    ForgetOldLocked(now);
    const auto entry = entries.find(client);
    if (entry == entries.end() || now - entry->second.lastFailure > forgetAfter)
        return Clock::time_point::min();
    return entry->second.notBefore;
}

void ClientFailures::Failed(const std::string& client, Clock::time_point now)
{
    MutexLock locked(lock);
    ForgetOldLocked(now);
    Entry& entry = entries[client];
    if (entry.failures > 0 && now - entry.lastFailure > forgetAfter)
        entry.failures = 0;
    entry.failures = std::min(entry.failures + 1, MostCountedFailures);
    entry.lastFailure = now;
    // Doubling from the first delay: 2^5 already passes any longest delay in use.
    const std::chrono::milliseconds wait = firstDelay * (1 << std::min(entry.failures - 1, 5));
    entry.notBefore = now + std::min(longestDelay, wait);
}

void ClientFailures::Passed(const std::string& client)
{
    MutexLock locked(lock);
    entries.erase(client);
}

std::size_t ClientFailures::Size()
{
    MutexLock locked(lock);
    return entries.size();
}
