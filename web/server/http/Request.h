#pragma once

#include "web/server/http/CaseInsensitiveMultimap.h"

#include <string>
#include <vector>

namespace Http
{

// One request as a handler sees it, the same for HTTP and HTTPS.
class Request
{
  public:
    std::string method;
    // The target before "?", as sent (not percent-decoded).
    std::string path;
    // The text after "?" (empty without one).
    std::string queryString;
    // "1.1" or "1.0".
    std::string httpVersion;
    CaseInsensitiveMultimap header;
    // The whole body, read before the handler runs.
    std::string content;
    // The groups of the route's expression: [0] the whole path, then each group
    // (an unmatched group is empty).
    std::vector<std::string> pathMatch;
    // The peer's address as text (IPv4 peers of a dual-stack socket as "::ffff:a.b.c.d");
    // "0.0.0.0" when it cannot be read.
    std::string remoteAddress = "0.0.0.0";
    bool isHttps = false;

    bool IsHttps() const { return isHttps; }
    CaseInsensitiveMultimap ParseQueryString() const;
    // The first value of a header field, or empty.
    std::string HeaderValue(const std::string& name) const;
};

} // namespace Http
