/*
 * Lets a dialog try camera values live and then keep or undo them. GetCameraSettings fills the
 * dialog and remembers the colour gains; SetCameraValue sends single values to the camera while
 * the operator moves a control. SetCameraSettings then stores the full set, starting again from
 * the remembered gains, and RestoreCameraValues puts back the values that the client sends.
 * Automatic focus, exposure and white balance run elsewhere: the handlers start them or clear
 * their running flags, and the client polls for progress.
 */
#include "web/pages/PageSetupCamera.h"

#include "acquisition/AutoExposure.h"
#include "acquisition/AutoWhiteBalance.h"
#include "acquisition/Camera.h"
#include "acquisition/FocusControl.h"
#include "acquisition/Pelikor.h"
#include "acquisition/RunningFlag.h"
#include "core/Mutex.h"
#include "industrial/scada/ScadaServer.h"
#include "settings/JsonValue.h"
#include "settings/Settings.h"
#include "web/api/RequestBody.h"
#include "web/api/RequestInteger.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <vector>

namespace
{
// The largest exposure the dialog's microsecond slider offers.
constexpr int ExposureSliderMax = 10000;

// Yields a null value instead of failing when the parent is no object, so calls can be nested over
// any body. The reference points into the request's document or to the static null, so it must not
// outlive the body.
const Json::Value& Member(const Json::Value& object, const char* key)
{
    static const Json::Value none;
    return object.isObject() ? object[key] : none;
}

// "value" of a member of "data": missing reads as 0, another type than a number as nullopt.
std::optional<int> ValueOf(const Json::Value& data, const char* key)
{
    // An explicit null counts as missing too: both {} and {"value": null} give 0.
    const Json::Value& value = Member(Member(data, key), "value");
    if (value.isNull())
        return 0;
    return RequestInteger::FromJsonAs<int>(value);
}

// The value, or the setting's present one when the request gave none that can be read.
template <typename T> int Or(const std::optional<int>& value, Property<T>& property)
{
    // The fallback serves unreadable values. A missing member has already become 0 in ValueOf, and
    // that 0 replaces the setting.
    return value ? *value : static_cast<int>(property.Value());
}

// Stores the value when it lies inside the setting's limits; false (nothing changes)
// otherwise.
template <typename T> bool SetInRange(Property<T>& property, const std::optional<int>& value)
{
    // Both limits are allowed values. The comparison is made in int before the cast, so an
    // enumeration setting cannot receive a number outside its range.
    if (!value || *value < static_cast<int>(property.Min()) || *value > static_cast<int>(property.Max()))
        return false;
    property.SetUnchecked(static_cast<T>(*value));
    return true;
}
} // namespace

// The gains are remembered from the start, so SetCameraSettings has valid ones even if
// GetCameraSettings was not called before. They are read through cameraSettings, which therefore
// has to be declared before them: members are initialized in the order of their declaration.
PageSetupCamera::PageSetupCamera()
    : camera(&Camera::Instance()), cameraSettings(&settings->camera), savedGainRed(cameraSettings->gainRed.Value()),
      savedGainGreen(cameraSettings->gainGreen.Value()), savedGainBlue(cameraSettings->gainBlue.Value())
{
    const auto add = [this](const char* route, std::string (PageSetupCamera::*handler)(const std::string&))
    {
        AddResource(
            route, "POST", [this, handler](const std::string& content) { return (this->*handler)(content); },
            WebHeaderJson);
    };
    add("^/GetCameraSettings$", &PageSetupCamera::GetCameraSettings);
    add("^/SetCameraSettings$", &PageSetupCamera::SetCameraSettings);
    add("^/SetCameraDefaults$", &PageSetupCamera::SetCameraDefaults);
    add("^/SetCameraValue$", &PageSetupCamera::SetCameraValue);
    add("^/RestoreCameraValues$", &PageSetupCamera::RestoreCameraValues);
    add("^/UseAutoFocus$", &PageSetupCamera::UseAutoFocus);
    add("^/GetCameraAutoExposure$", &PageSetupCamera::GetCameraAutoExposure);
    add("^/SetCameraAutoExposure$", &PageSetupCamera::SetCameraAutoExposure);
    add("^/UseWhiteBalance$", &PageSetupCamera::UseWhiteBalance);
}

