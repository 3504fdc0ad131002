/*
 * Registers the routes of the data API and holds the helpers its handlers share. A handler gets
 * only the request body through AddResource, or the whole request through AddResourcePair where
 * the query or the path decides the answer. One builder often serves two forms: it makes a
 * JsonValue that is sent as JSON text or converted to XML. Folders and lists are looked up when a
 * request arrives, so registering once in the constructor is enough. The table colour is one value
 * for the whole process and has its own lock.
 */
#include "web/pages/PageHttpAccess.h"

#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "plugins/Communication.h"
#include "settings/JsonValue.h"
#include "settings/JsonWeb.h"
#include "settings/Settings.h"
#include "web/api/DataText.h"
#include "web/api/RequestInteger.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace
{

// Guards the colour, which the constructor and ResetPrimaryColor write while server threads may be
// building page headers.
Mutex primaryColorLock;
std::string primaryColor GUARDED_BY(primaryColorLock) = SettingsCustomize::DefaultPrimaryColor;

// The font faces of the served pages: the program's own resources.
constexpr const char* EmbeddedFonts =
    "@font-face { font-family: 'Roboto'; src:url('fromres/roboto-regular.woff2') format('woff2');}\n"
    "@font-face { font-family: 'Roboto Mono'; src:url('fromres/roboto-mono.woff2') format('woff2');}\n"
    "* { font-family:Roboto; }\n.mono, code { font-family:'Roboto Mono',monospace; }\n";
// The same with the system's fonts, for pages saved as files.
constexpr const char* SystemFonts =
    "* { font-family:Roboto,sans-serif; }\n.mono, code { font-family:Consolas,monospace; }\n";

// The patterns of a data name's three forms.
std::string HtmlRoute(const std::string& name)
{
    // The name goes into the pattern as it is, so a character with a meaning in regular
    // expressions would act as one.
    return "^/" + name + "$";
}

// For "status" the paths are /Json/status, /json/status, /JSON/status and /status.json; other
// spellings such as /jSon/status are not listed.
std::string JsonRoute(const std::string& name)
{
    if (name == "images")
        return "^/((Json|json|JSON)/images)|(/images.json)$";
    return "^/(Json|json|JSON)/" + name + "|(/" + name + ".json)$";
}

std::string XmlRoute(const std::string& name)
{
    if (name == "images")
        return "^/((Xml|xml|XML)/images)|(/images.xml)$";
    return "^/(Xml|xml|XML)/" + name + "|(/" + name + ".xml)$";
}

// Whether a query asks for a switch: some field of the name whose value is not "0".
bool QuerySwitch(const Http::CaseInsensitiveMultimap& fields, const char* name)
{
    // A field without a value counts as on, and one field that is on is enough: "level=0&level=1"
    // gives true. The name is compared with its case, although the map itself ignores case.
    for (const auto& [field, value] : fields)
        if (field == name && value != "0")
            return true;
    return false;
}

void Answer(const ResponsePtr& response, const std::string& text, const Http::CaseInsensitiveMultimap& header)
{
    response->Write(200, text, header);
}

// Built on the first call and shared afterwards; the reference stays valid until the program ends.
// Both separated-value routes use it, so the tab form is sent as text/csv too. The nosniff entry
// tells browsers to keep to the declared type.
const Http::CaseInsensitiveMultimap& SeparatedHeader()
{
    static const Http::CaseInsensitiveMultimap header{{"Content-Type", "text/csv; charset=utf-8"},
                                                      {"X-Content-Type-Options", "nosniff"}};
    return header;
}

} // namespace

// The colour is taken from the settings once, here; a later change of the setting does not reach
// the pages until another page object is made. The lock is released before the routes are
// registered.
PageHttpAccess::PageHttpAccess(Mutex& replyMutex) : replyMutex(replyMutex), communication(&Communication::Instance())
{
    {
        MutexLock lock(primaryColorLock);
        primaryColor = settings->customize.GetPrimaryColor();
    }
    RegisterRoutes();
}

PageHttpAccess::~PageHttpAccess() = default;

// Returns a copy made under the lock, so the caller can use the text after another thread has
// changed the colour.
std::string PageHttpAccess::GetPrimaryColor()
{
    MutexLock lock(primaryColorLock);
    return primaryColor;
}

