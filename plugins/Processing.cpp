/*
 * Runs up to three configurable processing steps over camera images, hands the outputs of one step
 * to the next and keeps counts, histories and timings of the verdicts. SetProcedureLocked and
 * InitStepLocked bring a step's procedure up in the C++, Halcon or Python back end; Process then
 * runs, in order, the steps that are both active and initialised and draws their results into the
 * image. Methods ending in Locked expect stepLock to be held; the settings object's lock comes
 * before it, so changes are recorded with stepLock released. The later part exchanges parameter
 * values with JSON documents and draws overlay text from cached pixel tables.
 */
#include "plugins/Processing.h"

#include "acquisition/Camera.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "core/ProcessWide.h"
#include "plugins/PlugInLibrary.h"
#include "plugins/ProcessingBase.h"
#include "plugins/ProcessingCpp.h"
#include "plugins/ProcessingHalcon.h"
#include "plugins/ProcessingPython.h"
#include "plugins/ThreadName.h"
#include "settings/JsonValue.h"
#include "settings/SafeName.h"
#include "settings/Settings.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

Processing& Processing::Instance()
{
    return ProcessWide<Processing>::Get();
}

void Processing::ResetInstance()
{
    ProcessWide<Processing>::Reset();
}

namespace
{
constexpr const char* WebInterfacePage = "/index.html";
constexpr const char* WebIconSuffix = ".png";

// One result line: the name, ": " and the value.
std::string ResultLine(const ProcessParameter& parameter)
{
    // A real 1.5 named "width" gives "width: 1.500000", since %f writes six decimals. A very large
    // real needs more than the buffer holds; snprintf then cuts the text at 63 characters. A
    // parameter of an unknown type still gets its line, with "?" as the value.
    std::string text = parameter.name + ": ";
    switch (parameter.type)
    {
    case ParameterReal:
    {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%f", parameter.realValue);
        return text + buffer;
    }
    case ParameterString:
        return text + parameter.stringValue;
    case ParameterInt:
        return text + std::to_string(parameter.intValue);
    default:
        return text + "?";
    }
}
} // namespace

Processing::Processing()
{
    // The back ends are process-wide objects of their own, made before this one and so
    // destroyed after it: the C++ one unloads every library at exit.
    cpp = &ProcessingCpp::Instance();
    halcon = &ProcessingHalcon::Instance();
    python = &ProcessingPython::Instance();

    Settings& settings = Settings::Instance();
    for (int i = 0; i < StepCount; ++i)
    {
        // A step of a kind this system cannot run keeps its stored kind: it is skipped
        // when loaded, and the settings file keeps it as it was.
        SettingsProcessing& step = settings.processing[i];
        // Steps count from 0 in setting names, so the second step's path is stored as
        // "step1.procedurePath". SetStepActive and RecordParameterChanges build their history
        // names from the same "step" and number and must stay in line with it.
        const std::string prefix = "step" + std::to_string(i) + ".";
        step.mode.SetName(prefix + "mode");
        step.procedureName.name = prefix + "procedureName";
        step.procedurePath.name = prefix + "procedurePath";
    }
}

bool Processing::IsCppAvailable() const
{
    return cpp && cpp->IsAvailable();
}

bool Processing::IsHalconAvailable() const
{
    return halcon && halcon->IsAvailable();
}

bool Processing::IsPythonAvailable() const
{
    return python && python->IsAvailable();
}

std::string Processing::GetCppVersion() const
{
    return cpp ? cpp->GetVersion() : std::string();
}

std::string Processing::GetPythonVersion() const
{
    return python ? python->GetVersion() : std::string();
}

std::string Processing::GetHalconVersion() const
{
    return ProcessingHalcon::StubVersion;
}

std::vector<std::string> Processing::GetHalconProcedures() const
{
    return ProcessingHalcon::Instance().GetProcedureNames();
}

std::vector<std::string> Processing::GetHalconModules() const
{
    return ProcessingHalcon::Instance().GetModuleNames();
}

// Swaps the object behind one kind of procedure. Process holds stepLock for a whole image, so the
// swap waits until that image is done. Null is accepted and makes the kind unavailable; an unknown
// mode changes nothing. Only the pointer is kept, so the object must outlive its use here.
void Processing::SetBackEnd(int mode, ProcessingBase* backEnd)
{
    MutexLock lock(stepLock);
    switch (mode)
    {
    case ProcedureMode::Cpp:
        cpp = backEnd;
        break;
    case ProcedureMode::Halcon:
        halcon = backEnd;
        break;
    case ProcedureMode::Python:
        python = backEnd;
        break;
    default:
        break;
    }
}

// Any mode other than Halcon and Python gives the C++ back end, including values that are no known
// kind. A caller that must tell an unknown kind apart has to test the mode first, as
// SetProcedureLocked does.
ProcessingBase* Processing::GetBackEnd(int mode) const
{
    switch (mode)
    {
    case ProcedureMode::Halcon:
        return halcon;
    case ProcedureMode::Python:
        return python;
    default:
        return cpp;
    }
}

// Null both for a missing back end and for one that is present but cannot run, so callers need a
// single test. The step indexes the settings array directly: it must have been checked with
// ValidStep or come from a loop over StepCount.
ProcessingBase* Processing::AvailableBackEnd(int step) const
{
    ProcessingBase* backEnd = GetBackEnd(Settings::Instance().processing[step].mode.Value());
    return backEnd && backEnd->IsAvailable() ? backEnd : nullptr;
}

bool Processing::SetProcedure(int step, const std::string& name, bool force)
{
    MutexLock lock(stepLock);
    return SetProcedureLocked(step, name, force);
}

