#pragma once

#include <atomic>
#include <string>

class SettingsKvr;

template <typename> class ProcessWide;

// The event-video recorder. One object per process, created on first use. Its encoder
// lives in an outside library loaded at run time; without that library the feature is off
// and every operation answers its "no encoder" value.
//
// Partial: only the members the camera and the recorder settings need; completed by the event-video recorder.
class Dashcam
{
  public:
    static constexpr const char* LibraryPath = "./libKVREncoder.so";

    static Dashcam& Instance();
    // Destroys the object; the next Instance() makes a fresh one (see core/ProcessWide.h).
    static void ResetInstance();

    Dashcam(const Dashcam&) = delete;
    Dashcam& operator=(const Dashcam&) = delete;

    // The encoder library is loaded, its version accepted and its information read.
    bool IsLibraryAvailable() const { return libraryAvailable; }

    // Applies the recorder settings to the encoder; false without an encoder.
    bool Configure();

    // Image-size limits of the encoder (0 without library).
    int GetMinimumWidth() const { return minimumWidth; }
    int GetMaximumWidth() const { return maximumWidth; }
    int GetMinimumHeight() const { return minimumHeight; }
    int GetMaximumHeight() const { return maximumHeight; }

    // Limits an area of interest to what the encoder can take while recording is on;
    // returns whether anything changed.
    bool LimitAoi(int& left, int& right, int& top, int& bottom) const;

    // Asks for an event video around now; returns how many were asked for so far. The
    // request is only counted until the recorder saves videos.
    int TriggerEvent() { return ++triggerCount; }
    int GetTriggerCount() const { return triggerCount; }

  private:
    template <typename> friend class ProcessWide;

    Dashcam();

    SettingsKvr& recorderSettings;
    bool libraryAvailable = false;
    bool hasEncoder = false;
    int minimumWidth = 0;
    int maximumWidth = 0;
    int minimumHeight = 0;
    int maximumHeight = 0;
    std::atomic<int> triggerCount{0};
};
