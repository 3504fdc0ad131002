/*
 * Binds the camera file's keys to the section's members and applies such a file to the running
 * camera. One table, built by Bindings, drives both writing in ToJson and the staged reading in
 * FromJson. The stages matter: values that shape the camera are read first, then the camera is
 * created or reinitialised, and exposure, gains and black level follow once the sensor's limits
 * are known. SetAoi changes the image area outside a file load and records the result in the
 * change history. GetInfo describes either the current members or a stored file, without applying
 * that file.
 */
#include "settings/SettingsCamera.h"

#include "core/Log.h"
#include "core/MessageTable.h"
#include "settings/SafeName.h"
#include "settings/SectionJson.h"
#include "settings/Settings.h"
#include "settings/SettingsPeers.h"

namespace
{
// SetIllumination receives no source name from its caller, so its messages use this one.
constexpr const char* IlluminationSource = "illumination";
} // namespace

SettingsCamera::SettingsCamera(Settings* owner) : SettingsBase(".camset", owner) {}

SettingBindings SettingsCamera::Bindings()
{
    // In reading order: step 0 before the image folder, step 1 after it, step 2 after a
    // reinitialisation of the camera (checked against the new sensor's limits). By hand:
    // the folder of the virtual camera, the calibration file and the illumination list.
    using B = SettingBinding;
    // The step decides at which point of FromJson a key is read. ExposureTime moved from step 2 to
    // step 1, for example, would be checked against the limits in force before the
    // reinitialisation. Keys inside a nested object need In with that object's name, matching the
    // name FromJson passes to ReadAll.
    return {
        B("CameraModel", cameraModel).Missing(0),
        B("GrabberType", grabberType),
        B("AFMethod", afMethod),
        B("TriggerMode", triggerMode),
        B("Gamma", gamma),
        B("UseGamma", useGamma),
        B("Current", current),
        B("OnTime", onTime),
        B("EncoderDivider", divider),
        B("FirstLine", firstLine),
        B("Left", aoiLeft),
        B("Right", aoiRight),
        B("Top", aoiTop),
        B("Bottom", aoiBottom),
        B("ShowArea", showArea),
        B("UseRingBuffer", useRingBuffer),
        B("LineDelay", lineDelay),
        B("LineDelayGpixel", lineDelayGpixel),
        B("DebounceTimeLow", debounceTimeLow),
        B("DebounceTimeHigh", debounceTimeHigh),
        B("GrabTimeout", grabTimeout),
        B("Focus", focus),
        B("Mirror", mirror),
        B("TestPattern", testPattern),
        B("FrameRate", frameRate),
        B("LineRate", lineRate),
        B("CompressionMapping", compressionMapping),
        B("TriggerLine", triggerLine),
        B("StrobeMode", strobeMode),
        B("StrobeOutput", strobeOutput),
        B("LineScanImageHeight", lineScanImageHeight),
        B("LineScanLineHeight", lineScanLineHeight),
        B("LEDCurrent", ledCurrent),
        B("IsVirtual", isVirtual),
        B("UseDeBayer", useDeBayer),
        B("FilePath", virtualSensorPath, SectionJson::TextRule::Lenient).By(B::ReadByHand),
        B("UseStrobe", useStrobe).Step(1),
        B("InternalStrobe", internalStrobe).Step(1),
        B("ProcessAll", processAll).Step(1),
        B("ImageCounter", imageCounter).Step(1),
        B("LineCounter", lineCounter).Step(1),
        B("TriggerCounter", triggerCounter).Step(1),
        B("TimeStamp", timeStamp).Step(1),
        B("TimeStampDate", timeStampDate).Step(1),
        B("UseCDS_Gain", cdsGain).Step(1),
        B("AnalogGain", analogGain).Step(1),
        B("UseColorFormat", useColorFormat).Step(1),
        B("UseRAW", useRAW).Step(1),
        B("LineScanActivated", lineScanActivated).Step(1),
        B("TriggerDivider", triggerDivider).Step(1),
        B("FrameTriggerMode", frameTriggerMode).Step(1),
        B("FrameTriggerDelay", frameTriggerDelay).Step(1),
        B("UserZeroImpulse", zeroImpulse).Step(1),
        B("GrabAsColor", grabAsColor).Step(1),
        B("GigEVisionServer", gigEVisionServer).Step(1),
        B("GigEAllowStartStop", gigEAllowStartStop).Step(1),
        B("UseAutoExposure", useAutoExposure).Step(1),
        B("UseAutoWhiteBalance", useAutoWhiteBalance).Step(1),
        B("WBMethod", whiteBalanceMethod).Step(1),
        B("GigEIPAddress", gigEIPAddress, SectionJson::TextRule::Lenient).Step(1).MissingText(""),

        B("Use", rectificationUse).In("Rectification"),
        B("UseRoi", rectificationUseRoi).In("Rectification"),
        B("Interpolation", rectificationInterpolation).In("Rectification"),
        B("Border", rectificationBorder).In("Rectification"),
        B("DistanceToPlate", rectificationDistanceToPlate).In("Rectification"),
        B("Type", rectificationType).In("Rectification"),
        B("File", rectificationFile, SectionJson::TextRule::Lenient).In("Rectification").By(B::ReadByHand),

        B("Mode", hdrMode).In("Hdr"),
        B("Compression", hdrCompression).In("Hdr"),
        B("Vrsta", hdrVrsta).In("Hdr"),
        B("Vrstb", hdrVrstb).In("Hdr"),

        B("ExposureTime", exposure).Step(2),
        B("Gain", gain).Step(2),
        B("GainRed", gainRed).Step(2),
        B("GainGreen", gainGreen).Step(2),
        B("GainBlue", gainBlue).Step(2),
        B("BlackLevel", blackLevel).Step(2),
    };
}

