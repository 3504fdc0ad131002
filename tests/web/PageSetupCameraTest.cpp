// The camera dialog's routes: limits and "enabled" rules of the loaded values, live values
// that change the stand-in's images without change records, the final apply with its
// records and the saved module file, values stored only inside their limits, the gains
// the records run from, and the automatic functions started and watched from the page.
#include "DataApiFixture.h"

#include "acquisition/AutoExposure.h"
#include "acquisition/RunningFlag.h"
#include "web/pages/PageSetupCamera.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <functional>

namespace
{
using namespace std::chrono_literals;

// Runs the camera dialog either on a small virtual camera or, through OpenOnSensor, on a simulated
// sensor whose images pass through a test step. The tests load the values, change them live or by
// a final apply, and compare three things: the settings, the change records and the brightness of
// the images.
class PageSetupCameraTest : public DataApiFixture
{
  protected:
    // The camera exists before the page is made, and the page before the server starts to answer.
    void Open()
    {
        Camera::Instance();
        setup = std::make_unique<PageSetupCamera>();
        Serve();
    }

    // The simulated sensor grabbing a flat field of this grey; the page is made once it
    // grabs, after `prepare`.
    void OpenOnSensor(int type, int grey, const std::function<void()>& prepare = {})
    {
        Lentix::Simulation::SetLocalSensor(type);
        Lentix::Simulation::SetFlatField(grey);
        Lentix::Simulation::SetFrameRate(200);
        settings.useProcessing.value = true;
        UseTestStep();
        Camera::Instance().Start();
        ASSERT_TRUE(WaitProcessed(2));
        // Runs while the camera grabs but before the page exists. Settings changed here are
        // therefore what the page finds when it is constructed.
        if (prepare)
            prepare();
        Open();
    }

    // The mean grey of the images processed from now on.
    double NextMean()
    {
        // Images taken before a change can still wait in the queue. Skipping twice the queue
        // length past the last processed image leaves them all behind.
        const uint32_t after = Camera::Instance().GetLastProcessedImage() + 2 * Camera::DefaultQueueLength;
        // The list is checked for being empty first, as back() on an empty vector is undefined.
        EXPECT_TRUE(WaitFor([&] { return !TheTestStep().Seen().empty() && TheTestStep().Seen().back() >= after; }))
            << AllLogText();
        return cv::mean(TheTestStep().LastImage())[0];
    }

    // By default the request has no "load" member; only Load(true) sends it.
    Json::Value Load(bool load = false) { return PostJson("/GetCameraSettings", load ? R"({"load": true})" : "{}"); }

    // The loaded data with these values changed, sent back.
    Json::Value Apply(Json::Value data, bool save = false)
    {
        Json::Value body;
        body["data"] = data;
        body["save"] = save;
        return PostJson("/SetCameraSettings", Json::FastWriter().write(body));
    }

