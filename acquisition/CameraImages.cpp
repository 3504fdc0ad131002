// The camera's image operations over its rings and live image. Every reader gets a copy
// made under the lock; encoding and scaling run on that copy without the ring and live
// locks, so the process thread never waits for an encoder. The live JPEGs are encoded
// from one copy per new image and shared by every client until the next.

#include "acquisition/Camera.h"

#include "acquisition/ImageBuffers.h"

uint64_t Camera::TakeLiveFrame()
{
    MutexLock live(liveLock, imageBuffers->liveLock);
    const bool fresh = grabbing && newImageMarker.exchange(0) != 0;
    if (fresh || !liveJpegEncoded)
    {
        imageBuffers->CopyLive(jpegFrame);
        ++jpegFrameNumber;
        liveJpegEncoded = true;
        // The process thread copies its next image for the next request.
        if (fresh)
            liveCopyRequest = true;
    }
    return jpegFrameNumber;
}

Camera::SharedJpeg Camera::EncodeJpeg(const cv::Mat& image) const
{
    std::vector<uint8_t> bytes;
    ++jpegEncodes;
    if (!ImageBuffers::Encode(image, ".jpg", bytes) || bytes.empty())
        return nullptr;
    return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

Camera::SharedJpeg Camera::GetLiveJpeg()
{
    // Encoded under jpegLock, which the process thread never takes: clients that ask
    // meanwhile wait for this encode and share its buffer.
    MutexLock encoding(jpegLock);
    const uint64_t frame = TakeLiveFrame();
    if (liveJpeg && liveJpegFrame == frame)
        return liveJpeg;
    // A frame that cannot be encoded leaves the last JPEG in place.
    if (SharedJpeg encoded = EncodeJpeg(jpegFrame))
        liveJpeg = std::move(encoded);
    liveJpegFrame = frame;
    return liveJpeg;
}

Camera::SharedJpeg Camera::GetScaledJpeg(int width)
{
    // The live image is of the last start (or the blank of the construction): it is
    // placed on the sensor as that start saw it.
    const RunFacts facts = GetRunFacts();
    ImageBuffers::SensorGeometry geometry;
    geometry.sensorWidth = facts.sensorWidth;
    geometry.sensorHeight = facts.sensorHeight;
    geometry.lineScan = facts.lineScan;
    geometry.offsetX = facts.aoiOffsetX;
    geometry.offsetY = facts.aoiOffsetY;
    const std::array<int64_t, 6> placement = {facts.sensorWidth, facts.sensorHeight, facts.lineScan ? 1 : 0,
                                              facts.aoiOffsetX,  facts.aoiOffsetY,   static_cast<int64_t>(facts.run)};

    MutexLock encoding(jpegLock);
    const uint64_t frame = TakeLiveFrame();
    auto found = scaledJpegs.find(width);
    if (found != scaledJpegs.end() && found->second.frame == frame && found->second.geometry == placement)
        return found->second.bytes;
    cv::Mat scaled;
    SharedJpeg bytes;
    if (ImageBuffers::ScaleToWidth(jpegFrame, width, geometry, scaled))
        bytes = EncodeJpeg(scaled);
    if (found == scaledJpegs.end() && scaledJpegs.size() >= ScaledJpegWidths)
        scaledJpegs.erase(scaledJpegs.begin());
    scaledJpegs[width] = ScaledJpeg{frame, placement, bytes};
    return bytes;
}

bool Camera::EncodeLiveImage(const std::string& extension, std::vector<uint8_t>& out, bool last)
{
    cv::Mat copy;
    {
        MutexLock live(liveLock, imageBuffers->liveLock);
        if (last)
            imageBuffers->CopyLastImage(copy);
        else
            imageBuffers->CopyLive(copy);
        liveCopyRequest = true;
    }
    return ImageBuffers::Encode(copy, extension, out);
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
