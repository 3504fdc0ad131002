// The camera values: the setters and getters of the adjustable values, and what every
// start applies: AOI alignment, scan mode, gamma table, focus, exposure range, named
// sensor options and the illumination sequencer.

#include "acquisition/Camera.h"

#include "acquisition/Dashcam.h"
#include "acquisition/FocusControl.h"
#include "acquisition/Pelikor.h"
#include "core/Log.h"
#include "settings/Settings.h"
#include "settings/SettingsCamera.h"

#include <cmath>

namespace
{
// Call sites of the library calls of the setters and getters, for the log.
constexpr int SiteSetGain = 1290;
constexpr int SiteSetGainRgb = 1320;
constexpr int SiteGetGainRgb = 1344;
constexpr int SiteSetBlack = 1380;
constexpr int SiteSetExposure = 1278;
constexpr int SiteFocus = 1458;
constexpr int SiteMirror = 1482;
constexpr int SiteTestPattern = 1499;
constexpr int SiteTriggerMode = 1514;
constexpr int SiteLineDelay = 1531;
constexpr int SiteTriggerLine = 2170;
// Libraries from this version on set the focus themselves (option "Focus").
constexpr int FocusOptionVersion = 1070000;
// The gamma values the table is built for, in hundredths.
constexpr int MinGamma = 1;
constexpr int MaxGamma = 400;
// Unity of the colour gains and their range on the sensor.
constexpr int UnityColorGain = 256;
constexpr int MaxColorGain = 1023;

// For values from 0 and a positive step: 13 with step 8 gives 20 / 8 * 8 = 16, and 16 stays 16.
// The division truncates toward zero, so values below 0 would not round reliably; AlignAoi sets
// negative left and top edges to 0 first.
int RoundUp(int value, int step)
{
    return (value + step - 1) / step * step;
}
} // namespace

