// The general settings tree: what GetGeneralSettings reports, SetGeneralSettings applying
// only what was sent (with the administrator right for logins, names kept inside their
// folders, per-key refusals), and the procedure, source and folder routes.
#include "DataApiFixture.h"

#include "acquisition/Camera.h"
#include "industrial/gigevision/Discovery.h"
#include "plugins/Processing.h"
#include "settings/Settings.h"
#include "support/NetworkNamespace.h"
#include "web/pages/PageSetupGeneral.h"
#include "web/server/AdminRight.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;

// Serves the settings page over HTTP from a sandbox and asks its routes as a browser would. Each
// test first puts its starting values into `settings`, calls Open(), then sends requests with
// Ask() and checks both the reply and the settings object. The virtual camera has to be set up
// before Open() by the tests that need it.
class PageSetupGeneralTreeTest : public DataApiFixture
{
  protected:
    void SetUp() override
    {
        // Only step 0 and the communication procedures get sandbox folders here. Both paths are
        // stored without a closing slash, so the tests add "/" before a file name.
        stepFolder = sandbox.Path() + "procedures";
        std::filesystem::create_directories(stepFolder);
        settings.processing[0].procedurePath.value = stepFolder;
        settings.io.procedurePath.value = sandbox.Path() + "communication";
        std::filesystem::create_directories(settings.io.procedurePath.value);
    }

    // Not part of SetUp(), so that a test can change settings before the page exists, and so that
    // the discovery fixture can run it on its namespace thread.
    void Open()
    {
        Camera::Instance();
        general = std::make_unique<PageSetupGeneral>();
        Serve();
    }

    // A route's JSON reply, with the administrator cookie when asked.
    Json::Value Ask(const std::string& route, const std::string& body, bool admin = false)
    {
        // The request is written out by hand. Content-Length counts the bytes of the body, so an
        // empty body sends 0 and the server does not wait for more.
        std::string head =
            "POST " + route + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        if (admin)
        {
            // The token is issued at the first request that needs the right and then reused, so
            // all administrator requests of one test carry the same cookie.
            if (token.empty())
                token = AdminRight::Instance().Issue();
            head += "Cookie: " + std::string(AdminRight::CookieName) + "=" + token + "\r\n";
        }
        // Applying stops and restarts the camera: a loaded machine may take a while.
        RawClient client(serving->port);
        client.Send(head + "\r\n" + body);
        const std::string raw = client.ReadReply(60s);
        HttpReply reply;
        // A status line such as "HTTP/1.1 200" has its code at offset 9 and is 12 characters long
        // up to there. A shorter reply, or one without the blank line after the headers, is left
        // unparsed and keeps the defaults of HttpReply.
        const size_t end = raw.find("\r\n\r\n");
        if (raw.size() >= 12 && end != std::string::npos)
        {
            reply.status = std::stoi(raw.substr(9, 3));
            reply.body = raw.substr(end + 4);
        }
        // A refusal is expected to arrive as JSON with status 200 too, so tests of refused
        // requests can use this helper as well. The checks are the non-fatal kind because
        // googletest allows its ASSERT macros only in functions returning void.
        EXPECT_EQ(reply.status, 200) << route;
        Json::Value value;
        std::string errors;
        if (!JsonText::Parse(reply.body.data(), reply.body.data() + reply.body.size(), value, errors))
            ADD_FAILURE() << route << " answered no JSON: " << reply.body;
        return value;
    }
    std::string AskText(const std::string& route, const std::string& body, bool admin = false)
    {
        return Ask(route, body, admin).toStyledString();
    }

    // Together with Apply() this makes the round trip of the dialog: fetch the whole tree, change
    // some members, send all of it back.
    Json::Value Tree() { return Ask("/GetGeneralSettings", "{}"); }
    Json::Value Apply(const Json::Value& tree, bool admin = false)
    {
        return Ask("/SetGeneralSettings", Json::FastWriter().write(tree), admin);
    }

    size_t RecordCount() const { return settings.changeHistory.GetRecords().size(); }
    // Looks for one key among the refusals, each an object with a "key" member. A reply without
    // the refusal list gives a null value here, the loop runs zero times and the answer is false.
    static bool Refused(const Json::Value& reply, const std::string& key)
    {
        for (const Json::Value& entry : reply[PageSetupGeneral::RefusedMember])
            if (entry["key"].asString() == key)
                return true;
        return false;
    }

    std::unique_ptr<PageSetupGeneral> general;
    // Empty until the first administrator request. Googletest builds a new fixture object for each
    // test, so no token is carried from one test to the next.
    std::string token;
    std::string stepFolder;
};

// --- the tree -----------------------------------------------------------------------------

TEST_F(PageSetupGeneralTreeTest, LoadAddsTheFileNameAndNoPasswordIsEverShown)
{
    // All three passwords are given real values first. With none stored, the empty password
    // members checked below would prove nothing.
    ASSERT_TRUE(settings.SetPassword(Settings::PasswordKind::Web, "web-secret-7"));
    settings.opcUa.password.value = "opc-secret";
    settings.halconPassword.value = "halcon-secret";
    Open();
    // Both forms of the request must hide the passwords; they differ in "filename", which is there
    // only when "load" is true.
    for (const bool load : {false, true})
    {
        SCOPED_TRACE(load);
        const Json::Value tree = Ask("/GetGeneralSettings", load ? R"({"load": true})" : "{}");
        for (const char* group : {"data", "camera", "kvr", "io", "opcUa", "processing", "jupyter"})
            EXPECT_TRUE(tree[group].isObject()) << group;
        EXPECT_EQ(tree.isMember("filename"), load);
        if (load)
            EXPECT_EQ(tree["filename"].asString(), settings.GetMainFilePath());
        EXPECT_EQ(tree["data"]["auth"]["password"], "");
        EXPECT_EQ(tree["opcUa"]["password"], "");
        EXPECT_EQ(tree["processing"]["halcon"]["password"], "");
        // The member checks above cover the known places; searching the written text also finds a
        // secret that turns up under some other member.
        const std::string text = Json::FastWriter().write(tree);
        for (const char* secret : {"opc-secret", "halcon-secret"})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        EXPECT_EQ(tree["processing"]["procedure"].size(), 3u);
    }
}

