/*
 * Stores which module file each section uses, which processing steps run and which web interface
 * is active. The file names are members here, but the step switches and the web interface belong
 * to the owner, so FromJson writes those straight into it. FromJson loads no module;
 * Settings::SetModule does that afterwards from the names. GetInfo and GetStatus look into a
 * recipe file without applying it, yet keep step switches they derive from it in members.
 */
#include "settings/SettingsRecipe.h"

#include "core/Log.h"
#include "core/MessageTable.h"
#include "settings/SafeName.h"
#include "settings/SectionJson.h"
#include "settings/Settings.h"

namespace
{
// Both tables are indexed by step: StepKeys name the switches inside "ProcessingEnabled", FileKeys
// the module files beside it.
const char* const StepKeys[3] = {"Process0", "Process1", "Process2"};
const char* const FileKeys[3] = {"Processing0", "Processing1", "Processing2"};
} // namespace

SettingsRecipe::SettingsRecipe(Settings* owner) : SettingsBase(".recipe", owner) {}

// A refused name comes back empty, which SetModule takes as no file to load, so the other names of
// the recipe still count.
SettingsRecipe::Names SettingsRecipe::ReadNames(const JsonValue& recipe, const std::string& source)
{
    auto read = [&](const char* key)
    {
        std::string name;
        SectionJson::ReadText(recipe, key, source, name, SectionJson::TextRule::Lenient, "");
        if (!name.empty() && !SafeName::IsPlainName(name))
        {
            SafeName::LogRefused(source, key, name);
            name.clear();
        }
        return name;
    };
    Names names;
    names.camera = read("Camera");
    names.kvr = read("KVR");
    names.io = read("IO");
    names.opcUa = read("OPC_UA");
    // The numbered keys are read before the single-step key, which then overwrites slot 0: with
    // "Processing0" as "a" and "Processing" as "b", step 0 gets "b".
    for (int i = 0; i < 3; ++i)
        names.processing[i] = read(FileKeys[i]);
    // The older single-step form names the file of step 0.
    if (recipe.isMember("Processing"))
        names.processing[0] = read("Processing");
    return names;
}

JsonValue SettingsRecipe::ToJson()
{
    Json::Value recipe(Json::objectValue);
    recipe["Camera"] = cameraFile.value;
    recipe["KVR"] = kvrFile.value;
    recipe["IO"] = ioFile.value;
    recipe["OPC_UA"] = opcUaFile.value;
    Json::Value enabled(Json::objectValue);
    for (int i = 0; i < 3; ++i)
    {
        recipe[FileKeys[i]] = processingFile[i].value;
        enabled[StepKeys[i]] = owner->processing[i].active;
    }
    recipe["ProcessingEnabled"] = enabled;
    recipe["ActiveWebInterface"] = owner->activeWebInterface.Value();
    JsonValue document;
    document["Recipe"] = recipe;
    return document;
}

bool SettingsRecipe::FromJson(const JsonValue& document, const std::string& source)
{
    const JsonValue recipe = SectionJson::Member(document, "Recipe");
    if (recipe.isNull())
    {
        log->AddFormatted(LogType::Error, MessageTable::Get(MsgErrorParsing), source.c_str());
        return false;
    }
    if (!SectionJson::CheckObject(recipe, source))
        return false;
    const JsonValue stepsEnabled = SectionJson::Member(recipe, "ProcessingEnabled");
    if (!SectionJson::CheckObject(stepsEnabled, source))
        return false;

    // Nothing is assigned until the checks above have passed, so a rejected recipe leaves the
    // names and switches as they were.
    const Names names = ReadNames(recipe, source);
    cameraFile.value = names.camera;
    kvrFile.value = names.kvr;
    ioFile.value = names.io;
    opcUaFile.value = names.opcUa;
    for (int i = 0; i < 3; ++i)
        processingFile[i].value = names.processing[i];

    // Without a "ProcessingEnabled" object the steps keep their switches. With {"Process0": true}
    // step 0 is turned on, and steps 1 and 2, having no key, are turned off.
    if (stepsEnabled.isObject())
    {
        for (int i = 0; i < 3; ++i)
        {
            bool& active = owner->processing[i].active;
            // Missing: off; of the wrong type: reported and unchanged.
            bool on = stepsEnabled.isMember(StepKeys[i]) ? active : false;
            SectionJson::ReadBool(stepsEnabled, StepKeys[i], source, on);
            active = on;
        }
    }
    // A recipe without this key leaves the owner's web interface as it is.
    if (recipe.isMember("ActiveWebInterface"))
        SectionJson::ReadInt(recipe, "ActiveWebInterface", source, owner->activeWebInterface);
    return true;
}

