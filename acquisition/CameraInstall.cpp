// Installation of the camera, the sensor table, reinitialisation and configuration.

#include "acquisition/Camera.h"
#include "acquisition/CameraPeers.h"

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
bool IsImx(int type)
{
    return (type >= 36 && type <= 39) || type == 42 || type == 43;
}

bool IsDualLine(int type)
{
    return type >= 14 && type <= 17;
}

std::map<int, Camera::SensorInfo> BuildTable()
{
    struct Row
    {
        int type;
        const char* name;
        bool color;
        bool lineScan;
    };
    static const Row rows[] = {
        {2, "MT9V032M, 752 x 480, Mono", false, false},
        {3, "MT9V032C, 752 x 480, Color", true, false},
        {4, "EV76C560M, 1280 x 1024, Mono", false, false},
        {5, "EV76C560C, 1280 x 1024, Color", true, false},
        {6, "EV76C570M, 1600 x 1200, Mono", false, false},
        {7, "EV76C570C, 1600 x 1200, Color", true, false},
        {8, "NOIP3SN5000A, 2592 x 2048, Mono", false, false},
        {9, "NOIP3SE5000A, 2592 x 2048, RGB", true, false},
        {10, "DR2K7, 2048 x 1, Mono", false, true},
        {11, "DR4K7, 4096 x 1, Mono", false, true},
        {12, "DR4K3.5, 4096 x 1, Mono", false, true},
        {13, "DR8K3.5, 8192 x 1, Mono", false, true},
        {14, "DR2x2K7, 2048 x 2, Mono", false, true},
        {15, "DR2x4K7, 4096 x 2, Mono", false, true},
        {16, "DR2x2K7, 2048 x 2, RGB (GB RG)", true, true},
        {17, "DR2x4K7, 4096 x 2, RGB (GB RG)", true, true},
        {20, "MT9V032M, 736 x 480, Mono", false, false},
        {21, "MT9V032M, 736 x 480, Color", true, false},
        {22, "EV2S02MB, 1920 x 1080, Mono", false, false},
        {23, "EV2S02M, 1920 x 1080, Color", true, false},
        {24, "EV2S05MB, 2560 x 1936, Mono", false, false},
        {25, "EV2S05MC, 2560 x 1936, Color", true, false},
        {26, "Virtual from File", false, false},
        {27, "IMX296, 1440 x 1080, Mono", false, false},
        {29, "Lince5M181, 2560 x 2048, Mono", false, false},
        {30, "Lince5M181, 2560 x 2048, Color", true, false},
        {32, "GigE Brevant, 1920 x 1080, Mono", false, false},
        {33, "GigE Brevant, 1920 x 1080, Color", true, false},
        {34, "GigE Brevant, 2560 x 1936, Mono", false, false},
        {35, "GigE Brevant, 2560 x 1936, Color", true, false},
        {36, "IMX565, 4096 x 3008, Mono", false, false},
        {37, "IMX565, 4096 x 3008, Color", true, false},
        {38, "IMX567, 2432 x 2064, Mono", false, false},
        {39, "IMX567, 2432 x 2064, Color", true, false},
        {40, "Gpixel GL7004, 4096 x 4, Color", true, true},
        {41, "GigE Brevant, Quorix", false, false},
        {42, "IMX568, 2472 x 2064, Mono", false, false},
        {43, "IMX568, 2472 x 2064, Color", true, false},
    };
    std::map<int, Camera::SensorInfo> table;
    for (const Row& row : rows)
        table[row.type] = Camera::SensorInfo{row.name, row.color, row.lineScan};
    return table;
}
} // namespace

const std::map<int, Camera::SensorInfo>& Camera::GetSensorTable()
{
    // Built by its first user; the others wait (static initialisation).
    static const std::map<int, SensorInfo> table = BuildTable();
    return table;
}

Camera::SensorInfo Camera::FindSensor(int type)
{
    const auto& table = GetSensorTable();
    const auto found = table.find(type);
    if (found == table.end())
        return SensorInfo{"???", false, false};
    return found->second;
}

