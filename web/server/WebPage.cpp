/*
 * Gives page classes access to the log, the settings and the web server, and passes their route
 * registrations on to that server. WebPage can register handlers that work on request and reply as
 * well as functions; WebPageCompact offers functions, header functions and forbidden routes. No
 * method here keeps a route itself, so the rules for routes are those of WebServer.
 */
#include "web/server/WebPage.h"

#include "core/Log.h"
#include "settings/Settings.h"

// Points to the shared instances; the page does not own them.
WebPage::WebPage() : log(&Log::Instance()), settings(&Settings::Instance()), webServer(&WebServer::Instance()) {}

// Takes separate handlers for HTTP and HTTPS; the overload below passes a single one.
void WebPage::AddResourcePair(const std::string& route, const std::string& method, Http::Handler httpHandler,
                              Http::Handler httpsHandler)
{
    webServer->AddResourcePair(route, method, std::move(httpHandler), std::move(httpsHandler));
}

void WebPage::AddResourcePair(const std::string& route, const std::string& method, const Http::Handler& handler)
{
    webServer->AddResourcePair(route, method, handler);
}

void WebPage::AddResource(const std::string& route, const std::string& method, FunctionHandler handler, int webHeader)
{
    webServer->AddResource(route, method, std::move(handler), webHeader);
}

void WebPage::SetMainPageServed(bool served)
{
    webServer->SetMainPageServed(served);
}

WebPageCompact::WebPageCompact()
    : log(&Log::Instance()), settings(&Settings::Instance()), webServer(&WebServer::Instance())
{
}

void WebPageCompact::AddResource(const std::string& route, const std::string& method, FunctionHandler handler,
                                 int webHeader)
{
    webServer->AddResource(route, method, std::move(handler), webHeader);
}

void WebPageCompact::AddResourceHeader(const std::string& route, const std::string& method,
                                       HeaderFunctionHandler handler)
{
    webServer->AddResourceHeader(route, method, std::move(handler));
}

void WebPageCompact::AddResourceForbidden(const std::string& route, const std::string& method, std::string_view text)
{
    webServer->AddResourceForbidden(route, method, text);
}

// The flag is kept by the web server and not by the page, so what one page sets the others see.
void WebPageCompact::SetMainPageServed(bool served)
{
    webServer->SetMainPageServed(served);
}

bool WebPageCompact::IsMainPageServed() const
{
    return webServer->IsMainPageServed();
}
