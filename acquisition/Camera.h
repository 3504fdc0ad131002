#pragma once

#include "acquisition/BufferLease.h"
#include "core/Mutex.h"
#include "platform/lentix/Lentix.h"

#include <opencv2/core.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class AutoExposure;
class AutoWhiteBalance;
class FocusControl;
class ImageBuffers;
template <typename> class ProcessWide;
class Log;
class Pelikor;
class Settings;
class SettingsCamera;

// The controller of the device's image sensor. One object per process, created on first
// use. It talks to the camera library, knows the sensor (type, name, colour and line-scan
// capability, size, AOI, bits per pixel), applies the camera settings to it and owns
// everything the grab-and-process pipeline needs: the camera buffers, the message queue,
// the "Grabber" and "Process" threads, the image rings with the live image and the gamma
// table.
//
// Locks and what they guard:
//   controlLock (recursive) - serialises Start, Stop and Reinitialize against each other
//                             (Reinitialize stops and restarts while holding it)
//   startLock   - the whole of Start; with readyCondition (the ready flag)
//   stopLock    - the flush hand-shake of Stop; with flushedCondition (flush tickets)
//   queueLock   - the message queue; with notEmpty (process thread) and room (grabber)
//   bufferLock  - the camera-buffer list and the buffer the process thread works on
//   ringLock    - the good and bad rings
//   jpegLock    - the live JPEGs and the live image they are encoded from; with
//                 jpegEncoded (an encode finished)
//   liveLock    - the live image (with its count, liveSerial) and the last stored image
//   outputLock  - the ready output against the numbering of the starts: a grabber sets it
//                 only while its start is the current one, and a start is numbered under it
//   factsLock   - the facts of the running start (RunFacts) its threads and views read
//   valueLock   - the sensor's exposure between a write and the probe of its range, which
//                 writes two exposures and puts the first back; taken alone
//   gammaLock   - the gamma table in use; SetGamma builds a new one aside and swaps it in,
//                 so an image is mapped with the old table or the new, never half of each
// Lock order: controlLock -> startLock -> stopLock -> queueLock -> bufferLock,
// startLock -> outputLock, startLock -> factsLock, ringLock -> liveLock and jpegLock ->
// liveLock (declared at the locks as well). No lock is held while a thread is joined,
// except controlLock while a stop or start joins a grabber (a grabber never waits for
// controlLock), and the camera library is called with at most bufferLock held. Whoever
// lets go of the last image over a lent buffer takes the lender's lock and then
// bufferLock, on any thread and under any lock of its own (a Python module's array goes
// under the interpreter lock): nothing waits for another lock of the program while
// holding bufferLock.
//
// Runs: every start is numbered (currentRun). A thread or message of an earlier start
// touches nothing of a later one: a grabber left behind by a stop and start from its own
// thread leaves the outputs and the thread ids alone, and images of an earlier start are
// dropped wherever they are met.
//
// Buffer ownership: every buffer of the camera-buffer list is either with the library,
// in a queued Image message, with the process thread, or (briefly) with the grabber. A
// message that is discarded while grabbing goes on returns its buffer to the library;
// Stop frees every buffer of the list except those that are lent (BufferLender): the
// one the process thread works on, and any whose pixels a step still holds; each of them
// is freed when its last holder lets go. A buffer still held when its image is done is
// replaced by a new one, so the library keeps its number of buffers.
class Camera
{
  public:
    enum class MessageType : int
    {
        Quit = 0,
        Image = 1,
        Restart = 2,
        Flush = 3,
    };

    // One image or control request in the message queue. Control messages carry zeros
    // in every field but the type (and the flush ticket).
    struct Message
    {
        MessageType type = MessageType::Quit;
        uint32_t imageNumber = 0;
        int64_t timeStamp = 0;        // wall-clock nanoseconds since the epoch
        uint64_t cameraTimeStamp = 0; // library stamp, microseconds since the system start (0: none)
        GrabBuffer buffer{nullptr, 0};
        uint64_t run = 0;    // the start that grabbed the image
        uint64_t ticket = 0; // Flush: the request number Stop waits for
    };

