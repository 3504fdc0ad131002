#pragma once

#include "core/Mutex.h"
#include "plugins/CommunicationBase.h"
#include "plugins/PlugInErrors.h"

#include <atomic>
#include <string>
#include <vector>

class MyCommunication;

template <typename> class ProcessWide;

// The back end of C++ communication plug-ins: shared libraries "lib<name>.so" in the
// communication folder ("ProcedurePath"), built against the public header
// plugin-api/CommunicationPlugin.h. Only interface version 664 is accepted.
//
// States: nothing loaded; library open without an object (refused version or no
// CreateCommunication, until the next unload); loaded; initialised (Init ran). Loading
// always unloads first: CleanUp (when initialised), DestroyCommunication, dlclose, and only
// then the next dlopen. Libraries are opened with RTLD_LAZY | RTLD_LOCAL: every plug-in
// defines the same class name. Describing a plug-in opens it in a scratch record and never
// touches the loaded one.
//
// Every call into plug-in code is wrapped, the trigger export included: any exception is
// logged ("Exception in communication function %s(): %s", "unknown exception" when it is
// no std::exception) and makes the call fail; the caller's thread goes on.
//
// The communication manager serialises loading, Init, Pre and Post, and keeps the trigger
// check from running while a library is unloaded (see Communication). The error count and
// the last error, read by status queries on any thread, are kept in a PlugInErrors record, whose lock is a leaf.
class CommunicationCpp : public CommunicationBase
{
  public:
    // The one interface version a library may report.
    static constexpr unsigned int Version = 664;

    static CommunicationCpp& Instance();
    static void ResetInstance();

    ~CommunicationCpp() override;
    CommunicationCpp(const CommunicationCpp&) = delete;
    CommunicationCpp& operator=(const CommunicationCpp&) = delete;

    bool Init(std::vector<ProcessParameter>& initList) override;
    bool Pre(cv::Mat& image, std::vector<ProcessParameter>& preList, std::vector<ProcessParameter>& outputs) override;
    bool Post(cv::Mat& image, std::vector<ProcessParameter>& postList, std::vector<ProcessParameter>& outputs,
              bool good) override;
    bool GetInfo(const std::string& name, std::vector<ProcessParameter>& initList,
                 std::vector<ProcessParameter>& preList, std::vector<ProcessParameter>& postList,
                 std::string& comment) override;
    std::vector<std::string> GetProcedureList() override;
    bool CheckTrigger() override;
    void RefreshStrings() override;
    bool SetProcedure(const std::string& name, std::vector<ProcessParameter>& initList,
                      std::vector<ProcessParameter>& preList, std::vector<ProcessParameter>& postList,
                      std::string& comment) override;
    int GetErrorCount() const override { return errors.GetCount(); }
    std::string GetLastError() const override { return errors.GetLast(); }

    // CleanUp (when initialised), DestroyCommunication, dlclose.
    void Unload();

    // The communication folder and the library file of a plug-in name.
    static std::string GetFolder();
    static std::string GetLibraryPath(const std::string& name);

  private:
    template <typename> friend class ProcessWide;
    CommunicationCpp();

    using TriggerFunction = bool (*)();

    // CheckVersion is exported and answers 664; otherwise message 131 with the path.
    static bool VerifyVersion(const std::string& path, void* handle);
    // The manager's choice tables from the library's optional exports.
    static void LoadStrings(void* handle);
    // Takes over the errors the plug-in reported during the last call.
    void CheckPluginErrors();
    void CountError(const std::string& text) { errors.Count(text); }
    void ClearErrors() { errors.Clear(); }

    std::string libraryPath;
    void* handle = nullptr;
    MyCommunication* object = nullptr;
    TriggerFunction trigger = nullptr;

    PlugInErrors errors;
};
