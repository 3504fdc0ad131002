// The live view's routes and those of its event-video view on the virtual camera: the
// strict types of the switches, the steps switched by index, grabbing refused while a
// browser holds the device, start and stop from two clients at once, the first state,
// and an event that writes a video the video list shows.
#include "DataApiFixture.h"

#include "acquisition/DashcamFixture.h"
#include "web/pages/PageLive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{
class PageLiveTest : public DataApiFixture
{
  protected:
    // The folders and the working folder declared below are initialised before this body runs,
    // although they stand after it. The settings are changed here, before a test calls ServeLive
    // and the page comes into being.
    PageLiveTest()
    {
        KVR::Simulation::Reset();
        settings.directoryVideo.value = videoFolder;
        std::filesystem::create_directories(settings.settingsFolder);
        sandbox.WriteFile("/proc/meminfo", "MemTotal:       16000000 kB\nMemAvailable:   4194304 kB\n");
        UseSmallVirtualCamera();
        UseTestStep();
        // The three steps get different roles: step 0 has a procedure and can be switched, step 2
        // has none, and step 1 keeps what the fixture gave it.
        settings.processing[0].procedureName.value = "TestStep";
        // A step without a procedure, which cannot be switched on.
        settings.processing[2].procedureName.value.clear();
    }

    // This body runs before any member or the base class is destroyed, so the camera and the
    // recorder are stopped while the page, the folders and the settings still exist. The camera is
    // asked for only if there is one.
    ~PageLiveTest() override
    {
        if (Camera::Exists())
            Camera::Instance().Stop();
        Dashcam::Instance().StopIfActive();
    }

    // Tests call this after their special settings, if they need any before the page exists. The
    // page is made first, so it is there when serving begins.
    void ServeLive()
    {
        live = std::make_unique<PageLive>();
        Serve();
    }

    // An upper limit for WaitFor, not a pause: a wait ends as soon as its condition holds, and
    // only a failing test takes this long.
    static constexpr std::chrono::seconds Generous{30};
    const std::string programFolder = sandbox.Path() + "program";
    const std::string videoFolder = sandbox.Path() + "videos";
    // Members are initialised in the order of their declaration, so this one must stay below
    // programFolder, from which it is built.
    WorkingFolder workingFolder{programFolder};
    std::unique_ptr<PageLive> live;
};

// One request and the reply expected for it. With hasResult false the reply must have no "result"
// member at all, and the field result is then not looked at.
struct SwitchCase
{
    const char* route;
    const char* body;
    bool hasResult;
    bool result;
    const char* message; // "" for none
};

// The switches that take a JSON boolean (or for the trigger mode an integer) answer
// "Wrong request" for any other type and change nothing; a key not given changes nothing.
TEST_F(PageLiveTest, SwitchesTakeOnlyTheirOwnTypes)
{
    ServeLive();
    // 4294967298 is 2 to the power of 32 plus 2: cut to 32 bits it would pass as the valid mode 2,
    // so it must be refused. An empty array, an empty object and null count as a key not given.
    // Wrong types for processing and communication give a false result without a message.
    const SwitchCase cases[] = {
        {"/TriggerMode", R"({"triggerMode": "2"})", true, false, "Wrong request"},
        {"/TriggerMode", R"({"triggerMode": 1.5})", true, false, "Wrong request"},
        {"/TriggerMode", R"({"triggerMode": 4294967298})", true, false, "Wrong request"},
        {"/TriggerMode", R"({"triggerMode": []})", false, false, ""},
        {"/TriggerMode", R"({"triggerMode": null})", false, false, ""},
        {"/UseStrobe", R"({"useStrobe": 1})", true, false, "Wrong request"},
        {"/UseStrobe", R"({"useStrobe": "true"})", true, false, "Wrong request"},
        {"/UseStrobe", R"({})", false, false, ""},
        {"/IsGrabbing", R"({"isGrabbing": 1})", true, false, "Wrong request"},
        {"/IsGrabbing", R"({"isGrabbing": [true]})", true, false, "Wrong request"},
        {"/IsGrabbing", R"({})", false, false, ""},
        {"/IsGrabbing", "not json", false, false, ""},
        {"/UseProcessing", R"({"useProcessing": 1})", true, false, ""},
        {"/UseProcessing", R"({"useProcessing": {}})", false, false, ""},
        {"/UseIo", R"({"useIo": "yes"})", true, false, ""},
    };
    // The starting state is chosen so that a wrong conversion would show: the text "2" taken as a
    // number would select free run, and a strobe value taken as false would clear the switch.
    camera.triggerMode.SetUnchecked(LX_TRIGGER_SOFTWARE);
    camera.useStrobe.value = true;
    for (const SwitchCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.route) + " " + c.body);
        const Json::Value reply = PostJson(c.route, c.body);
        EXPECT_EQ(reply.isMember("result"), c.hasResult);
        if (c.hasResult)
            EXPECT_EQ(reply["result"].asBool(), c.result);
        // A missing message reads as an empty string, so the cases without one need no branch of
        // their own.
        EXPECT_EQ(reply["message"].asString(), c.message);
        // The whole state is checked after every case and not once at the end, so the trace names
        // the request that changed something.
        EXPECT_EQ(camera.triggerMode.Value(), LX_TRIGGER_SOFTWARE);
        EXPECT_TRUE(camera.useStrobe.value);
        EXPECT_TRUE(settings.processing[0].active);
        EXPECT_FALSE(Camera::Instance().IsGrabbing());
    }
}

