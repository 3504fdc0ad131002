/*
 * Serves the browser's entry pages and decides which of them a client gets. The constructor
 * registers the handlers for HTTP and HTTPS; they answer either with an embedded page or with a
 * tiny script page that sends the browser on. The main, production and dashcam handlers first log
 * the client and apply the URL parameters to the shared settings, then send the page. An exclusive
 * dashcam takes the place of the main and production pages, and a client that came through a
 * ".local" host name is moved to the IP address by the start and main pages.
 */
#include "web/pages/PageIndex.h"

#include "acquisition/Camera.h"
#include "acquisition/Dashcam.h"
#include "core/Helpers.h"
#include "core/JsonText.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "industrial/scada/ScadaServer.h"
#include "plugins/Processing.h"
#include "settings/Settings.h"
#include "web/api/RequestInteger.h"
#include "web/server/AdminRight.h"
#include "web/server/Resource.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

namespace
{
constexpr std::string_view LocalSuffix = ".local";
// The length of LocalSuffix; the two must be changed together.
constexpr std::size_t ShortestLocalHost = 6;
// Levels 0 to 3 count as normal, 4 and 5 ask for the administrator level, and anything outside 0
// to 5 is ignored by ApplyUserLevel.
constexpr int HighestUserLevel = 5;
constexpr int HighestNormalLevel = 3;
} // namespace

PageIndex::PageIndex(HttpServer& httpServer, HttpsServer& httpsServer)
{
    // The handlers keep a plain this pointer, so this object must exist for as long as the servers
    // can call them. Both servers share them; where the protocol matters, the handler asks the
    // request.
    Http::Handler defaultGet = [this](ResponsePtr response, RequestPtr request)
    { HandleDefaultGet(response, request); };
    Http::Handler defaultPost = [this](ResponsePtr response, RequestPtr request)
    { HandleDefaultPost(response, request); };
    httpServer.Routes().SetDefault("GET", defaultGet);
    httpsServer.Routes().SetDefault("GET", defaultGet);
    httpServer.Routes().SetDefault("POST", defaultPost);
    httpsServer.Routes().SetDefault("POST", defaultPost);

    AddResourcePair("^/processing$", "GET",
                    [this](ResponsePtr response, RequestPtr request) { HandleProcessing(response, request); });
    AddResourcePair("/", "GET",
                    [this](ResponsePtr response, RequestPtr request) { HandleStartPage(response, request); });
    AddResourcePair("^/main$", "GET",
                    [this](ResponsePtr response, RequestPtr request) { HandleMain(response, request); });
    AddResourcePair("^/production$", "GET",
                    [this](ResponsePtr response, RequestPtr request) { HandleProduction(response, request); });
    AddResource(
        "^/StartApp$", "POST", [this](const std::string& content) { return StartApp(content); }, WebHeaderJson);
    // Decided once, at construction: the library must be loaded before this object is created, or
    // the route does not exist.
    if (Dashcam::Instance().IsLibraryLoaded())
        AddResourcePair("^/dashcam$", "GET",
                        [this](ResponsePtr response, RequestPtr request) { HandleDashcam(response, request); });
}

// The null owner means that nothing keeps the bytes alive for the response. Data must therefore
// stay valid until it is sent, which holds for embedded resources but not for a local buffer.
void PageIndex::SendPage(const ResponsePtr& response, std::uint64_t size, const unsigned char* data)
{
    // The page is an embedded resource: sent from where it is stored.
    response->WriteShared(200, Http::SharedBytes{nullptr, std::string_view(reinterpret_cast<const char*>(data), size)},
                          HeaderHtml);
}

// The browser is moved on by script, with status 200 and not with an HTTP redirect. The target
// goes unchanged into a single-quoted script string, so it must not contain a quote, a backslash
// or a line break.
void PageIndex::SendRedirectPage(const std::string& target, const ResponsePtr& response) const
{
    response->Write(200,
                    "<!DOCTYPE html><html>\n<head><meta charset='utf-8'></head>\n<body>\n<script>window.location='" +
                        target + "';</script>\n</body></html>",
                    HeaderHtml);
}

