/*
 * Answers the exit dialog: an exit request is read, checked for its right, stored as the exit mode
 * and then carried out on the camera and the web server. Closing the web interface leaves the
 * server running, while the other modes stop the camera and ask the server to stop. Settings are
 * read and written in short blocks under their mutex, and the camera and server calls are made
 * outside these blocks. The other routes only report state.
 */
#include "web/pages/PageExit.h"

#include "acquisition/Camera.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "industrial/gigevision/GigEVisionServer.h"
#include "settings/JsonWeb.h"
#include "settings/Settings.h"
#include "web/api/RequestInteger.h"
#include "web/server/AdminRight.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>

namespace
{
// Atomic, because SetRootCheck may swap the function while server threads call it.
std::atomic<bool (*)()> rootCheck{&Helpers::IsRoot};

struct ModeFace
{
    const char* icon;
    bool loading;
};

// A mode without a case of its own, such as Helpers::ExitModeQuit, gets the default face.
ModeFace FaceOf(int mode)
{
    switch (mode)
    {
    case Helpers::ExitModeReboot:
        return {"sync", true};
    case Helpers::ExitModeShutdown:
        return {"power", false};
    case Helpers::ExitModeRestart:
        return {"replay", true};
    case Helpers::ExitModeWebClosed:
        return {"desktop_access_disabled", false};
    case Helpers::ExitModeUpdate:
        return {"change_circle", true};
    default:
        return {"hotel", false};
    }
}

void SendJson(const ResponsePtr& response, const std::string& text)
{
    response->Write(200, text, HeaderJson);
}

std::string Refusal(const char* message)
{
    JsonValue reply;
    reply["result"] = false;
    reply["message"] = message;
    return reply.ToString();
}
} // namespace

// A null pointer restores Helpers::IsRoot, so the stored pointer can be called without a test.
void PageExit::SetRootCheck(bool (*check)())
{
    rootCheck.store(check ? check : &Helpers::IsRoot);
}

PageExit::PageExit()
{
    AddResourcePair("^/Exit$", "POST",
                    [this](ResponsePtr response, RequestPtr request) { HandleExit(response, request); });
    AddResource(
        "^/GetGigEState$", "POST", [this](const std::string& content) { return GetGigEState(content); }, WebHeaderJson);
    AddResourcePair("^/GetExit$", "POST",
                    [this](ResponsePtr response, RequestPtr request) { HandleGetExit(response, request); });
    AddResourcePair("^/Heartbeat$", "POST",
                    [this](ResponsePtr response, RequestPtr request) { HandleHeartbeat(response, request); });
}

// The setting is copied and its lock released before the root and right checks run. An unknown
// mode is refused, so a new mode needs a case here.
bool PageExit::IsModeAllowed(int mode, const Http::Request& request)
{
    bool allowExit = false;
    {
        RecursiveMutexLock lock(settings->Mutex());
        allowExit = settings->allowExit.value;
    }
    switch (mode)
    {
    case Helpers::ExitModeWebClosed:
        return true;
    case Helpers::ExitModeQuit:
    case Helpers::ExitModeRestart:
        return allowExit || HasAdministratorRight(request);
    case Helpers::ExitModeReboot:
    case Helpers::ExitModeShutdown:
        // The administrator right does not replace root: an administrator is refused too when the
        // root check fails.
        return rootCheck.load()() && (allowExit || HasAdministratorRight(request));
    case Helpers::ExitModeUpdate:
        return Helpers::GetUpdateMode() != 0;
    default:
        return false;
    }
}

