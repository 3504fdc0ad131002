/*
 * Checks how the camera section is read from JSON, written back and shown as information rows, and
 * what applying a file does to the camera controller, the rectifier, the value limits and the
 * change history. A typical test takes the current values as a document, changes a few keys,
 * passes it to FromJson and then compares members, log messages and controller counters. Sensors
 * come from the Lentix simulation, which is reset for each test. Whether the shared Camera
 * instance already exists matters, because a file can reinitialise only an existing camera, so
 * several tests create it at a chosen point.
 */
#include "SectionFixture.h"

#include "acquisition/Camera.h"
#include "acquisition/Rectifier.h"
#include "platform/lentix/LentixSimulation.h"
#include "settings/SettingsCamera.h"

#include <gmock/gmock.h>
#include <opencv2/imgcodecs.hpp>

#include <cstring>
#include <filesystem>

namespace
{
class CameraSectionFixture : public SectionFixture
{
  protected:
    // Devices that one test adds to the simulation must not answer in the next one.
    CameraSectionFixture() { Lentix::Simulation::Reset(); }

    SettingsCamera& camera = settings.camera;

    // The stored form of the current values with a few members changed.
    JsonValue FileWith(const std::string& changes)
    {
        // Starting from the current values means that only the patched keys can cause a change. A
        // patch replaces a key as a whole: a "Rectification" object with just "Use" and "Type"
        // drops the stored "File" and the other keys of that block.
        JsonValue document = camera.ToJson();
        const JsonValue patch(changes);
        for (const auto& key : patch.getMemberNames())
            document["Camera"][key] = patch[key];
        return document;
    }
};

TEST_F(CameraSectionFixture, SavingAndLoadingRestoresEveryStoredMember)
{
    // The camera exists beforehand and the file's GigE Vision sensor answers, so that
    // applying the file installs it without falling back or taking the sensor's values.
    Camera::Instance();
    Lentix::Simulation::AddGigEDevice("192.168.1.9", LX_CAMERA_GIGE_2MC);
    // A file with a value of its own (inside the limits) in every key.
    JsonValue document = camera.ToJson();
    Json::Value& stored = document["Camera"];
    // Flipping each bool makes the file differ from memory, so a key that FromJson ignored would
    // show up in the comparison below. Numbers need values inside their limits and are therefore
    // listed by hand.
    for (const auto& key : stored.getMemberNames())
    {
        Json::Value& value = stored[key];
        if (value.isBool())
            value = !value.asBool();
    }
    const std::pair<const char*, int> numbers[] = {{"GrabberType", 2},
                                                   {"CameraModel", 26},
                                                   {"AFMethod", 3},
                                                   {"ExposureTime", 2345},
                                                   {"Gain", 17},
                                                   {"GainRed", 11},
                                                   {"GainGreen", 12},
                                                   {"GainBlue", 13},
                                                   {"BlackLevel", 300},
                                                   {"Gamma", 150},
                                                   {"EncoderDivider", 7},
                                                   {"FirstLine", 20},
                                                   {"Current", 600},
                                                   {"OnTime", 250},
                                                   {"LineDelay", 1},
                                                   {"LineDelayGpixel", -50},
                                                   {"DebounceTimeLow", 4},
                                                   {"DebounceTimeHigh", 5},
                                                   {"GrabTimeout", 900},
                                                   {"Focus", 77},
                                                   {"TriggerMode", 1},
                                                   {"Mirror", 2},
                                                   {"TestPattern", 1},
                                                   {"StrobeMode", 2},
                                                   {"StrobeOutput", 3},
                                                   {"FrameRate", 25},
                                                   {"LineRate", 5000},
                                                   {"CompressionMapping", 1},
                                                   {"TriggerLine", 4},
                                                   {"AnalogGain", 3},
                                                   {"LineScanImageHeight", 2000},
                                                   {"LineScanLineHeight", 16},
                                                   {"LEDCurrent", 80},
                                                   {"WBMethod", 1}};
    for (const auto& [key, value] : numbers)
        stored[key] = value;
    // The unsigned members are written as unsigned numbers.
    stored["TriggerDivider"] = Json::UInt(9);
    // JsonCpp compares the type as well as the value, so a signed 2 would not equal the unsigned 2
    // that ToJson writes.
    stored["FrameTriggerMode"] = Json::UInt(2);
    stored["FrameTriggerDelay"] = Json::UInt(700);
    // An AOI the sensor takes as it is (32-pixel steps across).
    stored["Left"] = 32;
    // Edges are inclusive: 32 to 255 is 224 pixels, which is seven steps of 32, and 16 to 143 is
    // 128 lines. Nothing has to be realigned, so the applied edges equal the stored ones.
    stored["Right"] = 255;
    stored["Top"] = 16;
    stored["Bottom"] = 143;
    // These two are fixed whatever the loop above made of them, so that the simulated sensor is
    // used and not a virtual camera.
    stored["IsVirtual"] = false;
    stored["LineScanActivated"] = false;
    stored["FilePath"] = "sequence/a";
    // Must be the address registered with the simulation above; otherwise the sensor does not
    // answer and another one is installed.
    stored["GigEIPAddress"] = "192.168.1.9";
    // "Use" stays false because no calibration file exists here. With true, applying the file
    // would switch it off again and the comparison would fail.
    stored["Rectification"] = JsonValue(R"({"Use": false, "UseRoi": true, "File": "lens.calib",
        "Interpolation": 1, "Border": 2, "DistanceToPlate": -300, "Type": 1})");
    stored["Hdr"] = JsonValue(R"({"Mode": 2, "Compression": 40, "Vrsta": 2500, "Vrstb": 1900})");
    // Added by hand because ToJson leaves the key out while the list is empty, so the loop over
    // the existing keys never saw it.
    stored["Illumination"] = JsonValue(R"([{"trigger": true, "channel": 3, "duration": 40}])");

