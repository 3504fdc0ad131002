#pragma once

#include "core/Mutex.h"
#include "settings/JsonValue.h"

#include <opencv2/core.hpp>

#include <string>
#include <utility>
#include <vector>

template <typename> class ProcessWide;

// Removes lens distortion from grabbed images with the undistortion maps of a calibration
// file (".calib" with binary matrix files) in the calibration folder. When the stored
// maps were made for another camera AOI, they are computed anew from the camera matrix and
// the distortion coefficients and written back. One object per process, created on first
// use.
//
// Load runs on web-server threads and while settings are applied, Apply on the camera's
// process thread. Load builds the new calibration aside and swaps it in under mapsLock,
// which Apply holds while it uses the maps; loadLock serialises whole loads.
// Lock order: loadLock -> mapsLock.
class Rectifier
{
  public:
    // Matrix files hold at most this many rows and columns.
    static constexpr int32_t MaxMatrixSide = 16384;

    static Rectifier& Instance();
    static bool Exists();
    // Destroys the object; the next Instance() makes a fresh one (see core/ProcessWide.h).
    static void ResetInstance();

    Rectifier(const Rectifier&) = delete;
    Rectifier& operator=(const Rectifier&) = delete;

    // (Re)loads the calibration named by the camera settings' rectification file. Every
    // failure switches rectification off in the camera settings; returns the ready flag.
    bool Load() EXCLUDES(loadLock, mapsLock);
    // In place, while ready, rectification is on and the image has the maps' size.
    void Apply(cv::Mat& image) EXCLUDES(mapsLock);
    // (file name, comment) of every readable calibration file of the folder, by name.
    std::vector<std::pair<std::string, std::string>> ListCalibrationFiles() const;

    bool IsReady() EXCLUDES(mapsLock);
    void ClearReady() EXCLUDES(mapsLock);

    // The calibration folder: the rectification folder followed by "/opencv/".
    static std::string GetCalibrationFolder();

    // Reads a binary matrix file (rows, columns, type, elements); false with an error
    // entry for a file that is missing, cut short, of a refused size or type.
    static bool ReadMatrix(const std::string& path, cv::Mat& matrix);
    // Writes one (aside, then renamed into place); an empty matrix writes a single 0 and
    // fails.
    static bool WriteMatrix(const std::string& path, const cv::Mat& matrix);

    int GetInterpolation() EXCLUDES(mapsLock);
    int GetBorderMode() EXCLUDES(mapsLock);
    std::string GetComment() EXCLUDES(mapsLock);

  private:
    template <typename> friend class ProcessWide;

    Rectifier() = default;

    // Everything a load reads and computes, swapped in whole.
    struct Calibration
    {
        std::string fileName;
        JsonValue document; // the whole file; its "Rectification" object is the calibration
        std::string comment;
        cv::Mat map0;
        cv::Mat map1;
        int top = 0, bottom = 0, left = 0, right = 0; // the AOI the maps are made for
        bool aoiTaken = false;                        // those four were read from the camera
        bool fileUseRoi = false;
        double alpha = 1.0;
        bool ready = false;
    };

    static bool ReadNamedMatrix(const Calibration& calibration, const char* key, cv::Mat& matrix);
    // A map as remap takes it: 64-bit maps become 32-bit ones; false for anything else.
    static bool ReadMap(const Calibration& calibration, const char* key, cv::Mat& map);
    // Remembers the camera AOI as the AOI of the maps.
    static void TakeCameraAoi(Calibration& calibration);
    static bool AoiMatches(Calibration& calibration);
    static bool Recompute(Calibration& calibration);
    static bool SaveCalibration(const Calibration& calibration);

    Mutex loadLock ACQUIRED_BEFORE(mapsLock);
    Mutex mapsLock;
    Calibration current GUARDED_BY(mapsLock);
    int interpolation GUARDED_BY(mapsLock) = 0;
    int borderMode GUARDED_BY(mapsLock) = 0;
    bool ready GUARDED_BY(mapsLock) = false;
};