// Gives the step a new procedure: the old values are snapshotted, the lists emptied, the old
// procedure unloaded and the new one loaded by the back end, which fills the lists. Without force,
// an inactive step only takes the name and reports true with empty lists; InitStepLocked loads it
// later. On failure the step stays uninitialised and false is returned.
bool Processing::SetProcedureLocked(int step, const std::string& name, bool force)
{
    if (!ValidStep(step))
        return false;
    SettingsProcessing& settings = Settings::Instance().processing[step];

    // Must come before the lists are cleared: RecordParameterChanges compares this snapshot with
    // the lists as they are later, and would otherwise find nothing to compare with.
    SnapshotParametersLocked(step);
    initLists[step].clear();
    inputLists[step].clear();
    outputLists[step].clear();
    initChoices[step].clear();
    inputChoices[step].clear();
    comments[step].clear();
    procedureNames[step] = name;

    if (!force && !settings.active)
    {
        // The old procedure goes whatever the step's switch says: an inactive step
        // switched on later must not run the old library under the new name.
        UnloadStepLocked(step, nullptr);
        hasWebIcon[step] = HasWebIcon(name);
        // True while at least one of the three steps is initialised. Process leaves at once when
        // it is false, so it is worked out again here after the unload has changed a step's state.
        loaded = initialised[0] || initialised[1] || initialised[2];
        return true;
    }

    bool ok = false;
    // The mode is tested against the three known kinds before GetBackEnd is asked, because
    // GetBackEnd answers an unknown kind with the C++ back end and the procedure would then be
    // loaded by the wrong one. An unknown kind leaves backEnd null and ends in the error branch
    // below.
    const int mode = settings.mode.Value();
    ProcessingBase* backEnd = nullptr;
    if (mode == ProcedureMode::Cpp || mode == ProcedureMode::Halcon || mode == ProcedureMode::Python)
        backEnd = GetBackEnd(mode);
    // The back end that loads ends the step's previous procedure itself; one of another
    // kind (the step's mode changed) is ended here.
    UnloadStepLocked(step, backEnd);
    if (backEnd && backEnd->IsAvailable())
    {
        // A Python module is imported and analysed under a thread name of its own; the
        // thread gets its own name back afterwards.
        std::optional<ScopedThreadName> pythonName;
        if (mode == ProcedureMode::Python)
            pythonName.emplace("Python");
        ok = backEnd->SetProcedure(step, name, initLists[step], inputLists[step], outputLists[step], comments[step]);
    }
    else
    {
        // No back end of this kind here: the step keeps its stored settings and is
        // skipped.
        log->AddFormatted(LogType::Error, MessageTable::Get(MsgProcedureUnavailable), name.c_str());
    }

    SetInitialisedLocked(step, ok);
    hasWebInterface[step] = ok && HasWebInterface(name);
    hasWebIcon[step] = ok && HasWebIcon(name);
    if (ok)
        log->AddFormatted(LogType::Message, MessageTable::Get(MsgProcedureSet), name.c_str());
    loaded = initialised[0] || initialised[1] || initialised[2];
    return ok;
}

// The two flags move together: initialised is read under stepLock, while ready holds the same
// state for StepRuns, which reads it without that lock. Setting one of them alone would let the
// two answers drift apart.
void Processing::SetInitialisedLocked(int step, bool on)
{
    initialised[step] = on;
    ready[step] = on;
}

// Asks every available back end to clean up the step, not just the one of the current mode, since
// the mode may have changed after the old procedure was loaded. The back end passed as except is
// left out because it replaces its own procedure when loading; null leaves none out. The step
// counts as uninitialised afterwards in every case.
void Processing::UnloadStepLocked(int step, const ProcessingBase* except)
{
    ProcessingBase* const backEnds[] = {cpp, halcon, python};
    for (ProcessingBase* backEnd : backEnds)
        if (backEnd && backEnd != except && backEnd->IsAvailable())
            backEnd->CleanUp(step);
    SetInitialisedLocked(step, false);
}

// Answers without stepLock, so a caller does not wait for an image in work. The answer can be out
// of date as soon as it is given; code that goes on to use the step's lists needs the lock and
// RunsLocked instead.
bool Processing::StepRuns(int step) const
{
    return ValidStep(step) && Settings::Instance().processing[step].active && ready[step].load();
}

// Returns a copy made under the lock, so the caller can read it while Process goes on changing the
// originals. An invalid step gives an empty list, and any selector other than init and input gives
// the outputs.
std::vector<ProcessParameter> Processing::GetList(int step, int selector) const
{
    MutexLock lock(stepLock);
    if (!ValidStep(step))
        return {};
    return selector == SelectorInit    ? initLists[step]
           : selector == SelectorInput ? inputLists[step]
                                       : outputLists[step];
}

ParameterChoices Processing::GetChoices(int step, int selector) const
{
    MutexLock lock(stepLock);
    if (!ValidStep(step))
        return {};
    return selector == SelectorInit ? initChoices[step] : inputChoices[step];
}

namespace
{
bool SameParameters(const std::vector<ProcessParameter>& a, const std::vector<ProcessParameter>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].name != b[i].name || a[i].type != b[i].type)
            return false;
    return true;
}
} // namespace

// Replaces a whole list, limits and descriptions included, but only by one with the same names and
// types in the same order. A list read before the procedure was changed is thereby turned down
// with false, unless both procedures have the same parameters. Any selector other than init
// addresses the inputs.
bool Processing::SetListValues(int step, int selector, const std::vector<ProcessParameter>& values)
{
    MutexLock lock(stepLock);
    if (!ValidStep(step))
        return false;
    std::vector<ProcessParameter>& list = selector == SelectorInit ? initLists[step] : inputLists[step];
    if (!SameParameters(list, values))
        return false;
    list = values;
    return true;
}

// Hands the inputs of the lowest-numbered running step to the call while stepLock is held, so the
// call must be short and must not keep the reference. When no step runs, the call still takes
// place, on an empty temporary list whose changes are lost. WithLastRunningOutputs works alike
// from the other end.
bool Processing::WithFirstRunningInputs(const std::function<bool(std::vector<ProcessParameter>&)>& call)
{
    MutexLock lock(stepLock);
    for (int step = 0; step < StepCount; ++step)
        if (RunsLocked(step))
            return call(inputLists[step]);
    std::vector<ProcessParameter> discarded;
    return call(discarded);
}

bool Processing::WithLastRunningOutputs(const std::function<bool(std::vector<ProcessParameter>&)>& call)
{
    MutexLock lock(stepLock);
    for (int step = StepCount - 1; step >= 0; --step)
        if (RunsLocked(step))
            return call(outputLists[step]);
    std::vector<ProcessParameter> discarded;
    return call(discarded);
}

bool Processing::InitStep(int step)
{
    MutexLock lock(stepLock);
    return InitStepLocked(step);
}

bool Processing::InitStepLocked(int step)
{
    if (!ValidStep(step))
        return false;
    SettingsProcessing& settings = Settings::Instance().processing[step];
    ProcessingBase* backEnd = AvailableBackEnd(step);
    if (!backEnd)
    {
        SetInitialisedLocked(step, false);
        return false;
    }
    // Both lists empty is taken as a sign that the procedure has not been loaded yet. The load is
    // forced because SetStepActive comes here before it sets the active flag; without force
    // SetProcedureLocked would only store the name.
    if (inputLists[step].empty() && outputLists[step].empty())
        SetProcedureLocked(step, settings.procedureName.value, true);

    // Filled in before each Init, after a possible reload above, because loading replaces the init
    // list and would wipe values put there earlier.
    ApplyAutomaticInputs(initLists[step], step);
    const bool ok = backEnd->Init(step, initLists[step]);
    SetInitialisedLocked(step, ok);
    return ok;
}

