// The camera library's simulated sensors: which ones are found, what their images look
// like in each pixel format (Bayer patterns that decode with the reported pixel order,
// scrolling line-scan strips), and what their values and named options do.

#include "LentixFixture.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <arpa/inet.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace Sim = Lentix::Simulation;

namespace
{

// The address comes back in network byte order, the form inet_aton writes. Text that does not
// parse records a test failure, but the test carries on.
uint32_t Address(const char* text)
{
    in_addr a{};
    EXPECT_EQ(inet_aton(text, &a), 1);
    return a.s_addr;
}

// Images here go through the whole life of a buffer: install, set the geometry, allocate, append,
// trigger, get, free, uninstall. Each installation starts again from the sensor's own defaults,
// while the sensor type chosen with SetLocalSensor outlives LX_uninstall_camera. So a test can
// take a plain image with FirstImage, then install again, change one setting and compare the
// result of Take with it.
class LentixSensor : public LentixFixture
{
  protected:
    // Installs the local sensor of that type afresh and takes its first image with the
    // geometry set by `geometry` (LX_set_aoi or LX_set_scan_param); the image is copied.
    cv::Mat FirstImage(int type, uint32_t (*geometry)(), int cvType, int images = 1)
    {
        EXPECT_TRUE(Sim::SetLocalSensor(type));
        EXPECT_EQ(LX_install_camera(LX_CAMERA_LOCAL), LX_OK) << LastError();
        // The geometry has to be set before Take allocates its buffer, because the library refuses
        // to change it while image buffers are allocated.
        EXPECT_EQ(geometry(), LX_OK) << LastError();
        return Take(cvType, images);
    }

