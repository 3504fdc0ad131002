#pragma once

// Writes one image into a camera buffer: the AOI (or, in scan mode, the next lines) of a
// delivered picture, then what the sensor's options add (mirroring, test patterns, the
// image counter, shading coefficients) and the damage of a broken image.

#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace Lentix::Sim
{

struct RenderJob
{
    const cv::Mat* picture = nullptr; // full-size picture in the delivery form
    bool moves = false;               // shift the picture sideways by the image index
    uint64_t index = 0;               // image index since the installation
    bool scan = false;                // rows come from `firstLine` on, wrapping around
    uint64_t firstLine = 0;
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    int mirror = 0;      // bit 0 left-right, bit 1 top-bottom
    int testPattern = 0; // 0 the picture, 1-3 ramps
    bool insertCounter = false;
    uint32_t counter = 0;
    std::shared_ptr<const std::vector<uint16_t>> gainCoefficients; // per value of a row, 256 = 1
    bool broken = false;
};

class ImageRenderer
{
  public:
    // `pixels` holds at least width x height x picture->elemSize() bytes.
    static void Render(const RenderJob& job, uint8_t* pixels);
};

} // namespace Lentix::Sim
