// Discovery of other GigE Vision devices, in a private network namespace whose loopback
// carries the limited broadcast.
#include "GigEFixture.h"

#include "industrial/gigevision/Discovery.h"
#include "industrial/gigevision/GigEVisionServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
using namespace std::chrono_literals;

constexpr const char* FakeCamera = "/usr/bin/arv-fake-gv-camera-0.8";

// A discovery acknowledge with the given number of data bytes.
std::vector<uint8_t> Acknowledge(size_t dataBytes, const std::string& manufacturer, const std::string& serial)
{
    // The vector is zeroed, so texts shorter than their field end in NUL bytes. The id is fixed at
    // 0x2A and does not echo the request's, which the discovery has to accept.
    std::vector<uint8_t> ack(8 + dataBytes, 0);
    ack[3] = 0x03;
    ack[4] = static_cast<uint8_t>(dataBytes >> 8);
    ack[5] = static_cast<uint8_t>(dataBytes);
    ack[7] = 0x2A;
    const uint8_t mac[6] = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
    // The address takes data bytes 10 to 15, so it needs at least 16 bytes of data.
    if (dataBytes >= 16)
        std::memcpy(ack.data() + 8 + 10, mac, 6);
    // Leaves out a field that does not fit completely and cuts a text longer than its field. With
    // 247 data bytes the last field, 216 to 247, is left out.
    auto put = [&](size_t offset, const std::string& text, size_t field)
    {
        if (8 + offset + field <= ack.size())
            std::memcpy(ack.data() + 8 + offset, text.data(), std::min(text.size(), field));
    };
    put(72, manufacturer, 32);
    put(104, "Model-X", 32);
    // Up to 32 bytes are written although the serial number has only 16, so a longer text runs on
    // into the bytes behind it and shows whether the parser stops in time.
    put(216, serial, 32);
    return ack;
}

TEST(GigEDiscoveryAck, IsReadFieldByField)
{
    GigEDeviceInfo info;
    // The manufacturer fills all its 32 bytes and the serial number has 20 characters, so neither
    // field ends in a NUL that the parser could rely on.
    const std::vector<uint8_t> ack = Acknowledge(248, std::string(32, 'M'), "SERIAL-0123456789XYZ");
    ASSERT_TRUE(GigEVision::ParseDiscoveryAck(ack.data(), ack.size(), "198.18.0.9", info));
    EXPECT_EQ(info.address, "198.18.0.9");
    EXPECT_EQ(info.mac, "00:1b:2c:3d:4e:5f");
    EXPECT_EQ(info.manufacturer, std::string(32, 'M')) << "a full field has no NUL";
    EXPECT_EQ(info.model, "Model-X");
    EXPECT_EQ(info.serialNumber, "SERIAL-012345678") << "the serial number field is 16 bytes";
    // The manufacturer is not the maker's own; the next test differs in that and gets a usable
    // device.
    EXPECT_FALSE(info.usable);
}

TEST(GigEDiscoveryAck, OfTheMakersOwnDeviceIsUsable)
{
    GigEDeviceInfo info;
    const std::vector<uint8_t> ack = Acknowledge(248, "TALVO Technologies", "1");
    ASSERT_TRUE(GigEVision::ParseDiscoveryAck(ack.data(), ack.size(), "198.18.0.9", info));
    EXPECT_TRUE(info.usable);
}

// At 247 bytes the data are one short of the 248 required. The length field agrees with the
// datagram, so it is the size itself that is refused.
TEST(GigEDiscoveryAck, ShorterThanTheFullDataIsRefused)
{
    GigEDeviceInfo info;
    const std::vector<uint8_t> ack = Acknowledge(247, "TALVO Technologies", "1");
    EXPECT_FALSE(GigEVision::ParseDiscoveryAck(ack.data(), ack.size(), "198.18.0.9", info));
}

