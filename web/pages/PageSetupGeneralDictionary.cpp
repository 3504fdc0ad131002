// The typed settings dictionary of the general settings page: GetSetting, SetSetting and
// SetInput.
#include "web/pages/PageSetupGeneral.h"

#include "acquisition/Camera.h"
#include "acquisition/Dashcam.h"
#include "acquisition/Pelikor.h"
#include "core/Log.h"
#include "industrial/gigevision/GigEVisionServer.h"
#include "plugins/Communication.h"
#include "plugins/PlugInBase.h"
#include "plugins/Processing.h"
#include "settings/JsonWeb.h"
#include "settings/Settings.h"

#include <climits>
#include <exception>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace
{
// Steps are numbered 0 to 2. The constant bounds the loops over settings.processing and over the
// keys step0 to step2, so the settings must hold at least this many steps before it is raised.
constexpr int StepCount = 3;
// The sensor whose line delay is its second line-delay setting.
constexpr int SecondLineDelaySensor = 40;
// How often a list is set again when its procedure changed it meanwhile.
constexpr int ListAttempts = 3;

// These names answer an empty GetSetting request. SetSetting keeps its own list of the same names,
// and GetSetting and Reader::Whole compare them one by one, so a new group has to be added in
// those places too.
const char* const GroupNames[] = {"camera", "data", "kvr", "io", "opcUa", "processing"};

// The parameter lists of the communication plug-in and of a processing step: the key of
// the list, the prefix of its position keys, the host's list and whether it is writable.
struct ParameterListKey
{
    const char* key;
    const char* prefix;
    int which;
    bool writable;
};
// Reader::Io and Writer::Io share this table, so reading and writing agree on keys and prefixes.
// With the prefix "pre", the third parameter of "pres" has the position key pre2.
constexpr ParameterListKey CommunicationLists[] = {{"inits", "init", Communication::SelectInit, true},
                                                   {"pres", "pre", Communication::SelectPre, true},
                                                   {"posts", "post", Communication::SelectPost, true}};
// The false of the outputs makes Writer::Step skip them, so a sent "outputs" falls to AnswerRest
// and is answered as not writable. SetInput does not use this table: it names the prefix "input"
// and SelectorInput itself and has to match the second row.
constexpr ParameterListKey StepLists[] = {{"inits", "init", Processing::SelectorInit, true},
                                          {"inputs", "input", Processing::SelectorInput, true},
                                          {"outputs", "output", Processing::SelectorOutput, false}};

// The key is part of the request and reply format: step 1 is "step1" in the "processing" group and
// in SetInput.
std::string StepKey(int step)
{
    return "step" + std::to_string(step);
}

// Whether an entry of the key goes into the group.
bool Wants(const Json::Value& group, const std::string& key, bool whole)
{
    // Without whole, the presence of the key counts and not its value: {"gamma": null} asks for
    // gamma just as {"gamma": {}} does. isObject is tested first because jsoncpp's isMember does
    // not accept a number, string or array.
    return whole || (group.isObject() && group.isMember(key));
}

// An enumeration setting as the integer entries show it.
template <typename E> Property<int> IntCopy(Property<E>& setting)
{
    // The result is detached from the setting: a change to the copy does not reach the original,
    // which is why ApplyEnumSetting writes the value back. Range, group and name are carried over
    // so that the copy gives the same entry key and passes the same range check.
    return Property<int>(static_cast<int>(setting.Value()), static_cast<int>(setting.Min()),
                         static_cast<int>(setting.Max()), setting.Group(), setting.Name());
}

// A fact of a subsystem as an entry's setting.
Property<int> IntFact(int value, int minimum, int maximum, const char* name)
{
    // This gives a value without a stored setting the form that AddIntEntry takes. Callers keep
    // the result in a named local because AddIntEntry takes a non-const reference, which a
    // temporary cannot bind to. The bounds appear in the reply as min and max.
    return Property<int>(value, minimum, maximum, SettingGroup::None, name);
}

BoolSetting BoolFact(bool value, const char* name)
{
    return BoolSetting{value, SettingGroup::None, name};
}

// The reply group of a request group: a copy of it, an object for an empty one. False
// when the request gave something other than an object (the member then stays as sent).
bool StartGroup(Json::Value& group, bool& whole)
{
    // For jsoncpp null, {} and [] are empty, so each of them asks for the whole group. The values
    // 0, false and "" are not empty; they keep whole at false and fail the object test below.
    whole = group.empty();
    if (whole)
        group = Json::Value(Json::objectValue);
    return group.isObject();
}

// --- reading --------------------------------------------------------------------------

class Reader
{
  public:
    explicit Reader(Settings& settings) : settings(settings) {}

    // In these methods g is request and reply at once: members whose names are known are replaced
    // by entries, and unknown names stay as they were sent. With w the entries are added whether
    // or not g names them.
    void Camera(Json::Value& g, bool w);
    void Data(Json::Value& g, bool w);
    void Kvr(Json::Value& g, bool w);
    void Io(Json::Value& g, bool w);
    static void OpcUa(Json::Value& g, bool w);
    void Step(int n, Json::Value& g, bool w);
    // The entries of a group (or of a step, for "processing") in whole-group form.
    Json::Value Whole(const std::string& group, int step);

  private:
    // decltype(auto) hands on exactly what PeerCall returns, so the wrapper adds no conversion of
    // its own.
    template <typename Call> decltype(auto) Peer(Call&& call) { return settings.PeerCall(std::forward<Call>(call)); }

    Settings& settings;
};

// The writable flags passed here only inform the client. What SetSetting accepts is decided by the
// keys that Writer::Camera handles, so both have to be changed together; otherwise an entry is
// offered as writable and then answered as not writable.
void Reader::Camera(Json::Value& g, bool w)
{
    using P = PageSetupGeneral;
    SettingsCamera& c = settings.camera;
    ::Camera& camera = ::Camera::Instance();
    P::AddBoolEntry(c.useRingBuffer, g, true, w);
    P::AddIntEntry(c.exposure, g, true, w);
    // With a maximum of 1 or less there is no focus entry, not even when the request names it; the
    // member then stays as it was sent.
    if (c.focus.Max() > 1)
        P::AddIntEntry(c.focus, g, true, w);
    for (Property<int>* gain : {&c.gain, &c.gainRed, &c.gainGreen, &c.gainBlue})
        P::AddIntEntry(*gain, g, true, w);
    P::AddIntEntry(c.gamma, g, true, w);
    P::AddBoolEntry(c.useGamma, g, true, w);
    P::AddIntEntry(c.blackLevel, g, true, w);
    P::AddBoolEntry(c.isVirtual, g, false, w);
    for (Property<int>* value : {&c.current, &c.onTime, &c.firstLine, &c.divider})
        P::AddIntEntry(*value, g, true, w);
    // Both line-delay settings share the one key "lineDelay", so a client need not know the
    // sensor. Writer::Camera makes the same choice and must keep doing so, or a value would be
    // written to one setting and read from the other.
    P::AddIntEntry(camera.GetSensorType() == SecondLineDelaySensor ? c.lineDelayGpixel : c.lineDelay, g, true, w,
                   "lineDelay");
    P::AddIntEntry(c.lineScanImageHeight, g, false, w);
    P::AddIntEntry(c.lineScanLineHeight, g, false, w);
    Property<int> triggerMode = IntCopy(c.triggerMode);
    P::AddIntEntry(triggerMode, g, true, w);
    P::AddBoolEntry(c.useStrobe, g, true, w);
    P::AddBoolEntry(c.internalStrobe, g, true, w);
    P::AddIntEntry(c.ledCurrent, g, true, w);
    for (BoolSetting* flag : {&c.imageCounter, &c.lineCounter, &c.triggerCounter})
        P::AddBoolEntry(*flag, g, true, w);
    P::AddIntEntry(c.triggerLine, g, true, w);
    P::AddBoolEntry(c.timeStamp, g, true, w);
    P::AddBoolEntry(c.timeStampDate, g, true, w);
    for (Property<int>* value :
         {&c.mirror, &c.testPattern, &c.strobeMode, &c.strobeOutput, &c.frameRate, &c.lineRate, &c.compressionMapping})
        P::AddIntEntry(*value, g, true, w);
    P::AddBoolEntry(c.cdsGain, g, true, w);
    P::AddIntEntry(c.analogGain, g, true, w);
    P::AddBoolEntry(c.zeroImpulse, g, true, w);
    P::AddBoolEntry(c.gigEVisionServer, g, true, w);
    P::AddStringEntry(c.gigEIPAddress.value, "gigEIPAddress", g, false, w);
    P::AddBoolEntry(c.grabAsColor, g, true, w);
    P::AddBoolEntry(c.useColorFormat, g, true, w);
    Property<int> grabberType = IntCopy(c.grabberType);
    P::AddIntEntry(grabberType, g, false, w);
    for (Property<int>* edge : {&c.aoiLeft, &c.aoiRight, &c.aoiTop, &c.aoiBottom})
        P::AddIntEntry(*edge, g, false, w);
    P::AddBoolEntry(c.rectificationUse, g, false, w);
    P::AddBoolEntry(c.rectificationUseRoi, g, false, w);
    P::AddIntEntry(c.rectificationBorder, g, false, w);
    P::AddStringEntry(c.rectificationFile.value, "rectificationFile", g, false, w);
    P::AddIntEntry(c.rectificationInterpolation, g, false, w);
    Property<int> rectificationType = IntCopy(c.rectificationType);
    P::AddIntEntry(rectificationType, g, false, w);
    BoolSetting hdrAvailable = BoolFact(camera.HasHdr(), "hdrAvailable");
    P::AddBoolEntry(hdrAvailable, g, false, w);
    Property<int> hdrMode = IntCopy(c.hdrMode);
    P::AddIntEntry(hdrMode, g, true, w);
    for (Property<int>* value : {&c.hdrCompression, &c.hdrVrsta, &c.hdrVrstb})
        P::AddIntEntry(*value, g, true, w);
    P::AddStringEntry(c.virtualSensorPath.value, "virtualSensorPath", g, false, w);
    P::AddStringEntry(c.settingsFile.value, "settingsFile", g, false, w);
    // The arguments of AddStringEntry are evaluated before it tests whether the entry is wanted.
    // Testing here first saves the call to the camera when nobody asked for the name. The other
    // guarded entries follow the same pattern.
    if (Wants(g, "sensorName", w))
        P::AddStringEntry(Peer([&] { return camera.GetSensorName(); }), "sensorName", g, false, w);
    // The camera reports no illumination unit or ring light of its own.
    BoolSetting illuminationUnit = BoolFact(false, "illuminationUnit");
    BoolSetting illuminationRing = BoolFact(false, "illuminationRing");
    P::AddBoolEntry(illuminationUnit, g, false, w);
    P::AddBoolEntry(illuminationRing, g, false, w);
    // Width and height come from the camera and not from the settings, so they are wrapped as
    // facts and shown as not writable.
    Property<int> width = IntFact(camera.GetImageWidth(), 0, 99999, "width");
    Property<int> height = IntFact(camera.GetImageHeight(), 0, 99999, "height");
    P::AddIntEntry(width, g, false, w);
    P::AddIntEntry(height, g, false, w);
}

void Reader::Data(Json::Value& g, bool w)
{
    using P = PageSetupGeneral;
    Settings& s = settings;
    // The entry shows the language as a code, although the setting itself is an enumeration.
    // Writer::Data translates a sent code back with its own table.
    P::AddStringEntry(s.GetLanguageCode(), "language", g, true, w);
    P::AddBoolEntry(s.calledFromScada, g, false, w);
    P::AddBoolEntry(s.webInterfaceOpen, g, false, w);
    for (BoolSetting* flag : {&s.darkTheme, &s.glossy, &s.saveAtExit, &s.unmodifiedImages})
        P::AddBoolEntry(*flag, g, true, w);
    P::AddIntEntry(s.webServicePort, g, false, w);
    // The keys are the names the settings carry, so renaming a setting also changes the key
    // clients have to use. The same holds for the integer and boolean entries that are added
    // without an explicit key.
    for (StringSetting* folder :
         {&s.directoryImage, &s.directoryLog, &s.directoryResult, &s.directoryRtcc, &s.directoryVideo})
        P::AddStringEntry(folder->value, folder->name, g, false, w);
    P::AddStringEntry(s.systemName.value, "systemName", g, true, w);
    P::AddStringEntry(s.appVersion.value, "appVersion", g, false, w);
    P::AddStringEntry(s.appPackage.value, "appPackage", g, false, w);
    if (Wants(g, "primaryColor", w))
        P::AddStringEntry(s.customize.GetPrimaryColor(), "primaryColor", g, false, w);
    P::AddBoolEntry(s.halconUseDebugServer, g, false, w);
    P::AddBoolEntry(s.halconImageByReference, g, false, w);
    P::AddStringEntry(s.halconPath.value, "halconPath", g, false, w);
    for (BoolSetting* flag : {&s.overlayResults, &s.overlayPaintRegion, &s.overlayFill, &s.overlayIndex, &s.overlayTime,
                              &s.overlayHistogram})
        P::AddBoolEntry(*flag, g, true, w);
    for (Property<int>* value : {&s.overlayLineWidth, &s.overlayTextHeight, &s.overlayThickness})
        P::AddIntEntry(*value, g, true, w);
}

void Reader::Kvr(Json::Value& g, bool w)
{
    using P = PageSetupGeneral;
    Dashcam& dashcam = Dashcam::Instance();
    BoolSetting available = BoolFact(dashcam.IsLibraryAvailable(), "available");
    P::AddBoolEntry(available, g, false, w);
    // Without the library "available" is the one entry given. Other members a client sent stay as
    // they are, and Writer::Kvr likewise does nothing in this case.
    if (!available.value)
        return;
    SettingsKvr& k = settings.kvr;
    for (BoolSetting* flag :
         {&k.enabled, &k.eventExternal, &k.eventAuto, &k.eventMode, &k.overlay, &k.unprocessedImages})
        P::AddBoolEntry(*flag, g, true, w);
    // fps is writable: SetSetting sets it, and the camera's frame rate with it.
    for (Property<int>* value : {&k.codec, &k.bitrate, &k.eventAoiLeft, &k.eventAoiRight, &k.eventAoiTop,
                                 &k.eventAoiBottom, &k.eventBias, &k.eventMinChanges, &k.eventPin, &k.eventTimeout,
                                 &k.fps, &k.gopSize, &k.videoCount, &k.videoHistoryTime, &k.videoFutureTime})
        P::AddIntEntry(*value, g, true, w);
    if (Wants(g, "ringBufferSize", w))
    {
        Property<int> ring = IntFact(Peer([&] { return dashcam.GetRingBufferSize(); }), -1, INT_MAX, "ringBufferSize");
        P::AddIntEntry(ring, g, false, w);
    }
    if (Wants(g, "quality", w))
    {
        // The quality is held by the dashcam and not by SettingsKvr, so it is fetched with a call.
        // It is writable all the same: Writer::Kvr handles the key separately from the settings.
        Property<int> quality = IntFact(Peer([&] { return dashcam.GetQuality(); }), 0, 2, "quality");
        P::AddIntEntry(quality, g, true, w);
    }
    if (Wants(g, "rtspAvailable", w))
    {
        BoolSetting rtsp = BoolFact(Peer([&] { return dashcam.IsRtspAvailable(); }), "rtspAvailable");
        P::AddBoolEntry(rtsp, g, false, w);
    }
}

void Reader::Io(Json::Value& g, bool w)
{
    using P = PageSetupGeneral;
    SettingsIo& io = settings.io;
    Communication& communication = Communication::Instance();
    Property<int> mode = IntCopy(io.mode);
    P::AddIntEntry(mode, g, false, w);
    if (Wants(g, "errorCount", w))
    {
        Property<int> errors = IntFact(Peer([&] { return communication.GetErrorCount(); }), 0, INT_MAX, "errorCount");
        P::AddIntEntry(errors, g, false, w);
    }
    // The setting useCommunication appears under the shorter key "enabled", here through a copy
    // with its own name.
    BoolSetting enabled = BoolFact(io.useCommunication.value, "enabled");
    P::AddBoolEntry(enabled, g, false, w);
    for (BoolSetting* flag : {&io.clearBeforeProcessing, &io.signalMissedImage, &io.signalReady})
        P::AddBoolEntry(*flag, g, true, w);
    for (Property<int>* value : {&io.outputMissedImage, &io.outputReady, &io.clearMissedCount})
        P::AddIntEntry(*value, g, true, w);
    for (StringSetting* text : {&io.procedureName, &io.procedurePath, &io.settingsFile, &io.rtccFile})
        P::AddStringEntry(text->value, text->name, g, false, w);
    if (Wants(g, "procedureComment", w))
        P::AddStringEntry(Peer([&] { return communication.GetComment(); }), "procedureComment", g, false, w);
    if (Wants(g, "lastError", w))
        P::AddStringEntry(Peer([&] { return communication.GetLastError(); }), "lastError", g, false, w);
    P::AddBoolEntry(io.rtccUse, g, false, w);
    if (Wants(g, "rtccAvailable", w))
    {
        BoolSetting rtcc = BoolFact(Peer([] { return Pelikor::Instance().IsRtccAvailable(); }), "rtccAvailable");
        P::AddBoolEntry(rtcc, g, false, w);
    }
    // A list is fetched from the communication plug-in only when it is wanted, so a request for
    // one flag does not cost three list calls.
    for (const ParameterListKey& list : CommunicationLists)
        if (Wants(g, list.key, w))
            P::AddParameterList(Peer([&] { return communication.GetList(list.which); }), g, list.key, list.prefix,
                                list.writable, w);
}

// The group needs neither settings nor a subsystem, hence the static method. It reports that OPC
// UA is not available, and it supplies the known key by which Writer::OpcUa tells "not writable"
// from "unknown".
void Reader::OpcUa(Json::Value& g, bool w)
{
    BoolSetting available = BoolFact(false, "available");
    PageSetupGeneral::AddBoolEntry(available, g, false, w);
}

void Reader::Step(int n, Json::Value& g, bool w)
{
    using P = PageSetupGeneral;
    // n has to be a valid index of settings.processing: it is used directly here and in the calls
    // to Processing below.
    SettingsProcessing& step = settings.processing[n];
    Processing& processing = Processing::Instance();
    Property<int> mode = IntCopy(step.mode);
    P::AddIntEntry(mode, g, false, w, "mode");
    // The step's settings carry the step in their names; the keys here do not.
    P::AddStringEntry(step.procedureName.value, "procedureName", g, false, w);
    P::AddStringEntry(step.procedurePath.value, "procedurePath", g, false, w);
    P::AddStringEntry(step.settingsFile.value, "settingsFile", g, false, w);
    if (Wants(g, "procedureComment", w))
        P::AddStringEntry(Peer([&] { return processing.GetComment(n); }), "procedureComment", g, false, w);
    BoolSetting web = BoolFact(processing.HasWebInterface(n), "hasWebInterface");
    P::AddBoolEntry(web, g, false, w);
    BoolSetting active = BoolFact(step.active, "active");
    P::AddBoolEntry(active, g, true, w);
    if (Wants(g, "errorCount", w))
    {
        Property<int> errors = IntFact(Peer([&] { return processing.GetErrorCount(n); }), 0, INT_MAX, "errorCount");
        P::AddIntEntry(errors, g, false, w);
    }
    if (Wants(g, "lastError", w))
        P::AddStringEntry(Peer([&] { return processing.GetLastError(n); }), "lastError", g, false, w);
    // The overlay switches are the main settings': listed with step 0, by name with any.
    for (BoolSetting* flag :
         {&settings.overlayIndex, &settings.overlayPaintRegion, &settings.overlayResults, &settings.overlayTime})
        P::AddBoolEntry(*flag, g, true, w && n == 0);
    // The outputs are read like the other two lists, but their entries carry writable false from
    // the table.
    for (const ParameterListKey& list : StepLists)
        if (Wants(g, list.key, w))
            P::AddParameterList(Peer([&] { return processing.GetList(n, list.which); }), g, list.key, list.prefix,
                                list.writable, w);
}

// The group is built from an empty object with real reads, including the calls to the subsystems.
// AnswerRest uses the result just for its member names. A group name that matches no branch gives
// an empty object.
Json::Value Reader::Whole(const std::string& group, int step)
{
    Json::Value all(Json::objectValue);
    if (group == "camera")
        Camera(all, true);
    else if (group == "data")
        Data(all, true);
    else if (group == "kvr")
        Kvr(all, true);
    else if (group == "io")
        Io(all, true);
    else if (group == "opcUa")
        OpcUa(all, true);
    else if (group == "processing")
    {
        Step(step, all, true);
        // Named overlay switches are known to every step.
        all["overlayIndex"] = all["overlayPaintRegion"] = all["overlayResults"] = all["overlayTime"] = true;
    }
    return all;
}

// The first active step, else the one whose web interface is shown.
int SelectedStep(Settings& settings)
{
    // The lowest number wins: with steps 1 and 2 active the result is 1.
    for (int n = 0; n < StepCount; ++n)
        if (settings.processing[n].active)
            return n;
    // No step is active here. GetSetting uses the result as a step index, so this setting has to
    // hold a valid step number.
    return settings.activeWebInterface.Value();
}

// --- changing -------------------------------------------------------------------------

std::string KeyErrorText(const std::string& key, const std::string& reason)
{
    return "Error parsing key '" + key + "'. " + reason;
}

// Applies object[member] to a host's parameter list: a copy is taken, the request's values
// set on it and the copy handed back; when the procedure changed its list meanwhile the
// request is applied again to a fresh copy. Members that name no parameter are answered
// with an error text.
void ApplyList(Settings& settings, Json::Value& object, const std::string& member, const std::string& prefix,
               const std::function<std::vector<ProcessParameter>()>& get,
               const std::function<bool(const std::vector<ProcessParameter>&)>& put)
{
    // A member that was not sent is left out of the reply, and neither get nor put is called.
    if (!object.isObject() || !object.isMember(member))
        return;
    // The member is both input and answer, so the original is kept aside. Without it a second
    // attempt would start from what the first one had already written into the reply.
    const Json::Value sent = object[member];
    for (int attempt = 0; attempt < ListAttempts; ++attempt)
    {
        object[member] = sent;
        // Reading and writing are two separate peer calls, so the procedure can change its list
        // between them. The list is therefore read afresh on each attempt and not carried over.
        std::vector<ProcessParameter> list = settings.PeerCall(get);
        Processing::SetListValuesFromJson(list, object, member, prefix);
        // A false from put is taken as a sign that the list changed meanwhile. The loop then
        // starts again with the sent values and a new copy, up to ListAttempts times.
        if (!settings.PeerCall([&] { return put(list); }))
            continue;
        Json::Value& applied = object[member];
        if (!applied.isObject())
            return;
        // The position keys are the valid names of the answer. With the prefix "input" and two
        // parameters they are input0 and input1, so a remaining member "input2" is answered with
        // "Unknown parameter 'input2'".
        std::set<std::string> positions;
        for (size_t i = 0; i < list.size(); ++i)
            positions.insert(prefix + std::to_string(i));
        // getMemberNames returns a list of its own, so members can be overwritten during the loop.
        for (const std::string& name : applied.getMemberNames())
            if (positions.count(name) == 0)
                applied[name] = "Unknown parameter '" + name + "'";
        return;
    }
    // This is reached when put refused the list in every attempt. The text replaces the whole
    // member, so the client sees one error and no partly applied values.
    object[member] = "Error setting '" + member + "'. The parameter list changed while it was set";
}

// One request group of SetSetting: handled keys are converted and set through the change
// history; the keys it does not handle are answered as unknown or not writable.
class GroupWriter
{
  public:
    // The group is held by reference and edited in place: each handler reads what was sent and
    // then overwrites it with the answer. What SetSetting passes in is its own copy of the
    // request, so the document stays unchanged.
    GroupWriter(Settings& settings, Log& log, Json::Value& group) : settings(settings), log(log), group(group) {}

    // Whether the key was sent and its value converted; the setting is then set (an
    // integer outside its range is ignored) and the member shows its value.
    bool ApplyIntSetting(Property<int>& setting, const std::string& key = {})
    {
        // The key parameter replaces the setting's name where the request uses another one, as
        // with "lineDelay".
        const std::string& name = key.empty() ? setting.Name() : key;
        int value = 0;
        // A false means that the key is absent or its value could not be converted. In the second
        // case Read has already written the error text, so nothing may be answered here.
        if (!Read(name, [&](const Json::Value& v) { value = v.asInt(); }))
            return false;
        // A value outside the range is ignored, and not recorded as an attempt either.
        if (value >= setting.Min() && value <= setting.Max())
            settings.changeHistory.Set(setting, value);
        // The answer is read from the setting and not from the request. With a range of 1 to 100
        // and a value of 50, a sent 500 leaves 50 in place and is answered with 50. The result is
        // still true, so the caller may pass the unchanged value to the device again.
        Answer(name, Json::Value(setting.Value()));
        return true;
    }
    bool ApplyBoolSetting(BoolSetting& setting, const std::string& key = {})
    {
        const std::string& name = key.empty() ? setting.name : key;
        bool value = false;
        // asBool also takes numbers, with 0 as false and other numbers as true. A text such as
        // "true" makes it throw, and Read turns that into an error answer.
        if (!Read(name, [&](const Json::Value& v) { value = v.asBool(); }))
            return false;
        settings.changeHistory.SetBool(setting, value);
        Answer(name, Json::Value(setting.value));
        return true;
    }
    bool ApplyStringSetting(StringSetting& setting, const std::string& key = {})
    {
        const std::string& name = key.empty() ? setting.name : key;
        std::string value;
        if (!Read(name, [&](const Json::Value& v) { value = v.asString(); }))
            return false;
        settings.changeHistory.SetString(setting, value);
        Answer(name, Json::Value(setting.value));
        return true;
    }
    // An enumeration setting through a temporary integer copy (its range, its name).
    template <typename E> bool ApplyEnumSetting(Property<E>& setting)
    {
        // ApplyIntSetting works on Property<int>, so range check, history and answer run on the
        // copy.
        Property<int> copy = IntCopy(setting);
        if (!ApplyIntSetting(copy))
            return false;
        // The setting takes over the copy's value before the method returns, so a caller can pass
        // the setting to the device straight away. The unchecked form suffices because
        // ApplyIntSetting has tested a new value against the same bounds.
        setting.SetUnchecked(static_cast<E>(copy.Value()));
        return true;
    }

    // Reads a member's value (plain or under "value"); on failure the member becomes the
    // error text, which is logged.
    template <typename Convert> bool Read(const std::string& key, Convert convert)
    {
        // The key is marked before its presence or value is tested. A key with a failed conversion
        // thus counts as handled too, and AnswerRest does not overwrite its error text.
        handled.insert(key);
        if (!group.isMember(key))
            return false;
        // Both {"exposure": 5000} and {"exposure": {"value": 5000}} are accepted. An entry from
        // GetSetting can therefore be sent back as it is; its min, max, type and writable are not
        // looked at.
        const Json::Value& sent = group[key];
        std::string reason = PageSetupGeneral::NoValueText;
        // An object without "value" skips the conversion and is answered with NoValueText. In the
        // other cases the reason is the text of the exception thrown by the conversion.
        if (!sent.isObject() || sent.isMember("value"))
            try
            {
                convert(sent.isObject() ? sent["value"] : sent);
                return true;
            }
            catch (const std::exception& error)
            {
                reason = error.what();
            }
        const std::string text = KeyErrorText(key, reason);
        log.AddEscaped(LogType::Error, text);
        group[key] = text;
        return false;
    }

    // The answer carries just the value, without the range and type that GetSetting adds. It
    // replaces the whole member, so extra members such as "message" have to be added afterwards.
    void Answer(const std::string& key, const Json::Value& value)
    {
        Json::Value entry(Json::objectValue);
        entry["value"] = value;
        group[key] = std::move(entry);
    }
    // This is for members that are processed without Read, such as the parameter lists. Without
    // the mark AnswerRest would replace their answers with an error text.
    void Handled(const std::string& key) { handled.insert(key); }

    // Every member that no handler took: an error text naming it unknown or not writable
    // (known are the keys of the group's whole-group entries).
    void AnswerRest(const std::function<Json::Value()>& known)
    {
        // The known keys are fetched at the first unhandled member and then reused. Building them
        // reads the whole group with its subsystem calls, which a request with nothing but handled
        // keys does not need.
        Json::Value keys;
        bool read = false;
        for (const std::string& name : group.getMemberNames())
        {
            if (handled.count(name) != 0)
                continue;
            if (!read)
            {
                keys = known();
                read = true;
            }
            // In "data", for example, "appVersion" is listed by the reader but has no handler and
            // is answered as not writable, while a name the reader does not list is answered as
            // unknown.
            group[name] = keys.isMember(name) ? "Key '" + name + "' is not writable" : "Unknown key '" + name + "'";
        }
    }

    Json::Value& Group() { return group; }

  private:
    Settings& settings;
    Log& log;
    Json::Value& group;
    std::set<std::string> handled;
};

// The writer of one SetSetting call. Its group methods share an order: apply the handled keys,
// pass new values to the subsystems, and call AnswerRest after the last handler, since a key not
// yet marked by then would be answered as an error.
class Writer
{
  public:
    Writer(Settings& settings, Log& log) : settings(settings), log(log), reader(settings) {}

    void Camera(Json::Value& g);
    void Data(Json::Value& g);
    bool Kvr(Json::Value& g);
    void Io(Json::Value& g);
    // Nothing of "opcUa" is writable: every member is answered as such.
    void OpcUa(Json::Value& g)
    {
        GroupWriter(settings, log, g).AnswerRest([&] { return reader.Whole("opcUa", 0); });
    }
    void Processing(Json::Value& processing);

  private:
    void Step(int n, Json::Value& g);
    template <typename Call> decltype(auto) Peer(Call&& call) { return settings.PeerCall(std::forward<Call>(call)); }

    Settings& settings;
    Log& log;
    Reader reader;
};

void Writer::Camera(Json::Value& g)
{
    GroupWriter set(settings, log, g);
    SettingsCamera& c = settings.camera;
    ::Camera& camera = ::Camera::Instance();
    // The setting is changed first and the camera then gets the setting's value, not the sent one.
    // A value outside the range therefore does not reach the camera. The calls below follow the
    // same pattern.
    if (set.ApplyIntSetting(c.exposure))
        Peer([&] { camera.SetExposureTime(c.exposure.Value(), false); });
    if (set.ApplyIntSetting(c.focus))
        Peer([&] { camera.SetFocus(c.focus.Value(), false); });
    if (set.ApplyIntSetting(c.gain))
        Peer([&] { camera.SetGain(c.gain.Value(), false); });
    // The camera takes the three colour gains in one call, so the flag collects whether one of
    // them was sent. The gains not sent are passed with their present values.
    bool colour = false;
    // ApplyIntSetting has to stand on the left of the ||. The other way round, the first colour
    // applied would short-circuit the expression and the remaining gains would not be set.
    for (Property<int>* gain : {&c.gainRed, &c.gainGreen, &c.gainBlue})
        colour = set.ApplyIntSetting(*gain) || colour;
    if (colour)
        Peer([&] { camera.SetGainRGB(c.gainRed.Value(), c.gainGreen.Value(), c.gainBlue.Value(), false); });
    if (set.ApplyIntSetting(c.gamma))
        Peer([&] { camera.SetGamma(c.gamma.Value(), false); });
    if (set.ApplyIntSetting(c.blackLevel))
        Peer([&] { camera.SetBlackLevel(c.blackLevel.Value(), false); });
    if (set.ApplyIntSetting(c.current))
        Peer([&] { Pelikor::Instance().StrobeSetCurrent(static_cast<unsigned>(c.current.Value())); });
    if (set.ApplyIntSetting(c.onTime))
        Peer([&] { Pelikor::Instance().StrobeSetOnTime(static_cast<unsigned>(c.onTime.Value())); });
    for (BoolSetting* flag :
         {&c.useRingBuffer, &c.internalStrobe, &c.useGamma, &c.grabAsColor, &c.useColorFormat, &c.zeroImpulse})
        set.ApplyBoolSetting(*flag);
    if (set.ApplyIntSetting(c.ledCurrent))
        Peer([&] { camera.ApplySequencer(); });
    // ApplyBoolSetting has already answered with the requested value, so the override below
    // corrects both the setting and the answer. StartIfEnabled is called after that and thus sees
    // the final value.
    if (set.ApplyBoolSetting(c.gigEVisionServer))
    {
        // A camera that is itself a GigE Vision device serves none.
        if (c.grabberType.Value() == SettingsCamera::GigEVision)
        {
            settings.changeHistory.SetBool(c.gigEVisionServer, false);
            set.Answer("gigEVisionServer", Json::Value(false));
        }
        Peer([] { GigEVisionServer::Instance().StartIfEnabled(); });
    }
    set.ApplyIntSetting(c.firstLine);
    set.ApplyIntSetting(c.divider);
    // This is the same choice as in Reader::Camera. The explicit key is needed because the reply
    // uses "lineDelay" for either setting.
    Property<int>& lineDelay = camera.GetSensorType() == SecondLineDelaySensor ? c.lineDelayGpixel : c.lineDelay;
    if (set.ApplyIntSetting(lineDelay, "lineDelay"))
        Peer([&] { camera.SetLineDelay(lineDelay.Value()); });
    if (set.ApplyEnumSetting(c.triggerMode))
        Peer([&] { camera.SetTriggerMode(c.triggerMode.Value(), false); });
    // The strobe has no call of its own here. A change of useStrobe is passed on by setting the
    // present trigger mode again.
    if (set.ApplyBoolSetting(c.useStrobe))
        Peer([&] { camera.SetTriggerMode(c.triggerMode.Value(), false); });
    for (BoolSetting* flag : {&c.imageCounter, &c.lineCounter, &c.triggerCounter, &c.timeStamp, &c.timeStampDate})
        set.ApplyBoolSetting(*flag);
    set.ApplyIntSetting(c.triggerLine);
    if (set.ApplyIntSetting(c.mirror))
        Peer([&] { camera.SetMirror(c.mirror.Value(), false); });
    if (set.ApplyIntSetting(c.testPattern))
        Peer([&] { camera.SetTestPattern(c.testPattern.Value(), false); });
    // These settings are stored and answered without a direct call to the camera.
    for (Property<int>* value : {&c.strobeMode, &c.strobeOutput, &c.frameRate, &c.lineRate, &c.compressionMapping,
                                 &c.analogGain, &c.hdrCompression, &c.hdrVrsta, &c.hdrVrstb})
        set.ApplyIntSetting(*value);
    set.ApplyBoolSetting(c.cdsGain);
    set.ApplyEnumSetting(c.hdrMode);
    // The known keys come from the reader, so a camera entry added there is recognised here
    // without a second list of names.
    set.AnswerRest([&] { return reader.Whole("camera", 0); });
}

void Writer::Data(Json::Value& g)
{
    GroupWriter set(settings, log, g);
    Settings& s = settings;
    for (BoolSetting* flag :
         {&s.darkTheme, &s.glossy, &s.saveAtExit, &s.unmodifiedImages, &s.overlayResults, &s.overlayPaintRegion,
          &s.overlayFill, &s.overlayIndex, &s.overlayTime, &s.overlayHistogram})
        set.ApplyBoolSetting(*flag);
    set.ApplyStringSetting(s.systemName);
    for (Property<int>* value : {&s.overlayLineWidth, &s.overlayTextHeight, &s.overlayThickness})
        set.ApplyIntSetting(*value);
    std::string code;
    // The language is converted by hand because the request carries a code and the setting is an
    // enumeration. Read still provides the error answer and marks the key as handled.
    if (set.Read("language", [&](const Json::Value& v) { code = v.asString(); }))
    {
        const struct
        {
            const char* code;
            Settings::Language language;
        } languages[] = {
            {"de", Settings::German}, {"en", Settings::English}, {"fr", Settings::French}, {"it", Settings::Italian}};
        bool known = false;
        for (const auto& language : languages)
            if (code == language.code)
            {
                s.changeHistory.Set(s.language, language.language);
                known = true;
            }
        // The answer shows the language now in force. A sent "es" matches no table row, so the
        // language stays as it was and the reply holds its code together with the message.
        set.Answer("language", Json::Value(s.GetLanguageCode()));
        // The message has to follow Answer, which replaces the whole member. Its text repeats the
        // codes of the table above and has to be extended along with it.
        if (!known)
            g["language"]["message"] = "Unknown language code '" + code + "'; known are de, en, fr and it";
    }
    set.AnswerRest([&] { return reader.Whole("data", 0); });
}

bool Writer::Kvr(Json::Value& g)
{
    Dashcam& dashcam = Dashcam::Instance();
    // A false tells SetSetting to leave "kvr" out of the reply altogether, so the client gets no
    // answer for the group and no error texts.
    if (!dashcam.IsLibraryAvailable())
        return false;
    GroupWriter set(settings, log, g);
    SettingsKvr& k = settings.kvr;
    for (BoolSetting* flag :
         {&k.enabled, &k.eventExternal, &k.eventAuto, &k.eventMode, &k.overlay, &k.unprocessedImages})
        set.ApplyBoolSetting(*flag);
    for (Property<int>* value : {&k.bitrate, &k.codec, &k.eventAoiLeft, &k.eventAoiRight, &k.eventAoiTop,
                                 &k.eventAoiBottom, &k.eventBias, &k.eventMinChanges, &k.eventPin, &k.eventTimeout,
                                 &k.gopSize, &k.videoCount, &k.videoFutureTime, &k.videoHistoryTime})
        set.ApplyIntSetting(*value);
    // The camera's frame rate follows fps. SetSetting handles "camera" before "kvr", so when a
    // request sends both rates the one from fps is the last to be set.
    if (set.ApplyIntSetting(k.fps))
        settings.camera.frameRate.Set(k.fps.Value());
    int quality = 0;
    if (set.Read("quality", [&](const Json::Value& v) { quality = v.asInt(); }))
    {
        // Setting and reading back happen in one peer call, and the answer is what the dashcam
        // reports afterwards. It can therefore differ from the sent number, for which this code
        // has no range check of its own.
        const int now = Peer(
            [&]
            {
                dashcam.SetQuality(quality);
                return dashcam.GetQuality();
            });
        set.Answer("quality", Json::Value(now));
    }
    set.AnswerRest([&] { return reader.Whole("kvr", 0); });
    // The restart comes after the settings have been applied, and once per request however many
    // keys were sent. It also happens when no key led to a change.
    Peer([&] { dashcam.RestartWithCamera(); });
    return true;
}

void Writer::Io(Json::Value& g)
{
    GroupWriter set(settings, log, g);
    SettingsIo& io = settings.io;
    for (BoolSetting* flag : {&io.clearBeforeProcessing, &io.signalMissedImage, &io.signalReady})
        set.ApplyBoolSetting(*flag);
    for (Property<int>* value : {&io.outputMissedImage, &io.outputReady, &io.clearMissedCount})
        set.ApplyIntSetting(*value);
    Communication& communication = Communication::Instance();
    // This call and RecordParameterChanges below enclose the writing of the three lists. The
    // snapshot has to be taken before the first list is written and the recording has to follow
    // the last one.
    Peer([&] { communication.SnapshotParameters(); });
    for (const ParameterListKey& list : CommunicationLists)
    {
        // The mark is set even if the list was not sent. It keeps AnswerRest away from the list's
        // member, whose answers come from ApplyList.
        set.Handled(list.key);
        ApplyList(
            settings, g, list.key, list.prefix, [&] { return communication.GetList(list.which); },
            [&](const std::vector<ProcessParameter>& values)
            { return communication.SetListValues(list.which, values); });
    }
    Peer([&] { communication.RecordParameterChanges(); });
    set.AnswerRest([&] { return reader.Whole("io", 0); });
}

void Writer::Step(int n, Json::Value& g)
{
    ::Processing& processing = ::Processing::Instance();
    GroupWriter set(settings, log, g);
    // The snapshot precedes the activation as well as the lists, so RecordParameterChanges at the
    // end covers whatever either of them does to the parameters.
    Peer([&] { processing.SnapshotParameters(n); });
    bool active = false;
    if (set.Read("active", [&](const Json::Value& v) { active = v.asBool(); }))
    {
        Peer([&] { processing.SetStepActive(n, active); });
        // The flag is read back from the settings after SetStepActive, so the reply shows the
        // resulting state and not the request.
        g["active"] = settings.processing[n].active;
    }
    // The main overlay switches; "overlayRegions" is the name of the paint-region switch here.
    set.ApplyBoolSetting(settings.overlayIndex);
    set.ApplyBoolSetting(settings.overlayResults);
    set.ApplyBoolSetting(settings.overlayTime);
    // Two keys lead to the same switch. If a request holds both, "overlayPaintRegion" is applied
    // second and decides the final value.
    set.ApplyBoolSetting(settings.overlayPaintRegion, "overlayRegions");
    set.ApplyBoolSetting(settings.overlayPaintRegion);
    for (const ParameterListKey& list : StepLists)
    {
        if (!list.writable)
            continue;
        // The skip above comes before this mark on purpose: a list that is not writable must stay
        // unmarked so that AnswerRest reports it.
        set.Handled(list.key);
        ApplyList(
            settings, g, list.key, list.prefix, [&] { return processing.GetList(n, list.which); },
            [&](const std::vector<ProcessParameter>& values)
            { return processing.SetListValues(n, list.which, values); });
    }
    Peer([&] { processing.RecordParameterChanges(n); });
    set.AnswerRest([&] { return reader.Whole("processing", n); });
}

void Writer::Processing(Json::Value& processing)
{
    bool named = false;
    // One step key is enough to read the object as a collection of steps. SetSetting has made sure
    // that it is an object.
    for (int n = 0; n < StepCount; ++n)
        named = named || processing.isMember(StepKey(n));
    if (!named)
    {
        // The whole object is the step object of the step whose web interface is shown.
        const int n = settings.activeWebInterface.Value();
        // The step is handled on a copy and then stored under its key, so the reply has the same
        // form as for named steps. With step 1 shown, {"active": true} is answered as {"step1":
        // {"active": ...}}. An empty object takes this path too.
        Json::Value step = processing;
        Step(n, step);
        processing = Json::Value(Json::objectValue);
        processing[StepKey(n)] = step;
        return;
    }
    // As soon as one step is named, members beside the steps are errors: in {"step0": {},
    // "active": true} the "active" is answered as an unknown key and not applied to a step.
    for (const std::string& name : processing.getMemberNames())
    {
        bool isStep = false;
        for (int n = 0; n < StepCount; ++n)
            isStep = isStep || name == StepKey(n);
        if (!isStep)
            processing[name] = "Unknown key '" + name + "'";
    }
    for (int n = 0; n < StepCount; ++n)
    {
        const std::string key = StepKey(n);
        if (!processing.isMember(key))
            continue;
        Json::Value& step = processing[key];
        bool whole = false;
        // Null or an empty array becomes an object here, so Step can treat it as a request without
        // keys. The whole flag has no meaning for writing and is not used further.
        if (StartGroup(step, whole))
            Step(n, step);
        else
            step = KeyErrorText(key, "The step is no object");
    }
}
} // namespace

