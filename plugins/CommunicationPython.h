#pragma once

#include "plugins/CommunicationBase.h"
#include "plugins/PlugInErrors.h"
#include "plugins/PythonSupport.h"

#include <chrono>
#include <string>
#include <vector>

template <typename> class ProcessWide;

// The back end of Python communication modules: "<name>.py" in the communication folder
// ("ProcedurePath"), kept in module entry 0 of PythonSupport. A module declares its
// parameters by the signatures of Init, Pre and Post or by a GetInfo() that returns three
// PluginParameter lists (init, pre, post). The same object runs the RTCC script of the I/O
// box: "<RTCCFile>.py" in the RTCC folder, whose Init, ConfigGrabber and FinalizeGrabber
// receive the image geometry and the box's devices.
//
// Module names are plain identifiers (no "."), and an imported module must come from its
// own folder: a name that Python finds elsewhere first (a standard library module such as
// "json") is refused. Loading (SetProcedure) replaces the current module; describing one
// (GetInfo) never does: another module is analysed apart and released, and the current
// module is described from the lists stored when it was loaded, so its Init is not lost.
//
// Init, Pre, Post, the load, the describe and the trigger check hold
// PythonSupport::pythonMutex and then the interpreter lock; the choice refresh, the RTCC
// operations and the destructor hold the interpreter lock alone. The manager's locks come
// first (see Communication). The interpreter is started by the first module or script
// this back end touches.
class CommunicationPython : public CommunicationBase, public PythonSupport
{
  public:
    // The longest a trigger poll waits for a module call of another thread.
    static constexpr std::chrono::milliseconds TriggerWait{1000};

    static CommunicationPython& Instance();
    static void ResetInstance();

    ~CommunicationPython() override;
    CommunicationPython(const CommunicationPython&) = delete;
    CommunicationPython& operator=(const CommunicationPython&) = delete;

    bool Init(std::vector<ProcessParameter>& initList) override;
    bool Pre(cv::Mat& image, std::vector<ProcessParameter>& preList, std::vector<ProcessParameter>& outputs) override;
    bool Post(cv::Mat& image, std::vector<ProcessParameter>& postList, std::vector<ProcessParameter>& outputs,
              bool good) override;
    bool GetInfo(const std::string& name, std::vector<ProcessParameter>& initList,
                 std::vector<ProcessParameter>& preList, std::vector<ProcessParameter>& postList,
                 std::string& comment) override;
    std::vector<std::string> GetProcedureList() override;
    // Only the value True itself triggers.
    bool CheckTrigger() override;
    void RefreshStrings() override;
    bool SetProcedure(const std::string& name, std::vector<ProcessParameter>& initList,
                      std::vector<ProcessParameter>& preList, std::vector<ProcessParameter>& postList,
                      std::string& comment) override;
    int GetErrorCount() const override { return errors.GetCount(); }
    std::string GetLastError() const override { return errors.GetLast(); }

    // Loads the configured module again and runs its Init with the list, when Python
    // communication is used and the module is loaded but not initialised.
    void Reinit(std::vector<ProcessParameter>& initList) override;

    // The RTCC script. CheckRtccScript imports a script to tell whether it is usable
    // (it has an Init) and its comment. ReloadRtcc imports the configured script again and
    // records whether it has ConfigGrabber and FinalizeGrabber; true when the caller is to
    // force the script's Init next. InitRtcc runs the script's Init unless it ran
    // successfully already; the caller decides whether an Init is due at all.
    bool CheckRtccScript(const std::string& fileName, std::string& comment) override;
    void ClearRtccInitialised() override { rtccInitialised = false; }
    bool ReloadRtcc() override;
    void InitRtcc(bool force) override;
    void RtccConfigGrabber() override;
    void RtccFinalizeGrabber() override;
    bool IsRtccInitialised() const override { return rtccInitialised; }

    // Forgets the current module, after its CleanUp when it was initialised. Expects the
    // interpreter lock.
    void Unload();

