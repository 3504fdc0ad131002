#pragma once

#include "acquisition/OverlayStamp.h"
#include "core/Mutex.h"
#include "core/Registered.h"
#include "settings/JsonValue.h"

#include <opencv2/core.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

class KVREncoder;
class KVRVideoLoader;
class Log;
class Settings;
class SettingsKvr;

template <typename> class ProcessWide;

// What the recorder asks of the layers above it: the processing overlay's text drawing and
// whether the clock is kept by NTP. The program registers one implementation at start-up;
// until then no text is drawn and the clock counts as not synchronised.
class RecorderPeers : public Registered<RecorderPeers>
{
  public:
    virtual ~RecorderPeers() = default;

    virtual void DrawOverlayText(cv::Mat& image, const std::string& text, int x, int y) {}
    virtual bool IsNtpConnected() { return false; }
};

// The event-video recorder. One object per process, created on first use. Its encoder
// lives in an outside library loaded at run time from the working folder; without that
// library the feature is off and every operation answers its "no encoder" value.
//
// Every processed frame goes to the encoder, which keeps the last seconds; an event (a
// digital input, the processing plug-in's "KvrTrigger", a request from the web interface or
// the automatic change detection in the event area) makes the encoder write a video of the
// seconds before and after it, with a JSON description beside it.
//
// Threads: the camera's "Process" thread (AddFrame, CheckAutoEvent; the previous event image
// is touched only there), "KVRSaveVideo" (saves on request), "KVRCheckInput" (saves on input
// events), web request threads, and the library's threads, which call OnVideoStarted and
// OnVideoSaved.
//
// Locks, in this order: `runLock` (start and stop of the threads), then `mutex` (the save
// thread's state), then `saveLock` (one video at a time: the counter, its file and the
// description), then `nameLock` (the video name). A save runs without `mutex`, so that
// requests and the automatic event never wait for a video to be written. The flags are
// atomic; the settings are read without a lock, as everywhere.
class Dashcam
{
  public:
    static constexpr const char* LibraryPath = "./libKVREncoder.so";
    // Smallest information record whose fields are all read.
    static constexpr uint64_t MinimumInfoSize = 96;
    // The cleanup removes videos while the video folder's file system has at most this many
    // bytes available.
    static constexpr uint64_t MinimumFreeSpace = 0x1FFFFFFF;

    static Dashcam& Instance();
    // Destroys the object; the next Instance() makes a fresh one (see core/ProcessWide.h).
    static void ResetInstance();

    // Made by the composition root with the log and the settings it uses.
    Dashcam(Log& log, Settings& settings);
    ~Dashcam();
    Dashcam(const Dashcam&) = delete;
    Dashcam& operator=(const Dashcam&) = delete;

    // Creates the encoder and the loader and starts recording when enabled; once, after the
    // camera object exists.
    bool Init();
    void Start();
    void Stop();
    void StopIfActive();
    // Applies the recorder settings to the encoder; false without an encoder.
    bool Configure();
    void Restart();
    void RestartWithCamera();
    // Asks the save thread for a video; the video counter, 0 when the recorder never started.
    int TriggerEvent();
    // How many event videos were asked for, whether or not the recorder could serve them.
    int GetTriggerCount() const { return triggerRequests; }
    void CancelSave();
    // Copies and clears the started and written flags.
    void GetVideoState(bool& started, bool& written, std::string& name, int& progress);
    int GetRingBufferSize();
    std::string GetEncoderVersion();
    std::string GetEncoderInfo();
    std::string GetEncoderDate();
    bool IsRtspAvailable();
    bool IsExclusive() const;
    int GetQuality();
    void SetQuality(int quality);

    // Limits an area of interest to what the encoder can take while recording is on;
    // returns whether anything changed.
    bool LimitAoi(int& left, int& right, int& top, int& bottom) const;

    bool ConvertVideo(const std::string& name, int& frames, int& duration, bool& running, std::string& message);
    int AbortConversion();
    bool IsConversionRunning(int& frames);
    std::vector<uint8_t> GetVideoFrameJpeg(int n);
    JsonValue GetVideoInfo(const std::string& path);

    // The camera's process thread: draws the overlay (when on) on every frame and hands the
    // frames the video rate takes to the encoder; compares the event area with the previous
    // frame's.
    void AddFrame(cv::Mat& image, int64_t timeStamp);
    void CheckAutoEvent(const cv::Mat& image);
    // Writes one event video with its description, then removes old videos.
    void SaveVideo();

    // The library's callbacks.
    void OnVideoStarted(const std::string& path);
    void OnVideoSaved();

    // The frame-rate limit of the encoder for the camera's image, which also bounds "fps".
    int GetMaxFrameRate();

    // --- facts ----------------------------------------------------------------------------

