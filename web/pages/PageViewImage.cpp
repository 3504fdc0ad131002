/*
 * Serves the image and video viewer: it lists, shows, renames, deletes, packs and processes stored
 * files and the camera's good and bad pictures, and drives video conversion. Route wraps each
 * method, so a request becomes a parsed body, a JSON text and a reply, with exceptions turned into
 * a false result. File names from the browser pass through ResolveFolder, ExistingFile or
 * RequestName::Target before a path is used. The processing routes share ProcessOnCamera and
 * ProcessStoredImage, which borrow the one Processing object and put its inputs and image number
 * back. Pending renames and the conversion object live on between requests.
 */
#include "web/pages/PageViewImage.h"

#include "acquisition/Camera.h"
#include "acquisition/Dashcam.h"
#include "core/AtomicFile.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "plugins/Processing.h"
#include "settings/JsonValue.h"
#include "settings/Settings.h"
#include "web/api/RequestBody.h"
#include "web/server/RequestName.h"
#include "web/server/ZipArchive.h"
#include "web/server/http/Request.h"
#include "web/server/http/Response.h"

#include <opencv2/imgcodecs.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace
{
std::string ResultReply(bool result)
{
    JsonValue reply;
    reply["result"] = result;
    return reply.ToString();
}

// The file list of a folder as the browser shows it; null when there is no file.
Json::Value FileList(const std::vector<FileRecord>& records, bool kibibytes)
{
    // Null and not an empty array, so a folder without matching files answers like a refused
    // folder in GetLoadImage.
    if (records.empty())
        return Json::nullValue;
    Json::Value files(Json::arrayValue);
    for (const FileRecord& record : records)
    {
        Json::Value entry;
        entry["name"] = record.name;
        entry["date"] = record.date;
        // The division drops the remainder and 1 is added: 1500 bytes give 1 + 1 = 2, and 2048
        // give 3. An empty file stays 0, so that it can be told from a small one. Without
        // kibibytes the size is a text with its unit.
        if (kibibytes)
            entry["size"] = static_cast<Json::UInt64>(record.size == 0 ? 0 : record.size / 1024 + 1);
        else
            entry["size"] = Helpers::FormatByteSize(static_cast<int64_t>(record.size), "B");
        files.append(entry);
    }
    return files;
}

// The texts of a request array; false when it is missing, empty or holds anything else.
bool TextArray(const Json::Value& value, std::vector<std::string>& texts)
{
    if (!value.isArray() || value.empty())
        return false;
    // Texts read before a wrong item stay in the vector, so the caller must not use it after
    // false.
    for (const Json::Value& item : value)
    {
        if (!item.isString())
            return false;
        texts.push_back(item.asString());
    }
    return true;
}

bool EntryExists(const std::string& path)
{
    // Looks at the entry itself, so a link whose target is gone still counts as existing. A status
    // that cannot be read counts as absent.
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// The input lists of the three steps as they were before a run with the request's own
// inputs; put back when the run ends, also when it fails or throws.
class InputRestore
{
  public:
    explicit InputRestore(Processing& processing) : processing(processing)
    {
        // The copy must be taken before the request's inputs are set, so the object is created
        // first. It keeps a reference to the Processing object, which has to outlive it.
        for (int step = 0; step < Processing::StepCount; ++step)
            saved[step] = processing.GetList(step, Processing::SelectorInput);
    }
    ~InputRestore()
    {
        // A step whose list was empty at the start is skipped: nothing is written back for it.
        for (int step = 0; step < Processing::StepCount; ++step)
            if (!saved[step].empty())
                processing.SetListValues(step, Processing::SelectorInput, saved[step]);
    }
    // A copy would put the same lists back a second time when it ends, possibly over newer values.
    InputRestore(const InputRestore&) = delete;
    InputRestore& operator=(const InputRestore&) = delete;

  private:
    Processing& processing;
    std::array<std::vector<ProcessParameter>, Processing::StepCount> saved;
};

// The conversion of the recorder's video loader (the recorder of the moment: tests make a
// new one).
class RecorderConversion : public PageViewImage::Conversion
{
  public:
    bool Start(const std::string& file, int& frames, int& duration, bool& running, std::string& message) override
    {
        return Dashcam::Instance().ConvertVideo(file, frames, duration, running, message);
    }
    bool IsRunning(int& frames) override { return Dashcam::Instance().IsConversionRunning(frames); }
    int Abort() override { return Dashcam::Instance().AbortConversion(); }
};

// What the reply tells of each step, read before the run.
struct StepFacts
{
    std::string procedure;
    bool active = false;
    bool icon = false;
};
} // namespace

// Connects each route to its method. Those marked true, which encode whole rings, run the
// procedures or build an archive, are handed to the server's Defer and not answered inside the
// request callback.
PageViewImage::PageViewImage() : conversion(std::make_shared<RecorderConversion>())
{
    Route("^/GetLoadImage$", &PageViewImage::GetLoadImage);
    Route("^/LoadImage$", &PageViewImage::LoadImage);
    Route("^/LoadBuffer$", &PageViewImage::LoadBuffer);
    Route("^/SaveBuffer$", &PageViewImage::SaveBuffer, true);
    Route("^/DeleteImages$", &PageViewImage::DeleteImages);
    Route("^/ProcessImage$", &PageViewImage::ProcessImage, true);
    Route("^/ProcessBuffer$", &PageViewImage::ProcessBuffer, true);
    Route("^/CreateZipFile$", &PageViewImage::CreateZipFile, true);
    Route("^/GetImageInfo$", &PageViewImage::GetImageInfo);
    Route("^/GetLoadVideo$", &PageViewImage::GetLoadVideo);
    Route("^/DeleteVideo$", &PageViewImage::DeleteVideo);
    Route("^/KvrGetVideoInfo$", &PageViewImage::KvrGetVideoInfo);
    Route("^/VideoConvertFile$", &PageViewImage::VideoConvertFile);
    Route("^/VideoAbortConversion$", &PageViewImage::VideoAbortConversion);
    Route("^/VideoConversionRunning$", &PageViewImage::VideoConversionRunning);
    Route("^/RenameImage$", &PageViewImage::RenameImage);
    Route("^/RenameVideo$", &PageViewImage::RenameVideo);
}

void PageViewImage::Route(const char* expression, Handler handler, bool deferred)
{
    // Drops the first and last character to get the plain route for messages: "^/LoadImage$" has
    // 12 characters, and the 10 from position 1 give "/LoadImage". An expression must therefore
    // carry both marks.
    const std::string route = std::string(expression).substr(1, std::string(expression).size() - 2);
    const auto answer = [this, handler, route](const ResponsePtr& response, const RequestPtr& request)
    {
        std::string reply;
        // The body is parsed inside the try block too, so an exception from parsing or from the
        // method is logged with its route and answered as a false result with status 200.
        try
        {
            const RequestBody body(request->content, route);
            reply = (this->*handler)(body, *request);
        }
        catch (const std::exception& error)
        {
            log->Add(LogType::Error, route + ": " + error.what());
            reply = ResultReply(false);
        }
        response->Write(200, reply, HeaderJson);
    };
    AddResourcePair(expression, "POST",
                    [this, answer, deferred](const ResponsePtr& response, const RequestPtr& request)
                    {
                        if (!deferred)
                            return answer(response, request);
                        // The job holds request and response by value, because it may run after
                        // this callback has returned. It goes to the server that took the request,
                        // HTTPS or HTTP.
                        const auto job = [answer, response, request] { answer(response, request); };
                        if (request->IsHttps())
                            webServer->GetHttpsServer().Defer(job);
                        else
                            webServer->GetHttpServer().Defer(job);
                    });
}

std::string PageViewImage::ImageFolder() const
{
    // Returns a copy made under the lock, so a change of the setting during a request cannot alter
    // a path that is already in use.
    RecursiveMutexLock lock(settings->Mutex());
    return settings->directoryImage.value;
}

std::string PageViewImage::VideoFolder() const
{
    RecursiveMutexLock lock(settings->Mutex());
    return settings->directoryVideo.value;
}

bool PageViewImage::ResolveFolder(const std::string& base, const std::string& folder, std::string& path)
{
    // No folder means the base itself, which is not tested for existence here.
    if (folder.empty())
    {
        path = base;
        return true;
    }
    std::string real;
    std::error_code error;
    if (!RequestName::Existing(base, folder, real) || !fs::is_directory(real, error))
        return false;
    // The resolved name serves just for the checks. The path given back is the one as asked, built
    // from base and folder, so equal requests give equal text, which RenameFile relies on when it
    // compares paths.
    path = base + "/" + folder;
    return true;
}

bool PageViewImage::ExistingFile(const std::string& base, const std::string& folder, const std::string& file,
                                 std::string& path)
{
    std::string directory;
    std::string real;
    if (!ResolveFolder(base, folder, directory) || !RequestName::Existing(directory, file, real))
        return false;
    // Built from the name and not from the resolved path, so that a caller that deletes or renames
    // works on a link itself and not on its target.
    path = directory + "/" + file;
    return true;
}

// --- stored images and rings ---------------------------------------------------------------

std::string PageViewImage::GetLoadImage(const RequestBody& body, const Http::Request&)
{
    std::string folder;
    JsonValue reply;
    // A refused folder and one without images both answer null; the browser sees no difference.
    if (ResolveFolder(ImageFolder(), body.Text("folder").value_or(""), folder))
        reply["files"] = FileList(Helpers::ListFileRecords(folder, Helpers::GetImageExtensions()), true);
    else
        reply["files"] = Json::nullValue;
    return reply.ToString();
}

std::string PageViewImage::LoadImage(const RequestBody& body, const Http::Request&)
{
    const std::string file = body.Text("file").value_or("");
    const std::string folder = body.Text("folder").value_or("");
    JsonValue reply;
    // Set before the first return, so the processing state is known also when no file is named.
    reply["processing"] = Processing::Instance().IsLoaded();
    if (file.empty())
    {
        reply["fileExists"] = false;
        return reply.ToString();
    }
    int width = 0;
    int height = 0;
    bool color = false;
    std::string path;
    // The order counts: ExistingFile fills the path that GetImageInfo then opens. If either fails,
    // the date is empty, the sizes are 0 and fileExists is false.
    const bool read =
        ExistingFile(ImageFolder(), folder, file, path) && Helpers::GetImageInfo(path, width, height, color);
    reply["date"] = read ? Helpers::GetFileTime(path) : std::string();
    Json::Value& image = reply["image"];
    // The address under which the browser fetches the picture: file a.png in folder day1 gives
    // "/images/day1/a.png". It is filled in even when the file could not be read.
    image["name"] = "/images/" + (folder.empty() ? file : folder + "/" + file);
    image["width"] = read ? width : 0;
    image["height"] = read ? height : 0;
    image["color"] = read && color;
    reply["fileExists"] = read;
    return reply.ToString();
}

std::string PageViewImage::LoadBuffer(const RequestBody& body, const Http::Request&)
{
    const bool good = body.Bool("type").value_or(false);
    // A missing index becomes -1: the reply then names picture 0 and its time is built from stamp
    // 0.
    const int index = body.Integer<int>("index").value_or(-1);
    Camera& camera = Camera::Instance();
    JsonValue reply;
    Json::Value& image = reply["image"];
    image["name"] = Helpers::GetBufferImageName(good, index < 0 ? 0 : index);
    image["width"] = camera.GetImageWidth();
    image["height"] = camera.GetImageHeight();
    const int count = good ? camera.GetGoodImageCount() : camera.GetBadImageCount();
    // The camera is asked for a time just for an index inside the ring, from 0 to count - 1;
    // others get stamp 0, which is the start of the system clock's epoch.
    const int64_t stamp =
        index >= 0 && index < count ? (good ? camera.GetGoodImageTime(index) : camera.GetBadImageTime(index)) : 0;
    // The stamp is in nanoseconds and is converted to the clock's own unit, which need not be the
    // same.
    reply["time"] = Helpers::GetDateTimeWithMs(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(stamp))));
    reply["processing"] = Processing::Instance().IsLoaded();
    reply["color"] = camera.IsColorSensor();
    return reply.ToString();
}

