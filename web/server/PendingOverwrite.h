#pragma once

#include "core/Mutex.h"

#include <chrono>
#include <optional>
#include <string>

namespace Http
{
class Request;
}

// The second step of an overwrite: a route that would replace an existing file answers a
// flag ("showOverwrite", "overwrite" or "fileExists") and keeps the request here; the
// confirming route takes it and writes. One pending request per page: path and data are
// kept and cleared together, belong to the client that asked and expire after a while.
// pendingLock guards the pending request.
class PendingOverwrite
{
  public:
    static constexpr std::chrono::minutes DefaultLifetime{3};

    struct Request
    {
        std::string path;
        std::string data;
    };

    explicit PendingOverwrite(std::chrono::steady_clock::duration lifetime = DefaultLifetime);

    // Who asked: the administrator token of the request when it carries one, else its
    // address.
    static std::string ClientOf(const Http::Request& request);

    // Replaces whatever was pending.
    void Keep(const std::string& client, std::string path, std::string data) EXCLUDES(pendingLock);
    // The pending request of this client, cleared; nullopt when nothing is pending, it has
    // expired or another client asked (that client's request stays pending).
    std::optional<Request> Take(const std::string& client) EXCLUDES(pendingLock);
    void Clear() EXCLUDES(pendingLock);

  private:
    const std::chrono::steady_clock::duration lifetime;
    Mutex pendingLock;
    std::optional<Request> pending GUARDED_BY(pendingLock);
    std::string owner GUARDED_BY(pendingLock);
    std::chrono::steady_clock::time_point kept GUARDED_BY(pendingLock);
};
