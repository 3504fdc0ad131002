#pragma once

#include "core/Mutex.h"
#include "plugin-api/ProcessParameter.h"
#include "settings/Property.h"
#include "web/server/WebPage.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace Json
{
class Value;
}
namespace Http
{
class Request;
}

// The general settings page. GetGeneralSettings answers the whole configuration as one tree
// of six groups with the facts the dialog needs (what the sensor, the I/O box, the
// recorder and the plug-in back ends can do); SetGeneralSettings (PageSetupGeneralApply.cpp)
// applies such a tree in one pass, every owner in a fixed order; the procedure, source
// and folder routes (PageSetupGeneralProcedures.cpp) serve the dialog's procedure choice
// and the virtual camera's image folders. Its typed settings dictionary (PageSetupGeneralDictionary.cpp)
// is the machines' view of the configuration: GetSetting reads named groups and keys as
// typed entries with their ranges and writability, SetSetting changes writable keys key by
// key, SetInput sets input parameters of the processing steps. Every reply repeats the
// request's shape with the named keys replaced.
//
// Locks: the handlers read and write under the settings object's lock (a HeldLock) and
// reach the camera, the recorder, the I/O box and the plug-in hosts through
// Settings::PeerCall, which lets go of it for the call (the hosts' lock order puts their
// own locks before it). writeLock, taken before the settings lock and by nothing else,
// keeps two writers of one parameter list from taking the same copy and makes a second
// SetGeneralSettings wait for the first. listLock guards the procedure lists the page
// shows and the modes they were built for; it is taken after writeLock and released
// before any wait for the settings lock.
class PageSetupGeneral : public WebPageCompact
{
  public:
    PageSetupGeneral();

    // The reason of a key whose object holds no "value".
    static constexpr const char* NoValueText = "No key 'value' found";
    // The reply member of SetSetting for an empty or unreadable document.
    static constexpr const char* ParseErrorText = "Error parsing JSON";

    // Entry writers: one entry into the reply group when the whole group is asked for or
    // the group names the key; the key is the setting's name unless one is given.
    static void AddIntEntry(Property<int>& setting, Json::Value& group, bool writable, bool whole,
                            const std::string& key = {});
    static void AddBoolEntry(BoolSetting& setting, Json::Value& group, bool writable, bool whole,
                             const std::string& key = {});
    static void AddStringEntry(const std::string& value, const std::string& key, Json::Value& group, bool writable,
                               bool whole);
    // A parameter list under `key`, each parameter under prefix + position.
    static void AddParameterList(const std::vector<ProcessParameter>& list, Json::Value& group, const std::string& key,
                                 const std::string& prefix, bool writable, bool whole);
    static void AddParameterEntry(const ProcessParameter& parameter, Json::Value& target, const std::string& key,
                                  bool writable);

    // Names of the procedure folder's sub-folders, sorted, without "__pycache__" and
    // "pythonclass": one empty name when there is none at all, null when only those two.
    static Json::Value ListProcedureFolders(const std::string& folder);
    // One item per sub-folder of the image folder not beginning with ".", in name order:
    // {"id", "name", "numFiles" (".bmp" files), "width", "height", "isColor"} from its first
    // ".bmp" file (0, 0, false without one). Null when there is none.
    static Json::Value ListImageFolders(const std::string& folder);
    // The procedure list as the dialog shows it: {"text", "image"} per name, the icon
    // under iconRoute when hasIcon says the plug-in folder holds one.
    static Json::Value ProcedureItems(const std::vector<std::string>& names, const std::string& iconRoute,
                                      bool (*hasIcon)(const std::string&));

    // The reply member naming a part of a request that was not applied.
    static constexpr const char* RefusedMember = "refused";

  private:
    void RegisterDictionaryRoutes();
    void RegisterProcedureRoutes();
    // A POST route that answers JSON and sees the request; with administrator true only a
    // client with the right reaches it.
    void AddRequestRoute(const std::string& route, std::string (PageSetupGeneral::*handler)(const Http::Request&),
                         bool administrator);

    std::string GetGeneralSettings(const std::string& content) EXCLUDES(writeLock, listLock);
    std::string SetGeneralSettings(const Http::Request& request) EXCLUDES(writeLock, listLock);
    std::string SaveSettings(const std::string& content);
    std::string ResetToFactory(const Http::Request& request);
    std::string CancelGeneralSettings(const std::string& content);
    static std::string GetTime(const std::string& content);
    static std::string GetCurrentTime(const std::string& content);

    std::string UpdateProcedures(const std::string& content) EXCLUDES(listLock);
    std::string UpdateComProcedures(const std::string& content) EXCLUDES(listLock);
    std::string GetProcedure(const std::string& content);
    std::string GetComProcedure(const std::string& content);
    std::string ReloadProcedure(const std::string& content);
    std::string ReloadCommunication(const std::string& content);
    std::string ReadSource(const std::string& content);
    std::string UpdatePath(const std::string& content) EXCLUDES(listLock);
    std::string DeleteHalconFolder(const Http::Request& request);
    std::string CreateSensorFolder(const std::string& content);
    std::string DeleteSensorFolder(const Http::Request& request);
    std::string GetSensorDirs(const std::string& content);
    Json::Value VirtualSensorFolders();

    // The procedure lists of the steps and of the communication plug-in as last built,
    // rebuilt when a step's mode differs from the one they were built for.
    std::vector<std::string> StepProcedures(int step, int mode) EXCLUDES(listLock);
    std::vector<std::string> CommunicationProcedures(int mode) EXCLUDES(listLock);
    // Builds the step's list for the mode anew (also in the processing manager).
    std::vector<std::string> RebuildStepProcedures(int step, int mode) EXCLUDES(listLock);

    // The folders named by the settings, read under the settings lock.
    std::string StepFolder(int step);
    std::string ImageFolder();

    std::string GetSetting(const std::string& content);
    std::string SetSetting(const std::string& content) EXCLUDES(writeLock);
    std::string SetInput(const std::string& content) EXCLUDES(writeLock);

    Mutex writeLock ACQUIRED_BEFORE(listLock);
    Mutex listLock;
    // The program's own service was found enabled by the last GetGeneralSettings.
    std::atomic<bool> serviceEnabled{false};
    int stepMode[3] GUARDED_BY(listLock) = {0, 0, 0};
    std::optional<std::vector<std::string>> stepProcedures[3] GUARDED_BY(listLock);
    std::optional<std::vector<std::string>> communicationProcedures GUARDED_BY(listLock);
    int communicationMode GUARDED_BY(listLock) = 0;
};