void Processing::CleanUpStep(int step)
{
    MutexLock lock(stepLock);
    if (!ValidStep(step))
        return;
    if (ProcessingBase* backEnd = AvailableBackEnd(step))
        backEnd->CleanUp(step);
    // Nothing of the procedure is left to run until it is set again.
    SetInitialisedLocked(step, false);
    loaded = initialised[0] || initialised[1] || initialised[2];
}

// Returns the state the step ends up in, not whether the request worked: switching off gives
// false, and so does switching on when the initialisation fails. A step without a procedure name
// is left as it is, and nothing is recorded for it.
bool Processing::SetStepActive(int step, bool on)
{
    if (!ValidStep(step))
        return false;
    SettingsProcessing& settings = Settings::Instance().processing[step];
    bool previous = false;
    bool result = on;
    {
        MutexLock lock(stepLock);
        if (settings.procedureName.value.empty())
            return false;
        if (on)
        {
            ProcessingBase* backEnd = AvailableBackEnd(step);
            // A step whose back end already has it initialised is just switched on again; running
            // Init a second time is avoided. With no usable back end, InitStepLocked is still
            // called, since it marks the step uninitialised and returns false.
            if (!backEnd || !backEnd->IsStepInitialised(step))
                result = InitStepLocked(step);
        }
        previous = settings.active;
        settings.active = result;
    }
    // Recorded outside the step lock: the history takes the settings object's lock, which
    // comes before the step lock.
    BoolSetting recorded{previous, SettingGroup::Processing, "step" + std::to_string(step) + ".active"};
    Settings::Instance().changeHistory.SetBool(recorded, result);
    return result;
}

void Processing::SetHalconDebugServer(bool on)
{
    MutexLock lock(stepLock);
    halconDebugServer = on;
    Settings& settings = Settings::Instance();
    for (int step = 0; step < StepCount; ++step)
        if (initialised[step] && settings.processing[step].mode.Value() == ProcedureMode::Halcon)
            ProcessingHalcon::Instance().SetDebugServer(on);
}

// Must be called before Process for the same image: Process copies number and time into the result
// record from here. The time stamp counts nanoseconds from the system clock's epoch and is cut to
// that clock's tick.
void Processing::SetCurrentImage(uint32_t number, int64_t timeStamp, uint64_t cameraTimeStamp)
{
    imageNumber = number;
    imageTime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(timeStamp)));
    imageTimestamp = cameraTimeStamp;
}

bool Processing::RunsLocked(int step) const
{
    return Settings::Instance().processing[step].active && initialised[step];
}

// Runs the active steps on one image and returns the verdict: good only if no step failed. A
// failed step does not stop the ones after it, so true, false, true still runs all three and
// counts as one bad image. When no step can run, true is returned and neither the counters nor the
// histories change.
bool Processing::Process(cv::Mat& image)
{
    MutexLock lock(stepLock);
    Settings& settings = Settings::Instance();
    ResetOverlayLine();
    // An image no step judged is neither counted nor recorded; the camera keeps it as it
    // keeps every image while no step is set up.
    if (!loaded)
        return true;

    // The record at the write position is the oldest one kept once the ring wrapped: it
    // is only taken when a step runs.
    bool anyRuns = false;
    // This pass uses the same tests as the loop that runs the steps, so a record is only opened
    // when at least one step will fill it. A step that is initialised but whose back end has
    // become unavailable does not count.
    for (int step = 0; step < StepCount; ++step)
        anyRuns = anyRuns || (RunsLocked(step) && AvailableBackEnd(step));
    if (!anyRuns)
        return true;

    int goodSteps = 0;
    int badSteps = 0;
    bool result = false;
    // The record at the write position is filled in place, reusing its storage; it only
    // counts once the write position moves past it.
    ResultRecord& record = results.Current();
    record.outputs.clear();
    for (int step = 0; step < StepCount; ++step)
    {
        // Zeroed before the step can be skipped: the record is reused, and a skipped step would
        // otherwise show the duration of a much older image.
        record.stepDurations[step] = 0;
        if (!RunsLocked(step))
            continue;
        ProcessingBase* backEnd = AvailableBackEnd(step);
        if (!backEnd)
            continue;
        const auto started = std::chrono::steady_clock::now();
        // Only the directly preceding step feeds this one. With step 1 switched off, step 2 keeps
        // its own input values and gets nothing from step 0. The automatic inputs are applied
        // afterwards, so they win over a copied value of the same name.
        if (step > 0 && RunsLocked(step - 1))
            CopyOutputsToInputs(inputLists[step], outputLists[step - 1]);
        ApplyAutomaticInputs(inputLists[step], step);
        // Back ends catch what their plug-ins throw; this is the last guard of the camera
        // thread.
        try
        {
            result = backEnd->Process(step, image, inputLists[step], outputLists[step]);
        }
        catch (const std::exception& error)
        {
            log->AddFormatted(LogType::Error, MessageTable::Get(MsgProcessException), "Process", error.what());
            result = false;
        }
        catch (...)
        {
            log->AddFormatted(LogType::Error, MessageTable::Get(MsgProcessException), "Process",
                              PlugInLibrary::UnknownException);
            result = false;
        }
        // Whole milliseconds, cut off and not rounded: a step of 1.9 ms is stored as 1. The
        // copying of inputs is included in the time.
        record.stepDurations[step] = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
        if (result)
            ++goodSteps;
        else
            ++badSteps;
        // Outputs are gathered after a failed step too, so the record holds whatever is in its
        // output list at that point. The outputs of all steps stand one after the other in step
        // order.
        record.outputs.insert(record.outputs.end(), outputLists[step].begin(), outputLists[step].end());
    }
    // Drawn after the last step, so that no step gets to see the result text of this image in its
    // pixels.
    if (settings.overlayResults.value)
        for (const ProcessParameter& output : record.outputs)
            DrawOverlayLine(image, ResultLine(output));

    const bool good = badSteps == 0;
    if (good)
        goodCount.fetch_add(1, std::memory_order_relaxed);
    else
        badCount.fetch_add(1, std::memory_order_relaxed);
    goodHistory.Current() = good ? 1 : 0;
    goodHistory.Advance();
    record.imageNumber = static_cast<int32_t>(imageNumber);
    record.time = imageTime;
    // The last touch of the record: until the ring moves on, the slot is not part of the history.
    // GetResultHistory takes stepLock and so does not see a half-filled record.
    results.Advance();
    return good;
}

