#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/circular_buffer.hpp>
#include <opencv2/core.hpp>

#include "acquisition/StoredImage.h"
#include "core/Mutex.h"

// The recent images in memory: a ring of good and a ring of bad images, the last stored
// image (the unmodified copy of the image in process) and the live image the browser
// shows. Index 0 of a ring is the newest entry; a full ring replaces its oldest entry; a
// ring of capacity 0 keeps nothing.
//
// The object has no lock of its own. The `Camera` owns it and guards it with two of its
// locks; every member below names the one the caller must hold:
//   ring lock - both rings
//   live lock - the live image and the last stored image
// When both are needed the ring lock is taken first. The annotations name the two roles
// `ringLock` and `liveLock`, which the owner takes with its locks:
//     MutexLock rings(cameraRingLock, buffers.ringLock); The static helpers touch no shared
// state and are called with no lock held.
//
// Readers get copies made under the lock and never keep a header into the rings or the
// last stored image after releasing it. The live image is different: its pixels are never
// written into once it is the live image (a new one replaces it), so a reader that only
// reads may keep a header of it (LiveHeader) and encode or scale it outside the lock; the
// process thread then never waits for an encode, and nobody copies the image to read it:
//     cv::Mat shown;
//     { lock live lock; shown = buffers.LiveHeader(); }
//     ImageBuffers::Encode(shown, ".jpg", bytes);      // no lock held
class ImageBuffers
{
  public:
    // Where the live image sits on the sensor, for the scaled views.
    struct SensorGeometry
    {
        int sensorWidth = 0;  // largest image width the sensor delivers
        int sensorHeight = 0; // largest image height (area sensors)
        bool lineScan = false;
        int offsetX = 0; // AOI offset of the live image on the sensor
        int offsetY = 0;
    };

    // Empty rings of these capacities, empty live image, empty last stored image. A
    // negative capacity is logged as an Error and taken as 0.
    ImageBuffers(int good, int bad);

    ImageBuffers(const ImageBuffers&) = delete;
    ImageBuffers& operator=(const ImageBuffers&) = delete;

    // The owner's ring lock and live lock as the annotations below see them.
    LockRole ringLock;
    LockRole liveLock;

    // (ring lock) Changes the capacities; a smaller ring keeps its newest entries. A
    // negative capacity is logged as an Error and taken as 0.
    void SetCapacity(int good, int bad) REQUIRES(ringLock);
    int GoodCapacity() const REQUIRES(ringLock);
    int BadCapacity() const REQUIRES(ringLock);

    // (ring lock) Copies the image's pixels and facts into a new valid entry at the front
    // of the good or the bad ring. The pixel buffer of a replaced entry is reused.
    void Store(const cv::Mat& image, int64_t timeStamp, uint32_t imageNumber, bool good) REQUIRES(ringLock);

    // (live lock) Copies the image into the last stored image and marks it valid.
    void SetLastImage(const cv::Mat& image, int64_t timeStamp, uint32_t imageNumber) REQUIRES(liveLock);

    // (ring and live lock) Moves the last stored image to the front of the good or bad
    // ring without copying its pixels; the last stored image keeps its facts and has no
    // pixels afterwards. The buffer of a replaced ring entry is kept for the next
    // SetLastImage. Nothing is stored when no SetLastImage came since the last move (an
    // image is never stored twice).
    void StoreLastImage(bool good) REQUIRES(ringLock, liveLock);

    // (live lock) A copy of the image becomes the live image.
    void SetLive(const cv::Mat& image) REQUIRES(liveLock);
    // (live lock) The image becomes the live image as it is, without a copy; `image` gets
    // the live image it replaces. Nobody may write into the pixels handed over from now
    // on; the replaced image's pixels may be written again once no reader holds them.
    void PublishLive(cv::Mat& image) REQUIRES(liveLock);
    // (live lock) `out` becomes a copy of the live image (pixels owned by `out`).
    void CopyLive(cv::Mat& out) const REQUIRES(liveLock);
    // (live lock) Header of the live image: shares its pixels, which nobody writes into,
    // so it may be read after the lock is released (never written).
    cv::Mat LiveHeader() const REQUIRES(liveLock) { return live; }

