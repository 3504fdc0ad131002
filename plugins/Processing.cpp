#include "plugins/Processing.h"

#include "core/Log.h"
#include "core/MessageTable.h"
#include "core/ProcessWide.h"
#include "plugins/ProcessingBase.h"
#include "settings/Settings.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <ctime>
#include <exception>

Processing& Processing::Instance()
{
    return ProcessWide<Processing>::Get();
}

void Processing::ResetInstance()
{
    ProcessWide<Processing>::Reset();
}

Processing::Processing()
{
    Settings& settings = Settings::Instance();
    for (int i = 0; i < StepCount; ++i)
    {
        SettingsProcessing& step = settings.processing[i];
        // A step of a kind this system cannot run falls back to a C++ library.
        const int mode = step.mode.Value();
        if ((mode == ProcedureMode::Halcon && !IsHalconAvailable()) ||
            (mode == ProcedureMode::Python && !IsPythonAvailable()))
            step.mode.SetUnchecked(ProcedureMode::Cpp);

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
    case ProcedureMode::Cpp:
        cpp = backEnd;
        break;
    case ProcedureMode::Halcon:
        halcon = backEnd;
        break;
    case ProcedureMode::Python:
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
    case ProcedureMode::Halcon:
        return halcon;
    case ProcedureMode::Python:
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
    if (mode == ProcedureMode::Cpp || mode == ProcedureMode::Halcon || mode == ProcedureMode::Python)
        backEnd = GetBackEnd(mode);
    if (backEnd && backEnd->IsAvailable())
        ok = backEnd->SetProcedure(step, name, initLists[step], inputLists[step], outputLists[step], comments[step]);

    initialised[step] = ok;
    if (ok)
    {
        Log::Instance().AddFormatted(LogType::Message, MessageTable::Get(MsgProcedureSet), name.c_str());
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

void Processing::SetCurrentImage(uint32_t number, int64_t timeStamp, uint64_t cameraTimeStamp)
{
    imageNumber = number;
    imageTime = timeStamp;
    cameraTime = cameraTimeStamp;
}

bool Processing::Process(cv::Mat& image)
{
    Settings& settings = Settings::Instance();
    bool good = true;
    for (int step = 0; step < StepCount; ++step)
    {
        if (!settings.processing[step].active || !initialised[step])
            continue;
        ProcessingBase* backEnd = GetBackEnd(settings.processing[step].mode.Value());
        if (!backEnd || !backEnd->IsAvailable())
            continue;
        bool ok = false;
        try
        {
            ok = backEnd->Process(step, image, inputLists[step], outputLists[step]);
        }
        catch (const std::exception& error)
        {
            Log::Instance().AddEscaped(LogType::Error, "Processing step " + std::to_string(step) + ": " + error.what());
        }
        catch (...)
        {
            Log::Instance().Add(LogType::Error, "Processing step " + std::to_string(step) + ": unknown exception");
        }
        good = good && ok;
    }
    return good;
}

void Processing::DrawImageInfo(cv::Mat& image, uint32_t number, int64_t timeStamp, uint64_t cameraTimeStamp)
{
    Settings& settings = Settings::Instance();
    if (image.empty() || (!settings.overlayIndex.value && !settings.overlayTime.value))
        return;
    std::string text;
    if (settings.overlayIndex.value)
        text = "#" + std::to_string(number);
    if (settings.overlayTime.value)
    {
        const time_t seconds = static_cast<time_t>(timeStamp / 1000000000);
        const int milliseconds = static_cast<int>((timeStamp / 1000000) % 1000);
        struct tm local = {};
        localtime_r(&seconds, &local);
        char buffer[64];
        const size_t length = strftime(buffer, sizeof buffer, "%X", &local);
        char withMs[80];
        snprintf(withMs, sizeof withMs, "%.*s,%03d", static_cast<int>(length), buffer, milliseconds);
        if (!text.empty())
            text += " ";
        text += withMs;
    }
    (void)cameraTimeStamp;
    const int height = settings.overlayTextHeight.Value();
    DrawOverlayText(image, text, height / 2, height + height / 2);
}

void Processing::RateHistory::Add(float rate)
{
    if (capacity == 0 || items.size() < capacity)
        return;
    items[position] = rate;
    if (++position >= capacity)
    {
        position = 0;
        wrapped = true;
    }
}

void Processing::RateHistory::Clear()
{
    position = 0;
    wrapped = false;
}

void DrawOverlayText(cv::Mat& image, const std::string& text, int x, int y)
{
    if (image.empty() || text.empty() || image.depth() != CV_8U)
        return;
    Settings& settings = Settings::Instance();
    int font = cv::FONT_HERSHEY_SIMPLEX;
    switch (settings.overlayFont.Value())
    {
    case Settings::FontDuplex:
        font = cv::FONT_HERSHEY_DUPLEX;
        break;
    case Settings::FontComplex:
        font = cv::FONT_HERSHEY_COMPLEX;
        break;
    case Settings::FontTriplex:
        font = cv::FONT_HERSHEY_TRIPLEX;
        break;
    case Settings::FontScriptSimplex:
        font = cv::FONT_HERSHEY_SCRIPT_SIMPLEX;
        break;
    case Settings::FontScriptComplex:
        font = cv::FONT_HERSHEY_SCRIPT_COMPLEX;
        break;
    default:
        break;
    }
    const int thickness = settings.overlayThickness.Value();
    const double scale = cv::getFontScaleFromHeight(font, settings.overlayTextHeight.Value(), thickness);
    const int lineType = settings.overlayAntialias.value ? cv::LINE_AA : cv::LINE_8;
    const cv::Scalar colour(settings.overlayTextBlue.Value(), settings.overlayTextGreen.Value(),
                            settings.overlayTextRed.Value());
    if (settings.overlayUseShadow.value)
        cv::putText(image, text, cv::Point(x + 2, y + 2), font, scale, cv::Scalar(0, 0, 0), thickness, lineType);
    cv::putText(image, text, cv::Point(x, y), font, scale, colour, thickness, lineType);
}
