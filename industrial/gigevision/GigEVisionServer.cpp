#include "industrial/gigevision/GigEVisionServer.h"

#include <opencv2/core.hpp>

GigEVisionServer& GigEVisionServer::Instance()
{
    static GigEVisionServer server;
    return server;
}

void GigEVisionServer::UpdateRegisters()
{
    // The register file is filled from the camera and settings when the control channel
    // serves a client; without one only the refresh is counted.
    ++registerUpdates;
}

void GigEVisionServer::SendImage(const cv::Mat& image, uint64_t cameraTimeStamp)
{
    // No stream channel is open while no client is connected: nothing is queued.
    if (!clientConnected || image.empty())
        return;
    (void)cameraTimeStamp;
}
