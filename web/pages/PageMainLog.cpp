// The main page's log dialog: the log and the change history as table rows, the error
// counter, and the saved copies "log_*.html" and "report_*.html" of the log and report
// folders.
#include "web/pages/PageMain.h"

#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "settings/Settings.h"
#include "web/api/RequestBody.h"
#include "web/server/RequestName.h"

#include <fstream>
#include <optional>
#include <unistd.h>

namespace
{
// LogLoad searches saved copies for exactly this text, including the single quotes, so a change to
// the table tag in the saved documents has to be made here too.
constexpr const char* TableStart = "<table class='tab'>";
constexpr const char* TableEnd = "</table>";

// Wraps text as {"logText": ...}, the form shared by the log views and the change history.
std::string LogText(const std::string& text)
{
    JsonValue reply;
    reply["logText"] = text;
    return reply.ToString();
}

// Only the page's own copies: a plain name that begins "log_" or "report_".
bool IsCopyName(const std::string& name, bool isLog)
{
    // The length test refuses the bare prefix. With isLog true, "log_1.html" passes, while "log_"
    // and "report_1.html" do not.
    const std::string prefix = isLog ? "log_" : "report_";
    return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0;
}
} // namespace

// Unlike the main routes, these handlers get just the request's content and return the JSON text,
// which the route sends with the JSON header.
void PageMain::RegisterLogRoutes()
{
    const auto route = [this](const char* expression, std::string (PageMain::*handler)(const std::string&))
    {
        AddResource(
            expression, "POST", [this, handler](const std::string& content) { return (this->*handler)(content); },
            WebHeaderJson);
    };
    route("^/LogLoad$", &PageMain::LogLoad);
    route("^/LogSave$", &PageMain::LogSave);
    route("^/LogGetAsTable$", &PageMain::LogGetAsTable);
    route("^/LogGetFileList$", &PageMain::LogGetFileList);
    route("^/LogDeleteFile$", &PageMain::LogDeleteFile);
    route("^/LogShowParameter$", &PageMain::LogShowParameter);
    route("^/LogGet$", &PageMain::LogGet);
    route("^/LogDelete$", &PageMain::LogDelete);
    route("^/LogGetErrors$", &PageMain::LogGetErrors);
    route("^/LogResetErrors$", &PageMain::LogResetErrors);
}

// Returns a copy of the path made under the settings lock, so callers can work on the files
// without holding it.
std::string PageMain::CopyFolder(bool isLog)
{
    RecursiveMutexLock lock(settings->Mutex());
    return isLog ? settings->directoryLog.value : settings->directoryReport.value;
}

// A missing "isLog" means the report folder, and a missing name becomes empty and fails the prefix
// test. That test comes first, so a refused name is never looked up in the folder. The path may be
// used only if the result is true.
bool PageMain::FindCopy(const RequestBody& body, std::string& path)
{
    const bool isLog = body.Bool("isLog").value_or(false);
    const std::string name = body.Text("name").value_or(std::string());
    return IsCopyName(name, isLog) && RequestName::Existing(CopyFolder(isLog), name, path);
}

// Subtracts the count remembered at the last reset: with 5 remembered and 8 now, the result is 3.
// If the log was emptied and counts 2, the remembered 5 is dropped and the result is 2, not -3.
int PageMain::ErrorsSinceReset()
{
    const int count = log->GetErrorCount();
    MutexLock lock(valueLock);
    // A fresh log starts its count again.
    if (count < errorsAtReset)
        errorsAtReset = 0;
    return count - errorsAtReset;
}

std::string PageMain::LogGetAsTable(const std::string& content)
{
    const RequestBody body(content, "/LogGetAsTable");
    return LogText(log->GetHtmlRows(body.Bool("showError").value_or(false), body.Bool("showWarning").value_or(false),
                                    body.Bool("showInfo").value_or(false)));
}

// "group" is a bit mask handed to the change history; a missing or unreadable one becomes 0.
std::string PageMain::LogShowParameter(const std::string& content)
{
    const RequestBody body(content, "/LogShowParameter");
    const std::optional<unsigned> mask = body.Integer<unsigned>("group");
    return LogText(settings->changeHistory.ToHtmlRows(mask.value_or(0)));
}