// Turns the AOI of the settings into one the sensor can take and publishes it in the members; the
// edge settings stay as they are until StoreAoi. All four edges are inclusive, hence the + 1 in
// every width and height. The order matters: alignment can break the minimum size or the sensor
// bounds, so these are checked afterwards. Returns true if an edge had to move.
bool Camera::AlignAoi()
{
    int left = cameraSettings->aoiLeft.Value();
    int right = cameraSettings->aoiRight.Value();
    int top = cameraSettings->aoiTop.Value();
    int bottom = cameraSettings->aoiBottom.Value();

    bool changed = Dashcam::Instance().LimitAoi(left, right, top, bottom);
    if (left < 0)
    {
        left = 0;
        changed = true;
    }
    if (top < 0)
    {
        top = 0;
        changed = true;
    }

    const HardwareKind kind = pelikor->GetHardwareKind();
    const SensorInfo& sensor = FindSensor(sensorType);
    int granularity = sensor.aoiGranularity;
    // This hardware overrides the granularity of the sensor table: 8 for monochrome output of an
    // IMX sensor, 32 for everything else.
    if (kind == HardwareKindBrevantR9)
        granularity = sensor.imx && !colorOutput ? 8 : 32;

    // Records a change only if the edge really moves, so an AOI that already fits returns false.
    const auto adjust = [&changed](int& edge, int value)
    {
        if (edge != value)
        {
            edge = value;
            changed = true;
        }
    };
    // The left edge moves inward and the right edge outward. Because right is inclusive, right + 1
    // is what must be a multiple: with a granularity of 32, 10 to 100 becomes 32 to 127, a width
    // of 96.
    adjust(left, RoundUp(left, granularity));
    adjust(right, RoundUp(right + 1, granularity) - 1);

    if (kind == HardwareKindBrevantR9 && lineMode)
    {
        Property<int>& lineHeight = cameraSettings->lineScanLineHeight;
        // Colour output needs the window to start on an even row here; 5 becomes 6.
        if (colorOutput)
            adjust(top, RoundUp(top, 2));
        if (bottom - top + 1 < lineHeight.Min())
            adjust(bottom, top + lineHeight.Min() - 1);
        else if (bottom - top + 1 > lineHeight.Max())
            adjust(bottom, top + lineHeight.Max() - 1);
        // The image height decides which side leads: above 32 lines the line height setting
        // determines the bottom edge, otherwise the window determines the setting. The latter
        // writes a setting already during the alignment, unlike the edges.
        if (cameraSettings->lineScanImageHeight.Value() > 32)
            adjust(bottom, top + lineHeight.Value());
        else
            lineHeight.SetUnchecked(bottom - top + 1);
        // Past the end of the sensor the window is moved up rather than cut, so top follows
        // bottom.
        if (bottom >= sensorHeight)
        {
            adjust(bottom, sensorHeight - 1);
            adjust(top, bottom - lineHeight.Value());
        }
    }
    else
    {
        // Outside that line mode, rows go in steps of 8, with the same inclusive rule as the
        // columns: 5 to 100 becomes 8 to 103.
        adjust(top, RoundUp(top, 8));
        adjust(bottom, RoundUp(bottom + 1, 8) - 1);
    }

    const int minWidth = sensor.minAoiWidth;
    // Too narrow a window grows to the right first; if that leaves the sensor, it is placed
    // against the right border. With a minimum of 256 on 2048 columns, 1920 to 1983 first becomes
    // 1920 to 2175, then 1792 to 2047. A minimum of 0 means there is none.
    if (minWidth > 0 && right - left + 1 < minWidth)
    {
        adjust(right, left + minWidth - 1);
        if (right >= sensorWidth)
        {
            adjust(left, sensorWidth - minWidth);
            adjust(right, sensorWidth - 1);
        }
    }
    // Rounding up can pass the last column when the sensor width is no multiple of the
    // granularity: with 2040 columns and steps of 32, 2035 becomes 2047 and is cut back to 2039.
    if (right >= sensorWidth)
        adjust(right, sensorWidth - 1);
    if (bottom >= sensorHeight)
        adjust(bottom, sensorHeight - 1);
    // Alignment can leave nothing of a small window: without a minimum width, 40 to 60 in steps of
    // 32 becomes 64 to 63. The full width is used then.
    if (left >= right)
    {
        adjust(left, 0);
        adjust(right, sensorWidth - 1);
    }
    // A single row, with bottom equal to top, is still accepted; only a reversed range falls back
    // to the full height.
    if (bottom < top)
    {
        adjust(top, 0);
        adjust(bottom, sensorHeight - 1);
    }

    {
        // The edges are published together, so that GetAoi, which takes the same lock, cannot
        // return a mix of old and new ones.
        MutexLock lock(aoiLock);
        aoiLeft = left;
        aoiRight = right;
        aoiTop = top;
        aoiBottom = bottom;
        imageWidth = right - left + 1;
        // In line mode the image height is the number of lines collected into an image,
        // independent of the rows read from the sensor.
        imageHeight = lineMode ? cameraSettings->lineScanImageHeight.Value() : bottom - top + 1;
    }
    return changed;
}

void Camera::GetAoi(int& left, int& right, int& top, int& bottom) const
{
    MutexLock lock(aoiLock);
    left = aoiLeft;
    right = aoiRight;
    top = aoiTop;
    bottom = aoiBottom;
}

// Writes the edges in use back to the settings, so it belongs after AlignAoi; before that it would
// overwrite the requested AOI with the previous one.
void Camera::StoreAoi()
{
    int left = 0, right = 0, top = 0, bottom = 0;
    GetAoi(left, right, top, bottom);
    cameraSettings->aoiLeft.SetUnchecked(left);
    cameraSettings->aoiRight.SetUnchecked(right);
    cameraSettings->aoiTop.SetUnchecked(top);
    cameraSettings->aoiBottom.SetUnchecked(bottom);
}

// A request for line mode is ignored if the sensor cannot do it, so callers must use the returned
// mode, not the requested one. The area image height comes from the published AOI, which therefore
// has to be aligned first.
bool Camera::SetScanMode(bool line, int lines)
{
    lineMode = line && lineCapable;
    imageHeight = lineMode ? lines : aoiBottom - aoiTop + 1;
    if (pelikor->IsStrobeUsable() && !lineScan)
        pelikor->ApplyStrobe(cameraSettings->useStrobe.value, grabbing);
    if (open)
        CheckResult(LX_set_trigger_mode(cameraSettings->triggerMode.Value()), SiteTriggerMode);
    return lineMode;
}

void Camera::SetTriggerLine(int line)
{
    if (open)
        CheckResult(LX_set_special_option("TriggerLine", line), SiteTriggerLine);
}

