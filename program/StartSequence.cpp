#include "program/StartSequence.h"

#include "acquisition/Camera.h"
#include "acquisition/Dashcam.h"
#include "acquisition/Pelikor.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "industrial/gigevision/GigEVisionServer.h"
#include "industrial/scada/ScadaServer.h"
#include "industrial/ssdp/SSDPServer.h"
#include "plugins/Communication.h"
#include "settings/Settings.h"
#include "web/server/WebServerPeers.h"

#include <memory>

namespace
{
// The program's life from the web server's start to its stop, in the order it runs:
//
// WebServer::Start (main thread)
//   1. MakeDevices: camera (with the plug-in hosts, rectifier, SCADA interface, GigE Vision
//      server and recorder it makes before itself), I/O box, SCADA interface, recorder
//   2. OpenDevices: the I/O box's devices, line trigger and strobe; the RTCC script
//   3. the web server's routes, authentication and signal handlers
//   4. StartServices: the SCADA binding, the recorder, the I/O box's LED 1
//   5. "Starting web service...", the web thread
// WebServer::RunWebThread (web thread "HTTP-Server")
//   6. MakeNetworkServices: the GigE Vision server, the SSDP responder
//   7. the pages and JupyterLab
//   8. StartNetworkServices: the SSDP responder, the GigE Vision server when enabled
//   9. both servers run; once both listen the root rights are dropped and
//      StartGrabbing starts the camera
//  10. after both servers ended: StopNetworkServices stops the responder; the pages go,
//      then EndNetworkServices lets the responder go
// WebServer::Stop (main thread)
//  11. "Stopping web service...", StopDevices: the camera finishes its image and stops,
//      then the recorder
//  12. the logins waiting, both servers and the web thread end; "OK"
class StartSequence : public WebServerPeers
{
  public:
    void MakeDevices() override
    {
        Camera::Instance();
        Pelikor::Instance();
        ScadaServer::Instance();
        Dashcam::Instance();
    }

    void OpenDevices() override
    {
        Camera& camera = Camera::Instance();
        Pelikor& pelikor = Pelikor::Instance();
        pelikor.OpenDevices();
        pelikor.ConfigureLineTrigger(camera.GetImageHeight(), camera.IsLineScan());
        pelikor.StrobePrepare();

        Communication::Instance().ReloadRtcc();
    }

    void StartServices(Log& log) override
    {
        Camera& camera = Camera::Instance();
        Pelikor& pelikor = Pelikor::Instance();
        ScadaServer& scada = ScadaServer::Instance();
        if (scada.Init(static_cast<unsigned>(camera.GetSensorWidth()), static_cast<unsigned>(camera.GetSensorHeight()),
                       camera.IsColorSensor(), Helpers::GetCurrentIp(), pelikor.GetDigitalInputCount(),
                       pelikor.GetDigitalOutputCount()))
        {
            log.Add(LogType::Message, "SCADA Version: " + ScadaServer::GetVersion());
            scada.SetSoftwareName(Settings::ProductName);
        }

        Dashcam::Instance().Init();
        pelikor.SetLED(1u);
    }

    void MakeNetworkServices(Log& log) override
    {
        GigEVisionServer::Instance();
        // Owned by the web thread's run; destroyed after the pages.
        ssdp = std::make_unique<SSDPServer>(log);
    }

    void StartNetworkServices() override
    {
        if (ssdp)
            ssdp->Start();
        GigEVisionServer::Instance().StartIfEnabled();
    }

    void StopNetworkServices() override
    {
        if (ssdp)
            ssdp->Stop();
    }

    void EndNetworkServices() override { ssdp.reset(); }

    void StartGrabbing() override { Camera::Instance().Start(); }

    void StopDevices() override
    {
        Camera& camera = Camera::Instance();
        camera.WaitUntilReady();
        camera.Stop();
        Dashcam::Instance().StopIfActive();
    }

  private:
    // Made, started, stopped and destroyed on the web thread only.
    std::unique_ptr<SSDPServer> ssdp;
};
} // namespace

void ConnectStartSequence()
{
    static StartSequence sequence;
    WebServerPeers::Register(sequence);
}
