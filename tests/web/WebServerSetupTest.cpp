// The web server's own set-up: the port rules and their messages, the certificate it
// loads into the HTTPS server (the configured pair, the settings folder's, or the
// device's fallback pair made at its first start), the banner.
#include "HttpClient.h"
#include "WebServerFixture.h"

#include "core/Helpers.h"
#include "core/Log.h"
#include "core/ProgramRunner.h"
#include "settings/Settings.h"
#include "web/server/Certificate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <tuple>

namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* OpenSsl = "/usr/bin/openssl";

// Every non-empty text of a type in the log.
std::vector<std::string> Texts(int type)
{
    std::vector<std::string> texts;
    for (const LogRecord& record : Log::Instance().GetRecords())
        if (record.type == type && !record.text.empty())
            texts.push_back(record.text);
    return texts;
}

// --- Port rules ---------------------------------------------------------------------------

struct PortCase
{
    const char* name;
    int http, https;
    bool root;
    int expectHttp, expectHttps;
    std::vector<std::string> errors;   // message texts logged as errors, in order
    std::vector<std::string> warnings; // and as warnings
};

class PortRules : public testing::TestWithParam<PortCase>, protected LogProbe
{
  protected:
    SandboxRoot sandbox;
    FreshProcessObjects fresh;
};

TEST_P(PortRules, GiveThePortsAndMessagesOfTheCase)
{
    const PortCase& c = GetParam();
    WebServer::Ports ports = WebServer::ApplyPortRules({c.http, c.https}, c.root, Log::Instance());
    EXPECT_EQ(ports.http, c.expectHttp);
    EXPECT_EQ(ports.https, c.expectHttps);
    EXPECT_EQ(Texts(LogType::Error), c.errors);
    EXPECT_EQ(Texts(LogType::Warning), c.warnings);
}

const std::string Needs80 = "You have to be root user in order to use web service port 80!";
const std::string Needs443 = "You have to be root user in order to use web service port 443!";

