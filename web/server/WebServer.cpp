#include "web/server/WebServer.h"

#include "acquisition/Camera.h"
#include "acquisition/Dashcam.h"
#include "acquisition/Pelikor.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "core/ProcessWide.h"
#include "core/RootHelper.h"
#include "industrial/scada/ScadaServer.h"
#include "settings/Settings.h"
#include "web/server/Resource.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <signal.h>
#include <sys/select.h>
#include <thread>

const Http::CaseInsensitiveMultimap HeaderHtml{
    {"Content-Type", "text/html; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-cache"}};
const Http::CaseInsensitiveMultimap HeaderJson{{"Content-Type", "application/json; charset=utf-8"},
                                               {"X-Content-Type-Options", "nosniff"}};
const Http::CaseInsensitiveMultimap HeaderXml{{"Content-Type", "text/xml; charset=utf-8"},
                                              {"X-Content-Type-Options", "nosniff"}};
const std::string EmptyJsonObject = "{}";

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
static_assert(std::atomic<int>::is_always_lock_free);
} // namespace

void HandleStopSignal(int signal)
{
    pendingSignal.store(signal);
}

bool IsKeyWaiting()
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(0, &set);
    timeval zero{0, 0};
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

WebServer::WebServer()
    : log(&Log::Instance()), settings(&Settings::Instance()), httpServer(std::make_unique<HttpServer>()),
      httpsServer(std::make_unique<HttpsServer>())
{
    httpServer->config.threadName = "HTTP-Worker";
    httpsServer->config.threadName = "HTTPS-Worker";
    // --- embedded resources: the customisation's logo and symbol reach the resources
    ConnectCompanyImages();
    // --- end of embedded resources
}

void WebServer::AddResource(const std::string& route, const std::string& method, FunctionHandler handler, int webHeader)
{
    const Http::CaseInsensitiveMultimap& header = HeaderSet(webHeader);
    Http::Handler body = [handler = std::move(handler), &header](ResponsePtr response, RequestPtr request)
    { response->Write(200, handler(request->content), header); };
    AddResourcePair(route, method, body);
}

void WebServer::AddResourceHeader(const std::string& route, const std::string& method, HeaderFunctionHandler handler)
{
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
    AddResourcePair(route, method, [text](ResponsePtr response, RequestPtr) { response->Write(403, text); });
}

void WebServer::AddResourcePair(const std::string& route, const std::string& method, Http::Handler httpHandler,
                                Http::Handler httpsHandler)
{
    if (!httpServer->Routes().Add(route, method, std::move(httpHandler)) ||
        !httpsServer->Routes().Add(route, method, std::move(httpsHandler)))
        log->AddFormatted(LogType::Error, "Invalid route '%s'!", route.c_str());
}

void WebServer::AddResourcePair(const std::string& route, const std::string& method, const Http::Handler& handler)
{
    AddResourcePair(route, method, handler, handler);
}

void WebServer::SendBytes(const ResponsePtr& response, const std::vector<std::uint8_t>& bytes,
                          const std::string& contentType)
{
    if (bytes.empty())
    {
        MutexLock lock(replyMutex);
        response->Write(404);
        return;
    }
    response->Write(
        200, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
        {{"Content-Type", contentType}, {"Cache-Control", "no-cache"}, {"X-Content-Type-Options", "nosniff"}});
}

void WebServer::Start()
{
    {
        MutexLock lock(stopMutex);
        if (started)
            return;
    }
    // The devices and services the pages rely on.
    Camera& camera = Camera::Instance();
    Pelikor& pelikor = Pelikor::Instance();
    ScadaServer::Instance();
    Dashcam::Instance();
    {
        MutexLock lock(stopMutex);
        started = true;
    }
    pelikor.OpenDevices();
    pelikor.ConfigureLineTrigger(camera.GetImageHeight(), camera.IsLineScan());
    pelikor.StrobePrepare();

    struct sigaction action
    {
    };
    action.sa_handler = HandleStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    Dashcam::Instance().Init();

    log->Add(LogType::Message, MessageTable::Get(MsgStartingWebService));

    // The HTTP and HTTPS servers arrive with the web server's routes and pages. Until
    // then no port has to be bound first, so the devices start right away.
    OnServersListening();
}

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
    Camera::Instance().Start();
}

void WebServer::RequestStop()
{
    MutexLock lock(stopMutex);
    stopRequested = true;
    stopCondition.notify_all();
}

bool WebServer::IsStopRequested()
{
    MutexLock lock(stopMutex);
    return stopRequested;
}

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
        auto sliceEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        while (!stopRequested && lock.WaitUntil(stopCondition, sliceEnd) != std::cv_status::timeout)
        {
        }
        if (int signal = pendingSignal.exchange(0); signal != 0)
        {
            lock.Unlock();
            log->AddFormatted(LogType::Error, MessageTable::Get(MsgSignalReceived), signal);
            RequestStop();
            lock.Lock();
        }
        if (stopRequested)
            return;
        if (checkKey && IsKeyWaiting())
            return;
    }
}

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
    if (Camera::Exists())
    {
        Camera& camera = Camera::Instance();
        camera.WaitUntilReady();
        camera.Stop();
    }
    Dashcam::Instance().StopIfActive();
    const auto& colors = ConsoleColors::Get();
    log->AddFormatted(LogType::Message, "%sOK%s", colors.green.c_str(), colors.reset.c_str());
}
