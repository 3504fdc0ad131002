/*
 * Carries images from the camera into memory and hands copies back out. SetLastImage copies an
 * image aside, and StoreLastImage moves that copy into the good or bad ring once the verdict is
 * known; the Copy and Get members then read the rings by index or image number. Pixel buffers go
 * in a circle: one given up by a full ring becomes the spare that the next last image is written
 * into. The live image goes a separate way, by copy or by swap.
 */
#include "acquisition/ImageBuffers.h"

#include <algorithm>
#include <climits>
#include <utility>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/Log.h"

ImageBuffers::ImageBuffers(int good, int bad)
    : goodRing(ValidCapacity(good, "good")), badRing(ValidCapacity(bad, "bad"))
{
}

// The ring takes its capacity as an unsigned size, where a negative int would turn into a huge
// number; -1 is therefore logged and becomes 0.
int ImageBuffers::ValidCapacity(int capacity, const char* which)
{
    if (capacity >= 0)
        return capacity;
    ProgramLog().AddFormatted(LogType::Error, "Capacity of the %s image ring is negative (%d); it keeps no images.",
                              which, capacity);
    return 0;
}

void ImageBuffers::SetCapacity(int good, int bad)
{
    // set_capacity drops entries from the back, which are the oldest.
    goodRing.set_capacity(ValidCapacity(good, "good"));
    badRing.set_capacity(ValidCapacity(bad, "bad"));
}

int ImageBuffers::GoodCapacity() const
{
    return static_cast<int>(goodRing.capacity());
}

int ImageBuffers::BadCapacity() const
{
    return static_cast<int>(badRing.capacity());
}

void ImageBuffers::Store(const cv::Mat& image, int64_t timeStamp, uint32_t imageNumber, bool good)
{
    Ring& ring = good ? goodRing : badRing;
    if (ring.capacity() == 0)
        return;
    StoredImage entry;
    if (ring.full())
    {
        // Recycle the oldest entry, so a full ring copies into an existing buffer.
        entry = std::move(ring.back());
        ring.pop_back();
    }
    entry.Assign(image, timeStamp, imageNumber);
    ring.push_front(std::move(entry));
}

void ImageBuffers::SetLastImage(const cv::Mat& image, int64_t timeStamp, uint32_t imageNumber)
{
    // After a move into a ring the last image has no buffer; taking the spare one first lets
    // Assign fill memory that is already allocated.
    if (lastImage.pixels.capacity() == 0 && !spare.empty())
        lastImage.pixels.swap(spare);
    lastImage.Assign(image, timeStamp, imageNumber);
    lastImagePending = true;
}

void ImageBuffers::Push(Ring& ring, StoredImage&& entry, std::vector<uint8_t>* spareBuffer)
{
    if (ring.capacity() == 0)
    {
        if (spareBuffer)
            spareBuffer->swap(entry.pixels);
        entry.pixels.clear();
        return;
    }
    if (ring.full())
    {
        // The pixels are taken out before pop_back destroys the entry that holds them.
        if (spareBuffer)
            *spareBuffer = std::move(ring.back().pixels);
        ring.pop_back();
    }
    ring.push_front(std::move(entry));
}

void ImageBuffers::StoreLastImage(bool good)
{
    if (!lastImagePending)
        return;
    lastImagePending = false;
    StoredImage moved = std::move(lastImage);
    // A moved-from vector is unspecified; leave the last image with its facts and no pixels.
    lastImage.pixels = std::vector<uint8_t>();
    lastImage.width = moved.width;
    lastImage.height = moved.height;
    lastImage.type = moved.type;
    lastImage.imageNumber = moved.imageNumber;
    lastImage.timeStamp = moved.timeStamp;
    lastImage.valid = moved.valid;
    std::vector<uint8_t> freed;
    // In a full ring of 10, the eleventh image frees the buffer of the first; while the ring is
    // still filling, nothing is freed and the spare stays as it was.
    Push(good ? goodRing : badRing, std::move(moved), &freed);
    // Keep one freed buffer for the next SetLastImage instead of returning it to the heap.
    if (freed.capacity() > 0)
        spare = std::move(freed);
}