void PageIndex::HandleDefaultGet(const ResponsePtr& response, const RequestPtr& request) const
{
    settings->notFound.value = true;
    // The search starts behind the leading slash. "/abc" has no second slash and gets the index
    // page under its own address, while "/abc/def" is sent to the root. With an exclusive dashcam
    // every unknown path goes there, and the start page picks the target.
    if (request->path.find('/', 1) != std::string::npos || Dashcam::Instance().IsExclusive())
    {
        SendRedirectPage("/", response);
        return;
    }
    ResourceBytes page = GetIndexHtml();
    SendPage(response, page.size, page.data);
}

void PageIndex::HandleDefaultPost(const ResponsePtr& response, const RequestPtr&) const
{
    response->Write(400, DefaultPostAnswer);
}

void PageIndex::HandleStartPage(const ResponsePtr& response, const RequestPtr& request) const
{
    const std::string base = GetRedirectBase(request->header, !request->IsHttps());
    Settings::StartPage page = settings->defaultPage.Value();
    // An exclusive dashcam replaces every configured start page except production and procedure.
    // If its page is not enabled, the switch ends at "/main", where HandleMain checks for the
    // exclusive case again and leads to the dashcam.
    if (page != Settings::PageProduction && page != Settings::PageProcedure && Dashcam::Instance().IsExclusive())
        page = Settings::PageEventVideo;
    switch (page)
    {
    case Settings::PageProduction:
        SendRedirectPage(base + "/production", response);
        return;
    case Settings::PageProcedure:
    {
        // The stored number is checked against the step count before it is used as an index. If
        // the step is out of range, inactive or without a web interface, the code falls through to
        // the main page instead of showing nothing.
        const int step = settings->activeWebInterface.Value();
        if (step >= 0 && step < Processing::StepCount && settings->processing[step].active &&
            Processing::Instance().HasWebInterface(step))
        {
            HandleProcessing(response, request);
            return;
        }
        break;
    }
    case Settings::PageEventVideo:
        if (settings->kvr.enabled.value)
        {
            SendRedirectPage(base + "/dashcam", response);
            return;
        }
        break;
    default:
        break;
    }
    SendRedirectPage(base + "/main", response);
}

void PageIndex::HandleMain(const ResponsePtr& response, const RequestPtr& request)
{
    const std::string base = GetRedirectBase(request->header, !request->IsHttps());
    if (Dashcam::Instance().IsExclusive())
    {
        SendRedirectPage(base + "/dashcam", response);
        return;
    }
    // A non-empty base means the client used a ".local" name. It is sent to the same page under
    // the IP address; that second request no longer has such a host, so its base is empty and the
    // redirect cannot repeat. Logging and parameters come after this point and so run only for the
    // request that gets the page.
    if (!base.empty())
    {
        SendRedirectPage(base + "/main", response);
        return;
    }
    LogRequest(MsgMainSiteRequest, *request);
    ApplyUrlParameters(request->ParseQueryString(), request.get());
    // Reached only when the main page itself is sent, not for any of the redirects above.
    SetMainPageServed(true);
    ResourceBytes page = GetIndexHtml();
    SendPage(response, page.size, page.data);
}

void PageIndex::HandleProcessing(const ResponsePtr& response, const RequestPtr& request) const
{
    LogRequest(MsgProcessingSiteRequest, *request);
    SendRedirectPage("/processing/index.html", response);
}

void PageIndex::HandleProduction(const ResponsePtr& response, const RequestPtr& request) const
{
    // Checked before anything else, so a redirected request is not logged as a production visit
    // and does not touch the settings.
    if (Dashcam::Instance().IsExclusive())
    {
        SendRedirectPage("/dashcam", response);
        return;
    }
    LogRequest(MsgProductionSiteRequest, *request);
    ApplyUrlParameters(request->ParseQueryString(), request.get());
    ResourceBytes page = GetProductionHtml();
    SendPage(response, page.size, page.data);
}

