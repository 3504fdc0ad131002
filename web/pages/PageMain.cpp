/*
 * Answers the main page's POST requests with JSON built from the settings, the page's own value
 * store and the state of camera, recorder and GigE server. Ordinary handlers run directly in the
 * route's callback, while the two that check a password are handed to the server's deferred work
 * and take checkLock there. The page first asks for GetInitial or GetInitValues; the latter also
 * consumes one-time flags left by earlier requests, so reading it changes state. Here the settings
 * lock and valueLock are taken one after the other and not nested, an order to keep when adding a
 * handler.
 */
#include "web/pages/PageMain.h"

#include "acquisition/Camera.h"
#include "acquisition/Dashcam.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "industrial/gigevision/GigEVisionServer.h"
#include "plugins/Processing.h"
#include "settings/Settings.h"
#include "web/api/RequestBody.h"
#include "web/server/AdminRight.h"
#include "web/server/http/Request.h"
#include "web/server/http/Response.h"

#include <optional>

namespace
{
// The status is 200 even for a refused or unreadable request; the browser learns of a refusal from
// the JSON body, for example from "valid".
void SendJson(const ResponsePtr& response, const std::string& text)
{
    response->Write(200, text, HeaderJson);
}

// Builds {"valid":true} or {"valid":false}, the common answer of the password handlers and also
// the refusal sent when too many checks wait.
std::string ValidReply(bool valid)
{
    JsonValue reply;
    reply["valid"] = valid;
    return reply.ToString();
}
} // namespace

PageMain::PageMain()
{
    // The callback keeps a bare pointer to this page, so the page has to outlive the routes it
    // registers.
    const auto route = [this](const char* expression, void (PageMain::*handler)(const ResponsePtr&, const RequestPtr&))
    {
        AddResourcePair(expression, "POST",
                        [this, handler](const ResponsePtr& response, const RequestPtr& request)
                        { (this->*handler)(response, request); });
    };
    route("^/GetInitial$", &PageMain::HandleGetInitial);
    route("^/GetInitValues$", &PageMain::HandleGetInitValues);
    route("^/GetValue$", &PageMain::HandleGetValue);
    route("^/SetValue$", &PageMain::HandleSetValue);
    // The refusal is built once here and copied into the route, so that turning a request away
    // needs neither the handler nor a password check.
    AddPasswordRoute("^/SetAdmin$", &PageMain::HandleSetAdmin, ValidReply(false));
    AddPasswordRoute("^/ChangePassword$", &PageMain::HandleChangePassword, ValidReply(false));
    route("^/Unload$", &PageMain::HandleUnload);
    route("^/GetAdmin$", &PageMain::HandleGetAdmin);
    route("^/SetTheme$", &PageMain::HandleSetTheme);
    route("^/GetGigEInfo$", &PageMain::HandleGetGigEInfo);
    route("^/LoadMain$", &PageMain::HandleLoadMain);
    RegisterLogRoutes();
}

// Registers one handler twice, once for each server, because the work must be deferred on the
// server that took the request. The generic lambda is called with the HTTP and the HTTPS server in
// turn and returns a callback bound to that one.
void PageMain::AddPasswordRoute(const char* expression,
                                void (PageMain::*handler)(const ResponsePtr&, const RequestPtr&),
                                const std::string& refusal)
{
    // A hash takes long: it runs on a thread of the server's deferred work, which the
    // server's stop joins, so that the I/O threads go on serving everybody else.
    const auto deferred = [this, handler, refusal](auto& server)
    {
        return [this, handler, refusal, &server](const ResponsePtr& response, const RequestPtr& request)
        {
            // fetch_add returns the count before this request, so with 64 checks pending the next
            // one reads 64 and is refused, while a request reading 63 still gets in. Counting
            // first and testing afterwards keeps two simultaneous requests from both taking the
            // last place.
            if (waitingChecks.fetch_add(1) >= MaxWaitingChecks)
            {
                // A refused request gives its place back, otherwise refusals alone would keep the
                // counter at its limit.
                waitingChecks.fetch_sub(1);
                return SendJson(response, refusal);
            }
            // Response and request are captured by value, since the callback has returned by the
            // time the deferred work runs.
            server.Defer(
                [this, handler, response, request]
                {
                    (this->*handler)(response, request);
                    // The place is released only after the handler is done, so the count covers
                    // the check that is running as well as those waiting for checkLock.
                    waitingChecks.fetch_sub(1);
                });
        };
    };
    AddResourcePair(expression, "POST", deferred(webServer->GetHttpServer()), deferred(webServer->GetHttpsServer()));
}

