// The web server's own service routes: certificate reload, the download slot and the PDF
// documentation of the settings folder.

#include "web/server/WebServer.h"

#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "core/SafeFile.h"
#include "settings/JsonWeb.h"
#include "settings/SafeName.h"
#include "settings/Settings.h"
#include "web/server/AdminRight.h"
#include "web/server/Certificate.h"
#include "web/server/DownloadPath.h"
#include "web/server/JupyterLab.h"

#include <openssl/crypto.h>

#include <chrono>

namespace
{
constexpr const char* SettingsCertificateName = "certificate.crt";
constexpr const char* SettingsPrivateKeyName = "certificate.key";

// Wipes the characters before dropping them: clear() alone would leave key text in the string's
// buffer.
void Cleanse(std::string& text)
{
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// Reads a PEM file of the settings folder; false when it is missing or no PEM text.
bool ReadPem(const std::string& path, std::string& text)
{
    std::string error;
    if (SafeFile::Read(path, text, error, Settings::TlsFileLimit) != SafeFile::ReadResult::Read ||
        text.find("-----BEGIN ") == std::string::npos)
    {
        // Whatever was read is wiped, so after false the caller holds an empty string.
        Cleanse(text);
        return false;
    }
    return true;
}
} // namespace

void WebServer::RegisterServiceRoutes()
{
    AddResourcePair("^/ReloadCertificate$", "POST",
                    [this](ResponsePtr response, RequestPtr request) { HandleReloadCertificate(response, request); });
    AddResource(
        "^/DownloadIsReady$", "POST", [this](const std::string& content) { return HandleDownloadIsReady(content); },
        WebHeaderJson);
    // Check and launch share one handler; the last argument tells whether JupyterLab may be
    // started.
    AddResourcePair("^/JupyterCheck$", "POST",
                    [this](ResponsePtr response, RequestPtr request) { HandleJupyter(response, request, false); });
    AddResourcePair("^/JupyterLaunch$", "POST",
                    [this](ResponsePtr response, RequestPtr request) { HandleJupyter(response, request, true); });
    AddResourcePair("^/JupyterStop$", "POST",
                    [this](ResponsePtr response, RequestPtr request) { HandleJupyterStop(response, request); });
    // Only four fixed names match, so the file name HandleDocPdf takes from the path is one of
    // them.
    AddResourcePair(R"(^/doc/(manual|rest-api|plugin-api|dashcam)\.pdf$)", "GET",
                    [this](ResponsePtr response, RequestPtr request) { HandleDocPdf(response, request); });
}

// Waits up to 100 ms for the download slot to become free and then sets it to `value`. With true
// the caller takes the slot and must give it back with ReleaseDownload; with false it only learns
// that the slot is free and leaves it so. Returns false, with nothing changed, when the slot stays
// taken.
bool WebServer::AcquireDownload(bool value)
{
    UniqueLock lock(downloadMutex);
    // A fixed end time, so that wake-ups which find the slot taken again do not lengthen the total
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (downloadBusy)
        if (lock.WaitUntil(downloadCondition, deadline) == std::cv_status::timeout)
        {
            // The slot may be released just as the time runs out, so the flag decides and not the
            // timeout.
            if (downloadBusy)
                return false;
            break;
        }
    downloadBusy = value;
    return true;
}

void WebServer::ReleaseDownload()
{
    MutexLock lock(downloadMutex);
    downloadBusy = false;
    // Wakes every waiter: one that only asks leaves the slot free, and with a single wake-up spent
    // on it another that wants the slot would sleep on.
    downloadCondition.notify_all();
}

std::string WebServer::HandleDownloadIsReady(const std::string&)
{
    JsonValue reply;
    // Only a test: a "ready" answer reserves nothing for the client.
    reply["ready"] = AcquireDownload(false);
    return reply.ToString();
}

void WebServer::HandleDocPdf(const ResponsePtr& response, const RequestPtr& request)
{
    const std::string name = request->pathMatch.empty() ? std::string() : Helpers::GetFileName(request->path);
    std::string file;
    if (!DownloadPath::JoinName(settings->settingsFolder, name, file))
        return SendNotFound(response);
    SendFile(response, file, "application/pdf");
}

// Stores which certificate pair is configured and loads a pair into the HTTPS server, trying up to
// three sources in turn. Each reply has status 200, a refusal included, so the client must read
// "result".
void WebServer::HandleReloadCertificate(const ResponsePtr& response, const RequestPtr& request)
{
    JsonValue reply;
    if (!HasAdministratorRight(*request))
    {
        reply["result"] = false;
        reply["Message"] = AdminRight::RefusedText;
        response->Write(200, reply.ToString(), HeaderJson);
        return;
    }
    const JsonWeb body(request->content, "/ReloadCertificate");
    const std::string certificateName = body.GetString("certificate");
    const std::string keyName = body.GetString("privateKey");
    // One name without the other counts as none: with only "certificate" given, both settings are
    // emptied and the search starts at the settings folder's own pair.
    const bool named = !certificateName.empty() && !keyName.empty();
    // Only plain names of files in the settings folder; anything else changes nothing.
    if (named && (!SafeName::IsPlainName(certificateName) || !SafeName::IsPlainName(keyName)))
    {
        log->Add(LogType::Warning, "ReloadCertificate: only file names of the settings folder are accepted");
        reply["result"] = false;
        response->Write(200, reply.ToString(), HeaderJson);
        return;
    }
    const std::string folder = settings->settingsFolder + "/";
    {
        // Both names change under one lock, so a reader that holds it never sees a new certificate
        // name beside an old key name. The files are read after this block has ended.
        RecursiveMutexLock lock(settings->Mutex());
        settings->certificateFile.value = named ? folder + certificateName : std::string();
        settings->privateKeyFile.value = named ? folder + keyName : std::string();
    }

    // The configured pair, else the settings folder's pair, else the device's own.
    std::string chain;
    std::string key;
    bool replaced = false;
    bool found = named && ReadPem(folder + certificateName, chain) && ReadPem(folder + keyName, key);
    if (!found)
    {
        // The certificate may have been read although the key failed; without this a pair could be
        // mixed from two sources.
        Cleanse(chain);
        Cleanse(key);
        found = ReadPem(folder + SettingsCertificateName, chain) && ReadPem(folder + SettingsPrivateKeyName, key);
        if (!found)
        {
            // The device's own pair, made at its first start.
            Cleanse(chain);
            Cleanse(key);
            const PemText certificate = GetCertificatePem();
            const PemText privateKey = GetPrivateKeyPem();
            chain.assign(certificate.data ? certificate.data : "", certificate.size);
            key.assign(privateKey.data ? privateKey.data : "", privateKey.size);
            found = !chain.empty() && !key.empty();
        }
        // Set only when the client named a pair and another took its place; without names the
        // fallback is the expected result and brings no message.
        replaced = named && found;
    }
    std::string error;
    // The server swaps in a new context only when certificate and key load and match.
    const bool loaded = found && GetHttpsServer().LoadCertificate(chain, key, error);
    // Wiped whether loading succeeded or not, so the private key does not linger in these strings.
    Cleanse(chain);
    Cleanse(key);
    reply["result"] = loaded;
    if (loaded && replaced)
    {
        reply["Message"] = MessageTable::GetString(MsgDefaultCertificate);
        log->Add(LogType::Warning, MessageTable::Get(MsgDefaultCertificate));
    }
    response->Write(200, reply.ToString(), HeaderJson);
}

// The setting can open JupyterLab to everyone; otherwise the administrator right decides. The
// inner block releases this lock before that right is checked.
bool WebServer::MayStartJupyterLab(const Http::Request& request)
{
    {
        RecursiveMutexLock lock(settings->Mutex());
        if (settings->allowStartOfJupyterLab.value)
            return true;
    }
    return HasAdministratorRight(request);
}

// Starts JupyterLab only when the route asks for it and the client may. A client without the right
// still gets the status, but with the access token blanked.
void WebServer::HandleJupyter(const ResponsePtr& response, const RequestPtr& request, bool launch)
{
    const bool may = MayStartJupyterLab(*request);
    JsonValue status = JupyterLab::Instance().GetStatusJson(launch && may, request->IsHttps());
    if (!may)
        status["token"] = "";
    response->Write(200, status.ToCompactString(), HeaderJson);
}

// Stopping needs the same right as starting.
void WebServer::HandleJupyterStop(const ResponsePtr& response, const RequestPtr& request)
{
    JsonValue reply;
    if (MayStartJupyterLab(*request))
        reply = JupyterLab::Instance().StopJson();
    else
    {
        reply["result"] = false;
        // Lower-case "message" here, but "Message" in the certificate reply; JSON keys are
        // case-sensitive, so a client must use each as it stands.
        reply["message"] = AdminRight::RefusedText;
    }
    response->Write(200, reply.ToString(), HeaderJson);
}