std::string PageSetupCamera::GetCameraSettings(const std::string& content)
{
    Pelikor& pelikor = Pelikor::Instance();
    const RequestBody body(content, "/GetCameraSettings");
    // Read before the optional load, so "isGrabbing" tells the state at the time of the request
    // even if the load stops and starts the camera.
    const bool grabbing = camera->IsGrabbing();
    const bool lineScan = camera->IsLineScan();
    const bool dualLine = camera->IsDualLineSensor();
    const bool colour = camera->IsColorSensor();
    const bool hasStrobe = pelikor.IsStrobeUsable();
    const bool plainHardware = pelikor.GetHardwareKind() == HardwareKindOstrelK4;
    const bool lensOk = FocusControl::Instance().IsLensOk();
    // The control lock ends with this block, before the settings lock is taken, so this handler
    // does not hold both at once.
    if (body.Bool("load").value_or(false))
    {
        // Loading applies the module file to the camera, which may stop and start it.
        RecursiveMutexLock control(camera->ControlLock());
        cameraSettings->Load();
    }

    JsonValue reply;
    RecursiveMutexLock lock(settings->Mutex());
    SettingsCamera& s = *cameraSettings;
    const bool isVirtual = s.isVirtual.value;
    Json::Value& data = reply["data"];

    data["exposure"] = RangeToJson(s.exposure);
    // Caps the slider and not the value: with a maximum of 50000, "exposure" ends at 10000 while
    // "exposureMs" reaches 50. The millisecond figures drop the remainder, so 10500 is shown as
    // 10.
    data["exposure"]["max"] = std::min(static_cast<int>(s.exposure.Max()), ExposureSliderMax);
    data["exposure"]["enabled"] = !isVirtual;
    data["exposureMs"]["value"] = s.exposure.Value() / 1000;
    data["exposureMs"]["min"] = 1;
    data["exposureMs"]["max"] = s.exposure.Max() / 1000;
    data["gain"] = RangeToJson(s.gain);
    // Switched off but not on: for a real camera the entry stays as RangeToJson wrote it. The
    // colour gains and the black level below work the same way.
    if (isVirtual)
        data["gain"]["enabled"] = false;

    // Remembered as the state before the dialog's trial changes; SetCameraSettings starts from
    // these again.
    savedGainRed = s.gainRed.Value();
    savedGainGreen = s.gainGreen.Value();
    savedGainBlue = s.gainBlue.Value();
    const std::pair<const char*, Property<int>*> gains[] = {
        {"gainRed", &s.gainRed}, {"gainGreen", &s.gainGreen}, {"gainBlue", &s.gainBlue}};
    for (const auto& [key, property] : gains)
    {
        data[key] = RangeToJson(*property);
        if (!colour || isVirtual)
            data[key]["enabled"] = false;
    }

    data["blackLevel"] = RangeToJson(s.blackLevel);
    // The default comes from the camera and not from the setting's own description.
    data["blackLevel"]["default"] = camera->GetCameraBlackLevel();
    if (isVirtual || s.grabberType.Value() == SettingsCamera::GigEVision)
        data["blackLevel"]["enabled"] = false;
    data["gamma"] = RangeToJson(s.gamma);
    data["current"] = RangeToJson(s.current);
    data["onTime"] = RangeToJson(s.onTime);
    data["firstLine"] = RangeToJson(s.firstLine);
    data["divider"] = RangeToJson(s.divider);
    // These two belong to line-scan cameras; for others they are shown but locked.
    if (!lineScan)
    {
        data["firstLine"]["enabled"] = false;
        data["divider"]["enabled"] = false;
    }
    data["focus"] = RangeToJson(s.focus);
    data["isGrabbing"] = grabbing;
    data["isVirtual"] = isVirtual;
    data["useGamma"] = s.useGamma.value;
    data["useWhiteBalance"] = RunningFlag::IsSet(s.useAutoWhiteBalance);
    data["triggerMode"]["enabled"] = true;
    // A fixed range of 0 to 2, not the limits of the setting itself.
    data["triggerMode"]["min"] = 0;
    data["triggerMode"]["max"] = 2;
    data["triggerMode"]["value"] = static_cast<int>(s.triggerMode.Value());
    // SetCameraSettings reads the same word back: "internal" turns the switch on, any other text
    // or a missing one turns it off.
    data["strobeMode"]["value"] = s.internalStrobe.value ? "internal" : "external";
    data["focusMethod"]["value"] = static_cast<int>(s.afMethod.Value());
    data["focusMethod"]["enabled"] = lensOk;
    data["wbMethod"]["value"] = static_cast<int>(s.whiteBalanceMethod.Value());
    data["wbMethod"]["enabled"] = colour;
    // Without a usable strobe "useStrobe" is reported as off whatever the setting says, and its
    // controls are locked.
    if (hasStrobe)
    {
        data["useStrobe"]["enabled"] = true;
        data["useStrobe"]["value"] = s.useStrobe.value;
        data["strobeMode"]["enabled"] = true;
    }
    else
    {
        data["current"]["enabled"] = false;
        data["onTime"]["enabled"] = false;
        data["useStrobe"]["enabled"] = false;
        data["useStrobe"]["value"] = false;
        data["strobeMode"]["enabled"] = false;
    }
    // Has to come after the strobe block, because it takes back the "strobeMode" enabled there. On
    // such hardware with a usable strobe the operator can still switch the strobe, but not set its
    // mode, current or time.
    if (!plainHardware)
    {
        data["current"]["enabled"] = false;
        data["onTime"]["enabled"] = false;
        data["strobeMode"]["enabled"] = false;
    }
    data["lineDelay"]["enabled"] = dualLine;
    // Reports 0 for a sensor without two lines, even if the setting holds another delay.
    data["lineDelay"]["value"] = dualLine ? s.lineDelay.Value() : 0;
    reply["settings"] = s.settingsFile.value;
    return reply.ToString();
}

