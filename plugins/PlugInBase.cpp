/*
 * Gives reserved parameter names their effect around a plug-in call and builds the JSON status
 * texts a plug-in can ask for. ApplyAutomaticInputs changes matching list entries in place, taking
 * a digital input's state, the step index or a text that GetStatusText picks from the status
 * builders. ApplyAutomaticOutputs works the other way and turns one Int result into a switched
 * output or an event trigger. Names and items that match nothing leave their parameter as it was.
 * The grabbing status reads the image members of this object, so they must be set before the
 * inputs are applied.
 */
#include "plugins/PlugInBase.h"

#include "acquisition/Camera.h"
#include "acquisition/Dashcam.h"
#include "acquisition/Pelikor.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "plugins/Communication.h"
#include "plugins/Processing.h"
#include "settings/JsonValue.h"
#include "settings/Settings.h"

#include <cctype>
#include <string_view>

namespace
{
constexpr std::string_view ProductName = "Quorix";
constexpr const char* DigitalInputPrefix = "DigitalInput";
constexpr const char* DigitalOutputPrefix = "DigitalOutput";
constexpr const char* KvrTriggerName = "KvrTrigger";
// Nine digits always fit an unsigned int; a longer number names no channel.
constexpr size_t MaxChannelDigits = 9;

// The item of a reserved product-name parameter, lower-cased; nothing for another name.
std::optional<std::string> ProductItem(const std::string& name)
{
    // The name must be longer than the product name, so the substr below starts at the end of the
    // string at the latest and cannot throw.
    if (name.size() <= ProductName.size() || name.compare(0, ProductName.size(), ProductName) != 0)
        return std::nullopt;
    // Skips the separator as well: "Quorix.Step" gives "step", and "Quorix." gives an empty item,
    // which is not the same as no item.
    return Helpers::ToLower(name.substr(ProductName.size() + 1));
}
} // namespace

PlugInBase::PlugInBase() : log(&Log::Instance()) {}

PlugInBase::~PlugInBase() = default;

void PlugInBase::RefreshProcedureList(int index, int mode)
{
    if (index < 0 || index >= StepCount)
        return;
    procedureLists[index] = GetProcedureList(index, mode);
}

std::optional<unsigned int> PlugInBase::ReadChannelNumber(const std::string& name, const std::string& prefix)
{
    // At least one character must follow the prefix, so the bare prefix is not channel 0.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    const size_t digits = name.size() - prefix.size();
    // Checked before the loop, so the sum stays at or below 999999999 and cannot wrap.
    if (digits > MaxChannelDigits)
        return std::nullopt;
    unsigned int number = 0;
    for (size_t i = prefix.size(); i < name.size(); ++i)
    {
        // isdigit is undefined for negative values, which a plain char can hold for non-ASCII
        // bytes.
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (!std::isdigit(c))
            return std::nullopt;
        // "DigitalInput12" gives 1, then 1 * 10 + 2 = 12. Leading zeros are accepted, so
        // "DigitalInput007" gives 7.
        number = number * 10 + (c - '0');
    }
    return number;
}

namespace
{
// Whether the I/O box's warning about missing inputs or outputs was logged already since
// they were last there: the wrapper logs it once, not for every image.
bool AlreadyReported(bool missing, std::atomic<bool>& warned)
{
    if (!missing)
    {
        // Channels are there again, so the next time they go missing one more call gets through to
        // log it.
        warned = false;
        return false;
    }
    // exchange returns the old value: the first call after a loss gets false and still reaches the
    // box, whose wrapper logs the warning; later calls get true and are skipped.
    return warned.exchange(true);
}
} // namespace

void PlugInBase::ApplyAutomaticInputs(std::vector<ProcessParameter>& list, int step)
{
    for (ProcessParameter& parameter : list)
    {
        if (parameter.type == ParameterInt)
        {
            if (const std::optional<unsigned int> input = ReadChannelNumber(parameter.name, DigitalInputPrefix))
            {
                bool on = false;
                Pelikor& box = Pelikor::Instance();
                // When the box is skipped, the parameter keeps the value it already had.
                if (AlreadyReported(box.GetDigitalInputCount() == 0, inputsMissingWarned))
                    continue;
                if (box.GetDigitalIn(*input, on))
                {
                    const int64_t state = on ? 1 : 0;
                    // The declared range wins over the input: with a range of 0 to 0, an input
                    // that is on leaves the value unchanged.
                    if (state >= parameter.intMin && state <= parameter.intMax)
                        parameter.intValue = state;
                }
                continue;
            }
            const std::optional<std::string> item = ProductItem(parameter.name);
            // The same range rule holds for the step. Communication passes -1, so a parameter
            // whose minimum is 0 is not touched there.
            if (item && (*item == "step" || *item == "processingstep") && step >= parameter.intMin &&
                step <= parameter.intMax)
                parameter.intValue = step;
        }
        else if (parameter.type == ParameterString)
        {
            const std::optional<std::string> item = ProductItem(parameter.name);
            if (!item || item->empty())
                continue;
            // An unknown item gives no value and keeps the text; an empty string is a value and
            // does replace it.
            if (std::optional<std::string> text = GetStatusText(*item, step))
                parameter.stringValue = std::move(*text);
        }
    }
}