    ASSERT_TRUE(camera.FromJson(document, "test.camset"));
    const JsonValue applied = camera.ToJson();
    for (const auto& key : stored.getMemberNames())
        EXPECT_EQ(applied["Camera"][key], stored[key]) << key;
    // The loop visits only the keys of the file; equal sizes also rule out extra keys in the
    // written form.
    EXPECT_EQ(applied["Camera"].size(), stored.size());
    EXPECT_EQ(camera.current.Value(), 600) << "the strobe current is kept under \"Current\"";

    camera.Save();
    // A second section with the same owner reads the file just saved, so the comparison also
    // covers the way through the disk.
    SettingsCamera reloaded(&settings);
    ASSERT_TRUE(reloaded.Load());
    EXPECT_EQ(reloaded.ToJson(), applied);
    EXPECT_EQ(CountLog("Error"), 0) << AllLogText();
}

TEST_F(CameraSectionFixture, MissingKeysFollowTheirOwnRules)
{
    // A changed image folder reinstalls an existing camera, and a GigE Vision sensor that
    // does not answer falls back to another; so the folder is checked on its own.
    camera.virtualSensorPath.value = "sequence";
    // An empty camera object is enough for FromJson to succeed. The missing folder key counts as
    // an empty folder and does not keep "sequence".
    ASSERT_TRUE(camera.FromJson(Parse(R"({"Camera": {}})"), "test.camset"));
    EXPECT_EQ(camera.virtualSensorPath.value, "");

    camera.cameraModel.Set(static_cast<eLX_CAMERA_TYPE>(26));
    camera.grabberType.Set(SettingsCamera::GigEVision);
    camera.gigEIPAddress.value = "10.0.0.2";
    camera.rectificationUse.value = true;

    // Each member was given a value other than its fallback, so the checks tell apart keys that
    // are reset when missing from the grabber type, which is kept.
    ASSERT_TRUE(camera.FromJson(Parse(R"({"Camera": {}})"), "test.camset"));
    EXPECT_EQ(camera.cameraModel.Value(), 0) << "a missing camera model counts as 0";
    EXPECT_EQ(camera.grabberType.Value(), SettingsCamera::GigEVision) << "a missing grabber type is kept";
    EXPECT_EQ(camera.gigEIPAddress.value, "");
    EXPECT_FALSE(camera.rectificationUse.value) << "no rectification block switches rectification off";
}

