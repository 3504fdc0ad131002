#pragma once

#include "settings/JsonValue.h"
#include "settings/Property.h"

#include <string>
#include <sys/types.h>
#include <vector>

class Log;
class Settings;

// Index by which the rest of the system addresses a module section of Settings.
using ModuleIndex = int;

// Abstract base of every module section of the one Settings object. Each section lives
// in its own JSON file "<settings folder>/<settingsFile><extension>".
//
// The base holds no lock: callers serialise access through Settings::Lock() (see there).
class SettingsBase
{
  public:
    // Plug-in kind of a processing step and of the communication plug-in.
    enum Mode : int
    {
        Cpp = 1,
        Halcon = 2,
        Python = 3,
    };

    // Module indexes (7 and any other value address the recipe).
    static constexpr ModuleIndex ModuleCamera = 0;
    static constexpr ModuleIndex ModuleKvr = 1;
    static constexpr ModuleIndex ModuleIo = 2;
    static constexpr ModuleIndex ModuleOpcUa = 3;
    static constexpr ModuleIndex ModuleProcessing0 = 4;
    static constexpr ModuleIndex ModuleProcessing1 = 5;
    static constexpr ModuleIndex ModuleProcessing2 = 6;
    static constexpr ModuleIndex ModuleRecipe = 7;

    static constexpr const char* CheckMarkTrue = "<span style='color:green'>&#10004;</span> ";
    static constexpr const char* CheckMarkFalse = "<span style='color:red'>&#10006;</span> ";

    SettingsBase(std::string extension, Settings* owner);
    virtual ~SettingsBase() = default;
    SettingsBase(const SettingsBase&) = delete;
    SettingsBase& operator=(const SettingsBase&) = delete;

    // Reads the section's file and applies it. A missing, unreadable or unparsable file
    // (message 21), and one whose section is no object, is replaced by the current values;
    // whatever stood there is first kept as "<file>.broken" (see AtomicFile::KeepBroken).
    // False in these cases and when FromJson refuses the document.
    virtual bool Load();

    // Rows describing the current values (empty name) or the stored file of that name.
    virtual JsonValue GetInfo(const std::string& name) = 0;
    // Applies a document of the section's file form; source names it in messages.
    virtual bool FromJson(const JsonValue& document, const std::string& source) = 0;
    // The section's file form: one root member named after the section.
    virtual JsonValue ToJson() = 0;

    // "<settings folder>/<settingsFile><extension>", joined without any check.
    std::string GetFilePath() const;
    // The same with name in place of settingsFile.
    std::string GetFilePathFor(const std::string& name) const;

    // Writes ToJson() to path (GetFilePath() when empty), replacing the file only after a
    // complete write. False when writing failed (message 24 logged).
    bool Save(const std::string& path = {});

    // Writes the document to path through AtomicFile (message 86 as debug information on
    // success, 24 as an error on failure) with the mode of its kind, and after a
    // successful write gives the file to the unprivileged user (as root). The one write
    // path of every settings file.
    static bool WriteDocument(const JsonValue& document, const std::string& path);

    // Keeps a settings file that cannot be used aside as "<file>.broken" (numbered when
    // one is kept already), with a warning naming both; when it cannot be kept, message 24
    // as an error and false: the caller must not overwrite it then.
    static bool KeepBrokenFile(const std::string& path);

    // The permission bits of a settings file, and of one holding a secret (a member whose
    // name contains "password", at any depth).
    static constexpr mode_t FileMode = 0644;
    static constexpr mode_t SecretFileMode = 0600;
    static bool HoldsSecret(const Json::Value& value);

    // Changes settingsFile to name when it is a plain file name (SafeName::IsPlainName);
    // otherwise logs the refusal as a warning naming source and key and keeps the old one.
    bool SetFileName(const std::string& name, const std::string& source, const std::string& key);

    const std::string& GetExtension() const { return extension; }
    Settings* GetOwner() const { return owner; }

    // "C++", "HALCON", "Python" for 1, 2, 3; empty for any other value.
    static std::string GetModeName(int mode);

    // Row builders: each appends {"name", "value"} to the rows array.
    static void AddInfoRow(JsonValue& rows, const std::string& name, int value);
    static void AddInfoRow(JsonValue& rows, const std::string& name, const std::string& value);
    static void AddInfoRow(JsonValue& rows, const std::string& name, const char* value);
    static void AddInfoMarkRow(JsonValue& rows, const std::string& name, bool value);
    // Each text followed by "<br>"; "---" for an empty list.
    static void AddInfoListRow(JsonValue& rows, const std::string& name, const std::vector<std::string>& values);
    static const char* GetCheckMark(bool value);

    StringSetting settingsFile{"default", "settingsFile", SettingGroup::Data};

  protected:
    // Reads the stored file of that name for GetInfo: false (document null) when it cannot
    // be read or parsed, or when name is not a plain name.
    bool ReadStoredFile(const std::string& name, JsonValue& document) const;

    // The procedure folder stored in this section's current file: install folder + the
    // plain folder name of objectKey."ProcedurePath" (defaultFolder when the member is
    // missing), created when missing. Empty when the file cannot be read, has no such
    // object, holds a member of the wrong kind (message 20) or a name that would leave
    // the install folder (refused with a warning).
    std::string ReadStoredProcedurePath(const char* objectKey, const char* defaultFolder);

    // Whether the document holds one of this section's root members as something other
    // than an object (or is no object at all).
    bool HasRefusedSection(const JsonValue& document);

    Log* log;
    Settings* owner;
    std::string extension;
};

// The plug-in kind as the plug-in managers name it; the values of SettingsBase::Mode.
using ProcedureMode = SettingsBase::Mode;
