#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

class SettingsCamera;

// The controller of the device's image sensor. One object per process, created on first
// use. It knows the sensor's geometry, keeps the current area of interest and the gamma
// table, and starts and stops grabbing.
//
// Start, Stop and Reinitialize are serialised against each other by `controlLock`
// (recursive: Reinitialize stops and restarts grabbing while holding it).
class Camera
{
  public:
    static Camera& Instance();
    // Whether the object has been created; asking does not create it.
    static bool Exists();

    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    // Starts grabbing; nothing when grabbing already.
    void Start();
    // Stops grabbing; nothing when stopped.
    void Stop();
    // Re-reads the sensor and aligns the settings; grabbing is stopped and restarted
    // around it. False only when the virtual camera's file path is refused.
    bool Reinitialize();

    bool IsGrabbing() const { return grabbing; }

    // Line mode on (when the sensor has one) with the given image height in lines, else
    // area mode with the AOI height; returns whether line mode is on.
    bool SetScanMode(bool line, int lines);

    // Sets the sensor option "TriggerLine" (the input line that triggers) while the camera
    // is open.
    void SetTriggerLine(int line);

    // Aligns the AOI of the camera settings to the sensor's granularity and size and keeps
    // it as the camera's AOI; returns whether anything had to be adjusted.
    bool AlignAoi();
    // Copies the camera's AOI into the camera settings.
    void StoreAoi();

    // Rebuilds the gamma table for gamma in hundredths (100 is linear); with record the
    // setting is changed through the change history.
    void SetGamma(int gamma, bool record);
    uint8_t GetGamma(int index) const { return gammaTable[index & 0xFF]; }

    // Images are delivered in colour.
    bool IsColorOutput() const { return colorOutput; }
    // The sensor offers the LED current option.
    bool HasLedCurrent() const { return ledCurrent; }

    int GetSensorWidth() const { return sensorWidth; }
    int GetSensorHeight() const { return sensorHeight; }
    int GetImageWidth() const { return imageWidth; }
    int GetImageHeight() const { return imageHeight; }

    // How often each operation actually ran (for diagnostics).
    int GetStartCount() const { return startCount; }
    int GetStopCount() const { return stopCount; }
    int GetReinitializeCount() const { return reinitializeCount; }

  private:
    Camera();

    void StartLocked();
    void StopLocked();

    SettingsCamera& cameraSettings;

    int sensorWidth = 800;
    int sensorHeight = 600;
    int imageWidth = 800;
    int imageHeight = 600;
    int aoiLeft = 0;
    int aoiRight = 639;
    int aoiTop = 0;
    int aoiBottom = 479;

    bool colorOutput = false;
    bool lineCapable = false;
    bool lineMode = false;
    bool ledCurrent = false;

    uint8_t gammaTable[256] = {};

    std::recursive_mutex controlLock;
    std::atomic<bool> grabbing{false};
    std::atomic<bool> started{false};

    int startCount = 0;
    int stopCount = 0;
    int reinitializeCount = 0;
};
