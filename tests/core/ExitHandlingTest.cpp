// The exit handling of the main routine: files written at exit, the saved settings, the
// exit codes and the exit actions handed to the root helper (stub programs only).
#include "core/Helpers.h"
#include "core/Log.h"
#include "core/ProgramTable.h"
#include "core/RootHelper.h"
#include "core/SystemRoot.h"
#include "settings/Settings.h"
#include "support/ProcessObjects.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <ctime>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;

constexpr const char* InstallFolder = "/opt/TalvoTechnologies/Quorix/";

// A sandbox laid out as the program finds it at exit: the install folder with the
// settings, log and report folders, and stubs for every program an exit action may run.
// Each stub records the process that started it.
class ExitFixture : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        for (const char* folder : {".quorix", "logs", "reports"})
            fs::create_directories(sandbox.Resolve(std::string(InstallFolder) + folder));
        fs::create_directories(sandbox.Resolve("/tmp"));
        sandbox.ShowRealProcesses(); // the helper identifies its parent through /proc
        for (Program program : {Program::Reboot, Program::Shutdown, Program::SystemdRun, Program::Mv, Program::Chmod,
                                Program::Dpkg, Program::AptGet})
            sandbox.StubProgram(program, "", 0,
                                "echo $PPID >> '" + sandbox.Resolve("/stub-calls/") + ProgramTable::Name(program) +
                                    ".parent'");
    }

    // The process-wide objects as the main routine makes them: the log and the settings
    // first, then the root helper, before any other thread exists; the forked helper never
    // returns into the test.
    RootHelper& SplitAsTheProgramDoes(bool remainRoot)
    {
        Settings::Instance();
        Helpers::SetRemainRoot(remainRoot);
        RootHelper& helper = RootHelper::Instance();
        if (!helper.Split())
            _exit(0);
        if (helper.IsSplitActive())
            helperPid = helper.GetChildPid();
        return helper;
    }

    // A forked helper is ended while its socket still exists (the sandbox goes before the
    // process-wide objects do).
    void TearDown() override
    {
        if (helperPid <= 0)
            return;
        JsonValue request;
        request["command"] = "Exit";
        RootHelper::Instance().SendCommand(request);
        for (int i = 0; i < 200 && waitpid(helperPid, nullptr, WNOHANG) == 0; ++i)
            usleep(10000);
    }

    Settings& PrepareSettings(bool saveAtExit)
    {
        Settings& settings = Settings::Instance();
        settings.saveAtExit.value = saveAtExit;
        return settings;
    }

    std::string Folder(const char* name) const { return sandbox.Resolve(std::string(InstallFolder) + name); }
    std::string MainFile() const { return sandbox.Resolve(std::string(InstallFolder) + ".quorix/Quorix.ini"); }

    size_t CallsOfEveryStub() const
    {
        size_t calls = 0;
        for (Program program : {Program::Reboot, Program::Shutdown, Program::SystemdRun, Program::Mv, Program::Chmod,
                                Program::Dpkg, Program::AptGet})
            calls += sandbox.StubCalls(program).size();
        return calls;
    }

    SandboxRoot sandbox;
    FreshProcessObjects fresh;
    pid_t helperPid = -1;
};

struct ExitCase
{
    const char* name;
    int exitMode;
    int updateMode;
    bool saveAtExit;
    int exitCode;
    bool filesWritten;
};

class ExitModeTest : public ExitFixture, public ::testing::WithParamInterface<ExitCase>
{
};