    // The library is loaded, its version accepted and its information read.
    bool IsLibraryAvailable() const { return libraryAvailable; }
    bool IsLibraryLoaded() const { return libraryHandle != nullptr; }
    bool HasEncoder() const { return encoder.load() != nullptr; }
    bool HasVideoLoader() const { return videoLoader != nullptr; }
    bool DoesLibraryManageMemory() const { return libraryManagesMemory; }
    bool IsRunning() const { return running; }
    bool IsSaving() const { return saving; }
    int GetHistoryCapacity() const { return historyCapacity; }
    int GetChangedPixels() const { return changedPixels; }
    int GetMinimumWidth() const { return minimumWidth; }
    int GetMaximumWidth() const { return maximumWidth; }
    int GetMinimumHeight() const { return minimumHeight; }
    int GetMaximumHeight() const { return maximumHeight; }
    const std::vector<std::string>& GetCodecNames() const { return codecNames; }
    const std::vector<int>& GetCodecFrameRateLimits() const { return codecFrameRateLimits; }
    std::string GetVideoName();
    // A save was asked for and the save thread has not taken it yet.
    bool IsSaveRequested() EXCLUDES(mutex);
    // How often the automatic event asked for a video since the object was made.
    int GetAutoEventCount() const { return autoEvents; }

    // --- rules, also used on their own -----------------------------------------------------

    // "<count, 5 digits>_<system name>_<start time>"; the system name made safe for a file
    // name ("/", "\\", NUL and ".." replaced by "_").
    static std::string BuildVideoName(int count, const std::string& systemName, const std::string& startTime);
    // History capacity in seconds for the available memory; `available` is cleared when the
    // library manages its memory and too little is left.
    static int ComputeHistoryCapacity(bool libraryManagesMemory, int64_t availableBytes, int width, int height,
                                      int bitsPerPixel, int fps, bool& available);
    // Bytes available on the file system that holds the folder; UINT64_MAX when unknown.
    static uint64_t GetFreeSpace(const std::string& folder);
    // Removes the oldest ".mp4" files of the folder while its file system is short of space;
    // stops when none is left, a removal fails or frees nothing.
    void RemoveOldVideos(const std::string& folder);

  private:
    template <typename> friend class ProcessWide;

    // The event area in the image's coordinates; false when it starts left of or above the
    // image.
    bool GetEventArea(cv::Rect& area);
    void LoadLibrary();
    bool IsLibraryFileTrusted(const std::string& realPath, std::string& reason) const;
    int GetBitsPerPixel() const;
    void ApplyHistoryCapacity(int capacity);
    void LimitHistoryByRing();
    void SaveThread();
    void InputThread();
    void WriteDescription(const std::string& path, int frames, const std::string& startTime);
    void SetVideoName(const std::string& name) EXCLUDES(nameLock);
    // The overlay of the frame time and the system name, and the marks of the event area.
    void RenderTextStamp(const cv::Mat& image, int64_t timeStamp);
    void RenderEventStamp(const cv::Mat& image, const cv::Rect& area);
    // Asks the save thread for a video, unless it has been told to quit.
    void RequestSaveLocked() REQUIRES(mutex);

    Log& log;
    Settings& settings;
    SettingsKvr& recorderSettings;
    std::atomic<KVREncoder*> encoder{nullptr};
    KVRVideoLoader* videoLoader = nullptr;
    std::string libraryPath = LibraryPath;
    void* libraryHandle = nullptr;

    Mutex runLock ACQUIRED_BEFORE(mutex);
    Mutex mutex ACQUIRED_BEFORE(saveLock);
    Mutex saveLock ACQUIRED_BEFORE(nameLock);
    Mutex nameLock;

    std::string videoName GUARDED_BY(nameLock);
    std::thread inputThread GUARDED_BY(runLock);
    std::thread saveThread GUARDED_BY(runLock);
    std::atomic<int> historyCapacity{0};
    std::atomic<bool> libraryAvailable{false};
    std::atomic<bool> videoStarted{false};
    std::atomic<bool> videoWritten{false};
    std::atomic<bool> saving{false};
    std::atomic<bool> running{false};
    std::atomic<bool> previousEventFrameValid{false};
    bool libraryManagesMemory = false;
    int state GUARDED_BY(mutex) = 0;
    // The save thread has seen the quit and is about to end.
    bool saveThreadEnded GUARDED_BY(mutex) = false;
    std::condition_variable stateChanged;
    std::atomic<int> changedPixels{0};
    int minimumWidth = 0;
    int maximumWidth = 0;
    int minimumHeight = 0;
    int maximumHeight = 0;
    std::vector<std::string> codecNames;
    std::vector<int> codecFrameRateLimits;
    // The frame rate the encoder was given; AddFrame hands over no more frames than that, as
    // the encoder would drop the others.
    std::atomic<int> videoFrameRate{0};
    // The process thread's only: the event area of the previous frame, and when the next
    // frame is due.
    cv::Mat previousEventImage;
    OverlayStamp textStamp;
    OverlayStamp eventStamp;
    std::chrono::steady_clock::time_point nextFrameDue;
    std::atomic<bool> frameScheduleReset{true};
    // Event videos asked for since the object was made (served or not).
    std::atomic<int> triggerRequests{0};
    std::atomic<int> autoEvents{0};
};
