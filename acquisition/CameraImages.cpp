// The camera's image operations over its rings and live image. Every reader of the rings
// gets a copy made under the lock; the live image is never written into once it is shown,
// so its readers share its pixels. Encoding and scaling run without the ring and live
// locks, so the process thread never waits for an encoder. The live JPEGs are encoded
// once per new image and shared by every client until the next.

#include "acquisition/Camera.h"

#include "acquisition/ImageBuffers.h"
#include "core/Log.h"

uint64_t Camera::TakeLiveFrame()
{
    MutexLock live(liveLock, imageBuffers->liveLock);
    // The newest live image: the last one the process thread finished, or one set since.
    if (liveSerial != liveSerialTaken)
    {
        jpegFrame = imageBuffers->LiveHeader();
        liveSerialTaken = liveSerial;
        ++jpegFrameNumber;
    }
    return jpegFrameNumber;
}

Camera::SharedJpeg Camera::EncodeJpeg(const cv::Mat& image, int width, const std::array<int64_t, 6>& placement) const
{
    cv::Mat scaled = image;
    if (width > 0)
    {
        ImageBuffers::SensorGeometry geometry;
        geometry.sensorWidth = static_cast<int>(placement[0]);
        geometry.sensorHeight = static_cast<int>(placement[1]);
        geometry.lineScan = placement[2] != 0;
        geometry.offsetX = static_cast<int>(placement[3]);
        geometry.offsetY = static_cast<int>(placement[4]);
        if (!ImageBuffers::ScaleToWidth(image, width, geometry, scaled))
            return nullptr;
    }
    std::vector<uint8_t> bytes;
    ++jpegEncodes;
    if (!ImageBuffers::Encode(scaled, ".jpg", bytes) || bytes.empty())
        return nullptr;
    return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

Camera::SharedJpeg Camera::ServeJpeg(int width, const std::array<int64_t, 6>& placement, JpegHandler* done,
                                     bool& queued)
{
    queued = false;
    UniqueLock lock(jpegLock);
    JpegSlot* slot = &liveSlot;
    if (width > 0)
    {
        auto found = scaledSlots.find(width);
        if (found != scaledSlots.end())
            slot = &found->second;
        else if (scaledSlots.size() < ScaledJpegWidths)
            slot = &scaledSlots[width];
        else
            slot = nullptr;
    }
    if (slot == nullptr)
    {
        TakeLiveFrame();
        const cv::Mat image = jpegFrame;
        lock.Unlock();
        return EncodeJpeg(image, width, placement);
    }
    if (slot->encoding)
    {
        if (done != nullptr)
        {
            slot->waiters.push_back(std::move(*done));
            queued = true;
            return nullptr;
        }
        const uint64_t awaited = slot->finished + 1;
        lock.Wait(jpegEncoded, [&]() REQUIRES(jpegLock) { return slot->finished >= awaited; });
        return slot->bytes;
    }
    const uint64_t frame = TakeLiveFrame();
    if (slot->bytes && slot->frame == frame && slot->placement == placement)
        return slot->bytes;
    slot->encoding = true;
    const cv::Mat image = jpegFrame;
    lock.Unlock();
    // The slot is handed back whatever happens: its waiters are answered either way.
    SharedJpeg encoded;
    try
    {
        encoded = EncodeJpeg(image, width, placement);
    }
    catch (const std::exception& error)
    {
        log->AddEscaped(LogType::Error, error.what());
    }
    lock.Lock();
    // An image that cannot be encoded leaves the last JPEG in place.
    if (encoded || slot->placement != placement)
        slot->bytes = std::move(encoded);
    slot->frame = frame;
    slot->placement = placement;
    slot->encoding = false;
    ++slot->finished;
    const SharedJpeg bytes = slot->bytes;
    std::vector<JpegHandler> waiting = std::move(slot->waiters);
    slot->waiters.clear();
    lock.Unlock();
    jpegEncoded.notify_all();
    for (JpegHandler& waiter : waiting)
        waiter(bytes);
    return bytes;
}

void Camera::ServeJpegTo(int width, const std::array<int64_t, 6>& placement, JpegHandler done)
{
    bool queued = false;
    const SharedJpeg bytes = ServeJpeg(width, placement, &done, queued);
    if (!queued)
        done(bytes);
}

std::array<int64_t, 6> Camera::ScaledPlacement()
{
    // The live image is of the last start (or the blank of the construction): it is
    // placed on the sensor as that start saw it.
    const RunFacts facts = GetRunFacts();
    return {facts.sensorWidth, facts.sensorHeight, facts.lineScan ? 1 : 0,
            facts.aoiOffsetX,  facts.aoiOffsetY,   static_cast<int64_t>(facts.run)};
}

Camera::SharedJpeg Camera::GetLiveJpeg()
{
    bool queued = false;
    return ServeJpeg(0, {}, nullptr, queued);
}

Camera::SharedJpeg Camera::GetScaledJpeg(int width)
{
    if (width <= 0)
        return nullptr;
    bool queued = false;
    return ServeJpeg(width, ScaledPlacement(), nullptr, queued);
}

void Camera::RequestLiveJpeg(JpegHandler done)
{
    ServeJpegTo(0, {}, std::move(done));
}

void Camera::RequestScaledJpeg(int width, JpegHandler done)
{
    if (width <= 0)
        return done(nullptr);
    ServeJpegTo(width, ScaledPlacement(), std::move(done));
}

bool Camera::EncodeLiveImage(const std::string& extension, std::vector<uint8_t>& out, bool last)
{
    cv::Mat image;
    if (last)
    {
        // The last image as grabbed moves into a ring when its processing ends: it is
        // found there by its number.
        MutexLock rings(ringLock, imageBuffers->ringLock);
        MutexLock live(liveLock, imageBuffers->liveLock);
        if (!imageBuffers->CopyLastImage(image))
            imageBuffers->CopyById(imageBuffers->LastImageNumber(), image);
    }
    else
    {
        MutexLock live(liveLock, imageBuffers->liveLock);
        image = imageBuffers->LiveHeader();
    }
    return ImageBuffers::Encode(image, extension, out);
}

bool Camera::EncodeBufferImage(int index, bool bad, int format, std::vector<uint8_t>& out)
{
    const char* extension = ImageBuffers::FormatExtension(format);
    if (extension == nullptr)
        return false;
    cv::Mat copy;
    {
        MutexLock rings(ringLock, imageBuffers->ringLock);
        const bool found = bad ? imageBuffers->CopyBad(index, copy) : imageBuffers->CopyGood(index, copy);
        if (!found)
            return false;
    }
    return ImageBuffers::Encode(copy, extension, out);
}

void Camera::GetLiveImage(cv::Mat& out)
{
    MutexLock live(liveLock, imageBuffers->liveLock);
    imageBuffers->CopyLive(out);
}

void Camera::SetLiveImage(const cv::Mat& image)
{
    MutexLock live(liveLock, imageBuffers->liveLock);
    imageBuffers->SetLive(image);
    ++liveSerial;
}

int64_t Camera::GetGoodImageTime(int i)
{
    MutexLock rings(ringLock, imageBuffers->ringLock);
    return imageBuffers->GetGoodTime(i);
}

int64_t Camera::GetBadImageTime(int i)
{
    MutexLock rings(ringLock, imageBuffers->ringLock);
    return imageBuffers->GetBadTime(i);
}

uint32_t Camera::GetGoodImageId(int i)
{
    MutexLock rings(ringLock, imageBuffers->ringLock);
    return imageBuffers->GetGoodId(i);
}

uint32_t Camera::GetBadImageId(int i)
{
    MutexLock rings(ringLock, imageBuffers->ringLock);
    return imageBuffers->GetBadId(i);
}

int Camera::GetGoodImageCount()
{
    MutexLock rings(ringLock, imageBuffers->ringLock);
    return imageBuffers->CountGood();
}

int Camera::GetBadImageCount()
{
    MutexLock rings(ringLock, imageBuffers->ringLock);
    return imageBuffers->CountBad();
}

bool Camera::HasImage(uint32_t imageNumber)
{
    MutexLock rings(ringLock, imageBuffers->ringLock);
    return imageBuffers->Contains(imageNumber);
}

bool Camera::GetGoodImage(int i, cv::Mat& out)
{
    MutexLock rings(ringLock, imageBuffers->ringLock);
    return imageBuffers->CopyGood(i, out);
}

bool Camera::GetBadImage(int i, cv::Mat& out)
{
    MutexLock rings(ringLock, imageBuffers->ringLock);
    return imageBuffers->CopyBad(i, out);
}

bool Camera::GetImageById(uint32_t imageNumber, cv::Mat& out)
{
    MutexLock rings(ringLock, imageBuffers->ringLock);
    return imageBuffers->CopyById(imageNumber, out);
}