    // Families of sensor types that share their options and setting ranges.
    enum class SensorGroup : int
    {
        Other,        // no options of their own (2, 3, 20, 21, 26, 27)
        Ev76c,        // 4-7
        Noip,         // 8, 9
        LineScan,     // 10-13, single-line line-scan sensors
        DualLineScan, // 14-17, dual-line line-scan sensors (option "LineDelay")
        Ev2s,         // 22-25, area sensors with a line mode
        Lince,        // 29, 30, area sensors with a line mode, triggered per line in it, and HDR
        GigE,         // 32-35 and 41, GigE Vision sensors (and the installation type 31)
        Imx,          // 36-39, 42, 43: the "IMX sensors"
        Gpixel,       // 40, line-scan sensor with shading correction
    };

    // Maxima of the sensor-dependent camera settings. Their minimum is 0, for the frame
    // and line rate -1; a range of -1..-1 means the option is not available.
    struct SensorLimits
    {
        int mirror = 0;
        int testPattern = 0;
        int frameRate = -1;
        int lineRate = -1;
        int compression = 0;
    };

    // One entry of the sensor table: what the camera code needs to know of a sensor type.
    struct SensorInfo
    {
        std::string name;
        bool color = false;
        bool lineScan = false;
        SensorGroup group = SensorGroup::Other;
        bool imx = false;               // one of the "IMX sensors"
        bool dualLine = false;          // a dual-line line-scan sensor
        bool lineMode = false;          // an area sensor that also has a line mode
        bool reportsBayerOrder = false; // the library reports the order of its Bayer pattern
        bool bayerOnly = false;         // colour comes only as the Bayer pattern, the box never converts it
        int aoiGranularity = 8;         // horizontal AOI step, except on Brevant R9 boxes
        int minAoiWidth = 0;            // narrowest AOI in pixels (0: any)
        int scanHeight = 0;             // line-scan sensors: the tallest image, in lines
        int defaultScanHeight = 0;      // line-scan sensors: the AOI height of the sensor's defaults
        SensorLimits limits;
    };

    // Images per library buffer queue while the default applies, and the rings' defaults.
    static constexpr int DefaultQueueLength = 6;
    static constexpr int DefaultRingSize = 10;
    // How long Stop waits for the process thread to finish the image it works on.
    static constexpr std::chrono::milliseconds FlushTimeout{3000};

    // The process-wide object (see core/ProcessWide.h).
    static Camera& Instance();
    // Whether the object has been created; asking does not create it.
    static bool Exists();
    // Destroys the object; the next Instance() makes a fresh one.
    static void ResetInstance();

    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;
    ~Camera();

    // --- start and stop -----------------------------------------------------------------

    // Starts grabbing; nothing unless installed and idle.
    void Start();
    // Stops grabbing; nothing unless grabbing. Returns also when the process thread is
    // stuck in a processing step (after FlushTimeout) and when called from it.
    void Stop();
    // Blocks until no Start is in progress.
    void WaitUntilReady();
    // A call at the beginning of every start of an idle camera, with the control lock held
    // and before the settings are applied; one per owner, removed by its owner.
    void SetStartHook(const void* owner, std::function<void()> hook) EXCLUDES(controlLock);
    void ClearStartHook(const void* owner) EXCLUDES(controlLock);

    // Discards every queued message, appends a control message of this type and wakes
    // the process thread. Discarded images of the running start return their buffers.
    void PostMessage(MessageType type);

    // --- installation and sensor facts ------------------------------------------------

    // Re-reads the sensor and aligns the settings; grabbing is stopped and restarted
    // around it. False only when the virtual camera's file path is refused.
    bool Reinitialize();
    // Installs the camera and applies the settings (called by Start).
    void Configure();
    // Installs the camera the settings name (virtual, local, or GigE Vision with its
    // fallbacks); the library's result code.
    uint32_t InstallCamera();
    // Sensor name, colour and line-scan flags from the sensor type.
    void BuildSensorInfo();
    // Programs the AOI or the line-scan geometry in the given pixel format.
    void ApplyAoi(int format);
    // Ranges of the sensor-dependent camera settings.
    void ApplySensorLimits();

    // The sensor table (built once) and the one lookup in it: "???" and no traits for an
    // unknown type (the GigE Vision installation type steps its AOI like the GigE sensors).
    static const std::map<int, SensorInfo>& GetSensorTable();
    static const SensorInfo& FindSensor(int type);

    // Sizes the rings and the queue and replaces the ImageBuffers.
    void CreateImageBuffers();
    // Recomputes the boot time (after the system time changed).
    void UpdateBootTime();