// Copies a value where name and type both match; an Int output does not reach a Real input of the
// same name. A number outside the input's limits is passed over and the input keeps its old value:
// 120 leaves an input with maximum 100 unchanged. If several outputs match, the last acceptable
// one wins. A NaN fails both comparisons and is not copied.
void Processing::CopyOutputsToInputs(std::vector<ProcessParameter>& destination,
                                     const std::vector<ProcessParameter>& source)
{
    for (ProcessParameter& d : destination)
    {
        for (const ProcessParameter& x : source)
        {
            if (x.type != d.type || x.name != d.name)
                continue;
            switch (d.type)
            {
            case ParameterInt:
                if (x.intValue >= d.intMin && x.intValue <= d.intMax)
                    d.intValue = x.intValue;
                break;
            case ParameterReal:
                if (x.realValue >= d.realMin && x.realValue <= d.realMax)
                    d.realValue = x.realValue;
                break;
            case ParameterString:
                d.stringValue = x.stringValue;
                break;
            default:
                break;
            }
        }
    }
}

int Processing::GetIgnoredImageCount() const
{
    // Added as unsigned numbers because these wrap around, where a signed sum would overflow with
    // undefined behaviour. With 100 images grabbed, 70 good and 20 bad, 10 are ignored; images
    // that passed while no step ran are among them, since Process does not count those.
    const uint32_t processed = static_cast<uint32_t>(GetGoodCount()) + static_cast<uint32_t>(GetBadCount());
    return static_cast<int>(::Camera::Instance().GetGrabbedCount() - processed);
}

// The text belongs to the back end and not to the step: two steps of the same kind report the same
// last error, and GetErrorCount gives them the same number.
std::string Processing::GetLastError(int step) const
{
    if (!ValidStep(step))
        return std::string();
    ProcessingBase* backEnd = GetBackEnd(Settings::Instance().processing[step].mode.Value());
    return backEnd ? backEnd->GetLastError() : std::string();
}

int Processing::GetErrorCount(int step) const
{
    if (!ValidStep(step))
        return 0;
    ProcessingBase* backEnd = GetBackEnd(Settings::Instance().processing[step].mode.Value());
    return backEnd ? backEnd->GetErrorCount() : 0;
}

void Processing::ResetStatistics()
{
    MutexLock lock(stepLock);
    goodCount = 0;
    badCount = 0;
    goodHistory.Clear();
    results.Clear();
    rateHistory.Clear();
    // The camera's counters go with them, or "ignored" would count the images of before.
    if (::Camera::Exists())
        ::Camera::Instance().ResetCounters();
}

Processing::GoodHistory Processing::GetGoodHistory() const
{
    MutexLock lock(stepLock);
    return goodHistory;
}

Processing::ResultHistory Processing::GetResultHistory() const
{
    MutexLock lock(stepLock);
    return results;
}

bool Processing::IsStepInitialised(int step) const
{
    MutexLock lock(stepLock);
    return ValidStep(step) && initialised[step];
}

bool Processing::IsLoaded() const
{
    MutexLock lock(stepLock);
    return loaded;
}

std::vector<std::string> Processing::GetProcedureList(int index, int mode)
{
    ProcessingBase* backEnd = GetBackEnd(mode);
    if (!ValidStep(index) || !backEnd || !backEnd->IsAvailable())
        return {};
    return backEnd->GetProcedureList(index);
}

// --- parameter and procedure services ------------------------------------------------------

JsonValue Processing::GetParametersJson(int step, int selector) const
{
    // Held while the JSON is built, because the list and its choices are passed by reference and
    // have to belong to the same procedure. Outputs get no choices.
    MutexLock lock(stepLock);
    if (!ValidStep(step))
        return Json::Value(Json::arrayValue);
    if (selector == SelectorInit)
        return GetParameterListJson(initLists[step], &initChoices[step]);
    if (selector == SelectorInput)
        return GetParameterListJson(inputLists[step], &inputChoices[step]);
    return GetParameterListJson(outputLists[step], nullptr);
}

// Takes no lock of its own: GetList copies the outputs under stepLock and the JSON is built from
// the copy. Every element carries a "value" even for an unknown type, where it is 0.
JsonValue Processing::GetOutputsJson(int step) const
{
    JsonValue array = Json::Value(Json::arrayValue);
    if (!ValidStep(step))
        return array;
    for (const ProcessParameter& parameter : GetList(step, SelectorOutput))
    {
        Json::Value element(Json::objectValue);
        element["name"] = parameter.name;
        element["type"] = PlugInBase::GetTypeName(parameter.type);
        element["icon"] = static_cast<int>(parameter.type);
        switch (parameter.type)
        {
        case ParameterInt:
            element["value"] = static_cast<Json::Int64>(parameter.intValue);
            break;
        case ParameterReal:
            element["value"] = parameter.realValue;
            break;
        case ParameterString:
            element["value"] = parameter.stringValue;
            break;
        default:
            element["value"] = 0;
            break;
        }
        array.append(element);
    }
    return array;
}

// Describes a procedure without setting it: the parameters go into local lists, and the step's own
// lists stay as they are. The reply has the same members whether or not the look-up worked, with
// empty arrays and "valid" false on failure, so a reader need not test for missing ones.
std::string Processing::GetProcedureInfoJson(int step, const std::string& name, int mode)
{
    MutexLock lock(stepLock);
    std::vector<ProcessParameter> inits;
    std::vector<ProcessParameter> inputs;
    std::vector<ProcessParameter> outputs;
    std::string comment;
    bool valid = false;
    if (ValidStep(step))
    {
        // The step's choice tables are shared with GetParametersJson and are emptied even if the
        // look-up then fails. Otherwise the reply could offer choices of an earlier procedure for
        // a parameter that happens to have the same name.
        initChoices[step].clear();
        inputChoices[step].clear();
        ProcessingBase* backEnd = GetBackEnd(mode);
        if (!name.empty() && backEnd && backEnd->IsAvailable())
            valid = backEnd->GetInfo(step, name, inits, inputs, outputs, comment);
    }
    JsonValue info;
    if (valid)
    {
        info["init"] = GetParameterListJson(inits, &initChoices[step]);
        info["input"] = GetParameterListJson(inputs, &inputChoices[step]);
        info["output"] = GetParameterListJson(outputs, nullptr);
        info["comment"] = comment;
        info["valid"] = true;
        info["hasWebInterface"] = HasWebInterface(name);
        info["hasWebIcon"] = HasWebIcon(name);
    }
    else
    {
        info["init"] = Json::Value(Json::arrayValue);
        info["input"] = Json::Value(Json::arrayValue);
        info["output"] = Json::Value(Json::arrayValue);
        info["comment"] = "";
        info["valid"] = false;
        info["hasWebInterface"] = false;
        info["hasWebIcon"] = false;
    }
    return info.ToString();
}

