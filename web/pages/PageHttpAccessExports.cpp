// The current log, the change report and the result history as documents, separated
// values, workbooks and HTML tables.

#include "web/pages/PageHttpAccess.h"

#include "core/Helpers.h"
#include "core/Log.h"
#include "plugins/Processing.h"
#include "settings/ChangeHistory.h"
#include "settings/Settings.h"
#include "web/api/DataText.h"

#include <string>
#include <vector>

namespace
{

// Turns the log records, the change history and the result history into JSON values, separated
// text, spreadsheet markup and an HTML page. Each result export builds its own ResultTable and
// walks it oldest record first, so the headings and rows of one document come from the same copy.
// Headings are taken from a single record's outputs, while each row follows the outputs of its own
// record, so columns line up as long as the records share one set of outputs. Step durations come
// last in a row and, except on the HTML page, only on request.
const char* LevelLetter(int type)
{
    if (type == LogType::Error)
        return "E";
    if (type == LogType::Warning)
        return "W";
    return "I";
}

// The result history as the exports read it: one copy, taken under the manager's lock, so
// that no record is read while the process thread rewrites it.
class ResultTable
{
  public:
    ResultTable() : history(Processing::Instance().GetResultHistory()) {}

    // Until the ring wraps, position equals the number of records filled; afterwards every slot
    // holds a record and the count is the capacity.
    size_t Count() const { return history.wrapped ? history.capacity : history.position; }
    // Record i, 0 the oldest.
    const Processing::ResultRecord& Record(size_t i) const
    {
        // After wrapping, the oldest record sits at position: with capacity 5 and position 2, i =
        // 0 reads slot 2 and i = 4 reads slot (2 + 4) % 5 = 1. The caller keeps i below Count().
        return history.items[history.wrapped ? (history.position + i) % history.capacity : i];
    }

  private:
    // References handed out by Record() point into this member, so they must not outlive the
    // table.
    Processing::ResultHistory history;
};

// Titles for a record's stepDurations, in the same order. Headings and values are looped over
// separately, so the number of titles has to match the number of durations.
constexpr const char* DurationNames[] = {"Step1_ms", "Step2_ms", "Step3_ms"};

// The cast reduces the number to 32 unsigned bits, so -1 would read 4294967295. RowJson casts the
// same way, which keeps the IDs equal in all formats.
std::string IndexText(const Processing::ResultRecord& record)
{
    return std::to_string(static_cast<uint32_t>(record.imageNumber));
}

JsonValue HeadersJson(const ResultTable& table, size_t i, bool durations)
{
    // An empty history has no filled slot to take output names from, so the caller gets a null
    // value instead of a "headers" member.
    if (i >= table.Count())
        return JsonValue();
    JsonValue headers(Json::arrayValue);
    headers.append("index");
    headers.append("time");
    for (const ProcessParameter& output : table.Record(i).outputs)
        headers.append(output.name);
    if (durations)
        for (const char* name : DurationNames)
            headers.append(name);
    JsonValue document;
    document["headers"] = headers;
    return document;
}

// Appends the cells in the order HeadersJson names them: index, time, outputs, durations. A change
// to one of the two needs the same change in the other.
JsonValue RowJson(const ResultTable& table, size_t i, bool durations)
{
    const Processing::ResultRecord& record = table.Record(i);
    JsonValue row(Json::arrayValue);
    row.append(static_cast<uint32_t>(record.imageNumber));
    row.append(Helpers::GetDateTimeWithMs(record.time));
    for (const ProcessParameter& output : record.outputs)
    {
        switch (output.type)
        {
        case ParameterInt:
            row.append(JsonValue(output.intValue));
            break;
        case ParameterReal:
            row.append(JsonValue(output.realValue));
            break;
        case ParameterString:
            row.append(output.stringValue);
            break;
        // An output of another type still takes a cell, so the cells after it stay under their
        // headings.
        default:
            row.append(JsonValue(0));
        }
    }
    if (durations)
        for (uint64_t duration : record.stepDurations)
            row.append(JsonValue(static_cast<int64_t>(duration)));
    return row;
}

} // namespace

// The document becomes an array with the first append; with no log records it is returned as the
// default-constructed value, not as an empty array.
JsonValue PageHttpAccess::GetCurrentLogJson(bool withLevels)
{
    JsonValue document;
    for (const LogRecord& record : Log::Instance().GetRecords())
    {
        JsonValue entry;
        if (withLevels)
            entry["level"] = LevelLetter(record.type);
        entry["message"] = record.text;
        entry["time"] = record.time;
        document.append(entry);
    }
    return document;
}