std::string PageSetupCamera::SetCameraSettings(const std::string& content)
{
    Pelikor& pelikor = Pelikor::Instance();
    const RequestBody body(content, "/SetCameraSettings");
    const Json::Value& data = body.Value("data");
    SettingsCamera& s = *cameraSettings;
    // All values are read before anything changes. A member that the client leaves out counts as 0
    // here, so the dialog has to send its full set.
    const std::optional<int> exposure = ValueOf(data, "exposure");
    const std::optional<int> gain = ValueOf(data, "gain");
    const std::optional<int> red = ValueOf(data, "gainRed");
    const std::optional<int> green = ValueOf(data, "gainGreen");
    const std::optional<int> blue = ValueOf(data, "gainBlue");
    const std::optional<int> blackLevel = ValueOf(data, "blackLevel");
    const std::optional<int> gamma = ValueOf(data, "gamma");
    const std::optional<int> current = ValueOf(data, "current");
    const std::optional<int> onTime = ValueOf(data, "onTime");
    const std::optional<int> focus = ValueOf(data, "focus");
    const std::optional<int> focusMethod = ValueOf(data, "focusMethod");
    const std::optional<int> firstLine = ValueOf(data, "firstLine");
    const std::optional<int> divider = ValueOf(data, "divider");
    const std::optional<int> lineDelay = ValueOf(data, "lineDelay");
    const std::optional<int> triggerMode = ValueOf(data, "triggerMode");
    const Json::Value& strobe = Member(Member(data, "useStrobe"), "value");
    // Accepts a boolean or a number other than 0; text, null or a missing member means off.
    // "useGamma" follows the same rule.
    const bool useStrobe = strobe.isBool() ? strobe.asBool() : strobe.isNumeric() && strobe.asDouble() != 0;
    const Json::Value& mode = Member(Member(data, "strobeMode"), "value");
    const bool internalStrobe = mode.isString() && mode.asString() == "internal";
    const Json::Value& gammaOn = Member(data, "useGamma");
    const bool useGamma = gammaOn.isBool() ? gammaOn.asBool() : gammaOn.isNumeric() && gammaOn.asDouble() != 0;

    FocusControl::Instance().MarkDone();
    ChangeHistory& history = settings->changeHistory;
    // Stored before SetTriggerMode is called further down; SetCameraValue likewise sends the
    // trigger mode after a change of the strobe switch.
    history.SetBool(s.useStrobe, useStrobe);
    history.SetBool(s.internalStrobe, internalStrobe);
    history.SetBool(s.useGamma, useGamma);
    // A method that is unreadable, unchanged or outside the limits is passed over, and unlike the
    // white balance method below it is not reported as refused.
    if (focusMethod && *focusMethod != static_cast<int>(s.afMethod.Value()) &&
        *focusMethod >= static_cast<int>(s.afMethod.Min()) && *focusMethod <= static_cast<int>(s.afMethod.Max()))
        history.Set(s.afMethod, static_cast<SettingsCamera::AFMethod>(*focusMethod));

    // Undoes the trial gains before the final ones are set, so a colour gain that cannot be read
    // falls back to its value from before the dialog and not to the last one tried.
    s.gainRed.SetUnchecked(savedGainRed);
    s.gainGreen.SetUnchecked(savedGainGreen);
    s.gainBlue.SetUnchecked(savedGainBlue);

    // Stored only inside their limits; a value outside them leaves the setting as it was.
    std::vector<std::string> refused;
    // Generic because the settings differ in type. It collects the names of refused settings and
    // goes on, so one bad value does not stop the others.
    const auto store = [&refused](auto& property, const std::optional<int>& value)
    {
        if (!SetInRange(property, value))
            refused.push_back(property.Name());
    };
    store(s.divider, divider);
    store(s.firstLine, firstLine);
    store(s.lineDelay, lineDelay);

    // These values reach the camera's setters without a range check here, and none of them is
    // added to `refused`. The final argument is true in this handler and false where values are
    // tried or restored.
    camera->SetExposureTime(Or(exposure, s.exposure), true);
    camera->SetGain(Or(gain, s.gain), true);
    camera->SetGainRGB(Or(red, s.gainRed), Or(green, s.gainGreen), Or(blue, s.gainBlue), true);
    camera->SetBlackLevel(Or(blackLevel, s.blackLevel), true);
    camera->SetGamma(Or(gamma, s.gamma), true);
    camera->SetTriggerMode(Or(triggerMode, s.triggerMode), true);
    camera->SetFocus(Or(focus, s.focus), true);

    // A negative number would turn into a huge one in the cast to unsigned, so it is skipped. A
    // missing member arrives as 0 and is sent.
    if (current && *current >= 0)
        pelikor.StrobeSetCurrent(static_cast<unsigned>(*current));
    if (onTime && *onTime >= 0)
        pelikor.StrobeSetOnTime(static_cast<unsigned>(*onTime));

    // Uses the stored delay and not the requested one, so it has to follow the store calls; after
    // a refusal the former delay is sent.
    if (camera->UsesEncoderTrigger())
    {
        camera->SetLineDelay(s.lineDelay.Value());
        pelikor.ConfigureLineTrigger(camera->GetImageHeight(), true);
    }
    // Checked for presence first, because ValueOf would turn a missing method into 0 and so change
    // the setting.
    if (Member(data, "wbMethod").isObject())
    {
        const std::optional<int> method = ValueOf(data, "wbMethod");
        if (!SetInRange(s.whiteBalanceMethod, method))
            refused.push_back(s.whiteBalanceMethod.Name());
    }

    // Sent after the last setting has changed, so the report covers the whole set.
    ScadaServer::Instance().SendVariableReport();
    // Without "save" nothing is written and this counts as success. Refused values do not prevent
    // the save: the accepted ones are still written.
    const bool saved = !body.Bool("save").value_or(false) || s.Save();

    // A full success gives an empty reply; "result" and "message" appear when something was
    // refused or not saved.
    if (refused.empty() && saved)
        return JsonValue().ToString();
    JsonValue reply;
    reply["result"] = false;
    std::string message;
    // Two refused settings A and B and a failed save give "Value out of range, left unchanged: A,
    // B; The camera settings could not be saved."
    for (const std::string& name : refused)
        message += (message.empty() ? "Value out of range, left unchanged: " : ", ") + name;
    if (!saved)
        message += std::string(message.empty() ? "" : "; ") + "The camera settings could not be saved.";
    reply["message"] = message;
    return reply.ToString();
}