void PageSetupGeneral::AddIntEntry(Property<int>& setting, Json::Value& group, bool writable, bool whole,
                                   const std::string& key)
{
    // An explicit key takes the place of the setting's name, both for the test whether the entry
    // is wanted and for the member it is written to.
    const std::string& name = key.empty() ? setting.Name() : key;
    if (!Wants(group, name, whole))
        return;
    Json::Value entry(Json::objectValue);
    entry["value"] = setting.Value();
    entry["min"] = setting.Min();
    entry["max"] = setting.Max();
    entry["type"] = "int";
    entry["writable"] = writable;
    // The entry replaces whatever the request held under the name, so nothing of the sent value
    // remains in the reply.
    group[name] = std::move(entry);
}

void PageSetupGeneral::AddBoolEntry(BoolSetting& setting, Json::Value& group, bool writable, bool whole,
                                    const std::string& key)
{
    const std::string& name = key.empty() ? setting.name : key;
    if (!Wants(group, name, whole))
        return;
    Json::Value entry(Json::objectValue);
    entry["value"] = setting.value;
    entry["type"] = "boolean";
    entry["writable"] = writable;
    group[name] = std::move(entry);
}

void PageSetupGeneral::AddStringEntry(const std::string& value, const std::string& key, Json::Value& group,
                                      bool writable, bool whole)
{
    if (!Wants(group, key, whole))
        return;
    Json::Value entry(Json::objectValue);
    entry["value"] = value;
    entry["type"] = "string";
    entry["writable"] = writable;
    group[key] = std::move(entry);
}