void PageIndex::HandleDashcam(const ResponsePtr& response, const RequestPtr& request) const
{
    LogRequest(MsgKvrSiteRequest, *request);
    ApplyUrlParameters(request->ParseQueryString(), request.get());
    ResourceBytes page = GetDashcamHtml();
    SendPage(response, page.size, page.data);
}

// Blocks the request until the camera is ready and then stops it; only after that are the flags
// for the image display and the open web interface set. The request body is not used.
std::string PageIndex::StartApp(const std::string&) const
{
    Camera& camera = Camera::Instance();
    camera.WaitUntilReady();
    camera.Stop();
    Json::Value reply(Json::objectValue);
    reply["kvr"] = settings->kvr.recorderState;
    settings->camera.showImage.value = true;
    settings->webInterfaceOpen.value = true;
    return JsonText::Write(reply, "\t");
}

// The table may have no text for a number, and building a std::string from a null pointer is
// undefined, so an empty text takes its place. The client info contains the browser's own header
// text, which is why the line is logged escaped.
void PageIndex::LogRequest(int message, const Http::Request& request) const
{
    const char* text = MessageTable::Get(message);
    log->AddEscaped(LogType::Info, std::string(text ? text : "") + GetClientInfo(request));
}

void PageIndex::ApplyUrlParameters(const Http::CaseInsensitiveMultimap& parameters, const Http::Request* request) const
{
    // Both flags are cleared first, so they describe the latest page request and not an earlier
    // one. They live in the shared settings, not per client.
    settings->calledFromScada.value = false;
    settings->CalledFromRemote.value = false;

    // The parameters count only while the matching interface is on: the user level needs an active
    // SCADA server, the remote flag and the theme need the GigE Vision server, and the language is
    // accepted with either. Parameters without a value are skipped.
    if (ScadaServer::Instance().IsActive())
    {
        for (const auto& [name, value] : parameters)
        {
            if (value.empty())
                continue;
            if (name == "UserLevel")
                ApplyUserLevel(value, request);
            else if (name == "Language")
                SetLanguage(value);
        }
    }

    if (settings->camera.gigEVisionServer.value)
    {
        // The theme is only remembered in the loop, because it counts solely together with
        // "Remote" and that parameter may come later. "?DarkTheme=true&Remote=1" switches to dark;
        // "?DarkTheme=true" alone changes nothing.
        bool themeGiven = false;
        bool dark = false;
        for (const auto& [name, value] : parameters)
        {
            if (value.empty())
                continue;
            if (name == "Remote")
                settings->CalledFromRemote.value = true;
            else if (name == "DarkTheme")
            {
                themeGiven = true;
                dark = value == "true";
            }
            else if (name == "Language")
                SetLanguage(value);
        }
        if (settings->CalledFromRemote.value && themeGiven)
            settings->darkTheme.value = dark;
    }
}

// Examples: "abc" is logged as an error and treated as normal; "2" is normal and ends the client's
// administrator right; "5" is logged as administrator only if the client already holds that right;
// "7" and "-1" are ignored. A null request means there is no client whose right could be checked
// or ended.
void PageIndex::ApplyUserLevel(const std::string& value, const Http::Request* request) const
{
    // The administrator right is the client's own (its cookie): a level below it ends that
    // client's right, and only a client that holds it is logged as administrator.
    auto dropRight = [request]
    {
        if (request)
            AdminRight::Instance().Revoke(AdminRight::TokenOf(*request));
    };
    const std::optional<int> level = RequestInteger::FromTextAs<int>(value);
    if (!level)
    {
        log->AddFormatted(LogType::Error, MessageTable::Get(MsgInvalidQueryParameter), "UserLevel", value.c_str());
        settings->calledFromScada.value = true;
        log->AddFormatted(LogType::Message, MessageTable::Get(MsgUserLevel), LevelNormal);
        dropRight();
        return;
    }
    // Leaves before calledFromScada is set, so such a request does not count as a call from SCADA.
    if (*level < 0 || *level > HighestUserLevel)
        return;
    settings->calledFromScada.value = true;
    if (*level <= HighestNormalLevel)
    {
        log->AddFormatted(LogType::Message, MessageTable::Get(MsgUserLevel), LevelNormal);
        dropRight();
        return;
    }
    // A URL cannot grant the administrator level: only the administrator login does.
    const bool administrator = request && HasAdministratorRight(*request);
    log->AddFormatted(LogType::Message, MessageTable::Get(MsgUserLevel),
                      administrator ? LevelAdministrator : LevelNormal);
}