std::optional<std::string> PlugInBase::GetStatusText(const std::string& item, int step) const
{
    if (item == "camera")
        return GetCameraStatusJson().ToCompactString();
    if (item == "communication")
        return GetCommunicationStatusJson().ToCompactString();
    if (item == "images")
        return GetImagesStatusJson().ToCompactString();
    if (item == "status")
        return GetSystemStatusJson().ToCompactString();
    if (item == "grabbing")
        return GetGrabbingStatusJson().ToCompactString();
    if (item == "processing")
    {
        // Communication's step of -1 ends here with an empty text, so the parameter is cleared
        // instead of keeping an old status.
        if (step < 0 || step >= StepCount)
            return std::string();
        return GetProcessingStatusJson(step).ToCompactString();
    }
    if (item == "data")
    {
        JsonValue data;
        data["camera"] = GetCameraStatusJson();
        data["communication"] = GetCommunicationStatusJson();
        data["images"] = GetImagesStatusJson();
        // The combined status carries the processing status of step 0, whatever step is asking.
        data["processing"] = GetProcessingStatusJson(0);
        data["status"] = GetSystemStatusJson();
        data["grabbing"] = GetGrabbingStatusJson();
        return data.ToCompactString();
    }
    return std::nullopt;
}

void PlugInBase::ApplyAutomaticOutputs(const ProcessParameter& parameter)
{
    if (parameter.type != ParameterInt)
        return;
    if (parameter.name.compare(0, std::char_traits<char>::length(DigitalOutputPrefix), DigitalOutputPrefix) == 0)
    {
        // A name with the prefix but no valid number, such as "DigitalOutputA", switches nothing
        // and still ends at the return below.
        if (const std::optional<unsigned int> output = ReadChannelNumber(parameter.name, DigitalOutputPrefix))
        {
            Pelikor& box = Pelikor::Instance();
            // Any value other than 0 switches the output on, negative ones included.
            if (!AlreadyReported(box.GetDigitalOutputCount() == 0, outputsMissingWarned))
                box.SetDigitalOut(*output, parameter.intValue != 0);
        }
        return;
    }
    // The whole name must match here, and the event is triggered only while the setting is
    // enabled.
    if (parameter.name == KvrTriggerName && parameter.intValue != 0 && Settings::Instance().kvr.enabled.value)
        Dashcam::Instance().TriggerEvent();
}

void PlugInBase::RecordChanges(int group, const std::string& prefix, std::vector<ProcessParameter>& previous,
                               const std::vector<ProcessParameter>& current)
{
    // Entries are paired by position, so lists of different length cannot be compared.
    if (previous.size() != current.size())
        return;
    ChangeHistory& history = Settings::Instance().changeHistory;
    for (size_t i = 0; i < previous.size(); ++i)
    {
        // A reference into the caller's list, because the history call also brings the old entry
        // up to date; a copy would report the same change again next time.
        ProcessParameter& before = previous[i];
        const ProcessParameter& now = current[i];
        // A mismatch skips this position only; the pairs after it are still compared.
        if (before.type != now.type || before.name != now.name)
            continue;
        const std::string name = prefix + now.name;
        switch (now.type)
        {
        case ParameterInt:
            history.SetParameterInt(group, name, before, now.intValue);
            break;
        case ParameterReal:
            history.SetParameterReal(group, name, before, now.realValue);
            break;
        case ParameterString:
            history.SetParameterString(group, name, before, now.stringValue);
            break;
        default:
            break;
        }
    }
}

