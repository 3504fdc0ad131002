/*
 * Checks how the video recorder section takes values from JSON, keeps its event AOI inside the
 * camera AOI, writes itself back and counts videos. The tests expect no encoder library, so
 * recording cannot be switched on, but the other values must still be applied. The event AOI
 * depends on the camera section of the same settings object, which the fixture sizes first. The
 * video counter travels through its own index file and stays out of the section's JSON.
 */
#include "SectionFixture.h"

#include "acquisition/Dashcam.h"
#include "settings/SettingsKvr.h"

namespace
{
class KvrSectionFixture : public SectionFixture
{
  protected:
    // Edges are inclusive pixel positions: with the left edge at 0, a right edge of 639 gives 639
    // - 0 + 1 = 640 columns. SetEventAoi judges its requests against these edges.
    KvrSectionFixture()
    {
        // A camera AOI of 640 x 480 for the event AOI to live in.
        settings.camera.aoiRight.Set(639);
        settings.camera.aoiBottom.Set(479);
    }

    SettingsKvr& kvr = settings.kvr;
};

TEST_F(KvrSectionFixture, WithoutTheEncoderLibraryRecordingStaysOff)
{
    // The expectations below hold just without the library, so the test stops here where one is
    // found.
    ASSERT_FALSE(Dashcam::Instance().IsLibraryAvailable());
    // A leftover state other than 0 shows that applying the file resets the recorder state. The
    // call still succeeds, and the frame rate and GOP size are taken over.
    kvr.recorderState = 2;
    EXPECT_TRUE(kvr.FromJson(Parse(R"({"KVR": {"IsEnabled": true, "FPS": 30, "GopSize": 20}})"), "k.kvrset"));
    EXPECT_FALSE(kvr.enabled.value);
    EXPECT_EQ(kvr.recorderState, 0);
    EXPECT_EQ(kvr.fps.Value(), 30);
    EXPECT_EQ(kvr.gopSize.Value(), 20);
    EXPECT_EQ(settings.camera.frameRate.Value(), -1) << "the frame rate goes to the camera only while recording";
}

TEST_F(KvrSectionFixture, ValuesOutsideTheEncoderLimitsOrOfTheWrongTypeAreKept)
{
    // The limits an encoder offering two codecs would set.
    kvr.codec.SetLimits(0, 1);
    kvr.codec.Set(1);
    // Three unusable values in one file: 3 is above the codec limit of 1, "high" is not a number,
    // and 5 is outside the bitrate range. The values 1, 80 and 24000 must survive.
    EXPECT_TRUE(kvr.FromJson(Parse(R"({"KVR": {"Codec": 3, "EventBias": "high", "BitrateKbps": 5}})"), "k.kvrset"));
    EXPECT_EQ(kvr.codec.Value(), 1);
    EXPECT_EQ(kvr.eventBias.Value(), 80);
    EXPECT_EQ(kvr.bitrate.Value(), 24000);
    EXPECT_EQ(CountLog("Error parsing 'k.kvrset', key 'EventBias'", LogType::Warning), 1);
    // A value outside its range is dropped without a log entry, in contrast to the wrong type
    // above.
    EXPECT_EQ(CountLog("Codec"), 0);
}

TEST_F(KvrSectionFixture, AllowQuorixIsWrittenOnlyWhenSet)
{
    EXPECT_FALSE(kvr.ToJson()["KVR"].isMember("AllowQuorix"));
    // Taken while the flag is false, so this JSON lacks the key. Applying it later cannot turn the
    // flag off again.
    const JsonValue withoutKey = kvr.ToJson();
    kvr.allowQuorix.value = true;
    EXPECT_TRUE(kvr.ToJson()["KVR"]["AllowQuorix"].asBool());
    kvr.FromJson(withoutKey, "k.kvrset");
    EXPECT_TRUE(kvr.allowQuorix.value) << "a file without the key keeps the current value";
}

TEST_F(KvrSectionFixture, SavingAndLoadingRestoresTheModuleValuesButNotTheCounter)
{
    kvr.overlay.value = false;
    kvr.limitFpsInVideo.value = true;
    kvr.eventExternal.value = true;
    kvr.eventMode.value = true;
    kvr.eventAuto.value = true;
    kvr.unprocessedImages.value = true;
    kvr.videoHistoryTime.Set(5);
    kvr.videoFutureTime.Set(3);
    kvr.bitrate.Set(8000);
    kvr.fps.Set(25);
    kvr.gopSize.Set(50);
    kvr.eventPin.Set(1);
    kvr.eventBias.Set(40);
    kvr.eventMinChanges.Set(10);
    kvr.eventTimeout.Set(2000);
    // The arguments are left, right, top and bottom; the last one says whether the change goes
    // into the change history.
    kvr.SetEventAoi(8, 100, 16, 200, false);
    // The counter gets a value in memory so that the missing "Index" key and the 0 in the reloaded
    // object are meaningful.
    kvr.videoCount.Set(17);
    kvr.Save();
    const JsonValue saved = kvr.ToJson();
    EXPECT_FALSE(saved["KVR"].isMember("Index"));

    SettingsKvr reloaded(&settings);
    ASSERT_TRUE(reloaded.Load());
    // Loading without the encoder library switches recording off, so the flag is copied over to
    // keep it out of the comparison of stored values.
    reloaded.enabled.value = kvr.enabled.value;
    EXPECT_EQ(reloaded.ToJson(), saved);
    EXPECT_EQ(reloaded.videoCount.Value(), 0);
}

// As in the I/O section, a missing object and one of the wrong kind log different texts, but here
// both make FromJson return false.
TEST_F(KvrSectionFixture, MissingOrMalformedObjectChangesNothing)
{
    kvr.fps.Set(30);
    EXPECT_FALSE(kvr.FromJson(Parse(R"({"Other": {"FPS": 10}})"), "k.kvrset"));
    EXPECT_EQ(CountLog("Error parsing 'k.kvrset'!", LogType::Error), 1);
    EXPECT_FALSE(kvr.FromJson(Parse(R"({"KVR": [1]})"), "m.kvrset"));
    EXPECT_EQ(CountLog("Error parsing 'm.kvrset': ", LogType::Error), 1);
    EXPECT_EQ(kvr.fps.Value(), 30);
}

TEST_F(KvrSectionFixture, EventAoiStaysInsideTheCameraAoi)
{
    kvr.SetEventAoi(10, 600, 20, 400, false);
    EXPECT_EQ(kvr.eventAoiLeft.Value(), 10);
    EXPECT_EQ(kvr.eventAoiRight.Value(), 600);
    EXPECT_EQ(kvr.eventAoiTop.Value(), 20);
    EXPECT_EQ(kvr.eventAoiBottom.Value(), 400);

    // Left 700 and right 800 lie beyond 639, top -5 is negative and bottom 900 is beyond 479. The
    // request is refused as a whole and the earlier edges stay.
    kvr.SetEventAoi(700, 800, -5, 900, false);
    EXPECT_EQ(kvr.eventAoiLeft.Value(), 10) << "a request outside the camera AOI is refused";
    EXPECT_EQ(kvr.eventAoiRight.Value(), 600);
    EXPECT_EQ(kvr.eventAoiTop.Value(), 20);

    // A camera AOI that shrank clamps the stored event AOI even when the request is refused.
    settings.camera.aoiRight.Set(319);
    settings.camera.aoiBottom.Set(239);
    // The request is refused again, yet the stored edges are pulled in: right from 600 to 319 and
    // bottom from 400 to 239. Left 10 still fits and does not move.
    kvr.SetEventAoi(-1, 5000, -1, 5000, false);
    EXPECT_EQ(kvr.eventAoiRight.Value(), 319);
    EXPECT_EQ(kvr.eventAoiBottom.Value(), 239);
    EXPECT_EQ(kvr.eventAoiLeft.Value(), 10);

    // Right below left is raised to left (the encoder's minimum size is 0 without library).
    kvr.SetEventAoi(100, 50, 30, 10, false);
    EXPECT_EQ(kvr.eventAoiRight.Value(), 100);
    // Bottom follows the same rule as right: the requested 10 is below top 30 and is raised to 30.
    EXPECT_EQ(kvr.eventAoiBottom.Value(), 30);
    // The calls above passed false for recording, so clamped and accepted edges alike leave no
    // trace in the history.
    EXPECT_TRUE(settings.changeHistory.GetRecords().empty());
}

TEST_F(KvrSectionFixture, RecordedEventAoiChangesOneRecordPerEdge)
{
    kvr.SetEventAoi(10, 600, 20, 400, false);
    // Right goes from 600 to 500 and bottom from 400 to 300, while left and top repeat their
    // values. Just the two changed edges produce records, right before bottom.
    kvr.SetEventAoi(10, 500, 20, 300, true);
    const auto records = settings.changeHistory.GetRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].name, "eventAoiRight");
    EXPECT_EQ(records[0].oldValue, "600");
    EXPECT_EQ(records[0].newValue, "500");
    EXPECT_EQ(records[1].name, "eventAoiBottom");
    EXPECT_EQ(records[1].group, SettingGroup::Kvr);
}

