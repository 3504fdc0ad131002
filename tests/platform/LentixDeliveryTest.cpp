// How the camera library fills its buffers: every image holds the picture's pixels
// however often the same buffer carries the same picture, even when the caller drew
// into the buffer meanwhile or the image before was broken; the call log is kept only
// while it is switched on.

#include "LentixFixture.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace Sim = Lentix::Simulation;

namespace
{

// A private folder holding one picture with a different value in nearly every pixel.
class OnePictureFolder
{
  public:
    OnePictureFolder(int width, int height, bool colour)
    {
        char pattern[] = "/tmp/lentixdelivery.XXXXXX";
        path = mkdtemp(pattern);
        picture = cv::Mat(height, width, colour ? CV_8UC3 : CV_8UC1);
        cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(256));
        EXPECT_TRUE(cv::imwrite(path + "/picture.png", picture));
    }
    ~OnePictureFolder() { std::filesystem::remove_all(path); }

    std::string path;
    cv::Mat picture; // as written: grey or BGR
};

class LentixDelivery : public LentixFixture
{
  protected:
    void TearDown() override
    {
        LX_stop_image();
        if (buffer.pixels != nullptr)
        {
            LX_free_image(buffer);
        }
        LX_uninstall_camera();
        LentixFixture::TearDown();
    }

    // The virtual camera on the folder with one buffer, taking an image per trigger.
    void Start(const std::string& folder, const cv::Rect& aoi, int format)
    {
        ASSERT_EQ(LX_install_camera(LX_CAMERA_VIRTUAL), LX_OK);
        ASSERT_EQ(LX_set_special_option(("FilePath:" + folder).c_str(), 0), LX_OK) << LastError();
        ASSERT_EQ(LX_set_aoi(aoi.x, aoi.y, aoi.x + aoi.width - 1, aoi.y + aoi.height - 1, format), LX_OK)
            << LastError();
        ASSERT_EQ(LX_alloc_image(&buffer), LX_OK) << LastError();
        ASSERT_EQ(LX_append_image(buffer), LX_OK);
        ASSERT_EQ(LX_set_trigger_mode(LX_TRIGGER_SOFTWARE), LX_OK);
    }

    // Triggers and takes the next image; `pixels` then points into the camera's buffer.
    uint32_t Next(uint8_t*& pixels)
    {
        EXPECT_EQ(LX_trigger_image(), LX_OK);
        GrabBuffer filled{};
        const uint32_t code = LX_get_image(&filled, 5000);
        EXPECT_EQ(filled.handle, buffer.handle);
        pixels = static_cast<uint8_t*>(filled.pixels);
        return code;
    }

    void GiveBack() { ASSERT_EQ(LX_append_image(buffer), LX_OK); }

    GrabBuffer buffer{};
};

struct DeliveryCase
{
    const char* name;
    int width, height; // of the picture
    bool colour;       // of the file
    cv::Rect aoi;
    int format;
};

void PrintTo(const DeliveryCase& c, std::ostream* out)
{
    *out << c.name;
}

class LentixDeliveryCases : public LentixDelivery, public ::testing::WithParamInterface<DeliveryCase>
{
};