// The comparison ignores case, so "de-DE" selects German. An unknown code leaves the current
// language as it is.
void PageIndex::SetLanguage(const std::string& code) const
{
    const std::string lower = Helpers::ToLower(code);
    if (lower == "de" || lower == "de-de")
        settings->language.SetUnchecked(Settings::German);
    else if (lower == "en" || lower == "en-en" || lower == "en-us")
        settings->language.SetUnchecked(Settings::English);
}

// Shortens the User-Agent header to a name and the text behind it, for the log. The skips are the
// length of the name plus its slash, such as 8 for "Firefox/".
std::string PageIndex::GetBrowser(const Http::CaseInsensitiveMultimap& header)
{
    auto found = header.find("User-Agent");
    if (found == header.end())
        return {};
    const std::string& agent = found->second;
    // The rest of the header from `skip` characters past the name's start.
    auto after = [&agent](std::size_t at, std::size_t skip)
    { return at + skip < agent.size() ? agent.substr(at + skip) : std::string(); };
    if (auto at = agent.find("Firefox"); at != std::string::npos)
        return "Firefox " + after(at, 8);
    // Edge and Opera also have "Chrome" in their header, so they must be tested before it.
    // "Chrome/1.2 Safari/3 Edg/4.5" gives "Edge 4.5"; with the Chrome test first it would be
    // "Chrome 1.2".
    if (auto at = agent.find("Edg"); at != std::string::npos)
        return "Edge " + after(at, 4);
    if (auto at = agent.find("OPR"); at != std::string::npos)
        return "Opera " + after(at, 4);
    if (auto at = agent.find("Chrome"); at != std::string::npos)
    {
        std::string version = after(at, 7);
        // Other names follow the version in Chrome's header, so it is cut at the first space: "1.2
        // Safari/3" becomes "1.2". Without a space, find returns npos and the whole rest is kept.
        return "Chrome " + version.substr(0, version.find(' '));
    }
    return agent;
}

std::string PageIndex::GetClientAddress(const Http::Request& request)
{
    const std::string& address = request.remoteAddress;
    if (address.empty())
        return "0.0.0.0";
    // An IPv4 peer of the dual-stack socket ("::ffff:192.168.1.20") as its IPv4 address;
    // a real IPv6 address (such as "::1") stays whole.
    if (address.front() == ':' && address.find('.') != std::string::npos)
        return address.substr(address.rfind(':') + 1);
    return address;
}

std::string PageIndex::GetClientInfo(const Http::Request& request)
{
    return GetClientAddress(request) + ", " + GetBrowser(request.header);
}

std::string PageIndex::GetRedirectBase(const Http::CaseInsensitiveMultimap& header, bool isHttp) const
{
    auto found = header.find("Host");
    if (found == header.end())
        return {};
    const std::string& host = found->second;
    // Only a host that ends in the suffix matches, so one with a port behind it, such as
    // "device.local:8080", is left alone.
    if (host.size() < ShortestLocalHost || !host.ends_with(LocalSuffix))
        return {};
    const char* scheme = isHttp ? "http://" : "https://";
    std::string base = scheme + Helpers::GetCurrentIp();
    log->AddFormatted(LogType::Message, "%s%s --> %s", scheme, host.c_str(), base.c_str());
    return base;
}