std::string PageViewImage::SaveBuffer(const RequestBody&, const Http::Request&)
{
    const std::string folder = ImageFolder();
    Camera& camera = Camera::Instance();
    // Writes one ring to the image folder and returns how many files were written. A picture that
    // cannot be copied, encoded or stored is left out and the loop goes on, so the number may be
    // below the count.
    const auto save = [&folder](const char* prefix, int count, const std::function<bool(int, cv::Mat&)>& copy)
    {
        int written = 0;
        for (int i = 0; i < count; ++i)
        {
            cv::Mat image;
            std::vector<uint8_t> bytes;
            char name[32];
            // The number is the place in the ring, so index 7 gives "good007.png", and a picture
            // left out leaves a gap. Three digits are the least: 1000 gives "good1000.png". The
            // longest text, 4 + 10 + 4 characters, fits the buffer.
            snprintf(name, sizeof name, "%s%03u.png", prefix, static_cast<unsigned>(i));
            std::string path;
            // Each step needs the one before it: the copy fills the image, the encoder fills the
            // bytes, Target fills the path, and then the file is written whole.
            if (copy(i, image) && !image.empty() && cv::imencode(".png", image, bytes) &&
                RequestName::Target(folder, name, path) &&
                AtomicFile::Write(path, std::string(bytes.begin(), bytes.end())))
                ++written;
        }
        return written;
    };
    JsonValue reply;
    reply["good"] = save("good", camera.GetGoodImageCount(),
                         [&camera](int i, cv::Mat& image) { return camera.GetGoodImage(i, image); });
    reply["bad"] = save("bad", camera.GetBadImageCount(),
                        [&camera](int i, cv::Mat& image) { return camera.GetBadImage(i, image); });
    reply["folder"] = folder;
    return reply.ToString();
}

