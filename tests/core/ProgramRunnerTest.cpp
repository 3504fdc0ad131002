#include "core/ProgramRunner.h"
#include "core/SystemRoot.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

TEST(SystemRootTest, ResolvesAbsolutePathsUnderTheRoot)
{
    SystemRoot::Set("/sandbox");
    EXPECT_EQ(SystemRoot::Get(), "/sandbox/");
    EXPECT_EQ(SystemRoot::Resolve("/etc/network/interfaces"), "/sandbox/etc/network/interfaces");
    EXPECT_EQ(SystemRoot::Resolve("relative/file"), "relative/file");
    SystemRoot::Set("");
    EXPECT_TRUE(SystemRoot::IsReal());
    EXPECT_EQ(SystemRoot::Resolve("/etc"), "/etc");
}

TEST(SystemRootTest, TakesTheRootFromTheEnvironment)
{
    setenv(SystemRoot::EnvironmentVariable, "/tmp/elsewhere", 1);
    SystemRoot::LoadFromEnvironment();
    EXPECT_EQ(SystemRoot::Resolve("/tmp/quorixsock"), "/tmp/elsewhere/tmp/quorixsock");
    unsetenv(SystemRoot::EnvironmentVariable);
    SystemRoot::LoadFromEnvironment();
    EXPECT_TRUE(SystemRoot::IsReal());
}

TEST(ProgramRunnerTest, StubReceivesEveryArgumentUnchanged)
{
    SandboxRoot root;
    root.StubProgram(Program::Ping, "pong", 3);
    auto result = ProgramRunner::Run(Program::Ping, {"-c", "1", "a b; rm -rf /", "$(id)"});
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_EQ(result.output, "pong\n");
    auto calls = root.StubCalls(Program::Ping);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"-c", "1", "a b; rm -rf /", "$(id)"}));
}

TEST(ProgramRunnerTest, MissingProgramIsNotStarted)
{
    SandboxRoot root;
    auto result = ProgramRunner::Run(Program::Reboot, {});
    EXPECT_FALSE(result.started);
    EXPECT_FALSE(result.Succeeded());
}

TEST(ProgramRunnerTest, TimeLimitEndsTheProgram)
{
    SandboxRoot root;
    root.StubProgram(Program::Sleep, "", 0, "sleep 30");
    auto start = std::chrono::steady_clock::now();
    auto result = ProgramRunner::Run(Program::Sleep, {}, std::chrono::milliseconds(300));
    EXPECT_TRUE(result.timedOut);
    EXPECT_FALSE(result.Succeeded());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ProgramRunnerTest, OverrideWinsOverTheRoot)
{
    SandboxRoot root;
    root.WriteFile("/bin-elsewhere/tool", "#!/bin/sh\necho overridden\n", 0755);
    ProgramTable::Override(Program::Zip, root.Resolve("/bin-elsewhere/tool"));
    EXPECT_EQ(ProgramRunner::Run(Program::Zip, {}).output, "overridden\n");
    ProgramTable::Override(Program::Zip, "");
    EXPECT_EQ(ProgramTable::Path(Program::Zip), root.Resolve("/usr/bin/zip"));
}