// There is no test here whether the entry is wanted; AddParameterList has decided that before. The
// key is the position key, and the parameter's own name goes into the entry.
void PageSetupGeneral::AddParameterEntry(const ProcessParameter& parameter, Json::Value& target, const std::string& key,
                                         bool writable)
{
    Json::Value entry(Json::objectValue);
    entry["name"] = parameter.name;
    entry["description"] = parameter.description;
    entry["type"] = PlugInBase::GetTypeName(parameter.type);
    switch (parameter.type)
    {
    case ParameterInt:
        // The cast selects jsoncpp's 64-bit integer form whatever integer type the parameter uses.
        entry["value"] = static_cast<Json::Int64>(parameter.intValue);
        entry["min"] = static_cast<Json::Int64>(parameter.intMin);
        entry["max"] = static_cast<Json::Int64>(parameter.intMax);
        break;
    case ParameterReal:
        entry["value"] = parameter.realValue;
        entry["min"] = parameter.realMin;
        entry["max"] = parameter.realMax;
        break;
    case ParameterString:
        entry["value"] = parameter.stringValue;
        break;
    // A parameter of another type still gets an entry with name, description, type and writable,
    // but without a value.
    default:
        break;
    }
    entry["writable"] = writable;
    target[key] = std::move(entry);
}

