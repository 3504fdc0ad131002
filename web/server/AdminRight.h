#pragma once

#include "core/Mutex.h"

#include <chrono>
#include <string>
#include <unordered_map>

namespace Http
{
class Request;
}

// The administrator right of the web interface, held per client: the administrator login
// issues a random token that the browser keeps as an HttpOnly, SameSite=Strict cookie;
// every route that needs the right asks HasRight with the request. Tokens live for
// TokenLifetime after they were issued. tokenLock guards the token table.
class AdminRight
{
  public:
    static constexpr const char* CookieName = "QuorixAdmin";
    static constexpr size_t TokenBytes = 32;
    static constexpr std::chrono::hours TokenLifetime{8};
    // The answer of a route that needs the right to a client without it.
    static constexpr const char* RefusedText = "Administrator rights required!";

    static AdminRight& Instance();
    static void ResetInstance();

    // A new token (hex text), valid from now on; empty when no random bytes were had.
    std::string Issue() EXCLUDES(tokenLock);
    // The "Set-Cookie" value that hands the token to the browser; over HTTPS it carries
    // Secure, so that the browser never sends it back over plain HTTP.
    static std::string CookieValue(const std::string& token, bool overHttps = false);
    // The "Set-Cookie" value for a token issued in answer to the request.
    static std::string CookieFor(const Http::Request& request, const std::string& token);
    // The token the request's cookie carries, as sent; empty without one.
    static std::string TokenOf(const Http::Request& request);
    // Ends the token's right (logout).
    void Revoke(const std::string& token) EXCLUDES(tokenLock);
    // Whether the request carries the cookie of a token that is valid now.
    bool HasRight(const Http::Request& request) EXCLUDES(tokenLock);

  private:
    template <typename> friend class ProcessWide;
    AdminRight() = default;

    Mutex tokenLock;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> tokens GUARDED_BY(tokenLock);
};

// The one check of the administrator right for a request (exit, index, certificate and
// JupyterLab routes); no route reads a process-wide administrator flag.
bool HasAdministratorRight(const Http::Request& request);
