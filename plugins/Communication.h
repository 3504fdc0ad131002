#pragma once

#include "plugins/PlugInBase.h"
#include "plugins/include/ProcessParameter.h"

#include <cstdint>
#include <string>
#include <vector>

class CommunicationBase;
class SettingsIo;

namespace cv
{
class Mat;
}

template <typename> class ProcessWide;

// The communication manager: the one plug-in called around every processed image, with
// its init, pre and post parameter lists, and the RTCC script calls. One object per
// process; it reads its mode, RTCC switch and RTCC file from the I/O settings at each use.
//
// No lock of its own: configuration calls are serialised by the callers together with the
// settings (see Settings).
//
// Partial: only the members the camera's pipeline and the settings need; completed by the plug-in host.
class Communication : public PlugInBase
{
  public:
    static Communication& Instance();
    // Destroys the object; the next Instance() makes a fresh one (see core/ProcessWide.h).
    static void ResetInstance();

    Communication(const Communication&) = delete;
    Communication& operator=(const Communication&) = delete;

    bool IsCppAvailable() const;
    bool IsPythonAvailable() const;

    // Binds the back end of a plug-in kind (1 C++, 3 Python); null unbinds it. Not owned.
    void SetBackEnd(int mode, CommunicationBase* backEnd);

    // Keeps the current values aside, clears the lists, stores the name and loads the
    // plug-in through the back end of the I/O mode. False for any other mode, a missing
    // back end or a failed load.
    bool SetProcedure(const std::string& name);

    // Runs the plug-in's Init with the init list; false when the back end is unavailable.
    bool Init();

    // A name other than the configured RTCC file means the script's Init must run again.
    void CheckRtccFileChanged(const std::string& fileName);

    // A forced call marks an RTCC Init as pending; once pending, the script's Init runs
    // (when not yet initialised, RTCC is on and the I/O box is present).
    void InitRtcc(bool force);

    // The script's ConfigGrabber and FinalizeGrabber, called by the camera around the
    // start of grabbing when the I/O settings ask for them.
    void RtccConfigGrabber();
    void RtccFinalizeGrabber();

    // Polls the plug-in's trigger check; without a trigger it sleeps 5 ms and answers
    // false, so that the grabber's loop does not spin.
    bool CheckTrigger();

    // The image being processed (number, wall-clock stamp in nanoseconds, camera stamp in
    // microseconds), published by the camera's process thread before Pre and Post.
    void SetCurrentImage(uint32_t number, int64_t timeStamp, uint64_t cameraTimeStamp);
    uint32_t GetImageNumber() const { return imageNumber; }
    uint64_t GetCameraTime() const { return imageTimestamp; }

    // The plug-in's Pre step for the image, after the reserved inputs of the pre list were
    // filled in; its outputs go into the input list of the first active processing step;
    // the result gates the processing steps. True without a loaded plug-in.
    bool PreForProcessing(cv::Mat& image);
    // The plug-in's Post step with the output list of the last active processing step,
    // after the reserved inputs of the post list were filled in.
    void PostForProcessing(cv::Mat& image, bool good);

    // How often the script's grabber functions ran (for diagnostics).
    int GetRtccConfigGrabberCount() const { return rtccConfigGrabberCount; }
    int GetRtccFinalizeGrabberCount() const { return rtccFinalizeGrabberCount; }

    // The back end of the mode (3 Python, else C++) lists its plug-ins.
    std::vector<std::string> GetProcedureList(int index, int mode) override;

    // The last error a plug-in reported and how many since its Init.
    const std::string& GetLastError() const { return lastError; }
    int GetErrorCount() const { return errorCount; }

    bool IsLoaded() const { return loaded; }
    bool IsRtccInitialised() const { return rtccInitialised; }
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

    CommunicationBase* GetBackEnd() const;
    bool IsIoBoxUsable() const;

    SettingsIo& io;
    CommunicationBase* cpp = nullptr;
    CommunicationBase* python = nullptr;

    bool rtccInitialised = false;
    std::string lastError;
    int errorCount = 0;
    int rtccConfigGrabberCount = 0;
    int rtccFinalizeGrabberCount = 0;
    // Set by the first forced RTCC Init and never cleared.
    bool rtccInitPending = false;
};