void PageSetupGeneral::AddParameterList(const std::vector<ProcessParameter>& list, Json::Value& group,
                                        const std::string& key, const std::string& prefix, bool writable, bool whole)
{
    if (!whole && !(group.isObject() && group.isMember(key)))
        return;
    // The operator creates the member if it is missing, which can happen only with whole, since
    // the test above has returned otherwise.
    Json::Value& member = group[key];
    // An empty member asks for the complete list even if the group itself was sent with chosen
    // keys: {"inputs": {}} lists all inputs of the step.
    const bool all = whole || member.empty();
    if (all)
        member = Json::Value(Json::objectValue);
    else if (!member.isObject())
        return;
    for (size_t i = 0; i < list.size(); ++i)
    {
        const std::string position = prefix + std::to_string(i);
        const ProcessParameter& parameter = list[i];
        // A parameter can be asked for by name or by position. With the prefix "input", a request
        // for the third parameter by its name "Threshold" is answered under input2, with the name
        // inside the entry.
        const bool byName = !all && member.isMember(parameter.name);
        if (!all && !byName && !member.isMember(position))
            continue;
        // The name is removed because the answer goes under the position key. If two parameters
        // share a name, the first one uses up the member, and the second is answered only if its
        // position was sent too.
        if (byName && parameter.name != position)
            member.removeMember(parameter.name);
        AddParameterEntry(parameter, member, position, writable);
    }
}