std::string PageViewImage::DeleteImages(const RequestBody& body, const Http::Request&)
{
    std::vector<std::string> files;
    JsonValue reply;
    // Remains null when the request has no list of files, which differs from a list in which
    // nothing could be removed.
    reply["result"] = Json::nullValue;
    const Json::Value& requested = body.Value("files");
    if (!requested.isArray() || requested.empty())
        return reply.ToString();
    const std::string base = ImageFolder();
    const std::string folder = body.Text("folder").value_or("");
    Json::Value& result = reply["result"];
    result = Json::Value(Json::arrayValue);
    for (const Json::Value& item : requested)
    {
        std::string path;
        // One answer per item, in the order of the request, so the browser can match them by
        // position. A failure does not stop the rest, and an item that is no text counts as not
        // removed.
        std::error_code error;
        // A folder is no image: only files (and links) are removed.
        const bool removed = item.isString() && ExistingFile(base, folder, item.asString(), path) &&
                             !fs::is_directory(fs::symlink_status(path, error)) && fs::remove(path, error);
        result.append(removed);
    }
    return reply.ToString();
}

std::string PageViewImage::GetImageInfo(const RequestBody& body, const Http::Request&)
{
    int width = 0;
    int height = 0;
    bool color = false;
    std::string path;
    // A missing file and one that is no readable image give the same reply: exists false and sizes
    // of 0.
    const bool read =
        ExistingFile(ImageFolder(), body.Text("folder").value_or(""), body.Text("file").value_or(""), path) &&
        Helpers::GetImageInfo(path, width, height, color);
    JsonValue reply;
    reply["exists"] = read;
    reply["width"] = read ? width : 0;
    reply["height"] = read ? height : 0;
    reply["color"] = read && color;
    return reply.ToString();
}