void ImageBuffers::SetLive(const cv::Mat& image)
{
    // The same data pointer, size and type mean that the image is a header of the live one, so a
    // copy would only repeat its pixels.
    if (image.data == live.data && image.size == live.size && image.type() == live.type())
        return;
    // Into pixels of its own: viewers may still hold the live image's.
    live = image.clone();
}

void ImageBuffers::PublishLive(cv::Mat& image)
{
    // Only the headers change places, so the cost does not depend on the image size, and the
    // caller gets back a buffer that readers may still share.
    std::swap(live, image);
}

void ImageBuffers::CopyLive(cv::Mat& out) const
{
    out = live.clone();
}

cv::Mat ImageBuffers::LastImageHeader() const
{
    return lastImage.Header();
}

bool ImageBuffers::CopyLastImage(cv::Mat& out) const
{
    cv::Mat copy = lastImage.Copy();
    if (copy.empty())
        return false;
    out = copy;
    return true;
}

// Shared gate for access by index: an index outside the filled part of the ring and an entry whose
// valid flag is cleared both give nullptr. The pointer leads into the ring and must not be kept
// once the ring changes.
const StoredImage* ImageBuffers::ValidAt(const Ring& ring, int i)
{
    if (i < 0 || static_cast<size_t>(i) >= ring.size())
        return nullptr;
    const StoredImage& entry = ring[static_cast<size_t>(i)];
    return entry.valid ? &entry : nullptr;
}

int ImageBuffers::CountValid(const Ring& ring)
{
    return static_cast<int>(std::count_if(ring.begin(), ring.end(), [](const StoredImage& e) { return e.valid; }));
}

// The result 0 stands for no entry, so it cannot be told from an entry stored with time stamp 0.
int64_t ImageBuffers::GetGoodTime(int i) const
{
    const StoredImage* entry = ValidAt(goodRing, i);
    return entry ? entry->timeStamp : 0;
}

int64_t ImageBuffers::GetBadTime(int i) const
{
    const StoredImage* entry = ValidAt(badRing, i);
    return entry ? entry->timeStamp : 0;
}

uint32_t ImageBuffers::GetGoodId(int i) const
{
    const StoredImage* entry = ValidAt(goodRing, i);
    return entry ? entry->imageNumber : 0;
}

uint32_t ImageBuffers::GetBadId(int i) const
{
    const StoredImage* entry = ValidAt(badRing, i);
    return entry ? entry->imageNumber : 0;
}

bool ImageBuffers::CopyGood(int i, cv::Mat& out) const
{
    const StoredImage* entry = ValidAt(goodRing, i);
    if (!entry)
        return false;
    out = entry->Copy();
    return true;
}

bool ImageBuffers::CopyBad(int i, cv::Mat& out) const
{
    const StoredImage* entry = ValidAt(badRing, i);
    if (!entry)
        return false;
    out = entry->Copy();
    return true;
}

bool ImageBuffers::CopyById(uint32_t imageNumber, cv::Mat& out) const
{
    for (const Ring* ring : {&goodRing, &badRing})
    {
        for (const StoredImage& entry : *ring)
        {
            if (entry.valid && entry.imageNumber == imageNumber)
            {
                out = entry.Copy();
                return true;
            }
        }
    }
    return false;
}

int ImageBuffers::CountGood() const
{
    return CountValid(goodRing);
}

int ImageBuffers::CountBad() const
{
    return CountValid(badRing);
}

bool ImageBuffers::Contains(uint32_t imageNumber) const
{
    auto match = [imageNumber](const StoredImage& e) { return e.valid && e.imageNumber == imageNumber; };
    return std::any_of(goodRing.begin(), goodRing.end(), match) || std::any_of(badRing.begin(), badRing.end(), match);
}

