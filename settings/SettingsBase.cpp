/*
 * Moves one settings section between memory and its JSON file, and supplies the row builders used
 * for information tables. Load reads the file and hands it to the section's own FromJson; when the
 * file is unusable, the old file is set aside and the current values go out through Save. Save
 * asks the section for ToJson and passes the result to WriteDocument, which chooses the
 * permissions from the content. Load and Save run under the owner's lock, and paths are built from
 * the owner's folders, so the owner must outlive the section.
 */
#include "settings/SettingsBase.h"

#include "core/AtomicFile.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "core/RootHelper.h"
#include "settings/SafeName.h"
#include "settings/SectionJson.h"
#include "settings/Settings.h"

#include <algorithm>
#include <cctype>
#include <sys/stat.h>

SettingsBase::SettingsBase(std::string extension, Settings* owner)
    : log(&ProgramLog()), owner(owner), extension(std::move(extension))
{
}

std::string SettingsBase::GetFilePath() const
{
    return GetFilePathFor(settingsFile.value);
}

std::string SettingsBase::GetFilePathFor(const std::string& name) const
{
    return owner->settingsFolder + "/" + name + extension;
}

bool SettingsBase::Load()
{
    // Save constructs a second HeldLock while this one is still alive, so the lock has to allow
    // nesting.
    Settings::HeldLock lock(*owner);
    const std::string path = GetFilePath();
    JsonValue document;
    const bool readable = document.ReadFile(path);
    if (readable)
    {
        // A false result alone does not cause a rewrite. For the camera section, a document {}
        // makes FromJson fail, yet it holds no refused member, so the file stays untouched;
        // {"Camera": 5} is refused, set aside and replaced.
        const bool applied = FromJson(document, path);
        // A section that is there but holds no object (null, a list, a number) is refused
        // by FromJson; the file is kept before the current values are written over it.
        if (!HasRefusedSection(document))
            return applied;
    }
    else
        log->AddFormatted(LogType::Error, MessageTable::Get(MsgErrorReading), path.c_str());

    // Whatever stands there (unparsable, unreadable or refused) is kept aside before the
    // current values take its place; if it cannot be kept, it is not overwritten either.
    struct stat info
    {
    };
    // lstat looks at the entry itself, so a symbolic link with a missing target still counts as
    // something to keep. When nothing is found there, the current values are written straight
    // away.
    if (::lstat(path.c_str(), &info) == 0)
    {
        if (!KeepBrokenFile(path))
            return false;
    }
    // The result stays false even if this write succeeds, because the values in memory did not
    // come from the file.
    Save(path);
    return false;
}

bool SettingsBase::KeepBrokenFile(const std::string& path)
{
    Log& log = ProgramLog();
    std::string broken;
    if (!AtomicFile::KeepBroken(path, broken))
    {
        log.AddFormatted(LogType::Error, MessageTable::Get(MsgErrorWriting), AtomicFile::BrokenPath(path).c_str());
        return false;
    }
    log.AddFormatted(LogType::Warning, "'%s' kept as '%s'", path.c_str(), broken.c_str());
    return true;
}

bool SettingsBase::HasRefusedSection(const JsonValue& document)
{
    if (!document.isObject())
        return true;
    // The section's own output supplies the root names to check, so derived classes need no
    // separate list. Members of the document that ToJson does not produce are ignored.
    const JsonValue current = ToJson();
    for (const std::string& name : current.getMemberNames())
    {
        if (document.isMember(name) && !document[name].isObject())
            return true;
    }
    return false;
}

bool SettingsBase::Save(const std::string& path)
{
    Settings::HeldLock lock(*owner);
    const std::string target = path.empty() ? GetFilePath() : path;
    return WriteDocument(ToJson(), target);
}

// Searches depth first and stops at the first hit. The member name decides, not its value:
// "DbPassword" becomes "dbpassword" and matches even when its text is empty. Plain values at the
// root give false.
bool SettingsBase::HoldsSecret(const Json::Value& value)
{
    if (value.isArray())
    {
        for (const Json::Value& element : value)
        {
            if (HoldsSecret(element))
                return true;
        }
        return false;
    }
    if (!value.isObject())
        return false;
    for (auto member = value.begin(); member != value.end(); ++member)
    {
        std::string key = member.name();
        // The unsigned char parameter matters: std::tolower is undefined for negative values,
        // which bytes of non-ASCII names can be where char is signed.
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        if (key.find("password") != std::string::npos || HoldsSecret(*member))
            return true;
    }
    return false;
}

