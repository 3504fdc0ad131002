#include "ServiceReply.h"
#include "WebServerFixture.h"

#include "acquisition/Pelikor.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "core/ProgramRunner.h"
#include "settings/JsonValue.h"
#include "settings/Settings.h"
#include "web/pages/PageDigIO.h"
#include "web/pages/PageExit.h"
#include "web/pages/PageNeuvoFiles.h"
#include "web/server/AdminRight.h"

#include "platform/pkr/PKRSimulation.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <cstdlib>
#include <fstream>
#include <memory>

using namespace std::chrono_literals;

namespace
{
constexpr const char* Install = "/opt/TalvoTechnologies/Quorix/";

bool NotRoot()
{
    return false;
}
bool Root()
{
    return true;
}
} // namespace

// The exit, digital-I/O and Neuvo pages and the certificate reload on a running server.
class ServicePagesTest : public WebServerFixture
{
  protected:
    void SetUp() override
    {
        Pelikor::Instance().OpenDevices();
        Web().RegisterBuiltInRoutes();
        digIO = std::make_unique<PageDigIO>();
        exitPage = std::make_unique<PageExit>();
        neuvo = std::make_unique<PageNeuvoFiles>();
        Serve();
    }

    void TearDown() override
    {
        WebServerFixture::TearDown();
        neuvo.reset();
        exitPage.reset();
        digIO.reset();
    }

    ServiceReply Post(const std::string& target, const std::string& body, const std::string& cookie = {})
    {
        std::string head =
            "POST " + target + " HTTP/1.1\r\nHost: device\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        if (!cookie.empty())
            head += "Cookie: theme=dark; " + std::string(AdminRight::CookieName) + "=" + cookie + "\r\n";
        return ServiceReply::Parse(Exchange(head + "\r\n" + body));
    }

    ServiceReply Get(const std::string& target)
    {
        return ServiceReply::Parse(Exchange("GET " + target + " HTTP/1.1\r\nHost: device\r\n\r\n"));
    }

    std::unique_ptr<PageDigIO> digIO;
    std::unique_ptr<PageExit> exitPage;
    std::unique_ptr<PageNeuvoFiles> neuvo;
};

TEST_F(ServicePagesTest, ClosingTheWebInterfaceKeepsTheProgramRunning)
{
    Settings::Instance().webInterfaceOpen.value = true;
    ServiceReply reply = Post("/Exit", R"({"mode": 4})");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("Content-Type"), "application/json; charset=utf-8");
    Json::Value json = reply.BodyJson();
    EXPECT_EQ(json["mode"].asInt(), 4);
    EXPECT_EQ(json["icon"].asString(), "desktop_access_disabled");
    EXPECT_FALSE(json["loading"].asBool());
    EXPECT_TRUE(json.isMember("isGige") && json.isMember("isKvr"));
    EXPECT_EQ(CountLog("Web interface closed", LogType::Message), 1);
    EXPECT_FALSE(Settings::Instance().webInterfaceOpen.value);
    EXPECT_FALSE(Web().IsStopRequested());
    EXPECT_EQ(Helpers::GetExitMode(), Helpers::ExitModeWebClosed);
}

struct ExitCase
{
    const char* body;
    bool allowExit;
    bool admin;
    bool (*root)();
    int updateMode;
    bool accepted;
    const char* icon; // when accepted
};

class ExitModes : public ServicePagesTest, public testing::WithParamInterface<ExitCase>
{
};

