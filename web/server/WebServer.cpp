/*
 * Runs an HTTP and an HTTPS server over one common set of routes, from port choice to shutdown.
 * The constructor settles ports, certificate and optional features; Start prepares devices,
 * built-in routes, authentication and signal handling, then hands over to a web thread that makes
 * the pages and runs both servers. Root rights are dropped and grabbing starts once both servers
 * listen. Failures, signals and stop requests meet in state under stopMutex, which the main thread
 * watches in WaitForStop before it calls Stop. Registration turns simple text functions into raw
 * handlers, and the authentication wrapper stands in front of them on both servers.
 */
#include "web/server/WebServer.h"

#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "core/ProcessWide.h"
#include "core/RootHelper.h"
#include "plugins/Communication.h"
#include "plugins/Processing.h"
#include "settings/Settings.h"
#include "web/pages/PageHttpAccess.h"
#include "web/server/Authentication.h"
#include "web/server/Certificate.h"
#include "web/server/JupyterLab.h"
#include "web/server/PageList.h"
#include "web/server/Resource.h"
#include "web/server/WebServerPeers.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <pthread.h>
#include <signal.h>
#include <sys/select.h>
#include <thread>

// Unlike the JSON and XML sets, this one carries no-cache, so a browser checks with the server
// before it shows a stored page again.
const Http::CaseInsensitiveMultimap HeaderHtml{
    {"Content-Type", "text/html; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-cache"}};
const Http::CaseInsensitiveMultimap HeaderJson{{"Content-Type", "application/json; charset=utf-8"},
                                               {"X-Content-Type-Options", "nosniff"}};
const Http::CaseInsensitiveMultimap HeaderXml{{"Content-Type", "text/xml; charset=utf-8"},
                                              {"X-Content-Type-Options", "nosniff"}};
const std::string EmptyJsonObject = "{}";

// Returns a reference to one of the constants above, never to a temporary, so AddResource can keep
// it inside a route's handler for the life of that route.
const Http::CaseInsensitiveMultimap& HeaderSet(int webHeader)
{
    switch (webHeader)
    {
    case WebHeaderJson:
        return HeaderJson;
    case WebHeaderXml:
        return HeaderXml;
    default:
        return HeaderHtml;
    }
}

namespace
{
// The only state the signal handler touches.
std::atomic<int> pendingSignal{0};
// A signal handler may interrupt a thread at any point, so its store must not depend on a lock
// that this very thread could be holding.
static_assert(std::atomic<int>::is_always_lock_free);
} // namespace

void HandleStopSignal(int signal)
{
    // One slot is enough: a second signal before WaitForStop looks replaces the first number, and
    // either one leads to the same stop.
    pendingSignal.store(signal);
}

bool IsKeyWaiting()
{
    // select changes the set it is given, so the set is built anew on each call. The first
    // argument of select is the highest descriptor plus one, hence 1 for descriptor 0.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(0, &set);
    timeval zero{0, 0};
    // The zero timeout turns select into a poll that returns at once. An error gives -1 and counts
    // as no input.
    return select(1, &set, nullptr, nullptr, &zero) > 0;
}

WebServer& WebServer::Instance()
{
    return ProcessWide<WebServer>::Get();
}

void WebServer::ResetInstance()
{
    ProcessWide<WebServer>::Reset();
}

