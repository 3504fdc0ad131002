#pragma once

#include "plugins/ProcessingBase.h"

#include <string>
#include <vector>

template <typename> class ProcessWide;

// The back end of HALCON procedures. HALCON is not part of this system: the back end
// reports itself unavailable with version "0.0.0.0", loads, describes and runs nothing,
// and answers the HALCON queries of the setup and information pages with empty values.
// One object per process.
class ProcessingHalcon : public ProcessingBase
{
  public:
    static constexpr const char* StubVersion = "0.0.0.0";

    static ProcessingHalcon& Instance();
    static void ResetInstance();

    bool Init(int step, std::vector<ProcessParameter>& initList) override { return false; }
    bool Process(int step, cv::Mat& image, std::vector<ProcessParameter>& inputList,
                 std::vector<ProcessParameter>& outputList) override
    {
        return false;
    }
    bool SetProcedure(int step, const std::string& name, std::vector<ProcessParameter>& initList,
                      std::vector<ProcessParameter>& inputList, std::vector<ProcessParameter>& outputList,
                      std::string& comment) override
    {
        return false;
    }

    // A step of this kind is never ready to run.
    bool IsStepReady(int step) const { return false; }
    void SetDebugServer(bool on) {}
    // The procedure choice of a HALCON step: one empty name.
    std::vector<std::string> GetProcedureNames() const { return {std::string()}; }
    std::vector<std::string> GetModuleNames() const { return {}; }
    bool IsRectificationAvailable() const { return false; }

  private:
    template <typename> friend class ProcessWide;
    ProcessingHalcon() { version = StubVersion; }
};