    // Logs a library failure of call site `site`: code 100 with the library's text
    // ("%d:%s"), any other non-zero code as "%d:Error code %u". Code 0 logs nothing.
    void LogLastError(int site);
    void CheckResult(uint32_t code, int site);

    // Compares the image library's version with the one this program was written for;
    // logs the mismatch (expected value first) and returns false when it is older.
    static bool CheckImageLibraryVersion(int major, int minor, int revision);

    // --- values the start applies ---------------------------------------------------------

    // Line mode on (when the sensor has one) with the given image height in lines, else
    // area mode with the AOI height; re-applies strobe and trigger mode; returns whether
    // line mode is on.
    bool SetScanMode(bool line, int lines);
    // Sets the sensor option "TriggerLine" while the camera is open.
    void SetTriggerLine(int line);
    // Aligns the AOI of the camera settings to the sensor's granularity and size and keeps
    // it as the camera's AOI; returns whether anything had to be adjusted.
    bool AlignAoi();
    // Copies the camera's AOI into the camera settings.
    void StoreAoi();
    // Rebuilds the gamma table for gamma in hundredths (100 is linear, 1..400); with
    // record the setting is changed through the change history. Other values are ignored.
    void SetGamma(int gamma, bool record);
    uint8_t GetGamma(int index) const EXCLUDES(gammaLock);
    // The gamma table in use (1 x 256, 8 bits) and the count of swaps it belongs to.
    std::shared_ptr<const cv::Mat> GetGammaTable(uint64_t& version) const EXCLUDES(gammaLock);
    // Lens focus: libraries before 1.7 drive the lens through the focus control, later
    // ones take the sensor option "Focus" while open; with record the change is recorded.
    void SetFocus(int focus, bool record);
    // Current, smallest and largest exposure of the open sensor; false when not open.
    bool GetExposureRange(int& current, int& minimum, int& maximum);

    // --- camera values ------------------------------------------------------------------
    //
    // A setter writes the camera setting (with `record` through the change history) and,
    // while the camera is open, the sensor; a getter answers from the open sensor, else
    // from the setting. Nothing happens while the camera is not installed; the virtual
    // camera has no exposure, gain, colour gains or black level.

    void SetTriggerMode(int mode, bool record);
    // The library's result (LX_OK when the sensor was not written); `quiet` logs no failure.
    uint32_t SetExposureTime(int microseconds, bool record, bool quiet = false);
    void SetGain(int gain, bool record);
    // IMX sensors get their colour gains from the process thread, not the sensor.
    void SetGainRGB(int red, int green, int blue, bool record);
    void SetBlackLevel(int level, bool record);
    // Nothing while the setting's range is empty.
    void SetMirror(int mirror, bool record);
    void SetTestPattern(int pattern, bool record);
    // Dual-line sensors and the shading line-scan sensor only.
    void SetLineDelay(int delay);
    // Colour sensors (but the shading line-scan sensor): colour output off for `mono`;
    // returns the bits per pixel.
    int SetMonochrome(bool mono);
    bool IsDualLineSensor() const;
    // Lines are triggered through the I/O box's trigger generator.
    bool UsesEncoderTrigger() const;
    bool GetExposureTime(int& microseconds);
    bool GetGain(int& gain);
    bool GetGainRGB(int& red, int& green, int& blue, int& minimum, int& maximum);
    bool GetBlackLevel(int& level);
    // The AOI as aligned last, all four edges of one alignment.
    void GetAoi(int& left, int& right, int& top, int& bottom) const EXCLUDES(aoiLock);

    // --- shading calibration of the shading line-scan sensor -------------------------------

    // Prepares the sensor for a flat-field measurement (no coefficients, unity gains).
    void PrepareShading();
    // Clears the sensor's coefficients; false for other sensors or when it cannot be installed.
    bool ClearShading();
    // Computes the coefficients from rows firstRow .. endRow - 1 of the live image and
    // writes them to the sensor. The coefficients are returned for every sensor type.
    bool CalculateShading(int firstRow, int endRow, std::vector<uint16_t>* coefficients = nullptr);
    // The coefficients of a flat-field band: reference (largest column mean) * 256 / mean,
    // at most 1023; empty when the band is not inside the image or the image unsuitable.
    static std::vector<uint16_t> ShadingCoefficients(const cv::Mat& image, int firstRow, int endRow);
    // The named sensor options written at each start.
    void ApplySpecialOptions();
    // The illumination sequencer and LED current.
    void ApplySequencer();

    // --- state --------------------------------------------------------------------------

