/*
 * Corrects lens distortion by remapping images through a pair of coordinate maps, stored as binary
 * files beside a JSON calibration. Load reads the calibration and its maps into a local object,
 * compares the stored AOI with the camera's, and has Recompute rebuild maps and files when the AOI
 * or the valid-region choice differs. The result is moved into current under mapsLock, together
 * with ready, interpolation and border mode, and Apply works from these. Until a Load has
 * succeeded, and during a reload, Apply leaves images as they are.
 */
#include "acquisition/Rectifier.h"

#include "core/AtomicFile.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "core/ProcessWide.h"
#include "settings/SafeName.h"
#include "settings/Settings.h"
#include "settings/SettingsCamera.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace
{
constexpr const char* CalibrationExtension = ".calib";
// Rows, columns and type as three int32 values in memory byte order, 12 bytes. ReadMatrix and
// WriteMatrix share this layout.
constexpr size_t HeaderBytes = 3 * sizeof(int32_t);

void LogFormatted(int type, int message, const std::string& argument)
{
    ProgramLog().AddFormatted(type, MessageTable::Get(message), argument.c_str());
}

// A file name named inside a calibration: a plain name in the calibration folder.
bool NameOf(const Json::Value& object, const char* key, std::string& name)
{
    const Json::Value& value = object[key];
    // The type test comes first because asString throws on an object or array. A missing key gives
    // a null value, which fails the same test.
    if (!value.isString() || value.asString().empty() || !SafeName::IsPlainName(value.asString()))
        return false;
    name = value.asString();
    return true;
}
} // namespace

Rectifier& Rectifier::Instance()
{
    return ProcessWide<Rectifier>::Get();
}

bool Rectifier::Exists()
{
    return ProcessWide<Rectifier>::Exists();
}

void Rectifier::ResetInstance()
{
    ProcessWide<Rectifier>::Reset();
}

std::string Rectifier::GetCalibrationFolder()
{
    return Settings::Instance().directoryRectification.value + "/opencv/";
}

bool Rectifier::ReadMatrix(const std::string& path, cv::Mat& matrix)
{
    std::error_code error;
    // Only a regular file: a FIFO in its place would block the reader.
    if (!fs::is_regular_file(path, error))
    {
        LogFormatted(LogType::Error, MsgErrorReading, path);
        return false;
    }
    // On failure file_size returns the largest uintmax_t, which would pass the length test below,
    // so error is examined together with the stream.
    const uintmax_t length = fs::file_size(path, error);
    std::ifstream file(path, std::ios::binary);
    int32_t header[3] = {0, 0, 0};
    if (error || !file || !file.read(reinterpret_cast<char*>(header), sizeof(header)))
    {
        LogFormatted(LogType::Error, MsgErrorReading, path);
        return false;
    }
    const int32_t rows = header[0];
    const int32_t columns = header[1];
    const int32_t type = header[2];
    if (rows < 1 || rows > MaxMatrixSide || columns < 1 || columns > MaxMatrixSide)
    {
        LogFormatted(LogType::Error, MsgInvalidImageSize, path);
        return false;
    }
    if (type != CV_32FC1 && type != CV_64FC1)
    {
        LogFormatted(LogType::Error, MsgWrongMatrixType, path);
        return false;
    }
    // The elements must be there before any memory is taken for them.
    const uintmax_t bytes = static_cast<uintmax_t>(rows) * static_cast<uintmax_t>(columns) * CV_ELEM_SIZE(type);
    // A 3x3 matrix of doubles needs 12 + 72 = 84 bytes: a file of 83 is refused, while extra bytes
    // after the elements are ignored.
    if (length < HeaderBytes + bytes)
    {
        LogFormatted(LogType::Error, MsgErrorReading, path);
        return false;
    }
    cv::Mat read(rows, columns, type);
    if (!file.read(reinterpret_cast<char*>(read.data), static_cast<std::streamsize>(bytes)))
    {
        LogFormatted(LogType::Error, MsgErrorReading, path);
        return false;
    }
    matrix = read;
    return true;
}