// The patterns are anchored at both ends, so longer paths do not match. The handlers capture this,
// so the page has to live as long as its routes can be called.
void PageSetupGeneral::RegisterDictionaryRoutes()
{
    AddResource(
        "^/GetSetting$", "POST", [this](const std::string& content) { return GetSetting(content); }, WebHeaderJson);
    AddResource(
        "^/SetSetting$", "POST", [this](const std::string& content) { return SetSetting(content); }, WebHeaderJson);
    AddResource(
        "^/SetInput$", "POST", [this](const std::string& content) { return SetInput(content); }, WebHeaderJson);
}

std::string PageSetupGeneral::GetSetting(const std::string& content)
{
    const JsonWeb document(content, "/GetSetting");
    JsonValue reply = Json::Value(Json::objectValue);
    // An empty request is answered with the group names and empty objects, which tells a client
    // what it can ask for. The entries themselves come when a group is sent.
    if (document.empty())
        for (const char* group : GroupNames)
            reply[group] = Json::Value(Json::objectValue);
    if (!document.isObject())
        return reply.ToString();

    // The lock is held until the reply text has been built. The readers' calls to subsystems
    // through Peer are made while it is in force.
    Settings::HeldLock lock(*settings);
    Reader reader(*settings);
    // The request is copied into the reply under the given name and filled there. A group that is
    // neither empty nor an object is not filled, so it goes back to the client as it was sent.
    const auto start = [&](const char* name, const Json::Value& request, auto fill)
    {
        Json::Value& group = reply[name] = request;
        bool whole = false;
        if (StartGroup(group, whole))
            fill(group, whole);
    };
    using G = Json::Value;
    if (document.isMember("camera"))
        start("camera", document["camera"], [&](G& g, bool w) { reader.Camera(g, w); });
    if (document.isMember("data"))
        start("data", document["data"], [&](G& g, bool w) { reader.Data(g, w); });
    if (document.isMember("kvr"))
        start("kvr", document["kvr"], [&](G& g, bool w) { reader.Kvr(g, w); });
    if (document.isMember("io"))
        start("io", document["io"], [&](G& g, bool w) { reader.Io(g, w); });
    // Both spellings are accepted, "opcUa" is preferred if both are sent, and the answer uses
    // "opcUa" in either case.
    if (document.isMember("opcUa") || document.isMember("opcua"))
        start("opcUa", document.isMember("opcUa") ? document["opcUa"] : document["opcua"],
              [&](G& g, bool w) { Reader::OpcUa(g, w); });
    if (document.isMember("processing"))
    {
        const Json::Value& request = document["processing"];
        Json::Value& processing = reply["processing"] = request;
        // Without a step key the object is taken as the request for one step, chosen by
        // SelectedStep, and the entries go directly into "processing". With a step key the steps
        // are answered separately, and other members stay as sent.
        bool named = false;
        for (int n = 0; n < StepCount && request.isObject(); ++n)
            named = named || request.isMember(StepKey(n));
        bool whole = false;
        if (!named)
        {
            if (StartGroup(processing, whole))
                reader.Step(SelectedStep(*settings), processing, whole);
        }
        else
            for (int n = 0; n < StepCount; ++n)
                if (request.isMember(StepKey(n)))
                {
                    // The step is filled inside the reply's copy, while the loop tests the
                    // untouched request.
                    Json::Value& step = processing[StepKey(n)];
                    if (StartGroup(step, whole))
                        reader.Step(n, step, whole);
                }
    }
    return reply.ToString();
}