    bool IsGrabbing() const { return grabbing; }
    // Runs `call` with starts and stops held off, handing it whether the camera grabs, so
    // that grabbing cannot begin while it runs (a stored image processed on a page thread
    // never meets a grabbed one). Not for the camera's own threads.
    void WithStartsHeld(const std::function<void(bool grabbing)>& call);
    bool IsStarted() const { return started; }
    bool IsReady() const { return ready; }
    bool IsInstalled() const { return installed; }
    bool IsOpen() const { return open; }
    bool IsVirtual() const;
    bool IsColorOutput() const { return colorOutput; }
    bool IsColorSensor() const { return colorSensor; }
    bool IsLineScan() const { return lineScan; }
    bool IsLineCapable() const { return lineCapable; }
    bool IsLineMode() const { return lineMode; }
    bool IsMissed() const { return missed; }
    bool HasLedCurrent() const { return ledCurrent; }
    bool HasSequencer() const { return sequencer; }
    bool HasHdr() const { return hdr; }
    bool IsNewLibrary() const { return newLibrary; }
    bool IsBlackLevelSupported() const { return blackLevelSupported; }

    int GetLibraryVersion() const { return libraryVersion; }
    int GetSensorType() const { return sensorType; }
    std::string GetSensorName() const EXCLUDES(namesLock);
    std::string GetProbedSensorName() const EXCLUDES(namesLock);
    int GetSensorWidth() const { return sensorWidth; }
    int GetSensorHeight() const { return sensorHeight; }
    int GetImageWidth() const { return imageWidth; }
    int GetImageHeight() const { return imageHeight; }
    int GetBitsPerPixel() const { return bitsPerPixel; }
    int GetAoiLeft() const { return aoiLeft; }
    int GetAoiRight() const { return aoiRight; }
    int GetAoiTop() const { return aoiTop; }
    int GetAoiBottom() const { return aoiBottom; }
    int GetAoiOffsetX() const { return aoiOffsetX; }
    int GetAoiOffsetY() const { return aoiOffsetY; }
    int GetQueueLength() const { return queueLength; }
    int64_t GetBootTime() const { return bootTime; }
    int GetCameraExposure() const { return cameraExposure; }
    int GetCameraGain() const { return cameraGain; }
    int GetCameraBlackLevel() const { return cameraBlackLevel; }
    // The colour gains the sensor reported at its last initialisation.
    int GetCameraRed() const { return cameraRed; }
    int GetCameraGreen() const { return cameraGreen; }
    int GetCameraBlue() const { return cameraBlue; }

    // The lock Start, Stop and Reinitialize take. Held by a caller that stops, changes and
    // starts the camera as one step, so that no other start or stop comes in between.
    RecursiveMutex& ControlLock() RETURN_CAPABILITY(controlLock) { return controlLock; }

    uint32_t GetImageNumber() const { return imageNumber; }
    int GetMissedTotal() const { return missedTotal; }
    void ResetMissedTotal() { missedTotal = 0; }
    // Images grabbed since the program started or the last statistics reset. Unlike the
    // image numbers, which begin at 1 again with every start of grabbing, the count goes on
    // across a stop and start, as the processed counters do.
    uint32_t GetGrabbedCount() const { return grabbedCount; }
    // The statistics reset: the grabbed and missed counters start again from 0 (the image
    // numbers go on unchanged).
    void ResetCounters()
    {
        grabbedCount = 0;
        missedTotal = 0;
    }
    uint32_t GetLastProcessedImage() const { return lastProcessedImage; }
    float GetGrabRate() const { return grabRate; }
    float GetProcessingRate() const { return processingRate; }
    // Messages waiting in the queue now.
    size_t GetQueuedMessageCount();

    // Asks for one software trigger (live page, GigE Vision trigger register).
    void RequestTrigger() { triggerRequest = true; }

    // How often each operation actually ran (for diagnostics).
    int GetStartCount() const { return startCount; }
    int GetStopCount() const { return stopCount; }
    int GetReinitializeCount() const { return reinitializeCount; }

    // --- images ------------------------------------------------------------------------