JsonValue PlugInBase::GetCameraStatusJson()
{
    ::Camera& camera = ::Camera::Instance();
    Settings& settings = Settings::Instance();
    SettingsCamera& values = settings.camera;
    JsonValue status;
    status["exposure"] = camera.GetCameraExposure();
    status["gain"] = camera.GetCameraGain();
    // The colour gains are left out for a monochrome sensor, so a reader must expect these keys to
    // be absent.
    if (camera.IsColorSensor())
    {
        status["gainRed"] = values.gainRed.Value();
        status["gainGreen"] = values.gainGreen.Value();
        status["gainBlue"] = values.gainBlue.Value();
    }
    status["gamma"] = values.gamma.Value();
    status["triggerMode"] = static_cast<int>(values.triggerMode.Value());
    status["strobe"] = values.useStrobe.value;
    // The focus key is present only when the setting's range reaches above 1.
    if (values.focus.Max() > 1)
        status["focus"] = values.focus.Value();
    // One switch and one type feed two flags, so at most one of them is true: with the switch on
    // and the type HALCON, "rectification" is false and "use" is true. With the switch off both
    // are false.
    const bool rectification = values.rectificationUse.value;
    status["rectification"] = rectification && values.rectificationType.Value() == SettingsCamera::OpenCV;
    JsonValue halcon;
    halcon["distance"] = values.rectificationDistanceToPlate.Value();
    halcon["use"] = rectification && values.rectificationType.Value() == SettingsCamera::HALCON;
    status["rectificationHalcon"] = halcon;
    JsonValue roi;
    roi["bottom"] = values.aoiBottom.Value();
    roi["left"] = values.aoiLeft.Value();
    roi["top"] = values.aoiTop.Value();
    roi["right"] = values.aoiRight.Value();
    status["roi"] = roi;
    return status;
}

JsonValue PlugInBase::GetCommunicationStatusJson()
{
    SettingsIo& io = Settings::Instance().io;
    Communication& communication = Communication::Instance();
    JsonValue status;
    status["enabled"] = io.useCommunication.value;
    status["procedureName"] = io.procedureName.value;
    status["mode"] = SettingsBase::GetModeName(io.mode.Value());
    status["lastError"] = communication.GetLastError();
    status["errorCount"] = communication.GetErrorCount();
    return status;
}

JsonValue PlugInBase::GetImagesStatusJson()
{
    ::Camera& camera = ::Camera::Instance();
    Processing& processing = Processing::Instance();
    JsonValue status;
    status["grabbed"] = camera.GetGrabbedCount();
    status["isSlow"] = false;
    status["missed"] = static_cast<unsigned int>(camera.GetMissedTotal());
    JsonValue stored;
    stored["good"] = static_cast<unsigned int>(camera.GetGoodImageCount());
    stored["bad"] = static_cast<unsigned int>(camera.GetBadImageCount());
    status["stored"] = stored;
    JsonValue processed;
    processed["good"] = processing.GetGoodCount();
    processed["bad"] = processing.GetBadCount();
    processed["ignored"] = processing.GetIgnoredImageCount();
    status["processed"] = processed;
    return status;
}

JsonValue PlugInBase::GetProcessingStatusJson(int step)
{
    JsonValue status;
    // The index is checked before it reaches the settings array; a bad step gives a status without
    // any members.
    if (step < 0 || step >= StepCount)
        return status;
    SettingsProcessing& settings = Settings::Instance().processing[step];
    Processing& processing = Processing::Instance();
    // A step whose procedure did not load is switched on in its settings but does not run.
    status["enabled"] = processing.StepRuns(step);
    status["procedureName"] = settings.procedureName.value;
    status["mode"] = SettingsBase::GetModeName(settings.mode.Value());
    status["lastError"] = processing.GetLastError(step);
    status["errorCount"] = processing.GetErrorCount(step);
    status["hasWebInterface"] = processing.HasWebInterface(step);
    return status;
}

JsonValue PlugInBase::GetSystemStatusJson()
{
    Settings& settings = Settings::Instance();
    std::string serial;
    // A failed read reports an empty serial number, whatever the call left in the string.
    if (!Pelikor::Instance().GetSerialNumber(serial))
        serial.clear();
    JsonValue status;
    status["systemName"] = settings.systemName.value;
    status["serialNumber"] = serial;
    status["appVersion"] = settings.appVersion.value;
    status["webInterfaceOpen"] = settings.webInterfaceOpen.value;
    return status;
}

// Not static like the other builders, because it reports the image held in this object's members.
JsonValue PlugInBase::GetGrabbingStatusJson() const
{
    JsonValue status;
    status["index"] = imageNumber;
    status["time"] = Helpers::GetDateTimeWithMs(imageTime);
    status["timestamp"] = static_cast<Json::UInt64>(imageTimestamp);
    return status;
}

const char* PlugInBase::GetTypeName(int32_t type)
{
    switch (type)
    {
    case ParameterInt:
        return "Int";
    case ParameterReal:
        return "Real";
    case ParameterString:
        return "String";
    default:
        return "Unknown";
    }
}
