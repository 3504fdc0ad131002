/*
 * Keeps the communication plug-in of the running program and sends each operation to the C++ or
 * the Python back end, chosen by the mode in the settings at the moment of the call. SetProcedure
 * loads a plug-in and its init, pre and post lists; Init hands over the first, then for each image
 * the pre list is passed before the processing steps and the post list after them. callLock guards
 * the lists and serialises these calls, while triggerLock keeps trigger checks apart from loading.
 * Where both are needed, callLock is taken first.
 */
#include "plugins/Communication.h"

#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "core/ProcessWide.h"
#include "plugins/CommunicationBase.h"
#include "plugins/CommunicationCpp.h"
#include "plugins/CommunicationPython.h"
#include "plugins/Processing.h"
#include "plugins/ThreadName.h"
#include "settings/JsonValue.h"
#include "settings/Property.h"
#include "settings/SafeName.h"
#include "settings/Settings.h"

#include <chrono>
#include <optional>
#include <thread>

namespace
{
constexpr const char* WebIconSuffix = ".png";
constexpr const char* PythonLoadThreadName = "PythonC";
} // namespace

Communication& Communication::Instance()
{
    return ProcessWide<Communication>::Get();
}

void Communication::ResetInstance()
{
    ProcessWide<Communication>::Reset();
}

// The mode is corrected before the procedure list is read, so the list belongs to the back end
// that will really be used.
Communication::Communication()
    : io(Settings::Instance().io), cpp(&CommunicationCpp::Instance()), python(&CommunicationPython::Instance())
{
    // Without a usable Python back end a Python plug-in cannot run: fall back to C++.
    if (!IsPythonAvailable() && io.mode.Value() == ProcedureMode::Python)
        io.mode.SetUnchecked(ProcedureMode::Cpp);
    procedureLists[0] = GetProcedureList(0, io.mode.Value());
}

bool Communication::IsCppAvailable() const
{
    return cpp && cpp->IsAvailable();
}

bool Communication::IsPythonAvailable() const
{
    return python && python->IsAvailable();
}

// Takes both locks because image calls read the pointers under callLock and CheckTrigger reads
// them under triggerLock alone. Null is accepted, since the availability tests check for it. The
// replaced object is not deleted here, and a mode other than Cpp or Python changes nothing.
void Communication::SetBackEnd(int mode, CommunicationBase* backEnd)
{
    MutexLock calls(callLock);
    MutexLock trigger(triggerLock);
    if (mode == ProcedureMode::Cpp)
        cpp = backEnd;
    else if (mode == ProcedureMode::Python)
        python = backEnd;
}

// Every mode except Python yields the C++ back end, Halcon included. Callers that must do nothing
// in Halcon mode therefore test the mode themselves. The result may be null or unavailable.
CommunicationBase* Communication::GetBackEnd(int mode) const
{
    return mode == ProcedureMode::Python ? python : cpp;
}

// Replaces the loaded plug-in. Lists, choices and comment are emptied before the back end is
// asked, so nothing of the former plug-in remains when loading is impossible. The name is stored
// even then, and only the loaded flag tells whether a plug-in is behind it.
bool Communication::SetProcedure(const std::string& name)
{
    MutexLock calls(callLock);
    const int mode = io.mode.Value();
    // Must come before the lists are cleared: RecordParameterChanges later compares the new
    // parameters with this copy.
    SnapshotParametersLocked();
    initList.clear();
    preList.clear();
    postList.clear();
    initChoices.clear();
    preChoices.clear();
    postChoices.clear();
    comments[0].clear();
    procedureNames[0] = name;

    CommunicationBase* backEnd = nullptr;
    if (mode == ProcedureMode::Cpp && IsCppAvailable())
        backEnd = cpp;
    else if (mode == ProcedureMode::Python && IsPythonAvailable())
        backEnd = python;
    // Reached in Halcon mode too, as neither branch above picks a back end for it.
    if (!backEnd)
    {
        loaded = false;
        hasWebIcon[0] = false;
        return false;
    }

    {
        // Loading unloads the previous plug-in: no trigger check may run meanwhile.
        MutexLock trigger(triggerLock);
        // A Python module is imported and analysed under a thread name of its own; the
        // thread gets its own name back afterwards.
        std::optional<ScopedThreadName> pythonName;
        if (mode == ProcedureMode::Python)
            pythonName.emplace(PythonLoadThreadName);
        loaded = backEnd->SetProcedure(name, initList, preList, postList, comments[0]);
    }
    // The icon file is looked for only after a successful load, so a failed one never shows an
    // icon.
    hasWebIcon[0] = loaded && HasWebIcon(name);
    if (loaded)
        Log::Instance().AddFormatted(LogType::Message, MessageTable::Get(MsgProcedureSet), name.c_str());
    return loaded;
}