    std::unique_ptr<PageSetupCamera> setup;
};

TEST(PageSetupCameraRange, ARangeOfFewerThanThreeValuesIsDisabled)
{
    // A slider needs at least three positions to be of use: 0 to 1 is disabled, 0 to 2 is enabled.
    // The maximum shown is always at least one above the minimum, so the single value 5 is sent as
    // the range 5 to 6.
    const struct
    {
        int minimum, maximum;
        bool enabled;
        int shownMaximum;
    } cases[] = {{0, 1, false, 1}, {0, 2, true, 2}, {5, 5, false, 6}, {-3, 100, true, 100}, {10, 11, false, 11}};
    for (const auto& c : cases)
    {
        // The arguments start with the value, the minimum and the maximum. The value equals the
        // minimum, which is why both are expected to be the same below.
        Property<int> property{c.minimum, c.minimum, c.maximum, SettingGroup::Camera, "x"};
        const Json::Value range = PageSetupCamera::RangeToJson(property);
        EXPECT_EQ(range["enabled"].asBool(), c.enabled) << c.minimum << ".." << c.maximum;
        EXPECT_EQ(range["max"].asInt(), c.shownMaximum) << c.minimum << ".." << c.maximum;
        EXPECT_EQ(range["min"].asInt(), c.minimum);
        EXPECT_EQ(range["value"].asInt(), c.minimum);
    }
}

TEST_F(PageSetupCameraTest, TheVirtualCameraIsLoadedWithItsLimitsAndRules)
{
    UseSmallVirtualCamera();
    Open();
    // The limits are changed after the page was opened, so the load has to read them at that
    // moment and not keep those from its construction.
    camera.exposure.SetLimits(10, 100000);
    camera.exposure.SetUnchecked(4000);
    camera.gamma.SetLimits(100, 101);
    const Json::Value reply = Load();
    const Json::Value& data = reply["data"];
    // The fine slider ends at 10000 although the setting allows 100000. The coarse one, in
    // thousandths of the setting, covers the full range: 100000 gives 100 and 4000 gives 4.
    EXPECT_EQ(data["exposure"]["max"].asInt(), 10000);
    EXPECT_FALSE(data["exposure"]["enabled"].asBool()) << "the virtual camera has no exposure";
    EXPECT_EQ(data["exposureMs"]["max"].asInt(), 100);
    EXPECT_EQ(data["exposureMs"]["value"].asInt(), 4);
    // The lower limit of 10 would come to 0 when divided by 1000, so 1 is the least the coarse
    // slider offers.
    EXPECT_EQ(data["exposureMs"]["min"].asInt(), 1);
    // The range 100 to 101 has only two values, so this one is disabled by the range rule.
    EXPECT_FALSE(data["gamma"]["enabled"].asBool());
    EXPECT_EQ(data["gamma"]["max"].asInt(), 101);
    for (const char* key : {"gain", "gainRed", "gainGreen", "gainBlue", "blackLevel"})
        EXPECT_FALSE(data[key]["enabled"].asBool()) << key;
    EXPECT_TRUE(data["isVirtual"].asBool());
    EXPECT_FALSE(data["lineDelay"]["enabled"].asBool());
    EXPECT_EQ(data["lineDelay"]["value"].asInt(), 0);
    EXPECT_FALSE(data["firstLine"]["enabled"].asBool());
    EXPECT_EQ(data["triggerMode"]["max"].asInt(), 2);
    EXPECT_EQ(reply["settings"].asString(), camera.settingsFile.value);
}

TEST_F(PageSetupCameraTest, ALiveExposureBrightensWithoutARecordAndRestoreTakesItBack)
{
    OpenOnSensor(LX_CAMERA_MT9V032M, 40);
    camera.exposure.SetLimits(10, 100000);
    // The restore at the end is checked against this starting value, so it has to be known before
    // anything is changed.
    ASSERT_EQ(camera.exposure.Value(), 1000);
    const Json::Value loaded = Load();
    const double before = NextMean();
    EXPECT_NEAR(before, 40, 3);

    EXPECT_EQ(Post("/SetCameraValue", R"({"type": "exposure", "value": 2000})").body, "{}");
    // Doubling the exposure from 1000 to 2000 should about double the grey. The factor 1.6 leaves
    // room for noise and rounding: from 40, anything above 64 passes.
    EXPECT_GT(NextMean(), before * 1.6);
    // A live value is only a trial, so it must not appear among the change records.
    EXPECT_TRUE(Records("exposure").empty());

    Json::Value restore;
    // Restoring takes a flat object with a plain number for each key, while the loaded data keeps
    // each number under "value" next to its limits.
    for (const char* key :
         {"exposure", "gain", "gainRed", "gainGreen", "gainBlue", "blackLevel", "gamma", "triggerMode"})
        restore[key] = loaded["data"][key]["value"];
    EXPECT_EQ(Post("/RestoreCameraValues", Json::FastWriter().write(restore)).body, "{}");
    EXPECT_NEAR(NextMean(), before, 3);
    EXPECT_EQ(camera.exposure.Value(), 1000);
    EXPECT_TRUE(Records("exposure").empty());
}

// Cancel after an automatic exposure: the exposure and gain the search wrote into the
// settings go back with the camera's, so a later start does not bring the search's back.
TEST_F(PageSetupCameraTest, RestoreAfterTheAutomaticExposurePutsTheSettingsBack)
{
    OpenOnSensor(LX_CAMERA_MT9V032M, 30);
    camera.gain.SetLimits(0, 1023);
    camera.gain.SetUnchecked(0);
    // Loaded before the search starts, as these are the values that Cancel sends back.
    const Json::Value loaded = Load();
    const double before = NextMean();
    EXPECT_EQ(Post("/SetCameraAutoExposure", R"({"enabled": true})").body, "{}");
    // The search runs on in the background after the request is answered. Its end is seen by
    // polling until the flag drops, for up to 20 seconds.
    ASSERT_TRUE(WaitFor([&] { return !PostJson("/GetCameraAutoExposure", "{}")["useAutoExposure"].asBool(); }, 20s));
    // If the search had left the exposure at 1000, the checks after the restore would pass without
    // proving anything.
    ASSERT_NE(camera.exposure.Value(), 1000);

    Json::Value restore;
    for (const char* key :
         {"exposure", "gain", "gainRed", "gainGreen", "gainBlue", "blackLevel", "gamma", "triggerMode"})
        restore[key] = loaded["data"][key]["value"];
    EXPECT_EQ(Post("/RestoreCameraValues", Json::FastWriter().write(restore)).body, "{}");
    EXPECT_EQ(camera.exposure.Value(), 1000);
    EXPECT_EQ(camera.gain.Value(), 0);
    EXPECT_TRUE(Records("exposure").empty());
    EXPECT_TRUE(Records("gain").empty());
    // A new start brings the stored settings to the camera again. The old brightness returns only
    // if the settings went back too, and not just the camera's own values.
    Camera::Instance().Stop();
    Camera::Instance().Start();
    EXPECT_NEAR(NextMean(), before, 3);
}

TEST_F(PageSetupCameraTest, ApplyingRecordsEachChangeOnceAndSavesTheModuleFile)
{
    OpenOnSensor(LX_CAMERA_MT9V032M, 40);
    camera.exposure.SetLimits(10, 100000);
    // The full set of loaded values is sent back with only two of them changed. The rest must be
    // recognised as unchanged and leave no record.
    Json::Value data = Load()["data"];
    data["exposure"]["value"] = 2500;
    data["gamma"]["value"] = 150;
    const Json::Value reply = Apply(data, true);
    EXPECT_TRUE(reply.isNull()) << reply.toStyledString();

    ASSERT_EQ(Records("exposure").size(), 1u);
    // The record runs from the value in use before the apply, 1000, to the new one.
    EXPECT_EQ(Records("exposure")[0].oldValue, "1000");
    EXPECT_EQ(Records("exposure")[0].newValue, "2500");
    EXPECT_EQ(Records("gamma").size(), 1u);
    for (const char* unchanged : {"gain", "gainRed", "blackLevel", "triggerMode", "focus", "useGamma"})
        EXPECT_TRUE(Records(unchanged).empty()) << unchanged;

    JsonValue stored;
    ASSERT_TRUE(stored.ReadFile(camera.GetFilePath())) << camera.GetFilePath();
    EXPECT_NE(stored.ToString().find("2500"), std::string::npos) << stored.ToString();
    // The setting is moved away from 2500 first, so the value found after Load can only have come
    // from the file.
    camera.exposure.SetUnchecked(1000);
    ASSERT_TRUE(camera.Load());
    EXPECT_EQ(camera.exposure.Value(), 2500);
}

TEST_F(PageSetupCameraTest, ALiveColourGainIsRecordedFromTheLoadedGain)
{
    OpenOnSensor(21, 40); // a colour sensor
    // Set before the load, so 300 is the gain the page remembers as the starting point.
    camera.gainRed.SetUnchecked(300);
    Json::Value data = Load()["data"];
    // The live step to 350 does reach the setting but leaves no record. The apply below must not
    // mistake it for the old value.
    EXPECT_EQ(Post("/SetCameraValue", R"({"type": "gainRed", "value": 350})").body, "{}");
    EXPECT_EQ(camera.gainRed.Value(), 350);
    EXPECT_TRUE(Records("gainRed").empty());

    data["gainRed"]["value"] = 360;
    Apply(data);
    const std::vector<ChangeRecord> records = Records("gainRed");
    ASSERT_EQ(records.size(), 1u);
    // One record from 300 to 360 spans the whole change. Taking the old value from the setting
    // would give 350, and the live step would be missing from the history.
    EXPECT_EQ(records[0].oldValue, "300");
    EXPECT_EQ(records[0].newValue, "360");
    EXPECT_EQ(camera.gainRed.Value(), 360);
}

TEST_F(PageSetupCameraTest, AnApplyBeforeAnyLoadKeepsTheGainsInUse)
{
    // The gains are set in the prepare step, before the page is made. As no load follows, the page
    // has to know them from its construction.
    OpenOnSensor(21, 40,
                 [this]
                 {
                     camera.gainRed.SetUnchecked(300);
                     camera.gainGreen.SetUnchecked(310);
                     camera.gainBlue.SetUnchecked(320);
                 });
    Json::Value data;
    // Red and green repeat the gains in use and must leave no record. Only blue differs, from 320
    // to 330.
    data["gainRed"]["value"] = 300;
    data["gainGreen"]["value"] = 310;
    data["gainBlue"]["value"] = 330;
    Apply(data);
    EXPECT_TRUE(Records("gainRed").empty());
    EXPECT_TRUE(Records("gainGreen").empty());
    const std::vector<ChangeRecord> blue = Records("gainBlue");
    ASSERT_EQ(blue.size(), 1u);
    EXPECT_EQ(blue[0].oldValue, "320");
}

TEST_F(PageSetupCameraTest, ValuesOutsideTheirLimitsLeaveTheSettingAndAreReported)
{
    UseSmallVirtualCamera();
    Open();
    Json::Value data = Load()["data"];
    // The cases sit on both sides of the limits. For the divider 0 and 101 are refused, for the
    // first line -1 and 8001, for the line delay -2 and 2, and for the method 0 and 4. One value
    // inside the range is accepted for each key.
    const struct
    {
        const char* key;
        int value;
        bool accepted;
    } cases[] = {{"divider", 0, false},      {"divider", 101, false}, {"divider", 7, true},    {"firstLine", -1, false},
                 {"firstLine", 8001, false}, {"firstLine", 12, true}, {"lineDelay", 2, false}, {"lineDelay", -2, false},
                 {"lineDelay", 1, true},     {"wbMethod", 0, false},  {"wbMethod", 4, false},  {"wbMethod", 3, true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value));
        // Reads the setting that belongs to the key of this case. Any key not named falls through
        // to the white balance method, so a new key in the table needs its own branch here.
        const auto current = [&]
        {
            return std::string(c.key) == "divider"     ? camera.divider.Value()
                   : std::string(c.key) == "firstLine" ? camera.firstLine.Value()
                   : std::string(c.key) == "lineDelay" ? camera.lineDelay.Value()
                                                       : static_cast<int>(camera.whiteBalanceMethod.Value());
        };
        const int before = current();
        // Each case starts from the untouched loaded data, so a refused value cannot spoil the
        // ones that follow.
        Json::Value changed = data;
        changed[c.key]["value"] = c.value;
        const Json::Value reply = Apply(changed);
        if (c.accepted)
        {
            EXPECT_TRUE(reply.isNull()) << reply.toStyledString();
            EXPECT_EQ(current(), c.value);
        }
        else
        {
            EXPECT_FALSE(reply["result"].asBool());
            // The message uses the name of the setting, which for "wbMethod" differs from the key
            // in the request.
            EXPECT_NE(reply["message"].asString().find(std::string(c.key) == "wbMethod" ? "whiteBalanceMethod" : c.key),
                      std::string::npos)
                << reply["message"].asString();
            // Read again after the reply: a refused value must not be moved to the nearest limit
            // either.
            EXPECT_EQ(current(), before);
        }
    }
    // Without "wbMethod" the method stays.
    camera.whiteBalanceMethod.SetUnchecked(static_cast<SettingsCamera::WBMethod>(2));
    data.removeMember("wbMethod");
    EXPECT_TRUE(Apply(data).isNull());
    EXPECT_EQ(camera.whiteBalanceMethod.Value(), 2);
}

