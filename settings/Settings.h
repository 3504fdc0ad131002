#pragma once

#include "settings/Property.h"

// The one settings object of the process.
class Settings
{
public:
    enum Language : int
    {
        German = 1,
        English = 2,
        French = 3,
        Italian = 4,
    };

    static Settings& Instance();

    Property<Language> language{English, German, Italian, SettingGroup::Data, "language"};
};
