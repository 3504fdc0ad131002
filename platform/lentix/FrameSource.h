#pragma once

// The pictures a camera takes its images from: the decoded files of the virtual camera's
// folder, or the drawn scene of a simulated sensor, at full sensor size. Each is turned
// once into the form a pixel format needs (grey, Bayer pattern, RGB, RGBA, with the
// sensor's brightness applied), so that taking an image is only copying rows.

#include <opencv2/core.hpp>

#include <memory>
#include <string>
#include <vector>

namespace Lentix::Sim
{

struct SensorFacts;

// How the pictures are to be delivered.
struct DeliveryForm
{
    int format = 0;                   // LX_FORMAT_*
    int bayerOrder = 0;               // LX_PIXEL_ORDER_*: pattern of 8-bit images of a colour source, else 0 (grey)
    double gain[3] = {1.0, 1.0, 1.0}; // blue, green, red factors
    int flatGrey = 0;                 // 1..255: a uniformly lit target of that grey replaces the pictures
    int vignetting = 0;               // 0 none, 1 falling off towards the left and right edges, 2 towards the corners
    double blurSigma = 0.0;           // out of focus: Gaussian blur of this sigma in pixels
    bool operator==(const DeliveryForm& other) const;
};

class FrameSource
{
  public:
    // The image files of a folder in file-name order; null with the reason in `error`
    // when the folder is missing or holds no usable image.
    static std::shared_ptr<const FrameSource> FromFolder(const std::string& folder, std::string& error);
    // The drawn scene of a simulated sensor (a conveyor strip for line-scan sensors).
    static std::shared_ptr<const FrameSource> ForSensor(const SensorFacts& sensor);
    // A text that changes whenever the folder's files change (names, sizes, times).
    static std::string FolderSignature(const std::string& folder);

    int Width() const { return width; }
    int Height() const { return height; }
    bool IsColour() const { return colour; }
    // Simulated scenes move sideways from image to image; files are shown as they are.
    bool Moves() const { return moves; }
    size_t Count() const { return masters.size(); }
    const std::string& Folder() const { return folder; }
    const std::string& Signature() const { return signature; }

    // Every picture in the delivery form, full size (1, 3 or 4 bytes per pixel).
    std::vector<cv::Mat> Deliver(const DeliveryForm& form) const;

  private:
    FrameSource() = default;

    std::vector<cv::Mat> masters; // CV_8UC1 or CV_8UC3 (BGR), all of one size
    int width = 0;
    int height = 0;
    bool colour = false;
    bool moves = false;
    std::string folder;
    std::string signature;
};

} // namespace Lentix::Sim
