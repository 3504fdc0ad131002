// The statistics dialog's result files: the result history saved into the results folder
// through the data API's exports, the folder's listings, deleting, and a stored file shown
// again as table rows.
#include "web/pages/PageStatistics.h"

#include "core/AtomicFile.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "settings/JsonValue.h"
#include "settings/Settings.h"
#include "web/api/DataText.h"
#include "web/api/RequestBody.h"
#include "web/pages/PageHttpAccess.h"
#include "web/server/RequestName.h"
#include "web/server/http/Request.h"
#include "web/server/http/Response.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <unistd.h>

namespace
{
// The data types double as file extensions: ResultFileName appends them as they are, so the
// leading dot belongs to them.
constexpr const char* DataTypeCsv = ".csv";
constexpr const char* DataTypeTsv = ".tsv";
constexpr const char* DataTypeHtml = ".html";
// HtmlTableRows finds the result tables by this exact text; a table that starts in another way
// gives no rows.
constexpr const char* TableStart = "<table class='quorix'>";
constexpr const char* TableEnd = "</table>";

// The files a stored result can be shown from.
const Helpers::ExtensionSet& LoadableExtensions()
{
    // Each extension listed here needs its branch in ResultFileRows, otherwise the file would be
    // offered and shown empty.
    static const Helpers::ExtensionSet extensions{".htm", ".html", ".csv", ".tsv"};
    return extensions;
}

// One line of separated values split into its fields, quoted fields (as the exports write
// a field that holds the separator or a quote) unquoted; a separator at the end adds no
// empty field.
std::vector<std::string> SplitFields(const std::string& line, char separator)
{
    // With ';' as separator the line a;"b;c";"say ""x"""; gives the three fields a, b;c and say
    // "x". A quote opens a quoted field only at the field's start; further in, it is an ordinary
    // character.
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    // Tells whether a character has been read since the last separator. It, and not the field's
    // length, decides about the last field, so a closing "" still counts as an empty field while a
    // bare separator at the end does not.
    bool any = false;
    for (size_t i = 0; i < line.size(); ++i)
    {
        const char c = line[i];
        any = true;
        if (quoted)
        {
            // Inside quotes the separator is plain text. A doubled quote stands for one, and its
            // second half is skipped; a single one closes the quoted part.
            if (c != '"')
                field += c;
            else if (i + 1 < line.size() && line[i + 1] == '"')
                field += line[++i];
            else
                quoted = false;
        }
        else if (c == '"' && field.empty())
            quoted = true;
        else if (c == separator)
        {
            fields.push_back(std::move(field));
            // A moved-from string has no specified content, so it is emptied before the next field
            // is collected.
            field.clear();
            any = false;
        }
        else
            field += c;
    }
    if (any)
        fields.push_back(std::move(field));
    return fields;
}

std::string TableRows(std::ifstream& file, char separator)
{
    std::string rows;
    std::string line;
    // The first line becomes the head row with th cells, the others body rows with td cells. An
    // empty line still gives a row, without cells.
    bool head = true;
    while (std::getline(file, line))
    {
        // The exports end their lines with CR LF.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const char* cell = head ? "th" : "td";
        rows += head ? "<thead><tr>" : "<tr>";
        // The fields are text put into markup, so characters such as < must be escaped or they
        // would be read as tags.
        for (const std::string& field : SplitFields(line, separator))
            rows += std::string("<") + cell + ">" + DataText::EscapeHtml(field) + "</" + cell + ">";
        rows += head ? "</tr></thead>\n" : "</tr>\n";
        head = false;
    }
    return rows;
}

// The inner lines of every result table of the document.
std::string HtmlTableRows(std::ifstream& file)
{
    std::string rows;
    std::string line;
    // Works by whole lines: the lines with the start and end tags are dropped, those between them
    // are joined without line breaks. A row on the same line as one of these tags would be lost.
    bool inside = false;
    while (std::getline(file, line))
    {
        if (!inside)
            inside = line.find(TableStart) != std::string::npos;
        else if (line.find(TableEnd) != std::string::npos)
            inside = false;
        else if (line.find(TableStart) == std::string::npos)
            rows += line;
    }
    return rows;
}

JsonValue NameList(const std::vector<std::string>& names)
{
    JsonValue list;
    for (const std::string& name : names)
        list.append(name);
    return list;
}

struct SaveRequest
{
    std::string name;
    std::string dataType;
    bool useDuration = false;
};

// Read alike by both steps of a save, so that the same request gives the same name in each.
// Missing fields become empty texts and false.
SaveRequest ReadSaveRequest(const std::string& content, const char* route)
{
    const RequestBody body(content, route);
    SaveRequest request;
    const std::string file = body.Text("file").value_or(std::string());
    request.dataType = body.Text("dataType").value_or(std::string());
    request.useDuration = body.Bool("useDuration").value_or(false);
    // A name that is no plain name ("..", one with a folder) is refused whole, not cut to
    // its last component or given an extension.
    const bool plain = !file.empty() && file != "." && file != ".." && file.find('/') == std::string::npos;
    // A refused name is passed on unchanged, for the callers to check with RequestName::Target.
    request.name = plain ? PageStatistics::ResultFileName(file, request.dataType) : file;
    return request;
}

void SendJson(const ResponsePtr& response, const JsonValue& reply)
{
    // The status is 200 for a refused or failed save too; the client learns the outcome from
    // "success".
    response->Write(200, reply.ToString(), HeaderJson);
}
} // namespace

