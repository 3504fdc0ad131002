#include "acquisition/Rectifier.h"

#include "core/Log.h"
#include "core/MessageTable.h"
#include "core/ProcessWide.h"
#include "settings/SafeName.h"
#include "settings/Settings.h"
#include "settings/SettingsCamera.h"

#include <cstdint>
#include <fstream>

namespace
{
constexpr int32_t MaxMatrixSide = 16384;
} // namespace

Rectifier& Rectifier::Instance()
{
    return ProcessWide<Rectifier>::Get();
}

void Rectifier::ResetInstance()
{
    ProcessWide<Rectifier>::Reset();
}

std::string Rectifier::GetCalibrationFolder() const
{
    return Settings::Instance().directoryRectification.value + "/opencv/";
}

bool Rectifier::ReadMatrix(const std::string& path, cv::Mat& matrix)
{
    Log& log = Log::Instance();
    std::ifstream file(path, std::ios::binary);
    int32_t header[3] = {0, 0, 0};
    if (!file || !file.read(reinterpret_cast<char*>(header), sizeof(header)))
    {
        log.AddFormatted(LogType::Error, MessageTable::Get(MsgErrorReading), path.c_str());
        return false;
    }
    const int32_t rows = header[0];
    const int32_t columns = header[1];
    const int32_t type = header[2];
    if (rows < 1 || rows > MaxMatrixSide || columns < 1 || columns > MaxMatrixSide)
    {
        log.AddFormatted(LogType::Error, MessageTable::Get(MsgInvalidImageSize), path.c_str());
        return false;
    }
    if (type != CV_32FC1 && type != CV_64FC1)
    {
        log.AddFormatted(LogType::Error, MessageTable::Get(MsgWrongMatrixType), path.c_str());
        return false;
    }
    cv::Mat read(rows, columns, type);
    const std::streamsize bytes = static_cast<std::streamsize>(read.total() * read.elemSize());
    if (!file.read(reinterpret_cast<char*>(read.data), bytes))
    {
        log.AddFormatted(LogType::Error, MessageTable::Get(MsgErrorReading), path.c_str());
        return false;
    }
    matrix = read;
    return true;
}

bool Rectifier::ReadMap(const std::string& calibrationName, const char* key, cv::Mat& map) const
{
    const Json::Value& name = calibration[key];
    if (!name.isString() || name.asString().empty() || !SafeName::IsPlainName(name.asString()))
    {
        Log::Instance().AddFormatted(LogType::Error, MessageTable::Get(MsgErrorParsingReason), calibrationName.c_str(),
                                     key);
        return false;
    }
    return ReadMatrix(GetCalibrationFolder() + name.asString(), map);
}

bool Rectifier::AoiMatches(const std::string& calibrationName) const
{
    const SettingsCamera& camera = Settings::Instance().camera;
    const Json::Value& resolution = calibration["ImageResolution"];
    if (!resolution.isObject())
    {
        Log::Instance().AddFormatted(LogType::Error, MessageTable::Get(MsgErrorParsingReason), calibrationName.c_str(),
                                     "ImageResolution");
        return false;
    }
    auto same = [&resolution](const char* key, int value)
    {
        const Json::Value& item = resolution[key];
        return item.isIntegral() && item.asInt64() == value;
    };
    if (same("Top", camera.aoiTop.Value()) && same("Bottom", camera.aoiBottom.Value()) &&
        same("Left", camera.aoiLeft.Value()) && same("Right", camera.aoiRight.Value()))
        return true;
    Log::Instance().AddFormatted(LogType::Message, MessageTable::Get(MsgRectificationSizeDiffers),
                                 calibrationName.c_str());
    return false;
}

bool Rectifier::Load()
{
    SettingsCamera& camera = Settings::Instance().camera;
    ready = false;
    const std::string name = camera.rectificationFile.value;

    bool loaded = false;
    if (!name.empty() && SafeName::IsPlainName(name))
    {
        JsonValue document;
        if (document.ReadFile(GetCalibrationFolder() + name) && document.isObject() &&
            document["Rectification"].isObject())
        {
            calibration = document["Rectification"];
            const Json::Value& stored = calibration;
            comment = stored["Comment"].isString() ? stored["Comment"].asString() : std::string();
            fileUseRoi = stored["UseROI"].isBool() && stored["UseROI"].asBool();
            cv::Mat first;
            cv::Mat second;
            const bool maps = ReadMap(name, "Map0", first) && ReadMap(name, "Map1", second);
            // Maps made for another AOI would have to be computed anew from the camera
            // matrix; until then such a calibration is not used.
            if (maps && AoiMatches(name))
            {
                map0 = first;
                map1 = second;
                ready = true;
                loaded = true;
            }
        }
    }
    if (!loaded)
        camera.rectificationUse.value = false;

    interpolation = camera.rectificationInterpolation.Value();
    borderMode = camera.rectificationBorder.Value();
    return ready;
}
