// Installation of the camera, the sensor table, reinitialisation and configuration.

#include "acquisition/Camera.h"
#include "acquisition/CameraPeers.h"
#include "acquisition/FocusControl.h"

#include "acquisition/Pelikor.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "settings/Settings.h"
#include "settings/SettingsCamera.h"

#include <arpa/inet.h>

#include <algorithm>
#include <exception>

namespace
{
using SensorGroup = Camera::SensorGroup;

// What every sensor of a group shares.
struct GroupTraits
{
    SensorGroup group;
    // AOI edges and widths follow a step that depends on the group, for example 8 for LineScan and
    // 64 for Imx. MakeSensor copies it into each SensorInfo of the group.
    int aoiGranularity;
    int minAoiWidth;
    // For a line-scan sensor ReadSensorGeometry takes this as the sensor height, since one line
    // has no height of its own. The area groups hold 0 here, and their height comes from the
    // camera.
    int scanHeight;
    // The bottom edge TakeSensorDefaults gives a line-scan sensor: half of scanHeight in each
    // line-scan row, such as 2048 of 4096.
    int defaultScanHeight;
    // ApplySensorLimits turns these into the upper limits of the settings. A maximum of -1 for a
    // rate leaves the range -1 to -1, so the setting can hold nothing else.
    Camera::SensorLimits limits;
};

// Each group needs exactly one row. MakeSensor finds it by the group value, not by position, so
// the order is free, but a group without a row would keep the initial values of SensorInfo.
constexpr GroupTraits Groups[] = {
    {SensorGroup::Other, 8, 0, 0, 0, {0, 0, -1, -1, 0}},
    {SensorGroup::Ev76c, 8, 0, 0, 0, {0, 3, -1, -1, 0}},
    {SensorGroup::Noip, 8, 0, 0, 0, {0, 1, -1, -1, 0}},
    {SensorGroup::LineScan, 8, 0, 4096, 2048, {1, 1, -1, -1, 0}},
    {SensorGroup::DualLineScan, 8, 0, 4096, 2048, {1, 1, -1, -1, 0}},
    {SensorGroup::Ev2s, 8, 0, 0, 0, {3, 1, 29999, -1, 0}},
    {SensorGroup::Lince, 64, 0, 0, 0, {3, 0, 29999, -1, 0}},
    {SensorGroup::GigE, 32, 0, 0, 0, {0, 0, -1, -1, 0}},
    {SensorGroup::Imx, 64, 1216, 0, 0, {3, 1, 1333, -1, 2}},
    {SensorGroup::Gpixel, 32, 0, 16384, 8192, {1, 2, -1, 199999, 0}},
};

// Derives all of a sensor's properties from its group, except the name and the color and lineScan
// flags. A new sensor of a known group therefore needs only a row in BuildTable.
Camera::SensorInfo MakeSensor(const char* name, bool color, bool lineScan, SensorGroup group)
{
    Camera::SensorInfo info;
    info.name = name;
    info.color = color;
    info.lineScan = lineScan;
    info.group = group;
    info.imx = group == SensorGroup::Imx;
    info.dualLine = group == SensorGroup::DualLineScan;
    info.lineMode = group == SensorGroup::Ev2s || group == SensorGroup::Lince;
    // An Imx sensor has this set for mono and color alike, an Ev2s sensor only for color. Type 36
    // (mono, Imx) gives true, type 22 (mono, Ev2s) gives false.
    info.reportsBayerOrder = info.imx || (group == SensorGroup::Ev2s && color);
    info.bayerOnly = group == SensorGroup::Noip && color;
    for (const GroupTraits& traits : Groups)
    {
        if (traits.group != group)
            continue;
        info.aoiGranularity = traits.aoiGranularity;
        info.minAoiWidth = traits.minAoiWidth;
        info.scanHeight = traits.scanHeight;
        info.defaultScanHeight = traits.defaultScanHeight;
        info.limits = traits.limits;
    }
    return info;
}

// Expands the compact rows into the map by sensor type. The types have gaps, such as 18, 19, 28
// and 31, and FindSensor answers those with a fallback entry. Two rows of one type would not be
// reported: the later one would replace the earlier.
std::map<int, Camera::SensorInfo> BuildTable()
{
    struct Row
    {
        int type;
        const char* name;
        bool color;
        bool lineScan;
        // The group decides the behaviour, not the name: type 27 is named IMX296 but is in Other,
        // so its imx flag is false and ReadColorGains would not treat it as an Imx sensor.
        SensorGroup group;
    };
    using enum Camera::SensorGroup;
    static const Row rows[] = {
        {2, "MT9V032M, 752 x 480, Mono", false, false, Other},
        {3, "MT9V032C, 752 x 480, Color", true, false, Other},
        {4, "EV76C560M, 1280 x 1024, Mono", false, false, Ev76c},
        {5, "EV76C560C, 1280 x 1024, Color", true, false, Ev76c},
        {6, "EV76C570M, 1600 x 1200, Mono", false, false, Ev76c},
        {7, "EV76C570C, 1600 x 1200, Color", true, false, Ev76c},
        {8, "NOIP3SN5000A, 2592 x 2048, Mono", false, false, Noip},
        {9, "NOIP3SE5000A, 2592 x 2048, RGB", true, false, Noip},
        {10, "DR2K7, 2048 x 1, Mono", false, true, LineScan},
        {11, "DR4K7, 4096 x 1, Mono", false, true, LineScan},
        {12, "DR4K3.5, 4096 x 1, Mono", false, true, LineScan},
        {13, "DR8K3.5, 8192 x 1, Mono", false, true, LineScan},
        {14, "DR2x2K7, 2048 x 2, Mono", false, true, DualLineScan},
        {15, "DR2x4K7, 4096 x 2, Mono", false, true, DualLineScan},
        {16, "DR2x2K7, 2048 x 2, RGB (GB RG)", true, true, DualLineScan},
        {17, "DR2x4K7, 4096 x 2, RGB (GB RG)", true, true, DualLineScan},
        {20, "MT9V032M, 736 x 480, Mono", false, false, Other},
        {21, "MT9V032M, 736 x 480, Color", true, false, Other},
        {22, "EV2S02MB, 1920 x 1080, Mono", false, false, Ev2s},
        {23, "EV2S02M, 1920 x 1080, Color", true, false, Ev2s},
        {24, "EV2S05MB, 2560 x 1936, Mono", false, false, Ev2s},
        {25, "EV2S05MC, 2560 x 1936, Color", true, false, Ev2s},
        {26, "Virtual from File", false, false, Other},
        {27, "IMX296, 1440 x 1080, Mono", false, false, Other},
        {29, "Lince5M181, 2560 x 2048, Mono", false, false, Lince},
        {30, "Lince5M181, 2560 x 2048, Color", true, false, Lince},
        {32, "GigE Brevant, 1920 x 1080, Mono", false, false, GigE},
        {33, "GigE Brevant, 1920 x 1080, Color", true, false, GigE},
        {34, "GigE Brevant, 2560 x 1936, Mono", false, false, GigE},
        {35, "GigE Brevant, 2560 x 1936, Color", true, false, GigE},
        {36, "IMX565, 4096 x 3008, Mono", false, false, Imx},
        {37, "IMX565, 4096 x 3008, Color", true, false, Imx},
        {38, "IMX567, 2432 x 2064, Mono", false, false, Imx},
        {39, "IMX567, 2432 x 2064, Color", true, false, Imx},
        {40, "Gpixel GL7004, 4096 x 4, Color", true, true, Gpixel},
        {41, "GigE Brevant, Quorix", false, false, GigE},
        {42, "IMX568, 2472 x 2064, Mono", false, false, Imx},
        {43, "IMX568, 2472 x 2064, Color", true, false, Imx},
    };
    std::map<int, Camera::SensorInfo> table;
    for (const Row& row : rows)
        table[row.type] = MakeSensor(row.name, row.color, row.lineScan, row.group);
    return table;
}
} // namespace