JsonValue SettingsCamera::ToJson()
{
    Json::Value camera(Json::objectValue);
    SettingBinding::WriteAll(Bindings(), camera);
    // An empty list writes no key at all, and on reading an absent key leaves the current list as
    // it is.
    if (!illumination.empty())
        camera["Illumination"] = IlluminationToJson();

    JsonValue document;
    document["Camera"] = camera;
    return document;
}

// Returns false only when the Camera member is missing, null or not an object, and then no setting
// has been touched. After that point, problems in single values or blocks do not stop the load:
// the remaining steps still run and the result is true.
bool SettingsCamera::FromJson(const JsonValue& document, const std::string& source)
{
    const JsonValue camera = SectionJson::Member(document, "Camera");
    if (camera.isNull())
    {
        log->AddFormatted(LogType::Error, MessageTable::Get(MsgErrorParsing), source.c_str());
        return false;
    }
    if (!SectionJson::CheckObject(camera, source))
        return false;

    // What decides whether the camera has to be installed anew.
    const bool previousVirtual = isVirtual.value;
    const bool previousDeBayer = useDeBayer.value;
    const std::string previousFilePath = virtualSensorPath.value;
    const bool previousLineScan = lineScanActivated.value;

    const SettingBindings table = Bindings();
    SettingBinding::ReadAll(table, camera, nullptr, 0, source);

    // The folder the virtual camera replays lies inside the image folder.
    std::string filePath = virtualSensorPath.value;
    SectionJson::ReadText(camera, "FilePath", source, filePath, SectionJson::TextRule::Lenient, "");
    if (filePath.empty() || SafeName::IsRelativeFolder(filePath))
        virtualSensorPath.value = filePath;
    else
        SafeName::LogRefused(source, "FilePath", filePath);

    SettingBinding::ReadAll(table, camera, nullptr, 1, source);

    SettingsPeers& peers = SettingsPeers::Get();
    // Done before the block is examined, so a ready state from an earlier file does not survive
    // when this file turns rectification off or has no usable block. Only the OpenCV branch below
    // loads a calibration again.
    peers.ClearRectifierReady();
    const JsonValue rectification = SectionJson::Member(camera, "Rectification");
    if (!rectification.isObject())
    {
        SectionJson::CheckObject(rectification, source);
        // Without a usable block rectification is switched off, while its other values stay. A
        // missing Hdr block is treated differently: it leaves all HDR values as they were.
        rectificationUse.value = false;
    }
    else
    {
        SettingBinding::ReadAll(table, rectification, "Rectification", 0, source);
        // The calibration file is read from the calibration folder.
        std::string file = rectificationFile.value;
        // Read by hand for the same reason as the folder above: the name is checked before it is
        // stored. This must precede LoadRectifier, so that the new file name is in place when the
        // calibration is loaded.
        SectionJson::ReadText(rectification, "File", source, file, SectionJson::TextRule::Lenient);
        if (file.empty() || SafeName::IsPlainName(file))
            rectificationFile.value = file;
        else
            SafeName::LogRefused(source, "File", file);
        if (rectificationUse.value)
        {
            if (rectificationType.Value() == OpenCV)
            {
                peers.LoadRectifier();
            }
            else
            {
                // HALCON rectification is not available on this system.
                rectificationUse.value = false;
                rectificationType.SetUnchecked(OpenCV);
            }
        }
    }

    const JsonValue hdr = SectionJson::Member(camera, "Hdr");
    if (hdr.isObject())
    {
        SettingBinding::ReadAll(table, hdr, "Hdr", 0, source);
    }
    else
    {
        SectionJson::CheckObject(hdr, source);
    }

    SetIllumination(camera["Illumination"]);

    // Asked before CreateCamera, because afterwards the answer could no longer tell an old camera
    // from a new one. A camera created here needs no reinitialisation for the changed values. An
    // existing one is reinitialised when, say, UseDeBayer goes from false to true, but not when
    // just Gamma differs.
    const bool cameraExisted = peers.CameraExists();
    peers.CreateCamera();
    if (cameraExisted && (isVirtual.value != previousVirtual || useDeBayer.value != previousDeBayer ||
                          virtualSensorPath.value != previousFilePath || lineScanActivated.value != previousLineScan))
        peers.ReinitializeCamera();

    // Read after a reinitialisation, so that they are checked against the new sensor's limits.
    SettingBinding::ReadAll(table, camera, nullptr, 2, source);
    // A sensor without a black level narrows the limits to its fixed value; the stored
    // black level is still taken within the section's own range, so that the file keeps it.
    if (blackLevel.Min() == blackLevel.Max() && camera.isMember("BlackLevel"))
    {
        // A value of the wrong type was reported by the reading above.
        const Json::Value& level = camera["BlackLevel"];
        if (level.isInt() && level.asInt() >= BlackLevelMin && level.asInt() <= BlackLevelMax)
            blackLevel.SetUnchecked(level.asInt());
    }

    // The scan mode and image height are set before the area is aligned, and alignment comes
    // before storing, as in SetAoi, so the store step follows any correction of the edges. These
    // calls run even if the file changed none of the values.
    peers.SetCameraScanMode(lineScanActivated.value, lineScanImageHeight.Value());
    peers.AlignCameraAoi();
    peers.StoreCameraAoi();
    peers.SetCameraGamma(gamma.Value(), false);

    if (peers.CameraHasLedCurrent())
    {
        // The narrower limits apply to later values; the current one stays as it is.
        const int value = ledCurrent.Value();
        ledCurrent.SetLimits(20, 100);
        ledCurrent.SetUnchecked(value);
    }
    return true;
}