void PageHttpAccess::ResetPrimaryColor()
{
    MutexLock lock(primaryColorLock);
    primaryColor = SettingsCustomize::DefaultPrimaryColor;
}

// An empty handler leaves its form out, which is how lists without an HTML page pass nullptr. The
// forms given are registered for GET with the header of their type.
void PageHttpAccess::AddFamily(const std::string& name, FunctionHandler html, FunctionHandler json, FunctionHandler xml)
{
    if (html)
        AddResource(HtmlRoute(name), "GET", std::move(html), WebHeaderHtml);
    if (json)
        AddResource(JsonRoute(name), "GET", std::move(json), WebHeaderJson);
    if (xml)
        AddResource(XmlRoute(name), "GET", std::move(xml), WebHeaderXml);
}

// Runs once from the constructor. The handlers are called long after it has returned, so they hold
// copies of whatever local they need; a captured reference to a local would dangle. Those that
// capture this need the page to live as long as its routes are served.
void PageHttpAccess::RegisterRoutes()
{
    // The three adapters turn a builder without arguments into a handler that ignores the request
    // body. The builder is moved into the handler and runs anew for each request, so the answer
    // shows the state at that time.
    const auto json = [](std::function<JsonValue()> build)
    { return [build = std::move(build)](const std::string&) { return build().ToString(); }; };
    const auto xml = [](std::function<JsonValue()> build)
    { return [build = std::move(build)](const std::string&) { return JsonValue::ToXml(build()); }; };
    const auto page = [](std::function<std::string()> build)
    { return [build = std::move(build)](const std::string&) { return build(); }; };

    AddResource("^/help$", "GET", page(&HandleHelpPage), WebHeaderHtml);

    // The file lists: (name, wrapper key, folder of the settings, extensions, HTML title).
    struct FileList
    {
        // The name makes the route and the key names the list inside the document. A null title
        // means that there is no HTML page.
        const char* name;
        const char* key;
        // A function and not a text: it is called for each request, so a folder changed in the
        // settings is used without registering again.
        std::function<std::string()> folder;
        ExtensionSet extensions;
        const char* title;
    };
    // A plain copy of the pointer, which the folder functions capture in place of this.
    Settings* s = settings;
    // Captures by reference, which is sound only because it is called within this method. The
    // handlers it makes outlive the list argument, so they copy the key, folder function and
    // extensions out of it.
    const auto fileList = [&](const FileList& list)
    {
        const std::string key = list.key;
        // Shared by the JSON and XML forms, which therefore list the same files under the same
        // key.
        const auto build = [key, folder = list.folder, extensions = list.extensions]()
        { return GetFileListJson(key, folder(), extensions); };
        FunctionHandler html;
        if (list.title)
            html = [name = std::string(list.name), title = std::string(list.title), folder = list.folder,
                    extensions = list.extensions](const std::string&)
            { return GetFileListPage(name, title, folder(), extensions); };
        AddFamily(list.name, std::move(html), json(build), xml(build));
    };
    const ExtensionSet pages{".htm", ".html"};
    const ExtensionSet plugIns{".py", ".so"};
    fileList({"images", "images", [s] { return s->directoryImage.value; }, Helpers::GetImageExtensions(), "Images"});
    fileList({"videos", "videos", [s] { return s->directoryVideo.value; }, {".avi", ".mp4"}, "Videos"});
    fileList({"rtccs", "rtcss", [s] { return s->directoryRtcc.value; }, {".py"}, nullptr});

    // The plain adapters do not see the query, so the log routes take the whole request:
    // "/json/currentlog?level=1" adds the levels, and "level=0" or no field leaves them out.
    AddResourcePair(JsonRoute("currentlog"), "GET",
                    [](ResponsePtr response, RequestPtr request)
                    {
                        const bool levels = QuerySwitch(request->ParseQueryString(), "level");
                        Answer(response, GetCurrentLogJson(levels).ToCompactString(), HeaderJson);
                    });
    AddResourcePair(XmlRoute("currentlog"), "GET",
                    [](ResponsePtr response, RequestPtr request)
                    {
                        const bool levels = QuerySwitch(request->ParseQueryString(), "level");
                        Answer(response, JsonValue::ToXml(GetCurrentLogJson(levels)), HeaderXml);
                    });
    // The same log with the levels switched on, whatever the query says.
    AddFamily("currentlog2", nullptr, json([] { return GetCurrentLogJson(true); }),
              xml([] { return GetCurrentLogJson(true); }));
    AddResource("^/oxml/currentlog.xml$", "GET", page(&HandleCurrentLogSpreadsheet), WebHeaderXml);

    fileList({"logs", "logs", [s] { return s->directoryLog.value; }, pages, "Logs"});
    fileList({"reports", "reports", [s] { return s->directoryReport.value; }, pages, "Reports"});

    AddFamily("currentreport", nullptr, json(&GetCurrentReportJson), xml(&GetCurrentReportJson));
    AddResource("^/oxml/currentreport.xml$", "GET", page(&HandleCurrentReportSpreadsheet), WebHeaderXml);
    AddFamily("lastcompleted", nullptr, json(&GetLastCompletedJson), xml(&GetLastCompletedJson));
    AddFamily("parameters", nullptr, json(&GetAllParametersJson), xml(&GetAllParametersJson));
    AddFamily("status", page(&HandleStatusPage), json(&GetStatusJson), xml(&GetStatusJson));
    AddFamily("buffers", page(&HandleBuffersPage), json(&GetBuffersJson), xml(&GetBuffersJson));
    // The buffers document also by POST, for this one lower-case path only.
    AddResource("^/json/buffers$", "POST", json(&GetBuffersJson), WebHeaderJson);
    // The number stays in the path, which is handed over whole: "/buffers/index/12.png" matches,
    // while a further slash after the number's separator does not.
    AddResourcePair("^/buffers/index/([0-9]+).[^/]+$", "GET",
                    [this](ResponsePtr response, RequestPtr request) { SendImageById(response, request->path); });
    AddFamily("buffersbyindex", nullptr, json(&GetBuffersByIndexJson), xml(&GetBuffersByIndexJson));

    // The two pages come from one builder, and its flag tells the index page from the current
    // result.
    AddResource(
        HtmlRoute("results"), "GET", [](const std::string&) { return GetResultsPage(true); }, WebHeaderHtml);
    AddResource(
        "^/result/Current.htm$", "GET", [](const std::string&) { return GetResultsPage(false); }, WebHeaderHtml);
    // Both options come from one parse of the query: "/json/results?duration=1&index=2" passes
    // true and 2, and a request without a query passes false and -1.
    AddResourcePair(JsonRoute("results"), "GET",
                    [](ResponsePtr response, RequestPtr request)
                    {
                        const auto fields = request->ParseQueryString();
                        Answer(response,
                               GetResultsJson(QuerySwitch(fields, "duration"), GetQueryIndex(fields)).ToCompactString(),
                               HeaderJson);
                    });
    AddResourcePair(XmlRoute("results"), "GET",
                    [](ResponsePtr response, RequestPtr request)
                    {
                        const auto fields = request->ParseQueryString();
                        Answer(response,
                               JsonValue::ToXml(GetResultsJson(QuerySwitch(fields, "duration"), GetQueryIndex(fields))),
                               HeaderXml);
                    });
    // The first argument picks the separator: true gives semicolons here, false the tab form of
    // the next route.
    AddResourcePair("^/results.csv$", "GET",
                    [](ResponsePtr response, RequestPtr request)
                    {
                        const bool durations = QuerySwitch(request->ParseQueryString(), "duration");
                        Answer(response, GetResultsText(true, durations), SeparatedHeader());
                    });
    AddResourcePair("^/results.tsv$", "GET",
                    [](ResponsePtr response, RequestPtr request)
                    {
                        const bool durations = QuerySwitch(request->ParseQueryString(), "duration");
                        Answer(response, GetResultsText(false, durations), SeparatedHeader());
                    });
    AddResourcePair("^/oxml/results.xml$", "GET",
                    [](ResponsePtr response, RequestPtr request)
                    {
                        const bool durations = QuerySwitch(request->ParseQueryString(), "duration");
                        Answer(response, GetResultsSpreadsheet(durations), HeaderXml);
                    });

    fileList({"resultfiles", "resultfiles", [s] { return s->directoryResult.value; },
              Helpers::GetResultFileExtensions(), nullptr});
    AddResource("^/WriteJsonFile$", "POST", &HandleWriteJsonFile, WebHeaderJson);
    AddResource("^/ReadJsonFile$", "POST", &HandleReadJsonFile, WebHeaderJson);
    AddResource("^/DeleteJsonFile$", "POST", &HandleDeleteJsonFile, WebHeaderJson);
    AddResource("^/GetJsonFiles$", "POST", &HandleGetJsonFiles, WebHeaderJson);

    // These two kinds have no choice of image, so -1 is passed as the index. The kind is captured
    // by value, because the loop variable is gone when a request comes.
    for (int kind : {KindInits, KindInputs})
    {
        const char* name = kind == KindInits ? "inits" : "inputs";
        AddFamily(name, page([kind] { return GetStepParametersPage(kind); }),
                  json([kind] { return GetStepParametersJson(kind, -1); }),
                  xml([kind] { return GetStepParametersJson(kind, -1); }));
    }
    AddResource(HtmlRoute("outputs"), "GET", page([] { return GetStepParametersPage(KindOutputs); }), WebHeaderHtml);
    // Unlike inits and inputs, the outputs take an image index from the query, so they cannot go
    // through AddFamily, whose handlers see only the body.
    AddResourcePair(JsonRoute("outputs"), "GET",
                    [](ResponsePtr response, RequestPtr request)
                    {
                        const int index = GetQueryIndex(request->ParseQueryString());
                        Answer(response, GetStepParametersJson(KindOutputs, index).ToCompactString(), HeaderJson);
                    });
    AddResourcePair(XmlRoute("outputs"), "GET",
                    [](ResponsePtr response, RequestPtr request)
                    {
                        const int index = GetQueryIndex(request->ParseQueryString());
                        Answer(response, JsonValue::ToXml(GetStepParametersJson(KindOutputs, index)), HeaderXml);
                    });

    // The procedure list uses the folder of the first step alone, whatever the other steps have
    // set.
    fileList({"procedures", "procedures", [s] { return s->processing[0].procedurePath.value; }, plugIns, nullptr});
    fileList({"communications", "communications", [s] { return s->io.procedurePath.value; }, plugIns, nullptr});

    // The communication lists.
    Communication* manager = communication;
    struct ComList
    {
        const char* name;
        int which;
    };
    // The name serves as route and as key: "/json/pres" answers an object with the member "pres".
    // Each pass makes its own copies of name and selector for the handlers.
    for (const ComList& list : {ComList{"cominits", Communication::SelectInit},
                                ComList{"pres", Communication::SelectPre}, ComList{"posts", Communication::SelectPost}})
    {
        const std::string name = list.name;
        const int which = list.which;
        // Asks the manager on each call; the JSON and the XML form each keep a copy of this
        // builder.
        const auto document = [manager, name, which]
        {
            JsonValue document;
            document[name] = manager->GetParametersJson(which);
            return document;
        };
        AddFamily(name,
                  page(
                      [manager, name, which]
                      {
                          // A copy taken under the plug-in's call lock.
                          return GetParameterListPage(manager->GetList(which), name.c_str(), false);
                      }),
                  json(document), xml(document));
    }

    // The good and bad routes differ only in the last argument; the number is again left in the
    // path.
    AddResourcePair("^/buffers/good/([0-9]+).[^/]+$", "GET",
                    [this](ResponsePtr response, RequestPtr request)
                    { SendRingImage(response, request->path, false); });
    AddResourcePair("^/buffers/bad/([0-9]+).[^/]+$", "GET",
                    [this](ResponsePtr response, RequestPtr request) { SendRingImage(response, request->path, true); });
    AddResource(
        "^/ComPre$", "POST", [this](const std::string& body) { return HandleComPre(body); }, WebHeaderJson);
    AddResource(
        "^/ComPost$", "POST", [this](const std::string& body) { return HandleComPost(body); }, WebHeaderJson);
}

