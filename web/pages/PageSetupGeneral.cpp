// The general settings page: its routes, the whole settings tree and the small routes.
#include "web/pages/PageSetupGeneral.h"

#include "acquisition/Camera.h"
#include "acquisition/Dashcam.h"
#include "acquisition/Pelikor.h"
#include "core/Helpers.h"
#include "plugins/Communication.h"
#include "plugins/Processing.h"
#include "settings/JsonWeb.h"
#include "settings/Settings.h"
#include "web/api/RequestBody.h"
#include "web/server/AdminRoute.h"
#include "web/server/JupyterLab.h"
#include "web/server/http/Request.h"
#include "web/server/http/Response.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

namespace
{
// Every per-step array and loop here is sized by this constant, and the loops index
// settings->processing, stepMode and stepProcedures with 0 to 2, so raising it requires those
// members to have as many entries.
constexpr int StepCount = 3;
constexpr const char* ServiceName = "quorix";
// Sensor types with their own facts.
constexpr int VirtualSensor = 26;
constexpr int GpixelSensor = 40;

// Serves any property with Value(), Min() and Max(). The casts bring whatever number type T has to
// the one 64-bit integer type of the JSON library. No "enabled" key is written, so callers that
// need one add it to the returned object afterwards.
template <typename T> Json::Value Limits(Property<T>& setting)
{
    Json::Value limits(Json::objectValue);
    limits["value"] = static_cast<Json::Int64>(setting.Value());
    limits["min"] = static_cast<Json::Int64>(setting.Min());
    limits["max"] = static_cast<Json::Int64>(setting.Max());
    return limits;
}

// The value is sent even when the entry is disabled. Callers that have nothing meaningful to show
// pass their own substitute, such as -1 for the strobe mode.
Json::Value Switch(const Json::Value& value, bool enabled)
{
    Json::Value entry(Json::objectValue);
    entry["value"] = value;
    entry["enabled"] = enabled;
    return entry;
}

// The first text carries HTML markup for display, while the second is the plain name. The value is
// the mode number and is independent of the item's position in the list.
Json::Value ModeItem(const char* text, const char* text2, int value, bool disabled, const char* image)
{
    Json::Value item(Json::objectValue);
    item["text"] = text;
    item["text2"] = text2;
    item["value"] = value;
    item["disabled"] = disabled;
    item["image"] = image;
    return item;
}

// The file name of a path without folder and extension.
std::string BaseName(const std::string& path)
{
    // Without a slash, find_last_of returns npos, and npos + 1 wraps to 0, so the whole path is
    // taken as the name.
    std::string name = path.substr(path.find_last_of('/') + 1);
    const size_t dot = name.find_last_of('.');
    // Only the last extension is cut, and a leading dot is not taken for one: "maps/plate.v2.cal"
    // gives "plate.v2", while ".cal" stays ".cal".
    if (dot != std::string::npos && dot > 0)
        name.erase(dot);
    return name;
}
} // namespace

// Registers the page's routes, then seeds stepMode from the settings. Only the modes are seeded
// and no names are stored here, so StepProcedures still has to build a list before it can answer
// from its cache.
PageSetupGeneral::PageSetupGeneral()
{
    // Binds a member function that needs only the request body to a POST route with a JSON answer.
    // The lambda keeps the bare this pointer, so the page must live as long as its routes can be
    // called.
    const auto json = [this](const char* route, std::string (PageSetupGeneral::*handler)(const std::string&))
    {
        AddResource(
            route, "POST", [this, handler](const std::string& content) { return (this->*handler)(content); },
            WebHeaderJson);
    };
    json("^/GetGeneralSettings$", &PageSetupGeneral::GetGeneralSettings);
    // Goes through AddRequestRoute because the handler takes the whole request and not just its
    // body. The last argument says whether the administrator guard is put in front, as it is for
    // ResetToFactory.
    AddRequestRoute("^/SetGeneralSettings$", &PageSetupGeneral::SetGeneralSettings, false);
    RegisterDictionaryRoutes();
    RegisterProcedureRoutes();
    AddResource("^/GetTime$", "POST", &PageSetupGeneral::GetTime, WebHeaderJson);
    json("^/CancelGeneralSettings$", &PageSetupGeneral::CancelGeneralSettings);
    AddRequestRoute("^/ResetToFactory$", &PageSetupGeneral::ResetToFactory, true);
    json("^/SaveSettings$", &PageSetupGeneral::SaveSettings);
    AddResource(
        "^/GetSensorDirs$", "POST", [this](const std::string& content) { return GetSensorDirs(content); },
        WebHeaderJson);
    AddResource(
        "^/(Json|json|JSON)/virtualsensorpath|(/virtualsensorpath.json)$", "GET",
        [this](const std::string&) { return JsonValue(VirtualSensorFolders()).ToString(); }, WebHeaderJson);
    AddResource(
        "^/(Xml|xml|XML)/virtualsensorpath|(/virtualsensorpath.xml)$", "GET",
        [this](const std::string&) { return JsonValue::ToXml(VirtualSensorFolders()); }, WebHeaderXml);

    // The modes are copied into a local array so that the settings lock is released before
    // listLock is taken. The two locks are not nested here, which leaves no lock order for other
    // code to respect.
    int modes[StepCount] = {0, 0, 0};
    {
        Settings::HeldLock lock(*settings);
        for (int n = 0; n < StepCount; ++n)
            modes[n] = static_cast<int>(settings->processing[n].mode.Value());
    }
    MutexLock lock(listLock);
    for (int n = 0; n < StepCount; ++n)
        stepMode[n] = modes[n];
}

