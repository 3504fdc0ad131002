#pragma once

#include "web/server/PendingOverwrite.h"
#include "web/server/WebPage.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class JsonValue;

// The back end of the upload dialog: files sent as the raw request body, named by the
// quoted file name of "Content-Disposition", stored in the folder of their kind; the
// files and sub-folders of the processing and communication folders listed and deleted;
// a software-update file checked and staged in the update folder, arming the update
// that exit mode 5 installs.
//
// An upload is written to a temporary file beside its target and renamed over it only
// when complete (0644). A target that exists is replaced only after OverwriteUpload from
// the same client (PendingOverwrite). Uploads of code (plug-ins, scripts), deletes and the
// update need the administrator right. Bodies above the limits answer 413.
class PageUpload : public WebPage
{
  public:
    enum UploadKind : int
    {
        Image = 0,
        Data = 1,
        Io = 2,
        Recipe = 3,
        Rtcc = 4,
        Video = 5,
    };

    static constexpr std::uint64_t DefaultFileLimit = 64ull << 20;
    static constexpr std::uint64_t DefaultUpdateLimit = 512ull << 20;

    // The exact package names an update may carry, with the update mode each arms.
    static constexpr const char* ApplicationPackage = "quorix";
    static constexpr const char* SdkPackage = "talvo-sdk";
    static constexpr const char* FpgaPackage = "fpga-brevant";
    // The program name in a program file's app_version section.
    static constexpr const char* ProgramPackage = "Quorix";

    explicit PageUpload(std::uint64_t fileLimit = DefaultFileLimit, std::uint64_t updateLimit = DefaultUpdateLimit);

    // The quoted file name of "Content-Disposition": the text after the first '="' up to
    // the closing quote that ends the value. nullopt without that pair; empty when the
    // name is not closed by a quote or holds a quote, "/" or "..".
    static std::optional<std::string> DispositionName(const Http::Request& request);

    // The package architecture and the ELF machine name of this device.
    static const char* DeviceArchitecture();
    static const char* DeviceMachine();

  private:
    std::string UploadGet(const std::string& body);
    std::string UploadFileList(const std::string& body);
    std::string UploadDeleteFile(const std::string& body);
    std::string UploadSimulate(const std::string& body);
    std::string UploadUpdate(const Http::Request& request);
    std::string Upload(const Http::Request& request, UploadKind kind);
    std::string OverwriteUpload(const Http::Request& request);

    // Writes the bytes whole to path; logs the outcome.
    bool WriteUpload(const std::string& path, const std::string& data);
    // The target folder of a name of that kind; empty when the extension is not accepted.
    std::string TargetFolder(UploadKind kind, const std::string& name);
    // Folder of the list and delete routes: 0 the procedure folder of step 0, else the
    // communication folder.
    std::string ListFolder(int mode);
    // Stages the body as the update file at path; its digest, empty when it cannot be
    // written.
    std::string Stage(const std::string& path, const std::string& data);
    void CheckProgramFile(const std::string& path, JsonValue& reply);
    void CheckPackage(const std::string& path, JsonValue& reply);

    void Route(const std::string& route, std::function<std::string(const Http::Request&)> handler, bool administrator,
               std::uint64_t maxBody);

    const std::uint64_t fileLimit;
    const std::uint64_t updateLimit;
    PendingOverwrite pending;
};
