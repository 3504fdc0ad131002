#pragma once

#include "plugins/ProcessParameter.h"

#include <string>
#include <vector>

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

    bool IsAvailable() const { return available; }

  protected:
    bool available = false;
};