// Fills the automatic inputs before the plug-in sees the init list. The automatic outputs are
// applied afterwards even if the back end is unavailable or Init answers false; only the result
// tells the difference.
bool Communication::Init()
{
    MutexLock calls(callLock);
    ApplyAutomaticInputs(initList, CommunicationStep);
    CommunicationBase* backEnd = GetBackEnd(io.mode.Value());
    const bool ok = backEnd && backEnd->IsAvailable() && backEnd->Init(initList);
    for (const ProcessParameter& parameter : initList)
        ApplyAutomaticOutputs(parameter);
    return ok;
}

// The caller must hold callLock, because preList is read and written throughout. In a mode other
// than Cpp or Python no plug-in runs and the result is false, yet the automatic inputs and outputs
// are still handled.
bool Communication::PreLocked(cv::Mat& image, std::vector<ProcessParameter>& outputs)
{
    ApplyAutomaticInputs(preList, CommunicationStep);
    const int mode = io.mode.Value();
    bool ok = false;
    if (mode == ProcedureMode::Cpp)
        ok = IsCppAvailable() && cpp->Pre(image, preList, outputs);
    else if (mode == ProcedureMode::Python)
        ok = IsPythonAvailable() && python->Pre(image, preList, outputs);
    for (const ProcessParameter& parameter : preList)
        ApplyAutomaticOutputs(parameter);
    return ok;
}

// Counterpart of PreLocked for the post list, under the same lock rule; good is the image's result
// and is passed on unchanged.
bool Communication::PostLocked(cv::Mat& image, std::vector<ProcessParameter>& outputs, bool good)
{
    ApplyAutomaticInputs(postList, CommunicationStep);
    const int mode = io.mode.Value();
    bool ok = false;
    if (mode == ProcedureMode::Cpp)
        ok = IsCppAvailable() && cpp->Post(image, postList, outputs, good);
    else if (mode == ProcedureMode::Python)
        ok = IsPythonAvailable() && python->Post(image, postList, outputs, good);
    for (const ProcessParameter& parameter : postList)
        ApplyAutomaticOutputs(parameter);
    return ok;
}

// Does not look at the loaded flag, so the back end is asked even after a failed load. RunPre is
// the variant that answers false in that case.
bool Communication::Pre(cv::Mat& image, std::vector<ProcessParameter>& outputs)
{
    MutexLock calls(callLock);
    return PreLocked(image, outputs);
}

bool Communication::Post(cv::Mat& image, std::vector<ProcessParameter>& outputs, bool good)
{
    MutexLock calls(callLock);
    return PostLocked(image, outputs, good);
}

bool Communication::RunPre(cv::Mat& image, std::vector<ProcessParameter>& outputs)
{
    MutexLock calls(callLock);
    return loaded && PreLocked(image, outputs);
}

bool Communication::RunPost(cv::Mat& image, std::vector<ProcessParameter>& outputs, bool good)
{
    MutexLock calls(callLock);
    return loaded && PostLocked(image, outputs, good);
}

