#pragma once

#include "core/Mutex.h"

#include <chrono>
#include <string>
#include <unordered_map>

// Failed password checks per client address, shared by every login of the web server.
// After the n-th failure in a row a client's next check waits firstDelay * 2^(n-1), at
// most longestDelay; a passed check forgets the client's failures, and failures older than
// forgetAfter are forgotten on their own, so that the record does not grow with every
// address ever seen. The lock is taken alone (callers may hold their own locks).
class ClientFailures
{
  public:
    using Clock = std::chrono::steady_clock;

    ClientFailures(std::chrono::milliseconds firstDelay, std::chrono::milliseconds longestDelay,
                   std::chrono::seconds forgetAfter);

    // The time before which the client's next check must not run; a time not after `now`
    // when it may run at once.
    Clock::time_point NotBefore(const std::string& client, Clock::time_point now) EXCLUDES(lock);
    bool MayCheck(const std::string& client, Clock::time_point now) { return NotBefore(client, now) <= now; }

    void Failed(const std::string& client, Clock::time_point now) EXCLUDES(lock);
    void Passed(const std::string& client) EXCLUDES(lock);

    // Clients with failures still remembered.
    std::size_t Size() EXCLUDES(lock);

  private:
    struct Entry
    {
        int failures = 0;
        Clock::time_point lastFailure;
        Clock::time_point notBefore;
    };
    void ForgetOldLocked(Clock::time_point now) REQUIRES(lock);

    const std::chrono::milliseconds firstDelay;
    const std::chrono::milliseconds longestDelay;
    const std::chrono::seconds forgetAfter;
    Mutex lock;
    std::unordered_map<std::string, Entry> entries GUARDED_BY(lock);
    Clock::time_point lastSweep GUARDED_BY(lock);
};
