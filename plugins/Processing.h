#pragma once

#include "core/Mutex.h"
#include "plugin-api/ProcessParameter.h"
#include "plugins/PlugInBase.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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

// The processing manager: the three processing steps with their parameter lists, choice
// tables and the back ends (C++ libraries, the HALCON stub, Python modules) that load and
// run their procedures, the verdict of every image and the history of the last results.
// One object per process.
//
// stepLock serialises everything that loads, initialises, runs, describes or unloads a
// procedure and the counters' reset: Process, SetProcedure, InitStep, CleanUpStep,
// SetStepActive, GetProcedureInfoJson and ResetStatistics, so that a library is never
// closed while a step of it runs and a stored image processed on a page thread never
// meets the camera's image half-way. It guards the steps' load state, the result rings
// and the steps' parameter lists and choice tables: the back ends and the plug-ins work on
// the lists while it is held; every other thread reads a copy taken under it (GetList,
// GetChoices, the JSON forms) and writes values back through SetListValues or the
// With...Inputs/Outputs calls, which hold it for their whole run.
//
// Lock order: Communication::callLock (its Pre and Post write into the steps' lists), then
// Processing::stepLock, then PythonSupport::pythonMutex and the interpreter lock, then
// whatever the plug-ins and the reserved parameters reach (the back end's error record,
// the I/O box, the camera's rings, the log, and the settings object's lock when a plug-in
// calls a recording camera setter). So nobody waits for stepLock while holding the
// settings object's lock: the settings take what they need of a step under one lock and
// act under the other (see Settings::PeerCall). The change history (which takes the
// settings object's lock) is written after stepLock is released. The status queries used
// by the reserved inputs (counters, errors, web interface, whether a step runs) take no
// lock.
//
// A step whose procedure or back end is not available keeps its stored procedure, mode
// and switch: it is skipped by Process, with the reason logged when it was loaded.
class Processing : public PlugInBase
{
  public:
    // The entries of each result ring.
    static constexpr size_t HistorySize = 100;
    // The lists of a step, as GetList and SetListValues name them.
    static constexpr int SelectorInit = 0;
    static constexpr int SelectorInput = 1;
    static constexpr int SelectorOutput = 2;

    static Processing& Instance();
    // Destroys the object; the next Instance() makes a fresh one (see core/ProcessWide.h).
    static void ResetInstance();

    Processing(const Processing&) = delete;
    Processing& operator=(const Processing&) = delete;

    bool IsCppAvailable() const;
    bool IsHalconAvailable() const;
    bool IsPythonAvailable() const;
    // Always false: the HALCON rectification needs HALCON.
    bool IsHalconRectificationAvailable() const { return false; }
    std::string GetCppVersion() const;
    std::string GetPythonVersion() const;
    std::string GetHalconVersion() const;
    // The procedure choice of a HALCON step (one empty name) and the HALCON modules (none).
    std::vector<std::string> GetHalconProcedures() const;
    std::vector<std::string> GetHalconModules() const;

    // Binds the back end of a plug-in kind (1 C++, 2 HALCON, 3 Python); null unbinds it.
    // The back end is not owned and must outlive its use here. The C++ back end and the
    // HALCON stub are bound when the manager is made; the Python one is bound by whoever
    // provides it.
    void SetBackEnd(int mode, ProcessingBase* backEnd) EXCLUDES(stepLock);
    // 2 -> HALCON, 3 -> Python, any other -> C++; null when none is bound.
    ProcessingBase* GetBackEnd(int mode) const;

    // Sets the step's procedure: keeps the current init and input values aside, clears
    // the step's lists and choice tables and stores the name. An inactive step is not
    // loaded unless forced; otherwise the procedure is loaded through the back end of the
    // step's mode. A failure leaves the step unloaded (its switch as stored; Process
    // skips it).
    bool SetProcedure(int step, const std::string& name, bool force) EXCLUDES(stepLock);

    // Loads the step's procedure when its lists are empty, then runs its Init.
    bool InitStep(int step) EXCLUDES(stepLock);

    // Ends and unloads the step's procedure through the back end of its mode.
    void CleanUpStep(int step) EXCLUDES(stepLock);

    // Switches a step on (initialising it unless its procedure is still initialised) or
    // off (nothing is cleaned up) and records the change as step<n>.active. False, with
    // nothing changed, for a step without a procedure name.
    bool SetStepActive(int step, bool on) EXCLUDES(stepLock);

    // Hands the debug-server switch to the HALCON back end of every initialised HALCON step.
    void SetHalconDebugServer(bool on) EXCLUDES(stepLock);

