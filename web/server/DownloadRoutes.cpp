// File downloads: the chunked file sender and the GET routes that map a request path to a
// file of one of the configured folders, or to data generated on the spot.

#include "web/server/WebServer.h"

#include "acquisition/Camera.h"
#include "acquisition/Dashcam.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "plugins/Processing.h"
#include "settings/SafeName.h"
#include "settings/Settings.h"
#include "web/api/RequestInteger.h"
#include "web/server/DownloadPath.h"
#include "web/server/Resource.h"
#include "web/server/http/WorkerPool.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <sys/stat.h>

namespace
{
constexpr std::string_view FileNotFound = "File not found!";
constexpr const char* SdkDocFolder = "/opt/TalvoTechnologies/SDK/doc";
constexpr int ProductionPreviewWidth = 376;
// The page the processing route answers while the active step offers no page of its own.
constexpr const char* NoPageResource = "nopage.html";

// A folder setting read under the settings lock.
std::string FolderOf(Settings& settings, const StringSetting& folder)
{
    // Returns a copy, so the lock is not held during the file access that follows. It serves other
    // text settings too, such as systemName.
    RecursiveMutexLock lock(settings.Mutex());
    return folder.value;
}

// The decimal value of a query field or path part as a frame or video number: 0 for a text
// without leading digits, -1 (no such file) for a negative number or one beyond the int range.
int ReadFileNumber(const std::string& text)
{
    size_t digit = text.find_first_not_of(" \t\n\v\f\r");
    if (digit != std::string::npos && (text[digit] == '+' || text[digit] == '-'))
        ++digit;
    // The size test also covers npos, for a text of blanks, and a lone sign, where digit has moved
    // past the end. Both give 0, as "abc" does.
    if (digit >= text.size() || text[digit] < '0' || text[digit] > '9')
        return 0;
    return RequestInteger::FromTextAs<int>(text).value_or(-1);
}
} // namespace

// --- Sender -------------------------------------------------------------------------------

void WebServer::SendNotFound(const ResponsePtr& response)
{
    MutexLock lock(replyMutex);
    response->Write(404, FileNotFound);
}

// The state of one download, passed from one read to the next. The posted tasks and send callbacks
// hold it by shared_ptr, so when no further step is queued the file closes and the response is
// released.
struct WebServer::FileSend
{
    ResponsePtr response;
    std::ifstream stream;
    std::vector<char> buffer;
    // Bytes of the announced length not yet read.
    std::uint64_t left = 0;
};

void WebServer::SendFile(const ResponsePtr& response, const std::string& path, const std::string& contentType)
{
    // Only a regular file (a link to one too): a folder, a device or a FIFO never opens.
    struct stat info
    {
    };
    // The NUL test comes first because stat takes a C string and would see only the part before
    // it. The type is tested before opening because opening a FIFO for reading can block until a
    // writer comes.
    if (path.empty() || path.find('\0') != std::string::npos || ::stat(path.c_str(), &info) != 0 ||
        !S_ISREG(info.st_mode))
    {
        SendNotFound(response);
        return;
    }
    auto send = std::make_shared<FileSend>();
    send->stream.open(path, std::ios::binary | std::ios::ate);
    // The stream was opened at its end, so tellg gives the size. A failed open gives -1, and the
    // largest possible offset is not taken as a real size either.
    std::streamoff size = send->stream.good() ? static_cast<std::streamoff>(send->stream.tellg()) : -1;
    if (!send->stream.good() || size < 0 || size == std::numeric_limits<std::streamoff>::max())
    {
        SendNotFound(response);
        return;
    }
    // Back to the start, since the stream still stands at the end.
    send->stream.seekg(0);
    send->response = response;
    send->buffer.resize(DownloadPartSize);
    // Fixes the amount to send at the announced length: bytes appended to the file during the
    // download are not sent.
    send->left = static_cast<std::uint64_t>(size);
    response->Write(200, {{"Content-Type", contentType},
                          {"Content-Length", std::to_string(size)},
                          {"Cache-Control", "no-cache"},
                          {"X-Content-Type-Options", "nosniff"}});
    // Posted to the reader pool, so the thread that handles the request does not wait for the
    // disk.
    fileReaders->Post([this, send] { ReadAndSend(send); });
}

