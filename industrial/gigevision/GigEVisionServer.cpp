#include "industrial/gigevision/GigEVisionServer.h"
#include "core/ProcessWide.h"

#include <opencv2/core.hpp>

GigEVisionServer& GigEVisionServer::Instance()
{
    return ProcessWide<GigEVisionServer>::Get();
}

void GigEVisionServer::ResetInstance()
{
    ProcessWide<GigEVisionServer>::Reset();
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