// Prepares everything that needs no running server; no thread of a server starts here. The banner
// text is begun before the ports are final and gets them appended after ApplyPortRules, so it
// shows the ports really used rather than those of the settings.
WebServer::WebServer()
    : log(&Log::Instance()), settings(&Settings::Instance()), httpServer(std::make_unique<HttpServer>()),
      httpsServer(std::make_unique<HttpsServer>()), authentication(std::make_unique<BasicAuthentication>(*settings)),
      fileReaders(std::make_unique<Http::WorkerPool>(FileReadingThreads, "HTTP-Files"))
{
    httpServer->config.threadName = "HTTP-Worker";
    httpsServer->config.threadName = "HTTPS-Worker";

    // What the banner shows.
    Ports ports;
    bool authenticationOn;
    {
        // The values are copied under the lock and the lock is released before the address lookup,
        // so other users of the settings do not wait for it.
        RecursiveMutexLock lock(settings->Mutex());
        ports = {settings->webServicePort.Value(), settings->httpsServicePort.Value()};
        authenticationOn = settings->authentication.value;
    }
    const char* authenticationText = MessageTable::Get(authenticationOn ? MsgEnabled : MsgDisabled);
    const std::string address = Helpers::GetCurrentIp();
    const bool root = Helpers::IsRoot();

    Processing& processing = Processing::Instance();
    std::string httpText;
    std::string httpsText;
    if (!address.empty())
    {
        // The HTTPS part is kept apart because it joins the banner only if the certificate loads.
        // Without an address it stays empty and no port is appended to either text.
        httpText = std::string(MessageTable::Get(MsgWebAddress)) + address;
        httpsText = ", https://" + address;
    }
    else
        httpText = MessageTable::Get(MsgWebAddressPending);

    // A step whose kind of plug-in this build cannot run is switched off, in memory only.
    {
        RecursiveMutexLock lock(settings->Mutex());
        bool anyStep = false;
        for (SettingsProcessing& step : settings->processing)
        {
            const int mode = step.mode.Value();
            if ((mode == SettingsBase::Cpp && !processing.IsCppAvailable()) ||
                (mode == SettingsBase::Halcon && !processing.IsHalconAvailable()) ||
                (mode == SettingsBase::Python && !processing.IsPythonAvailable()))
                step.active = false;
            anyStep = anyStep || step.active;
        }
        // Also reached when no step was active to begin with: processing as a whole stays on only
        // if at least one step can run.
        if (!anyStep)
            settings->useProcessing.value = false;
    }
    processing.UpdateProcedureLists();
    if (!Communication::Instance().IsLoaded())
    {
        RecursiveMutexLock lock(settings->Mutex());
        settings->io.useCommunication.value = false;
    }

    ports = ApplyPortRules(ports, root, *log);
    if (!address.empty())
    {
        // Default ports are left out of the banner. Without root rights, 80 and 443 have become
        // 8080 and 8443 by now, so both are shown.
        if (ports.http != 80)
            httpText += ":" + std::to_string(ports.http);
        if (ports.https != 443)
            httpsText += ":" + std::to_string(ports.https);
    }
    httpServer->config.port = static_cast<unsigned short>(ports.http);
    httpsServer->config.port = static_cast<unsigned short>(ports.https);
    httpServer->config.threads = 2;
    httpsServer->config.threads = 2;

    log->Add(LogType::InfoHeading, "=== Web-Server Info ===");
    // Only needed for the call: LoadCertificate logs the fallback case itself.
    bool usedFallback = false;
    if (LoadCertificate(usedFallback))
        httpText += httpsText;
    else
        log->Add(LogType::Warning, MessageTable::Get(MsgHttpsUnsupported));
    log->AddEscaped(LogType::Info, httpText);
    log->Add(LogType::Message, std::string(MessageTable::Get(MsgWebAuthentication)) + authenticationText);

    // --- embedded resources: the customisation's logo and symbol reach the resources
    ConnectCompanyImages();
    // --- end of embedded resources
}

// After a regular Stop the web thread is already joined, so the middle block is skipped and only
// the repeated stops of the authentication and the readers, then the release of the servers,
// remain.
WebServer::~WebServer()
{
    // Logins still waiting end first, while the servers can still close their connections.
    authentication->Stop();
    // A start that was never stopped (a test): the servers end before their threads are
    // joined and before anything they reach goes.
    if (webThread.joinable())
    {
        stopping = true;
        httpsServer->Stop();
        httpServer->Stop();
        webThread.join();
    }
    // The servers go first: what they still finish may reach the authentication.
    fileReaders->Stop();
    httpsServer.reset();
    httpServer.reset();
}

