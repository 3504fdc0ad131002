#pragma once

#include "settings/SettingsBase.h"

#include <string>

// Module section ".recipe": a named set of module files applied together, with the step
// switches and the active web interface that come with it. Selecting a recipe
// (Settings::SetModule) applies the recipe file first and then loads every module file
// it names; an empty name leaves that module as it is.
class SettingsRecipe : public SettingsBase
{
  public:
    explicit SettingsRecipe(Settings* owner);

    JsonValue GetInfo(const std::string& name) override;
    bool FromJson(const JsonValue& document, const std::string& source) override;
    JsonValue ToJson() override;

    // The stored recipe of that name as an object with "valid" added (see there).
    JsonValue GetStatus(const std::string& name);

    StringSetting cameraFile;
    StringSetting kvrFile;
    StringSetting ioFile;
    StringSetting opcUaFile;
    StringSetting processingFile[3];

    // Inspection record of the last recipe file looked at (GetInfo, GetStatus); it does
    // not describe the recipe in use.
    bool stepEnabled[3] = {true, false, false};
    bool hasStepEnabled = false;
    int webInterface = 0;
    bool hasWebInterface = false;

  private:
    // The module file names of a recipe object; a name that is not a plain file name is
    // refused (reported) and read as empty, so that its module is left as it is.
    struct Names
    {
        std::string camera;
        std::string kvr;
        std::string io;
        std::string opcUa;
        std::string processing[3];
    };
    static Names ReadNames(const JsonValue& recipe, const std::string& source);
};