bool Rectifier::WriteMatrix(const std::string& path, const cv::Mat& matrix)
{
    std::string bytes;
    if (matrix.empty())
    {
        bytes.assign(sizeof(int32_t), '\0');
        AtomicFile::Write(path, bytes);
        return false;
    }
    // A submatrix can have gaps between its rows. clone packs them, so that one memcpy of total()
    // * elemSize() bytes covers exactly the elements.
    const cv::Mat continuous = matrix.isContinuous() ? matrix : matrix.clone();
    const int32_t header[3] = {continuous.rows, continuous.cols, continuous.type()};
    const size_t elements = continuous.total() * continuous.elemSize();
    bytes.resize(HeaderBytes + elements);
    std::memcpy(bytes.data(), header, HeaderBytes);
    std::memcpy(bytes.data() + HeaderBytes, continuous.data, elements);
    if (!AtomicFile::Write(path, bytes))
    {
        LogFormatted(LogType::Error, MsgErrorWriting, path);
        return false;
    }
    return true;
}

bool Rectifier::ReadNamedMatrix(const Calibration& calibration, const char* key, cv::Mat& matrix)
{
    std::string name;
    if (!NameOf(calibration.document["Rectification"], key, name))
    {
        ProgramLog().AddFormatted(LogType::Error, MessageTable::Get(MsgErrorParsingReason),
                                  calibration.fileName.c_str(), key);
        return false;
    }
    return ReadMatrix(GetCalibrationFolder() + name, matrix);
}

bool Rectifier::ReadMap(const Calibration& calibration, const char* key, cv::Mat& map)
{
    cv::Mat read;
    if (!ReadNamedMatrix(calibration, key, read))
        return false;
    // ReadMatrix lets through just the 32-bit and 64-bit float types, so after this conversion the
    // map is CV_32FC1, as Load demands before it sets ready.
    if (read.type() == CV_64FC1)
        read.convertTo(read, CV_32FC1);
    map = read;
    return true;
}

void Rectifier::TakeCameraAoi(Calibration& calibration)
{
    const SettingsCamera& camera = Settings::Instance().camera;
    calibration.top = camera.aoiTop.Value();
    calibration.bottom = camera.aoiBottom.Value();
    calibration.left = camera.aoiLeft.Value();
    calibration.right = camera.aoiRight.Value();
    calibration.aoiTaken = true;
}

bool Rectifier::AoiMatches(Calibration& calibration)
{
    TakeCameraAoi(calibration);
    const Json::Value& resolution = calibration.document["Rectification"]["ImageResolution"];
    // A missing object counts as a different AOI: on false, Load goes on to Recompute, which
    // writes the object anew.
    if (!resolution.isObject())
    {
        ProgramLog().AddFormatted(LogType::Error, MessageTable::Get(MsgErrorParsingReason),
                                  calibration.fileName.c_str(), "ImageResolution");
        return false;
    }
    const auto same = [&resolution](const char* key, int value)
    {
        const Json::Value& item = resolution[key];
        return item.isIntegral() && item.asInt64() == value;
    };
    if (same("Top", calibration.top) && same("Bottom", calibration.bottom) && same("Left", calibration.left) &&
        same("Right", calibration.right))
        return true;
    LogFormatted(LogType::Message, MsgRectificationSizeDiffers, calibration.fileName);
    return false;
}

bool Rectifier::SaveCalibration(const Calibration& calibration)
{
    return calibration.document.WriteFile(GetCalibrationFolder() + calibration.fileName, true);
}