TEST_F(CameraSectionFixture, HalconRectificationFallsBackToOpenCvSwitchedOff)
{
    // Type 2 is the HALCON choice. The file asks for it with "Use" set to true, yet both the type
    // and the switch are changed, while FromJson still succeeds.
    ASSERT_TRUE(camera.FromJson(FileWith(R"({"Rectification": {"Use": true, "Type": 2}})"), "test.camset"));
    EXPECT_FALSE(camera.rectificationUse.value);
    EXPECT_EQ(camera.rectificationType.Value(), SettingsCamera::OpenCV);
}

TEST_F(CameraSectionFixture, OpenCvRectificationWithoutCalibrationIsSwitchedOff)
{
    // The file name is stored although no such calibration exists; just the switch goes off. A
    // failed calibration does not make FromJson fail.
    ASSERT_TRUE(camera.FromJson(FileWith(R"({"Rectification": {"Use": true, "Type": 1, "File": "none.calib"}})"),
                                "test.camset"));
    EXPECT_EQ(camera.rectificationFile.value, "none.calib");
    EXPECT_FALSE(camera.rectificationUse.value);
    EXPECT_FALSE(Rectifier::Instance().IsReady());
}

TEST_F(CameraSectionFixture, OpenCvRectificationLoadsAMatchingCalibration)
{
    // A calibration made for the AOI 0..639 x 0..479, with two 2 x 2 float maps.
    const std::string folder = std::string(SystemRoot::InstallFolder) + "rectifications/opencv/";
    // The file is a header of three 32-bit integers, 12 bytes, followed by four floats of 4 bytes,
    // 28 bytes in all. The map values stay zero, as the test looks only at whether the maps load.
    std::string map(12 + 4 * sizeof(float), '\0');
    const int32_t header[3] = {2, 2, 5};
    std::memcpy(map.data(), header, sizeof(header));
    sandbox.WriteFile(folder + "m0.bin", map);
    sandbox.WriteFile(folder + "m1.bin", map);
    sandbox.WriteFile(folder + "lens.calib", R"({"Rectification": {"Map0": "m0.bin", "Map1": "m1.bin",
        "ImageResolution": {"Left": 0, "Right": 639, "Top": 0, "Bottom": 479}}})");
    // The AOI is set to the resolution named in the calibration before the file is applied,
    // because the calibration has to match it.
    ASSERT_TRUE(camera.SetAoi(0, 639, 0, 479, true));

    ASSERT_TRUE(camera.FromJson(FileWith(R"({"Rectification": {"Use": true, "Type": 1, "File": "lens.calib",
        "Interpolation": 1}})"),
                                "test.camset"));
    EXPECT_TRUE(camera.rectificationUse.value) << AllLogText();
    EXPECT_TRUE(Rectifier::Instance().IsReady());
    EXPECT_EQ(Rectifier::Instance().GetInterpolation(), 1);

    // A map of a refused size makes the calibration unusable.
    const int32_t tooLarge[3] = {16385, 2, 5};
    // Only the header of the second map changes, to a width or height of 16385. One refused map
    // makes the whole calibration unusable, and the maps loaded earlier do not stay in use.
    std::memcpy(map.data(), tooLarge, sizeof(tooLarge));
    sandbox.WriteFile(folder + "m1.bin", map);
    ASSERT_TRUE(camera.FromJson(FileWith(R"({"Rectification": {"Use": true, "Type": 1, "File": "lens.calib"}})"),
                                "test.camset"));
    EXPECT_FALSE(camera.rectificationUse.value);
    EXPECT_FALSE(Rectifier::Instance().IsReady());
    EXPECT_EQ(CountLog("Invalid image size in file", LogType::Error), 1);
}

