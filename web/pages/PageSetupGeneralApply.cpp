// SetGeneralSettings: the settings tree of the general settings dialog applied in one pass.
//
// Every owner gets its change in a fixed order while the camera is stopped; what depends
// on the changed values reloads, grabbing resumes and the reply says which reloads worked.
// Only members present in the request are applied, each read on its own: a member that
// cannot be converted (a number too large for an integer, an array for a text) is named
// in the reply's "refused" list and the others apply. Names and folders from the request
// must stay inside their configured folders; the parts that change logins, the service,
// the address or the clock need the administrator right.
#include "web/pages/PageSetupGeneral.h"

#include "acquisition/Camera.h"
#include "acquisition/Dashcam.h"
#include "acquisition/Pelikor.h"
#include "acquisition/Rectifier.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "core/RootHelper.h"
#include "industrial/gigevision/GigEVisionServer.h"
#include "industrial/scada/ScadaServer.h"
#include "plugins/Communication.h"
#include "plugins/Processing.h"
#include "settings/JsonWeb.h"
#include "settings/SafeName.h"
#include "settings/Settings.h"
#include "web/pages/PageSetupIp.h"
#include "web/server/AdminRight.h"
#include "web/server/http/Request.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>

namespace
{
// Bounds the loops over the processing steps and matches the three-element stepMode and
// stepProcedures arrays of the class, so a fourth step needs all of them changed together.
constexpr int StepCount = 3;
constexpr const char* ServiceName = "quorix";
constexpr const char* CalibrationExtension = ".calib";
constexpr const char* AdminText = "Administrator rights required!";

using Path = std::initializer_list<const char*>;

// Joins the keys with dots to form the name shown in the refused list: {"camera", "hdr", "mode"}
// becomes "camera.hdr.mode". The dot goes in front of a key only once the text holds something, so
// there is no leading dot.
std::string PathText(Path path)
{
    std::string text;
    for (const char* key : path)
        text += (text.empty() ? "" : ".") + std::string(key);
    return text;
}

// The request tree read member by member: a missing or null member is absent; a member
// of the wrong kind is refused with its path named in the reply.
class Tree
{
  public:
    // Both arguments are kept as references, so the parsed request and the refused array must
    // outlive the Tree.
    Tree(const Json::Value& root, Json::Value& refused) : root(root), refused(refused) {}

    // Walks one key at a time and returns a pointer into the request, or nullptr. Each level is
    // tested with isObject first, because JsonCpp does not allow a member lookup on a number or
    // text. With {"camera": 5} the path camera.hdr.mode therefore counts as absent and is not
    // refused.
    const Json::Value* Find(Path path) const
    {
        const Json::Value* node = &root;
        for (const char* key : path)
        {
            if (!node->isObject() || !node->isMember(key))
                return nullptr;
            node = &(*node)[key];
        }
        // An explicit null is treated like a missing member, so a client can send null to leave a
        // setting alone.
        return node->isNull() ? nullptr : node;
    }
    bool Has(Path path) const { return Find(path) != nullptr; }

    // An empty result means either absent or refused; callers treat both as "keep the stored
    // value". Booleans become 1 or 0, fractions are cut towards zero (2.7 gives 2, -2.7 gives -2),
    // and a text such as "5" is refused.
    std::optional<int64_t> Int(Path path)
    {
        const Json::Value* node = Find(path);
        if (node == nullptr)
            return std::nullopt;
        if (node->isBool())
            return node->asBool() ? 1 : 0;
        if (node->isInt64())
            return node->asInt64();
        if (node->isDouble())
        {
            const double value = node->asDouble();
            // The limits lie just inside the 64-bit range of about 9.22e18, since converting a
            // double outside that range is undefined behaviour. A value such as 1e19 fails the
            // test and falls through to the refusal.
            if (std::isfinite(value) && value >= -9.2e18 && value <= 9.2e18)
                return static_cast<int64_t>(value);
        }
        Refuse(path, "not an integer");
        return std::nullopt;
    }
    // Numbers are accepted as well, with everything but zero meaning true, so 0.5 is true. The
    // text "true" is refused, not interpreted.
    std::optional<bool> Bool(Path path)
    {
        const Json::Value* node = Find(path);
        if (node == nullptr)
            return std::nullopt;
        if (node->isBool())
            return node->asBool();
        if (node->isNumeric() && std::isfinite(node->asDouble()))
            return node->asDouble() != 0;
        Refuse(path, "not a boolean");
        return std::nullopt;
    }
    // Only a real JSON text is taken. JsonCpp's asString would also turn a number into text, so
    // the kind is tested first and a 5 is refused.
    std::optional<std::string> Text(Path path)
    {
        const Json::Value* node = Find(path);
        if (node == nullptr)
            return std::nullopt;
        if (node->isString())
            return node->asString();
        Refuse(path, "not a text");
        return std::nullopt;
    }
    // Whether a member is present with another value than the stored one. A member of the
    // wrong kind counts as a change, so its reader refuses it later.
    bool Changes(Path path, bool current) const
    {
        const Json::Value* node = Find(path);
        // An absent member is no change, so a request without login data passes the administrator
        // check untouched. This method is const and records no refusal; the reader called later
        // for the same path does that, which avoids naming the member twice.
        if (node == nullptr)
            return false;
        if (node->isBool())
            return node->asBool() != current;
        if (node->isNumeric() && std::isfinite(node->asDouble()))
            return (node->asDouble() != 0) != current;
        return true;
    }
    bool Changes(Path path, const std::string& current) const
    {
        const Json::Value* node = Find(path);
        return node != nullptr && (!node->isString() || node->asString() != current);
    }
    // A password member changes the stored one unless it is "" (keep).
    bool ChangesPassword(Path path) const
    {
        const Json::Value* node = Find(path);
        return node != nullptr && (!node->isString() || !node->asString().empty());
    }
    // The path form serves members addressed from the root. The text form takes a ready-made key,
    // which the step loop needs for keys with an array position in them and the OPC UA part for a
    // key that stands for a group.
    void Refuse(Path path, const std::string& message) { Refuse(PathText(path), message); }
    void Refuse(const std::string& key, const std::string& message)
    {
        Json::Value entry(Json::objectValue);
        entry["key"] = key;
        entry["message"] = message;
        refused.append(entry);
    }