    // (live lock) Header over the last stored image's pixels; empty when it has none.
    cv::Mat LastImageHeader() const REQUIRES(liveLock);
    // (live lock) `out` becomes a copy of the last stored image; false (out unchanged)
    // when it has no pixels.
    bool CopyLastImage(cv::Mat& out) const REQUIRES(liveLock);
    // (live lock) The image number of the last stored image (kept when it moved into a ring).
    uint32_t LastImageNumber() const REQUIRES(liveLock) { return lastImage.imageNumber; }

    // (ring lock) Time stamp and image number of entry i; 0 when i is not below the
    // number of valid entries.
    int64_t GetGoodTime(int i) const REQUIRES(ringLock);
    int64_t GetBadTime(int i) const REQUIRES(ringLock);
    uint32_t GetGoodId(int i) const REQUIRES(ringLock);
    uint32_t GetBadId(int i) const REQUIRES(ringLock);

    // (ring lock) Copies entry i into `out` when i is in range and the entry is valid and
    // returns true; otherwise `out` is not changed and the result is false.
    bool CopyGood(int i, cv::Mat& out) const REQUIRES(ringLock);
    bool CopyBad(int i, cv::Mat& out) const REQUIRES(ringLock);
    // (ring lock) The first valid entry with this image number, searched from the newest
    // in the good ring, then in the bad ring; false (out unchanged) when there is none.
    bool CopyById(uint32_t imageNumber, cv::Mat& out) const REQUIRES(ringLock);

    // (ring lock) Number of valid entries.
    int CountGood() const REQUIRES(ringLock);
    int CountBad() const REQUIRES(ringLock);
    // (ring lock) A valid entry with this number is in either ring.
    bool Contains(uint32_t imageNumber) const REQUIRES(ringLock);

    // (ring lock) Clears the valid flag of every entry; the pixels stay until they are
    // overwritten.
    void InvalidateAll() REQUIRES(ringLock);

    // Memory the rings need for `count` images of this size, in bytes (64 bits).
    static uint64_t RingBytes(int width, int height, int bitsPerPixel, int count);

    // Encodes by extension (".jpg", ".png", ".bmp", ".webp") with the image library's
    // default parameters. False for an empty image, and when the library raises (its
    // text logged as an Error); `out` then is empty.
    static bool Encode(const cv::Mat& image, const std::string& extension, std::vector<uint8_t>& out);
    // Extension of an encoder format number: 0 ".jpg", 1 ".png", 2 ".bmp", 3 ".webp";
    // nullptr for any other number.
    static const char* FormatExtension(int format);

    // Scales the live image to `width` pixels for a view of the whole sensor. Reference
    // height = the image height for line-scan sensors, else the sensor height; target
    // height = width x reference height / sensor width. An image smaller than the sensor
    // is first placed on a grey-128 canvas of sensor width x reference height at the AOI
    // offset (at y 0 when it does not fit below the offset), clipped to the canvas.
    // Linear interpolation when the image is narrower than the target, else area
    // averaging. False (out unchanged) for an empty image, a width or sensor size below 1,
    // or a target height below 1.
    static bool ScaleToWidth(const cv::Mat& image, int width, const SensorGeometry& sensor, cv::Mat& out);

  private:
    using Ring = boost::circular_buffer<StoredImage>;

    static int ValidCapacity(int capacity, const char* which);
    static void Push(Ring& ring, StoredImage&& entry, std::vector<uint8_t>* spare);
    static const StoredImage* ValidAt(const Ring& ring, int i);
    static int CountValid(const Ring& ring);

    Ring goodRing GUARDED_BY(ringLock);
    Ring badRing GUARDED_BY(ringLock);
    cv::Mat live GUARDED_BY(liveLock);
    StoredImage lastImage GUARDED_BY(liveLock);
    std::vector<uint8_t> spare GUARDED_BY(liveLock);    // buffer of a replaced entry, reused by SetLastImage
    bool lastImagePending GUARDED_BY(liveLock) = false; // set by SetLastImage, cleared when moved into a ring
};
