#include "settings/SettingsBase.h"

#include "core/AtomicFile.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "core/RootHelper.h"
#include "settings/SafeName.h"
#include "settings/SectionJson.h"
#include "settings/Settings.h"

#include <sys/stat.h>

SettingsBase::SettingsBase(std::string extension, Settings* owner)
    : log(&Log::Instance()), owner(owner), extension(std::move(extension))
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
    RecursiveMutexLock lock(owner->Mutex());
    const std::string path = GetFilePath();
    JsonValue document;
    if (document.ReadFile(path))
        return FromJson(document, path);

    log->AddFormatted(LogType::Error, MessageTable::Get(MsgErrorReading), path.c_str());
    // Whatever stands there (unparsable or unreadable) is kept aside before the current
    // values take its place; if it cannot be kept, it is not overwritten either.
    struct stat info
    {
    };
    if (::lstat(path.c_str(), &info) == 0)
    {
        const std::string broken = AtomicFile::BrokenPath(path);
        if (!AtomicFile::KeepBroken(path))
        {
            log->AddFormatted(LogType::Error, MessageTable::Get(MsgErrorWriting), broken.c_str());
            return false;
        }
        log->AddFormatted(LogType::Warning, "'%s' kept as '%s'", path.c_str(), broken.c_str());
    }
    Save(path);
    return false;
}

bool SettingsBase::Save(const std::string& path)
{
    RecursiveMutexLock lock(owner->Mutex());
    const std::string target = path.empty() ? GetFilePath() : path;
    return WriteDocument(ToJson(), target);
}

bool SettingsBase::WriteDocument(const JsonValue& document, const std::string& path)
{
    Log& log = Log::Instance();
    const bool written = AtomicFile::Write(path, document.ToString());
    if (written)
        log.AddFormatted(LogType::Message, MessageTable::Get(MsgSaved), path.c_str());
    else
        log.AddFormatted(LogType::Error, MessageTable::Get(MsgErrorWriting), path.c_str());
    // Also after a failed write: a file left by an earlier run still gets its owner.
    struct stat info
    {
    };
    if (::stat(path.c_str(), &info) == 0)
        RootHelper::SetFilePermissions(path);
    return written;
}

bool SettingsBase::SetFileName(const std::string& name, const std::string& source, const std::string& key)
{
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
    document = Json::Value();
    if (!SafeName::IsPlainName(name))
        return false;
    return document.ReadFile(GetFilePathFor(name));
}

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
    if (!SafeName::IsPlainName(folder))
    {
        SafeName::LogRefused(path, "ProcedurePath", folder);
        return {};
    }
    const std::string result = owner->installFolder + folder;
    Helpers::CreateDirectory(result);
    return result;
}
