#include "HttpClient.h"

#include "core/ProgramRunner.h"
#include "support/ProcessObjects.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace
{

using namespace std::chrono_literals;
using ResponsePtr = std::shared_ptr<Http::Response>;
using RequestPtr = std::shared_ptr<Http::Request>;

constexpr const char* OpenSsl = "/usr/bin/openssl";
constexpr const char* Curl = "/usr/bin/curl";

struct PemPair
{
    std::string certificate;
    std::string key;
};

class HttpsServerTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        first = MakePair("first");
        second = MakePair("second");
        running.server.Routes().Add("^/hello$", "GET",
                                    [](ResponsePtr response, RequestPtr request)
                                    { response->Write(200, request->IsHttps() ? "secure" : "plain"); });
    }

    // A fresh self-signed pair, made in the sandbox for this test only.
    PemPair MakePair(const std::string& name)
    {
        std::string crt = sandbox.Path() + name + ".crt";
        std::string key = sandbox.Path() + name + ".key";
        ProgramResult made =
            ProgramRunner::RunFile(OpenSsl,
                                   {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                    "-nodes", "-keyout", key, "-out", crt, "-days", "1", "-subj", "/CN=" + name},
                                   20s);
        EXPECT_TRUE(made.Succeeded()) << made.output;
        return {Read(crt), Read(key)};
    }

    static std::string Read(const std::string& path)
    {
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    bool Start(const PemPair& pair)
    {
        std::string error;
        EXPECT_TRUE(running.server.LoadCertificate(pair.certificate, pair.key, error)) << error;
        bool started = running.Start();
        EXPECT_TRUE(started) << running.error;
        return started;
    }

    ProgramResult Handshake(const std::string& version)
    {
        return ProgramRunner::RunFile(
            OpenSsl, {"s_client", "-brief", version, "-connect", "127.0.0.1:" + std::to_string(running.port)}, 15s);
    }

    SandboxRoot sandbox;
    FreshProcessObjects fresh;
    PemPair first;
    PemPair second;
    RunningServer<Http::Tls> running;
};

TEST_F(HttpsServerTest, CurlIsServedOverTls12)
{
    ASSERT_TRUE(Start(first));
    ProgramResult result = ProgramRunner::RunFile(Curl,
                                                  {"-s", "-S", "-k", "--max-time", "10", "-w", " %{http_code}",
                                                   "https://127.0.0.1:" + std::to_string(running.port) + "/hello"},
                                                  15s);
    EXPECT_EQ(result.output, "secure 200");
}

TEST_F(HttpsServerTest, OnlyTls12IsAccepted)
{
    ASSERT_TRUE(Start(first));
    ProgramResult tls12 = Handshake("-tls1_2");
    EXPECT_TRUE(tls12.Succeeded()) << tls12.output;
    EXPECT_NE(tls12.output.find("Protocol version: TLSv1.2"), std::string::npos) << tls12.output;
    ProgramResult tls13 = Handshake("-tls1_3");
    EXPECT_FALSE(tls13.Succeeded()) << tls13.output;
    EXPECT_EQ(tls13.output.find("Protocol version:"), std::string::npos) << tls13.output;
    EXPECT_NE(tls13.output.find("alert protocol version"), std::string::npos) << tls13.output;
}

TEST_F(HttpsServerTest, AReloadThatFailsKeepsTheOldCertificateAndOneThatWorksReplacesIt)
{
    ASSERT_TRUE(Start(first));
    std::string error;
    EXPECT_FALSE(running.server.LoadCertificate(second.certificate, "-----BEGIN PRIVATE KEY-----\nbroken\n", error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(running.server.LoadCertificate(second.certificate, first.key, error)); // not its key
    EXPECT_FALSE(running.server.LoadCertificate("no certificate", second.key, error));
    ProgramResult kept = Handshake("-tls1_2");
    EXPECT_NE(kept.output.find("CN = first"), std::string::npos) << kept.output;

    ASSERT_TRUE(running.server.LoadCertificate(second.certificate, second.key, error)) << error;
    ProgramResult replaced = Handshake("-tls1_2");
    EXPECT_NE(replaced.output.find("CN = second"), std::string::npos) << replaced.output;
}

TEST_F(HttpsServerTest, AClientThatNeverShakesHandsIsDroppedAfterTheHeaderTimeout)
{
    running.server.config.headerTimeout = 200ms;
    ASSERT_TRUE(Start(first));
    RawClient client(running.port);
    bool closed = false;
    auto begin = std::chrono::steady_clock::now();
    client.ReadUntilClosed(5s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
}

} // namespace

namespace
{
TEST_F(HttpsServerTest, ALargeSharedBodyArrivesWholeOverTls)
{
    auto shared = std::make_shared<const std::string>(300000, 't');
    running.server.Routes().Add("^/shared$", "GET",
                                [shared](ResponsePtr response, RequestPtr) {
                                    response->WriteShared(200, {shared, *shared});
                                });
    ASSERT_TRUE(Start(first));
    ProgramResult result =
        ProgramRunner::RunFile(Curl,
                               {"-s", "-S", "-k", "--max-time", "10", "-o", "/dev/null", "-w", "%{size_download}",
                                "https://127.0.0.1:" + std::to_string(running.port) + "/shared"},
                               15s);
    EXPECT_EQ(result.output, "300000");
}
} // namespace
