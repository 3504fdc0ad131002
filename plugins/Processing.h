#pragma once

#include "plugins/PlugInBase.h"
#include "plugins/include/ProcessParameter.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class JsonValue;
class ProcessingBase;

namespace Json
{
class Value;
}

namespace cv
{
class Mat;
}

// Draws one text line on the image in place, its base line starting at (x, y), with the
// overlay values of the main settings read at each call: text height H (font scale
// H / 40), thickness (only above a height of 29, else 1), colour, anti-aliasing
// (otherwise 4-connected strokes), font, and an optional black shadow H / 30 + 1 pixels
// down and right.
void DrawOverlayText(cv::Mat& image, const std::string& text, int x, int y);
// The OpenCV font face of the "overlayFont" setting (1 to 6); simplex for any other value.
int OverlayFontFace(int fontSetting);

// Text heights up to this one are drawn one pixel thick.
constexpr int ThinTextHeight = 29;
// The text height of font scale 1.
constexpr double FontScaleHeight = 40.0;
// The shadow moves one pixel further per this much text height.
constexpr int ShadowStepHeight = 30;
// Left margin of the overlay lines.
constexpr int OverlayMargin = 8;

template <typename> class ProcessWide;

// The processing manager: the three processing steps with their parameter lists and the
// back ends that load and run their procedures. One object per process.
//
// No lock of its own: configuration calls are serialised by the callers together with the
// settings (see Settings), and the image path only reads the lists.
//
// Partial: only the members the camera's pipeline and the settings need; completed by the plug-in host.
class Processing : public PlugInBase
{
  public:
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
    uint64_t GetCameraTime() const { return imageTimestamp; }

    // Runs every active, initialised step on the image, each after the reserved inputs of
    // its input list were filled in; true for a good result (also when no step runs). An
    // exception raised by a plug-in is logged and makes the result bad.
    bool Process(cv::Mat& image);

    // The image-information line at (8, H): "#" and the image number when "overlayIndex"
    // is on, then ": " and the capture time when "overlayTime" is on too, or the capture
    // time alone; nothing when both are off.
    void DrawImageInfo(cv::Mat& image, uint32_t number, int64_t timeStamp, uint64_t cameraTimeStamp);
    // One more result line below those already drawn into the image: line overlayLine + 1
    // at (8, line x H). Process starts each image after the image-information line.
    void DrawOverlayLine(cv::Mat& image, const std::string& text);
    uint32_t GetOverlayLine() const { return overlayLine; }
    // The first line of an image: 1 when the image-information line is drawn, else 0.
    void ResetOverlayLine();

    // --- parameter values from requests --------------------------------------------------
    // Applies one request value of `object` to the parameter: the member named like the
    // parameter, else the member `key`. An accepted value (also one the range check kept
    // out) leaves object[key] = {"value": the parameter's value}; a member taken by name
    // is removed either way. A null value changes nothing.
    static void ApplyJsonValue(ProcessParameter& parameter, Json::Value& object, const std::string& key);
    // Applies document[member] to the list, the keys being prefix + position.
    static void SetListValuesFromJson(std::vector<ProcessParameter>& list, Json::Value& document,
                                      const std::string& member, const std::string& prefix);
    // Applies document[member] to the init lists (selector 0) or the input lists (any other
    // selector) of the three steps, one key counter running across the steps.
    void SetAllStepValuesFromJson(int selector, Json::Value& document, const std::string& member,
                                  const std::string& prefix);
    // The list form of a parameter list: one element per parameter (null for type 0),
    // Int bounds clamped to plus and minus 2^53 - 1; String parameters with an entry in
    // `choices` carry it as "items".
    static JsonValue GetParameterListJson(const std::vector<ProcessParameter>& list, const ParameterChoices* choices);

    // --- counters and reports ------------------------------------------------------------
    int GetGoodCount() const { return goodCount; }
    int GetBadCount() const { return badCount; }
    // Grabbed images that were not judged: the camera's grabbed counter minus good and bad.
    int GetIgnoredImageCount() const;
    const std::string& GetLastError(int step) const { return lastErrors[ValidStep(step) ? step : 0]; }
    int GetErrorCount(int step) const { return errorCounts[ValidStep(step) ? step : 0]; }
    bool HasWebInterface(int step) const { return ValidStep(step) && hasWebInterface[step]; }

    // The back end of the mode lists the procedures of the step.
    std::vector<std::string> GetProcedureList(int index, int mode) override;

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
    bool hasWebInterface[StepCount] = {false, false, false};
    bool halconDebugServer = false;
    uint32_t overlayLine = 0;
    int goodCount = 0;
    int badCount = 0;
    std::string lastErrors[StepCount];
    int errorCounts[StepCount] = {0, 0, 0};
};
