#pragma once

#include "plugin-api/ProcessParameter.h"

#include <string>
#include <vector>

namespace cv
{
class Mat;
}

// One kind of communication plug-in (C++ library or Python module) as the communication
// manager uses it. An unavailable back end is never asked to load or run anything.
//
// A back end takes no lock of its own for its plug-in: the manager serialises loading,
// Init, Pre and Post (see Communication), and only the trigger check may run beside Pre
// and Post.
class CommunicationBase
{
  public:
    virtual ~CommunicationBase() = default;

    // Initialises the loaded plug-in with its init list; resets the error count.
    virtual bool Init(std::vector<ProcessParameter>& initList) = 0;

    // The step before the processing steps: runs with the pre list and writes into
    // `outputs` (the first enabled step's input list); the result gates the processing
    // steps. A plug-in without one lets every image through.
    virtual bool Pre(cv::Mat& image, std::vector<ProcessParameter>& preList, std::vector<ProcessParameter>& outputs)
    {
        return true;
    }

    // The step after the processing steps with the last enabled step's outputs and the
    // image's result.
    virtual bool Post(cv::Mat& image, std::vector<ProcessParameter>& postList, std::vector<ProcessParameter>& outputs,
                      bool good)
    {
        return true;
    }

    // Reads a plug-in's declared parameters and comment into the lists, without changing
    // what is loaded (the C++ back end); false when it cannot be described.
    virtual bool GetInfo(const std::string& name, std::vector<ProcessParameter>& initList,
                         std::vector<ProcessParameter>& preList, std::vector<ProcessParameter>& postList,
                         std::string& comment)
    {
        return false;
    }

    // The names of the plug-ins this back end offers; none by default.
    virtual std::vector<std::string> GetProcedureList() { return {}; }

    // The plug-in's trigger check in software-trigger mode; true asks for one image. A
    // plug-in without one never triggers.
    virtual bool CheckTrigger() { return false; }

    // Reads the loaded plug-in's choice lists into the manager again.
    virtual void RefreshStrings() {}

    // Loads the named plug-in; the lists receive its declared parameters with their
    // defaults and the comment its description.
    virtual bool SetProcedure(const std::string& name, std::vector<ProcessParameter>& initList,
                              std::vector<ProcessParameter>& preList, std::vector<ProcessParameter>& postList,
                              std::string& comment) = 0;

    // Errors the plug-in reported since its last Init, and the last one's text.
    virtual int GetErrorCount() const { return 0; }
    virtual std::string GetLastError() const { return {}; }

    // The RTCC script and the re-initialisation of a module run only in the Python back
    // end; the others do nothing. ReloadRtcc is true when the script was due for an import
    // (RTCC on, I/O box usable), after which the caller forces the script's Init.
    virtual void Reinit(std::vector<ProcessParameter>& initList) {}
    virtual bool CheckRtccScript(const std::string& fileName, std::string& comment) { return false; }
    virtual void ClearRtccInitialised() {}
    virtual bool IsRtccInitialised() const { return false; }
    virtual bool ReloadRtcc() { return false; }
    virtual void InitRtcc(bool force) {}
    virtual void RtccConfigGrabber() {}
    virtual void RtccFinalizeGrabber() {}

    bool IsAvailable() const { return available; }
    bool IsInitialised() const { return initialised; }

  protected:
    bool available = false;
    // The loaded plug-in's Init has run.
    bool initialised = false;
};
