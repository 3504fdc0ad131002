/*
 * Registers the POST routes of the upload dialog and answers them with JSON text. A file arrives
 * as the raw body; the route fixes its kind, and the kind picks the accepted extensions and the
 * target folder. The file is then written at once, or kept in the shared pending store until
 * OverwriteUpload from the same client takes it. An update file goes another way: it is staged at
 * a fixed path, read back for its digest, inspected, and armed through the update mode and digest
 * in Helpers. Folder settings are copied under the settings mutex, so the file work runs without
 * it.
 */
#include "web/pages/PageUpload.h"

#include "acquisition/Pelikor.h"
#include "core/AtomicFile.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "core/ProgramRunner.h"
#include "core/RootHelper.h"
#include "core/Sha256.h"
#include "core/SystemRoot.h"
#include "plugins/Processing.h"
#include "settings/JsonValue.h"
#include "settings/Settings.h"
#include "web/api/RequestBody.h"
#include "web/server/AdminRoute.h"
#include "web/server/RequestName.h"
#include "web/server/http/Request.h"
#include "web/server/http/Response.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace
{
// What one upload kind accepts. The constructor reads the route and the administrator flag to
// register the kind; TargetFolder reads the extensions when a file arrives.
struct KindRule
{
    const char* route;
    std::vector<std::string> extensions; // empty: any
    bool administrator;                  // the kind stores code or data that runs
};

// The kind is used directly as the index of the table, so the rows must stand in the order of
// UploadKind: Io is 2 and finds the third row, "^/UploadIo$". A new kind needs its row at the same
// place, as the index is not checked. Extensions are written in lower case because they are
// compared with a lower-case one.
const KindRule& RuleOf(PageUpload::UploadKind kind)
{
    static const KindRule rules[] = {
        {"^/UploadImage$", {".bmp", ".jpg", ".jpeg", ".png", ".webp"}, false},
        {"^/UploadData$", {}, true},
        {"^/UploadIo$", {".so", ".py"}, true},
        {"^/UploadRecipe$", {".camset", ".ioset", ".opcset", ".procset", ".recipe"}, false},
        {"^/UploadRtcc$", {".py"}, true},
        {"^/UploadVideo$", {".mp4"}, false},
    };
    return rules[kind];
}

// Data files that belong in the HALCON folder of step 0.
const std::vector<std::string> HalconExtensions = {".hdpl", ".hdvp", ".hdev", ".shm", ".vam", ".omc", ".om3"};

bool Contains(const std::vector<std::string>& list, const std::string& value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

std::vector<std::string> Lines(const std::string& text)
{
    // Splits program output at line feeds and cuts each line to its first 511 bytes, which bounds
    // what one line can add to a reply. Empty lines are kept, and a last line without a line feed
    // counts too.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.substr(0, 511));
    return lines;
}
} // namespace

// The quoted file name of "Content-Disposition": the text after the first '="' up to the
// closing quote that ends the value. nullopt without that pair; empty when the name is not
// closed by a quote.
std::optional<std::string> PageUpload::DispositionName(const Http::Request& request)
{
    const auto found = request.header.find("Content-Disposition");
    if (found == request.header.end())
        return std::nullopt;
    const std::string& value = found->second;
    // The first mark decides. From 'attachment; filename="a.png"' the name is a.png, but
    // 'form-data; name="x"; filename="a.png"' starts at x, still holds quotes after the last one
    // is dropped, and so ends as an empty name.
    const size_t at = value.find("=\"");
    if (at == std::string::npos)
        return std::nullopt;
    // Adding 2 skips the equals sign and the quote. Nothing may follow them, so emptiness is
    // tested before back(), which is undefined on an empty string.
    std::string name = value.substr(at + 2);
    if (name.empty() || name.back() != '"')
        return std::string();
    name.pop_back();
    // A name that would need cutting to be plain is refused whole.
    if (name.find('"') != std::string::npos || name.find('/') != std::string::npos ||
        name.find("..") != std::string::npos)
        return std::string();
    return name;
}

const char* PageUpload::DeviceArchitecture()
{
#if defined(__aarch64__)
    return "arm64";
#elif defined(__x86_64__)
    return "amd64";
#elif defined(__arm__)
    return "armhf";
#else
    return "unknown";
#endif
}

const char* PageUpload::DeviceMachine()
{
#if defined(__aarch64__)
    return "AArch64";
#elif defined(__x86_64__)
    return "Advanced Micro Devices X86-64";
#elif defined(__arm__)
    return "ARM";
#else
    return "unknown";
#endif
}

// Wraps a handler that returns JSON text into one that writes it with status 200, so a refusal by
// the handler shows in the JSON fields and not in the status. The guard goes around the wrapper
// before registration, so both entries of the pair carry it.
void PageUpload::Route(const std::string& route, std::function<std::string(const Http::Request&)> handler,
                       bool administrator, std::uint64_t maxBody)
{
    Http::Handler raw = [handler = std::move(handler)](const ResponsePtr& response, const RequestPtr& request)
    { response->Write(200, handler(*request), HeaderJson); };
    if (administrator)
        raw = AdminRoute::Guard(std::move(raw));
    webServer->AddResourcePair(route, "POST", raw, raw, maxBody);
}

PageUpload::PageUpload(std::uint64_t fileLimit, std::uint64_t updateLimit)
    : fileLimit(fileLimit), updateLimit(updateLimit)
{
    // Adapts a method that wants just the body text to the handler form that gets the whole
    // request. The lambdas hold the bare page pointer, so the page must live as long as its routes
    // can be called.
    const auto function = [this](std::string (PageUpload::*handler)(const std::string&))
    { return [this, handler](const Http::Request& request) { return (this->*handler)(request.content); }; };
    const std::uint64_t small = Http::ServerConfig::DefaultMaxBody;
    Route("^/UploadFileList$", function(&PageUpload::UploadFileList), false, small);
    Route("^/UploadDeleteFile$", function(&PageUpload::UploadDeleteFile), true, small);
    Route("^/UploadGet$", function(&PageUpload::UploadGet), false, small);
    Route("^/UploadSimulate$", function(&PageUpload::UploadSimulate), true, small);
    Route(
        "^/UploadUpdate$", [this](const Http::Request& request) { return UploadUpdate(request); }, true, updateLimit);
    // The kind is captured by value, so each route keeps its own after the loop has moved on. A
    // kind left out of this list would have a table row but no route.
    for (UploadKind kind : {Image, Data, Io, Recipe, Rtcc, Video})
        Route(
            RuleOf(kind).route, [this, kind](const Http::Request& request) { return Upload(request, kind); },
            RuleOf(kind).administrator, fileLimit);
    // The confirmation carries no file, because Upload has already kept the bytes; the default
    // body limit is enough here.
    Route(
        "^/OverwriteUpload$", [this](const Http::Request& request) { return OverwriteUpload(request); }, false, small);
}

std::string PageUpload::UploadGet(const std::string&)
{
    // One lock spans the four reads, so the paths in the reply belong to the same state of the
    // settings.
    RecursiveMutexLock lock(settings->Mutex());
    JsonValue reply;
    reply["imagePath"] = settings->directoryImage.value;
    reply["dataPath"] = settings->processing[0].procedurePath.value;
    reply["halconPath"] = settings->processing[0].GetProcedureFolder();
    reply["ioPath"] = settings->io.procedurePath.value;
    return reply.ToString();
}

std::string PageUpload::ListFolder(int mode)
{
    // The caller gets a copy made under the lock and can walk or change the folder without holding
    // up other users of the settings.
    RecursiveMutexLock lock(settings->Mutex());
    return mode == 0 ? settings->processing[0].procedurePath.value : settings->io.procedurePath.value;
}

std::string PageUpload::UploadFileList(const std::string& body)
{
    const RequestBody request(body, "/UploadFileList");
    const std::string folder = ListFolder(request.Integer<int>("mode").value_or(0));
    JsonValue reply;
    // Stays null when the folder has no entries, since the first append is what turns it into an
    // array. Sub-folders are added before files.
    Json::Value& files = reply["files"];
    std::vector<std::string> names;
    Helpers::ListDirectories(folder, names);
    for (const std::string& name : names)
    {
        Json::Value entry;
        entry["name"] = name;
        entry["dir"] = true;
        files.append(entry);
    }
    // Emptied so that the sub-folders cannot appear a second time below as files.
    names.clear();
    Helpers::ListFiles(folder, names);
    for (const std::string& name : names)
    {
        Json::Value entry;
        entry["name"] = name;
        entry["dir"] = false;
        files.append(entry);
    }
    return reply.ToString();
}

std::string PageUpload::UploadDeleteFile(const std::string& body)
{
    const RequestBody request(body, "/UploadDeleteFile");
    const std::string folder = ListFolder(request.Integer<int>("mode").value_or(0));
    const std::string name = request.Text("file").value_or("");
    const bool dir = request.Bool("dir").value_or(false);
    JsonValue reply;
    reply["result"] = false;
    // Filled by Target, so it may be used just after that call has succeeded. A name with ".."
    // anywhere is refused before it, even one like "a..b".
    std::string path;
    if (name.find("..") != std::string::npos || !RequestName::Target(folder, name, path))
        return reply.ToString();
    struct stat info
    {
    };
    // lstat looks at the entry itself: a link to a folder counts as no folder, so it is deleted
    // with dir false and its target stays.
    if (::lstat(path.c_str(), &info) != 0)
        return reply.ToString();
    std::error_code error;
    // The dir flag must agree with what is on disk, or nothing is deleted. remove_all returns the
    // largest unsigned value on failure, which is also greater than 0, so the error code has to be
    // tested as well.
    if (dir)
        reply["result"] = S_ISDIR(info.st_mode) && fs::remove_all(path, error) > 0 && !error;
    else
        reply["result"] = !S_ISDIR(info.st_mode) && fs::remove(path, error) && !error;
    return reply.ToString();
}

std::string PageUpload::TargetFolder(UploadKind kind, const std::string& name)
{
    // In lower case, so "A.PNG" passes as an image. For the Data kind the extension also picks the
    // folder: "model.hdev" goes to GetProcedureFolder of step 0, "table.csv" to its procedurePath.
    const std::string extension = Helpers::GetExtensionLower(name);
    const KindRule& rule = RuleOf(kind);
    if (!rule.extensions.empty() && !Contains(rule.extensions, extension))
        return {};
    RecursiveMutexLock lock(settings->Mutex());
    switch (kind)
    {
    case Image:
        return settings->directoryImage.value;
    case Data:
        return Contains(HalconExtensions, extension) ? settings->processing[0].GetProcedureFolder()
                                                     : settings->processing[0].procedurePath.value;
    case Io:
        return settings->io.procedurePath.value;
    case Recipe:
        return settings->settingsFolder;
    case Rtcc:
        return settings->directoryRtcc.value;
    case Video:
        return settings->directoryVideo.value;
    }
    return {};
}

std::string PageUpload::Upload(const Http::Request& request, UploadKind kind)
{
    // Three outcomes reach the browser: both fields false for a refused or failed upload,
    // overwrite true when the bytes wait for a confirmation, result true when the file is written.
    JsonValue reply;
    reply["result"] = false;
    reply["overwrite"] = false;
    const std::optional<std::string> name = DispositionName(request);
    if (!name)
        return reply.ToString();
    std::string path;
    // An empty name skips TargetFolder, because the Data kind accepts any extension and would
    // return a folder for it.
    const std::string folder = name->empty() ? std::string() : TargetFolder(kind, *name);
    if (folder.empty() || !RequestName::Target(folder, *name, path))
        return reply.ToString();
    struct stat info
    {
    };
    // lstat also finds a link whose target is gone, so such a link is asked about like a file and
    // not silently replaced.
    if (::lstat(path.c_str(), &info) == 0)
    {
        // A folder of that name is never replaced by a file.
        if (!S_ISDIR(info.st_mode))
        {
            // The full path is kept with the bytes, so the later confirmation needs neither a name
            // nor a kind, and nothing on disk has changed until then.
            pending.Keep(PendingOverwrite::ClientOf(request), path, request.content);
            reply["overwrite"] = true;
        }
        return reply.ToString();
    }
    reply["result"] = WriteUpload(path, request.content);
    return reply.ToString();
}

std::string PageUpload::OverwriteUpload(const Http::Request& request)
{
    // The path and bytes come from the kept request, not from this one. With nothing kept for the
    // client, the test below stops before WriteUpload and the result is false.
    const std::optional<PendingOverwrite::Request> taken = pending.Take(PendingOverwrite::ClientOf(request));
    JsonValue reply;
    reply["result"] = taken && WriteUpload(taken->path, taken->data);
    return reply.ToString();
}

bool PageUpload::WriteUpload(const std::string& path, const std::string& data)
{
    if (!AtomicFile::Write(path, data, 0644))
    {
        log->AddFormatted(LogType::Error, MessageTable::Get(MsgErrorWriting), path.c_str());
        return false;
    }
    log->AddFormatted(LogType::Message, MessageTable::Get(MsgSaved), path.c_str());
    if (path.find(".so") != std::string::npos)
    {
        // The modes are copied under the settings lock and used after its release, so the refresh
        // of the procedure lists runs without holding the settings. Steps not in Cpp mode are left
        // alone.
        bool cpp[3] = {};
        {
            RecursiveMutexLock lock(settings->Mutex());
            for (int step = 0; step < 3; ++step)
                cpp[step] = settings->processing[step].mode.Value() == SettingsBase::Cpp;
        }
        for (int step = 0; step < 3; ++step)
            if (cpp[step])
                Processing::Instance().RefreshProcedureList(step, SettingsBase::Cpp);
    }
    return true;
}

std::string PageUpload::Stage(const std::string& path, const std::string& data)
{
    // The folder has to be prepared before the write, which puts its file there.
    RootHelper::PrepareUpdateFolder();
    // The rename replaces whatever stands there, a link included, without following it.
    if (!AtomicFile::Write(path, data, 0600))
        return {};
    // The file is opened again to hash what really lies on disk. O_NOFOLLOW makes the open fail if
    // a link stands at the path by now.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return {};
    const std::string digest = Sha256::OfDescriptor(fd);
    ::close(fd);
    // The digest counts only if it equals that of the bytes in memory; a file cut short or changed
    // in between gives empty text, which the caller reports as a write error.
    return digest == Sha256::OfText(data) ? digest : std::string();
}

void PageUpload::CheckProgramFile(const std::string& path, JsonValue& reply)
{
    // Fills the reply from the program file itself. The result is true whatever was found; isValid
    // tells whether the file fits, and isPackage keeps the false set by UploadUpdate.
    std::string package, version, architecture, description;
    Helpers::GetPackageInfo(path, package, version, architecture, description);
    reply["package"] = package;
    reply["version"] = version;
    reply["architecture"] = architecture;
    reply["description"] = description;
    reply["result"] = true;
    // Both comparisons are exact, capital letters included. The architecture here is an ELF
    // machine name such as "AArch64", hence DeviceMachine and not the package form "arm64".
    const bool valid = package == ProgramPackage && architecture == DeviceMachine();
    reply["isValid"] = valid;
    if (valid)
        Helpers::SetUpdateMode(Helpers::UpdateModeProgramFile);
}

void PageUpload::CheckPackage(const std::string& path, JsonValue& reply)
{
    // Reads the control fields by running dpkg on the staged file. If it cannot start, times out
    // or fails, the reply keeps the false and empty values that UploadUpdate has set.
    const ProgramResult run = ProgramRunner::Run(Program::Dpkg, {"--info", path});
    if (!run.started || run.timedOut || run.exitStatus != 0)
        return;
    std::string package, version, architecture, description;
    bool continuation = false;
    for (const std::string& line : Lines(run.output))
    {
        // dpkg indents a field by one space and the further lines of a description by two. This
        // test comes before the field search, so that description text like "  see Version: 2"
        // cannot overwrite the version.
        if (continuation && line.size() > 1 && line[1] == ' ')
        {
            description += "<br>" + line;
            continue;
        }
        // Gives the text behind the key without leading blanks: " Package: quorix" gives "quorix".
        // A key with nothing behind it gives empty text and not nullopt, so the line still counts
        // as that field.
        const auto value = [&line](const char* key) -> std::optional<std::string>
        {
            const size_t at = line.find(key);
            if (at == std::string::npos)
                return std::nullopt;
            std::string rest = line.substr(at + std::strlen(key));
            const size_t start = rest.find_first_not_of(' ');
            return start == std::string::npos ? std::string() : rest.substr(start);
        };
        continuation = false;
        if (auto found = value(" Package:"))
            package = *found;
        else if (auto found = value(" Version:"))
            version = *found;
        else if (auto found = value(" Architecture:"))
            architecture = *found;
        else if (auto found = value(" Description:"))
        {
            description = *found;
            continuation = !found->empty();
        }
    }
    const auto escaped = [](const std::string& text) { return Helpers::EscapeMarkup(text, MarkupForm::Html); };
    reply["package"] = package;
    reply["version"] = version;
    reply["architecture"] = architecture;
    std::string shown;
    // Escapes the text piece by piece, so that the breaks joined in above stay markup: "A & B<br>
    // C" is escaped as "A & B" and "  C" with the break between them. The 4 is the length of
    // "<br>".
    for (size_t at = 0; at < description.size();)
    {
        const size_t br = description.find("<br>", at);
        shown += escaped(description.substr(at, br == std::string::npos ? std::string::npos : br - at));
        if (br == std::string::npos)
            break;
        shown += "<br>";
        at = br + 4;
    }
    reply["description"] = shown;
    reply["isPackage"] = true;

    // Mode 0 means that the name is not one an update may carry. The hardware is asked just for
    // the FPGA package, which is accepted on one kind of device.
    int mode = 0;
    if (package == ApplicationPackage)
        mode = Helpers::UpdateModeApplication;
    else if (package == SdkPackage)
        mode = Helpers::UpdateModeOtherPackage;
    else if (package == FpgaPackage && Pelikor::Instance().GetHardwareKind() == HardwareKindBrevantR9)
        mode = Helpers::UpdateModeOtherPackage;
    // A known name alone makes the result true; arming also needs the architecture. The browser
    // can thus tell a wrong package from one built for another device.
    reply["result"] = mode != 0;
    const bool valid = mode != 0 && architecture == DeviceArchitecture();
    reply["isValid"] = valid;
    if (valid)
        Helpers::SetUpdateMode(mode);
}

std::string PageUpload::UploadUpdate(const Http::Request& request)
{
    // Disarms first, so a file refused further down does not leave an earlier update armed.
    Helpers::SetUpdateMode(0);
    Helpers::SetUpdateDigest({});
    JsonValue reply;
    reply["result"] = false;
    reply["isValid"] = false;
    reply["isPackage"] = false;
    // Preset so that the early returns carry the same fields as a full check.
    for (const char* key : {"package", "version", "architecture", "description"})
        reply[key] = "";
    const std::optional<std::string> name = DispositionName(request);
    if (!name || name->empty())
        return reply.ToString();
    const std::string extension = Helpers::GetExtensionLower(*name);
    if (extension != ".out" && extension != ".deb")
        return reply.ToString();
    // The sent name decides nothing but the type; the staged file gets a fixed path, whatever the
    // name was.
    const bool program = extension == ".out";
    const std::string path = SystemRoot::Resolve(program ? SystemRoot::InstallProgram : SystemRoot::InstallPackage);
    // Only one check at a time stages a file: the last one wins whole.
    static Mutex stagingMutex;
    MutexLock lock(stagingMutex);
    const std::string digest = Stage(path, request.content);
    if (digest.empty())
    {
        log->AddFormatted(LogType::Error, MessageTable::Get(MsgErrorWriting), path.c_str());
        return reply.ToString();
    }
    if (program)
        CheckProgramFile(path, reply);
    else
        CheckPackage(path, reply);
    // The mode is nonzero here when the check has accepted the file. The digest is stored just
    // then, tying the armed update to the bytes that were inspected.
    if (Helpers::GetUpdateMode() != 0)
        Helpers::SetUpdateDigest(digest);
    return reply.ToString();
}

std::string PageUpload::UploadSimulate(const std::string&)
{
    JsonValue reply;
    reply["result"] = "";
    // Lets apt-get work out the installation of the staged package without changing the system.
    // The time limit ends a run that hangs.
    const ProgramResult run =
        ProgramRunner::Run(Program::AptGet, {"install", "--simulate", SystemRoot::Resolve(SystemRoot::InstallPackage)},
                           std::chrono::minutes(2));
    if (!run.started)
        return reply.ToString();
    static constexpr std::string_view CliWarning = "WARNING: apt does not have a stable CLI interface.";
    std::string problems;
    // This local hides the page's own log inside the method, so nothing can be logged by that name
    // from here on.
    std::string log = "<pre>";
    for (const std::string& line : Lines(run.output))
    {
        // The shown log takes each line, blank ones and the interface warning too; these two are
        // skipped just for the problem list.
        log += Helpers::EscapeMarkup(line, MarkupForm::Text) + "<br>";
        if (line.empty() || line.rfind(CliWarning, 0) == 0)
            continue;
        // rfind with position 0 tests the start of the line, so "E: " in the middle of a message
        // does not count.
        if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0)
            problems += line + "\n";
    }
    // A failed run without an error or warning line of its own would look like success, because an
    // empty result means no problem. This line makes it visible.
    if (run.timedOut || (run.exitStatus != 0 && problems.empty()))
        problems += "E: apt-get ended with an error\n";
    reply["result"] = problems;
    reply["log"] = log + "</pre>";
    return reply.ToString();
}
