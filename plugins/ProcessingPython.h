#pragma once

#include "plugins/PlugInBase.h"
#include "plugins/PlugInErrors.h"
#include "plugins/ProcessingBase.h"
#include "plugins/PythonSupport.h"

#include <string>
#include <vector>

template <typename> class ProcessWide;

// The back end of Python processing modules: "<name>.py" in the procedure folder of
// step 0, one module per step (entry i of PythonSupport is step i). A module declares its
// parameters either by the signatures of Init and Process or by a GetInfo() that returns
// PluginParameter lists.
//
// Module names are plain identifiers (no "."), and an imported module must come from the
// procedure folder: a name that Python finds elsewhere first (a standard library module
// such as "json") is refused. Describing a module (GetInfo) never disturbs a loaded one:
// it is analysed apart and released, and a module that a step runs is described from the
// lists stored when it was loaded.
//
// Every module call holds PythonSupport::pythonMutex and then the interpreter lock; the
// choice refresh holds the interpreter lock alone. The processing manager calls in under
// its step lock, which comes first. One object per process; the interpreter is started by
// the first module this back end loads or describes.
class ProcessingPython : public ProcessingBase, public PythonSupport
{
  public:
    static ProcessingPython& Instance();
    static void ResetInstance();

    ~ProcessingPython() override;
    ProcessingPython(const ProcessingPython&) = delete;
    ProcessingPython& operator=(const ProcessingPython&) = delete;

    bool Init(int step, std::vector<ProcessParameter>& initList) override;
    bool Process(int step, cv::Mat& image, std::vector<ProcessParameter>& inputList,
                 std::vector<ProcessParameter>& outputList) override;
    void CleanUp(int step) override;
    bool GetInfo(int step, const std::string& name, std::vector<ProcessParameter>& initList,
                 std::vector<ProcessParameter>& inputList, std::vector<ProcessParameter>& outputList,
                 std::string& comment) override;
    std::vector<std::string> GetProcedureList(int step) override;
    void RefreshStrings(int step) override;
    bool SetProcedure(int step, const std::string& name, std::vector<ProcessParameter>& initList,
                      std::vector<ProcessParameter>& inputList, std::vector<ProcessParameter>& outputList,
                      std::string& comment) override;
    bool IsStepInitialised(int step) const override;
    int GetErrorCount() const override { return errors.GetCount(); }
    std::string GetLastError() const override { return errors.GetLast(); }

    // Good when an Int output named "Result" or "result" is above 0 (the last one
    // decides); the other Int outputs go to the automatic outputs.
    static bool EvaluateResult(const std::vector<ProcessParameter>& outputList);
    // The folder a step lists its modules from and imports them from: the step's own
    // procedure folder. Only the folder of step 0 is on the interpreter's search path, so
    // another step finds its modules when its folder is that one (or on the path anyway).
    static std::string GetProcedureFolder(int step = 0);

    // Every step switched on in its settings, of the Python kind and not initialised, whose
    // module was loaded once (its Init is known), loads its module again and runs its Init
    // with its init list. The processing manager calls it under its step lock.
    void InitSteps(std::vector<ProcessParameter> (&initLists)[PlugInBase::StepCount]);

  private:
    template <typename> friend class ProcessWide;
    ProcessingPython();

    // What the analysis of a module found; every reference owned.
    struct Analysis
    {
        Analysis() = default;
        ~Analysis();
        Analysis(const Analysis&) = delete;
        Analysis& operator=(const Analysis&) = delete;
        void Release();

        PyObject* module = nullptr;
        PyObject* initFunction = nullptr;
        PyObject* processFunction = nullptr;
        PyObject* cleanUpFunction = nullptr;
        bool pluginParameterStyle = false;
        ArgumentVector initArguments;
        ArgumentVector processInputs;
        ArgumentVector processOutputs;
        std::vector<ProcessParameter> initList;
        std::vector<ProcessParameter> inputList;
        std::vector<ProcessParameter> outputList;
        std::string comment;
    };

    struct StepState
    {
        PyObject* processFunction = nullptr;
        ArgumentVector initArguments;
        ArgumentVector processInputs;
        ArgumentVector processOutputs;
        // The lists the module declared when it was loaded, for describing it again.
        std::vector<ProcessParameter> initList;
        std::vector<ProcessParameter> inputList;
        std::vector<ProcessParameter> outputList;
        std::string comment;
        bool initialised = false;
    };

    static bool ValidStep(int step) { return step >= 0 && step < PlugInBase::StepCount; }
    // Imports (freshly) and analyses the module; false after a logged failure. Expects
    // the interpreter lock.
    bool Analyse(int step, const std::string& name, Analysis& analysis);
    // Calls the step's CleanUp when it was initialised and empties the step. Expects the
    // interpreter lock.
    void CleanUpStep(int step);
    // Step `to` runs the module of step `from`: the same module and functions, copies of
    // its arguments and lists, not initialised. Expects the interpreter lock.
    void ShareStep(int from, int to);
    // Another step runs the step's module.
    bool IsShared(int step) const;
    void SetInitParameter(int step, const ProcessParameter& parameter);
    void SetInputParameter(int step, const ProcessParameter& parameter);
    bool SetInputImage(int step, const cv::Mat& image);
    // Takes the returned value into the step's outputs.
    void TakeOutputs(int step, PyObject* value);
    void CheckModuleErrors(int step, const std::string& functionName);
    void ReadChoices(int step, PyObject* module, const std::string& moduleName, const std::string& functionName,
                     int selector);
    void Error(const std::string& text);
    void Warning(const std::string& text);

    // Starts the interpreter on the first module this object loads or describes.
    void StartOnce();

    StepState steps[PlugInBase::StepCount];
    bool started = false;
    PlugInErrors errors;
};