TEST_F(CameraSectionFixture, MissingCameraObjectChangesNothing)
{
    // 4000 differs from the 50 placed under the foreign key, so a reader that looked in the wrong
    // object would be noticed.
    camera.exposure.Set(4000);
    EXPECT_FALSE(camera.FromJson(Parse(R"({"Other": {"ExposureTime": 50}})"), "x.camset"));
    EXPECT_EQ(camera.exposure.Value(), 4000);
    EXPECT_EQ(CountLog("Error parsing 'x.camset'!", LogType::Error), 1);
    EXPECT_FALSE(Camera::Exists()) << "no camera action without a camera object";

    // An array in place of the object is handled like a missing one: an error, a false result and
    // unchanged members.
    EXPECT_FALSE(camera.FromJson(Parse(R"({"Camera": [1, 2]})"), "y.camset"));
    EXPECT_EQ(camera.exposure.Value(), 4000);
    EXPECT_EQ(CountLog("Error parsing 'y.camset'", LogType::Error), 1);
}

TEST_F(CameraSectionFixture, WrongTypesAndOutOfRangeValuesKeepTheMember)
{
    camera.exposure.Set(2000);
    camera.whiteBalanceMethod.Set(static_cast<SettingsCamera::WBMethod>(3));
    // Four bad values in one file: three of a wrong type, which give a warning with the key name,
    // and one outside its limits, which gives none. The nested "Type" is reported under its own
    // name without the block's name. FromJson returns true all the same.
    ASSERT_TRUE(camera.FromJson(FileWith(R"({"ExposureTime": "fast", "WBMethod": "auto", "Gain": 5000,
                                             "Rectification": {"Type": "x"}})"),
                                "test.camset"));
    EXPECT_EQ(camera.exposure.Value(), 2000);
    EXPECT_EQ(camera.whiteBalanceMethod.Value(), 3);
    EXPECT_EQ(camera.gain.Value(), 0);
    EXPECT_EQ(CountLog("Error parsing 'test.camset', key 'ExposureTime'", LogType::Warning), 1);
    EXPECT_EQ(CountLog("Error parsing 'test.camset', key 'WBMethod'", LogType::Warning), 1);
    EXPECT_EQ(CountLog("Error parsing 'test.camset', key 'Type'", LogType::Warning), 1);
    EXPECT_EQ(CountLog("key 'Gain'"), 0) << "a value outside the limits is ignored silently";
}

TEST_F(CameraSectionFixture, OnlyInstallationValuesReinitialiseAnExistingCamera)
{
    // Before the camera exists a file never reinitialises it.
    ASSERT_TRUE(camera.FromJson(FileWith(R"({"UseDeBayer": true})"), "test.camset"));
    Camera& controller = Camera::Instance();
    EXPECT_EQ(controller.GetReinitializeCount(), 0);

    ASSERT_TRUE(camera.FromJson(FileWith(R"({"ExposureTime": 5555})"), "test.camset"));
    EXPECT_EQ(camera.exposure.Value(), 5555);
    EXPECT_EQ(controller.GetReinitializeCount(), 0) << "an exposure change is applied without reinitialising";

    // The changes add up, because FileWith starts from the values the previous step left. Each
    // step thus differs from the current state in a single key.
    const char* changes[] = {R"({"UseDeBayer": false})", R"({"IsVirtual": true})", R"({"FilePath": "other"})",
                             R"({"LineScanActivated": true})"};
    int expected = 0;
    for (const char* change : changes)
    {
        ASSERT_TRUE(camera.FromJson(FileWith(change), "test.camset"));
        // The expected count runs from 1 to 4, so each change must reinitialise the camera exactly
        // once.
        EXPECT_EQ(controller.GetReinitializeCount(), ++expected) << change;
    }
}

