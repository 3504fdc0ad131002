#pragma once

#include "core/Mutex.h"
#include "plugin-api/ProcessParameter.h"
#include "settings/JsonValue.h"
#include "web/server/WebPage.h"

#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

class Communication;
class JsonWeb;

namespace cv
{
class Mat;
}

// The read-only data API: HTML index pages, JSON and XML documents about images, videos,
// logs, reports, results, parameters, buffers and the system status, the spreadsheet and
// separated-value exports, the buffer images, a small JSON file store of the processing
// procedures and one-off runs of the communication plug-in's Pre and Post.
//
// Every text taken from the settings, the plug-ins, the log, the change history or the
// file system is escaped where it enters HTML or XML (the copyright text of the
// customisation is HTML and goes in as it is), link targets are percent-encoded, and
// separated-value fields are quoted when they need it.
//
// The page has no state beyond the web server's reply mutex, which it holds by reference
// and takes while it writes the 404 answer of a buffer image. The handlers run on the
// server threads; the managers' and the camera's own locks serialise what they read.
class PageHttpAccess : public WebPage
{
  public:
    // The parameter list kinds of the step lists, also their names.
    static constexpr int KindInits = 0;
    static constexpr int KindInputs = 1;
    static constexpr int KindOutputs = 2;

    explicit PageHttpAccess(Mutex& replyMutex);
    ~PageHttpAccess() override;

    // --- frame and shared helpers --------------------------------------------------------

    // The background colour of table heads: the default until a page is made, then the
    // light theme's primary colour.
    static std::string GetPrimaryColor();
    static void ResetPrimaryColor();

    static std::string GetHtmlHeader(const std::string& title, bool embeddedFonts);
    static std::string GetHtmlFooter(bool withButtons);
    // One name/value row; both are HTML already.
    static std::string GetHtmlRow(const char* name, const std::string& value);
    // The step named by the body's "index" (clamped to 0..2), or "activeWebInterface"
    // when it is missing or null; none when the member cannot be read as an integer.
    static std::optional<int> GetStepIndex(const JsonWeb& body);
    // The last query field "index" that reads as an int, or -1.
    static int GetQueryIndex(const Http::CaseInsensitiveMultimap& fields);
    static std::string GetEnabledProcedureNames();

    // --- status and buffers --------------------------------------------------------------

    static JsonValue GetStatusJson();
    static std::string HandleStatusPage();
    static JsonValue GetLastCompletedJson();
    static JsonValue GetBuffersJson();
    static std::string HandleBuffersPage();
    static JsonValue GetBuffersByIndexJson();

    // --- parameter lists -----------------------------------------------------------------

    static JsonValue GetAllParametersJson();
    // The value as lists and exports show it; unknownText for a parameter of no known type.
    static std::string GetParameterValueText(const ProcessParameter& parameter, const char* unknownText = "");
    static std::string GetParameterListPage(const std::vector<ProcessParameter>& list, const char* name,
                                            bool withImage);
    static JsonValue GetParameterListDocument(const JsonValue& list, const char* name, bool withImage);
    static JsonValue GetStepParametersJson(int kind, int imageIndex);
    static std::string GetStepParametersPage(int kind);
    std::string HandleComPre(const std::string& body);
    std::string HandleComPost(const std::string& body);

    // --- help page -----------------------------------------------------------------------

    static std::string HandleHelpPage();
    // Whether a JupyterLab server can be opened from the help page; none: never.
    static void SetJupyterLabCheck(std::function<bool()> check);

    // --- file lists and the procedures' JSON files ---------------------------------------

    using ExtensionSet = std::unordered_set<std::string>;
    static JsonValue GetFileListJson(const std::string& key, const std::string& folder, const ExtensionSet& extensions);
    static std::string GetFileListPage(const std::string& list, const std::string& title, const std::string& folder,
                                       const ExtensionSet& extensions);
    static std::string HandleWriteJsonFile(const std::string& body);
    static std::string HandleReadJsonFile(const std::string& body);
    static std::string HandleDeleteJsonFile(const std::string& body);
    static std::string HandleGetJsonFiles(const std::string& body);

    // --- log, report and results exports -------------------------------------------------

    static JsonValue GetCurrentLogJson(bool withLevels);
    static std::string HandleCurrentLogSpreadsheet();
    static JsonValue GetCurrentReportJson();
    static std::string HandleCurrentReportSpreadsheet();
    // The results writers work on one copy of the result history.
    static JsonValue GetResultsJson(bool durations, int imageIndex);
    static std::string GetResultsText(bool semicolon, bool durations);
    static std::string GetResultsSpreadsheet(bool durations);
    static std::string GetResultsPage(bool indexPage);

    // --- buffer images -------------------------------------------------------------------

    void SendRingImage(const ResponsePtr& response, const std::string& path, bool bad);
    void SendImageById(const ResponsePtr& response, const std::string& path);
    void SendBufferImage(const std::string& name, const cv::Mat& image, const ResponsePtr& response);

  private:
    void RegisterRoutes();
    // The three forms of a data name, as far as they are given.
    void AddFamily(const std::string& name, FunctionHandler html, FunctionHandler json, FunctionHandler xml);
    std::string HandleComRun(const std::string& body, bool pre);

    Mutex& replyMutex;
    Communication* communication;
};
