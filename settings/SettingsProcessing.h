#pragma once

#include "settings/SettingsBase.h"

#include <string>

// Module section ".procset" of one processing step (0, 1 or 2): the step's plug-in kind,
// procedure name and procedure folder. The plug-in's parameter values live in the
// processing manager's lists of the step; the section writes them into its file and
// restores them when a file is applied.
class SettingsProcessing : public SettingsBase
{
  public:
    SettingsProcessing(Settings* owner, int step);

    JsonValue GetInfo(const std::string& name) override;
    bool FromJson(const JsonValue& document, const std::string& source) override;
    JsonValue ToJson() override;

    // Apply the step object's "init" or "input" array to the manager's list of this step.
    void SetInitParameters(const JsonValue& step);
    void SetInputParameters(const JsonValue& step);

    // The procedure folder named by the section's current file, created when missing;
    // empty when the file cannot be read or names no usable folder.
    std::string ReadProcedurePath();
    // The HALCON sub-folder of the procedure folder when configured and present, else the
    // procedure folder.
    std::string GetProcedureFolder() const;
    // procedurePath + "/" + procedureName + "/data/".
    std::string GetDataFolder() const;

    Property<SettingsBase::Mode> mode{Cpp, Cpp, Python, SettingGroup::Processing, "step0.mode"};
    StringSetting procedureName{"MyProcessing", "procedureName", SettingGroup::Processing};
    // Always the install folder followed by one folder name; the file keeps only that name.
    StringSetting procedurePath{"", "procedurePath", SettingGroup::Processing};
    int stepIndex;
    // The step runs; kept in the main settings file.
    bool active = false;
};