INSTANTIATE_TEST_SUITE_P(
    Cases, PortRules,
    testing::Values(
        PortCase{"NotRootLowPorts", 80, 443, false, 8080, 8443, {Needs80, Needs443}, {"Port changed to 8080."}},
        PortCase{"NotRootRaisedOntoHttps",
                 1000,
                 9000,
                 false,
                 9000,
                 9001,
                 {"You have to be root user in order to use web service port 1000!"},
                 {"Port changed to 9000."}},
        PortCase{"NotRootRaisedHttpEqualsHttps", 80, 8080, false, 8080, 8081, {Needs80}, {"Port changed to 8080."}},
        PortCase{"RootEqualPorts", 8080, 8080, true, 8080, 8081, {}, {}},
        PortCase{"RootLowPorts", 80, 443, true, 80, 443, {}, {}},
        PortCase{"NotRootHighPorts", 1024, 2000, false, 1024, 2000, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Certificate and banner -----------------------------------------------------------------

std::string ReadText(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class WebServerSetup : public WebServerFixture
{
  protected:
    void SetUp() override { fs::create_directories(Folder()); }

    std::string Folder() { return Settings::Instance().settingsFolder; }

    // A self-signed pair under the common name, written into the settings folder.
    void MakePair(const std::string& name, const std::string& crt, const std::string& key)
    {
        ProgramResult made =
            ProgramRunner::RunFile(OpenSsl,
                                   {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                    "-nodes", "-keyout", key, "-out", crt, "-days", "1", "-subj", "/CN=" + name},
                                   20s);
        ASSERT_TRUE(made.Succeeded()) << made.output;
    }

    // What the HTTPS server presents to a TLS 1.2 client.
    std::string PresentedCertificate()
    {
        Web().GetHttpsServer().config.port = 0;
        ServingThread<Http::Tls> serving(Web().GetHttpsServer());
        if (!serving.Start())
            return "not started: " + serving.error;
        ProgramResult shake = ProgramRunner::RunFile(
            OpenSsl, {"s_client", "-brief", "-tls1_2", "-connect", "127.0.0.1:" + std::to_string(serving.port)}, 15s);
        return shake.output;
    }
};

TEST_F(WebServerSetup, TheFirstStartMakesTheFallbackPairKeyForTheOwnerOnlyAndLaterStartsKeepIt)
{
    const std::string key = Folder() + "/" + FallbackCertificate::KeyFileName;
    const std::string crt = Folder() + "/" + FallbackCertificate::CertificateFileName;
    ASSERT_FALSE(fs::exists(key));
    Web();
    ASSERT_TRUE(fs::exists(key));
    ASSERT_TRUE(fs::exists(crt));
    struct stat info
    {
    };
    ASSERT_EQ(stat(key.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string firstKey = ReadText(key);
    EXPECT_EQ(std::string(GetPrivateKeyPem().data, GetPrivateKeyPem().size), firstKey);
    EXPECT_TRUE(FallbackCertificate::IsPair(ReadText(crt), firstKey));
    EXPECT_NE(PresentedCertificate().find("CN = Quorix device"), std::string::npos);

    // The next start of the same device.
    WebServer::ResetInstance();
    FallbackCertificate::ResetInstance();
    Web();
    EXPECT_EQ(ReadText(key), firstKey);
    EXPECT_EQ(std::string(GetPrivateKeyPem().data, GetPrivateKeyPem().size), firstKey);
}

TEST_F(WebServerSetup, AFallbackPairThatDoesNotBelongTogetherIsMadeAnew)
{
    const std::string key = Folder() + "/" + FallbackCertificate::KeyFileName;
    const std::string crt = Folder() + "/" + FallbackCertificate::CertificateFileName;
    MakePair("other", crt, Folder() + "/unrelated.key");
    MakePair("mine", Folder() + "/unrelated.crt", key);
    Web();
    EXPECT_TRUE(FallbackCertificate::IsPair(ReadText(crt), ReadText(key)));
    EXPECT_NE(PresentedCertificate().find("CN = Quorix device"), std::string::npos);
}

TEST_F(WebServerSetup, WithoutAnyPairTheFallbackIsUsedSilently)
{
    bool usedFallback = true;
    EXPECT_TRUE(Web().LoadCertificate(usedFallback));
    EXPECT_FALSE(usedFallback);
    EXPECT_EQ(CountLog("File not found"), 0);
    EXPECT_EQ(CountLog("HTTPS not supported!"), 0);
}

TEST_F(WebServerSetup, TheSettingsFolderPairIsPreferredToTheFallback)
{
    MakePair("folder", Folder() + "/certificate.crt", Folder() + "/certificate.key");
    EXPECT_NE(PresentedCertificate().find("CN = folder"), std::string::npos);
}

TEST_F(WebServerSetup, AReloadOfABrokenPairFailsAndKeepsTheCertificateInUse)
{
    MakePair("folder", Folder() + "/certificate.crt", Folder() + "/certificate.key");
    Web();
    sandbox.WriteFile(SystemRoot::InstallFolder + std::string(".quorix/certificate.key"),
                      "-----BEGIN PRIVATE KEY-----\nbroken\n-----END PRIVATE KEY-----\n");
    bool usedFallback = true;
    EXPECT_FALSE(Web().LoadCertificate(usedFallback));
    EXPECT_FALSE(usedFallback);
    EXPECT_NE(PresentedCertificate().find("CN = folder"), std::string::npos);
}

TEST_F(WebServerSetup, AConfiguredPairIsPreferredAndOneOfTwoPathsAloneCountsAsNone)
{
    MakePair("folder", Folder() + "/certificate.crt", Folder() + "/certificate.key");
    MakePair("configured", sandbox.Path() + "c.crt", sandbox.Path() + "c.key");
    Settings::Instance().certificateFile.value = sandbox.Path() + "c.crt";
    Settings::Instance().privateKeyFile.value = sandbox.Path() + "c.key";
    EXPECT_NE(PresentedCertificate().find("CN = configured"), std::string::npos);

    Settings::Instance().privateKeyFile.value = "";
    bool usedFallback = true;
    EXPECT_TRUE(Web().LoadCertificate(usedFallback));
    EXPECT_FALSE(usedFallback);
    WebServer::ResetInstance();
    EXPECT_NE(PresentedCertificate().find("CN = folder"), std::string::npos);
}

TEST_F(WebServerSetup, AMissingConfiguredPairFallsBackWithTheWarning)
{
    Settings::Instance().certificateFile.value = sandbox.Path() + "missing.crt";
    Settings::Instance().privateKeyFile.value = sandbox.Path() + "missing.key";
    Web();
    EXPECT_EQ(CountLogExact("File not found. Using default SSL certificate!", LogType::Warning), 1);
    bool usedFallback = false;
    EXPECT_TRUE(Web().LoadCertificate(usedFallback));
    EXPECT_TRUE(usedFallback);
    EXPECT_NE(PresentedCertificate().find("CN = Quorix device"), std::string::npos);
}

TEST_F(WebServerSetup, AnUnreadablePairIsRefusedNotReplacedAndTheBannerSaysSo)
{
    sandbox.WriteFile(SystemRoot::InstallFolder + std::string(".quorix/certificate.crt"), "not a certificate");
    sandbox.WriteFile(SystemRoot::InstallFolder + std::string(".quorix/certificate.key"), "not a key");
    Web();
    EXPECT_EQ(CountLogExact("HTTPS not supported!", LogType::Warning), 1);
    std::vector<std::string> info = Texts(LogType::Info);
    for (const std::string& line : info)
        EXPECT_EQ(line.find("https://"), std::string::npos) << line;
    bool usedFallback = true;
    EXPECT_FALSE(Web().LoadCertificate(usedFallback));
    EXPECT_FALSE(usedFallback);
}

TEST_F(WebServerSetup, TheBannerHeadsTheBlockAndNamesTheAuthenticationState)
{
    Settings::Instance().authentication.value = true;
    Web();
    EXPECT_EQ(CountLogExact("=== Web-Server Info ===", LogType::InfoHeading), 1);
    EXPECT_EQ(CountLogExact("Web Authentication: Enabled", LogType::Message), 1);
    const std::string address = Helpers::GetCurrentIp();
    std::vector<std::string> info = Texts(LogType::Info);
    const std::string expected =
        address.empty() ? "Web Address: Still pending"
                        : "Web Address: http://" + address + ":" + std::to_string(Web().GetHttpServer().config.port) +
                              ", https://" + address + ":" + std::to_string(Web().GetHttpsServer().config.port);
    if (!Helpers::IsRoot())
        EXPECT_NE(std::find(info.begin(), info.end(), expected), info.end()) << AllLogText();
    else
    {
        // As root the default ports 80 and 443 stay and carry no number.
        const std::string plain =
            address.empty() ? expected : "Web Address: http://" + address + ", https://" + address;
        EXPECT_NE(std::find(info.begin(), info.end(), plain), info.end()) << AllLogText();
    }
}

} // namespace
