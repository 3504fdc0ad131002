#pragma once

#include "web/server/PendingOverwrite.h"
#include "web/server/WebPage.h"

#include <string>

class JsonValue;
namespace Http
{
class Request;
}

// The back end of the RTCC script dialog: the I/O box's device classes with their
// presence, the scripts of the RTCC folder with an icon each, the check of a script (an
// import, so it runs the script: administrator only), the upload of a script with the
// two-step overwrite bound to the asking client, and deletes (administrator only). The
// choice itself is stored by the general settings.
class PageSetupRtcc : public WebPage
{
  public:
    static constexpr const char* DefaultIcon = "/fromres/Extension.svg";

    PageSetupRtcc();

  private:
    std::string RtccGet(const Http::Request& request);
    std::string RtccDeleteFile(const Http::Request& request);
    std::string RtccGetInfo(const Http::Request& request);
    std::string RtccUpload(const Http::Request& request);
    std::string RtccOverwrite(const Http::Request& request);

    // "files" (null when there is no script) and "selected" (the id of the script named
    // `selected`, else -1).
    void AddScriptList(const std::string& selected, JsonValue& reply);
    bool WriteUpload(const std::string& path, const std::string& data);
    std::string RtccFolder();

    PendingOverwrite pending;
};