std::string PageViewImage::CreateZipFile(const RequestBody& body, const Http::Request&)
{
    std::vector<std::string> files;
    std::string folder;
    if (!TextArray(body.Value("files"), files) ||
        !ResolveFolder(ImageFolder(), body.Text("folder").value_or(""), folder))
        return ResultReply(false);
    // All names are checked before the archive is begun, so one refused or missing file rejects
    // the request as a whole and no partial archive is built.
    for (const std::string& file : files)
    {
        std::string real;
        if (!ZipArchive::IsRequestedNameAllowed(file) || !RequestName::Existing(folder, file, real))
            return ResultReply(false);
    }
    return ResultReply(webServer->BuildImageListArchive(folder, files));
}

std::string PageViewImage::RenameImage(const RequestBody& body, const Http::Request& request)
{
    return RenameFile(body, request, ImageFolder());
}

std::string PageViewImage::RenameVideo(const RequestBody& body, const Http::Request& request)
{
    return RenameFile(body, request, VideoFolder());
}

// Renames inside one folder, in two rounds when the new name is taken. Renaming a.png to an
// existing b.png first keeps the pair for the client and answers exists true. The same request
// with overwrite true then takes the pair, finds both paths equal, and the rename replaces b.png.
std::string PageViewImage::RenameFile(const RequestBody& body, const Http::Request& request, const std::string& base)
{
    const std::string oldName = body.Text("oldName").value_or("");
    const std::string newName = body.Text("newName").value_or("");
    std::string folder;
    std::string oldPath;
    std::string target;
    JsonValue reply;
    reply["exists"] = false;
    reply["result"] = false;
    if (!ResolveFolder(base, body.Text("folder").value_or(""), folder))
        return reply.ToString();
    // Both names are plain names of the one folder: the file never leaves it.
    if (!RequestName::Target(folder, newName, target))
        return reply.ToString();
    // Has the same form as the path from ExistingFile, so the two can be compared as text below.
    const std::string newPath = folder + "/" + newName;
    // Not an error yet: with the old file gone, the reply still tells whether the new name is
    // taken.
    const bool oldExists = ExistingFile(base, body.Text("folder").value_or(""), oldName, oldPath);
    if (EntryExists(newPath))
    {
        // An existing file is replaced only when the client that was asked confirms this
        // very rename.
        const std::string client = PendingOverwrite::ClientOf(request);
        std::optional<PendingOverwrite::Request> confirmed;
        // Taken just on a confirmation; without the overwrite flag a kept question stays as it is
        // until Keep is called below.
        if (body.Bool("overwrite").value_or(false))
            confirmed = pendingRename.Take(client);
        // The kept request carries the new path as its path and the old path as its data. Both
        // must match, so a confirmation meant for another pair of names replaces nothing.
        const bool replace = oldExists && confirmed && confirmed->path == newPath && confirmed->data == oldPath;
        if (!replace)
        {
            // A confirmation that did not match ends here too and becomes a new question. When
            // both names are equal there is nothing to replace: exists is true, but no question is
            // kept.
            if (oldExists && oldPath != newPath)
                pendingRename.Keep(client, newPath, oldPath);
            reply["exists"] = true;
            return reply.ToString();
        }
    }
    else if (!oldExists)
        return reply.ToString();
    std::error_code error;
    // Reached with a free new name or a confirmed replacement. On POSIX the rename replaces an
    // existing file in one step, so the new name does not vanish in between.
    fs::rename(oldPath, newPath, error);
    if (error)
    {
        log->Add(LogType::Error, "RenameFile: " + error.message());
        reply["message"] = error.message();
        return reply.ToString();
    }
    reply["result"] = true;
    return reply.ToString();
}

