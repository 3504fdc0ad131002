#pragma once

#include "core/Mutex.h"
#include "plugins/PlugInBase.h"
#include "plugins/PlugInErrors.h"
#include "plugins/ProcessingBase.h"

#include <atomic>
#include <string>
#include <vector>

class MyProcessing;

template <typename> class ProcessWide;

// The back end of C++ processing plug-ins: shared libraries "lib<name>.so" in the
// procedure folder of step 0, one per step, built against the public header
// plugin-api/ProcessingPlugin.h in either interface version (408 without init
// lists, 664 with them).
//
// Per step: empty; library open without an object (refused version, no CreateProcessing
// or an exception while loading); object created (SetProcedure succeeded); initialised
// (Init ran). CleanUp returns a step to empty from every state; the back end never
// unloads on its own. Libraries are opened with RTLD_LAZY | RTLD_LOCAL: every plug-in
// defines the same class name, and each keeps its own.
//
// Every call into plug-in code is wrapped: any exception, derived from std::exception or
// not, is logged ("Exception in process function %s(): %s", "unknown exception" when it
// is no std::exception) and makes the call fail; the caller's thread goes on.
//
// The processing manager calls it only under its step lock, so that a library is never
// closed while one of its steps runs. The error count and the last error, read by status
// queries on any thread, are kept in a PlugInErrors record, whose lock is a leaf taken after the manager's step
// lock. One object per process; at exit it cleans up and unloads steps 0, 1 and 2 in
// order.
class ProcessingCpp : public ProcessingBase
{
  public:
    static constexpr const char* BackEndVersion = "2.1.0.0";
    // The interface versions a library may report: without and with init lists.
    static constexpr int Version408 = 408;
    static constexpr int Version664 = 664;

    static ProcessingCpp& Instance();
    static void ResetInstance();

    ~ProcessingCpp() override;
    ProcessingCpp(const ProcessingCpp&) = delete;
    ProcessingCpp& operator=(const ProcessingCpp&) = delete;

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

    // The folder every step loads from and lists: the procedure folder of step 0.
    static std::string GetProcedureFolder();
    // The library file of a procedure name.
    static std::string GetLibraryPath(const std::string& name);

  private:
    template <typename> friend class ProcessWide;
    ProcessingCpp();

    // One opened library: the file last opened and the handle (null when none), with the
    // interface version it reported (0 until checked).
    struct PluginLibrary
    {
        std::string path;
        void* handle = nullptr;
        int version = 0;
    };

    static bool ValidStep(int step) { return step >= 0 && step < PlugInBase::StepCount; }
    // A plain file name that the procedure list offers; otherwise logs that the procedure
    // is not available.
    bool IsOfferedProcedure(const std::string& name);
    // CheckVersion is exported and answers 408 or 664; otherwise logged.
    bool VerifyVersion(PluginLibrary& library);
    // The choice tables of the step from the library's optional exports.
    void LoadStrings(int step, const PluginLibrary& library);
    // Takes over the errors the step's plug-in reported since the last call.
    void CheckPluginErrors(int step);
    static void* Find(const PluginLibrary& library, const char* symbol);
    // One more reported error with its text; none.
    void CountError(const std::string& text) { errors.Count(text); }
    void ClearErrors() { errors.Clear(); }

    PluginLibrary libraries[PlugInBase::StepCount];
    MyProcessing* objects[PlugInBase::StepCount] = {nullptr, nullptr, nullptr};
    bool stepInitialised[PlugInBase::StepCount] = {false, false, false};

    PlugInErrors errors;
};
