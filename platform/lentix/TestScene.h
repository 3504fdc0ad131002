#pragma once

// The pictures the simulated sensors show and the sample images are made of: a circuit
// board with a row of pins, a few coloured shapes and the image number, and a conveyor
// strip for line-scan sensors.

#include <opencv2/core.hpp>

namespace Lentix::Sim
{

class TestScene
{
  public:
    static constexpr const char* TitleText = "Quorix test scene";
    // Where the title stands on the 640 x 480 design grid: its baseline, and its distance
    // from the right edge.
    static constexpr double TitleBaseline = 470;
    static constexpr double TitleMargin = 10;

    // A BGR picture of the board; `index` moves the parts and bends one pin, and is
    // printed as the image number.
    static cv::Mat Board(int width, int height, int index);
    // A BGR strip of parts on a conveyor belt, lit unevenly across (brighter in the
    // middle, about 60 % at the edges) as a line-scan light would; rows wrap around.
    static cv::Mat ConveyorStrip(int width, int height);
};

} // namespace Lentix::Sim