const std::map<int, Camera::SensorInfo>& Camera::GetSensorTable()
{
    // Built by its first user; the others wait (static initialisation).
    static const std::map<int, SensorInfo> table = BuildTable();
    return table;
}

// Always returns a usable entry, so callers need no check. The reference points into static data
// and stays valid after the call. An unlisted type gets the traits of Other with an AOI step of 8,
// while LX_CAMERA_GIGE gets those of GigE with a step of 32.
const Camera::SensorInfo& Camera::FindSensor(int type)
{
    static const SensorInfo unknown = MakeSensor("???", false, false, SensorGroup::Other);
    // The installation type of a GigE Vision sensor is no sensor of the table.
    static const SensorInfo gigE = MakeSensor("???", false, false, SensorGroup::GigE);
    const auto& table = GetSensorTable();
    const auto found = table.find(type);
    if (found != table.end())
        return found->second;
    return type == LX_CAMERA_GIGE ? gigE : unknown;
}

// Takes name, color and line-scan flags from the table for the current sensorType, which must be
// set before. For a virtual camera NameVirtualSensor then replaces the name and colorOutput, so it
// has to run after this.
void Camera::BuildSensorInfo()
{
    const SensorInfo& info = FindSensor(sensorType);
    {
        MutexLock lock(namesLock);
        sensorName = info.name;
    }
    colorOutput = info.color;
    colorSensor = info.color;
    lineScan = info.lineScan;
}