    // An encoded view of the live image, shared by every client that asks before the next
    // image and never changed once made; null when nothing could be encoded.
    using SharedJpeg = std::shared_ptr<const std::vector<uint8_t>>;
    // JPEG of the live image, encoded at most once per new image: requests that come while
    // it is encoded wait for it and get the same buffer.
    SharedJpeg GetLiveJpeg() EXCLUDES(jpegLock);
    // JPEG of the live image scaled to `width` for a view of the whole sensor, encoded at
    // most once per new image and width.
    SharedJpeg GetScaledJpeg(int width) EXCLUDES(jpegLock);
    // The same for a reply that can wait: `done` gets the JPEG, at once on this thread or,
    // when an encode of it is under way, on the thread of that encode as soon as it is
    // done, so that no thread waits for another's encode.
    using JpegHandler = std::function<void(const SharedJpeg&)>;
    void RequestLiveJpeg(JpegHandler done) EXCLUDES(jpegLock);
    void RequestScaledJpeg(int width, JpegHandler done) EXCLUDES(jpegLock);
    // How many live and scaled JPEGs were encoded so far.
    uint64_t GetJpegEncodeCount() const { return jpegEncodes; }
    // The live image, or with `last` the last stored image, encoded by extension.
    bool EncodeLiveImage(const std::string& extension, std::vector<uint8_t>& out, bool last);
    // Entry `index` of the good or bad ring encoded by format 0 ".jpg", 1 ".png",
    // 2 ".bmp", 3 ".webp"; false when missing, invalid or for another format.
    bool EncodeBufferImage(int index, bool bad, int format, std::vector<uint8_t>& out);
    void GetLiveImage(cv::Mat& out);
    void SetLiveImage(const cv::Mat& image);
    int64_t GetGoodImageTime(int i);
    int64_t GetBadImageTime(int i);
    uint32_t GetGoodImageId(int i);
    uint32_t GetBadImageId(int i);
    int GetGoodImageCount();
    int GetBadImageCount();
    bool HasImage(uint32_t imageNumber);
    bool GetGoodImage(int i, cv::Mat& out);
    bool GetBadImage(int i, cv::Mat& out);
    bool GetImageById(uint32_t imageNumber, cv::Mat& out);

    // --- image helpers of the process thread -----------------------------------------

    // Colour gains of IMX colour sensors applied to a Bayer image whose width is a
    // multiple of 8: the settings' gains / 4 in 6-bit fixed point.
    static void ApplyColorGains(const cv::Mat& raw, cv::Mat& out, int pixelOrder, int red, int green, int blue);
    // Up to three 256-bin histograms of the image's channels, normalised to 0..256.
    static void ComputeHistograms(const cv::Mat& image, cv::Mat histograms[3]);
    // Draws the histograms as the overlay settings say.
    static void DrawHistogram(cv::Mat& image, const cv::Mat histograms[3]);
    // Writes date, time and camera stamp as bytes into the first pixels of row 0.
    static void StampDateTime(cv::Mat& image, int64_t timeStamp, uint64_t cameraTimeStamp);

    // Made by the composition root with the log, the settings and the I/O box it uses;
    // makes the peers of the process thread. StartUp, run once before the object is
    // handed out, reports the library versions, probes the sensor, reinitialises and
    // sizes the rings.
    Camera(Log& log, Settings& settings, Pelikor& pelikor);

  private:
    template <typename> friend class ProcessWide;

    void StartUp();

    // What the threads of one start and the views of its images read of the sensor: taken
    // when the start has configured the camera, so that a later Configure, AlignAoi or
    // ApplySpecialOptions (of a start or reinitialisation going on meanwhile) changes
    // nothing under them.
    struct RunFacts
    {
        uint64_t run = 0;
        int sensorType = 0;
        bool colorOutput = false;
        bool lineScan = false;
        int sensorWidth = 0;
        int sensorHeight = 0;
        int aoiOffsetX = 0;
        int aoiOffsetY = 0;
        // Geometry of the buffers as the library delivers them; the process thread wraps
        // buffers with it, so that it never reads beyond one.
        int width = 0;
        int height = 0;
        int bitsPerPixel = 8;
    };
    RunFacts GetRunFacts() EXCLUDES(factsLock);
    // The sensor facts of now with the buffer geometry of the image size, for `run`.
    RunFacts CurrentFacts(uint64_t run) const;
    void PublishFacts(const RunFacts& facts) EXCLUDES(factsLock);

    // Start and Stop with controlLock held.
    void StartLocked() REQUIRES(controlLock);
    void StopLocked() REQUIRES(controlLock);
    // Takes controlLock. The camera's own threads (a plug-in asking from the pipeline) do
    // not wait for a holder that may itself be waiting for them: the grabber gives up at
    // once, the process thread when a stop is under way anyway (`stopping`). False when
    // the lock was not taken; when true the caller releases it.
    bool AcquireControl(bool stopping) TRY_ACQUIRE(true, controlLock);

