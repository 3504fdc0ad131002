// ZIP downloads: all stored images, the image browser's selection and the image rings,
// each built by the archiver in a private work folder and sent with the file sender.

#include "web/server/WebServer.h"

#include "acquisition/Camera.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "settings/Settings.h"
#include "web/server/DownloadPath.h"
#include "web/server/ZipArchive.h"

#include <filesystem>

namespace
{
constexpr const char* ZipType = "application/zip";
// Bytes that must be free beyond the summed size of the stored images.
constexpr uint64_t ImagesReserve = 1048576;
// The same margin for the ring images, on top of twice their raw size.
constexpr uint64_t BuffersReserve = 65536;

// Marks the download slot busy for as long as it lives.
class DownloadSlot
{
  public:
    // Taken here and given back in the destructor, so every early return of a handler releases the
    // slot too.
    explicit DownloadSlot(WebServer& web) : web(web) { web.AcquireDownload(true); }
    ~DownloadSlot() { web.ReleaseDownload(); }
    DownloadSlot(const DownloadSlot&) = delete;
    DownloadSlot& operator=(const DownloadSlot&) = delete;

  private:
    WebServer& web;
};
} // namespace

void WebServer::RegisterZipRoutes()
{
    // An archive takes long to build: it is built on a thread of its own, which the
    // server's stop joins, so that the server's threads go on serving everybody else.
    auto route = [this](const char* text, void (WebServer::*handler)(const ResponsePtr&, const RequestPtr&))
    {
        AddResourcePair(text, "GET",
                        [this, handler](ResponsePtr response, RequestPtr request)
                        {
                            // The copies of both shared pointers keep request and response alive
                            // until the build has run. The reply goes out when the last owner lets
                            // go of the response, so returning from the route handler doesn't
                            // answer the client yet.
                            auto build = [this, handler, response, request] { (this->*handler)(response, request); };
                            // The work is deferred to the server that took the request.
                            if (request->IsHttps())
                                httpsServer->Defer(build);
                            else
                                httpServer->Defer(build);
                        });
    };
    route("^/zip/Images.zip$", &WebServer::HandleZipImages);
    route("^/zip/Imagelist.zip$", &WebServer::HandleZipImageList);
    route("^/zip/Buffers.zip$", &WebServer::HandleZipBuffers);
}

std::string WebServer::GetImageListArchivePath()
{
    // The folder is kept in a member, not in a local, because one request builds the selection
    // archive and a later one fetches it: both must get the same path. A folder that could not be
    // made is tried again on the next call.
    MutexLock lock(zipMutex);
    if (!imageListFolder || !imageListFolder->Made())
        imageListFolder = std::make_shared<ZipArchive::WorkFolder>();
    return imageListFolder->Made() ? imageListFolder->Path() + "/Imagelist.zip" : std::string();
}

bool WebServer::BuildImageListArchive(const std::string& folder, const std::vector<std::string>& names)
{
    if (names.empty())
        return false;
    DownloadSlot slot(*this);
    // Asked for before zipMutex is taken below, because GetImageListArchivePath locks that mutex
    // itself.
    const std::string archive = GetImageListArchivePath();
    if (archive.empty())
        return false;
    MutexLock build(zipMutex);
    std::error_code error;
    // zip adds to an archive that already exists, so the files of an earlier selection would stay
    // in the new download.
    std::filesystem::remove(archive, error);
    std::vector<std::string> members;
    for (const auto& name : names)
        members.push_back(ZipArchive::MemberArgument(folder, name));
    // The finished archive stays in the folder until HandleZipImageList sends and removes it, or
    // the next build replaces it.
    return ZipArchive::Run({}, archive, members).Succeeded();
}

void WebServer::SendInsufficientStorage(const ResponsePtr& response)
{
    log->Add(LogType::Error, MessageTable::Get(MsgInsufficientStorage));
    response->Write(507);
}

void WebServer::SendArchiverFailure(const ResponsePtr& response, const ProgramResult& result)
{
    log->AddFormatted(LogType::Error, "zip failed (exit status %d)", result.exitStatus);
    response->Write(500);
}