// Installs the camera the settings ask for and returns the library's code of the last attempt. A
// failed GigE connection may change the settings themselves, so callers must read isVirtual after
// this call, not before.
uint32_t Camera::InstallCamera()
{
    uint32_t code;
    if (cameraSettings->isVirtual.value)
    {
        code = LX_install_camera(LX_CAMERA_VIRTUAL);
    }
    else if (cameraSettings->grabberType.Value() == SettingsCamera::Sensor)
    {
        code = LX_install_camera(LX_CAMERA_LOCAL);
        int type = 0;
        if (code == LX_OK && LX_get_camera_type(&type) == LX_OK && type == LX_CAMERA_GL7004)
        {
            int left = 0, top = 0, width = 0, lineHeight = 0, lines = 0, format = 0;
            // The present geometry is read and written back unchanged, because the scan parameters
            // can only be set together here; the pixel format is the one thing that differs, 24
            // bits for color and 8 for mono.
            LX_get_scan_param(&left, &top, &width, &lineHeight, &lines, &format);
            const bool color = cameraSettings->useColorFormat.value;
            colorOutput = color;
            colorSensor = color;
            bitsPerPixel = color ? 24 : 8;
            CheckResult(
                LX_set_scan_param(left, top, width, lineHeight, lines, color ? LX_FORMAT_RGB24 : LX_FORMAT_MONO8),
                2235);
        }
    }
    else
    {
        const std::string& text = cameraSettings->gigEIPAddress.value;
        // inet_aton stores the address in network byte order and it is passed on as it is. Text
        // that is no IPv4 address ends up as address 0.
        struct in_addr address = {};
        if (inet_aton(text.c_str(), &address) == 0)
            address.s_addr = 0;
        code = LX_install_camera(LX_CAMERA_GIGE, address.s_addr);
        // This one code starts a chain of fallbacks: first the local sensor, then the virtual
        // camera with the path "sequence". Each step is written into the settings, so the next
        // InstallCamera goes straight to the choice that was reached. Other errors change no
        // setting and go back to the caller.
        if (code == LX_ERROR_TEXT)
        {
            LogLastError(2245);
            log->AddFormatted(LogType::Error, MessageTable::Get(MsgGigEConnectFailed), text.c_str());
            cameraSettings->grabberType.SetUnchecked(SettingsCamera::Sensor);
            code = LX_install_camera(LX_CAMERA_LOCAL);
            if (code != LX_OK)
            {
                cameraSettings->isVirtual.value = true;
                cameraSettings->virtualSensorPath.value = "sequence";
                code = LX_install_camera(LX_CAMERA_VIRTUAL);
            }
        }
        else if (code != LX_OK)
        {
            log->AddFormatted(LogType::Error, "%d:Error code %u", 2245, code);
        }
    }
    if (libraryVersion > 1069999)
        newLibrary = true;
    return code;
}

