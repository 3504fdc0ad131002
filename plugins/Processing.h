#pragma once

#include "plugins/ProcessParameter.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class ProcessingBase;

namespace cv
{
class Mat;
}

// Draws one text line on the image in place, its base line starting at (x, y), with the
// overlay values of the main settings (font, text height, thickness, colour,
// anti-aliasing, optional dark shadow).
void DrawOverlayText(cv::Mat& image, const std::string& text, int x, int y);

template <typename> class ProcessWide;

// The processing manager: the three processing steps with their parameter lists and the
// back ends that load and run their procedures. One object per process.
//
// No lock of its own: configuration calls are serialised by the callers together with the
// settings (see Settings), and the image path only reads the lists.
//
// Partial: only the members the camera's pipeline and the settings need; completed by the plug-in host.
class Processing
{
  public:
    static constexpr int StepCount = 3;

    static Processing& Instance();
    // Destroys the object; the next Instance() makes a fresh one (see core/ProcessWide.h).
    static void ResetInstance();

    Processing(const Processing&) = delete;
    Processing& operator=(const Processing&) = delete;

    bool IsCppAvailable() const;
    bool IsHalconAvailable() const;
    bool IsPythonAvailable() const;

    // Binds the back end of a plug-in kind (1 C++, 2 HALCON, 3 Python); null unbinds it.
    // The back end is not owned and must outlive its use here.
    void SetBackEnd(int mode, ProcessingBase* backEnd);

    // Sets the step's procedure: keeps the current init and input values aside, clears
    // the step's lists and stores the name. An inactive step is not loaded unless forced;
    // otherwise the procedure is loaded through the back end of the step's mode, and a
    // failure switches the step off.
    bool SetProcedure(int step, const std::string& name, bool force);

    // Loads the step's procedure when its lists are empty, then runs its Init.
    bool InitStep(int step);

    // Hands the debug-server switch to the HALCON back end of every initialised HALCON step.
    void SetHalconDebugServer(bool on);

    // The image being processed: its number, wall-clock stamp (nanoseconds since the
    // epoch) and camera stamp (microseconds since the system start, 0 when none).
    // Published by the camera's process thread before every Process call.
    void SetCurrentImage(uint32_t number, int64_t timeStamp, uint64_t cameraTimeStamp);
    uint32_t GetImageNumber() const { return imageNumber; }
    int64_t GetImageTime() const { return imageTime; }
    uint64_t GetCameraTime() const { return cameraTime; }

    // Runs every active, initialised step on the image; true for a good result (also
    // when no step runs). An exception raised by a plug-in is logged and makes the
    // result bad.
    bool Process(cv::Mat& image);

    // Draws "#" with the image number and the capture time on the image when the overlay
    // settings ask for them.
    void DrawImageInfo(cv::Mat& image, uint32_t number, int64_t timeStamp, uint64_t cameraTimeStamp);

    // Processing rates (images per second) of the last images, written by the camera's
    // process thread. Writing stores at the write position and advances it; reaching the
    // capacity it returns to 0 and marks the ring wrapped.
    struct RateHistory
    {
        static constexpr uint64_t DefaultCapacity = 100;
        std::vector<float> items = std::vector<float>(DefaultCapacity, 0.0f);
        uint64_t capacity = DefaultCapacity;
        uint64_t position = 0;
        bool wrapped = false;

        void Add(float rate);
        void Clear();
    };
    RateHistory rateHistory;

    bool IsStepInitialised(int step) const { return ValidStep(step) && initialised[step]; }
    bool IsLoaded() const { return loaded; }
    const std::string& GetProcedureName(int step) const { return procedureNames[ValidStep(step) ? step : 0]; }

    // The steps' parameter lists, in the plug-ins' declaration order.
    std::vector<ProcessParameter> initLists[StepCount];
    std::vector<ProcessParameter> inputLists[StepCount];
    std::vector<ProcessParameter> outputLists[StepCount];

    // Copies of the init and input values taken before the last procedure change.
    std::vector<ProcessParameter> previousInits;
    std::vector<ProcessParameter> previousInputs;

  private:
    template <typename> friend class ProcessWide;

    Processing();

    static bool ValidStep(int step) { return step >= 0 && step < StepCount; }
    ProcessingBase* GetBackEnd(int mode) const;

    ProcessingBase* cpp = nullptr;
    ProcessingBase* halcon = nullptr;
    ProcessingBase* python = nullptr;

    bool initialised[StepCount] = {false, false, false};
    std::string procedureNames[StepCount];
    std::string comments[StepCount];
    bool loaded = false;
    bool halconDebugServer = false;

    uint32_t imageNumber = 0;
    int64_t imageTime = 0;
    uint64_t cameraTime = 0;
};