// Ends after the closing head tag. The caller has to open the body and the table itself, since
// GetHtmlFooter closes both. System name and title are escaped here, so they must be passed as
// plain text; escaping them before would show the entities.
std::string PageHttpAccess::GetHtmlHeader(const std::string& title, bool embeddedFonts)
{
    Settings& s = Settings::Instance();
    std::string head = "<!DOCTYPE html>\n<html lang='en'>\n<head>\n<meta charset='utf-8'>\n<title>Quorix - ";
    head += DataText::EscapeHtml(s.systemName.value);
    head += " | ";
    head += DataText::EscapeHtml(title);
    head += "</title>\n<style>\n.quorix { border-collapse:collapse; }\n.quorix thead { position:sticky; top:0; }\n"
            ".quorix th { background-color:";
    head += GetPrimaryColor();
    head += "; color:white; }\n.quorix td, th { border:1px solid #aaa; padding:4px; }\n"
            ".quorix tr:nth-child(even) { background-color:#fcfcfc; }\n"
            ".button { cursor:pointer; display:ruby; border:1px solid #aaa; font-size:16px; padding:4px; }\n"
            ".expand { background:lightgray; border:solid 1px #aaa; border-radius:4px; width:20px; }\n";
    head += embeddedFonts ? EmbeddedFonts : SystemFonts;
    head += "</style>\n</head>\n";
    return head;
}

