#pragma once

#include <opencv2/core.hpp>

#include <algorithm>

// Mean of the outer tenths of the columns and of the middle tenth.
inline void BorderAndCentre(const cv::Mat& image, double& border, double& centre)
{
    const int tenth = std::max(image.cols / 10, 1);
    const double left = cv::mean(image(cv::Rect(0, 0, tenth, image.rows)))[0];
    const double right = cv::mean(image(cv::Rect(image.cols - tenth, 0, tenth, image.rows)))[0];
    border = (left + right) / 2;
    centre = cv::mean(image(cv::Rect(image.cols / 2 - tenth / 2, 0, tenth, image.rows)))[0];
}
