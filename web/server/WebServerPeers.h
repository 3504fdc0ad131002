#pragma once

#include "core/Registered.h"

class Log;

// What the web server's start, its web thread and its stop ask of the devices and services
// of the layers below it, at the points of its own sequence where they are asked (see
// WebServer::Start, RunWebThread, OnServersListening and Stop). The program registers its
// start sequence at start-up (program/StartSequence.cpp); unregistered, every step does
// nothing.
class WebServerPeers : public Registered<WebServerPeers>
{
  public:
    virtual ~WebServerPeers() = default;

    // Start, before anything else: makes the camera, the I/O box, the SCADA interface and
    // the recorder.
    virtual void MakeDevices() {}
    // Start: opens the I/O box for the camera's trigger and strobe, and lets the RTCC
    // script be imported anew.
    virtual void OpenDevices() {}
    // Start, once the routes and the signal handlers are in place: the SCADA interface and
    // the recorder, then the I/O box's LED.
    virtual void StartServices(Log& log) {}

    // The web thread, first: makes the GigE Vision server and the SSDP responder.
    virtual void MakeNetworkServices(Log& log) {}
    // The web thread, once the pages have registered their routes: the SSDP responder and,
    // when enabled, the GigE Vision server start.
    virtual void StartNetworkServices() {}
    // The web thread, once both servers have ended, before the pages go: the responder
    // stops.
    virtual void StopNetworkServices() {}
    // The web thread, last, after the pages: the responder goes.
    virtual void EndNetworkServices() {}

    // Both servers listen and the root rights are dropped: the camera starts grabbing.
    virtual void StartGrabbing() {}
    // Stop, first: the camera finishes its image and stops, then the recorder.
    virtual void StopDevices() {}
};