void PageStatistics::RegisterResultRoutes()
{
    AddRoute("^/StatisticsGetResults$", &PageStatistics::StatisticsGetResults);
    AddRoute("^/StatisticsDeleteFile$", &PageStatistics::StatisticsDeleteFile);
    AddRoute("^/StatisticsGetFileList$", &PageStatistics::StatisticsGetFileList);
    AddRoute("^/StatisticsLoadResult$", &PageStatistics::StatisticsLoadResult);
    // The two steps of a save know the asking client.
    AddResourcePair("^/StatisticsSave$", "POST",
                    [this](const ResponsePtr& response, const RequestPtr& request) { HandleSave(response, request); });
    AddResourcePair("^/StatisticsOverwrite$", "POST",
                    [this](const ResponsePtr& response, const RequestPtr& request)
                    { HandleOverwrite(response, request); });
}

std::string PageStatistics::ResultFileName(const std::string& file, const std::string& dataType)
{
    const Helpers::ExtensionSet extensions = Helpers::GetResultFileExtensions();
    // Only a known result extension is cut off. If ".v2" is none, "run.v2" with ".csv" becomes
    // "run.v2.csv". With an unknown data type nothing is appended, so "run.csv" becomes "run".
    std::string name = extensions.count(Helpers::GetExtensionLower(file)) ? Helpers::GetStem(file) : file;
    if (extensions.count(dataType))
        name += dataType;
    return name;
}

std::string PageStatistics::ResultFolder()
{
    // Returns a copy made under the lock, so that callers can work on the folder without holding
    // up the settings.
    RecursiveMutexLock lock(settings->Mutex());
    return settings->directoryResult.value;
}

JsonValue PageStatistics::RefreshResultFiles()
{
    // ResultFolder takes the settings mutex while filesLock is held, so code that holds the
    // settings mutex must not take filesLock.
    Helpers::ListFiles(ResultFolder(), resultFiles);
    return NameList(resultFiles);
}

std::string PageStatistics::StatisticsGetResults(const std::string&)
{
    JsonValue reply;
    Json::Value& data = reply["data"];
    data["dataType"] = DataTypeHtml;
    {
        MutexLock lock(filesLock);
        // Besides filling the reply, this renews the names that HandleSave compares with.
        data["files"] = RefreshResultFiles();
    }
    data["file"] = "";
    return reply.ToString();
}

bool PageStatistics::WriteResultFile(const std::string& path, const std::string& dataType, bool useDuration)
{
    // Any data type other than the three tested, the empty one included, gives the spreadsheet.
    // The HTML page takes no account of useDuration.
    std::string text;
    if (dataType == DataTypeCsv)
        text = PageHttpAccess::GetResultsText(true, useDuration);
    else if (dataType == DataTypeTsv)
        text = PageHttpAccess::GetResultsText(false, useDuration);
    else if (dataType == DataTypeHtml)
        text = PageHttpAccess::GetResultsPage(false);
    else
        text = PageHttpAccess::GetResultsSpreadsheet(useDuration);
    if (AtomicFile::Write(path, text))
        return true;
    log->AddFormatted(LogType::Error, MessageTable::Get(MsgErrorWriting), path.c_str());
    return false;
}

