#include "core/Helpers.h"
#include "core/Log.h"
#include "core/NtpSettings.h"
#include "core/ProgramTable.h"
#include "core/RootHelper.h"
#include "core/Sha256.h"
#include "core/SystemRoot.h"
#include "settings/JsonValue.h"
#include "support/ProcessObjects.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Arguments = std::vector<std::string>;

constexpr const char* Timesync = "/etc/systemd/timesyncd.conf";
const std::string Install = "/opt/TalvoTechnologies/Quorix/";

// Splits as the program's start does, with the unprivileged user taken as present; the
// forked child serves until it is told to end and then leaves at once.
std::unique_ptr<RootHelper> StartHelper()
{
    RootHelper::Startup startup;
    startup.hasAccount = [](int) { return true; };
    startup.root = true;
    startup.remainRoot = false;
    auto helper = std::make_unique<RootHelper>(startup);
    if (!helper->Split())
        _exit(0);
    return helper;
}

// A helper that works directly in this process.
std::unique_ptr<RootHelper> DirectHelper()
{
    RootHelper::Startup startup;
    startup.root = false;
    return std::make_unique<RootHelper>(startup);
}

size_t CountLogged(int type, const std::string& text)
{
    size_t count = 0;
    for (const auto& record : Log::Instance().GetRecords())
    {
        if (record.type == type && record.text == text)
            ++count;
    }
    return count;
}

size_t CountLoggedStartingWith(const std::string& prefix)
{
    size_t count = 0;
    for (const auto& record : Log::Instance().GetRecords())
    {
        if (record.text.starts_with(prefix))
            ++count;
    }
    return count;
}

NtpSettings MakeNtp()
{
    NtpSettings ntp;
    ntp.server = "ntp.example.org";
    ntp.fallbackServer = "fallback.example.org";
    ntp.rootDistanceMaxSec = 5;
    ntp.pollIntervalMinSec = 32;
    ntp.pollIntervalMaxSec = 2048;
    return ntp;
}

struct CommandSandbox : ::testing::Test
{
    void SetUp() override
    {
        Log::Instance().Clear(); // counts below see this test's entries only
        sandbox.WriteFile("/tmp/.folder", "");
        sandbox.ShowRealProcesses(); // the helper identifies its parent through /proc
        for (Program program : {Program::Timedatectl, Program::Systemctl, Program::Ping, Program::Reboot,
                                Program::Shutdown, Program::SystemdRun, Program::Mv, Program::Chmod})
            sandbox.StubProgram(program);
        // The zone database knows the zones the cases set.
        for (const char* zone :
             {"Europe/Berlin", "America/Argentina/Buenos_Aires", "Etc/GMT+1", "Europe/Zurich", "Etc/UTC"})
            sandbox.WriteFile(std::string(RootHelper::ZoneFolder) + zone, "TZif");
    }

    std::vector<Arguments> Calls(Program program) const { return sandbox.StubCalls(program); }

    // Puts an upload into the update folder as the web pages do.
    void Stage(const char* systemPath, const std::string& content) const
    {
        sandbox.WriteFile(Install + ".folder", "");
        ASSERT_TRUE(RootHelper::PrepareUpdateFolder());
        sandbox.WriteFile(systemPath, content, 0644);
    }
    void StageProgram() const
    {
        Stage(SystemRoot::InstallProgram, std::string("\x7f"
                                                      "ELF\x02\x01\x01",
                                                      7) +
                                              "code");
    }
    void StagePackage() const { Stage(SystemRoot::InstallPackage, "!<arch>\ndebian-binary"); }
    // The digest the upload check records: that of the file as it stands now.
    std::string StagedDigest(const char* systemPath) const { return Sha256::OfText(sandbox.ReadFile(systemPath)); }

    SandboxRoot sandbox;
    FreshProcessObjects fresh;
};

struct CommandServer : CommandSandbox
{
    void SetUp() override
    {
        CommandSandbox::SetUp();
        helper = StartHelper();
        ASSERT_TRUE(helper->IsSplitActive());
    }
    void TearDown() override { helper.reset(); }

    std::unique_ptr<RootHelper> helper;
};
} // namespace

// --- Values checked before they reach a command line ------------------------------------

enum class Operation
{
    Timezone,
    Enable,
    Activate,
    Reachable,
};

struct CheckCase
{
    Operation operation;
    const char* value;
    bool runs;
};

struct CheckedValues : CommandSandbox, ::testing::WithParamInterface<CheckCase>
{
};

void PrintTo(const CheckCase& value, std::ostream* out)
{
    *out << ::testing::PrintToString(std::string(value.value));
}

