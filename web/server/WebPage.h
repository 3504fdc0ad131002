#pragma once

#include "web/server/WebServer.h"

#include <string>
#include <string_view>

class Log;
class Settings;

// Base of the pages that register raw handler pairs. A page registers its routes in its
// constructor (on the web thread, before the servers accept connections) and lives as
// long as they do.
class WebPage
{
  public:
    WebPage();
    virtual ~WebPage() = default;
    WebPage(const WebPage&) = delete;
    WebPage& operator=(const WebPage&) = delete;

  protected:
    void AddResourcePair(const std::string& route, const std::string& method, Http::Handler httpHandler,
                         Http::Handler httpsHandler);
    void AddResourcePair(const std::string& route, const std::string& method, const Http::Handler& handler);
    void AddResource(const std::string& route, const std::string& method, FunctionHandler handler, int webHeader);
    void SetMainPageServed(bool served);

    Log* log;
    Settings* settings;
    WebServer* webServer;
};

// Base of the pages that register function routes only.
class WebPageCompact
{
  public:
    WebPageCompact();
    virtual ~WebPageCompact() = default;
    WebPageCompact(const WebPageCompact&) = delete;
    WebPageCompact& operator=(const WebPageCompact&) = delete;

  protected:
    void AddResource(const std::string& route, const std::string& method, FunctionHandler handler, int webHeader);
    void AddResourceHeader(const std::string& route, const std::string& method, HeaderFunctionHandler handler);
    void AddResourceForbidden(const std::string& route, const std::string& method, std::string_view text);
    void SetMainPageServed(bool served);
    bool IsMainPageServed() const;

    Log* log;
    Settings* settings;
    WebServer* webServer;
};
