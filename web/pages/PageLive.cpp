/*
 * Answers the live view's POST requests: polls read the camera, the recorder and the settings, and
 * switches change a setting or pass a command on. Some switches insist on a value of the right
 * type, report "result" and end with the state now in force, so a request without the key only
 * asks for that state. Others read their key loosely, store it at once and answer with an empty
 * object. Names and active flags of the processing steps are read under the settings mutex when
 * they are listed. A recorder event is handed out once, whichever of the two status polls comes
 * first.
 */
#include "web/pages/PageLive.h"

#include "acquisition/Camera.h"
#include "acquisition/Dashcam.h"
#include "acquisition/Pelikor.h"
#include "acquisition/Rectifier.h"
#include "plugins/Processing.h"
#include "settings/Settings.h"
#include "web/api/RequestBody.h"

#include <optional>
#include <string>

namespace
{
// Sizes the local arrays and bounds each index into settings->processing, so raising it requires
// as many entries there.
constexpr int StepCount = 3;
// The line-scan sensor with shading: no software trigger.
constexpr int SensorTypeShadingLineScan = 40;
// The message for a key that is present but has an unusable type; "result" is then false and the
// setting stays as it was.
constexpr const char* WrongRequest = "Wrong request";
constexpr const char* WebInterfaceOpen = "Web interface open";

// A key that is absent, null, or an empty array or object is not given.
bool Given(const Json::Value& value)
{
    if (value.isNull())
        return false;
    // Only containers are tested for being empty. Scalars count as given, so false, 0 and an empty
    // string are values and not a missing key.
    return !((value.isArray() || value.isObject()) && value.empty());
}

// A switch value that must be a JSON boolean: nullopt when not given, else whether it is one.
struct StrictBool
{
    // The two fields hold three cases: not given, given with a boolean, and given with another
    // type. For {"useStrobe": 1} given is true and value stays empty.
    bool given = false;
    std::optional<bool> value;
};

// The result holds copies and no reference into the body, so callers may pass a temporary
// RequestBody.
StrictBool ReadStrictBool(const RequestBody& body, const char* key)
{
    const Json::Value& value = body.Value(key);
    StrictBool read;
    read.given = Given(value);
    if (read.given && value.isBool())
        read.value = value.asBool();
    return read;
}

// A key read as a boolean: missing false, a number true when not zero; another type false.
bool LooseBool(const RequestBody& body, const char* key)
{
    return body.Bool(key).value_or(false);
}

// The processing step named by "index" (missing: 0); outside 0 to 2 step 0, so that the
// step lists are only ever asked for a step that exists.
int StepIndex(const RequestBody& body)
{
    const std::optional<int> index = body.Integer<int>("index");
    if (!index || *index < 0 || *index >= StepCount)
        return 0;
    return *index;
}

// The form in which the state replies describe one control: whether it can be used and where it
// stands. The value is a boolean here; the trigger mode needs a number and is filled in
// separately.
Json::Value Switch(bool enabled, bool value)
{
    Json::Value entry;
    entry["enabled"] = enabled;
    entry["value"] = value;
    return entry;
}

// The strobe can be switched only while the strobe mode is negative and the hardware allows it.
// Otherwise the value is reported as false even if the stored switch is on: mode 0 with useStrobe
// true gives false for both.
Json::Value StrobeState(Settings& settings)
{
    const bool enabled = settings.camera.strobeMode.Value() < 0 && Pelikor::Instance().IsStrobeUsable();
    return Switch(enabled, enabled && settings.camera.useStrobe.value);
}

// The recorder's video state, read and cleared: each start or save is reported to one poll.
Json::Value TakeVideoState()
{
    bool started = false;
    bool written = false;
    std::string name;
    int progress = -1;
    // Reading clears the state, and both /GetLiveStatus and /GetKvrStatus come through here. With
    // two clients polling, a start or a save reaches only the one that asks first.
    Dashcam::Instance().GetVideoState(started, written, name, progress);
    Json::Value video;
    video["started"] = started;
    video["written"] = written;
    video["name"] = name;
    video["progress"] = progress;
    return video;
}

std::string Counter(int count)
{
    JsonValue reply;
    reply["counter"] = count;
    return reply.ToString();
}
} // namespace