// Works on a copy and leaves the settings as they are. Example without root rights: 80 and 443
// become 8080 and 8443. With root rights the low ports are kept.
WebServer::Ports WebServer::ApplyPortRules(Ports wanted, bool root, Log& log)
{
    Ports ports = wanted;
    if (!root && ports.http <= 1023)
    {
        log.AddFormatted(LogType::Error, MessageTable::Get(MsgPortNeedsRoot), ports.http);
        ports.http += 8000;
        log.AddFormatted(LogType::Warning, MessageTable::Get(MsgPortChanged), ports.http);
    }
    if (!root && ports.https <= 1023)
    {
        log.AddFormatted(LogType::Error, MessageTable::Get(MsgPortNeedsRoot), ports.https);
        ports.https += 8000;
    }
    // Compared only after raising, since that can create the clash: 80 and 8080 without root
    // rights give 8080 twice, and HTTPS moves to 8081.
    if (ports.http == ports.https)
        ports.https = ports.http + 1;
    return ports;
}

bool WebServer::LoadCertificate(bool& usedFallback)
{
    usedFallback = false;
    std::string certificatePath;
    std::string keyPath;
    {
        RecursiveMutexLock lock(settings->Mutex());
        certificatePath = settings->certificateFile.value;
        keyPath = settings->privateKeyFile.value;
    }
    // One path alone does not count as configured; then both come from the settings folder, so a
    // certificate is not combined with a key from another place.
    const bool configured = !certificatePath.empty() && !keyPath.empty();
    if (!configured)
    {
        certificatePath = settings->settingsFolder + "/certificate.crt";
        keyPath = settings->settingsFolder + "/certificate.key";
    }
    std::string certificate;
    std::string key;
    // Both files must exist. If one is missing the other is ignored too, and the whole fallback
    // pair is used, because a certificate works only with its own key.
    if (Helpers::FileExists(certificatePath) && Helpers::FileExists(keyPath))
    {
        certificate = Helpers::ReadTextFile(certificatePath);
        key = Helpers::ReadTextFile(keyPath);
    }
    else
    {
        const PemText fallbackCertificate = GetCertificatePem();
        const PemText fallbackKey = GetPrivateKeyPem();
        certificate.assign(fallbackCertificate.data ? fallbackCertificate.data : "", fallbackCertificate.size);
        key.assign(fallbackKey.data ? fallbackKey.data : "", fallbackKey.size);
        // A missing pair in the settings folder is no cause for a warning; only a pair the user
        // named and that is not there is reported.
        if (configured)
        {
            usedFallback = true;
            log->Add(LogType::Warning, MessageTable::Get(MsgDefaultCertificate));
        }
    }
    std::string error;
    return httpsServer->LoadCertificate(certificate, key, error);
}

// Can be called again while the servers run. Remembered logins are dropped first, so credentials
// accepted under earlier settings have to pass the check once more.
void WebServer::SetupAuthentication()
{
    bool on;
    {
        RecursiveMutexLock lock(settings->Mutex());
        on = settings->authentication.value;
    }
    // Whatever passed before is checked anew under the settings of now.
    authentication->Forget();
    if (!on)
    {
        // Without a wrapper the servers call the route handlers directly.
        httpServer->SetWrapper(nullptr);
        httpsServer->SetWrapper(nullptr);
        return;
    }
    // Both servers share this one wrapper. It holds a plain pointer to this object, which is sound
    // because the object owns both servers and releases them in its destructor.
    auto wrapper = std::make_shared<const Http::Wrapper>(
        [this](std::shared_ptr<Http::Response> response, std::shared_ptr<Http::Request> request,
               const Http::Handler& handler) { CheckBasicAuth(response, request, handler); });
    httpServer->SetWrapper(wrapper);
    httpsServer->SetWrapper(wrapper);
}

