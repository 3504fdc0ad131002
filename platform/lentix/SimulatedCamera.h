#pragma once

// The one camera of the library: the installed sensor (simulated or virtual), its
// geometry, values and options, the image buffers, and the acquisition thread
// "LentixCamera" that fills queued buffers in the trigger mode set. Every LX_ call of
// Lentix.h and every control of LentixSimulation.h ends up here.
//
// Locks: `installMutex` serialises installing, uninstalling and resetting; `mutex`
// guards everything else. Order: installMutex before mutex. `mutex` is held only while
// state changes, never around pixels: the acquisition thread takes it to pick a buffer
// and to hand it over, and releases it while it draws the image (that buffer is then
// marked as being filled, and LX_stop_image waits for it). Waiting threads are woken
// after the lock is released, so that they do not wake only to wait for it.

#include "FrameSource.h"
#include "LentixSimulation.h"
#include "SensorTable.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Lentix::Sim
{

class SimulatedCamera
{
  public:
    static SimulatedCamera& Instance();

    SimulatedCamera(const SimulatedCamera&) = delete;
    SimulatedCamera& operator=(const SimulatedCamera&) = delete;

    // --- the library calls (result codes of Lentix.h) ---
    uint32_t GetVersion(uint8_t* version);
    uint32_t Install(int type, uint32_t address);
    uint32_t Uninstall();
    uint32_t GetCameraType(int* type);
    uint32_t GetLastError(char* text, uint32_t size);
    uint32_t Alloc(GrabBuffer* buffer);
    uint32_t Append(GrabBuffer buffer);
    uint32_t GetImage(GrabBuffer* buffer, uint32_t timeoutMs);
    uint32_t GetTimestamp(GrabBuffer buffer, uint64_t* timestamp);
    uint32_t AbortGetImage();
    uint32_t Trigger();
    uint32_t StopImage();
    uint32_t Free(GrabBuffer buffer);
    uint32_t SetTriggerMode(int mode);
    uint32_t GetShutter(int* us);
    uint32_t SetShutter(int us);
    uint32_t GetGain(int* gain);
    uint32_t SetGain(int gain);
    uint32_t GetGainRgb(int* r, int* g, int* b);
    uint32_t SetGainRgb(int r, int g, int b);
    uint32_t GetBlack(int* level);
    uint32_t SetBlack(int level);
    uint32_t GetAoi(int* left, int* top, int* right, int* bottom, int* format);
    uint32_t SetAoi(int left, int top, int right, int bottom, int format);
    uint32_t GetScanParam(int* left, int* top, int* width, int* lineHeight, int* lines, int* format);
    uint32_t SetScanParam(int left, int top, int width, int lineHeight, int lines, int format);
    uint32_t GetImageSize(int* width, int* height);
    uint32_t GetPixelOrder(int* order);
    uint32_t SetOption(const char* name, int value);
    uint32_t GetOption(const char* name, int* value);
    uint32_t SetOptionArray(const char* name, const uint16_t* values, uint32_t count);

    // --- the simulation controls (LentixSimulation.h) ---
    void Reset();
    bool SetLocalSensor(int type);
    int GetLocalSensor();
    bool AddGigEDevice(const std::string& address, int type);
    void ClearGigEDevices();
    void SetLibraryVersion(const uint8_t version[4]);
    void SetFrameRate(double imagesPerSecond);
    bool FireExternalPulse(unsigned count);
    bool InjectError(const std::string& call, uint32_t code, const std::string& text, unsigned times, unsigned skip);
    void ClearErrors();
    void BreakNextImages(unsigned count);
    void SetTimestampsAvailable(bool available);
    void SkipImageNumbers(unsigned count);
    void SetFlatField(int grey);
    void SetVignetting(bool on);
    void SetFocusModel(bool on, int bestPosition);
    void SetLensPosition(int position);
    int GetLensPosition();
    Simulation::BufferCounts GetBufferCounts();
    bool IsInstalled();
    int GetInstalledType();
    int GetTriggerMode();
    bool IsAcquiring();
    uint64_t GetFrameCount();
    uint64_t GetLostFrames();
    unsigned GetPendingTriggers();
    unsigned GetWaitingTakers();
    bool PeekOption(const std::string& name, int& value);
    std::vector<uint16_t> GetOptionArray(const std::string& name);
    std::vector<std::pair<std::string, int>> GetOptionHistory();
    void RecordCalls(bool on);
    std::vector<std::string> GetCallLog();
    void ClearCallLog();
    std::string Status();

    // Ends the acquisition thread for good (library unload); later calls fail.
    void Shutdown();

    static const std::vector<std::string>& CallNames();

  private:
    using Clock = std::chrono::steady_clock;

    enum class Place
    {
        Caller,  // allocated, or delivered by LX_get_image
        Queued,  // appended, waiting for an image
        Filling, // being drawn into by the acquisition thread
        Ready    // filled, waiting for LX_get_image
    };

    // Which pixels a buffer was last given, so that the same picture and crop again
    // need only be checked rather than copied. Owned by the acquisition thread.
    struct Content
    {
        uint64_t generation = 0; // of the delivered pictures (`cacheGeneration`), 0: unknown
        size_t picture = 0;
        uint64_t firstRow = 0;
        int firstColumn = 0;
        int width = 0;
        int height = 0;
        bool scan = false;
        bool operator==(const Content& other) const = default;
    };

    struct Buffer
    {
        uint32_t handle = 0;
        uint8_t* pixels = nullptr;
        size_t size = 0;
        uint64_t installation = 0;
        Place place = Place::Caller;
        uint64_t timestamp = 0;
        bool broken = false;
        Content content;
        ~Buffer();
    };

    struct Injection
    {
        uint32_t code = 0;
        std::string text;
        unsigned times = 1; // 0: until cleared
        unsigned skip = 0;
    };

    SimulatedCamera();

    // Helpers that expect `mutex` to be held.
    uint32_t Fail(const std::string& text);
    bool Injected(const char* call, uint32_t& code);
    void Record(const std::string& entry);
    // How every call of Lentix.h begins: records the call with its arguments and takes an
    // error injected for it; false, with `code` set, when there was one.
    template <typename... Args> bool Enter(uint32_t& code, const char* call, const Args&... args);
    void LoadEnvironment();
    bool NeedInstalled(uint32_t& code);
    // What a new AOI or scan geometry in pixel format `f` must fit: the width and rows of
    // the pictures. False, with `code` set, for an unknown format or no pictures yet.
    bool GeometryLimits(int f, int& sensorWidth, int& sensorRows, uint32_t& code);
    bool GeometryLocked() const;
    int BytesPerPixel() const;
    int ImageHeight() const { return lineHeight * linesPerImage; }
    double PeriodSeconds() const;
    DeliveryForm WantedForm() const;
    // The next free-run image falls due one period from now.
    void RestartRhythm();
    void StopAcquisition(std::unique_lock<std::mutex>& lock);
    void UninstallLocked(std::unique_lock<std::mutex>& lock);
    void ResetGeometry();
    void AcquisitionThread();
    void WakeWorker();                       // after a change the acquisition thread waits for
    void WakeTakers();                       // after a change LX_get_image waits for
    int OptionValue(const char* name) const; // 0 when the sensor has no such option
    Buffer* FindBuffer(const GrabBuffer& buffer, uint32_t& code);

    std::mutex installMutex; // taken before `mutex`
    std::mutex mutex;
    std::condition_variable imageReady; // LX_get_image waits for a filled buffer or a stop
    std::condition_variable work;       // wakes the acquisition thread
    std::condition_variable fillDone;   // the buffer being filled is done
    // Count the wake-ups of `work` and `imageReady`, so that a thread may look for one
    // for a moment without the lock before it goes to sleep.
    std::atomic<uint64_t> workEvents{0};
    std::atomic<uint64_t> readyEvents{0};

    // Configuration (kept across installations).
    uint8_t version[4];
    int localSensor = 0;
    std::map<uint32_t, int> gigeDevices; // address in network byte order -> sensor type
    double rateOverride = -1.0;
    bool timestampsAvailable = true;
    // The optics in front of every camera: a flat-field target, the lens's vignetting and
    // its focus (blur by the distance of the lens position from the best one).
    int flatGrey = 0;
    bool vignetting = false;
    bool focusModel = false;
    int bestFocus = 0;
    int lensPosition = 0;
    std::map<std::string, Injection> injections;
    bool recording = false;
    std::vector<std::string> callLog;
    std::string lastError;
    bool shutDown = false;

    // The installed camera.
    bool installed = false;
    uint64_t installation = 0;
    const SensorFacts* sensor = nullptr;
    std::shared_ptr<const FrameSource> source;
    int left = 0, top = 0, width = 0, lineHeight = 0, linesPerImage = 0, format = 0;
    bool scanMode = false;
    int exposure = 1000, gain = 0, gainRgb[3] = {256, 256, 256}, black = 512;
    int triggerMode = 0;
    std::map<std::string, int, std::less<>> options;
    std::shared_ptr<const std::vector<uint16_t>> gainCoefficients;
    std::vector<std::pair<std::string, int>> optionHistory;

    // Acquisition.
    bool acquiring = false;
    Clock::time_point nextDue;
    unsigned pendingTriggers = 0;
    unsigned pendingPulses = 0;
    unsigned breakNext = 0;
    uint64_t skipNext = 0;
    uint64_t frameCount = 0;
    uint64_t lostFrames = 0;
    uint64_t lineCounter = 0;
    uint64_t stops = 0;
    uint64_t aborts = 0;        // LX_abort_get_image calls since the installation
    uint64_t abortsTaken = 0;   // of those, the ones that ended (or will end) an LX_get_image
    unsigned waitingTakers = 0; // threads waiting inside LX_get_image
    bool filling = false;
    bool stopWorker = false;
    std::thread worker;

    // Buffers.
    std::map<uint32_t, std::unique_ptr<Buffer>> buffers;
    std::deque<uint32_t> queued;
    std::deque<uint32_t> ready;
    uint32_t nextHandle = 1;

    // Pictures kept across installations: the drawn scene of each sensor type, and the
    // last decoded folder (reused while its files do not change).
    std::map<int, std::shared_ptr<const FrameSource>> sensorSources;
    std::shared_ptr<const FrameSource> folderSource;

    // Owned by the acquisition thread: the pictures in the current delivery form.
    std::shared_ptr<const FrameSource> cacheSource;
    DeliveryForm cacheForm;
    std::vector<cv::Mat> cacheFrames;
    uint64_t cacheGeneration = 0; // counts the rebuilds of `cacheFrames`
};

} // namespace Lentix::Sim
