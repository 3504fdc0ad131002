/*
 * Lists, checks, uploads, overwrites and deletes the Python scripts of the folder named in the
 * settings. The constructor wraps each handler so that its returned JSON text goes out with status
 * 200; a refusal by a handler therefore shows in the reply's fields. An upload onto an existing
 * file is only kept in the pending store, and a following RtccOverwrite of the same client writes
 * it. Listing, uploading and deleting end by reading the folder again, so their replies show its
 * state after the action.
 */
#include "web/pages/PageSetupRtcc.h"

#include "web/pages/PageUpload.h"

#include "acquisition/Pelikor.h"
#include "core/AtomicFile.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "plugins/Communication.h"
#include "settings/JsonValue.h"
#include "settings/Settings.h"
#include "web/api/RequestBody.h"
#include "web/server/AdminRoute.h"
#include "web/server/RequestName.h"
#include "web/server/http/Request.h"
#include "web/server/http/Response.h"

#include <filesystem>
#include <functional>

namespace
{
constexpr const char* ScriptExtension = ".py";

// The script name of a request: a plain name whose file would lie in the RTCC folder.
bool IsScriptName(const std::string& name)
{
    // Two dots anywhere refuse the name, so "a..b" fails like "../x". A zero byte is refused
    // because system calls would end the path there.
    return !name.empty() && name.find("..") == std::string::npos && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}
} // namespace

PageSetupRtcc::PageSetupRtcc()
{
    const auto route = [this](const char* expression, std::string (PageSetupRtcc::*handler)(const Http::Request&),
                              bool administrator, std::uint64_t maxBody)
    {
        // The handler captures this page, so the page has to outlive the routes registered here.
        Http::Handler raw = [this, handler](const ResponsePtr& response, const RequestPtr& request)
        { response->Write(200, (this->*handler)(*request), HeaderJson); };
        // The guard is put on before registration, so both handlers given to the pair carry it.
        if (administrator)
            raw = AdminRoute::Guard(std::move(raw));
        webServer->AddResourcePair(expression, "POST", raw, raw, maxBody);
    };
    const std::uint64_t small = Http::ServerConfig::DefaultMaxBody;
    route("^/RtccGet$", &PageSetupRtcc::RtccGet, false, small);
    route("^/RtccDeleteFile$", &PageSetupRtcc::RtccDeleteFile, true, small);
    route("^/RtccGetInfo$", &PageSetupRtcc::RtccGetInfo, true, small);
    // A script arrives as the request's body, so this route alone gets a larger limit: 64 << 20 is
    // 67108864 bytes.
    route("^/RtccUpload$", &PageSetupRtcc::RtccUpload, true, 64ull << 20);
    route("^/RtccOverwrite$", &PageSetupRtcc::RtccOverwrite, true, small);
}

std::string PageSetupRtcc::RtccFolder()
{
    // The path is copied under the settings lock, so callers work on their copy without holding
    // it.
    RecursiveMutexLock lock(settings->Mutex());
    return settings->directoryRtcc.value;
}

void PageSetupRtcc::AddScriptList(const std::string& selected, JsonValue& reply)
{
    const std::string folder = RtccFolder();
    std::vector<std::string> names;
    Helpers::ListFiles(folder, names);
    Json::Value& files = reply["files"];
    files = Json::nullValue;
    // Ids count scripts only: with a.txt, b.py and c.py, b gets 0 and c gets 1. They hold for this
    // one reply and shift when scripts come or go.
    int id = 0;
    int selectedId = -1;
    for (const std::string& name : names)
    {
        if (Helpers::GetExtension(name) != ScriptExtension)
            continue;
        const std::string stem = Helpers::GetStem(name);
        Json::Value entry;
        entry["id"] = id;
        entry["name"] = stem;
        // The icon is looked up as a file in the folder but sent as a URL; a script without a PNG
        // of the same stem gets the default icon.
        entry["image"] = Helpers::FileExists(folder + "/" + stem + ".png") ? "/image/rtcc/" + stem + ".png"
                                                                           : std::string(DefaultIcon);
        files.append(entry);
        if (stem == selected)
            selectedId = id;
        ++id;
    }
    reply["selected"] = selectedId;
}