// Sends one part per run. With a file of two and a half buffers the first two runs each send a
// full buffer and queue the next, and the third sends the half, brings left to 0 and returns. For
// an empty file the first run reads nothing and returns, leaving just the headers.
void WebServer::ReadAndSend(const std::shared_ptr<FileSend>& send)
{
    const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(send->buffer.size(), send->left));
    if (want > 0)
        send->stream.read(send->buffer.data(), want);
    // gcount belongs to the last read, so it is asked only when this run has read something.
    const auto count = want > 0 ? static_cast<std::uint64_t>(send->stream.gcount()) : 0;
    send->left -= count;
    if (count > 0)
        send->response->Write(std::string_view(send->buffer.data(), count));
    // The last part, or the file ended before its announced length: what is written goes
    // out when the response is released; a short reply closes the connection.
    if (send->left == 0 || count < static_cast<std::uint64_t>(want))
        return;
    // The next read is posted only once this part has gone out, so the buffer is not refilled
    // during a send and a slow client holds one buffer, not the whole file. After an error nothing
    // is posted and the download ends.
    send->response->Send(
        [this, send](const boost::system::error_code& error)
        {
            if (!error)
                fileReaders->Post([this, send] { ReadAndSend(send); });
        });
}

void WebServer::SendGenerated(const ResponsePtr& response, const std::string& text, const std::string& contentType)
{
    response->Write(
        200, text,
        {{"Content-Type", contentType}, {"Cache-Control", "no-cache"}, {"X-Content-Type-Options", "nosniff"}});
}

// --- Routes -------------------------------------------------------------------------------

void WebServer::RegisterDownloadRoutes()
{
    // Wraps a member function as a route callback. The handler pointer is captured by value
    // because it is used long after this function has returned.
    auto route = [this](const char* text, void (WebServer::*handler)(const ResponsePtr&, const RequestPtr&))
    {
        AddResourcePair(text, "GET",
                        [this, handler](ResponsePtr response, RequestPtr request)
                        { (this->*handler)(response, request); });
    };
    // Group 2 takes the sub-folders and group 4 the name: "/images/2024/a/x.png" gives "2024/a/"
    // and "x.png". HandleImage splits request->path itself and does not use the groups.
    route(R"(^/(image|images)/(([^\/]*[\/])*)([^\/]+)$)", &WebServer::HandleImage);
    route(R"(^/(video|videos)/(([^\/]*[\/])*)([^\/]+)$)", &WebServer::HandleVideo);
    // Exactly two parts follow the first word; HandleVideoInfo reads them as groups 2 and 3, so a
    // new group in front would shift them.
    route(R"(^/(videoinfo|videoinfos)/([^\/]+)/([^\/]+)$)", &WebServer::HandleVideoInfo);
    route(R"(^/(resultfile|resultfiles)/(([^\/]*[\/])*)([^\/]+)$)", &WebServer::HandleResultFile);
    route(R"(^/(log|logs)/(([^\/]*[\/])*)([^\/]+)$)", &WebServer::HandleLog);
    route(R"(^/(report|reports)/(([^\/]*[\/])*)([^\/]+)$)", &WebServer::HandleReport);
    // Registered without the helper, because HandleScriptFile takes a third argument that tells
    // procedures from communication scripts.
    AddResourcePair(R"(^/(procedure|procedures)/(([^\/]*[\/])*)([^\/]+)$)", "GET",
                    [this](ResponsePtr response, RequestPtr request) { HandleScriptFile(response, request, true); });
    AddResourcePair(R"(^/(communication|communications)/(([^\/]*[\/])*)([^\/]+)$)", "GET",
                    [this](ResponsePtr response, RequestPtr request) { HandleScriptFile(response, request, false); });
    route(R"(^/(PKR_Interface|Lentix|Linux_SDK)/(([^\/]*[\/])*)([^\/]+)$)", &WebServer::HandleSdkDoc);
    route(R"(^/processing/(([^\/]*[\/])*)([^\/]+)$)", &WebServer::HandleProcessingFile);
    // The optional prefix is group 1, so the name is group 2 with or without it. The pattern
    // allows one dot and no percent sign: "logo.png" matches, "a.b.png" does not, and the name
    // needs no decoding.
    route(R"(^(/processing)?/fromfile/([\w-]+\.[\w]+)$)", &WebServer::HandleFromFile);
    route(R"(^/rtcc/(([^\/]*[\/])*)([^\/]+)$)", &WebServer::HandleRtccFile);
    route(R"(^/modules/(camera|kvr|io|opcUa|processing|recipe)/[^\/]+$)", &WebServer::HandleModuleFile);
}