std::string PageSetupGeneral::SetSetting(const std::string& content)
{
    const JsonWeb document(content, "/SetSetting");
    JsonValue reply = Json::Value(Json::objectValue);
    // Unlike GetSetting, an empty document is an error here, since there is nothing to set.
    if (document.empty() || !document.isObject())
    {
        reply["message"] = ParseErrorText;
        return reply.ToString();
    }

    // writeLock keeps SetSetting and SetInput from running at the same time. Both take it before
    // the settings lock; taking the two in different orders could make them wait for each other
    // forever.
    MutexLock write(writeLock);
    Settings::HeldLock lock(*settings);
    Writer writer(*settings, *log);
    // The groups are handled in this order whatever their order in the request. Writer::Kvr relies
    // on it, as it changes the camera's frame rate after the camera group.
    for (const char* name : {"camera", "data", "kvr", "io", "opcUa", "processing"})
    {
        const char* sent = name;
        if (!document.isMember(sent) && std::string(name) == "opcUa")
            sent = "opcua";
        if (!document.isMember(sent))
            continue;
        // The copy is needed because the document is constant and the writer turns the group into
        // its answer.
        Json::Value group = document[sent];
        bool whole = false;
        if (!StartGroup(group, whole))
        {
            reply[name] = KeyErrorText(name, "The group is no object");
            continue;
        }
        const std::string key = name;
        // When Writer::Kvr returns true its condition is false, so the chain goes on, finds no
        // further match and reaches the reply below. A false takes the continue and leaves the
        // group out.
        if (key == "camera")
            writer.Camera(group);
        else if (key == "data")
            writer.Data(group);
        else if (key == "kvr" && !writer.Kvr(group))
            continue;
        else if (key == "io")
            writer.Io(group);
        else if (key == "opcUa")
            writer.OpcUa(group);
        else if (key == "processing")
            writer.Processing(group);
        reply[name] = group;
    }
    return reply.ToString();
}