TEST_F(CameraSectionFixture, AStoredBlackLevelSurvivesARunOnAVirtualCameraWithoutOne)
{
    // The virtual camera's pictures, in the image folder the stored file names.
    const std::string images = sandbox.Path() + "images";
    // The pictures have to be there before the file is applied, since applying it installs the
    // virtual camera from this folder.
    std::filesystem::create_directories(images);
    for (const char* picture : {"/a.png", "/b.png"})
        cv::imwrite(images + picture, cv::Mat(48, 64, CV_8UC1, cv::Scalar(90)));
    settings.directoryImage.value = images;
    const std::string name = "virtual-black-level.camset";
    JsonValue stored;
    ASSERT_TRUE(stored.ReadFile(std::string(QUORIX_SOURCE_DIR) + "/tests/settings/fixtures/" + name));
    Camera& controller = Camera::Instance();
    ASSERT_TRUE(camera.FromJson(stored, name));
    ASSERT_TRUE(controller.IsVirtual());
    ASSERT_TRUE(controller.IsInstalled()) << AllLogText();
    // The range has shrunk to a single value, yet the stored 500 has to stay. If it were pulled
    // into the range, the next save would lose the setting made for a real sensor.
    EXPECT_EQ(camera.blackLevel.Min(), camera.blackLevel.Max()) << "the virtual camera has no black level";
    EXPECT_EQ(camera.blackLevel.Value(), 500);
    EXPECT_EQ(camera.gain.Value(), 10);

    // Starting and stopping must not touch the value either, so the written form is checked after
    // a run.
    controller.Start();
    EXPECT_TRUE(controller.IsGrabbing());
    controller.Stop();
    const JsonValue saved = camera.ToJson();
    EXPECT_EQ(saved["Camera"]["BlackLevel"].asInt(), 500);
    EXPECT_EQ(saved["Camera"]["Gain"].asInt(), 10);
}

TEST_F(CameraSectionFixture, ApplyingAFileRealignsAndStoresTheAoiAndRebuildsTheGammaTable)
{
    // The edges 5 to 601 span 597 pixels and become 8 to 607, which is 600. The aligned edges are
    // stored in the members, so a later save writes those and not the values of the file.
    ASSERT_TRUE(camera.FromJson(FileWith(R"({"Left": 5, "Right": 601, "Top": 0, "Bottom": 479, "Gamma": 200})"),
                                "test.camset"));
    EXPECT_EQ(camera.aoiLeft.Value(), 8);
    EXPECT_EQ(camera.aoiRight.Value(), 607);
    // With a gamma of 200 the table has to turn 64 into 128, which shows that it was rebuilt for
    // the new value.
    EXPECT_EQ(Camera::Instance().GetGamma(64), 128);
    EXPECT_TRUE(settings.changeHistory.GetRecords().empty()) << "applying a file records nothing";
}

TEST_F(CameraSectionFixture, UnsafeFoldersAndFileNamesAreRefused)
{
    camera.virtualSensorPath.value = "sequence";
    camera.rectificationFile.value = "lens.calib";
    // Three ways out of the folder: leading parent steps, an absolute path, and "a/../../b", which
    // starts inside but ends up one level above. A bare ".." is tried as a file name too.
    const char* files[] = {R"({"FilePath": "../../etc", "Rectification": {"File": "../../etc/passwd"}})",
                           R"({"FilePath": "/tmp/images", "Rectification": {"File": "/etc/passwd"}})",
                           R"({"FilePath": "a/../../b", "Rectification": {"File": ".."}})"};
    for (const char* file : files)
    {
        Log::Instance().Clear();
        // A refused path does not fail the whole file: the member keeps its earlier value, one
        // warning names the source and key, and the result is true.
        ASSERT_TRUE(camera.FromJson(FileWith(file), "scada"));
        EXPECT_EQ(camera.virtualSensorPath.value, "sequence") << file;
        EXPECT_EQ(camera.rectificationFile.value, "lens.calib") << file;
        EXPECT_EQ(CountLog("'scada', key 'FilePath'", LogType::Warning), 1) << file;
        EXPECT_EQ(CountLog("'scada', key 'File'", LogType::Warning), 1) << file;
    }
    ASSERT_TRUE(camera.FromJson(FileWith(R"({"FilePath": "lineA/run 2"})"), "scada"));
    EXPECT_EQ(camera.virtualSensorPath.value, "lineA/run 2") << "a folder below the image folder is fine";
}