    // The folders of the modules and of the RTCC scripts.
    static std::string GetFolder();
    static std::string GetRtccFolder();

  private:
    template <typename> friend class ProcessWide;
    CommunicationPython();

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
        PyObject* preFunction = nullptr;
        PyObject* postFunction = nullptr;
        PyObject* cleanUpFunction = nullptr;
        PyObject* triggerFunction = nullptr;
        bool pluginParameterStyle = false;
        ArgumentVector initArguments;
        ArgumentVector preArguments;
        ArgumentVector postArguments;
        ArgumentVector postOutputs;
        std::vector<ProcessParameter> initList;
        std::vector<ProcessParameter> preList;
        std::vector<ProcessParameter> postList;
        std::string comment;
    };

    // Imports (freshly) and analyses the module; false after a logged failure, with
    // `analysis.module` still set when only the parameter lists failed. Expects the
    // interpreter lock.
    bool Analyse(const std::string& name, Analysis& analysis);
    // The optional trigger function: no inputs and at least one output.
    PyObject* AnalyseCheckTrigger(PyObject* module, const std::string& name);
    // Warns and gives false when Pre or Post (the function given) is not loaded or the
    // module's Init has not run.
    bool IsReadyToLaunch(const PyObject* function, const char* functionName) const;
    void SetInitParameter(const ProcessParameter& parameter);
    void SetPreParameter(const ProcessParameter& parameter);
    bool SetPostParameter(const ProcessParameter& parameter);
    // Every Dictionary argument receives a new dict of the list's Int, Real and String
    // values.
    static void SetDictionaryArguments(ArgumentVector& arguments, const std::vector<ProcessParameter>& list);
    // The values a module left in its dict and list arguments, back into the list.
    void ReadPreResults(std::vector<ProcessParameter>& outputs);
    static void ReadPluginParameterValues(const Argument& argument, const std::string& listName,
                                          std::vector<ProcessParameter>& list);
    // Replaces the arguments after the first by lists of PluginParameter objects named as
    // given, as far as the function takes arguments.
    void ReplaceByParameterLists(ArgumentVector& arguments, const char* firstName,
                                 const std::vector<ProcessParameter>& first, const char* secondName,
                                 const std::vector<ProcessParameter>& second);
    // Lends the image to a first argument of kind Array, for one call; the clear drops
    // the argument's array after it.
    static void SetInputImage(ArgumentVector& arguments, cv::Mat& image);
    static void ClearInputImage(ArgumentVector& arguments);
    // Spreads Post's returned value over its outputs.
    void TakePostOutputs(PyObject* value);
    // Copies each Post output into the post parameter of the same name.
    void CopyPostOutputs(std::vector<ProcessParameter>& postList) const;
    void CheckModuleErrors(const std::string& functionName);
    void ReadChoices(PyObject* module, const std::string& moduleName, const std::string& functionName, int which);

    // RTCC: the import of a script (recording its grabber functions when asked), and the
    // call of one of its functions with the geometry and the devices. Expect the
    // interpreter lock, but for CallRtccFunction, which takes it.
    bool ImportRtcc(const std::string& name, std::string& comment, bool record);
    bool CallRtccFunction(const std::string& function);
    // RTCC is switched on and the I/O box offers the script interface.
    static bool IsRtccUsable();

    void StartOnce();

    PyObject* preFunction = nullptr;
    PyObject* postFunction = nullptr;
    PyObject* triggerFunction = nullptr;
    ArgumentVector initArguments;
    ArgumentVector preArguments;
    ArgumentVector postArguments;
    ArgumentVector postOutputs;
    // The lists the module declared when it was loaded, for describing it again.
    std::vector<ProcessParameter> loadedInitList;
    std::vector<ProcessParameter> loadedPreList;
    std::vector<ProcessParameter> loadedPostList;
    std::string loadedComment;
    bool rtccInitialised = false;
    bool started = false;
    PlugInErrors errors;
};