void Processing::SnapshotParameters(int step)
{
    MutexLock lock(stepLock);
    SnapshotParametersLocked(step);
}

// There is one snapshot for all steps, not one per step: a snapshot of another step replaces it.
// SnapshotParameters, the change and RecordParameterChanges therefore have to follow each other
// for the same step.
void Processing::SnapshotParametersLocked(int step)
{
    if (!ValidStep(step))
        return;
    previousInits = initLists[step];
    previousInputs = inputLists[step];
}

void Processing::RecordParameterChanges(int step)
{
    if (!ValidStep(step))
        return;
    std::vector<ProcessParameter> inits;
    std::vector<ProcessParameter> inputs;
    std::vector<ProcessParameter> currentInits;
    std::vector<ProcessParameter> currentInputs;
    {
        // Everything needed is copied in this short block, so that the lists can go on changing
        // while the history is written without stepLock. The snapshot is put back under the lock
        // at the end.
        MutexLock lock(stepLock);
        inits = previousInits;
        inputs = previousInputs;
        currentInits = initLists[step];
        currentInputs = inputLists[step];
    }
    // The change history takes the settings object's lock: recorded without the step lock.
    const std::string prefix = "step" + std::to_string(step);
    RecordChanges(SettingGroup::Processing, prefix + ".inits.", inits, currentInits);
    RecordChanges(SettingGroup::Processing, prefix + ".inputs.", inputs, currentInputs);
    MutexLock lock(stepLock);
    previousInits = std::move(inits);
    previousInputs = std::move(inputs);
}

void Processing::SetChoices(int step, const ParameterChoices& table, int selector)
{
    if (!ValidStep(step))
        return;
    if (selector == SelectorInit)
        initChoices[step] = table;
    else if (selector == SelectorInput)
        inputChoices[step] = table;
}

// Initialises Python steps in one go through the Python back end. Nothing happens when SetBackEnd
// has put another object in its place or Python is unavailable.
void Processing::InitPythonSteps()
{
    MutexLock lock(stepLock);
    if (python != &ProcessingPython::Instance() || !IsPythonAvailable())
        return;
    const Settings& settings = Settings::Instance();
    bool waiting[StepCount] = {false, false, false};
    // Noted before InitSteps runs, so that afterwards only active steps that went from
    // uninitialised to initialised are marked here. A step that was initialised already keeps its
    // state.
    for (int step = 0; step < StepCount; ++step)
        waiting[step] = settings.processing[step].active &&
                        settings.processing[step].mode.Value() == ProcedureMode::Python &&
                        !python->IsStepInitialised(step);
    ProcessingPython::Instance().InitSteps(initLists);
    for (int step = 0; step < StepCount; ++step)
        if (waiting[step] && python->IsStepInitialised(step))
            SetInitialisedLocked(step, true);
    loaded = initialised[0] || initialised[1] || initialised[2];
}

void Processing::RefreshStrings()
{
    MutexLock lock(stepLock);
    Settings& settings = Settings::Instance();
    for (int step = 0; step < StepCount; ++step)
        if (settings.processing[step].active)
            if (ProcessingBase* backEnd = AvailableBackEnd(step))
                backEnd->RefreshStrings(step);
}

void Processing::UpdateProcedureLists()
{
    Settings& settings = Settings::Instance();
    for (int step = 0; step < StepCount; ++step)
        procedureLists[step] = GetProcedureList(step, settings.processing[step].mode.Value());
}

bool Processing::HasWebInterface(const std::string& name)
{
    // The name is tested before it becomes part of a path; a name that is not plain never reaches
    // the file system. The page is looked for in a folder named after the procedure inside the C++
    // procedure folder, whatever kind the step has.
    return SafeName::IsPlainName(name) &&
           Helpers::FileExists(ProcessingCpp::GetProcedureFolder() + "/" + name + WebInterfacePage);
}

bool Processing::HasWebIcon(const std::string& name)
{
    return SafeName::IsPlainName(name) &&
           Helpers::FileExists(ProcessingCpp::GetProcedureFolder() + "/" + name + WebIconSuffix);
}

// Writes, for example, "#12: " followed by the capture time on the first overlay line, or just one
// of the two parts. The y position is the text's base line, so one text height puts the first line
// fully inside the image.
void Processing::DrawImageInfo(cv::Mat& image, uint32_t number, int64_t timeStamp, uint64_t cameraTimeStamp)
{
    Settings& settings = Settings::Instance();
    const bool index = settings.overlayIndex.value;
    const bool time = settings.overlayTime.value;
    if (!index && !time)
        return;
    std::string text;
    if (index)
        text = "#" + std::to_string(number);
    if (time)
    {
        const std::chrono::system_clock::time_point captured(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(timeStamp)));
        if (index)
            text += ": ";
        text += Helpers::GetDateTimeWithMs(captured);
    }
    (void)cameraTimeStamp;
    DrawOverlayText(image, text, OverlayMargin, settings.overlayTextHeight.Value());
}

void Processing::ResetOverlayLine()
{
    Settings& settings = Settings::Instance();
    // The first line is set aside when DrawImageInfo uses it. With a text height of 20, the first
    // result line is then drawn at y = 40, without image info at y = 20. Process calls this for
    // each image, or the lines would wander down from image to image.
    overlayLine = settings.overlayIndex.value || settings.overlayTime.value ? 1 : 0;
}

void Processing::DrawOverlayLine(cv::Mat& image, const std::string& text)
{
    ++overlayLine;
    const int height = Settings::Instance().overlayTextHeight.Value();
    DrawOverlayText(image, text, OverlayMargin, static_cast<int>(overlayLine) * height);
}

// --- parameter values from requests ------------------------------------------------------

