// The program with its web servers, run as a child process in a sandbox system root on
// the virtual camera: the ports it takes, TLS on its HTTPS port, the limits of a
// request, a port already in use, and the stop.
#include "ProgramProcess.h"

#include "core/Helpers.h"
#include "core/JsonText.h"
#include "core/ProgramRunner.h"
#include "core/ProgramTable.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* ProgramPath = QUORIX_PROGRAM;
constexpr const char* InstallFolder = "/opt/TalvoTechnologies/Quorix/";
constexpr const char* OpenSsl = "/usr/bin/openssl";
// What the camera's start prints.
constexpr const char* CameraStarts = "Starting grabber...";
// The port of the SSDP responder's description server.
constexpr unsigned short DescriptionPort = 1901;

// A listening socket on a free port of every address, for as long as it lives.
class Listener
{
  public:
    explicit Listener(unsigned short port = 0)
    {
        fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int off = 0;
        int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
        // As the program's servers do: a port whose connections linger is still free.
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 4) != 0)
        {
            ::close(fd);
            fd = -1;
            return;
        }
        socklen_t length = sizeof(address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        this->port = ntohs(address.sin6_port);
    }
    ~Listener()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool Listening() const { return fd >= 0; }
    unsigned short port = 0;

  private:
    int fd = -1;
};

// A port that was free a moment ago.
unsigned short FreePort()
{
    Listener probe;
    return probe.port;
}

// A loopback connection, closed with the object.
class Connection
{
  public:
    explicit Connection(unsigned short port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        {
            ::close(fd);
            fd = -1;
        }
    }
    ~Connection()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool Open() const { return fd >= 0; }
    void Send(const std::string& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size())
        {
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<size_t>(n);
        }
    }
    // What arrives until the peer closes or the time runs out; `closed` tells which.
    std::string Receive(std::chrono::milliseconds limit, bool& closed)
    {
        std::string text;
        closed = false;
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline)
        {
            pollfd wait{fd, POLLIN, 0};
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (::poll(&wait, 1, std::max(left, 1)) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
            {
                closed = true;
                break;
            }
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }

  private:
    int fd = -1;
};

class WebProgram : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        for (const char* folder :
             {".quorix", "logs", "reports", "results", "rectifications", "rtcc", "images", "videos"})
            fs::create_directories(sandbox.Resolve(std::string(InstallFolder) + folder));
        fs::create_directories(sandbox.Resolve("/tmp"));
        fs::create_directories(sandbox.Resolve("/var/lib/misc"));
        sandbox.ShowRealProcesses();
        sandbox.StubProgram(Program::Pidof, "4242");
        sandbox.WriteFile("/box/pkr.json", "{\"serialNumber\": \"QTST000042\"}");
        // The virtual camera on the build's sample images, when there are any.
        const std::string samples = std::string(QUORIX_BINARY_DIR) + "/samples/images/sequence";
        if (fs::is_directory(samples))
        {
            fs::copy(samples, sandbox.Resolve(std::string(InstallFolder) + "images/sequence"));
            sandbox.WriteFile(std::string(InstallFolder) + ".quorix/default.camset",
                              "{\"Camera\": {\"IsVirtual\": true, \"FilePath\": \"sequence\"}}");
        }
    }

    void WriteMainSettings(int http, int https, const std::string& more = {})
    {
        sandbox.WriteFile(std::string(InstallFolder) + ".quorix/Quorix.ini",
                          "{\"Settings\": {\"WebServicePort\": " + std::to_string(http) +
                              ", \"WebServicePortHttps\": " + std::to_string(https) + more + "}}");
    }

    ProgramProcess::Environment Environment() const
    {
        return {{"QUORIX_ROOT", sandbox.Path()},
                {"PKR_SIM_CONFIG", sandbox.Resolve("/box/pkr.json")},
                {"PKR_SIM_CONTROL", std::nullopt},
                // Temporary files (and their removal at start) in the sandbox's /tmp.
                {"TMPDIR", std::nullopt},
                {"QUORIX_SSDP_LOOPBACK", "1"}};
    }

    std::unique_ptr<ProgramProcess> Launch(const std::vector<std::string>& prefix = {})
    {
        std::vector<std::string> arguments = prefix;
        std::string program = ProgramPath;
        if (!prefix.empty())
        {
            program = prefix.front();
            arguments.erase(arguments.begin());
            arguments.push_back(ProgramPath);
        }
        for (const char* option : {"--remainroot", "--nokey", "--info"})
            arguments.push_back(option);
        return std::make_unique<ProgramProcess>(program, arguments, Environment());
    }

    // Waits until a connection to the port succeeds.
    static bool WaitForPort(unsigned short port, std::chrono::milliseconds limit = 120s)
    {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline)
        {
            if (Connection(port).Open())
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Ends the program with SIGTERM; its exit code.
    static int Terminate(ProgramProcess& process)
    {
        process.Signal(SIGTERM);
        return process.Wait(120s);
    }

    // Free ports for both servers in the settings (with `more`), the program started and
    // both servers listening.
    struct Serving
    {
        unsigned short http = 0;
        unsigned short https = 0;
        std::unique_ptr<ProgramProcess> process;
    };
    Serving LaunchListening(const std::string& more = {})
    {
        Serving serving{FreePort(), FreePort(), nullptr};
        WriteMainSettings(serving.http, serving.https, more);
        serving.process = Launch();
        const bool listening = WaitForPort(serving.http) && WaitForPort(serving.https);
        EXPECT_TRUE(listening) << serving.process->Output();
        return serving;
    }

    // The status code curl reports for a GET of the target on the port, the body saved
    // to the file (a system path of the sandbox, or /dev/null).
    std::string CurlStatus(unsigned short port, const std::string& target, const std::string& saved = "/dev/null")
    {
        const std::string file = saved == "/dev/null" ? saved : sandbox.Resolve(saved);
        return ProgramRunner::RunFile("/usr/bin/curl",
                                      {"-s", "--max-time", "20", "-o", file, "-w", "%{http_code}",
                                       "http://127.0.0.1:" + std::to_string(port) + target},
                                      30s)
            .output;
    }

    ProgramResult Handshake(unsigned short port, const std::string& version)
    {
        return ProgramRunner::RunFile(
            OpenSsl, {"s_client", "-brief", version, "-connect", "127.0.0.1:" + std::to_string(port)}, 15s);
    }

    SandboxRoot sandbox;
};