// Reports the camera's own values for the dialog to show; nothing is applied here.
std::string PageSetupCamera::SetCameraDefaults(const std::string&)
{
    JsonValue reply;
    reply["exposure"] = camera->GetCameraExposure();
    reply["gain"] = camera->GetCameraGain();
    reply["gainRed"] = camera->GetCameraRed();
    reply["gainGreen"] = camera->GetCameraGreen();
    reply["gainBlue"] = camera->GetCameraBlue();
    reply["blackLevel"] = camera->GetCameraBlackLevel();
    return reply.ToString();
}

std::string PageSetupCamera::SetCameraValue(const std::string& content)
{
    const RequestBody body(content, "/SetCameraValue");
    const std::string type = body.Text("type").value_or(std::string());
    // An unreadable value and an unknown type both change nothing and get the same empty reply as
    // a success.
    const std::optional<int> read = body.Integer<int>("value");
    if (!read)
        return EmptyJsonObject;
    const int value = *read;
    SettingsCamera& s = *cameraSettings;
    // The colour gains go to the camera as a set of three, so a change of one takes the other two
    // from the settings.
    if (type == "exposure")
        camera->SetExposureTime(value, false);
    else if (type == "gain")
        camera->SetGain(value, false);
    else if (type == "gainRed")
        camera->SetGainRGB(value, s.gainGreen.Value(), s.gainBlue.Value(), false);
    else if (type == "gainGreen")
        camera->SetGainRGB(s.gainRed.Value(), value, s.gainBlue.Value(), false);
    else if (type == "gainBlue")
        camera->SetGainRGB(s.gainRed.Value(), s.gainGreen.Value(), value, false);
    else if (type == "blackLevel")
        camera->SetBlackLevel(value, false);
    else if (type == "gamma")
        camera->SetGamma(value, false);
    else if (type == "triggerMode")
        camera->SetTriggerMode(value, false);
    else if (type == "focus")
        camera->SetFocus(value, false);
    else if (type == "useGamma")
        s.useGamma.value = value != 0;
    else if (type == "useStrobe")
    {
        // The trigger mode is sent again, unchanged, so that the camera is set up under the new
        // strobe switch.
        s.useStrobe.value = value != 0;
        camera->SetTriggerMode(s.triggerMode.Value(), false);
    }
    return EmptyJsonObject;
}