// --- processing a stored image -------------------------------------------------------------

std::string PageViewImage::ProcessImage(const RequestBody& body, const Http::Request&)
{
    const std::string file = body.Text("file").value_or("");
    std::string path;
    if (file.empty() || !ExistingFile(ImageFolder(), body.Text("folder").value_or(""), file, path))
        return ResultReply(false);
    // The file is read inside ProcessOnCamera, so not while the camera grabs. The path is held by
    // reference, which works because it is used before this method returns. IMREAD_COLOR gives
    // three channels for a grey file too; an unreadable file gives an empty image and so a false
    // result.
    return ProcessOnCamera(body, [&path] { return cv::imread(path, cv::IMREAD_COLOR); });
}

std::string PageViewImage::ProcessBuffer(const RequestBody& body, const Http::Request&)
{
    const bool good = body.Bool("type").value_or(false);
    const std::optional<int> index = body.Integer<int>("index");
    return ProcessOnCamera(body,
                           [good, index]
                           {
                               Camera& camera = Camera::Instance();
                               cv::Mat image;
                               // The index is checked when the picture is fetched and not when the
                               // request arrives, against the count of that moment. A missing or
                               // outside index leaves the image empty, which ends as a false
                               // result.
                               const int count = good ? camera.GetGoodImageCount() : camera.GetBadImageCount();
                               if (index && *index >= 0 && *index < count)
                                   good ? camera.GetGoodImage(*index, image) : camera.GetBadImage(*index, image);
                               return image;
                           });
}