// Learns what the installed camera is and can do, brings the settings in line with it and
// uninstalls it again; Configure does the installation for use. False is returned only when the
// virtual camera's files cannot be opened. True also covers control not obtained, a failed
// installation and a caught exception, so it does not prove that a camera was found.
bool Camera::Reinitialize()
{
    if (!AcquireControl(true))
        return true;
    // AcquireControl has already locked controlLock. Adopting it takes over that lock without
    // locking again and releases it on every way out, exceptions included.
    RecursiveMutexLock control(controlLock, std::adopt_lock);
    // The construction's own reinitialisation is not counted.
    if (Exists())
        ++reinitializeCount;
    // Remembered before StopLocked, since the restart at the end depends on it. The library must
    // not be grabbing while the camera is installed anew.
    const bool wasGrabbing = grabbing;
    if (wasGrabbing)
        StopLocked();

    try
    {
        const uint32_t code = InstallCamera();
        if (code != LX_OK)
        {
            CheckResult(code, 150);
        }
        else
        {
            int type = 0;
            LX_get_camera_type(&type);
            sensorType = type;
            // ProbeLineMode only ever sets these two to true, so they are cleared here. Otherwise
            // a sensor without line mode would inherit them from the one before.
            lineCapable = false;
            hdr = false;

            const bool isVirtual = cameraSettings->isVirtual.value;
            int fileWidth = 0, fileHeight = 0, fileFormat = 0;
            if (isVirtual && !OpenVirtualFiles(fileWidth, fileHeight, fileFormat))
                return false;
            // The order of these steps matters. BuildSensorInfo supplies the color flags that
            // ProbeLineMode and ReadColorGains test, and NameVirtualSensor corrects them for a
            // virtual camera in between. Exposure, gain, black level and color gains are read
            // before ReadSensorGeometry, because that may call TakeSensorDefaults, which copies
            // the values read into the settings.
            ProbeSensorOptions();
            BuildSensorInfo();
            if (isVirtual)
                NameVirtualSensor(fileWidth, fileHeight, fileFormat);
            ProbeLineMode();

            installed = true;
            open = true;
            ReadExposureAndGain();
            ReadBlackLevel();
            if (colorOutput)
                ReadColorGains();
            ReadSensorGeometry();
            FinishReinitialize();
        }
    }
    catch (const std::exception& error)
    {
        log->AddEscaped(LogType::Error, error.what());
    }

    // Stands outside the try block, so a grab that was stopped is started again even after an
    // installation error or an exception.
    if (wasGrabbing)
        StartLocked();
    // From now on a different sensor no longer causes TakeSensorDefaults to overwrite the user's
    // settings.
    firstReinitialize = false;
    return true;
}

// Points the virtual camera at its files and reports the size and format found there. On failure
// it uninstalls the camera itself, because Reinitialize returns at once and never gets to
// FinishReinitialize.
bool Camera::OpenVirtualFiles(int& width, int& height, int& format)
{
    const std::string option =
        "FilePath:" + settings->directoryImage.value + "/" + cameraSettings->virtualSensorPath.value;
    const uint32_t result = LX_set_special_option(option.c_str(), 0);
    if (result != LX_OK)
    {
        CheckResult(result, 173);
        installed = false;
        open = false;
        LX_uninstall_camera();
        return false;
    }
    int left = 0, top = 0, lineHeight = 0, lines = 0;
    LX_get_scan_param(&left, &top, &width, &lineHeight, &lines, &format);
    // A line count of 0 is taken as one block: a lineHeight of 480 with 0 lines gives 480, while
    // 256 with 4 lines gives 1024.
    height = lineHeight * std::max(lines, 1);
    return true;
}

void Camera::ProbeSensorOptions()
{
    int value = 0;
    // Being able to read the option is not enough here, its value must be 3. For LedCurrent below,
    // a successful read alone counts and the value is ignored.
    sequencer = LX_get_special_option("SequencerFlashEnable", &value) == LX_OK && value == 3;
    ledCurrent = LX_get_special_option("LedCurrent", &value) == LX_OK;
}

