#pragma once

#include "core/Mutex.h"
#include "web/server/http/Request.h"
#include "web/server/http/Response.h"

#include <boost/regex.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Http
{

using Handler = std::function<void(std::shared_ptr<Response> response, std::shared_ptr<Request> request)>;

// The routes of one server: regular expressions ordered by their text (byte order), each
// with a handler per method, and a default handler per method for paths no route takes.
// Registering a text and method again replaces the handler; Clear empties the routes but
// keeps the defaults. routeLock guards both maps.
class RouteTable
{
  public:
    // Compiles the text (ECMAScript) on its first registration; false (nothing
    // registered) when it is not a valid expression.
    bool Add(const std::string& pattern, const std::string& method, Handler handler);
    void SetDefault(const std::string& method, Handler handler);
    void Clear();

    // The handler of the first route in text order that has the method and matches the
    // whole path, with its groups in `groups`; else the method's default (groups empty);
    // else an empty handler.
    Handler Find(const std::string& method, const std::string& path, std::vector<std::string>& groups) const;

    // Every route text with its methods, in text order.
    std::vector<std::pair<std::string, std::vector<std::string>>> List() const;

  private:
    struct Route
    {
        boost::regex expression;
        std::map<std::string, Handler> methods;
    };

    mutable Mutex routeLock;
    std::map<std::string, Route> routes GUARDED_BY(routeLock);
    std::map<std::string, Handler> defaults GUARDED_BY(routeLock);
};

} // namespace Http
