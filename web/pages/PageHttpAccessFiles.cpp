// The file lists of the working folders and the JSON files of the processing procedures.

#include "web/pages/PageHttpAccess.h"

#include "core/Helpers.h"
#include "settings/JsonWeb.h"
#include "settings/Settings.h"
#include "web/api/DataText.h"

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

std::optional<DataFile> RequestFile(const JsonWeb& body)
{
    const std::optional<int> step = PageHttpAccess::GetStepIndex(body);
    if (!step)
        return std::nullopt;
    DataFile file;
    file.folder = Settings::Instance().processing[*step].GetDataFolder();
    file.path = file.folder + Helpers::GetStem(body.GetString("name")) + JsonExtension;
    return file;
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
    const std::optional<DataFile> file = RequestFile(request);
    if (!file)
        return reply.ToString();
    const JsonValue value = request.Has("value") ? JsonValue(*request.find("value", "value" + 5)) : JsonValue();
    // The folder is made at the first write; that write itself answers false.
    if (Helpers::CreateDirectory(file->folder))
        reply["success"] = value.WriteFile(file->path, true);
    return reply.ToString();
}

std::string PageHttpAccess::HandleReadJsonFile(const std::string& body)
{
    const JsonWeb request(body, "/ReadJsonFile");
    JsonValue reply;
    JsonValue document(Json::objectValue);
    bool success = false;
    if (const std::optional<DataFile> file = RequestFile(request))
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
    const std::optional<DataFile> file = RequestFile(request);
    reply["result"] = file && std::remove(file->path.c_str()) == 0;
    return reply.ToString();
}

std::string PageHttpAccess::HandleGetJsonFiles(const std::string& body)
{
    const JsonWeb request(body, "/GetJsonFiles");
    JsonValue files(Json::arrayValue);
    if (const std::optional<DataFile> file = RequestFile(request))
        for (const FileRecord& record : Helpers::ListFileRecords(file->folder, {JsonExtension}))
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