// One run with altered values, all under a single lock so that no image call sees them. The change
// function edits the live list and tells with true that the old values must return; with false, or
// without a function, whatever the run wrote stays. Any selector other than SelectPre means the
// post list.
void Communication::RunWithTemporaryValues(int which, cv::Mat& image, std::vector<ProcessParameter>& outputs, bool good,
                                           const std::function<bool(std::vector<ProcessParameter>& list)>& change,
                                           JsonValue& after)
{
    MutexLock calls(callLock);
    std::vector<ProcessParameter>& list = which == SelectPre ? preList : postList;
    const std::vector<ProcessParameter> kept = list;
    const bool restore = change && change(list);
    if (loaded)
    {
        if (which == SelectPre)
            PreLocked(image, outputs);
        else
            PostLocked(image, outputs, good);
    }
    // Taken before the restore so that it shows the values as the run left them. It is filled even
    // when no plug-in is loaded.
    after = GetParameterListJson(list, which == SelectPre ? SelectPre : SelectPost);
    if (restore && !kept.empty())
        list = kept;
}

// Takes callLock first and the step lock inside it, so code holding the step lock must not wait
// for callLock. The analysis is switched off for the lambda because the compiler cannot see that
// it runs while callLock is held.
bool Communication::PreForProcessing(cv::Mat& image)
{
    MutexLock calls(callLock);
    if (!loaded)
        return false;
    // The step's list is written under the step lock, so that no reload on another thread
    // empties it meanwhile.
    return Processing::Instance().WithFirstRunningInputs(
        [&](std::vector<ProcessParameter>& outputs) NO_THREAD_SAFETY_ANALYSIS { return PreLocked(image, outputs); });
}

bool Communication::PostForProcessing(cv::Mat& image, bool good)
{
    MutexLock calls(callLock);
    if (!loaded)
        return false;
    return Processing::Instance().WithLastRunningOutputs([&](std::vector<ProcessParameter>& outputs)
                                                             NO_THREAD_SAFETY_ANALYSIS
                                                         { return PostLocked(image, outputs, good); });
}

// Holds only triggerLock, so a long Pre or Post does not delay the check. The wait comes after the
// lock is released; otherwise a caller polling in a loop would keep SetProcedure from getting it.
// A trigger is reported at once, without the wait.
bool Communication::CheckTrigger()
{
    bool triggered = false;
    {
        MutexLock trigger(triggerLock);
        CommunicationBase* backEnd = GetBackEnd(io.mode.Value());
        triggered = backEnd && backEnd->IsAvailable() && backEnd->CheckTrigger();
    }
    // The wait is resumed when a signal cuts it short.
    if (!triggered)
        std::this_thread::sleep_for(std::chrono::nanoseconds(TriggerWaitNs));
    return triggered;
}

std::vector<std::string> Communication::GetProcedureList(int index, int mode)
{
    CommunicationBase* backEnd = GetBackEnd(mode);
    if (!backEnd || !backEnd->IsAvailable())
        return {};
    return backEnd->GetProcedureList();
}

void Communication::RefreshStrings()
{
    // The choice lists belong to the call lock like the parameter lists.
    MutexLock calls(callLock);
    if (!io.useCommunication.value)
        return;
    const int mode = io.mode.Value();
    if (mode == ProcedureMode::Halcon)
        return;
    CommunicationBase* backEnd = GetBackEnd(mode);
    if (backEnd && backEnd->IsAvailable())
        backEnd->RefreshStrings();
}

// Independent of the current mode: only the availability of the Python back end counts, and it
// receives the init list as it stands.
void Communication::ReinitPython()
{
    MutexLock calls(callLock);
    if (IsPythonAvailable())
        python->Reinit(initList);
}

int Communication::GetErrorCount() const
{
    const int mode = io.mode.Value();
    CommunicationBase* backEnd = GetBackEnd(mode);
    if (mode == ProcedureMode::Halcon || !backEnd)
        return 0;
    return backEnd->GetErrorCount();
}

