#pragma once

#include "settings/JsonValue.h"

#include <opencv2/core.hpp>

#include <string>

template <typename> class ProcessWide;

// Removes lens distortion from grabbed images with the undistortion maps of a calibration
// file (".calib" with binary matrix files) in the calibration folder. One object per
// process, created on first use.
//
// Partial: only the members the camera settings need; completed by the rectification step of the pipeline.
class Rectifier
{
  public:
    static Rectifier& Instance();
    // Destroys the object; the next Instance() makes a fresh one (see core/ProcessWide.h).
    static void ResetInstance();

    Rectifier(const Rectifier&) = delete;
    Rectifier& operator=(const Rectifier&) = delete;

    // (Re)loads the calibration named by the camera settings' rectification file. Every
    // failure switches rectification off in the camera settings; returns the ready flag.
    bool Load();

    bool IsReady() const { return ready; }
    void ClearReady() { ready = false; }

    // The calibration folder: the rectification folder followed by "/opencv/".
    std::string GetCalibrationFolder() const;

    // Reads a binary matrix file (rows, columns, type, elements); false with an error
    // entry for a file that is missing, cut short, of a refused size or type.
    static bool ReadMatrix(const std::string& path, cv::Mat& matrix);

    int GetInterpolation() const { return interpolation; }
    int GetBorderMode() const { return borderMode; }

  private:
    template <typename> friend class ProcessWide;

    Rectifier() = default;

    bool ReadMap(const std::string& calibrationName, const char* key, cv::Mat& map) const;
    bool AoiMatches(const std::string& calibrationName) const;

    std::string comment;
    cv::Mat map0;
    cv::Mat map1;
    int interpolation = 0;
    int borderMode = 0;
    bool ready = false;
    bool fileUseRoi = false;
    // The "Rectification" object of the loaded calibration file.
    JsonValue calibration;
};