bool SettingsBase::WriteDocument(const JsonValue& document, const std::string& path)
{
    Log& log = ProgramLog();
    // Nobody but the program reads a file with a password; no settings file is
    // writable by other users.
    const mode_t mode = HoldsSecret(document) ? SecretFileMode : FileMode;
    const bool written = AtomicFile::Write(path, document.ToString(), mode);
    if (!written)
    {
        // What stands there now is not this program's file: its mode and owner stay.
        log.AddFormatted(LogType::Error, MessageTable::Get(MsgErrorWriting), path.c_str());
        return false;
    }
    log.AddFormatted(LogType::Message, MessageTable::Get(MsgSaved), path.c_str());
    RootHelper::SetFilePermissions(path, mode);
    return true;
}

bool SettingsBase::SetFileName(const std::string& name, const std::string& source, const std::string& key)
{
    // The check has to come before the assignment, since GetFilePathFor later joins the name to
    // the folder as it is.
    if (!SafeName::IsPlainName(name))
    {
        SafeName::LogRefused(source, key.c_str(), name);
        return false;
    }
    settingsFile.value = name;
    return true;
}

std::string SettingsBase::GetModeName(int mode)
{
    switch (mode)
    {
    case Cpp:
        return "C++";
    case Halcon:
        return "HALCON";
    case Python:
        return "Python";
    default:
        return "";
    }
}

void SettingsBase::AddInfoRow(JsonValue& rows, const std::string& name, int value)
{
    Json::Value row(Json::objectValue);
    row["name"] = name;
    row["value"] = value;
    rows.append(row);
}

void SettingsBase::AddInfoRow(JsonValue& rows, const std::string& name, const std::string& value)
{
    Json::Value row(Json::objectValue);
    row["name"] = name;
    row["value"] = value;
    rows.append(row);
}

void SettingsBase::AddInfoRow(JsonValue& rows, const std::string& name, const char* value)
{
    // Building a std::string from a null pointer is undefined, so null becomes an empty text. The
    // explicit std::string also selects the text overload instead of calling this one again.
    AddInfoRow(rows, name, std::string(value ? value : ""));
}

void SettingsBase::AddInfoMarkRow(JsonValue& rows, const std::string& name, bool value)
{
    AddInfoRow(rows, name, std::string(GetCheckMark(value)));
}

void SettingsBase::AddInfoListRow(JsonValue& rows, const std::string& name, const std::vector<std::string>& values)
{
    std::string text;
    for (const auto& value : values)
        text += value + "<br>";
    AddInfoRow(rows, name, values.empty() ? std::string("---") : text);
}

const char* SettingsBase::GetCheckMark(bool value)
{
    return value ? CheckMarkTrue : CheckMarkFalse;
}

bool SettingsBase::ReadStoredFile(const std::string& name, JsonValue& document) const
{
    // Cleared before the name check, so a refused name cannot leave the caller with the content of
    // an earlier read.
    document = Json::Value();
    if (!SafeName::IsPlainName(name))
        return false;
    return document.ReadFile(GetFilePathFor(name));
}

// Works from the file on disk and leaves the members in memory unchanged, so the result can differ
// from values not yet saved.
std::string SettingsBase::ReadStoredProcedurePath(const char* objectKey, const char* defaultFolder)
{
    const std::string path = GetFilePath();
    JsonValue document;
    if (!document.ReadFile(path))
        return {};
    const JsonValue section = SectionJson::Member(document, objectKey);
    if (section.isNull() || !SectionJson::CheckObject(section, path))
        return {};
    const Json::Value& folderValue = section["ProcedurePath"];
    std::string folder = defaultFolder;
    if (!folderValue.isNull())
    {
        if (!SectionJson::CheckText(folderValue, path))
            return {};
        folder = folderValue.asString();
    }
    // The default folder passes through this check too, so both sources obey the same rule.
    if (!SafeName::IsPlainName(folder))
    {
        SafeName::LogRefused(path, "ProcedurePath", folder);
        return {};
    }
    // No separator is inserted here, unlike in GetFilePathFor, so installFolder has to end with
    // one.
    const std::string result = owner->installFolder + folder;
    Helpers::CreateDirectory(result);
    return result;
}