std::string Communication::GetLastError() const
{
    const int mode = io.mode.Value();
    CommunicationBase* backEnd = GetBackEnd(mode);
    if (mode == ProcedureMode::Halcon || !backEnd)
        return {};
    return backEnd->GetLastError();
}

// With the procedure path "/p" and the name "Scan" the file looked for is "/p/Scan.png". The name
// test comes first, so a name with path parts never reaches the file system.
bool Communication::HasWebIcon(const std::string& name)
{
    // The name becomes part of a path: only a plain file name is looked for.
    return SafeName::IsPlainName(name) &&
           Helpers::FileExists(Settings::Instance().io.procedurePath.value + "/" + name + WebIconSuffix);
}

// Takes no lock itself, so the caller must hold callLock, as RefreshStrings does while its back
// end runs.
void Communication::SetChoices(const ParameterChoices& choices, int which)
{
    if (which == SelectInit)
        initChoices = choices;
    else if (which == SelectPre)
        preChoices = choices;
    else
        postChoices = choices;
}

const ParameterChoices& Communication::GetChoices(int which) const
{
    if (which == SelectInit)
        return initChoices;
    if (which == SelectPre)
        return preChoices;
    return postChoices;
}

// Reads the choice lists, so the caller holds callLock. From a list of types None, Int and String
// two entries remain, with the icons 1 and 3.
JsonValue Communication::GetParameterListJson(const std::vector<ProcessParameter>& list, int which) const
{
    // The processing form, without the parameters of no type, with the type's number as
    // the icon.
    std::vector<ProcessParameter> typed;
    for (const ProcessParameter& parameter : list)
        if (parameter.type == ParameterInt || parameter.type == ParameterReal || parameter.type == ParameterString)
            typed.push_back(parameter);
    JsonValue array = Processing::GetParameterListJson(typed, &GetChoices(which));
    // Indexes typed, not list: the dropped parameters would shift the numbers. This relies on one
    // array entry per parameter, in the same order.
    for (Json::ArrayIndex i = 0; i < array.size(); ++i)
        array[i]["icon"] = static_cast<int>(typed[i].type);
    return array;
}

std::vector<ProcessParameter> Communication::GetList(int which) const
{
    MutexLock calls(callLock);
    return which == SelectInit ? initList : which == SelectPre ? preList : postList;
}

// All or nothing: count, names and types must match position by position before anything is
// written. Values prepared for another plug-in are thus refused, for example two values for a list
// of three. On success whole parameters are replaced, ranges and descriptions included.
bool Communication::SetListValues(int which, const std::vector<ProcessParameter>& values)
{
    MutexLock calls(callLock);
    std::vector<ProcessParameter>& list = which == SelectInit ? initList : which == SelectPre ? preList : postList;
    if (list.size() != values.size())
        return false;
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].name != values[i].name || list[i].type != values[i].type)
            return false;
    list = values;
    return true;
}

JsonValue Communication::GetParametersJson(int which) const
{
    MutexLock calls(callLock);
    if (which == SelectInit)
        return GetParameterListJson(initList, which);
    if (which == SelectPre)
        return GetParameterListJson(preList, which);
    return GetParameterListJson(postList, which);
}

// Describes a plug-in for the given mode, which need not be the current one. The parameter lists
// are local, so those of the loaded plug-in stay untouched, but the choice lists are the shared
// ones and are emptied first. An empty name or a failed query gives the same keys with empty
// values and "valid" false.
std::string Communication::GetProcedureInfoJson(const std::string& name, int mode)
{
    MutexLock calls(callLock);
    initChoices.clear();
    preChoices.clear();
    postChoices.clear();
    std::vector<ProcessParameter> inits;
    std::vector<ProcessParameter> pres;
    std::vector<ProcessParameter> posts;
    std::string comment;
    bool valid = false;
    CommunicationBase* backEnd = GetBackEnd(mode);
    if (!name.empty() && backEnd && backEnd->IsAvailable())
    {
        // A Python back end makes the described module its current one.
        MutexLock trigger(triggerLock);
        valid = backEnd->GetInfo(name, inits, pres, posts, comment);
    }
    JsonValue info;
    if (valid)
    {
        info["init"] = GetParameterListJson(inits, SelectInit);
        info["pre"] = GetParameterListJson(pres, SelectPre);
        info["post"] = GetParameterListJson(posts, SelectPost);
        info["comment"] = comment;
        info["valid"] = true;
        info["hasWebIcon"] = HasWebIcon(name);
    }
    else
    {
        info["init"] = Json::Value(Json::arrayValue);
        info["pre"] = Json::Value(Json::arrayValue);
        info["post"] = Json::Value(Json::arrayValue);
        info["comment"] = "";
        info["valid"] = false;
        info["hasWebIcon"] = false;
    }
    return info.ToString();
}

