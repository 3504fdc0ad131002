// Rectification: the matrix files (sizes, types, files cut short), maps that fit the camera
// AOI are used as they are, maps of another AOI are computed anew and written back before
// the calibration names them, the correction of images, names that must stay in the
// calibration folder, and the list of calibration files.

#include "CameraFixture.h"

#include "acquisition/Rectifier.h"

#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace
{

// Each test gets the calibration folder and a camera AOI of 320 x 240 from the origin. The helpers
// write the matrix and calibration files that Load reads, so a test can choose whether maps and
// AOI agree.
class RectifierFixture : public CameraFixture
{
  protected:
    RectifierFixture()
    {
        folder = Rectifier::GetCalibrationFolder();
        fs::create_directories(folder);
        SetCameraAoi(0, 319, 0, 239);
    }

    // Both edges belong to the AOI, so a width is right - left + 1: 0 to 319 makes 320 pixels.
    void SetCameraAoi(int left, int right, int top, int bottom)
    {
        camera.aoiLeft.SetUnchecked(left);
        camera.aoiRight.SetUnchecked(right);
        camera.aoiTop.SetUnchecked(top);
        camera.aoiBottom.SetUnchecked(bottom);
    }

    // Builds a file image from a header of three 32-bit numbers, rows, columns and type, followed
    // by elementBytes zeros. The length is given separately so that a header can promise more than
    // the file holds.
    static std::string MatrixBytes(int32_t rows, int32_t columns, int32_t type, size_t elementBytes)
    {
        std::string bytes(12 + elementBytes, '\0');
        const int32_t header[3] = {rows, columns, type};
        std::memcpy(bytes.data(), header, sizeof header);
        return bytes;
    }

    void WriteBytes(const std::string& name, const std::string& bytes) const
    {
        // The stream is a temporary and is closed at the end of the statement, so the bytes are in
        // the file before a test reads it.
        std::ofstream(folder + name, std::ios::binary) << bytes;
    }

    // Maps that mirror an image of width x height left to right.
    void WriteMirrorMaps(int width, int height) const
    {
        // For each target pixel map0 holds the source column and map1 the source row. At width
        // 320, column 315 takes its value from column 319 - 315 = 4.
        cv::Mat map0(height, width, CV_32FC1);
        cv::Mat map1(height, width, CV_32FC1);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                map0.at<float>(y, x) = static_cast<float>(width - 1 - x), map1.at<float>(y, x) = static_cast<float>(y);
        ASSERT_TRUE(Rectifier::WriteMatrix(folder + "map0.bin", map0));
        ASSERT_TRUE(Rectifier::WriteMatrix(folder + "map1.bin", map1));
    }

    // A camera without distortion: the recomputed maps leave an image as it is.
    void WriteLens() const
    {
        // Focal length is 500 pixels and the optical centre is (320, 240), the middle of a 640 x
        // 480 image. All five distortion coefficients are zero.
        const cv::Mat matrix = (cv::Mat_<double>(3, 3) << 500, 0, 320, 0, 500, 240, 0, 0, 1);
        ASSERT_TRUE(Rectifier::WriteMatrix(folder + "camera.bin", matrix));
        ASSERT_TRUE(Rectifier::WriteMatrix(folder + "distortion.bin", cv::Mat::zeros(1, 5, CV_64FC1)));
    }

    // The right and bottom edges are the last column and row, not the size. The text in extra goes
    // inside "Rectification" behind another member, so it has to begin with a comma.
    void WriteCalibration(const std::string& name, int right, int bottom, const std::string& extra = "") const
    {
        std::ofstream(folder + name) << R"({"Kept": 1, "Rectification": {"Comment": "bench lens", "Map0": "map0.bin",
            "Map1": "map1.bin", "CameraMatrix": "camera.bin", "DistortionCoefficients": "distortion.bin", "Own": "kept")"
                                     << extra << R"(, "ImageResolution": {"Left": 0, "Right": )" << right
                                     << R"(, "Top": 0, "Bottom": )" << bottom << "}}}";
    }

    // Rectification is switched on before each load, so a test that finds it off afterwards knows
    // that this load did it.
    bool LoadCalibration(const std::string& name)
    {
        camera.rectificationUse.value = true;
        camera.rectificationFile.value = name;
        return Rectifier::Instance().Load();
    }

    // The AOI a calibration says its maps are made for.
    static void ExpectResolution(const JsonValue& document, int left, int right, int top, int bottom)
    {
        const Json::Value& resolution = document["Rectification"]["ImageResolution"];
        EXPECT_EQ(resolution["Left"].asInt(), left);
        EXPECT_EQ(resolution["Right"].asInt(), right);
        EXPECT_EQ(resolution["Top"].asInt(), top);
        EXPECT_EQ(resolution["Bottom"].asInt(), bottom);
    }

    // File names are appended directly, so the path has to end with a separator.
    std::string folder;
};