std::string PageViewImage::ProcessOnCamera(const RequestBody& body, const std::function<cv::Mat()>& image)
{
    JsonValue reply;
    reply["result"] = false;
    // Runs the work while the camera holds back starts, so that no grab begins in the middle of
    // it. If the camera is grabbing already, the image is not even fetched and the result stays
    // false.
    Camera::Instance().WithStartsHeld(
        [&](bool grabbing)
        {
            if (grabbing)
                return;
            cv::Mat taken = image();
            // The call adds the outputs and procedures to this same reply; its return value then
            // replaces the false set above.
            reply["result"] = ProcessStoredImage(taken, body, reply);
        });
    return reply.ToString();
}

bool PageViewImage::ProcessStoredImage(cv::Mat& image, const RequestBody& request, JsonValue& reply)
{
    if (image.empty())
        return false;
    const bool update = request.Bool("update").value_or(false);
    Processing& processing = Processing::Instance();
    // Names and active flags are copied under the settings lock, which is released before the run.
    // The reply thus describes the steps as they were at the start, and a long run does not block
    // the settings.
    std::array<StepFacts, Processing::StepCount> steps;
    {
        RecursiveMutexLock lock(settings->Mutex());
        for (int step = 0; step < Processing::StepCount; ++step)
        {
            steps[step].procedure = settings->processing[step].procedureName.value;
            steps[step].active = settings->processing[step].active;
        }
    }
    for (StepFacts& step : steps)
        step.icon = !step.procedure.empty() && Processing::HasWebIcon(step.procedure);

    const int64_t start =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The run works under a number 10 history lengths above the next one. With a number of 7 and a
    // HistorySize of 100 that is 7 + 1 + 1000 = 1008, and afterwards 8; both leave the same
    // remainder when divided by 100.
    const uint32_t number = processing.GetImageNumber();
    const auto capacity = static_cast<uint32_t>(Processing::HistorySize);
    {
        // This block ends after the outputs have been read, and just then are the old inputs put
        // back. Without a "processing" member nothing is saved, and the run uses the inputs as
        // they stand.
        std::optional<InputRestore> restore;
        if (request.Has("processing"))
        {
            // Must come before the next call, or the request's own values would be saved as the
            // old ones.
            restore.emplace(processing);
            Json::Value inputs = request.Value("processing");
            processing.SetAllStepValuesFromJson(Processing::SelectorInput, inputs, "inputs", "input");
        }
        processing.SetCurrentImage(number + 1 + 10 * capacity, start, 0);
        try
        {
            processing.Process(image);
        }
        catch (...)
        {
            // Sets the normal number on the failing way out as well, or the high number would stay
            // current. The exception then goes on to Route, which logs it, and the inputs are put
            // back on the way.
            processing.SetCurrentImage(number + 1, start, 0);
            throw;
        }
        processing.SetCurrentImage(number + 1, start, 0);
        // Done after a run without exception, so a failed one does not change the live image.
        if (update)
            Camera::Instance().SetLiveImage(image);

        Json::Value& output = reply["output"];
        Json::Value& procedures = reply["procedures"];
        output = Json::Value(Json::arrayValue);
        procedures = Json::Value(Json::arrayValue);
        // One output entry and one procedure entry per step, both in step order, so the same index
        // fits both arrays. A step without a picture of its own gets the general symbol.
        for (int step = 0; step < Processing::StepCount; ++step)
        {
            output.append(processing.GetParametersJson(step, Processing::SelectorOutput));
            Json::Value entry;
            entry["text"] = steps[step].procedure;
            entry["disabled"] = !steps[step].active;
            entry["value"] = step;
            entry["icon"] = steps[step].icon ? "/image/procedures/" + steps[step].procedure + ".png"
                                             : std::string("/fromres/Extension.svg");
            procedures.append(entry);
        }
    }
    return true;
}

