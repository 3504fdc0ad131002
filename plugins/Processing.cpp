#include "plugins/Processing.h"

#include "core/Log.h"
#include "core/MessageTable.h"
#include "plugins/ProcessingBase.h"
#include "settings/Settings.h"

namespace
{
constexpr int ModeCpp = 1;
constexpr int ModeHalcon = 2;
constexpr int ModePython = 3;
} // namespace

Processing& Processing::Instance()
{
    static Processing processing;
    return processing;
}

Processing::Processing()
{
    Settings& settings = Settings::Instance();
    for (int i = 0; i < StepCount; ++i)
    {
        SettingsProcessing& step = settings.processing[i];
        // A step of a kind this system cannot run falls back to a C++ library.
        const int mode = step.mode.Value();
        if ((mode == ModeHalcon && !IsHalconAvailable()) || (mode == ModePython && !IsPythonAvailable()))
            step.mode.SetUnchecked(static_cast<SettingsBase::Mode>(ModeCpp));

        // Changes of a step are recorded under the step's own names.
        const std::string prefix = "step" + std::to_string(i) + ".";
        step.mode.SetName(prefix + "mode");
        step.procedureName.name = prefix + "procedureName";
        step.procedurePath.name = prefix + "procedurePath";
    }
}

bool Processing::IsCppAvailable() const
{
    return cpp && cpp->IsAvailable();
}

bool Processing::IsHalconAvailable() const
{
    return halcon && halcon->IsAvailable();
}

bool Processing::IsPythonAvailable() const
{
    return python && python->IsAvailable();
}

void Processing::SetBackEnd(int mode, ProcessingBase* backEnd)
{
    switch (mode)
    {
    case ModeCpp:
        cpp = backEnd;
        break;
    case ModeHalcon:
        halcon = backEnd;
        break;
    case ModePython:
        python = backEnd;
        break;
    default:
        break;
    }
}

ProcessingBase* Processing::GetBackEnd(int mode) const
{
    switch (mode)
    {
    case ModeHalcon:
        return halcon;
    case ModePython:
        return python;
    default:
        return cpp;
    }
}

bool Processing::SetProcedure(int step, const std::string& name, bool force)
{
    if (!ValidStep(step))
        return false;
    SettingsProcessing& settings = Settings::Instance().processing[step];

    previousInits = initLists[step];
    previousInputs = inputLists[step];
    initLists[step].clear();
    inputLists[step].clear();
    outputLists[step].clear();
    comments[step].clear();
    procedureNames[step] = name;

    if (!force && !settings.active)
        return true;

    bool ok = false;
    const int mode = settings.mode.Value();
    ProcessingBase* backEnd = nullptr;
    if (mode == ModeCpp || mode == ModeHalcon || mode == ModePython)
        backEnd = GetBackEnd(mode);
    if (backEnd && backEnd->IsAvailable())
        ok = backEnd->SetProcedure(step, name, initLists[step], inputLists[step], outputLists[step], comments[step]);

    initialised[step] = ok;
    if (ok)
    {
        Log::Instance().AddFormatted(LogType::Message, MessageTable::Get(94), name.c_str());
    }
    else
    {
        // Not recorded: the step could not be loaded, so it is simply off.
        settings.active = false;
    }
    loaded = initialised[0] || initialised[1] || initialised[2];
    return ok;
}

bool Processing::InitStep(int step)
{
    if (!ValidStep(step))
        return false;
    SettingsProcessing& settings = Settings::Instance().processing[step];
    ProcessingBase* backEnd = GetBackEnd(settings.mode.Value());
    if (!backEnd || !backEnd->IsAvailable())
    {
        initialised[step] = false;
        return false;
    }
    if (inputLists[step].empty() && outputLists[step].empty())
        SetProcedure(step, settings.procedureName.value, true);

    const bool ok = backEnd->Init(step, initLists[step]);
    initialised[step] = ok;
    return ok;
}

void Processing::SetHalconDebugServer(bool on)
{
    // The HALCON back end of this system keeps no debug server; the switch is only held.
    halconDebugServer = on;
}
