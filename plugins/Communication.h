#pragma once

#include "core/Mutex.h"
#include "plugin-api/ProcessParameter.h"
#include "plugins/PlugInBase.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CommunicationBase;
class JsonValue;
class SettingsIo;

namespace cv
{
class Mat;
}

template <typename> class ProcessWide;

// The communication manager: the one plug-in called around every processed image, with
// its init, pre and post parameter lists and their choice tables, and the RTCC script
// calls. One object per process; it reads its mode ("Mode" of the I/O settings: 1 C++
// library, 3 Python module, anything else none) again at every call. The back ends are
// CommunicationCpp and CommunicationPython; SetBackEnd binds others (tests).
//
// callLock serialises everything that loads, initialises, describes or runs the plug-in:
// SetProcedure, Init, Pre, Post and their routes, the camera's PreForProcessing and
// PostForProcessing, GetProcedureInfoJson and ReinitPython, so that a page loading a new
// plug-in never meets the camera's process thread inside the old one. triggerLock is held
// by the grabber's CheckTrigger around the trigger call and by every load or describe
// (which may unload): the trigger poll runs beside Pre and Post, but never while, or
// after, its library is closed. The 5 ms wait of an empty poll is made outside the lock.
//
// callLock also guards the parameter lists and choice tables: the back ends and the
// plug-in work on them under it; other threads read copies (GetList, the JSON forms) and
// write values back with SetListValues.
//
// Lock order: callLock, then triggerLock, then Processing::stepLock (Pre and Post write
// into the steps' lists), then PythonSupport::pythonMutex and the interpreter lock, then
// whatever the plug-in and the reserved parameters reach (the back end's error record,
// the I/O box, the log, and the settings object's lock when a plug-in calls a recording
// camera setter). Nobody waits for callLock while holding the settings object's lock: a
// settings load takes what it needs under one lock and acts under the other (see
// Settings::PeerCall), and the change history is written after callLock is released.
class Communication : public PlugInBase
{
  public:
    // The choice tables and lists by their selector: 0 init, 1 pre, anything else post.
    static constexpr int SelectInit = 0;
    static constexpr int SelectPre = 1;
    static constexpr int SelectPost = 2;
    // How long an empty trigger poll waits, so that the grabber's loop does not spin.
    static constexpr int64_t TriggerWaitNs = 5000000;

    static Communication& Instance();
    // Destroys the object; the next Instance() makes a fresh one (see core/ProcessWide.h).
    static void ResetInstance();

    Communication(const Communication&) = delete;
    Communication& operator=(const Communication&) = delete;

    bool IsCppAvailable() const;
    bool IsPythonAvailable() const;

    // Binds the back end of a plug-in kind (1 C++, 3 Python); null unbinds it. Not owned.
    void SetBackEnd(int mode, CommunicationBase* backEnd) EXCLUDES(callLock, triggerLock);

    // Keeps the current values aside, clears the lists and choice tables, stores the name
    // and loads the plug-in through the back end of the I/O mode. False for any other
    // mode, a missing back end or a failed load.
    bool SetProcedure(const std::string& name) EXCLUDES(callLock, triggerLock);

    // The reserved inputs of the init list, the plug-in's Init with it (false when the
    // back end is unavailable), then the reserved outputs of the init list.
    bool Init() EXCLUDES(callLock);

    // The plug-in's Pre and Post with the pre or post list and an out list, framed by the
    // reserved inputs and outputs of the pre or post list. False in a mode without plug-in.
    bool Pre(cv::Mat& image, std::vector<ProcessParameter>& outputs) EXCLUDES(callLock);
    bool Post(cv::Mat& image, std::vector<ProcessParameter>& outputs, bool good) EXCLUDES(callLock);
    // The same for the pages' runs on a stored image: false while nothing is loaded.
    bool RunPre(cv::Mat& image, std::vector<ProcessParameter>& outputs) EXCLUDES(callLock);
    bool RunPost(cv::Mat& image, std::vector<ProcessParameter>& outputs, bool good) EXCLUDES(callLock);
    // A page's one-off run with values that last for that run only, all under callLock so
    // that the camera's Pre and Post never see the changed list: `change` edits the pre
    // list (SelectPre) or the post list (any other selector) and answers whether the list
    // is to be put back; the plug-in runs when one is loaded (its result is not used);
    // `after` receives the list's JSON form as the run left it; then the list is put back
    // as it was before the change when asked and that copy holds a parameter.
    void RunWithTemporaryValues(int which, cv::Mat& image, std::vector<ProcessParameter>& outputs, bool good,
                                const std::function<bool(std::vector<ProcessParameter>& list)>& change,
                                JsonValue& after) EXCLUDES(callLock);

    // Pre into the input list of the first enabled processing step (tried 0, 1, 2), or
    // into a list that is thrown away when none is enabled. False while nothing is loaded;
    // the result gates the processing steps.
    bool PreForProcessing(cv::Mat& image) EXCLUDES(callLock);
    // Post with the output list of the last enabled step (tried 2, 1, 0).
    bool PostForProcessing(cv::Mat& image, bool good) EXCLUDES(callLock);