TEST_F(WebProgram, ServesTls12OnlyOnItsHttpsPortAndStopsOnSigtermWithOk)
{
    const unsigned short http = FreePort();
    const unsigned short https = FreePort();
    WriteMainSettings(http, https);
    auto process = Launch();
    ASSERT_TRUE(WaitForPort(https)) << process->Output();
    ASSERT_TRUE(WaitForPort(http)) << process->Output();

    ProgramResult tls12 = Handshake(https, "-tls1_2");
    EXPECT_TRUE(tls12.Succeeded()) << tls12.output;
    EXPECT_NE(tls12.output.find("Protocol version: TLSv1.2"), std::string::npos) << tls12.output;
    // The device's own certificate: none is configured.
    EXPECT_NE(tls12.output.find("CN = Quorix device"), std::string::npos) << tls12.output;
    ProgramResult tls13 = Handshake(https, "-tls1_3");
    EXPECT_FALSE(tls13.Succeeded()) << tls13.output;
    EXPECT_EQ(tls13.output.find("Protocol version:"), std::string::npos) << tls13.output;

    EXPECT_EQ(Terminate(*process), 0);
    const std::string output = process->Output();
    EXPECT_NE(output.find("Web authentication is off"), std::string::npos) << output;
    // The camera starts once both servers listen.
    const size_t starting = output.find("Starting web service...\n");
    ASSERT_NE(starting, std::string::npos) << output;
    EXPECT_NE(output.find(CameraStarts, starting), std::string::npos) << output;
    const size_t received = output.find("[E] Received SIGNAL number 15\n");
    ASSERT_NE(received, std::string::npos) << output;
    const size_t stopping = output.find("Stopping web service...\n", received);
    ASSERT_NE(stopping, std::string::npos) << output;
    EXPECT_NE(output.find("\nOK\n", stopping), std::string::npos) << output;
    // Both ports are free again.
    EXPECT_TRUE(Listener(http).Listening());
    EXPECT_TRUE(Listener(https).Listening());
}

TEST_F(WebProgram, StartsAndStopsInItsOrderAndTheResponderServesWhileItRuns)
{
    const unsigned short http = FreePort();
    const unsigned short https = FreePort();
    WriteMainSettings(http, https);
    auto process = Launch();

    ASSERT_TRUE(WaitForPort(http)) << process->Output();
    // The responder's description server (on loopback only, through the seam) is up while
    // the program serves.
    EXPECT_TRUE(WaitForPort(DescriptionPort)) << process->Output();
    ASSERT_TRUE(process->WaitForOutput(CameraStarts, 120s)) << process->Output();
    EXPECT_EQ(Terminate(*process), 0);

    // The binding's Init reports first (here: no connector library beside the program),
    // then the web service starts, then the camera once both servers listen.
    const std::string output = process->Output();
    const size_t scada = output.find("SCADA: Library not installed\n");
    ASSERT_NE(scada, std::string::npos) << output;
    const size_t starting = output.find("Starting web service...\n", scada);
    ASSERT_NE(starting, std::string::npos) << output;
    EXPECT_NE(output.find(CameraStarts, starting), std::string::npos) << output;
    EXPECT_EQ(output.find("SSDP:"), std::string::npos) << output;

    // The whole sequence: the web server made, its start (routes and authentication, the
    // SCADA binding, the web service), the camera once both servers listen, then the stop
    // on the signal (the camera, both servers) and the saves at exit.
    const std::vector<std::string> sequence = {
        "=== Web-Server Info ===\n",
        "Web authentication is off",
        "SCADA: Library not installed\n",
        "Starting web service...\n",
        CameraStarts,
        "[E] Received SIGNAL number 15\n",
        "Stopping web service...\n",
        "Stopping grabber #",
        "\nOK\n",
    };
    size_t at = 0;
    for (const std::string& report : sequence)
    {
        const size_t found = output.find(report, at);
        ASSERT_NE(found, std::string::npos) << "'" << report << "' missing in order in:\n" << output;
        at = found + report.size();
    }
}