TEST_P(ExitModes, TheServerDecidesWhichModesARequestMayChoose)
{
    const ExitCase& c = GetParam();
    Settings::Instance().allowExit.value = c.allowExit;
    PageExit::SetRootCheck(c.root);
    Helpers::SetUpdateMode(c.updateMode);
    const std::string token = c.admin ? AdminRight::Instance().Issue() : std::string();
    ServiceReply reply = Post("/Exit", c.body, token);
    ASSERT_EQ(reply.status, 200);
    Json::Value json = reply.BodyJson();
    if (c.accepted)
    {
        EXPECT_EQ(json["icon"].asString(), c.icon) << reply.body;
        EXPECT_TRUE(Web().IsStopRequested());
    }
    else
    {
        EXPECT_FALSE(json["result"].asBool()) << reply.body;
        EXPECT_TRUE(json["message"].isString());
        EXPECT_FALSE(json.isMember("icon"));
        EXPECT_FALSE(Web().IsStopRequested());
        EXPECT_EQ(Helpers::GetExitMode(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ExitModes,
                         testing::Values(ExitCase{"{}", true, true, Root, 0, false, ""},
                                         ExitCase{R"({"mode": 0})", false, false, NotRoot, 0, false, ""},
                                         ExitCase{R"({"mode": 0})", false, true, NotRoot, 0, true, "hotel"},
                                         ExitCase{R"({"mode": 3})", true, false, NotRoot, 0, true, "replay"},
                                         ExitCase{R"({"mode": 3})", false, false, Root, 0, false, ""},
                                         ExitCase{R"({"mode": 1})", true, false, NotRoot, 0, false, ""},
                                         ExitCase{R"({"mode": 1})", true, false, Root, 0, true, "sync"},
                                         ExitCase{R"({"mode": 2})", false, false, Root, 0, false, ""},
                                         ExitCase{R"({"mode": 2})", false, true, Root, 0, true, "power"},
                                         ExitCase{R"({"mode": 5})", true, true, Root, 0, false, ""},
                                         ExitCase{R"({"mode": 5})", false, false, NotRoot,
                                                  Helpers::UpdateModeApplication, true, "change_circle"},
                                         ExitCase{R"({"mode": 9})", true, true, Root, 0, false, ""},
                                         ExitCase{R"({"mode": -1})", true, true, Root, 0, false, ""},
                                         ExitCase{R"({"mode": "1"})", true, true, Root, 0, false, ""},
                                         ExitCase{R"({"mode": 1.5})", true, true, Root, 0, false, ""},
                                         ExitCase{R"({"mode": 4294967296})", true, true, Root, 0, false, ""},
                                         ExitCase{R"({"mode": 4294967299})", true, true, Root, 0, false, ""},
                                         ExitCase{R"({"mode": -4294967296})", true, true, Root, 0, false, ""},
                                         ExitCase{R"({"mode": 1e300})", true, true, Root, 0, false, ""},
                                         ExitCase{R"({"mode": true})", true, true, Root, 0, false, ""},
                                         ExitCase{R"({"mode": null})", true, true, Root, 0, false, ""},
                                         ExitCase{R"({"mode": 3.0})", true, false, NotRoot, 0, true, "replay"}));

// A body that does not parse, or is no object with a mode, runs nothing and quits nothing.
class ExitBodies : public ServicePagesTest, public testing::WithParamInterface<std::string>
{
};

TEST_P(ExitBodies, ThatDoNotNameAModeAreRefused)
{
    Settings::Instance().allowExit.value = true;
    PageExit::SetRootCheck(Root);
    const std::string token = AdminRight::Instance().Issue();
    ServiceReply reply = Post("/Exit", GetParam(), token);
    ASSERT_EQ(reply.status, 200);
    Json::Value json = reply.BodyJson();
    EXPECT_FALSE(json["result"].asBool()) << reply.body;
    EXPECT_EQ(json["message"].asString(), PageExit::InvalidModeText);
    EXPECT_FALSE(json.isMember("icon"));
    EXPECT_FALSE(Web().IsStopRequested());
    EXPECT_EQ(Helpers::GetExitMode(), 0);
}

INSTANTIATE_TEST_SUITE_P(Bodies, ExitBodies,
                         testing::Values("", "null", "[4]", "\"x\"", "x", "NaN", "{\"mode\": NaN}", "\xff\xfe",
                                         "{\"mode\": \"\xff\"}", "{\"other\": 1}", "4",
                                         std::string(5000, '[') + std::string(5000, ']'),
                                         "{\"a\":" + std::string(3000, '[') + std::string(3000, ']') + ",\"mode\":0}"));

TEST_F(ServicePagesTest, AForgedOrRevokedAdministratorCookieGivesNoRight)
{
    Settings::Instance().allowExit.value = false;
    const std::string token = AdminRight::Instance().Issue();
    EXPECT_EQ(token.size(), 2 * AdminRight::TokenBytes);
    std::string forged = token;
    forged[0] = forged[0] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(Post("/Exit", R"({"mode": 0})", forged).BodyJson().isMember("icon"));
    AdminRight::Instance().Revoke(token);
    EXPECT_FALSE(Post("/Exit", R"({"mode": 0})", token).BodyJson().isMember("icon"));
    EXPECT_FALSE(Web().IsStopRequested());
    const std::string cookie = AdminRight::CookieValue("abc");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
}

TEST_F(ServicePagesTest, TheAdministratorCookieIsSecureWhenIssuedOverHttps)
{
    Http::Request plain;
    Http::Request secure;
    secure.isHttps = true;
    EXPECT_EQ(AdminRight::CookieFor(plain, "abc").find("Secure"), std::string::npos);
    const std::string cookie = AdminRight::CookieFor(secure, "abc");
    EXPECT_EQ(cookie.substr(cookie.size() - 8), "; Secure") << cookie;
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
}

TEST_F(ServicePagesTest, TheProcessWideAdministratorFlagGrantsNoExit)
{
    Settings::Instance().allowExit.value = false;
    Settings::Instance().isAdmin.value = true;
    PageExit::SetRootCheck(Root);
    for (const char* body : {R"({"mode": 0})", R"({"mode": 1})", R"({"mode": 3})"})
        EXPECT_FALSE(Post("/Exit", body).BodyJson().isMember("icon")) << body;
    EXPECT_FALSE(Web().IsStopRequested());
}

TEST_F(ServicePagesTest, StateRoutesReportWithoutChangingAnything)
{
    Settings::Instance().allowExit.value = false;
    PageExit::SetRootCheck(Root);
    Json::Value exit = Post("/GetExit", "").BodyJson();
    EXPECT_FALSE(exit["allowExit"].asBool());
    EXPECT_TRUE(exit["isRoot"].asBool());
    Json::Value gige = Post("/GetGigEState", "").BodyJson();
    EXPECT_FALSE(gige["gige"]["connected"].asBool());
    EXPECT_EQ(gige["gige"]["ip"].asString(), "");
    EXPECT_EQ(gige["gige"]["mac"].asString().size(), 17u);
    ServiceReply heartbeat = Post("/Heartbeat", "");
    EXPECT_EQ(heartbeat.status, 200);
    EXPECT_EQ(heartbeat.body, "{}");
    EXPECT_FALSE(Web().IsStopRequested());
}

TEST_F(ServicePagesTest, OutputsAreSetByTheirPositionInTheList)
{
    PKR::Simulation::SetInputs(0b101);
    ServiceReply set =
        Post("/SetDigitalOut", R"({"stateOutputs": [{"id": 2, "value": true}, {"value": false}, {"value": 1}]})");
    EXPECT_EQ(set.body, "{}");
    EXPECT_EQ(PKR::Simulation::GetOutputs() & 0xff, 0b101u);

    Json::Value io = Post("/GetDigitalIO", "").BodyJson();
    ASSERT_EQ(io["stateInputs"].size(), Pelikor::Instance().GetDigitalInputCount());
    EXPECT_TRUE(io["stateInputs"][0]["value"].asBool());
    EXPECT_FALSE(io["stateInputs"][1]["value"].asBool());
    EXPECT_TRUE(io["stateInputs"][2]["value"].asBool());
    ASSERT_EQ(io["stateOutputs"].size(), Pelikor::Instance().GetDigitalOutputCount());
    for (const auto& output : io["stateOutputs"])
        EXPECT_FALSE(output["value"].asBool());
    Json::Value in = Post("/GetDigitalIn", "").BodyJson();
    EXPECT_FALSE(in.isMember("stateOutputs"));
    EXPECT_EQ(in["stateInputs"].size(), io["stateInputs"].size());
}

TEST_F(ServicePagesTest, MoreElementsThanOutputsWrapAround)
{
    ASSERT_EQ(Pelikor::Instance().GetDigitalOutputCount(), 8u);
    std::string list;
    for (int i = 0; i < 10; ++i)
        list += std::string(i ? "," : "") + (i < 8 ? R"({"value": true})" : R"({"value": false})");
    Post("/SetDigitalOut", R"({"stateOutputs": [)" + list + "]}");
    EXPECT_EQ(PKR::Simulation::GetOutputs() & 0xff, 0b11111100u);
}

TEST_F(ServicePagesTest, AnOutputValueThatIsNoSwitchIsRefused)
{
    ServiceReply reply =
        Post("/SetDigitalOut", R"({"stateOutputs": [{"value": true}, {"value": "on"}, {"value": true}]})");
    EXPECT_FALSE(reply.BodyJson()["result"].asBool());
    EXPECT_EQ(PKR::Simulation::GetOutputs() & 0b111, 0b001u) << "the element before stays set";
}

TEST_F(ServicePagesTest, NeuvoRoutesAreForbidden)
{
    for (const auto& reply : {Post("/NeuvoGetFiles", ""), Get("/zip/neuvo/a/b"), Get("/neuvo/x/y.png")})
    {
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(reply.body, "Neuvo not supported!");
    }
    EXPECT_NE(Post("/NeuvoReadLog", "").status, 403);
}

// The certificate reload, with pairs made by openssl in the settings folder.
class CertificateReloadTest : public ServicePagesTest
{
  protected:
    void MakePair(const std::string& name)
    {
        const std::string folder = sandbox.Resolve(std::string(Install) + ".quorix/");
        sandbox.WriteFile(std::string(Install) + ".quorix/.keep", "");
        ProgramResult made = ProgramRunner::RunFile(
            "/usr/bin/openssl",
            {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             folder + name + ".key", "-out", folder + name + ".crt", "-days", "1", "-subj", "/CN=" + name},
            20s);
        ASSERT_TRUE(made.Succeeded()) << made.output;
    }

    Json::Value Reload(const std::string& body, bool admin = true)
    {
        return Post("/ReloadCertificate", body, admin ? AdminRight::Instance().Issue() : "").BodyJson();
    }
};

TEST_F(CertificateReloadTest, PlainNamesOfTheSettingsFolderAreLoaded)
{
    MakePair("device");
    Json::Value reply = Reload(R"({"certificate": "device.crt", "privateKey": "device.key"})");
    EXPECT_TRUE(reply["result"].asBool());
    EXPECT_FALSE(reply.isMember("Message"));
    EXPECT_EQ(Settings::Instance().certificateFile.value, Settings::Instance().settingsFolder + "/device.crt");
}

TEST_F(CertificateReloadTest, MissingNamedFilesFallBackToTheSettingsFolderPair)
{
    MakePair("certificate");
    Json::Value reply = Reload(R"({"certificate": "gone.crt", "privateKey": "gone.key"})");
    EXPECT_TRUE(reply["result"].asBool());
    EXPECT_EQ(reply["Message"].asString(), MessageTable::GetString(MsgDefaultCertificate));
    Json::Value cleared = Reload(R"({"certificate": "only.crt"})");
    EXPECT_TRUE(cleared["result"].asBool());
    EXPECT_FALSE(cleared.isMember("Message"));
    EXPECT_EQ(Settings::Instance().certificateFile.value, "");
}

TEST_F(CertificateReloadTest, WithoutAnyPairOnDiskTheDevicesOwnPairIsLoaded)
{
    Json::Value reply = Reload(R"({"certificate": "gone.crt", "privateKey": "gone.key"})");
    EXPECT_TRUE(reply["result"].asBool());
    EXPECT_EQ(reply["Message"].asString(), MessageTable::GetString(MsgDefaultCertificate));
    EXPECT_TRUE(Reload("{}")["result"].asBool());
}

TEST_F(CertificateReloadTest, PathsMismatchedPairsAndClientsWithoutTheRightAreRefused)
{
    MakePair("one");
    MakePair("two");
    sandbox.WriteFile("/etc/ssl.key", "-----BEGIN PRIVATE KEY-----\n");
    Settings::Instance().certificateFile.value = "kept";
    EXPECT_FALSE(Reload(R"({"certificate": "../../../../etc/ssl.key", "privateKey": "one.key"})")["result"].asBool());
    EXPECT_EQ(Settings::Instance().certificateFile.value, "kept");
    EXPECT_FALSE(Reload(R"({"certificate": "one.crt", "privateKey": "two.key"})")["result"].asBool());
    Json::Value refused = Reload(R"({"certificate": "one.crt", "privateKey": "one.key"})", false);
    EXPECT_FALSE(refused["result"].asBool());
    EXPECT_EQ(refused["Message"].asString(), AdminRight::RefusedText);
}

// The JSON answers of the exit page and the service routes against the schemas that
// web/resources/rest-api.yaml gives them (tests/web/ValidateAnswer.js).
TEST_F(ServicePagesTest, TheAnswersMatchTheirSchemasInTheRestDocument)
{
    Settings::Instance().allowExit.value = false;
    Json::Value answers(Json::arrayValue);
    auto add = [&](const std::string& path, const std::string& body)
    {
        const ServiceReply reply = Post(path, body);
        Json::Value answer;
        answer["method"] = "post";
        answer["path"] = path;
        answer["status"] = reply.status;
        answer["body"] = reply.body;
        answers.append(answer);
    };
    add("/GetExit", "");
    add("/Heartbeat", "");
    add("/GetGigEState", "");
    add("/DownloadIsReady", "");
    add("/ReloadCertificate", "{}");
    add("/Exit", R"({"mode": 0})");
    add("/Exit", "x");
    add("/Exit", R"({"mode": 4})");
    const std::string file = sandbox.Path() + "answers.json";
    std::ofstream(file) << JsonValue(answers).ToCompactString();
    const std::string source = QUORIX_SOURCE_DIR;
    const std::string check = "NODE_PATH='" + source + "/web/node_modules' node '" + source +
                              "/tests/web/ValidateAnswer.js' '" + source + "/web/resources/rest-api.yaml' '" + file +
                              "'";
    EXPECT_EQ(std::system(check.c_str()), 0) << JsonValue(answers).ToCompactString();
}