// Three ways through: no Authorization field is answered with 401 at once, a known field runs the
// handler on the calling thread, and any other goes to the checking thread. The callback for that
// last case holds its own references to response and request and a copy of the handler, since this
// method has returned long before it runs.
void WebServer::CheckBasicAuth(const ResponsePtr& response, const RequestPtr& request, const Http::Handler& handler)
{
    auto field = request->header.find("Authorization");
    if (field == request->header.end())
    {
        response->Write(401, {{"WWW-Authenticate", BasicAuthentication::Challenge}});
        return;
    }
    // The shortcut for repeated requests: a browser sends the same field with each of them, and
    // the costly hash is needed only until the field is known.
    if (authentication->IsKnown(field->second))
    {
        handler(response, request);
        return;
    }
    // The hash runs on the checking thread, in this client's turn; the connection waits
    // without holding a thread of the server.
    authentication->CheckLater(request->remoteAddress, field->second,
                               [response, request, handler](bool passed)
                               {
                                   if (passed)
                                       handler(response, request);
                                   else
                                       response->Write(401, {{"WWW-Authenticate", BasicAuthentication::Challenge}});
                               });
}

// Wraps a text function into a raw handler. The same function serves HTTP and HTTPS, which run on
// separate threads, so it has to cope with calls that overlap.
void WebServer::AddResource(const std::string& route, const std::string& method, FunctionHandler handler, int webHeader,
                            std::optional<std::uint64_t> maxBody)
{
    const Http::CaseInsensitiveMultimap& header = HeaderSet(webHeader);
    Http::Handler body = [handler = std::move(handler), &header](ResponsePtr response, RequestPtr request)
    { response->Write(200, handler(request->content), header); };
    AddResourcePair(route, method, body, body, maxBody);
}

void WebServer::AddResourceHeader(const std::string& route, const std::string& method, HeaderFunctionHandler handler)
{
    // The request's own map ignores case, but the map given to the handler does not. Names are
    // therefore lower-cased, and the handler must look up "authorization", not "Authorization".
    // Repeated fields are all kept, as the target is a multimap.
    Http::Handler body = [handler = std::move(handler)](ResponsePtr response, RequestPtr request)
    {
        std::unordered_multimap<std::string, std::string> header;
        for (const auto& [name, value] : request->header)
            header.emplace(Helpers::ToLower(name), value);
        response->Write(200, handler(header, request->content), HeaderJson);
    };
    AddResourcePair(route, method, body);
}

void WebServer::AddResourceForbidden(const std::string& route, const std::string& method, std::string_view text)
{
    // The lambda captures the view, not the characters, which is why the text has to outlive the
    // route; a string literal does.
    AddResourcePair(route, method, [text](ResponsePtr response, RequestPtr) { response->Write(403, text); });
}

void WebServer::AddResourcePair(const std::string& route, const std::string& method, Http::Handler httpHandler,
                                Http::Handler httpsHandler, std::optional<std::uint64_t> maxBody)
{
    // A refused route is logged and registration goes on, so one bad pattern does not keep the
    // program from starting. The HTTPS table is not tried once the HTTP table has refused, which
    // leaves one error line per route.
    if (!httpServer->Routes().Add(route, method, std::move(httpHandler), maxBody) ||
        !httpsServer->Routes().Add(route, method, std::move(httpsHandler), maxBody))
        log->AddFormatted(LogType::Error, "Invalid route '%s'!", route.c_str());
}

void WebServer::AddResourcePair(const std::string& route, const std::string& method, const Http::Handler& handler)
{
    AddResourcePair(route, method, handler, handler);
}

void WebServer::SendBytes(const ResponsePtr& response, const std::vector<std::uint8_t>& bytes,
                          const std::string& contentType)
{
    // The explicit copy is a temporary and so selects the moving overload below; passing `bytes`
    // itself would call this method again without end.
    SendBytes(response, std::vector<std::uint8_t>(bytes), contentType);
}