// Nothing changes before both refusals are passed. After that the order is: store the mode,
// collect the reply, act on the camera, send the reply, stop the server.
void PageExit::HandleExit(const ResponsePtr& response, const RequestPtr& request)
{
    // Only an object with a whole-number mode that fits an int: a body that does not parse,
    // is no object or has no mode runs nothing.
    const JsonWeb body(request->content, "/Exit");
    static constexpr std::string_view ModeKey = "mode";
    const Json::Value* given =
        body.Has(ModeKey.data()) ? body.find(ModeKey.data(), ModeKey.data() + ModeKey.size()) : nullptr;
    // 3 and 3.0 pass, 3.5 does not; without this test FromJson would truncate 3.5 to 3 and that
    // mode would run.
    const bool whole = given && (given->isIntegral() || (given->isDouble() && std::isfinite(given->asDouble()) &&
                                                         std::trunc(given->asDouble()) == given->asDouble()));
    const std::optional<int> read = whole ? RequestInteger::FromJsonAs<int>(*given) : std::nullopt;
    // FromJson reads true as 1, so a boolean is turned away here. A value in read implies that
    // given is not null.
    if (!read || given->isBool())
    {
        log->AddFormatted(LogType::Warning, "Exit request without a valid mode refused for %s",
                          request->remoteAddress.c_str());
        return SendJson(response, Refusal(InvalidModeText));
    }
    const int mode = *read;
    if (!IsModeAllowed(mode, *request))
    {
        log->AddFormatted(LogType::Warning, "Exit mode %d refused for %s", mode, request->remoteAddress.c_str());
        return SendJson(response, Refusal(RefusedText));
    }

    const ModeFace face = FaceOf(mode);
    Helpers::SetExitMode(mode);
    JsonValue reply;
    bool gigE = false;
    bool allowStartStop = false;
    {
        // One lock for all of them, so that the reply and the two copies used further down show
        // the same state.
        RecursiveMutexLock lock(settings->Mutex());
        gigE = settings->camera.gigEVisionServer.value;
        allowStartStop = settings->camera.gigEAllowStartStop.value;
        reply["mode"] = mode;
        reply["icon"] = face.icon;
        reply["loading"] = face.loading;
        reply["isGige"] = gigE;
        reply["isKvr"] = settings->kvr.enabled.value;
    }

    Camera& camera = Camera::Instance();
    if (mode == Helpers::ExitModeWebClosed)
    {
        {
            RecursiveMutexLock lock(settings->Mutex());
            settings->camera.writeVideo.value = false;
            settings->camera.showImage.value = false;
            settings->webInterfaceOpen.value = false;
        }
        log->Add(LogType::Message, MessageTable::Get(MsgWebInterfaceClosed));
        // Without the administrator right, closing also sets processing and communication to on
        // where they are enabled, through the change history.
        if (!HasAdministratorRight(*request))
        {
            RecursiveMutexLock lock(settings->Mutex());
            if (settings->IsProcessingEnabled())
                settings->changeHistory.SetBool(settings->useProcessing, true);
            if (settings->io.enabled.value)
                settings->changeHistory.SetBool(settings->io.useCommunication, true);
        }
        // The camera is left as it is when the GigE Vision server is on and start and stop are
        // allowed to it.
        if (!(gigE && allowStartStop))
            camera.Start();
    }
    else
        camera.Stop();

    // Sent before the stop is requested, so that the answer goes out ahead of the server's end.
    SendJson(response, reply.ToString());
    if (mode != Helpers::ExitModeWebClosed)
        webServer->RequestStop();
}

std::string PageExit::GetGigEState(const std::string&)
{
    const uint32_t high = Helpers::GetMacAddressHigh();
    const uint32_t low = Helpers::GetMacAddressLow();
    // Room for 17 characters and the terminator. The high word gives the first two bytes: 0xa1b2
    // and 0xc3d4e5f6 print as a1:b2:c3:d4:e5:f6.
    char mac[18];
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", (high >> 8) & 0xff, high & 0xff, (low >> 24) & 0xff,
                  (low >> 16) & 0xff, (low >> 8) & 0xff, low & 0xff);
    GigEVisionServer& gigE = GigEVisionServer::Instance();
    JsonValue reply;
    reply["gige"]["mac"] = mac;
    // Asked once, so that the flag and the choice of address agree within one reply.
    const bool connected = gigE.IsConnected();
    reply["gige"]["connected"] = connected;
    reply["gige"]["ip"] = connected ? gigE.GetClientAddress() : std::string();
    RecursiveMutexLock lock(settings->Mutex());
    reply["kvrState"] = settings->kvr.recorderState;
    return reply.ToString();
}

void PageExit::HandleGetExit(const ResponsePtr& response, const RequestPtr&)
{
    JsonValue reply;
    {
        RecursiveMutexLock lock(settings->Mutex());
        reply["allowExit"] = settings->allowExit.value;
    }
    reply["isRoot"] = rootCheck.load()();
    SendJson(response, reply.ToString());
}

// Takes no settings lock, so a poll does not wait for a thread that holds it.
void PageExit::HandleHeartbeat(const ResponsePtr& response, const RequestPtr&)
{
    SendJson(response, EmptyJsonObject);
}
