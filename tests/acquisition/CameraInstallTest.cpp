// Installation of the camera and the sensor facts: the sensor table, the GigE Vision
// fallbacks, the virtual camera's folder, the first reinitialisation taking the sensor's
// values, AOI alignment and the sensor-dependent setting ranges.

#include "CameraFixture.h"

namespace
{

TEST(SensorTable, HoldsEveryKnownSensorAndNothingElse)
{
    EXPECT_EQ(Camera::GetSensorTable().size(), 38u);
    struct Case
    {
        int type;
        const char* name;
        bool color;
        bool lineScan;
    };
    const Case cases[] = {{37, "IMX565, 4096 x 3008, Color", true, false},
                          {36, "IMX565, 4096 x 3008, Mono", false, false},
                          {16, "DR2x2K7, 2048 x 2, RGB (GB RG)", true, true},
                          {11, "DR4K7, 4096 x 1, Mono", false, true},
                          {40, "Gpixel GL7004, 4096 x 4, Color", true, true},
                          {26, "Virtual from File", false, false},
                          {41, "GigE Brevant, Quorix", false, false},
                          {21, "MT9V032M, 736 x 480, Color", true, false},
                          {0, "???", false, false},
                          {28, "???", false, false},
                          {31, "???", false, false},
                          {44, "???", false, false}};
    for (const Case& c : cases)
    {
        const Camera::SensorInfo info = Camera::FindSensor(c.type);
        EXPECT_EQ(info.name, c.name) << c.type;
        EXPECT_EQ(info.color, c.color) << c.type;
        EXPECT_EQ(info.lineScan, c.lineScan) << c.type;
    }
}

// What the camera code asks of a sensor type, at both ends of every range of types that
// share it, and for types outside the table.
TEST(SensorTable, GivesTheTraitsOfEachRangeOfSensorTypes)
{
    using Group = Camera::SensorGroup;
    // The rows below are filled by position: five flags in a run, then four sizes. A field added
    // in the middle would shift the meaning of the later values, often without a compile error.
    struct Case
    {
        int type;
        Group group;
        bool imx, dualLine, lineMode, reportsBayerOrder, bayerOnly;
        // Sizes in pixels or lines. The default scan height is half the scan height, 2048 of 4096
        // or 8192 of 16384, and both are 0 for area sensors. The smallest Imx width, 1216, is 19
        // steps of the granularity 64.
        int aoiGranularity, minAoiWidth, scanHeight, defaultScanHeight;
    };
    const Case cases[] = {
        {0, Group::Other, false, false, false, false, false, 8, 0, 0, 0},
        {2, Group::Other, false, false, false, false, false, 8, 0, 0, 0},
        {3, Group::Other, false, false, false, false, false, 8, 0, 0, 0},
        {4, Group::Ev76c, false, false, false, false, false, 8, 0, 0, 0},
        {7, Group::Ev76c, false, false, false, false, false, 8, 0, 0, 0},
        {8, Group::Noip, false, false, false, false, false, 8, 0, 0, 0},
        {9, Group::Noip, false, false, false, false, true, 8, 0, 0, 0},
        {10, Group::LineScan, false, false, false, false, false, 8, 0, 4096, 2048},
        {13, Group::LineScan, false, false, false, false, false, 8, 0, 4096, 2048},
        {14, Group::DualLineScan, false, true, false, false, false, 8, 0, 4096, 2048},
        {17, Group::DualLineScan, false, true, false, false, false, 8, 0, 4096, 2048},
        {20, Group::Other, false, false, false, false, false, 8, 0, 0, 0},
        {21, Group::Other, false, false, false, false, false, 8, 0, 0, 0},
        {22, Group::Ev2s, false, false, true, false, false, 8, 0, 0, 0},
        {23, Group::Ev2s, false, false, true, true, false, 8, 0, 0, 0},
        {24, Group::Ev2s, false, false, true, false, false, 8, 0, 0, 0},
        {25, Group::Ev2s, false, false, true, true, false, 8, 0, 0, 0},
        {26, Group::Other, false, false, false, false, false, 8, 0, 0, 0},
        {27, Group::Other, false, false, false, false, false, 8, 0, 0, 0},
        {28, Group::Other, false, false, false, false, false, 8, 0, 0, 0},
        {29, Group::Lince, false, false, true, false, false, 64, 0, 0, 0},
        {30, Group::Lince, false, false, true, false, false, 64, 0, 0, 0},
        {31, Group::GigE, false, false, false, false, false, 32, 0, 0, 0},
        {32, Group::GigE, false, false, false, false, false, 32, 0, 0, 0},
        {35, Group::GigE, false, false, false, false, false, 32, 0, 0, 0},
        {36, Group::Imx, true, false, false, true, false, 64, 1216, 0, 0},
        {39, Group::Imx, true, false, false, true, false, 64, 1216, 0, 0},
        {40, Group::Gpixel, false, false, false, false, false, 32, 0, 16384, 8192},
        {41, Group::GigE, false, false, false, false, false, 32, 0, 0, 0},
        {42, Group::Imx, true, false, false, true, false, 64, 1216, 0, 0},
        {43, Group::Imx, true, false, false, true, false, 64, 1216, 0, 0},
        {44, Group::Other, false, false, false, false, false, 8, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        // Adds the sensor type to the failure messages of the checks below, which would otherwise
        // not tell which row failed.
        SCOPED_TRACE(c.type);
        const Camera::SensorInfo& info = Camera::FindSensor(c.type);
        EXPECT_EQ(info.group, c.group);
        EXPECT_EQ(info.imx, c.imx);
        EXPECT_EQ(info.dualLine, c.dualLine);
        EXPECT_EQ(info.lineMode, c.lineMode);
        EXPECT_EQ(info.reportsBayerOrder, c.reportsBayerOrder);
        EXPECT_EQ(info.bayerOnly, c.bayerOnly);
        EXPECT_EQ(info.aoiGranularity, c.aoiGranularity);
        EXPECT_EQ(info.minAoiWidth, c.minAoiWidth);
        EXPECT_EQ(info.scanHeight, c.scanHeight);
        EXPECT_EQ(info.defaultScanHeight, c.defaultScanHeight);
    }
    EXPECT_EQ(Camera::FindSensor(31).name, "???") << "the GigE Vision installation type is no sensor";
    // A type outside the table gets the narrowest limits. The rates have -1 as their lowest value
    // too, so a maximum of -1 leaves no other choice, and a maximum of 0 does the same for the
    // remaining settings.
    const Camera::SensorLimits& unknown = Camera::FindSensor(44).limits;
    EXPECT_EQ(unknown.mirror, 0);
    EXPECT_EQ(unknown.testPattern, 0);
    EXPECT_EQ(unknown.frameRate, -1);
    EXPECT_EQ(unknown.lineRate, -1);
    EXPECT_EQ(unknown.compression, 0);
}

// --- GigE Vision sensor and its fallbacks ---------------------------------------------------------

struct GigECase
{
    const char* name;
    const char* address;
    int reachableType; // a sensor answering at the address, 0 for none
    int localType;     // the local sensor, 0 for none
    int installedType; // what the camera ends up with
    bool fellBack;
};

class GigEFixture : public CameraFixture, public ::testing::WithParamInterface<GigECase>
{
};

// The order of the search is the GigE Vision sensor, the local sensor, then the virtual camera.
// Settings and simulated devices must be complete before Camera::Instance(), because the first
// call installs the sensor.
TEST_P(GigEFixture, UnreachableSensorsFallBackToTheLocalThenTheVirtualSensor)
{
    const GigECase& c = GetParam();
    MakeImages("sequence", 2, 64, 48);
    camera.grabberType.Set(SettingsCamera::GigEVision);
    camera.gigEIPAddress.value = c.address;
    // Names a folder that does not exist. Only the fallback to the virtual camera may replace it,
    // by the folder "sequence" created above; in the other cases it must still read "other".
    camera.virtualSensorPath.value = "other";
    if (c.reachableType != 0)
    {
        ASSERT_TRUE(Lentix::Simulation::AddGigEDevice(c.address, c.reachableType));
    }
    Lentix::Simulation::SetLocalSensor(c.localType);

    Camera& controller = Camera::Instance();
    EXPECT_TRUE(controller.IsInstalled()) << AllLogText();
    EXPECT_EQ(controller.GetSensorType(), c.installedType);
    const std::string message = std::string("GigE Vision cannot connect to ") + c.address + ". Using default sensor.";
    // The fallback is reported once, even when the local sensor is missing too and a second
    // fallback follows.
    EXPECT_EQ(CountLog(message, LogType::Error), c.fellBack ? 1 : 0) << AllLogText();
    // A fallback rewrites the stored grabber type, so a later reinitialization starts from the
    // sensor found and does not try the address again.
    EXPECT_EQ(camera.grabberType.Value(), c.fellBack ? SettingsCamera::Sensor : SettingsCamera::GigEVision);
    const bool isVirtual = c.installedType == LX_CAMERA_VIRTUAL;
    EXPECT_EQ(camera.isVirtual.value, isVirtual);
    EXPECT_EQ(camera.virtualSensorPath.value, isVirtual ? "sequence" : "other");
    if (isVirtual)
    {
        // The size in the name comes from the image files, and grey files without Bayer conversion
        // make it "Mono".
        EXPECT_EQ(controller.GetSensorName(), "Virtual, 64 x 48, Mono");
    }

    // The changed settings stay: grabbing uses the sensor the fallback found.
    controller.Start();
    // Starting must not install another sensor, so the library is asked directly which type it has
    // now.
    EXPECT_EQ(Lentix::Simulation::GetInstalledType(), c.installedType);
    EXPECT_TRUE(WaitProcessed(2)) << AllLogText();
    controller.Stop();
}

// The last two cases differ only in the address: text that is no address at all is handled and
// reported just like a device that does not answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, GigEFixture,
    ::testing::Values(GigECase{"Reachable", "10.1.2.3", LX_CAMERA_GIGE_2MC, 0, LX_CAMERA_GIGE_2MC, false},
                      GigECase{"ToLocalSensor", "192.0.2.7", 0, LX_CAMERA_EV2S02MB, LX_CAMERA_EV2S02MB, true},
                      GigECase{"ToVirtualSensor", "192.0.2.7", 0, 0, LX_CAMERA_VIRTUAL, true},
                      GigECase{"NoAddress", "not an address", 0, 0, LX_CAMERA_VIRTUAL, true}),
    [](const ::testing::TestParamInfo<GigECase>& info) { return std::string(info.param.name); });

// The camera's own message says only that the connection failed. The library's reason is logged as
// a separate error, with a number and a colon in front of the library's text.
TEST_F(CameraFixture, TheLibraryTellsWhyAGigESensorFailed)
{
    MakeImages("sequence", 1, 64, 48);
    camera.grabberType.Set(SettingsCamera::GigEVision);
    camera.gigEIPAddress.value = "192.0.2.7";
    Camera::Instance();
    EXPECT_EQ(CountLog("2245:GigE Vision device 192.0.2.7 does not answer", LogType::Error), 1) << AllLogText();
}

// --- virtual camera -------------------------------------------------------------------------------

TEST_F(CameraFixture, VirtualCameraIsNamedAfterItsFiles)
{
    struct Case
    {
        bool colorFiles;
        bool deBayer;
        const char* name;
        int bits;
    };
    // Grey files with Bayer conversion count as colour output but still have 8 bits per pixel,
    // since the grabbed image is raw and has one channel. Colour files bring three channels and so
    // 24 bits.
    const Case cases[] = {{false, false, "Virtual, 64 x 48, Mono", 8},
                          {true, false, "Virtual, 64 x 48, Color", 24},
                          {false, true, "Virtual, 64 x 48, Color", 8}};
    MakeImages("grey", 2, 64, 48, false);
    MakeImages("colour", 2, 64, 48, true);
    Camera& controller = Camera::Instance();
    // One camera object serves the three cases. Reinitialize must therefore replace the name, the
    // colour flag and the depth left by the case before.
    for (const Case& c : cases)
    {
        UseVirtualCamera(c.colorFiles ? "colour" : "grey");
        camera.useDeBayer.value = c.deBayer;
        EXPECT_TRUE(controller.Reinitialize());
        EXPECT_EQ(controller.GetSensorName(), c.name);
        EXPECT_EQ(controller.IsColorOutput(), c.colorFiles || c.deBayer) << c.name;
        EXPECT_EQ(controller.GetBitsPerPixel(), c.bits) << c.name;
        EXPECT_EQ(controller.GetSensorType(), LX_CAMERA_VIRTUAL);
    }
}

// Reinitialize removes the old sensor before it tries the new one, so a failure leaves no sensor
// at all rather than the previous one.
TEST_F(CameraFixture, ARefusedImageFolderLeavesTheCameraUninstalledAndStopped)
{
    UseSmallVirtualCamera();
    Camera& controller = Camera::Instance();
    controller.Start();
    ASSERT_TRUE(controller.IsGrabbing());

    camera.virtualSensorPath.value = "missing";
    EXPECT_FALSE(controller.Reinitialize());
    EXPECT_EQ(CountLog("173:", LogType::Error), 1) << AllLogText();
    EXPECT_FALSE(controller.IsInstalled());
    EXPECT_FALSE(controller.IsGrabbing()) << "grabbing is not restarted";
    EXPECT_FALSE(Lentix::Simulation::IsInstalled());
    // The image buffers of the earlier grabbing must be given back as well, although no new sensor
    // takes over.
    EXPECT_EQ(Lentix::Simulation::GetBufferCounts().allocated, 0u);
    // Without an installed sensor Start does nothing. It must not bring grabbing back with the
    // settings of the removed sensor.
    controller.Start();
    EXPECT_FALSE(controller.IsGrabbing());

    // The failure is not final: with a valid folder the same object can be installed again.
    camera.virtualSensorPath.value = "small";
    EXPECT_TRUE(controller.Reinitialize());
    EXPECT_TRUE(controller.IsInstalled());
}

// Grabbing is stopped for the change and started again afterwards. That makes one stop and two
// starts, the first being the call in this test.
TEST_F(CameraFixture, ReinitializeKeepsGrabbingAcrossIt)
{
    UseSmallVirtualCamera();
    Camera& controller = Camera::Instance();
    controller.Start();
    ASSERT_TRUE(WaitProcessed(2));
    EXPECT_TRUE(controller.Reinitialize());
    EXPECT_TRUE(controller.IsGrabbing());
    EXPECT_EQ(controller.GetStopCount(), 1);
    EXPECT_EQ(controller.GetStartCount(), 2);
    const uint32_t before = controller.GetLastProcessedImage();
    // Asks for a different number and not for a higher one, so the check also holds if the
    // numbering begins again after the restart.
    EXPECT_TRUE(WaitFor([&] { return controller.GetLastProcessedImage() != before; }));
}

// --- the sensor's values ----------------------------------------------------------------------------

TEST_F(CameraFixture, OnlyTheFirstReinitializationTakesTheSensorsValues)
{
    Lentix::Simulation::SetLocalSensor(LX_CAMERA_EV2S02MB);
    // No installed sensor has type 0, so the stored model is certain to differ from the one found.
    // It has to be set before Camera::Instance(), whose installation is the first initialization.
    camera.cameraModel.SetUnchecked(static_cast<eLX_CAMERA_TYPE>(0));
    camera.exposure.Set(4321);
    Camera& controller = Camera::Instance();
    EXPECT_EQ(CountLog("Different sensor type detected! Using default values.", LogType::Warning), 1);
    EXPECT_EQ(camera.cameraModel.Value(), LX_CAMERA_EV2S02MB);
    // The stored 4321 has given way to the exposure read from the sensor, and the area of interest
    // covers the full 1920 x 1080 pixels. Its right and bottom edges are inclusive, hence 1919 and
    // 1079.
    EXPECT_EQ(camera.exposure.Value(), controller.GetCameraExposure());
    EXPECT_EQ(camera.aoiLeft.Value(), 0);
    EXPECT_EQ(camera.aoiRight.Value(), 1919);
    EXPECT_EQ(camera.aoiTop.Value(), 0);
    EXPECT_EQ(camera.aoiBottom.Value(), 1079);

    // Sets up the same mismatch again. This time the stored model and exposure must survive,
    // because values changed while the program runs must not be lost to a reinitialization.
    camera.cameraModel.SetUnchecked(static_cast<eLX_CAMERA_TYPE>(0));
    camera.exposure.Set(4321);
    EXPECT_TRUE(controller.Reinitialize());
    EXPECT_EQ(CountLog("Different sensor type detected!"), 1) << "later calls never overwrite";
    EXPECT_EQ(camera.exposure.Value(), 4321);
    EXPECT_EQ(camera.cameraModel.Value(), 0);
}

// The two injected errors make reading the gains visible in the log. They must be in place before
// Camera::Instance(), and they do not stop the installation: the sensor's name is still logged at
// the end.
TEST_F(CameraFixture, ReinitializeReportsItsStepsInOrder)
{
    Lentix::Simulation::SetLocalSensor(LX_CAMERA_EV2S02M);
    camera.cameraModel.SetUnchecked(static_cast<eLX_CAMERA_TYPE>(0));
    ASSERT_TRUE(Lentix::Simulation::InjectError("LX_get_gain", LX_ERROR_TEXT, "gain unreadable"));
    ASSERT_TRUE(Lentix::Simulation::InjectError("LX_get_gain_rgb", LX_ERROR_TEXT, "colour gains unreadable"));
    Camera::Instance();

    const std::pair<std::string, int> expected[] = {
        {"232:gain unreadable", LogType::Error},
        {"257:colour gains unreadable", LogType::Error},
        {"Different sensor type detected! Using default values.", LogType::Warning},
        {"EV2S02M, 1920 x 1080, Color", LogType::Message},
    };
    const std::vector<LogRecord> records = Log::Instance().GetRecords();
    size_t next = 0;
    // Moves on to the next expected entry only when the current one is found, so other records may
    // lie in between but a wrong order leaves the count short of four.
    for (const LogRecord& record : records)
        if (next < std::size(expected) && record.text == expected[next].first && record.type == expected[next].second)
            ++next;
    EXPECT_EQ(next, std::size(expected)) << AllLogText();
}

TEST_F(CameraFixture, ReinitializeReadsTheSensorsRangesIntoTheSettings)
{
    // A sensor without a black level, then one with colour gains.
    Lentix::Simulation::SetLocalSensor(LX_CAMERA_MT9V032M);
    Camera& controller = Camera::Instance();
    EXPECT_FALSE(controller.IsBlackLevelSupported());
    // An unsupported black level is pinned: value, minimum and maximum are all 512, so the setting
    // cannot be moved.
    EXPECT_EQ(camera.blackLevel.Value(), 512);
    EXPECT_EQ(camera.blackLevel.Min(), 512);
    EXPECT_EQ(camera.blackLevel.Max(), 512);
    EXPECT_EQ(camera.gainRed.Max(), 0) << "a mono sensor has no colour gains";
    EXPECT_GT(camera.exposure.Max(), camera.exposure.Min());

    Lentix::Simulation::SetLocalSensor(LX_CAMERA_EV2S02M);
    // The ranges must be widened again for the new sensor. If the pinned ones stayed, the black
    // level and the colour gains would remain unusable.
    EXPECT_TRUE(controller.Reinitialize());
    EXPECT_TRUE(controller.IsBlackLevelSupported());
    EXPECT_EQ(camera.blackLevel.Min(), 0);
    EXPECT_EQ(camera.blackLevel.Max(), 1023);
    EXPECT_EQ(camera.gainRed.Max(), 1023);
    EXPECT_TRUE(controller.IsColorOutput());
}

// --- AOI -------------------------------------------------------------------------------------------------

TEST_F(CameraFixture, AoiIsAlignedToTheSensor)
{
    // A virtual camera of 640 x 480 is used because its granularity is 8, which keeps the expected
    // edges easy to follow.
    MakeImages("vga", 1, 640, 480);
    UseVirtualCamera("vga");
    Camera& controller = Camera::Instance();
    struct Case
    {
        int left, right, top, bottom;
        // Edges are inclusive, so a width is right - left + 1, and an aligned right edge is one
        // below a multiple of 8.
        int alignedLeft, alignedRight, alignedTop, alignedBottom;
        bool changed;
    };
    // In the first case left 5 goes up to 8 and the width 601 - 5 + 1 = 597 up to 600, so right
    // becomes 8 + 600 - 1 = 607. In the third the far edges are cut at the image, and top 3 goes
    // to 8. Edges in reversed order, as in the last case, select the whole image.
    const Case cases[] = {{5, 601, 0, 479, 8, 607, 0, 479, true},
                          {8, 607, 16, 463, 8, 607, 16, 463, false},
                          {0, 700, 3, 500, 0, 639, 8, 479, true},
                          {400, 200, 100, 50, 0, 639, 0, 479, true}};
    for (const Case& c : cases)
    {
        camera.aoiLeft.SetUnchecked(c.left);
        camera.aoiRight.SetUnchecked(c.right);
        camera.aoiTop.SetUnchecked(c.top);
        camera.aoiBottom.SetUnchecked(c.bottom);
        // Returns whether anything had to be corrected; the second case is already aligned and
        // gives false. The settings are compared only after StoreAoi, which writes the aligned
        // edges back to them.
        EXPECT_EQ(controller.AlignAoi(), c.changed) << c.left << ", " << c.right;
        controller.StoreAoi();
        EXPECT_EQ(camera.aoiLeft.Value(), c.alignedLeft) << c.left;
        EXPECT_EQ(camera.aoiRight.Value(), c.alignedRight) << c.right;
        EXPECT_EQ(camera.aoiTop.Value(), c.alignedTop) << c.top;
        EXPECT_EQ(camera.aoiBottom.Value(), c.alignedBottom) << c.bottom;
        EXPECT_EQ(controller.GetImageWidth(), c.alignedRight - c.alignedLeft + 1);
        EXPECT_EQ(controller.GetImageHeight(), c.alignedBottom - c.alignedTop + 1);
    }

    // The camera grabs what was aligned, and the live view knows where it sits.
    camera.aoiLeft.SetUnchecked(64);
    camera.aoiRight.SetUnchecked(447);
    camera.aoiTop.SetUnchecked(32);
    camera.aoiBottom.SetUnchecked(271);
    controller.AlignAoi();
    controller.Start();
    int left = 0, top = 0, right = 0, bottom = 0, format = 0;
    // Reads the area from the library itself, which shows that Start passed it on and did not
    // merely keep it in the camera object. The order is left, top, right, bottom, unlike in the
    // cases above.
    EXPECT_EQ(LX_get_aoi(&left, &top, &right, &bottom, &format), LX_OK);
    EXPECT_EQ(right - left + 1, 384);
    EXPECT_EQ(bottom - top + 1, 240);
    EXPECT_EQ(controller.GetAoiOffsetX(), 64);
    EXPECT_EQ(controller.GetAoiOffsetY(), 32);
    ASSERT_TRUE(WaitProcessed(1));
    cv::Mat image;
    EXPECT_TRUE(WaitFor([&] { return controller.GetGoodImage(0, image); }));
    EXPECT_EQ(image.cols, 384);
    EXPECT_EQ(image.rows, 240);
}

// The requested 101 columns are widened to the minimum of 1216. Keeping the left edge at 2000
// would end at 3215, so the window is moved left: it ends at 2471 and starts at 2471 - 1216 + 1 =
// 1256.
TEST_F(CameraFixture, ImxSensorsNeedAWideAoi)
{
    Lentix::Simulation::SetLocalSensor(LX_CAMERA_IMX568);
    Camera& controller = Camera::Instance();
    camera.aoiLeft.SetUnchecked(2000);
    camera.aoiRight.SetUnchecked(2100);
    EXPECT_TRUE(controller.AlignAoi());
    controller.StoreAoi();
    EXPECT_EQ(camera.aoiLeft.Value(), 1256);
    EXPECT_EQ(camera.aoiRight.Value(), 2471);
}

// --- sensor-dependent ranges -------------------------------------------------------------------------

TEST_F(CameraFixture, SensorLimitsFollowTheSensorType)
{
    struct Case
    {
        int type;
        // The expected maximum of each setting. For the two rates, -1 means that the range holds
        // nothing but -1.
        int mirror, testPattern, frameRate, lineRate, compression;
    };
    const Case cases[] = {{LX_CAMERA_MT9V032M, 0, 0, -1, -1, 0},     {LX_CAMERA_EV76C560C, 0, 3, -1, -1, 0},
                          {LX_CAMERA_NOIP3SN5000A, 0, 1, -1, -1, 0}, {LX_CAMERA_DR4K7, 1, 1, -1, -1, 0},
                          {LX_CAMERA_EV2S02M, 3, 1, 29999, -1, 0},   {LX_CAMERA_LINCE5M, 3, 0, 29999, -1, 0},
                          {LX_CAMERA_IMX567C, 3, 1, 1333, -1, 2},    {LX_CAMERA_GL7004, 1, 2, -1, 199999, 0}};
    Camera& controller = Camera::Instance();
    for (const Case& c : cases)
    {
        // Both values are set again for each sensor, because the previous one may have clamped
        // them. The unchecked call is needed since 3 and 25 can lie outside the range that sensor
        // left behind.
        camera.mirror.SetUnchecked(3);
        camera.frameRate.SetUnchecked(25);
        Lentix::Simulation::SetLocalSensor(c.type);
        ASSERT_TRUE(controller.Reinitialize());
        ASSERT_EQ(controller.GetSensorType(), c.type);
        // Works from the installed type, so it has to follow a successful Reinitialize.
        controller.ApplySensorLimits();
        EXPECT_EQ(camera.mirror.Max(), c.mirror) << c.type;
        EXPECT_EQ(camera.testPattern.Max(), c.testPattern) << c.type;
        EXPECT_EQ(camera.frameRate.Max(), c.frameRate) << c.type;
        EXPECT_EQ(camera.lineRate.Max(), c.lineRate) << c.type;
        EXPECT_EQ(camera.compressionMapping.Max(), c.compression) << c.type;
        EXPECT_EQ(camera.mirror.Min(), 0);
        EXPECT_EQ(camera.frameRate.Min(), -1);
        EXPECT_EQ(camera.mirror.Value(), std::min(3, c.mirror)) << "the value is clamped into the range";
        // With a maximum of -1 the 25 becomes -1; with 1333 or 29999 it stays 25.
        EXPECT_EQ(camera.frameRate.Value(), std::min(25, c.frameRate)) << c.type;
    }
}

// The sensor has a single line, but its images are put together from many. The height reported is
// therefore the scan height of 4096, and the bottom edge of the area may go up to 4095.
TEST_F(CameraFixture, LineScanSensorsAreTallerThanTheirSensor)
{
    Lentix::Simulation::SetLocalSensor(LX_CAMERA_DR4K7);
    Camera& controller = Camera::Instance();
    EXPECT_TRUE(controller.IsLineScan());
    EXPECT_EQ(controller.GetSensorWidth(), 4096);
    EXPECT_EQ(controller.GetSensorHeight(), 4096);
    EXPECT_EQ(camera.aoiBottom.Max(), 4095);
}

} // namespace
