#pragma once

// The sensors this library simulates: geometry, colour, pattern, value ranges, rates and
// the named options each one knows.

#include <map>
#include <string>
#include <vector>

namespace Lentix::Sim
{

struct OptionRange
{
    int initial = 0;
    int minimum = -2147483647 - 1;
    int maximum = 2147483647;
};

struct SensorFacts
{
    int type = 0;
    std::string name;
    int width = 0;
    // Area sensors: rows. Line-scan sensors: the sensor's lines (1, 2 or 4).
    int rows = 0;
    bool colour = false;
    bool lineScan = false;
    // Area sensor that can deliver stacked bands of rows (line mode).
    bool lineMode = false;
    // LX_PIXEL_ORDER_* of its 8-bit images (colour sensors: the Bayer pattern).
    int bayerOrder = 0;
    bool blackLevel = true;
    int exposureMin = 10;
    int exposureMax = 1000000;
    // Default "FrameRate" (images per second x 100) or, for line-scan sensors, "LineRate".
    int defaultRate = 3000;
    // Lines per image of a fresh installation (line-scan sensors).
    int defaultLines = 0;
    std::map<std::string, OptionRange> options;
};

class SensorTable
{
  public:
    // The sensor of that type, or null when the library does not simulate it.
    static const SensorFacts* Find(int type);
    static std::vector<int> Types();
    // The virtual camera (type 26) without its images.
    static const SensorFacts& Virtual();
};

} // namespace Lentix::Sim