TEST_F(CameraSectionFixture, AoiLimitsFollowTheSensorSize)
{
    // Both values are allowed before the sensor size is known and fall outside the new limits.
    // With 800 columns the right edge ends at 799 and the left at 798, so 900 becomes 798; the
    // bottom edge starts at 1, so 0 becomes 1.
    camera.aoiLeft.Set(900);
    camera.aoiBottom.Set(0);
    camera.SetAoiLimits(800, 600);
    EXPECT_EQ(camera.aoiLeft.Value(), 798);
    EXPECT_EQ(camera.aoiBottom.Value(), 1);
    EXPECT_EQ(camera.aoiRight.Max(), 799);
    EXPECT_EQ(camera.aoiTop.Max(), 598);
    EXPECT_TRUE(settings.changeHistory.GetRecords().empty());

    // A new section still has its wide initial limits. Unlike a change of limits, which moves the
    // value to the nearest allowed one, Set ignores a value outside them: 4097 leaves the left
    // edge at 0.
    SettingsCamera fresh(&settings);
    fresh.aoiBottom.Set(8196);
    fresh.aoiLeft.Set(4097);
    EXPECT_EQ(fresh.aoiBottom.Value(), 8196);
    EXPECT_EQ(fresh.aoiLeft.Value(), 0);
}

TEST_F(CameraSectionFixture, MonochromeColourGainsRefuseFileValues)
{
    // Limits of 0 and 0 leave 0 as the only allowed value, so the 500 for red is ignored.
    camera.SetColorGainLimits(0, 0);
    ASSERT_TRUE(camera.FromJson(FileWith(R"({"GainRed": 500, "Gain": 500})"), "test.camset"));
    EXPECT_EQ(camera.gainRed.Value(), 0);
    EXPECT_EQ(camera.gain.Value(), 500) << "the sensor gain keeps its own limits";
}

TEST_F(CameraSectionFixture, SetAoiStoresAlignsAndRecordsOnlyChangedEdges)
{
    // Brings the AOI to known, aligned edges; the history is cleared afterwards so that the
    // records of this step are not counted.
    ASSERT_TRUE(camera.SetAoi(0, 639, 0, 479, true));
    settings.changeHistory.Clear();

    // The result is true when the requested edges could be taken as they are. The last argument
    // ends up in showArea, even though no edge changes.
    EXPECT_TRUE(camera.SetAoi(0, 639, 0, 479, false)) << "the current, aligned values";
    EXPECT_TRUE(settings.changeHistory.GetRecords().empty());
    EXPECT_FALSE(camera.showArea.value);

    // The left edge moves from 5 to 8 and the bottom value 9000 is refused, so of the four edges
    // only the left one differs from before. That gives a single record, from 0 to the aligned 8
    // and not to the requested 5.
    EXPECT_FALSE(camera.SetAoi(5, 639, 0, 9000, true)) << "the left edge had to be aligned";
    EXPECT_EQ(camera.aoiLeft.Value(), 8);
    EXPECT_EQ(camera.aoiBottom.Value(), 479) << "a value outside the limits leaves its edge";
    const auto records = settings.changeHistory.GetRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, "aoiLeft");
    EXPECT_EQ(records[0].oldValue, "0");
    EXPECT_EQ(records[0].newValue, "8");
    EXPECT_EQ(records[0].group, SettingGroup::Camera);
}

