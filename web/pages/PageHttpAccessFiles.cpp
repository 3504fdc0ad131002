// The file lists of the working folders and the JSON files of the processing procedures.

#include "web/pages/PageHttpAccess.h"

#include "core/Helpers.h"
#include "settings/JsonWeb.h"
#include "settings/SafeName.h"
#include "settings/Settings.h"
#include "web/api/DataText.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace
{

constexpr const char* JsonExtension = ".json";

// The request's file in the data folder of its step: only the stem of "name" is used, so
// the request reaches nothing outside that folder.
struct DataFile
{
    std::string folder;
    std::string path;
};

// A body that does not parse, or parses to no object, names nothing; an empty body stands
// for {} where the route allows it.
bool IsUsableBody(const std::string& text, const JsonWeb& body, bool emptyAllowed)
{
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        return emptyAllowed;
    return body.isObject();
}

// A stem that names one file: not empty, no NUL or other control character.
bool IsUsableStem(const std::string& stem)
{
    return !stem.empty() && std::none_of(stem.begin(), stem.end(),
                                         [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The data folder of the request's step; nullopt when the body names no step or the step
// has no procedure folder and name to hold it.
std::optional<std::string> RequestFolder(const JsonWeb& body)
{
    const std::optional<int> step = PageHttpAccess::GetStepIndex(body);
    if (!step)
        return std::nullopt;
    Settings& settings = Settings::Instance();
    RecursiveMutexLock lock(settings.Mutex());
    const SettingsProcessing& processing = settings.processing[*step];
    if (processing.procedurePath.value.empty() || !SafeName::IsPlainName(processing.procedureName.value))
        return std::nullopt;
    return processing.GetDataFolder();
}

// The request's file; nullopt for an unusable body, no step folder or a name that names no
// file.
std::optional<DataFile> RequestFile(const std::string& text, const JsonWeb& body)
{
    if (!IsUsableBody(text, body, false) || !body.Has("name") || !body["name"].isString())
        return std::nullopt;
    const std::string stem = Helpers::GetStem(body.GetString("name"));
    const std::optional<std::string> folder = RequestFolder(body);
    if (!folder || !IsUsableStem(stem))
        return std::nullopt;
    return DataFile{*folder, *folder + stem + JsonExtension};
}

// Whether the data folder stood already; when not, it is made with whichever of its
// parents are missing (each logged as made), and the write that made it answers false.
bool DataFolderStood(const std::string& folder)
{
    if (Helpers::IsDirectory(folder))
        return true;
    size_t start = 1;
    while (start <= folder.size())
    {
        size_t slash = folder.find('/', start);
        if (slash == std::string::npos)
            slash = folder.size();
        const std::string level = folder.substr(0, slash);
        start = slash + 1;
        if (!Helpers::IsDirectory(level) && !Helpers::CreateDirectory(level) && !Helpers::IsDirectory(level))
            return false;
    }
    return false;
}

} // namespace

JsonValue PageHttpAccess::GetFileListJson(const std::string& key, const std::string& folder,
                                          const ExtensionSet& extensions)
{
    JsonValue list;
    for (const FileRecord& record : Helpers::ListFileRecords(folder, extensions))
    {
        JsonValue entry;
        entry["name"] = record.name;
        entry["date"] = record.date;
        entry["size"] = static_cast<uint32_t>(record.size);
        list.append(entry);
    }
    JsonValue document;
    document[key] = list;
    return document;
}

std::string PageHttpAccess::GetFileListPage(const std::string& list, const std::string& title,
                                            const std::string& folder, const ExtensionSet& extensions)
{
    using DataText::EscapeHtml;
    std::string page = GetHtmlHeader(title, true);
    page += "<body>\n<h1>Index of <span class='mono'>/" + EscapeHtml(list) +
            "</span></h1>\n<table class='quorix'>\n<tr><th>Name</th><th>Size</th><th>Last changed</th></tr>\n";
    for (const FileRecord& record : Helpers::ListFileRecords(folder, extensions))
        page += "<tr><td><a class='mono' href='" + DataText::EncodeHref("/" + list + "/" + record.name) + "'>" +
                EscapeHtml(record.name) + "</a></td><td style='text-align:right'>" +
                Helpers::FormatByteSize(static_cast<int64_t>(static_cast<uint32_t>(record.size)), "B") + "</td><td>" +
                EscapeHtml(record.date) + "</td></tr>\n";
    page += GetHtmlFooter(true);
    return page;
}

std::string PageHttpAccess::HandleWriteJsonFile(const std::string& body)
{
    const JsonWeb request(body, "/WriteJsonFile");
    JsonValue reply;
    reply["success"] = false;
    const std::optional<DataFile> file = RequestFile(body, request);
    if (!file)
        return reply.ToString();
    const JsonValue value = request.Has("value") ? JsonValue(*request.find("value", "value" + 5)) : JsonValue();
    if (DataFolderStood(file->folder))
        reply["success"] = value.WriteFile(file->path, true);
    return reply.ToString();
}

std::string PageHttpAccess::HandleReadJsonFile(const std::string& body)
{
    const JsonWeb request(body, "/ReadJsonFile");
    JsonValue reply;
    JsonValue document(Json::objectValue);
    bool success = false;
    if (const std::optional<DataFile> file = RequestFile(body, request))
    {
        success = document.ReadFile(file->path);
        if (!success && document.isNull())
            document = JsonValue(Json::objectValue);
    }
    reply["success"] = success;
    reply["value"] = document;
    return reply.ToString();
}

std::string PageHttpAccess::HandleDeleteJsonFile(const std::string& body)
{
    const JsonWeb request(body, "/DeleteJsonFile");
    JsonValue reply;
    const std::optional<DataFile> file = RequestFile(body, request);
    reply["result"] = file && std::remove(file->path.c_str()) == 0;
    return reply.ToString();
}

std::string PageHttpAccess::HandleGetJsonFiles(const std::string& body)
{
    const JsonWeb request(body, "/GetJsonFiles");
    JsonValue files(Json::arrayValue);
    const std::optional<std::string> folder = IsUsableBody(body, request, true) ? RequestFolder(request) : std::nullopt;
    if (folder)
        for (const FileRecord& record : Helpers::ListFileRecords(*folder, {JsonExtension}))
        {
            JsonValue entry;
            entry["name"] = Helpers::GetStem(record.name);
            entry["date"] = record.date;
            entry["size"] = static_cast<uint32_t>(record.size);
            files.append(entry);
        }
    JsonValue reply;
    reply["files"] = files;
    return reply.ToString();
}