    // Takes `images` images by software trigger and returns the last one.
    cv::Mat Take(int cvType, int images = 1)
    {
        // The size is asked of the library instead of being passed in, so it follows whatever
        // geometry was set, or the defaults if none was.
        int width = 0, height = 0;
        EXPECT_EQ(LX_get_image_size(&width, &height), LX_OK);
        GrabBuffer buffer{};
        EXPECT_EQ(LX_alloc_image(&buffer), LX_OK) << LastError();
        EXPECT_EQ(LX_append_image(buffer), LX_OK);
        cv::Mat image;
        for (int i = 0; i < images; ++i)
        {
            EXPECT_EQ(LX_trigger_image(), LX_OK);
            GrabBuffer filled{};
            EXPECT_EQ(LX_get_image(&filled, 5000), LX_OK);
            // The Mat built on filled.pixels only borrows that memory, so the clone must be made
            // before the buffer is handed back and later freed. cvType has to match the pixel
            // format in force, CV_8UC1 for one byte per pixel and CV_8UC3 for RGB24, since the Mat
            // takes its row length from it.
            image = cv::Mat(height, width, cvType, filled.pixels).clone();
            // There is a single buffer, so it must go back into the queue before the next trigger
            // can fill it.
            EXPECT_EQ(LX_append_image(filled), LX_OK);
        }
        EXPECT_EQ(LX_stop_image(), LX_OK);
        EXPECT_EQ(LX_free_image(buffer), LX_OK);
        // No camera is left installed after this, so a test must install again before it sets a
        // geometry or an option.
        LX_uninstall_camera();
        return image;
    }
};

// Covers the two kinds of installation, first with sensors set up by calls and then with sensors
// named in the environment.
TEST_F(LentixSensor, FindsOnlyTheSensorsThatExist)
{
    // The fixture's reset leaves no local sensor, so this first installation has nothing to find.
    EXPECT_EQ(LX_install_camera(LX_CAMERA_LOCAL), LX_ERROR_TEXT);
    EXPECT_EQ(LastError(), "No image sensor found");
    EXPECT_FALSE(Sim::SetLocalSensor(LX_CAMERA_VIRTUAL));
    EXPECT_FALSE(Sim::SetLocalSensor(44));

    ASSERT_TRUE(Sim::SetLocalSensor(LX_CAMERA_EV2S05MC));
    ASSERT_EQ(LX_install_camera(LX_CAMERA_LOCAL), LX_OK);
    int type = 0, left, top, right, bottom, format;
    ASSERT_EQ(LX_get_camera_type(&type), LX_OK);
    EXPECT_EQ(type, LX_CAMERA_EV2S05MC);
    ASSERT_EQ(LX_get_aoi(&left, &top, &right, &bottom, &format), LX_OK);
    // The edges are inclusive: 0 to 2559 and 0 to 1935 make an image of 2560 by 1936 pixels.
    EXPECT_EQ(std::vector<int>({left, top, right, bottom, format}), std::vector<int>({0, 0, 2559, 1935, 0}))
        << "a fresh installation reports the full sensor";

    // GigE Vision sensors answer only at their addresses.
    ASSERT_TRUE(Sim::AddGigEDevice("192.0.2.10", LX_CAMERA_GIGE_2MC));
    // The local camera is still installed here. The new installation takes its place without an
    // uninstall in between, as the type read next shows.
    ASSERT_EQ(LX_install_camera(LX_CAMERA_GIGE, Address("192.0.2.10")), LX_OK);
    ASSERT_EQ(LX_get_camera_type(&type), LX_OK);
    EXPECT_EQ(type, LX_CAMERA_GIGE_2MC);
    EXPECT_EQ(LX_install_camera(LX_CAMERA_GIGE, Address("192.0.2.11")), LX_ERROR_TEXT);
    EXPECT_EQ(LastError(), "GigE Vision device 192.0.2.11 does not answer");
    EXPECT_FALSE(Sim::IsInstalled()) << "a failed installation leaves no camera behind";
    EXPECT_EQ(LX_install_camera(LX_CAMERA_GIGE, 0), LX_ERROR_TEXT);
    EXPECT_EQ(LX_install_camera(27 /* not an installation type */), LX_ERROR_TEXT);

    // The same from the environment.
    setenv("LENTIX_SIM_SENSOR", "37", 1);
    // Entries have the form address=type and are separated by commas. The malformed second entry
    // must not keep the first from being used.
    setenv("LENTIX_SIM_GIGE", "198.51.100.7=41,bad-entry", 1);
    Sim::Reset();
    ASSERT_EQ(LX_install_camera(LX_CAMERA_LOCAL), LX_OK);
    ASSERT_EQ(LX_get_camera_type(&type), LX_OK);
    EXPECT_EQ(type, LX_CAMERA_IMX565C);
    ASSERT_EQ(LX_install_camera(LX_CAMERA_GIGE, Address("198.51.100.7")), LX_OK);
    ASSERT_EQ(LX_get_camera_type(&type), LX_OK);
    EXPECT_EQ(type, LX_CAMERA_GIGE_DEVICE);
    EXPECT_EQ(LX_install_camera(LX_CAMERA_GIGE, Address("192.0.2.10")), LX_ERROR_TEXT);
    LX_uninstall_camera();
}

// The camera controller turns 8-bit images of Bayer sensors into colour with the image
// library's conversion chosen by the reported pixel order (2 RG, 3 GB, 4 GR, others BG);
// the result must show the same colours as the sensor's own 24-bit images.
TEST_F(LentixSensor, BayerImagesDecodeWithTheReportedPixelOrder)
{
    struct Case
    {
        int type;
        int order;
    };
    for (Case c : {Case{LX_CAMERA_NOIP3SE5000A, LX_PIXEL_ORDER_RGGB}, Case{LX_CAMERA_EV2S02M, LX_PIXEL_ORDER_GRBG},
                   Case{LX_CAMERA_EV2S05MC, LX_PIXEL_ORDER_BGGR}, Case{LX_CAMERA_IMX567C, LX_PIXEL_ORDER_GBRG}})
    {
        SCOPED_TRACE("sensor type " + std::to_string(c.type));
        // The geometry function reads the sensor's own edges back and changes nothing but the
        // format, so the colour image covers the same pixels as the raw image taken below.
        cv::Mat rgb = FirstImage(
            c.type,
            []
            {
                int l, t, r, b, f;
                LX_get_aoi(&l, &t, &r, &b, &f);
                return LX_set_aoi(l, t, r, b, LX_FORMAT_RGB24);
            },
            CV_8UC3);
        cv::Mat truth;
        // The library delivers red first, while the Bayer conversions used below deliver blue
        // first. Without this swap the red and blue channels would be compared with each other.
        cv::cvtColor(rgb, truth, cv::COLOR_RGB2BGR);

        // FirstImage has uninstalled the camera. The new installation keeps its default format,
        // one byte per pixel, so Take returns the raw Bayer mosaic.
        ASSERT_TRUE(Sim::SetLocalSensor(c.type));
        ASSERT_EQ(LX_install_camera(LX_CAMERA_LOCAL), LX_OK);
        int order = -1;
        ASSERT_EQ(LX_get_pixel_order(&order), LX_OK);
        EXPECT_EQ(order, c.order);
        cv::Mat bayer = Take(CV_8UC1);
        // OpenCV names these codes after the second and third pixels of the second row, not after
        // the top left corner. BayerBG, for example, decodes a mosaic whose first row starts R G
        // and whose second starts G B.
        const int code = order == 3   ? cv::COLOR_BayerGB2BGR
                         : order == 4 ? cv::COLOR_BayerGR2BGR
                         : order == 2 ? cv::COLOR_BayerRG2BGR
                                      : cv::COLOR_BayerBG2BGR;
        cv::Mat decoded;
        cv::cvtColor(bayer, decoded, code);
        cv::Mat difference;
        cv::absdiff(decoded, truth, difference);
        // Decoding interpolates the missing colours, so edges in the picture differ a little from
        // the true image. The mean absolute difference per channel tolerates that, while a wrong
        // pixel order would mix up whole channels.
        cv::Scalar error = cv::mean(difference);
        for (int channel = 0; channel < 3; ++channel)
        {
            EXPECT_LT(error[channel], 4.0) << "channel " << channel;
        }
    }
    // 24-bit images are in RGB order.
    ASSERT_TRUE(Sim::SetLocalSensor(LX_CAMERA_EV2S02M));
    ASSERT_EQ(LX_install_camera(LX_CAMERA_LOCAL), LX_OK);
    ASSERT_EQ(LX_set_aoi(0, 0, 1919, 1079, LX_FORMAT_RGB24), LX_OK);
    int order = 0;
    ASSERT_EQ(LX_get_pixel_order(&order), LX_OK);
    // The order depends on the format as well as on the sensor: this same sensor type reports GRBG
    // for its 8-bit images in the loop above.
    EXPECT_EQ(order, LX_PIXEL_ORDER_RGB);
    LX_uninstall_camera();
}

// Takes one image with default values as the reference, then changes a single setting per
// installation and compares the channel means.
TEST_F(LentixSensor, ExposureAndGainsChangeTheBrightness)
{
    // The lambda captures nothing, so it converts to the plain function pointer that FirstImage
    // expects.
    auto geometry = [] { return LX_set_aoi(0, 0, 1279, 1023, LX_FORMAT_RGB24); };
    const cv::Scalar normal = cv::mean(FirstImage(LX_CAMERA_EV76C560C, geometry, CV_8UC3));

    ASSERT_EQ(LX_install_camera(LX_CAMERA_LOCAL), LX_OK);
    ASSERT_EQ(geometry(), LX_OK);
    // Half the brightness is expected at 500, which fits a default exposure of 1000 and a
    // brightness proportional to the time.
    ASSERT_EQ(LX_set_shutter_time(500), LX_OK);
    const cv::Scalar dark = cv::mean(Take(CV_8UC3));
    for (int c = 0; c < 3; ++c)
    {
        EXPECT_NEAR(dark[c] / normal[c], 0.5, 0.05) << "channel " << c;
    }

    ASSERT_EQ(LX_install_camera(LX_CAMERA_LOCAL), LX_OK);
    ASSERT_EQ(geometry(), LX_OK);
    // A gain of 256 leaves a channel as it is, so red is multiplied by 1.5, green by 1 and blue by
    // 0.5. The bounds below are looser than these factors, as 8-bit values cannot rise above 255.
    ASSERT_EQ(LX_set_gain_rgb(384, 256, 128), LX_OK);
    const cv::Scalar tinted = cv::mean(Take(CV_8UC3)); // R, G, B
    EXPECT_GT(tinted[0], normal[0] * 1.1);
    EXPECT_NEAR(tinted[1], normal[1], 0.5);
    EXPECT_LT(tinted[2], normal[2] * 0.9);

    // The exposure is limited to the sensor's range; gains outside theirs are refused.
    ASSERT_EQ(LX_install_camera(LX_CAMERA_LOCAL), LX_OK);
    int us = 0;
    // A time that is too short is accepted and raised: 2 returns LX_OK but reads back as 10.
    ASSERT_EQ(LX_set_shutter_time(2), LX_OK);
    ASSERT_EQ(LX_get_shutter_time(&us), LX_OK);
    EXPECT_EQ(us, 10);
    EXPECT_EQ(LX_set_gain(1024), LX_ERROR_TEXT);
    int level = 0;
    EXPECT_EQ(LX_get_black(&level), LX_OK);
    ASSERT_TRUE(Sim::SetLocalSensor(LX_CAMERA_MT9V032M));
    ASSERT_EQ(LX_install_camera(LX_CAMERA_LOCAL), LX_OK);
    EXPECT_EQ(LX_get_black(&level), LX_ERROR_TEXT);
    EXPECT_EQ(LastError(), "The sensor has no black level");
    LX_uninstall_camera();
}

// Compares line-scan images taken from separate installations, each of which starts the strip from
// its beginning, then checks the geometry rules of area sensors with and without a line mode.
TEST_F(LentixSensor, LineScanImagesContinueTheStripAndLineModeStacksBands)
{
    int l, t, f, w, lh, n;
    ASSERT_TRUE(Sim::SetLocalSensor(LX_CAMERA_DR4K7));
    ASSERT_EQ(LX_install_camera(LX_CAMERA_LOCAL), LX_OK);
    ASSERT_EQ(LX_get_scan_param(&l, &t, &w, &lh, &n, &f), LX_OK);
    // The image height is the product of the fourth and fifth values, here 1 line times 1024
    // repeats.
    EXPECT_EQ(std::vector<int>({l, t, w, lh, n, f}), std::vector<int>({0, 0, 4096, 1, 1024, 0}));
    LX_uninstall_camera();

    cv::Mat tall = FirstImage(
        LX_CAMERA_DR4K7, [] { return LX_set_scan_param(0, 0, 4096, 1, 1024, LX_FORMAT_MONO8); }, CV_8UC1);
    ASSERT_EQ(tall.rows, 1024);
    cv::Mat first = FirstImage(
        LX_CAMERA_DR4K7, [] { return LX_set_scan_param(0, 0, 4096, 1, 512, LX_FORMAT_MONO8); }, CV_8UC1);
    cv::Mat second = FirstImage(
        LX_CAMERA_DR4K7, [] { return LX_set_scan_param(0, 0, 4096, 1, 512, LX_FORMAT_MONO8); }, CV_8UC1, 2);
    ASSERT_EQ(first.rows, 512);
    // NORM_INF is the largest difference of any pixel, so 0 means that the images are identical.
    EXPECT_EQ(cv::norm(first, tall.rowRange(0, 512), cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(second, tall.rowRange(512, 1024), cv::NORM_INF), 0) << "the next image goes on where "
                                                                              "the last one ended";
    // A strip that repeated itself every 512 lines would pass both comparisons above, so the two
    // halves must also differ.
    EXPECT_GT(cv::norm(first, second, cv::NORM_INF), 0);

    // An area sensor with a line mode stacks bands of rows; one without refuses.
    ASSERT_TRUE(Sim::SetLocalSensor(LX_CAMERA_EV2S02MB));
    ASSERT_EQ(LX_install_camera(LX_CAMERA_LOCAL), LX_OK);
    // 100 bands of 8 rows, starting at row 16, give the height of 800 checked below.
    ASSERT_EQ(LX_set_scan_param(0, 16, 1920, 8, 100, LX_FORMAT_MONO8), LX_OK) << LastError();
    int width = 0, height = 0;
    ASSERT_EQ(LX_get_image_size(&width, &height), LX_OK);
    EXPECT_EQ(width, 1920);
    EXPECT_EQ(height, 800);
    EXPECT_EQ(LX_set_scan_param(0, 0, 1920, 8, 0, LX_FORMAT_MONO8), LX_ERROR_TEXT);
    GrabBuffer buffer{};
    ASSERT_EQ(LX_alloc_image(&buffer), LX_OK);
    EXPECT_EQ(LX_set_aoi(0, 0, 639, 479, LX_FORMAT_MONO8), LX_ERROR_TEXT);
    EXPECT_EQ(LastError(), "The geometry cannot change while image buffers are allocated");
    ASSERT_EQ(LX_free_image(buffer), LX_OK);
    EXPECT_EQ(LX_set_aoi(0, 0, 639, 479, LX_FORMAT_MONO8), LX_OK);
    // The edges are inclusive, so 1919 is the last column of this sensor and 1920 would need one
    // more.
    EXPECT_EQ(LX_set_aoi(0, 0, 1920, 479, LX_FORMAT_MONO8), LX_ERROR_TEXT) << "right edge beyond the sensor";

    ASSERT_TRUE(Sim::SetLocalSensor(LX_CAMERA_MT9V032M));
    ASSERT_EQ(LX_install_camera(LX_CAMERA_LOCAL), LX_OK);
    EXPECT_EQ(LX_set_scan_param(0, 0, 752, 8, 10, LX_FORMAT_MONO8), LX_ERROR_TEXT);
    EXPECT_EQ(LastError(), "The sensor has no line mode");
    LX_uninstall_camera();
}

TEST_F(LentixSensor, ShadingCoefficientsScaleEachValueOfARow)
{
    auto geometry = [] { return LX_set_scan_param(0, 0, 4096, 1, 64, LX_FORMAT_RGB24); };
    cv::Mat plain = FirstImage(LX_CAMERA_GL7004, geometry, CV_8UC3);

    ASSERT_EQ(LX_install_camera(LX_CAMERA_LOCAL), LX_OK);
    ASSERT_EQ(geometry(), LX_OK);
    // One coefficient for each colour value of a row, 4096 pixels times 3. The value 256 means a
    // factor of 1, and 512 / 256 doubles.
    std::vector<uint16_t> coefficients(4096 * 3, 256);
    for (size_t j = 0; j < 300; ++j)
    {
        coefficients[j] = 512; // the first 100 pixels twice as bright
    }
    ASSERT_EQ(LX_set_special_option_array("GainCoeff", coefficients.data(), uint32_t(coefficients.size())), LX_OK)
        << LastError();
    EXPECT_EQ(Sim::GetOptionArray("GainCoeff"), coefficients);
    cv::Mat corrected = Take(CV_8UC3);
    cv::Mat expectedLeft;
    // convertTo stops at 255 just as an 8-bit image must, so bright pixels still compare. The
    // tolerance of 1 leaves room for rounding.
    plain.colRange(0, 100).convertTo(expectedLeft, CV_8UC3, 2.0);
    EXPECT_LE(cv::norm(corrected.colRange(0, 100), expectedLeft, cv::NORM_INF), 1);
    EXPECT_EQ(cv::norm(corrected.colRange(100, 4096), plain.colRange(100, 4096), cv::NORM_INF), 0);

    ASSERT_EQ(LX_install_camera(LX_CAMERA_LOCAL), LX_OK);
    // One above the largest allowed value. The error text names the index, so the refusal can be
    // traced to this entry.
    coefficients[7] = 1024;
    EXPECT_EQ(LX_set_special_option_array("GainCoeff", coefficients.data(), uint32_t(coefficients.size())),
              LX_ERROR_TEXT);
    EXPECT_EQ(LastError(), "Shading coefficient 7 is 1024, outside 0..1023");
    ASSERT_TRUE(Sim::SetLocalSensor(LX_CAMERA_IMX565C));
    ASSERT_EQ(LX_install_camera(LX_CAMERA_LOCAL), LX_OK);
    EXPECT_EQ(LX_set_special_option_array("GainCoeff", coefficients.data(), 10), LX_ERROR_TEXT)
        << "only the shading sensor has coefficients";
    LX_uninstall_camera();
}

// Checks first which options each sensor knows and their initial values, then that ranges are
// enforced, and last that accepted options alter the pixels.
TEST_F(LentixSensor, NamedOptionsAreKnownPerSensorAndTakeEffect)
{
    struct Case
    {
        int type;
        const char* option;
        bool known;
        int initial;
    };
    for (Case c : {Case{LX_CAMERA_EV2S02MB, "SequencerFlashEnable", true, 3},
                   Case{LX_CAMERA_EV2S02MB, "LedCurrent", true, 100}, Case{LX_CAMERA_MT9V032M, "LedCurrent", false, 0},
                   Case{LX_CAMERA_LINCE5M, "HDR_Mode", true, 0}, Case{LX_CAMERA_IMX565C, "HDR_Mode", false, 0},
                   Case{LX_CAMERA_IMX565C, "Compression", true, 0}, Case{LX_CAMERA_GL7004, "LineDelay", true, 200},
                   Case{LX_CAMERA_DR2K7, "LineDelay", false, 0}, Case{LX_CAMERA_DR2X2K7, "LineDelay", true, 0}})
    {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.option);
        ASSERT_TRUE(Sim::SetLocalSensor(c.type));
        ASSERT_EQ(LX_install_camera(LX_CAMERA_LOCAL), LX_OK);
        // None of the expected initial values is -1, so a call that reports success without
        // writing the value is noticed.
        int value = -1;
        EXPECT_EQ(LX_get_special_option(c.option, &value), c.known ? LX_OK : LX_ERROR_TEXT);
        if (c.known)
        {
            EXPECT_EQ(value, c.initial);
        }
        else
        {
            EXPECT_EQ(LastError(), std::string("Unknown option '") + c.option + "'");
        }
    }
    ASSERT_TRUE(Sim::SetLocalSensor(LX_CAMERA_LINCE5M));
    ASSERT_EQ(LX_install_camera(LX_CAMERA_LOCAL), LX_OK);
    EXPECT_EQ(LX_set_special_option("HDR_Mode", 1), LX_OK);
    EXPECT_EQ(LX_set_special_option("Mirror", 4), LX_ERROR_TEXT);
    EXPECT_EQ(LastError(), "Value 4 outside 0..3 for option 'Mirror'");
    // The refused Mirror value must not appear; the history holds accepted settings.
    EXPECT_EQ(Sim::GetOptionHistory(), (std::vector<std::pair<std::string, int>>{{"HDR_Mode", 1}}));
    LX_uninstall_camera();

    // Mirroring, test patterns and the image counter change the image.
    auto geometry = [] { return LX_set_aoi(0, 0, 751, 479, LX_FORMAT_MONO8); };
    cv::Mat plain = FirstImage(LX_CAMERA_MT9V032M, geometry, CV_8UC1);
    ASSERT_EQ(LX_install_camera(LX_CAMERA_LOCAL), LX_OK);
    ASSERT_EQ(geometry(), LX_OK);
    ASSERT_EQ(LX_set_special_option("Mirror", 1), LX_OK);
    cv::Mat mirrored = Take(CV_8UC1), flipped;
    // Flip code 1 swaps left and right.
    cv::flip(plain, flipped, 1);
    EXPECT_EQ(cv::norm(mirrored, flipped, cv::NORM_INF), 0);

    ASSERT_EQ(LX_install_camera(LX_CAMERA_LOCAL), LX_OK);
    ASSERT_EQ(geometry(), LX_OK);
    ASSERT_EQ(LX_set_special_option("ImageMode", 1), LX_OK);
    ASSERT_EQ(LX_set_special_option("InsertImageCounter", 1), LX_OK);
    // The counter needs a second image to reach 2; its four bytes replace the first pixels of the
    // image, highest byte first.
    cv::Mat pattern = Take(CV_8UC1, 2);
    EXPECT_EQ(std::vector<int>(
                  {pattern.at<uchar>(0, 0), pattern.at<uchar>(0, 1), pattern.at<uchar>(0, 2), pattern.at<uchar>(0, 3)}),
              std::vector<int>({0, 0, 0, 2}))
        << "the second image carries counter 2";
    // Row 100 is clear of the counter. The pattern rises from left to right over 752 columns:
    // column 751 gives 255, and column 375 gives 375 * 255 / 751, about 127.
    EXPECT_EQ(pattern.at<uchar>(100, 751), 255);
    EXPECT_EQ(pattern.at<uchar>(100, 375), 127);
}

} // namespace