// Maps each grey value i to 255 * (i / 255) ^ (100 / gamma), so 100 is linear and larger values
// brighten. A gamma of 200 gives the exponent 0.5 and turns 64 into 128, while 0 and 255 stay
// fixed. A value outside the range leaves both the setting and the table unchanged.
void Camera::SetGamma(int gamma, bool record)
{
    // The exponent is 100 / gamma: a gamma of 0 (or below) has none.
    if (gamma < MinGamma || gamma > MaxGamma)
        return;
    if (record)
        settings->changeHistory.Set(cameraSettings->gamma, gamma);
    const double exponent = 100.0 / gamma;
    auto table = std::make_shared<cv::Mat>(1, 256, CV_8UC1);
    for (int i = 0; i < 256; ++i)
    {
        const double value = std::round(255.0 * std::pow(i / 255.0, exponent));
        uint8_t& entry = table->at<uint8_t>(0, i);
        // The cast is only defined for values that fit. A NaN fails every comparison and so ends
        // up as 0.
        if (value > 255.0 || value < 0.0 || std::isnan(value))
            entry = value > 0.0 ? 255 : 0;
        else
            entry = static_cast<uint8_t>(value);
    }
    // The finished table replaces the old one under the lock and is not modified afterwards; a
    // reader still holding the old pointer keeps a complete table. The version is raised under the
    // same lock so that it matches the table.
    MutexLock lock(gammaLock);
    gammaTable = std::move(table);
    gammaVersion.fetch_add(1, std::memory_order_release);
}

// The index wraps at 256 instead of reading outside the table, so 256 reads entry 0. Without a
// table the result is 0.
uint8_t Camera::GetGamma(int index) const
{
    MutexLock lock(gammaLock);
    return gammaTable ? gammaTable->at<uint8_t>(0, index & 0xFF) : 0;
}

// Table and version are read under one lock and belong together, so a caller can compare versions
// to see whether its table is outdated. The shared pointer keeps the table alive after SetGamma
// replaces it; it is null if no table is set.
std::shared_ptr<const cv::Mat> Camera::GetGammaTable(uint64_t& version) const
{
    MutexLock lock(gammaLock);
    version = gammaVersion.load(std::memory_order_relaxed);
    return gammaTable;
}

void Camera::SetFocus(int focus, bool record)
{
    // A focus range that ends below 2 marks a camera without adjustable focus.
    if (cameraSettings->focus.Max() < 2)
        return;
    // Libraries before 1.7 have no focus option; their lens is driven over the lens bus by
    // the focus control, not through the camera library.
    if (libraryVersion < FocusOptionVersion)
        focusControl->SetLensPosition(focus);
    else if (open)
        CheckResult(LX_set_special_option("Focus", focus), SiteFocus);
    if (record)
        settings->changeHistory.Set(cameraSettings->focus, focus);
}

void Camera::SetTriggerMode(int mode, bool record)
{
    // Only a mode that is new and within the limits of the setting reaches the change history,
    // which avoids entries without a change. The limits guard the setting only; the mode passed in
    // is what the sensor gets.
    Property<eLX_TRIGGER_MODE>& setting = cameraSettings->triggerMode;
    if (record && mode != static_cast<int>(setting.Value()) && mode >= static_cast<int>(setting.Min()) &&
        mode <= static_cast<int>(setting.Max()))
        settings->changeHistory.Set(setting, static_cast<eLX_TRIGGER_MODE>(mode));
    if (pelikor->IsStrobeUsable() && !lineScan)
        pelikor->ApplyStrobe(cameraSettings->useStrobe.value, grabbing);
    if (open)
        CheckResult(LX_set_trigger_mode(mode), SiteTriggerMode);
}

// Returns the code of the library, or LX_OK if there was nothing to write because the camera is
// closed, virtual or not installed. LX_OK therefore does not prove that a sensor took the value.
// With quiet set, the caller has to deal with the code itself.
uint32_t Camera::SetExposureTime(int microseconds, bool record, bool quiet)
{
    if (!installed || IsVirtual())
        return LX_OK;
    uint32_t code = LX_OK;
    if (open)
    {
        {
            // Shared with GetExposureRange, whose probe would otherwise overwrite this value when
            // it restores the exposure it had read.
            MutexLock lock(valueLock);
            code = LX_set_shutter_time(microseconds);
            if (code == LX_OK)
                cameraExposure = microseconds;
        }
        if (!quiet)
            CheckResult(code, SiteSetExposure);
    }
    if (record)
        settings->changeHistory.Set(cameraSettings->exposure, microseconds);
    return code;
}