// Tries the names in a fixed order: first the four generated pictures, whatever folder the path
// gives, then "/image/Live" with another extension, and last the files on disk. A stored file
// called "Live.jpg" is therefore not reachable here.
void WebServer::HandleImage(const ResponsePtr& response, const RequestPtr& request)
{
    const std::string& path = request->path;
    const std::string name = DownloadPath::LastComponent(path);
    Camera& camera = Camera::Instance();
    // The camera's shared JPEG goes out as it is, without a copy, to every client that
    // asks for the same image; a reply that waits for an encode under way is sent by the
    // thread of that encode.
    const auto sendJpeg = [this, response](const Camera::SharedJpeg& jpeg)
    {
        // No picture is answered as an image without bytes, not with the 404 text.
        if (!jpeg || jpeg->empty())
            return SendBytes(response, std::vector<std::uint8_t>(), "image/jpeg");
        // The shared pointer goes along with the view, so that the JPEG's owner is at hand for as
        // long as the response needs the bytes.
        response->WriteShared(
            200, Http::SharedBytes{jpeg, std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size())},
            {{"Content-Type", "image/jpeg"}, {"Cache-Control", "no-cache"}, {"X-Content-Type-Options", "nosniff"}});
    };
    if (name == "Live.jpg")
        return camera.RequestLiveJpeg(sendJpeg);
    if (name == "Aoi.jpg")
        return camera.RequestScaledJpeg(aoiPreviewWidth.load(), sendJpeg);
    if (name == "Production.jpg")
        return camera.RequestScaledJpeg(ProductionPreviewWidth, sendJpeg);
    if (name == "Video.jpg")
    {
        const auto query = request->ParseQueryString();
        auto curr = query.find("curr");
        // A missing "curr" gives -1 and so a 404, while "curr=abc" counts as frame 0.
        const int frame = curr == query.end() ? -1 : ReadFileNumber(curr->second);
        if (frame < 0)
            return SendNotFound(response);
        return SendBytes(response, Dashcam::Instance().GetVideoFrameJpeg(frame), "image/jpeg");
    }

    const std::string folderPart = DownloadPath::FolderPart(path);
    const size_t dot = name.rfind('.');
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    const std::string contentType = Helpers::GetMimeType(extension);
    // Without a dot, substr(0, npos) is the whole name, so plain "Live" gets here too, with an
    // empty extension. Only the singular "image" matches; "/images/Live.bmp" is looked up as a
    // file.
    if (folderPart == "image" && name.substr(0, dot) == "Live")
    {
        std::vector<uint8_t> bytes;
        if (!camera.EncodeLiveImage(extension, bytes, false) || bytes.empty())
            return SendNotFound(response);
        return SendBytes(response, bytes, contentType);
    }

    std::string folder;
    // These folders are matched as the whole folder part, in the singular. "image/rtcc/sub" or
    // "images/rtcc" falls through to the last branch and means a sub-folder of the image folder.
    if (folderPart == "image/rectifications")
        folder = FolderOf(*settings, settings->directoryHalconRectification);
    else if (folderPart == "image/communications")
        folder = FolderOf(*settings, settings->io.procedurePath);
    else if (folderPart == "image/rtcc")
        folder = FolderOf(*settings, settings->directoryRtcc);
    else if (folderPart == "image/procedures")
        folder = FolderOf(*settings, settings->processing[0].procedurePath);
    else
    {
        folder = FolderOf(*settings, settings->directoryImage);
        const size_t slash = folderPart.find('/');
        // "images" has no slash, so the file is taken from the image folder itself below;
        // "images/2024/a" gives the sub-folder "2024/a".
        if (slash != std::string::npos)
        {
            // A sub-folder of the image folder, as plain names only, that stays inside it.
            const std::string sub = Helpers::DecodeUrl(folderPart.substr(slash + 1));
            const std::string decodedName = Helpers::DecodeUrl(name);
            std::string file;
            // The name is tested on its own after decoding, because JoinPath would take a slash in
            // it as one more folder: "a%2Fb.png" becomes "a/b.png" and is refused here.
            if (!SafeName::IsPlainName(decodedName) || !DownloadPath::JoinPath(folder, sub + "/" + decodedName, file))
                return SendNotFound(response);
            return SendFile(response, file, contentType);
        }
    }
    std::string file;
    // Decoded before the check, so that JoinName judges the name that is really opened.
    if (!DownloadPath::JoinName(folder, Helpers::DecodeUrl(name), file))
        return SendNotFound(response);
    SendFile(response, file, contentType);
}