void WebServer::SendBytes(const ResponsePtr& response, std::vector<std::uint8_t>&& bytes,
                          const std::string& contentType)
{
    if (bytes.empty())
    {
        MutexLock lock(replyMutex);
        response->Write(404);
        return;
    }
    // The vector moves into shared ownership and the view points into it. Both travel together, so
    // the bytes stay valid until the reply is done with them, even after this method has returned.
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    response->WriteShared(
        200, Http::SharedBytes{owner, std::string_view(reinterpret_cast<const char*>(owner->data()), owner->size())},
        {{"Content-Type", contentType}, {"Cache-Control", "no-cache"}, {"X-Content-Type-Options", "nosniff"}});
}

// The order matters: devices exist before routes that use them, and routes and authentication are
// in place before the web thread can bring a server up.
void WebServer::Start()
{
    {
        MutexLock lock(stopMutex);
        if (started)
            return;
    }
    // The devices and services the pages rely on.
    WebServerPeers& peers = WebServerPeers::Get();
    peers.MakeDevices();
    {
        // Set only after the devices are made, and without holding the lock while they are. Until
        // then Stop finds nothing started and returns.
        MutexLock lock(stopMutex);
        started = true;
    }
    peers.OpenDevices();

    // Registered ahead of the pages, which follow on the web thread; a page using the same text
    // and method would replace the built-in handler.
    RegisterBuiltInRoutes();
    SetupAuthentication();
    {
        RecursiveMutexLock lock(settings->Mutex());
        if (!settings->authentication.value)
            log->Add(LogType::Warning, "Web authentication is off: whoever reaches the web ports can operate the "
                                       "device.");
    }

    struct sigaction action
    {
    };
    action.sa_handler = HandleStopSignal;
    sigemptyset(&action.sa_mask);
    // Lets system calls that can be resumed continue after the signal instead of failing with
    // EINTR. The handler wakes nobody; WaitForStop finds the stored number, even one that came
    // before it was called.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    peers.StartServices(*log);

    log->Add(LogType::Message, MessageTable::Get(MsgStartingWebService));

    // The servers come up on the web thread, once every page has registered its routes.
    webThread = std::thread(&WebServer::RunWebThread, this);
}

// Start of the server blocks for as long as it runs, so a true result means a regular end.
template <typename Server> void WebServer::RunServer(Server& server)
{
    std::string error;
    if (server.Start([this](unsigned short port) { OnServerStarted(port); }, error))
        return;
    if (stopping)
        return; // stopped before it could listen
    log->AddFormatted(LogType::Error, MessageTable::Get(MsgErrorStartingWebServer), error.c_str());
    // The other server may be running already. It is left alone here; the request wakes the main
    // thread, whose Stop ends both.
    RequestStop();
}

// The inner block sets the lifetime of the pages: they are made before the servers start and
// destroyed only after both have ended, because route handlers may still reach them until then.
void WebServer::RunWebThread()
{
    WebServerPeers& peers = WebServerPeers::Get();
    peers.MakeNetworkServices(*log);
    {
        // Every page registers its routes here, before either server accepts a request.
        PageList pages;
        pthread_setname_np(pthread_self(), "HTTP-Server");
        // Made before the servers run, so that its version query starts early.
        JupyterLab::Instance();
        PageHttpAccess::SetJupyterLabCheck([] { return JupyterLab::Instance().IsAvailable(); });
        peers.StartNetworkServices();

        // Needs a thread of its own, since the HTTP server occupies this one in the next step
        // until it is stopped.
        httpsThread = std::thread(&WebServer::RunHttpsThread, this);
        RunServer(*httpServer);
        // No handler of either server may run once the pages go.
        httpsThread.join();
        peers.StopNetworkServices();
    }
    // Comes after the block so that the pages are already gone when the network services end.
    peers.EndNetworkServices();
}

void WebServer::RunHttpsThread()
{
    pthread_setname_np(pthread_self(), "HTTPS-Server");
    RunServer(*httpsServer);
}

