#include "settings/SettingsCamera.h"

#include "core/Log.h"
#include "core/MessageTable.h"
#include "settings/SafeName.h"
#include "settings/SectionJson.h"
#include "settings/Settings.h"
#include "settings/SettingsPeers.h"

namespace
{
constexpr const char* IlluminationSource = "illumination";

// A value tested for an integer first (message 19 otherwise); a missing key counts as
// `missing`; the value is taken when inside the limits.
template <typename T>
void ReadTestedOr(const JsonValue& object, const char* key, const std::string& source, Property<T>& target, int missing)
{
    if (!object.IsInt(key, source))
        return;
    const Json::Value& value = object[key];
    target.Set(static_cast<T>(value.isNull() ? missing : value.asInt()));
}
} // namespace

SettingsCamera::SettingsCamera(Settings* owner) : SettingsBase(".camset", owner) {}

JsonValue SettingsCamera::ToJson()
{
    Json::Value camera(Json::objectValue);
    camera["GrabberType"] = static_cast<int>(grabberType.Value());
    camera["CameraModel"] = static_cast<int>(cameraModel.Value());
    camera["AFMethod"] = static_cast<int>(afMethod.Value());
    camera["ExposureTime"] = exposure.Value();
    camera["Gain"] = gain.Value();
    camera["GainRed"] = gainRed.Value();
    camera["GainGreen"] = gainGreen.Value();
    camera["GainBlue"] = gainBlue.Value();
    camera["BlackLevel"] = blackLevel.Value();
    camera["Gamma"] = gamma.Value();
    camera["EncoderDivider"] = divider.Value();
    camera["FirstLine"] = firstLine.Value();
    camera["Current"] = current.Value();
    camera["OnTime"] = onTime.Value();
    camera["Left"] = aoiLeft.Value();
    camera["Right"] = aoiRight.Value();
    camera["Top"] = aoiTop.Value();
    camera["Bottom"] = aoiBottom.Value();
    camera["LineDelay"] = lineDelay.Value();
    camera["LineDelayGpixel"] = lineDelayGpixel.Value();
    camera["DebounceTimeLow"] = debounceTimeLow.Value();
    camera["DebounceTimeHigh"] = debounceTimeHigh.Value();
    camera["GrabTimeout"] = grabTimeout.Value();
    camera["Focus"] = focus.Value();
    camera["TriggerMode"] = static_cast<int>(triggerMode.Value());
    camera["IsVirtual"] = isVirtual.value;
    camera["UseStrobe"] = useStrobe.value;
    camera["InternalStrobe"] = internalStrobe.value;
    camera["ProcessAll"] = processAll.value;
    camera["UseGamma"] = useGamma.value;
    camera["UseDeBayer"] = useDeBayer.value;
    camera["ShowArea"] = showArea.value;
    camera["UseRingBuffer"] = useRingBuffer.value;
    camera["ImageCounter"] = imageCounter.value;
    camera["LineCounter"] = lineCounter.value;
    camera["TriggerCounter"] = triggerCounter.value;
    camera["TimeStamp"] = timeStamp.value;
    camera["TimeStampDate"] = timeStampDate.value;
    camera["UseRAW"] = useRAW.value;
    camera["Mirror"] = mirror.Value();
    camera["TestPattern"] = testPattern.Value();
    camera["StrobeMode"] = strobeMode.Value();
    camera["StrobeOutput"] = strobeOutput.Value();
    camera["FrameRate"] = frameRate.Value();
    camera["LineRate"] = lineRate.Value();
    camera["CompressionMapping"] = compressionMapping.Value();
    camera["TriggerLine"] = triggerLine.Value();
    camera["UseCDS_Gain"] = cdsGain.value;
    camera["AnalogGain"] = analogGain.Value();
    camera["UseColorFormat"] = useColorFormat.value;
    camera["LineScanActivated"] = lineScanActivated.value;
    camera["UseAutoExposure"] = useAutoExposure.value;
    camera["UseAutoWhiteBalance"] = useAutoWhiteBalance.value;
    camera["UserZeroImpulse"] = zeroImpulse.value;
    camera["GrabAsColor"] = grabAsColor.value;
    camera["LineScanImageHeight"] = lineScanImageHeight.Value();
    camera["LineScanLineHeight"] = lineScanLineHeight.Value();
    camera["LEDCurrent"] = ledCurrent.Value();
    camera["TriggerDivider"] = static_cast<Json::UInt>(triggerDivider.Value());
    camera["FrameTriggerMode"] = static_cast<Json::UInt>(frameTriggerMode.Value());
    camera["FrameTriggerDelay"] = static_cast<Json::UInt>(frameTriggerDelay.Value());
    camera["WBMethod"] = static_cast<int>(whiteBalanceMethod.Value());
    if (!illumination.empty())
        camera["Illumination"] = IlluminationToJson();
    camera["FilePath"] = virtualSensorPath.value;
    camera["GigEIPAddress"] = gigEIPAddress.value;
    camera["GigEVisionServer"] = gigEVisionServer.value;
    camera["GigEAllowStartStop"] = gigEAllowStartStop.value;

    Json::Value rectification(Json::objectValue);
    rectification["Use"] = rectificationUse.value;
    rectification["File"] = rectificationFile.value;
    rectification["UseRoi"] = rectificationUseRoi.value;
    rectification["Interpolation"] = rectificationInterpolation.Value();
    rectification["Border"] = rectificationBorder.Value();
    rectification["DistanceToPlate"] = rectificationDistanceToPlate.Value();
    rectification["Type"] = static_cast<int>(rectificationType.Value());
    camera["Rectification"] = rectification;

    Json::Value hdr(Json::objectValue);
    hdr["Mode"] = static_cast<int>(hdrMode.Value());
    hdr["Compression"] = hdrCompression.Value();
    hdr["Vrsta"] = hdrVrsta.Value();
    hdr["Vrstb"] = hdrVrstb.Value();
    camera["Hdr"] = hdr;

    JsonValue document;
    document["Camera"] = camera;
    return document;
}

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

    ReadTestedOr(camera, "CameraModel", source, cameraModel, 0);
    SectionJson::ReadTested(camera, "GrabberType", source, grabberType);
    SectionJson::ReadTested(camera, "AFMethod", source, afMethod);
    SectionJson::ReadTested(camera, "TriggerMode", source, triggerMode);

    camera.ReadInt("Gamma", source, gamma);
    camera.ReadBool("UseGamma", source, useGamma.value);
    camera.ReadInt("Current", source, current);
    camera.ReadInt("OnTime", source, onTime);
    camera.ReadInt("EncoderDivider", source, divider);
    camera.ReadInt("FirstLine", source, firstLine);
    camera.ReadInt("Left", source, aoiLeft);
    camera.ReadInt("Right", source, aoiRight);
    camera.ReadInt("Top", source, aoiTop);
    camera.ReadInt("Bottom", source, aoiBottom);
    camera.ReadBool("ShowArea", source, showArea.value);
    camera.ReadBool("UseRingBuffer", source, useRingBuffer.value);
    camera.ReadInt("LineDelay", source, lineDelay);
    camera.ReadInt("LineDelayGpixel", source, lineDelayGpixel);
    camera.ReadInt("DebounceTimeLow", source, debounceTimeLow);
    camera.ReadInt("DebounceTimeHigh", source, debounceTimeHigh);
    camera.ReadInt("GrabTimeout", source, grabTimeout);
    camera.ReadInt("Focus", source, focus);
    camera.ReadInt("Mirror", source, mirror);
    camera.ReadInt("TestPattern", source, testPattern);
    camera.ReadInt("FrameRate", source, frameRate);
    camera.ReadInt("LineRate", source, lineRate);
    camera.ReadInt("CompressionMapping", source, compressionMapping);
    camera.ReadInt("TriggerLine", source, triggerLine);
    camera.ReadInt("StrobeMode", source, strobeMode);
    camera.ReadInt("StrobeOutput", source, strobeOutput);
    camera.ReadInt("LineScanImageHeight", source, lineScanImageHeight);
    camera.ReadInt("LineScanLineHeight", source, lineScanLineHeight);
    camera.ReadInt("LEDCurrent", source, ledCurrent);
    camera.ReadBool("IsVirtual", source, isVirtual.value);
    camera.ReadBool("UseDeBayer", source, useDeBayer.value);

    // The folder the virtual camera replays lies inside the image folder.
    std::string filePath = virtualSensorPath.value;
    SectionJson::ReadText(camera, "FilePath", source, filePath, "");
    if (filePath.empty() || SafeName::IsRelativeFolder(filePath))
        virtualSensorPath.value = filePath;
    else
        SafeName::LogRefused(source, "FilePath", filePath);

    camera.ReadBool("UseStrobe", source, useStrobe.value);
    camera.ReadBool("InternalStrobe", source, internalStrobe.value);
    camera.ReadBool("ProcessAll", source, processAll.value);
    camera.ReadBool("ImageCounter", source, imageCounter.value);
    camera.ReadBool("LineCounter", source, lineCounter.value);
    camera.ReadBool("TriggerCounter", source, triggerCounter.value);
    camera.ReadBool("TimeStamp", source, timeStamp.value);
    camera.ReadBool("TimeStampDate", source, timeStampDate.value);
    camera.ReadBool("UseCDS_Gain", source, cdsGain.value);
    camera.ReadInt("AnalogGain", source, analogGain);
    camera.ReadBool("UseColorFormat", source, useColorFormat.value);
    camera.ReadBool("UseRAW", source, useRAW.value);
    camera.ReadBool("LineScanActivated", source, lineScanActivated.value);
    camera.ReadUInt("TriggerDivider", source, triggerDivider);
    camera.ReadUInt("FrameTriggerMode", source, frameTriggerMode);
    camera.ReadUInt("FrameTriggerDelay", source, frameTriggerDelay);
    camera.ReadBool("UserZeroImpulse", source, zeroImpulse.value);
    camera.ReadBool("GrabAsColor", source, grabAsColor.value);
    camera.ReadBool("GigEVisionServer", source, gigEVisionServer.value);
    camera.ReadBool("GigEAllowStartStop", source, gigEAllowStartStop.value);
    camera.ReadBool("UseAutoExposure", source, useAutoExposure.value);
    camera.ReadBool("UseAutoWhiteBalance", source, useAutoWhiteBalance.value);
    SectionJson::ReadTested(camera, "WBMethod", source, whiteBalanceMethod);
    SectionJson::ReadText(camera, "GigEIPAddress", source, gigEIPAddress.value, "");

    SettingsPeers& peers = SettingsPeers::Get();
    peers.ClearRectifierReady();
    const JsonValue rectification = SectionJson::Member(camera, "Rectification");
    if (!rectification.isObject())
    {
        SectionJson::CheckObject(rectification, source);
        rectificationUse.value = false;
    }
    else
    {
        rectification.ReadBool("Use", source, rectificationUse.value);
        rectification.ReadBool("UseRoi", source, rectificationUseRoi.value);
        rectification.ReadInt("Interpolation", source, rectificationInterpolation);
        rectification.ReadInt("Border", source, rectificationBorder);
        rectification.ReadInt("DistanceToPlate", source, rectificationDistanceToPlate);
        SectionJson::ReadTested(rectification, "Type", source, rectificationType);
        // The calibration file is read from the calibration folder.
        std::string file = rectificationFile.value;
        SectionJson::ReadText(rectification, "File", source, file);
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
        SectionJson::ReadTested(hdr, "Mode", source, hdrMode);
        hdr.ReadInt("Compression", source, hdrCompression);
        hdr.ReadInt("Vrsta", source, hdrVrsta);
        hdr.ReadInt("Vrstb", source, hdrVrstb);
    }
    else
    {
        SectionJson::CheckObject(hdr, source);
    }

    SetIllumination(camera["Illumination"]);

    const bool cameraExisted = peers.CameraExists();
    peers.CreateCamera();
    if (cameraExisted && (isVirtual.value != previousVirtual || useDeBayer.value != previousDeBayer ||
                          virtualSensorPath.value != previousFilePath || lineScanActivated.value != previousLineScan))
        peers.ReinitializeCamera();

    // Read after a reinitialisation, so that they are checked against the new sensor's limits.
    camera.ReadInt("ExposureTime", source, exposure);
    camera.ReadInt("Gain", source, gain);
    camera.ReadInt("GainRed", source, gainRed);
    camera.ReadInt("GainGreen", source, gainGreen);
    camera.ReadInt("GainBlue", source, gainBlue);
    if (camera.isMember("BlackLevel"))
        camera.ReadInt("BlackLevel", source, blackLevel);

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
    const int previous[4] = {aoiLeft.Value(), aoiRight.Value(), aoiTop.Value(), aoiBottom.Value()};

    const bool wasGrabbing = peers.IsCameraGrabbing();
    if (wasGrabbing)
        peers.StopCamera();

    aoiLeft.Set(left);
    aoiRight.Set(right);
    aoiTop.Set(top);
    aoiBottom.Set(bottom);
    showArea.value = area;

    const bool adjusted = peers.AlignCameraAoi();
    peers.StoreCameraAoi();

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
    return !adjusted;
}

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
    JsonValue array{Json::Value(Json::arrayValue)};
    for (const IlluminationEntry& entry : illumination)
    {
        Json::Value item(Json::objectValue);
        item["trigger"] = entry.trigger > 0;
        item["channel"] = entry.channel;
        item["duration"] = entry.duration;
        array.append(item);
    }
    return array;
}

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
    const Json::ArrayIndex count = std::min<Json::ArrayIndex>(array.size(), MaxIlluminationEntries);
    for (Json::ArrayIndex i = 0; i < count; ++i)
    {
        const JsonValue element(array[i]);
        if (!element.isObject())
            continue;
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
        auto integer = [&](const char* key, int otherwise)
        { return camera.IsInt(key, name) && camera.isMember(key) ? SectionJson::IntOf(camera, key) : otherwise; };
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
        black = camera.isMember("BlackLevel") ? integer("BlackLevel", 512) : -1;
        trigger = camera.IsInt("TriggerMode", name) ? SectionJson::IntOf(camera, "TriggerMode") : 2;
        strobe = camera["UseStrobe"].isBool() && camera["UseStrobe"].asBool();
        if (camera["IsVirtual"].isBool() && camera["IsVirtual"].asBool())
            sensor = "Virtual";
        else
            sensor = SectionJson::IntOf(camera, "GrabberType") == GigEVision ? "GigE Vision" : "Sensor";
        const JsonValue rectification = SectionJson::Member(camera, "Rectification");
        const bool use = rectification["Use"].isBool() && rectification["Use"].asBool();
        rectifying = use ? SectionJson::IntOf(rectification, "Type") : 0;
    }

    AddInfoRow(rows, MessageTable::GetString(MsgFile), file);
    AddInfoRow(rows, "Exposure [&mu;s]", exposureValue);
    AddInfoRow(rows, "Gain", gainValue);
    if (SettingsPeers::Get().IsCameraColorOutput())
    {
        AddInfoRow(rows, "GainRed", red);
        AddInfoRow(rows, "GainGreen", green);
        AddInfoRow(rows, "GainBlue", blue);
    }
    if (black >= 0)
        AddInfoRow(rows, "BlackLevel", black);
    AddInfoRow(rows, "Size", std::to_string(right - left + 1) + " &times; " + std::to_string(bottom - top + 1));
    AddInfoRow(rows, "Left:Top", std::to_string(left) + " : " + std::to_string(top));
    AddInfoMarkRow(rows, "Strobe", strobe);
    const char* triggerText = trigger == 0   ? "Software"
                              : trigger == 1 ? MessageTable::Get(MsgTriggered)
                                             : MessageTable::Get(MsgFreeRun);
    AddInfoRow(rows, "TriggerMode", triggerText);
    AddInfoRow(rows, "Sensor", sensor);
    AddInfoRow(rows, "Rectification", rectifying == OpenCV ? "OpenCV" : rectifying == HALCON ? "HALCON" : "None");
    return rows;
}