void PageSetupGeneral::AddRequestRoute(const std::string& route,
                                       std::string (PageSetupGeneral::*handler)(const Http::Request&),
                                       bool administrator)
{
    // The status is 200 for whatever text the handler returns, so a handler has to report a
    // failure inside its JSON.
    Http::Handler raw = [this, handler](const ResponsePtr& response, const RequestPtr& request)
    { response->Write(200, (this->*handler)(*request), HeaderJson); };
    // The guard has to wrap the handler before registration below, since the route table is given
    // whatever raw holds at that moment.
    if (administrator)
        raw = AdminRoute::Guard(std::move(raw));
    // The same handler fills both places of the pair, so a guarded route is guarded in both.
    webServer->AddResourcePair(route, "POST", raw, raw);
}

// --- small routes -------------------------------------------------------------------------

std::string PageSetupGeneral::SaveSettings(const std::string&)
{
    settings->SaveAll();
    return "{}";
}

// The request is not used. The parameter is there because AddRequestRoute, which supplies the
// administrator guard, accepts only handlers of this signature.
std::string PageSetupGeneral::ResetToFactory(const Http::Request&)
{
    settings->ResetToFactory();
    return "{}";
}

// Sets up the Python side of the processing steps and of the communication again, and changes no
// setting itself. Reading the settings files back is done by GetGeneralSettings when its request
// has "load" set.
std::string PageSetupGeneral::CancelGeneralSettings(const std::string&)
{
    Processing::Instance().InitPythonSteps();
    Communication::Instance().ReinitPython();
    return "{}";
}

std::string PageSetupGeneral::GetTime(const std::string&)
{
    JsonValue reply;
    reply["time"] = Helpers::GetDateTime(false);
    return reply.ToString();
}

std::string PageSetupGeneral::GetCurrentTime(const std::string&)
{
    // The clock is read once and both the calendar fields and the milliseconds are derived from
    // it. Two readings could fall on either side of a second boundary and give a time almost a
    // second off.
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    // The reentrant form writes into the local structure. Plain localtime returns a shared buffer
    // that another request's thread could overwrite.
    localtime_r(&seconds, &local);
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    JsonValue reply;
    // tm_year counts from 1900, so 125 becomes 2025. The month below is passed on unadjusted and
    // runs from 0 for January to 11 for December, which a client has to allow for.
    reply["year"] = local.tm_year + 1900;
    reply["month"] = local.tm_mon;
    reply["day"] = local.tm_mday;
    reply["hour"] = local.tm_hour;
    reply["minute"] = local.tm_min;
    reply["second"] = local.tm_sec;
    // The remainder of a negative number is negative in C++, so adding 1000 and reducing again
    // keeps the result within 0 to 999 even for a clock set before 1970: -250 gives 750, and 1234
    // gives 234.
    reply["millisecond"] = static_cast<Json::Int64>(((sinceEpoch % 1000) + 1000) % 1000);
    // tm_gmtoff is in seconds east of UTC. Dividing by -60 gives minutes with the sign reversed,
    // the convention of JavaScript's getTimezoneOffset: two hours east is 7200 and becomes -120.
    reply["offset"] = static_cast<int>(local.tm_gmtoff / -60);
    reply["timezone"] = local.tm_zone != nullptr ? local.tm_zone : "";
    return reply.ToString();
}

// --- procedure lists ----------------------------------------------------------------------

