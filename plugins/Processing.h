#pragma once

#include "plugins/ProcessParameter.h"

#include <string>
#include <vector>

class ProcessingBase;

// The processing manager: the three processing steps with their parameter lists and the
// back ends that load and run their procedures. One object per process.
//
// No lock of its own: configuration calls are serialised by the callers together with the
// settings (see Settings), and the image path only reads the lists.
class Processing
{
  public:
    static constexpr int StepCount = 3;

    static Processing& Instance();

    Processing(const Processing&) = delete;
    Processing& operator=(const Processing&) = delete;

    bool IsCppAvailable() const;
    bool IsHalconAvailable() const;
    bool IsPythonAvailable() const;

    // Binds the back end of a plug-in kind (1 C++, 2 HALCON, 3 Python); null unbinds it.
    // The back end is not owned and must outlive its use here.
    void SetBackEnd(int mode, ProcessingBase* backEnd);

    // Sets the step's procedure: keeps the current init and input values aside, clears
    // the step's lists and stores the name. An inactive step is not loaded unless forced;
    // otherwise the procedure is loaded through the back end of the step's mode, and a
    // failure switches the step off.
    bool SetProcedure(int step, const std::string& name, bool force);

    // Loads the step's procedure when its lists are empty, then runs its Init.
    bool InitStep(int step);

    // Hands the debug-server switch to the HALCON back end of every initialised HALCON step.
    void SetHalconDebugServer(bool on);

    bool IsStepInitialised(int step) const { return ValidStep(step) && initialised[step]; }
    bool IsLoaded() const { return loaded; }
    const std::string& GetProcedureName(int step) const { return procedureNames[ValidStep(step) ? step : 0]; }

    // The steps' parameter lists, in the plug-ins' declaration order.
    std::vector<ProcessParameter> initLists[StepCount];
    std::vector<ProcessParameter> inputLists[StepCount];
    std::vector<ProcessParameter> outputLists[StepCount];

    // Copies of the init and input values taken before the last procedure change.
    std::vector<ProcessParameter> previousInits;
    std::vector<ProcessParameter> previousInputs;

  private:
    Processing();

    static bool ValidStep(int step) { return step >= 0 && step < StepCount; }
    ProcessingBase* GetBackEnd(int mode) const;

    ProcessingBase* cpp = nullptr;
    ProcessingBase* halcon = nullptr;
    ProcessingBase* python = nullptr;

    bool initialised[StepCount] = {false, false, false};
    std::string procedureNames[StepCount];
    std::string comments[StepCount];
    bool loaded = false;
    bool halconDebugServer = false;
};
