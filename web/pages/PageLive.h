#pragma once

#include "web/server/WebPage.h"

#include <atomic>

class Camera;

// The back end of the live view and of machine clients that drive grabbing: the sensor
// and image geometry, the rates and switch states the view shows, start and stop of
// grabbing, the software trigger, the trigger mode and the switches of strobe,
// communication, processing steps, histogram, rectification and live image; and the
// routes of the event-video view. Every value belongs to its owner
// (settings, camera, I/O box, recorder, processing); the page keeps only the first-state
// flag. Starting and stopping go through the camera's own Start and Stop, which its
// control lock serialises, so that clients switching at once never race a stop under way.
class PageLive : public WebPage
{
  public:
    PageLive();

  private:
    using Handler = std::string (PageLive::*)(const std::string& body);
    void Route(const char* expression, Handler handler);

    std::string HandleGetLiveValues(const std::string& body);
    std::string HandleGetLiveStatus(const std::string& body);
    std::string HandleUseStrobe(const std::string& body);
    std::string HandleTriggerMode(const std::string& body);
    std::string HandleUseProcessing(const std::string& body);
    std::string HandleUseIo(const std::string& body);
    std::string HandleGetLiveState(const std::string& body);
    std::string HandleIsGrabbing(const std::string& body);
    std::string HandleLiveStop(const std::string& body);
    std::string HandleUseHistogram(const std::string& body);
    std::string HandleUseRectification(const std::string& body);
    std::string HandleLiveShowImage(const std::string& body);
    std::string HandleLiveStart(const std::string& body);
    std::string HandleLiveOutput(const std::string& body);
    std::string HandleDoTrigger(const std::string& body);

    std::string HandleGetKvrStatus(const std::string& body);
    std::string HandleGetKvrState(const std::string& body);
    std::string HandleWriteVideo(const std::string& body);
    std::string HandleKvrDoEvent(const std::string& body);
    std::string HandleKvrResetVideoCount(const std::string& body);
    std::string HandleKvrGetVideoCount(const std::string& body);
    std::string HandleKvrCancelSaveVideo(const std::string& body);

    Camera& camera;
    // The first GetLiveState of the process switches the live image on.
    std::atomic<bool> firstState{true};
};