TEST_F(PageSetupGeneralTreeTest, TheVirtualCameraHasNoFrameRateAndNoStrobe)
{
    UseSmallVirtualCamera();
    Open();
    // The camera and the tree number the sensor differently: the virtual one is 26 for Camera but
    // 1 in the tree's "sensor.type". The assertion makes sure the virtual camera is really in use
    // before its missing features are checked.
    ASSERT_EQ(Camera::Instance().GetSensorType(), 26);
    const Json::Value camera = Tree()["camera"];
    // A feature the sensor lacks is reported with value -1 and "enabled" false, not left out.
    // "strobeOutput" is the exception, as it stays at 0.
    EXPECT_EQ(camera["frameRate"]["value"].asInt(), -1);
    EXPECT_FALSE(camera["frameRate"]["enabled"].asBool());
    EXPECT_EQ(camera["strobeMode"]["value"].asInt(), -1);
    EXPECT_FALSE(camera["strobeMode"]["enabled"].asBool());
    EXPECT_EQ(camera["strobeOutput"]["value"].asInt(), 0);
    EXPECT_FALSE(camera["hdr"]["available"].asBool());
    EXPECT_EQ(camera["sensor"]["type"].asInt(), 1);
    EXPECT_EQ(camera["sensor"]["dir"].asString(), "small");
}

TEST_F(PageSetupGeneralTreeTest, TheSmallRoutesAnswerAnEmptyObjectAndTheTimeItsParts)
{
    Open();
    // The order matters: saving creates the main file, the refused reset must leave it there, and
    // the reset with the right must remove it. Without the save the last check would pass even if
    // the reset did nothing.
    EXPECT_EQ(Ask("/SaveSettings", ""), Json::Value(Json::objectValue));
    EXPECT_TRUE(std::filesystem::exists(settings.GetMainFilePath()));
    EXPECT_EQ(Ask("/CancelGeneralSettings", ""), Json::Value(Json::objectValue));
    EXPECT_EQ(Ask("/ResetToFactory", "")["message"], AdminRight::RefusedText);
    EXPECT_TRUE(std::filesystem::exists(settings.GetMainFilePath())) << "nothing moved without the right";
    EXPECT_EQ(Ask("/ResetToFactory", "", true), Json::Value(Json::objectValue));
    EXPECT_FALSE(std::filesystem::exists(settings.GetMainFilePath()));

    const Json::Value now = Ask("/GetCurrentTime", "");
    // Months count from 0, so January is 0 and December is 11.
    EXPECT_GE(now["month"].asInt(), 0);
    EXPECT_LE(now["month"].asInt(), 11);
    EXPECT_GE(now["year"].asInt(), 2024);
    EXPECT_LT(now["millisecond"].asInt64(), 1000);
    // Only the length of the text is compared, 19 characters, since the time itself differs at
    // each run.
    EXPECT_EQ(Ask("/GetTime", "")["time"].asString().size(), std::string("2026-01-01 00:00:00").size());
}

// --- applying -----------------------------------------------------------------------------

TEST_F(PageSetupGeneralTreeTest, TheTreeSentBackUnchangedChangesNothingAndGrabbingResumes)
{
    UseSmallVirtualCamera();
    Open();
    Camera::Instance().Start();
    // The camera has to be grabbing before the tree is applied, or the check that it still grabs
    // afterwards would not show that applying restarts it.
    ASSERT_TRUE(WaitFor([] { return Camera::Instance().IsGrabbing(); }));
    const Json::Value tree = Tree();
    const size_t before = RecordCount();
    // Sent with the right, so that no login member is held back: if reading and applying a value
    // did not match, it would be applied and show up as a change record.
    const Json::Value reply = Apply(tree, true);
    EXPECT_TRUE(reply["cameraValid"].asBool()) << reply.toStyledString();
    EXPECT_FALSE(reply.isMember(PageSetupGeneral::RefusedMember)) << reply.toStyledString();
    EXPECT_FALSE(reply.isMember("filename"));
    EXPECT_TRUE(reply["ip"].isObject());
    EXPECT_TRUE(Camera::Instance().IsGrabbing());
    // Names each record that was made, so a failure tells which member did not survive the round
    // trip. The count below alone would only say that there was one.
    for (const ChangeRecord& record : settings.changeHistory.GetRecords())
        ADD_FAILURE_AT(__FILE__, __LINE__)
            << "unexpected record " << record.name << " " << record.oldValue << " -> " << record.newValue;
    EXPECT_EQ(RecordCount(), before);
    EXPECT_FALSE(std::filesystem::exists(settings.GetMainFilePath())) << "no file written without save";

    Json::Value saving = tree;
    // The same tree with "save" added writes the main file, and only then does the reply carry
    // "filename".
    saving["save"] = true;
    EXPECT_EQ(Apply(saving, true)["filename"].asString(), settings.GetMainFilePath());
    EXPECT_TRUE(std::filesystem::exists(settings.GetMainFilePath()));
}