std::string PageMain::LogGet(const std::string&)
{
    return LogText(log->GetText());
}

// Replies with the text read after clearing, so the dialog shows the log as it now stands,
// including entries added meanwhile.
std::string PageMain::LogDelete(const std::string&)
{
    log->Clear();
    return LogText(log->GetText());
}

std::string PageMain::LogGetErrors(const std::string&)
{
    JsonValue reply;
    reply["logErrors"] = ErrorsSinceReset();
    return reply.ToString();
}

// Leaves the log untouched and only moves the starting point that ErrorsSinceReset subtracts.
std::string PageMain::LogResetErrors(const std::string&)
{
    const int count = log->GetErrorCount();
    {
        MutexLock lock(valueLock);
        errorsAtReset = count;
    }
    return EmptyJsonObject;
}

// Writes the log or the change history as a new HTML copy. The name starts with the prefix that
// FindCopy demands, so both must change together, or saved copies can no longer be loaded or
// deleted.
std::string PageMain::LogSave(const std::string& content)
{
    const RequestBody body(content, "/LogSave");
    const bool isLog = body.Bool("isLog").value_or(false);
    const std::string path = CopyFolder(isLog) + (isLog ? "/log_" : "/report_") + Helpers::GetDateTime(true) + ".html";
    std::string systemName;
    {
        // Only the name is copied under the lock; building the document and writing the file can
        // take longer and run without it.
        RecursiveMutexLock lock(settings->Mutex());
        systemName = settings->systemName.value;
    }
    const std::string text =
        isLog ? log->GetHtmlDocument(systemName) : settings->changeHistory.ToHtmlReport(systemName);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file)
        file << text;
    // Buffered output may fail only when it reaches the disk, so the stream is flushed before the
    // outcome is judged.
    if (!file || !file.flush())
        log->AddFormatted(LogType::Error, MessageTable::Get(MsgErrorWriting), path.c_str());
    JsonValue reply;
    reply["filename"] = path;
    return reply.ToString();
}

std::string PageMain::LogGetFileList(const std::string& content)
{
    const RequestBody body(content, "/LogGetFileList");
    JsonValue reply;
    Json::Value& files = reply["files"];
    // Made an array at once, so an empty folder yields [] and not null.
    files = Json::Value(Json::arrayValue);
    for (const FileRecord& record :
         Helpers::ListFileRecords(CopyFolder(body.Bool("isLog").value_or(false)), {".htm", ".html"}))
    {
        Json::Value entry;
        entry["name"] = record.name;
        entry["date"] = record.date;
        entry["size"] = Helpers::FormatByteSize(static_cast<int64_t>(record.size), "B");
        files.append(entry);
    }
    return reply.ToString();
}

// Returns the table rows of a saved copy without the surrounding document; a name that is refused
// or not found gives empty content.
std::string PageMain::LogLoad(const std::string& content)
{
    std::string rows;
    std::string path;
    if (FindCopy(RequestBody(content, "/LogLoad"), path))
    {
        std::ifstream file(path);
        std::string line;
        bool inside = false;
        while (std::getline(file, line))
        {
            // Works by whole lines: a line holding either tag only switches the state and is
            // itself left out, and the lines between are joined without line breaks. Rows of
            // several tables would follow one another.
            if (line.find(TableEnd) != std::string::npos)
                inside = false;
            else if (line.find(TableStart) != std::string::npos)
                inside = true;
            else if (inside)
                rows += line;
        }
    }
    JsonValue reply;
    reply["content"] = rows;
    return reply.ToString();
}

std::string PageMain::LogDeleteFile(const std::string& content)
{
    std::string path;
    // The file is removed only if FindCopy accepted the name; a refusal and a failed unlink both
    // give result false.
    const bool removed = FindCopy(RequestBody(content, "/LogDeleteFile"), path) && ::unlink(path.c_str()) == 0;
    JsonValue reply;
    reply["result"] = removed;
    return reply.ToString();
}
