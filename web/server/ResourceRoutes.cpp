/*
 * Answers the GET routes of the embedded files. HandleFromResource takes the file name from the
 * request path, looks it up with GetResource and sends the stored bytes; a client that does not
 * take gzip gets a decompressed form, which is made on first need and kept. The favicon,
 * documentation page and robots handlers choose their content themselves. All of them reply
 * through SendResource, which sets the headers and treats size 0 as not found.
 */
#include "web/server/ResourceRoutes.h"

#include "core/Helpers.h"
#include "core/Mutex.h"
#include "web/server/Resource.h"
#include "web/server/WebServer.h"

#include <zlib.h>

#include <map>
#include <memory>
#include <string>

namespace
{
// Whether the client takes gzip-encoded bodies ("gzip" among its Accept-Encoding).
bool AcceptsGzip(const Http::Request& request)
{
    // Lower-cased first, so that "GZIP" counts as well.
    return Helpers::ToLower(request.HeaderValue("Accept-Encoding")).find("gzip") != std::string::npos;
}

// The bytes a gzip stream holds ("" when it is not one).
std::string Inflate(const unsigned char* data, std::uint64_t size)
{
    z_stream stream{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
    // format.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return {};
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    std::string plain;
    char part[65536];
    int result = Z_OK;
    // Each round empties the output buffer. The loop ends with Z_STREAM_END or with an error; a
    // stream cut short gives Z_BUF_ERROR once no progress is possible, so it cannot loop for ever.
    while (result == Z_OK)
    {
        stream.next_out = reinterpret_cast<Bytef*>(part);
        stream.avail_out = sizeof(part);
        result = inflate(&stream, Z_NO_FLUSH);
        // avail_out is the room left over: with 1000 of the 65536 bytes unused, 64536 are
        // appended.
        plain.append(part, sizeof(part) - stream.avail_out);
    }
    inflateEnd(&stream);
    // Output gathered before an error is dropped, so half a file is never passed on.
    return result == Z_STREAM_END ? plain : std::string();
}

// The decompressed form of a gzip-stored resource, made once and kept for every client
// that does not take gzip. inflatedLock guards the kept forms.
Mutex inflatedLock;
// Keyed by resource name. Only names that GetResource found as gzip get here, so requests for
// unknown names add no entries.
std::map<std::string, std::shared_ptr<const std::string>> inflated GUARDED_BY(inflatedLock);

std::shared_ptr<const std::string> Inflated(const std::string& name, const EmbeddedResource& resource)
{
    // Held during the decompression too: a second client asking for the same file waits and then
    // shares the result.
    MutexLock lock(inflatedLock);
    auto& kept = inflated[name];
    if (!kept)
        kept = std::make_shared<const std::string>(Inflate(resource.data, resource.size));
    return kept;
}

constexpr std::string_view RobotsText = "User-agent: *\r\nDisallow: /images\r\n";
constexpr std::string_view RobotsType = "text/plain";
} // namespace

void WebServer::SendResource(const ResponsePtr& response, std::uint64_t size, const unsigned char* data,
                             std::string_view contentType, bool gzip, std::shared_ptr<const void> owner)
{
    if (size == 0)
    {
        MutexLock lock(replyMutex);
        response->Write(404);
        return;
    }
    // With "no-cache" a browser may store the file but must ask again before using it; "nosniff"
    // makes it keep to the given content type.
    Http::CaseInsensitiveMultimap header{{"Content-Type", std::string(contentType)},
                                         {"Cache-Control", "no-cache"},
                                         {"X-Content-Type-Options", "nosniff"}};
    if (gzip)
        header.emplace("Content-Encoding", "gzip");
    // Sent from where the bytes are: they live as long as the program (or their owner).
    response->WriteShared(
        200, Http::SharedBytes{std::move(owner), std::string_view(reinterpret_cast<const char*>(data), size)}, header);
}

void WebServer::HandleFromResource(const ResponsePtr& response, const RequestPtr& request)
{
    // Drops the folders, so "/processing/fromres/app.js" and "/fromres/app.js" both look up
    // "app.js".
    const std::string name = Helpers::GetFileName(request->path);
    EmbeddedResource resource = GetResource(name);
    if (resource.gzip && resource.size > 0 && !AcceptsGzip(*request))
    {
        // Passed on as the owner too, so the reply holds the bytes it sends; the gzip flag is
        // false because they are now plain.
        auto plain = Inflated(name, resource);
        SendResource(response, plain->size(), reinterpret_cast<const unsigned char*>(plain->data()),
                     resource.contentType, false, plain);
        return;
    }
    SendResource(response, resource.size, resource.data, resource.contentType, resource.gzip);
}

void HandleFavicon(const ResponsePtr& response, const RequestPtr&)
{
    EmbeddedResource resource = GetResource("TalvoSmall.png");
    WebServer::Instance().SendResource(response, resource.size, resource.data, resource.contentType, resource.gzip);
}

void HandleRestApiPage(const ResponsePtr& response, const RequestPtr&)
{
    EmbeddedResource resource = GetResource(RestApiPage);
    WebServer::Instance().SendResource(response, resource.size, resource.data, resource.contentType, resource.gzip);
}

void HandleRobots(const ResponsePtr& response, const RequestPtr&)
{
    WebServer::Instance().SendResource(response, RobotsText.size(),
                                       reinterpret_cast<const unsigned char*>(RobotsText.data()), RobotsType, false);
}

void RegisterResourceRoutes(WebServer& server)
{
    // The handlers capture the server by reference, so it must outlive its routes.
    server.AddResourcePair(FromResourceRoute, "GET",
                           [&server](ResponsePtr response, RequestPtr request)
                           { server.HandleFromResource(response, request); });
    server.AddResourcePair(RestApiRoute, "GET",
                           [&server](ResponsePtr response, RequestPtr request)
                           { server.HandleFromResource(response, request); });
    // RestApiRoute demands a name with a dot, so the bare folder matches only here.
    server.AddResourcePair(RestApiPageRoute, "GET", HandleRestApiPage);
}

void RegisterFaviconAndRobots(WebServer& server)
{
    server.AddResourcePair(FaviconRoute, "GET", HandleFavicon);
    server.AddResourcePair(RobotsRoute, "GET", HandleRobots);
}