TEST_F(PageSetupGeneralTreeTest, OnlyMembersSentAreApplied)
{
    Open();
    // Assigned directly after Open(), these values do not make the running server ask for a login:
    // the requests below carry none and still expect status 200.
    settings.authentication.value = true;
    settings.username.value = "operator";
    settings.systemName.value = "Line 4";
    const size_t before = RecordCount();
    const Json::Value reply = Ask("/SetGeneralSettings", R"({"save": false})", true);
    EXPECT_TRUE(reply["cameraValid"].asBool());
    EXPECT_EQ(RecordCount(), before);
    EXPECT_TRUE(settings.authentication.value);
    EXPECT_EQ(settings.username.value, "operator");
    EXPECT_EQ(settings.systemName.value, "Line 4");

    // Sent without the administrator right: the system name does not need it. A "data" group
    // without "auth" must leave the login untouched, not reset it.
    Ask("/SetGeneralSettings", R"({"data": {"systemName": "Line 5"}})");
    EXPECT_EQ(settings.systemName.value, "Line 5");
    EXPECT_TRUE(settings.authentication.value) << "no \"auth\" sent";
}

TEST_F(PageSetupGeneralTreeTest, TheLoginChangesOnlyWithTheRightAndAnEmptyPasswordKeepsTheStoredOne)
{
    ASSERT_TRUE(settings.SetPassword(Settings::PasswordKind::Web, "old-password-1"));
    Open();
    // Authentication stays off until the end: the test's requests carry no login.
    const std::string keep = R"({"data": {"auth": {"isEnabled": false, "username": "line", "password": ""}}})";
    // The stored value is set to true so that the "isEnabled": false in the request is a real
    // change. The right is missing, so the whole "auth" group must be refused, its user name
    // included.
    settings.authentication.value = true;
    const Json::Value refused = Ask("/SetGeneralSettings", keep);
    EXPECT_TRUE(Refused(refused, "data.auth")) << refused.toStyledString();
    EXPECT_TRUE(settings.authentication.value);
    EXPECT_EQ(settings.username.value, "username");
    // Puts the value back and has the server read it again, so that the following requests are
    // still answered without a login.
    settings.authentication.value = false;
    WebServer::Instance().SetupAuthentication();

    // The same body, now with the right: the user name changes, while the empty password means
    // "keep the stored one", so the old password must still match.
    Ask("/SetGeneralSettings", R"({"data": {"auth": {"isEnabled": false, "username": "line", "password": ""}}})", true);
    EXPECT_EQ(settings.username.value, "line");
    EXPECT_TRUE(settings.CheckPassword(Settings::PasswordKind::Web, "old-password-1"));

    // With "password" as the only member, the user name and the switch stay as they are.
    Ask("/SetGeneralSettings", R"({"data": {"auth": {"password": "new-password-2"}}})", true);
    EXPECT_TRUE(settings.CheckPassword(Settings::PasswordKind::Web, "new-password-2"));
    EXPECT_FALSE(settings.CheckPassword(Settings::PasswordKind::Web, "old-password-1"));
    // Switching authentication on comes last because the requests of this test carry no login. The
    // checks after it read the settings directly and need no further request.
    Ask("/SetGeneralSettings", R"({"data": {"auth": {"isEnabled": true}}})", true);
    EXPECT_TRUE(settings.authentication.value);
    const std::vector<ChangeRecord> records = Records("password");
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().oldValue, "***");
    EXPECT_EQ(records.back().newValue, "***");
    // Both passwords contain "password-", so one search covers the old and the new one. The
    // record's name is left out of the search, which looks at the stored values alone.
    for (const ChangeRecord& record : settings.changeHistory.GetRecords())
        EXPECT_EQ((record.oldValue + record.newValue).find("password-"), std::string::npos) << record.name;
}

TEST_F(PageSetupGeneralTreeTest, WithoutTheRightOnlyARealLoginChangeIsRefused)
{
    settings.authentication.value = false;
    settings.username.value = "line";
    settings.opcUa.useAuthentication.value = true;
    settings.opcUa.username.value = "opc-user";
    settings.opcUa.password.value = "opc-secret";
    Open();
    // Each case edits a freshly fetched tree in one place. The unedited tree must pass without the
    // right: its passwords are empty, which counts as no change. A user name of the wrong kind is
    // expected under "data.auth", the same key as a real change.
    const struct
    {
        const char* what;
        std::function<void(Json::Value&)> edit;
        const char* refusedKey; // nullptr: nothing refused
    } cases[] = {
        {"the tree as it came", [](Json::Value&) {}, nullptr},
        {"web user name", [](Json::Value& tree) { tree["data"]["auth"]["username"] = "intruder"; }, "data.auth"},
        {"web login switched on", [](Json::Value& tree) { tree["data"]["auth"]["isEnabled"] = true; }, "data.auth"},
        {"web password", [](Json::Value& tree) { tree["data"]["auth"]["password"] = "new-pass-9"; }, "data.auth"},
        {"web user name of the wrong kind", [](Json::Value& tree) { tree["data"]["auth"]["username"] = 5; },
         "data.auth"},
        {"OPC UA user name", [](Json::Value& tree) { tree["opcUa"]["username"] = "intruder"; }, "opcUa.login"},
        {"OPC UA login switched off", [](Json::Value& tree) { tree["opcUa"]["useAuthentication"] = false; },
         "opcUa.login"},
        {"OPC UA password", [](Json::Value& tree) { tree["opcUa"]["password"] = "other"; }, "opcUa.login"},
    };
    for (const auto& c : cases)
    {
        Json::Value tree = Tree();
        c.edit(tree);
        const Json::Value reply = Apply(tree);
        // Both keys are checked in every case, so a change to the web login must not be reported
        // as one to the OPC UA login, nor the other way round.
        for (const char* key : {"data.auth", "opcUa.login"})
            EXPECT_EQ(Refused(reply, key), c.refusedKey != nullptr && key == std::string(c.refusedKey))
                << c.what << ": " << key << "\n"
                << reply.toStyledString();
        // Nothing of the login may have moved, whatever the case. This also gives the next case
        // the same starting point.
        EXPECT_FALSE(settings.authentication.value) << c.what;
        EXPECT_EQ(settings.username.value, "line") << c.what;
        EXPECT_TRUE(settings.opcUa.useAuthentication.value) << c.what;
        EXPECT_EQ(settings.opcUa.username.value, "opc-user") << c.what;
        EXPECT_EQ(settings.opcUa.password.value, "opc-secret") << c.what;
    }
}