    // The image being processed: its number, wall-clock stamp (nanoseconds since the
    // epoch) and camera stamp (microseconds since the system start, 0 when none).
    // Published by the camera's process thread before every Process call.
    void SetCurrentImage(uint32_t number, int64_t timeStamp, uint64_t cameraTimeStamp);
    uint32_t GetImageNumber() const { return imageNumber; }
    uint64_t GetCameraTime() const { return imageTimestamp; }

    // Runs the active, loaded steps on the image in order, each after the outputs of the
    // step directly before it (when that one is on) and the reserved inputs were filled
    // in. The image is bad when a step answered bad, good when steps ran and all were
    // good; with no step run it counts as good for the camera, but nothing is counted or
    // recorded. Result lines
    // are drawn when "overlayResults" is on; the verdict and the outputs go into the rings.
    bool Process(cv::Mat& image) EXCLUDES(stepLock);

    // Takes the values of same-named, same-typed parameters of `source` into
    // `destination` (numbers only inside the destination's range; a later duplicate wins).
    static void CopyOutputsToInputs(std::vector<ProcessParameter>& destination,
                                    const std::vector<ProcessParameter>& source);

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
                                  const std::string& prefix) EXCLUDES(stepLock);
    // The list form of a parameter list: one element per parameter (null for type 0),
    // Int bounds clamped to plus and minus 2^53 - 1; String parameters with an entry in
    // `choices` carry it as "items".
    static JsonValue GetParameterListJson(const std::vector<ProcessParameter>& list, const ParameterChoices* choices);

    // --- parameter and procedure services -------------------------------------------------
    // The list form of the step's init (selector 0, items from the init choices), input
    // (1, input choices) or output list (any other selector, no items).
    JsonValue GetParametersJson(int step, int selector) const EXCLUDES(stepLock);
    // The output form of the step's output list.
    JsonValue GetOutputsJson(int step) const EXCLUDES(stepLock);
    // The description of a procedure of the mode for the setup pages, as indented JSON:
    // {"init", "input", "output", "comment", "valid", "hasWebInterface", "hasWebIcon"}.
    // Described in a scratch load: the step's loaded procedure and lists stay as they are;
    // the step's choice tables describe the procedure afterwards.
    std::string GetProcedureInfoJson(int step, const std::string& name, int mode) EXCLUDES(stepLock);

    // Keeps copies of the step's init and input lists; RecordParameterChanges then records
    // every value changed since, as step<n>.inits.<name> and step<n>.inputs.<name>.
    void SnapshotParameters(int step) EXCLUDES(stepLock);
    void RecordParameterChanges(int step) EXCLUDES(stepLock);

    // Replaces the step's init (selector 0) or input (1) choice table; any other selector
    // does nothing. Called by the back ends while they load or describe.
    void SetChoices(int step, const ParameterChoices& table, int selector);
    // Every active Python step that is not initialised but whose module was loaded loads it
    // again and runs its Init (the setup pages call it when a dialog is left unapplied).
    void InitPythonSteps() EXCLUDES(stepLock);
    // Every active step reads its choice tables again from its procedure.
    void RefreshStrings() EXCLUDES(stepLock);
    // The procedure lists of the three steps for their modes.
    void UpdateProcedureLists();

    // A web interface (folder + "/" + name + "/index.html") or an icon (folder + "/" +
    // name + ".png") of the procedure, in the procedure folder of step 0.
    static bool HasWebInterface(const std::string& name);
    static bool HasWebIcon(const std::string& name);

    // --- counters and reports ------------------------------------------------------------
    int GetGoodCount() const { return goodCount.load(std::memory_order_relaxed); }
    int GetBadCount() const { return badCount.load(std::memory_order_relaxed); }
    // Grabbed images that were not judged: the camera's grabbed counter minus good and bad.
    int GetIgnoredImageCount() const;
    // Errors reported by procedures of the step's kind (shared by all steps of that kind).
    std::string GetLastError(int step) const;
    int GetErrorCount(int step) const;
    // The step's loaded procedure has a web interface.
    bool HasWebInterface(int step) const { return ValidStep(step) && hasWebInterface[step].load(); }

    // Sets the good and bad counters to 0 and the three rings back to their start (the
    // entries stay until overwritten).
    void ResetStatistics() EXCLUDES(stepLock);

    // The back end of the mode lists the procedures of the step.
    std::vector<std::string> GetProcedureList(int index, int mode) override;

    // A ring of the last results: writing takes the entry at the write position and
    // advances it; reaching the capacity it returns to 0 and marks the ring wrapped.
    template <typename T> struct History
    {
        std::vector<T> items = std::vector<T>(HistorySize);
        uint64_t capacity = HistorySize;
        uint64_t position = 0;
        bool wrapped = false;

        // The entry to overwrite next.
        T& Current() { return items[position]; }
        void Advance()
        {
            if (++position >= capacity)
            {
                position = 0;
                wrapped = true;
            }
        }
        void Clear()
        {
            position = 0;
            wrapped = false;
        }
    };

    // One processed image: the outputs of the steps that ran (step 0 first), its number,
    // capture time and the milliseconds each step took (0 for a step that did not run).
    struct ResultRecord
    {
        std::vector<ProcessParameter> outputs;
        int32_t imageNumber = 0;
        std::chrono::system_clock::time_point time{};
        uint64_t stepDurations[StepCount] = {0, 0, 0};
    };
    // 1 for a good image, 0 for a bad one.
    using GoodHistory = History<int>;
    using ResultHistory = History<ResultRecord>;

    // Copies of the rings, taken under the step lock.
    GoodHistory GetGoodHistory() const EXCLUDES(stepLock);
    ResultHistory GetResultHistory() const EXCLUDES(stepLock);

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

    // The step's procedure is loaded (and, after InitStep, initialised).
    bool IsStepInitialised(int step) const EXCLUDES(stepLock);
    // The step is switched on and its procedure loaded: Process runs it. Takes no lock.
    bool StepRuns(int step) const;

    // A copy of the step's init (selector 0), input (1) or output list (any other).
    std::vector<ProcessParameter> GetList(int step, int selector) const EXCLUDES(stepLock);
    // A copy of the step's init (0) or input (any other) choice table.
    ParameterChoices GetChoices(int step, int selector) const EXCLUDES(stepLock);
    // Takes the values of `values` into the step's init (0) or input (any other) list when
    // both hold the same parameters (names and types in the same order); false, with
    // nothing changed, when the procedure changed the list since the copy was taken.
    bool SetListValues(int step, int selector, const std::vector<ProcessParameter>& values) EXCLUDES(stepLock);
    // Runs `call` under the step lock on the input list of the first step that runs (or on
    // a list discarded afterwards when none runs), and on the output list of the last one.
    bool WithFirstRunningInputs(const std::function<bool(std::vector<ProcessParameter>&)>& call) EXCLUDES(stepLock);
    bool WithLastRunningOutputs(const std::function<bool(std::vector<ProcessParameter>&)>& call) EXCLUDES(stepLock);
    bool IsLoaded() const EXCLUDES(stepLock);
    const std::string& GetProcedureName(int step) const { return procedureNames[ValidStep(step) ? step : 0]; }
    const std::string& GetComment(int step) const { return comments[ValidStep(step) ? step : 0]; }

    // The steps' parameter lists, in the plug-ins' declaration order.
    std::vector<ProcessParameter> initLists[StepCount];
    std::vector<ProcessParameter> inputLists[StepCount];
    std::vector<ProcessParameter> outputLists[StepCount];
    // Allowed texts of the steps' String init and input parameters.
    ParameterChoices initChoices[StepCount];
    ParameterChoices inputChoices[StepCount];

    // Copies of the init and input values taken before the last procedure change.
    std::vector<ProcessParameter> previousInits;
    std::vector<ProcessParameter> previousInputs;

  private:
    template <typename> friend class ProcessWide;

    Processing();

    static bool ValidStep(int step) { return step >= 0 && step < StepCount; }
    bool SetProcedureLocked(int step, const std::string& name, bool force) REQUIRES(stepLock);
    bool InitStepLocked(int step) REQUIRES(stepLock);
    void SnapshotParametersLocked(int step) REQUIRES(stepLock);
    // The step is switched on and its procedure loaded.
    bool RunsLocked(int step) const REQUIRES(stepLock);
    // The back end of the step's mode, when it is bound and available.
    ProcessingBase* AvailableBackEnd(int step) const;

    mutable Mutex stepLock;

    // Bound before any other thread uses the manager (tests rebind them between uses).
    ProcessingBase* cpp = nullptr;
    ProcessingBase* halcon = nullptr;
    ProcessingBase* python = nullptr;

    // Sets initialised[step] and its lock-free mirror.
    void SetInitialisedLocked(int step, bool on) REQUIRES(stepLock);
    // Every bound back end but `except` ends and unloads the step's procedure.
    void UnloadStepLocked(int step, const ProcessingBase* except) REQUIRES(stepLock);

    bool initialised[StepCount] GUARDED_BY(stepLock) = {false, false, false};
    std::atomic<bool> ready[StepCount] = {false, false, false};
    std::atomic<bool> hasWebInterface[StepCount] = {false, false, false};
    bool halconDebugServer = false;
    uint32_t overlayLine = 0;
    std::atomic<int> goodCount{0};
    std::atomic<int> badCount{0};
    GoodHistory goodHistory GUARDED_BY(stepLock);
    ResultHistory results GUARDED_BY(stepLock);
};