bool SettingsCamera::SetAoi(int left, int right, int top, int bottom, bool area)
{
    SettingsPeers& peers = SettingsPeers::Get();
    peers.CreateCamera();
    // Taken after CreateCamera, so edges moved by creating the camera are not recorded as changes
    // made by this call. The order must match the edges array below.
    const int previous[4] = {aoiLeft.Value(), aoiRight.Value(), aoiTop.Value(), aoiBottom.Value()};

    // The state is remembered so that a camera that was idle before the call is not started at the
    // end.
    const bool wasGrabbing = peers.IsCameraGrabbing();
    if (wasGrabbing)
        peers.StopCamera();

    // Each edge is checked against its own limits alone, so the order of these four calls does not
    // matter. How the edges fit together is left to the alignment that follows.
    aoiLeft.Set(left);
    aoiRight.Set(right);
    aoiTop.Set(top);
    aoiBottom.Set(bottom);
    showArea.value = area;

    const bool adjusted = peers.AlignCameraAoi();
    peers.StoreCameraAoi();

    // The comparison comes after the alignment, so the history holds the values really in force.
    // If left was 0, 13 was requested and alignment made it 8, the record says 0 to 8; if
    // alignment returned it to 0, nothing is recorded.
    Property<int>* edges[4] = {&aoiLeft, &aoiRight, &aoiTop, &aoiBottom};
    for (int i = 0; i < 4; ++i)
    {
        if (edges[i]->Value() == previous[i])
            continue;
        ChangeRecord record;
        record.time = std::chrono::system_clock::now();
        record.name = edges[i]->Name();
        record.oldValue = std::to_string(previous[i]);
        record.newValue = std::to_string(edges[i]->Value());
        record.group = SettingGroup::Camera;
        owner->changeHistory.Add(record);
    }

    if (wasGrabbing)
        peers.StartCamera();
    // Reports on the alignment alone. An edge refused for its limits shows by keeping its earlier
    // value.
    return !adjusted;
}

