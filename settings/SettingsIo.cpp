/*
 * Stores and applies the I/O settings and brings the communication plug-in and the RTCC script in
 * line with them. FromJson reads the plain values through the binding table, checks by hand the
 * names that become paths, then selects the plug-in, hands it its parameters, initialises it and
 * finally sets up RTCC. ToJson takes the reverse way and fetches the parameters from the manager
 * behind SettingsPeers, which owns them. GetInfo lists either the live values or those of a stored
 * file, without applying the file.
 */
#include "settings/SettingsIo.h"

#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "settings/SafeName.h"
#include "settings/SectionJson.h"
#include "settings/Settings.h"
#include "settings/SettingsPeers.h"

namespace
{
constexpr const char* DefaultFolder = "communications";

} // namespace

SettingsIo::SettingsIo(Settings* owner) : SettingsBase(".ioset", owner)
{
    // Joined without a separator, so any separator has to come with installFolder: "/opt/app/"
    // gives "/opt/app/communications".
    procedurePath.value = owner->installFolder + DefaultFolder;
}

SettingBindings SettingsIo::Bindings()
{
    // In reading order. By hand: the names that end up in the path of what is loaded
    // (procedure, folder, RTCC script) and the plug-in's parameter lists.
    using B = SettingBinding;
    // The names marked only ReadByHand are still written by WriteAll; the folder is also written
    // by hand because the member holds a full path and the file just its last part.
    return {
        B("ClearBeforeProcessing", clearBeforeProcessing),
        B("UseCommunication", useCommunication),
        B("UseRTCC", rtccUse),
        B("OutputMissed", outputMissedImage),
        B("OutputReady", outputReady),
        B("SignalMissedImage", signalMissedImage),
        B("SignalReady", signalReady),
        B("ClearMissedCount", clearMissedCount),
        B("Mode", mode),
        B("ProcedureName", procedureName, SectionJson::TextRule::Lenient).By(B::ReadByHand),
        B("ProcedurePath", procedurePath, SectionJson::TextRule::Lenient).By(B::ReadByHand | B::WrittenByHand),
        B("RTCCFile", rtccFile, SectionJson::TextRule::Lenient).By(B::ReadByHand),
    };
}

JsonValue SettingsIo::ToJson()
{
    SettingsPeers& communication = SettingsPeers::Get();
    communication.CreateCommunication();
    Json::Value io(Json::objectValue);
    SettingBinding::WriteAll(Bindings(), io);
    // Replaces the full path by its last part, "/opt/app/communications" by "communications".
    // FromJson puts the install folder in front again, so the file does not depend on where the
    // program is installed.
    io["ProcedurePath"] = Helpers::GetFileName(procedurePath.value);
    io["init"] = JsonValue::ParametersToJson(communication.CommunicationInitList());
    io["pre"] = JsonValue::ParametersToJson(communication.CommunicationPreList());
    io["post"] = JsonValue::ParametersToJson(communication.CommunicationPostList());
    JsonValue document;
    document["IO"] = io;
    return document;
}

bool SettingsIo::FromJson(const JsonValue& document, const std::string& source)
{
    SettingsPeers& communication = SettingsPeers::Get();
    communication.CreateCommunication();
    // Taken before the read overwrites both members; the RTCC decision at the end compares old
    // with new.
    const std::string previousRtccFile = rtccFile.value;
    const bool previousRtccUse = rtccUse.value;

    JsonValue io = SectionJson::Member(document, "IO");
    // Logged, but no early return: the plug-in is selected again with the current values, and the
    // null io makes the three parameter setters do nothing.
    if (io.isNull())
    {
        log->AddFormatted(LogType::Error, MessageTable::Get(MsgErrorParsing), source.c_str());
    }
    else if (!SectionJson::CheckObject(io, source))
    {
        // Reported; the plug-in is re-selected with the values the section has.
        io = JsonValue();
    }
    else
    {
        SettingBinding::ReadAll(Bindings(), io, nullptr, 0, source);

        // Names that end up in the path of the plug-in or script that is loaded.
        std::string name = procedureName.value;
        // Read into a copy, so a refused name leaves the member as it was. An empty name is
        // accepted without the check.
        SectionJson::ReadText(io, "ProcedureName", source, name, SectionJson::TextRule::Lenient);
        if (name.empty() || SafeName::IsPlainName(name))
            procedureName.value = name;
        else
            SafeName::LogRefused(source, "ProcedureName", name);

        // Only the folder name is read and checked, then the path is rebuilt: "plugins" under
        // "/opt/app/" becomes "/opt/app/plugins". A refused name keeps the previous path.
        std::string folder = Helpers::GetFileName(procedurePath.value);
        SectionJson::ReadText(io, "ProcedurePath", source, folder, SectionJson::TextRule::Lenient, DefaultFolder);
        if (SafeName::IsPlainName(folder))
            procedurePath.value = owner->installFolder + folder;
        else
            SafeName::LogRefused(source, "ProcedurePath", folder);

        std::string script = rtccFile.value;
        SectionJson::ReadText(io, "RTCCFile", source, script, SectionJson::TextRule::Lenient, "");
        if (script.empty() || SafeName::IsPlainName(script))
            rtccFile.value = script;
        else
            SafeName::LogRefused(source, "RTCCFile", script);
    }

    bool result = true;
    // Off until a plug-in has been selected, so the two branches that get none leave it off.
    enabled.value = false;
    if (!useCommunication.value)
    {
        log->Add(LogType::Message, MessageTable::GetString(MsgNoIoProcedure));
    }
    else if (!communication.SetCommunicationProcedure(procedureName.value))
    {
        // A plug-in that cannot be selected also switches its use off, so a later ToJson writes
        // "UseCommunication" as false.
        useCommunication.value = false;
        result = false;
    }
    else
    {
        // The parameters go in after the plug-in is selected and before InitCommunication, so that
        // it starts with the file's values.
        SetInitParameters(io);
        SetPreParameters(io);
        SetPostParameters(io);
        result = communication.InitCommunication();
        enabled.value = true;
    }

    bool force = false;
    // True when there was a script before and either its name changed or RTCC went from off to on.
    // "a.py" to "b.py" counts, and so does an unchanged "a.py" that is switched on; going from no
    // script to "a.py" does not, nor does switching RTCC off.
    if (!previousRtccFile.empty() && (rtccFile.value != previousRtccFile || (!previousRtccUse && rtccUse.value)))
    {
        communication.CheckRtccFileChanged(previousRtccFile);
        force = true;
    }
    // Reached on each path, even after a failed plug-in selection, and without influence on the
    // result.
    communication.InitRtcc(force);
    return result;
}