// Asks the failure record first and returns false within the pause without touching the password
// or recording a further failure. An actual check then either clears or extends the client's
// record. The caller holds checkLock, which also keeps the record consistent, as it has no lock of
// its own here.
bool PageMain::CheckFor(const std::string& client, Settings::PasswordKind kind, const std::string& password)
{
    const auto now = ClientFailures::Clock::now();
    if (!failures.MayCheck(client, now))
        return false;
    const bool valid = settings->CheckPassword(kind, password);
    if (valid)
        failures.Passed(client);
    else
        failures.Failed(client, ClientFailures::Clock::now());
    return valid;
}

// Reads and clears the flag under one lock, so that one LoadMain is used up by a single caller
// even if two pages load at once.
bool PageMain::TakeMainLoaded()
{
    MutexLock lock(valueLock);
    const bool loaded = mainLoaded;
    mainLoaded = false;
    return loaded;
}

void PageMain::HandleGetInitial(const ResponsePtr& response, const RequestPtr& request)
{
    // The right and the recorder state are fetched before the settings lock is taken, which keeps
    // these calls out of the locked section.
    const bool admin = HasAdministratorRight(*request);
    const bool kvr = Dashcam::Instance().IsLibraryLoaded();
    JsonValue reply;
    {
        RecursiveMutexLock lock(settings->Mutex());
        reply["authentication"] = settings->authentication.value;
        reply["language"] = settings->GetLanguageCode();
        reply["isDark"] = settings->darkTheme.value;
        reply["isAdmin"] = admin;
        reply["isGlossy"] = settings->glossy.value;
        reply["isGigEGrabber"] = settings->camera.grabberType.Value() == SettingsCamera::GigEVision;
        reply["gigEIPAddress"] = settings->camera.gigEIPAddress.value;
        reply["isScada"] = settings->calledFromScada.value;
        reply["isRemote"] = settings->CalledFromRemote.value;
        reply["isKVR"] = kvr;
        reply["systemName"] = settings->systemName.value;
        reply["procedureName"] = settings->processing[0].procedureName.value;
        // The key "scadaFormat" is present only when the program was called from SCADA; the
        // browser must not expect it otherwise.
        if (settings->calledFromScada.value)
            reply["scadaFormat"] = settings->scadaFormatName.value;
        const SettingsCustomize& custom = settings->customize;
        Json::Value& customReply = reply["custom"];
        customReply["enabled"] = custom.active.value;
        if (custom.active.value)
        {
            customReply["theme"] = custom.themes;
            customReply["fontFamily"] = custom.fontFamily.value;
            // Optional fonts are sent only if set, so an empty setting shows up as a missing key
            // and not as an empty string.
            const std::pair<const char*, const std::string*> optional[] = {
                {"fontFamilyMono", &custom.fontFamilyMono.value},
                {"fontUrl", &custom.fontUrl.value},
                {"fontUrlBold", &custom.fontUrlBold.value},
                {"fontUrlMono", &custom.fontUrlMono.value},
            };
            for (const auto& [key, value] : optional)
                if (!value->empty())
                    customReply[key] = *value;
            customReply["copyright"] = custom.footerText.value;
        }
    }
    reply["checkHeartbeat"] = true;
    SendJson(response, reply.ToString());
}