PageLive::PageLive() : camera(Camera::Instance())
{
    // The expressions are anchored at both ends, so a longer path that merely contains one of
    // these names does not match.
    Route("^/GetLiveValues$", &PageLive::HandleGetLiveValues);
    Route("^/GetLiveStatus$", &PageLive::HandleGetLiveStatus);
    Route("^/GetKvrStatus$", &PageLive::HandleGetKvrStatus);
    Route("^/UseStrobe$", &PageLive::HandleUseStrobe);
    Route("^/TriggerMode$", &PageLive::HandleTriggerMode);
    Route("^/UseProcessing$", &PageLive::HandleUseProcessing);
    Route("^/UseIo$", &PageLive::HandleUseIo);
    Route("^/GetLiveState$", &PageLive::HandleGetLiveState);
    Route("^/GetKvrState$", &PageLive::HandleGetKvrState);
    Route("^/IsGrabbing$", &PageLive::HandleIsGrabbing);
    Route("^/LiveStop$", &PageLive::HandleLiveStop);
    Route("^/WriteVideo$", &PageLive::HandleWriteVideo);
    Route("^/UseHistogram$", &PageLive::HandleUseHistogram);
    Route("^/UseRectification$", &PageLive::HandleUseRectification);
    Route("^/LiveShowImage$", &PageLive::HandleLiveShowImage);
    Route("^/LiveStart$", &PageLive::HandleLiveStart);
    Route("^/LiveOutput$", &PageLive::HandleLiveOutput);
    Route("^/DoTrigger$", &PageLive::HandleDoTrigger);
    Route("^/KvrDoEvent$", &PageLive::HandleKvrDoEvent);
    Route("^/KvrResetVideoCount$", &PageLive::HandleKvrResetVideoCount);
    Route("^/KvrGetVideoCount$", &PageLive::HandleKvrGetVideoCount);
    Route("^/KvrCancelSaveVideo$", &PageLive::HandleKvrCancelSaveVideo);
}

// The reply always goes out with the JSON header, so each handler must return JSON text. The
// stored lambda uses the page's address, so the page must outlive its routes.
void PageLive::Route(const char* expression, Handler handler)
{
    AddResource(
        expression, "POST", [this, handler](const std::string& body) { return (this->*handler)(body); }, WebHeaderJson);
}

