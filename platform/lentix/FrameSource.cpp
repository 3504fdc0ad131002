/*
 * Builds a set of still pictures, either decoded from an image folder or drawn for a sensor, and
 * turns them into frames in the pixel format a caller asks for. FromFolder and ForSensor each fill
 * a new object's pictures, size, colour flag and signature, then hand it out as a shared pointer
 * to const. Deliver takes every picture through flat grey, blur, vignetting and gain, in that
 * order, before converting it. It stores no result, so each call does the whole work again.
 */
#include "FrameSource.h"

#include "Lentix.h"
#include "SensorTable.h"
#include "TestScene.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace Lentix::Sim
{

namespace
{

// A folder may hold more images than is sensible to keep decoded; the replay stops
// taking files at these limits.
constexpr size_t kMaxFiles = 1000;
// Checked before a file is decoded, so the last picture taken may carry the sum past the limit.
// With 1920 x 1080 BGR pictures of 6,220,800 bytes, 345 stay just below it, the 346th is still
// taken and the 347th is not.
constexpr size_t kMaxDecodedBytes = size_t(2) << 30;
// Height of the conveyor strip that line-scan sensors scroll through (even, so that
// Bayer rows keep their phase when the strip wraps).
constexpr int kStripHeight = 2048;
// Share of the light lost at the edge of the vignetting profile.
constexpr double kVignettingDepth = 0.4;

bool IsImageFile(const fs::path& path)
{
    std::string ext = path.extension().string();
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char may hold for non-ASCII letters.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    static const char* const known[] = {".png",  ".jpg", ".jpeg", ".bmp", ".tif", ".tiff",
                                        ".webp", ".pgm", ".ppm",  ".pbm", ".pnm"};
    return std::find(std::begin(known), std::end(known), ext) != std::end(known);
}

// Looks at the folder itself, not at subfolders. A folder that cannot be opened gives an empty
// list, because the error code ends the loop instead of an exception.
std::vector<fs::path> ImageFiles(const std::string& folder)
{
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    {
        if (it->is_regular_file(ec) && IsImageFile(it->path()))
        {
            files.push_back(it->path());
        }
    }
    // Directory iteration has no defined order; sorting fixes both the replay order and the
    // signature. Names compare as text, so "10.png" comes before "9.png".
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    return files;
}

// 8-bit grey or BGR; empty for what cannot be shown.
cv::Mat Normalise(cv::Mat image)
{
    if (image.empty())
    {
        return {};
    }
    if (image.depth() == CV_16U)
    {
        // A fixed scale keeps brightness comparable between 16-bit files: 32768 becomes 128, and
        // 65535 rounds to 256 and saturates to 255.
        image.convertTo(image, CV_MAKETYPE(CV_8U, image.channels()), 1.0 / 256.0);
    }
    else if (image.depth() != CV_8U)
    {
        cv::Mat scaled;
        // Other depths are stretched from the picture's own minimum and maximum to 0..255, so
        // brightness relative to other files is not kept.
        cv::normalize(image, scaled, 0, 255, cv::NORM_MINMAX, CV_MAKETYPE(CV_8U, image.channels()));
        image = scaled;
    }
    switch (image.channels())
    {
    case 1:
    case 3:
        return image;
    case 4:
    {
        cv::Mat bgr;
        cv::cvtColor(image, bgr, cv::COLOR_BGRA2BGR);
        return bgr;
    }
    default:
        return {};
    }
}

// Channel (0 blue, 1 green, 2 red) at the even/odd row and column of each pattern.
int BayerChannel(int order, int y, int x)
{
    static const int table[5][2][2] = {
        {{1, 1}, {1, 1}}, // unused
        {{2, 1}, {1, 0}}, // RGGB
        {{0, 1}, {1, 2}}, // BGGR
        {{1, 2}, {0, 1}}, // GRBG
        {{1, 0}, {2, 1}}, // GBRG
    };
    // An order outside 1 to 4 falls back to 1, which keeps the index inside the table. Example:
    // order 3, row 2, column 5 reads table[3][0][1] = 2, red.
    return table[(order >= 1 && order <= 4) ? order : 1][y & 1][x & 1];
}

// Keeps one of the three samples at each pixel, without interpolation. The input must be 8-bit
// BGR, since the source index steps by three bytes.
cv::Mat Mosaic(const cv::Mat& bgr, int order)
{
    cv::Mat out(bgr.size(), CV_8UC1);
    for (int y = 0; y < bgr.rows; ++y)
    {
        const uchar* src = bgr.ptr<uchar>(y);
        uchar* dst = out.ptr<uchar>(y);
        const int even = BayerChannel(order, y, 0);
        const int odd = BayerChannel(order, y, 1);
        for (int x = 0; x + 1 < bgr.cols; x += 2)
        {
            dst[x] = src[3 * x + even];
            dst[x + 1] = src[3 * (x + 1) + odd];
        }
        // The loop above works in pairs. At width 5 it fills columns 0 to 3, and column 4, an even
        // one, is filled here.
        if (bgr.cols % 2 == 1)
        {
            dst[bgr.cols - 1] = src[3 * (bgr.cols - 1) + even];
        }
    }
    return out;
}

// The light falls off with the square of the distance from the optical centre, to 60 %
// at the edges (kind 1: left and right edge, as a line-scan lens does across its line;
// kind 2: the corners of an area image).
cv::Mat Vignette(const cv::Mat& image, int kind)
{
    cv::Mat factor(image.rows, image.cols, CV_32FC1);
    const double cx = (image.cols - 1) / 2.0;
    const double cy = (image.rows - 1) / 2.0;
    // Distance at which the full loss applies; the lower bound of 1 avoids dividing by zero for a
    // single-pixel picture. For kind 1 and width 101, the centre is 50: column 25 gives r2 = 0.25
    // and factor 0.9, column 0 gives 0.6.
    const double reach = kind == 1 ? std::max(cx, 1.0) : std::max(std::hypot(cx, cy), 1.0);
    for (int y = 0; y < image.rows; ++y)
    {
        float* row = factor.ptr<float>(y);
        for (int x = 0; x < image.cols; ++x)
        {
            const double dx = x - cx;
            const double dy = kind == 1 ? 0.0 : y - cy;
            const double r2 = (dx * dx + dy * dy) / (reach * reach);
            row[x] = float(1.0 - kVignettingDepth * r2);
        }
    }
    cv::Mat floating;
    image.convertTo(floating, CV_32F);
    if (image.channels() == 3)
    {
        // cv::multiply needs equal channel counts, so the factor is repeated for blue, green and
        // red.
        cv::cvtColor(factor, factor, cv::COLOR_GRAY2BGR);
    }
    cv::multiply(floating, factor, floating);
    cv::Mat out;
    floating.convertTo(out, image.type());
    return out;
}

cv::Mat ApplyGain(const cv::Mat& image, const double gain[3])
{
    // With neutral gains the result shares its pixels with the input.
    if (gain[0] == 1.0 && gain[1] == 1.0 && gain[2] == 1.0)
    {
        return image;
    }
    cv::Mat lut(1, 256, CV_8UC(image.channels()));
    for (int i = 0; i < 256; ++i)
    {
        for (int c = 0; c < image.channels(); ++c)
        {
            // A grey picture takes the green factor.
            double g = image.channels() == 1 ? gain[1] : gain[c];
            // Bright values clip instead of wrapping: at gain 1.5, 100 becomes 150 and 200 becomes
            // 255.
            lut.ptr<uchar>(0)[i * image.channels() + c] = cv::saturate_cast<uchar>(i * g);
        }
    }
    cv::Mat out;
    cv::LUT(image, lut, out);
    return out;
}

} // namespace

// Compares every field that Deliver reads, so equal forms give equal frames from the same source.
// The gains and the blur are compared exactly, without tolerance.
bool DeliveryForm::operator==(const DeliveryForm& other) const
{
    return format == other.format && bayerOrder == other.bayerOrder && gain[0] == other.gain[0] &&
           gain[1] == other.gain[1] && gain[2] == other.gain[2] && flatGrey == other.flatGrey &&
           vignetting == other.vignetting && blurSigma == other.blurSigma;
}

// Lets a change in the folder be noticed without decoding: adding, removing or renaming an image
// alters the text, as does a new size or write time. Files beyond the loading limits count too.
std::string FrameSource::FolderSignature(const std::string& folder)
{
    std::string signature = folder;
    std::error_code ec;
    for (const fs::path& file : ImageFiles(folder))
    {
        auto size = fs::file_size(file, ec);
        auto time = fs::last_write_time(file, ec).time_since_epoch().count();
        signature +=
            "\n" + file.filename().string() + "|" + std::to_string(ec ? 0 : size) + "|" + std::to_string(ec ? 0 : time);
    }
    return signature;
}

std::shared_ptr<const FrameSource> FrameSource::FromFolder(const std::string& folder, std::string& error)
{
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec))
    {
        error = "Image folder '" + folder + "' does not exist";
        return nullptr;
    }
    std::shared_ptr<FrameSource> source(new FrameSource);
    source->folder = folder;
    // Taken before decoding, so a file changed while loading leaves an outdated signature that
    // differs from a later one.
    source->signature = FolderSignature(folder);
    size_t bytes = 0;
    for (const fs::path& file : ImageFiles(folder))
    {
        if (source->masters.size() >= kMaxFiles || bytes >= kMaxDecodedBytes)
        {
            break;
        }
        cv::Mat image = Normalise(cv::imread(file.string(), cv::IMREAD_UNCHANGED));
        if (image.empty())
        {
            continue;
        }
        // The first picture that decodes sets the size for the whole set; later ones are stretched
        // to it without keeping their proportions.
        if (source->masters.empty())
        {
            source->width = image.cols;
            source->height = image.rows;
        }
        else if (image.cols != source->width || image.rows != source->height)
        {
            cv::resize(image, image, {source->width, source->height}, 0, 0, cv::INTER_AREA);
        }
        source->colour = source->colour || image.channels() == 3;
        bytes += image.total() * image.elemSize();
        source->masters.push_back(image);
    }
    if (source->masters.empty())
    {
        error = "No image files in '" + folder + "'";
        return nullptr;
    }
    // One colour picture makes the whole set colour. This waits until all files are loaded,
    // because the colour one may come last.
    if (source->colour)
    {
        for (cv::Mat& image : source->masters)
        {
            if (image.channels() == 1)
            {
                cv::cvtColor(image, image, cv::COLOR_GRAY2BGR);
            }
        }
    }
    return source;
}

