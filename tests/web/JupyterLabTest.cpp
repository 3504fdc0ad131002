#include "ServiceReply.h"
#include "WebServerFixture.h"

#include "core/Helpers.h"
#include "settings/Settings.h"
#include "web/server/AdminRight.h"
#include "web/server/JupyterLab.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <cctype>
#include <dirent.h>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Children of this process that ended and were never waited for.
int ZombieChildren()
{
    int count = 0;
    DIR* proc = opendir("/proc");
    if (!proc)
        return 0;
    while (dirent* entry = readdir(proc))
    {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0])))
            continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2 && state == 'Z' && parent == getpid())
            ++count;
    }
    closedir(proc);
    return count;
}

std::string UserOf1000()
{
    passwd* entry = getpwuid(1000);
    return entry ? entry->pw_name : "";
}
} // namespace

// The launcher with stub programs: the server stub writes the process line that the
// process-list stub shows, the token it received in its environment and its working
// folder; runuser runs what follows "--".
class JupyterLabTest : public WebServerFixture
{
  protected:
    void SetUp() override
    {
        sandbox.WriteFile("/tmp/.keep", "");
        sandbox.WriteFile("/opt/TalvoTechnologies/Quorix/.quorix/.keep", "");
        Helpers::SetInterfaceName("lo");
        line = sandbox.Path() + "process-line";
        tokenSeen = sandbox.Path() + "token-seen";
        folderSeen = sandbox.Path() + "folder-seen";
        sandbox.StubProgram(Program::JupyterLab, "", 0,
                            "if [ \"$1\" = --version ]; then echo 4.2.5; exit 0; fi\n"
                            "printf '%s' \"$JUPYTER_TOKEN\" > '" +
                                tokenSeen + "'\npwd > '" + folderSeen + "'\necho \"4242 jupyter-lab $*\" > '" + line +
                                "'");
        sandbox.StubProgram(Program::Pgrep, "", 0, "cat '" + line + "' 2>/dev/null; true");
        sandbox.StubProgram(Program::Runuser, "", 0, "shift 3; exec \"$@\"");
        sandbox.StubProgram(Program::Jupyter, "", 0, "rm -f '" + line + "'");
        Web().RegisterBuiltInRoutes();
        Serve();
    }

    ServiceReply Post(const std::string& target, const std::string& cookie = {})
    {
        std::string head = "POST " + target + " HTTP/1.1\r\nHost: device\r\nContent-Length: 0\r\n";
        if (!cookie.empty())
            head += "Cookie: " + std::string(AdminRight::CookieName) + "=" + cookie + "\r\n";
        return ServiceReply::Parse(Exchange(head + "\r\n"));
    }

    // The argument lists of the server's starts (not of its version query).
    std::vector<std::vector<std::string>> ServerStarts()
    {
        std::vector<std::vector<std::string>> starts;
        for (const auto& call : sandbox.StubCalls(Program::JupyterLab))
            if (call != std::vector<std::string>{"--version"})
                starts.push_back(call);
        return starts;
    }

    std::string DeviceToken()
    {
        std::string text = sandbox.ReadFile("/opt/TalvoTechnologies/Quorix/.quorix/jupyter-token");
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

    std::string line;
    std::string tokenSeen;
    std::string folderSeen;
};

TEST_F(JupyterLabTest, WithoutAServerProcessNothingRuns)
{
    Json::Value status = Post("/JupyterCheck").BodyJson();
    EXPECT_TRUE(status["available"].asBool());
    EXPECT_FALSE(status["running"].asBool());
    EXPECT_EQ(status["server"].asString(), "---");
    EXPECT_EQ(status["port"].asInt(), 8888);
    EXPECT_EQ(status["token"].asString(), "") << "no right to start";
}

TEST_F(JupyterLabTest, TheProcessLineGivesTheServerAddress)
{
    std::ofstream(line) << "4242 /usr/bin/python3 /usr/local/bin/jupyter-lab --ip 192.168.1.10 --port 8888 "
                           "--keyfile=/tmp/certificate.key\n";
    Json::Value secure = Post("/JupyterCheck").BodyJson();
    EXPECT_TRUE(secure["running"].asBool());
    EXPECT_EQ(secure["server"].asString(), "https://192.168.1.10:8888");
    std::ofstream(line) << "4242 jupyter-lab --ip 192.168.1.10 --port 8888\n";
    EXPECT_EQ(Post("/JupyterCheck").BodyJson()["server"].asString(), "http://192.168.1.10:8888");
}

TEST_F(JupyterLabTest, ALaunchPassesTheTokenOnlyThroughTheEnvironment)
{
    Settings::Instance().allowStartOfJupyterLab.value = true;
    Json::Value status = Post("/JupyterLaunch").BodyJson();
    if (UserOf1000().empty())
    {
        EXPECT_TRUE(ServerStarts().empty()) << "as root only as the unprivileged user";
        return;
    }
    EXPECT_TRUE(status["running"].asBool()) << status;
    EXPECT_EQ(status["server"].asString(), "http://127.0.0.1:8888");

    const std::string token = DeviceToken();
    EXPECT_GE(token.size(), 32u);
    EXPECT_EQ(status["token"].asString(), token);
    struct stat info
    {
    };
    ASSERT_EQ(stat(sandbox.Resolve("/opt/TalvoTechnologies/Quorix/.quorix/jupyter-token").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadWholeFile(tokenSeen), token);
    EXPECT_EQ(ReadWholeFile(folderSeen), sandbox.Resolve("/tmp") + "\n");

    // The stub's record ends each call with a line "--", so runuser's "--" splits its call
    // in two: the user part and the program with its arguments.
    const auto runs = sandbox.StubCalls(Program::Runuser);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0], (std::vector<std::string>{"-u", UserOf1000()}));
    ASSERT_GE(runs[1].size(), 3u);
    EXPECT_EQ(runs[1][0], ProgramTable::Path(Program::JupyterLab));
    EXPECT_EQ(runs[1][1], "--ip");
    EXPECT_EQ(runs[1][2], "127.0.0.1");
    for (Program program : {Program::Runuser, Program::JupyterLab, Program::Pgrep, Program::Jupyter})
        for (const auto& call : sandbox.StubCalls(program))
            for (const auto& argument : call)
            {
                EXPECT_EQ(argument.find(token), std::string::npos) << argument;
                EXPECT_EQ(argument.find("--keyfile"), std::string::npos) << "plain HTTP";
            }
    EXPECT_EQ(AllLogText().find(token), std::string::npos);