void PageMain::HandleGetInitValues(const ResponsePtr& response, const RequestPtr& request)
{
    // The start mode is copied out first because it may be replaced for this one reply; the
    // setting itself stays as it is.
    int startMode = 0;
    int activeStep = 0;
    {
        RecursiveMutexLock lock(settings->Mutex());
        startMode = settings->appStart.Value();
        activeStep = settings->activeWebInterface.Value();
    }
    // A page opened through LoadMain starts directly although the interface is closed.
    if (startMode == Settings::StartClosed && TakeMainLoaded())
        startMode = Settings::StartDirect;
    // The page is loaded: a later Unload is a closed window.
    SetMainPageServed(false);

    // These values come from other objects and from valueLock, so they are gathered between the
    // two settings locks and not inside one.
    const bool admin = HasAdministratorRight(*request);
    const bool hasWebInterface = Processing::Instance().HasWebInterface(activeStep);
    const bool gigEConnected = GigEVisionServer::Instance().IsConnected();
    const int logErrors = ErrorsSinceReset();

    JsonValue reply;
    {
        RecursiveMutexLock lock(settings->Mutex());
        // Read and reset in one locked step, so the not-found notice reaches one page load and is
        // not repeated by the next.
        const bool notFound = settings->notFound.value;
        settings->notFound.value = false;
        reply["navigation"]["mini"] = settings->navigationMini.value;
        reply["navigation"]["right"] = settings->navigationRight.value;
        reply["authentication"] = settings->authentication.value;
        reply["admin"] = admin;
        reply["watermark"] = settings->watermark.value;
        reply["systemName"] = settings->systemName.value;
        reply["webInterfaceOpen"] = settings->webInterfaceOpen.value;
        reply["hasWebInterface"] = hasWebInterface;
        reply["ioProcedureName"] = settings->io.procedureName.value;
        reply["useCommunication"] = settings->io.useCommunication.value;
        reply["scaleFactor"] = static_cast<double>(settings->scaleFactor.Value());
        reply["isDark"] = settings->darkTheme.value;
        reply["isGlossy"] = settings->glossy.value;
        reply["gigEConnected"] = gigEConnected;
        reply["notFound"] = notFound;
        reply["startMode"] = startMode;
        reply["logErrors"] = logErrors;
        reply["documentation"] = settings->customize.showDocumentation.value;
        reply["kvr"] = settings->kvr.recorderState;
        reply["isNeuvo"] = false;
        // One entry for each processing step in the order of the settings, so the position in the
        // array is the step's index.
        for (const SettingsProcessing& step : settings->processing)
        {
            Json::Value entry;
            entry["name"] = step.procedureName.value;
            entry["enabled"] = step.active;
            reply["procedureName"].append(entry);
        }
    }
    SendJson(response, reply.ToString());
}

// Without a usable key the reply is an empty JSON value. An unknown key reads as 0, the same as a
// stored 0, and the lookup does not create an entry for it.
void PageMain::HandleGetValue(const ResponsePtr& response, const RequestPtr& request)
{
    const RequestBody body(request->content, "/GetValue");
    const std::optional<std::string> key = body.Text("Key");
    if (!key || key->empty())
        return SendJson(response, JsonValue().ToString());
    JsonValue reply;
    {
        MutexLock lock(valueLock);
        const auto found = values.find(*key);
        // The value is returned under the name "Key": after SetValue with Key "a" and Value 5,
        // asking for "a" gives {"Key":5}.
        reply["Key"] = found == values.end() ? 0 : found->second;
    }
    SendJson(response, reply.ToString());
}

void PageMain::HandleSetValue(const ResponsePtr& response, const RequestPtr& request)
{
    const RequestBody body(request->content, "/SetValue");
    const std::optional<std::string> key = body.Text("Key");
    const std::optional<int32_t> value = body.Integer<int32_t>("Value");
    // A key or value that cannot be read stores nothing.
    if (key && !key->empty() && value)
    {
        MutexLock lock(valueLock);
        values[*key] = *value;
    }
    SendJson(response, EmptyJsonObject);
}

// Checks a password and, for an administrator login, issues the right as a cookie. With "noAdmin"
// it is a pure check: the answer is sent before any right is revoked, issued or logged. A missing
// or unreadable field is refused before the check, so it does not count as a failed attempt.
void PageMain::HandleSetAdmin(const ResponsePtr& response, const RequestPtr& request)
{
    const RequestBody body(request->content, "/SetAdmin");
    const std::optional<std::string> password = body.Text("password");
    const std::optional<int> mode = body.Integer<int>("mode");
    const std::optional<bool> noAdmin = body.Bool("noAdmin");
    // Failures are counted by remote address, so requests arriving from the same address share one
    // pause.
    const std::string client = request->remoteAddress;
    if (!password || !mode || !noAdmin)
        return SendJson(response, ValidReply(false));

    // Mode 2 checks the web login's password; it never gives the administrator right.
    // Within the pause after a failed check the login fails unchecked.
    const bool webCheck = *mode == 2;
    bool valid = false;
    {
        // The lock covers only the check; issuing or revoking the right and sending the reply
        // happen after it is released.
        MutexLock lock(checkLock);
        valid = CheckFor(client, webCheck ? Settings::PasswordKind::Web : Settings::PasswordKind::Admin, *password);
    }
    if (*noAdmin)
        return SendJson(response, ValidReply(valid));

    AdminRight& right = AdminRight::Instance();
    if (!valid)
    {
        // A failed login ends the asking client's own right only.
        const std::string token = AdminRight::TokenOf(*request);
        if (!token.empty())
            right.Revoke(token);
    }
    // A correct web password is logged as "Normal" and answered with valid true, but without a
    // cookie.
    const bool administrator = valid && !webCheck;
    log->AddFormatted(LogType::Message, MessageTable::Get(MsgUserLevel), administrator ? "Administrator" : "Normal");
    if (!administrator)
        return SendJson(response, ValidReply(valid));

    const std::string token = right.Issue();
    // No token means no right could be issued, so the login is reported as failed although the
    // password was correct.
    if (token.empty())
        return SendJson(response, ValidReply(false));
    // The shared header is copied before the cookie is added, so that this client's token does not
    // end up in other replies.
    Http::CaseInsensitiveMultimap header = HeaderJson;
    header.emplace("Set-Cookie", AdminRight::CookieFor(*request, token));
    response->Write(200, ValidReply(true), header);
}

