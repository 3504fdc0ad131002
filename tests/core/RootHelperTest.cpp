#include "core/RootHelper.h"
#include "core/Log.h"
#include "core/SystemRoot.h"
#include "settings/JsonValue.h"
#include "support/ProcessObjects.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <memory>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Splits as the program's start does, with the unprivileged user taken as present. The
// test's own process never switches users; the forked child serves until it is told to
// end and then leaves at once, without running anything of the test program.
std::unique_ptr<RootHelper> StartHelper(bool parentDeathSignal = true)
{
    RootHelper::Startup startup;
    startup.hasAccount = [](int) { return true; };
    startup.root = true;
    startup.remainRoot = false;
    startup.parentDeathSignal = parentDeathSignal;
    auto helper = std::make_unique<RootHelper>(startup);
    if (!helper->Split())
        _exit(0);
    return helper;
}

// A program process of its own (forked) that splits off a helper, reports the helper's
// process id and then either leaves at once, without saying "Exit", or waits to be
// killed. Returns the program's and the helper's process ids; -1 for the helper when it
// was not reported.
struct SplitProgram
{
    pid_t program = -1;
    pid_t helper = -1;
};

SplitProgram ForkSplitProgram(bool parentDeathSignal, bool waitToBeKilled)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return {};
    const pid_t program = fork();
    if (program < 0)
        return {};
    if (program == 0)
    {
        close(pipeFds[0]);
        auto inner = StartHelper(parentDeathSignal);
        const pid_t child = inner->GetChildPid();
        [[maybe_unused]] ssize_t ignored = write(pipeFds[1], &child, sizeof child);
        if (!waitToBeKilled)
            _exit(0);
        for (;;)
            pause();
    }
    close(pipeFds[1]);
    SplitProgram split{program, -1};
    if (read(pipeFds[0], &split.helper, sizeof split.helper) != static_cast<ssize_t>(sizeof split.helper))
        split.helper = -1;
    close(pipeFds[0]);
    return split;
}

