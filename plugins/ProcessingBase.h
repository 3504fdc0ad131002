#pragma once

#include "plugin-api/ProcessParameter.h"

#include <string>
#include <vector>

namespace cv
{
class Mat;
}

// One kind of processing procedure (C++ library, HALCON procedure, Python module) as the
// processing manager uses it. A back end that cannot be used on this system reports
// itself unavailable and is never asked to load or run anything.
//
// The manager calls every operation under its own step lock (see Processing), so a back
// end needs no lock for its steps. The error count and the last error are read by status
// queries on other threads, without that lock. They belong to the back end, not to a
// step: two steps of the same kind share them.
class ProcessingBase
{
  public:
    virtual ~ProcessingBase() = default;

    // Initialises the step's loaded procedure with its init list.
    virtual bool Init(int step, std::vector<ProcessParameter>& initList) = 0;

    // Runs the step's procedure on the image with the manager's input and output lists of
    // the step; true for a good result. A back end that cannot run images answers good.
    virtual bool Process(int step, cv::Mat& image, std::vector<ProcessParameter>& inputList,
                         std::vector<ProcessParameter>& outputList)
    {
        return true;
    }

    // Ends the step's procedure and unloads it.
    virtual void CleanUp(int step) {}

    // Describes the named procedure without disturbing the step's loaded one: fills the
    // three lists, the comment and the step's choice tables. False when it cannot.
    virtual bool GetInfo(int step, const std::string& name, std::vector<ProcessParameter>& initList,
                         std::vector<ProcessParameter>& inputList, std::vector<ProcessParameter>& outputList,
                         std::string& comment)
    {
        return false;
    }

    // The names of the procedures this back end offers for the step; none by default.
    virtual std::vector<std::string> GetProcedureList(int step) { return {}; }

    // Reads the step's choice tables again from its loaded procedure.
    virtual void RefreshStrings(int step) {}

    // The step's procedure completed its Init and has not been cleaned up since.
    virtual bool IsStepInitialised(int step) const { return false; }

    // Loads the named procedure for the step; the three lists receive its declared
    // parameters with their defaults and the comment its description.
    virtual bool SetProcedure(int step, const std::string& name, std::vector<ProcessParameter>& initList,
                              std::vector<ProcessParameter>& inputList, std::vector<ProcessParameter>& outputList,
                              std::string& comment) = 0;

    bool IsAvailable() const { return available; }
    const std::string& GetVersion() const { return version; }

    // Errors its procedures reported, and the text of the last one; none by default.
    virtual int GetErrorCount() const { return 0; }
    virtual std::string GetLastError() const { return std::string(); }

  protected:
    // Set once by the derived constructor.
    bool available = false;
    std::string version;
};