// Gives the live view its geometry and its list of procedures. Although it is a query, it can
// change the stored trigger mode, so it is not free of side effects.
std::string PageLive::HandleGetLiveValues(const std::string&)
{
    SettingsCamera& cameraSettings = settings->camera;
    // A virtual camera has no external trigger, the shading line-scan sensor no software
    // trigger: the stored mode follows what the camera can do (the sensor is not written).
    const int sensorType = camera.GetSensorType();
    if (cameraSettings.isVirtual.value && cameraSettings.triggerMode.Value() == LX_TRIGGER_EXTERNAL)
        cameraSettings.triggerMode.SetUnchecked(LX_TRIGGER_FREE_RUN);
    if (sensorType == SensorTypeShadingLineScan && cameraSettings.triggerMode.Value() == LX_TRIGGER_SOFTWARE)
        cameraSettings.triggerMode.SetUnchecked(LX_TRIGGER_FREE_RUN);

    const bool lineScan = camera.IsLineScan();
    JsonValue reply;
    reply["numImages"] = camera.GetImageNumber();
    Json::Value& image = reply["image"];
    image["width"] = camera.GetImageWidth();
    image["height"] = camera.GetImageHeight();
    image["left"] = cameraSettings.aoiLeft.Value();
    Json::Value& sensor = reply["sensor"];
    sensor["isVirtual"] = cameraSettings.isVirtual.value;
    sensor["width"] = camera.GetSensorWidth();
    sensor["isLinear"] = lineScan && Pelikor::Instance().GetHardwareKind() == HardwareKindOstrelK4;
    sensor["hasSoftwareTrigger"] = sensorType != SensorTypeShadingLineScan;
    // In line operation the height is that of the image put together from lines, so the area
    // starts at 0 and the image height also stands in for the sensor height. The stored top offset
    // is then left out.
    if (lineScan || camera.IsLineMode())
    {
        image["top"] = 0;
        sensor["height"] = camera.GetImageHeight();
    }
    else
    {
        image["top"] = cameraSettings.aoiTop.Value();
        sensor["height"] = camera.GetSensorHeight();
    }
    reply["showArea"] = cameraSettings.showArea.value;
    const bool kvrEnabled = settings->kvr.enabled.value;
    reply["kvrEnabled"] = kvrEnabled;
    // The limits are sent only while the recorder is enabled. Each is the smaller of sensor and
    // recorder: a sensor 2048 wide with a recorder maximum of 1920 gives 1920.
    if (kvrEnabled)
    {
        Dashcam& recorder = Dashcam::Instance();
        sensor["maxWidth"] = std::min(camera.GetSensorWidth(), recorder.GetMaximumWidth());
        sensor["maxHeight"] = std::min(camera.GetSensorHeight(), recorder.GetMaximumHeight());
    }
    // Names and flags are copied under the lock, so that the icon lookup and the building of the
    // reply run without it.
    std::string names[StepCount];
    bool active[StepCount] = {};
    {
        RecursiveMutexLock lock(settings->Mutex());
        for (int i = 0; i < StepCount; ++i)
        {
            names[i] = settings->processing[i].procedureName.value;
            active[i] = settings->processing[i].active;
        }
    }
    for (int i = 0; i < StepCount; ++i)
    {
        Json::Value procedure;
        procedure["text"] = names[i];
        // The list speaks of "disabled", the settings of "active", hence the negation.
        procedure["disabled"] = !active[i];
        procedure["value"] = i;
        // A procedure "abc" with an icon gets "/image/procedures/abc.png"; any other gets the
        // general extension icon.
        procedure["icon"] = Processing::HasWebIcon(names[i]) ? "/image/procedures/" + names[i] + ".png"
                                                             : std::string("/fromres/Extension.svg");
        reply["procedures"].append(procedure);
    }
    return reply.ToString();
}

std::string PageLive::HandleGetLiveStatus(const std::string& body)
{
    const RequestBody request(body, "/GetLiveStatus");
    // Selects only whose outputs are reported; the other values do not depend on it. A client that
    // sends no index sees the outputs of step 0.
    const int step = StepIndex(request);
    JsonValue reply;
    reply["video"] = TakeVideoState();
    reply["numImages"] = camera.GetImageNumber();
    reply["numFpsGrabbing"] = static_cast<double>(camera.GetGrabRate());
    reply["numFpsProcessing"] = static_cast<double>(camera.GetProcessingRate());
    reply["isSlow"] = camera.IsMissed();
    reply["output"] = Processing::Instance().GetOutputsJson(step);
    reply["useStrobe"] = settings->camera.useStrobe.value;
    reply["useProcessing"] = settings->useProcessing.value;
    reply["useIo"] = settings->io.useCommunication.value;
    reply["triggerMode"] = static_cast<int>(settings->camera.triggerMode.Value());
    reply["kvrState"] = settings->kvr.recorderState;
    return reply.ToString();
}