    // A second launch finds the running server and starts nothing.
    Post("/JupyterLaunch");
    EXPECT_EQ(ServerStarts().size(), 1u);
    // The ended child does not linger as a zombie.
    Post("/JupyterCheck");
    EXPECT_EQ(ZombieChildren(), 0);
}

TEST_F(JupyterLabTest, ALaunchOverHttpsHandsTheServerPrivateCopiesOfThePair)
{
    if (UserOf1000().empty())
        GTEST_SKIP() << "no account 1000 to run the server as";
    sandbox.WriteFile("/opt/TalvoTechnologies/Quorix/.quorix/certificate.crt", "-----BEGIN CERTIFICATE-----\n");
    sandbox.WriteFile("/opt/TalvoTechnologies/Quorix/.quorix/certificate.key", "-----BEGIN PRIVATE KEY-----\n");
    // A link planted at the copy's name is replaced, not followed.
    sandbox.WriteFile("/etc/target", "untouched");
    ASSERT_EQ(symlink(sandbox.Resolve("/etc/target").c_str(), sandbox.Resolve("/tmp/certificate.key").c_str()), 0);
    Json::Value status = JupyterLab::Instance().GetStatusJson(true, true);
    EXPECT_EQ(status["server"].asString(), "https://127.0.0.1:8888");
    EXPECT_EQ(sandbox.ReadFile("/etc/target"), "untouched");
    for (const char* copy : {"/tmp/certificate.key", "/tmp/certificate.crt"})
    {
        struct stat info
        {
        };
        ASSERT_EQ(lstat(sandbox.Resolve(copy).c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(info.st_uid, 1000u);
    }
    const auto starts = ServerStarts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0][starts[0].size() - 2], "--keyfile=" + sandbox.Resolve("/tmp/certificate.key"));
    EXPECT_EQ(starts[0].back(), "--certfile=" + sandbox.Resolve("/tmp/certificate.crt"));
}

TEST_F(JupyterLabTest, StartAndStopNeedTheRight)
{
    std::ofstream(line) << "4242 jupyter-lab --ip 127.0.0.1 --port 8888\n";
    Json::Value refused = Post("/JupyterStop").BodyJson();
    EXPECT_FALSE(refused["result"].asBool());
    EXPECT_TRUE(sandbox.StubCalls(Program::Jupyter).empty());
    std::remove(line.c_str());
    Post("/JupyterLaunch");
    EXPECT_TRUE(ServerStarts().empty());

    const std::string cookie = AdminRight::Instance().Issue();
    Json::Value status = Post("/JupyterLaunch", cookie).BodyJson();
    if (UserOf1000().empty())
        return;
    EXPECT_TRUE(status["running"].asBool());
    EXPECT_EQ(status["token"].asString(), DeviceToken());
    Json::Value stopped = Post("/JupyterStop", cookie).BodyJson();
    EXPECT_FALSE(stopped["running"].asBool());
    EXPECT_EQ(stopped["server"].asString(), "---");
    const auto stops = sandbox.StubCalls(Program::Runuser);
    ASSERT_EQ(stops.size(), 4u) << "two calls, each split at runuser's \"--\"";
    EXPECT_EQ(stops[2], (std::vector<std::string>{"-u", UserOf1000()}));
    EXPECT_EQ(stops[3], (std::vector<std::string>{ProgramTable::Path(Program::Jupyter), "server", "stop", "8888"}));
}

TEST_F(JupyterLabTest, AFailedStopLeavesTheServerRunning)
{
    sandbox.StubProgram(Program::Jupyter, "", 1);
    std::ofstream(line) << "4242 jupyter-lab --ip 127.0.0.1 --port 8888\n";
    Json::Value status = JupyterLab::Instance().StopJson();
    EXPECT_TRUE(status["running"].asBool());
}

TEST_F(JupyterLabTest, NoAddressOrNoTokenStartsNothing)
{
    Helpers::SetInterfaceName("quorix-none0");
    JupyterLab::Instance().GetStatusJson(true, false);
    EXPECT_TRUE(ServerStarts().empty());
}

TEST_F(JupyterLabTest, TheTokenIsKeptPerDevice)
{
    const std::string first = JupyterLab::Instance().GetStatusJson(false, false)["token"].asString();
    EXPECT_EQ(first, DeviceToken());
    JupyterLab::ResetInstance();
    EXPECT_EQ(JupyterLab::Instance().GetStatusJson(false, false)["token"].asString(), first);
    // A token file others can read is replaced.
    chmod(sandbox.Resolve("/opt/TalvoTechnologies/Quorix/.quorix/jupyter-token").c_str(), 0644);
    JupyterLab::ResetInstance();
    const std::string replaced = JupyterLab::Instance().GetStatusJson(false, false)["token"].asString();
    EXPECT_NE(replaced, first);
    EXPECT_EQ(replaced, DeviceToken());
}