TEST_F(PageSetupCameraTest, UnknownLiveTypesAndUnreadableValuesChangeNothing)
{
    UseSmallVirtualCamera();
    Open();
    const int exposure = camera.exposure.Value();
    // The bodies cover an unknown type, an empty one, a number sent as text and a body that is not
    // JSON. Each is answered with the same empty object as a good request.
    for (const char* body : {R"({"type": "brightness", "value": 5})", R"({"type": "", "value": 5})",
                             R"({"type": "exposure", "value": "5000"})", "not json"})
    {
        EXPECT_EQ(Post("/SetCameraValue", body).body, "{}") << body;
        EXPECT_EQ(camera.exposure.Value(), exposure) << body;
    }
}

TEST_F(PageSetupCameraTest, AutomaticExposureFromThePageEndsNearMidGrey)
{
    // The field starts at grey 30, well away from the target, so the search has something to do.
    OpenOnSensor(LX_CAMERA_MT9V032M, 30);
    camera.gain.SetLimits(0, 1023);
    camera.gain.SetUnchecked(0);
    EXPECT_EQ(Post("/SetCameraAutoExposure", R"({"enabled": true})").body, "{}");
    // Asked right after the start, the flag has to be set already. The page would otherwise take
    // the search for finished at its first poll.
    EXPECT_TRUE(PostJson("/GetCameraAutoExposure", "{}")["useAutoExposure"].asBool());
    Json::Value poll;
    // The last reply is kept in poll, so the checks below see the very answer that reported the
    // end.
    ASSERT_TRUE(WaitFor(
        [&]
        {
            poll = PostJson("/GetCameraAutoExposure", "{}");
            return !poll["useAutoExposure"].asBool();
        },
        20s));
    EXPECT_FALSE(poll["failed"].asBool());
    EXPECT_EQ(poll["exposure"].asInt(), camera.exposure.Value());
    EXPECT_EQ(CountLogExact("Auto exposure finished", LogType::Message), 1);
    const double mean = NextMean();
    // One grey more than the search's own tolerance is allowed, because the mean comes from later
    // images than those the search judged.
    EXPECT_GE(mean, AutoExposure::Target - AutoExposure::Tolerance - 1);
    EXPECT_LE(mean, AutoExposure::Target + AutoExposure::Tolerance + 1);
}

