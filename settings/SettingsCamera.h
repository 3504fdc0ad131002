#pragma once

#include "platform/lentix/Lentix.h"
#include "settings/SettingBinding.h"
#include "settings/SettingsBase.h"

#include <string>
#include <vector>

// One step of the camera's illumination sequencer.
struct IlluminationEntry
{
    int trigger = 0;  // the step's trigger mode
    int channel = 0;  // which illumination channels flash
    int duration = 0; // flash time
};

// Module section ".camset": every setting of image acquisition. The camera controller
// reads the members directly; applying a camera file may reinitialise the camera, reloads
// the rectification calibration and always realigns the AOI and rebuilds the gamma table.
class SettingsCamera : public SettingsBase
{
  public:
    enum Type : int
    {
        Sensor = 1,
        GigEVision = 2,
    };
    // Autofocus, white-balance and HDR methods are numbered (1 to 3, 1 to 3, 0 to 2).
    enum AFMethod : int
    {
    };
    enum WBMethod : int
    {
    };
    enum HDRMethod : int
    {
    };
    enum RectMethod : int
    {
        OpenCV = 1,
        HALCON = 2,
    };

    // At most this many illumination steps are taken from a file or request.
    static constexpr size_t MaxIlluminationEntries = 4;

    explicit SettingsCamera(Settings* owner);

    JsonValue GetInfo(const std::string& name) override;
    bool FromJson(const JsonValue& document, const std::string& source) override;
    JsonValue ToJson() override;
    // The keys of the camera file bound to their members, in reading order.
    SettingBindings Bindings();

    // Sets the AOI as one transaction while grabbing is paused; values outside their
    // limits leave their edge. True when the camera took the AOI without adjusting it.
    bool SetAoi(int left, int right, int top, int bottom, bool showArea);
    // Limits of the AOI edges for a sensor of that size; values are clamped into them.
    void SetAoiLimits(int width, int height);
    // Limits of the three colour gains; values are clamped into them.
    void SetColorGainLimits(int minimum, int maximum);

    // [{"trigger": bool, "channel", "duration"}, ...] in step order.
    JsonValue IlluminationToJson() const;
    // Replaces the list from such an array (at most four entries); null leaves it.
    void SetIllumination(const Json::Value& array);