TEST_F(PageSetupGeneralTreeTest, ValuesAreAdjustedAsTheDialogExpects)
{
    Open();
    // The cases run in order on the same settings, so each starts from what the earlier ones left.
    // Among the adjustments: with "kvr" off, page 4 becomes the main page; a rectification name
    // without an ending gets ".calib", so "plate" is stored as "plate.calib"; a web port of 8 ends
    // up as 80; and sensor type 2 leaves the GigE Vision server off although the request asks for
    // it.
    const struct
    {
        const char* body;
        std::function<void()> check;
    } cases[] = {
        {R"({"kvr": {"videoTimeRatio": {"start": -10, "stop": 3}}})",
         [&]
         {
             // The dialog gives the start of the video relative to the event, so -10 is stored as
             // a history of 10. The stop value 3 is taken as it is.
             EXPECT_EQ(settings.kvr.videoHistoryTime.Value(), 10);
             EXPECT_EQ(settings.kvr.videoFutureTime.Value(), 3);
         }},
        {R"({"camera": {"hdr": {"vrsta": {"value": 2000}, "vrstb": {"value": 2000}}}})",
         [&]
         {
             // Two equal values are moved apart by raising the first: 2000 and 2000 become 2001
             // and 2000.
             EXPECT_EQ(settings.camera.hdrVrsta.Value(), 2001);
             EXPECT_EQ(settings.camera.hdrVrstb.Value(), 2000);
         }},
        {R"({"camera": {"hdr": {"vrsta": {"value": 2500}, "vrstb": {"value": 2000}}}})",
         [&]
         {
             // The first value is already the larger one here, so 2500 and 2000 are both kept.
             EXPECT_EQ(settings.camera.hdrVrsta.Value(), 2500);
             EXPECT_EQ(settings.camera.hdrVrstb.Value(), 2000);
         }},
        {R"({"kvr": {"enabled": false}, "data": {"defaultPage": 4}})",
         [&] { EXPECT_EQ(settings.defaultPage.Value(), Settings::PageMain); }},
        {R"({"data": {"defaultPage": 2}})", [&] { EXPECT_EQ(settings.defaultPage.Value(), Settings::PageProduction); }},
        {R"({"camera": {"grabMode": 1}})", [&] { EXPECT_FALSE(settings.camera.processAll.value); }},
        {R"({"camera": {"grabMode": 0}})", [&] { EXPECT_TRUE(settings.camera.processAll.value); }},
        {R"({"camera": {"sensor": {"type": 2, "gige": {"server": true}}}})",
         [&] { EXPECT_FALSE(settings.camera.gigEVisionServer.value); }},
        {R"({"camera": {"rectification": {"file": "plate"}}})",
         [&] { EXPECT_EQ(settings.camera.rectificationFile.value, "plate.calib"); }},
        {R"({"data": {"webServicePort": 8}})", [&] { EXPECT_EQ(settings.webServicePort.Value(), 80); }},
        {R"({"processing": {"overlay": {"red": 12, "height": {"value": 30}}}})",
         [&]
         {
             // The two members have different shapes: "red" is a plain number, while "height" is
             // an object holding its number under "value".
             EXPECT_EQ(settings.overlayRed.Value(), 12);
             EXPECT_EQ(settings.overlayTextHeight.Value(), 30);
         }},
    };
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.body);
        Ask("/SetGeneralSettings", item.body, true);
        item.check();
    }
}

TEST_F(PageSetupGeneralTreeTest, AMemberThatCannotBeConvertedIsRefusedAndTheOthersApply)
{
    Open();
    // Three members cannot be converted: 1e20 is beyond even a 64-bit integer, an array is no
    // name, and "many" is no number. Valid members stand beside them in the same groups, so
    // refusing a whole group or the whole request would fail the test.
    const Json::Value reply = Ask("/SetGeneralSettings",
                                  R"({"data": {"webServicePort": 1e20, "systemName": ["a"], "watermark": false,
                                              "saveAtExit": true},
                                      "kvr": {"gop": {"value": "many"}, "bitrate": {"value": 1000}}})",
                                  true);
    for (const char* key : {"data.webServicePort", "data.systemName", "kvr.gop.value"})
        EXPECT_TRUE(Refused(reply, key)) << key << reply.toStyledString();
    // A refused member keeps the value it had before the request. The port, the system name and
    // the gop size are never set by this test, so they show their starting values.
    EXPECT_EQ(settings.webServicePort.Value(), 80);
    EXPECT_EQ(settings.systemName.value, "Vision Device");
    EXPECT_FALSE(settings.watermark.value);
    EXPECT_TRUE(settings.saveAtExit.value);
    EXPECT_EQ(settings.kvr.bitrate.Value(), 1000);
    EXPECT_EQ(settings.kvr.gopSize.Value(), 10);
}

