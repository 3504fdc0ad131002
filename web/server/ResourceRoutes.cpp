#include "web/server/ResourceRoutes.h"

#include "core/Helpers.h"
#include "web/server/Resource.h"
#include "web/server/WebServer.h"

#include <string>

namespace
{
constexpr std::string_view RobotsText = "User-agent: *\r\nDisallow: /images\r\n";
constexpr std::string_view RobotsType = "text/plain";
} // namespace

void WebServer::SendResource(const ResponsePtr& response, std::uint64_t size, const unsigned char* data,
                             std::string_view contentType, bool gzip)
{
    if (size == 0)
    {
        MutexLock lock(replyMutex);
        response->Write(404);
        return;
    }
    Http::CaseInsensitiveMultimap header{{"Content-Type", std::string(contentType)},
                                         {"Cache-Control", "no-cache"},
                                         {"X-Content-Type-Options", "nosniff"}};
    if (gzip)
        header.emplace("Content-Encoding", "gzip");
    response->Write(200, std::string_view(reinterpret_cast<const char*>(data), size), header);
}

void WebServer::HandleFromResource(const ResponsePtr& response, const RequestPtr& request)
{
    EmbeddedResource resource = GetResource(Helpers::GetFileName(request->path));
    SendResource(response, resource.size, resource.data, resource.contentType, resource.gzip);
}

void HandleFavicon(const ResponsePtr& response, const RequestPtr&)
{
    EmbeddedResource resource = GetResource("TalvoSmall.png");
    WebServer::Instance().SendResource(response, resource.size, resource.data, resource.contentType, resource.gzip);
}

void HandleRobots(const ResponsePtr& response, const RequestPtr&)
{
    WebServer::Instance().SendResource(response, RobotsText.size(),
                                       reinterpret_cast<const unsigned char*>(RobotsText.data()), RobotsType, false);
}

void RegisterResourceRoutes(WebServer& server)
{
    server.AddResourcePair(FromResourceRoute, "GET",
                           [&server](ResponsePtr response, RequestPtr request)
                           { server.HandleFromResource(response, request); });
    server.AddResourcePair(RestApiRoute, "GET",
                           [&server](ResponsePtr response, RequestPtr request)
                           { server.HandleFromResource(response, request); });
}

void RegisterFaviconAndRobots(WebServer& server)
{
    server.AddResourcePair(FaviconRoute, "GET", HandleFavicon);
    server.AddResourcePair(RobotsRoute, "GET", HandleRobots);
}
