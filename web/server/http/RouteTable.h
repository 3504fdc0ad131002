#pragma once

#include "core/Mutex.h"
#include "web/server/http/Request.h"
#include "web/server/http/Response.h"

#include <boost/regex.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Http
{

using Handler = std::function<void(std::shared_ptr<Response> response, std::shared_ptr<Request> request)>;

// What the table chose for a request: the handler (empty when nothing takes it), whether
// it reads the request's body, and the largest body it takes (none: the server's cap).
struct RouteChoice
{
    Handler handler;
    bool readsBody = true;
    std::optional<std::uint64_t> maxBody;
};

// The routes of one server: regular expressions ordered by their text (byte order), each
// with a handler per method, and a default handler per method for paths no route takes.
// Registering a text and method again replaces the handler; Clear empties the routes but
// keeps the defaults. A route may take bodies larger than the server's cap (uploads);
// the defaults never read a body: whatever a client sends to a path without a route is
// answered from the header alone. routeLock guards both maps.
class RouteTable
{
  public:
    // Compiles the text (ECMAScript) on its first registration; false (nothing
    // registered) when it is not a valid expression. maxBody: the largest body the route
    // takes, none for the server's cap.
    bool Add(const std::string& pattern, const std::string& method, Handler handler,
             std::optional<std::uint64_t> maxBody = std::nullopt);
    void SetDefault(const std::string& method, Handler handler);
    void Clear();

    // The route's handler and body cap for the request line, else the method's default.
    RouteChoice Choose(const std::string& method, const std::string& path, std::vector<std::string>& groups) const;

    // The handler of the first route in text order that has the method and matches the
    // whole path, with its groups in `groups`; else the method's default (groups empty);
    // else an empty handler.
    Handler Find(const std::string& method, const std::string& path, std::vector<std::string>& groups) const;

    // Every route text with its methods, in text order.
    std::vector<std::pair<std::string, std::vector<std::string>>> List() const;

  private:
    struct Route
    {
        struct Entry
        {
            Handler handler;
            std::optional<std::uint64_t> maxBody;
        };
        boost::regex expression;
        std::map<std::string, Entry> methods;
    };

    mutable Mutex routeLock;
    std::map<std::string, Route> routes GUARDED_BY(routeLock);
    std::map<std::string, Handler> defaults GUARDED_BY(routeLock);
};

} // namespace Http