TEST_F(CameraSectionFixture, SetAoiPausesGrabbingOnlyWhenItRuns)
{
    Lentix::Simulation::SetLocalSensor(LX_CAMERA_EV2S02MB); // a camera that can grab
    Camera& controller = Camera::Instance();
    // The controller exists but is not grabbing, so storing the new edges must neither stop nor
    // start it.
    camera.SetAoi(0, 319, 0, 239, true);
    EXPECT_EQ(controller.GetStopCount(), 0);
    EXPECT_EQ(controller.GetStartCount(), 0);

    controller.Start();
    // The explicit Start counts as the first. SetAoi then stops once and starts again, which makes
    // two starts, and the camera is left running.
    camera.SetAoi(0, 639, 0, 479, true);
    EXPECT_EQ(controller.GetStopCount(), 1);
    EXPECT_EQ(controller.GetStartCount(), 2);
    EXPECT_TRUE(controller.IsGrabbing());
}

TEST_F(CameraSectionFixture, IlluminationListRules)
{
    // At most four entries are kept, in the order of the array; the fifth and sixth are dropped.
    camera.SetIllumination(Parse(R"([{"trigger": 1, "channel": 1, "duration": 10}, {"trigger": 0, "channel": 2,
        "duration": 20}, {"trigger": 0, "channel": 3, "duration": 30}, {"trigger": 0, "channel": 4, "duration": 40},
        {"trigger": 0, "channel": 5, "duration": 50}, {"trigger": 0, "channel": 6, "duration": 60}])"));
    ASSERT_EQ(camera.illumination.size(), 4u) << "six elements give four";
    EXPECT_EQ(camera.illumination[3].channel, 4);

    // An entry with an unreadable member is left out as a whole with a warning, and reading goes
    // on with the next one, which becomes the first in the list.
    camera.SetIllumination(Parse(R"([{"trigger": 0, "channel": "x", "duration": 1},
        {"trigger": true, "channel": 7, "duration": 9}])"));
    ASSERT_EQ(camera.illumination.size(), 1u);
    EXPECT_EQ(camera.illumination[0].trigger, 1) << "true reads as 1";
    EXPECT_EQ(camera.illumination[0].channel, 7);
    EXPECT_EQ(CountLog("Error parsing 'illumination', key 'channel'", LogType::Warning), 1);

    // The trigger is written as a bool, so 5 becomes true and reads back as 1. A value other than
    // 0 or 1 does not survive saving.
    camera.illumination = {{5, 2, 30}};
    const JsonValue written = camera.IlluminationToJson();
    EXPECT_EQ(written, Parse(R"([{"trigger": true, "channel": 2, "duration": 30}])"));
    camera.SetIllumination(written);
    EXPECT_EQ(camera.illumination[0].trigger, 1);

    // A null value and an empty array differ: the first stands for a missing key and keeps the
    // list, the second clears it.
    camera.SetIllumination(Json::Value());
    EXPECT_EQ(camera.illumination.size(), 1u) << "a missing array leaves the list";
    camera.SetIllumination(EmptyArray());
    EXPECT_TRUE(camera.illumination.empty()) << "an empty array empties it";
}

TEST_F(CameraSectionFixture, AnEmptyListIsNotWrittenAndSoKeepsTheEntriesInMemory)
{
    EXPECT_FALSE(camera.ToJson()["Camera"].isMember("Illumination"));
    // This file is taken while the list is empty and so has no "Illumination" key. Applying it
    // later cannot clear entries added in between, since a missing key leaves the list alone.
    const JsonValue file = camera.ToJson();
    camera.illumination = {{0, 1, 2}};
    ASSERT_TRUE(camera.FromJson(file, "test.camset"));
    EXPECT_EQ(camera.illumination.size(), 1u);
}