void Camera::SetGain(int gain, bool record)
{
    if (!installed || IsVirtual())
        return;
    if (open)
    {
        const uint32_t code = LX_set_gain(gain);
        CheckResult(code, SiteSetGain);
        // cameraGain follows only values the sensor accepted, while the setting below records the
        // requested gain in any case.
        if (code == LX_OK)
            cameraGain = gain;
    }
    if (record)
        settings->changeHistory.Set(cameraSettings->gain, gain);
}

// Unlike the other setters, this one updates the settings even without record; record only decides
// whether the change goes through the history.
void Camera::SetGainRGB(int red, int green, int blue, bool record)
{
    if (!installed || IsVirtual())
        return;
    SettingsCamera& camera = *cameraSettings;
    if (record)
    {
        settings->changeHistory.Set(camera.gainRed, red);
        settings->changeHistory.Set(camera.gainGreen, green);
        settings->changeHistory.Set(camera.gainBlue, blue);
    }
    else
    {
        camera.gainRed.Set(red);
        camera.gainGreen.Set(green);
        camera.gainBlue.Set(blue);
    }
    // IMX sensors take no colour gains: the process thread applies them to the pattern.
    if (colorOutput && open && !FindSensor(sensorType).imx)
    {
        const uint32_t code = LX_set_gain_rgb(red, green, blue);
        CheckResult(code, SiteSetGainRgb);
        if (code == LX_OK)
        {
            cameraRed = red;
            cameraGreen = green;
            cameraBlue = blue;
        }
    }
}

void Camera::SetBlackLevel(int level, bool record)
{
    if (!installed || IsVirtual())
        return;
    if (record)
        settings->changeHistory.Set(cameraSettings->blackLevel, level);
    // The setting is recorded even if the sensor has no adjustable black level; only the library
    // call depends on it.
    if (open && blackLevelSupported)
    {
        const uint32_t code = LX_set_black(level);
        CheckResult(code, SiteSetBlack);
        if (code == LX_OK)
            cameraBlackLevel = level;
    }
}

void Camera::SetMirror(int mirror, bool record)
{
    Property<int>& setting = cameraSettings->mirror;
    // Equal limits leave nothing to choose, which is how a sensor without this option shows up
    // here. SetTestPattern uses the same rule.
    if (setting.Min() == setting.Max())
        return;
    if (record)
        settings->changeHistory.Set(setting, mirror);
    if (open)
        CheckResult(LX_set_special_option("Mirror", mirror), SiteMirror);
}

void Camera::SetTestPattern(int pattern, bool record)
{
    Property<int>& setting = cameraSettings->testPattern;
    if (setting.Min() == setting.Max())
        return;
    if (record)
        settings->changeHistory.Set(setting, pattern);
    if (open)
        CheckResult(LX_set_special_option("ImageMode", pattern), SiteTestPattern);
}

void Camera::SetLineDelay(int delay)
{
    if (open && (IsDualLineSensor() || sensorType == LX_CAMERA_GL7004))
        CheckResult(LX_set_special_option("LineDelay", delay), SiteLineDelay);
}

// Switches only colour sensors other than the GL7004; for the rest it just returns the current
// depth. Colour output does not imply 24 bits: that needs the OstrelK4 hardware and a sensor that
// is not limited to Bayer data, otherwise the pixels stay at 8 bits. ApplySpecialOptions derives
// both values by the same rule, so change them together.
int Camera::SetMonochrome(bool mono)
{
    const int type = sensorType;
    if (colorSensor && type != LX_CAMERA_GL7004)
    {
        colorOutput = !mono;
        bitsPerPixel =
            colorOutput && pelikor->GetHardwareKind() == HardwareKindOstrelK4 && !FindSensor(type).bayerOnly ? 24 : 8;
    }
    return bitsPerPixel;
}

bool Camera::IsDualLineSensor() const
{
    return FindSensor(sensorType).dualLine;
}

bool Camera::UsesEncoderTrigger() const
{
    const int type = sensorType;
    return (lineScan && type != LX_CAMERA_GL7004) || (FindSensor(type).group == SensorGroup::Lince && lineMode);
}

// True means the value was read from the sensor. False means it is the setting, or 0 without an
// installed camera, so the output is usable either way. GetGain follows the same contract.
bool Camera::GetExposureTime(int& microseconds)
{
    if (!installed)
    {
        microseconds = 0;
        return false;
    }
    if (open && LX_get_shutter_time(&microseconds) == LX_OK)
        return true;
    microseconds = cameraSettings->exposure.Value();
    return false;
}