    // The facts of the start `run`, with the delivered buffer geometry from the library.
    RunFacts RecordRunGeometry(uint64_t run);
    // Joins the grabbers left behind by stops and starts from their own thread (but the
    // calling thread itself).
    void JoinRetiredGrabbers() REQUIRES(controlLock);

    void GrabberThread();
    // Queues an image, waking the process thread only when it sleeps.
    void PushImageLocked(std::shared_ptr<Message> message) REQUIRES(queueLock);
    void ProcessThread();

    struct ProcessState;
    void ReadPixelOrder(ProcessState& state);
    void ProcessImage(const Message& message, ProcessState& state);
    void ConvertImage(ProcessState& state);
    void CountMissedImages(uint32_t number, ProcessState& state);
    // The finished working image becomes the live image: the working image itself when its
    // pixels are the thread's own (the conversion made them), else a copy, into a buffer
    // no viewer holds any more. The working image may be another afterwards.
    void PublishLive(cv::Mat& working, ProcessState& state) EXCLUDES(liveLock);
    // The good flag: one step of the automatic adjustment that runs (white balance besides
    // any), or the processing steps when none runs and the pre-processing passed.
    bool RunAdjustmentsOrProcessing(cv::Mat& working, bool pre, const Message& message, ProcessState& state);
    // Makes the automatic adjustments and the focus control, which the process thread
    // uses, before the camera, so that they outlive it, and keeps them.
    void CreateAdjustmentPeers();
    // Returns the buffers of discarded messages of the running start to the library.
    void ReturnDiscarded(std::deque<std::shared_ptr<Message>>& discarded);
    // A buffer the library gave out whose pixels are lent as images.
    struct LentBuffer
    {
        GrabBuffer buffer{nullptr, 0};
        uint64_t run = 0;
        bool replaced = false; // a new buffer took its place in the list; freed when given back
        bool orphaned = false; // Stop left it; freed when given back
    };
    // A lent buffer whose last holder let go: back to the library while its start runs,
    // else freed (or left to the stop under way).
    friend class BufferLender;
    void TakeBack(const GrabBuffer& buffer) EXCLUDES(bufferLock);
    // Replaces the image's buffer when a step still holds its pixels.
    void ReplaceHeldBuffer(const GrabBuffer& buffer, uint64_t run) EXCLUDES(bufferLock);
    std::vector<LentBuffer>::iterator FindLent(const GrabBuffer& buffer) REQUIRES(bufferLock);
    // Discards the queue and appends the control message; the ticket for Flush.
    void PostControl(MessageType type, uint64_t ticket);
    // Sleeps in short steps while grabbing, for the back-off after library failures.
    void BackOff(unsigned failures);

    // The steps of Reinitialize with the camera installed, in their order.
    // Points the virtual camera at its image folder and reads the size and format of its
    // files; a refused folder leaves the camera uninstalled and gives false.
    bool OpenVirtualFiles(int& width, int& height, int& format);
    // The sequencer and LED-current flags from the sensor's options.
    void ProbeSensorOptions();
    // Colour output and sensor name of the virtual camera from its files.
    void NameVirtualSensor(int width, int height, int format);
    // Line mode and HDR of the area sensors that have a line mode.
    void ProbeLineMode();
    // The sensor's exposure and gain, and the exposure range into the settings.
    void ReadExposureAndGain();
    // The black level and its range, or the fixed 512 of a sensor without one.
    void ReadBlackLevel();
    // The sensor's colour gains, widening the settings' ranges where they exceed them.
    void ReadColorGains();
    // Sensor and image size, the AOI aligned to them and the bits per pixel.
    void ReadSensorGeometry();
    // On the first reinitialisation with another sensor type than the stored one: the
    // sensor's values and its whole area replace the camera settings.
    void TakeSensorDefaults();
    // Logs the sensor's name, sets the colour-gain ranges and the strobe, and uninstalls
    // the camera again.
    void FinishReinitialize();

    Log* log;
    Settings* settings;
    SettingsCamera* cameraSettings;
    Pelikor* pelikor;
    // The automatic adjustments and the focus drive, made with the camera.
    FocusControl* focusControl = nullptr;
    AutoExposure* autoExposure = nullptr;
    AutoWhiteBalance* autoWhiteBalance = nullptr;

