// The device against a real GigE Vision client (the Aravis tools), in a private network
// namespace.
#include "GigEFixture.h"

#include "core/Log.h"
#include "industrial/gigevision/Channel.h"
#include "industrial/gigevision/GigEDescription.h"
#include "industrial/gigevision/GigEVisionServer.h"
#include "industrial/gigevision/Protocol.h"
#include "industrial/gigevision/RegisterFile.h"
#include "settings/Settings.h"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>
#include <sys/wait.h>

namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* ArvTool = "/usr/bin/arv-tool-0.8";
constexpr const char* ArvCameraTest = "/usr/bin/arv-camera-test-0.8";
constexpr const char* Tshark = "/usr/bin/tshark";

// The figure after "<name>" in the test tool's summary; -1 when missing.
long Figure(const std::string& output, const std::string& name)
{
    // Accepts "=" or ":" with any blanks around it, so "n_failures = 3" gives 3. The -1 for a
    // missing figure fails the checks for 0 as well as those for a minimum, so a tool that printed
    // no summary cannot pass. The name goes into the pattern as it is and must hold no special
    // characters.
    const std::regex line(name + "\\s*[=:]\\s*(\\d+)");
    std::smatch match;
    return std::regex_search(output, match, line) ? std::stol(match[1].str()) : -1;
}

// Adds the Aravis tools to the fixture: the server is started only once the tools are known to be
// there, and Tool runs one command against it inside the private network.
class GigEAravis : public GigEFixture
{
  protected:
    void SetUp() override
    {
        GigEFixture::SetUp();
        // A skip or return in the base SetUp leaves only that function, so without this check the
        // server would be started for a test that has already been skipped.
        if (IsSkipped())
            return;
        if (!std::filesystem::exists(ArvTool) || !std::filesystem::exists(ArvCameraTest))
            GTEST_SKIP() << "the Aravis tools are not installed";
        StartServer();
    }

