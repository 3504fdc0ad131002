/*
 * Saves and applies one processing step: its plug-in kind, procedure name, folder and parameter
 * values. The first three are members here, but the values belong to the processing host reached
 * through SettingsPeers, so they are fetched as copies and written back. Applying a file keeps a
 * fixed order: read the members, select the procedure, fill its parameter lists, then initialise
 * the step if it is active.
 */
#include "settings/SettingsProcessing.h"

#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "settings/SafeName.h"
#include "settings/SectionJson.h"
#include "settings/Settings.h"
#include "settings/SettingsPeers.h"

namespace
{
constexpr const char* DefaultFolder = "procedures";

} // namespace

SettingsProcessing::SettingsProcessing(Settings* owner, int step) : SettingsBase(".procset", owner), stepIndex(step)
{
    // No separator is added, so installFolder must end in one: "/opt/app/" gives
    // "/opt/app/procedures". It must also be filled before the owner constructs its steps.
    procedurePath.value = owner->installFolder + DefaultFolder;
}

JsonValue SettingsProcessing::ToJson()
{
    SettingsPeers& processing = SettingsPeers::Get();
    // Creating the host may change the mode, so it has to come before the mode is read below.
    processing.CreateProcessing();
    Json::Value step(Json::objectValue);
    step["Mode"] = static_cast<int>(mode.Value());
    step["ProcedureName"] = procedureName.value;
    // Only the last folder name is stored; FromJson puts the current install folder in front of it
    // again.
    step["ProcedurePath"] = Helpers::GetFileName(procedurePath.value);
    step["init"] = JsonValue::ParametersToJson(processing.ProcessingInitList(stepIndex));
    step["input"] = JsonValue::ParametersToJson(processing.ProcessingInputList(stepIndex));
    JsonValue document;
    document["Processing"] = step;
    return document;
}

// Returns true only when the procedure was selected, the step is active and its initialisation
// succeeded. False therefore also comes back for an inactive step whose values were applied
// normally.
bool SettingsProcessing::FromJson(const JsonValue& document, const std::string& source)
{
    JsonValue step = SectionJson::Member(document, "Processing");
    if (step.isNull())
    {
        log->AddFormatted(LogType::Error, MessageTable::Get(MsgErrorParsing), source.c_str());
    }
    else if (!SectionJson::CheckObject(step, source))
    {
        // Reported; the step is re-selected with the values it has, as for a missing one.
        step = JsonValue();
    }
    else
    {
        // Folder and name are read into locals first, so a refused entry leaves its member at the
        // old value. An empty procedure name is accepted without the name check.
        std::string folder = Helpers::GetFileName(procedurePath.value);
        SectionJson::ReadText(step, "ProcedurePath", source, folder, SectionJson::TextRule::Lenient, DefaultFolder);
        SectionJson::ReadEnum(step, "Mode", source, mode);

        std::string name = procedureName.value;
        SectionJson::ReadText(step, "ProcedureName", source, name, SectionJson::TextRule::Lenient);
        // Both end up in the path of the library or module that is loaded.
        if (name.empty() || SafeName::IsPlainName(name))
            procedureName.value = name;
        else
            SafeName::LogRefused(source, "ProcedureName", name);
        if (SafeName::IsPlainName(folder))
            procedurePath.value = owner->installFolder + folder;
        else
            SafeName::LogRefused(source, "ProcedurePath", folder);
    }

    SettingsPeers& processing = SettingsPeers::Get();
    // The selection comes before the parameters because the setters below work on the lists of the
    // selected procedure. With a null step both setters return at once and change nothing in the
    // host.
    if (!processing.SetProcessingProcedure(stepIndex, procedureName.value, false))
        return false;
    SetInitParameters(step);
    SetInputParameters(step);
    if (!active)
        return false;
    processing.SetHalconDebugServer(owner->halconUseDebugServer.value);
    return processing.InitProcessingStep(stepIndex);
}

void SettingsProcessing::SetInitParameters(const JsonValue& step)
{
    if (!step.isObject())
        return;
    SettingsPeers& processing = SettingsPeers::Get();
    // This is a copy, so the applied values would be lost without the write-back that follows.
    std::vector<ProcessParameter> list = processing.ProcessingInitList(stepIndex);
    SectionJson::Member(step, "init").ApplyParameters(list);
    processing.SetProcessingInitList(stepIndex, list);
}

void SettingsProcessing::SetInputParameters(const JsonValue& step)
{
    if (!step.isObject())
        return;
    SettingsPeers& processing = SettingsPeers::Get();
    std::vector<ProcessParameter> list = processing.ProcessingInputList(stepIndex);
    SectionJson::Member(step, "input").ApplyParameters(list);
    processing.SetProcessingInputList(stepIndex, list);
}

JsonValue SettingsProcessing::GetInfo(const std::string& name)
{
    JsonValue rows{Json::Value(Json::arrayValue)};
    std::string file = "---";
    int modeValue = mode.Value();
    std::string procedure = procedureName.value;
    std::vector<std::string> initNames;
    std::vector<std::string> inputNames;
    size_t outputs = 0;

    if (!name.empty())
    {
        JsonValue document;
        if (!ReadStoredFile(name, document))
            return rows;
        JsonValue step = SectionJson::Member(document, "Processing");
        if (!step.isObject())
            return rows;
        file = name;
        modeValue = SectionJson::IntValue(step, "Mode", name).value_or(1);
        // Cleared so that a file without a procedure name does not show the section's current one.
        procedure.clear();
        SectionJson::ReadText(step, "ProcedureName", name, procedure, SectionJson::TextRule::Lenient);
        initNames = SectionJson::ParameterNames(step["init"]);
        inputNames = SectionJson::ParameterNames(step["input"]);
    }
    else
    {
        SettingsPeers& processing = SettingsPeers::Get();
        initNames = SectionJson::ParameterNames(processing.ProcessingInitList(stepIndex));
        inputNames = SectionJson::ParameterNames(processing.ProcessingInputList(stepIndex));
        outputs = processing.GetProcessingOutputCount(stepIndex);
    }

    AddInfoRow(rows, MessageTable::GetString(MsgFile), file);
    AddInfoRow(rows, "Procedure", procedure);
    AddInfoRow(rows, "Mode", GetModeName(modeValue));
    AddInfoListRow(rows, "Init()", initNames);
    AddInfoListRow(rows, "Input()", inputNames);
    // The count is asked for only with the live step; for a stored file it stays 0 and the row is
    // left out.
    if (outputs > 0)
        AddInfoRow(rows, "# Outputs", std::to_string(outputs));
    return rows;
}

std::string SettingsProcessing::ReadProcedurePath()
{
    return ReadStoredProcedurePath("Processing", DefaultFolder);
}

std::string SettingsProcessing::GetProcedureFolder() const
{
    const std::string& halconPath = owner->halconPath.value;
    if (!halconPath.empty())
    {
        const std::string folder = procedurePath.value + "/" + halconPath;
        // Tested on each call, so the sub-folder is used once it exists and the plain folder again
        // when it is gone.
        if (Helpers::IsDirectory(folder))
            return folder;
    }
    return procedurePath.value;
}

std::string SettingsProcessing::GetDataFolder() const
{
    // "/opt/app/procedures" and "MyProcessing" give "/opt/app/procedures/MyProcessing/data/"; the
    // HALCON sub-folder plays no part here.
    return procedurePath.value + "/" + procedureName.value + "/data/";
}
