#pragma once

#include "core/Mutex.h"
#include "web/server/http/Server.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class Log;
class Settings;

template <typename> class ProcessWide;

// The header set of a function route: 1 JSON, 2 XML, anything else (the pages use 0) HTML.
enum WebHeader : int
{
    WebHeaderHtml = 0,
    WebHeaderJson = 1,
    WebHeaderXml = 2,
};

// The reply headers of the function routes, built before any other code runs and never
// changed.
extern const Http::CaseInsensitiveMultimap HeaderHtml;
extern const Http::CaseInsensitiveMultimap HeaderJson;
extern const Http::CaseInsensitiveMultimap HeaderXml;
// An empty JSON object, the answer of routes with nothing to say.
extern const std::string EmptyJsonObject;

const Http::CaseInsensitiveMultimap& HeaderSet(int webHeader);

using HttpServer = Http::Server<Http::Plain>;
using HttpsServer = Http::Server<Http::Tls>;
using ResponsePtr = std::shared_ptr<Http::Response>;
using RequestPtr = std::shared_ptr<Http::Request>;

// A route's answer computed from the request body.
using FunctionHandler = std::function<std::string(const std::string& content)>;
// The same with the request's headers, names lower-cased.
using HeaderFunctionHandler = std::function<std::string(const std::unordered_multimap<std::string, std::string>& header,
                                                        const std::string& content)>;

// The process-wide web server: brings up the devices the pages rely on, runs the
// servers on its own threads, lets the main thread wait for a stop request and shuts
// everything down in a fixed order.
//
// Partial: route registration and the two servers are in place; they are not run yet,
// the devices start right away.
class WebServer
{
  public:
    static WebServer& Instance();
    // Destroys the object; the next Instance() makes a fresh one (see core/ProcessWide.h).
    static void ResetInstance();

    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Runs once: devices, signal handler, web thread. Returns without waiting.
    void Start();

    // Blocks until a stop is requested (exit route, server failure, SIGINT, SIGTERM)
    // or, with the key check on, input is waiting on standard input.
    void WaitForStop();

    // Runs once after Start: stops the camera, the recorder and both servers.
    void Stop();

    void RequestStop();
    bool IsStopRequested();

    // Start callback of each server once its port is bound; the second call drops
    // root rights and starts the camera.
    void OnServerStarted(unsigned short port);

    // Route registration, on both servers in one call. A text and method registered
    // again replace the earlier handler.
    //   AddResource: status 200 with the handler's text and the header set chosen.
    void AddResource(const std::string& route, const std::string& method, FunctionHandler handler, int webHeader);
    //   AddResourceHeader: like AddResource, the handler also gets the request headers;
    //   always answered as JSON.
    void AddResourceHeader(const std::string& route, const std::string& method, HeaderFunctionHandler handler);
    //   AddResourceForbidden: status 403 with the text; the text must outlive the route.
    void AddResourceForbidden(const std::string& route, const std::string& method, std::string_view text);
    //   AddResourcePair: raw handlers, one per server.
    void AddResourcePair(const std::string& route, const std::string& method, Http::Handler httpHandler,
                         Http::Handler httpsHandler);
    //   The same raw handler on both servers.
    void AddResourcePair(const std::string& route, const std::string& method, const Http::Handler& handler);

    // 200 with the bytes and their type, or 404 with an empty body when there are none.
    void SendBytes(const ResponsePtr& response, const std::vector<std::uint8_t>& bytes, const std::string& contentType);

    HttpServer& GetHttpServer() { return *httpServer; }
    HttpsServer& GetHttpsServer() { return *httpsServer; }
    // Taken while a 404 answer is written.
    Mutex& GetReplyMutex() { return replyMutex; }

    // The web server's own routes (resources, downloads, service routes); public so that
    // a test can register them without starting the server.
    void RegisterBuiltInRoutes();

    // Set when the main page was just served anew (see the main page's unload notice).
    void SetMainPageServed(bool served) { mainPageServed.store(served); }
    bool IsMainPageServed() const { return mainPageServed.load(); }

  private:
    template <typename> friend class ProcessWide;

    WebServer();

    // Both servers listen: drop root rights, then start grabbing.
    void OnServersListening();

    Log* log;
    Settings* settings;
    std::unique_ptr<HttpServer> httpServer;
    std::unique_ptr<HttpsServer> httpsServer;

    Mutex replyMutex;
    std::atomic<bool> mainPageServed{false};

    // Guards started and stopRequested; stopCondition waits on it.
    Mutex stopMutex;
    std::condition_variable stopCondition;
    bool started GUARDED_BY(stopMutex) = false;
    bool stopRequested GUARDED_BY(stopMutex) = false;
    std::atomic<int> serversStarted{0};
};

// Handler of SIGINT and SIGTERM: stores the signal number only.
void HandleStopSignal(int signal);

// True when input is waiting on standard input (nothing is read).
bool IsKeyWaiting();
