#pragma once

#include "plugins/include/ProcessParameter.h"

#include <string>
#include <vector>

namespace cv
{
class Mat;
}

// One kind of processing procedure (C++ library, HALCON procedure, Python module) as the
// processing manager uses it. A back end that cannot be used on this system reports
// itself unavailable and is never asked to load or run anything.
class ProcessingBase
{
  public:
    virtual ~ProcessingBase() = default;

    // Initialises the step's loaded procedure with its init list.
    virtual bool Init(int step, std::vector<ProcessParameter>& initList) = 0;

    // Loads the named procedure for the step; the three lists receive its declared
    // parameters with their defaults and the comment its description.
    virtual bool SetProcedure(int step, const std::string& name, std::vector<ProcessParameter>& initList,
                              std::vector<ProcessParameter>& inputList, std::vector<ProcessParameter>& outputList,
                              std::string& comment) = 0;

    // Runs the step's procedure on the image with its input list, filling its output
    // list; true for a good result. A back end that cannot run images answers good.
    virtual bool Process(int step, cv::Mat& image, std::vector<ProcessParameter>& inputList,
                         std::vector<ProcessParameter>& outputList)
    {
        return true;
    }

    // The names of the procedures this back end offers for the step; none by default.
    virtual std::vector<std::string> GetProcedureList(int step) { return {}; }

    bool IsAvailable() const { return available; }

  protected:
    bool available = false;
};