void Camera::BuildSensorInfo()
{
    const SensorInfo info = FindSensor(sensorType);
    sensorName = info.name;
    colorOutput = info.color;
    colorSensor = info.color;
    lineScan = info.lineScan;
}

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
        struct in_addr address = {};
        if (inet_aton(text.c_str(), &address) == 0)
            address.s_addr = 0;
        code = LX_install_camera(LX_CAMERA_GIGE, address.s_addr);
        if (code == LX_ERROR_TEXT)
        {
            LogLastError(2245);
            log->AddFormatted(LogType::Error, MessageTable::Get(32), text.c_str());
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

bool Camera::Reinitialize()
{
    std::unique_lock control(controlLock, std::defer_lock);
    if (!AcquireControl(control, true))
        return true;
    // The construction's own reinitialisation is not counted.
    if (Exists())
        ++reinitializeCount;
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
            LX_get_camera_type(&sensorType);
            lineCapable = false;
            hdr = false;

            const bool isVirtual = cameraSettings->isVirtual.value;
            int fileWidth = 0, fileHeight = 0, fileFormat = 0;
            if (isVirtual)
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
                LX_get_scan_param(&left, &top, &fileWidth, &lineHeight, &lines, &fileFormat);
                fileHeight = lineHeight * std::max(lines, 1);
            }

            int value = 0;
            sequencer = LX_get_special_option("SequencerFlashEnable", &value) == LX_OK && value == 3;
            ledCurrent = LX_get_special_option("LedCurrent", &value) == LX_OK;

            BuildSensorInfo();

            if (isVirtual)
            {
                colorOutput = fileFormat == LX_FORMAT_RGB24 || cameraSettings->useDeBayer.value;
                sensorName = "Virtual, " + std::to_string(fileWidth) + " x " + std::to_string(fileHeight) +
                             (colorOutput ? ", Color" : ", Mono");
            }

            if ((sensorType >= 22 && sensorType <= 25) || sensorType == 29 || sensorType == 30)
            {
                lineCapable = true;
                lineMode = cameraSettings->lineScanActivated.value;
                if (!colorSensor)
                {
                    Property<int>& lineHeight = cameraSettings->lineScanLineHeight;
                    lineHeight.SetLimits(1, lineHeight.Max());
                }
                int mode = 0;
                if (LX_get_special_option("HDR_Mode", &mode) == LX_OK && LX_set_special_option("HDR_Mode", 1) == LX_OK)
                {
                    LX_set_special_option("HDR_Mode", mode);
                    hdr = true;
                }
            }
            else
            {
                lineMode = false;
            }

            installed = true;
            open = true;
            CheckResult(LX_get_shutter_time(&cameraExposure), 230);
            CheckResult(LX_get_gain(&cameraGain), 232);

            int current = 0, minimum = 0, maximum = 0;
            if (GetExposureRange(current, minimum, maximum))
            {
                cameraSettings->exposure.SetLimits(minimum, maximum);
            }

            int black = 0;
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

            if (colorOutput)
            {
                if (IsImx(sensorType))
                    cameraRed = cameraGreen = cameraBlue = 256;
                else
                    CheckResult(LX_get_gain_rgb(&cameraRed, &cameraGreen, &cameraBlue), 257);
                const std::pair<Property<int>*, int> gains[] = {{&cameraSettings->gainRed, cameraRed},
                                                                {&cameraSettings->gainGreen, cameraGreen},
                                                                {&cameraSettings->gainBlue, cameraBlue}};
                for (const auto& [setting, cameraValue] : gains)
                {
                    if (setting->Max() < cameraValue)
                    {
                        setting->SetLimits(0, 1023);
                        setting->SetUnchecked(cameraValue);
                    }
                }
            }

            int left = 0, top = 0, right = 0, bottom = 0, format = 0;
            CheckResult(LX_get_aoi(&left, &top, &right, &bottom, &format), 279);
            if (right != 0)
            {
                sensorWidth = imageWidth = right + 1;
                imageHeight = bottom + 1;
                sensorHeight = lineScan ? (sensorType == LX_CAMERA_GL7004 ? 16384 : 4096) : bottom + 1;
                cameraSettings->SetAoiLimits(sensorWidth, sensorHeight);
                if (firstReinitialize && sensorType != cameraSettings->cameraModel.Value())
                {
                    log->Add(LogType::Warning, MessageTable::GetString(12));
                    cameraSettings->exposure.SetUnchecked(cameraExposure);
                    cameraSettings->gain.SetUnchecked(cameraGain);
                    cameraSettings->cameraModel.SetUnchecked(static_cast<eLX_CAMERA_TYPE>(sensorType));
                    cameraSettings->gainRed.SetUnchecked(cameraRed);
                    cameraSettings->gainGreen.SetUnchecked(cameraGreen);
                    cameraSettings->gainBlue.SetUnchecked(cameraBlue);
                    cameraSettings->blackLevel.SetUnchecked(cameraBlackLevel);
                    cameraSettings->aoiLeft.SetUnchecked(0);
                    cameraSettings->aoiTop.SetUnchecked(0);
                    cameraSettings->aoiRight.SetUnchecked(sensorWidth);
                    cameraSettings->aoiBottom.SetUnchecked(lineScan ? (sensorType == LX_CAMERA_GL7004 ? 8192 : 2048)
                                                                    : sensorHeight);
                }
                AlignAoi();
                StoreAoi();
                switch (format)
                {
                case LX_FORMAT_MONO8:
                    bitsPerPixel = colorOutput && pelikor->GetHardwareKind() == HardwareKindOstrelK4 &&
                                           sensorType != 9 && sensorType != LX_CAMERA_VIRTUAL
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
                default:
                    break;
                }
            }

            log->Add(LogType::Message, sensorName);
            if (bitsPerPixel > 16 || colorOutput)
                cameraSettings->SetColorGainLimits(0, 1023);
            else
                cameraSettings->SetColorGainLimits(0, 0);
            pelikor->InitCameraStrobe(ledCurrent);
            open = false;
            LX_uninstall_camera();
        }
    }
    catch (const std::exception& error)
    {
        log->AddEscaped(LogType::Error, error.what());
    }

    if (wasGrabbing)
        StartLocked();
    firstReinitialize = false;
    return true;
}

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
        aoiOffsetX = aoiLeft;
        aoiOffsetY = aoiTop;

        const bool isVirtual = cameraSettings->isVirtual.value;
        if (isVirtual)
        {
            const std::string option =
                "FilePath:" + settings->directoryImage.value + "/" + cameraSettings->virtualSensorPath.value;
            LX_set_special_option(option.c_str(), 0);
        }

        const int red = cameraSettings->gainRed.Value();
        const int green = cameraSettings->gainGreen.Value();
        const int blue = cameraSettings->gainBlue.Value();
        if (colorOutput && bitsPerPixel < 24)
        {
            if (pelikor->GetHardwareKind() == HardwareKindBrevantR9 && installed && !isVirtual && open &&
                !IsImx(sensorType))
                LX_set_gain_rgb(red, green, blue);
            ApplyAoi(LX_FORMAT_MONO8);
        }
        else if (colorOutput)
        {
            ApplyAoi(bitsPerPixel == 24 ? LX_FORMAT_RGB24 : LX_FORMAT_RGBA32);
            CheckResult(LX_set_gain_rgb(red, green, blue), 454);
        }
        else
        {
            ApplyAoi(LX_FORMAT_MONO8);
        }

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
        if (io.rtccUse.value && io.rtccConfigGrabber.value)
        {
            CameraPeers::Get().RtccConfigGrabber();
        }
        else
        {
            if ((lineScan && sensorType != LX_CAMERA_GL7004) || ((sensorType == 29 || sensorType == 30) && lineMode))
                pelikor->ConfigureLineTrigger(imageHeight, true);
            if (open && (IsDualLine(sensorType) || sensorType == LX_CAMERA_GL7004))
            {
                const int delay = sensorType == LX_CAMERA_GL7004 ? cameraSettings->lineDelayGpixel.Value()
                                                                 : cameraSettings->lineDelay.Value();
                CheckResult(LX_set_special_option("LineDelay", delay), 1531);
            }
        }

        SetFocus(cameraSettings->focus.Value(), false);
        ApplySensorLimits();
    }
    catch (const std::exception& error)
    {
        installed = false;
        log->AddEscaped(LogType::Error, error.what());
    }
}