TEST_F(PageSetupCameraTest, TheAutomaticFunctionsStopOneByOneAndStartOnlyWhileGrabbing)
{
    UseSmallVirtualCamera();
    Open();
    ASSERT_FALSE(Camera::Instance().IsGrabbing());
    const Json::Value idle = PostJson("/UseAutoFocus", R"({"useAutoFocus": true, "focus": 150, "method": 3})");
    // The camera stands still, so the start is refused as a whole. The method sent along, 3, is
    // not stored either, and the reply still gives 2.
    EXPECT_FALSE(idle["useAutoFocus"].asBool());
    EXPECT_EQ(idle["method"].asInt(), 2) << "nothing changes while the camera is stopped";
    EXPECT_FALSE(PostJson("/UseWhiteBalance", R"({"useWhiteBalance": true})")["useWhiteBalance"].asBool());

    // The flags are set by hand, as no search can start on a stopped camera. This way each stop
    // request can be watched for what it does to the other flags.
    RunningFlag::Set(camera.useAutoFocus, true);
    RunningFlag::Set(camera.useAutoExposure, true);
    RunningFlag::Set(camera.useAutoWhiteBalance, true);
    EXPECT_FALSE(PostJson("/UseAutoFocus", R"({"useAutoFocus": false})")["useAutoFocus"].asBool());
    // Stopping the focus clears its own flag only; the exposure and white balance flags have to
    // stay up.
    EXPECT_TRUE(RunningFlag::IsSet(camera.useAutoExposure));
    EXPECT_TRUE(RunningFlag::IsSet(camera.useAutoWhiteBalance));
    EXPECT_FALSE(PostJson("/UseWhiteBalance", R"({"useWhiteBalance": false})")["useWhiteBalance"].asBool());
    EXPECT_TRUE(RunningFlag::IsSet(camera.useAutoExposure));
    EXPECT_EQ(Post("/SetCameraAutoExposure", R"({"enabled": false})").body, "{}");
    EXPECT_FALSE(RunningFlag::IsSet(camera.useAutoExposure));
}

TEST_F(PageSetupCameraTest, TheDefaultsAreTheSensorsOwnAndChangeNothing)
{
    OpenOnSensor(LX_CAMERA_MT9V032M, 40);
    // Makes the setting differ from what the camera was started with. A reply that echoed the
    // setting would give 3000 and not the camera's own exposure.
    camera.exposure.SetUnchecked(3000);
    const Json::Value defaults = PostJson("/SetCameraDefaults", "{}");
    EXPECT_EQ(defaults["exposure"].asInt(), Camera::Instance().GetCameraExposure());
    EXPECT_EQ(defaults["blackLevel"].asInt(), Camera::Instance().GetCameraBlackLevel());
    for (const char* key : {"gain", "gainRed", "gainGreen", "gainBlue"})
        EXPECT_TRUE(defaults[key].isInt()) << key;
    // Asking for the defaults only reports them. The setting keeps its 3000 until the page applies
    // something.
    EXPECT_EQ(camera.exposure.Value(), 3000);
}

} // namespace
