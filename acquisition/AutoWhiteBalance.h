#pragma once

#include "core/Mutex.h"
#include "settings/SettingsCamera.h"

#include <opencv2/core.hpp>

#include <atomic>

template <typename> class ProcessWide;
class Camera;
class Log;
class Settings;

// Automatic white balance: adjusts the red and blue gains of a colour camera until grey or
// bright image areas have equal red, green and blue (green is the reference). Methods 1
// (mean of the centre region) and 2 (mean of bright pixels) stop when the colours agree
// or give up after 30 adjustments; method 3 (bright pixels, one image in 101) corrects for
// as long as it is switched on. One object per process, created on first use; the gains
// go to the camera through Camera::SetGainRGB without being recorded.
//
// Start runs on a web-server thread (or the process thread for method 3), Step on the
// process thread; "useAutoWhiteBalance" of the camera settings is the running flag, and
// `stateLock` guards the balance between them.
class AutoWhiteBalance
{
  public:
    // The methods, numbered as the camera setting "WBMethod" stores them.
    using Method = SettingsCamera::WBMethod;
    static constexpr Method CentreRegion = static_cast<Method>(1);
    static constexpr Method BrightPixels = static_cast<Method>(2);
    static constexpr Method Continuous = static_cast<Method>(3);
    static constexpr int MaxSteps = 30;
    static constexpr int Balanced = 2;     // differences within +- this end a balance
    static constexpr int RegionSize = 100; // side of the centre region of method 1
    static constexpr int GreenLow = 200;   // bright pixels: green strictly between these
    static constexpr int GreenHigh = 240;
    static constexpr int MinBrightPixels = 10; // fewer bright pixels give no measurement
    static constexpr int FramesOneShot = 5;    // images between two measurements
    static constexpr int FramesContinuous = 100;

    static AutoWhiteBalance& Instance();
    static bool Exists();
    static void ResetInstance();

    AutoWhiteBalance(const AutoWhiteBalance&) = delete;
    AutoWhiteBalance& operator=(const AutoWhiteBalance&) = delete;

    // Begins a balance by "whiteBalanceMethod"; a camera without colour output fails.
    void Start() EXCLUDES(stateLock);
    // One call per processed image; false when the balance stopped for another reason
    // than success.
    bool Step(const cv::Mat& image) EXCLUDES(stateLock);

    // The differences green - red and green - blue of the image by the method; false when
    // the image gave no measurement (both stay 0).
    static bool Measure(const cv::Mat& image, int method, int& dr, int& db);

    int GetSteps() const { return steps; }
    bool IsFailed() const { return failed; }

    // Made by the composition root with the settings it uses.
    explicit AutoWhiteBalance(Settings& settings);

  private:
    template <typename> friend class ProcessWide;

    SettingsCamera* cameraSettings;

    Mutex stateLock;
    int savedRed GUARDED_BY(stateLock) = 0;
    int savedGreen GUARDED_BY(stateLock) = 0;
    int savedBlue GUARDED_BY(stateLock) = 0;
    int frameCounter GUARDED_BY(stateLock) = 0;
    int framesBetween GUARDED_BY(stateLock) = FramesOneShot;
    std::atomic<int> steps{0};
    std::atomic<bool> failed{false};
};