class GigEDiscovery : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!network.IsReady())
            GTEST_SKIP() << "no network namespace: " << network.Error();
        // A new namespace has no route for the limited broadcast, and sending to it would fail
        // without one. The route over lo brings it back to the devices of the same namespace.
        const ProgramResult route =
            network.RunProgram("/usr/sbin/ip", {"route", "add", "255.255.255.255/32", "dev", "lo"});
        ASSERT_TRUE(route.Succeeded()) << route.output;
    }
    // A socket belongs to the network namespace of the thread that opens it, so the search has to
    // run on the namespace's thread and not on the test's.
    std::vector<GigEDeviceInfo> Discover()
    {
        std::vector<GigEDeviceInfo> devices;
        network.Run([&] { devices = GigEVisionServer::DiscoverDevices(); });
        return devices;
    }

    SandboxRoot sandbox;
    FreshProcessObjects fresh;
    NamespaceThread network;
};

TEST_F(GigEDiscovery, FindsTheAravisFakeCamera)
{
    if (!std::filesystem::exists(FakeCamera))
        GTEST_SKIP() << "the Aravis fake camera is not installed";
    const pid_t camera = SpawnInNamespace(network, {FakeCamera, "-i", "127.0.0.1"});
    ASSERT_GT(camera, 0);
    bool up = false;
    // The process needs time to start, so it is probed up to 30 times with 100 ms pauses. A
    // discovery sent too early would find nothing and take a full second over it.
    for (int attempt = 0; attempt < 30 && !up; ++attempt)
    {
        network.Run([&] { up = GigEVision::ProbeDevice(htonl(INADDR_LOOPBACK)); });
        if (!up)
            std::this_thread::sleep_for(100ms);
    }
    const std::vector<GigEDeviceInfo> devices = up ? Discover() : std::vector<GigEDeviceInfo>{};
    // The camera is ended before the first assertion on the results, because a failing ASSERT
    // leaves the test and would leave the process running.
    EndProcess(camera);
    ASSERT_TRUE(up) << "the fake camera did not start";
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].address, "127.0.0.1");
    EXPECT_EQ(devices[0].manufacturer, "Aravis");
    EXPECT_EQ(devices[0].model, "Fake");
    EXPECT_EQ(devices[0].serialNumber, "GV01");
    // A device of another manufacturer is listed but not marked as usable.
    EXPECT_FALSE(devices[0].usable);
}

TEST_F(GigEDiscovery, NothingAnswersAndTheListIsEmptyAfterASecond)
{
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Discover().empty());
    const auto took = std::chrono::steady_clock::now() - start;
    // With no answer the search must still listen for a full second, since a slow device could
    // answer late.
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 3s);
}

// How the simulated device behaves and whether it must be listed. A device is listed when its
// acknowledge is complete and it also answers a memory read that carries the probe's id.
struct DeviceCase
{
    const char* name;
    size_t dataBytes;
    bool answersProbe;
    bool listed;
    // The memory-read answer carries another id than the probe's.
    bool otherProbeId = false;
    // After the first request the device keeps sending its acknowledge.
    bool keepsAnswering = false;
};

class GigEDiscoveryOfDevices : public GigEDiscovery, public ::testing::WithParamInterface<DeviceCase>
{
};