// Like the two setters below, works on a copy of the manager's list: the array is applied to the
// copy, which is then handed back. Anything but an object leaves the list alone.
void SettingsIo::SetInitParameters(const JsonValue& io)
{
    if (io.isObject())
    {
        SettingsPeers& communication = SettingsPeers::Get();
        std::vector<ProcessParameter> list = communication.CommunicationInitList();
        SectionJson::Member(io, "init").ApplyParameters(list);
        communication.SetCommunicationInitList(list);
    }
}

void SettingsIo::SetPreParameters(const JsonValue& io)
{
    if (io.isObject())
    {
        SettingsPeers& communication = SettingsPeers::Get();
        std::vector<ProcessParameter> list = communication.CommunicationPreList();
        SectionJson::Member(io, "pre").ApplyParameters(list);
        communication.SetCommunicationPreList(list);
    }
}

void SettingsIo::SetPostParameters(const JsonValue& io)
{
    if (io.isObject())
    {
        SettingsPeers& communication = SettingsPeers::Get();
        std::vector<ProcessParameter> list = communication.CommunicationPostList();
        SectionJson::Member(io, "post").ApplyParameters(list);
        communication.SetCommunicationPostList(list);
    }
}

// An empty name shows the live values, any other the stored file of that name. A file that cannot
// be read or has no "IO" object gives an empty array, not a partial table.
JsonValue SettingsIo::GetInfo(const std::string& name)
{
    JsonValue rows{Json::Value(Json::arrayValue)};
    std::string file = "---";
    bool use = useCommunication.value;
    bool useRtcc = rtccUse.value;
    int modeValue = mode.Value();
    std::string procedure = procedureName.value;
    std::string script = rtccFile.value;
    std::vector<std::string> initNames;
    std::vector<std::string> preNames;
    std::vector<std::string> postNames;

    if (!name.empty())
    {
        JsonValue document;
        if (!ReadStoredFile(name, document))
            return rows;
        const JsonValue io = SectionJson::Member(document, "IO");
        if (!io.isObject())
            return rows;
        auto flag = [&io](const char* key) { return SectionJson::FlagOf(io, key); };
        file = name;
        use = flag("UseCommunication");
        useRtcc = flag("UseRTCC");
        // The conversion test comes first because asInt throws on a text. A missing "Mode", or one
        // given as text, shows as mode 1.
        modeValue = io.isMember("Mode") && io["Mode"].isConvertibleTo(Json::intValue) ? io["Mode"].asInt() : 1;
        // Emptied first, as is script below, so that a live name cannot turn up among the rows of
        // a stored file.
        procedure.clear();
        SectionJson::ReadText(io, "ProcedureName", name, procedure, SectionJson::TextRule::Lenient);
        script.clear();
        SectionJson::ReadText(io, "RTCCFile", name, script, SectionJson::TextRule::Lenient);
        initNames = SectionJson::ParameterNames(io["init"]);
        preNames = SectionJson::ParameterNames(io["pre"]);
        postNames = SectionJson::ParameterNames(io["post"]);
    }
    else
    {
        SettingsPeers& communication = SettingsPeers::Get();
        initNames = SectionJson::ParameterNames(communication.CommunicationInitList());
        preNames = SectionJson::ParameterNames(communication.CommunicationPreList());
        postNames = SectionJson::ParameterNames(communication.CommunicationPostList());
    }

    // From here on both sources share the same rows. The three lists show parameter names only,
    // not their values.
    AddInfoRow(rows, MessageTable::GetString(MsgFile), file);
    AddInfoMarkRow(rows, "Use", use);
    AddInfoRow(rows, "Procedure", procedure);
    AddInfoRow(rows, "Mode", GetModeName(modeValue));
    AddInfoListRow(rows, "Init()", initNames);
    AddInfoListRow(rows, "Pre()", preNames);
    AddInfoListRow(rows, "Post()", postNames);
    AddInfoMarkRow(rows, "Use RTCC", useRtcc);
    AddInfoRow(rows, "RTCC " + MessageTable::GetString(MsgFile), script);
    return rows;
}

std::string SettingsIo::ReadProcedurePath()
{
    // Hands over the same section key and default folder that FromJson works with.
    return ReadStoredProcedurePath("IO", DefaultFolder);
}