std::string PageLive::HandleUseStrobe(const std::string& body)
{
    const StrictBool useStrobe = ReadStrictBool(RequestBody(body, "/UseStrobe"), "useStrobe");
    JsonValue reply;
    if (useStrobe.given)
    {
        // Tests whether a boolean was sent, not whether it is true; the switch position itself is
        // *useStrobe.value. The same holds for the other strict switches.
        if (useStrobe.value)
        {
            settings->camera.useStrobe.value = *useStrobe.value;
            // The setting is stored first, then the hardware is told, along with whether the
            // camera is grabbing at that moment.
            Pelikor::Instance().ApplyStrobe(*useStrobe.value, camera.IsGrabbing());
        }
        else
        {
            reply["message"] = WrongRequest;
        }
        reply["result"] = useStrobe.value.has_value();
    }
    // Sent in each case. For {} it is the whole reply; for {"useStrobe": 1} it comes with the
    // message, a false result and the unchanged setting.
    reply["useStrobe"] = settings->camera.useStrobe.value;
    return reply.ToString();
}

std::string PageLive::HandleTriggerMode(const std::string& body)
{
    const RequestBody request(body, "/TriggerMode");
    const Json::Value& value = request.Value("triggerMode");
    JsonValue reply;
    if (Given(value))
    {
        std::optional<int> mode;
        // A boolean chooses between two modes: true is free run, false the external trigger. A
        // number is passed on as the mode itself. JsonCpp also counts 2.0 as an integer, but not
        // 2.5 or "2".
        if (value.isBool())
            mode = value.asBool() ? LX_TRIGGER_FREE_RUN : LX_TRIGGER_EXTERNAL;
        else if (value.isInt())
            mode = value.asInt();
        if (mode)
            camera.SetTriggerMode(*mode, true);
        else
            reply["message"] = WrongRequest;
        // Tells that the value had a usable type, not that the camera took the mode. What is
        // stored afterwards stands in "triggerMode".
        reply["result"] = mode.has_value();
    }
    reply["triggerMode"] = static_cast<int>(settings->camera.triggerMode.Value());
    return reply.ToString();
}

// One address for two switches: without "index" it sets processing as a whole, with "index" the
// active flag of one step. {"useProcessing": true, "index": 1} therefore leaves the overall switch
// alone.
std::string PageLive::HandleUseProcessing(const std::string& body)
{
    const RequestBody request(body, "/UseProcessing");
    const StrictBool useProcessing = ReadStrictBool(request, "useProcessing");
    JsonValue reply;
    if (useProcessing.given)
    {
        // Stays false for a value that is not a boolean. Unlike the other strict switches, this
        // one sends no message with it.
        bool result = false;
        if (useProcessing.value && !Given(request.Value("index")))
        {
            // Goes through the change history, unlike the strobe switch, which writes its setting
            // directly.
            settings->changeHistory.SetBool(settings->useProcessing, *useProcessing.value);
            result = true;
        }
        else if (useProcessing.value)
        {
            // Taken as unsigned: 3 and above and every negative number (or no number) name step 0.
            const std::optional<int64_t> index = request.Integer64("index");
            // The cast makes -1 the largest 64-bit number, so the one comparison with StepCount
            // catches both ends: -1 and 3 give step 0, 2 stays 2.
            const uint64_t number = static_cast<uint64_t>(index.value_or(0));
            const int step = number < StepCount ? static_cast<int>(number) : 0;
            const bool on = *useProcessing.value;
            // The processing manager answers the step's new active flag: switching off
            // succeeded when the step is off afterwards.
            const bool active = Processing::Instance().SetStepActive(step, on);
            result = on ? active : !settings->processing[step].active;
        }
        reply["result"] = result;
    }
    // An array with the active flag of each step, in step order. The overall switch is not in this
    // reply, although /GetLiveStatus reports it under the same name.
    Json::Value& steps = reply["useProcessing"];
    RecursiveMutexLock lock(settings->Mutex());
    for (int i = 0; i < StepCount; ++i)
        steps.append(settings->processing[i].active);
    return reply.ToString();
}

std::string PageLive::HandleUseIo(const std::string& body)
{
    const StrictBool useIo = ReadStrictBool(RequestBody(body, "/UseIo"), "useIo");
    JsonValue reply;
    if (useIo.given)
    {
        // Communication can be turned on only while I/O is enabled. With I/O disabled, a request
        // for true stores false and still has a true "result"; "useIo" shows what took effect.
        if (useIo.value)
            settings->changeHistory.SetBool(settings->io.useCommunication, settings->io.enabled.value && *useIo.value);
        reply["result"] = useIo.value.has_value();
    }
    reply["useIo"] = settings->io.useCommunication.value;
    return reply.ToString();
}