  private:
    const Json::Value& root;
    Json::Value& refused;
};

// The recording setters fed from the tree; values outside a setting's range are ignored.
class Setter
{
  public:
    // Refusals go to the list of the Tree given here. The step loop relies on this: it pairs a
    // second Setter with a Tree of its own, while both Setters write to the same change history.
    Setter(Settings& settings, Tree& tree) : history(settings.changeHistory), tree(tree) {}

    template <typename T> void Int(Property<T>& setting, Path path) { Int(setting, tree.Int(path)); }
    template <typename T> void Int(Property<T>& setting, std::optional<int64_t> value)
    {
        // The comparison is done in 64 bits before the value is narrowed to T. Narrowing first
        // would turn 4294967297 into 1 for a 32-bit setting and let it pass the range test. A
        // value outside the range leaves the setting as it was and adds nothing to the refused
        // list.
        if (!value || *value < static_cast<int64_t>(setting.Min()) || *value > static_cast<int64_t>(setting.Max()))
            return;
        history.Set(setting, static_cast<T>(*value));
    }
    void Bool(BoolSetting& setting, Path path) { Bool(setting, tree.Bool(path)); }
    void Bool(BoolSetting& setting, std::optional<bool> value)
    {
        if (value)
            history.SetBool(setting, *value);
    }
    void Text(StringSetting& setting, Path path)
    {
        // An empty text counts as present and is handed on, so it can clear a setting; an absent
        // or refused member leaves the setting alone.
        if (const std::optional<std::string> value = tree.Text(path))
            history.SetString(setting, *value);
    }
    // A name or folder that must stay inside its configured folder: refused (old value kept)
    // when it would not.
    void Name(StringSetting& setting, Path path, bool (*allowed)(const std::string&), const std::string& suffix = {})
    {
        const std::optional<std::string> value = tree.Text(path);
        if (!value)
            return;
        // The test sees the name as sent, and the suffix is added only afterwards: with ".calib"
        // as suffix, "plate" is checked as "plate" and stored as "plate.calib".
        if (!allowed(*value))
        {
            tree.Refuse(path, "not a name inside the configured folder");
            return;
        }
        history.SetString(setting, *value + suffix);
    }

  private:
    ChangeHistory& history;
    Tree& tree;
};

// Accepts "" besides plain names, so that a procedure or file choice can be cleared. A step whose
// name is empty is made inactive further down.
bool PlainOrEmpty(const std::string& name)
{
    return name.empty() || SafeName::IsPlainName(name);
}

// The folder counterpart, used for the virtual camera's image folder and the HALCON path. An empty
// folder is let through here without asking SafeName.
bool FolderOrEmpty(const std::string& folder)
{
    return folder.empty() || SafeName::IsRelativeFolder(folder);
}

// The install folder followed by one folder name, as the procedure folders are kept.
bool IsProcedureFolder(const std::string& path, const std::string& installFolder)
{
    // The size test comes first so that the install folder itself does not pass and the substr has
    // something to return. The rest must be a single plain name: with "/opt/app/" as install
    // folder, "/opt/app/step1" passes on "step1". The install folder is expected to end with its
    // separator, because names are appended to it directly.
    return path.size() > installFolder.size() && path.compare(0, installFolder.size(), installFolder) == 0 &&
           SafeName::IsPlainName(path.substr(installFolder.size()));
}
} // namespace

