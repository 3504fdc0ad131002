#pragma once

#include "web/server/WebPage.h"
#include "web/server/WebServer.h"

#include <string>

// The entry point of the browser interface: the default GET and POST answers of both
// servers (for paths no route takes), the entry pages "/", "/main", "/processing",
// "/production" and, with the recorder's library, "/dashcam", and the browser's
// announcement "/StartApp". It offers the entry pages' shared operations: the URL
// parameters an outside system may put into a page address, the browser and client
// descriptions for the log, the redirect base of ".local" hosts and the redirect page.
// The page keeps no state; the flags it sets live in the settings.
class PageIndex : public WebPage
{
  public:
    // The servers are used during construction only, for the default answers.
    PageIndex(HttpServer& httpServer, HttpsServer& httpsServer);

    static constexpr std::string_view DefaultPostAnswer = "{\"error\": \"Request not supported!\"}";
    static constexpr const char* LevelNormal = "Normal";
    static constexpr const char* LevelAdministrator = "Administrator";

    // 200 with a page whose script moves the browser to the target (a text the program
    // built; no request text goes into it).
    void SendRedirectPage(const std::string& target, const ResponsePtr& response) const;
    void SendRedirect(const std::string& target, const ResponsePtr& response) const
    {
        SendRedirectPage(target, response);
    }

    // User level and language (with an active SCADA interface), remote flag, dark theme
    // and language (with the GigE Vision server enabled), from the decoded query fields;
    // names compared exactly.
    // request: the request the parameters came with, whose administrator cookie decides the
    // level logged for "UserLevel"; none: a client without the right.
    void ApplyUrlParameters(const Http::CaseInsensitiveMultimap& parameters,
                            const Http::Request* request = nullptr) const;
    void ApplyQuery(const Http::CaseInsensitiveMultimap& parameters) const { ApplyUrlParameters(parameters); }

    // Browser name and version from "User-Agent"; empty without one.
    static std::string GetBrowser(const Http::CaseInsensitiveMultimap& header);
    // The peer address (an IPv4 address mapped into IPv6 as the IPv4 part alone, IPv6
    // addresses whole; "0.0.0.0" when it could not be read).
    static std::string GetClientAddress(const Http::Request& request);
    // The peer address, ", " and the browser.
    static std::string GetClientInfo(const Http::Request& request);
    // "http://" or "https://" and the device's address when the host ends with ".local",
    // else empty.
    std::string GetRedirectBase(const Http::CaseInsensitiveMultimap& header, bool isHttp) const;
    // "de" or "de-de": German; "en", "en-en" or "en-us": English; any case; else unchanged.
    void SetLanguage(const std::string& code) const;

    // The handlers, one for both servers.
    void HandleDefaultGet(const ResponsePtr& response, const RequestPtr& request) const;
    void HandleDefaultPost(const ResponsePtr& response, const RequestPtr& request) const;
    void HandleStartPage(const ResponsePtr& response, const RequestPtr& request) const;
    void HandleMain(const ResponsePtr& response, const RequestPtr& request);
    void HandleProcessing(const ResponsePtr& response, const RequestPtr& request) const;
    void HandleProduction(const ResponsePtr& response, const RequestPtr& request) const;
    void HandleDashcam(const ResponsePtr& response, const RequestPtr& request) const;
    std::string StartApp(const std::string& content) const;

  private:
    // 200 with an entry page and the HTML header set.
    static void SendPage(const ResponsePtr& response, std::uint64_t size, const unsigned char* data);
    // The user-level field of the URL parameters.
    void ApplyUserLevel(const std::string& value, const Http::Request* request) const;
    // Logs the message followed by the client information as an info entry.
    void LogRequest(int message, const Http::Request& request) const;
};
