#pragma once

#include "plugins/include/ProcessParameter.h"

#include <string>
#include <vector>

namespace cv
{
class Mat;
}

// One kind of communication plug-in (C++ library or Python module) as the communication
// manager uses it. An unavailable back end is never asked to load or run anything.
class CommunicationBase
{
  public:
    virtual ~CommunicationBase() = default;

    // Initialises the loaded plug-in with its init list.
    virtual bool Init(std::vector<ProcessParameter>& initList) = 0;

    // Loads the named plug-in; the lists receive its declared parameters with their
    // defaults and the comment its description.
    virtual bool SetProcedure(const std::string& name, std::vector<ProcessParameter>& initList,
                              std::vector<ProcessParameter>& preList, std::vector<ProcessParameter>& postList,
                              std::string& comment) = 0;

    // The plug-in's trigger check in software-trigger mode; true asks for one image. A
    // plug-in without one never triggers.
    virtual bool CheckTrigger() { return false; }

    // The step before the processing steps: runs with the pre list and writes its
    // outputs into `outputs` (the first active step's input list); the result gates the
    // processing steps. A plug-in without one lets every image through.
    virtual bool Pre(cv::Mat& image, std::vector<ProcessParameter>& preList, std::vector<ProcessParameter>* outputs)
    {
        return true;
    }

    // The step after the processing steps with the last active step's outputs and the
    // image's result.
    virtual void Post(cv::Mat& image, std::vector<ProcessParameter>& postList,
                      const std::vector<ProcessParameter>* results, bool good)
    {
    }

    // The names of the plug-ins this back end offers; none by default.
    virtual std::vector<std::string> GetProcedureList() { return {}; }

    bool IsAvailable() const { return available; }

  protected:
    bool available = false;
};