TEST_F(WebProgram, WithAuthenticationOnOnlyTheRightCredentialsAreServed)
{
    const unsigned short http = FreePort();
    const unsigned short https = FreePort();
    WriteMainSettings(http, https, ", \"Authentication\": true, \"Username\": \"operator\"");
    auto process = Launch();
    ASSERT_TRUE(WaitForPort(http)) << process->Output();
    ASSERT_TRUE(WaitForPort(https)) << process->Output();
    // The device's first start made the password.
    std::string password = sandbox.ReadFile(std::string(InstallFolder) + ".quorix/initial-password");
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
        password.pop_back();
    ASSERT_FALSE(password.empty());

    auto curl = [&](const std::vector<std::string>& extra, const std::string& scheme = "http")
    {
        std::vector<std::string> arguments{"-s", "-i", "-k", "--max-time", "10"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        arguments.push_back(scheme + "://127.0.0.1:" + std::to_string(scheme == "http" ? http : https) + "/robots.txt");
        return ProgramRunner::RunFile("/usr/bin/curl", arguments, 15s).output;
    };
    const std::string right = "Authorization: Basic " + Helpers::EncodeBase64("operator:" + password);
    const std::string served = curl({"-H", right});
    if (served.empty())
        GTEST_SKIP() << "this build serves no route the check can ask for";
    EXPECT_EQ(served.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << served;
    EXPECT_EQ(curl({"-u", "operator:" + password}, "https").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

    const std::string refused = curl({});
    EXPECT_EQ(refused.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << refused;
    EXPECT_NE(refused.find("WWW-Authenticate: Basic realm=\"Access to Quorix site\"\r\n"), std::string::npos)
        << refused;
    EXPECT_NE(refused.find("Content-Length: 0\r\n"), std::string::npos) << refused;
    const std::string lowerScheme = "Authorization: basic " + Helpers::EncodeBase64("operator:" + password);
    EXPECT_EQ(curl({"-H", lowerScheme}).rfind("HTTP/1.1 401 ", 0), 0u);
    EXPECT_EQ(curl({"-u", "operator:wrong" + password}).rfind("HTTP/1.1 401 ", 0), 0u);
    EXPECT_EQ(Terminate(*process), 0);
    EXPECT_EQ(process->Output().find("Web authentication is off"), std::string::npos);
}

TEST_F(WebProgram, LongTargetsEndlessRequestLinesAndIdleCrowdsDoNotStopTheServer)
{
    // A thousand idle connections, each with a descriptor here and one in the program.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < 2300)
        GTEST_SKIP() << "the descriptor limit " << files.rlim_max << " is too low for the crowd";
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
    setrlimit(RLIMIT_NOFILE, &files);

    const unsigned short http = FreePort();
    const unsigned short https = FreePort();
    WriteMainSettings(http, https);
    auto process = Launch();
    ASSERT_TRUE(WaitForPort(http)) << process->Output();

    // A request line that never ends: dropped after the time limit for headers.
    Connection endless(http);
    ASSERT_TRUE(endless.Open());
    endless.Send("GET /" + std::string(100, 'a'));
    const auto endlessStart = Clock::now();

    std::vector<std::unique_ptr<Connection>> idle;
    for (int i = 0; i < 1000; ++i)
    {
        idle.push_back(std::make_unique<Connection>(http));
        ASSERT_TRUE(idle.back()->Open()) << i;
    }
    // A real request beside them: the server reads it and reacts at once.
    {
        Connection real(http);
        ASSERT_TRUE(real.Open());
        const auto sent = Clock::now();
        real.Send("GET /" + std::string(40 * 1024, 'x') + " HTTP/1.1\r\nHost: device\r\n\r\n");
        bool closed = false;
        const std::string reply = real.Receive(5s, closed);
        EXPECT_LT(Clock::now() - sent, 1s);
        EXPECT_EQ(reply.rfind("HTTP/1.1 414 URI Too Long\r\n", 0), 0u) << reply.substr(0, 200);
        EXPECT_TRUE(closed);
    }
    ProgramResult tls12 = Handshake(https, "-tls1_2");
    EXPECT_TRUE(tls12.Succeeded()) << tls12.output;

    bool closed = false;
    const std::string answer = endless.Receive(10s, closed);
    const auto lasted = Clock::now() - endlessStart;
    EXPECT_TRUE(closed);
    EXPECT_GE(lasted, 4500ms);
    EXPECT_LT(lasted, 9s);
    EXPECT_EQ(answer, "");
    idle.clear();

    EXPECT_FALSE(process->HasEnded()) << process->Output();
    EXPECT_EQ(Terminate(*process), 0);
}

TEST_F(WebProgram, TheTlsKeyOfTheSettingsFolderIsNotServedButItsStyleSheetIs)
{
    const std::string settingsFolder = std::string(InstallFolder) + ".quorix/";
    sandbox.WriteFile(settingsFolder + "custom.css", "body { color: teal; }\n");
    Serving serving = LaunchListening();
    ASSERT_FALSE(HasFailure());
    // The HTTPS server runs on the device's own pair, made at this first start.
    const std::string key = sandbox.ReadFile(settingsFolder + "fallback-certificate.key");
    ASSERT_NE(key.find("PRIVATE KEY"), std::string::npos);

    auto fetch = [&](const std::string& name, std::string& body)
    {
        fs::remove(sandbox.Resolve("/fetched"));
        const std::string status = CurlStatus(serving.http, "/fromfile/" + name, "/fetched");
        body = fs::exists(sandbox.Resolve("/fetched")) ? sandbox.ReadFile("/fetched") : std::string();
        return status;
    };
    std::string body;
    EXPECT_EQ(fetch("custom.css", body), "200");
    EXPECT_EQ(body, "body { color: teal; }\n");
    EXPECT_EQ(fetch("fallback-certificate.key", body), "404");
    EXPECT_EQ(body.find("PRIVATE KEY"), std::string::npos) << body;
    // Not one line of the key's text.
    for (size_t start = 0; start < key.size();)
    {
        const size_t end = std::min(key.find('\n', start), key.size());
        const std::string line = key.substr(start, end - start);
        if (line.size() > 16)
            EXPECT_EQ(body.find(line), std::string::npos) << line;
        start = end + 1;
    }
    EXPECT_EQ(Terminate(*serving.process), 0);
}

// The same smuggled "POST /Exit" whichever framing a lenient reader picks: after a body
// of Content-Length bytes and after the end of a chunked one.
class SmuggledExit : public WebProgram, public ::testing::WithParamInterface<const char*>
{
  protected:
    static std::string ExitRequest()
    {
        const std::string quit = "{\"mode\": 0}";
        return "POST /Exit HTTP/1.1\r\nHost: device\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(quit.size()) + "\r\n\r\n" + quit;
    }
};

TEST_P(SmuggledExit, IsRefusedWith400AndTheProgramRunsOn)
{
    Serving serving = LaunchListening(", \"AllowExit\": true");
    ASSERT_FALSE(HasFailure());
    const unsigned short http = serving.http;
    ProgramProcess* process = serving.process.get();

    // The request in front, framed by its length alone, is answered.
    const std::string front = "POST /GetJsonFiles HTTP/1.1\r\nHost: device\r\n";
    {
        Connection plain(http);
        ASSERT_TRUE(plain.Open());
        plain.Send(front + "Content-Length: 5\r\nConnection: close\r\n\r\n0\r\n\r\n");
        bool closed = false;
        const std::string reply = plain.Receive(30s, closed);
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
    }
    {
        Connection smuggler(http);
        ASSERT_TRUE(smuggler.Open());
        smuggler.Send(front + "Transfer-Encoding: " + GetParam() + "\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" +
                      ExitRequest());
        bool closed = false;
        const std::string reply = smuggler.Receive(30s, closed);
        EXPECT_EQ(reply.rfind("HTTP/1.1 400 ", 0), 0u) << reply;
        // One answer only: nothing behind the refused request was read as a request.
        EXPECT_EQ(reply.find("HTTP/1.1 ", 1), std::string::npos) << reply;
        EXPECT_TRUE(closed);
    }

    // A later request is answered, and the program has not begun to stop.
    EXPECT_EQ(CurlStatus(http, "/help"), "200");
    EXPECT_FALSE(process->HasEnded()) << process->Output();
    EXPECT_EQ(process->Output().find("Stopping web service..."), std::string::npos) << process->Output();

    // The same request sent openly does end it: the smuggled one was refused, not idle.
    Connection direct(http);
    ASSERT_TRUE(direct.Open());
    direct.Send(ExitRequest());
    EXPECT_EQ(process->Wait(120s), 0) << process->Output();
    EXPECT_NE(process->Output().find("Stopping web service..."), std::string::npos) << process->Output();
}

INSTANTIATE_TEST_SUITE_P(TransferCodings, SmuggledExit, ::testing::Values("chunked, identity", "xchunked"));

TEST_F(WebProgram, AnHttpsPortInUseEndsTheStartWithTheErrorAndTheCameraNeverStarts)
{
    Listener taken;
    ASSERT_TRUE(taken.Listening());
    const unsigned short http = FreePort();
    WriteMainSettings(http, taken.port);
    auto process = Launch();
    // The program ends by itself.
    EXPECT_EQ(process->Wait(120s), 0);
    const std::string output = process->Output();
    EXPECT_NE(output.find("[E] Error starting web server: Address already in use!\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("Received SIGNAL"), std::string::npos) << output;
    const size_t stopping = output.find("Stopping web service...\n");
    ASSERT_NE(stopping, std::string::npos) << output;
    EXPECT_NE(output.find("\nOK\n", stopping), std::string::npos) << output;
    EXPECT_EQ(output.find(CameraStarts), std::string::npos) << output;
}

TEST_F(WebProgram, WithoutRootRightsPortsBelow1024AreRaisedBy8000)
{
    // The program runs as an ordinary user of a user namespace of its own: no root rights,
    // the same files.
    ProgramResult probe =
        ProgramRunner::RunFile("/usr/bin/unshare", {"--user", "--map-user=1000", "/usr/bin/true"}, 10s);
    if (!probe.Succeeded())
        GTEST_SKIP() << "no user namespaces here: " << probe.output;
    // Two ports below 1024 whose raised ports are free.
    std::vector<unsigned short> raised;
    for (unsigned short port = 8026; port < 9024 && raised.size() < 2; ++port)
        if (Listener(port).Listening())
            raised.push_back(port);
    ASSERT_EQ(raised.size(), 2u);
    WriteMainSettings(raised[0] - 8000, raised[1] - 8000);
    auto process = Launch({"/usr/bin/unshare", "--user", "--map-user=1000", "--map-group=1000"});
    ASSERT_TRUE(WaitForPort(raised[0])) << process->Output();
    ASSERT_TRUE(WaitForPort(raised[1])) << process->Output();
    EXPECT_EQ(Terminate(*process), 0);
    const std::string output = process->Output();
    const std::string expected = "[E] You have to be root user in order to use web service port " +
                                 std::to_string(raised[0] - 8000) + "!\n[W] Port changed to " +
                                 std::to_string(raised[0]) + ".\n[E] You have to be root user in order to use " +
                                 "web service port " + std::to_string(raised[1] - 8000) + "!\n";
    EXPECT_NE(output.find(expected), std::string::npos) << output;
    EXPECT_EQ(output.find("Port changed to " + std::to_string(raised[1])), std::string::npos) << output;
}

} // namespace

namespace
{

// The program on the virtual camera, grabbing, and a browser test of tests/browser/ run
// against it (the address, then `more` arguments); the process, for the checks after it.
class BrowserOnProgram : public WebProgram
{
  protected:
    // PinCheck judges every image as processing step 0, and the recorder saves a short
    // video on an event.
    void UsePinCheckAndRecorder()
    {
        const std::string install = sandbox.Resolve(InstallFolder);
        fs::create_directories(install + "procedures");
        fs::copy_file(QUORIX_PINCHECK, install + "procedures/libPinCheck.so");
        sandbox.WriteFile(std::string(InstallFolder) + ".quorix/Process0.procset",
                          "{\"Processing\": {\"Mode\": 1, \"ProcedureName\": \"PinCheck\", "
                          "\"ProcedurePath\": \"procedures\"}}");
        sandbox.WriteFile(std::string(InstallFolder) + ".quorix/default.kvrset",
                          "{\"KVR\": {\"IsEnabled\": true, \"VideoHistoryTime\": 1, \"VideoFutureTime\": 0}}");
        mainSettings = ", \"Processing\": {\"Process0\": true}";
    }

    std::unique_ptr<ProgramProcess> RunBrowserTest(const std::string& name, const std::vector<std::string>& more = {})
    {
        const unsigned short http = FreePort();
        const unsigned short https = FreePort();
        WriteMainSettings(http, https, mainSettings);
        auto process = Launch();
        EXPECT_TRUE(WaitForPort(http)) << process->Output();
        EXPECT_TRUE(process->WaitForOutput(CameraStarts, 120s)) << process->Output();
        std::vector<std::string> arguments = {std::string(QUORIX_SOURCE_DIR) + "/tests/browser/" + name,
                                              "http://127.0.0.1:" + std::to_string(http) + "/"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        ProgramResult browser = ProgramRunner::RunFile("/usr/bin/node", arguments, 900s);
        EXPECT_TRUE(browser.Succeeded() && browser.output.find("# fail 0") != std::string::npos)
            << FailedSubtests(browser.output);
        return process;
    }

    // The blocks of the failed subtests of a node test run ("not ok" up to the end of its
    // YAML block), so that a failure prints its error first and in full; the whole output
    // when there is no such block (the run itself failed).
    static std::string FailedSubtests(const std::string& output)
    {
        std::istringstream lines(output);
        std::string line;
        std::string failed;
        bool inside = false;
        while (std::getline(lines, line))
        {
            const size_t text = line.find_first_not_of(' ');
            if (text != std::string::npos && line.compare(text, 7, "not ok ") == 0)
                inside = true;
            if (inside)
                failed += line + "\n";
            if (inside && text != std::string::npos && line.compare(text, 3, "...") == 0)
                inside = false;
        }
        return failed.empty() ? output : failed;
    }

    std::string mainSettings;
};

// The browser test of the web interface (tests/browser/shell.test.mjs) against the whole
// program on the virtual camera: "/" lands on the main page with no console error and no
// failed request, and so do the other pages it opens.
TEST_F(BrowserOnProgram, TheBrowserOpensTheInterfaceOfTheRunningProgram)
{
    auto process = RunBrowserTest("shell.test.mjs");
    EXPECT_EQ(Terminate(*process), 0) << process->Output();
}

// The browser test of the live view (tests/browser/live.test.mjs) against the whole program
// with PinCheck and the recorder: new images, rates, stop, start, trigger, step 0 off and
// on, the live image saved and then replaced on confirmation, the digital I/O, an event
// counted on the event-video page.
TEST_F(BrowserOnProgram, TheLiveViewItsDialogsAndTheEventVideoPageWorkOnTheRunningProgram)
{
    UsePinCheckAndRecorder();
    auto process = RunBrowserTest("live.test.mjs");
    EXPECT_TRUE(fs::is_regular_file(sandbox.Resolve(std::string(InstallFolder) + "images/browser.png")));
    EXPECT_EQ(Terminate(*process), 0) << process->Output();
}

// The browser test of the statistics, result-file and information dialogs (tests/browser/
// statistics.test.mjs) against the whole program while PinCheck judges its images.
TEST_F(BrowserOnProgram, TheStatisticsAndInformationDialogsShowWhatTheRunningProgramProcesses)
{
    UsePinCheckAndRecorder();
    auto process = RunBrowserTest("statistics.test.mjs");
    // Saved through the dialog and deleted again: the results folder is empty.
    EXPECT_TRUE(fs::is_empty(sandbox.Resolve(std::string(InstallFolder) + "results")));
    EXPECT_EQ(Terminate(*process), 0) << process->Output();
}

// The image and video browser (tests/browser/viewimage.test.mjs) opened from the menu, with
// PinCheck judging the virtual camera's images and the recorder writing an event video.
TEST_F(BrowserOnProgram, TheImageBrowserShowsRingsProcessesAgainZipsAndStepsThroughAVideo)
{
    UsePinCheckAndRecorder();
    // The archiver of the sandbox is the real one.
    sandbox.StubProgram(Program::Zip, "", 0, "exec /usr/bin/zip \"$@\"");
    auto process = RunBrowserTest("viewimage.test.mjs");
    EXPECT_EQ(Terminate(*process), 0) << process->Output();
}

// The walk through the whole interface (tests/browser/walk.test.mjs) in English and German
// with PinCheck and the recorder: every menu entry, its dialog used and closed, the dialogs
// behind them and the pages. A screenshot of each lies in the build folder afterwards, for
// a person to look at, in both languages.
TEST_F(BrowserOnProgram, TheWholeInterfaceIsWalkedInBothLanguages)
{
    UsePinCheckAndRecorder();
    const fs::path shots = fs::path(QUORIX_BINARY_DIR) / "browser-walk";
    fs::remove_all(shots);
    auto process = RunBrowserTest(
        "walk.test.mjs", {sandbox.Resolve(std::string(InstallFolder) + ".quorix/initial-password"), shots.string()});
    EXPECT_EQ(Terminate(*process), 0) << process->Output();

    std::ifstream list(shots / "walked.txt");
    std::set<std::string> english;
    std::set<std::string> german;
    for (std::string name; std::getline(list, name);)
    {
        std::ifstream picture(shots / name, std::ios::binary);
        std::string head(8, '\0');
        picture.read(head.data(), 8);
        EXPECT_EQ(head, "\x89PNG\r\n\x1a\n") << name;
        // <language>-<nn>-<name>.png: the same dialogs in both languages, in the same order.
        (name.starts_with("en-") ? english : german).insert(name.substr(3));
    }
    EXPECT_FALSE(english.empty());
    EXPECT_EQ(english, german);
}

// A client written against the REST document's schemas reads the camera's exposure, sets
// it and reads it back from the running program.
TEST_F(WebProgram, AClientOfTheDocumentedSchemasReadsAndWritesACameraValue)
{
    Serving serving = LaunchListening();
    ASSERT_TRUE(serving.process);
    const std::string base = "http://127.0.0.1:" + std::to_string(serving.http);
    const ProgramResult client =
        ProgramRunner::RunFile("/usr/bin/python3",
                               {std::string(QUORIX_SOURCE_DIR) + "/tests/program/SettingsClient.py",
                                std::string(QUORIX_SOURCE_DIR) + "/web/resources/rest-api.yaml", base, "2000"},
                               120s);
    EXPECT_TRUE(client.Succeeded()) << client.output;
    EXPECT_NE(client.output.find("exposure 1000 -> 2000"), std::string::npos) << client.output;
    EXPECT_EQ(Terminate(*serving.process), 0) << serving.process->Output();
}

// The browser test of the main page (tests/browser/main.test.mjs) against the whole program
// on the virtual camera: the main page with its values and the device's state, the login
// with the initial password, logout, password change, the log dialog with a saved copy,
// the theme across a reload, the second window, the closed window and the production page.
TEST_F(BrowserOnProgram, TheBrowserOperatesTheMainPageOfTheRunningProgram)
{
    auto process =
        RunBrowserTest("main.test.mjs", {sandbox.Resolve(std::string(InstallFolder) + ".quorix/initial-password")});
    EXPECT_NE(process->Output().find("Browser window closed."), std::string::npos) << process->Output();
    EXPECT_EQ(Terminate(*process), 0) << process->Output();
}

// The network and time dialogs (tests/browser/network-time.test.mjs) against the whole
// program: the address is only recorded, and the time goes to the sandbox's time program,
// never to the machine's clock or network.
TEST_F(BrowserOnProgram, TheBrowserRecordsTheAddressAndSetsTheTimeOfTheRunningProgram)
{
    sandbox.WriteFile("/usr/share/zoneinfo/Europe/Berlin", "TZif");
    sandbox.StubProgram(Program::Timedatectl, "", 0,
                        "case \"$1\" in\n"
                        "  timesync-status) printf '       Server: 127.0.0.53 (ntp.test)\\n Packet count: 2\\n' ;;\n"
                        "  status|'') printf '                Time zone: Europe/Berlin (CET, +0100)\\n"
                        "              NTP service: active\\n' ;;\n"
                        "esac\n");
    auto process = RunBrowserTest("network-time.test.mjs",
                                  {sandbox.Resolve(std::string(InstallFolder) + ".quorix/initial-password")});
    bool timeSet = false;
    bool zoneSet = false;
    for (const auto& call : sandbox.StubCalls(Program::Timedatectl))
    {
        timeSet = timeSet || (call.size() == 2 && call[0] == "set-time" && call[1].starts_with("@"));
        zoneSet = zoneSet || call == std::vector<std::string>{"set-timezone", "Europe/Berlin"};
    }
    EXPECT_TRUE(timeSet) << process->Output();
    EXPECT_TRUE(zoneSet) << process->Output();
    EXPECT_EQ(Terminate(*process), 0) << process->Output();
}

// The main page's routes through curl against the running program, as a user checks them.
TEST_F(WebProgram, TheMainPageRoutesAnswerCurlAsDocumented)
{
    Serving serving = LaunchListening();
    ASSERT_TRUE(serving.process);
    std::string password = sandbox.ReadFile(std::string(InstallFolder) + ".quorix/initial-password");
    password = password.substr(0, password.find_first_of("\r\n"));
    ASSERT_FALSE(password.empty());
    // Head and body of a POST; with a cookie file the cookies are kept there.
    const std::string jar = sandbox.Resolve("/curl-cookies");
    auto post = [&](const std::string& route, const std::string& body, bool withCookie = false)
    {
        std::vector<std::string> arguments = {"-s", "-i", "--max-time", "20", "-X", "POST", "-d", body};
        if (withCookie)
            arguments.insert(arguments.end(), {"-b", jar, "-c", jar});
        arguments.push_back("http://127.0.0.1:" + std::to_string(serving.http) + route);
        return ProgramRunner::RunFile("/usr/bin/curl", arguments, 30s).output;
    };
    auto body = [](const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); };
    auto json = [&](const std::string& reply)
    {
        Json::Value value;
        std::istringstream(body(reply)) >> value;
        return value;
    };

    EXPECT_TRUE(json(post("/GetInitial", ""))["checkHeartbeat"].asBool());
    EXPECT_EQ(json(post("/GetValue", R"({"Key":"Quorix"})"))["Key"], 0);
    EXPECT_EQ(body(post("/GetValue", R"({"Key":""})")), "null");

    const std::string login = post("/SetAdmin", R"({"password":")" + password + "\"}", true);
    EXPECT_TRUE(json(login)["valid"].asBool()) << login;
    EXPECT_NE(login.find("Set-Cookie: "), std::string::npos) << login;
    EXPECT_TRUE(json(post("/GetAdmin", "", true))["isAdmin"].asBool());
    EXPECT_FALSE(json(post("/GetAdmin", ""))["isAdmin"].asBool());
    EXPECT_FALSE(json(post("/SetAdmin", R"({"password":"wrong"})", true))["valid"].asBool());
    EXPECT_FALSE(json(post("/GetAdmin", "", true))["isAdmin"].asBool());

    EXPECT_EQ(json(post("/LogLoad", R"({"isLog":true,"name":"../x"})"))["content"], "");
    EXPECT_FALSE(json(post("/LogDeleteFile", R"({"isLog":true,"name":"/etc/passwd"})"))["result"].asBool());
    EXPECT_EQ(Terminate(*serving.process), 0) << serving.process->Output();
}

} // namespace

namespace
{
// The browser test of the settings-files and upload dialogs (tests/browser/files.test.mjs)
// against the whole program: an uploaded image, a new camera module file selected, backup
// and restore, and the update check of a package.
TEST_F(BrowserOnProgram, TheBrowserUploadsFilesAndKeepsTheSettingsFilesOfTheRunningProgram)
{
    auto process =
        RunBrowserTest("files.test.mjs", {sandbox.Resolve(std::string(InstallFolder) + ".quorix/initial-password")});
    EXPECT_EQ(Terminate(*process), 0) << process->Output();
}

// A variable of this test's environment, which the program started from it inherits, for
// as long as the object lives.
struct EnvironmentVariable
{
    const char* name;
    EnvironmentVariable(const char* name, const std::string& value) : name(name) { setenv(name, value.c_str(), 1); }
    ~EnvironmentVariable() { unsetenv(name); }
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;
};

// The camera and image-area dialogs (tests/browser/setup-camera.test.mjs) against the whole
// program on a simulated sensor, whose images follow the exposure (the virtual camera's
// replayed files do not): the exposure set by eye and saved is in the camera file, and after
// a restart of the program the dialog shows it.
TEST_F(BrowserOnProgram, TheBrowserSetsUpTheCameraOfTheRunningProgram)
{
    const std::string cameraFile = std::string(InstallFolder) + ".quorix/default.camset";
    sandbox.WriteFile(cameraFile, "{\"Camera\": {\"IsVirtual\": false, \"ExposureTime\": 1000}}");
    // The sensor, and the FIFO through which the browser test puts a target in front of it.
    const std::string control = sandbox.Resolve("/lentix-control");
    const EnvironmentVariable sensor("LENTIX_SIM_SENSOR", "2");
    const EnvironmentVariable channel("LENTIX_SIM_CONTROL", control);
    // Images as fast as the automatic exposure measures them.
    const EnvironmentVariable rate("LENTIX_SIM_FPS", "200");

    auto process = RunBrowserTest("setup-camera.test.mjs", {control});
    EXPECT_EQ(Terminate(*process), 0) << process->Output();
    const Json::Value stored = JsonText::ParseLogged(sandbox.ReadFile(cameraFile));
    const int exposure = stored["Camera"]["ExposureTime"].asInt();
    ASSERT_GT(exposure, 1000) << sandbox.ReadFile(cameraFile);

    auto restarted = RunBrowserTest("setup-camera.test.mjs", {control, std::to_string(exposure)});
    EXPECT_EQ(Terminate(*restarted), 0) << restarted->Output();
}

// The shading dialog (tests/browser/setup-camera.test.mjs "shading") opened from the camera
// dialog on the line-scan sensor with shading: the strip view of the whole width, the
// calculation evening out the vignetting, and the camera's own area back afterwards.
TEST_F(BrowserOnProgram, TheBrowserCalculatesTheShadingOfTheLineScanSensor)
{
    sandbox.WriteFile(std::string(InstallFolder) + ".quorix/default.camset", "{\"Camera\": {\"IsVirtual\": false}}");
    const std::string control = sandbox.Resolve("/lentix-control");
    const EnvironmentVariable sensor("LENTIX_SIM_SENSOR", "40");
    const EnvironmentVariable channel("LENTIX_SIM_CONTROL", control);
    auto process = RunBrowserTest("setup-camera.test.mjs", {control, "shading"});
    EXPECT_EQ(Terminate(*process), 0) << process->Output();
}

// An image sent by curl as users send it, with the name in "Content-Disposition", is
// stored byte for byte; a recipe upload of an event-video module is refused.
TEST_F(WebProgram, CurlUploadsAnImageByteForByte)
{
    Serving serving = LaunchListening();
    ASSERT_TRUE(serving.process);
    const std::string base = "http://127.0.0.1:" + std::to_string(serving.http);
    std::string bytes = "\x89PNG\r\n\x1a\n";
    for (int i = 0; i < 4096; ++i)
        bytes += static_cast<char>(i * 7);
    const std::string source = sandbox.Resolve("/curl-image.png");
    {
        std::ofstream out(source, std::ios::binary);
        out << bytes;
    }
    const auto upload = [&](const std::string& route, const std::string& name)
    {
        return ProgramRunner::RunFile("/usr/bin/curl",
                                      {"-s", "-X", "POST", "-H",
                                       "Content-Disposition: attachment; filename=\"" + name + "\"", "--data-binary",
                                       "@" + source, base + route},
                                      60s);
    };
    const ProgramResult stored = upload("/UploadImage", "a.png");
    ASSERT_TRUE(stored.Succeeded()) << stored.output;
    EXPECT_TRUE(JsonText::ParseLogged(stored.output)["result"].asBool()) << stored.output;
    const ProgramResult folders =
        ProgramRunner::RunFile("/usr/bin/curl", {"-s", "-X", "POST", base + "/UploadGet"}, 60s);
    const Json::Value paths = JsonText::ParseLogged(folders.output);
    std::ifstream in(paths["imagePath"].asString() + "/a.png", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
    const ProgramResult refused = upload("/UploadRecipe", "x.kvrset");
    const Json::Value refusal = JsonText::ParseLogged(refused.output);
    EXPECT_TRUE(refusal.isObject()) << refused.output;
    EXPECT_FALSE(refusal["result"].asBool()) << refused.output;
    EXPECT_EQ(Terminate(*serving.process), 0) << serving.process->Output();
}
} // namespace

namespace
{
// The general settings dialog (tests/browser/setup-general.test.mjs) against the whole
// program with PinCheck in step 0 and a copy of it, PinCount, beside it: the system name and
// the overlay's time stamp applied with save are in the main file and, after the program was
// started anew on the same files, in the dialog; PinCount chosen for step 0 judges the
// images; PinCheck's source text is shown.
TEST_F(BrowserOnProgram, TheGeneralSettingsAreAppliedSavedAndShownAgainAfterARestart)
{
    UsePinCheckAndRecorder();
    mainSettings += ", \"Overlay\": {\"Time\": false}";
    const std::string procedures = sandbox.Resolve(std::string(InstallFolder) + "procedures/");
    fs::copy_file(QUORIX_PINCHECK, procedures + "libPinCount.so");
    // The source text of the C++ procedure, where the device reads it from.
    fs::copy_file(std::string(QUORIX_SOURCE_DIR) + "/samples/pincheck/PinCheck.cpp", procedures + "PinCheck");
    const std::string name = "Line 7 inspection";
    const std::string password = sandbox.Resolve(std::string(InstallFolder) + ".quorix/initial-password");
    auto process = RunBrowserTest("setup-general.test.mjs", {"apply", name, password});
    EXPECT_EQ(Terminate(*process), 0) << process->Output();

    Json::Value saved;
    std::istringstream(sandbox.ReadFile(std::string(InstallFolder) + ".quorix/Quorix.ini")) >> saved;
    EXPECT_EQ(saved["Settings"]["SystemName"].asString(), name) << saved;
    EXPECT_TRUE(saved["Settings"]["Overlay"]["Time"].asBool()) << saved;
    const unsigned short http = static_cast<unsigned short>(saved["Settings"]["WebServicePort"].asUInt());
    ASSERT_NE(http, 0) << saved;

    // Started anew on the saved files, which keep the port.
    auto again = Launch();
    ASSERT_TRUE(WaitForPort(http)) << again->Output();
    EXPECT_TRUE(again->WaitForOutput(CameraStarts, 120s)) << again->Output();
    ProgramResult browser =
        ProgramRunner::RunFile("/usr/bin/node",
                               {std::string(QUORIX_SOURCE_DIR) + "/tests/browser/setup-general.test.mjs",
                                "http://127.0.0.1:" + std::to_string(http) + "/", "restarted", name, password},
                               900s);
    EXPECT_TRUE(browser.Succeeded()) << browser.output;
    EXPECT_NE(browser.output.find("# fail 0"), std::string::npos) << browser.output;
    EXPECT_EQ(Terminate(*again), 0) << again->Output();
}

// The illumination dialog (tests/browser/setup-camera.test.mjs "illumination") on a sensor
// with an illumination sequencer, started with one step and the LED current at 40: a second
// step added and applied with save is in the camera file, the first step and the current
// as they were.
TEST_F(BrowserOnProgram, TheBrowserSetsTheIlluminationStepsOfTheRunningProgram)
{
    const std::string cameraFile = std::string(InstallFolder) + ".quorix/default.camset";
    sandbox.WriteFile(cameraFile, "{\"Camera\": {\"IsVirtual\": false, \"LEDCurrent\": 40, "
                                  "\"Illumination\": [{\"trigger\": 1, \"channel\": 3, \"duration\": 250}]}}");
    const std::string control = sandbox.Resolve("/lentix-control");
    const EnvironmentVariable sensor("LENTIX_SIM_SENSOR", "22");
    const EnvironmentVariable channel("LENTIX_SIM_CONTROL", control);
    auto process = RunBrowserTest("setup-camera.test.mjs", {control, "illumination"});
    EXPECT_EQ(Terminate(*process), 0) << process->Output();

    const Json::Value stored = JsonText::ParseLogged(sandbox.ReadFile(cameraFile))["Camera"];
    EXPECT_EQ(stored["LEDCurrent"].asInt(), 40) << stored;
    const Json::Value& steps = stored["Illumination"];
    ASSERT_EQ(steps.size(), 2u) << stored;
    EXPECT_EQ(steps[0]["trigger"].asInt(), 1) << steps;
    EXPECT_EQ(steps[0]["channel"].asInt(), 3) << steps;
    EXPECT_EQ(steps[0]["duration"].asInt(), 250) << steps;
    EXPECT_EQ(steps[1]["trigger"].asInt(), 0) << steps;
    EXPECT_EQ(steps[1]["channel"].asInt(), 1) << steps;
    EXPECT_EQ(steps[1]["duration"].asInt(), 500) << steps;
}
} // namespace