// Starts by closing a table, so it fits only after a page whose table is still open. The footer is
// fixed to the window's lower edge, and the buttons' bottom margin keeps them clear of it.
std::string PageHttpAccess::GetHtmlFooter(bool withButtons)
{
    std::string footer = "</table>\n";
    if (withButtons)
        footer += "<br>\n<button class='button' style='margin-bottom:24px' onclick=\"location.href='/help'\" "
                  "type='button'>Home</button>\n<button class='button' style='margin-bottom:24px' "
                  "onclick='javascript:history.back()' type='button'>Back</button>\n";
    footer += "<footer style='left:0; bottom:0; right:0; position:fixed; background-color:#f5f5f5; padding:8px; "
              "font-size:14px; height:16px; box-shadow:0 -2px 4px -1px rgba(0,0,0,.2),0 -4px 5px 0 "
              "rgba(0,0,0,.14),0 -1px 10px 0 rgba(0,0,0,.12)'>";
    // The copyright text is HTML of the customisation.
    footer += Settings::Instance().customize.footerText.value;
    footer += "</footer>\n</body>\n</html>";
    return footer;
}

std::string PageHttpAccess::GetHtmlRow(const char* name, const std::string& value)
{
    return std::string("<tr><td class='mono'>") + name + "</td><td>" + value + "</td></tr>\n";
}