void WebServer::HandleVideo(const ResponsePtr& response, const RequestPtr& request)
{
    const std::string name = DownloadPath::LastComponent(request->path);
    std::string file;
    // Only the last component counts; sub-folders in the request are ignored, so "/videos/x/7.mp4"
    // means 7.mp4 directly in the video folder.
    if (!DownloadPath::JoinName(FolderOf(*settings, settings->directoryVideo), Helpers::DecodeUrl(name), file))
        return SendNotFound(response);
    SendFile(response, file, Helpers::GetExtension(name) == ".avi" ? "video/x-msvideo" : "video/mp4");
}

void WebServer::HandleVideoInfo(const ResponsePtr& response, const RequestPtr& request)
{
    static constexpr const char* JsonType = "application/json; charset=utf-8";
    const std::string kind = request->pathMatch.size() > 2 ? request->pathMatch[2] : std::string();
    const std::string value = request->pathMatch.size() > 3 ? request->pathMatch[3] : std::string();
    const std::string folder = FolderOf(*settings, settings->directoryVideo);
    if (kind == "index")
    {
        const int number = ReadFileNumber(Helpers::DecodeUrl(value));
        if (number < 0)
            return SendNotFound(response);
        // Numbers are padded to five digits to match the start of the file names: 42 becomes
        // "00042", while 123456 stays as it is.
        std::string prefix = std::to_string(number);
        if (prefix.size() < 5)
            prefix.insert(0, 5 - prefix.size(), '0');
        std::vector<std::string> names;
        Helpers::ListFiles(folder, names);
        // The first fitting ".json" in the order of ListFiles is sent. A candidate that JoinName
        // refuses, such as a link leading out of the folder, is passed over and the search goes
        // on.
        for (const auto& candidate : names)
        {
            if (Helpers::GetExtensionLower(candidate) != ".json" || candidate.compare(0, prefix.size(), prefix) != 0)
                continue;
            std::string file;
            if (DownloadPath::JoinName(folder, candidate, file))
                return SendFile(response, file, JsonType);
        }
        return SendNotFound(response);
    }
    const std::string decoded = Helpers::DecodeUrl(value);
    std::string file;
    // Any kind other than "index" and "name" ends here with a 404, as does a file of another type
    // in the video folder.
    if (kind != "name" || Helpers::GetExtensionLower(decoded) != ".json" ||
        !DownloadPath::JoinName(folder, decoded, file))
        return SendNotFound(response);
    SendFile(response, file, JsonType);
}