    // The sensor's facts and values are written by the start, the reinitialisation and
    // the setters and read by the pages and the plug-ins from other threads: each is an
    // atomic of its own. The four AOI edges of one alignment are read together under
    // aoiLock (GetAoi), which AlignAoi holds while it stores them.
    std::atomic<int> libraryVersion{0};
    std::atomic<int> sensorWidth{800};
    std::atomic<int> sensorHeight{600};
    std::atomic<int> imageWidth{800};
    std::atomic<int> imageHeight{600};
    std::atomic<int> bitsPerPixel{8};
    std::atomic<int> aoiLeft{0};
    std::atomic<int> aoiRight{639};
    std::atomic<int> aoiTop{0};
    std::atomic<int> aoiBottom{479};
    mutable Mutex aoiLock;
    std::atomic<uint32_t> imageNumber{0};
    std::atomic<uint32_t> grabbedCount{0};
    std::atomic<int> missedTotal{0};
    std::atomic<uint32_t> lastProcessedImage{0};
    std::atomic<int> aoiOffsetX{0};
    std::atomic<int> aoiOffsetY{0};
    std::atomic<int> queueLength{DefaultQueueLength};
    std::atomic<int> cameraExposure{0};
    std::atomic<int> cameraGain{0};
    std::atomic<int> cameraRed{0};
    std::atomic<int> cameraGreen{0};
    std::atomic<int> cameraBlue{0};
    std::atomic<int> cameraBlackLevel{0};
    std::atomic<float> grabRate{0.0f};
    std::atomic<float> processingRate{0.0f};

    std::atomic<bool> installed{false};
    std::atomic<bool> colorOutput{false};
    std::atomic<bool> colorSensor{false};
    std::atomic<bool> lineScan{false};
    std::atomic<bool> open{false};
    std::atomic<bool> lineCapable{false};
    std::atomic<bool> lineMode{false};
    std::atomic<bool> sequencer{false};
    std::atomic<bool> ledCurrent{false};
    std::atomic<bool> missed{false};
    std::atomic<bool> ready{true};
    std::atomic<bool> hdr{false};
    std::atomic<bool> newLibrary{false};
    std::atomic<bool> blackLevelSupported{false};
    // The first Reinitialize of the process may overwrite the settings with the sensor's.
    bool firstReinitialize = true;

    mutable Mutex namesLock;
    std::string sensorName GUARDED_BY(namesLock) = "???";
    std::string probedSensorName GUARDED_BY(namesLock);
    std::atomic<int64_t> bootTime{0};
    Mutex valueLock;
    mutable Mutex gammaLock;
    // 1 x 256 entries, never changed once swapped in.
    std::shared_ptr<const cv::Mat> gammaTable GUARDED_BY(gammaLock);
    // Counts the swaps: the process thread takes the table anew only when it moved on.
    std::atomic<uint64_t> gammaVersion{0};

    std::thread grabberThread;
    std::thread processThread;
    // Grabbers of earlier starts that a stop and start from their own thread left behind;
    // each ends by itself as soon as it is back in its loop.
    std::vector<std::thread> retiredGrabbers GUARDED_BY(controlLock);
    std::map<const void*, std::function<void()>> startHooks GUARDED_BY(controlLock);
    // The grabber of the current start, and the process thread, for telling calls from
    // them apart; a grabber clears the id only while it is still its own.
    std::atomic<std::thread::id> grabberThreadId{};
    std::atomic<std::thread::id> processThreadId{};
    // The camera whose grabber runs on this thread (any start's), nullptr elsewhere.
    static thread_local const Camera* grabberOfThisThread;

    std::vector<GrabBuffer> cameraBuffers GUARDED_BY(bufferLock);
    // Buffers the library gave out whose pixels are lent as images: the process thread's,
    // and those a step holds on to.
    std::vector<LentBuffer> lentBuffers GUARDED_BY(bufferLock);
    std::shared_ptr<BufferLender> lender;

