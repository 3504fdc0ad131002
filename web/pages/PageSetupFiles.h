#pragma once

#include "settings/JsonValue.h"
#include "settings/SettingsBase.h"
#include "web/server/WebPage.h"

#include <functional>
#include <string>
#include <vector>

struct StringSetting;

// The back end of the settings-files dialog and of the module routes: module files listed
// per kind, described, selected (read and applied at once), written from the running
// values, deleted; recipes composed of one file per module; the RTCC script chosen; the
// lists as JSON and XML for machines; one backup of the module files in "backup" beside
// them, replaced on confirmation and copied back.
//
// The page holds no state: everything it reads and changes lives in the settings object
// (under its mutex) or in the settings folder. Names from requests are plain names of the
// settings folder; anything else is refused before a file is touched. Deleting files and
// restoring the backup need the administrator right.
class PageSetupFiles : public WebPage
{
  public:
    // The module extensions of the backup set, compared exactly.
    static const std::vector<std::string>& ModuleExtensions();
    static constexpr const char* BackupFolderName = "backup";

    PageSetupFiles();

    std::string GetSettings(const std::string& body);
    std::string SetSettings(const std::string& body);
    std::string NewSetting(const std::string& body);
    std::string OverwriteSetting(const std::string& body);
    std::string UpdateSettings(const std::string& body);
    std::string DeleteSettingFile(const std::string& body);
    std::string GetModules(const std::string& body);
    std::string SetRecipe(const std::string& body);
    std::string SetRtcc(const std::string& body);
    std::string SetModule(const std::string& body, ModuleIndex index);
    std::string GetInfoModule(const std::string& body, ModuleIndex index);
    std::string BackupSettings(const std::string& body);
    std::string OverwriteSettingsBackup(const std::string& body);
    std::string RestoreSettings(const std::string& body);

  private:
    // The six lists by group key: "camera", "kvr", "io", "opcUa", "processing", "recipe".
    JsonValue ListModuleFiles();
    // The recipe's module names from the request's "files" (a missing, empty or refused
    // name takes the module's selected file).
    void SetRecipeFileNames(const JsonValue& files);
    // Copies the backup set into the backup folder (emptied first); the copies made.
    int CopyToBackup();
    std::string BackupFolder();

    // A POST route answered with the handler's text (GET for the list routes); with
    // `administrator`, only for a client with the right.
    void Route(const std::string& route, std::function<std::string(const std::string&)> handler,
               bool administrator = false, const char* method = "POST", int webHeader = WebHeaderJson);
};