void Camera::ApplyAoi(int format)
{
    if (lineCapable && lineMode)
    {
        imageHeight = cameraSettings->lineScanImageHeight.Value();
        const int lineHeight = cameraSettings->lineScanLineHeight.Value();
        const int lines = lineHeight == 0 ? 0 : imageHeight / lineHeight;
        const uint32_t code = LX_set_scan_param(aoiLeft, aoiTop, imageWidth, lineHeight, lines, format);
        if (code != LX_OK)
        {
            CheckResult(code, 2853);
            lineMode = false;
            imageHeight = aoiBottom - aoiTop + 1;
            CheckResult(LX_set_aoi(aoiLeft, aoiTop, aoiRight, aoiBottom, format), 2859);
        }
        else
        {
            int width = 0, height = 0;
            if (LX_get_image_size(&width, &height) == LX_OK && height > 0)
            {
                imageHeight = height;
                cameraSettings->lineScanImageHeight.SetUnchecked(height);
            }
        }
        return;
    }

    imageHeight = aoiBottom - aoiTop + 1;
    const uint32_t code = lineScan ? LX_set_scan_param(aoiLeft, aoiTop, imageWidth, 1, imageHeight, format)
                                   : LX_set_aoi(aoiLeft, aoiTop, aoiRight, aoiBottom, format);
    if (code != LX_OK)
    {
        CheckResult(code, 2877);
        int left = 0, top = 0, right = 0, bottom = 0, reported = 0;
        if (LX_get_aoi(&left, &top, &right, &bottom, &reported) == LX_OK)
        {
            aoiLeft = left;
            aoiTop = top;
            aoiRight = right;
            aoiBottom = bottom;
            imageWidth = right - left + 1;
            imageHeight = bottom - top + 1;
        }
    }
    if (sensorType == LX_CAMERA_GL7004)
    {
        cameraSettings->lineScanImageHeight.SetUnchecked(imageHeight);
        cameraSettings->lineScanLineHeight.SetUnchecked(imageHeight);
    }
}