// A raw client connection to the helper's socket; -1 when it cannot connect.
int Connect()
{
    const std::string path = SystemRoot::Resolve(SystemRoot::RootHelperSocket);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends one request text and reads the reply text (empty when none came).
std::string Exchange(const std::string& request)
{
    const int fd = Connect();
    if (fd < 0)
        return "no connection";
    std::string reply;
    if (RootHelper::WriteMessage(fd, request))
        RootHelper::ReadMessage(fd, reply);
    close(fd);
    return reply;
}

// Waits until the connection is closed by the helper; the time that took, or a negative
// duration when data came instead.
Clock::duration WaitForClose(int fd, std::chrono::seconds limit)
{
    timeval timeout{static_cast<time_t>(limit.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const auto start = Clock::now();
    char byte;
    const ssize_t got = read(fd, &byte, 1);
    if (got != 0)
        return -1s;
    return Clock::now() - start;
}

// The exit status of a child within the time limit; -1 when it is still running.
int WaitForExit(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline)
    {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0)
            return -2;
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

bool Logged(int type, const std::string& text)
{
    for (const auto& record : Log::Instance().GetRecords())
    {
        if (record.type == type && record.text == text)
            return true;
    }
    return false;
}

bool ProcessIsGone(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return true;
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// A sandbox root with the socket's folder and a stub time-zone program.
struct RootHelperSandbox : ::testing::Test
{
    void SetUp() override
    {
        Log::Instance().Clear(); // counts below see this test's entries only
        sandbox.WriteFile("/tmp/.folder", "");
        sandbox.ShowRealProcesses(); // the helper identifies its parent through /proc
        sandbox.StubProgram(Program::Timedatectl);
        for (const char* zone : {"Etc/UTC", "Europe/Berlin"})
            sandbox.WriteFile(std::string(RootHelper::ZoneFolder) + zone, "TZif");
    }

    bool SocketExists() const { return sandbox.Exists(SystemRoot::RootHelperSocket); }
    size_t TimezoneCalls() const { return sandbox.StubCalls(Program::Timedatectl).size(); }

    SandboxRoot sandbox;
    FreshProcessObjects fresh;
};

// The same with a forked, serving helper.
struct RootHelperServer : RootHelperSandbox
{
    void SetUp() override
    {
        RootHelperSandbox::SetUp();
        helper = StartHelper();
        ASSERT_TRUE(helper->IsSplitActive());
        ASSERT_GT(helper->GetChildPid(), 0);
    }
    void TearDown() override { helper.reset(); }

    // The server answers requests of this process.
    bool Serving() { return helper->SetTimezone("Etc/UTC"); }

    std::unique_ptr<RootHelper> helper;
};
} // namespace

// --- Ending the server ------------------------------------------------------------------

struct RootHelperEnd : RootHelperServer, ::testing::WithParamInterface<const char*>
{
};

std::string RequestName(const ::testing::TestParamInfo<const char*>& info)
{
    static const char* const names[] = {"Exit", "NoCommand", "UnknownCommand", "CommandNotText", "NotJson"};
    return names[info.index];
}

TEST_P(RootHelperEnd, IsAnsweredTrueThenTheServerEndsAndRemovesItsSocket)
{
    ASSERT_TRUE(SocketExists());
    const JsonValue reply(Exchange(GetParam()));
    Json::Value expected(Json::objectValue);
    expected["result"] = true;
    EXPECT_EQ(reply, expected);
    EXPECT_EQ(WaitForExit(helper->GetChildPid(), 5s), 0);
    EXPECT_FALSE(SocketExists());
    EXPECT_EQ(TimezoneCalls(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Requests, RootHelperEnd,
                         ::testing::Values(R"({"command":"Exit"})", R"({"timezone":"Etc/UTC"})",
                                           R"({"command":"Reboot"})", R"({"command":5})", "not JSON at all"),
                         RequestName);

TEST_F(RootHelperServer, DestructionEndsTheChild)
{
    const pid_t child = helper->GetChildPid();
    helper.reset();
    EXPECT_TRUE(ProcessIsGone(child));
    EXPECT_FALSE(SocketExists());
}

TEST_F(RootHelperServer, StopSignalsToTheWholeGroupAreLeftToTheProgram)
{
    for (int signal : {SIGINT, SIGTERM})
        ASSERT_EQ(kill(helper->GetChildPid(), signal), 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(Serving());
}

TEST_F(RootHelperServer, RequestsFailWithAnErrorOnceTheChildHasEnded)
{
    Exchange(R"({"command":"Exit"})");
    ASSERT_EQ(WaitForExit(helper->GetChildPid(), 5s), 0);
    EXPECT_FALSE(helper->SetTimezone("Etc/UTC"));
    EXPECT_FALSE(helper->IsIPReachable("localhost"));
    EXPECT_TRUE(helper->SendCommand(JsonValue(R"({"command":"SetTimezone","timezone":"Etc/UTC"})")).isNull());
    EXPECT_TRUE(Logged(LogType::Error, "RootHelper: Cannot connect to root socket!"));
    EXPECT_EQ(TimezoneCalls(), 0u);
}

// --- Frames -------------------------------------------------------------------------------

TEST_F(RootHelperServer, LengthAboveTheLimitIsRefusedWithoutReadingTheBody)
{
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    const uint32_t length = RootHelper::MaxMessageLength + 1;
    ASSERT_EQ(write(fd, &length, sizeof length), 4);
    // The body is never sent: the helper must close without waiting for it.
    const auto waited = WaitForClose(fd, 10s);
    close(fd);
    EXPECT_GE(waited, 0s);
    EXPECT_LT(waited, RootHelper::StallTimeout / 2);
    EXPECT_TRUE(Serving());
}

TEST_F(RootHelperServer, FrameOfExactlyTheLimitIsRead)
{
    std::string request = R"({"command":"SetTimezone","timezone":"Europe/Berlin"})";
    request.resize(RootHelper::MaxMessageLength, ' ');
    const JsonValue reply(Exchange(request));
    EXPECT_EQ(reply["result"], true);
    const auto calls = sandbox.StubCalls(Program::Timedatectl);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"set-timezone", "Europe/Berlin"}));
}

TEST_F(RootHelperServer, FrameOfLengthZeroEndsTheConnectionOnly)
{
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    const uint32_t length = 0;
    ASSERT_EQ(write(fd, &length, sizeof length), 4);
    EXPECT_GE(WaitForClose(fd, 10s), 0s);
    close(fd);
    EXPECT_TRUE(Serving());
}

TEST_F(RootHelperServer, StalledFrameIsDroppedAfterTheTimeout)
{
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    const uint32_t length = 100;
    ASSERT_EQ(write(fd, &length, sizeof length), 4);
    ASSERT_EQ(write(fd, "{\"command\"", 10), 10);
    const auto waited = WaitForClose(fd, 30s);
    close(fd);
    EXPECT_GE(waited, RootHelper::StallTimeout - 1s);
    EXPECT_LT(waited, RootHelper::StallTimeout + 5s);
    EXPECT_TRUE(Serving());
    EXPECT_EQ(TimezoneCalls(), 1u);
}

TEST_F(RootHelperServer, EmptyConnectionsAndTheProbeLeaveTheServerRunning)
{
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    close(fd);
    const auto start = Clock::now();
    RootHelper::ProbeSocket();
    EXPECT_GE(Clock::now() - start, 100ms);
    EXPECT_TRUE(Serving());
}

TEST(RootHelperProbe, WithoutASocketReturnsAtOnce)
{
    SandboxRoot sandbox;
    const auto start = Clock::now();
    RootHelper::ProbeSocket();
    EXPECT_LT(Clock::now() - start, 100ms);
}

TEST_F(RootHelperServer, WronglyTypedRequestsAreAnsweredAndTheServerGoesOn)
{
    const char* requests[] = {
        R"({"command":"SetIp","mode":"static","ipAddress":5,"netmask":null})",
        R"({"command":"HandleExit","exitMode":"1","updateMode":[1]})",
        R"({"command":"SetTimezone","timezone":{"zone":"Etc/UTC"}})",
        R"({"command":"SetNTPSettings","Server":[1],"RootDistanceMaxSec":"a","ServerEnabled":"yes"})",
        R"({"command":"EnableService","name":7,"value":"on"})",
        R"({"command":"IsIPReachable","ipAddress":-1})",
    };
    for (const char* request : requests)
    {
        const JsonValue reply(Exchange(request));
        EXPECT_TRUE(reply.isObject() && reply["result"].isBool()) << request;
    }
    EXPECT_TRUE(Serving());
    EXPECT_EQ(TimezoneCalls(), 1u);
}

// --- Who is served --------------------------------------------------------------------------

TEST_F(RootHelperServer, OtherProcessGetsNoReplyAndRunsNothing)
{
    // A process other than the helper's parent: a child of this test.
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0)
    {
        int status = 0;
        for (const char* request : {R"({"command":"SetTimezone","timezone":"Europe/Berlin"})", R"({"command":"Exit"})"})
        {
            const int fd = Connect();
            if (fd < 0)
                _exit(10);
            RootHelper::WriteMessage(fd, request);
            char byte;
            if (read(fd, &byte, 1) > 0) // anything but an unanswered close
                status = 11;
            close(fd);
        }
        _exit(status);
    }
    EXPECT_EQ(WaitForExit(other, 10s), 0);
    EXPECT_EQ(TimezoneCalls(), 0u);
    EXPECT_TRUE(SocketExists());
    EXPECT_TRUE(Serving());
    EXPECT_EQ(TimezoneCalls(), 1u);
}

TEST_F(RootHelperSandbox, ChildEndsWithItsParent)
{
    // A program process of its own that splits and then dies without saying "Exit".
    const auto [program, child] = ForkSplitProgram(true, false);
    ASSERT_GE(program, 0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(WaitForExit(program, 5s), 0);
    const auto deadline = Clock::now() + 5s;
    while (!ProcessIsGone(child) && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ProcessIsGone(child));
}

// --- The split ------------------------------------------------------------------------------

TEST_F(RootHelperSandbox, NoUnprivilegedUserMeansNoSplitAndDirectWork)
{
    RootHelper::Startup startup;
    startup.hasAccount = [](int) { return false; };
    startup.root = true;
    startup.remainRoot = false;
    RootHelper helper(startup);
    EXPECT_TRUE(Logged(LogType::Warning, "No unprivileged user available. Staying at root level."));
    EXPECT_EQ(helper.GetChildPid(), -1);
    EXPECT_TRUE(helper.Split());
    EXPECT_FALSE(helper.IsSplitActive());
    EXPECT_FALSE(SocketExists());
    EXPECT_TRUE(helper.SetTimezone("Etc/UTC"));
    EXPECT_EQ(TimezoneCalls(), 1u);
    EXPECT_TRUE(helper.DropPrivileges());
}

TEST_F(RootHelperSandbox, RemainRootOrNoRootRightsMeansNoSplit)
{
    for (const bool remainRoot : {true, false})
    {
        RootHelper::Startup startup;
        startup.hasAccount = [](int) { return true; };
        startup.root = remainRoot; // no split either way: remain root, or no root rights
        startup.remainRoot = remainRoot;
        RootHelper helper(startup);
        EXPECT_EQ(helper.GetChildPid(), -1);
        EXPECT_TRUE(helper.Split());
        EXPECT_FALSE(helper.IsSplitActive());
        EXPECT_FALSE(SocketExists());
        EXPECT_TRUE(helper.SetTimezone("Etc/UTC"));
    }
    EXPECT_EQ(TimezoneCalls(), 2u);
    EXPECT_EQ(RootHelper::GetUnprivilegedUserId(), 1000);
    EXPECT_FALSE(RootHelper::IsFallbackUserActive());
}

TEST_F(RootHelperSandbox, FallsBackTo999WhenUser1000HasNoAccount)
{
    RootHelper::Startup startup;
    startup.hasAccount = [](int user) { return user == 999; };
    startup.root = true;
    startup.remainRoot = false;
    RootHelper helper(startup);
    if (!helper.Split())
        _exit(0);
    EXPECT_TRUE(helper.IsSplitActive());
    EXPECT_EQ(RootHelper::GetUnprivilegedUserId(), 999);
    EXPECT_TRUE(RootHelper::IsFallbackUserActive());

    struct stat info
    {
    };
    ASSERT_EQ(stat(sandbox.Resolve(SystemRoot::RootHelperSocket).c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0660u);
    if (geteuid() == 0)
    {
        EXPECT_EQ(info.st_uid, 999u);
        EXPECT_EQ(info.st_gid, 999u);
    }
}

// The program's own start-up on this machine: a real user switch happens only inside a
// child of the test, and only when user 1000 or 999 really exists.
TEST_F(RootHelperSandbox, StartupOfTheProgramSwitchesToTheUnprivilegedUser)
{
    Helpers::SetRemainRoot(false);
    const bool userExists = RootHelper::HasAccount(1000) || RootHelper::HasAccount(999);
    if (!Helpers::IsRoot())
    {
        RootHelper helper;
        EXPECT_TRUE(helper.Split());
        EXPECT_FALSE(helper.IsSplitActive());
        GTEST_SKIP() << "not running as root: no split to test";
    }
    if (!userExists)
    {
        RootHelper helper;
        EXPECT_TRUE(Logged(LogType::Warning, "No unprivileged user available. Staying at root level."));
        EXPECT_TRUE(helper.Split());
        EXPECT_FALSE(helper.IsSplitActive());
        EXPECT_FALSE(SocketExists());
        return;
    }

    // The dropped process must reach the socket inside the sandbox.
    chmod(sandbox.Path().c_str(), 0755);
    chmod(sandbox.Resolve("/tmp").c_str(), 0755);
    const pid_t program = fork();
    ASSERT_GE(program, 0);
    if (program == 0)
    {
        int status = 0;
        {
            RootHelper helper;
            if (!helper.Split())
                _exit(0);
            const auto user = static_cast<uid_t>(RootHelper::GetUnprivilegedUserId());
            if (!helper.IsSplitActive())
                status = 20;
            else if (!helper.DropPrivileges())
                status = 21;
            else if (getuid() != user || geteuid() != user || getgid() != user || getegid() != user)
                status = 22;
            else
            {
                // Exactly the user's own group and "video" remain.
                gid_t groups[64];
                const int count = getgroups(64, groups);
                std::set<gid_t> held(groups, groups + std::max(count, 0));
                std::set<gid_t> expected{user};
                if (const ::group* video = getgrnam("video"))
                    expected.insert(video->gr_gid);
                if (held != expected)
                    status = 23;
                else if (setuid(0) == 0)
                    status = 24;
                else if (!helper.SetTimezone("Etc/UTC")) // the socket admits the dropped user
                    status = 25;
            }
        }
        _exit(status);
    }
    EXPECT_EQ(WaitForExit(program, 20s), 0);
    EXPECT_EQ(TimezoneCalls(), 1u);
}

TEST_F(RootHelperSandbox, SetFilePermissionsGivesTheFileToTheUnprivilegedUserWhenRoot)
{
    const std::string file = "/opt/TalvoTechnologies/Quorix/.quorix/Quorix.ini";
    sandbox.WriteFile(file, "{}", 0666);
    RootHelper::SetFilePermissions(sandbox.Resolve(file), 0600);
    struct stat info
    {
    };
    ASSERT_EQ(stat(sandbox.Resolve(file).c_str(), &info), 0);
    if (getuid() == 0)
    {
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(info.st_uid, static_cast<uid_t>(RootHelper::GetUnprivilegedUserId()));
        EXPECT_EQ(info.st_gid, static_cast<gid_t>(RootHelper::GetUnprivilegedUserId()));
    }
    else
    {
        EXPECT_EQ(info.st_mode & 07777, 0666u);
    }
    EXPECT_EQ(RootHelper::IsRootUser(), getuid() == 0);
}

// A link planted in a settings file's place: root must change neither the target nor
// the folder it lies in.
TEST_F(RootHelperSandbox, SetFilePermissionsNeverFollowsALink)
{
    if (getuid() != 0)
        GTEST_SKIP() << "only root changes owners";
    sandbox.WriteFile("/secret/target", "keep", 0640);
    const std::string link = sandbox.Resolve("/settings/Quorix.ini");
    sandbox.WriteFile("/settings/.folder", "");
    ASSERT_EQ(symlink(sandbox.Resolve("/secret/target").c_str(), link.c_str()), 0);
    const std::string folderLink = sandbox.Resolve("/settings/folder");
    ASSERT_EQ(symlink(sandbox.Resolve("/secret").c_str(), folderLink.c_str()), 0);

    RootHelper::SetFilePermissions(link, 0644);
    RootHelper::SetFolderPermissions(folderLink);

    struct stat target
    {
    };
    ASSERT_EQ(stat(sandbox.Resolve("/secret/target").c_str(), &target), 0);
    EXPECT_EQ(target.st_mode & 07777, 0640u);
    EXPECT_EQ(target.st_uid, 0u);
    ASSERT_EQ(stat(sandbox.Resolve("/secret").c_str(), &target), 0);
    EXPECT_EQ(target.st_uid, 0u);
    EXPECT_EQ(sandbox.ReadFile("/secret/target"), "keep");
}

TEST_F(RootHelperSandbox, SetFolderPermissionsLeavesNoFolderWritableForOthers)
{
    const std::string folder = sandbox.Resolve("/opt/TalvoTechnologies/Quorix/.quorix");
    std::filesystem::create_directories(folder);
    chmod(folder.c_str(), 0777);
    RootHelper::SetFolderPermissions(folder);
    struct stat info
    {
    };
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    if (getuid() == 0)
        EXPECT_EQ(info.st_uid, static_cast<uid_t>(RootHelper::GetUnprivilegedUserId()));
}

// --- The helper's lifetime and its peer ------------------------------------------------------

// kill -9 of the program: the helper must not stay behind as root, and the next start
// gets the socket.
TEST_F(RootHelperSandbox, HelperEndsWithinASecondOfAKilledParentAndTheNextStartWorks)
{
    // Without the parent-death signal, as on a kernel that does not deliver it.
    const auto [program, child] = ForkSplitProgram(false, true);
    ASSERT_GE(program, 0);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(SocketExists());

    ASSERT_EQ(kill(program, SIGKILL), 0);
    ASSERT_EQ(WaitForExit(program, 5s), 128 + SIGKILL);
    const auto killed = Clock::now();
    while (!ProcessIsGone(child) && Clock::now() - killed < 1s)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ProcessIsGone(child)) << "the helper outlived its parent";
    EXPECT_FALSE(RootHelper::ProbeSocket()) << "nobody may answer on the socket any more";

    auto next = StartHelper();
    EXPECT_TRUE(next->SetTimezone("Etc/UTC"));
}

// A process that has the parent's id but started later (the id of a dead parent given
// anew) is another process and gets no reply; the start time is what tells them apart.
TEST_F(RootHelperSandbox, PeerWithTheParentsIdButAnotherStartTimeGetsNoReply)
{
    // The sandbox's own process table: this process with a start time the test controls.
    std::filesystem::remove(sandbox.Resolve("/proc"));
    const std::string stat = "/proc/" + std::to_string(getpid()) + "/stat";
    auto statLine = [](const char* startTime)
    {
        std::string line = std::to_string(getpid()) + " (test (x) y) S";
        for (int field = 4; field <= 21; ++field)
            line += " " + std::to_string(field);
        return line + " " + startTime + " 23 24\n";
    };
    sandbox.WriteFile(stat, statLine("777001"));
    auto helper = StartHelper();
    ASSERT_TRUE(helper->SetTimezone("Etc/UTC"));

    sandbox.WriteFile(stat, statLine("777002"));
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    // The helper may refuse (and close) before the request is written: the write may fail.
    RootHelper::WriteMessage(fd, R"({"command":"SetTimezone","timezone":"Europe/Berlin"})");
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte;
    EXPECT_LE(read(fd, &byte, 1), 0) << "a reply came";
    close(fd);
    EXPECT_EQ(TimezoneCalls(), 1u);

    sandbox.WriteFile(stat, statLine("777001"));
    EXPECT_TRUE(helper->SetTimezone("Etc/UTC"));
    EXPECT_EQ(TimezoneCalls(), 2u);
}

// The parent's id but another user: no reply, nothing run.
TEST_F(RootHelperSandbox, PeerWithTheParentsIdButAnotherUserGetsNoReply)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "switching users needs root";
    const pid_t program = fork();
    ASSERT_GE(program, 0);
    if (program == 0)
    {
        int status = 0;
        {
            auto helper = StartHelper();
            const auto group = static_cast<gid_t>(RootHelper::GetUnprivilegedUserId());
            // Effective user 4321 (neither the start user nor the unprivileged one) in the
            // socket's group, so that the file system lets the connection through.
            if (setresgid(group, group, 0) != 0 || setresuid(4321, 4321, 0) != 0)
                _exit(30);
            const int fd = Connect();
            if (fd < 0)
                status = 31;
            else
            {
                RootHelper::WriteMessage(fd, R"({"command":"SetTimezone","timezone":"Europe/Berlin"})");
                char byte;
                if (read(fd, &byte, 1) > 0)
                    status = 32;
                close(fd);
            }
            if (setresuid(0, 0, 0) != 0 || setresgid(0, 0, 0) != 0)
                _exit(33);
            if (status == 0 && !helper->SetTimezone("Etc/UTC"))
                status = 34;
        }
        _exit(status);
    }
    EXPECT_EQ(WaitForExit(program, 20s), 0);
    EXPECT_EQ(TimezoneCalls(), 1u);
}

// A socket left by a helper that ended uncleanly tells of no running instance.
TEST_F(RootHelperSandbox, ProbeTellsADeadSocketFromALiveServerAndRemovesIt)
{
    const std::string path = sandbox.Resolve(SystemRoot::RootHelperSocket);
    const int dead = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(dead, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(dead);
    ASSERT_TRUE(SocketExists());
    EXPECT_FALSE(RootHelper::ProbeSocket());
    EXPECT_TRUE(SocketExists()) << "a socket only just bound may belong to a helper that does not listen yet";

    // Bound a minute ago.
    timespec times[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_FALSE(RootHelper::ProbeSocket());
    EXPECT_FALSE(SocketExists()) << "the dead socket stays in the way";

    auto helper = StartHelper();
    EXPECT_TRUE(RootHelper::ProbeSocket());
    EXPECT_TRUE(SocketExists());
    EXPECT_TRUE(helper->SetTimezone("Etc/UTC"));
}

TEST(RootHelperCommandLine, SystemctlInvocationNamesTheServiceUnit)
{
    EXPECT_EQ(RootHelper::GetSystemctlCommand("enable", "quorix"),
              (std::vector<std::string>{"enable", "quorix.service"}));
}