// The four edges are applied as one rectangle. The absent left and top therefore become 0 instead
// of keeping 10 and 20, unlike AllowQuorix, whose missing key keeps the value.
TEST_F(KvrSectionFixture, FileAppliesTheEventAoiLastAndMissingEdgesReadAsZero)
{
    kvr.SetEventAoi(10, 600, 20, 400, false);
    EXPECT_TRUE(kvr.FromJson(Parse(R"({"KVR": {"EventAoiRight": 300, "EventAoiBottom": 200}})"), "k.kvrset"));
    EXPECT_EQ(kvr.eventAoiLeft.Value(), 0);
    EXPECT_EQ(kvr.eventAoiRight.Value(), 300);
    EXPECT_EQ(kvr.eventAoiTop.Value(), 0);
    EXPECT_EQ(kvr.eventAoiBottom.Value(), 200);
}

TEST_F(KvrSectionFixture, VideoCounterFile)
{
    const std::string path = kvr.GetIndexFilePath();
    EXPECT_EQ(path, install + ".quorix/kvr_index.json");
    kvr.ReadVideoIndex();
    EXPECT_EQ(kvr.videoCount.Value(), 0) << "a missing counter file changes nothing";

    WriteSettingsFile("kvr_index.json", R"({"KVR": {"Index": 41}})");
    kvr.ReadVideoIndex();
    EXPECT_EQ(kvr.videoCount.Value(), 41);
    // Writing advances the counter first and stores the result, so 41 becomes 42 both in memory
    // and in the file.
    kvr.WriteVideoIndex();
    EXPECT_EQ(kvr.videoCount.Value(), 42);
    EXPECT_EQ(Parse(ReadSettingsFile("kvr_index.json")), Parse(R"({"KVR": {"Index": 42}})"));
    EXPECT_EQ(CountLog("kvr_index.json"), 0) << "the counter is written without announcement";

    WriteSettingsFile("kvr_index.json", R"({"KVR": {"Index": 123456}})");
    kvr.ReadVideoIndex();
    EXPECT_EQ(kvr.videoCount.Value(), 123456) << "taken without range check";

    // Without its folder the file cannot be written. The failure is logged, and the number is
    // still used up.
    std::filesystem::remove_all(install + ".quorix");
    kvr.WriteVideoIndex();
    EXPECT_EQ(kvr.videoCount.Value(), 123457) << "the counter advances in memory";
    EXPECT_EQ(CountLog("Error writing '" + path + "'!", LogType::Error), 1);
}