TEST_P(ExitModeTest, WritesAndSavesAsTheModeSaysAndReturnsItsExitCode)
{
    const ExitCase& c = GetParam();
    SplitAsTheProgramDoes(true);
    PrepareSettings(c.saveAtExit);
    Log::Instance().Add(LogType::Warning, "entry before the exit");
    Helpers::SetExitMode(c.exitMode);
    Helpers::SetUpdateMode(c.updateMode);

    EXPECT_EQ(Helpers::OnExit(), c.exitCode);

    const auto logs = FilesIn(Folder("logs"));
    const auto reports = FilesIn(Folder("reports"));
    if (!c.filesWritten)
    {
        EXPECT_TRUE(logs.empty());
        EXPECT_TRUE(reports.empty());
        EXPECT_FALSE(fs::exists(MainFile()));
    }
    else
    {
        ASSERT_EQ(logs.size(), 1u);
        ASSERT_EQ(reports.size(), 1u);
        std::smatch stamp;
        ASSERT_TRUE(
            std::regex_match(logs[0], stamp, std::regex("log_(\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d)\\.html")))
            << logs[0];
        EXPECT_EQ(reports[0], "report_" + stamp[1].str() + ".html");
        EXPECT_NE(ReadWholeFile(Folder("logs") + "/" + logs[0]).find("entry before the exit"), std::string::npos);
        EXPECT_TRUE(fs::exists(MainFile()));
    }
    // None of these modes has an exit action.
    EXPECT_EQ(CallsOfEveryStub(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, ExitModeTest,
                         ::testing::Values(ExitCase{"QuitSaving", 0, 0, true, 0, true},
                                           ExitCase{"QuitNotSaving", 0, 0, false, 0, false},
                                           ExitCase{"RestartNotSaving", 3, 0, false, 82, false},
                                           ExitCase{"RestartSaving", 3, 0, true, 82, true},
                                           ExitCase{"WebInterfaceClosedWritesNothing", 4, 0, true, 0, false},
                                           ExitCase{"UpdateWithoutPendingUpdate", 5, 0, false, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExitFixture, AFolderThatCannotBeWrittenLosesItsFileButTheRestIsDone)
{
    SplitAsTheProgramDoes(true);
    Settings& settings = PrepareSettings(true);
    settings.directoryLog.value = Folder("missing-logs");
    Helpers::SetExitMode(Helpers::ExitModeQuit);

    EXPECT_EQ(Helpers::OnExit(), 0);
    EXPECT_FALSE(fs::exists(Folder("missing-logs")));
    EXPECT_EQ(FilesIn(Folder("reports")).size(), 1u);
    EXPECT_TRUE(fs::exists(MainFile()));
}

// A log file that cannot be written completely (here: a full device) is reported and
// leaves no empty file that would pass for the record.
TEST_F(ExitFixture, ALogFileThatCannotBeWrittenCompletelyIsReportedAndRemoved)
{
    SplitAsTheProgramDoes(true);
    Settings& settings = PrepareSettings(true);
    Helpers::SetExitMode(Helpers::ExitModeQuit);
    std::vector<std::string> planted;
    const auto now = std::chrono::system_clock::now();
    for (int second = -1; second <= 10; ++second)
    {
        const std::time_t time = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(second));
        char stamp[64];
        std::strftime(stamp, sizeof stamp, "%F_%H-%M-%S", std::localtime(&time));
        planted.push_back(settings.directoryLog.value + "/log_" + stamp + ".html");
        ASSERT_EQ(symlink("/dev/full", planted.back().c_str()), 0);
    }
    Log::Instance().Clear();

    EXPECT_EQ(Helpers::OnExit(), 0);
    size_t reported = 0;
    for (const std::string& path : planted)
    {
        bool logged = false;
        for (const auto& record : Log::Instance().GetRecords())
            logged = logged || (record.type == LogType::Error && record.text == "Error writing '" + path + "'!");
        if (logged)
        {
            ++reported;
            EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
        }
    }
    EXPECT_EQ(reported, 1u);
    EXPECT_EQ(FilesIn(Folder("reports")).size(), 1u);
    EXPECT_TRUE(fs::exists(MainFile()));
}

struct ActionCase
{
    const char* name;
    int exitMode;
    Program program;
    std::vector<std::string> arguments;
    const char* logLine;
};

class ExitActionTest : public ExitFixture, public ::testing::WithParamInterface<ActionCase>
{
};

// Reboot and shutdown are carried out by the root helper (by this process itself when no
// split is active here) after its wait, before the exit handling returns.
TEST_P(ExitActionTest, RunsOnlyTheStubbedProgramThroughTheRootHelper)
{
    const ActionCase& c = GetParam();
    // Never a real program: everything resolves inside the sandbox.
    ASSERT_FALSE(SystemRoot::IsReal());
    ASSERT_EQ(ProgramTable::Path(c.program).rfind(sandbox.Path(), 0), 0u);

    RootHelper& helper = SplitAsTheProgramDoes(false);
    PrepareSettings(false);
    Helpers::SetExitMode(c.exitMode);

    EXPECT_EQ(Helpers::OnExit(), 0);

    const auto calls = sandbox.StubCalls(c.program);
    ASSERT_EQ(calls.size(), 1u) << "the action must have run before the exit handling returned";
    EXPECT_EQ(calls[0], c.arguments);
    EXPECT_EQ(CallsOfEveryStub(), 1u);
    const std::string starter =
        sandbox.ReadFile(std::string("/stub-calls/") + ProgramTable::Name(c.program) + ".parent");
    const pid_t expected = helper.IsSplitActive() ? helper.GetChildPid() : getpid();
    EXPECT_EQ(starter, std::to_string(expected) + "\n");
    EXPECT_NE(Log::Instance().GetText().find(c.logLine), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Actions, ExitActionTest,
                         ::testing::Values(ActionCase{"Reboot", 1, Program::Reboot, {}, "Reboot!"},
                                           ActionCase{"Shutdown", 2, Program::Shutdown, {"now"}, "Shutdown!"}),
                         [](const auto& info) { return std::string(info.param.name); });
} // namespace