// Edges are inclusive pixel indexes counted from 0. A width of 1920 gives 0 to 1918 for left and 1
// to 1919 for right, which leaves room for an area two columns wide at either end. Width and
// height must be at least 2, or the upper limits fall below the lower ones. The limits do not by
// themselves keep left below right.
void SettingsCamera::SetAoiLimits(int width, int height)
{
    aoiLeft.SetLimits(0, width - 2);
    aoiRight.SetLimits(1, width - 1);
    aoiTop.SetLimits(0, height - 2);
    aoiBottom.SetLimits(1, height - 1);
}

void SettingsCamera::SetColorGainLimits(int minimum, int maximum)
{
    gainRed.SetLimits(minimum, maximum);
    gainGreen.SetLimits(minimum, maximum);
    gainBlue.SetLimits(minimum, maximum);
}

JsonValue SettingsCamera::IlluminationToJson() const
{
    // Created as an array from the start, so an empty list yields [] and not null.
    JsonValue array{Json::Value(Json::arrayValue)};
    for (const IlluminationEntry& entry : illumination)
    {
        Json::Value item(Json::objectValue);
        // The number is reduced to a yes or no: 1 and 2 both become true, 0 and negative values
        // false.
        item["trigger"] = entry.trigger > 0;
        item["channel"] = entry.channel;
        item["duration"] = entry.duration;
        array.append(item);
    }
    return array;
}

// Null and values of another kind leave the list alone, while an empty array clears it. The list
// is emptied before the elements are checked, so an array of unusable elements also ends with no
// entries.
void SettingsCamera::SetIllumination(const Json::Value& array)
{
    if (array.isNull())
        return;
    if (!array.isArray())
    {
        log->AddFormatted(LogType::Warning, MessageTable::Get(MsgErrorParsingKey), IlluminationSource, "Illumination",
                          "Value is not an array.");
        return;
    }
    illumination.clear();
    // The limit applies to elements examined, not to entries accepted. With five elements of which
    // the second is unusable, the first, third and fourth are taken and the fifth is not looked
    // at. The template argument is spelled out because the size and the limit have different
    // types.
    const Json::ArrayIndex count = std::min<Json::ArrayIndex>(array.size(), MaxIlluminationEntries);
    for (Json::ArrayIndex i = 0; i < count; ++i)
    {
        const JsonValue element(array[i]);
        if (!element.isObject())
            continue;
        // An entry needs all three members; an incomplete one is skipped whole instead of being
        // filled with defaults.
        if (!element.IsInt("trigger", IlluminationSource) || !element.IsInt("channel", IlluminationSource) ||
            !element.IsInt("duration", IlluminationSource))
            continue;
        IlluminationEntry entry;
        entry.trigger = SectionJson::IntOf(element, "trigger");
        entry.channel = SectionJson::IntOf(element, "channel");
        entry.duration = SectionJson::IntOf(element, "duration");
        illumination.push_back(entry);
    }
}