namespace
{
enum class Taken
{
    Rejected,
    Accepted,
};

// A value outside the limits is dropped without a report. The callers still answer Accepted, so
// the reply carries the value that remained: with limits 0 to 10 and a current 5, a request for 50
// is answered with 5.
void TakeInt(ProcessParameter& parameter, int64_t value)
{
    if (value >= parameter.intMin && value <= parameter.intMax)
        parameter.intValue = value;
}

void TakeReal(ProcessParameter& parameter, double value)
{
    if (value >= parameter.realMin && value <= parameter.realMax)
        parameter.realValue = value;
}

// An integer of the signed 64-bit range (a JSON unsigned number only when it fits).
bool IsSignedInteger(const Json::Value& value)
{
    return value.type() == Json::intValue || (value.type() == Json::uintValue && value.isInt64());
}

// A real written with 17 significant digits, ".0" added to an integral value.
std::string RealText(double value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    std::string text = buffer;
    // Keeps a whole number recognisable as a real: 2 becomes "2.0". A text with an exponent such
    // as "1e+20" is left alone, and the "n" in the set does the same for "nan" and "inf".
    if (text.find_first_of(".eEn") == std::string::npos)
        text += ".0";
    return text;
}

// A plain member value: the JSON type must be the parameter's.
Taken ApplyPlain(ProcessParameter& parameter, const Json::Value& value)
{
    // Booleans count as 1 and 0 for both number types. A string parameter takes neither numbers
    // nor booleans here, whereas ApplyWrapped turns them into text.
    if (IsSignedInteger(value) || value.isBool())
    {
        const int64_t number = value.isBool() ? (value.asBool() ? 1 : 0) : value.asInt64();
        if (parameter.type == ParameterInt)
            TakeInt(parameter, number);
        else if (parameter.type == ParameterReal)
            TakeReal(parameter, static_cast<double>(number));
        else
            return Taken::Rejected;
        return Taken::Accepted;
    }
    if (value.type() == Json::realValue)
    {
        if (parameter.type != ParameterReal)
            return Taken::Rejected;
        TakeReal(parameter, value.asDouble());
        return Taken::Accepted;
    }
    if (value.isString())
    {
        if (parameter.type != ParameterString)
            return Taken::Rejected;
        parameter.stringValue = value.asString();
        return Taken::Accepted;
    }
    return Taken::Rejected;
}

// The W of {"value": W}, converted to the parameter's type.
Taken ApplyWrapped(ProcessParameter& parameter, const Json::Value& value)
{
    // A null inside the wrapper means the type's empty value: 0, 0.0 or an empty text. For numbers
    // it still has to pass the limits, so with a minimum of 1 the old value stays.
    const bool isNull = value.isNull();
    const bool integer = IsSignedInteger(value);
    const bool real = value.type() == Json::realValue;
    const bool boolean = value.isBool();
    switch (parameter.type)
    {
    case ParameterInt:
    {
        int64_t number = 0;
        if (integer)
            number = value.asInt64();
        else if (boolean)
            number = value.asBool() ? 1 : 0;
        else if (real)
        {
            // Cut towards zero: 3.9 gives 3 and -3.9 gives -3. The test that follows is written as
            // a negation so that a NaN, which fails every comparison, is rejected too; converting
            // such a value to an integer would be undefined.
            const double d = std::trunc(value.asDouble());
            // Only values of the 64-bit range (2^63 is the first one outside it).
            if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
                return Taken::Rejected;
            number = static_cast<int64_t>(d);
        }
        else if (!isNull)
            return Taken::Rejected;
        TakeInt(parameter, number);
        return Taken::Accepted;
    }
    case ParameterReal:
    {
        double number = 0.0;
        if (integer)
            number = static_cast<double>(value.asInt64());
        else if (boolean)
            number = value.asBool() ? 1.0 : 0.0;
        else if (real)
            number = value.asDouble();
        else if (!isNull)
            return Taken::Rejected;
        TakeReal(parameter, number);
        return Taken::Accepted;
    }
    case ParameterString:
        if (integer)
            parameter.stringValue = std::to_string(value.asInt64());
        else if (boolean)
            parameter.stringValue = value.asBool() ? "true" : "false";
        else if (real)
            parameter.stringValue = RealText(value.asDouble());
        else if (value.isString())
            parameter.stringValue = value.asString();
        else if (isNull)
            parameter.stringValue.clear();
        else
            return Taken::Rejected;
        return Taken::Accepted;
    default:
        return Taken::Rejected;
    }
}

// Read after the limits have been applied, so it shows what the parameter really holds now. The
// last case only meets strings, because values for other types have been rejected before.
Json::Value CurrentValue(const ProcessParameter& parameter)
{
    switch (parameter.type)
    {
    case ParameterInt:
        return Json::Value(static_cast<Json::Int64>(parameter.intValue));
    case ParameterReal:
        return Json::Value(parameter.realValue);
    default:
        return Json::Value(parameter.stringValue);
    }
}

// Plus and minus 2^53 - 1: the integers every JSON reader keeps exactly.
constexpr int64_t JsonSafeInteger = 9007199254740991;

int64_t ClampToSafeInteger(int64_t value)
{
    // The full 64-bit limits of a parameter without limits of its own become -9007199254740991 and
    // 9007199254740991. Used for the limits only; a parameter's value is passed on as it is.
    return value < -JsonSafeInteger ? -JsonSafeInteger : value > JsonSafeInteger ? JsonSafeInteger : value;
}
} // namespace

// Takes one parameter's value from a request and writes the outcome back into the same document. A
// value under the parameter's own name goes before one under the positional key, but the answer
// always stands under the key. A missing or null value leaves both parameter and document
// untouched; a rejected one leaves the parameter alone and gets no reply.
void Processing::ApplyJsonValue(ProcessParameter& parameter, Json::Value& object, const std::string& key)
{
    if (!object.isObject())
        return;
    const bool byName = object.isMember(parameter.name);
    if (!byName && !object.isMember(key))
        return;
    // A copy, not a reference: the lines below overwrite the member under the key and may remove
    // the one under the name while the value could still be needed.
    const Json::Value value = byName ? object[parameter.name] : object[key];
    if (value.isNull())
        return;

    Taken taken = Taken::Rejected;
    if (value.isObject())
        taken = value.isMember("value") ? ApplyWrapped(parameter, value["value"]) : Taken::Rejected;
    else
        taken = ApplyPlain(parameter, value);

    if (taken == Taken::Accepted)
    {
        Json::Value reply(Json::objectValue);
        reply["value"] = CurrentValue(parameter);
        object[key] = reply;
    }
    // Done for a rejected value as well, so the named member does not stay beside the positional
    // ones. Skipped when name and key are the same, since that would remove the reply just
    // written.
    if (byName && parameter.name != key)
        object.removeMember(parameter.name);
}