std::vector<std::string> PageSetupGeneral::RebuildStepProcedures(int step, int mode)
{
    // Asks the plugin host for the names without looking at the cache, then stores them together
    // with the mode they belong to. StepProcedures relies on that pairing to tell whether a stored
    // list still fits.
    Processing& processing = Processing::Instance();
    std::vector<std::string> names = processing.GetProcedureList(step, mode);
    processing.RefreshProcedureList(step, mode);
    // Taken only after both calls into Processing, so other requests can read the cached lists
    // while a list is being built. Mode and names are stored under one lock, so no reader sees a
    // new mode with old names.
    MutexLock lock(listLock);
    stepMode[step] = mode;
    stepProcedures[step] = names;
    return names;
}

std::vector<std::string> PageSetupGeneral::StepProcedures(int step, int mode)
{
    {
        // A hit needs both the same mode and a stored list. The names are copied out while the
        // lock is held, so the caller's vector does not change when another request rebuilds. On a
        // miss the block ends first, because RebuildStepProcedures takes the same lock itself.
        MutexLock lock(listLock);
        if (stepMode[step] == mode && stepProcedures[step])
            return *stepProcedures[step];
    }
    return RebuildStepProcedures(step, mode);
}

// Unlike StepProcedures, this rebuilds on each call and does not consult the stored list. It only
// leaves the result and its mode in the members, again taking listLock after the plugin calls.
std::vector<std::string> PageSetupGeneral::CommunicationProcedures(int mode)
{
    Communication& communication = Communication::Instance();
    std::vector<std::string> names = communication.GetProcedureList(0, mode);
    communication.RefreshProcedureList(0, mode);
    MutexLock lock(listLock);
    communicationMode = mode;
    communicationProcedures = names;
    return names;
}

Json::Value PageSetupGeneral::ProcedureItems(const std::vector<std::string>& names, const std::string& iconRoute,
                                             bool (*hasIcon)(const std::string&))
{
    Json::Value items(Json::arrayValue);
    // With no names, one blank item is returned, so the array is never empty. Whether procedures
    // exist must therefore be judged from the name list, as GetGeneralSettings does for the
    // "available" flag of "io".
    if (names.empty())
    {
        Json::Value item(Json::objectValue);
        item["text"] = "";
        item["image"] = "";
        items.append(item);
        return items;
    }
    for (const std::string& name : names)
    {
        Json::Value item(Json::objectValue);
        item["text"] = name;
        // The blank name is handled first so that hasIcon is not asked about it. A name with its
        // own icon gets a route built from it: "Blob" with "/image/procedures/" gives
        // "/image/procedures/Blob.png". Other names share the general extension picture.
        if (name.empty())
            item["image"] = "/fromres/Empty.svg";
        else if (hasIcon(name))
            item["image"] = iconRoute + name + ".png";
        else
            item["image"] = "/fromres/Extension.svg";
        items.append(item);
    }
    return items;
}

// --- the whole tree -----------------------------------------------------------------------