// The locals start with the current values and are replaced when a stored file is named. If that
// file cannot be read or has no Camera object, the result is an empty array, so current values are
// not shown under the file's name.
JsonValue SettingsCamera::GetInfo(const std::string& name)
{
    JsonValue rows{Json::Value(Json::arrayValue)};
    std::string file = "---";
    int exposureValue = exposure.Value();
    int gainValue = gain.Value();
    int red = gainRed.Value();
    int green = gainGreen.Value();
    int blue = gainBlue.Value();
    int black = blackLevel.Value();
    int left = aoiLeft.Value();
    int right = aoiRight.Value();
    int top = aoiTop.Value();
    int bottom = aoiBottom.Value();
    int trigger = static_cast<int>(triggerMode.Value());
    bool strobe = useStrobe.value;
    std::string sensor = isVirtual.value ? "Virtual" : grabberType.Value() == GigEVision ? "GigE Vision" : "Sensor";
    int rectifying = rectificationUse.value ? static_cast<int>(rectificationType.Value()) : 0;

    if (!name.empty())
    {
        JsonValue document;
        if (!ReadStoredFile(name, document))
            return rows;
        const JsonValue camera = SectionJson::Member(document, "Camera");
        if (!camera.isObject())
            return rows;
        // A missing or unusable number gives the fallback. The section's limits are not applied,
        // so a stored value outside them is shown as it stands in the file.
        auto integer = [&](const char* key, int otherwise)
        { return SectionJson::IntValue(camera, key, name).value_or(otherwise); };
        file = name;
        exposureValue = integer("ExposureTime", 0);
        gainValue = integer("Gain", 0);
        red = integer("GainRed", 0);
        green = integer("GainGreen", 0);
        blue = integer("GainBlue", 0);
        left = integer("Left", 0);
        right = integer("Right", 0);
        top = integer("Top", 0);
        bottom = integer("Bottom", 0);
        // The -1 marks a file without the key and suppresses the row further down. A key that is
        // present but unusable shows 512, the section's default.
        black = camera.isMember("BlackLevel") ? integer("BlackLevel", 512) : -1;
        // A file without the key shows the software trigger (0).
        trigger = camera.isMember("TriggerMode") ? integer("TriggerMode", 2) : 0;
        strobe = camera["UseStrobe"].isBool() && camera["UseStrobe"].asBool();
        if (camera["IsVirtual"].isBool() && camera["IsVirtual"].asBool())
            sensor = "Virtual";
        else
            sensor = SectionJson::IntOf(camera, "GrabberType") == GigEVision ? "GigE Vision" : "Sensor";
        const JsonValue rectification = SectionJson::Member(camera, "Rectification");
        // A missing block is a null value, and looking up a member of null gives null again, so
        // rectification then counts as not used.
        const bool use = rectification["Use"].isBool() && rectification["Use"].asBool();
        rectifying = use ? SectionJson::IntOf(rectification, "Type") : 0;
    }

    AddInfoRow(rows, MessageTable::GetString(MsgFile), file);
    AddInfoRow(rows, "Exposure [&mu;s]", exposureValue);
    AddInfoRow(rows, "Gain", gainValue);
    // This asks the running camera, even when a stored file is described, so the colour gains
    // shown depend on the current output and not on that file.
    if (SettingsPeers::Get().IsCameraColorOutput())
    {
        AddInfoRow(rows, "GainRed", red);
        AddInfoRow(rows, "GainGreen", green);
        AddInfoRow(rows, "GainBlue", blue);
    }
    if (black >= 0)
        AddInfoRow(rows, "BlackLevel", black);
    // Both edges belong to the area, hence the + 1: left 0 and right 1919 give a width of 1920.
    AddInfoRow(rows, "Size", std::to_string(right - left + 1) + " &times; " + std::to_string(bottom - top + 1));
    AddInfoRow(rows, "Left:Top", std::to_string(left) + " : " + std::to_string(top));
    AddInfoMarkRow(rows, "Strobe", strobe);
    // Values other than 0 and 1 are shown as free run, including the fallback 2 used for an
    // unusable stored value.
    const char* triggerText = trigger == 0   ? "Software"
                              : trigger == 1 ? MessageTable::Get(MsgTriggered)
                                             : MessageTable::Get(MsgFreeRun);
    AddInfoRow(rows, "TriggerMode", triggerText);
    AddInfoRow(rows, "Sensor", sensor);
    // The 0 set for unused rectification matches neither type, so it ends as "None", as does an
    // unknown number from a file.
    AddInfoRow(rows, "Rectification", rectifying == OpenCV ? "OpenCV" : rectifying == HALCON ? "HALCON" : "None");
    return rows;
}