TEST_F(PageLiveTest, TheTriggerModeTakesIntegersAndBooleans)
{
    ServeLive();
    const struct
    {
        const char* body;
        // A boolean selects free run or the external trigger, while a number is the mode itself.
        // 2.0 has no fraction and counts as the integer 2, unlike the 1.5 refused in the test
        // above.
        int mode;
    } cases[] = {{R"({"triggerMode": true})", LX_TRIGGER_FREE_RUN},
                 {R"({"triggerMode": false})", LX_TRIGGER_EXTERNAL},
                 {R"({"triggerMode": 0})", LX_TRIGGER_SOFTWARE},
                 {R"({"triggerMode": 2.0})", LX_TRIGGER_FREE_RUN}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.body);
        const Json::Value reply = PostJson("/TriggerMode", c.body);
        EXPECT_TRUE(reply["result"].asBool());
        EXPECT_EQ(reply["triggerMode"].asInt(), c.mode);
        EXPECT_EQ(camera.triggerMode.Value(), c.mode);
    }
    // A request without the key only reads the mode. It still shows free run, left by the last
    // case of the loop.
    const Json::Value plain = PostJson("/TriggerMode", "{}");
    EXPECT_FALSE(plain.isMember("result"));
    EXPECT_EQ(plain["triggerMode"].asInt(), LX_TRIGGER_FREE_RUN);
}

TEST_F(PageLiveTest, AnIndexSwitchesAStepAndNoIndexOnlyTheMasterSwitch)
{
    ServeLive();
    ASSERT_TRUE(settings.processing[0].active);
    // There are three steps, so 7 is out of range, and the request acts on step 0. The same holds
    // for -1 further down.
    Json::Value reply = PostJson("/UseProcessing", R"({"useProcessing": false, "index": 7})");
    EXPECT_TRUE(reply["result"].asBool());
    EXPECT_FALSE(settings.processing[0].active);
    // The reply carries the flags of all steps, not only of the one switched, so a client can
    // redraw the whole list from it.
    ASSERT_EQ(reply["useProcessing"].size(), 3u);
    EXPECT_FALSE(reply["useProcessing"][0].asBool());
    EXPECT_TRUE(settings.useProcessing.value);

    reply = PostJson("/UseProcessing", R"({"useProcessing": true, "index": 7})");
    EXPECT_TRUE(reply["result"].asBool());
    EXPECT_TRUE(reply["useProcessing"][0].asBool());
    reply = PostJson("/UseProcessing", R"({"useProcessing": false, "index": -1})");
    EXPECT_TRUE(reply["result"].asBool());
    EXPECT_FALSE(settings.processing[0].active);
    reply = PostJson("/UseProcessing", R"({"useProcessing": true, "index": -1})");
    EXPECT_TRUE(reply["result"].asBool());
    EXPECT_TRUE(reply["useProcessing"][0].asBool());

    // Without an index only the master switch changes. The reply's array still shows the steps'
    // own flags, so it does not tell that processing as a whole is off.
    reply = PostJson("/UseProcessing", R"({"useProcessing": false})");
    EXPECT_TRUE(reply["result"].asBool());
    EXPECT_FALSE(settings.useProcessing.value);
    EXPECT_TRUE(reply["useProcessing"][0].asBool()) << "the step flags stay as they were";
    EXPECT_TRUE(settings.processing[0].active);

    // A step without a procedure cannot be switched on.
    reply = PostJson("/UseProcessing", R"({"useProcessing": true, "index": 2})");
    EXPECT_FALSE(reply["result"].asBool());
    EXPECT_FALSE(reply["useProcessing"][2].asBool());
}