void Communication::SnapshotParameters()
{
    MutexLock calls(callLock);
    SnapshotParametersLocked();
}

void Communication::SnapshotParametersLocked()
{
    previousInitList = initList;
    previousPreList = preList;
    previousPostList = postList;
}

// Copies both sets under one lock so that they belong together, then compares them unlocked. What
// RecordChanges leaves in the previous lists becomes the base of the next comparison.
void Communication::RecordParameterChanges()
{
    std::vector<ProcessParameter> previous[3];
    std::vector<ProcessParameter> current[3];
    {
        MutexLock calls(callLock);
        previous[0] = previousInitList;
        previous[1] = previousPreList;
        previous[2] = previousPostList;
        current[0] = initList;
        current[1] = preList;
        current[2] = postList;
    }
    // The change history takes the settings object's lock: recorded without the call lock.
    RecordChanges(SettingGroup::Io, "inits.", previous[0], current[0]);
    RecordChanges(SettingGroup::Io, "pres.", previous[1], current[1]);
    RecordChanges(SettingGroup::Io, "posts.", previous[2], current[2]);
    MutexLock calls(callLock);
    previousInitList = std::move(previous[0]);
    previousPreList = std::move(previous[1]);
    previousPostList = std::move(previous[2]);
}

bool Communication::CheckRtccScript(const std::string& fileName, std::string& comment)
{
    return IsPythonAvailable() && python->CheckRtccScript(fileName, comment);
}

// Call it before the setting takes the new name, because the comparison is with the stored one. A
// different name clears the initialised mark.
void Communication::CheckRtccFileChanged(const std::string& fileName)
{
    if (fileName == io.rtccFile.value)
        return;
    if (python)
        python->ClearRtccInitialised();
}

bool Communication::IsRtccInitialised() const
{
    return python && python->IsRtccInitialised();
}

void Communication::ReloadRtcc()
{
    // A script imported again has its Init forced (it runs when it has not yet run).
    if (IsPythonAvailable() && python->ReloadRtcc())
        InitRtcc(true);
}

// An unforced call does nothing until rtccInitPending is set, which a forced call does even while
// Python is unavailable. While it is set, unforced calls reach the back end too, with force false.
void Communication::InitRtcc(bool force)
{
    if (force)
        rtccInitPending = true;
    else if (!rtccInitPending)
        return;
    if (IsPythonAvailable())
        python->InitRtcc(force);
}

// The counter rises before the availability test, so it counts requests and not script runs.
void Communication::RtccConfigGrabber()
{
    ++rtccConfigGrabberCount;
    if (IsPythonAvailable())
        python->RtccConfigGrabber();
}

void Communication::RtccFinalizeGrabber()
{
    ++rtccFinalizeGrabberCount;
    if (IsPythonAvailable())
        python->RtccFinalizeGrabber();
}

// timeStamp is in nanoseconds since the epoch: 1500000000 becomes 1.5 seconds after it. The cast
// adapts it to the tick of the system clock, and cameraTimeStamp is kept unconverted.
void Communication::SetCurrentImage(uint32_t number, int64_t timeStamp, uint64_t cameraTimeStamp)
{
    imageNumber = number;
    imageTime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(timeStamp)));
    imageTimestamp = cameraTimeStamp;
}