    ProgramResult Tool(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout = 20s)
    {
        // The address goes first, ahead of the command, so that the tool talks to this device
        // directly.
        std::vector<std::string> all{"-a", "127.0.0.1"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return network.RunProgram(ArvTool, all, timeout);
    }
};

TEST_F(GigEAravis, TheToolReadsTheEmbeddedDescription)
{
    const ProgramResult result = Tool({"genicam"});
    ASSERT_TRUE(result.Succeeded()) << result.output;
    // The whole description must appear in the output unbroken, so a transfer that was cut short
    // or altered fails.
    EXPECT_NE(result.output.find(GigEVision::GetDescriptionResource()), std::string::npos) << result.output;
}

TEST_F(GigEAravis, TheToolReadsFeaturesAndRegisters)
{
    // Named features go through the embedded description, while R[...] reads a register by its
    // address, so both ways are covered in one session. The payload follows from the image: 640 *
    // 480 = 307200, one byte a pixel.
    const ProgramResult result =
        Tool({"control", "DeviceVendorName", "Width", "Height", "PayloadSize", "R[0x0000]", "R[0x0934]", "CameraType"});
    ASSERT_TRUE(result.Succeeded()) << result.output;
    EXPECT_NE(result.output.find("Talvo Technologies"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("Width = 640"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("Height = 480"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("PayloadSize = 307200"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("0x00001001"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("0x00000003"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("CameraType = 41"), std::string::npos) << result.output;
}

TEST_F(GigEAravis, AGainWrittenByTheToolReachesTheCameraAndControlIsFreeAfterwards)
{
    const ProgramResult result = Tool({"control", "Gain=100"});
    ASSERT_TRUE(result.Succeeded()) << result.output;
    EXPECT_EQ(Settings::Instance().camera.gain.Value(), 100) << AllLogText();
    // The tool has ended by now, so the server must already have given up the connection. The
    // counts of exactly one also catch a session that was opened or closed twice.
    EXPECT_FALSE(GigEVisionServer::Instance().IsConnected());
    EXPECT_EQ(GigEVisionServer::Instance().GetRegisterFile()->GetValue(0x0A00), 0u);
    EXPECT_EQ(CountLog("GigE Vision connected to 127.0.0.1"), 1) << AllLogText();
    EXPECT_EQ(CountLog("GigE Vision connection to 127.0.0.1 closed"), 1) << AllLogText();
}

TEST_F(GigEAravis, TheToolSetsAPacketSizeTheLoopbackCarries)
{
    // Written and read back in one session, so the output shows the value the device kept. 8192 is
    // above the usual Ethernet limit of 1500 bytes, but the loopback interface has a larger one.
    const ProgramResult result = Tool({"control", "GevSCPSPacketSize=8192", "GevSCPSPacketSize"});
    ASSERT_TRUE(result.Succeeded()) << result.output;
    EXPECT_NE(result.output.find("GevSCPSPacketSize = 8192"), std::string::npos) << result.output;
}

// The parameter picks how the test tool receives the stream: false for its packet socket, true for
// a plain UDP socket.
class GigEAravisStream : public GigEAravis, public ::testing::WithParamInterface<bool>
{
};

TEST_P(GigEAravisStream, TheTestToolReceivesEveryImageComplete)
{
    StartFeeding(20ms);
    // With the socket buffer sized to the payload (the tool leaves it small otherwise).
    std::vector<std::string> arguments{"-n", "127.0.0.1", "--duration", "5", "-a"};
    // The plain socket is read by the tool's stream thread: made real-time, so that a
    // busy machine does not let its socket buffer overflow.
    if (GetParam())
        arguments.insert(arguments.end(), {"--no-packet-socket", "--realtime"});
    const ProgramResult result = network.RunProgram(ArvCameraTest, arguments, 30s);
    StopFeeding();
    // Only the start is asserted, not the exit status; the figures of the summary decide. At one
    // image every 20 ms, five seconds hold 250, so 140 leaves room for start-up and a slow
    // machine, while failures and missing packets get no allowance.
    ASSERT_TRUE(result.started) << result.output;
    EXPECT_GE(Figure(result.output, "n_completed_buffers"), 140) << result.output;
    EXPECT_EQ(Figure(result.output, "n_failures"), 0) << result.output;
    EXPECT_EQ(Figure(result.output, "n_size_mismatch_errors"), 0) << result.output;
    EXPECT_EQ(Figure(result.output, "n_missing_packets"), 0) << result.output;
}

// The generator names the two runs, so a failure reads "UdpSocket" or "PacketSocket" instead of a
// bare index.
INSTANTIATE_TEST_SUITE_P(SocketKinds, GigEAravisStream, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "UdpSocket" : "PacketSocket"; });

TEST_F(GigEAravis, AKilledClientTimesOutAndAnotherConnects)
{
    // Every request of the controlling client re-reads the heartbeat register (that read
    // re-arms the timer), and the expiry writes the privilege register back to 0: the
    // times of both, as the server saw them.
    struct Seen
    {
        // Times are kept as raw tick counts so that they fit an atomic, and 0 means "not yet". The
        // callbacks write them while the test polls.
        std::atomic<Clock::rep> firstRequest{0};
        std::atomic<Clock::rep> lastRequest{0};
        std::atomic<Clock::rep> released{0};
    };
    // The callbacks hold their own share, so the times stay valid even if a callback runs after
    // this test body has returned.
    const auto seen = std::make_shared<Seen>();
    GigEVision::RegisterFile& registers = *GigEVisionServer::Instance().GetRegisterFile();
    registers.AddReadCallback(GigEVision::Protocol::HeartbeatRegister,
                              [seen](const unsigned*)
                              {
                                  const Clock::rep now = Clock::now().time_since_epoch().count();
                                  Clock::rep none = 0;
                                  // Stores the time only while the field is still 0, so the first
                                  // request stays and later ones move lastRequest alone. A failed
                                  // exchange overwrites "none", which is why it is set anew in
                                  // each call.
                                  seen->firstRequest.compare_exchange_strong(none, now);
                                  seen->lastRequest = now;
                                  return true;
                              });
    registers.AddWriteCallback(GigEVision::Protocol::PrivilegeRegister,
                               [seen](const unsigned* value)
                               {
                                   // A 0 written before the first request is ignored, so that only
                                   // a release after the client has begun counts.
                                   if (*value == 0 && seen->firstRequest != 0)
                                       seen->released = Clock::now().time_since_epoch().count();
                                   return true;
                               });
    auto at = [](const std::atomic<Clock::rep>& time) { return Clock::time_point(Clock::duration(time)); };

    const pid_t client = SpawnInNamespace(network, {ArvCameraTest, "-n", "127.0.0.1", "--duration", "60"});
    ASSERT_GT(client, 0);
    ASSERT_TRUE(WaitForLog("GigE Vision connected to", 30s)) << AllLogText();
    // Past the client's start-up, in the middle of its heartbeat: its requests have gone
    // on for over a second.
    const Clock::time_point limit = Clock::now() + 30s;
    // Both times are needed: a single request leaves the difference at 0, so the loop goes on
    // until requests span 1500 ms or the limit passes.
    while ((seen->firstRequest == 0 || at(seen->lastRequest) - at(seen->firstRequest) < 1500ms) && Clock::now() < limit)
        std::this_thread::sleep_for(10ms);
    // Read before the client is killed, because from then on a release is what the test waits for.
    const bool releasedEarly = seen->released != 0;
    EndProcess(client);
    // Asserted only after the client has been ended, since a failing assertion returns at once and
    // would leave the process running.
    ASSERT_GE(at(seen->lastRequest) - at(seen->firstRequest), 1500ms) << "the client's requests did not go on";
    EXPECT_FALSE(releasedEarly) << "timed out while the client was sending its requests";
    ASSERT_TRUE(WaitForLog("GigE: Heartbeat timed out", 30s)) << AllLogText();
    // The expiry logs first, then gives control back.
    const Clock::time_point released = Clock::now() + 30s;
    while (seen->released == 0 && Clock::now() < released)
        std::this_thread::sleep_for(10ms);
    ASSERT_NE(seen->released, 0) << AllLogText();
    // The heartbeat timeout after the client's last request, not earlier, and not a
    // second timeout later.
    const auto timeout = std::chrono::milliseconds(
        std::max(registers.GetValue(GigEVision::Protocol::HeartbeatRegister), GigEVision::Protocol::MinimumHeartbeat));
    // Measured from the last request, not from the kill, because that request was the last to
    // re-arm the timer. With a timeout of 3000 ms the result must lie from 2995 ms up to, but not
    // including, 4500 ms; a timer that ran twice would need about 6000.
    const auto quiet = at(seen->released) - at(seen->lastRequest);
    EXPECT_GE(quiet, timeout - 5ms) << std::chrono::duration<double>(quiet).count() << " s";
    EXPECT_LT(quiet, timeout * 3 / 2) << std::chrono::duration<double>(quiet).count() << " s";
    EXPECT_EQ(CountLog("GigE Vision connection to 127.0.0.1 closed"), 1) << AllLogText();
    EXPECT_FALSE(GigEVisionServer::Instance().IsConnected());
    // A fresh client can work only if the expiry really gave control back.
    const ProgramResult next = Tool({"control", "Width"});
    EXPECT_TRUE(next.Succeeded()) << next.output;
    EXPECT_NE(next.output.find("Width = 640"), std::string::npos) << next.output;
}

TEST_F(GigEAravis, AfterAKilledStreamingClientANewClientStreamsToItsOwnPort)
{
    StartFeeding(20ms);
    const pid_t first = SpawnInNamespace(network, {ArvCameraTest, "-n", "127.0.0.1", "--duration", "60"});
    ASSERT_GT(first, 0);
    ASSERT_TRUE(WaitForLog("GigE Vision connected to", 10s)) << AllLogText();
    GigEVision::Channel* channel = GigEVisionServer::Instance().GetChannel(0);
    const Clock::time_point end = Clock::now() + 10s;
    // The log line tells of the control connection only; the stream is set up afterwards, so the
    // channel has to be polled as well.
    while (!channel->IsConnected() && Clock::now() < end)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(channel->IsConnected()) << "the first client's stream did not start";
    // Read while the first client's stream is up, before the expiry can change it; the check at
    // the end only asks that a port was set.
    const uint32_t firstPort = GigEVisionServer::Instance().GetRegisterFile()->GetValue(0x0D00);
    // Lets images flow for a while, so the client is killed in the middle of a running stream.
    std::this_thread::sleep_for(1s);
    EndProcess(first);
    ASSERT_TRUE(WaitForLog("GigE: Heartbeat timed out", 6s)) << AllLogText();
    // The expiry goes on to end the stream.
    const Clock::time_point ended = Clock::now() + 2s;
    while (channel->IsConnected() && Clock::now() < ended)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(channel->IsConnected()) << "the stream ends with its client";

    // The first client is dead by now, so complete images here mean that the stream goes to the
    // new one. Three seconds at 20 ms hold 150 images, of which 60 are asked for.
    const ProgramResult second = network.RunProgram(ArvCameraTest, {"-n", "127.0.0.1", "--duration", "3", "-a"}, 30s);
    StopFeeding();
    ASSERT_TRUE(second.started) << second.output;
    EXPECT_GE(Figure(second.output, "n_completed_buffers"), 60) << second.output;
    EXPECT_EQ(Figure(second.output, "n_failures"), 0) << second.output;
    EXPECT_EQ(Figure(second.output, "n_missing_packets"), 0) << second.output;
    EXPECT_NE(firstPort, 0u);
}

TEST_F(GigEAravis, ACapturedSessionHasNoMalformedFrame)
{
    if (!std::filesystem::exists(Tshark))
        GTEST_SKIP() << "tshark is not installed";
    const std::string capture = sandbox.Resolve("/session.pcapng");
    // The capture is ended by the test once the session is over (two minutes at most).
    const pid_t tshark = SpawnInNamespace(network, {Tshark, "-q", "-i", "lo", "-a", "duration:120", "-w", capture});
    ASSERT_GT(tshark, 0);
    // The capture file gets its header once the interface is being captured.
    auto captured = [&]() -> std::uintmax_t
    {
        // The form with an error code does not throw while tshark has yet to create the file; a
        // missing file counts as empty, and the polling goes on.
        std::error_code error;
        const auto size = std::filesystem::file_size(capture, error);
        return error ? 0 : size;
    };
    const Clock::time_point limit = Clock::now() + 60s;
    while (captured() == 0 && Clock::now() < limit)
        std::this_thread::sleep_for(10ms);
    // Ends tshark before the assertion below, which would return from the test and leave it
    // capturing.
    if (captured() == 0)
        EndProcess(tshark);
    ASSERT_GT(captured(), 0u) << "tshark did not start capturing";
    StartFeeding(20ms);
    const ProgramResult session = network.RunProgram(ArvCameraTest, {"-n", "127.0.0.1", "--duration", "1", "-a"}, 20s);
    StopFeeding();
    // What was captured is in the file once it stops growing; tshark then ends it.
    std::uintmax_t size = captured();
    Clock::time_point grown = Clock::now();
    const Clock::time_point end = grown + 20s;
    // Ends after 500 ms without growth. The 20 s limit keeps a file that never stops growing from
    // holding up the test.
    while (Clock::now() - grown < 500ms && Clock::now() < end)
    {
        std::this_thread::sleep_for(20ms);
        if (captured() != size)
        {
            size = captured();
            grown = Clock::now();
        }
    }
    ::kill(tshark, SIGINT);
    ::waitpid(tshark, nullptr, 0);
    // Copied before the session is asserted, so the capture can also be kept when the session
    // failed to start.
    if (const char* keep = std::getenv("GIGE_KEEP_CAPTURE"))
        std::filesystem::copy_file(capture, keep, std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(session.started) << session.output;
    auto count = [&](const std::string& filter)
    {
        // Each count reads the capture again with a display filter. The stream has no fixed port,
        // so tshark recognises its packets only with the heuristic turned on. A failed run is
        // reported here, as its count of 0 would otherwise look like a clean result in the last
        // check.
        const ProgramResult result = network.RunProgram(
            Tshark,
            {"-r", capture, "--enable-heuristic", "gvsp_udp", "-Y", filter, "-T", "fields", "-e", "frame.number"}, 30s);
        EXPECT_TRUE(result.Succeeded()) << result.output;
        // Frame numbers, one a line (the tool's own remarks on stderr are no frames).
        std::istringstream lines(result.output);
        int frames = 0;
        for (std::string line; std::getline(lines, line);)
            frames += !line.empty() && std::isdigit(static_cast<unsigned char>(line[0])) ? 1 : 0;
        return frames;
    };
    // These two minimums give the last check its meaning, since an empty capture has no malformed
    // frame either. An image of 307200 bytes takes over 200 packets of 1500 bytes, so at that size
    // about five images pass the 1000.
    EXPECT_GT(count("gvcp"), 10);
    EXPECT_GT(count("gvsp"), 1000);
    EXPECT_EQ(count("_ws.malformed || _ws.expert.severity == error"), 0);
}
} // namespace