std::string PageSetupRtcc::RtccGet(const Http::Request& request)
{
    const RequestBody body(request.content, "/RtccGet");
    Pelikor& box = Pelikor::Instance();
    JsonValue reply;
    Json::Value& devices = reply["devices"];
    devices = Json::arrayValue;
    const auto add = [&devices](const std::string& name, bool enabled)
    {
        Json::Value entry;
        entry["name"] = name;
        entry["enabled"] = enabled;
        devices.append(entry);
    };
    const bool output = box.GetDigitalOutputObject() != nullptr;
    const bool multiplexer = box.GetMultiplexerObject() != nullptr;
    const bool strobe = box.GetStrobeObject() != nullptr;
    const bool trigger = box.GetTriggerGeneratorObject() != nullptr;
    add("Digital Input", box.GetDigitalInputObject() != nullptr);
    add("Digital Output", output);
    unsigned schedulers = 0;
    // Schedulers are probed from index 0 until the first null, so two of them give the entries 0
    // and 1. Without one, a single disabled entry is listed in their place.
    while (box.GetIOSchedulerObject(schedulers) != nullptr)
        add("I/O Scheduler " + std::to_string(schedulers++), true);
    if (schedulers == 0)
        add("I/O Scheduler", false);
    add("Multiplexer", multiplexer);
    add("RS422", box.GetRs422Object() != nullptr);
    add("Service", box.GetServiceObject() != nullptr);
    add("Strobe", strobe);
    add("Trigger Generator", trigger);
    AddScriptList(body.Text("filename").value_or(""), reply);
    // Digital input, RS422, service and schedulers do not count here: a box with only those
    // reports false.
    reply["available"] = output || multiplexer || strobe || trigger;
    reply["path"] = RtccFolder();
    return reply.ToString();
}

std::string PageSetupRtcc::RtccGetInfo(const Http::Request& request)
{
    const RequestBody body(request.content, "/RtccGetInfo");
    const std::string name = body.Text("filename").value_or("");
    JsonValue reply;
    reply["result"] = false;
    reply["comment"] = "";
    std::string path;
    // The name is tested first and the condition stops there, so a refused name reaches neither
    // the folder lookup nor the check that runs the script.
    if (!IsScriptName(name) || !RequestName::Existing(RtccFolder(), name + ScriptExtension, path))
        return reply.ToString();
    std::string comment;
    const bool usable = Communication::Instance().CheckRtccScript(name, comment);
    reply["result"] = usable;
    // A usable script without a comment is shown as "Python"; for an unusable one the text left by
    // the check is dropped.
    reply["comment"] = usable ? (comment.empty() ? std::string("Python") : comment) : std::string();
    return reply.ToString();
}

std::string PageSetupRtcc::RtccDeleteFile(const Http::Request& request)
{
    const RequestBody body(request.content, "/RtccDeleteFile");
    const std::string name = body.Text("filename").value_or("");
    std::string path;
    if (IsScriptName(name) && RequestName::Target(RtccFolder(), name + ScriptExtension, path))
    {
        std::error_code ignored;
        // A failed removal raises no exception and has no field of its own; the file then still
        // appears in the returned list, as the selected one.
        std::filesystem::remove(path, ignored);
    }
    JsonValue reply;
    AddScriptList(name, reply);
    return reply.ToString();
}

std::string PageSetupRtcc::RtccUpload(const Http::Request& request)
{
    JsonValue reply;
    reply["result"] = false;
    reply["overwrite"] = false;
    const std::optional<std::string> name = PageUpload::DispositionName(request);
    std::string path;
    // Here the name includes its extension, while the other handlers receive the bare stem and
    // append it.
    if (name && !name->empty() && Helpers::GetExtension(*name) == ScriptExtension &&
        RequestName::Target(RtccFolder(), *name, path))
    {
        if (Helpers::FileExists(path))
        {
            // The content is kept on the server, so the confirming request need not send the
            // script again. Nothing is written yet, and "result" stays false.
            pending.Keep(PendingOverwrite::ClientOf(request), path, request.content);
            reply["overwrite"] = true;
        }
        else
            reply["result"] = WriteUpload(path, request.content);
    }
    AddScriptList("", reply);
    return reply.ToString();
}

std::string PageSetupRtcc::RtccOverwrite(const Http::Request& request)
{
    const std::optional<PendingOverwrite::Request> taken = pending.Take(PendingOverwrite::ClientOf(request));
    JsonValue reply;
    // Without a kept upload for this client the right side is not evaluated and the result is
    // false.
    reply["result"] = taken && WriteUpload(taken->path, taken->data);
    return reply.ToString();
}

bool PageSetupRtcc::WriteUpload(const std::string& path, const std::string& data)
{
    if (!AtomicFile::Write(path, data, 0644))
    {
        log->AddFormatted(LogType::Error, MessageTable::Get(MsgErrorWriting), path.c_str());
        return false;
    }
    log->AddFormatted(LogType::Message, MessageTable::Get(MsgSaved), path.c_str());
    return true;
}