void Camera::NameVirtualSensor(int width, int height, int format)
{
    // The table cannot know whether the files hold color, so the file format or the de-Bayer
    // setting decides. A 640 x 480 mono file without de-Bayering is named "Virtual, 640 x 480,
    // Mono".
    colorOutput = format == LX_FORMAT_RGB24 || cameraSettings->useDeBayer.value;
    MutexLock lock(namesLock);
    sensorName =
        "Virtual, " + std::to_string(width) + " x " + std::to_string(height) + (colorOutput ? ", Color" : ", Mono");
}

void Camera::ProbeLineMode()
{
    // Only the Ev2s and Lince groups carry this flag. For the others lineCapable keeps the false
    // that Reinitialize gave it, and ApplyAoi then never takes the line mode path.
    if (!FindSensor(sensorType).lineMode)
    {
        lineMode = false;
        return;
    }
    lineCapable = true;
    lineMode = cameraSettings->lineScanActivated.value;
    // A mono sensor may use lines of a single row. A color sensor keeps the lower limit the
    // setting already has.
    if (!colorSensor)
    {
        Property<int>& lineHeight = cameraSettings->lineScanLineHeight;
        lineHeight.SetLimits(1, lineHeight.Max());
    }
    int mode = 0;
    // Support is tested by really writing the option, since reading it may work where setting does
    // not. The mode read first is put back afterwards, so the test leaves the camera as it was.
    if (LX_get_special_option("HDR_Mode", &mode) == LX_OK && LX_set_special_option("HDR_Mode", 1) == LX_OK)
    {
        LX_set_special_option("HDR_Mode", mode);
        hdr = true;
    }
}

void Camera::ReadExposureAndGain()
{
    int exposure = 0, gain = 0;
    CheckResult(LX_get_shutter_time(&exposure), 230);
    CheckResult(LX_get_gain(&gain), 232);
    cameraExposure = exposure;
    cameraGain = gain;

    int current = 0, minimum = 0, maximum = 0;
    // Without a range from the camera the setting keeps the limits it has.
    if (GetExposureRange(current, minimum, maximum))
    {
        cameraSettings->exposure.SetLimits(minimum, maximum);
    }
}

void Camera::ReadBlackLevel()
{
    int black = 0;
    // A camera that reports no black level gets the setting pinned to 512 by equal limits.
    // Configure then skips LX_set_black because blackLevelSupported is false.
    if (LX_get_black(&black) != LX_OK)
    {
        blackLevelSupported = false;
        cameraSettings->blackLevel.SetLimits(512, 512);
        cameraSettings->blackLevel.SetUnchecked(512);
        cameraBlackLevel = 512;
    }
    else
    {
        blackLevelSupported = true;
        cameraSettings->blackLevel.SetLimits(0, 1023);
        cameraBlackLevel = black;
    }
}

void Camera::ReadColorGains()
{
    // The library is not asked for the gains of an Imx sensor; 256 is assumed for all three.
    if (FindSensor(sensorType).imx)
        cameraRed = cameraGreen = cameraBlue = 256;
    else
    {
        int red = 0, green = 0, blue = 0;
        CheckResult(LX_get_gain_rgb(&red, &green, &blue), 257);
        cameraRed = red;
        cameraGreen = green;
        cameraBlue = blue;
    }
    const std::pair<Property<int>*, int> gains[] = {{&cameraSettings->gainRed, cameraRed},
                                                    {&cameraSettings->gainGreen, cameraGreen},
                                                    {&cameraSettings->gainBlue, cameraBlue}};
    for (const auto& [setting, cameraValue] : gains)
    {
        // The setting is touched only if it cannot hold the camera's value. With a maximum of 0,
        // left by FinishReinitialize for a mono camera, and a camera value of 256, the range
        // becomes 0 to 1023 and the setting 256. With a maximum of 1023 the user's gain stays. The
        // limits must be widened before the value is set.
        if (setting->Max() < cameraValue)
        {
            setting->SetLimits(0, 1023);
            setting->SetUnchecked(cameraValue);
        }
    }
}