std::string PageHttpAccess::HandleCurrentLogSpreadsheet()
{
    using namespace DataText;
    std::string sheet = SpreadsheetHeader("Log");
    sheet += SpreadsheetHeaderRow;
    // The titles fix the column order; the cells of each record below are added in this same
    // order.
    for (const char* title : {"Time", "Level", "Message"})
        sheet += SpreadsheetStringCell(title);
    sheet += SpreadsheetRowEnd;
    for (const LogRecord& record : Log::Instance().GetRecords())
    {
        sheet += SpreadsheetRow;
        sheet += SpreadsheetStringCell(record.time);
        sheet += SpreadsheetStringCell(LevelLetter(record.type));
        sheet += SpreadsheetStringCell(record.text);
        sheet += SpreadsheetRowEnd;
    }
    sheet += SpreadsheetFooter;
    return sheet;
}

JsonValue PageHttpAccess::GetCurrentReportJson()
{
    JsonValue document;
    for (const ChangeRecord& record : Settings::Instance().changeHistory.GetRecords())
    {
        JsonValue entry;
        entry["group"] = ChangeHistory::GetGroupName(record.group);
        entry["name"] = record.name;
        entry["oldValue"] = record.oldValue;
        entry["newValue"] = record.newValue;
        entry["time"] = Helpers::GetDateTimeWithMs(record.time);
        document.append(entry);
    }
    return document;
}

std::string PageHttpAccess::HandleCurrentReportSpreadsheet()
{
    using namespace DataText;
    std::string sheet = SpreadsheetHeader("Report");
    sheet += SpreadsheetHeaderRow;
    for (const char* title : {"Time", "Group", "Name", "OldValue", "NewValue"})
        sheet += SpreadsheetStringCell(title);
    sheet += SpreadsheetRowEnd;
    for (const ChangeRecord& record : Settings::Instance().changeHistory.GetRecords())
    {
        sheet += SpreadsheetRow;
        sheet += SpreadsheetStringCell(Helpers::GetDateTimeWithMs(record.time));
        sheet += SpreadsheetStringCell(ChangeHistory::GetGroupName(record.group));
        sheet += SpreadsheetStringCell(record.name);
        sheet += SpreadsheetStringCell(record.oldValue);
        sheet += SpreadsheetStringCell(record.newValue);
        sheet += SpreadsheetRowEnd;
    }
    sheet += SpreadsheetFooter;
    return sheet;
}

// A negative imageIndex asks for the whole history, any other value for one record. The shape of
// "values" differs: -1 gives an array of rows, while 7 gives the single row of image 7 with no
// outer array.
JsonValue PageHttpAccess::GetResultsJson(bool durations, int imageIndex)
{
    const ResultTable table;
    const size_t count = table.Count();
    if (imageIndex < 0)
    {
        JsonValue document = HeadersJson(table, 0, durations);
        // The document is still null here, and the caller gets it without "values".
        if (count == 0)
            return document;
        JsonValue values(Json::arrayValue);
        for (size_t i = 0; i < count; ++i)
            values.append(RowJson(table, i, durations));
        document["values"] = values;
        return document;
    }
    // The search runs from the oldest record, so the oldest match wins if an image number occurs
    // twice. The headings come from the matching record itself, not from record 0.
    for (size_t i = 0; i < count; ++i)
        if (table.Record(i).imageNumber == imageIndex)
        {
            JsonValue document = HeadersJson(table, i, durations);
            document["values"] = RowJson(table, i, durations);
            return document;
        }
    // No record has this number: "values" is an empty array, next to the headings of the oldest
    // record if there is one.
    JsonValue document = HeadersJson(table, 0, durations);
    document["values"] = JsonValue(Json::arrayValue);
    return document;
}