std::string CheckName(const ::testing::TestParamInfo<CheckCase>& info)
{
    static const char* const names[] = {"Timezone", "Enable", "Activate", "Reachable"};
    return names[static_cast<int>(info.param.operation)] + std::to_string(info.index) +
           (info.param.runs ? "Runs" : "Refused");
}

TEST_P(CheckedValues, OnlyAcceptedValuesReachTheProgramAsOneArgument)
{
    const auto& param = GetParam();
    const std::string value = param.value;
    auto helper = DirectHelper();
    Program program = Program::Systemctl;
    Arguments expected;
    bool result = param.runs;
    switch (param.operation)
    {
    case Operation::Timezone:
        program = Program::Timedatectl;
        result = helper->SetTimezone(value);
        expected = {"set-timezone", value};
        break;
    case Operation::Enable:
        helper->EnableService(value, true);
        expected = {"enable", value + ".service"};
        break;
    case Operation::Activate:
        helper->ActivateService(value, false);
        expected = {"stop", value + ".service"};
        break;
    case Operation::Reachable:
        program = Program::Ping;
        result = helper->IsIPReachable(value);
        // The stub's record ends each call with a line "--", so ping's own "--" before
        // the host splits its call in two.
        expected = {"-c", "1", "-W", "1"};
        break;
    }
    const auto calls = Calls(program);
    if (param.runs && param.operation == Operation::Reachable)
    {
        EXPECT_EQ(calls, (std::vector<Arguments>{expected, {value}}));
    }
    else if (param.runs)
    {
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0], expected);
    }
    else
    {
        EXPECT_TRUE(calls.empty());
    }
    EXPECT_EQ(result, param.runs); // the service operations give no result
    if (param.operation == Operation::Enable || param.operation == Operation::Activate)
    {
        const std::string line = param.operation == Operation::Enable ? "Error writing 'EnableService'!"
                                                                      : "Error writing 'ActivateService'!";
        EXPECT_EQ(CountLogged(LogType::Error, line), param.runs ? 0u : 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckedValues,
    ::testing::Values(
        CheckCase{Operation::Timezone, "Europe/Berlin", true},
        CheckCase{Operation::Timezone, "America/Argentina/Buenos_Aires", true},
        CheckCase{Operation::Timezone, "Etc/GMT+1", true}, CheckCase{Operation::Timezone, "-x", false},
        CheckCase{Operation::Timezone, "/etc/localtime", false},
        CheckCase{Operation::Timezone, "../../etc/passwd", false},
        CheckCase{Operation::Timezone, "Europe/../../x", false},
        CheckCase{Operation::Timezone, "Europe/Berlin\n", false},
        CheckCase{Operation::Timezone, "Europe Berlin", false}, CheckCase{Operation::Timezone, "", false},
        CheckCase{Operation::Timezone, "Europe/Atlantis", false}, CheckCase{Operation::Timezone, "Europe", false},
        CheckCase{Operation::Enable, "quorix", true}, CheckCase{Operation::Enable, "ssh", false},
        CheckCase{Operation::Enable, "-x", false}, CheckCase{Operation::Enable, "quorix/../ssh", false},
        CheckCase{Operation::Activate, "gvbeacon@eth0", true},
        CheckCase{Operation::Activate, "systemd-timesyncd", true}, CheckCase{Operation::Activate, "--now", false},
        CheckCase{Operation::Activate, "a/b", false}, CheckCase{Operation::Activate, "a b", false},
        CheckCase{Operation::Activate, "", false}, CheckCase{Operation::Reachable, "192.168.1.1", true},
        CheckCase{Operation::Reachable, "fe80::1", true}, CheckCase{Operation::Reachable, "time-server.local", true},
        CheckCase{Operation::Reachable, "-c", false}, CheckCase{Operation::Reachable, "1.2.3.4;id", false},
        CheckCase{Operation::Reachable, "a b", false}),
    CheckName);

TEST_F(CommandServer, TimezoneBeginningWithADashRunsNothing)
{
    EXPECT_FALSE(helper->SetTimezone("-x"));
    EXPECT_TRUE(Calls(Program::Timedatectl).empty());
    EXPECT_TRUE(helper->SetTimezone("Europe/Zurich"));
    ASSERT_EQ(Calls(Program::Timedatectl).size(), 1u);
    EXPECT_EQ(Calls(Program::Timedatectl)[0], (Arguments{"set-timezone", "Europe/Zurich"}));
}

// The helper's failure reaches the caller and the program's own log.
TEST_F(CommandServer, FailedServiceChangeAnswersFalseAndIsLoggedByTheProgram)
{
    sandbox.StubProgram(Program::Systemctl, "", 1);
    EXPECT_FALSE(helper->EnableService("quorix", true));
    EXPECT_FALSE(helper->ActivateService("gvbeacon@eth0", false));
    EXPECT_FALSE(helper->EnableService("ssh", true)) << "a unit other than the program's own";
    EXPECT_EQ(CountLogged(LogType::Error, "Error writing 'EnableService'!"), 2u);
    EXPECT_EQ(CountLogged(LogType::Error, "Error writing 'ActivateService'!"), 1u);
    sandbox.StubProgram(Program::Systemctl);
    EXPECT_TRUE(helper->EnableService("quorix", false));
    EXPECT_EQ(CountLogged(LogType::Error, "Error writing 'EnableService'!"), 2u);
}

TEST_F(CommandServer, ServiceAndReachabilityCommandsRunInTheChild)
{
    helper->EnableService("quorix", false);
    helper->EnableService("ssh", true);
    helper->ActivateService("gvbeacon@eth0", true);
    EXPECT_TRUE(helper->IsIPReachable("127.0.0.1"));
    sandbox.StubProgram(Program::Ping, "", 1);
    EXPECT_FALSE(helper->IsIPReachable("127.0.0.1"));
    EXPECT_EQ(Calls(Program::Systemctl),
              (std::vector<Arguments>{{"disable", "quorix.service"}, {"start", "gvbeacon@eth0.service"}}));
    EXPECT_EQ(Calls(Program::Ping).size(), 4u) << "two calls, each split at ping's \"--\"";
}

// --- Exit actions ---------------------------------------------------------------------------

struct ExitCase
{
    int exitMode;
    int updateMode;
    bool waits;
    Program program;
    bool runs;
};

void PrintTo(const ExitCase& value, std::ostream* out)
{
    *out << value.exitMode << "/" << value.updateMode;
}

struct ExitActions : CommandSandbox, ::testing::WithParamInterface<ExitCase>
{
};

TEST_P(ExitActions, RunTheirProgramAfterTheirWait)
{
    const auto& param = GetParam();
    StagePackage();
    const auto start = Clock::now();
    EXPECT_TRUE(RootHelper::ExecuteExit(param.exitMode, param.updateMode, StagedDigest(SystemRoot::InstallPackage)));
    const auto took = Clock::now() - start;
    if (param.waits)
    {
        EXPECT_GE(took, RootHelper::ExitDelay);
    }
    else
    {
        EXPECT_LT(took, RootHelper::ExitDelay);
    }

    for (Program program : {Program::Reboot, Program::Shutdown, Program::SystemdRun, Program::Mv, Program::Chmod})
    {
        const auto calls = Calls(program);
        if (!param.runs || program != param.program)
        {
            EXPECT_TRUE(calls.empty()) << ProgramTable::Name(program);
            continue;
        }
        ASSERT_EQ(calls.size(), 1u);
        if (program == Program::Reboot)
        {
            EXPECT_EQ(calls[0], Arguments{});
        }
        if (program == Program::Shutdown)
        {
            EXPECT_EQ(calls[0], Arguments{"now"});
        }
        if (program == Program::SystemdRun)
        {
            const std::string root = sandbox.Path();
            const std::string script =
                root + "usr/bin/sleep 2; " + root + "usr/bin/apt-get install --yes --allow-downgrades --reinstall " +
                root + "opt/TalvoTechnologies/Quorix/update/quorix_install.deb 2>&1 > " + root +
                "opt/TalvoTechnologies/Quorix/update/quorix.log; " + root +
                "opt/TalvoTechnologies/Quorix/StartApp.sh " + root + "opt/TalvoTechnologies/Quorix/Quorix --nokey";
            EXPECT_EQ(calls[0], (Arguments{root + "usr/bin/bash", "-c", script}));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ExitActions,
    ::testing::Values(ExitCase{1, 0, true, Program::Reboot, true}, ExitCase{2, 3, true, Program::Shutdown, true},
                      ExitCase{5, 1, false, Program::SystemdRun, true},
                      ExitCase{5, 2, false, Program::SystemdRun, true}, ExitCase{5, 4, false, Program::Reboot, false},
                      ExitCase{0, 1, false, Program::Reboot, false}, ExitCase{3, 0, false, Program::Reboot, false},
                      ExitCase{4, 0, false, Program::Reboot, false}),
    [](const auto& info)
    { return "Exit" + std::to_string(info.param.exitMode) + "Update" + std::to_string(info.param.updateMode); });

TEST_F(CommandSandbox, ProgramFileUpdateReplacesTheProgramAndStartsItWithoutWaiting)
{
    const std::string folder = sandbox.Resolve(Install);
    const std::string record = sandbox.Resolve("/startapp-calls");
    // The start script stays running (its console output closed, so that the test's
    // output ends with the test); the update must not wait for it.
    sandbox.WriteFile(Install + "StartApp.sh",
                      "#!/bin/bash\nexec >/dev/null 2>&1\nprintf '%s\\n' \"$@\" > '" + record + ".part'\nmv '" +
                          record + ".part' '" + record + "'\nsleep 10\n",
                      0755);
    StageProgram();
    const auto start = Clock::now();
    EXPECT_TRUE(RootHelper::ExecuteExit(5, 3, StagedDigest(SystemRoot::InstallProgram)));
    EXPECT_GE(Clock::now() - start, RootHelper::ExitDelay);
    EXPECT_LT(Clock::now() - start, RootHelper::ExitDelay + 5s);
    EXPECT_EQ(Calls(Program::Mv),
              (std::vector<Arguments>{{folder + "Quorix", folder + "Quorix.bak"},
                                      {sandbox.Resolve(SystemRoot::InstallProgram), folder + "Quorix"}}));
    EXPECT_EQ(Calls(Program::Chmod), (std::vector<Arguments>{{"+x", folder + "Quorix"}}));
    const auto deadline = Clock::now() + 10s;
    while (!sandbox.Exists("/startapp-calls") && Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sandbox.ReadFile("/startapp-calls"), folder + "Quorix\n--nokey\n");
}

// --- Update staging ----------------------------------------------------------------------------

// What may stand in the update folder instead of a usable program file.
enum class BadUpload
{
    Missing,
    NotAProgram,
    LinkToAProgram,
    OwnedByAnotherUser,
    FolderOpenToOthers,
};

struct BadUploadTest : CommandSandbox, ::testing::WithParamInterface<BadUpload>
{
};

// The installed program stays in place, nothing is moved or started, and failure is
// reported.
TEST_P(BadUploadTest, ProgramFileUpdateKeepsTheInstalledProgramAndFails)
{
    const std::string staged = sandbox.Resolve(SystemRoot::InstallProgram);
    StageProgram();
    // The digest of what the check saw: the refusal comes from the case, not from it.
    std::string digest = StagedDigest(SystemRoot::InstallProgram);
    switch (GetParam())
    {
    case BadUpload::Missing:
        std::filesystem::remove(staged);
        break;
    case BadUpload::NotAProgram:
        sandbox.WriteFile(SystemRoot::InstallProgram, "<html>upload page</html>");
        digest = StagedDigest(SystemRoot::InstallProgram);
        break;
    case BadUpload::LinkToAProgram:
        sandbox.WriteFile("/elsewhere/program",
                          std::string("\x7f"
                                      "ELF",
                                      4) +
                              "code",
                          0755);
        std::filesystem::remove(staged);
        ASSERT_EQ(symlink(sandbox.Resolve("/elsewhere/program").c_str(), staged.c_str()), 0);
        digest = StagedDigest(SystemRoot::InstallProgram);
        break;
    case BadUpload::OwnedByAnotherUser:
        if (geteuid() != 0)
            GTEST_SKIP() << "only root gives files away";
        ASSERT_EQ(chown(staged.c_str(), 4321, 4321), 0);
        break;
    case BadUpload::FolderOpenToOthers:
        ASSERT_EQ(chmod(sandbox.Resolve(SystemRoot::UpdateFolder).c_str(), 0777), 0);
        break;
    }
    sandbox.WriteFile(Install + "Quorix", "installed", 0755);
    sandbox.WriteFile(Install + "StartApp.sh", "#!/bin/sh\ntouch '" + sandbox.Resolve("/started") + "'\n", 0755);

    testing::internal::CaptureStdout();
    EXPECT_FALSE(RootHelper::ExecuteExit(5, 3, digest));
    EXPECT_TRUE(testing::internal::GetCapturedStdout().ends_with("\n!\n")) << "no failure mark";
    EXPECT_TRUE(Calls(Program::Mv).empty());
    EXPECT_TRUE(Calls(Program::Chmod).empty());
    EXPECT_EQ(sandbox.ReadFile(Install + "Quorix"), "installed");
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(sandbox.Exists("/started"));
    EXPECT_EQ(CountLoggedStartingWith("RootHelper: Update file '"), 1u);
}

std::string BadUploadName(const ::testing::TestParamInfo<BadUpload>& info)
{
    static const char* const names[] = {"Missing", "NotAProgram", "LinkToAProgram", "OwnedByAnotherUser",
                                        "FolderOpenToOthers"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Uploads, BadUploadTest,
                         ::testing::Values(BadUpload::Missing, BadUpload::NotAProgram, BadUpload::LinkToAProgram,
                                           BadUpload::OwnedByAnotherUser, BadUpload::FolderOpenToOthers),
                         BadUploadName);

TEST_F(CommandSandbox, PackageUpdateWithoutAStagedPackageRunsNothing)
{
    sandbox.WriteFile(Install + ".folder", "");
    ASSERT_TRUE(RootHelper::PrepareUpdateFolder());
    // A package at the old, shared place counts for nothing.
    sandbox.WriteFile("/tmp/quorix_install.deb", "planted");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(RootHelper::ExecuteExit(5, 1, Sha256::OfText("planted")));
    EXPECT_TRUE(testing::internal::GetCapturedStdout().ends_with("\n!\n")) << "no failure mark";
    EXPECT_TRUE(Calls(Program::SystemdRun).empty());
}

// A staged file is installed only with the digest of the file the upload check examined.
enum class GivenDigest
{
    None,
    OfAnotherFile,
    Shortened, // the staged file's digest, cut after 16 digits
};

struct DigestCase
{
    const char* name;
    int updateMode;
    GivenDigest given;
    const char* reason;
};

void PrintTo(const DigestCase& value, std::ostream* out)
{
    *out << value.name;
}

struct UpdateDigestTest : CommandSandbox, ::testing::WithParamInterface<DigestCase>
{
};

TEST_P(UpdateDigestTest, WithoutTheCheckedFilesDigestTheUpdateInstallsNothing)
{
    const auto& param = GetParam();
    const bool program = param.updateMode == Helpers::UpdateModeProgramFile;
    const char* path = program ? SystemRoot::InstallProgram : SystemRoot::InstallPackage;
    if (program)
        StageProgram();
    else
        StagePackage();
    sandbox.WriteFile(Install + "Quorix", "installed", 0755);
    std::string digest;
    if (param.given == GivenDigest::OfAnotherFile)
        digest = Sha256::OfText("another file");
    else if (param.given == GivenDigest::Shortened)
        digest = StagedDigest(path).substr(0, 16);

    testing::internal::CaptureStdout();
    EXPECT_FALSE(RootHelper::ExecuteExit(Helpers::ExitModeUpdate, param.updateMode, digest));
    EXPECT_TRUE(testing::internal::GetCapturedStdout().ends_with("!\n")) << "no failure mark";
    for (Program other : {Program::SystemdRun, Program::Mv, Program::Chmod})
        EXPECT_TRUE(Calls(other).empty()) << ProgramTable::Name(other);
    EXPECT_EQ(sandbox.ReadFile(Install + "Quorix"), "installed");
    const std::string refusal = "RootHelper: Update file '" + sandbox.Resolve(path) + "' refused: " + param.reason;
    EXPECT_EQ(CountLogged(LogType::Error, refusal), 1u);
}

constexpr const char* NoDigest = "no digest of the checked file";
constexpr const char* Changed = "changed since it was checked";

INSTANTIATE_TEST_SUITE_P(
    Digests, UpdateDigestTest,
    ::testing::Values(
        DigestCase{"PackageWithoutDigest", Helpers::UpdateModeApplication, GivenDigest::None, NoDigest},
        DigestCase{"OtherPackageWithoutDigest", Helpers::UpdateModeOtherPackage, GivenDigest::None, NoDigest},
        DigestCase{"ProgramFileWithoutDigest", Helpers::UpdateModeProgramFile, GivenDigest::None, NoDigest},
        DigestCase{"PackageOfAnotherFile", Helpers::UpdateModeApplication, GivenDigest::OfAnotherFile, Changed},
        DigestCase{"ProgramFileOfAnotherFile", Helpers::UpdateModeProgramFile, GivenDigest::OfAnotherFile, Changed},
        DigestCase{"PackageWithAShortenedDigest", Helpers::UpdateModeApplication, GivenDigest::Shortened, Changed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandSandbox, UpdateFolderIsMadeForTheProgramAloneAndNeverThroughALink)
{
    sandbox.WriteFile(Install + ".folder", "");
    const std::string folder = sandbox.Resolve(SystemRoot::UpdateFolder);
    ASSERT_TRUE(RootHelper::PrepareUpdateFolder());
    struct stat info
    {
    };
    ASSERT_EQ(lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    if (geteuid() == 0)
        EXPECT_EQ(info.st_uid, static_cast<uid_t>(RootHelper::GetUnprivilegedUserId()));

    // A link in the folder's place: refused, its target left alone.
    std::filesystem::remove(folder);
    sandbox.WriteFile("/elsewhere/.folder", "");
    chmod(sandbox.Resolve("/elsewhere").c_str(), 0755);
    ASSERT_EQ(symlink(sandbox.Resolve("/elsewhere").c_str(), folder.substr(0, folder.size() - 1).c_str()), 0);
    EXPECT_FALSE(RootHelper::PrepareUpdateFolder());
    ASSERT_EQ(stat(sandbox.Resolve("/elsewhere").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(info.st_uid, geteuid());
}

TEST_F(CommandSandbox, FailedExitActionPrintsAnExclamationMark)
{
    sandbox.StubProgram(Program::Shutdown, "", 1);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(RootHelper::ExecuteExit(2, 0));
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("!\n"), std::string::npos);
}

TEST_F(CommandServer, HandleExitWithRebootRunsTheStubAfterTheWaitAndRepliesAfterwards)
{
    const auto start = Clock::now();
    helper->HandleExit(1, 0);
    EXPECT_GE(Clock::now() - start, RootHelper::ExitDelay);
    // The reply came after the command had returned: its call is already recorded.
    EXPECT_EQ(Calls(Program::Reboot), std::vector<Arguments>(1));
    EXPECT_TRUE(helper->SetTimezone("Etc/UTC"));
}

// The digest reaches the root side: with it the staged package is installed, without it
// nothing runs.
TEST_F(CommandServer, HandleExitHandsTheDigestToTheRootSide)
{
    StagePackage();
    helper->HandleExit(Helpers::ExitModeUpdate, Helpers::UpdateModeApplication, "");
    EXPECT_TRUE(Calls(Program::SystemdRun).empty());
    helper->HandleExit(Helpers::ExitModeUpdate, Helpers::UpdateModeApplication,
                       StagedDigest(SystemRoot::InstallPackage));
    EXPECT_EQ(Calls(Program::SystemdRun).size(), 1u);
    EXPECT_TRUE(helper->SetTimezone("Etc/UTC"));
}

TEST_F(CommandServer, HandleExitWithAnUnknownUpdateModeDoesNothing)
{
    helper->HandleExit(5, 4);
    for (Program program : {Program::Reboot, Program::Shutdown, Program::SystemdRun, Program::Mv})
        EXPECT_TRUE(Calls(program).empty());
    EXPECT_TRUE(helper->SetTimezone("Etc/UTC"));
}

// --- NTP configuration --------------------------------------------------------------------

struct NtpCase
{
    const char* name;
    const char* before;
    const char* after;
};

void PrintTo(const NtpCase& value, std::ostream* out)
{
    *out << value.name;
}

struct NtpFiles : CommandSandbox, ::testing::WithParamInterface<NtpCase>
{
};

TEST_P(NtpFiles, AreRewrittenAsTheTimeSectionRequires)
{
    sandbox.WriteFile(Timesync, GetParam().before);
    NtpSettings ntp = MakeNtp();
    ntp.serverEnabled = true;
    ntp.rootDistanceMaxSec = 7;
    ntp.pollIntervalMaxSecEnabled = true;
    const JsonValue reply = RootHelper::WriteNtpConfiguration(ntp);
    EXPECT_EQ(sandbox.ReadFile(Timesync), GetParam().after);
    EXPECT_EQ(reply["result"], true);
    EXPECT_EQ(reply["strID"], 67);
    EXPECT_FALSE(reply.isMember("message"));
    EXPECT_EQ(Calls(Program::Systemctl), (std::vector<Arguments>{{"restart", "systemd-timesyncd.service"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Files, NtpFiles,
    ::testing::Values(
        NtpCase{"WithoutTimeSection", "# comment\nNTP=kept.example.org",
                "# comment\nNTP=kept.example.org\n[Time]\nNTP=ntp.example.org\n#FallbackNTP=fallback.example.org\n"
                "#RootDistanceMaxSec=7\n#PollIntervalMinSec=32\nPollIntervalMaxSec=2048\n"},
        NtpCase{"CommentedAndActiveLines",
                "[Unit]\nNTP=before.example.org\n[Time]\n#NTP=old.example.org\n  PollIntervalMinSec=16\n#Other=1\n",
                "[Unit]\nNTP=before.example.org\n[Time]\nNTP=ntp.example.org\n#PollIntervalMinSec=32\n#Other=1\n"
                "#FallbackNTP=fallback.example.org\n#RootDistanceMaxSec=7\nPollIntervalMaxSec=2048\n"},
        NtpCase{
            "EverySettingPresent",
            "[Time]\n#NTP=\n#FallbackNTP=x\n#RootDistanceMaxSec=5\n#PollIntervalMinSec=32\n#PollIntervalMaxSec=2048\n",
            "[Time]\nNTP=ntp.example.org\n#FallbackNTP=fallback.example.org\n#RootDistanceMaxSec=7\n"
            "#PollIntervalMinSec=32\nPollIntervalMaxSec=2048\n"},
        NtpCase{"EmptyFile", "",
                "[Time]\nNTP=ntp.example.org\n#FallbackNTP=fallback.example.org\n#RootDistanceMaxSec=7\n"
                "#PollIntervalMinSec=32\nPollIntervalMaxSec=2048\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A text that would start another line, or a negative interval, leaves the file as it was
// and restarts nothing.
TEST_F(CommandSandbox, NtpValuesThatWouldBreakTheFileAreRefused)
{
    const std::string before = "[Time]\n#NTP=old.example.org\n";
    const struct
    {
        const char* name;
        void (*change)(NtpSettings&);
    } cases[] = {
        {"server line break", [](NtpSettings& ntp) { ntp.server = "a.example.org\nPollIntervalMinSec=1"; }},
        {"fallback carriage return", [](NtpSettings& ntp) { ntp.fallbackServer = "b.example.org\r\n[Other]"; }},
        {"tab", [](NtpSettings& ntp) { ntp.server = "a\tb"; }},
        {"negative root distance", [](NtpSettings& ntp) { ntp.rootDistanceMaxSec = -5; }},
        {"negative poll minimum", [](NtpSettings& ntp) { ntp.pollIntervalMinSec = -1; }},
        {"negative poll maximum", [](NtpSettings& ntp) { ntp.pollIntervalMaxSec = -2048; }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        sandbox.WriteFile(Timesync, before);
        NtpSettings ntp = MakeNtp();
        ntp.serverEnabled = true;
        c.change(ntp);
        EXPECT_FALSE(RootHelper::IsValidNtpSettings(ntp));
        const JsonValue reply = RootHelper::WriteNtpConfiguration(ntp);
        EXPECT_EQ(reply["result"], false);
        EXPECT_EQ(sandbox.ReadFile(Timesync), before);
    }
    EXPECT_TRUE(Calls(Program::Systemctl).empty());
    EXPECT_TRUE(RootHelper::IsValidNtpSettings(MakeNtp()));
}

TEST_F(CommandSandbox, NtpFailuresAreRepliedAndLogged)
{
    auto helper = DirectHelper();
    const std::string path = sandbox.Resolve(Timesync);

    // Missing file: nothing is written, the service is left alone.
    JsonValue reply = RootHelper::WriteNtpConfiguration(MakeNtp());
    EXPECT_EQ(reply["strID"], 21);
    EXPECT_EQ(reply["message"], path);
    EXPECT_EQ(reply["result"], false);
    EXPECT_FALSE(helper->SetNTPSettings(MakeNtp()));
    EXPECT_EQ(CountLogged(LogType::Error, "Error reading '" + path + "'!"), 1u);
    EXPECT_FALSE(sandbox.Exists(Timesync));

    // The file cannot be replaced (a folder stands in its place).
    sandbox.WriteFile("/etc/systemd/network.conf", "");
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    reply = RootHelper::WriteNtpConfiguration(MakeNtp());
    EXPECT_EQ(reply["strID"], 24);
    EXPECT_EQ(reply["message"], path);
    EXPECT_EQ(reply["result"], false);
    rmdir(path.c_str());
    EXPECT_TRUE(Calls(Program::Systemctl).empty());

    // The service does not restart: the file is written all the same.
    sandbox.WriteFile(Timesync, "[Time]\n");
    sandbox.StubProgram(Program::Systemctl, "", 1);
    EXPECT_FALSE(helper->SetNTPSettings(MakeNtp()));
    EXPECT_EQ(CountLogged(LogType::Error, "Failed to restart systemd-timesyncd service."), 1u);
    EXPECT_NE(sandbox.ReadFile(Timesync).find("#NTP=ntp.example.org\n"), std::string::npos);
}

TEST_F(CommandServer, NtpSettingsThroughTheSocketRewriteTheFile)
{
    sandbox.WriteFile(Timesync, "# See timesyncd.conf(5)\n[Unit]");
    NtpSettings ntp = MakeNtp();
    ntp.pollIntervalMinSecEnabled = true;
    EXPECT_TRUE(helper->SetNTPSettings(ntp));
    EXPECT_EQ(sandbox.ReadFile(Timesync), "# See timesyncd.conf(5)\n[Unit]\n[Time]\n#NTP=ntp.example.org\n"
                                          "#FallbackNTP=fallback.example.org\n#RootDistanceMaxSec=5\n"
                                          "PollIntervalMinSec=32\n#PollIntervalMaxSec=2048\n");
    EXPECT_EQ(CountLogged(LogType::Message, "NTP service settings changed"), 1u);
    EXPECT_EQ(Calls(Program::Systemctl), (std::vector<Arguments>{{"restart", "systemd-timesyncd.service"}}));

    sandbox.WriteFile(Timesync, "[Time]\n");
    sandbox.StubProgram(Program::Systemctl, "", 1);
    EXPECT_FALSE(helper->SetNTPSettings(ntp));
    EXPECT_EQ(CountLogged(LogType::Error, "Failed to restart systemd-timesyncd service."), 1u);
}

// --- Network address ------------------------------------------------------------------------

struct NetworkServer : CommandServer
{
    void SetUp() override
    {
        Helpers::SetInterfaceName("eth0"); // inherited by the child
        CommandSandbox::SetUp();
        sandbox.StubProgram(Program::Ifdown);
        sandbox.StubProgram(Program::Ifup);
        sandbox.WriteFile("/etc/network/interfaces", "iface eth0 inet dhcp\n");
        helper = StartHelper();
        ASSERT_TRUE(helper->IsSplitActive());
    }
};

TEST_F(NetworkServer, StaticAddressIsWrittenByTheChildAndLoggedByTheParent)
{
    EXPECT_TRUE(helper->SetIp(2, "192.168.1.10", "255.255.255.0", "192.168.1.1", "192.168.1.2", ""));
    const std::string interfaces = sandbox.ReadFile("/etc/network/interfaces");
    EXPECT_NE(interfaces.find("\naddress 192.168.1.10\n"), std::string::npos);
    EXPECT_EQ(sandbox.StubCalls(Program::Ifup), (std::vector<Arguments>{{"eth0"}}));

    EXPECT_EQ(CountLogged(LogType::Message, "Network settings changed to 'Static'."), 1u);
    EXPECT_EQ(CountLogged(LogType::Message, "New IP address: 192.168.1.10"), 1u);
    EXPECT_EQ(CountLogged(LogType::Message, "New net-mask: 255.255.255.0"), 1u);
    EXPECT_EQ(CountLogged(LogType::Message, "New gateway: 192.168.1.1"), 1u);
    EXPECT_EQ(CountLogged(LogType::Message, "New preferred DNS server: 192.168.1.2"), 1u);
    EXPECT_EQ(CountLoggedStartingWith("New alternative DNS server: "), 0u);

    EXPECT_TRUE(helper->SetIp(2, "192.168.1.11", "", "", "192.168.1.2", "192.168.1.3"));
    EXPECT_EQ(CountLogged(LogType::Message, "New alternative DNS server: 192.168.1.3"), 1u);
}

TEST_F(NetworkServer, RefusedOrDhcpAddressesLogOnlyWhatHappened)
{
    const std::string before = sandbox.ReadFile("/etc/network/interfaces");
    EXPECT_FALSE(helper->SetIp(2, "192.168.1.10", "255.255.255.0\nup reboot", "", "", ""));
    EXPECT_EQ(sandbox.ReadFile("/etc/network/interfaces"), before);
    EXPECT_EQ(CountLoggedStartingWith("Network settings changed"), 0u);

    EXPECT_TRUE(helper->SetIp(1, "192.168.1.10", "", "", "", ""));
    EXPECT_EQ(CountLogged(LogType::Message, "Network settings changed to 'DHCP'."), 1u);
    EXPECT_EQ(CountLoggedStartingWith("New IP address: "), 0u);
}

TEST_F(CommandSandbox, WithoutASplitTheAddressIsWrittenHereAndNothingIsLogged)
{
    Helpers::SetInterfaceName("eth0");
    sandbox.StubProgram(Program::Ifdown);
    sandbox.StubProgram(Program::Ifup);
    sandbox.WriteFile("/etc/network/interfaces", "");
    auto helper = DirectHelper();
    EXPECT_TRUE(helper->SetIp(2, "10.0.0.5", "255.0.0.0", "10.0.0.1", "", ""));
    EXPECT_NE(sandbox.ReadFile("/etc/network/interfaces").find("\naddress 10.0.0.5\n"), std::string::npos);
    EXPECT_EQ(CountLoggedStartingWith("Network settings changed"), 0u);
}
