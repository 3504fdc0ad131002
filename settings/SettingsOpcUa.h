#pragma once

#include "settings/SettingBinding.h"
#include "settings/SettingsBase.h"

#include <string>

// Module section ".opcset": OPC UA access (enabled, client authentication, the user name
// and password clients present). The password is held in memory as text, kept in the file
// in Base64, and never shown in the information rows.
class SettingsOpcUa : public SettingsBase
{
  public:
    static constexpr const char* RootName = "OPC_UA";

    explicit SettingsOpcUa(Settings* owner);

    JsonValue GetInfo(const std::string& name) override;
    bool FromJson(const JsonValue& document, const std::string& source) override;
    JsonValue ToJson() override;
    // The keys of the OPC UA file bound to their members.
    SettingBindings Bindings();

    BoolSetting enabled{true, SettingGroup::OpcUa, "enabled"};
    BoolSetting useAuthentication{false, SettingGroup::OpcUa, "useAuthentication"};
    StringSetting username{"username", "username", SettingGroup::OpcUa};
    // The installation provides the password through the module file; the program has no
    // password of its own, so a fresh section has none.
    StringSetting password{"", "password", SettingGroup::OpcUa};
};