bool Rectifier::Recompute(Calibration& calibration)
{
    // The maps and the file's "ImageResolution" are only ever made for an AOI read from
    // the camera.
    if (!calibration.aoiTaken)
        return false;
    cv::Mat cameraMatrix;
    cv::Mat coefficients;
    // Read from disk on every call: the shift below alters the local matrix, and Load may call
    // this twice, so a kept copy would be shifted twice.
    if (!ReadNamedMatrix(calibration, "CameraMatrix", cameraMatrix) ||
        !ReadNamedMatrix(calibration, "DistortionCoefficients", coefficients))
        return false;
    if (cameraMatrix.rows != 3 || cameraMatrix.cols != 3)
    {
        LogFormatted(LogType::Error, MsgInvalidImageSize, GetCalibrationFolder() + calibration.fileName);
        return false;
    }
    // at<double> below needs CV_64F elements, while the file may hold 32-bit floats. As an example
    // of the shift, a centre column of 1296 with left = 400 becomes 896.
    cameraMatrix.convertTo(cameraMatrix, CV_64F);

    // The principal point of the whole sensor, moved to the AOI's origin.
    if (calibration.left != 0)
        cameraMatrix.at<double>(0, 2) -= calibration.left;
    if (calibration.top != 0)
        cameraMatrix.at<double>(1, 2) -= calibration.top;
    const SettingsCamera& camera = Settings::Instance().camera;
    // The AOI edges are inclusive: left 0 and right 639 give a width of 640.
    const cv::Size size(camera.aoiRight.Value() - camera.aoiLeft.Value() + 1,
                        camera.aoiBottom.Value() - camera.aoiTop.Value() + 1);
    if (size.width < 1 || size.height < 1)
        return false;
    cv::Mat map0;
    cv::Mat map1;
    // OpenCV throws on input it refuses, such as an unsupported number of coefficients. Caught
    // here, that becomes a failed recompute instead of an exception leaving Load.
    try
    {
        // An alpha of 0 fits the view to valid pixels alone; 1 keeps all source pixels and leaves
        // areas without image content at the edges.
        const cv::Mat newMatrix =
            cv::getOptimalNewCameraMatrix(cameraMatrix, coefficients, size, calibration.alpha, size, nullptr, false);
        cv::initUndistortRectifyMap(cameraMatrix, coefficients, cv::noArray(), newMatrix, size, CV_32FC1, map0, map1);
    }
    catch (const cv::Exception& error)
    {
        ProgramLog().AddEscaped(LogType::Error, error.what());
        return false;
    }

    // The maps first, each aside and renamed into place, and only then the calibration
    // that names them for the new AOI.
    const Json::Value& object = calibration.document["Rectification"];
    // The names come from the calibration, so new maps replace the old files. Both names are
    // checked before the first write, so a bad second name leaves the first file as it was.
    std::string map0Name;
    std::string map1Name;
    if (!NameOf(object, "Map0", map0Name) || !NameOf(object, "Map1", map1Name) ||
        !WriteMatrix(GetCalibrationFolder() + map0Name, map0) || !WriteMatrix(GetCalibrationFolder() + map1Name, map1))
        return false;
    calibration.map0 = map0;
    calibration.map1 = map1;

    Json::Value& target = calibration.document["Rectification"];
    Json::Value resolution(Json::objectValue);
    resolution["Top"] = calibration.top;
    resolution["Bottom"] = calibration.bottom;
    resolution["Left"] = calibration.left;
    resolution["Right"] = calibration.right;
    target["ImageResolution"] = resolution;
    if (!SaveCalibration(calibration))
        return false;
    // Load may have put the camera's choice into fileUseRoi before the call. Storing it lets the
    // next Load find file and camera in agreement and skip this recompute.
    target["UseROI"] = calibration.fileUseRoi;
    return SaveCalibration(calibration);
}

