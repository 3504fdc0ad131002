/*
 * Converts the OPC UA access settings to and from their module file and lists them for display.
 * Bindings pairs the plain keys with their members for both directions, while ToJson and FromJson
 * handle the password themselves because its stored form differs from the one in memory. GetInfo
 * reads a named file without touching the members.
 */
#include "settings/SettingsOpcUa.h"

#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "settings/SectionJson.h"

SettingsOpcUa::SettingsOpcUa(Settings* owner) : SettingsBase(".opcset", owner) {}

SettingBindings SettingsOpcUa::Bindings()
{
    // By hand: the password, kept in the file in Base64.
    using B = SettingBinding;
    return {
        B("IsEnabled", enabled),
        B("UseAuthentication", useAuthentication),
        B("Username", username, SectionJson::TextRule::Lenient),
    };
}

JsonValue SettingsOpcUa::ToJson()
{
    JsonValue document;
    // The reference points into document, so everything written through section ends up in the
    // returned value.
    Json::Value& section = document[RootName] = Json::Value(Json::objectValue);
    SettingBinding::WriteAll(Bindings(), section);
    // A password "abc" is stored as "YWJj"; an empty one is stored as an empty text.
    section["Password"] = password.value.empty() ? std::string() : Helpers::EncodeBase64(password.value);
    return document;
}

bool SettingsOpcUa::FromJson(const JsonValue& document, const std::string& source)
{
    // The object test comes first because jsoncpp's isMember does not accept an array or a plain
    // value.
    if (!document.isObject() || !document.isMember(RootName) || !document[RootName].isObject())
    {
        log->AddFormatted(LogType::Error, MessageTable::Get(MsgErrorParsing), source.c_str());
        return false;
    }
    const JsonValue section(document[RootName]);

    std::string passwordText;
    const Json::Value& storedPassword = section["Password"];
    if (storedPassword.isString())
        passwordText = storedPassword.asString();
    else if (!storedPassword.isNull())
        log->AddFormatted(LogType::Warning, MessageTable::Get(MsgErrorParsingKey), source.c_str(), "Password",
                          "not a text");

    SettingBinding::ReadAll(Bindings(), section, nullptr, 0, source);

    // A missing, empty or wrongly typed entry leaves the password in memory unchanged.
    if (!passwordText.empty())
        password.value = Helpers::DecodeBase64(passwordText);
    return true;
}

JsonValue SettingsOpcUa::GetInfo(const std::string& name)
{
    JsonValue rows{Json::Value(Json::arrayValue)};
    std::string file = "---";
    bool isEnabled = enabled.value;
    bool authentication = useAuthentication.value;
    std::string user = username.value;

    if (!name.empty())
    {
        JsonValue document;
        if (!ReadStoredFile(name, document) || !document.isObject() || !document[RootName].isObject())
            return rows;
        const Json::Value& section = document[RootName];
        // asBool and asString throw for values they cannot convert, such as an object; the catch
        // then returns an empty list instead of a partly filled one. Missing keys show as enabled,
        // without authentication and with an empty user name.
        try
        {
            file = name;
            const Json::Value& useAuth = section["UseAuthentication"];
            authentication = false;
            if (useAuth.isBool())
                authentication = useAuth.asBool();
            else if (!useAuth.isNull())
                log->AddFormatted(LogType::Warning, MessageTable::Get(MsgErrorParsingKey), name.c_str(),
                                  "UseAuthentication", "not a bool");
            isEnabled = section.get("IsEnabled", true).asBool();
            user = section.get("Username", "").asString();
        }
        catch (const Json::Exception& e)
        {
            log->AddFormatted(LogType::Error, MessageTable::Get(MsgErrorParsingReason), name.c_str(), e.what());
            return JsonValue(Json::Value(Json::arrayValue));
        }
    }

    AddInfoRow(rows, MessageTable::GetString(MsgFile), file);
    AddInfoMarkRow(rows, MessageTable::GetString(MsgEnabled), isEnabled);
    AddInfoMarkRow(rows, "Authentication", authentication);
    AddInfoRow(rows, "User Name", user);
    return rows;
}