TEST_F(PageLiveTest, GrabbingIsRefusedWhileTheWebInterfaceIsOpen)
{
    ServeLive();
    Camera::Instance().Start();
    ASSERT_TRUE(Camera::Instance().IsGrabbing());
    settings.webInterfaceOpen.value = true;
    Json::Value reply = PostJson("/IsGrabbing", R"({"isGrabbing": false})");
    EXPECT_EQ(reply["message"].asString(), "Web interface open");
    // The refusal has a message but no result, and it reports the actual state, so the browser can
    // set its switch back.
    EXPECT_FALSE(reply.isMember("result"));
    EXPECT_TRUE(reply["isGrabbing"].asBool());
    EXPECT_TRUE(Camera::Instance().IsGrabbing());

    // The same request is sent again with only the setting changed, which shows that the open
    // interface alone caused the refusal.
    settings.webInterfaceOpen.value = false;
    reply = PostJson("/IsGrabbing", R"({"isGrabbing": false})");
    EXPECT_TRUE(reply["result"].asBool());
    EXPECT_FALSE(reply["isGrabbing"].asBool());
    reply = PostJson("/IsGrabbing", R"({"isGrabbing": true})");
    EXPECT_TRUE(reply["isGrabbing"].asBool());
}

// Two clients switching grabbing at once: every pair ends in one state that the camera's
// threads agree with, the last request decides, and images keep coming while grabbing.
TEST_F(PageLiveTest, StopAndStartFromTwoClientsAtOnceEndAsTheLastRequestSaid)
{
    // In free run, images come without a trigger, which the wait at the end of the test relies on.
    camera.triggerMode.SetUnchecked(LX_TRIGGER_FREE_RUN);
    ServeLive();
    Camera& controller = Camera::Instance();
    for (int round = 0; round < 100; ++round)
    {
        SCOPED_TRACE(round);
        // Both threads spin on this flag, so their requests leave at nearly the same moment and
        // not in the order in which the threads were created.
        std::atomic<bool> go{false};
        HttpReply stopped;
        HttpReply startedReply;
        std::thread stopper(
            [&]
            {
                while (!go)
                    std::this_thread::yield();
                stopped = Post("/LiveStop", "");
            });
        std::thread starter(
            [&]
            {
                while (!go)
                    std::this_thread::yield();
                startedReply = Post("/LiveStart", "");
            });
        go = true;
        stopper.join();
        starter.join();
        ASSERT_EQ(stopped.status, 200);
        ASSERT_EQ(startedReply.status, 200);
        // Either request may win the race, so neither outcome is demanded here. The grabbing flag
        // and the running state must only agree with each other.
        EXPECT_EQ(controller.IsGrabbing(), controller.IsStarted());
        // Even rounds end started and odd rounds stopped, so the race begins in turn from a
        // running and from a stopped camera.
        const bool last = round % 2 == 0;
        ASSERT_EQ(Post(last ? "/LiveStart" : "/LiveStop", "").status, 200);
        ASSERT_EQ(controller.IsGrabbing(), last);
    }
    // Round 99 is odd and left the camera stopped, so it is started once more. A number above
    // before + 2 means at least three new images.
    ASSERT_EQ(Post("/LiveStart", "").status, 200);
    const uint32_t before = controller.GetImageNumber();
    EXPECT_TRUE(WaitFor([&] { return controller.GetImageNumber() > before + 2; }, Generous));
}

TEST_F(PageLiveTest, TheFirstStateShowsTheLiveImage)
{
    ServeLive();
    camera.showImage.value = false;
    Json::Value state = PostJson("/GetLiveState", "");
    EXPECT_TRUE(state["showImage"]["value"].asBool());
    EXPECT_FALSE(state["writeVideo"]["enabled"].asBool());
    EXPECT_TRUE(state["useProcessing"]["enabled"].asBool());
    // A request without a value switches the image off, as the next state shows. The reply is an
    // empty object either way.
    EXPECT_EQ(PostJson("/LiveShowImage", "{}"), Json::Value(Json::objectValue));
    state = PostJson("/GetLiveState", "");
    EXPECT_FALSE(state["showImage"]["value"].asBool()) << "only the first state switches it on";
    // Without a strobe device the switch is not offered, whatever is stored.
    camera.useStrobe.value = true;
    camera.strobeMode.SetUnchecked(0);
    for (const char* route : {"/GetLiveState", "/GetKvrState"})
    {
        SCOPED_TRACE(route);
        const Json::Value strobe = PostJson(route, "")["useStrobe"];
        EXPECT_FALSE(strobe["enabled"].asBool());
        EXPECT_FALSE(strobe["value"].asBool());
    }
}