void Camera::ReadSensorGeometry()
{
    int left = 0, top = 0, right = 0, bottom = 0, format = 0;
    CheckResult(LX_get_aoi(&left, &top, &right, &bottom, &format), 279);
    // A right edge of 0 means no usable geometry was read. The former sizes, AOI and bitsPerPixel
    // are then kept.
    if (right == 0)
        return;

    const SensorInfo& sensor = FindSensor(sensorType);
    // The edges are inclusive, so a right edge of 1919 means a width of 1920.
    sensorWidth = imageWidth = right + 1;
    imageHeight = bottom + 1;
    sensorHeight = lineScan ? sensor.scanHeight : bottom + 1;
    cameraSettings->SetAoiLimits(sensorWidth, sensorHeight);
    // Compared with the model stored in the settings, and only in the first reinitialisation:
    // settings made for another sensor are replaced once. The limits are set before, and the AOI
    // is aligned after, so that it starts from the new edges.
    if (firstReinitialize && sensorType != cameraSettings->cameraModel.Value())
        TakeSensorDefaults();
    AlignAoi();
    StoreAoi();
    switch (format)
    {
    case LX_FORMAT_MONO8:
        // A MONO8 report does not settle the depth. On this hardware kind a real color sensor that
        // is not bayerOnly is run at 24 bits, and Configure then asks for RGB24. In the other
        // cases 8 makes Configure ask for MONO8.
        bitsPerPixel = colorOutput && pelikor->GetHardwareKind() == HardwareKindOstrelK4 && !sensor.bayerOnly &&
                               sensorType != LX_CAMERA_VIRTUAL
                           ? 24
                           : 8;
        break;
    case 1:
        bitsPerPixel = 16;
        break;
    case LX_FORMAT_RGBA32:
        bitsPerPixel = 32;
        break;
    case LX_FORMAT_RGB24:
        bitsPerPixel = 24;
        break;
    // An unlisted format leaves bitsPerPixel at its former value.
    default:
        break;
    }
}

// Overwrites the user's settings with the values just read from the camera and opens the AOI to
// the whole sensor. It relies on the exposure, gain, black level, color gain and size members
// being filled already.
void Camera::TakeSensorDefaults()
{
    log->Add(LogType::Warning, MessageTable::GetString(MsgDifferentSensor));
    cameraSettings->exposure.SetUnchecked(cameraExposure);
    cameraSettings->gain.SetUnchecked(cameraGain);
    // The library may report a type beyond those known here; such a type is not stored
    // (it has no value of the setting's type).
    Property<eLX_CAMERA_TYPE>& model = cameraSettings->cameraModel;
    const int type = sensorType;
    if (type >= static_cast<int>(model.Min()) && type <= static_cast<int>(model.Max()))
        model.SetUnchecked(static_cast<eLX_CAMERA_TYPE>(type));
    cameraSettings->gainRed.SetUnchecked(cameraRed);
    cameraSettings->gainGreen.SetUnchecked(cameraGreen);
    cameraSettings->gainBlue.SetUnchecked(cameraBlue);
    cameraSettings->blackLevel.SetUnchecked(cameraBlackLevel);
    cameraSettings->aoiLeft.SetUnchecked(0);
    cameraSettings->aoiTop.SetUnchecked(0);
    cameraSettings->aoiRight.SetUnchecked(sensorWidth);
    // A line-scan sensor starts with the group's default height rather than the largest one, for
    // example 8192 of 16384 for Gpixel.
    cameraSettings->aoiBottom.SetUnchecked(lineScan ? FindSensor(sensorType).defaultScanHeight : sensorHeight.load());
}

void Camera::FinishReinitialize()
{
    log->Add(LogType::Message, GetSensorName());
    // Without color the limits 0 to 0 leave the color gains no other value than 0.
    if (bitsPerPixel > 16 || colorOutput)
        cameraSettings->SetColorGainLimits(0, 1023);
    else
        cameraSettings->SetColorGainLimits(0, 0);
    pelikor->InitCameraStrobe(ledCurrent);
    // The camera is released but installed stays true: it is known to exist, it just is not open
    // until Configure installs it again.
    open = false;
    LX_uninstall_camera();
}