void PageStatistics::HandleSave(const ResponsePtr& response, const RequestPtr& request)
{
    const SaveRequest save = ReadSaveRequest(request->content, "/StatisticsSave");
    JsonValue reply;
    // The reply starts out as a refusal, so each early return can send it as it stands.
    reply["success"] = false;
    reply["file"] = save.name;
    reply["showOverwrite"] = false;
    std::string path;
    if (save.name.empty() || !RequestName::Target(ResultFolder(), save.name, path))
        return SendJson(response, reply);
    bool listed = false;
    {
        MutexLock lock(filesLock);
        // Compares with the remembered names, not with the folder; they are renewed by
        // StatisticsGetResults and StatisticsDeleteFile. The lock is released before the export
        // and the write, so listings need not wait for them.
        listed = std::find(resultFiles.begin(), resultFiles.end(), save.name) != resultFiles.end();
    }
    if (listed)
    {
        // Replaced only when the same client confirms.
        overwrite.Keep(PendingOverwrite::ClientOf(*request), path, save.dataType);
        reply["showOverwrite"] = true;
        return SendJson(response, reply);
    }
    reply["success"] = WriteResultFile(path, save.dataType, save.useDuration);
    SendJson(response, reply);
}

void PageStatistics::HandleOverwrite(const ResponsePtr& response, const RequestPtr& request)
{
    const SaveRequest save = ReadSaveRequest(request->content, "/StatisticsOverwrite");
    JsonValue reply;
    reply["success"] = false;
    std::string path;
    if (save.name.empty() || !RequestName::Target(ResultFolder(), save.name, path))
        return SendJson(response, reply);
    // The file this client was asked about, and no other.
    const std::optional<PendingOverwrite::Request> pending = overwrite.Take(PendingOverwrite::ClientOf(*request));
    // The path is built again from this request and must equal the kept one. A client asked about
    // run.csv that confirms with the type ".tsv" arrives at run.tsv and is refused, as it is when
    // the results folder has changed in between.
    if (!pending || pending->path != path)
        return SendJson(response, reply);
    reply["success"] = WriteResultFile(path, save.dataType, save.useDuration);
    SendJson(response, reply);
}

std::string PageStatistics::StatisticsDeleteFile(const std::string& content)
{
    const RequestBody body(content, "/StatisticsDeleteFile");
    const std::string name = body.Text("name").value_or(std::string());
    std::string path;
    if (RequestName::Existing(ResultFolder(), name, path))
        unlink(path.c_str());
    JsonValue reply;
    MutexLock lock(filesLock);
    // The list is read after the deletion and sent whether or not a file was removed, so it shows
    // the client the actual outcome.
    reply["files"] = RefreshResultFiles();
    return reply.ToString();
}

std::string PageStatistics::StatisticsGetFileList(const std::string&)
{
    JsonValue files;
    // Reads the folder directly and leaves resultFiles alone, so it needs no filesLock and does
    // not change what HandleSave compares with.
    for (const FileRecord& record : Helpers::ListFileRecords(ResultFolder(), LoadableExtensions()))
    {
        JsonValue entry;
        entry["name"] = record.name;
        entry["date"] = record.date;
        entry["size"] = Helpers::FormatByteSize(static_cast<int64_t>(record.size), "B");
        files.append(entry);
    }
    JsonValue reply;
    reply["files"] = files;
    return reply.ToString();
}

std::string PageStatistics::ResultFileRows(const std::string& path, const std::string& name)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return {};
    // The name decides how the content is read; the path only opens it. A file that cannot be
    // opened or has another extension gives an empty text.
    const std::string extension = Helpers::GetExtension(name);
    if (extension == ".html" || extension == ".htm")
        return HtmlTableRows(file);
    // The separators here and below must stay those that the exports of WriteResultFile use, or
    // each line would end up in a single cell.
    if (extension == DataTypeCsv)
        return TableRows(file, ';');
    if (extension == DataTypeTsv)
        return TableRows(file, '\t');
    return {};
}

std::string PageStatistics::StatisticsLoadResult(const std::string& content)
{
    const RequestBody body(content, "/StatisticsLoadResult");
    const std::string name = body.Text("name").value_or(std::string());
    std::string path;
    JsonValue reply;
    // RequestName::Existing fills path before ResultFileRows uses it, as the condition is
    // evaluated first. A name it does not accept gives empty content, not an error.
    reply["content"] = RequestName::Existing(ResultFolder(), name, path) ? ResultFileRows(path, name) : std::string();
    return reply.ToString();
}
