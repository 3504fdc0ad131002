/*
 * A save runs over several calls that share one state. GetSaveImage lists the folder and sets the
 * source back to the live image, so SetSaveBuffer has to come after it to choose a ring image.
 * SaveImage then settles name and format, copies the source under stateLock, encodes it outside
 * the lock and either writes the file or keeps the bytes for the client. OverwriteImage writes
 * those kept bytes without encoding again.
 */
#include "web/pages/PageSaveImage.h"

#include "acquisition/Camera.h"
#include "acquisition/ImageBuffers.h"
#include "core/AtomicFile.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "settings/Settings.h"
#include "web/api/RequestBody.h"
#include "web/server/RequestName.h"
#include "web/server/http/Request.h"
#include "web/server/http/Response.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace
{
// Written in lower case because they are compared with the result of GetExtensionLower. An
// extension outside the list is treated as part of the name: "a.jpeg" saved as PNG becomes
// "a.jpeg.png".
constexpr std::array<std::string_view, 4> ImageExtensions = {".jpg", ".png", ".bmp", ".webp"};

void SendJson(const ResponsePtr& response, const JsonValue& reply)
{
    response->Write(200, reply.ToString(), HeaderJson);
}

// The format that a "dataType" names; WebP for every other text, also an empty one.
int FormatOf(const std::string& dataType)
{
    // The match is exact, including the dot and the case, so "png" or ".PNG" ends as WebP.
    if (dataType == ".bmp")
        return PageSaveImage::FormatBmp;
    if (dataType == ".png")
        return PageSaveImage::FormatPng;
    if (dataType == ".jpg")
        return PageSaveImage::FormatJpg;
    return PageSaveImage::FormatWebp;
}

// The name to save `requested` under with the format's extension: a known image extension
// (any case) is replaced, any other kept and the new one appended. Empty when the request
// is no plain name or the result would be empty or hidden.
std::string SaveName(const std::string& requested, int format)
{
    // The length 2 keeps the zero byte in the set of refused characters; without it the text would
    // end after the slash.
    if (requested.empty() || requested == "." || requested == ".." ||
        requested.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        return {};
    const std::string extension = Helpers::GetExtensionLower(requested);
    const bool known = std::find(ImageExtensions.begin(), ImageExtensions.end(), extension) != ImageExtensions.end();
    // "Part.BMP" saved as PNG gives the stem "Part" and so "Part.png", while "part.v2" stays whole
    // and gives "part.v2.png".
    const std::string stem = known ? Helpers::GetStem(requested) : requested;
    // Tested on the stem, not on the request: ".png" is refused whether it splits into an empty
    // stem or stays a name that begins with a dot.
    if (stem.empty() || stem.front() == '.')
        return {};
    return stem + ImageBuffers::FormatExtension(format);
}

// "showOverwrite" together with a true "result" means that the image is encoded and waits for the
// answer, not that it was written.
JsonValue SaveReply(const std::string& file, bool showOverwrite, bool result)
{
    JsonValue reply;
    reply["file"] = file;
    reply["showOverwrite"] = showOverwrite;
    reply["result"] = result;
    return reply;
}
} // namespace

PageSaveImage::PageSaveImage()
{
    // The registered function holds `this`, so the page has to live as long as its routes.
    const auto route =
        [this](const char* expression, void (PageSaveImage::*handler)(const ResponsePtr&, const RequestPtr&))
    {
        AddResourcePair(expression, "POST",
                        [this, handler](const ResponsePtr& response, const RequestPtr& request)
                        { (this->*handler)(response, request); });
    };
    route("^/GetSaveImage$", &PageSaveImage::HandleGetSaveImage);
    route("^/SaveImage$", &PageSaveImage::HandleSaveImage);
    route("^/SetSaveBuffer$", &PageSaveImage::HandleSetSaveBuffer);
    route("^/OverwriteImage$", &PageSaveImage::HandleOverwriteImage);
}

// Returns a copy, so callers work on the folder without the settings lock.
std::string PageSaveImage::ImageFolder()
{
    RecursiveMutexLock lock(settings->Mutex());
    return settings->directoryImage.value;
}

void PageSaveImage::HandleGetSaveImage(const ResponsePtr& response, const RequestPtr& request)
{
    const RequestBody body(request->content, "/GetSaveImage");
    const bool fromLive = body.Bool("fromLive").value_or(false);
    std::vector<std::string> names;
    // The disk is read before stateLock is taken, so a slow folder does not hold up the other
    // handlers.
    Helpers::ListFiles(ImageFolder(), names);
    JsonValue reply;
    Json::Value& data = reply["data"];
    {
        MutexLock lock(stateLock);
        source.fromBuffer = false;
        // SaveImage compares its name with this list; the local copy serves the loop below, which
        // runs without the lock.
        existingNames = names;
        data["dataType"] = ImageBuffers::FormatExtension(source.format);
    }
    // An empty folder leaves "files" out of the reply altogether.
    for (const std::string& name : names)
        data["files"].append(name);
    data["file"] = "";
    data["hasUnmodified"] = fromLive && settings->unmodifiedImages.value;
    SendJson(response, reply);
}

void PageSaveImage::HandleSetSaveBuffer(const ResponsePtr& response, const RequestPtr& request)
{
    const RequestBody body(request->content, "/SetSaveBuffer");
    {
        MutexLock lock(stateLock);
        source.fromBuffer = body.Bool("saveFromBuffer").value_or(false);
        source.bufferIndex = body.Integer<int>("index").value_or(0);
        // A true "bufferMode" selects the good ring; a missing one therefore selects the bad ring.
        source.badRing = !body.Bool("bufferMode").value_or(false);
    }
    response->Write(200, EmptyJsonObject, HeaderJson);
}

void PageSaveImage::HandleSaveImage(const ResponsePtr& response, const RequestPtr& request)
{
    const RequestBody body(request->content, "/SaveImage");
    const std::string requested = body.Text("file").value_or("");
    if (requested.empty())
        return SendJson(response, SaveReply("", false, false));
    const int format = FormatOf(body.Text("dataType").value_or(""));
    const std::string name = SaveName(requested, format);
    std::string path;
    // The log gets the name as requested, because `name` may be empty at this point.
    if (name.empty() || !RequestName::Target(ImageFolder(), name, path))
    {
        log->AddFormatted(LogType::Warning, MessageTable::Get(MsgErrorWriting), requested.c_str());
        return SendJson(response, SaveReply("", false, false));
    }

    Source next;
    bool listed = false;
    {
        MutexLock lock(stateLock);
        source.format = format;
        source.unmodified = body.Bool("saveUnmodified").value_or(false) && settings->unmodifiedImages.value;
        fileName = name;
        // The copy lets Encode run unlocked and unaffected by another browser that changes the
        // source meanwhile.
        next = source;
        listed = std::find(existingNames.begin(), existingNames.end(), name) != existingNames.end();
    }
    std::vector<uint8_t> bytes;
    if (!Encode(next, bytes))
    {
        log->AddFormatted(LogType::Warning, MessageTable::Get(MsgErrorWriting), name.c_str());
        return SendJson(response, SaveReply(name, false, false));
    }
    std::string data(bytes.begin(), bytes.end());
    // A file that appeared after the dialog listed the folder is not replaced unasked either.
    if (listed || Helpers::FileExists(path))
    {
        // The bytes are kept, not the source, so a later overwrite writes the image of this moment
        // even if the live image has moved on.
        pending.Keep(PendingOverwrite::ClientOf(*request), path, std::move(data));
        return SendJson(response, SaveReply(name, true, true));
    }
    SendJson(response, SaveReply(name, false, WriteImage(path, name, data)));
}

void PageSaveImage::HandleOverwriteImage(const ResponsePtr& response, const RequestPtr& request)
{
    const std::optional<PendingOverwrite::Request> taken = pending.Take(PendingOverwrite::ClientOf(*request));
    JsonValue reply;
    // When nothing is kept for this client, the && stops before WriteImage and the result is
    // false.
    reply["result"] = taken && WriteImage(taken->path, Helpers::GetFileName(taken->path), taken->data);
    SendJson(response, reply);
}

bool PageSaveImage::Encode(const Source& source, std::vector<uint8_t>& bytes)
{
    Camera& camera = Camera::Instance();
    const bool encoded =
        source.fromBuffer
            ? camera.EncodeBufferImage(source.bufferIndex, source.badRing, source.format, bytes)
            : camera.EncodeLiveImage(ImageBuffers::FormatExtension(source.format), bytes, source.unmodified);
    // An encoder that succeeds without producing bytes counts as failed, so no empty file is
    // written.
    return encoded && !bytes.empty();
}

bool PageSaveImage::WriteImage(const std::string& path, const std::string& name, const std::string& bytes)
{
    if (!AtomicFile::Write(path, bytes))
    {
        log->AddFormatted(LogType::Warning, MessageTable::Get(MsgErrorWriting), name.c_str());
        return false;
    }
    // The size is logged in whole kilobytes plus one: 500 bytes give 1 and 2500 bytes give 3, so a
    // small image does not show as 0.
    log->AddFormatted(LogType::Message, MessageTable::Get(MsgImageSaved), name.c_str(),
                      static_cast<int>(bytes.size() / 1024 + 1));
    return true;
}