JsonValue SettingsRecipe::GetInfo(const std::string& name)
{
    JsonValue rows{Json::Value(Json::arrayValue)};
    std::string file = "---";
    Names names;

    if (!name.empty())
    {
        JsonValue document;
        if (!ReadStoredFile(name, document))
            return rows;
        const JsonValue recipe = SectionJson::Member(document, "Recipe");
        if (!recipe.isObject())
        {
            if (!recipe.isNull())
                SectionJson::CheckObject(recipe, GetFilePathFor(name));
            return rows;
        }
        const JsonValue stepsEnabled = SectionJson::Member(recipe, "ProcessingEnabled");
        if (!SectionJson::CheckObject(stepsEnabled, GetFilePathFor(name)))
            return rows;
        file = name;
        names = ReadNames(recipe, GetFilePathFor(name));
        // The result goes into members, not locals, so viewing a file changes what GetStatus later
        // reports for an unreadable one; the owner's active flags are not touched.
        hasStepEnabled = stepsEnabled.isObject();
        if (hasStepEnabled)
        {
            for (int i = 0; i < 3; ++i)
            {
                const Json::Value& value = stepsEnabled[StepKeys[i]];
                // asBool throws on text, arrays and objects, so convertibility is tested first and
                // those count as off. A missing key reads as null and is also off, while the
                // number 1 is on.
                stepEnabled[i] = value.isConvertibleTo(Json::booleanValue) && value.asBool();
            }
        }
        hasWebInterface = recipe.isMember("ActiveWebInterface");
        if (hasWebInterface)
            webInterface = SectionJson::IntOf(recipe, "ActiveWebInterface");
    }
    else
    {
        names.camera = cameraFile.value;
        names.kvr = kvrFile.value;
        names.io = ioFile.value;
        names.opcUa = opcUaFile.value;
        for (int i = 0; i < 3; ++i)
        {
            names.processing[i] = processingFile[i].value;
            stepEnabled[i] = owner->processing[i].active;
        }
    }

    AddInfoRow(rows, MessageTable::GetString(MsgFile), file);
    AddInfoRow(rows, MessageTable::GetString(MsgCameraSettings), names.camera);
    // Steps are shown from 1 but stored from 0, so the first row takes stepEnabled[0] and
    // processing[0].
    for (int n = 1; n <= 3; ++n)
        AddInfoRow(rows, MessageTable::GetString(MsgProcessingSettings) + std::to_string(n),
                   std::string(GetCheckMark(stepEnabled[n - 1])) + names.processing[n - 1]);
    AddInfoRow(rows, MessageTable::GetString(MsgIoSettings), names.io);
    AddInfoRow(rows, MessageTable::GetString(MsgOpcUaSettings), names.opcUa);
    AddInfoRow(rows, MessageTable::GetString(MsgKvrSettings), names.kvr);
    return rows;
}

JsonValue SettingsRecipe::GetStatus(const std::string& name)
{
    JsonValue status{Json::Value(Json::objectValue)};
    JsonValue document;
    if (!ReadStoredFile(name, document))
    {
        // Without a readable file the answer carries the switches held in stepEnabled, one entry
        // per step, beside a false "valid".
        Json::Value enabled(Json::arrayValue);
        for (bool step : stepEnabled)
            enabled.append(step);
        status["enabled"] = enabled;
        status["valid"] = false;
        return status;
    }
    const JsonValue recipe = SectionJson::Member(document, "Recipe");
    if (!recipe.isObject())
    {
        if (!recipe.isNull())
            SectionJson::CheckObject(recipe, name);
        status["valid"] = false;
        return status;
    }
    // The assignment replaces the whole status object, so "valid" has to be set after it.
    status = recipe;
    status["valid"] = true;
    if (recipe.isMember("Processing"))
    {
        // A recipe in the single-step form counts as step 0 on and the other two off, whatever was
        // held before.
        stepEnabled[0] = true;
        stepEnabled[1] = false;
        stepEnabled[2] = false;
        hasStepEnabled = true;
    }
    return status;
}