// Installs the camera and programs it from the settings, leaving it open. It relies on what
// Reinitialize found out, such as colorOutput, bitsPerPixel and blackLevelSupported. Errors are
// logged and not returned; a failed installation or an exception ends the work early.
void Camera::Configure()
{
    try
    {
        const uint32_t code = InstallCamera();
        if (code != LX_OK)
        {
            CheckResult(code, 429);
            return;
        }
        installed = true;
        open = true;
        {
            int left = 0, right = 0, top = 0, bottom = 0;
            // The argument order is left, right, top, bottom here, unlike LX_get_aoi, which has
            // top before right.
            GetAoi(left, right, top, bottom);
            aoiOffsetX = left;
            aoiOffsetY = top;
        }

        const bool isVirtual = cameraSettings->isVirtual.value;
        if (isVirtual)
        {
            const std::string option =
                "FilePath:" + settings->directoryImage.value + "/" + cameraSettings->virtualSensorPath.value;
            // The path given in OpenVirtualFiles belonged to the installation that has since been
            // ended, so this one is told again, before its AOI is applied.
            LX_set_special_option(option.c_str(), 0);
        }

        const int red = cameraSettings->gainRed.Value();
        const int green = cameraSettings->gainGreen.Value();
        const int blue = cameraSettings->gainBlue.Value();
        // Color output with less than 24 bits means the camera delivers one-channel MONO8 data.
        // Its gains are then set only on this hardware kind and not for Imx or virtual cameras.
        if (colorOutput && bitsPerPixel < 24)
        {
            if (pelikor->GetHardwareKind() == HardwareKindBrevantR9 && installed && !isVirtual && open &&
                !FindSensor(sensorType).imx)
                LX_set_gain_rgb(red, green, blue);
            ApplyAoi(LX_FORMAT_MONO8);
        }
        else if (colorOutput)
        {
            // Depths below 24 were dealt with above, so what is not 24 here is the 32 that belongs
            // to RGBA32.
            ApplyAoi(bitsPerPixel == 24 ? LX_FORMAT_RGB24 : LX_FORMAT_RGBA32);
            CheckResult(LX_set_gain_rgb(red, green, blue), 454);
        }
        else
        {
            ApplyAoi(LX_FORMAT_MONO8);
        }

        // A virtual camera takes no exposure, gain, black level, trigger or focus; only the limits
        // of the settings still apply.
        if (isVirtual)
        {
            ApplySensorLimits();
            return;
        }

        CheckResult(LX_set_shutter_time(cameraSettings->exposure.Value()), 467);
        CheckResult(LX_set_gain(cameraSettings->gain.Value()), 468);
        if (blackLevelSupported)
            CheckResult(LX_set_black(cameraSettings->blackLevel.Value()), 470);

        const SettingsIo& io = settings->io;
        // With this option the configuration is left to CameraPeers, and the line trigger and line
        // delay below are not set from here.
        if (io.rtccUse.value && io.rtccConfigGrabber.value)
        {
            CameraPeers::Get().RtccConfigGrabber();
        }
        else
        {
            const SensorInfo& sensor = FindSensor(sensorType);
            // Must come after ApplyAoi, which settles both imageHeight and lineMode. If the
            // library refused the line parameters there, lineMode is already false and a Lince
            // sensor gets no line trigger.
            if ((lineScan && sensorType != LX_CAMERA_GL7004) || (sensor.group == SensorGroup::Lince && lineMode))
                pelikor->ConfigureLineTrigger(imageHeight, true);
            if (open && (sensor.dualLine || sensorType == LX_CAMERA_GL7004))
            {
                const int delay = sensorType == LX_CAMERA_GL7004 ? cameraSettings->lineDelayGpixel.Value()
                                                                 : cameraSettings->lineDelay.Value();
                CheckResult(LX_set_special_option("LineDelay", delay), 1531);
            }
        }

        // The lens is looked at before the focus is applied: without one the focus range
        // becomes 1 and the camera library is not asked for a focus it may not have.
        focusControl->Probe();
        SetFocus(cameraSettings->focus.Value(), false);
        ApplySensorLimits();
    }
    catch (const std::exception& error)
    {
        installed = false;
        log->AddEscaped(LogType::Error, error.what());
    }
}