// --- videos ----------------------------------------------------------------------------------

std::string PageViewImage::GetLoadVideo(const RequestBody&, const Http::Request&)
{
    JsonValue reply;
    // Sizes go out here as text with a unit, not as the plain numbers of the image list.
    reply["files"] = FileList(Helpers::ListFileRecords(VideoFolder(), {".mp4"}), false);
    return reply.ToString();
}

std::string PageViewImage::DeleteVideo(const RequestBody& body, const Http::Request&)
{
    std::string path;
    const std::string base = VideoFolder();
    const std::string file = body.Text("file").value_or("");
    std::error_code error;
    if (ExistingFile(base, "", file, path) && !fs::is_directory(fs::symlink_status(path, error)))
    {
        // The outcome is not looked at: the JSON file of the same stem goes as well, so "clip.mp4"
        // takes "clip.json" with it. That name passes the same checks, and a folder of that name
        // is left alone.
        fs::remove(path, error);
        std::string description;
        if (ExistingFile(base, "", Helpers::GetStem(file) + ".json", description) &&
            !fs::is_directory(fs::symlink_status(description, error)))
            fs::remove(description, error);
    }
    // The reply is the same whether something was deleted or not; the browser has to list the
    // folder again to see it.
    return "null";
}

std::string PageViewImage::KvrGetVideoInfo(const RequestBody& body, const Http::Request&)
{
    std::string path;
    // Answered here without asking the recorder, which gets just the path of a file that was
    // found.
    if (!ExistingFile(VideoFolder(), "", body.Text("file").value_or(""), path))
    {
        JsonValue reply;
        reply["exists"] = false;
        return reply.ToString();
    }
    return Dashcam::Instance().GetVideoInfo(path).ToString();
}

void PageViewImage::UseConversion(std::shared_ptr<Conversion> replacement)
{
    MutexLock lock(conversionLock);
    // A null pointer brings back the recorder's conversion, so the member is never null and the
    // methods below can use it without a test.
    conversion = replacement ? std::move(replacement) : std::make_shared<RecorderConversion>();
}

std::shared_ptr<PageViewImage::Conversion> PageViewImage::CurrentConversion()
{
    // Hands out a shared copy: a caller goes on with its object even if UseConversion swaps it
    // meanwhile, and the lock is not held during the call that follows.
    MutexLock lock(conversionLock);
    return conversion;
}

std::string PageViewImage::VideoConvertFile(const RequestBody& body, const Http::Request&)
{
    int frames = 0;
    int duration = 0;
    bool running = false;
    std::string message;
    bool result = false;
    std::string path;
    const std::string file = body.Text("file").value_or("");
    // The path just proves that the file is in the video folder; Start gets the plain name. For a
    // missing file the reply keeps its zeros and false values.
    if (ExistingFile(VideoFolder(), "", file, path))
    {
        // Held over both the question and the start, so two requests at once cannot each find
        // nothing running and both start.
        MutexLock lock(conversionLock);
        int converted = 0;
        if (conversion->IsRunning(converted))
        {
            // One conversion at a time: the running one goes on.
            running = true;
            frames = converted;
        }
        else
            result = conversion->Start(file, frames, duration, running, message);
    }
    JsonValue reply;
    reply["result"] = result;
    reply["isRunning"] = running;
    reply["frames"] = frames;
    reply["duration"] = duration;
    reply["message"] = message;
    return reply.ToString();
}

std::string PageViewImage::VideoAbortConversion(const RequestBody&, const Http::Request&)
{
    JsonValue reply;
    reply["result"] = true;
    // The result is true whether or not a conversion was running; what Abort returns goes out as
    // the frames.
    reply["frames"] = CurrentConversion()->Abort();
    return reply.ToString();
}

std::string PageViewImage::VideoConversionRunning(const RequestBody&, const Http::Request&)
{
    int frames = 0;
    JsonValue reply;
    // IsRunning also fills the frames, so it has to be called before they are put into the reply.
    reply["result"] = CurrentConversion()->IsRunning(frames);
    reply["frames"] = frames;
    return reply.ToString();
}