TEST_F(PageSetupGeneralTreeTest, NamesAndFoldersMustStayInsideTheirFolders)
{
    Open();
    // Known starting values, so that the end of the test can tell "left alone" from "cleared" or
    // "changed".
    settings.camera.rectificationFile.value = "good.calib";
    settings.io.procedureName.value = "communication";
    settings.halconPath.value = "";
    // Read before the request, because step 1 has no sandbox folder of its own and its path is not
    // known here.
    const std::string stepPath = settings.processing[1].procedurePath.value;
    const Json::Value reply = Ask("/SetGeneralSettings", R"({
        "camera": {"rectification": {"file": "../../etc/passwd"}, "sensor": {"dir": "../outside"}},
        "io": {"procedureName": "../x", "rtcc": {"file": "/etc/shadow"}},
        "processing": {"halcon": {"path": "../.."},
                       "procedure": [{}, {"name": "a/b", "path": "/etc", "mode": 1}]}})",
                                  true);
    // Steps are named by their index in the refusal key. The empty object at index 0 of the
    // request changes nothing and only moves the bad entry to index 1, hence
    // "processing.procedure.1.name".
    for (const char* key : {"camera.rectification.file", "camera.sensor.dir", "io.procedureName", "io.rtcc.file",
                            "processing.halcon.path", "processing.procedure.1.name", "processing.procedure.1.path"})
        EXPECT_TRUE(Refused(reply, key)) << key << reply.toStyledString();
    EXPECT_EQ(settings.camera.rectificationFile.value, "good.calib");
    EXPECT_EQ(settings.camera.virtualSensorPath.value, "");
    EXPECT_EQ(settings.io.procedureName.value, "communication");
    EXPECT_EQ(settings.io.rtccFile.value, "");
    EXPECT_EQ(settings.halconPath.value, "");
    EXPECT_EQ(settings.processing[1].procedurePath.value, stepPath);
}

TEST_F(PageSetupGeneralTreeTest, TheServiceAndTheAddressNeedTheRight)
{
    Open();
    const Json::Value reply =
        Ask("/SetGeneralSettings", R"({"data": {"service": {"available": true, "enabled": true}}})");
    // The refusal names the single field, not the "service" group. The reply has its "ip" part
    // here too, and as the request holds no address, "changed" must be false.
    EXPECT_TRUE(Refused(reply, "data.service.enabled")) << reply.toStyledString();
    EXPECT_FALSE(reply["ip"]["changed"].asBool());
}

TEST_F(PageSetupGeneralTreeTest, SwitchingAStepsProcedureReloadsItAndTheNextImagesRunIt)
{
    // One built step is copied under two names. The file "libSizeA.so" is the procedure "SizeA",
    // so the prefix and the ending have to match for the step to be found.
    for (const char* name : {"SizeA", "SizeB"})
        std::filesystem::copy_file(QUORIX_SIZE_STEP, stepFolder + "/lib" + name + ".so");
    SettingsProcessing& step = settings.processing[0];
    step.mode.SetUnchecked(SettingsBase::Cpp);
    step.procedureName.value = "SizeA";
    step.active = true;
    Processing& processing = Processing::Instance();
    // The step is loaded and initialised before the camera starts, so the switches below replace a
    // procedure that is already at work.
    ASSERT_TRUE(processing.SetProcedure(0, "SizeA", true));
    ASSERT_TRUE(processing.InitStep(0));
    UseSmallVirtualCamera();
    Open();
    Camera::Instance().Start();
    ASSERT_TRUE(WaitProcessed(2));
    Json::Value tree = Tree();
    Json::Value names(Json::arrayValue);
    for (const Json::Value& item : tree["processing"]["procedure"][0]["procedures"])
        names.append(item["text"]);
    // The writer ends its text with a line break, which the expected string therefore has too. The
    // names must come without "lib" and ".so", and in this order.
    EXPECT_EQ(Json::FastWriter().write(names), "[\"SizeA\",\"SizeB\"]\n");
    // The step starts with SizeA, so choosing SizeB first and then SizeA makes two real switches,
    // which is why exactly two change records are expected at the end.
    for (const char* name : {"SizeB", "SizeA"})
    {
        SCOPED_TRACE(name);
        tree["processing"]["procedure"][0]["name"] = name;
        const Json::Value reply = Apply(tree, true);
        EXPECT_TRUE(reply["procedureValid"].asBool()) << reply.toStyledString();
        EXPECT_EQ(step.procedureName.value, name);
        EXPECT_EQ(processing.GetProcedureName(0), name);
        EXPECT_TRUE(processing.IsStepInitialised(0));
        EXPECT_TRUE(Camera::Instance().IsGrabbing());
        // Asks for three images beyond the last one processed after the switch. Waiting for a
        // fixed number could be satisfied by images the previous procedure had handled.
        const uint32_t after = Camera::Instance().GetLastProcessedImage() + 3;
        EXPECT_TRUE(WaitProcessed(after)) << AllLogText();
        EXPECT_TRUE(processing.StepRuns(0));
        // Checked a second time, since the images processed in between could have led to a
        // fallback that changes the chosen name.
        EXPECT_EQ(step.procedureName.value, name) << "still";
    }
    std::string recorded;
    for (const ChangeRecord& record : settings.changeHistory.GetRecords())
        recorded += record.name + "=" + record.newValue + " ";
    EXPECT_EQ(Records("step0.procedureName").size(), 2u) << recorded;
}

