// Basic authentication in place of every handler of the web server: who is served, what
// the others get, and that a change of the settings applies to the next request.
#include "WebServerFixture.h"

#include "core/Helpers.h"
#include "core/ProgramRunner.h"
#include "settings/Settings.h"
#include "web/server/Authentication.h"
#include "web/server/RandomToken.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace
{

using namespace std::chrono_literals;

constexpr const char* User = "operator";
constexpr const char* Password = "s3cret:pass";

std::string Get(const std::string& target, const std::string& extra = {})
{
    return "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

std::string Basic(const std::string& credentials)
{
    return "Basic " + Helpers::EncodeBase64(credentials);
}

class Authentication : public WebServerFixture
{
  protected:
    void SetUp() override
    {
        Settings& settings = Settings::Instance();
        settings.username.value = User;
        ASSERT_TRUE(settings.SetPassword(Settings::PasswordKind::Web, Password));
        settings.authentication.value = true;
        Web().AddResource(
            "^/hello$", "GET", [](const std::string&) { return std::string("hello"); }, WebHeaderHtml);
        Web().GetHttpServer().Routes().SetDefault("GET", [](ResponsePtr response, RequestPtr)
                                                  { response->Write(200, "default"); });
        Web().SetupAuthentication();
        Serve();
    }

    std::string Status(const std::string& target, const std::string& extra = {})
    {
        const std::string reply = Exchange(Get(target, extra));
        return reply.substr(0, reply.find("\r\n"));
    }
};

TEST_F(Authentication, WithoutCredentialsTheAnswerIs401WithTheChallengeAndNoBody)
{
    for (const char* target : {"/hello", "/no/such/route"})
    {
        const std::string reply = Exchange(Get(target));
        EXPECT_EQ(reply.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << reply;
        EXPECT_NE(reply.find("\r\nWWW-Authenticate: Basic realm=\"Access to Quorix site\"\r\n"), std::string::npos)
            << reply;
        EXPECT_NE(reply.find("\r\nContent-Length: 0\r\n"), std::string::npos) << reply;
        EXPECT_EQ(reply.substr(reply.size() - 4), "\r\n\r\n") << reply;
    }
}

// (header line, expected status line)
class Credentials : public Authentication, public testing::WithParamInterface<std::tuple<std::string, std::string>>
{
};

TEST_P(Credentials, AreServedOnlyWhenExactlyRight)
{
    auto [header, status] = GetParam();
    EXPECT_EQ(Status("/hello", header + "\r\n"), status);
}

const std::string Ok = "HTTP/1.1 200 OK";
const std::string Refused = "HTTP/1.1 401 Unauthorized";
const std::string Right = Basic(std::string(User) + ":" + Password);

INSTANTIATE_TEST_SUITE_P(
    Cases, Credentials,
    testing::Values(std::make_tuple("Authorization: " + Right, Ok), std::make_tuple("authorization: " + Right, Ok),
                    std::make_tuple("Authorization: basic " + Right.substr(6), Refused),
                    std::make_tuple("Authorization: Basic  " + Right.substr(6), Refused),
                    std::make_tuple("Authorization: " + Basic(std::string(User) + ":wrong"), Refused),
                    std::make_tuple("Authorization: " + Basic(std::string("Operator:") + Password), Refused),
                    std::make_tuple("Authorization: " + Basic(std::string(User) + ":" + Password + "x"), Refused),
                    std::make_tuple("Authorization: " + Basic(User), Refused),
                    // The same credentials without their "=" padding are not the standard form.
                    std::make_tuple("Authorization: " + Right.substr(0, Right.find('=')), Refused),
                    std::make_tuple("Authorization: Bearer " + Right.substr(6), Refused)));

TEST_F(Authentication, AnEmptyPasswordIsTheUserAndAColon)
{
    ASSERT_TRUE(Settings::Instance().SetPassword(Settings::PasswordKind::Web, ""));
    EXPECT_EQ(Status("/hello", "Authorization: " + Basic(std::string(User) + ":") + "\r\n"), Ok);
    EXPECT_EQ(Status("/hello", "Authorization: " + Basic(User) + "\r\n"), Refused);
}

TEST_F(Authentication, APasswordChangeRefusesTheHeaderThatPassedBefore)
{
    EXPECT_EQ(Status("/hello", "Authorization: " + Right + "\r\n"), Ok);
    ASSERT_TRUE(Settings::Instance().SetPassword(Settings::PasswordKind::Web, "new"));
    EXPECT_EQ(Status("/hello", "Authorization: " + Right + "\r\n"), Refused);
    EXPECT_EQ(Status("/hello", "Authorization: " + Basic(std::string(User) + ":new") + "\r\n"), Ok);
    Settings::Instance().username.value = "other";
    EXPECT_EQ(Status("/hello", "Authorization: " + Basic(std::string(User) + ":new") + "\r\n"), Refused);
}

TEST_F(Authentication, SwitchedOffTheNextRequestIsServedWithoutCredentialsOnTheSameConnection)
{
    RawClient client(Port());
    client.Send(Get("/hello"));
    EXPECT_EQ(client.ReadReply().rfind(Refused, 0), 0u);
    Settings::Instance().authentication.value = false;
    Web().SetupAuthentication();
    client.Send(Get("/hello"));
    const std::string reply = client.ReadReply();
    EXPECT_EQ(reply.rfind(Ok, 0), 0u) << reply;
    EXPECT_EQ(reply.substr(reply.size() - 5), "hello");
}

TEST_F(Authentication, NothingOfTheCredentialsReachesTheLog)
{
    Status("/hello", "Authorization: " + Basic(std::string(User) + ":guess") + "\r\n");
    Status("/hello", "Authorization: " + Right + "\r\n");
    const std::string log = AllLogText();
    EXPECT_EQ(log.find("guess"), std::string::npos) << log;
    EXPECT_EQ(log.find(Password), std::string::npos) << log;
    EXPECT_EQ(log.find(Right.substr(6)), std::string::npos) << log;
}

TEST_F(Authentication, CurlIsServedWithTheRightUserAndRefusedWithAWrongOne)
{
    auto run = [&](const std::string& credentials)
    {
        return ProgramRunner::RunFile("/usr/bin/curl",
                                      {"-s", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}", "-u",
                                       credentials, Url("/hello")},
                                      15s)
            .output;
    };
    EXPECT_EQ(run(std::string(User) + ":" + Password), "200");
    EXPECT_EQ(run(std::string(User) + ":nope"), "401");
}

TEST(BasicAuthenticationBytes, AreTheSameOnlyWithEqualLengthAndBytes)
{
    EXPECT_TRUE(BasicAuthentication::SameBytes("", ""));
    EXPECT_TRUE(BasicAuthentication::SameBytes("abc", "abc"));
    EXPECT_FALSE(BasicAuthentication::SameBytes("abc", "abd"));
    EXPECT_FALSE(BasicAuthentication::SameBytes("abc", std::string("abc\0", 4)));
    EXPECT_FALSE(BasicAuthentication::SameBytes("", "a"));
}

// The cookie and JupyterLab tokens: two lower-case hex digits a byte, never the same twice.
TEST(RandomTokens, AreLowerCaseHexOfTheLengthAskedAndDiffer)
{
    std::set<std::string> seen;
    for (const size_t bytes : {size_t{1}, size_t{16}, size_t{32}})
    {
        for (int i = 0; i < 20; ++i)
        {
            const std::string token = RandomToken::MakeHex(bytes);
            ASSERT_EQ(token.size(), 2 * bytes);
            EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
            if (bytes > 1)
            {
                EXPECT_TRUE(seen.insert(token).second) << token;
            }
        }
    }
}

} // namespace

// The time from sending the valid user's request to its answer.
static std::chrono::steady_clock::duration AnswerTime(RawClient& client, const std::string& request)
{
    const auto begin = std::chrono::steady_clock::now();
    client.Send(request);
    EXPECT_EQ(client.ReadReply(60s).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    return std::chrono::steady_clock::now() - begin;
}

TEST_F(Authentication, GuessesSlowTheirOwnClientWhileAValidUserIsAnsweredWithinASecond)
{
    const std::string right = Get("/hello", "Authorization: " + Right + "\r\n");
    // What the valid user's check takes in this run with nobody guessing (the slower of
    // two), each time with the header checked anew.
    std::chrono::steady_clock::duration alone{};
    for (int i = 0; i < 2; ++i)
    {
        Web().SetupAuthentication();
        RawClient client(Port(), "127.0.0.2");
        alone = std::max(alone, AnswerTime(client, right));
    }
    Web().SetupAuthentication();

    // 200 clients of one address send wrong passwords all at once.
    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<RawClient>> guessing;
    for (int i = 0; i < 200; ++i)
    {
        guessing.push_back(std::make_unique<RawClient>(Port()));
        guessing.back()->Send(
            Get("/hello", "Authorization: " + Basic(std::string(User) + ":guess" + std::to_string(i)) + "\r\n"));
    }
    RawClient valid(Port(), "127.0.0.2");
    const auto answered = AnswerTime(valid, right);
    // The guesses answered so far, in whatever order the server took them.
    std::vector<bool> refused(guessing.size(), false);
    auto countRefused = [&]
    {
        for (size_t i = 0; i < guessing.size(); ++i)
            if (!refused[i] && guessing[i]->ReadReply(2ms).rfind("HTTP/1.1 401", 0) == 0)
                refused[i] = true;
        return std::count(refused.begin(), refused.end(), true);
    };
    // The valid user's check waits for the guess being checked, not for the guesses'
    // turns (a few more are answered while the server reads the requests and this count
    // runs), and takes about as long as with nobody guessing.
    EXPECT_LE(countRefused(), 3);
    EXPECT_LT(answered, std::max<std::chrono::steady_clock::duration>(1s, alone * 3))
        << "alone: " << std::chrono::duration_cast<std::chrono::milliseconds>(alone).count() << " ms";

    // The guesses are answered 401, one after the other and each later than the one
    // before: three of them take the first two delays at least.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (countRefused() < 3 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(countRefused(), 3);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, BasicAuthentication::FirstDelay * 3);
}