std::string PageLive::HandleGetLiveState(const std::string&)
{
    SettingsCamera& cameraSettings = settings->camera;
    // exchange reads and clears the flag in one step, so only one request finds it set and turns
    // the image on. Later requests keep what the client chose through /LiveShowImage.
    if (firstState.exchange(false))
        cameraSettings.showImage.value = true;
    JsonValue reply;
    reply["useStrobe"] = StrobeState(*settings);
    // Built by hand because the value is the number of the mode, not a boolean.
    reply["triggerMode"] = Json::Value(Json::objectValue);
    reply["triggerMode"]["enabled"] = true;
    reply["triggerMode"]["value"] = static_cast<int>(cameraSettings.triggerMode.Value());
    // When processing is not available the switch is reported as off, whatever is stored, so the
    // control never appears on and unusable at once. I/O and rectification are treated the same
    // way.
    const bool processingEnabled = settings->IsProcessingEnabled();
    reply["useProcessing"] = Switch(processingEnabled, processingEnabled && settings->useProcessing.value);
    const bool ioEnabled = settings->io.enabled.value;
    reply["useIo"] = Switch(ioEnabled, ioEnabled && settings->io.useCommunication.value);
    reply["useHistogram"] = Switch(true, settings->overlayHistogram.value);
    // Rectification can be used only with the OpenCV type chosen and the rectifier ready; a stored
    // "on" is reported as off until both hold.
    const bool rectification =
        cameraSettings.rectificationType.Value() == SettingsCamera::OpenCV && Rectifier::Instance().IsReady();
    reply["useRectification"] = Switch(rectification, rectification && cameraSettings.rectificationUse.value);
    reply["showImage"] = Switch(true, cameraSettings.showImage.value);
    // The control is always disabled, yet the stored value is reported unmasked.
    reply["writeVideo"] = Switch(false, cameraSettings.writeVideo.value);
    return reply.ToString();
}

std::string PageLive::HandleIsGrabbing(const std::string& body)
{
    JsonValue reply;
    // While this flag is set, neither start nor stop is accepted here and the body is not read.
    // The reply then holds the message and the current state but no "result".
    if (settings->webInterfaceOpen.value)
    {
        reply["message"] = WebInterfaceOpen;
    }
    else
    {
        const StrictBool grab = ReadStrictBool(RequestBody(body, "/IsGrabbing"), "isGrabbing");
        if (grab.given)
        {
            // Whether a boolean was sent has to be tested first, because the next branch
            // dereferences the value.
            if (!grab.value)
                reply["message"] = WrongRequest;
            else if (*grab.value)
                camera.Start();
            else
                camera.Stop();
            reply["result"] = grab.value.has_value();
        }
    }
    // Asked after the command, so the client sees the camera's own answer and not the position it
    // requested.
    reply["isGrabbing"] = camera.IsGrabbing();
    return reply.ToString();
}

// Goes further than /IsGrabbing with false: it also cancels a save in progress, and it does not
// look at webInterfaceOpen.
std::string PageLive::HandleLiveStop(const std::string&)
{
    Dashcam::Instance().CancelSave();
    camera.Stop();
    // The camera records no video of its own: nothing to hand over.
    JsonValue reply;
    reply["hasVideo"] = false;
    reply["numVideoFrames"] = 0u;
    reply["videoName"] = "";
    return reply.ToString();
}

std::string PageLive::HandleUseHistogram(const std::string& body)
{
    // A missing key switches the overlay off, so an empty request is a command here and not a
    // question: {} stores false, {"useHistogram": 1} stores true.
    settings->overlayHistogram.value = LooseBool(RequestBody(body, "/UseHistogram"), "useHistogram");
    return EmptyJsonObject;
}