// Applying reaches owners that call back into the settings' peers: a peer call made inside
// another must leave the settings lock as it found it.
TEST(SettingsPeerCallNesting, ANestedPeerCallLeavesTheLockFreeAfterwards)
{
    // Declared before the settings and therefore destroyed after them, so the sandbox outlasts the
    // object that uses it.
    SandboxRoot sandbox;
    Settings local;
    {
        Settings::HeldLock lock(local);
        // Covers two kinds of nesting: a peer call directly inside another, and one made after the
        // lock was taken again inside the outer call. If one of them restored the lock wrongly, a
        // hold would be left over once the block ends.
        local.PeerCall(
            [&]
            {
                local.PeerCall([] {});
                Settings::HeldLock inner(local);
                local.PeerCall([] {});
            });
    }
    bool free = false;
    // A hold left over would belong to the test's own thread, so the try has to come from another
    // one. The join() right after it makes `free` readable without a race, and a failed try leaves
    // it false.
    std::thread(
        [&]
        {
            if (local.Mutex().TryLock())
            {
                free = true;
                local.Mutex().Unlock();
            }
        })
        .join();
    EXPECT_TRUE(free) << "the lock stayed held by this thread";
}

// --- procedure, source and folder routes -----------------------------------------------

TEST_F(PageSetupGeneralTreeTest, TheProcedureFolderListLeavesOutCachesAndIsNullWithOnlyThem)
{
    Open();
    // A folder without any subfolders is reported as a list holding one empty string, which
    // differs from the null expected below.
    Json::Value oneEmpty(Json::arrayValue);
    oneEmpty.append("");
    // Deleting a folder that does not exist changes nothing, yet the reply carries the current
    // list, so the request serves here as a way to read it.
    EXPECT_EQ(Ask("/DeleteHalconFolder", R"({"halconPath": "none"})", true)["directories"], oneEmpty);
    // With only a cache folder present the list is null rather than [""]. The tree must report the
    // same as the route.
    std::filesystem::create_directories(stepFolder + "/__pycache__");
    EXPECT_TRUE(Ask("/DeleteHalconFolder", R"({"halconPath": "none"})", true)["directories"].isNull());
    EXPECT_TRUE(Tree()["processing"]["halcon"]["directories"].isNull());
    // UpdatePath creates a missing folder and tells whether it was there before the call: false
    // the first time, true the second.
    EXPECT_FALSE(Ask("/UpdatePath", R"({"halconPath": "hdev"})")["dirExists"].asBool()) << "made now";
    EXPECT_TRUE(Ask("/UpdatePath", R"({"halconPath": "hdev"})")["dirExists"].asBool());
    std::filesystem::create_directories(stepFolder + "/alpha");
    const Json::Value list = Tree()["processing"]["halcon"]["directories"];
    // The cache folder still exists but is not counted, and the two others come sorted by name.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], "alpha");
    EXPECT_EQ(list[1], "hdev");

    EXPECT_EQ(Ask("/DeleteHalconFolder", R"({"halconPath": "hdev"})")["message"], AdminRight::RefusedText);
    EXPECT_TRUE(std::filesystem::exists(stepFolder + "/hdev"));
    // Names that lead out of the procedure folder, or to the folder itself: the parent, the folder
    // by way of its parent, an absolute path and the empty name. If one were followed to the
    // folder, "alpha" would be gone with it.
    for (const char* name : {"..", "../procedures", "/tmp", ""})
    {
        SCOPED_TRACE(name);
        Ask("/DeleteHalconFolder", std::string(R"({"halconPath": ")") + name + "\"}", true);
        EXPECT_TRUE(std::filesystem::exists(stepFolder + "/alpha"));
        // UpdatePath answers false for these names even where the folder exists, as "/tmp"
        // normally does, so the reply does not tell what lies outside.
        EXPECT_FALSE(Ask("/UpdatePath", std::string(R"({"halconPath": ")") + name + "\"}")["dirExists"].asBool());
    }
    Ask("/DeleteHalconFolder", R"({"halconPath": "hdev"})", true);
    EXPECT_FALSE(std::filesystem::exists(stepFolder + "/hdev"));
}

