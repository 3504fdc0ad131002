#pragma once

#include "core/Mutex.h"
#include "web/server/http/Server.h"
#include "web/server/http/WorkerPool.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

class BasicAuthentication;
class Log;
class Settings;
struct ProgramResult;
namespace ZipArchive
{
class WorkFolder;
}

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

// The process-wide web server: brings up the devices the pages rely on (through the
// program's start sequence, WebServerPeers), runs the servers on its own threads, lets the
// main thread wait for a stop request and shuts everything down in a fixed order.
//
// Threads: the main thread constructs, starts, waits and stops; the web thread
// "HTTP-Server" makes the pages and runs the HTTP server, the thread "HTTPS-Server" the
// HTTPS server. Each server runs its handlers on its own thread and one worker.
class WebServer
{
  public:
    static WebServer& Instance();
    // Destroys the object; the next Instance() makes a fresh one (see core/ProcessWide.h).
    static void ResetInstance();

    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;
    // Both threads have ended by then (Stop); a start never stopped is stopped here.
    ~WebServer();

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

    // The web server's own routes (resources, downloads, service routes).
    void RegisterBuiltInRoutes();

    // Route registration, on both servers in one call. A text and method registered
    // again replace the earlier handler.
    // A route takes a body up to the servers' cap (Http::ServerConfig::DefaultMaxBody)
    // unless it names a larger one (uploads: UploadBodyLimit).
    static constexpr std::uint64_t UploadBodyLimit = 512ull << 20;
    //   AddResource: status 200 with the handler's text and the header set chosen.
    void AddResource(const std::string& route, const std::string& method, FunctionHandler handler, int webHeader,
                     std::optional<std::uint64_t> maxBody = std::nullopt);
    //   AddResourceHeader: like AddResource, the handler also gets the request headers;
    //   always answered as JSON.
    void AddResourceHeader(const std::string& route, const std::string& method, HeaderFunctionHandler handler);
    //   AddResourceForbidden: status 403 with the text; the text must outlive the route.
    void AddResourceForbidden(const std::string& route, const std::string& method, std::string_view text);
    //   AddResourcePair: raw handlers, one per server.
    void AddResourcePair(const std::string& route, const std::string& method, Http::Handler httpHandler,
                         Http::Handler httpsHandler, std::optional<std::uint64_t> maxBody = std::nullopt);
    //   The same raw handler on both servers.
    void AddResourcePair(const std::string& route, const std::string& method, const Http::Handler& handler);

    // 200 with the bytes and their type, or 404 with an empty body when there are none.
    void SendBytes(const ResponsePtr& response, const std::vector<std::uint8_t>& bytes, const std::string& contentType);
    // The same, sending the bytes it is given without a copy.
    void SendBytes(const ResponsePtr& response, std::vector<std::uint8_t>&& bytes, const std::string& contentType);

    // --- Embedded resources ----------------------------------------------------------
    // 200 with the bytes, their type, no-cache, nosniff and, for a gzip stream,
    // "Content-Encoding: gzip"; size 0: 404 with an empty body (under the reply mutex).
    // The bytes are sent from where they are, not copied: `owner` keeps them alive (none
    // for bytes that live as long as the program).
    void SendResource(const ResponsePtr& response, std::uint64_t size, const unsigned char* data,
                      std::string_view contentType, bool gzip, std::shared_ptr<const void> owner = nullptr);
    // The resource named by the text after the last "/" of the path, as sent.
    void HandleFromResource(const ResponsePtr& response, const RequestPtr& request);
    // --- end of embedded resources ---------------------------------------------------

    HttpServer& GetHttpServer() { return *httpServer; }
    HttpsServer& GetHttpsServer() { return *httpsServer; }
    // Taken while a 404 answer is written.
    Mutex& GetReplyMutex() { return replyMutex; }

    // Set when the main page was just served anew (see the main page's unload notice).
    void SetMainPageServed(bool served) { mainPageServed.store(served); }
    bool IsMainPageServed() const { return mainPageServed.load(); }

    // --- Servers, certificate and authentication ----------------------------------------

    // The ports both servers take, from those of the settings.
    struct Ports
    {
        int http = 0;
        int https = 0;
    };
    // Without root rights a port below 1024 is raised by 8000 (each with its error line,
    // the HTTP one also with the new port); equal ports give HTTPS the next one.
    static Ports ApplyPortRules(Ports wanted, bool root, Log& log);

    // The certificate and key of the settings' "SSL" files when both are set, else those
    // of the settings folder, into the HTTPS server; the device's fallback pair when the
    // files are missing (usedFallback when a configured pair was missing). False when the
    // TLS library refused the texts; the HTTPS server then keeps what it had.
    bool LoadCertificate(bool& usedFallback);

    // Basic authentication on both servers as the settings say (also after they changed);
    // it applies from the next request on.
    void SetupAuthentication();
    // In place of every handler while authentication is on: the handler runs only for a
    // request with the right credentials, others get 401 with the challenge.
    void CheckBasicAuth(const ResponsePtr& response, const RequestPtr& request, const Http::Handler& handler);

    // Bodies of the two server threads.
    void RunWebThread();
    void RunHttpsThread();

    // --- Downloads, ZIP archives and service routes -------------------------------------