bool Camera::GetGain(int& gain)
{
    if (!installed)
    {
        gain = 0;
        return false;
    }
    if (open && LX_get_gain(&gain) == LX_OK)
        return true;
    gain = cameraSettings->gain.Value();
    return false;
}

// A closed camera reports the stored gains with the maximum of the setting and returns false. An
// open one returns true with the fixed sensor range 0 to 1023.
bool Camera::GetGainRGB(int& red, int& green, int& blue, int& minimum, int& maximum)
{
    SettingsCamera& camera = *cameraSettings;
    if (!installed)
    {
        red = green = blue = minimum = maximum = 0;
        return false;
    }
    if (!open)
    {
        red = camera.gainRed.Value();
        green = camera.gainGreen.Value();
        blue = camera.gainBlue.Value();
        minimum = 0;
        maximum = camera.gainRed.Max();
        return false;
    }
    // These sensors have no colour gains to read, so unity is reported for all three, whatever the
    // settings apply to the image.
    if (FindSensor(sensorType).imx)
        red = green = blue = UnityColorGain;
    else
        CheckResult(LX_get_gain_rgb(&red, &green, &blue), SiteGetGainRgb);
    minimum = 0;
    maximum = MaxColorGain;
    return true;
}

bool Camera::GetBlackLevel(int& level)
{
    if (open && blackLevelSupported && LX_get_black(&level) == LX_OK)
        return true;
    level = cameraSettings->blackLevel.Value();
    return false;
}

// Finds the limits by experiment: it writes a very short and a long exposure and reads back what
// the sensor made of them. The exposure really changes for a moment, and the camera has to be
// open. The outputs are set only if every step succeeds.
bool Camera::GetExposureRange(int& current, int& minimum, int& maximum)
{
    if (!installed || !open)
        return false;
    // These sensors and modes are probed with 2000 instead of 100000 as the long exposure.
    const bool shortExposures =
        lineScan || sensorType == LX_CAMERA_GL7004 || (FindSensor(sensorType).group == SensorGroup::Lince && lineMode);
    // The probe writes two exposures and puts the first back: no other exposure may be
    // written in between (an automatic-exposure step would be undone).
    MutexLock lock(valueLock);
    int read = 0;
    if (LX_get_shutter_time(&read) != LX_OK)
        return false;
    int low = 0;
    int high = 0;
    // The chain stops at the first failure, so low and high are meaningful only if probed is true.
    const bool probed = LX_set_shutter_time(2) == LX_OK && LX_get_shutter_time(&low) == LX_OK &&
                        LX_set_shutter_time(shortExposures ? 2000 : 100000) == LX_OK &&
                        LX_get_shutter_time(&high) == LX_OK;
    // Kept out of the chain above, so that the exposure is put back even when the probe stopped
    // halfway.
    const bool restored = LX_set_shutter_time(read) == LX_OK;
    if (!probed || !restored)
        return false;
    current = read;
    minimum = low;
    maximum = high;
    return true;
}