// Works on the caller's list and takes no lock. The keys start again at 0 for each list: with the
// prefix "p", the third parameter is looked up as "p2".
void Processing::SetListValuesFromJson(std::vector<ProcessParameter>& list, Json::Value& document,
                                       const std::string& member, const std::string& prefix)
{
    if (!document.isObject() || !document.isMember(member))
        return;
    Json::Value& object = document[member];
    for (size_t i = 0; i < list.size(); ++i)
        ApplyJsonValue(list[i], object, prefix + std::to_string(i));
}

void Processing::SetAllStepValuesFromJson(int selector, Json::Value& document, const std::string& member,
                                          const std::string& prefix)
{
    MutexLock lock(stepLock);
    if (!document.isObject() || !document.isMember(member))
        return;
    Json::Value& object = document[member];
    // The counter runs on across the steps. If step 0 has two parameters, the first one of step 1
    // has key number 2. The keys thus depend on how many parameters each earlier step has, active
    // or not.
    size_t key = 0;
    for (int step = 0; step < StepCount; ++step)
    {
        std::vector<ProcessParameter>& list = selector == 0 ? initLists[step] : inputLists[step];
        for (ProcessParameter& parameter : list)
            ApplyJsonValue(parameter, object, prefix + std::to_string(key++));
    }
}

JsonValue Processing::GetParameterListJson(const std::vector<ProcessParameter>& list, const ParameterChoices* choices)
{
    JsonValue array = Json::Value(Json::arrayValue);
    for (const ProcessParameter& parameter : list)
    {
        Json::Value element(Json::objectValue);
        switch (parameter.type)
        {
        case ParameterInt:
            element["value"] = static_cast<Json::Int64>(parameter.intValue);
            element["min"] = static_cast<Json::Int64>(ClampToSafeInteger(parameter.intMin));
            element["max"] = static_cast<Json::Int64>(ClampToSafeInteger(parameter.intMax));
            break;
        case ParameterReal:
            element["value"] = parameter.realValue;
            element["min"] = parameter.realMin;
            element["max"] = parameter.realMax;
            break;
        case ParameterString:
        {
            element["value"] = parameter.stringValue;
            element["min"] = 0;
            element["max"] = 0;
            // Without a choice table the iterator is just a default one; the test below looks at
            // choices first and so never compares it. The items are offered as they stand, and the
            // current value need not be among them.
            const auto found = choices ? choices->find(parameter.name) : ParameterChoices::const_iterator();
            if (choices && found != choices->end())
            {
                Json::Value items(Json::arrayValue);
                for (const std::string& text : found->second)
                    items.append(text);
                element["items"] = items;
            }
            break;
        }
        // A null holds the place of a parameter of unknown type. Leaving it out would shift the
        // later elements, while SetListValuesFromJson counts every parameter of the list in its
        // keys.
        default:
            array.append(Json::Value());
            continue;
        }
        element["name"] = parameter.name;
        element["type"] = PlugInBase::GetTypeName(parameter.type);
        element["description"] = parameter.description;
        array.append(element);
    }
    return array;
}

// Writes into storage that has to be sized beforehand; until it holds at least capacity items,
// values are dropped. With a capacity of 3, the third value sets the position back to 0 and marks
// the ring as wrapped, and the fourth overwrites the oldest.
void Processing::RateHistory::Add(float rate)
{
    if (capacity == 0 || items.size() < capacity)
        return;
    items[position] = rate;
    if (++position >= capacity)
    {
        position = 0;
        wrapped = true;
    }
}

void Processing::RateHistory::Clear()
{
    // The old numbers stay in the storage. Only position and wrapped say how much of it counts, so
    // a reader must go by these two.
    position = 0;
    wrapped = false;
}

namespace
{
// One text in one look and one channel value, as cv::putText draws it: for every pixel its
// strokes touch, the value it leaves behind over each of the 256 values the pixel had.
// The anti-aliased strokes blend each pixel towards the colour one after the other with
// rounding at every step, so what they leave is a table per pixel, not one coverage.
struct TextTable
{
    // The text's box: where its origin lies in it, and its size.
    cv::Point origin;
    cv::Size size;
    // The touched pixels as (column, row) in the box, the rectangle around them, and per
    // pixel 256 values.
    std::vector<cv::Point> pixels;
    cv::Rect touched;
    // Pixel i over the old value v has its result at i * 256 + v: pixel 3 over a 10 is found at
    // index 778. Each touched pixel costs 256 bytes, so a text of 1000 pixels takes 256000.
    std::vector<uchar> values;
};

struct TextKey
{
    std::string text;
    int font;
    double scale;
    int thickness;
    int lineType;
    int value; // the colour's value in the channel drawn
    // The order of the map, and with it the test whether two texts are the same. Every field that
    // changes the drawn pixels has to be in both lists; one left out would make two different
    // looks share a table.
    bool operator<(const TextKey& other) const
    {
        return std::tie(text, font, scale, thickness, lineType, value) <
               std::tie(other.text, other.font, other.scale, other.thickness, other.lineType, other.value);
    }
};

// The box around a text with room for its strokes beyond the box cv::getTextSize gives:
// their thickness, the anti-aliased edge and the slant of the script faces.
TextTable TextBox(const TextKey& key)
{
    int baseline = 0;
    const cv::Size size = cv::getTextSize(key.text, key.font, key.scale, key.thickness, &baseline);
    // With thickness 2 and a text height of 20 the margin is 4 + 10 + 4 = 18. A width of 100 and a
    // base line of 9 then give a box of 136 by 65, with the text's origin at (18, 38).
    const int margin = key.thickness * 2 + size.height / 2 + 4;
    TextTable box;
    box.origin = cv::Point(margin, margin + size.height);
    box.size = cv::Size(size.width + 2 * margin, size.height + baseline + 2 * margin);
    return box;
}

// The tables of the texts drawn lately. A text is drawn by cv::putText itself the first
// time it is seen, and from its table from the second time on, so that values that change
// from image to image cost no table. Used by the camera's process thread and the recorder.
class TextTables
{
  public:
    // The most texts kept; the whole set is dropped when it is full.
    static constexpr size_t Capacity = 64;

    // The table of the text, or null while it has been seen only once.
    std::shared_ptr<const TextTable> Get(const TextKey& key) EXCLUDES(lock)
    {
        MutexLock guard(lock);
        Entry& entry = entries[key];
        // The counter only moves while there is no table: the first call makes it 1 and returns
        // null, the second makes it 2 and goes on to build. Later calls return the finished table
        // right here.
        if (entry.table || ++entry.seen < 2)
            return entry.table;
        if (entries.size() > Capacity)
        {
            // Clearing also destroys the entry that the reference above points to, so nothing may
            // touch it afterwards and the method returns at once. The caller draws this text with
            // cv::putText. Tables already handed out live on through their shared pointers.
            entries.clear();
            return nullptr;
        }
        entry.table = std::make_shared<const TextTable>(Build(key));
        return entry.table;
    }