    // Sends a file in parts of DownloadPartSize bytes, each read (on a reading thread, not
    // one of the servers') only once the one before is out; 404 "File not found!" for
    // anything but a readable regular file. Exactly the length announced at the start is
    // sent: a file that grows meanwhile is cut there, one that shrinks ends the connection.
    void SendFile(const ResponsePtr& response, const std::string& path, const std::string& contentType);
    // The download slot: true when it was (or became) free within 100 ms; then it holds
    // `value`.
    bool AcquireDownload(bool value) EXCLUDES(downloadMutex);
    void ReleaseDownload() EXCLUDES(downloadMutex);
    // The width at which the AOI page shows its preview ("Aoi.jpg").
    void SetAoiPreviewWidth(int width) { aoiPreviewWidth.store(width); }
    // Where the image browser puts the archive of its selection for "/zip/Imagelist.zip":
    // a private folder of this process; empty when it cannot be made.
    std::string GetImageListArchivePath() EXCLUDES(zipMutex);
    // Builds that archive of the named files of the folder (names the caller checked),
    // replacing an earlier one; true when the archiver succeeded.
    bool BuildImageListArchive(const std::string& folder, const std::vector<std::string>& names)
        EXCLUDES(zipMutex, downloadMutex);
    static constexpr size_t DownloadPartSize = 131072;
    static constexpr int FileReadingThreads = 2;

  private:
    template <typename> friend class ProcessWide;

    WebServer();

    // Runs a server until stopped; a failure to start logs the reason and asks for a stop.
    template <typename Server> void RunServer(Server& server);

    // Both servers listen: drop root rights, then start grabbing.
    void OnServersListening();

    // --- Downloads, ZIP archives and service routes -------------------------------------
    void RegisterDownloadRoutes();
    void RegisterZipRoutes();
    void RegisterServiceRoutes();
    struct FileSend;
    void ReadAndSend(const std::shared_ptr<FileSend>& send);
    void SendNotFound(const ResponsePtr& response);
    void HandleImage(const ResponsePtr& response, const RequestPtr& request);
    void HandleVideo(const ResponsePtr& response, const RequestPtr& request);
    void HandleVideoInfo(const ResponsePtr& response, const RequestPtr& request);
    void HandleResultFile(const ResponsePtr& response, const RequestPtr& request);
    void HandleLog(const ResponsePtr& response, const RequestPtr& request);
    void HandleReport(const ResponsePtr& response, const RequestPtr& request);
    // The file behind a procedure (procedure set) or communication request path; a name
    // without an extension is looked up with ".py".
    void HandleScriptFile(const ResponsePtr& response, const RequestPtr& request, bool procedure);
    void HandleSdkDoc(const ResponsePtr& response, const RequestPtr& request);
    void HandleProcessingFile(const ResponsePtr& response, const RequestPtr& request);
    void HandleFromFile(const ResponsePtr& response, const RequestPtr& request);
    void HandleRtccFile(const ResponsePtr& response, const RequestPtr& request);
    void HandleModuleFile(const ResponsePtr& response, const RequestPtr& request);
    void HandleZipImages(const ResponsePtr& response, const RequestPtr& request);
    void HandleZipImageList(const ResponsePtr& response, const RequestPtr& request);
    void HandleZipBuffers(const ResponsePtr& response, const RequestPtr& request);
    void HandleReloadCertificate(const ResponsePtr& response, const RequestPtr& request);
    void HandleDocPdf(const ResponsePtr& response, const RequestPtr& request);
    std::string HandleDownloadIsReady(const std::string& content);
    // JupyterLab status, launch (launch set) and stop; starting and stopping need
    // "allowStartOfJupyterLab" or the administrator right.
    bool MayStartJupyterLab(const Http::Request& request);
    void HandleJupyter(const ResponsePtr& response, const RequestPtr& request, bool launch);
    void HandleJupyterStop(const ResponsePtr& response, const RequestPtr& request);
    void SendInsufficientStorage(const ResponsePtr& response);
    void SendArchiverFailure(const ResponsePtr& response, const ProgramResult& result);
    void SendGenerated(const ResponsePtr& response, const std::string& text, const std::string& contentType);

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

    // Servers, certificate and authentication.
    std::unique_ptr<BasicAuthentication> authentication;
    // The threads that read the parts of file downloads.
    std::unique_ptr<Http::WorkerPool> fileReaders;
    // Set once Stop begins: a server refused then is no start failure.
    std::atomic<bool> stopping{false};
    // Owned by the main thread (started by Start, joined by Stop) and by the web thread.
    std::thread webThread;
    std::thread httpsThread;

    // --- Downloads, ZIP archives and service routes -------------------------------------
    // downloadMutex guards the busy flag of the download slot (a hint for the user
    // interface, not a lock); zipMutex serialises the archive builds (taken before
    // downloadMutex, never inside it).
    Mutex zipMutex ACQUIRED_BEFORE(downloadMutex);
    Mutex downloadMutex;
    std::condition_variable downloadCondition;
    bool downloadBusy GUARDED_BY(downloadMutex) = false;
    std::atomic<int> aoiPreviewWidth{376};
    std::shared_ptr<ZipArchive::WorkFolder> imageListFolder GUARDED_BY(zipMutex);
};

// Handler of SIGINT and SIGTERM: stores the signal number only.
void HandleStopSignal(int signal);

// True when input is waiting on standard input (nothing is read).
bool IsKeyWaiting();