void WebServer::HandleResultFile(const ResponsePtr& response, const RequestPtr& request)
{
    const std::string name = DownloadPath::LastComponent(request->path);
    std::string file;
    // Sub-folders in the request are ignored here too; the name alone is looked up in the result
    // folder.
    if (!DownloadPath::JoinName(FolderOf(*settings, settings->directoryResult), name, file))
        return SendNotFound(response);
    SendFile(response, file, Helpers::GetMimeType(Helpers::GetExtension(name)));
}

void WebServer::HandleLog(const ResponsePtr& response, const RequestPtr& request)
{
    const std::string name = DownloadPath::LastComponent(request->path);
    // This name is answered from the log in memory and hides a stored file called the same.
    if (name == "Current.htm")
        return SendGenerated(response, log->GetHtmlDocument(FolderOf(*settings, settings->systemName)), "text/html");
    std::string file;
    if (!DownloadPath::JoinName(FolderOf(*settings, settings->directoryLog), name, file))
        return SendNotFound(response);
    SendFile(response, file, "text/html");
}

void WebServer::HandleReport(const ResponsePtr& response, const RequestPtr& request)
{
    const std::string name = DownloadPath::LastComponent(request->path);
    if (name == "Current.htm")
    {
        const std::string title = FolderOf(*settings, settings->systemName);
        // The report is built from the change history at each request; other names are files of
        // the report folder.
        return SendGenerated(response, settings->changeHistory.ToHtmlReport(title), "text/html");
    }
    std::string file;
    if (!DownloadPath::JoinName(FolderOf(*settings, settings->directoryReport), name, file))
        return SendNotFound(response);
    SendFile(response, file, "text/html");
}

void WebServer::HandleScriptFile(const ResponsePtr& response, const RequestPtr& request, bool procedure)
{
    const std::string name = DownloadPath::LastComponent(request->path);
    // Procedures come from the first processing step, whichever step is active;
    // HandleProcessingFile, in contrast, follows the active one.
    const std::string folder =
        FolderOf(*settings, procedure ? settings->processing[0].procedurePath : settings->io.procedurePath);
    std::string extension = Helpers::GetExtension(name);
    std::string fileName = name;
    // A name without an extension means a Python script: "Main" becomes "Main.py". The extension
    // is changed as well, because the content type is taken from it.
    if (extension.empty())
    {
        extension = ".py";
        fileName += extension;
    }
    std::string file;
    if (!DownloadPath::JoinName(folder, fileName, file))
        return SendNotFound(response);
    SendFile(response, file, Helpers::GetMimeType(extension));
}

void WebServer::HandleSdkDoc(const ResponsePtr& response, const RequestPtr& request)
{
    // Only the leading slash is cut, so the first word stays part of the path: "/Lentix/a/b.html"
    // is looked up as "Lentix/a/b.html" below the documentation folder.
    const std::string sub = Helpers::DecodeUrl(request->path.substr(1));
    std::string file;
    if (!DownloadPath::JoinPath(SystemRoot::Resolve(SdkDocFolder), sub, file))
        return SendNotFound(response);
    SendFile(response, file, Helpers::GetMimeTypeOfPath(sub));
}