std::string PageHttpAccess::GetResultsText(bool semicolon, bool durations)
{
    const char separator = semicolon ? ';' : '\t';
    const ResultTable table;
    const size_t count = table.Count();
    // The separator goes before every field but the first, so three fields get two separators and
    // none trails. SeparatedField receives the separator too, as the form of a field can depend on
    // it.
    const auto line = [separator](const std::vector<std::string>& fields)
    {
        std::string text;
        for (size_t i = 0; i < fields.size(); ++i)
        {
            if (i > 0)
                text += separator;
            text += DataText::SeparatedField(fields[i], separator);
        }
        return text + "\r\n";
    };
    std::vector<std::string> head{"ID", "Time"};
    // Record(0) may be read only when a record exists; an empty history still yields a heading
    // line with ID, Time and any requested durations.
    if (count > 0)
        for (const ProcessParameter& output : table.Record(0).outputs)
            head.push_back(output.name);
    if (durations)
        head.insert(head.end(), std::begin(DurationNames), std::end(DurationNames));
    std::string text = line(head);
    for (size_t i = 0; i < count; ++i)
    {
        const Processing::ResultRecord& record = table.Record(i);
        std::vector<std::string> fields{IndexText(record), Helpers::GetDateTimeWithMs(record.time)};
        for (const ProcessParameter& output : record.outputs)
            fields.push_back(GetParameterValueText(output, "0"));
        if (durations)
            for (uint64_t duration : record.stepDurations)
                fields.push_back(std::to_string(duration));
        text += line(fields);
    }
    return text;
}

std::string PageHttpAccess::GetResultsSpreadsheet(bool durations)
{
    using namespace DataText;
    const ResultTable table;
    const size_t count = table.Count();
    // The sheet is named after the procedure of processing entry 0 alone, whereas the HTML page
    // shows GetEnabledProcedureNames().
    std::string sheet = SpreadsheetHeader(Settings::Instance().processing[0].procedureName.value);
    // Unlike the separated text, the sheet has no heading row at all when the history is empty.
    if (count > 0)
    {
        sheet += SpreadsheetHeaderRow;
        sheet += SpreadsheetStringCell("ID");
        sheet += SpreadsheetStringCell("Time");
        for (const ProcessParameter& output : table.Record(0).outputs)
            sheet += SpreadsheetStringCell(output.name);
        if (durations)
            for (const char* name : DurationNames)
                sheet += SpreadsheetStringCell(name);
        sheet += SpreadsheetRowEnd;
    }
    for (size_t i = 0; i < count; ++i)
    {
        const Processing::ResultRecord& record = table.Record(i);
        sheet += SpreadsheetRow;
        sheet += SpreadsheetNumberCell(IndexText(record));
        sheet += SpreadsheetStringCell(Helpers::GetDateTimeWithMs(record.time));
        // Integer and real outputs are flagged as numbers; an output of any other type is passed
        // with false, even if its text looks numeric.
        for (const ProcessParameter& output : record.outputs)
            sheet += SpreadsheetCell(GetParameterValueText(output, "0"),
                                     output.type == ParameterInt || output.type == ParameterReal);
        if (durations)
            for (uint64_t duration : record.stepDurations)
                sheet += SpreadsheetNumberCell(std::to_string(duration));
        sheet += SpreadsheetRowEnd;
    }
    sheet += SpreadsheetFooter;
    return sheet;
}

std::string PageHttpAccess::GetResultsPage(bool indexPage)
{
    using DataText::EscapeHtml;
    const ResultTable table;
    const size_t count = table.Count();
    std::string page = GetHtmlHeader("Results", indexPage);
    page += "<body>\n<h1>";
    page += indexPage ? std::string("Index of <span class='mono'>/results</span>")
                      : "Results (<span class='mono'>" + EscapeHtml(GetEnabledProcedureNames()) + "</span>)";
    page += "</h1>\n<table class='quorix'>\n<thead>\n<tr><th>ID</th><th>Time</th>";
    // Output and duration headings appear only when there is a record; the rows below always carry
    // the durations, so both loops belong together.
    if (count > 0)
    {
        for (const ProcessParameter& output : table.Record(0).outputs)
            page += "<th>" + EscapeHtml(output.name) + "</th>";
        for (const char* name : DurationNames)
            page += std::string("<th>") + name + "</th>";
    }
    page += "</tr>\n</thead>\n";
    for (size_t i = 0; i < count; ++i)
    {
        const Processing::ResultRecord& record = table.Record(i);
        // IndexText yields digits only and goes in unescaped; texts such as the time and the
        // output values pass through EscapeHtml.
        page += "<tr><td>" + IndexText(record) + "</td><td>" + EscapeHtml(Helpers::GetDateTimeWithMs(record.time)) +
                "</td>";
        for (const ProcessParameter& output : record.outputs)
            page += "<td>" + EscapeHtml(GetParameterValueText(output, "0")) + "</td>";
        for (uint64_t duration : record.stepDurations)
            page += "<td>" + std::to_string(duration) + "</td>";
        page += "</tr>\n";
    }
    // The index page leaves its end to GetHtmlFooter(true); the plain page closes table, body and
    // document here.
    page += indexPage ? GetHtmlFooter(true) : std::string("</table>\n</body>\n</html>");
    return page;
}