struct MatrixCase
{
    const char* name;
    int32_t rows, columns, type;
    size_t elementBytes; // written after the header
    // A printf format with one %s for the path of the file.
    const char* message; // nullptr: read
};

class MatrixFixture : public RectifierFixture, public ::testing::WithParamInterface<MatrixCase>
{
};

TEST_P(MatrixFixture, TheReaderChecksSizeTypeAndLength)
{
    const MatrixCase& c = GetParam();
    WriteBytes("m.bin", MatrixBytes(c.rows, c.columns, c.type, c.elementBytes));
    cv::Mat matrix;
    const std::string path = folder + "m.bin";
    // Reading must succeed exactly when the case names no message. On failure the matrix stays
    // empty, so a caller does not get a partly filled one.
    EXPECT_EQ(Rectifier::ReadMatrix(path, matrix), c.message == nullptr);
    if (c.message)
    {
        char expected[512];
        snprintf(expected, sizeof expected, c.message, path.c_str());
        EXPECT_EQ(CountLogExact(expected, LogType::Error), 1) << AllLogText();
        EXPECT_TRUE(matrix.empty());
    }
    else
    {
        EXPECT_EQ(matrix.rows, c.rows);
        EXPECT_EQ(matrix.cols, c.columns);
        EXPECT_EQ(matrix.type(), c.type);
    }
}