TEST_F(PageLiveTest, CommunicationStaysOffWhileItIsNotUsable)
{
    ServeLive();
    settings.io.enabled.value = false;
    const Json::Value reply = PostJson("/UseIo", R"({"useIo": true})");
    // The result tells only that the request was accepted. Whether communication is on must be
    // read from "useIo", which stays false here.
    EXPECT_TRUE(reply["result"].asBool());
    EXPECT_FALSE(reply["useIo"].asBool());
    EXPECT_FALSE(settings.io.useCommunication.value);
}

TEST_F(PageLiveTest, TheLiveValuesFollowWhatTheVirtualCameraCanDo)
{
    ServeLive();
    camera.triggerMode.SetUnchecked(LX_TRIGGER_EXTERNAL);
    settings.kvr.enabled.value = false;
    const Json::Value values = PostJson("/GetLiveValues", "");
    // Asking for the values has itself moved the camera from the external trigger to free run, so
    // this request is not a mere read.
    EXPECT_EQ(camera.triggerMode.Value(), LX_TRIGGER_FREE_RUN);
    EXPECT_TRUE(values["sensor"]["isVirtual"].asBool());
    EXPECT_TRUE(values["sensor"]["hasSoftwareTrigger"].asBool());
    EXPECT_FALSE(values["sensor"].isMember("maxWidth"));
    ASSERT_EQ(values["procedures"].size(), 3u);
    EXPECT_EQ(values["procedures"][0]["text"].asString(), "TestStep");
    // A step without a procedure still has its entry and an icon, so positions in the list match
    // the step indexes.
    EXPECT_EQ(values["procedures"][2]["icon"].asString(), "/fromres/Extension.svg");
    EXPECT_EQ(values["procedures"][1]["value"].asInt(), 1);
}

// The recorder on the virtual camera: an event by hand saves a video that the video list
// then shows; its start is reported once, to whichever poll comes first; the counter resets.
TEST_F(PageLiveTest, AnEventWritesAVideoThatTheListShowsAndItsStartIsReportedOnce)
{
    std::filesystem::create_symlink(QUORIX_BINARY_DIR "/libKVREncoder.so", programFolder + "/libKVREncoder.so");
    MakeImages("board", 4, 640, 480, true);
    UseVirtualCamera("board");
    // The call is made for its effect alone, so the camera is there before the trigger mode is set
    // and the recorder is initialised.
    Camera::Instance();
    camera.triggerMode.SetUnchecked(LX_TRIGGER_FREE_RUN);
    settings.kvr.enabled.value = true;
    // One unit of history and none of future: the video is made from images taken before the
    // event, so the test need not wait for later ones.
    settings.kvr.videoHistoryTime.SetUnchecked(1);
    settings.kvr.videoFutureTime.SetUnchecked(0);
    ASSERT_TRUE(Dashcam::Instance().Init()) << AllLogText();
    ServeLive();
    ASSERT_EQ(Post("/LiveStart", "").status, 200);
    // Some frames must have reached the recorder before the event, since the video consists of
    // history alone.
    ASSERT_TRUE(WaitFor([] { return KVR::Simulation::GetFramesPushed() >= 5; }, Generous));

    // The reply comes before the video is written, so the counter is still 0; it reaches 1 only in
    // the polling below.
    EXPECT_EQ(PostJson("/KvrDoEvent", "")["counter"].asInt(), 0);
    int starts = 0;
    bool written = false;
    // Each pass asks both status routes and adds up the starts they report. A start reported by
    // both routes, or again in a later pass, would make the sum 2. The written flag is remembered
    // across polls, because a later answer need not repeat it.
    ASSERT_TRUE(WaitFor(
        [&]
        {
            for (const char* route : {"/GetLiveStatus", "/GetKvrStatus"})
            {
                const Json::Value video = PostJson(route, "")["video"];
                starts += video["started"].asBool() ? 1 : 0;
                written = written || video["written"].asBool();
            }
            return written && settings.kvr.videoCount.Value() == 1;
        },
        Generous))
        << AllLogText();
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(PostJson("/KvrGetVideoCount", "")["counter"].asInt(), 1);
    const HttpReply list = Get("/Json/videos");
    EXPECT_NE(list.body.find(".mp4"), std::string::npos) << list.body;

    EXPECT_EQ(PostJson("/KvrResetVideoCount", "")["counter"].asInt(), 0);
    EXPECT_EQ(PostJson("/KvrGetVideoCount", "")["counter"].asInt(), 0);
    const Json::Value status = PostJson("/GetKvrStatus", "");
    ASSERT_EQ(status["procedureName"].size(), 3u);
    EXPECT_EQ(status["procedureName"][1]["name"].asString(), settings.processing[1].procedureName.value);
}
} // namespace