    // Polls the plug-in's trigger check; without a trigger it waits 5 ms and answers
    // false, so that the grabber's loop does not spin.
    bool CheckTrigger() EXCLUDES(triggerLock);

    // The back end of the mode (3 Python, else C++) lists its plug-ins.
    std::vector<std::string> GetProcedureList(int index, int mode) override;

    // Re-reads the loaded plug-in's choice tables (only while communication is used).
    void RefreshStrings() EXCLUDES(callLock);
    // Runs a Python module's Init again with the init list.
    void ReinitPython() EXCLUDES(callLock);

    // The errors the plug-in of the mode reported since its Init, and the last one.
    int GetErrorCount() const;
    std::string GetLastError() const;

    // The communication folder holds "<name>.png".
    static bool HasWebIcon(const std::string& name);

    // Replaces the choice table of the selector with a copy.
    void SetChoices(const ParameterChoices& choices, int which);
    const ParameterChoices& GetChoices(int which) const;

    // The JSON forms of the pages: a list (only Int, Real and String parameters, with
    // "icon" and, for a String with choices, "items"), one of the manager's lists, and
    // the description of a plug-in that is not necessarily the loaded one.
    JsonValue GetParameterListJson(const std::vector<ProcessParameter>& list, int which) const;
    JsonValue GetParametersJson(int which) const EXCLUDES(callLock);
    // A copy of the init (SelectInit), pre (SelectPre) or post list, taken under the call
    // lock; SetListValues takes the values back when the list still holds the same
    // parameters (names and types in order), else it changes nothing and answers false.
    std::vector<ProcessParameter> GetList(int which) const EXCLUDES(callLock);
    bool SetListValues(int which, const std::vector<ProcessParameter>& values) EXCLUDES(callLock);
    std::string GetProcedureInfoJson(const std::string& name, int mode) EXCLUDES(callLock, triggerLock);

    // The previous lists take the current values; the differences since are recorded in
    // the change history as "inits.", "pres." and "posts.".
    void SnapshotParameters() EXCLUDES(callLock);
    void RecordParameterChanges() EXCLUDES(callLock);

    // The RTCC script, run by the Python back end: an import to check a script, the
    // script's reload and Init, and its grabber functions.
    bool CheckRtccScript(const std::string& fileName, std::string& comment);
    // A name other than the configured RTCC file means the script's Init must run again.
    void CheckRtccFileChanged(const std::string& fileName);
    void ReloadRtcc();
    // A forced call marks an RTCC Init as pending; once pending, the script's Init runs
    // (when not yet initialised, RTCC is on and the I/O box is present).
    void InitRtcc(bool force);
    // The script's ConfigGrabber and FinalizeGrabber, called by the camera around the
    // start of grabbing when the I/O settings ask for them.
    void RtccConfigGrabber();
    void RtccFinalizeGrabber();

    // The image being processed (number, wall-clock stamp in nanoseconds, camera stamp in
    // microseconds), published by the camera's process thread before Pre and Post.
    void SetCurrentImage(uint32_t number, int64_t timeStamp, uint64_t cameraTimeStamp);
    uint32_t GetImageNumber() const { return imageNumber; }
    uint64_t GetCameraTime() const { return imageTimestamp; }

    // How often the script's grabber functions ran (for diagnostics).
    int GetRtccConfigGrabberCount() const { return rtccConfigGrabberCount; }
    int GetRtccFinalizeGrabberCount() const { return rtccFinalizeGrabberCount; }

    bool IsLoaded() const { return loaded; }
    bool HasLoadedWebIcon() const { return hasWebIcon[0]; }
    const std::string& GetComment() const { return comments[0]; }
    // The script's Init ran successfully (the Python back end's record).
    bool IsRtccInitialised() const;
    static bool IsRtccInitPending() { return Instance().rtccInitPending; }
    const std::string& GetProcedureName() const { return procedureNames[0]; }

    std::vector<ProcessParameter> initList;
    std::vector<ProcessParameter> preList;
    std::vector<ProcessParameter> postList;

    std::vector<ProcessParameter> previousInitList;
    std::vector<ProcessParameter> previousPreList;
    std::vector<ProcessParameter> previousPostList;

  private:
    template <typename> friend class ProcessWide;

    Communication();

    // The back end for a mode: 3 Python, anything else C++.
    CommunicationBase* GetBackEnd(int mode) const;
    void SnapshotParametersLocked() REQUIRES(callLock);
    bool PreLocked(cv::Mat& image, std::vector<ProcessParameter>& outputs) REQUIRES(callLock);
    bool PostLocked(cv::Mat& image, std::vector<ProcessParameter>& outputs, bool good) REQUIRES(callLock);

    mutable Mutex callLock ACQUIRED_BEFORE(triggerLock);
    mutable Mutex triggerLock;

    SettingsIo& io;
    CommunicationBase* cpp = nullptr;
    CommunicationBase* python = nullptr;

    ParameterChoices initChoices;
    ParameterChoices preChoices;
    ParameterChoices postChoices;

    int rtccConfigGrabberCount = 0;
    int rtccFinalizeGrabberCount = 0;
    // Set by the first forced RTCC Init and never cleared.
    bool rtccInitPending = false;
};
