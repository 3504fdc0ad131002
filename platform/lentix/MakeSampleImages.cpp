// Writes the sample images the virtual camera replays on a fresh checkout:
//   lentix_sample_images FOLDER [COUNT [WIDTH HEIGHT [mono]]]
// COUNT pictures of the test board (default 6 at 640 x 480, colour) as
// "board_000.png", "board_001.png", ... Existing files of those names are replaced.

#include "TestScene.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace
{

bool ParseCount(const char* text, int low, int high, int& value)
{
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (*end != '\0' || v < low || v > high)
    {
        return false;
    }
    value = int(v);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    int count = 6, width = 640, height = 480;
    bool mono = false;
    if (argc < 2 || argc > 6 || (argc >= 3 && !ParseCount(argv[2], 1, 1000, count)) ||
        (argc >= 4 && (argc < 5 || !ParseCount(argv[3], 16, 8192, width) || !ParseCount(argv[4], 16, 8192, height))) ||
        (argc == 6 && std::strcmp(argv[5], "mono") != 0))
    {
        std::fprintf(stderr, "usage: %s FOLDER [COUNT [WIDTH HEIGHT [mono]]]\n", argv[0]);
        return 2;
    }
    mono = argc == 6;
    const std::filesystem::path folder = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
    {
        std::fprintf(stderr, "cannot make %s: %s\n", folder.c_str(), ec.message().c_str());
        return 1;
    }
    for (int i = 0; i < count; ++i)
    {
        cv::Mat image = Lentix::Sim::TestScene::Board(width, height, i);
        if (mono)
        {
            cv::cvtColor(image, image, cv::COLOR_BGR2GRAY);
        }
        char name[32];
        std::snprintf(name, sizeof name, "board_%03d.png", i);
        const std::string path = (folder / name).string();
        if (!cv::imwrite(path, image, {cv::IMWRITE_PNG_COMPRESSION, 9}))
        {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