void Camera::ApplySensorLimits()
{
    int type = sensorType;
    if (open)
        LX_get_camera_type(&type);

    struct Limits
    {
        int mirror;
        int testPattern;
        int frameRate;
        int lineRate;
        int compression;
    };
    Limits limits{0, 0, -1, -1, 0};
    if (type >= 4 && type <= 7)
        limits = {0, 3, -1, -1, 0};
    else if (type == 8 || type == 9)
        limits = {0, 1, -1, -1, 0};
    else if (type >= 10 && type <= 17)
        limits = {1, 1, -1, -1, 0};
    else if (type >= 22 && type <= 25)
        limits = {3, 1, 29999, -1, 0};
    else if (type == 29 || type == 30)
        limits = {3, 0, 29999, -1, 0};
    else if (IsImx(type))
        limits = {3, 1, 1333, -1, 2};
    else if (type == LX_CAMERA_GL7004)
        limits = {1, 2, -1, 199999, 0};

    cameraSettings->mirror.SetLimits(0, limits.mirror);
    cameraSettings->testPattern.SetLimits(0, limits.testPattern);
    cameraSettings->frameRate.SetLimits(-1, limits.frameRate);
    cameraSettings->lineRate.SetLimits(-1, limits.lineRate);
    cameraSettings->compressionMapping.SetLimits(0, limits.compression);
}