TEST_P(LentixDeliveryCases, EveryImageHoldsThePictureWhateverTheBufferHeldBefore)
{
    const DeliveryCase& c = GetParam();
    OnePictureFolder folder(c.width, c.height, c.colour);
    cv::Mat expected;
    if (c.format == LX_FORMAT_RGB24)
    {
        cv::cvtColor(folder.picture(c.aoi), expected, cv::COLOR_BGR2RGB);
    }
    else if (c.colour)
    {
        cv::cvtColor(folder.picture(c.aoi), expected, cv::COLOR_BGR2GRAY);
    }
    else
    {
        expected = folder.picture(c.aoi).clone();
    }
    const size_t bytes = expected.total() * expected.elemSize();
    Start(folder.path, c.aoi, c.format);
    auto view = [&](uint8_t* pixels) { return cv::Mat(c.aoi.height, c.aoi.width, expected.type(), pixels); };

    // Each step first does something to the buffer the caller holds, then looks at the
    // next image, which is the same picture again in the same buffer.
    struct Step
    {
        const char* what;
        void (*before)(uint8_t* pixels, size_t bytes);
    };
    const Step steps[] = {
        {"first image", nullptr},
        {"buffer untouched", [](uint8_t*, size_t) {}},
        {"buffer drawn over", [](uint8_t* p, size_t n) { std::memset(p, 0xA5, n); }},
        {"one byte changed in the middle", [](uint8_t* p, size_t n) { p[n / 2] ^= 0xFF; }},
        {"last byte changed", [](uint8_t* p, size_t n) { p[n - 1] ^= 0x01; }},
        {"first byte changed", [](uint8_t* p, size_t) { p[0] ^= 0x80; }},
    };
    uint8_t* pixels = nullptr;
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.what);
        if (step.before != nullptr)
        {
            step.before(pixels, bytes);
            GiveBack();
        }
        ASSERT_EQ(Next(pixels), LX_OK);
        EXPECT_EQ(cv::norm(view(pixels), expected, cv::NORM_INF), 0);
    }

    // A broken image lacks its lower half; the next one is whole again.
    Sim::BreakNextImages(1);
    GiveBack();
    ASSERT_EQ(Next(pixels), LX_BROKEN_IMAGE);
    const int kept = c.aoi.height / 2;
    EXPECT_EQ(cv::norm(view(pixels).rowRange(0, kept), expected.rowRange(0, kept), cv::NORM_INF), 0);
    EXPECT_EQ(cv::countNonZero(view(pixels).rowRange(kept, c.aoi.height).reshape(1)), 0);
    GiveBack();
    ASSERT_EQ(Next(pixels), LX_OK);
    EXPECT_EQ(cv::norm(view(pixels), expected, cv::NORM_INF), 0) << "the image after a broken one";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, LentixDeliveryCases,
    ::testing::Values(DeliveryCase{"SmallColourWhole", 64, 48, true, {0, 0, 64, 48}, LX_FORMAT_RGB24},
                      DeliveryCase{"SmallColourCropped", 64, 48, true, {5, 3, 40, 30}, LX_FORMAT_RGB24},
                      DeliveryCase{"ColourAsGrey", 64, 48, true, {0, 0, 64, 48}, LX_FORMAT_MONO8},
                      // Over a megabyte: written past the caches.
                      DeliveryCase{"LargeGreyWholeRows", 1200, 1000, false, {0, 40, 1200, 950}, LX_FORMAT_MONO8},
                      DeliveryCase{"LargeGreyCropped", 1200, 1000, false, {7, 0, 1101, 1000}, LX_FORMAT_MONO8}),
    [](const ::testing::TestParamInfo<DeliveryCase>& info) { return std::string(info.param.name); });

TEST_F(LentixDelivery, CallsAreLoggedWithTheirArgumentsOnlyWhileRecording)
{
    OnePictureFolder folder(32, 24, false);
    Start(folder.path, {0, 0, 32, 24}, LX_FORMAT_MONO8);
    uint8_t* pixels = nullptr;
    ASSERT_EQ(Next(pixels), LX_OK);
    EXPECT_TRUE(Sim::GetCallLog().empty());

    Sim::RecordCalls(true);
    GiveBack();
    ASSERT_EQ(Next(pixels), LX_OK);
    Sim::RecordCalls(false);
    GiveBack();
    ASSERT_EQ(Next(pixels), LX_OK);
    EXPECT_EQ(Sim::GetCallLog(), (std::vector<std::string>{"LX_append_image(" + std::to_string(buffer.handle) + ")",
                                                           "LX_trigger_image()", "LX_get_image(5000)"}));
}

} // namespace