bool Rectifier::Load()
{
    MutexLock load(loadLock);
    {
        // The inner scope releases mapsLock before the slow file reads and map computation, so
        // Apply does not wait for them.
        MutexLock lock(mapsLock);
        ready = false;
    }
    SettingsCamera& camera = Settings::Instance().camera;

    Calibration calibration;
    calibration.fileName = camera.rectificationFile.value;
    bool read = false;
    if (!calibration.fileName.empty() && SafeName::IsPlainName(calibration.fileName))
    {
        read = calibration.document.ReadFile(GetCalibrationFolder() + calibration.fileName) &&
               calibration.document.isObject() && calibration.document["Rectification"].isObject();
    }
    if (read)
    {
        const Json::Value& object = calibration.document["Rectification"];
        calibration.comment = object["Comment"].isString() ? object["Comment"].asString() : std::string();
        calibration.fileUseRoi = object["UseROI"].isBool() && object["UseROI"].asBool();
        calibration.alpha = calibration.fileUseRoi ? 0.0 : 1.0;

        // The camera AOI is taken before anything is computed for it, also when the maps
        // cannot be read.
        TakeCameraAoi(calibration);
        const bool map0 = ReadMap(calibration, "Map0", calibration.map0);
        const bool map1 = ReadMap(calibration, "Map1", calibration.map1);
        // The order matters: Recompute, which rewrites files, runs here just when both maps were
        // read and the stored AOI differs.
        if (map0 && map1 && (AoiMatches(calibration) || Recompute(calibration)))
            calibration.ready = true;

        // The camera's choice of the valid region wins over the file's.
        const bool cameraUseRoi = camera.rectificationUseRoi.value;
        if (cameraUseRoi != calibration.fileUseRoi)
        {
            calibration.fileUseRoi = cameraUseRoi;
            calibration.alpha = cameraUseRoi ? 0.0 : 1.0;
            // Assigned, not combined with the earlier result: success can revive a calibration
            // whose maps were unreadable, and failure withdraws maps made for the other choice.
            calibration.ready = Recompute(calibration);
        }
    }
    if (!calibration.ready)
        camera.rectificationUse.value = false;

    MutexLock lock(mapsLock);
    // Ready only for maps remap takes: a pair of 32-bit single-channel maps of one size.
    ready = calibration.ready && !calibration.map0.empty() && calibration.map0.size() == calibration.map1.size() &&
            calibration.map0.type() == CV_32FC1 && calibration.map1.type() == CV_32FC1;
    // Moved after ready was derived from its maps. A failed load arrives here too, so current
    // describes the latest attempt.
    current = std::move(calibration);
    // Copied at load time, so a later change of either setting reaches Apply with the next Load.
    interpolation = camera.rectificationInterpolation.Value();
    borderMode = camera.rectificationBorder.Value();
    return ready;
}

void Rectifier::Apply(cv::Mat& image)
{
    if (!Settings::Instance().camera.rectificationUse.value)
        return;
    MutexLock lock(mapsLock);
    // A 640x480 image with 1920x1080 maps is left untouched, without a log entry. Equal sizes also
    // let copyTo below write into the existing pixels without reallocating.
    if (!ready || image.empty() || image.size() != current.map0.size() || image.size() != current.map1.size())
        return;
    cv::Mat rectified;
    cv::remap(image, rectified, current.map0, current.map1, interpolation, borderMode, cv::Scalar::all(0));
    // Into the image's own pixels, which may be the camera buffer's.
    rectified.copyTo(image);
}

std::vector<std::pair<std::string, std::string>> Rectifier::ListCalibrationFiles() const
{
    std::vector<std::pair<std::string, std::string>> files;
    std::error_code error;
    const std::string folder = GetCalibrationFolder();
    // The error_code overloads do not throw: a missing folder gives an empty list, and a failed
    // step ends the walk with the files found so far.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    {
        std::string extension = it->path().extension().string();
        // Lets ".CALIB" match as well. The unsigned char parameter is needed because tolower is
        // undefined for negative values other than EOF.
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!it->is_regular_file(error) || extension != CalibrationExtension)
            continue;
        JsonValue document;
        if (!document.ReadFile(it->path().string()) || !document.isObject() || !document["Rectification"].isObject())
            continue;
        const Json::Value& comment = document["Rectification"]["Comment"];
        files.emplace_back(it->path().filename().string(), comment.isString() ? comment.asString() : std::string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

bool Rectifier::IsReady()
{
    MutexLock lock(mapsLock);
    return ready;
}

void Rectifier::ClearReady()
{
    MutexLock lock(mapsLock);
    // The maps stay in current, but Load is the one method that sets ready again.
    ready = false;
}

int Rectifier::GetInterpolation()
{
    MutexLock lock(mapsLock);
    return interpolation;
}

int Rectifier::GetBorderMode()
{
    MutexLock lock(mapsLock);
    return borderMode;
}

std::string Rectifier::GetComment()
{
    MutexLock lock(mapsLock);
    // The copy is made before the lock is released, so a concurrent Load cannot replace the string
    // midway.
    return current.comment;
}
