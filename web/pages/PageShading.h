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
// by a failed calculation, or when the browser has not used the view for `staleAfter`.
class PageShading : public WebPageCompact
{
  public:
    static constexpr std::chrono::milliseconds DefaultStaleAfter = std::chrono::minutes(10);

    explicit PageShading(std::chrono::milliseconds staleAfter = DefaultStaleAfter);
    ~PageShading() override;

    bool IsLive() EXCLUDES(stateLock);

  private:
    std::string ShadingStartLive(const std::string& content) EXCLUDES(stateLock);
    std::string ShadingStopLive(const std::string& content) EXCLUDES(stateLock);
    std::string ShadingCalculate(const std::string& content) EXCLUDES(stateLock);
    std::string ShadingClear(const std::string& content);

    // Stops grabbing and writes the saved settings back; nothing outside the live view.
    void EndLiveLocked() REQUIRES(stateLock);
    // Ends a live view the browser left alone for staleAfter.
    void Watch() EXCLUDES(stateLock);

    Camera* camera;
    const std::chrono::milliseconds staleAfter;

    // Serialises the routes against each other and against the watcher.
    Mutex stateLock;
    std::condition_variable stateChanged;
    bool live GUARDED_BY(stateLock) = false;
    bool ending GUARDED_BY(stateLock) = false;
    std::chrono::steady_clock::time_point lastUse GUARDED_BY(stateLock);

    int savedAoiLeft GUARDED_BY(stateLock) = 0;
    int savedAoiRight GUARDED_BY(stateLock) = 0;
    int savedAoiTop GUARDED_BY(stateLock) = 0;
    int savedAoiBottom GUARDED_BY(stateLock) = 0;
    bool savedUseCommunication GUARDED_BY(stateLock) = false;
    bool savedUseProcessing GUARDED_BY(stateLock) = false;
    bool savedRectificationUse GUARDED_BY(stateLock) = false;
    int savedTriggerMode GUARDED_BY(stateLock) = 2;

    std::thread watcher;
};
