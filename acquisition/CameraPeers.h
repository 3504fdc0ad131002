#pragma once

#include "core/Registered.h"

#include <opencv2/core.hpp>

#include <cstdint>

// What the camera's start, stop and threads hand to the subsystems above the camera: the
// communication and processing plug-in hosts, the SCADA interface and the GigE Vision
// server. The camera sits below them and cannot call them; the program registers one
// implementation at start-up whose calls reach each subsystem's process-wide object. The
// camera makes its calls at the same points of its start, stop and image processing as
// it always did, so their order is the camera's.
//
// Until an implementation is registered (Register, Get) the camera runs alone: no
// plug-in is asked (the communication checks pass, the processing finds every image
// good) and no image or status leaves the process.
class CameraPeers : public Registered<CameraPeers>
{
  public:
    virtual ~CameraPeers() = default;

    // Makes the process-wide objects the camera's threads use, the rectifier and the
    // recorder among them, before the camera itself, so that they are destroyed after it
    // at exit. Called by the camera's construction and by its process thread.
    virtual void CreateThreadPeers();

    // Start and stop of grabbing
    virtual void UpdateGigEVisionRegisters() {}
    virtual void RtccConfigGrabber() {}
    virtual void RtccFinalizeGrabber() {}
    virtual void SetMachineStatus(bool running) {}

    // Grabber thread: the communication plug-in's software trigger
    virtual bool CheckCommunicationTrigger() { return false; }

    // Process thread, in the order of the steps of one image
    virtual bool CommunicationPre(cv::Mat& image, uint32_t number, int64_t timeStamp, uint64_t cameraTimeStamp)
    {
        return true;
    }
    virtual bool Process(cv::Mat& image, uint32_t number, int64_t timeStamp, uint64_t cameraTimeStamp) { return true; }
    virtual void CommunicationPost(cv::Mat& image, bool good, uint32_t number, int64_t timeStamp,
                                   uint64_t cameraTimeStamp)
    {
    }
    virtual void DrawImageInfo(cv::Mat& image, uint32_t number, int64_t timeStamp, uint64_t cameraTimeStamp) {}
    virtual void SendImage(const cv::Mat& image, uint64_t cameraTimeStamp) {}
    virtual void AddProcessingRate(float rate) {}
};
