// The discovery service's stand-in next to the device, against a real GigE Vision client
// that finds the device without being told its address.
#include "GigEFixture.h"

#include "acquisition/Pelikor.h"
#include "core/Helpers.h"
#include "industrial/gigevision/Discovery.h"
#include "industrial/gigevision/GigEVisionServer.h"

#include "platform/pkr/PKRSimulation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace
{
using namespace std::chrono_literals;

constexpr const char* ArvTool = "/usr/bin/arv-tool-0.8";
constexpr const char* ArvCameraTest = "/usr/bin/arv-camera-test-0.8";

// The device in the device's namespace of a veth pair with its discovery service, the
// client in the peer's.
class GigEBeacon : public GigEFixture
{
  protected:
    void SetUp() override
    {
        GigEFixture::SetUp();
        if (IsSkipped())
            return;
        if (!veth.IsReady())
            GTEST_SKIP() << "no veth pair: " << veth.Error();
        StartServerIn(veth.device);
        Pelikor::Instance().GetSerialNumber(serial);
        beacon = SpawnInNamespace(veth.device, {GVBEACON_PROGRAM});
        ASSERT_GT(beacon, 0);
    }
    void TearDown() override
    {
        EndProcess(beacon);
        GigEFixture::TearDown();
    }

    // Lists the devices from the peer until one shows (the service may still be binding).
    std::string List()
    {
        ProgramResult listed;
        for (int attempt = 0; attempt < 10; ++attempt)
        {
            listed = veth.peer.RunProgram(ArvTool, {}, 20s);
            if (listed.output.find(VethPair::DeviceAddress) != std::string::npos)
                break;
            std::this_thread::sleep_for(200ms);
        }
        return listed.output;
    }

    VethPair veth;
    pid_t beacon = 0;
    std::string serial;
};

TEST_F(GigEBeacon, AClientWithoutAnAddressFindsTheDeviceAndStreamsFromIt)
{
    if (!std::filesystem::exists(ArvTool) || !std::filesystem::exists(ArvCameraTest))
        GTEST_SKIP() << "the Aravis tools are not installed";
    const std::string listed = List();
    std::smatch match;
    // "<manufacturer>-<model>-<serial> (<address>)"
    ASSERT_TRUE(
        std::regex_search(listed, match, std::regex("(Talvo Technologies-Quorix-([^ \\n]*)) \\(198\\.18\\.0\\.1\\)")))
        << listed;
    EXPECT_EQ(match[2].str(), serial);
    const std::string name = match[1].str();

    StartFeeding(20ms);
    const ProgramResult streamed = veth.peer.RunProgram(ArvCameraTest, {"-n", name, "--duration", "3"}, 30s);
    StopFeeding();
    ASSERT_TRUE(streamed.started);
    const std::regex completed("n_completed_buffers\\s*[=:]\\s*(\\d+)");
    ASSERT_TRUE(std::regex_search(streamed.output, match, completed)) << streamed.output;
    EXPECT_GE(std::stol(match[1].str()), 30) << streamed.output;
}

TEST_F(GigEBeacon, OurOwnDiscoveryListsTheDeviceFromPort3956)
{
    // The limited broadcast leaves the peer by its one link.
    ASSERT_TRUE(
        veth.peer.RunProgram("/usr/sbin/ip", {"route", "add", "255.255.255.255/32", "dev", VethPair::PeerInterface})
            .Succeeded());
    std::vector<GigEDeviceInfo> devices;
    for (int attempt = 0; attempt < 10 && devices.empty(); ++attempt)
        veth.peer.Run(
            [&]
            {
                // The client's own address is the peer's, not the device's.
                Helpers::ResetNetworkState();
                devices = GigEVision::DiscoverDevices();
            });
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].address, VethPair::DeviceAddress);
    EXPECT_EQ(devices[0].serialNumber, serial);
    EXPECT_EQ(devices[0].model, "Quorix");
}
} // namespace