    Property<Type> grabberType{Sensor, Sensor, GigEVision, SettingGroup::Camera, "grabberType"};
    Property<eLX_CAMERA_TYPE> cameraModel{static_cast<eLX_CAMERA_TYPE>(0), static_cast<eLX_CAMERA_TYPE>(0),
                                          static_cast<eLX_CAMERA_TYPE>(45), SettingGroup::None, ""};
    Property<AFMethod> afMethod{static_cast<AFMethod>(2), static_cast<AFMethod>(1), static_cast<AFMethod>(3),
                                SettingGroup::None, ""};
    Property<int> exposure{1000, 10, 100000, SettingGroup::Camera, "exposure"};
    Property<int> gain{0, 0, 1023, SettingGroup::Camera, "gain"};
    Property<int> gainRed{0, 0, 1023, SettingGroup::Camera, "gainRed"};
    Property<int> gainGreen{0, 0, 1023, SettingGroup::Camera, "gainGreen"};
    Property<int> gainBlue{0, 0, 1023, SettingGroup::Camera, "gainBlue"};
    static constexpr int BlackLevelMin = 0;
    static constexpr int BlackLevelMax = 1023;
    Property<int> blackLevel{512, BlackLevelMin, BlackLevelMax, SettingGroup::Camera, "blackLevel"};
    Property<int> gamma{100, 1, 400, SettingGroup::Camera, "gamma"};
    Property<int> divider{5, 1, 100, SettingGroup::Camera, "divider"};
    Property<int> firstLine{0, 0, 8000, SettingGroup::Camera, "firstLine"};
    Property<int> current{750, 100, 1000, SettingGroup::Camera, "current"};
    Property<int> onTime{300, 10, 500, SettingGroup::Camera, "onTime"};
    Property<int> aoiLeft{0, 0, 4096, SettingGroup::Camera, "aoiLeft"};
    Property<int> aoiRight{0, 0, 4096, SettingGroup::Camera, "aoiRight"};
    Property<int> aoiTop{0, 0, 4096, SettingGroup::Camera, "aoiTop"};
    Property<int> aoiBottom{0, 0, 8196, SettingGroup::Camera, "aoiBottom"};
    Property<int> lineDelay{0, -1, 1, SettingGroup::Camera, "lineDelay"};
    Property<int> lineDelayGpixel{200, -200, 200, SettingGroup::Camera, "lineDelayGpixel"};
    Property<int> debounceTimeLow{1, 0, 5000, SettingGroup::Camera, "debounceTimeLow"};
    Property<int> debounceTimeHigh{1, 0, 5000, SettingGroup::Camera, "debounceTimeHigh"};
    Property<int> grabTimeout{500, 50, 10000, SettingGroup::Camera, "grabTimeout"};
    Property<int> focus{100, 30, 240, SettingGroup::Camera, "focus"};
    Property<eLX_TRIGGER_MODE> triggerMode{LX_TRIGGER_FREE_RUN, LX_TRIGGER_SOFTWARE, LX_TRIGGER_FREE_RUN,
                                           SettingGroup::Camera, "triggerMode"};
    BoolSetting isVirtual{false, SettingGroup::Camera, "virtual"};
    BoolSetting useStrobe{true, SettingGroup::Camera, "useStrobe"};
    BoolSetting internalStrobe{true, SettingGroup::Camera, "internalStrobe"};
    // Run-time switches of the live page, not stored.
    BoolSetting showImage{false, SettingGroup::Camera, "showImage"};
    BoolSetting writeVideo{false, SettingGroup::Camera, "writeVideo"};
    BoolSetting processAll{true, SettingGroup::Camera, "processAll"};
    BoolSetting useGamma{false, SettingGroup::Camera, "useGamma"};
    BoolSetting useDeBayer{false, SettingGroup::None, "camera.useDeBayer"};
    BoolSetting showArea{true, SettingGroup::Camera, "showArea"};
    BoolSetting useRingBuffer{true, SettingGroup::Camera, "useRingBuffer"};
    BoolSetting imageCounter{false, SettingGroup::Camera, "imageCounter"};
    BoolSetting lineCounter{false, SettingGroup::Camera, "lineCounter"};
    BoolSetting triggerCounter{false, SettingGroup::Camera, "triggerCounter"};
    BoolSetting timeStamp{false, SettingGroup::Camera, "timeStamp"};
    BoolSetting timeStampDate{false, SettingGroup::Camera, "timeStampDate"};
    BoolSetting useRAW{false, SettingGroup::Camera, "useRAW"};
    Property<int> mirror{0, 0, 3, SettingGroup::Camera, "mirror"};
    Property<int> testPattern{0, 0, 3, SettingGroup::Camera, "testPattern"};
    Property<int> strobeMode{-1, -1, 3, SettingGroup::Camera, "strobeMode"};
    Property<int> strobeOutput{0, 0, 3, SettingGroup::Camera, "strobeOutput"};
    Property<int> frameRate{-1, -1, 29999, SettingGroup::Camera, "frameRate"};
    Property<int> lineRate{-1, -1, 199999, SettingGroup::Camera, "lineRate"};
    Property<int> compressionMapping{0, 0, 2, SettingGroup::Camera, "compressionMapping"};
    Property<int> triggerLine{0, 0, 6, SettingGroup::Camera, "triggerLine"};
    BoolSetting cdsGain{true, SettingGroup::Camera, "cdsGain"};
    Property<int> analogGain{1, 1, 4, SettingGroup::Camera, "analogGain"};
    BoolSetting useColorFormat{true, SettingGroup::Camera, "useColorFormat"};
    BoolSetting lineScanActivated{false, SettingGroup::Camera, "lineScanActivated"};
    // Run-time request, not stored: run autofocus on the next images.
    BoolSetting useAutoFocus{false, SettingGroup::Camera, "useAutoFocus"};
    BoolSetting useAutoExposure{false, SettingGroup::Camera, "useAutoExposure"};
    BoolSetting useAutoWhiteBalance{false, SettingGroup::Camera, "useAutoWhiteBalance"};
    BoolSetting zeroImpulse{true, SettingGroup::Camera, "zeroImpulse"};
    BoolSetting grabAsColor{false, SettingGroup::Camera, "grabAsColor"};
    Property<int> lineScanImageHeight{1080, 8, 25600, SettingGroup::Camera, "lineScanImageHeight"};
    Property<int> lineScanLineHeight{8, 2, 2048, SettingGroup::Camera, "lineScanLineHeight"};
    Property<int> ledCurrent{100, 10, 100, SettingGroup::Camera, "ledCurrent"};
    Property<unsigned int> triggerDivider{1, 1, 65536, SettingGroup::Camera, "triggerDivider"};
    Property<unsigned int> frameTriggerMode{0, 0, 3, SettingGroup::Camera, "frameTriggerMode"};
    Property<unsigned int> frameTriggerDelay{0, 0, 65535, SettingGroup::Camera, "frameTriggerDelay"};
    Property<WBMethod> whiteBalanceMethod{static_cast<WBMethod>(2), static_cast<WBMethod>(1), static_cast<WBMethod>(3),
                                          SettingGroup::Camera, "whiteBalanceMethod"};
    std::vector<IlluminationEntry> illumination;
    // Image folder of the virtual camera, relative to the image folder of the settings.
    StringSetting virtualSensorPath{"", "virtualSensorPath", SettingGroup::Camera};
    StringSetting gigEIPAddress{"", "gigEIPAddress", SettingGroup::Camera};
    BoolSetting gigEVisionServer{false, SettingGroup::Camera, "gigEVisionServer"};
    BoolSetting gigEAllowStartStop{false, SettingGroup::Camera, "gigEAllowStartStop"};

    // Rectification block.
    BoolSetting rectificationUse{false, SettingGroup::Camera, "rectificationUse"};
    BoolSetting rectificationUseRoi{false, SettingGroup::Camera, "rectificationUseRoi"};
    // Calibration file name inside the calibration folder.
    StringSetting rectificationFile{"", "rectificationFile", SettingGroup::Camera};
    Property<int> rectificationInterpolation{0, 0, 1, SettingGroup::Camera, "rectificationInterpolation"};
    Property<int> rectificationBorder{0, 0, 2, SettingGroup::Camera, "rectificationBorder"};
    Property<int> rectificationDistanceToPlate{0, -5000, 5000, SettingGroup::Camera, "rectificationDistanceToPlate"};
    Property<RectMethod> rectificationType{OpenCV, OpenCV, HALCON, SettingGroup::Camera, "rectificationType"};

    // HDR block.
    Property<HDRMethod> hdrMode{static_cast<HDRMethod>(0), static_cast<HDRMethod>(0), static_cast<HDRMethod>(2),
                                SettingGroup::Camera, "hdrMode"};
    Property<int> hdrCompression{20, 1, 500, SettingGroup::Camera, "hdrCompression"};
    Property<int> hdrVrsta{2300, 1801, 3000, SettingGroup::Camera, "hdrVrsta"};
    Property<int> hdrVrstb{2000, 1800, 2999, SettingGroup::Camera, "hdrVrstb"};
};