std::string PageSetupCamera::RestoreCameraValues(const std::string& content)
{
    FocusControl& focus = FocusControl::Instance();
    const RequestBody body(content, "/RestoreCameraValues");
    SettingsCamera& s = *cameraSettings;
    // Tells two cases apart: a key that is there but unreadable gives the present setting, an
    // absent key gives 0. The block below leaves the setting of an absent key alone, though the
    // camera calls after it still receive the 0.
    const auto number = [&body](const char* key, int present)
    { return body.Has(key) ? body.Integer<int>(key).value_or(present) : 0; };
    const int exposure = number("exposure", s.exposure.Value());
    const int gain = number("gain", s.gain.Value());
    const int red = number("gainRed", s.gainRed.Value());
    const int green = number("gainGreen", s.gainGreen.Value());
    const int blue = number("gainBlue", s.gainBlue.Value());
    const int blackLevel = number("blackLevel", s.blackLevel.Value());
    const int gamma = number("gamma", s.gamma.Value());
    const int triggerMode = number("triggerMode", s.triggerMode.Value());

    // A missing switch is restored as off.
    s.useStrobe.value = body.Bool("useStrobe").value_or(false);
    s.useGamma.value = body.Bool("useGamma").value_or(false);
    // Cleared before the values go back, because an automatic that is still running could write
    // over them.
    RunningFlag::Set(s.useAutoFocus, false);
    RunningFlag::Set(s.useAutoExposure, false);
    RunningFlag::Set(s.useAutoWhiteBalance, false);
    focus.MarkDone();

    // The settings go back too (nothing recorded): the automatic exposure wrote its own
    // exposure and gain into them, which the next start of the camera would apply again.
    {
        // Covers the settings and not the camera calls that follow. The colour gains are not among
        // the values put back here; they go to the camera alone.
        RecursiveMutexLock settingsLock(settings->Mutex());
        for (auto [key, setting, value] :
             {std::tuple{"exposure", &s.exposure, exposure}, std::tuple{"gain", &s.gain, gain},
              std::tuple{"blackLevel", &s.blackLevel, blackLevel}, std::tuple{"gamma", &s.gamma, gamma}})
            if (body.Has(key))
                setting->Set(value);
        if (body.Has("triggerMode"))
            s.triggerMode.Set(static_cast<eLX_TRIGGER_MODE>(triggerMode));
    }
    camera->SetExposureTime(exposure, false);
    camera->SetGain(gain, false);
    camera->SetGainRGB(red, green, blue, false);
    camera->SetBlackLevel(blackLevel, false);
    camera->SetGamma(gamma, false);
    camera->SetTriggerMode(triggerMode, false);
    // The focus is not taken from the request: the camera returns to the position held in the
    // settings.
    camera->SetFocus(s.focus.Value(), false);
    return EmptyJsonObject;
}