// Programs the AOI in the given format and then makes the members and settings agree with what the
// camera accepted. Line mode, line-scan sensors and area sensors each take their own call.
void Camera::ApplyAoi(int format)
{
    // The four edges of one alignment, taken together: a page may realign the AOI while
    // a start programs it.
    int edgeLeft = 0, edgeRight = 0, edgeTop = 0, edgeBottom = 0, width = 0;
    {
        MutexLock lock(aoiLock);
        edgeLeft = aoiLeft;
        edgeRight = aoiRight;
        edgeTop = aoiTop;
        edgeBottom = aoiBottom;
        width = imageWidth;
    }
    if (lineCapable && lineMode)
    {
        imageHeight = cameraSettings->lineScanImageHeight.Value();
        const int lineHeight = cameraSettings->lineScanLineHeight.Value();
        // The division drops the remainder: a height of 1000 with 16 rows per line gives 62 lines,
        // so 992 rows. A line height of 0 gives 0 lines instead of a division by zero.
        const int lines = lineHeight == 0 ? 0 : imageHeight / lineHeight;
        const uint32_t code = LX_set_scan_param(edgeLeft, edgeTop, width, lineHeight, lines, format);
        if (code != LX_OK)
        {
            CheckResult(code, 2853);
            // Line parameters that are refused turn line mode off, and the same edges are applied
            // as an ordinary area. The edges are inclusive, so 0 to 1079 is a height of 1080.
            lineMode = false;
            imageHeight = edgeBottom - edgeTop + 1;
            CheckResult(LX_set_aoi(edgeLeft, edgeTop, edgeRight, edgeBottom, format), 2859);
        }
        else
        {
            int sizeWidth = 0, height = 0;
            // The height the library reports replaces the requested one in the member and the
            // setting, because whole lines may not add up to the request.
            if (LX_get_image_size(&sizeWidth, &height) == LX_OK && height > 0)
            {
                imageHeight = height;
                cameraSettings->lineScanImageHeight.SetUnchecked(height);
            }
        }
        return;
    }

    imageHeight = edgeBottom - edgeTop + 1;
    // A line-scan sensor gets its image as imageHeight lines of one row each.
    const uint32_t code = lineScan ? LX_set_scan_param(edgeLeft, edgeTop, width, 1, imageHeight, format)
                                   : LX_set_aoi(edgeLeft, edgeTop, edgeRight, edgeBottom, format);
    if (code != LX_OK)
    {
        CheckResult(code, 2877);
        int left = 0, top = 0, right = 0, bottom = 0, reported = 0;
        // After a refusal the camera still has some other AOI. It is read back and stored under
        // aoiLock in one go, so a reader holding the lock never sees old and new edges mixed. If
        // it cannot be read, the requested edges stay.
        if (LX_get_aoi(&left, &top, &right, &bottom, &reported) == LX_OK)
        {
            MutexLock lock(aoiLock);
            aoiLeft = left;
            aoiTop = top;
            aoiRight = right;
            aoiBottom = bottom;
            imageWidth = right - left + 1;
            imageHeight = bottom - top + 1;
        }
    }
    // For this sensor both line settings follow the height in effect, including one just read back
    // after a refusal.
    if (sensorType == LX_CAMERA_GL7004)
    {
        cameraSettings->lineScanImageHeight.SetUnchecked(imageHeight);
        cameraSettings->lineScanLineHeight.SetUnchecked(imageHeight);
    }
}

void Camera::ApplySensorLimits()
{
    int type = sensorType;
    // An open camera is asked for its type directly; otherwise the type remembered from
    // Reinitialize has to do.
    if (open)
        LX_get_camera_type(&type);

    const SensorLimits& limits = FindSensor(type).limits;
    // Only the upper limits depend on the sensor. A maximum of 0 leaves 0 as the single choice,
    // and the rates start at -1, so a group maximum of -1 fixes them there.
    cameraSettings->mirror.SetLimits(0, limits.mirror);
    cameraSettings->testPattern.SetLimits(0, limits.testPattern);
    cameraSettings->frameRate.SetLimits(-1, limits.frameRate);
    cameraSettings->lineRate.SetLimits(-1, limits.lineRate);
    cameraSettings->compressionMapping.SetLimits(0, limits.compression);
}
