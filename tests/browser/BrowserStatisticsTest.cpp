// The statistics, result-file and information dialogs in Chromium (tests/browser/
// statistics.test.mjs) against the whole program, run as a child process in a sandbox
// system root on the virtual camera with the sample plug-in PinCheck as processing step 0.
#include "program/ProgramProcess.h"

#include "core/ProgramRunner.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace
{
namespace fs = std::filesystem;

// Ends with a slash, because folder and file names are appended to it directly.
constexpr const char* InstallFolder = "/opt/TalvoTechnologies/Quorix/";
const std::string Script = std::string(QUORIX_SOURCE_DIR) + "/tests/browser/statistics.test.mjs";
constexpr auto BrowserLimit = 900s;

// A loopback port that was free a moment ago.
unsigned short FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, which lets the system choose a free one; getsockname
    // then reads back which port it was.
    socklen_t length = sizeof(address);
    unsigned short port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        ::close(fd);
    // Still 0 if a call failed, which the test checks before it launches the program. The socket
    // is closed by now, so the number is not reserved.
    return port;
}

// Tries a full connection and closes it at once; true means that something is listening on this
// loopback port.
bool Accepts(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (fd >= 0)
        ::close(fd);
    return open;
}

class BrowserStatistics : public testing::Test
{
  protected:
    // Lays out everything the program reads, so it has to be complete before Launch: folders,
    // simulation file, sample images, plug-in and settings.
    void SetUp() override
    {
        const std::string install = sandbox.Resolve(InstallFolder);
        // The folders must exist before the copies below: fs::copy creates the last level,
        // sequence, but not the images folder above it.
        for (const char* folder :
             {".quorix", "logs", "reports", "results", "rectifications", "rtcc", "images", "videos", "procedures"})
            fs::create_directories(install + folder);
        fs::create_directories(sandbox.Resolve("/tmp"));
        fs::create_directories(sandbox.Resolve("/var/lib/misc"));
        sandbox.ShowRealProcesses();
        sandbox.WriteFile("/box/pkr.json", "{\"serialNumber\": \"QTST000042\"}");
        // The virtual camera on the build's sample images, every image judged by PinCheck.
        fs::copy(std::string(QUORIX_BINARY_DIR) + "/samples/images/sequence", install + "images/sequence");
        fs::copy_file(QUORIX_PINCHECK, install + "procedures/libPinCheck.so");
        // FilePath names the folder of sample images copied to images/sequence above; the two
        // names must stay in step.
        sandbox.WriteFile(std::string(InstallFolder) + ".quorix/default.camset",
                          "{\"Camera\": {\"IsVirtual\": true, \"FilePath\": \"sequence\"}}");
        // The settings of processing step 0, which Quorix.ini below switches on with Process0.
        // ProcedureName and ProcedurePath correspond to the libPinCheck.so copied into the
        // procedures folder.
        sandbox.WriteFile(std::string(InstallFolder) + ".quorix/Process0.procset",
                          "{\"Processing\": {\"Mode\": 1, \"ProcedureName\": \"PinCheck\", "
                          "\"ProcedurePath\": \"procedures\"}}");
        http = FreePort();
        https = FreePort();
        // The ports are written into the settings, so the program listens where the test will look
        // for it and not on a fixed port that may be in use.
        sandbox.WriteFile(std::string(InstallFolder) + ".quorix/Quorix.ini",
                          "{\"Settings\": {\"WebServicePort\": " + std::to_string(http) +
                              ", \"WebServicePortHttps\": " + std::to_string(https) +
                              ", \"Processing\": {\"Process0\": true}}}");
    }

    std::unique_ptr<ProgramProcess> Launch()
    {
        // QUORIX_ROOT points the program at the sandbox. The simulation file is passed as a
        // resolved path, the same /box/pkr.json that SetUp wrote.
        const ProgramProcess::Environment environment{{"QUORIX_ROOT", sandbox.Path()},
                                                      {"PKR_SIM_CONFIG", sandbox.Resolve("/box/pkr.json")},
                                                      {"PKR_SIM_CONTROL", std::nullopt},
                                                      {"TMPDIR", std::nullopt},
                                                      {"QUORIX_SSDP_LOOPBACK", "1"}};
        return std::make_unique<ProgramProcess>(
            QUORIX_PROGRAM, std::vector<std::string>{"--remainroot", "--nokey", "--info"}, environment);
    }

    // Polls every 20 ms for up to 120 s, since the program needs time to start; false means the
    // time ran out. The steady clock keeps the limit independent of changes to the system time.
    bool WaitForPort(unsigned short port)
    {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (Accepts(port))
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // A member of the fixture, so it outlives the process object, which is local to the test body
    // and still uses these files.
    SandboxRoot sandbox;
    unsigned short http = 0;
    unsigned short https = 0;
};

TEST_F(BrowserStatistics, TheDialogsShowWhatTheRunningProgramProcesses)
{
    ASSERT_NE(http, 0);
    auto process = Launch();
    // An open port only shows that the web server is up. The test therefore also waits for the
    // grabber message before the browser starts, as the dialogs need a program that is processing
    // images.
    ASSERT_TRUE(WaitForPort(http)) << process->Output();
    ASSERT_TRUE(process->WaitForOutput("Starting grabber...", 120s)) << process->Output();
    ProgramResult browser = ProgramRunner::RunFile(
        "/usr/bin/node", {Script, "http://127.0.0.1:" + std::to_string(http) + "/"}, BrowserLimit);
    // Both the exit status and the summary are checked; on failure the browser test's whole output
    // is shown.
    EXPECT_TRUE(browser.Succeeded()) << browser.output;
    EXPECT_NE(browser.output.find("# fail 0"), std::string::npos) << browser.output;
    // Saved through the dialog and deleted again: the results folder is empty.
    EXPECT_TRUE(fs::is_empty(sandbox.Resolve(std::string(InstallFolder) + "results")));
    // The program is expected to handle SIGTERM and end in an orderly way, with exit code 0 within
    // 120 s.
    process->Signal(SIGTERM);
    EXPECT_EQ(process->Wait(120s), 0) << process->Output();
}

} // namespace