// The size limits are tested on both sides: 16384 rows are read, 0 and 16385 are refused. The
// files refused for size or type have all their elements, so the length cannot be the reason. The
// last argument builds the test names, for which GoogleTest accepts letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, MatrixFixture,
    ::testing::Values(MatrixCase{"NoRows", 0, 1, CV_32FC1, 4, "Invalid image size in file '%s'!"},
                      MatrixCase{"TooManyRows", 16385, 1, CV_32FC1, 16385 * 4, "Invalid image size in file '%s'!"},
                      MatrixCase{"TooManyColumns", 1, 16385, CV_32FC1, 16385 * 4, "Invalid image size in file '%s'!"},
                      MatrixCase{"MostRows", 16384, 1, CV_32FC1, 16384 * 4, nullptr},
                      MatrixCase{"Doubles", 3, 3, CV_64FC1, 9 * 8, nullptr},
                      MatrixCase{"TwoChannels", 2, 2, CV_32FC2, 2 * 2 * 8, "Wrong matrix type in file '%s'!"},
                      // A header that promises 2 GiB, with nothing behind it: refused before
                      // any memory is taken.
                      MatrixCase{"CutShort", 16384, 16384, CV_64FC1, 16, "Error reading '%s'!"},
                      MatrixCase{"ElementsMissing", 1, 1, CV_32FC1, 0, "Error reading '%s'!"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RectifierFixture, TheWriterWritesWhatTheReaderReads)
{
    const cv::Mat matrix = (cv::Mat_<float>(2, 3) << 1, 2, 3, 4, 5, 6);
    ASSERT_TRUE(Rectifier::WriteMatrix(folder + "w.bin", matrix));
    cv::Mat read;
    ASSERT_TRUE(Rectifier::ReadMatrix(folder + "w.bin", read));
    EXPECT_EQ(cv::norm(read, matrix, cv::NORM_INF), 0.0);

    // An empty matrix counts as a failed write, yet a file of four zero bytes remains.
    EXPECT_FALSE(Rectifier::WriteMatrix(folder + "empty.bin", cv::Mat()));
    EXPECT_EQ(ReadWholeFile(folder + "empty.bin"), std::string(4, '\0'));
}

TEST_F(RectifierFixture, MapsOfTheCameraAoiAreUsedAsTheyAre)
{
    WriteLens();
    WriteMirrorMaps(320, 240);
    WriteCalibration("lens.calib", 319, 239);
    // The file contents are kept to show that a load with fitting maps writes neither the
    // calibration nor the map.
    const std::string calibration = ReadWholeFile(folder + "lens.calib");
    const std::string map = ReadWholeFile(folder + "map0.bin");

    ASSERT_TRUE(LoadCalibration("lens.calib")) << AllLogText();
    EXPECT_TRUE(camera.rectificationUse.value);
    EXPECT_EQ(Rectifier::Instance().GetComment(), "bench lens");
    EXPECT_EQ(ReadWholeFile(folder + "lens.calib"), calibration);
    EXPECT_EQ(ReadWholeFile(folder + "map0.bin"), map);

    // The maps mirror the image, in its own pixels.
    cv::Mat image(240, 320, CV_8UC1, cv::Scalar(0));
    image(cv::Rect(0, 0, 10, 240)).setTo(200);
    const uint8_t* pixels = image.data;
    Rectifier::Instance().Apply(image);
    // The result goes into the memory the image already had, so other holders of that memory see
    // the corrected pixels too.
    EXPECT_EQ(image.data, pixels);
    // The band covers columns 0 to 9. Column 315 takes column 4, inside the band, and column 5
    // takes column 314, outside it.
    EXPECT_EQ(image.at<uint8_t>(100, 315), 200);
    EXPECT_EQ(image.at<uint8_t>(100, 5), 0);
}

TEST_F(RectifierFixture, ImagesPassUnchangedWhileRectificationIsOffOrTheSizeDiffers)
{
    WriteLens();
    WriteMirrorMaps(320, 240);
    WriteCalibration("lens.calib", 319, 239);
    ASSERT_TRUE(LoadCalibration("lens.calib"));
    cv::Mat image(240, 320, CV_8UC1, cv::Scalar(0));
    image(cv::Rect(0, 0, 10, 240)).setTo(200);
    const cv::Mat original = image.clone();

    camera.rectificationUse.value = false;
    Rectifier::Instance().Apply(image);
    EXPECT_EQ(cv::norm(image, original, cv::NORM_INF), 0.0);

    camera.rectificationUse.value = true;
    // The maps are for a width of 320. An image two columns wider does not fit them and is left
    // alone instead of being stretched or cut.
    cv::Mat other(240, 322, CV_8UC1, cv::Scalar(7));
    Rectifier::Instance().Apply(other);
    EXPECT_EQ(cv::countNonZero(other != 7), 0);
}

TEST_F(RectifierFixture, AnotherAoiComputesTheMapsAnewAndRewritesThem)
{
    WriteLens();
    WriteMirrorMaps(640, 480);
    WriteCalibration("lens.calib", 639, 479);
    // The calibration names 640 x 480 from the origin while the camera now delivers 351 - 32 + 1 =
    // 320 columns and 255 - 16 + 1 = 240 rows, so the stored maps cannot be used.
    SetCameraAoi(32, 351, 16, 255); // 320 x 240 from (32, 16)

    ASSERT_TRUE(LoadCalibration("lens.calib")) << AllLogText();
    EXPECT_EQ(CountLogExact("Rectification image in 'lens.calib' has different size.", LogType::Message), 1);
    EXPECT_GE(CountLog("saved", LogType::Message), 1);

    cv::Mat map0;
    ASSERT_TRUE(Rectifier::ReadMatrix(folder + "map0.bin", map0));
    EXPECT_EQ(map0.size(), cv::Size(320, 240));
    EXPECT_EQ(map0.type(), CV_32FC1);
    // Without distortion the maps point every pixel (nearly) at itself.
    EXPECT_NEAR(map0.at<float>(100, 200), 200.0f, 1.0f);

    JsonValue document;
    ASSERT_TRUE(document.ReadFile(folder + "lens.calib"));
    ExpectResolution(document, 32, 351, 16, 255);
    // Members the rectifier has no use for must survive the rewriting, both inside "Rectification"
    // and beside it.
    EXPECT_EQ(document["Rectification"]["Own"].asString(), "kept");
    EXPECT_EQ(document["Kept"].asInt(), 1);
    EXPECT_FALSE(document["Rectification"]["UseROI"].asBool());

    // Nothing is left over from writing aside.
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();

    // Loaded again, the rewritten maps fit.
    Log::Instance().Clear();
    ASSERT_TRUE(LoadCalibration("lens.calib"));
    EXPECT_EQ(CountLog("different size"), 0);
}

TEST_F(RectifierFixture, MapsStoredAsDoublesAreTakenAsSinglePrecisionAndRectify)
{
    WriteLens();
    WriteMirrorMaps(320, 240);
    for (const char* name : {"map0.bin", "map1.bin"})
    {
        cv::Mat map;
        ASSERT_TRUE(Rectifier::ReadMatrix(folder + name, map));
        // OpenCV's remap does not take maps of doubles, so the values must be converted to single
        // precision before such a call.
        map.convertTo(map, CV_64FC1);
        ASSERT_TRUE(Rectifier::WriteMatrix(folder + name, map));
    }
    WriteCalibration("lens.calib", 319, 239);

    ASSERT_TRUE(LoadCalibration("lens.calib")) << AllLogText();
    cv::Mat image(240, 320, CV_8UC1, cv::Scalar(0));
    image(cv::Rect(0, 0, 10, 240)).setTo(200);
    Rectifier::Instance().Apply(image);
    EXPECT_EQ(image.at<uint8_t>(100, 315), 200) << AllLogText();
    EXPECT_EQ(image.at<uint8_t>(100, 5), 0);
    EXPECT_EQ(CountLog("", LogType::Error), 0) << AllLogText();
}

TEST_F(RectifierFixture, WithoutMapFilesTheCameraChoiceOfTheValidRegionRecomputesForTheCameraAoi)
{
    // No map files exist here, so the maps must be computed from the lens data. The calibration
    // says false for the region and the camera says true: the camera's choice wins and is written
    // back.
    WriteLens();
    WriteCalibration("lens.calib", 639, 479, R"(, "UseROI": false)");
    SetCameraAoi(32, 351, 16, 255);
    camera.rectificationUseRoi.value = true;

    EXPECT_TRUE(LoadCalibration("lens.calib")) << AllLogText();
    JsonValue document;
    ASSERT_TRUE(document.ReadFile(folder + "lens.calib"));
    ExpectResolution(document, 32, 351, 16, 255);
    EXPECT_TRUE(document["Rectification"]["UseROI"].asBool());
    cv::Mat map0;
    ASSERT_TRUE(Rectifier::ReadMatrix(folder + "map0.bin", map0));
    EXPECT_EQ(map0.size(), cv::Size(320, 240));
}

TEST_F(RectifierFixture, NamesInACalibrationStayInTheCalibrationFolder)
{
    WriteLens();
    WriteMirrorMaps(320, 240);
    std::ofstream(folder + "escape.calib") << R"({"Rectification": {"Map0": "../map0.bin", "Map1": "map1.bin",
        "ImageResolution": {"Left": 0, "Right": 319, "Top": 0, "Bottom": 239}}})";
    // Map1 and the resolution are in order, so Map0 is the member to be refused, and the message
    // names it.
    EXPECT_FALSE(LoadCalibration("escape.calib"));
    EXPECT_FALSE(camera.rectificationUse.value);
    EXPECT_EQ(CountLogExact("Error parsing 'escape.calib': Map0", LogType::Error), 1) << AllLogText();

    // A folder part is refused in the name of the calibration file as well.
    EXPECT_FALSE(LoadCalibration("../opencv/escape.calib"));
    EXPECT_FALSE(camera.rectificationUse.value);
}