void ImageBuffers::InvalidateAll()
{
    // Entries keep their slots, so the size and order of the ring stay and later images push the
    // invalid ones out.
    for (StoredImage& entry : goodRing)
        entry.valid = false;
    for (StoredImage& entry : badRing)
        entry.valid = false;
}

uint64_t ImageBuffers::RingBytes(int width, int height, int bitsPerPixel, int count)
{
    if (width <= 0 || height <= 0 || bitsPerPixel <= 0 || count <= 0)
        return 0;
    // The first factor is widened before multiplying, so the product is formed in 64 bits. 640 x
    // 480 at 24 bits and 10 images give 640 x 480 x 3 x 10 = 9216000 bytes.
    return static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * static_cast<uint64_t>(bitsPerPixel / 8) *
           static_cast<uint64_t>(count);
}

bool ImageBuffers::Encode(const cv::Mat& image, const std::string& extension, std::vector<uint8_t>& out)
{
    out.clear();
    if (image.empty())
        return false;
    try
    {
        if (cv::imencode(extension, image, out))
            return true;
    }
    catch (const cv::Exception& e)
    {
        ProgramLog().AddFormatted(LogType::Error, "%s", e.what());
    }
    out.clear();
    return false;
}

const char* ImageBuffers::FormatExtension(int format)
{
    static const char* const extensions[] = {".jpg", ".png", ".bmp", ".webp"};
    if (format < 0 || format >= static_cast<int>(std::size(extensions)))
        return nullptr;
    return extensions[format];
}

bool ImageBuffers::ScaleToWidth(const cv::Mat& image, int width, const SensorGeometry& sensor, cv::Mat& out)
{
    if (image.empty() || image.dims != 2 || width < 1 || sensor.sensorWidth < 1)
        return false;
    const int64_t referenceHeight = sensor.lineScan ? image.rows : sensor.sensorHeight;
    if (referenceHeight < 1)
        return false;
    // Multiplied before dividing to keep the ratio: width 640 on a 2560 x 1920 sensor gives 640 x
    // 1920 / 2560 = 480 rows. The division rounds down, so a very flat reference can reach 0,
    // which is refused next.
    const int64_t targetHeight = static_cast<int64_t>(width) * referenceHeight / sensor.sensorWidth;
    if (targetHeight < 1 || targetHeight > INT_MAX)
        return false;
    const cv::Size target(width, static_cast<int>(targetHeight));
    const int interpolation = image.cols < width ? cv::INTER_LINEAR : cv::INTER_AREA;
    // A line-scan image sets its own reference height, so there only the width can make it smaller
    // than the sensor.
    const bool smaller = image.cols < sensor.sensorWidth || (!sensor.lineScan && image.rows < sensor.sensorHeight);
    try
    {
        cv::Mat scaled;
        if (smaller)
        {
            const int canvasHeight = static_cast<int>(referenceHeight);
            cv::Mat canvas(canvasHeight, sensor.sensorWidth, image.type(), cv::Scalar::all(128));
            const int x = std::max(sensor.offsetX, 0);
            int y = sensor.offsetY;
            if (y < 0 || static_cast<int64_t>(y) + image.rows > canvasHeight)
                y = 0;
            // The part right of the canvas is cut off: 800 columns at x 2000 on a 2560 wide sensor
            // keep 560. An offset at or past the right edge gives 0, and the canvas stays plain
            // grey.
            const int w = std::min(image.cols, sensor.sensorWidth - std::min(x, sensor.sensorWidth));
            const int h = std::min(image.rows, canvasHeight - y);
            if (w > 0 && h > 0)
                image(cv::Rect(0, 0, w, h)).copyTo(canvas(cv::Rect(x, y, w, h)));
            cv::resize(canvas, scaled, target, 0, 0, interpolation);
        }
        else
        {
            cv::resize(image, scaled, target, 0, 0, interpolation);
        }
        out = scaled;
        return true;
    }
    catch (const cv::Exception& e)
    {
        ProgramLog().AddFormatted(LogType::Error, "%s", e.what());
        return false;
    }
}
