#pragma once

#include "plugins/ProcessParameter.h"

#include <string>
#include <vector>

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

    bool IsAvailable() const { return available; }

  protected:
    bool available = false;
};
