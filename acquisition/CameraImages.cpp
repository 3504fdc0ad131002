// The camera's image operations over its rings and live image. Every reader gets a copy
// made under the lock; encoding and scaling run on that copy with no lock held, so the
// process thread never waits for an encoder.

#include "acquisition/Camera.h"

#include "acquisition/ImageBuffers.h"

std::vector<uint8_t> Camera::GetLiveJpeg()
{
    cv::Mat copy;
    bool fresh = false;
    {
        MutexLock live(liveLock, imageBuffers->liveLock);
        if (grabbing && newImageMarker.exchange(0) != 0)
            fresh = true;
        else if (liveJpegEncoded)
            return liveJpeg;
        imageBuffers->CopyLive(copy);
        liveJpegEncoded = true;
        if (fresh)
            liveCopyRequest = true;
    }
    std::vector<uint8_t> bytes;
    if (ImageBuffers::Encode(copy, ".jpg", bytes))
    {
        MutexLock live(liveLock);
        liveJpeg = bytes;
    }
    MutexLock live(liveLock);
    return liveJpeg;
}

std::vector<uint8_t> Camera::GetScaledJpeg(int width)
{
    cv::Mat copy;
    // The live image is of the last start (or the blank of the construction): it is
    // placed on the sensor as that start saw it.
    const RunFacts facts = GetRunFacts();
    ImageBuffers::SensorGeometry geometry;
    geometry.sensorWidth = facts.sensorWidth;
    geometry.sensorHeight = facts.sensorHeight;
    geometry.lineScan = facts.lineScan;
    geometry.offsetX = facts.aoiOffsetX;
    geometry.offsetY = facts.aoiOffsetY;
    {
        MutexLock live(liveLock, imageBuffers->liveLock);
        imageBuffers->CopyLive(copy);
    }
    std::vector<uint8_t> bytes;
    cv::Mat scaled;
    if (ImageBuffers::ScaleToWidth(copy, width, geometry, scaled))
        ImageBuffers::Encode(scaled, ".jpg", bytes);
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
