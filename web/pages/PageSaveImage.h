#pragma once

#include "core/Mutex.h"
#include "web/server/PendingOverwrite.h"
#include "web/server/WebPage.h"

#include <string>
#include <vector>

// The back end of the save-image dialog: the live image or an image of the good or bad
// ring saved into the image folder as JPEG, PNG, BMP or WebP, optionally unmodified (the
// live image without overlays). A name that exists is not replaced at once: SaveImage
// answers "showOverwrite" and keeps the encoded image for the asking client, and
// OverwriteImage writes it. A file is written whole or not at all.
//
// stateLock guards the dialog's state, which all browsers share; it is never held while
// the camera encodes or a file is written.
class PageSaveImage : public WebPage
{
  public:
    // Extensions by format number: 0 ".jpg", 1 ".png", 2 ".bmp", 3 ".webp".
    static constexpr int FormatJpg = 0;
    static constexpr int FormatPng = 1;
    static constexpr int FormatBmp = 2;
    static constexpr int FormatWebp = 3;

    PageSaveImage();

  private:
    void HandleGetSaveImage(const ResponsePtr& response, const RequestPtr& request) EXCLUDES(stateLock);
    void HandleSaveImage(const ResponsePtr& response, const RequestPtr& request) EXCLUDES(stateLock);
    void HandleSetSaveBuffer(const ResponsePtr& response, const RequestPtr& request) EXCLUDES(stateLock);
    void HandleOverwriteImage(const ResponsePtr& response, const RequestPtr& request);

    // What the next write takes.
    struct Source
    {
        int format = FormatPng;
        bool fromBuffer = false;
        bool badRing = false;
        int bufferIndex = 0;
        bool unmodified = false;
    };
    // The image of `source` encoded; false when there is none or it cannot be encoded.
    static bool Encode(const Source& source, std::vector<uint8_t>& bytes);
    // Writes the bytes whole as `name` at `path` (nothing is left of a write that fails)
    // and logs the outcome.
    bool WriteImage(const std::string& path, const std::string& name, const std::string& bytes);
    std::string ImageFolder();

    Mutex stateLock;
    std::string fileName GUARDED_BY(stateLock);
    std::vector<std::string> existingNames GUARDED_BY(stateLock);
    Source source GUARDED_BY(stateLock);
    PendingOverwrite pending;
};