std::optional<int> PageHttpAccess::GetStepIndex(const JsonWeb& body)
{
    constexpr const char* Member = "index";
    // The 5 is the length of "index", because find takes the begin and end of the name; another
    // name needs another number.
    const Json::Value* index = body.Has(Member) ? body.find(Member, Member + 5) : nullptr;
    if (!index || index->isNull())
        return Settings::Instance().activeWebInterface.Value();
    // A text, an array, an object or a number beyond the int range names no step.
    const std::optional<int> step = RequestInteger::FromJsonAs<int>(*index);
    if (!step)
    {
        Log::Instance().Add(LogType::Warning, "Invalid step index in request");
        return std::nullopt;
    }
    // 7 becomes 2 and -1 becomes 0. Fractions were truncated before, so 1.9 names step 1, and true
    // does as well.
    return std::clamp(*step, 0, 2);
}

// An unreadable field is logged and skipped without dropping an earlier result: with "3" followed
// by "x" the answer is 3. As FromText ignores what follows the digits, "5abc" counts as 5. A
// negative number is returned as it is, so "-1" cannot be told from a missing index.
int PageHttpAccess::GetQueryIndex(const Http::CaseInsensitiveMultimap& fields)
{
    int result = -1;
    for (const auto& [name, value] : fields)
    {
        if (name != "index" || value.empty())
            continue;
        const std::optional<int> number = RequestInteger::FromTextAs<int>(value);
        if (!number)
        {
            Log::Instance().AddFormatted(LogType::Error, MessageTable::Get(MsgInvalidQueryParameter), "index",
                                         value.c_str());
            continue;
        }
        result = *number;
    }
    return result;
}

std::string PageHttpAccess::GetEnabledProcedureNames()
{
    Settings& s = Settings::Instance();
    std::string names;
    for (const SettingsProcessing& step : s.processing)
        if (step.active)
            names += step.procedureName.value + " ";
    // Each name brought a blank with it, so the last one is removed. The test is needed because
    // pop_back on an empty string is undefined; with no active step the result is empty.
    if (!names.empty())
        names.pop_back();
    return names;
}