TEST_F(RectifierFixture, AFailedLoadSwitchesRectificationOff)
{
    // An empty name and a missing file both end with rectification off and nothing ready to apply.
    EXPECT_FALSE(LoadCalibration(""));
    EXPECT_FALSE(camera.rectificationUse.value);
    EXPECT_FALSE(LoadCalibration("missing.calib"));
    EXPECT_FALSE(camera.rectificationUse.value);
    EXPECT_FALSE(Rectifier::Instance().IsReady());
}

TEST_F(RectifierFixture, TheListHoldsReadableCalibrationsByName)
{
    // Written out of order on purpose, since the list is expected sorted by file name. Left out
    // are a file cut off in the middle, one without "Rectification" and one with another
    // extension.
    std::ofstream(folder + "b.calib") << R"({"Rectification": {"Comment": "second"}})";
    std::ofstream(folder + "a.calib") << R"({"Rectification": {"Comment": "first"}})";
    std::ofstream(folder + "broken.calib") << R"({"Rectification": )";
    std::ofstream(folder + "empty.calib") << R"({"Other": {}})";
    std::ofstream(folder + "c.json") << R"({"Rectification": {}})";
    const auto files = Rectifier::Instance().ListCalibrationFiles();
    EXPECT_EQ(files, (std::vector<std::pair<std::string, std::string>>{{"a.calib", "first"}, {"b.calib", "second"}}));
}

TEST_F(RectifierFixture, TheProcessThreadRectifiesEveryImage)
{
    // A picture with a bright band at its left edge.
    fs::create_directories(imageRoot + "/marked");
    cv::Mat picture(240, 320, CV_8UC1, cv::Scalar(10));
    picture(cv::Rect(0, 0, 10, 240)).setTo(200);
    // PNG keeps the pixel values exactly, so the checks below need no tolerance.
    cv::imwrite(imageRoot + "/marked/picture.png", picture);
    UseVirtualCamera("marked");
    WriteLens();
    WriteMirrorMaps(320, 240);
    WriteCalibration("lens.calib", 319, 239);
    ASSERT_TRUE(LoadCalibration("lens.calib"));
    UseTestStep();
    Camera& controller = Camera::Instance();
    controller.Start();
    ASSERT_TRUE(WaitProcessed(2));
    const cv::Mat seen = TheTestStep().LastImage();
    ASSERT_EQ(seen.size(), cv::Size(320, 240));
    // The step sees the image after the correction. The correction has to run once per image,
    // because a second mirroring would bring the band back to the left edge.
    EXPECT_EQ(seen.at<uint8_t>(120, 315), 200) << "the band is at the right edge now";
    EXPECT_EQ(seen.at<uint8_t>(120, 5), 10);
}

} // namespace
