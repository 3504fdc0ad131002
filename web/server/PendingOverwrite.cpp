/*
 * Holds at most one unconfirmed write: Keep stores path, data, owner and time under one lock, and
 * Take hands them out once, to the same client and within the lifetime.
 */
#include "web/server/PendingOverwrite.h"

#include "web/server/AdminRight.h"
#include "web/server/http/Request.h"

PendingOverwrite::PendingOverwrite(std::chrono::steady_clock::duration lifetime) : lifetime(lifetime) {}

std::string PendingOverwrite::ClientOf(const Http::Request& request)
{
    const std::string token = AdminRight::TokenOf(request);
    // The prefixes keep a token from ever equalling an address.
    return token.empty() ? "address " + request.remoteAddress : "token " + token;
}

void PendingOverwrite::Keep(const std::string& client, std::string path, std::string data)
{
    MutexLock lock(pendingLock);
    pending = Request{std::move(path), std::move(data)};
    owner = client;
    kept = std::chrono::steady_clock::now();
}

std::optional<PendingOverwrite::Request> PendingOverwrite::Take(const std::string& client)
{
    MutexLock lock(pendingLock);
    if (!pending)
        return std::nullopt;
    // Checked before the owner, so an expired request is dropped whoever asks.
    if (std::chrono::steady_clock::now() - kept >= lifetime)
    {
        pending.reset();
        owner.clear();
        return std::nullopt;
    }
    if (client != owner)
        return std::nullopt;
    std::optional<Request> taken = std::move(pending);
    // A moved-from optional still counts as filled; without the reset a second Take would succeed.
    pending.reset();
    owner.clear();
    return taken;
}

void PendingOverwrite::Clear()
{
    MutexLock lock(pendingLock);
    pending.reset();
    owner.clear();
}
