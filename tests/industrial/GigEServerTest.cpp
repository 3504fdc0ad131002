// The device server: the service switch, the register handlers and the refresh.
#include "GigEFixture.h"

#include "acquisition/Camera.h"
#include "acquisition/Pelikor.h"
#include "core/Log.h"
#include "industrial/gigevision/GigEVisionServer.h"
#include "industrial/gigevision/Protocol.h"
#include "industrial/gigevision/RegisterFile.h"
#include "settings/Settings.h"

#include "platform/pkr/PKRSimulation.h"

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace
{
using namespace std::chrono_literals;

// Polls done every 10 ms until it returns true or the limit has passed. The condition is tested
// before the clock, so one that already holds returns at once, and one that comes true during the
// last sleep still counts.
bool Within(std::chrono::milliseconds limit, const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class GigEServer : public GigEFixture
{
  protected:
    GigEVisionServer& Server() { return GigEVisionServer::Instance(); }
    // The pointer is null until the service has been built, so call this only after a start with
    // the switch on.
    GigEVision::RegisterFile& Registers() { return *Server().GetRegisterFile(); }
    SettingsCamera& CameraSettings() { return Settings::Instance().camera; }
};

TEST_F(GigEServer, SwitchedOffItBuildsNothing)
{
    CameraSettings().gigEVisionServer.value = false;
    network.Run([this] { Server().StartIfEnabled(); });
    EXPECT_EQ(Server().GetRegisterFile(), nullptr);
    EXPECT_FALSE(Server().IsConnected());
    EXPECT_EQ(Server().GetClientAddress(), "");
    // Nothing is checked here: the refresh only has to return although there is no register file
    // to fill.
    Server().UpdateRegisters();
    EXPECT_FALSE(Server().SendImage(cv::Mat(4, 4, CV_8UC1), 0));
}

TEST_F(GigEServer, SwitchingOnOffAndOnRestartsTheSameService)
{
    network.Run([this] { Server().StartIfEnabled(); });
    // Kept across the switch-off: the protocol object has to outlive the stop, because it is asked
    // again below and compared with the one in use after the restart.
    GigEVision::Protocol* first = Server().GetProtocol();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->IsRunning());
    CameraSettings().gigEVisionServer.value = false;
    network.Run([this] { Server().StartIfEnabled(); });
    EXPECT_FALSE(first->IsRunning());
    CameraSettings().gigEVisionServer.value = true;
    network.Run([this] { Server().StartIfEnabled(); });
    EXPECT_EQ(Server().GetProtocol(), first);
    EXPECT_TRUE(first->IsRunning());
    // On, off and on again makes two starts and one stop.
    EXPECT_EQ(CountLog("Starting GigE Vision service..."), 2);
    EXPECT_EQ(CountLog("Stopping GigE Vision service"), 1);
    EXPECT_EQ(CountLog("Service 'gvbeacon@eth0' is not active!"), 0);
    GvcpClient client(network);
    // This read goes over the network, so it shows that the restarted service answers a client,
    // not just that its flag is set.
    EXPECT_EQ(client.Read(0x0000), 0x00001001u);
}

TEST_F(GigEServer, AnInactiveBeaconIsLoggedAndTheServiceStillRuns)
{
    // The stub has to be in place before the start, which is when the beacon's state is looked at.
    sandbox.StubProgram(Program::Systemctl, "inactive");
    StartServer();
    EXPECT_EQ(CountLog("Service 'gvbeacon@eth0' is not active!", LogType::Error), 1);
    EXPECT_TRUE(Server().GetProtocol()->IsRunning());
}

TEST_F(GigEServer, TheRefreshShowsTheCurrentSettings)
{
    CameraSettings().grabAsColor.value = true;
    // Copied unchanged into an unsigned register, -1 would read as 4294967295, which is why the
    // register is checked for 0 below.
    CameraSettings().strobeMode.Set(-1);
    StartServer();
    EXPECT_EQ(Registers().GetValue(0xA008), 640u);
    EXPECT_EQ(Registers().GetValue(0xA00C), 480u);
    EXPECT_EQ(Registers().GetValue(0xA034), 640u * 480u);
    EXPECT_EQ(Registers().GetValue(0xA128), 0x02180015u);
    EXPECT_EQ(Registers().GetValue(0xA100), 41u);
    EXPECT_EQ(Registers().GetValue(0xA14C), 1440u);
    EXPECT_EQ(Registers().GetValue(0x0944), 1u);
    EXPECT_EQ(Registers().GetValue(0xA024), 0u) << "a negative strobe mode shows as 0";
    EXPECT_EQ(Registers().GetValue(0xA178), Pelikor::Instance().GetDigitalInputCount());
}

TEST_F(GigEServer, AcquisitionStartWithoutTheRightToStartKeepsTheCameraAsItIs)
{
    StartServer();
    // The write is accepted and stored as 1 although no grabbing starts. Only the refresh below
    // brings the register back to what the camera really does.
    EXPECT_EQ(Registers().WriteRegister(0xA004, 1, true), 0);
    EXPECT_EQ(Registers().GetValue(0xA004), 1u);
    EXPECT_FALSE(Camera::Instance().IsGrabbing());
    Server().UpdateRegisters();
    EXPECT_EQ(Registers().GetValue(0xA004), 0u);
}

TEST_F(GigEServer, TheHandlersReachTheCameraTheSettingsAndTheBox)
{
    StartServer();
    const int left = CameraSettings().aoiLeft.Value();
    Registers().WriteRegister(0xA04C, static_cast<uint32_t>(left), true);
    EXPECT_EQ(CameraSettings().aoiLeft.Value(), left);
    Registers().WriteRegister(0xA058, 399, true);
    EXPECT_EQ(CameraSettings().aoiBottom.Value(), 399);

    // 5 is binary 101, so bits 0 and 2 are set. The check on the outputs looks at bit 2, whose
    // mask is 4.
    Registers().WriteRegister(0xA09C, 5, true);
    EXPECT_EQ(Registers().GetValue(0xA09C), 5u);
    EXPECT_NE(PKR::Simulation::GetOutputs() & (1u << 2), 0u) << "output 2 is on";

    Registers().WriteRegister(0xA2F4, 1, true);
    // Compared with the setting rather than with 1, so the test holds whether or not the entry can
    // be activated here.
    EXPECT_EQ(Registers().GetValue(0xA2F4), Settings::Instance().processing[1].active ? 1u : 0u);

    // Emptied so that the count below covers this one write.
    Log::Instance().Clear();
    Registers().WriteRegister(0xA110, 1, true);
    EXPECT_EQ(CountLogExact("SetDefaults", LogType::Message), 1);

    Registers().WriteRegister(0xA068, 1, true);
    EXPECT_TRUE(CameraSettings().useGamma.value);
    Registers().WriteRegister(0xA018, 25, true);
    EXPECT_EQ(CameraSettings().frameRate.Value(), 25);
}

TEST_F(GigEServer, TheDigitalInputRegisterShowsTheWordOfThePreviousRead)
{
    StartServer();
    PKR::Simulation::SetInputs(1);
    uint32_t value = 0;
    // This read still delivers the older word. The value from the second read overwrites it and is
    // the one checked.
    Registers().ReadRegister(0xA08C, value);
    Registers().ReadRegister(0xA08C, value);
    EXPECT_EQ(value, 1u);
}
TEST_F(GigEServer, WithTheRightToStartTheClientStartsAndStopsTheCameraAndAnExpiredHeartbeatStopsIt)
{
    CameraSettings().gigEAllowStartStop.value = true;
    StartServer();
    Camera& camera = Camera::Instance();
    GvcpClient client(network);
    // Control comes first, as the writes below are made by the controlling client.
    ASSERT_TRUE(client.TakeControl());
    ASSERT_EQ(client.Write(0xA004, 1), 0);
    // The write is answered before the camera has necessarily started, so the state is polled
    // instead of read once.
    ASSERT_TRUE(Within(5s, [&] { return camera.IsGrabbing(); })) << AllLogText();
    ASSERT_EQ(client.Write(0xA004, 0), 0);
    EXPECT_TRUE(Within(5s, [&] { return !camera.IsGrabbing(); }));
    // Started again so that the heartbeat expiry has a running camera to stop.
    ASSERT_EQ(client.Write(0xA004, 1), 0);
    ASSERT_TRUE(Within(5s, [&] { return camera.IsGrabbing(); }));

    // The client falls silent: its heartbeat runs out, control is free and grabbing ends.
    EXPECT_TRUE(WaitForLog("GigE: Heartbeat timed out", 6s)) << AllLogText();
    EXPECT_TRUE(Within(5s, [&] { return !camera.IsGrabbing(); }));
    // The expiry ends by writing AcquisitionStart 0.
    EXPECT_TRUE(Within(5s, [&] { return Registers().GetValue(0xA004) == 0; }));
    EXPECT_FALSE(Server().IsConnected());
}
} // namespace
