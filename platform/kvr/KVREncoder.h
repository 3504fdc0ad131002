#pragma once

// Interface of the KVR encoder library, libKVREncoder.so: an event-video encoder that keeps a
// ring of the most recent frames and writes a video of the seconds before and after an
// event, and a video loader that decodes a stored video frame by frame into JPEG images.
//
// The program loads the library at run time (dlopen) and reaches it through the exports
// below; the objects are used only through their tables of virtual operations, so the order
// of the virtual operations and the layout of KVREncoderInfo are part of the interface.

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#if defined(KVR_BUILDING_LIBRARY)
#define KVR_API __attribute__((visibility("default")))
#else
#define KVR_API
#endif

// Version answer of CheckKVRVersion when the library matches this header.
constexpr int KVRInterfaceVersion = 256;

// One codec the encoder offers: its name and the highest frame rate it takes.
struct KVRCodec
{
    std::string name;
    int32_t reserved = 0;
    int32_t fpsLimit = 0;
};

// What the library offers; owned by the library, read only. `size` is the size of the
// record the library fills (a caller refuses records too small for the fields it reads).
struct KVREncoderInfo
{
    uint64_t size = 0;
    uint64_t bitrateMin = 0; // bit/s
    uint64_t bitrateMax = 0; // bit/s
    int32_t widthMin = 0;
    int32_t widthMax = 0;
    int32_t heightMin = 0;
    int32_t heightMax = 0;
    int32_t reserved0[2] = {0, 0};
    int32_t gopMin = 0;
    int32_t gopMax = 0;
    int32_t reserved1[2] = {0, 0};
    std::vector<KVRCodec> codecs;
    uint8_t managesMemory = 0; // the library sizes its ring memory itself
};

static_assert(sizeof(KVRCodec) == 40 && offsetof(KVRCodec, fpsLimit) == 36);
static_assert(offsetof(KVREncoderInfo, bitrateMin) == 8 && offsetof(KVREncoderInfo, bitrateMax) == 16);
static_assert(offsetof(KVREncoderInfo, widthMin) == 24 && offsetof(KVREncoderInfo, heightMax) == 36);
static_assert(offsetof(KVREncoderInfo, gopMin) == 48 && offsetof(KVREncoderInfo, gopMax) == 52);
static_assert(offsetof(KVREncoderInfo, codecs) == 64 && offsetof(KVREncoderInfo, managesMemory) == 88);

// Facts of a stored video.
struct KVRVideoInfo
{
    std::string codec;
    int32_t width = 0;
    int32_t height = 0;
    int32_t bitrate = 0;  // bit/s
    int32_t duration = 0; // milliseconds
    int32_t frames = 0;
    float fps = 0.0f;
};

// The event-video encoder. Frames pushed go into a ring of the last seconds; WriteVideo
// writes the ring's history and the frames that follow within the future time into a
// video file and returns the number of frames written. The callbacks run on the library's
// encoding thread: "started" with the path before the first frame is written, "saved" after
// the file is complete.
class KVREncoder
{
  public:
    using StartedCallback = std::function<void(const std::string& path)>;
    using SavedCallback = std::function<void()>;

    virtual ~KVREncoder() = default;

    virtual std::string GetVersion() = 0;
    virtual std::string GetInfo() = 0;
    virtual std::string GetBuildDate() = 0;
    virtual void StartRecording() = 0;
    virtual void StopRecording() = 0;
    virtual void PushFrame(cv::Mat& frame) = 0;
    // 0 or less: nothing written.
    virtual int WriteVideo(const std::string& path) = 0;
    virtual void CancelVideo() = 0;
    virtual bool Configure(int width, int height, int bitsPerPixel, int kbitPerSecond, int fps, int mode,
                           int historySeconds, int futureSeconds, int gopSize, int codec) = 0;
    virtual void Reserved0() = 0;
    virtual void Reserved1() = 0;
    virtual void Reserved2() = 0;
    virtual void Reserved3() = 0;
    virtual void Reserved4() = 0;
    virtual bool IsRtspAvailable() = 0;
    // Percent of the video being written; 0 when none is.
    virtual int GetProgress() = 0;
    virtual void Reserved5() = 0;
    // Frames the ring holds at most.
    virtual int GetRingCapacity() = 0;
    virtual void Reserved6() = 0;
    virtual void SetVideoStartedCallback(StartedCallback callback) = 0;
    virtual void SetVideoSavedCallback(SavedCallback callback) = 0;
};

// The video loader: Convert opens a video and decodes it on the library's thread; the
// frames decoded so far are available as JPEG images.
class KVRVideoLoader
{
  public:
    // Convert's answer for a video with more frames than the loader keeps.
    static constexpr int TooManyFrames = -2;

    virtual ~KVRVideoLoader() = default;

    // Empty when frame n is not (yet) decoded.
    virtual std::vector<uint8_t> GetFrameJpeg(int n) = 0;
    // 0 when decoding started (frames and duration in ms of the video), -1 when the file
    // cannot be opened, TooManyFrames when it is too long.
    virtual int Convert(const std::string& path, int& frames, int& duration) = 0;
    virtual void Abort() = 0;
    virtual bool IsRunning(int& framesConverted) = 0;
    virtual bool GetVideoInfo(const std::string& path, KVRVideoInfo& info) = 0;
};

extern "C"
{
    KVR_API const KVREncoderInfo* GetKVREncoderInfo();
    KVR_API int CheckKVRVersion();
    // width, height, bits per pixel, ring capacity in seconds, kbit/s, frames per second,
    // mode (1), history seconds, future seconds, GoP size, codec index; null on failure.
    KVR_API KVREncoder* CreateKVREncoder(int width, int height, int bitsPerPixel, int capacitySeconds,
                                         int kbitPerSecond, int fps, int mode, int historySeconds, int futureSeconds,
                                         int gopSize, int codec);
    KVR_API KVRVideoLoader* CreateKVRVideoLoader();
    KVR_API void DestroyKVREncoder(KVREncoder* encoder);
    KVR_API void DestroyKVRVideoLoader(KVRVideoLoader* loader);
}

// Types of the exports, for dlsym.
using GetKVREncoderInfoFunction = const KVREncoderInfo* (*)();
using CheckKVRVersionFunction = int (*)();
using CreateKVREncoderFunction = KVREncoder* (*)(int, int, int, int, int, int, int, int, int, int, int);
using CreateKVRVideoLoaderFunction = KVRVideoLoader* (*)();
using DestroyKVREncoderFunction = void (*)(KVREncoder*);
using DestroyKVRVideoLoaderFunction = void (*)(KVRVideoLoader*);
