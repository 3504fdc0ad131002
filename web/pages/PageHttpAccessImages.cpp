// The buffer images: an entry of the good or bad ring, or an image by its number, encoded
// on request in the format of the name's extension.

#include "web/pages/PageHttpAccess.h"

#include "acquisition/Camera.h"
#include "core/Helpers.h"
#include "core/Log.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cctype>
#include <climits>
#include <vector>

namespace
{

constexpr std::string_view NotFound = "Buffer not found!";
constexpr std::string_view CannotCreate = "Cannot create image!";

// The name's leading digits as a decimal number; beyond the int range INT_MAX.
int LeadingNumber(const std::string& name)
{
    // The sum is wide so that the step past the limit still fits. At the start of each pass the
    // value is at most INT_MAX, so ten times that plus a digit stays far inside long long.
    // "12.png" gives 12, and a name without a leading digit gives 0.
    long long value = 0;
    for (char c : name)
    {
        // isdigit is undefined for negative values, which a plain char outside ASCII can have,
        // hence the cast.
        if (!std::isdigit(static_cast<unsigned char>(c)))
            break;
        value = value * 10 + (c - '0');
        if (value > INT_MAX)
            return INT_MAX;
    }
    return static_cast<int>(value);
}

} // namespace

void PageHttpAccess::SendRingImage(const ResponsePtr& response, const std::string& path, bool bad)
{
    const std::string name = Helpers::GetFileName(path);
    const int position = LeadingNumber(name);
    cv::Mat image;
    Camera& camera = Camera::Instance();
    if (bad)
        camera.GetBadImage(position, image);
    else
        camera.GetGoodImage(position, image);
    SendBufferImage(name, image, response);
}

void PageHttpAccess::SendImageById(const ResponsePtr& response, const std::string& path)
{
    const std::string name = Helpers::GetFileName(path);
    cv::Mat image;
    Camera::Instance().GetImageById(static_cast<uint32_t>(LeadingNumber(name)), image);
    SendBufferImage(name, image, response);
}

void PageHttpAccess::SendBufferImage(const std::string& name, const cv::Mat& image, const ResponsePtr& response)
{
    // A miss reaches this point only as an empty image, since both callers pass on whatever the
    // camera filled in without checking a result.
    if (image.empty())
    {
        MutexLock reply(replyMutex);
        response->Write(404, NotFound);
        return;
    }
    const std::string extension = Helpers::GetExtension(name);
    std::vector<uchar> bytes;
    bool encoded = false;
    // imencode fails in two ways: it throws, for instance when no encoder matches the extension,
    // or it returns false. Both leave encoded false and end in the 500 reply below.
    try
    {
        encoded = cv::imencode(extension, image, bytes);
        if (!encoded)
            log->AddEscaped(LogType::Error, "The image codec could not write '" + extension + "'");
    }
    catch (const cv::Exception& error)
    {
        log->AddEscaped(LogType::Error, error.what());
    }
    if (!encoded)
    {
        response->Write(500, CannotCreate);
        return;
    }
    // A ring position can hold another image at the next request, so a cached copy must not be
    // reused under the same name.
    const Http::CaseInsensitiveMultimap header{{"Content-Type", Helpers::GetMimeType(extension)},
                                               {"Content-Length", std::to_string(bytes.size())},
                                               {"Cache-Control", "no-cache, no-store, must-revalidate"}};
    response->Write(200, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), header);
}
