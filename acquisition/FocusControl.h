#pragma once

#include "core/Mutex.h"

#include <opencv2/core.hpp>

template <typename> class ProcessWide;
class Settings;
class SettingsCamera;

// The motorised lens and its autofocus. It writes focus positions to the lens (over the
// lens bus) for the camera when the camera library cannot set the focus itself, and runs
// the autofocus search: a hill climb on the share of edge pixels in a measuring region,
// one evaluation every few images, halving its step at each reversal after a maximum. One
// object per process, created on first use.
//
// The camera page starts a search from a web-server thread; the camera's process thread
// passes every image to AutofocusStep while the camera settings' "useAutoFocus" is set
// and clears it when the search is done. `stateLock` guards the search state, so that
// the page's reads of position, done and found see one consistent state.
//
// The camera makes the object before itself (so that it outlives the process thread); the
// lens is first looked at by the first use (Probe).
class FocusControl
{
  public:
    // Autofocus methods: the measuring region.
    enum Method : int
    {
        WholeImage = 1,
        CentreFifth = 2,
        CentreNinth = 3,
    };
    // Position change per evaluation at the start of a search.
    static constexpr int StartStep = 15;
    // Evaluations after which a search gives up.
    static constexpr int MaxAttempts = 50;
    // Sharpness (percent of edge pixels) above which drops count.
    static constexpr double Threshold = 0.5;

    static FocusControl& Instance();
    static bool Exists();
    static void ResetInstance();

    FocusControl(const FocusControl&) = delete;
    FocusControl& operator=(const FocusControl&) = delete;

    // The first use: on a device with a motorised lens the configured focus is written to
    // it; without one, or when that write fails, the "Focus" setting's value and range
    // become 1 for the rest of the program (the focus is then not adjustable). Every
    // member below makes the first use when it has not been made yet.
    void Probe() EXCLUDES(stateLock);
    // Writes the position's low eight bits to the lens; whether it reached the lens.
    bool SetLensPosition(int position) EXCLUDES(stateLock);
    // Begins a search from `startPosition` with the measuring region of `method`.
    void StartAutoFocus(int startPosition, int method) EXCLUDES(stateLock);
    // One call per processed image while the search runs; draws the measuring region
    // into the image. Returns whether the search is done.
    bool AutofocusStep(cv::Mat& image) EXCLUDES(stateLock);
    // The hill-climb decision for the sharpness of one evaluation; the step to use.
    int NextStep(bool keepDirection, double value) EXCLUDES(stateLock);

    // Percent of edge pixels of the region.
    static double MeasureSharpness(const cv::Mat& region);
    // The measuring region of a method in an image of that size.
    static cv::Rect Region(int method, int width, int height);

    int GetPosition() EXCLUDES(stateLock);
    // Counts a running search as ended.
    void MarkDone() EXCLUDES(stateLock);
    bool IsDone() EXCLUDES(stateLock);
    bool IsFound() EXCLUDES(stateLock);
    bool IsLensOk() EXCLUDES(stateLock);
    int GetStep() EXCLUDES(stateLock);
    int GetDirection() EXCLUDES(stateLock);

    // Made by the composition root with the settings it uses.
    explicit FocusControl(Settings& settings);

  private:
    template <typename> friend class ProcessWide;

    void ProbeLocked() REQUIRES(stateLock);
    bool WriteLensLocked(int position) REQUIRES(stateLock);
    int NextStepLocked(bool keep, double value) REQUIRES(stateLock);
    static void DrawRegion(cv::Mat& image, const cv::Rect& region);

    SettingsCamera* cameraSettings;

    Mutex stateLock;
    bool probed GUARDED_BY(stateLock) = false;
    bool lensOk GUARDED_BY(stateLock) = false;
    bool done GUARDED_BY(stateLock) = false;
    bool keepDirection GUARDED_BY(stateLock) = true;
    bool found GUARDED_BY(stateLock) = true;
    bool rising GUARDED_BY(stateLock) = false;
    int position GUARDED_BY(stateLock) = 100;
    int frameCounter GUARDED_BY(stateLock) = 0;
    int framesBetween GUARDED_BY(stateLock) = 3;
    int attempts GUARDED_BY(stateLock) = 0;
    int step GUARDED_BY(stateLock) = 10;
    int zeroCount GUARDED_BY(stateLock) = 0;
    int direction GUARDED_BY(stateLock) = 1;
    int dropCount GUARDED_BY(stateLock) = 0;
    int bestPosition GUARDED_BY(stateLock) = -1;
    int method GUARDED_BY(stateLock) = WholeImage;
    double threshold GUARDED_BY(stateLock) = Threshold;
    double previousValue GUARDED_BY(stateLock) = 0.0;
    double bestValue GUARDED_BY(stateLock) = 0.0;
};
