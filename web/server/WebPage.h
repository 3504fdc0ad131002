#pragma once

#include "web/server/WebServer.h"

#include <string>
#include <string_view>

class Log;
class Settings;

// A page registers its routes in its constructor (on the web thread, before the servers
// accept connections) and lives as long as they do; it derives from one of these two.
//
// WebPage: raw handler pairs, one per server type, that write the reply themselves (and
// function routes); no header or forbidden routes.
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

// WebPageCompact: function routes only (body in, text out, with a header or as a
// forbidden answer), and it can read the main-page-served flag; no raw handler pairs.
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
