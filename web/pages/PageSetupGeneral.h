#pragma once

#include "core/Mutex.h"
#include "plugin-api/ProcessParameter.h"
#include "settings/Property.h"
#include "web/server/WebPage.h"

#include <string>
#include <vector>

namespace Json
{
class Value;
}

// The general settings page. Its typed settings dictionary (PageSetupGeneralDictionary.cpp)
// is the machines' view of the configuration: GetSetting reads named groups and keys as
// typed entries with their ranges and writability, SetSetting changes writable keys key by
// key, SetInput sets input parameters of the processing steps. Every reply repeats the
// request's shape with the named keys replaced.
//
// Locks: the handlers read and write under the settings object's lock (a HeldLock) and
// reach the camera, the recorder, the I/O box and the plug-in hosts through
// Settings::PeerCall, which lets go of it for the call (the hosts' lock order puts their
// own locks before it). writeLock, taken before the settings lock and by nothing else,
// keeps two writers of one parameter list from taking the same copy.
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

  private:
    void RegisterDictionaryRoutes();
    std::string GetSetting(const std::string& content);
    std::string SetSetting(const std::string& content) EXCLUDES(writeLock);
    std::string SetInput(const std::string& content) EXCLUDES(writeLock);

    Mutex writeLock;
};
