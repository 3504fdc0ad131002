#pragma once

#include "core/Mutex.h"
#include "web/server/WebPage.h"

#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>

class Camera;

// The shading dialog's back end: a live view of a full-width strip of a line-scan sensor
// in its neutral state, the calculation of the column gains from a band of it, and the
// clearing of the stored gains. The camera's AOI, trigger mode, rectification,
// communication and processing switches are put back when the view ends: by the browser,
// by a failed calculation, when the browser has not used the view for `staleAfter`, or at
// the next start of the camera by anyone else (before that start applies the settings).
class PageShading : public WebPageCompact
{
  public:
    static constexpr std::chrono::milliseconds DefaultStaleAfter = std::chrono::minutes(10);

    explicit PageShading(std::chrono::milliseconds staleAfter = DefaultStaleAfter);
    ~PageShading() override;

    bool IsLive() EXCLUDES(viewLock);

  private:
    std::string ShadingStartLive(const std::string& content) EXCLUDES(stateLock);
    std::string ShadingStopLive(const std::string& content) EXCLUDES(stateLock);
    std::string ShadingCalculate(const std::string& content) EXCLUDES(stateLock);
    std::string ShadingClear(const std::string& content);

    // Stops grabbing and writes the saved settings back; nothing outside the live view.
    void EndLiveLocked() REQUIRES(stateLock);
    // Writes the saved settings back and ends the view.
    void RestoreLocked() REQUIRES(viewLock);
    // The camera starts: a view left open gives the camera its settings back first.
    void OnCameraStart() EXCLUDES(viewLock);
    // Ends a live view the browser left alone for staleAfter.
    void Watch() EXCLUDES(stateLock);

    Camera* camera;
    const std::chrono::milliseconds staleAfter;

    // Serialises the routes against each other and against the watcher; taken before the
    // camera's control lock.
    Mutex stateLock;
    std::condition_variable stateChanged;
    bool ending GUARDED_BY(stateLock) = false;
    std::chrono::steady_clock::time_point lastUse GUARDED_BY(stateLock);

    // The view and the settings it replaced; taken after the camera's control lock (the
    // camera's start calls OnCameraStart with it held) and before the settings lock.
    Mutex viewLock;
    bool live GUARDED_BY(viewLock) = false;
    // The view's own start is under way (it must not end the view).
    bool ownStart GUARDED_BY(viewLock) = false;
    int savedAoiLeft GUARDED_BY(viewLock) = 0;
    int savedAoiRight GUARDED_BY(viewLock) = 0;
    int savedAoiTop GUARDED_BY(viewLock) = 0;
    int savedAoiBottom GUARDED_BY(viewLock) = 0;
    bool savedUseCommunication GUARDED_BY(viewLock) = false;
    bool savedUseProcessing GUARDED_BY(viewLock) = false;
    bool savedRectificationUse GUARDED_BY(viewLock) = false;
    int savedTriggerMode GUARDED_BY(viewLock) = 2;

    std::thread watcher;
};
