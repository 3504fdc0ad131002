#include "acquisition/Dashcam.h"

#include "core/ProcessWide.h"
#include "settings/Settings.h"
#include "settings/SettingsKvr.h"

Dashcam& Dashcam::Instance()
{
    return ProcessWide<Dashcam>::Get();
}

void Dashcam::ResetInstance()
{
    ProcessWide<Dashcam>::Reset();
}

Dashcam::Dashcam() : recorderSettings(Settings::Instance().kvr)
{
    // The encoder library binding comes with the recorder itself; until it is loaded
    // recording stays off.
    if (!libraryAvailable)
        recorderSettings.enabled.value = false;
}

bool Dashcam::Configure()
{
    return hasEncoder;
}

bool Dashcam::LimitAoi(int& left, int& right, int& top, int& bottom) const
{
    if (!recorderSettings.enabled.value || minimumWidth < 1)
        return false;
    bool changed = false;
    if (right - left <= minimumWidth)
    {
        left = 0;
        right = minimumWidth - 1;
        changed = true;
    }
    else if (right - left >= maximumWidth)
    {
        right = left + maximumWidth - 1;
        changed = true;
    }
    if (bottom - top <= minimumHeight)
    {
        top = 0;
        bottom = minimumHeight - 1;
        changed = true;
    }
    else if (bottom - top >= maximumHeight)
    {
        bottom = top + maximumHeight - 1;
        changed = true;
    }
    return changed;
}