// Serves as command and as poll: without "useAutoFocus" it changes nothing and reports the state.
std::string PageSetupCamera::UseAutoFocus(const std::string& content)
{
    FocusControl& focus = FocusControl::Instance();
    const RequestBody body(content, "/UseAutoFocus");
    SettingsCamera& s = *cameraSettings;
    if (body.Has("useAutoFocus"))
    {
        const bool on = body.Bool("useAutoFocus").value_or(false);
        // Switching off works at any time. Switching on needs a grabbing camera and is otherwise
        // ignored, which the client sees from the flag in the reply.
        if (!on)
            RunningFlag::Set(s.useAutoFocus, false);
        else if (camera->IsGrabbing())
        {
            // Starts from the requested position; if that is missing or unreadable, from the one
            // in the settings.
            const int start =
                body.Has("focus") ? body.Integer<int>("focus").value_or(s.focus.Value()) : s.focus.Value();
            // Stored before the start, which reads the method from the setting. A method outside
            // the limits leaves the former one in use.
            if (body.Has("method"))
                SetInRange(s.afMethod, body.Integer<int>("method"));
            focus.StartAutoFocus(start, s.afMethod.Value());
            // Set after the search has received its start position and method, so code that
            // watches the flag finds both in place.
            RunningFlag::Set(s.useAutoFocus, true);
        }
    }
    JsonValue reply;
    reply["focus"] = focus.GetPosition();
    reply["ready"] = focus.IsDone();
    reply["found"] = focus.IsFound();
    reply["method"] = static_cast<int>(s.afMethod.Value());
    reply["useAutoFocus"] = RunningFlag::IsSet(s.useAutoFocus);
    return reply.ToString();
}

// The poll during automatic exposure: exposure and gain come from the settings, progress and
// failure from the automatic itself.
std::string PageSetupCamera::GetCameraAutoExposure(const std::string&)
{
    AutoExposure& automatic = AutoExposure::Instance();
    JsonValue reply;
    reply["exposure"] = cameraSettings->exposure.Value();
    reply["gain"] = cameraSettings->gain.Value();
    reply["useAutoExposure"] = RunningFlag::IsSet(cameraSettings->useAutoExposure);
    reply["progress"] = automatic.GetProgress();
    reply["failed"] = automatic.IsFailed();
    return reply.ToString();
}

std::string PageSetupCamera::SetCameraAutoExposure(const std::string& content)
{
    const RequestBody body(content, "/SetCameraAutoExposure");
    // A missing "enabled" counts as off. Stopping just clears the flag and leaves the exposure and
    // gain reached so far.
    if (body.Bool("enabled").value_or(false))
        AutoExposure::Instance().Start();
    else
        RunningFlag::Set(cameraSettings->useAutoExposure, false);
    return EmptyJsonObject;
}

std::string PageSetupCamera::UseWhiteBalance(const std::string& content)
{
    const RequestBody body(content, "/UseWhiteBalance");
    SettingsCamera& s = *cameraSettings;
    // Follows UseAutoFocus: without the key it is a plain poll, and a start without a grabbing
    // camera is ignored.
    if (body.Has("useWhiteBalance"))
    {
        const bool on = body.Bool("useWhiteBalance").value_or(false);
        if (!on)
            RunningFlag::Set(s.useAutoWhiteBalance, false);
        else if (camera->IsGrabbing())
        {
            // Has to precede Start, which is given no method and so depends on what is stored by
            // then.
            if (body.Has("method"))
                SetInRange(s.whiteBalanceMethod, body.Integer<int>("method"));
            AutoWhiteBalance::Instance().Start();
        }
    }
    // Built after the command, so the reply to a start or stop already shows the resulting flag
    // and method.
    JsonValue reply;
    reply["gainRed"] = s.gainRed.Value();
    reply["gainGreen"] = s.gainGreen.Value();
    reply["gainBlue"] = s.gainBlue.Value();
    reply["method"] = static_cast<int>(s.whiteBalanceMethod.Value());
    reply["useWhiteBalance"] = RunningFlag::IsSet(s.useAutoWhiteBalance);
    reply["failed"] = AutoWhiteBalance::Instance().IsFailed();
    return reply.ToString();
}
