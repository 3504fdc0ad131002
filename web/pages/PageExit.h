#pragma once

#include "web/server/WebPage.h"

#include <string>

namespace Http
{
class Request;
}

// The exit dialog's routes: end, restart, reboot or shut down the program, or close the
// web interface only; which choices the dialog offers; the GigE Vision state shown after
// the web interface was closed; and the heartbeat the browser polls.
//
// The server decides which modes a request may choose: 4 always; 0 and 3 with "allowExit"
// or the administrator right; 1 and 2 in addition only when the program was started as
// root; 5 only after an update check accepted an update. Any other request changes
// nothing and is answered {"result": false, "message": ...}.
class PageExit : public WebPage
{
  public:
    PageExit();
    ~PageExit() override = default;

    static constexpr const char* RefusedText = "Exit mode not allowed!";
    static constexpr const char* InvalidModeText = "Invalid exit mode!";

    // Test seam: whether the program counts as started as root (default Helpers::IsRoot).
    static void SetRootCheck(bool (*check)());

  private:
    void HandleExit(const ResponsePtr& response, const RequestPtr& request);
    std::string GetGigEState(const std::string& content);
    void HandleGetExit(const ResponsePtr& response, const RequestPtr& request);
    void HandleHeartbeat(const ResponsePtr& response, const RequestPtr& request);

    // Whether this request may choose the mode.
    bool IsModeAllowed(int mode, const Http::Request& request);
};