  private:
    struct Entry
    {
        int seen = 0;
        std::shared_ptr<const TextTable> table;
    };

    // Calls cv::putText 257 times, once to find the touched pixels and once for each possible old
    // value. Get calls it with the lock held, so another thread that wants a table waits until
    // this one is finished.
    static TextTable Build(const TextKey& key)
    {
        TextTable table = TextBox(key);
        cv::Mat coverage = cv::Mat::zeros(table.size, CV_8UC1);
        cv::putText(coverage, key.text, table.origin, key.font, key.scale, cv::Scalar(255), key.thickness,
                    key.lineType);
        // A stroke that moves no pixel off black towards white moves no pixel at all.
        cv::findNonZero(coverage, table.pixels);
        table.touched = table.pixels.empty() ? cv::Rect() : cv::boundingRect(table.pixels);
        table.values.resize(table.pixels.size() * 256);
        cv::Mat patch(table.size, CV_8UC1);
        for (int value = 0; value < 256; ++value)
        {
            // The whole box gets one grey value before the text is drawn over it, so each pass
            // yields, for every touched pixel, the result over exactly that value.
            patch.setTo(cv::Scalar(value));
            cv::putText(patch, key.text, table.origin, key.font, key.scale, cv::Scalar(key.value), key.thickness,
                        key.lineType);
            for (size_t i = 0; i < table.pixels.size(); ++i)
                table.values[i * 256 + static_cast<size_t>(value)] = patch.at<uchar>(table.pixels[i]);
        }
        return table;
    }

    Mutex lock;
    std::map<TextKey, Entry> entries GUARDED_BY(lock);
};

TextTables& Tables()
{
    // Never destroyed: the camera's process thread and the recorder may still draw while
    // the program's statics go at exit.
    static TextTables* const tables = new TextTables;
    return *tables;
}

// One text in one colour, with the pixels cv::putText gives: from the text's tables on
// 8-bit images of one or three channels when every pixel the text touches lies inside the
// image, by cv::putText itself otherwise.
void PutText(cv::Mat& image, TextKey key, cv::Point origin, const cv::Scalar& color)
{
    const int channels = image.channels();
    std::shared_ptr<const TextTable> tables[3];
    bool usable = image.depth() == CV_8U && (channels == 1 || channels == 3) && image.dims == 2;
    for (int c = 0; usable && c < channels; ++c)
    {
        key.value = cv::saturate_cast<uchar>(color[c]);
        // A channel with the same value as the one before shares its table, so black needs a
        // single look-up. The loop stops at the first missing table: a colour with three different
        // values gets its tables on the second, third and fourth draw, and cv::putText does the
        // work until then.
        tables[c] = c > 0 && key.value == cv::saturate_cast<uchar>(color[c - 1]) ? tables[c - 1] : Tables().Get(key);
        usable = tables[c] != nullptr;
    }
    cv::Point corner;
    if (usable)
    {
        // The box's top left corner in the image; it may lie outside. A text at (10, 20) with its
        // origin at (18, 38) in the box gives (-8, -18). What counts is the rectangle of touched
        // pixels, which is moved by the same amount and has to lie inside the image completely.
        corner = origin - tables[0]->origin;
        const cv::Rect touched = tables[0]->touched + corner;
        usable = (touched & cv::Rect(0, 0, image.cols, image.rows)) == touched;
    }
    if (!usable)
    {
        cv::putText(image, key.text, origin, key.font, key.scale, color, key.thickness, key.lineType);
        return;
    }
    for (int c = 0; c < channels; ++c)
    {
        const TextTable& table = *tables[c];
        for (size_t i = 0; i < table.pixels.size(); ++i)
        {
            const cv::Point at = corner + table.pixels[i];
            // The channels of a pixel lie side by side, so column 5 of a three-channel image has
            // its last channel at index 5 * 3 + 2 = 17. The pixel's old value picks the entry in
            // its table.
            uchar& pixel = image.ptr<uchar>(at.y)[at.x * channels + c];
            pixel = table.values[i * 256 + pixel];
        }
    }
}
} // namespace

// Draws one text in the look the settings give at this moment; x and y are the left end of its
// base line. An empty image or text is passed over.
void DrawOverlayText(cv::Mat& image, const std::string& text, int x, int y)
{
    if (image.empty() || text.empty())
        return;
    Settings& settings = Settings::Instance();
    const int height = settings.overlayTextHeight.Value();
    const int lineType = settings.overlayAntialias.value ? cv::LINE_AA : cv::LINE_4;
    const int thickness = height > ThinTextHeight ? settings.overlayThickness.Value() : 1;
    const int font = OverlayFontFace(settings.overlayFont.Value());
    const double scale = height / FontScaleHeight;
    // Drawn from tables made once per distinct text: the anti-aliased strokes of
    // cv::putText cost far more than looking their pixels up.
    const TextKey key{text, font, scale, thickness, lineType, 0};
    // The shadow goes first, so that the coloured text lies on top of it. Its offset is at least
    // one pixel, even when the division gives 0 for a small text.
    if (settings.overlayUseShadow.value)
    {
        const int offset = height / ShadowStepHeight + 1;
        PutText(image, key, cv::Point(x + offset, y + offset), cv::Scalar(0, 0, 0));
    }
    // Blue comes first, as in OpenCV's usual channel order. On an image of one channel only this
    // first value is used.
    const cv::Scalar color(settings.overlayTextBlue.Value(), settings.overlayTextGreen.Value(),
                           settings.overlayTextRed.Value());
    PutText(image, key, cv::Point(x, y), color);
}

int OverlayFontFace(int fontSetting)
{
    switch (fontSetting)
    {
    case Settings::FontDuplex:
        return cv::FONT_HERSHEY_DUPLEX;
    case Settings::FontComplex:
        return cv::FONT_HERSHEY_COMPLEX;
    case Settings::FontTriplex:
        return cv::FONT_HERSHEY_TRIPLEX;
    case Settings::FontScriptSimplex:
        return cv::FONT_HERSHEY_SCRIPT_SIMPLEX;
    case Settings::FontScriptComplex:
        return cv::FONT_HERSHEY_SCRIPT_COMPLEX;
    // A stored number that matches no known font falls back to the simple face, so the text is
    // still drawn.
    default:
        return cv::FONT_HERSHEY_SIMPLEX;
    }
}