std::string PageSetupGeneral::GetGeneralSettings(const std::string& content)
{
    const RequestBody body(content, "/GetGeneralSettings");
    Camera& camera = Camera::Instance();
    Communication& communication = Communication::Instance();
    Processing& processing = Processing::Instance();
    Pelikor& pelikor = Pelikor::Instance();
    Dashcam& dashcam = Dashcam::Instance();
    const bool root = Helpers::IsRoot();
    const bool halcon = processing.IsHalconAvailable();
    const bool cpp = processing.IsCppAvailable();
    const bool python = processing.IsPythonAvailable();

    const ServiceState service = Helpers::IsServiceEnabled(ServiceName);
    // The query can yield a state other than enabled or disabled. In that case the reply shows the
    // service as neither available nor enabled.
    const bool serviceKnown = service == ServiceState::Enabled || service == ServiceState::Disabled;
    serviceEnabled = service == ServiceState::Enabled;
    const std::vector<std::string> codecs = dashcam.GetCodecNames();

    JsonValue reply(Json::objectValue);
    // A request without a usable "load" is treated as a plain read: nothing is loaded, the scan
    // mode is left alone and the reply has no "filename".
    const bool load = body.Bool("load").value_or(false);
    if (load)
    {
        settings->LoadAll();
        reply["filename"] = settings->GetMainFilePath();
        bool line = false;
        int lines = 0;
        {
            // Both line scan values are read under one lock so that they belong together. The lock
            // is gone again before the camera is called with them.
            Settings::HeldLock lock(*settings);
            line = settings->camera.lineScanActivated.value;
            lines = settings->camera.lineScanImageHeight.Value();
        }
        camera.SetScanMode(line, lines);
    }
    processing.RefreshStrings();
    communication.RefreshStrings();
    // Runs after a possible load and before any range is read below, since many "enabled" flags
    // are decided by comparing Min() with Max().
    camera.ApplySensorLimits();
    const JsonValue comInit = communication.GetParametersJson(Communication::SelectInit);
    const JsonValue comPre = communication.GetParametersJson(Communication::SelectPre);
    const JsonValue comPost = communication.GetParametersJson(Communication::SelectPost);

    int modes[StepCount] = {0, 0, 0};
    int ioMode = 0;
    int activeWeb = 0;
    {
        // A short lock for the values that the list calls below need. Those calls go into the
        // plugins and take listLock, so they run on copies and not under the settings lock.
        Settings::HeldLock lock(*settings);
        for (int n = 0; n < StepCount; ++n)
            modes[n] = static_cast<int>(settings->processing[n].mode.Value());
        ioMode = static_cast<int>(settings->io.mode.Value());
        activeWeb = settings->activeWebInterface.Value();
    }
    std::vector<std::string> stepLists[StepCount];
    for (int n = 0; n < StepCount; ++n)
        stepLists[n] = StepProcedures(n, modes[n]);
    const std::vector<std::string> comList = CommunicationProcedures(ioMode);
    JsonValue stepParameters[StepCount][3];
    // Selectors 0, 1 and 2 end up as "init", "input" and "output" of each step in the processing
    // group at the end, so the order here and there has to match.
    for (int n = 0; n < StepCount; ++n)
        for (int selector = 0; selector < 3; ++selector)
            stepParameters[n][selector] = processing.GetParametersJson(n, selector);
    const unsigned outputs = pelikor.GetDigitalOutputCount();
    // The highest output index, not the count: 8 outputs give 7, and none gives -1. Converting
    // before subtracting matters, because an unsigned 0 minus 1 would wrap to a huge number.
    const int outputMax = static_cast<int>(outputs) - 1;
    const HardwareKind kind = pelikor.GetHardwareKind();
    const int sensorType = camera.GetSensorType();
    const std::string sensorName = camera.GetSensorName();
    const std::string realName = camera.GetProbedSensorName();
    const bool recorderReady = dashcam.IsLibraryLoaded() && dashcam.HasEncoder();
    const bool rtsp = dashcam.IsRtspAvailable();
    const int ringSize = dashcam.GetRingBufferSize();
    const bool jupyter = JupyterLab::Instance().IsAvailable();
    const std::string comComment = communication.GetComment();
    const bool comIcon = communication.HasLoadedWebIcon();

    // Held until the function returns, serialisation included, so all settings written below come
    // from one consistent state. The procedure lists were fetched earlier, which keeps listLock
    // from being taken for them inside this lock.
    Settings::HeldLock lock(*settings);
    Settings& s = *settings;
    SettingsCamera& c = s.camera;

    Json::Value& data = reply["data"];
    data["language"] = s.GetLanguageCode();
    data["languageId"] = static_cast<int>(s.language.Value());
    data["defaultPage"] = static_cast<int>(s.defaultPage.Value());
    data["startMode"] = static_cast<int>(s.appStart.Value());
    data["video"]["format"] = static_cast<int>(s.videoFormat.Value());
    data["video"]["available"] = false;
    data["webServicePort"] = s.webServicePort.Value();
    data["imageDirectory"] = s.directoryImage.value;
    data["watermark"] = s.watermark.value;
    data["unmodifiedImages"] = s.unmodifiedImages.value;
    data["allowExit"]["available"] = true;
    data["allowExit"]["enabled"] = s.allowExit.value;
    data["allowStartOfJupyterLab"] = s.allowStartOfJupyterLab.value;
    data["changeIpAvailable"] = root;
    data["glossy"] = s.glossy.value ? "glossy" : "flat";
    data["saveAtExit"] = s.saveAtExit.value;
    data["systemName"] = s.systemName.value;
    // Reported as available only when the state could be determined and the program runs as root;
    // either one missing turns it off.
    data["service"]["available"] = serviceKnown && root;
    data["service"]["enabled"] = serviceKnown && serviceEnabled.load();
    data["customized"]["available"] = s.customize.available;
    data["customized"]["enabled"] = s.useCustomTheme.value;
    data["auth"]["isEnabled"] = s.authentication.value;
    data["auth"]["username"] = s.username.value;
    data["auth"]["password"] = "";

    Json::Value& cam = reply["camera"];
    cam["settingsFile"] = c.settingsFile.value;
    // The flag is inverted into a mode number: processing all images is 0, and not doing so is 1.
    cam["grabMode"] = c.processAll.value ? 0 : 1;
    cam["useRingBuffer"] = c.useRingBuffer.value;
    // The low and the high time share one "min" and "max", both taken from the low setting.
    Json::Value& debounce = cam["debounceTime"];
    debounce["min"] = c.debounceTimeLow.Min();
    debounce["max"] = c.debounceTimeLow.Max();
    debounce["low"] = c.debounceTimeLow.Value();
    debounce["high"] = c.debounceTimeHigh.Value();
    const bool counters = kind == HardwareKindOstrelK4;
    // The sensor flags exclude one another because each tests the same number: 12 is a line
    // sensor, 23 has a frame trigger, 26 is virtual and lies just past the trigger range, 40 is
    // Gpixel. The counters flag depends on the hardware kind instead and can be combined with any
    // of them.
    const bool lineSensor = sensorType >= 10 && sensorType <= 17;
    const bool frameTrigger = sensorType >= 22 && sensorType <= 25;
    const bool gpixel = sensorType == GpixelSensor;
    const bool isVirtualSensor = sensorType == VirtualSensor;
    cam["imageCounter"] = Switch(c.imageCounter.value, counters);
    cam["lineCounter"] = Switch(c.lineCounter.value, lineSensor);
    cam["triggerCounter"] = Switch(c.triggerCounter.value, counters);
    cam["timeStamp"] = Switch(c.timeStamp.value, counters);
    cam["triggerLine"] = Limits(c.triggerLine);
    cam["triggerLine"]["enabled"] = true;
    cam["timeStampDate"] = Switch(c.timeStampDate.value, true);
    // A range with a single value leaves nothing to choose, so equal limits disable the entry. The
    // test pattern, frame rate, line rate and compression mapping use the same test, some with
    // further conditions.
    cam["mirror"] = Switch(c.mirror.Value(), c.mirror.Min() != c.mirror.Max());
    cam["mirror"]["max"] = c.mirror.Max();
    cam["testPattern"] = Switch(c.testPattern.Value(), c.testPattern.Min() != c.testPattern.Max());
    cam["testPattern"]["min"] = 0;
    cam["testPattern"]["max"] = c.testPattern.Max();
    cam["cdsGain"] = Switch(c.cdsGain.value, lineSensor);
    cam["analogGain"] = Limits(c.analogGain);
    cam["analogGain"]["enabled"] = gpixel;
    // For a Gpixel sensor both this entry and "useRaw" are disabled outright, without asking the
    // camera. The stored value is still sent.
    cam["zeroImpulse"] = Switch(c.zeroImpulse.value, gpixel ? false : camera.IsLineScan());
    cam["useRaw"] = Switch(c.useRAW.value, gpixel ? false : camera.IsColorOutput());
    // A virtual sensor reports -1 and cannot be set, whatever its limits. A real sensor with equal
    // limits is disabled too, but still reports its stored rate.
    const bool frameRateSettable = c.frameRate.Min() != c.frameRate.Max() && !isVirtualSensor;
    cam["frameRate"] = Switch(isVirtualSensor ? -1 : c.frameRate.Value(), frameRateSettable);
    cam["frameRate"]["min"] = 0;
    cam["frameRate"]["max"] = c.frameRate.Max();
    cam["lineRate"] = Switch(c.lineRate.Value(), gpixel && c.lineRate.Min() != c.lineRate.Max());
    cam["lineRate"]["min"] = 0;
    cam["lineRate"]["max"] = c.lineRate.Max();
    cam["compressionMapping"] =
        Switch(c.compressionMapping.Value(), c.compressionMapping.Min() != c.compressionMapping.Max());
    cam["compressionMapping"]["min"] = 0;
    cam["compressionMapping"]["max"] = c.compressionMapping.Max();
    cam["imageHeight"] = c.lineScanImageHeight.Value();
    cam["maxImageHeight"] = c.lineScanImageHeight.Max();
    cam["lineHeight"] = Limits(c.lineScanLineHeight);
    cam["startingRow"] = Limits(c.aoiTop);
    cam["triggerDivider"] = Limits(c.triggerDivider);
    cam["frameTriggerMode"] = Limits(c.frameTriggerMode);
    cam["frameTriggerDelay"] = Limits(c.frameTriggerDelay);
    // Limits() gave these entries no "enabled" key, so it is added here. The names must match the
    // ones assigned above, because the JSON library creates an unknown key on access and a
    // misspelt one would appear as an entry holding nothing but the flag.
    for (const char* key : {"triggerDivider", "frameTriggerMode", "frameTriggerDelay"})
        cam[key]["enabled"] = frameTrigger;
    const bool strobe = kind == HardwareKindBrevantR9 && !isVirtualSensor;
    // Without strobe support the stored mode is hidden behind -1, which lies outside the 0 to 3
    // range sent with it. The output falls back to 0 instead.
    cam["strobeMode"] = Switch(strobe ? c.strobeMode.Value() : -1, strobe);
    cam["strobeMode"]["min"] = 0;
    cam["strobeMode"]["max"] = 3;
    cam["strobeOutput"] = Switch(strobe ? c.strobeOutput.Value() : 0, strobe);
    cam["strobeOutput"]["min"] = 0;
    cam["strobeOutput"]["max"] = outputMax;
    cam["lineDelay"] = Switch(lineSensor ? c.lineDelay.Value() : 0, lineSensor);
    Json::Value gpixelDelay(Json::objectValue);
    // Only a Gpixel sensor gets value and limits here; for others the object holds just "enabled"
    // as false, so a client must check that first. This entry and "lineDelay" are never enabled
    // together, since their sensor types do not overlap.
    if (gpixel)
        gpixelDelay = Limits(c.lineDelayGpixel);
    gpixelDelay["enabled"] = gpixel;
    cam["lineDelayGpixel"] = gpixelDelay;
    cam["lineScanAvailable"] = camera.IsLineCapable();
    cam["illuminationUnitAvailable"] = camera.HasSequencer();
    cam["illuminationRingAvailable"] = camera.HasLedCurrent();
    cam["shadingAvailable"] = gpixel;
    cam["scanType"] = camera.IsLineMode() ? "line" : "area";
    cam["ledCurrent"] = c.ledCurrent.Value();
    cam["illumination"] = static_cast<const Json::Value&>(c.IlluminationToJson());
    Json::Value& rect = cam["rectification"];
    rect["use"] = c.rectificationUse.value;
    rect["useRoi"] = c.rectificationUseRoi.value;
    // Any interpolation other than 0 is reported as true, so the reply does not tell the kinds
    // apart.
    rect["interpolation"] = c.rectificationInterpolation.Value() != 0;
    rect["border"] = c.rectificationBorder.Value();
    rect["distance"] = Limits(c.rectificationDistanceToPlate);
    rect["file"] = BaseName(c.rectificationFile.value);
    rect["type"] = static_cast<int>(c.rectificationType.Value());
    Json::Value opencv(Json::objectValue);
    opencv["text"] = "OpenCV";
    opencv["image"] = "fromres/LogoOpenCV.svg";
    opencv["value"] = 1;
    opencv["disabled"] = false;
    Json::Value halconItem(Json::objectValue);
    halconItem["text"] = "HALCON";
    halconItem["image"] = "fromres/LogoHalcon.png";
    halconItem["value"] = 2;
    halconItem["disabled"] = !processing.IsHalconRectificationAvailable();
    rect["typeItems"].append(opencv);
    rect["typeItems"].append(halconItem);
    Json::Value& hdr = cam["hdr"];
    hdr["available"] = camera.HasHdr() && !isVirtualSensor;
    hdr["mode"] = static_cast<int>(c.hdrMode.Value());
    hdr["compression"] = Limits(c.hdrCompression);
    hdr["vrsta"] = Limits(c.hdrVrsta);
    hdr["vrstb"] = Limits(c.hdrVrstb);
    Json::Value& sensor = cam["sensor"];
    sensor["available"] = true;
    sensor["name"] = sensorName;
    sensor["realName"] = realName;
    // The virtual flag wins over the grabber type: a virtual camera is 1 even if the grabber type
    // says Sensor. Otherwise Sensor is 0 and any other grabber type is 2.
    sensor["type"] = c.isVirtual.value ? 1 : (c.grabberType.Value() == SettingsCamera::Sensor ? 0 : 2);
    sensor["dir"] = c.virtualSensorPath.value;
    sensor["deBayer"] = c.useDeBayer.value;
    sensor["grabAsColor"] = Switch(c.grabAsColor.value, !camera.IsColorSensor());
    sensor["colorFormat"] = Switch(c.useColorFormat.value ? 1 : 0, gpixel);
    Json::Value& gige = sensor["gige"];
    gige["server"] = c.gigEVisionServer.value;
    // The camera library installs GigE Vision sensors by their type.
    gige["available"] = true;
    gige["allowStartStop"] = c.gigEAllowStartStop.value;
    gige["address"] = c.gigEIPAddress.value;

    SettingsKvr& k = s.kvr;
    Json::Value& kvr = reply["kvr"];
    kvr["available"] = recorderReady;
    kvr["settingsFile"] = k.settingsFile.value;
    kvr["enabled"] = k.enabled.value;
    kvr["useOverlay"] = k.overlay.value;
    kvr["unprocessedImages"] = k.unprocessedImages.value;
    kvr["fps"] = Limits(k.fps);
    kvr["gop"] = Limits(k.gopSize);
    kvr["bitrate"] = Limits(k.bitrate);
    kvr["rtspAvailable"] = rtsp;
    kvr["videoCount"] = Limits(k.videoCount);
    kvr["ringBufferSize"] = ringSize;
    Json::Value& ratio = kvr["videoTimeRatio"];
    // History is negated so that past and future share one axis with 0 between them. A history of
    // 10 and a future of 5 give the range -10 to 5, and the axis ends come from the two maxima in
    // the same way.
    ratio["min"] = -k.videoHistoryTime.Max();
    ratio["max"] = k.videoFutureTime.Max();
    ratio["range"].append(-k.videoHistoryTime.Value());
    ratio["range"].append(k.videoFutureTime.Value());
    Json::Value& event = kvr["event"];
    event["external"] = k.eventExternal.value;
    event["mode"] = k.eventMode.value ? 1 : 0;
    event["auto"] = k.eventAuto.value;
    event["timeout"] = Limits(k.eventTimeout);
    event["pin"] = Limits(k.eventPin);
    event["bias"] = Limits(k.eventBias);
    event["minChanges"] = Limits(k.eventMinChanges);
    kvr["limitFpsInVideo"] = Switch(k.limitFpsInVideo.value, !dashcam.DoesLibraryManageMemory());
    Json::Value codecItems(Json::arrayValue);
    for (size_t i = 0; i < codecs.size(); ++i)
    {
        Json::Value item(Json::objectValue);
        item["name"] = codecs[i];
        // The value is the codec's position in the list from GetCodecNames(), so it is only
        // meaningful as long as that list keeps its order.
        item["value"] = static_cast<int>(i);
        codecItems.append(item);
    }
    // With no codecs the key is sent as JSON null and not as an empty array, so a client has to
    // test for null before walking it.
    kvr["codecs"] = codecItems.empty() ? Json::Value() : codecItems;
    kvr["selectedCodec"] = k.codec.Value();

    // One list serves both the communication and the processing group. The values 2, 1 and 3 do
    // not follow the positions, so an item must be found by its value when matched with a stored
    // mode.
    Json::Value modeItems(Json::arrayValue);
    modeItems.append(
        ModeItem("HALCON (<span class='source'>*.hdpl</span>)", "HALCON", 2, !halcon, "fromres/LogoHalcon.png"));
    modeItems.append(ModeItem("C++ (<span class='source'>lib*.so</span>)", "C++", 1, !cpp, "fromres/LogoCpp.svg"));
    modeItems.append(
        ModeItem("Python (<span class='source'>*.py</span>)", "Python", 3, !python, "fromres/LogoPython.svg"));

    SettingsIo& io = s.io;
    Json::Value& ioGroup = reply["io"];
    ioGroup["mode"] = static_cast<int>(io.mode.Value());
    ioGroup["available"] = !comList.empty();
    ioGroup["settingsFile"] = io.settingsFile.value;
    ioGroup["useCommunication"] = io.useCommunication.value;
    ioGroup["signalMissed"] = io.signalMissedImage.value;
    ioGroup["signalReady"] = io.signalReady.value;
    ioGroup["outputMissed"] = io.outputMissedImage.Value();
    ioGroup["outputReady"] = io.outputReady.Value();
    // Carries the highest output index and not a count, so a device with 8 outputs sends 7 here.
    ioGroup["numOutputs"] = outputMax;
    ioGroup["procedureName"] = io.procedureName.value;
    ioGroup["procedurePath"] = io.procedurePath.value;
    ioGroup["procedureComment"] = comComment;
    ioGroup["clearBeforeProcessing"] = io.clearBeforeProcessing.value;
    ioGroup["rtcc"]["available"] = pelikor.IsRtccAvailable();
    ioGroup["rtcc"]["use"] = io.rtccUse.value;
    ioGroup["rtcc"]["file"] = io.rtccFile.value;
    ioGroup["procedures"] = ProcedureItems(comList, "/image/communications/", &Communication::HasWebIcon);
    // Works on a copy, because the original list is used again for the processing steps. Index 0
    // is the HALCON entry, which is always disabled for communication; moving the entries above
    // would disable another one.
    Json::Value ioModes = modeItems;
    ioModes[0]["disabled"] = true;
    ioGroup["modes"] = ioModes;
    ioGroup["init"] = static_cast<const Json::Value&>(comInit);
    ioGroup["pre"] = static_cast<const Json::Value&>(comPre);
    ioGroup["post"] = static_cast<const Json::Value&>(comPost);
    ioGroup["hasWebIcon"] = comIcon;

    Json::Value& opc = reply["opcUa"];
    opc["available"] = false;
    opc["settingsFile"] = s.opcUa.settingsFile.value;
    opc["isEnabled"] = s.opcUa.enabled.value;
    opc["useAuthentication"] = s.opcUa.useAuthentication.value;
    opc["username"] = s.opcUa.username.value;
    opc["password"] = "";

    Json::Value& proc = reply["processing"];
    Json::Value& h = proc["halcon"];
    h["isAvailable"] = halcon;
    h["isColor"] = camera.IsColorOutput();
    h["usePassword"] = s.halconUsePassword.value;
    h["useReference"] = s.halconImageByReference.value;
    h["useDebugServer"] = s.halconUseDebugServer.value;
    h["password"] = "";
    h["path"] = s.halconPath.value;
    // The folders are derived from the procedure path of the first step only, not from the other
    // steps.
    h["directories"] = ListProcedureFolders(s.processing[0].procedurePath.value);
    Json::Value& o = proc["overlay"];
    o["results"] = s.overlayResults.value;
    o["paintRegion"] = s.overlayPaintRegion.value;
    o["fill"] = s.overlayFill.value;
    o["shadow"] = s.overlayUseShadow.value;
    o["antialias"] = s.overlayAntialias.value;
    o["index"] = s.overlayIndex.value;
    o["time"] = s.overlayTime.value;
    o["histogram"] = s.overlayHistogram.value;
    o["histoSize"] = s.overlayHistogramSize.Value();
    o["histoPos"] = s.overlayHistogramPosition.Value();
    o["lineStyle"] = static_cast<int>(s.overlayHistogramStyle.Value());
    o["width"] = s.overlayLineWidth.Value();
    o["height"] = Limits(s.overlayTextHeight);
    o["thickness"] = Limits(s.overlayThickness);
    o["red"] = s.overlayRed.Value();
    o["green"] = s.overlayGreen.Value();
    o["blue"] = s.overlayBlue.Value();
    o["textRed"] = s.overlayTextRed.Value();
    o["textGreen"] = s.overlayTextGreen.Value();
    o["textBlue"] = s.overlayTextBlue.Value();
    o["colorMode"] = static_cast<int>(s.overlayColorMode.Value());
    o["fontFace"] = static_cast<int>(s.overlayFont.Value());
    proc["modes"] = modeItems;
    for (int n = 0; n < StepCount; ++n)
    {
        SettingsProcessing& step = s.processing[n];
        Json::Value item(Json::objectValue);
        item["id"] = n;
        item["active"] = step.active;
        item["changed"] = false;
        // True as soon as any one of the three procedure kinds can be run, and the same for each
        // step.
        item["available"] = (halcon || cpp) ? true : python;
        item["init"] = static_cast<const Json::Value&>(stepParameters[n][0]);
        item["input"] = static_cast<const Json::Value&>(stepParameters[n][1]);
        item["output"] = static_cast<const Json::Value&>(stepParameters[n][2]);
        item["mode"] = static_cast<int>(step.mode.Value());
        item["name"] = step.procedureName.value;
        item["path"] = step.procedurePath.value;
        item["settingsFile"] = step.settingsFile.value;
        item["hasWebInterface"] = processing.HasWebInterface(n);
        item["hasWebIcon"] = Processing::HasWebIcon(processing.GetProcedureName(n));
        item["comment"] = processing.GetComment(n);
        item["procedures"] = ProcedureItems(stepLists[n], "/image/procedures/", &Processing::HasWebIcon);
        proc["procedure"].append(item);
    }
    proc["currentWebPage"] = activeWeb;
    // Uses the index copied under the earlier lock, as the line above does, so the page number and
    // its flag refer to the same step even if the setting was changed in between.
    proc["hasWebInterface"] = processing.HasWebInterface(activeWeb);
    reply["jupyter"]["available"] = jupyter;
    return reply.ToString();
}