TEST_F(PageSetupGeneralTreeTest, ImageFoldersAreListedCreatedAndDeletedOnlyInsideTheImageFolder)
{
    MakeImages("pngs", 2, 16, 8);
    std::filesystem::create_directories(imageRoot + "/.hidden");
    std::filesystem::create_directories(imageRoot + "/bmps");
    // The first two arguments of cv::Mat are rows and columns, so 6 and 10 make an image 10 wide
    // and 6 high, as expected in the listing below.
    cv::imwrite(imageRoot + "/bmps/a.bmp", cv::Mat(6, 10, CV_8UC3, cv::Scalar(1, 2, 3)));
    cv::imwrite(imageRoot + "/bmps/b.bmp", cv::Mat(6, 10, CV_8UC3, cv::Scalar(1, 2, 3)));
    Open();
    // GetSensorDirs lists the same folders after a GigE Vision discovery, which broadcasts:
    // this test program runs outside a network namespace of its own, so it reads the GET route.
    const HttpReply listed = Get("/json/virtualsensorpath");
    Json::Value folders;
    std::string errors;
    ASSERT_TRUE(JsonText::Parse(listed.body.data(), listed.body.data() + listed.body.size(), folders, errors));
    const Json::Value items = folders["items"];
    // Three folders exist under the image folder, but the hidden one is left out.
    ASSERT_EQ(items.size(), 2u) << items.toStyledString();
    EXPECT_EQ(items[0]["name"], "bmps");
    EXPECT_EQ(items[0]["numFiles"].asInt(), 2);
    EXPECT_EQ(items[0]["width"].asInt(), 10);
    EXPECT_EQ(items[0]["height"].asInt(), 6);
    EXPECT_TRUE(items[0]["isColor"].asBool());
    EXPECT_EQ(items[1]["name"], "pngs");
    EXPECT_EQ(items[1]["id"].asInt(), 1);
    // The folder is listed although none of its images is counted: with no file counted, the width
    // is 0 and the colour flag false.
    EXPECT_EQ(items[1]["numFiles"].asInt(), 0);
    EXPECT_EQ(items[1]["width"].asInt(), 0);
    EXPECT_FALSE(items[1]["isColor"].asBool());
    EXPECT_NE(Get("/virtualsensorpath.xml").body.find("bmps"), std::string::npos);

    // An existing folder is answered with "dirExists" true and no list. The list is sent only when
    // the folder was not there before.
    const Json::Value existing = Ask("/CreateSensorFolder", R"({"folder": "bmps"})");
    EXPECT_TRUE(existing["dirExists"].asBool());
    EXPECT_FALSE(existing.isMember("items"));
    const Json::Value made = Ask("/CreateSensorFolder", R"({"folder": "new"})");
    EXPECT_FALSE(made["dirExists"].asBool());
    EXPECT_EQ(made["items"].size(), 3u);
    // A refused name gets the same kind of reply as a created folder, with "dirExists" false and a
    // list. The refusal shows in the list staying at 3 entries.
    for (const char* name : {"../x", "/x", "..", "a/b", ""})
    {
        SCOPED_TRACE(name);
        const Json::Value refused = Ask("/CreateSensorFolder", std::string(R"({"folder": ")") + name + "\"}");
        EXPECT_FALSE(refused["dirExists"].asBool());
        EXPECT_EQ(refused["items"].size(), 3u);
    }
    EXPECT_FALSE(std::filesystem::exists(sandbox.Path() + "x"));

    EXPECT_EQ(Ask("/DeleteSensorFolder", R"({"folder": "new"})")["message"], AdminRight::RefusedText);
    EXPECT_TRUE(std::filesystem::exists(imageRoot + "/new"));
    // The replies do not matter here; what counts is that the image folder and its content are
    // still there afterwards.
    for (const char* name : {"..", "../images", "/tmp"})
        Ask("/DeleteSensorFolder", std::string(R"({"folder": ")") + name + "\"}", true);
    EXPECT_TRUE(std::filesystem::exists(imageRoot + "/bmps"));
    EXPECT_EQ(Ask("/DeleteSensorFolder", R"({"folder": "new"})", true)["items"].size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(imageRoot + "/new"));
}

TEST_F(PageSetupGeneralTreeTest, ReadSourceReadsOnlyInsideThePluginFolders)
{
    std::ofstream(settings.io.procedurePath.value + "/talk.py") << "print('talk')\n";
    std::ofstream(stepFolder + "/step.py") << "print('step')\n";
    // Placed one level above both plugin folders, so "../secret" leads to a file that does exist.
    // An empty answer then means the path was refused and not merely that nothing was found.
    std::ofstream(sandbox.Path() + "secret.py") << "secret\n";
    Open();
    // Type 1 reads from the communication folder and type 0 from the folder of the step given by
    // "index". An index of -4 is answered from step 0, the same as 0.
    const struct
    {
        const char* body;
        const char* text;
    } cases[] = {
        {R"({"name": "talk", "type": 1})", "print('talk')\n"},
        {R"({"name": "step", "type": 0, "index": 0, "mode": 3})", "print('step')\n"},
        {R"({"name": "step", "type": 0, "index": -4, "mode": 3})", "print('step')\n"},
        {R"({"name": "../secret", "type": 1})", ""},
        {R"({"name": "../secret", "type": 0, "mode": 3})", ""},
        {R"({"name": "/etc/passwd", "type": 2})", ""},
        {R"({"name": "missing", "type": 1})", ""},
    };
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.body);
        const Json::Value reply = Ask("/ReadSource", item.body);
        EXPECT_EQ(reply["text"].asString(), item.text);
        // The expected flag follows from the text: a case with an empty text must also be reported
        // as not valid. Wrapping the pointer in std::string compares the characters, not the
        // addresses.
        EXPECT_EQ(reply["isValid"].asBool(), std::string(item.text) != "");
    }
}

TEST_F(PageSetupGeneralTreeTest, ProcedureListsCarryTheirIcons)
{
    // The content is no real picture; the file only has to exist under the procedure's name for
    // the icon to be found.
    std::ofstream(stepFolder + "/Pictured.png") << "png";
    const Json::Value items =
        PageSetupGeneral::ProcedureItems({"", "Pictured", "Plain"}, "/image/procedures/", &Processing::HasWebIcon);
    ASSERT_EQ(items.size(), 3u);
    // Three rules in turn: the empty name gets the empty icon, a name with a picture gets prefix,
    // name and ".png", and a name without one gets the general icon.
    EXPECT_EQ(items[0]["image"], "/fromres/Empty.svg");
    EXPECT_EQ(items[1]["image"], "/image/procedures/Pictured.png");
    EXPECT_EQ(items[2]["image"], "/fromres/Extension.svg");
    // An empty list still gives one item with no text and no image. Its image is empty as well,
    // unlike that of an empty name within a list.
    const Json::Value none = PageSetupGeneral::ProcedureItems({}, "/image/procedures/", &Processing::HasWebIcon);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0]["text"], "");
    EXPECT_EQ(none[0]["image"], "");
}