std::string PageSetupGeneral::SetInput(const std::string& content)
{
    const JsonWeb document(content, "/SetInput");
    // The text is the JSON value null, so the client still receives a valid JSON reply.
    if (document.empty())
        return "null";
    // The reply starts as a copy of the request and is changed in place. Members other than step0
    // to step2 therefore come back as sent, without an error text.
    JsonValue reply = static_cast<const Json::Value&>(document);
    if (!reply.isObject())
        return reply.ToString();

    Processing& processing = Processing::Instance();
    MutexLock write(writeLock);
    Settings::HeldLock lock(*settings);
    for (int n = 0; n < StepCount; ++n)
    {
        const std::string key = StepKey(n);
        if (!reply.isMember(key))
            continue;
        settings->PeerCall([&] { processing.SnapshotParameters(n); });
        // Here the step object itself is the parameter list, without an "inputs" level: {"step1":
        // {"input0": ...}} addresses the first input of step 1. That is why the whole reply is
        // passed as the object and the step key as the member.
        ApplyList(
            *settings, reply, key, "input", [&] { return processing.GetList(n, Processing::SelectorInput); },
            [&](const std::vector<ProcessParameter>& values)
            { return processing.SetListValues(n, Processing::SelectorInput, values); });
        // The recording closes the bracket opened by SnapshotParameters for the same step, and it
        // runs even if ApplyList gave up after its last attempt.
        settings->PeerCall([&] { processing.RecordParameterChanges(n); });
    }
    return reply.ToString();
}
