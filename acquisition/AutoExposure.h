#pragma once

#include "core/Mutex.h"

#include <opencv2/core.hpp>

#include <atomic>

template <typename> class ProcessWide;
class Log;
class Settings;
class SettingsCamera;

// Automatic exposure: image by image, searches for the exposure time at which the peak of
// the weighted grey-value distribution of 16 small measuring windows lies near mid-grey
// (127). One object per process, created on first use. The result lives in the camera
// settings: a search changes "ExposureTime" and "Gain" there and clears
// "useAutoExposure", its running flag, when it ends; the camera's process thread writes
// the values to the sensor after each step.
//
// Start runs on web-server threads, Evaluate and Step on the process thread; `stateLock`
// guards the search between them. Progress, steps and failed are read by the page
// without it.
class AutoExposure
{
  public:
    static constexpr int Target = 127;    // mid-grey
    static constexpr int Tolerance = 10;  // a peak within Target +- Tolerance ends the search
    static constexpr int MaxSteps = 50;   // the 50th evaluation without success gives up
    static constexpr int StartGain = 250; // gain of a search, when the gain's range allows it
    static constexpr float ExposureScale = 700.0f;
    static constexpr int SmallestWidth = 120; // narrower or lower images give no windows
    static constexpr int SmallestHeight = 90;
    static constexpr const char* RegionsError = "Error while defining ROIs";
    static constexpr const char* HistogramsError = "Error while calculating Histograms";

    static AutoExposure& Instance();
    static bool Exists();
    static void ResetInstance();

    AutoExposure(const AutoExposure&) = delete;
    AutoExposure& operator=(const AutoExposure&) = delete;

    // Begins a search (no camera call; the sensor gets the gain with the first step).
    void Start() EXCLUDES(stateLock);
    // Measures the image; false after logging an error.
    bool Evaluate(const cv::Mat& image) EXCLUDES(stateLock);
    // One adjustment from the last peak; the new value of the running flag.
    bool Step() EXCLUDES(stateLock);
    // Counts an evaluation that could not measure the image as a step; at the step limit
    // the search gives up as Step does. The new value of the running flag.
    bool SkipStep() EXCLUDES(stateLock);

    // The 16 measuring windows of an image of that size, row by row, clipped to the image
    // (empty where nothing of a window is left); false when the image is too small.
    static bool DefineRegions(int width, int height, cv::Rect regions[16]);

    int GetProgress() const { return progress; }
    int GetSteps() const { return steps; }
    bool IsFailed() const { return failed; }
    int GetPeak() EXCLUDES(stateLock);

    // Made by the composition root with the log and the settings it uses.
    AutoExposure(Log& log, Settings& settings);

  private:
    template <typename> friend class ProcessWide;

    // Ends the search without success: the saved values back, failed set, the warning.
    void GiveUpLocked() REQUIRES(stateLock);

    Log* log;
    SettingsCamera* cameraSettings;

    // Weights of the 4 x 4 windows, row by row: the centre counts most. The grid has three:
    // of its corners, its edges and its centre (WeightClassOf).
    static constexpr int WeightClasses = 3;
    static constexpr float ClassWeights[WeightClasses] = {0.021f, 0.136f, 0.682f};
    static int WeightClassOf(int window);
    // Counts the grey values of `width` pixels (grey, BGR, or else the first channel).
    static void CountSegment(const uint8_t* pixels, int width, int channels, uint32_t (&partial)[4][256]);

    Mutex stateLock;
    float combined[256] GUARDED_BY(stateLock) = {};
    int peak GUARDED_BY(stateLock) = 0;
    int savedExposure GUARDED_BY(stateLock) = 0;
    int savedGain GUARDED_BY(stateLock) = 0;
    std::atomic<int> progress{0};
    std::atomic<int> steps{0};
    std::atomic<bool> failed{false};
};
