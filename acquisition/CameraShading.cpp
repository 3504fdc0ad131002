// Shading calibration of the shading line-scan sensor: per-value gain coefficients of a
// row, computed from a flat-field band of the live image and stored in the sensor.

#include "acquisition/Camera.h"

#include "core/Log.h"
#include "core/MessageTable.h"

#include <algorithm>
#include <cmath>

namespace
{
// Coefficients are 16-bit values with 256 as unity, at most 1023.
constexpr uint16_t UnityCoefficient = 256;
// Dividing by unity gives a largest gain of 1023 / 256, just under 4, so a column darker than
// about a quarter of the brightest is only partly corrected.
constexpr uint16_t MaxCoefficient = 1023;
constexpr int UnityGain = 256;
} // namespace

// Must run before the flat-field image is taken: ShadingCoefficients works from the averages alone
// and does not divide out gains already in effect. Does nothing on a closed camera or another
// sensor.
void Camera::PrepareShading()
{
    if (!open || sensorType != LX_CAMERA_GL7004)
        return;
    CheckResult(LX_set_special_option("OffsetCoeff", 0), 2588);
    CheckResult(LX_set_special_option("GainCoeff", 0), 2589);
    CheckResult(LX_set_gain(UnityGain), 2590);
    CheckResult(LX_set_gain_rgb(UnityGain, UnityGain, UnityGain), 2591);
    CheckResult(LX_set_special_option("LUT", 0), 2592);
}

bool Camera::ClearShading()
{
    if (sensorType != LX_CAMERA_GL7004)
        return false;
    // Only a camera installed here is uninstalled at the end; one that was already open stays
    // open.
    const bool installHere = !open;
    if (installHere && InstallCamera() != LX_OK)
        return false;
    CheckResult(LX_set_special_option("OffsetCoeff", 0), 2568);
    CheckResult(LX_set_special_option("GainCoeff", 0), 2569);
    CheckResult(LX_set_special_option("LUT", 0), 2570);
    CheckResult(LX_set_special_option("SaveShadingCoeff", 0), 2571);
    if (installHere)
        LX_uninstall_camera();
    log->Add(LogType::Message, MessageTable::GetString(MsgShadingCleared));
    return true;
}

// Averages each column over the rows from firstRow up to but excluding endRow, then scales it to
// the brightest average. With three channels each colour value has its own coefficient but shares
// the one reference, so colour differences are evened out too. Averages of 200, 100 and 40 give
// 256, 512 and 1280, the last limited to 1023. Unusable input gives an empty vector.
std::vector<uint16_t> Camera::ShadingCoefficients(const cv::Mat& image, int firstRow, int endRow)
{
    if (image.empty() || image.depth() != CV_8U || (image.channels() != 1 && image.channels() != 3))
        return {};
    if (firstRow < 0 || firstRow >= endRow || endRow > image.rows)
        return {};
    const int values = image.cols * image.channels();
    std::vector<uint64_t> sums(static_cast<size_t>(values), 0);
    for (int y = firstRow; y < endRow; ++y)
    {
        const uint8_t* row = image.ptr<uint8_t>(y);
        for (int j = 0; j < values; ++j)
            sums[j] += row[j];
    }
    const double rows = endRow - firstRow;
    std::vector<double> averages(sums.size());
    for (size_t j = 0; j < sums.size(); ++j)
        averages[j] = sums[j] / rows;
    const double reference = *std::max_element(averages.begin(), averages.end());

    std::vector<uint16_t> coefficients(sums.size(), UnityCoefficient);
    for (size_t j = 0; j < averages.size(); ++j)
    {
        // A column that is black over the whole band would divide by zero, so it takes the
        // maximum.
        const double coefficient = averages[j] > 0.0 ? std::round(reference * UnityCoefficient / averages[j])
                                                     : static_cast<double>(MaxCoefficient);
        // Limit before the cast: a reference of 255 over an average of 0.5 gives 130560, which
        // does not fit into 16 bits.
        coefficients[j] = static_cast<uint16_t>(std::min(coefficient, static_cast<double>(MaxCoefficient)));
    }
    return coefficients;
}

// Returns true only when the sensor accepted the coefficients. The caller's result is filled
// before that, so it is also valid for other sensors or after a failed write, and empty if the
// rows do not fit the image.
bool Camera::CalculateShading(int firstRow, int endRow, std::vector<uint16_t>* result)
{
    // A copy: the process thread replaces the live image meanwhile.
    cv::Mat live;
    GetLiveImage(live);
    const std::vector<uint16_t> coefficients = ShadingCoefficients(live, firstRow, endRow);
    if (result)
        *result = coefficients;

    if (!coefficients.empty() && sensorType == LX_CAMERA_GL7004)
    {
        const bool installHere = !open;
        if (installHere && InstallCamera() != LX_OK)
            return false;
        const uint32_t code =
            LX_set_special_option_array("GainCoeff", coefficients.data(), static_cast<uint32_t>(coefficients.size()));
        CheckResult(code, 2690);
        // Saving comes only after the array was accepted, so a refused write does not trigger a
        // save of whatever the sensor held before.
        if (code == LX_OK)
        {
            CheckResult(LX_set_special_option("SaveShadingCoeff", 0), 2693);
            if (installHere)
                LX_uninstall_camera();
            log->Add(LogType::Message, MessageTable::GetString(MsgShadingWritten));
            return true;
        }
        if (installHere)
            LX_uninstall_camera();
    }
    log->Add(LogType::Error, MessageTable::GetString(MsgShadingWriteError));
    return false;
}