TEST_F(CameraSectionFixture, InformationRowsOfTheCurrentValues)
{
    // Sets edges with a known result: both ends count, so 0 to 639 gives a width of 640 and 0 to
    // 479 a height of 480.
    camera.SetAoi(0, 639, 0, 479, true);
    const JsonValue rows = camera.GetInfo("");
    EXPECT_EQ(RowNames(rows),
              (std::vector<std::string>{"File", "Exposure [&mu;s]", "Gain", "BlackLevel", "Size", "Left:Top", "Strobe",
                                        "TriggerMode", "Sensor", "Rectification"}))
        << "no colour gains without colour output";
    EXPECT_EQ(RowValue(rows, "File").asString(), "---");
    EXPECT_EQ(RowValue(rows, "Size").asString(), "640 &times; 480");
    EXPECT_EQ(RowValue(rows, "Left:Top").asString(), "0 : 0");
    EXPECT_EQ(RowValue(rows, "Exposure [&mu;s]").asInt(), 1000);
    EXPECT_EQ(RowValue(rows, "Strobe").asString(), SettingsBase::CheckMarkTrue);
    EXPECT_EQ(RowValue(rows, "TriggerMode").asString(), "Free-Run");
    EXPECT_EQ(RowValue(rows, "Sensor").asString(), "Sensor");
    EXPECT_EQ(RowValue(rows, "Rectification").asString(), "None");
}

TEST_F(CameraSectionFixture, InformationRowsOfAStoredFile)
{
    // Mixes good values with doubtful ones: a text as gain, which reads as 0 with a warning, and a
    // number as strobe flag, which counts as off. Left 10 to right 19 is shown as 19 - 10 + 1 = 10
    // pixels.
    WriteSettingsFile("lineB.camset", R"({"Camera": {"ExposureTime": 300, "Gain": "high", "Left": 10, "Right": 19,
        "Top": 0, "Bottom": 9, "TriggerMode": 1, "UseStrobe": 1, "GrabberType": 2,
        "Rectification": {"Use": true, "Type": 2}}})");
    const JsonValue rows = camera.GetInfo("lineB");
    EXPECT_EQ(RowValue(rows, "File").asString(), "lineB");
    EXPECT_EQ(RowValue(rows, "Exposure [&mu;s]").asInt(), 300);
    EXPECT_EQ(RowValue(rows, "Gain").asInt(), 0);
    EXPECT_EQ(CountLog("Error parsing 'lineB', key 'Gain'", LogType::Warning), 1);
    EXPECT_TRUE(RowValue(rows, "BlackLevel").isNull()) << "a file without a black level has no such row";
    EXPECT_EQ(RowValue(rows, "Size").asString(), "10 &times; 10");
    EXPECT_EQ(RowValue(rows, "Left:Top").asString(), "10 : 0");
    EXPECT_EQ(RowValue(rows, "Strobe").asString(), SettingsBase::CheckMarkFalse) << "only a bool counts";
    EXPECT_EQ(RowValue(rows, "TriggerMode").asString(), "Triggered");
    EXPECT_EQ(RowValue(rows, "Sensor").asString(), "GigE Vision");
    // The row shows the type as stored. Applying the same block would switch to OpenCV instead,
    // but inspecting a file does not apply it.
    EXPECT_EQ(RowValue(rows, "Rectification").asString(), "HALCON");
    EXPECT_EQ(camera.exposure.Value(), 1000) << "inspecting a file changes no member";

    EXPECT_EQ(camera.GetInfo("missing"), EmptyArray());
    // A readable file without a camera object gives the same empty array as a missing file.
    WriteSettingsFile("foreign.camset", R"({"Io": {}})");
    EXPECT_EQ(camera.GetInfo("foreign"), EmptyArray());
}
} // namespace
