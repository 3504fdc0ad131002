/*
 * Keeps the administrator right as a table in memory that maps each issued token to its expiry
 * time. Issue fills the table, CookieFor wraps the token for the browser, and HasRight reads it
 * back from the request's Cookie header and looks for it there. Issue, Revoke and HasRight share
 * the table under tokenLock.
 */
#include "web/server/AdminRight.h"

#include "core/ProcessWide.h"
#include "web/server/RandomToken.h"
#include "web/server/http/Request.h"

#include <openssl/crypto.h>

namespace
{
// The value of one cookie of a "Cookie" header ("a=1; QuorixAdmin=...").
std::string CookieOf(const std::string& header, const std::string& name)
{
    size_t start = 0;
    while (start < header.size())
    {
        size_t end = header.find(';', start);
        if (end == std::string::npos)
            end = header.size();
        std::string pair = header.substr(start, end - start);
        const size_t first = pair.find_first_not_of(' ');
        pair = first == std::string::npos ? std::string() : pair.substr(first);
        // The "=" belongs to the comparison, so a longer name with the same start does not match:
        // looking for "a" skips "ab=1".
        if (pair.compare(0, name.size() + 1, name + "=") == 0)
            return pair.substr(name.size() + 1);
        start = end + 1;
    }
    return {};
}
} // namespace

AdminRight& AdminRight::Instance()
{
    return ProcessWide<AdminRight>::Get();
}

void AdminRight::ResetInstance()
{
    ProcessWide<AdminRight>::Reset();
}

std::string AdminRight::Issue()
{
    const std::string token = RandomToken::MakeHex(TokenBytes);
    if (token.empty())
        return {};
    MutexLock lock(tokenLock);
    const auto now = std::chrono::steady_clock::now();
    // Expired tokens leave the table only here, at the next issue, so HasRight must check the
    // expiry itself.
    std::erase_if(tokens, [now](const auto& entry) { return entry.second <= now; });
    tokens[token] = now + TokenLifetime;
    return token;
}

std::string AdminRight::CookieValue(const std::string& token, bool overHttps)
{
    return std::string(CookieName) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict" +
           (overHttps ? "; Secure" : "");
}

std::string AdminRight::CookieFor(const Http::Request& request, const std::string& token)
{
    return CookieValue(token, request.IsHttps());
}

std::string AdminRight::TokenOf(const Http::Request& request)
{
    std::string offered;
    auto [first, last] = request.header.equal_range("Cookie");
    for (auto field = first; field != last && offered.empty(); ++field)
        offered = CookieOf(field->second, CookieName);
    return offered;
}

void AdminRight::Revoke(const std::string& token)
{
    MutexLock lock(tokenLock);
    tokens.erase(token);
}

bool AdminRight::HasRight(const Http::Request& request)
{
    const std::string offered = TokenOf(request);
    // Hex text has two characters per byte, so 32 bytes give 64. The comparison below reads
    // offered.size() bytes of each token, so the length must be settled first; a missing cookie
    // also ends here.
    if (offered.size() != 2 * TokenBytes)
        return false;
    MutexLock lock(tokenLock);
    const auto now = std::chrono::steady_clock::now();
    // The loop runs on after a match, so its duration does not show which entry matched.
    bool granted = false;
    // Compared in constant time against every valid token.
    for (const auto& [token, expiry] : tokens)
        if (expiry > now && CRYPTO_memcmp(token.data(), offered.data(), offered.size()) == 0)
            granted = true;
    return granted;
}

bool HasAdministratorRight(const Http::Request& request)
{
    return AdminRight::Instance().HasRight(request);
}