TEST_F(KvrSectionFixture, InformationRows)
{
    // The file leaves out EventMode, which is then shown as off. History and future time share one
    // row, written as [10, 0].
    WriteSettingsFile("event.kvrset", R"({"KVR": {"IsEnabled": true, "EventExternal": false, "EventAuto": true,
        "VideoHistoryTime": 10, "VideoFutureTime": 0, "BitrateKbps": 24000}})");
    const JsonValue rows = kvr.GetInfo("event");
    EXPECT_EQ(RowNames(rows), (std::vector<std::string>{"File", "Enabled", "EventExternal", "EventAuto", "EventMode",
                                                        "VideoLength", "Bitrate"}));
    EXPECT_EQ(RowValue(rows, "File").asString(), "event");
    EXPECT_EQ(RowValue(rows, "Enabled").asString(), SettingsBase::CheckMarkTrue);
    EXPECT_EQ(RowValue(rows, "EventMode").asString(), SettingsBase::CheckMarkFalse);
    EXPECT_EQ(RowValue(rows, "VideoLength").asString(), "[10, 0]");
    EXPECT_EQ(RowValue(rows, "Bitrate").asString(), "24000 kbit/s");

    // An empty name describes the values in memory and shows dashes for the file; an unknown file
    // gives no rows.
    EXPECT_EQ(RowValue(kvr.GetInfo(""), "File").asString(), "---");
    EXPECT_EQ(kvr.GetInfo("missing"), EmptyArray());
}
} // namespace
