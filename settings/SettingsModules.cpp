/*
 * Switches the file behind a settings section while the program runs, and moves the standard files
 * aside for a factory reset. A switch is checked first and then loaded into the section that
 * GetModule finds; for a recipe the loading goes on to the modules it names. Both changing methods
 * hold the settings lock from start to end.
 */
#include "settings/Settings.h"
#include "settings/SettingsPeers.h"

#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"

#include <filesystem>

namespace
{
// The standard settings files that a factory reset moves into the backup folder.
const char* const FactoryFiles[] = {"buffers.bufset", "default.camset",   "default.kvrset",   "default.ioset",
                                    "default.opcset", "process0.procset", "process1.procset", "process2.procset"};
} // namespace

// A processing step is found by its distance from ModuleProcessing0, so ModuleProcessing2 gives
// processing[2]; this needs the three enumerators to stay consecutive. An index without a case of
// its own gives the recipe.
SettingsBase& Settings::GetModule(ModuleIndex index)
{
    switch (index)
    {
    case SettingsBase::ModuleCamera:
        return camera;
    case SettingsBase::ModuleKvr:
        return kvr;
    case SettingsBase::ModuleIo:
        return io;
    case SettingsBase::ModuleOpcUa:
        return opcUa;
    case SettingsBase::ModuleProcessing0:
    case SettingsBase::ModuleProcessing1:
    case SettingsBase::ModuleProcessing2:
        return processing[index - SettingsBase::ModuleProcessing0];
    default:
        return recipe;
    }
}

bool Settings::SetModule(ModuleIndex index, const std::string& name, std::string& fileName, std::string& status)
{
    HeldLock lock(*this);
    status = "?";
    if (webInterfaceOpen.value)
    {
        status = "Web interface open";
        return false;
    }
    if (SettingsPeers::Get().IsCameraGrabbing())
    {
        status = "Grabber active";
        return false;
    }
    if (name.empty())
    {
        status = "No module name";
        return false;
    }

    SettingsBase& section = GetModule(index);
    // The name must be exactly one of the section's files in the settings folder, so
    // nothing outside that folder can be selected.
    const std::vector<FileRecord> files = Helpers::ListFileRecords(settingsFolder, {section.GetExtension()});
    // The name comes without its extension: "line2" for the section ".kvrset" matches only the
    // file "line2.kvrset".
    bool found = false;
    for (const FileRecord& file : files)
        found = found || file.name == name + section.GetExtension();
    if (!found)
    {
        status = "Module file not found";
        return false;
    }

    // Assigned only after the file was found, so a call refused above leaves the caller's name as
    // it was.
    fileName = name;
    if (!section.Load())
    {
        status = "Error reading module";
        return false;
    }

    if (&section == &recipe)
    {
        // The recipe has set the step switches; now every module it names is loaded.
        const std::pair<SettingsBase*, const StringSetting*> named[] = {{&camera, &recipe.cameraFile},
                                                                        {&kvr, &recipe.kvrFile},
                                                                        {&io, &recipe.ioFile},
                                                                        {&opcUa, &recipe.opcUaFile},
                                                                        {&processing[0], &recipe.processingFile[0]},
                                                                        {&processing[1], &recipe.processingFile[1]},
                                                                        {&processing[2], &recipe.processingFile[2]}};
        // This has to follow the recipe's own Load, which fills the names read here. An empty name
        // leaves that module with the file it has, and a module is loaded only when SetFileName
        // returns true for the new one.
        for (const auto& [module, file] : named)
        {
            if (file->value.empty())
                continue;
            if (module->SetFileName(file->value, section.GetFilePath(), "Recipe"))
                module->Load();
        }
    }

    log->AddFormatted(LogType::Message, MessageTable::Get(MsgModuleSet), GetModuleName(index).c_str(), name.c_str());
    status = "OK";
    return true;
}

void Settings::ResetToFactory()
{
    HeldLock lock(*this);
    const std::string backup = settingsFolder + "/.backup";
    Helpers::CreateDirectory(backup);
    std::vector<std::string> names(std::begin(FactoryFiles), std::end(FactoryFiles));
    names.push_back(std::string(ProductName) + MainFileExtension);
    for (const std::string& name : names)
    {
        const std::string from = settingsFolder + "/" + name;
        // symlink_status looks at the link itself, so a link whose target is gone is still moved.
        // With the error_code forms a failed move throws nothing: the file stays in place and the
        // loop goes on with the next one.
        std::error_code ignored;
        if (!std::filesystem::exists(std::filesystem::symlink_status(from, ignored)))
            continue;
        std::filesystem::rename(from, backup + "/" + name, ignored);
    }
}