std::string PageLive::HandleUseRectification(const std::string& body)
{
    // Stored even if rectification cannot be used at the moment; /GetLiveState then reports it as
    // off.
    settings->camera.rectificationUse.value = LooseBool(RequestBody(body, "/UseRectification"), "useRectification");
    return EmptyJsonObject;
}

std::string PageLive::HandleLiveShowImage(const std::string& body)
{
    settings->camera.showImage.value = LooseBool(RequestBody(body, "/LiveShowImage"), "showImage");
    return EmptyJsonObject;
}

std::string PageLive::HandleLiveStart(const std::string&)
{
    // The empty reply does not say whether grabbing began; the "isGrabbing" field of /IsGrabbing
    // does.
    camera.Start();
    return EmptyJsonObject;
}

std::string PageLive::HandleLiveOutput(const std::string& body)
{
    const int step = StepIndex(RequestBody(body, "/LiveOutput"));
    return JsonValue(Processing::Instance().GetParametersJson(step, 2)).ToString();
}

std::string PageLive::HandleDoTrigger(const std::string&)
{
    camera.RequestTrigger();
    return EmptyJsonObject;
}

std::string PageLive::HandleGetKvrStatus(const std::string&)
{
    JsonValue reply;
    // Taken before the settings mutex is locked, so the recorder is not called while this handler
    // holds it.
    reply["video"] = TakeVideoState();
    reply["numFpsGrabbing"] = static_cast<double>(camera.GetGrabRate());
    reply["useStrobe"] = settings->camera.useStrobe.value;
    reply["triggerMode"] = static_cast<int>(settings->camera.triggerMode.Value());
    reply["kvrState"] = settings->kvr.recorderState;
    // Covers the names and flags to the end of the reply, so the list of steps is consistent in
    // itself.
    RecursiveMutexLock lock(settings->Mutex());
    reply["systemName"] = settings->systemName.value;
    reply["ioProcedureName"] = settings->io.procedureName.value;
    reply["useCommunication"] = settings->io.useCommunication.value;
    for (int i = 0; i < StepCount; ++i)
    {
        Json::Value entry;
        entry["name"] = settings->processing[i].procedureName.value;
        entry["enabled"] = settings->processing[i].active;
        reply["procedureName"].append(entry);
    }
    return reply.ToString();
}

std::string PageLive::HandleGetKvrState(const std::string&)
{
    JsonValue reply;
    reply["useStrobe"] = StrobeState(*settings);
    // Switch puts in a boolean that the next line replaces by the number of the mode, so the two
    // lines must keep their order.
    reply["triggerMode"] = Switch(true, false);
    reply["triggerMode"]["value"] = static_cast<int>(settings->camera.triggerMode.Value());
    return reply.ToString();
}

std::string PageLive::HandleWriteVideo(const std::string& body)
{
    // Only stores the flag, which /GetLiveState reports back; no recording is started from here.
    settings->camera.writeVideo.value = LooseBool(RequestBody(body, "/WriteVideo"), "writeVideo");
    return EmptyJsonObject;
}

std::string PageLive::HandleKvrDoEvent(const std::string&)
{
    // The counter in the reply is what the recorder returns for this event, not the stored video
    // count.
    return Counter(Dashcam::Instance().TriggerEvent());
}

std::string PageLive::HandleKvrResetVideoCount(const std::string&)
{
    // The recorder writes its counter file with the next video it saves.
    settings->kvr.videoCount.SetUnchecked(0);
    return Counter(0);
}

std::string PageLive::HandleKvrGetVideoCount(const std::string&)
{
    // Comes from the settings, so the recorder is not asked.
    return Counter(settings->kvr.videoCount.Value());
}

std::string PageLive::HandleKvrCancelSaveVideo(const std::string&)
{
    // Cancels the save alone and leaves the camera grabbing, unlike /LiveStop.
    Dashcam::Instance().CancelSave();
    return EmptyJsonObject;
}