void WebServer::HandleProcessingFile(const ResponsePtr& response, const RequestPtr& request)
{
    int step = 0;
    std::string procedurePath;
    std::string procedureName;
    {
        // Step, path and name are read under one lock, so that they belong to the same step even
        // if the settings change meanwhile.
        RecursiveMutexLock lock(settings->Mutex());
        // Clamped because it indexes the processing array below: a stored 5 gives step 2.
        step = std::clamp(settings->activeWebInterface.Value(), 0, 2);
        procedurePath = settings->processing[step].procedurePath.value;
        procedureName = settings->processing[step].procedureName.value;
    }
    if (!Processing::Instance().HasWebInterface(step))
    {
        const EmbeddedResource page = GetResource(NoPageResource);
        return SendResource(response, page.size, page.data, page.contentType, page.gzip);
    }
    // "/processing/css/a.css" gives "css/a.css"; the route's pattern guarantees the prefix that is
    // cut off.
    const std::string sub = Helpers::DecodeUrl(request->path.substr(std::string("/processing/").size()));
    std::string file;
    // The empty path is refused here because the joined text would be "/" and the procedure name:
    // not empty, so ResolveInside would accept it as a folder under the root. The procedure name
    // must be plain so that it cannot lead to another folder.
    if (procedurePath.empty() || !SafeName::IsPlainName(procedureName) ||
        !DownloadPath::JoinPath(procedurePath + "/" + procedureName, sub, file))
        return SendNotFound(response);
    SendFile(response, file, Helpers::GetMimeTypeOfPath(sub));
}

void WebServer::HandleFromFile(const ResponsePtr& response, const RequestPtr& request)
{
    // The settings folder also holds the settings, the module files, the passwords and the
    // TLS key: only the fonts, images and style sheets of a customisation come from it.
    static constexpr std::string_view Served[] = {".woff", ".woff2", ".ttf",  ".otf", ".png", ".jpg", ".jpeg",
                                                  ".gif",  ".svg",   ".webp", ".bmp", ".ico", ".css"};
    const std::string name = request->pathMatch.size() > 2 ? request->pathMatch[2] : std::string();
    // Lower case, so that "LOGO.PNG" passes the list as well; the file itself is looked up with
    // the name as requested.
    const std::string extension = Helpers::GetExtensionLower(name);
    std::string file;
    if (std::find(std::begin(Served), std::end(Served), extension) == std::end(Served) ||
        !DownloadPath::JoinName(settings->settingsFolder, name, file))
        return SendNotFound(response);
    SendFile(response, file, Helpers::GetMimeTypeOfPath(name));
}

void WebServer::HandleRtccFile(const ResponsePtr& response, const RequestPtr& request)
{
    const std::string name = DownloadPath::LastComponent(request->path);
    std::string file;
    // As in the other folder routes, sub-folders in the request are dropped and the name alone is
    // looked up.
    if (!DownloadPath::JoinName(FolderOf(*settings, settings->directoryRtcc), name, file))
        return SendNotFound(response);
    SendFile(response, file, Helpers::GetMimeTypeOfPath(name));
}

void WebServer::HandleModuleFile(const ResponsePtr& response, const RequestPtr& request)
{
    // The module word fixes the extension that is added to the requested name, so a request
    // reaches only files of that kind: "/modules/io/Line1" opens "Line1.ioset". A module added
    // here must also be added to the route's pattern.
    static constexpr std::pair<const char*, const char*> extensions[] = {
        {"camera", ".camset"}, {"kvr", ".kvrset"},         {"io", ".ioset"},
        {"opcUa", ".opcset"},  {"processing", ".procset"}, {"recipe", ".recipe"},
    };
    const std::string module = request->pathMatch.size() > 1 ? request->pathMatch[1] : std::string();
    const std::string name = DownloadPath::LastComponent(request->path);
    for (const auto& [known, extension] : extensions)
    {
        std::string file;
        // Each module word occurs once in the table, so when its file is missing no later row
        // matches and the loop ends in the 404.
        if (module == known && DownloadPath::JoinName(settings->settingsFolder, name + extension, file))
            return SendFile(response, file, "application/json");
    }
    SendNotFound(response);
}