// Runs the numbered steps from top to bottom without an early return: a refused member or a failed
// reload is noted in the reply and the next step goes on. Later steps read settings written by
// earlier ones, so the order matters. The new values reach the settings files here only when the
// request sets "save".
std::string PageSetupGeneral::SetGeneralSettings(const Http::Request& request)
{
    const JsonWeb document(request.content, "/SetGeneralSettings");
    // A document that is not an object is replaced by a null root, for which Find returns nullptr
    // on every path used here. The steps still run, so the camera is stopped and the reloads take
    // place with the stored values.
    const Json::Value& root = document.isObject() ? static_cast<const Json::Value&>(document) : Json::Value::null;
    JsonValue reply(Json::objectValue);
    Json::Value refused(Json::arrayValue);
    Tree tree(root, refused);
    // Determined once, before the locks are taken, and consulted by the login, OPC UA, service and
    // address steps.
    const bool admin = HasAdministratorRight(request);

    Camera& camera = Camera::Instance();
    Processing& processing = Processing::Instance();
    Communication& communication = Communication::Instance();
    Pelikor& pelikor = Pelikor::Instance();
    Dashcam& dashcam = Dashcam::Instance();

    // Held until the function returns. The settings lock is let go during each peer call, so this
    // lock is what keeps a second request from applying its tree in those gaps.
    MutexLock write(writeLock);
    Settings::HeldLock lock(*settings);
    Settings& s = *settings;
    SettingsCamera& c = s.camera;
    Setter set(s, tree);
    // Passes on whatever the call returns, such as the bool of SetScanMode. The settings lock is
    // not held inside the call, which is why steps copy the values they need into locals
    // beforehand, for example lines, raw and debugServer.
    const auto peer = [&](auto&& call) -> decltype(auto) { return s.PeerCall(call); };

    // 1. Read in advance.
    const std::optional<int64_t> sensorType = tree.Int({"camera", "sensor", "type"});
    const bool save = tree.Bool({"save"}).value_or(false);
    const std::optional<bool> serviceAvailable = tree.Bool({"data", "service", "available"});
    const std::optional<bool> serviceWanted = tree.Bool({"data", "service", "enabled"});
    // This value and the image folder are only read here. Step 14 compares them with the stored
    // settings to decide whether the camera has to be initialised again.
    const std::optional<bool> deBayer = tree.Bool({"camera", "sensor", "deBayer"});
    std::optional<std::string> sensorDir = tree.Text({"camera", "sensor", "dir"});
    if (sensorDir && !FolderOrEmpty(*sensorDir))
    {
        tree.Refuse({"camera", "sensor", "dir"}, "not a folder inside the image folder");
        // Dropping the refused folder makes step 14 fall back to the stored one through value_or.
        sensorDir.reset();
    }
    // Step 11 overwrites the grabber type in place, so the old value must be kept here for step 14
    // to notice the difference.
    const int grabberTypeBefore = static_cast<int>(c.grabberType.Value());

    // 2. Stop the camera for the whole request.
    const bool wasGrabbing = camera.IsGrabbing();
    // wasGrabbing has to be read before this call, because it decides at the end whether grabbing
    // resumes and is also passed on to the address change.
    peer([&] { camera.Stop(); });

    // 3. Main settings.
    set.Int(s.language, {"data", "languageId"});
    set.Int(s.videoFormat, {"data", "video", "format"});
    set.Int(s.webServicePort, {"data", "webServicePort"});
    set.Bool(s.watermark, {"data", "watermark"});
    set.Bool(s.unmodifiedImages, {"data", "unmodifiedImages"});
    set.Bool(s.allowExit, {"data", "allowExit", "enabled"});
    set.Bool(s.allowStartOfJupyterLab, {"data", "allowStartOfJupyterLab"});
    // This member is a word and not a boolean: "glossy" gives true, another text gives false, and
    // an absent member keeps the setting.
    if (const std::optional<std::string> glossy = tree.Text({"data", "glossy"}))
        s.changeHistory.SetBool(s.glossy, *glossy == "glossy");
    set.Bool(s.saveAtExit, {"data", "saveAtExit"});
    set.Text(s.systemName, {"data", "systemName"});
    // The factor is read straight from the node because Tree::Int would cut 1.25 down to 1.
    // Infinite values and NaN are refused before the conversion to float.
    if (tree.Has({"data", "scaleFactor"}))
    {
        const Json::Value* factor = tree.Find({"data", "scaleFactor"});
        if (factor->isNumeric() && std::isfinite(factor->asDouble()))
            s.scaleFactor.SetUnchecked(static_cast<float>(factor->asDouble()));
        else
            tree.Refuse({"data", "scaleFactor"}, "not a number");
    }
    // The two navigation flags are assigned directly and do not pass through the change history,
    // unlike the settings around them.
    if (const std::optional<bool> mini = tree.Bool({"data", "navigation", "mini"}))
        s.navigationMini.value = *mini;
    if (const std::optional<bool> right = tree.Bool({"data", "navigation", "right"}))
        s.navigationRight.value = *right;
    set.Int(s.appStart, {"data", "startMode"});

    // 4. Customisation.
    if (s.customize.available)
    {
        // Load or Reset runs whenever the member is present, even if its value equals the stored
        // one; a request without it leaves the theme alone.
        if (const std::optional<bool> custom = tree.Bool({"data", "customized", "enabled"}))
        {
            s.changeHistory.SetBool(s.useCustomTheme, *custom);
            if (*custom)
                s.customize.Load();
            else
                s.customize.Reset();
        }
    }

    // 5. Login. Sent back as stored, it is no change and needs no right.
    if (tree.Changes({"data", "auth", "isEnabled"}, s.authentication.value) ||
        tree.Changes({"data", "auth", "username"}, s.username.value) ||
        tree.ChangesPassword({"data", "auth", "password"}))
    {
        // Without the right the login is refused as a whole under "data.auth", so neither the
        // switch nor the name nor the password is applied on its own.
        if (!admin)
            tree.Refuse({"data", "auth"}, AdminText);
        else
        {
            set.Bool(s.authentication, {"data", "auth", "isEnabled"});
            if (const std::optional<std::string> user = tree.Text({"data", "auth", "username"}))
                s.changeHistory.SetSecret(s.username, *user);
            const std::optional<std::string> password = tree.Text({"data", "auth", "password"});
            // An empty password means "keep the stored one" and skips SetPassword. If storing
            // fails, the switch and user name set just before stay changed and only the password
            // is refused.
            if (password && !password->empty() && !s.SetPassword(Settings::PasswordKind::Web, *password))
                tree.Refuse({"data", "auth", "password"}, "the password could not be stored");
            // Called after all three login values are set, so the web server is set up from the
            // complete new login and not from a mixture.
            peer([&] { webServer->SetupAuthentication(); });
        }
    }

    // 6. Scan mode. A switch of the mode starts from the whole sensor width.
    const auto switchAoi = [&](int message, int bottom)
    {
        log->Add(LogType::Message, MessageTable::Get(message));
        s.changeHistory.Set(c.aoiLeft, 0);
        s.changeHistory.Set(c.aoiTop, 0);
        s.changeHistory.Set(c.aoiRight, camera.GetSensorWidth());
        s.changeHistory.Set(c.aoiBottom, bottom);
    };
    // Set ahead of the mode switch, since the line count handed to SetScanMode below is read from
    // this setting.
    set.Int(c.lineScanImageHeight, {"camera", "imageHeight"});
    // Sensor type 1 is the virtual camera, and a request selecting it skips the switch. An absent
    // type reads as -1 and so does not block it.
    if (camera.IsLineCapable() && sensorType.value_or(-1) != 1 && tree.Has({"camera", "scanType"}))
    {
        const std::optional<std::string> scanType = tree.Text({"camera", "scanType"});
        // Only the exact text "line" selects line scan; another text selects area scan.
        const bool line = scanType && *scanType == "line";
        const int lines = c.lineScanImageHeight.Value();
        if (!line)
        {
            // Remembered because the flag is overwritten below. The area of interest is reset and
            // aligned only on a real change from line to area, so sending "area" again keeps the
            // user's cut-out.
            const bool wasLine = c.lineScanActivated.value;
            if (wasLine)
                switchAoi(MsgAreaMode, camera.GetSensorHeight());
            // What gets stored is the answer of SetScanMode and not the requested mode, so the
            // setting follows what the camera reported.
            s.changeHistory.SetBool(c.lineScanActivated, peer([&] { return camera.SetScanMode(false, lines); }));
            if (wasLine)
                peer([&] { camera.AlignAoi(); });
        }
        else
        {
            // The area is reset only when line scan was off before. The bottom is a row index
            // counted from 0, so a line height of 4 gives 3.
            if (!c.lineScanActivated.value)
                switchAoi(MsgLineScanMode, c.lineScanLineHeight.Value() - 1);
            s.changeHistory.SetBool(c.lineScanActivated, peer([&] { return camera.SetScanMode(true, lines); }));
            // These four members take effect in line mode only; with area scan they are left
            // unread.
            set.Int(c.triggerDivider, {"camera", "triggerDivider", "value"});
            set.Int(c.frameTriggerMode, {"camera", "frameTriggerMode", "value"});
            set.Int(c.frameTriggerDelay, {"camera", "frameTriggerDelay", "value"});
            set.Int(c.lineScanLineHeight, {"camera", "lineHeight", "value"});
        }
    }
    else if (!camera.IsLineCapable())
        s.changeHistory.SetBool(c.lineScanActivated, false);

    // 7. Camera values.
    if (const std::optional<int64_t> grabMode = tree.Int({"camera", "grabMode"}))
        s.changeHistory.SetBool(c.processAll, *grabMode == 0);
    set.Bool(c.useRingBuffer, {"camera", "useRingBuffer"});
    set.Bool(c.timeStampDate, {"camera", "timeStampDate", "value"});
    set.Int(c.strobeMode, {"camera", "strobeMode", "value"});
    set.Int(c.strobeOutput, {"camera", "strobeOutput", "value"});
    set.Int(c.frameRate, {"camera", "frameRate", "value"});
    set.Int(c.lineRate, {"camera", "lineRate", "value"});
    set.Int(c.compressionMapping, {"camera", "compressionMapping", "value"});
    // The hardware kind decides which members count: one kind takes the two counters and the time
    // stamp, the other the trigger line. On other hardware these members are ignored without a
    // refusal.
    const HardwareKind kind = pelikor.GetHardwareKind();
    if (kind == HardwareKindOstrelK4)
    {
        set.Bool(c.imageCounter, {"camera", "imageCounter", "value"});
        set.Bool(c.triggerCounter, {"camera", "triggerCounter", "value"});
        set.Bool(c.timeStamp, {"camera", "timeStamp", "value"});
    }
    else if (kind == HardwareKindBrevantR9)
        set.Int(c.triggerLine, {"camera", "triggerLine", "value"});

    // 8. Values of controls the dialog showed enabled.
    const auto enabled = [&](const char* key) { return tree.Bool({"camera", key, "enabled"}).value_or(false); };
    // A missing "enabled" reads as false, so {"mirror": {"value": 1}} changes nothing and is not
    // refused. The value is applied only if the control's own flag is true.
    if (enabled("lineCounter"))
        set.Bool(c.lineCounter, {"camera", "lineCounter", "value"});
    if (enabled("lineDelay"))
        set.Int(c.lineDelay, {"camera", "lineDelay", "value"});
    if (enabled("lineDelayGpixel"))
        set.Int(c.lineDelayGpixel, {"camera", "lineDelayGpixel", "value"});
    if (enabled("mirror"))
        set.Int(c.mirror, {"camera", "mirror", "value"});
    if (enabled("testPattern"))
        set.Int(c.testPattern, {"camera", "testPattern", "value"});
    if (enabled("analogGain"))
        set.Int(c.analogGain, {"camera", "analogGain", "value"});
    if (enabled("cdsGain"))
        set.Bool(c.cdsGain, {"camera", "cdsGain", "value"});
    if (enabled("zeroImpulse"))
        set.Bool(c.zeroImpulse, {"camera", "zeroImpulse", "value"});
    if (enabled("useRaw"))
    {
        set.Bool(c.useRAW, {"camera", "useRaw", "value"});
        // Taken from the setting after the write, so a request without a usable value passes on
        // the stored mode. The copy is needed because the lambda runs without the settings lock.
        const bool raw = c.useRAW.value;
        peer([&] { camera.SetMonochrome(raw); });
    }

    // 9. Debounce, LED current, illumination.
    const std::optional<int64_t> low = tree.Int({"camera", "debounceTime", "low"});
    const std::optional<int64_t> high = tree.Int({"camera", "debounceTime", "high"});
    // Both times must be present, as they are passed on in one call. The upper limit protects the
    // conversion to unsigned, where 4294967296 would become 0. A pair outside the limits is
    // ignored without a refusal.
    if (low && high && *low >= 0 && *high >= 0 && *low <= UINT32_MAX && *high <= UINT32_MAX)
        peer([&] { pelikor.SetDebounceTime(static_cast<unsigned>(*low), static_cast<unsigned>(*high)); });
    set.Int(c.ledCurrent, {"camera", "ledCurrent"});
    // Only the kind is checked here; the array goes to SetIllumination as a whole.
    if (const Json::Value* illumination = tree.Find({"camera", "illumination"}))
    {
        if (illumination->isArray())
            c.SetIllumination(*illumination);
        else
            tree.Refuse({"camera", "illumination"}, "not an array");
    }

    // 10. Rectification.
    set.Bool(c.rectificationUse, {"camera", "rectification", "use"});
    set.Bool(c.rectificationUseRoi, {"camera", "rectification", "useRoi"});
    set.Int(c.rectificationInterpolation, tree.Int({"camera", "rectification", "interpolation"}));
    set.Int(c.rectificationBorder, {"camera", "rectification", "border"});
    set.Int(c.rectificationDistanceToPlate, {"camera", "rectification", "distance", "value"});
    // An empty name is no calibration file at all.
    if (const std::optional<std::string> file = tree.Text({"camera", "rectification", "file"}); file && file->empty())
        s.changeHistory.SetString(c.rectificationFile, "");
    else
        set.Name(c.rectificationFile, {"camera", "rectification", "file"}, &SafeName::IsPlainName,
                 CalibrationExtension);
    set.Int(c.rectificationType, {"camera", "rectification", "type"});

    // 11. Sensor.
    if (sensorType)
    {
        // Types below 2 use the sensor grabber, with 1 being the virtual camera; from 2 on the
        // images come from a GigE Vision camera. In that case the program's own GigE Vision server
        // is switched off whatever the request says.
        set.Int(c.grabberType, *sensorType < 2 ? SettingsCamera::Sensor : SettingsCamera::GigEVision);
        if (*sensorType < 2)
            set.Bool(c.gigEVisionServer, {"camera", "sensor", "gige", "server"});
        else
            s.changeHistory.SetBool(c.gigEVisionServer, false);
    }
    set.Bool(c.grabAsColor, {"camera", "sensor", "grabAsColor", "value"});
    set.Bool(c.useColorFormat, {"camera", "sensor", "colorFormat", "value"});
    set.Text(c.gigEIPAddress, {"camera", "sensor", "gige", "address"});
    set.Bool(c.gigEAllowStartStop, {"camera", "sensor", "gige", "allowStartStop"});

    // 12. Rectification reload.
    const bool rectificationOn = c.rectificationUse.value;
    const bool openCv = c.rectificationType.Value() == SettingsCamera::OpenCV;
    // Runs after step 10 so that file, type and switch are the new ones. The reply says true when
    // rectification is off and gives the result of Load when it is on with OpenCV. For another
    // type that is switched on, rectificationValid is left out.
    if (!rectificationOn)
    {
        if (openCv)
            peer([] { Rectifier::Instance().ClearReady(); });
        reply["rectificationValid"] = true;
    }
    else if (openCv)
        reply["rectificationValid"] = peer([] { return Rectifier::Instance().Load(); });

    // 13. HDR.
    set.Int(c.hdrMode, {"camera", "hdr", "mode"});
    set.Int(c.hdrCompression, {"camera", "hdr", "compression", "value"});
    std::optional<int64_t> vrsta = tree.Int({"camera", "hdr", "vrsta", "value"});
    const std::optional<int64_t> vrstb = tree.Int({"camera", "hdr", "vrstb", "value"});
    // The first value has to stay above the second. If 30 and 40 are sent, the first becomes 41.
    // The setter still checks the raised value against the range and keeps the old one if it does
    // not fit. The pair is compared only when both members are sent.
    if (vrsta && vrstb && *vrsta <= *vrstb)
        *vrsta = *vrstb + 1;
    set.Int(c.hdrVrsta, vrsta);
    set.Int(c.hdrVrstb, vrstb);

    // 14. Camera re-initialisation.
    const bool wantVirtual = sensorType ? *sensorType == 1 : c.isVirtual.value;
    const bool wantDeBayer = deBayer.value_or(c.useDeBayer.value);
    const std::string wantDir = sensorDir.value_or(c.virtualSensorPath.value);
    // Re-initialisation is limited to a real difference in one of four values. Absent members were
    // replaced by the stored ones above, so they cannot trigger it.
    if (wantVirtual != c.isVirtual.value || wantDeBayer != c.useDeBayer.value || wantDir != c.virtualSensorPath.value ||
        static_cast<int>(c.grabberType.Value()) != grabberTypeBefore)
    {
        s.changeHistory.SetBool(c.isVirtual, wantVirtual);
        s.changeHistory.SetBool(c.useDeBayer, wantDeBayer);
        s.changeHistory.SetString(c.virtualSensorPath, wantDir);
        // The three settings are written first because Reinitialize takes no arguments and the
        // camera has to find the new values in place.
        reply["cameraValid"] = peer([&] { return camera.Reinitialize(); });
    }
    else
        reply["cameraValid"] = true;

    // 15. Recorder.
    SettingsKvr& k = s.kvr;
    set.Bool(k.enabled, {"kvr", "enabled"});
    set.Bool(k.overlay, {"kvr", "useOverlay"});
    set.Bool(k.unprocessedImages, {"kvr", "unprocessedImages"});
    set.Int(k.bitrate, {"kvr", "bitrate", "value"});
    set.Int(k.gopSize, {"kvr", "gop", "value"});
    // The start may be sent as a negative offset before the event, while the setting holds its
    // size: -10 and 10 both store 10.
    if (const std::optional<int64_t> start = tree.Int({"kvr", "videoTimeRatio", "start"}))
        set.Int(k.videoHistoryTime, *start < 0 ? -*start : *start);
    set.Int(k.videoFutureTime, {"kvr", "videoTimeRatio", "stop"});
    // The dialog sends a number here, and the setting keeps only whether it is zero.
    if (const std::optional<int64_t> limit = tree.Int({"kvr", "limitFpsInVideo", "value"}))
        s.changeHistory.SetBool(k.limitFpsInVideo, *limit != 0);
    set.Int(k.codec, {"kvr", "selectedCodec"});
    // The range is tested by hand because SetUnchecked goes around the Setter, which would
    // otherwise do it.
    if (const std::optional<int64_t> count = tree.Int({"kvr", "videoCount", "value"}))
        if (*count >= k.videoCount.Min() && *count <= k.videoCount.Max())
            k.videoCount.SetUnchecked(static_cast<int>(*count));
    set.Int(k.fps, {"kvr", "fps", "value"});
    // With the recorder on, the camera follows the recorder's rate, overriding the one from step
    // 7: a camera frameRate of 50 with a kvr fps of 25 ends at 25. This happens only if the
    // request has a "kvr" part; without an fps in it the stored rate is used.
    if (k.enabled.value && tree.Has({"kvr"}))
        set.Int(c.frameRate, k.fps.Value());
    if (tree.Has({"kvr", "event"}))
    {
        set.Bool(k.eventExternal, {"kvr", "event", "external"});
        if (const std::optional<int64_t> mode = tree.Int({"kvr", "event", "mode"}))
            s.changeHistory.SetBool(k.eventMode, *mode != 0);
        set.Bool(k.eventAuto, {"kvr", "event", "auto"});
        set.Int(k.eventTimeout, {"kvr", "event", "timeout", "value"});
        set.Int(k.eventPin, {"kvr", "event", "pin", "value"});
        set.Int(k.eventBias, {"kvr", "event", "bias", "value"});
        set.Int(k.eventMinChanges, {"kvr", "event", "minChanges", "value"});
    }

    // 16. I/O.
    SettingsIo& io = s.io;
    // At this point the flag is only the wish. Step 23 uses it to decide whether the plug-in is
    // loaded and then replaces it with the outcome.
    if (const std::optional<bool> use = tree.Bool({"io", "useCommunication"}))
        io.useCommunication.value = *use;
    set.Bool(io.signalMissedImage, {"io", "signalMissed"});
    set.Bool(io.signalReady, {"io", "signalReady"});
    set.Int(io.outputMissedImage, {"io", "outputMissed"});
    set.Int(io.outputReady, {"io", "outputReady"});
    s.changeHistory.SetBool(io.enabled, io.useCommunication.value);
    set.Int(io.mode, {"io", "mode"});
    set.Name(io.procedureName, {"io", "procedureName"}, &PlainOrEmpty);
    set.Bool(io.clearBeforeProcessing, {"io", "clearBeforeProcessing"});
    set.Bool(io.rtccUse, {"io", "rtcc", "use"});
    if (const std::optional<std::string> rtcc = tree.Text({"io", "rtcc", "file"}))
    {
        if (PlainOrEmpty(*rtcc))
        {
            // Called before the new name is stored, while the settings still hold the previous
            // one. The reload itself follows in step 24.
            peer([&] { communication.CheckRtccFileChanged(*rtcc); });
            s.changeHistory.SetString(io.rtccFile, *rtcc);
        }
        else
            tree.Refuse({"io", "rtcc", "file"}, "not a name inside the configured folder");
    }

    // 17. HALCON block.
    set.Bool(s.halconUseDebugServer, {"processing", "halcon", "useDebugServer"});
    set.Bool(s.halconImageByReference, {"processing", "halcon", "useReference"});
    set.Bool(s.halconUsePassword, {"processing", "halcon", "usePassword"});
    const std::optional<std::string> halconPassword = tree.Text({"processing", "halcon", "password"});
    // An empty password keeps the stored one, as with the web login.
    if (halconPassword && !halconPassword->empty())
        s.changeHistory.SetSecret(s.halconPassword, *halconPassword);
    if (const std::optional<std::string> halconPath = tree.Text({"processing", "halcon", "path"}))
    {
        if (!FolderOrEmpty(*halconPath))
            tree.Refuse({"processing", "halcon", "path"}, "not a folder inside the procedure folder");
        else if (*halconPath != s.halconPath.value)
        {
            s.changeHistory.SetString(s.halconPath, *halconPath);
            // Reached only when the folder differs from the stored one. The modes tested are the
            // stored ones, since the request's modes are not applied until step 19. The rebuild
            // takes the list lock, so it runs as a peer call with the settings lock released.
            for (int n = 0; n < StepCount; ++n)
                if (s.processing[n].mode.Value() == SettingsBase::Halcon)
                    peer([&] { RebuildStepProcedures(n, SettingsBase::Halcon); });
        }
    }

    // 18. Overlay.
    const auto overlayBool = [&](BoolSetting& setting, const char* key) {
        set.Bool(setting, {"processing", "overlay", key});
    };
    // The parameter is generic, so one helper serves settings of different value types.
    const auto overlayInt = [&](auto& setting, const char* key) { set.Int(setting, {"processing", "overlay", key}); };
    overlayBool(s.overlayResults, "results");
    overlayBool(s.overlayPaintRegion, "paintRegion");
    overlayBool(s.overlayFill, "fill");
    overlayBool(s.overlayUseShadow, "shadow");
    overlayBool(s.overlayAntialias, "antialias");
    overlayBool(s.overlayIndex, "index");
    overlayBool(s.overlayTime, "time");
    overlayBool(s.overlayHistogram, "histogram");
    overlayInt(s.overlayHistogramSize, "histoSize");
    overlayInt(s.overlayHistogramPosition, "histoPos");
    overlayInt(s.overlayHistogramStyle, "lineStyle");
    overlayInt(s.overlayLineWidth, "width");
    // Height and thickness carry their number one level deeper, under "value", so the short helper
    // with its fixed path does not fit them.
    set.Int(s.overlayTextHeight, {"processing", "overlay", "height", "value"});
    set.Int(s.overlayThickness, {"processing", "overlay", "thickness", "value"});
    overlayInt(s.overlayRed, "red");
    overlayInt(s.overlayGreen, "green");
    overlayInt(s.overlayBlue, "blue");
    overlayInt(s.overlayTextRed, "textRed");
    overlayInt(s.overlayTextGreen, "textGreen");
    overlayInt(s.overlayTextBlue, "textBlue");
    overlayInt(s.overlayColorMode, "colorMode");
    overlayInt(s.overlayFont, "fontFace");

    // 19. Processing steps.
    bool procedureValid = true;
    // One text for all steps: a later step's error replaces an earlier one, while procedureValid
    // stays false once a step has failed.
    std::string stepError;
    const Json::Value* steps = tree.Find({"processing", "procedure"});
    if (steps != nullptr && !steps->isArray())
        tree.Refuse({"processing", "procedure"}, "not an array");
    // The position in the array is the step number. Elements beyond the third are ignored, a
    // shorter array leaves the remaining steps untouched, and an element that is not an object
    // skips its step.
    for (int n = 0; steps != nullptr && steps->isArray() && n < StepCount && n < static_cast<int>(steps->size()); ++n)
    {
        const Json::Value& element = (*steps)[n];
        if (!element.isObject())
            continue;
        const std::string key = "processing.procedure." + std::to_string(n);
        // Paths in the step's tree start at the element, so its refusals are collected apart and
        // given their full key below.
        Json::Value stepRefused(Json::arrayValue);
        Tree stepTree(element, stepRefused);
        Setter stepSet(s, stepTree);
        SettingsProcessing& step = s.processing[n];
        stepSet.Int(step.mode, {"mode"});
        stepSet.Name(step.procedureName, {"name"}, &PlainOrEmpty);
        const std::string installFolder = s.installFolder;
        if (const std::optional<std::string> path = stepTree.Text({"path"}))
        {
            // Three forms are accepted: the stored path unchanged, a full path directly below the
            // install folder, and a bare name that gets the install folder put in front. The first
            // lets a request send back what it was given.
            if (*path == step.procedurePath.value || IsProcedureFolder(*path, installFolder))
                s.changeHistory.SetString(step.procedurePath, *path);
            else if (SafeName::IsPlainName(*path))
                s.changeHistory.SetString(step.procedurePath, installFolder + *path);
            else
                stepTree.Refuse({"path"}, "not a folder inside the install folder");
        }
        // Puts the step's position before the key, so a refused "mode" in the second element is
        // reported as "processing.procedure.1.mode".
        for (const Json::Value& entry : stepRefused)
            tree.Refuse(key + "." + entry["key"].asString(), entry["message"].asString());
        const std::string name = step.procedureName.value;
        // A step without a procedure name is inactive whatever the request says. With a name, a
        // missing "active" keeps the present state.
        const bool active = !name.empty() && stepTree.Bool({"active"}).value_or(step.active);
        if (active != step.active)
        {
            // The active flag is a plain bool without a Setter, so its change record is put
            // together by hand. Steps are counted from 0 in the name, as in "step0.active".
            ChangeRecord record;
            record.time = std::chrono::system_clock::now();
            record.name = "step" + std::to_string(n) + ".active";
            record.oldValue = step.active ? "true" : "false";
            record.newValue = active ? "true" : "false";
            record.group = SettingGroup::Processing;
            step.active = active;
            s.changeHistory.Add(record);
        }
        const JsonValue stepObject = element;
        // Called for inactive steps too. A failed load makes procedureValid false, switches the
        // step off and turns the HALCON debug server off.
        const bool loaded = peer([&] { return processing.SetProcedure(n, name, false); });
        if (loaded && active)
        {
            const bool ok = peer(
                [&]
                {
                    // The snapshot must come before the parameters are set and the recording
                    // after, as the two enclose the change. InitStep runs in between, once both
                    // parameter lists hold the new values, and the error text is fetched right
                    // after it.
                    processing.SnapshotParameters(n);
                    step.SetInitParameters(stepObject);
                    step.SetInputParameters(stepObject);
                    const bool initialised = processing.InitStep(n);
                    const std::string error = processing.GetLastError(n);
                    if (!error.empty())
                        stepError = error;
                    processing.RecordParameterChanges(n);
                    return initialised;
                });
            procedureValid = procedureValid && ok;
        }
        else if (!loaded)
        {
            s.changeHistory.SetBool(s.halconUseDebugServer, false);
            procedureValid = false;
            step.active = false;
        }
    }
    if (!stepError.empty())
        reply["initError"] = "Processing:Init(): " + stepError;
    reply["procedureValid"] = procedureValid;

    // 20. The step whose web interface is shown.
    set.Int(s.activeWebInterface, {"processing", "currentWebPage"});

    // 21. OPC UA.
    SettingsOpcUa& opc = s.opcUa;
    set.Bool(opc.enabled, {"opcUa", "isEnabled"});
    if (tree.Changes({"opcUa", "useAuthentication"}, opc.useAuthentication.value) ||
        tree.Changes({"opcUa", "username"}, opc.username.value) || tree.ChangesPassword({"opcUa", "password"}))
    {
        // The login is refused as one unit. "opcUa.login" names the group and is not a member of
        // the request; the enabled switch above is applied without the right.
        if (!admin)
            tree.Refuse("opcUa.login", AdminText);
        else
        {
            set.Bool(opc.useAuthentication, {"opcUa", "useAuthentication"});
            if (const std::optional<std::string> user = tree.Text({"opcUa", "username"}))
                s.changeHistory.SetSecret(opc.username, *user);
            const std::optional<std::string> password = tree.Text({"opcUa", "password"});
            if (password && !password->empty())
                s.changeHistory.SetSecret(opc.password, *password);
        }
    }

    // 22. Start page.
    if (const std::optional<int64_t> page = tree.Int({"data", "defaultPage"}))
    {
        // Falls back to the main page when the wanted one could not be shown: the procedure page
        // needs a web interface of the active step, the event video page an enabled recorder. It
        // comes after steps 15, 19 and 20 because they settle these facts.
        int64_t wanted = *page;
        const int web = s.activeWebInterface.Value();
        if ((wanted == Settings::PageProcedure && !processing.HasWebInterface(web)) ||
            (wanted == Settings::PageEventVideo && !k.enabled.value))
            wanted = Settings::PageMain;
        set.Int(s.defaultPage, wanted);
    }

    // 23. Communication plug-in.
    if (io.useCommunication.value)
    {
        const std::string name = io.procedureName.value;
        // Without an "io" part an empty object stands in, and the plug-in is still loaded and
        // initialised as long as communication is switched on.
        const JsonValue ioObject = tree.Has({"io"}) ? JsonValue(*tree.Find({"io"})) : JsonValue(Json::objectValue);
        bool initialised = false;
        std::string error;
        const bool loaded = peer([&] { return communication.SetProcedure(name); });
        if (loaded)
        {
            peer(
                [&]
                {
                    // Same order as for the steps: snapshot, then the three parameter lists, then
                    // Init, then the error text. The changes are recorded afterwards, also when
                    // Init failed.
                    communication.SnapshotParameters();
                    io.SetInitParameters(ioObject);
                    io.SetPreParameters(ioObject);
                    io.SetPostParameters(ioObject);
                    initialised = communication.Init();
                    error = communication.GetLastError();
                });
            // The flag now takes the result of Init, so a plug-in that could not start leaves
            // communication switched off.
            s.changeHistory.SetBool(io.useCommunication, initialised);
            // The reply has room for one error text, and an error from a processing step takes
            // precedence.
            if (stepError.empty() && !error.empty())
                reply["initError"] = "Communication:Init(): " + error;
            peer([&] { communication.RecordParameterChanges(); });
        }
        else
            s.changeHistory.SetBool(io.useCommunication, false);
    }
    // Reports the state reached, which can be false although the request asked for true.
    reply["useCommunication"] = io.useCommunication.value;

    // 24.-27. Reloads that follow the new values, and the SCADA side's report.
    const bool debugServer = s.halconUseDebugServer.value;
    const bool recording = k.enabled.value;
    // The reloads share one peer call, so the settings lock is let go just once; the two flags are
    // copied first because they cannot be read under the lock inside it. The variable report goes
    // last, after the other reloads.
    peer(
        [&]
        {
            communication.ReloadRtcc();
            processing.SetHalconDebugServer(debugServer);
            GigEVisionServer::Instance().StartIfEnabled();
            if (recording)
                camera.AlignAoi();
            dashcam.Restart();
            ScadaServer::Instance().SendVariableReport();
        });

    // 28. The program's own service.
    if (serviceAvailable.value_or(false) && serviceWanted && *serviceWanted != serviceEnabled.load())
    {
        // Reached only when the wanted state differs from the one last seen by GetGeneralSettings,
        // so a dialog that sends the service back unchanged needs no administrator right.
        if (!admin)
            tree.Refuse({"data", "service", "enabled"}, AdminText);
        else
            peer([&] { RootHelper::Instance().EnableService(ServiceName, *serviceWanted); });
    }

    // 29. A pending address and NTP change.
    if (admin)
        peer([&] { PageSetupIp::HandleIPandNTP(reply, wasGrabbing); });
    else
        reply["ip"]["changed"] = false;

    // 30. Save on request.
    if (save)
    {
        // Saving comes after the other steps, so the files hold what was reached, for example a
        // communication switched off by a failed Init. The file name is in the reply only if a
        // save was asked for.
        s.SaveAll();
        reply["filename"] = s.GetMainFilePath();
    }

    // 31. Grabbing resumes.
    if (wasGrabbing)
        peer([&] { camera.Start(); });
    // The member appears only when something was refused. Numbers outside a setting's range are
    // dropped without an entry, so its absence does not prove that each value sent was taken.
    if (!refused.empty())
        reply[RefusedMember] = refused;
    return reply.ToString();
}