std::shared_ptr<const FrameSource> FrameSource::ForSensor(const SensorFacts& sensor)
{
    std::shared_ptr<FrameSource> source(new FrameSource);
    source->colour = sensor.colour;
    if (sensor.lineScan)
    {
        source->width = sensor.width;
        source->height = kStripHeight;
        source->masters.push_back(TestScene::ConveyorStrip(sensor.width, kStripHeight));
    }
    else
    {
        source->width = sensor.width;
        source->height = sensor.rows;
        source->moves = true;
        source->masters.push_back(TestScene::Board(sensor.width, sensor.rows, sensor.type));
    }
    // The scenes are drawn in BGR, so a monochrome sensor needs them reduced to one channel to
    // match its colour flag.
    if (!sensor.colour)
    {
        cv::cvtColor(source->masters[0], source->masters[0], cv::COLOR_BGR2GRAY);
    }
    source->signature = "sensor " + std::to_string(sensor.type);
    return source;
}

std::vector<cv::Mat> FrameSource::Deliver(const DeliveryForm& form) const
{
    std::vector<cv::Mat> frames;
    frames.reserve(masters.size());
    for (const cv::Mat& picture : masters)
    {
        // Copies only the header. The steps below put their results into new matrices, which
        // leaves the stored picture intact for later calls.
        cv::Mat master = picture;
        if (form.flatGrey > 0)
        {
            // Replaces the content entirely but keeps size and channel count; vignetting and gain
            // still act on it.
            master = cv::Mat(picture.size(), picture.type(), cv::Scalar::all(std::min(form.flatGrey, 255)));
        }
        if (form.blurSigma > 0.0)
        {
            cv::Mat blurred;
            // The empty size makes OpenCV derive the kernel from sigma.
            cv::GaussianBlur(master, blurred, cv::Size(), form.blurSigma, form.blurSigma, cv::BORDER_REFLECT);
            master = blurred;
        }
        if (form.vignetting != 0)
        {
            master = Vignette(master, form.vignetting);
        }
        // Gain follows vignetting because it clips. A corner value of 200 falls to 120 and gain
        // 1.5 makes it 180; the other way round it would clip to 255 and end at 153.
        cv::Mat image = ApplyGain(master, form.gain);
        cv::Mat out;
        switch (form.format)
        {
        case LX_FORMAT_RGB24:
            cv::cvtColor(image, out, image.channels() == 1 ? cv::COLOR_GRAY2RGB : cv::COLOR_BGR2RGB);
            break;
        case LX_FORMAT_RGBA32:
            cv::cvtColor(image, out, image.channels() == 1 ? cv::COLOR_GRAY2RGBA : cv::COLOR_BGR2RGBA);
            break;
        // Every other format yields one 8-bit channel: grey as it is, a Bayer mosaic for a known
        // order, otherwise colour reduced to grey.
        default:
            if (image.channels() == 1)
            {
                out = image; // already in form: shared, not copied (the pictures are never written)
            }
            else if (form.bayerOrder >= LX_PIXEL_ORDER_RGGB && form.bayerOrder <= LX_PIXEL_ORDER_GBRG)
            {
                out = Mosaic(image, form.bayerOrder);
            }
            else
            {
                cv::cvtColor(image, out, cv::COLOR_BGR2GRAY);
            }
            break;
        }
        frames.push_back(out);
    }
    return frames;
}

} // namespace Lentix::Sim
