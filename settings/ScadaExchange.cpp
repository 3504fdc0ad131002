/*
 * Exchanges the settings with the SCADA side as JSON texts. Export builds both texts under the
 * settings lock, without the passwords, and then publishes them under ScadaExchange::lock. Import
 * copies the format text, checks its shape, and applies it section by section with grabbing
 * stopped and the settings lock held. The login data and TLS file names in force before an import
 * are put back afterwards. The two locks are held one after the other here, never nested.
 */
#include "settings/ScadaExchange.h"

#include "core/Log.h"
#include "core/MessageTable.h"
#include "settings/Settings.h"
#include "settings/SettingsPeers.h"

namespace
{
constexpr const char* Source = "SCADA";

// Passwords and their stored forms stay on the device: the SCADA side gets every other
// value. (A hash is as good as the password to anyone who can try candidates offline.)
void RemoveSecrets(Json::Value& mainSettings)
{
    if (!mainSettings.isObject())
        return;
    mainSettings.removeMember("Password");
    mainSettings.removeMember("AdminPassword");
    if (mainSettings["Halcon"].isObject())
        mainSettings["Halcon"].removeMember("Password");
}

// What an import must not switch: who may log in and with what, and the TLS identity.
struct Credentials
{
    // Copies the values, so it must be built before the first FromJson. A further protected
    // setting needs a field, a copy here and a line in Restore.
    explicit Credentials(Settings& settings)
        : authentication(settings.authentication.value), password(settings.password.value),
          adminPassword(settings.adminPassword.value), certificateFile(settings.certificateFile.value),
          privateKeyFile(settings.privateKeyFile.value), halconPassword(settings.halconPassword.value),
          opcUaAuthentication(settings.opcUa.useAuthentication.value), opcUaPassword(settings.opcUa.password.value)
    {
    }

    void Restore(Settings& settings) const
    {
        settings.authentication.value = authentication;
        settings.password.value = password;
        settings.adminPassword.value = adminPassword;
        settings.certificateFile.value = certificateFile;
        settings.privateKeyFile.value = privateKeyFile;
        settings.halconPassword.value = halconPassword;
        settings.opcUa.useAuthentication.value = opcUaAuthentication;
        settings.opcUa.password.value = opcUaPassword;
    }

    bool authentication;
    std::string password;
    std::string adminPassword;
    std::string certificateFile;
    std::string privateKeyFile;
    std::string halconPassword;
    bool opcUaAuthentication;
    std::string opcUaPassword;
};
} // namespace

void Settings::ExportToScada()
{
    if (!SettingsPeers::Get().IsScadaInitialised())
        return;

    std::string format;
    std::string setup;
    {
        RecursiveMutexLock lock(mutex);
        JsonValue main = ToJson();
        // Edits main in place, so it has to come before both uses below: the Settings part of the
        // document and the setup text.
        RemoveSecrets(main["Settings"]);

        Json::Value document(Json::objectValue);
        // A section's ToJson wraps its content under the section's root name. Lifting out the
        // inner object puts the sections side by side in one document, the layout ImportFromScada
        // hands to each FromJson.
        document["Camera"] = camera.ToJson()["Camera"];
        document["KVR"] = kvr.ToJson()["KVR"];
        document["IO"] = io.ToJson()["IO"];
        Json::Value opcUaObject = opcUa.ToJson()[SettingsOpcUa::RootName];
        if (opcUaObject.isObject())
            opcUaObject.removeMember("Password");
        document["OPC_UA"] = opcUaObject;
        document["Settings"] = main["Settings"];
        // Created as an array, because ImportFromScada rejects a document whose "Processing" is
        // anything else.
        Json::Value steps(Json::arrayValue);
        for (SettingsProcessing& step : processing)
            steps.append(step.ToJson());
        document["Processing"] = steps;

        format = JsonValue(document).ToCompactString();
        setup = main.ToCompactString();
    }
    // The settings lock is already released. Both texts are replaced in one hold, so a reader that
    // holds the lock sees a matching pair.
    MutexLock lock(ScadaExchange::lock);
    ScadaExchange::formatData = std::move(format);
    ScadaExchange::setupText = std::move(setup);
}

void Settings::ImportFromScada(const std::string& formatName)
{
    if (webInterfaceOpen.value)
    {
        log->Add(LogType::Warning, MessageTable::GetString(MsgScadaFormatWebOpen));
        return;
    }
    SettingsPeers& peers = SettingsPeers::Get();
    peers.CreateCamera();
    peers.CreateScada();

    std::string text;
    {
        // Only the copy is made under the lock; parsing and applying work on the local text.
        MutexLock lock(ScadaExchange::lock);
        text = ScadaExchange::formatData;
    }
    const JsonValue document(text);
    const bool wasGrabbing = peers.IsCameraGrabbing();
    // Until a format has arrived, formatData is the start text "Format data", which does not
    // parse; the document is then null and ends here. isObject comes first because isMember raises
    // an error on values such as arrays.
    if (!document.isObject() || !document.isMember("Processing") || !document["Processing"].isArray())
    {
        log->Add(LogType::Error, MessageTable::GetString(MsgScadaWrongSettings));
        return;
    }
    log->AddFormatted(LogType::Message, MessageTable::Get(MsgScadaNewFormat), formatName.c_str());

    // Grabbing stops around the change, so that the camera threads never see a section
    // changing under them. It is stopped before the settings lock is taken: its threads
    // may themselves be waiting for that lock.
    if (wasGrabbing)
        peers.StopCamera();
    {
        RecursiveMutexLock lock(mutex);
        const Credentials credentials(*this);
        // Starts from off, so that the choice between Load and Reset below follows the import and
        // not the earlier state.
        useCustomTheme.value = false;
        camera.FromJson(document, Source);
        kvr.FromJson(document, Source);
        io.FromJson(document, Source);
        opcUa.FromJson(document, Source);
        FromJson(document, Source);
        // Runs after the section and main readers but within the same lock hold, so other threads
        // that take the lock never see imported credentials.
        credentials.Restore(*this);

        if (customize.available)
        {
            if (useCustomTheme.value)
                customize.Load();
            else
                customize.Reset();
        }

        const Json::Value& steps = document["Processing"];
        // With five entries the first three are applied and the rest ignored; with two, this loop
        // leaves processing[2] alone.
        for (Json::ArrayIndex i = 0; i < steps.size() && i < 3; ++i)
            processing[i].FromJson(JsonValue(steps[i]), Source);
    }
    // Restarted after the settings lock is released, for the same reason it was stopped before
    // taking it, and only if it was grabbing at the start.
    if (wasGrabbing)
        peers.StartCamera();
}
