#include "settings/Settings.h"

Settings& Settings::Instance()
{
    static Settings settings;
    return settings;
}
