/*
 * Looks up fields of a received request on demand: the query string is parsed anew on each call,
 * so callers needing several fields should keep the map.
 */
#include "web/server/http/Request.h"

namespace Http
{

CaseInsensitiveMultimap Request::ParseQueryString() const
{
    return Http::ParseQueryString(queryString);
}

std::string Request::HeaderValue(const std::string& name) const
{
    auto found = header.find(name);
    return found == header.end() ? std::string() : found->second;
}

} // namespace Http
