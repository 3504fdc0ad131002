#pragma once

#include "core/Mutex.h"
#include "settings/Settings.h"
#include "web/server/ClientFailures.h"
#include "web/server/WebPage.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

// The back end of the main page: the values the browser starts with, a small key-value
// store (the browser's single-window guard "Quorix"), the administrator login and the
// password change, the theme switch and the browser's unload notice. The administrator
// right is the asking client's own (its AdminRight cookie). The password checks run off
// the servers' threads (the servers' deferred work), one at a time; a failed check makes
// the same client wait about a second (longer after more failures in a row) before its
// next check is made, and a login within that wait fails unchecked. valueLock guards the
// value store and the main-loaded flag; checkLock is held across one password check.
class RequestBody;

class PageMain : public WebPage
{
  public:
    // How long a client's next password check is refused after a failed one; each further
    // failure in a row doubles it up to LongestCheckPause.
    static constexpr std::chrono::milliseconds FailedCheckPause{1000};
    static constexpr std::chrono::milliseconds LongestCheckPause{3000};
    static constexpr std::chrono::seconds ForgetFailuresAfter{60};
    // Password checks waiting for their turn beyond which a login fails unchecked.
    static constexpr int MaxWaitingChecks = 64;

    PageMain();

  private:
    void HandleGetInitial(const ResponsePtr& response, const RequestPtr& request);
    void HandleGetInitValues(const ResponsePtr& response, const RequestPtr& request);
    void HandleGetValue(const ResponsePtr& response, const RequestPtr& request) EXCLUDES(valueLock);
    void HandleSetValue(const ResponsePtr& response, const RequestPtr& request) EXCLUDES(valueLock);
    void HandleSetAdmin(const ResponsePtr& response, const RequestPtr& request) EXCLUDES(checkLock);
    void HandleChangePassword(const ResponsePtr& response, const RequestPtr& request) EXCLUDES(checkLock);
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

    // A route whose handler checks a password: the handler runs as deferred work of the
    // server that took the request, unless too many checks wait already.
    void AddPasswordRoute(const char* expression, void (PageMain::*handler)(const ResponsePtr&, const RequestPtr&),
                          const std::string& refusal);
    // Checks the password of the kind for the client unless its wait after a failure is
    // not over; records the outcome.
    bool CheckFor(const std::string& client, Settings::PasswordKind kind, const std::string& password)
        REQUIRES(checkLock);
    bool TakeMainLoaded() EXCLUDES(valueLock);

    Mutex valueLock;
    std::map<std::string, int32_t> values GUARDED_BY(valueLock);
    bool mainLoaded GUARDED_BY(valueLock) = false;
    // The log's error count at the last reset.
    int errorsAtReset GUARDED_BY(valueLock) = 0;

    Mutex checkLock;
    ClientFailures failures{FailedCheckPause, LongestCheckPause, ForgetFailuresAfter};
    std::atomic<int> waitingChecks{0};
};