    // The live JPEGs. jpegLock guards the live image they are made from (a header that
    // shares its pixels, numbered by jpegFrameNumber) and their slots; an encode runs
    // without it. A request that finds its slot being encoded waits for that encode and
    // shares its buffer, so that one encode serves every viewer; otherwise it encodes a
    // new image itself.
    struct JpegSlot
    {
        SharedJpeg bytes;
        uint64_t frame = 0;
        // Where the live image sat on the sensor (scaled views): sensor width and height,
        // line scan, offsets and the start they belong to.
        std::array<int64_t, 6> placement{};
        bool encoding = false;
        uint64_t finished = 0; // encodes of this slot so far
        // Replies waiting for the encode under way.
        std::vector<JpegHandler> waiters;
    };
    // Takes the live image into jpegFrame when it is not the one taken last (a new image
    // was finished or set, or the rings were made anew); the number of jpegFrame.
    uint64_t TakeLiveFrame() REQUIRES(jpegLock);
    // The JPEG of the live image (width 0) or of its view scaled to `width`. With `done`
    // given, a request that finds the encode under way leaves `done` with it and answers
    // null with `queued` set; without, it waits for that encode.
    SharedJpeg ServeJpeg(int width, const std::array<int64_t, 6>& placement, JpegHandler* done, bool& queued)
        EXCLUDES(jpegLock);
    void ServeJpegTo(int width, const std::array<int64_t, 6>& placement, JpegHandler done) EXCLUDES(jpegLock);
    std::array<int64_t, 6> ScaledPlacement() EXCLUDES(factsLock);
    SharedJpeg EncodeJpeg(const cv::Mat& image, int width, const std::array<int64_t, 6>& placement) const;
    // Views of so many widths are kept; another width is encoded for its request alone.
    static constexpr size_t ScaledJpegWidths = 4;
    // Replaced, never written into: an encode holds the pixels it started with.
    cv::Mat jpegFrame GUARDED_BY(jpegLock);
    uint64_t jpegFrameNumber GUARDED_BY(jpegLock) = 0;
    JpegSlot liveSlot GUARDED_BY(jpegLock);
    std::map<int, JpegSlot> scaledSlots GUARDED_BY(jpegLock);
    std::condition_variable jpegEncoded;
    mutable std::atomic<uint64_t> jpegEncodes{0};
    // Live images so far (finished by the process thread, set, or the blank of new rings),
    // and the one jpegFrame holds.
    uint64_t liveSerial GUARDED_BY(liveLock) = 0;
    uint64_t liveSerialTaken GUARDED_BY(jpegLock) = 0;
    std::unique_ptr<ImageBuffers> imageBuffers;

    RecursiveMutex controlLock ACQUIRED_BEFORE(startLock);
    Mutex queueLock ACQUIRED_BEFORE(bufferLock);
    Mutex jpegLock ACQUIRED_BEFORE(liveLock);
    Mutex liveLock;
    Mutex ringLock ACQUIRED_BEFORE(liveLock);
    Mutex startLock ACQUIRED_BEFORE(stopLock, outputLock, factsLock);
    Mutex stopLock ACQUIRED_BEFORE(queueLock);
    Mutex bufferLock;
    Mutex outputLock;
    Mutex factsLock;
    RunFacts runFacts GUARDED_BY(factsLock);
    std::condition_variable notEmpty;
    std::condition_variable room;
    std::condition_variable flushedCondition;
    std::condition_variable readyCondition;

    std::atomic<int> sensorType{0};
    std::deque<std::shared_ptr<Message>> queue GUARDED_BY(queueLock);
    // Messages appended to the queue so far, for the process thread to look for one
    // without the lock.
    std::atomic<uint64_t> queuePushes{0};
    // Who sleeps on the queue's conditions: only a sleeper is woken for an image or for room.
    bool processWaiting GUARDED_BY(queueLock) = false;
    bool grabberWaiting GUARDED_BY(queueLock) = false;

    std::atomic<bool> grabbing{false};
    std::atomic<bool> started{false};
    std::atomic<bool> processingEnabled{false};
    std::atomic<bool> triggerRequest{false};

    // Numbered starts: a message belongs to the start that grabbed it. Counted up under
    // outputLock.
    std::atomic<uint64_t> currentRun{0};
    // A stop is under way (set and cleared with controlLock held), and the number of stops
    // begun: a start asked for by the process thread gives way to either.
    std::atomic<bool> stopInProgress{false};
    std::atomic<uint64_t> stopsBegun{0};
    uint64_t flushTicket GUARDED_BY(stopLock) = 0;   // last flush requested
    uint64_t flushedTicket GUARDED_BY(stopLock) = 0; // last flush the process thread finished

    int startCount = 0;
    int stopCount = 0;
    int reinitializeCount = 0;
};