void WebServer::HandleZipImages(const ResponsePtr& response, const RequestPtr&)
{
    std::string folder;
    {
        // The settings are locked just for the copy of the folder name, so that nobody waits for
        // them while the archive is built.
        RecursiveMutexLock lock(settings->Mutex());
        folder = settings->directoryImage.value;
    }
    // Slot, lock and work folder are destroyed in reverse order: the folder is deleted while
    // zipMutex is still held, and the download slot is released last.
    DownloadSlot slot(*this);
    MutexLock build(zipMutex);
    ZipArchive::WorkFolder work;
    if (!work.Made())
        return SendInsufficientStorage(response);
    const uint64_t need = Helpers::GetDirectorySize(folder);
    // Members are stored uncompressed (-0), so the archive needs about as much room as the files.
    // With 5000000 bytes of images, more than 6048576 must be free. An unknown free space counts
    // as 0 and is refused here as well.
    if (need + ImagesReserve >= ZipArchive::FreeBytes(work.Path()))
        return SendInsufficientStorage(response);

    std::vector<std::string> names;
    Helpers::ListFiles(folder, names);
    std::vector<std::string> members;
    // Filled by JoinName, which is called for its verdict; the archive member is built from the
    // folder and the listed name.
    std::string real;
    // A link that leads out of the image folder is left out, as the download routes leave it.
    for (const auto& name : names)
        if (!name.empty() && name.front() != '.' && DownloadPath::JoinName(folder, name, real))
            members.push_back(ZipArchive::MemberArgument(folder, name));
    const std::string archive = work.Path() + "/Images.zip";
    const ProgramResult result = ZipArchive::Run({}, archive, members);
    if (!result.Succeeded())
        return SendArchiverFailure(response, result);
    // The open stream keeps the archive readable after the work folder is gone.
    SendFile(response, archive, ZipType);
}

void WebServer::HandleZipImageList(const ResponsePtr& response, const RequestPtr&)
{
    DownloadSlot slot(*this);
    // Fetched before the lock, as in BuildImageListArchive, since the call takes zipMutex itself.
    const std::string archive = GetImageListArchivePath();
    // Held over sending and removing, so that no build can put a new archive in place between the
    // two and have it deleted.
    MutexLock build(zipMutex);
    SendFile(response, archive, ZipType);
    std::error_code error;
    // A built selection serves one download; the next one needs a new build.
    if (!archive.empty())
        std::filesystem::remove(archive, error);
}

void WebServer::HandleZipBuffers(const ResponsePtr& response, const RequestPtr&)
{
    Camera& camera = Camera::Instance();
    const int good = camera.GetGoodImageCount();
    const int bad = camera.GetBadImageCount();
    // Widened before multiplying, and divided by 8 last so that depths below a full byte aren't
    // rounded away: 640 x 480 at 8 bits gives 307200 bytes.
    const uint64_t imageBytes = static_cast<uint64_t>(camera.GetImageWidth()) *
                                static_cast<uint64_t>(camera.GetImageHeight()) * camera.GetBitsPerPixel() / 8;

    DownloadSlot slot(*this);
    MutexLock build(zipMutex);
    ZipArchive::WorkFolder work;
    if (!work.Made())
        return SendInsufficientStorage(response);
    // Counted twice because the PNG files and the archive made from them lie in the same work
    // folder. For 10 good and 5 bad images of 307200 bytes this is 2 * 15 * 307200 + 65536 =
    // 9281536.
    const uint64_t need = 2 * static_cast<uint64_t>(good + bad) * imageBytes + BuffersReserve;
    if (need >= ZipArchive::FreeBytes(work.Path()))
        return SendInsufficientStorage(response);

    // The images get a subfolder, so that the archive is written beside the folder being packed
    // and not into it.
    const std::string images = work.Path() + "/Buffers";
    std::error_code error;
    std::filesystem::create_directory(images, error);
    log->Add(LogType::Message, MessageTable::Get(MsgCreatingZip));
    std::vector<cv::Mat> goodImages(good);
    std::vector<cv::Mat> badImages(bad);
    bool read = true;
    // The camera call stands before "&& read", so the remaining images are still read after one
    // has failed; the failure is remembered and answered with 500 below.
    for (int i = 0; i < good; ++i)
        read = camera.GetGoodImage(i, goodImages[i]) && read;
    for (int i = 0; i < bad; ++i)
        read = camera.GetBadImage(i, badImages[i]) && read;
    if (!read || !ZipArchive::WriteRingImages(images, goodImages, badImages))
    {
        log->Add(LogType::Error, "Cannot write the ring images for the ZIP file");
        response->Write(500);
        return;
    }
    const std::string archive = work.Path() + "/Buffers.zip";
    // -r descends into the image folder, the one member given, and -m deletes the PNG files once
    // they are archived. With -j from Run the entries carry plain names such as "good000.png".
    const ProgramResult result = ZipArchive::Run({"-r", "-m"}, archive, {images});
    if (!result.Succeeded())
        return SendArchiverFailure(response, result);
    SendFile(response, archive, ZipType);
}
