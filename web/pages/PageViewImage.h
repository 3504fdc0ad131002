#pragma once

#include "core/Mutex.h"
#include "web/server/PendingOverwrite.h"
#include "web/server/WebPage.h"

#include <opencv2/core.hpp>

#include <memory>
#include <string>

class JsonValue;
class RequestBody;

// The back end of the image and video browser: the stored images of the image folder and
// its sub-folders, the good and bad rings, the event videos of the video folder; their
// facts, deletion and renaming, the ZIP of a selection, the processing run again on a
// stored or ring image with inputs for that run only, and the conversion of a video into
// frames the browser steps through.
//
// Every folder and file name of a request is a plain name: a folder is empty (the base
// folder) or one of its sub-folders, a file lies in that folder. A rename never replaces
// an existing file at once: the reply says "exists" and the same request with
// "overwrite" true (from the same client) does it.
//
// conversionLock keeps the check for a running conversion and its start together, so
// that one conversion runs at a time, and guards which conversion the routes drive.
// Processing a stored image holds off starts and stops of the camera from the grabbing
// check to the end of the run.
class PageViewImage : public WebPage
{
  public:
    // What the conversion routes drive: the recorder's video loader unless a test put in
    // its own (one whose conversion runs until the test ends it).
    class Conversion
    {
      public:
        virtual ~Conversion() = default;
        // Starts converting `file` of the video folder; as Dashcam::ConvertVideo answers.
        virtual bool Start(const std::string& file, int& frames, int& duration, bool& running,
                           std::string& message) = 0;
        virtual bool IsRunning(int& frames) = 0;
        // Ends a running conversion; the frames converted.
        virtual int Abort() = 0;
    };

    PageViewImage();

    // Null: the recorder's video loader again.
    void UseConversion(std::shared_ptr<Conversion> conversion) EXCLUDES(conversionLock);

  private:
    using Handler = std::string (PageViewImage::*)(const RequestBody& body, const Http::Request& request);
    // A POST route with a JSON reply; a deferred one runs off the server's I/O threads.
    void Route(const char* expression, Handler handler, bool deferred = false);

    std::string GetLoadImage(const RequestBody& body, const Http::Request& request);
    std::string LoadImage(const RequestBody& body, const Http::Request& request);
    std::string LoadBuffer(const RequestBody& body, const Http::Request& request);
    std::string SaveBuffer(const RequestBody& body, const Http::Request& request);
    std::string DeleteImages(const RequestBody& body, const Http::Request& request);
    std::string ProcessImage(const RequestBody& body, const Http::Request& request);
    std::string ProcessBuffer(const RequestBody& body, const Http::Request& request);
    std::string CreateZipFile(const RequestBody& body, const Http::Request& request);
    std::string GetImageInfo(const RequestBody& body, const Http::Request& request);
    std::string GetLoadVideo(const RequestBody& body, const Http::Request& request);
    std::string DeleteVideo(const RequestBody& body, const Http::Request& request);
    std::string KvrGetVideoInfo(const RequestBody& body, const Http::Request& request);
    std::string VideoConvertFile(const RequestBody& body, const Http::Request& request) EXCLUDES(conversionLock);
    std::string VideoAbortConversion(const RequestBody& body, const Http::Request& request) EXCLUDES(conversionLock);
    std::string VideoConversionRunning(const RequestBody& body, const Http::Request& request) EXCLUDES(conversionLock);
    std::string RenameImage(const RequestBody& body, const Http::Request& request);
    std::string RenameVideo(const RequestBody& body, const Http::Request& request);

    std::string RenameFile(const RequestBody& body, const Http::Request& request, const std::string& base);
    // Runs the processing on the image (taken while starts are held off, so that it comes
    // from a camera that does not grab); the reply of ProcessImage and ProcessBuffer.
    std::string ProcessOnCamera(const RequestBody& body, const std::function<cv::Mat()>& image);
    // The processing run on the image with the request's inputs and its reply members;
    // false (nothing run) for an empty image.
    bool ProcessStoredImage(cv::Mat& image, const RequestBody& request, JsonValue& reply);

    std::string ImageFolder() const;
    std::string VideoFolder() const;
    // The base folder, or its sub-folder `folder`; false for a refused or missing one.
    static bool ResolveFolder(const std::string& base, const std::string& folder, std::string& path);
    // The path of an existing entry `file` of the base folder's sub-folder `folder`, without
    // following a link at its end; false when refused or missing.
    static bool ExistingFile(const std::string& base, const std::string& folder, const std::string& file,
                             std::string& path);

    std::shared_ptr<Conversion> CurrentConversion() EXCLUDES(conversionLock);

    Mutex conversionLock;
    std::shared_ptr<Conversion> conversion GUARDED_BY(conversionLock);
    PendingOverwrite pendingRename;
};