// Called from the threads of both servers, in either order. fetch_add returns the old count: the
// first call gets 0 + 1 = 1 and leaves, the second 1 + 1 = 2 and goes on. If one server fails to
// start, the count stays at 1 and grabbing does not begin.
void WebServer::OnServerStarted(unsigned short)
{
    // Only the call that brings the count to exactly two goes on.
    if (serversStarted.fetch_add(1) + 1 != 2)
        return;
    OnServersListening();
}

void WebServer::OnServersListening()
{
    // Root rights are kept exactly until the ports are bound; the camera never grabs
    // before that. A failed drop must not leave the program serving as root unnoticed.
    if (!RootHelper::Instance().DropPrivileges())
    {
        log->Add(LogType::Error, "Cannot drop root rights: the program stops.");
        RequestStop();
        return;
    }
    WebServerPeers::Get().StartGrabbing();
}

void WebServer::RequestStop()
{
    // The flag changes under the mutex, so a waiter cannot miss the wake-up between testing it and
    // going to sleep. This lock is also why the signal handler does not call this method.
    MutexLock lock(stopMutex);
    stopRequested = true;
    stopCondition.notify_all();
}

bool WebServer::IsStopRequested()
{
    MutexLock lock(stopMutex);
    return stopRequested;
}

// Sleeps in slices of 100 ms because neither a signal nor a key press notifies the condition. A
// stop request ends the sleep at once; the other two are noticed at the end of a slice.
void WebServer::WaitForStop()
{
    const bool checkKey = settings->checkEnterKey.value;
    UniqueLock lock(stopMutex);
    if (checkKey)
    {
        const char* prompt = MessageTable::Get(MsgPressEnter);
        std::cout << (prompt ? prompt : "") << std::endl;
    }
    for (;;)
    {
        // A fixed end time rather than a duration: a spurious wake-up continues the same slice and
        // does not lengthen it.
        auto sliceEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        while (!stopRequested && lock.WaitUntil(stopCondition, sliceEnd) != std::cv_status::timeout)
        {
        }
        // Reads and clears in one step, so a signal is reported once and one arriving just
        // afterwards is not lost.
        if (int signal = pendingSignal.exchange(0); signal != 0)
        {
            // RequestStop takes the same mutex, so it must be free here. The flag is then seen by
            // the test that follows, without another slice.
            lock.Unlock();
            log->AddFormatted(LogType::Error, MessageTable::Get(MsgSignalReceived), signal);
            RequestStop();
            lock.Lock();
        }
        if (stopRequested)
            return;
        // Returns without setting stopRequested, so IsStopRequested can still be false after a
        // stop by key.
        if (checkKey && IsKeyWaiting())
            return;
    }
}

// Clearing `started` under the lock makes a second call return at once. The devices stop while the
// servers still run; the servers follow, then the threads that used them.
void WebServer::Stop()
{
    {
        MutexLock lock(stopMutex);
        if (!started)
            return;
        started = false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log->Add(LogType::Message, MessageTable::Get(MsgStoppingWebService));
    WebServerPeers::Get().StopDevices();

    // Must be set before the servers are stopped: RunServer reads it to tell a server stopped
    // before it could listen from one that failed.
    stopping = true;
    // Logins still waiting end first, while the servers can still close their connections.
    authentication->Stop();
    httpsServer->Stop();
    httpServer->Stop();
    // Ending both servers lets the web thread join the HTTPS thread, release the pages and end the
    // network services; this join waits for all of that.
    if (webThread.joinable())
        webThread.join();
    fileReaders->Stop();
    // The pages are gone by now, so the handlers they registered are dropped too, once no server
    // thread can call them.
    httpServer->Routes().Clear();
    httpsServer->Routes().Clear();

    const auto& colors = ConsoleColors::Get();
    log->AddFormatted(LogType::Message, "%sOK%s", colors.green.c_str(), colors.reset.c_str());
}