// Needs both the administrator right and the current password. The new password is compared with
// its repetition before the check, so a typing slip there costs no failed attempt.
void PageMain::HandleChangePassword(const ResponsePtr& response, const RequestPtr& request)
{
    if (!HasAdministratorRight(*request))
        return SendJson(response, ValidReply(false));
    const RequestBody body(request->content, "/ChangePassword");
    const std::optional<std::string> password = body.Text("password");
    const std::optional<std::string> passwordNew = body.Text("passwordNew");
    const std::optional<std::string> passwordRepeat = body.Text("passwordRepeat");
    const std::string client = request->remoteAddress;
    // An empty administrator password is refused: it would open the right to anyone.
    if (!password || !passwordNew || !passwordRepeat || passwordNew->empty() || *passwordNew != *passwordRepeat)
        return SendJson(response, ValidReply(false));
    bool valid = false;
    {
        MutexLock lock(checkLock);
        // The new password is set only if the check passed, and under the same checkLock, so no
        // other check falls between the two. A failure to store it is answered with valid false as
        // well.
        valid = CheckFor(client, Settings::PasswordKind::Admin, *password) &&
                settings->SetPassword(Settings::PasswordKind::Admin, *passwordNew);
    }
    SendJson(response, ValidReply(valid));
}

// Tells a reload from a closed window by the served flag: GetInitValues clears it once a page has
// loaded, so finding it set means the page was delivered again since. Only a closed window
// switches off video writing and the live image and restarts the camera.
void PageMain::HandleUnload(const ResponsePtr& response, const RequestPtr&)
{
    if (webServer->IsMainPageServed())
    {
        // The main page was served again: a reload.
        SetMainPageServed(false);
    }
    else
    {
        bool wasOpen = false;
        {
            RecursiveMutexLock lock(settings->Mutex());
            // The old state is kept so that a second unload notice neither logs the closing nor
            // starts the camera again.
            wasOpen = settings->webInterfaceOpen.value;
            settings->camera.writeVideo.value = false;
            settings->camera.showImage.value = false;
            settings->webInterfaceOpen.value = false;
        }
        // Logging and starting the camera wait until the settings lock is released.
        if (wasOpen)
        {
            log->Add(LogType::Message, MessageTable::Get(MsgBrowserClosed));
            // The browser that had stopped grabbing is gone.
            Camera::Instance().Start();
        }
    }
    {
        MutexLock lock(valueLock);
        // The entry is reset on a reload too, so the page that loads next finds 0 there.
        values[Settings::ProductName] = 0;
    }
    SendJson(response, EmptyJsonObject);
}

void PageMain::HandleGetAdmin(const ResponsePtr& response, const RequestPtr& request)
{
    JsonValue reply;
    reply["isAdmin"] = HasAdministratorRight(*request);
    SendJson(response, reply.ToString());
}

// An unreadable or missing "isDark" leaves the theme as it is; the reply is the same in both
// cases.
void PageMain::HandleSetTheme(const ResponsePtr& response, const RequestPtr& request)
{
    const RequestBody body(request->content, "/SetTheme");
    if (const std::optional<bool> dark = body.Bool("isDark"))
    {
        RecursiveMutexLock lock(settings->Mutex());
        settings->darkTheme.value = *dark;
    }
    SendJson(response, EmptyJsonObject);
}

void PageMain::HandleGetGigEInfo(const ResponsePtr& response, const RequestPtr&)
{
    JsonValue reply;
    {
        RecursiveMutexLock lock(settings->Mutex());
        reply["isGigEGrabber"] = settings->camera.grabberType.Value() == SettingsCamera::GigEVision;
        reply["gigEIPAddress"] = settings->camera.gigEIPAddress.value;
    }
    SendJson(response, reply.ToString());
}

// Only leaves a note: the next GetInitValues in the closed start mode takes it and reports a
// direct start. Repeated calls before that count as one.
void PageMain::HandleLoadMain(const ResponsePtr& response, const RequestPtr&)
{
    {
        MutexLock lock(valueLock);
        mainLoaded = true;
    }
    SendJson(response, EmptyJsonObject);
}