// A device of our own on port 3956 of the namespace: answers discovery with an
// acknowledge of the case's size and, as the case says, memory reads.
TEST_P(GigEDiscoveryOfDevices, ListsOnlyCompleteAcknowledgesOfDevicesThatAnswer)
{
    const DeviceCase& c = GetParam();
    int device = -1;
    network.Run(
        [&]
        {
            // Opened on the namespace's thread, the socket stays in that namespace, so the
            // responder can use it from an ordinary thread.
            device = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            // The address is left at zero, meaning any, so that the socket receives broadcasts as
            // well as requests sent to 127.0.0.1.
            local.sin_port = htons(3956);
            ::bind(device, reinterpret_cast<const sockaddr*>(&local), sizeof(local));
        });
    std::atomic<bool> serving{true};
    std::thread responder(
        [&]
        {
            // Holds the sender of the last discovery request. Port 0 means that none has come yet,
            // so nothing is repeated before the first request.
            sockaddr_in searcher{};
            // Ends the thread by itself after ten seconds, should the search hang.
            const auto stop = std::chrono::steady_clock::now() + 10s;
            while (serving && std::chrono::steady_clock::now() < stop)
            {
                pollfd wait{device, POLLIN, 0};
                // The timeout limits how late the end of serving is noticed. For a device that
                // keeps answering it is also the interval of its repeated acknowledges, 5 ms.
                if (::poll(&wait, 1, c.keepsAnswering ? 5 : 50) <= 0)
                {
                    if (c.keepsAnswering && searcher.sin_port != 0)
                    {
                        const std::vector<uint8_t> again = Acknowledge(c.dataBytes, "TALVO Technologies", "QX1");
                        ::sendto(device, again.data(), again.size(), 0, reinterpret_cast<const sockaddr*>(&searcher),
                                 sizeof(searcher));
                    }
                    continue;
                }
                uint8_t request[600];
                sockaddr_in from{};
                socklen_t length = sizeof(from);
                const ssize_t n =
                    ::recvfrom(device, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&from), &length);
                // Covers a failed receive (-1) as well as a datagram too short for the 8-byte
                // header read below.
                if (n < 8)
                    continue;
                std::vector<uint8_t> answer;
                // The low byte of the command decides: 0x02 gets the acknowledge, 0x84 the memory
                // answer. For other commands, or a probe the case leaves unanswered, the answer
                // stays empty and nothing is sent.
                if (request[3] == 0x02)
                {
                    answer = Acknowledge(c.dataBytes, "TALVO Technologies", "QX1");
                    searcher = from;
                }
                else if (request[3] == 0x84 && c.answersProbe)
                    answer = {0, 0, 0,          0x85,
                              0, 4, request[6], static_cast<uint8_t>(request[7] + (c.otherProbeId ? 1 : 0)),
                              0, 0, 2,          0};
                if (!answer.empty())
                    ::sendto(device, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from),
                             sizeof(from));
            }
        });
    const auto start = std::chrono::steady_clock::now();
    const std::vector<GigEDeviceInfo> devices = Discover();
    const auto took = std::chrono::steady_clock::now() - start;
    // The thread has to be joined before the socket is closed, as it could otherwise poll a closed
    // descriptor.
    serving = false;
    responder.join();
    ::close(device);
    // A device that keeps sending must not prolong the search beyond its upper limit.
    EXPECT_LT(took, GigEVision::MaxDiscoveryTime + 500ms);
    // For KeepsAnswering this also shows that repeated acknowledges of one device give a single
    // entry.
    ASSERT_EQ(devices.size(), c.listed ? 1u : 0u);
    if (c.listed)
    {
        EXPECT_EQ(devices[0].address, "127.0.0.1");
        EXPECT_TRUE(devices[0].usable);
        EXPECT_EQ(devices[0].serialNumber, "QX1");
    }
}

// The last two values are otherProbeId and keepsAnswering, both false when left out.
// ShortAcknowledge has 240 of the 248 bytes needed and answers the probe, so its size alone keeps
// it off the list.
INSTANTIATE_TEST_SUITE_P(Devices, GigEDiscoveryOfDevices,
                         ::testing::Values(DeviceCase{"Complete", 248, true, true},
                                           DeviceCase{"NoMemoryRead", 248, false, false},
                                           DeviceCase{"ShortAcknowledge", 240, true, false},
                                           DeviceCase{"ProbeAnswerOfAnotherRequest", 248, true, false, true},
                                           DeviceCase{"KeepsAnswering", 248, true, true, false, true}),
                         [](const auto& info) { return info.param.name; });
} // namespace
