#pragma once

// Writes one image into a camera buffer: the AOI (or, in scan mode, the next lines) of a
// delivered picture, then what the sensor's options add (mirroring, test patterns, the
// image counter, shading coefficients) and the damage of a broken image. A plain image
// (none of those) is only rows of the picture; when the buffer is known to have held
// the same rows before, they are compared first and only rows that differ are written
// (the caller may have drawn into the buffer meanwhile).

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
    bool refresh = false; // the buffer held these very rows after its last delivery
};

class ImageRenderer
{
  public:
    // `pixels` holds at least width x height x picture->elemSize() bytes.
    static void Render(const RenderJob& job, uint8_t* pixels);
    // True when the image is the picture's rows alone, with nothing added or damaged.
    static bool IsPlain(const RenderJob& job);
    // Where in the picture the image begins: its first column (after the sideways
    // movement) and its first row; the same origin and size give the same rows.
    static void Origin(const RenderJob& job, int& column, uint64_t& row);
};

} // namespace Lentix::Sim