TEST_F(PageSetupGeneralTreeTest, UpdateProceduresClampsTheStepAndReloadNeedsAStep)
{
    Open();
    // The tree shows three steps, so 2 is the last index. A request for index 7 must be answered
    // with the list of that step.
    const Json::Value step2 = Tree()["processing"]["procedure"][2]["procedures"];
    EXPECT_EQ(Ask("/UpdateProcedures", R"({"mode": 1, "index": 7})")["procedures"], step2);
    // Without a step in the request the reply still has its "result" member. That is checked
    // separately, because a missing member would also read as false.
    const Json::Value reload = Ask("/ReloadProcedure", "{}");
    EXPECT_TRUE(reload.isMember("result"));
    EXPECT_FALSE(reload["result"].asBool());
    EXPECT_FALSE(Ask("/ReloadCommunication", "")["result"].asBool());
}

// --- the GigE Vision devices GetSensorDirs finds ----------------------------------------

// The page's server in a network namespace of this test's own, whose loopback carries the
// limited broadcast of the discovery: what answers there is all the route can find.
class PageSetupGeneralDiscoveryTest : public PageSetupGeneralTreeTest
{
  protected:
    static constexpr const char* FakeCamera = "/usr/bin/arv-fake-gv-camera-0.8";

    void SetUp() override
    {
        // The folders of the base fixture come first; Open() is left to the end, because the
        // server must start inside the namespace.
        PageSetupGeneralTreeTest::SetUp();
        // Skipping in SetUp() keeps the test body from running, but TearDown() still follows, with
        // `camera` at 0.
        if (!network.IsReady())
            GTEST_SKIP() << "no network namespace: " << network.Error();
        // Loopback has no route for the limited broadcast address by itself. Without this one the
        // discovery could not send its broadcast in the namespace.
        const ProgramResult route =
            network.RunProgram("/usr/sbin/ip", {"route", "add", "255.255.255.255/32", "dev", "lo"});
        ASSERT_TRUE(route.Succeeded()) << route.output;
        // The server's threads, and the sockets the route opens on them, live in the namespace.
        network.Run([&] { Open(); });
    }
    void TearDown() override { EndProcess(camera); }

    // GetSensorDirs asked from inside the namespace.
    Json::Value SensorDirs()
    {
        // The client's socket has to be opened on the namespace thread: on Linux a socket belongs
        // to the network namespace of the thread that creates it, so from the test's thread the
        // server's port would not be reachable.
        Json::Value reply;
        network.Run([&] { reply = Ask("/GetSensorDirs", "{}"); });
        return reply;
    }

    // The Aravis fake camera on the namespace's loopback, once it answers a probe.
    bool StartFakeCamera()
    {
        camera = SpawnInNamespace(network, {FakeCamera, "-i", "127.0.0.1"});
        bool up = false;
        // Started does not mean ready, so the device is probed up to 100 times with pauses of 100
        // ms, about ten seconds of waiting plus the probes themselves. If the process could not be
        // started the loop ends at once and the result is false.
        for (int attempt = 0; camera > 0 && attempt < 100 && !up; ++attempt)
        {
            network.Run([&] { up = GigEVision::ProbeDevice(htonl(INADDR_LOOPBACK)); });
            if (!up)
                std::this_thread::sleep_for(100ms);
        }
        return up;
    }

    NamespaceThread network;
    // The process started by StartFakeCamera(), kept so that TearDown() can end it even when an
    // assertion leaves the test early; 0 as long as none was started.
    pid_t camera = 0;
};

TEST_F(PageSetupGeneralDiscoveryTest, NoDeviceAnsweringGivesAnEmptyList)
{
    std::filesystem::create_directories(imageRoot + "/bmps");
    const Json::Value reply = SensorDirs();
    // No device must still give an array, not null or a missing member. The size check alone would
    // not notice, since a null value has size 0 too.
    ASSERT_TRUE(reply["devices"].isArray()) << reply.toStyledString();
    EXPECT_EQ(reply["devices"].size(), 0u);
    ASSERT_EQ(reply["items"].size(), 1u) << reply.toStyledString();
    EXPECT_EQ(reply["items"][0]["name"], "bmps");
}

TEST_F(PageSetupGeneralDiscoveryTest, ADeviceThatAnswersIsListedWithWhatItReports)
{
    // A missing program is a matter of the machine and skips the test, while a program that is
    // there but never answers fails it below.
    if (!std::filesystem::exists(FakeCamera))
        GTEST_SKIP() << "the Aravis fake camera is not installed";
    ASSERT_TRUE(StartFakeCamera()) << "the fake camera did not start";
    const Json::Value devices = SensorDirs()["devices"];
    ASSERT_EQ(devices.size(), 1u) << devices.toStyledString();
    const Json::Value& device = devices[0];
    EXPECT_EQ(device["id"].asInt(), 0);
    EXPECT_EQ(device["address"], "127.0.0.1");
    EXPECT_EQ(device["manufacturer"], "Aravis");
    EXPECT_EQ(device["model"], "Fake");
    EXPECT_EQ(device["serialNumber"], "GV01");
    // regex_match has to fit the whole text: six pairs of lower-case hex digits joined by colons.
    // The address itself is not fixed, so only its form is checked.
    EXPECT_TRUE(std::regex_match(device["mac"].asString(), std::regex("([0-9a-f]{2}:){5}[0-9a-f]{2}")))
        << device["mac"];
    // Only the maker's own devices can be grabbed from.
    ASSERT_TRUE(device["usable"].isBool());
    // The kind is checked first because asBool() turns a null value into false, so a missing
    // member would pass here unnoticed.
    EXPECT_FALSE(device["usable"].asBool());
}
} // namespace