// Sends the options of the current sensor group from the settings and then derives the output
// format. Each group gets only its own branch, so an option shared by several groups has to be
// added to each of them.
void Camera::ApplySpecialOptions()
{
    const SettingsCamera& camera = *cameraSettings;
    const auto set = [this](const char* name, int value, int site)
    { CheckResult(LX_set_special_option(name, value), site); };

    if (pelikor->GetHardwareKind() == HardwareKindOstrelK4 && !camera.isVirtual.value)
    {
        set("InsertImageCounter", camera.imageCounter.value, 2021);
        set("InsertTriggerCounter", camera.triggerCounter.value, 2022);
        set("InsertTimeStamp", camera.timeStamp.value, 2023);
    }

    const int type = sensorType;
    const SensorInfo& sensor = FindSensor(type);
    const SensorGroup group = sensor.group;
    if (group == SensorGroup::Ev76c || group == SensorGroup::Noip)
    {
        set("ImageMode", camera.testPattern.Value(), 2123);
    }
    else if (group == SensorGroup::LineScan || group == SensorGroup::DualLineScan)
    {
        set("CDS_Gain", camera.cdsGain.value ? 4 : 1, 2050);
        set("InsertLineCounters", camera.lineCounter.value, 2051);
        set("Mirror", camera.mirror.Value(), 2121);
        set("ImageMode", camera.testPattern.Value(), 2123);
    }
    else if (group == SensorGroup::Ev2s)
    {
        if (lineMode)
        {
            LX_set_special_option("TriggerDivider", static_cast<int>(camera.triggerDivider.Value()));
            LX_set_special_option("FrameTriggerMode", static_cast<int>(camera.frameTriggerMode.Value()));
            LX_set_special_option("FrameTriggerDelay", static_cast<int>(camera.frameTriggerDelay.Value()));
        }
        set("Mirror", camera.mirror.Value(), 2121);
        set("ImageMode", camera.testPattern.Value(), 2123);
        // A negative rate means that none is requested; the option is then not sent at all. The
        // other rate options below work the same way.
        if (camera.frameRate.Value() >= 0)
            set("FrameRate", camera.frameRate.Value(), 2125);
    }
    else if (group == SensorGroup::Lince)
    {
        // Mode 0 sends no HDR option, not even one to switch it off. The second reset value is
        // used by mode 2 only.
        const int mode = camera.hdrMode.Value();
        if (hdr && mode != 0)
        {
            set("HDR_Mode", mode, 2075);
            set("HDR_K", camera.hdrCompression.Value(), 2076);
            set("HDR_Vrsta", camera.hdrVrsta.Value(), 2077);
            if (mode == 2)
                set("HDR_Vrstb", camera.hdrVrstb.Value(), 2079);
        }
        set("Mirror", camera.mirror.Value(), 2121);
        if (camera.frameRate.Value() >= 0)
            set("FrameRate", camera.frameRate.Value(), 2125);
    }
    else if (group == SensorGroup::Imx)
    {
        set("Compression", camera.compressionMapping.Value(), 2095);
        set("Mirror", camera.mirror.Value(), 2121);
        set("ImageMode", camera.testPattern.Value(), 2123);
        if (camera.frameRate.Value() >= 0)
            set("FrameRate", camera.frameRate.Value(), 2125);
    }
    else if (group == SensorGroup::Gpixel)
    {
        set("AnalogGain", camera.analogGain.Value(), 2111);
        set("LoadShadingCoeff", 0, 2112);
        set("LineDelay", camera.lineDelayGpixel.Value(), 2113);
        set("Mirror", camera.mirror.Value(), 2121);
        set("ImageMode", camera.testPattern.Value(), 2123);
        if (camera.lineRate.Value() >= 0)
            set("LineRate", camera.lineRate.Value(), 2127);
    }

    // Runs for every start and follows useRAW, so it replaces what an earlier SetMonochrome chose.
    // Raw output is 8 bits on all hardware.
    if (type != LX_CAMERA_GL7004 && colorSensor)
    {
        const bool raw = camera.useRAW.value;
        colorOutput = !raw;
        bitsPerPixel = raw || pelikor->GetHardwareKind() != HardwareKindOstrelK4 || sensor.bayerOnly ? 8 : 24;
    }
}

// Applies only to an open, real camera whose grabber type is Sensor. The step list needs the
// sequencer, but the LED current is also sent without it if the camera supports setting it.
void Camera::ApplySequencer()
{
    if (!open || cameraSettings->isVirtual.value || cameraSettings->grabberType.Value() != SettingsCamera::Sensor)
        return;
    const std::vector<IlluminationEntry>& steps = cameraSettings->illumination;
    if (sequencer && !steps.empty())
    {
        CheckResult(LX_set_special_option("SequencerStepCount", static_cast<int>(steps.size())), 2145);
        // SequencerStep selects the step that the three options after it refer to, so it has to
        // come first in each round. Steps count from 0: two entries give one count call and two
        // rounds of four calls, nine in all.
        for (size_t i = 0; i < steps.size(); ++i)
        {
            CheckResult(LX_set_special_option("SequencerStep", static_cast<int>(i)), 2150);
            CheckResult(LX_set_special_option("SequencerTriggerMode", steps[i].trigger), 2151);
            CheckResult(LX_set_special_option("SequencerFlashEnable", steps[i].channel), 2152);
            CheckResult(LX_set_special_option("SequencerFlashTime", steps[i].duration), 2153);
        }
    }
    if (sequencer || ledCurrent)
        CheckResult(LX_set_special_option("LedCurrent", cameraSettings->ledCurrent.Value()), 2159);
}
