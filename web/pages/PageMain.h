#pragma once

#include "core/Mutex.h"
#include "web/server/WebPage.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

// The back end of the main page: the values the browser starts with, a small key-value
// store (the browser's single-window guard "Quorix"), the administrator login and the
// password change, the theme switch and the browser's unload notice. The administrator
// right is the asking client's own (its AdminRight cookie); a failed password check
// makes the same client wait about a second before its next check is made, answered at
// once so that no server thread waits. valueLock guards the value store and the
// main-loaded flag; failureLock the failed checks.
class RequestBody;

class PageMain : public WebPage
{
  public:
    // How long a client's next password check is refused after a failed one.
    static constexpr std::chrono::milliseconds FailedCheckPause{1000};

    PageMain();

  private:
    void HandleGetInitial(const ResponsePtr& response, const RequestPtr& request);
    void HandleGetInitValues(const ResponsePtr& response, const RequestPtr& request);
    void HandleGetValue(const ResponsePtr& response, const RequestPtr& request) EXCLUDES(valueLock);
    void HandleSetValue(const ResponsePtr& response, const RequestPtr& request) EXCLUDES(valueLock);
    void HandleSetAdmin(const ResponsePtr& response, const RequestPtr& request);
    void HandleChangePassword(const ResponsePtr& response, const RequestPtr& request);
    void HandleUnload(const ResponsePtr& response, const RequestPtr& request) EXCLUDES(valueLock);
    void HandleGetAdmin(const ResponsePtr& response, const RequestPtr& request);
    void HandleSetTheme(const ResponsePtr& response, const RequestPtr& request);
    void HandleGetGigEInfo(const ResponsePtr& response, const RequestPtr& request);
    void HandleLoadMain(const ResponsePtr& response, const RequestPtr& request) EXCLUDES(valueLock);

    // The log dialog (PageMainLog.cpp).
    void RegisterLogRoutes();
    std::string LogGetAsTable(const std::string& content);
    std::string LogShowParameter(const std::string& content);
    std::string LogGet(const std::string& content);
    std::string LogDelete(const std::string& content);
    std::string LogGetErrors(const std::string& content);
    std::string LogResetErrors(const std::string& content);
    std::string LogSave(const std::string& content);
    std::string LogGetFileList(const std::string& content);
    std::string LogLoad(const std::string& content);
    std::string LogDeleteFile(const std::string& content);
    // The log folder ("isLog" true) or the report folder.
    std::string CopyFolder(bool isLog);
    // The path of the existing copy the request's "isLog" and "name" name: only a plain
    // name of a "log_" or "report_" copy inside its folder.
    bool FindCopy(const RequestBody& body, std::string& path);
    // Errors logged since the last reset of the counter.
    int ErrorsSinceReset() EXCLUDES(valueLock);

    // Whether a password check for this client may run now (none failed within the pause).
    bool MayCheck(const std::string& client) EXCLUDES(failureLock);
    void RecordFailure(const std::string& client) EXCLUDES(failureLock);
    bool TakeMainLoaded() EXCLUDES(valueLock);

    Mutex valueLock;
    std::map<std::string, int32_t> values GUARDED_BY(valueLock);
    bool mainLoaded GUARDED_BY(valueLock) = false;
    // The log's error count at the last reset.
    int errorsAtReset GUARDED_BY(valueLock) = 0;

    Mutex failureLock;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> failures GUARDED_BY(failureLock);
};
