/*
 * Maps a method and path to a handler. Add compiles an expression once and keeps it under its
 * text; Choose walks the routes in text order, takes the first that has the method and matches the
 * whole path, and otherwise falls back to the method's default. Handlers are returned as copies,
 * so they run without routeLock and survive a Clear.
 */
#include "web/server/http/RouteTable.h"

#include <stdexcept>

namespace Http
{

bool RouteTable::Add(const std::string& pattern, const std::string& method, Handler handler,
                     std::optional<std::uint64_t> maxBody)
{
    MutexLock lock(routeLock);
    auto found = routes.find(pattern);
    if (found == routes.end())
    {
        Route route;
        try
        {
            // Compiled into a local route first, so that an invalid expression leaves the table
            // unchanged.
            route.expression.assign(pattern, boost::regex::ECMAScript);
        }
        catch (const boost::regex_error&)
        {
            return false;
        }
        found = routes.emplace(pattern, std::move(route)).first;
    }
    // Replaces the handler and its body cap together; other methods of the same text keep theirs.
    found->second.methods[method] = {std::move(handler), maxBody};
    return true;
}

void RouteTable::SetDefault(const std::string& method, Handler handler)
{
    MutexLock lock(routeLock);
    defaults[method] = std::move(handler);
}

void RouteTable::Clear()
{
    MutexLock lock(routeLock);
    routes.clear();
}

std::vector<std::pair<std::string, std::vector<std::string>>> RouteTable::List() const
{
    MutexLock lock(routeLock);
    std::vector<std::pair<std::string, std::vector<std::string>>> list;
    for (const auto& [text, route] : routes)
    {
        std::vector<std::string> methods;
        for (const auto& entry : route.methods)
            methods.push_back(entry.first);
        list.emplace_back(text, std::move(methods));
    }
    return list;
}

Handler RouteTable::Find(const std::string& method, const std::string& path, std::vector<std::string>& groups) const
{
    return Choose(method, path, groups).handler;
}

RouteChoice RouteTable::Choose(const std::string& method, const std::string& path,
                               std::vector<std::string>& groups) const
{
    // Emptied up front, so that groups of an earlier call don't show when the default or nothing
    // is chosen.
    groups.clear();
    MutexLock lock(routeLock);
    for (const auto& [text, route] : routes)
    {
        auto handler = route.methods.find(method);
        // A route without this method is passed over, not refused, so a later route may still take
        // the path.
        if (handler == route.methods.end())
            continue;
        boost::smatch match;
        bool matched = false;
        try
        {
            matched = boost::regex_match(path, match, route.expression);
        }
        catch (const std::runtime_error&)
        {
            // The expression is too complex for this path: it does not take it.
        }
        if (!matched)
            continue;
        // Copied into strings, because the match only refers to the path's characters. Unmatched
        // groups keep an empty place so that the indexes still fit the expression.
        for (const auto& group : match)
            groups.push_back(group.matched ? group.str() : std::string());
        return {handler->second.handler, true, handler->second.maxBody};
    }
    auto fallback = defaults.find(method);
    if (fallback == defaults.end())
        return {};
    // The false tells the server to answer without reading the body, so no cap is needed.
    return {fallback->second, false, std::nullopt};
}

} // namespace Http
