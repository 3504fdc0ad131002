// Throughput of the grab-and-process pipeline with the virtual camera in free run, as
// fast as the library can deliver, against the work every image needs anyway: the colour
// conversion of its format and the copy into the image ring, done on the images the
// library delivers. Also prints how long one JPEG encode of the live image takes and how
// fast the library alone delivers.
//
//   camera_benchmark [--seconds S] [--rounds N] [--queue N] [--sizes 640x480,1920x1080,...]
//
// Method. Per size and format, N rounds (default 201); a round measures the reference
// and every run of the table `Runs` for S seconds each (default 0.1), back to back, in an
// order that turns by one place from round to round. Each round gives one ratio per run:
// the run's images per second over the reference's of the same round, so whatever else
// the machine does at that moment weighs on both sides of the ratio. The figure is the
// median of the rounds' ratios, printed with their spread (lower to upper quartile); the
// images per second printed are medians too. Many short rounds rather than a few long
// ones: on a shared machine either side's rate changes from one tenth of a second to the
// next (other work, where the threads and their memory land), and the median of many
// pairs is not moved by the rounds that caught a bad moment on one side only. A failed
// measurement voids its round alone: its note is printed when it happens, and a case
// fails only when no round succeeded.
//
// The reference is the least any pipeline must do with this library: one thread takes
// each image from the library, converts it as its format needs, stores it into a ring of
// the camera's default size and gives the buffer back, with as many buffers as the
// camera queues. The library's delivery thread, which writes every image into its
// buffer, runs beside it as it runs beside the pipeline, memory traffic included.
//
// The threshold runs put the same work into processing step 0 once as a C++ plug-in and
// once as a Python module (NumPy), and print the one's rate against the other's, with the
// cost of the Python bridge alone: a Python step that does nothing, called with the case's
// image as often as it takes to time one call.
//
// --queue sets the processing queue length (the number of camera buffers) as the buffers
// file would; the default is the camera's own (6). The camera runs inside a private
// system root under the temporary folder, with its own image folder per size and format;
// nothing outside it is touched.

#include "acquisition/AutoExposure.h"
#include "acquisition/Camera.h"
#include "acquisition/Dashcam.h"
#include "acquisition/ImageBuffers.h"
#include "acquisition/RunningFlag.h"
#include "core/Log.h"
#include "core/SystemRoot.h"
#include "plugins/Processing.h"
#include "plugins/ProcessingPython.h"
#include "program/Subsystems.h"
#include "settings/Settings.h"
#include "settings/SettingsKvr.h"

#include "LentixSimulation.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace
{

using Clock = std::chrono::steady_clock;
constexpr double Goal = 0.85;
constexpr int FramesPerFolder = 4;
// Images a measurement lets pass before its window opens: the library decodes the
// folder on the first image of an installation, and the rings fill once.
constexpr uint32_t WarmUpImages = 2 * Camera::DefaultRingSize;
constexpr auto WarmUpLimit = std::chrono::seconds(10);

struct Case
{
    int width = 0;
    int height = 0;
    bool colour = false;
};

// What every measurement of one case works with.
struct CaseSetup
{
    Case c;
    std::string folderName; // below the image folder: the camera's "FilePath" setting
    std::string folderPath; // the same folder as the library is given it
    int bufferCount = 0;    // the camera's queue length
};

// One measurement.
struct Sample
{
    bool ok = false;
    double fps = 0;                     // images finished per second in the window
    int missed = 0;                     // images the library delivered that were not processed
    std::map<std::string, double> busy; // CPU share of each thread in the window, by name
    std::string note;                   // why it failed
};

// A run: one way of using the camera whose throughput is set against the reference.
// A run that needs more than the plain camera (plug-ins, the recorder, Python) names a
// function that sets it up before the camera starts (false and a note when it cannot)
// and one that takes it away after the camera stopped, and is added to `Runs`.
struct Run
{
    const char* name;
    const char* description;
    bool (*prepare)(const CaseSetup& setup, std::string& note); // null: nothing to set up
    void (*finish)(const CaseSetup& setup);                     // null: nothing to take away
};

bool PrepareRecorder(const CaseSetup& setup, std::string& note);
void FinishRecorder(const CaseSetup& setup);

// Automatic exposure kept running through the window: a search gives up after 50
// evaluations on the virtual camera (whose brightness it cannot change), so a keeper
// starts the next one before that, as the camera page would start one after another.
struct ExposureKeeper
{
    std::atomic<bool> stop{false};
    std::thread thread;
};
ExposureKeeper exposureKeeper;

bool StartAutoExposure(const CaseSetup&, std::string&)
{
    exposureKeeper.stop = false;
    AutoExposure::Instance().Start();
    exposureKeeper.thread = std::thread(
        []
        {
            SettingsCamera& camera = Settings::Instance().camera;
            while (!exposureKeeper.stop)
            {
                if (!RunningFlag::IsSet(camera.useAutoExposure) ||
                    AutoExposure::Instance().GetSteps() >= AutoExposure::MaxSteps - 10)
                    AutoExposure::Instance().Start();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    return true;
}

void StopAutoExposure(const CaseSetup&)
{
    exposureKeeper.stop = true;
    if (exposureKeeper.thread.joinable())
        exposureKeeper.thread.join();
    RunningFlag::Set(Settings::Instance().camera.useAutoExposure, false);
}

bool PreparePinCheck(const CaseSetup& setup, std::string& note);
void FinishPinCheck(const CaseSetup& setup);
bool PreparePinCheckWithoutLines(const CaseSetup& setup, std::string& note);
void FinishPinCheckWithoutLines(const CaseSetup& setup);
bool PrepareCppThreshold(const CaseSetup& setup, std::string& note);
bool PreparePythonThreshold(const CaseSetup& setup, std::string& note);
void FinishThreshold(const CaseSetup& setup);

const Run Runs[] = {
    {"pipeline", "the camera's own chain, nothing configured: grabber, process thread, ring", nullptr, nullptr},
    {"recorder", "the pipeline with the event-video recorder on (encoder stand-in, overlay, ring of 2 s + 1 s)",
     PrepareRecorder, FinishRecorder},
    {"autoexp", "the same with automatic exposure running all the time (goal: >= 0.9 of pipeline)", StartAutoExposure,
     StopAutoExposure},
    {"pincheck", "the same with the sample plug-in PinCheck in processing step 0", PreparePinCheck, FinishPinCheck},
    {"pinbare", "the same as pincheck without the result lines (\"overlayResults\" off)", PreparePinCheckWithoutLines,
     FinishPinCheckWithoutLines},
    {"cppthres", "the same with a C++ plug-in in step 0 that counts the pixels above a threshold (OpenCV)",
     PrepareCppThreshold, FinishThreshold},
    {"pythres", "the same work by a Python module in step 0 (NumPy)", PreparePythonThreshold, FinishThreshold},
};
constexpr size_t RunCount = sizeof Runs / sizeof Runs[0];

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

Clock::duration Window(double seconds)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string FolderName(const Case& c)
{
    return std::to_string(c.width) + "x" + std::to_string(c.height) + (c.colour ? "_colour" : "_mono");
}

std::string SizeText(const Case& c)
{
    return std::to_string(c.width) + "x" + std::to_string(c.height);
}

// A few different frames of a textured scene, so the JPEG encoder has real content.
std::vector<cv::Mat> MakeFrames(const Case& c)
{
    std::vector<cv::Mat> frames;
    cv::RNG rng(static_cast<uint64_t>(c.width) * 7919u + static_cast<uint64_t>(c.height));
    for (int i = 0; i < FramesPerFolder; ++i)
    {
        cv::Mat frame(c.height, c.width, CV_8UC3, cv::Scalar(90, 110, 130));
        for (int k = 0; k < 60; ++k)
        {
            const cv::Point centre(rng.uniform(0, c.width), rng.uniform(0, c.height));
            const int radius = rng.uniform(4, std::max(5, c.width / 12));
            cv::circle(frame, centre, radius, cv::Scalar(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256)),
                       cv::FILLED, cv::LINE_AA);
        }
        cv::Mat noise(frame.size(), frame.type());
        cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(6));
        frame += noise;
        cv::putText(frame, std::to_string(i), cv::Point(c.width / 20, c.height / 5), cv::FONT_HERSHEY_SIMPLEX,
                    c.width / 300.0 + 0.5, cv::Scalar(255, 255, 255), 2);
        if (!c.colour)
            cv::cvtColor(frame, frame, cv::COLOR_BGR2GRAY);
        frames.push_back(frame);
    }
    return frames;
}

bool WriteFrames(const std::filesystem::path& folder, const std::vector<cv::Mat>& frames)
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    for (size_t i = 0; i < frames.size(); ++i)
    {
        char name[32];
        std::snprintf(name, sizeof name, "frame_%03zu.png", i);
        if (!cv::imwrite((folder / name).string(), frames[i]))
            return false;
    }
    return true;
}

// Milliseconds of one JPEG encode of the live image (the processed frame).
double MeasureJpeg(const cv::Mat& file)
{
    std::vector<uint8_t> bytes;
    ImageBuffers::Encode(file, ".jpg", bytes); // warm the encoder
    int count = 0;
    const auto start = Clock::now();
    auto now = start;
    do
    {
        ImageBuffers::Encode(file, ".jpg", bytes);
        ++count;
        now = Clock::now();
    } while (count < 5 || now - start < std::chrono::milliseconds(500));
    return 1000.0 * Seconds(now - start) / count;
}

// CPU seconds used so far by each thread of this process, by thread name (the
// pipeline threads are named), read from the process's own /proc entries.
std::map<std::string, double> ThreadCpuSeconds()
{
    std::map<std::string, double> seconds;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error))
    {
        std::ifstream commFile(entry.path() / "comm");
        std::string name;
        std::getline(commFile, name);
        std::ifstream statFile(entry.path() / "stat");
        std::string stat;
        std::getline(statFile, stat);
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        // Fields after the name: state is field 3; utime and stime are fields 14 and 15.
        for (int i = 3; i <= 15 && fields >> field; ++i)
        {
            if (i == 14)
                utime = std::stoull(field);
            if (i == 15)
                stime = std::stoull(field);
        }
        seconds[name] += static_cast<double>(utime + stime) / tick;
    }
    return seconds;
}

// One run of the camera: configured for the case, prepared as the run says, started,
// warmed up on images of this start, then its process thread's output counted over the
// window. Image numbers go on from the previous start, so the warm-up counts from the
// first number that changed after this start.
Sample MeasureRun(const Run& run, const CaseSetup& setup, double seconds)
{
    Sample sample;
    const Case& c = setup.c;
    SettingsCamera& camera = Settings::Instance().camera;
    camera.isVirtual.value = true;
    camera.virtualSensorPath.value = setup.folderName;
    camera.triggerMode.SetUnchecked(LX_TRIGGER_FREE_RUN);
    camera.aoiLeft.SetUnchecked(0);
    camera.aoiTop.SetUnchecked(0);
    camera.aoiRight.SetUnchecked(c.width - 1);
    camera.aoiBottom.SetUnchecked(c.height - 1);
    if (run.prepare && !run.prepare(setup, sample.note))
        return sample;

    Camera& cam = Camera::Instance();
    cam.Stop();
    cam.Reinitialize();
    auto finish = [&]
    {
        cam.Stop();
        if (run.finish)
            run.finish(setup);
    };
    if (!cam.IsInstalled())
    {
        sample.note = "camera not installed";
        finish();
        return sample;
    }
    const uint32_t before = cam.GetLastProcessedImage();
    cam.Start();
    cam.WaitUntilReady();
    if (!cam.IsGrabbing() || cam.GetImageWidth() != c.width || cam.GetImageHeight() != c.height ||
        cam.IsColorOutput() != c.colour)
    {
        sample.note = "camera runs " + std::to_string(cam.GetImageWidth()) + "x" +
                      std::to_string(cam.GetImageHeight()) + (cam.IsColorOutput() ? " colour" : " mono") +
                      (cam.IsGrabbing() ? "" : ", not grabbing");
        finish();
        return sample;
    }

    const auto warmUntil = Clock::now() + WarmUpLimit;
    bool warm = false;
    uint32_t firstOfRun = before;
    while (Clock::now() < warmUntil)
    {
        const uint32_t last = cam.GetLastProcessedImage();
        if (firstOfRun == before && last != before)
            firstOfRun = last;
        if (firstOfRun != before && last - firstOfRun >= WarmUpImages)
        {
            warm = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!warm)
    {
        sample.note = "fewer than " + std::to_string(WarmUpImages) + " images within " +
                      std::to_string(std::chrono::seconds(WarmUpLimit).count()) + " s of the start";
        finish();
        return sample;
    }

    // The window runs from the first image finished after it opens to the last one
    // finished before it closes, each seen within half a millisecond, so that a window
    // of a few large images is not off by one image's time.
    const int missedBefore = cam.GetMissedTotal();
    const std::map<std::string, double> cpuBefore = ThreadCpuSeconds();
    const auto start = Clock::now();
    const auto until = start + Window(seconds);
    const uint32_t opened = cam.GetLastProcessedImage();
    uint32_t first = opened;
    uint32_t last = opened;
    Clock::time_point firstAt;
    Clock::time_point lastAt;
    for (auto now = start; now < until;)
    {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        const uint32_t number = cam.GetLastProcessedImage();
        now = Clock::now();
        if (number == last)
            continue;
        if (first == opened)
        {
            first = number;
            firstAt = now;
        }
        last = number;
        lastAt = now;
    }
    const auto end = Clock::now();
    const std::map<std::string, double> cpuAfter = ThreadCpuSeconds();
    for (const auto& [name, used] : cpuAfter)
    {
        const auto was = cpuBefore.find(name);
        sample.busy[name] = (used - (was == cpuBefore.end() ? 0.0 : was->second)) / Seconds(end - start);
    }
    sample.missed = cam.GetMissedTotal() - missedBefore;
    finish();
    if (first == opened || last == first)
    {
        sample.note = "fewer than two images finished in the window";
        return sample;
    }
    // Image numbers count every delivered image; the missed ones were not processed.
    const double share = Seconds(lastAt - firstAt) / Seconds(end - start);
    sample.fps = (static_cast<double>(last - first) - sample.missed * share) / Seconds(lastAt - firstAt);
    sample.ok = true;
    return sample;
}

// The library's virtual camera on the case's folder, installed directly while the
// Camera is stopped, with `bufferCount` buffers queued. `consume` is called with each
// image taken; the buffer goes back after it. Returns images per second over the window
// after `warmUp` images, or 0 with a note.
template <typename Consume>
double DriveLibrary(const CaseSetup& setup, int warmUp, double seconds, std::string& note, Consume consume)
{
    const Case& c = setup.c;
    if (LX_install_camera(LX_CAMERA_VIRTUAL) != LX_OK)
    {
        note = "library: virtual camera not installed";
        return 0;
    }
    const std::string option = "FilePath:" + setup.folderPath;
    std::vector<GrabBuffer> buffers(static_cast<size_t>(setup.bufferCount), GrabBuffer{nullptr, 0});
    bool ok = LX_set_special_option(option.c_str(), 0) == LX_OK &&
              LX_set_aoi(0, 0, c.width - 1, c.height - 1, c.colour ? LX_FORMAT_RGB24 : LX_FORMAT_MONO8) == LX_OK;
    for (GrabBuffer& buffer : buffers)
        ok = ok && LX_alloc_image(&buffer) == LX_OK;
    for (GrabBuffer& buffer : buffers)
        ok = ok && LX_append_image(buffer) == LX_OK;
    ok = ok && LX_set_trigger_mode(LX_TRIGGER_FREE_RUN) == LX_OK;
    double rate = 0;
    auto take = [&]
    {
        GrabBuffer buffer{nullptr, 0};
        if (LX_get_image(&buffer, 2000) != LX_OK)
            return false;
        consume(buffer.pixels);
        LX_append_image(buffer);
        return true;
    };
    int warmed = 0;
    while (ok && warmed < warmUp && take())
        ++warmed;
    if (!ok || warmed < warmUp)
        note = "library: no images";
    else
    {
        long count = 0;
        const auto start = Clock::now();
        const auto until = start + Window(seconds);
        auto now = start;
        while (now < until && take())
        {
            ++count;
            now = Clock::now();
        }
        rate = count / Seconds(now - start);
    }
    LX_stop_image();
    for (GrabBuffer& buffer : buffers)
        if (buffer.pixels)
            LX_free_image(buffer);
    LX_uninstall_camera();
    return rate;
}

// The reference: the conversion of the format (RGB to BGR for colour; a mono 8 buffer
// is wrapped without copying, as the pipeline does) and the copy into `rings`, on each
// image the library delivers.
Sample MeasureReference(const CaseSetup& setup, ImageBuffers& rings, double seconds)
{
    Sample sample;
    const Case& c = setup.c;
    cv::Mat working;
    uint32_t number = 0;
    sample.fps = DriveLibrary(setup, static_cast<int>(WarmUpImages), seconds, sample.note,
                              [&](void* pixels)
                              {
                                  const cv::Mat frame(c.height, c.width, c.colour ? CV_8UC3 : CV_8UC1, pixels);
                                  if (c.colour)
                                      cv::cvtColor(frame, working, cv::COLOR_RGB2BGR);
                                  else
                                      working = frame;
                                  ++number;
                                  // One thread: no owner's lock to take.
                                  RoleLock ringRole(rings.ringLock);
                                  rings.Store(working, static_cast<int64_t>(number), number, true);
                              });
    sample.ok = sample.fps > 0;
    return sample;
}

// Images per second the library alone delivers to a consumer that gives every buffer
// straight back: the ceiling of any pipeline on top of it.
double MeasureLibrary(const CaseSetup& setup, double seconds)
{
    std::string note;
    return DriveLibrary(setup, static_cast<int>(WarmUpImages), seconds, note, [](void*) {});
}

// The value below which the share `q` of `values` lies, between neighbours linearly.
double Quantile(std::vector<double> values, double q)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const double place = q * static_cast<double>(values.size() - 1);
    const size_t below = static_cast<size_t>(place);
    const size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (place - static_cast<double>(below)) * (values[above] - values[below]);
}

double Median(const std::vector<double>& values)
{
    return Quantile(values, 0.5);
}

// The rounds of one run in one case.
struct RunResult
{
    std::vector<double> ratios; // of the rounds in which both sides succeeded
    std::vector<double> fps;
    std::vector<double> referenceFps;
    int missed = 0;
    std::map<std::string, double> busy; // summed over the counted rounds
    int failed = 0;
    std::string note; // of the last failed round
};

struct CaseResult
{
    Case c;
    RunResult runs[RunCount];
    double jpegMs = 0;
    double libraryFps = 0;
    // Per round: with PinCheck over without it, with and without its result lines.
    std::vector<double> pinCheckRatios;
    std::vector<double> pinBareRatios;
    // Per round: the Python threshold step over the C++ one; and what one call of a Python
    // step that does nothing costs, in microseconds.
    std::vector<double> pythonRatios;
    double bridgeMicroseconds = 0;
};

// --- the recorder run ---------------------------------------------------------------------------

constexpr double RecorderGoal = 0.9;

// The recorder loads its encoder from the working folder: the benchmark works in a folder
// of its private root that holds a link to the built stand-in.
bool PrepareRecorder(const CaseSetup& setup, std::string& note)
{
    static bool initialised = false;
    Settings& settings = Settings::Instance();
    SettingsKvr& kvr = settings.kvr;
    if (!initialised)
    {
        const std::filesystem::path folder = std::filesystem::path(SystemRoot::Resolve("/program"));
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        std::filesystem::create_symlink(KVR_LIBRARY, folder / "libKVREncoder.so", error);
        if (chdir(folder.c_str()) != 0)
        {
            note = "cannot change to " + folder.string();
            return false;
        }
        settings.directoryVideo.value = SystemRoot::Resolve("/videos");
        // The camera made the recorder before the working folder held the library.
        Dashcam::ResetInstance();
        kvr.enabled.value = true;
        kvr.videoHistoryTime.SetUnchecked(2);
        kvr.videoFutureTime.SetUnchecked(1);
        if (!Dashcam::Instance().IsLibraryAvailable())
        {
            note = "the encoder library is not available";
            return false;
        }
    }
    // The encoder is configured for the image of this case.
    Camera::Instance().Reinitialize();
    kvr.enabled.value = true;
    Dashcam& recorder = Dashcam::Instance();
    if (!initialised)
    {
        initialised = true;
        if (!recorder.Init())
        {
            note = "the recorder did not start";
            return false;
        }
    }
    else
    {
        recorder.Restart();
    }
    if (!recorder.IsRunning())
    {
        note = "the recorder does not run";
        return false;
    }
    return true;
}

void FinishRecorder(const CaseSetup&)
{
    Dashcam& recorder = Dashcam::Instance();
    recorder.StopIfActive();
    Settings::Instance().kvr.enabled.value = false;
}

// Automatic exposure measures every image it is given, instead of the processing steps.
constexpr double AutoExposureGoal = 0.9;

// A run against the pipeline alone: the ratio of the two ratios to the reference.
template <typename Results>
void PrintAgainstPipeline(const Results& results, size_t run, const char* title, double goal)
{
    std::printf("\n%s against the pipeline alone (ratio of the two ratios to the reference, goal >= %.2f)\n\n", title,
                goal);
    std::printf("%-10s %-7s %12s %12s %6s  %s\n", "size", "format", "pipeline/s",
                (std::string(Runs[run].name) + "/s").c_str(), "ratio", "result");
    for (const auto& result : results)
    {
        const auto& pipeline = result.runs[0];
        const auto& measuredRun = result.runs[run];
        const bool measured = !pipeline.ratios.empty() && !measuredRun.ratios.empty();
        const double ratio = measured ? Median(measuredRun.ratios) / Median(pipeline.ratios) : 0;
        std::printf("%-10s %-7s %12.1f %12.1f %6.2f  %s\n", SizeText(result.c).c_str(),
                    result.c.colour ? "colour" : "mono8", Median(pipeline.fps), Median(measuredRun.fps), ratio,
                    !measured       ? "failed"
                    : ratio >= goal ? "ok"
                                    : "below goal");
    }
}

// --- PinCheck in processing step 0 -----------------------------------------------------------
// The step is loaded once from a copy of the built library in the procedure folder of the
// private root; its run switches it on and off again, so that the plain pipeline run of
// the same round runs no step.

constexpr double PinCheckGoal = 0.95;
constexpr const char* PinCheckName = "PinCheck";

size_t RunIndex(const char* name)
{
    for (size_t i = 0; i < RunCount; ++i)
        if (std::strcmp(Runs[i].name, name) == 0)
            return i;
    return RunCount;
}

// Loads a step into processing step 0 unless it is the one loaded there, and switches the
// step on. The runs share the step; a load happens outside the measured window.
bool UseStep0(SettingsBase::Mode mode, const char* name, std::string& note)
{
    static std::string loaded;
    static SettingsBase::Mode loadedMode = SettingsBase::Cpp;
    SettingsProcessing& step = Settings::Instance().processing[0];
    Processing& processing = Processing::Instance();
    if (loaded != name || loadedMode != mode || !processing.IsStepInitialised(0))
    {
        loaded.clear();
        step.mode.SetUnchecked(mode);
        step.procedureName.value = name;
        if (!processing.SetProcedure(0, name, true) || !processing.InitStep(0))
        {
            note = std::string(name) + " does not load";
            return false;
        }
        loaded = name;
        loadedMode = mode;
    }
    step.active = true;
    return true;
}

bool CopyInto(const std::string& from, const std::string& folder, const std::string& file, std::string& note)
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    std::filesystem::copy_file(from, folder + "/" + file, std::filesystem::copy_options::overwrite_existing, error);
    if (error)
        note = "cannot copy " + from + ": " + error.message();
    return !error;
}

bool PreparePinCheck(const CaseSetup& setup, std::string& note)
{
    static bool copied = false;
    if (!copied && !CopyInto(QUORIX_PINCHECK_LIBRARY, Settings::Instance().processing[0].procedurePath.value,
                             "libPinCheck.so", note))
        return false;
    copied = true;
    return UseStep0(SettingsBase::Cpp, PinCheckName, note);
}

void FinishPinCheck(const CaseSetup& setup)
{
    Settings::Instance().processing[0].active = false;
}

// The same without the result lines the step's outputs draw into every image.
bool PreparePinCheckWithoutLines(const CaseSetup& setup, std::string& note)
{
    Settings::Instance().overlayResults.value = false;
    return PreparePinCheck(setup, note);
}

void FinishPinCheckWithoutLines(const CaseSetup& setup)
{
    FinishPinCheck(setup);
    Settings::Instance().overlayResults.value = true;
}

// The round's images per second of the run over those of the plain pipeline.
template <size_t Slots>
void RecordPinCheckRound(const Sample (&samples)[Slots], const char* run, std::vector<double>& ratios)
{
    const size_t with = RunIndex(run);
    const size_t without = RunIndex("pipeline");
    if (with < RunCount && without < RunCount && samples[1 + with].ok && samples[1 + without].ok)
        ratios.push_back(samples[1 + with].fps / samples[1 + without].fps);
}

// --- the threshold step in C++ and in Python ---------------------------------------------------
// The same work, once by a C++ plug-in and once by a Python module, each in step 0. The
// bridge alone is measured apart: a Python step that does nothing, called directly through
// the Python back end in a step of its own with the case's image.

constexpr const char* ThresholdName = "ThresholdStep";
constexpr const char* PythonThresholdName = "threshold_step";
constexpr const char* BridgeName = "bridge_step";
constexpr int BridgeStep = 2;
constexpr int BridgeCalls = 2000;
constexpr double BridgeGoalMicroseconds = 50;

bool CopyPythonModules(std::string& note)
{
    static bool copied = false;
    if (copied)
        return true;
    SettingsProcessing& step = Settings::Instance().processing[0];
    // The interpreter puts the procedure folder named by the step's file on its path.
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(step.GetFilePath()).parent_path(), error);
    if (!std::filesystem::exists(step.GetFilePath()))
        std::ofstream(step.GetFilePath()) << R"({"Processing": {}})";
    for (const char* module : {PythonThresholdName, BridgeName})
        if (!CopyInto(std::string(QUORIX_BENCHMARK_PYTHON) + "/" + module + ".py", step.procedurePath.value,
                      std::string(module) + ".py", note))
            return false;
    copied = true;
    return true;
}

bool PrepareCppThreshold(const CaseSetup& setup, std::string& note)
{
    static bool copied = false;
    if (!copied && !CopyInto(QUORIX_THRESHOLD_LIBRARY, Settings::Instance().processing[0].procedurePath.value,
                             "lib" + std::string(ThresholdName) + ".so", note))
        return false;
    copied = true;
    return UseStep0(SettingsBase::Cpp, ThresholdName, note);
}

bool PreparePythonThreshold(const CaseSetup& setup, std::string& note)
{
    return CopyPythonModules(note) && UseStep0(SettingsBase::Python, PythonThresholdName, note);
}

void FinishThreshold(const CaseSetup& setup)
{
    Settings::Instance().processing[0].active = false;
}

// Microseconds per call of the step that does nothing, with the camera stopped; negative
// when the step does not load.
double MeasureBridge(const cv::Mat& frame)
{
    std::string note;
    if (!CopyPythonModules(note))
        return -1;
    ProcessingPython& python = ProcessingPython::Instance();
    std::vector<ProcessParameter> inits, inputs, outputs;
    std::string comment;
    python.CleanUp(BridgeStep);
    if (!python.SetProcedure(BridgeStep, BridgeName, inits, inputs, outputs, comment) ||
        !python.Init(BridgeStep, inits))
        return -1;
    cv::Mat image = frame.clone();
    for (int i = 0; i < BridgeCalls / 10; ++i)
        python.Process(BridgeStep, image, inputs, outputs);
    const auto start = Clock::now();
    for (int i = 0; i < BridgeCalls; ++i)
        python.Process(BridgeStep, image, inputs, outputs);
    const double elapsed = Seconds(Clock::now() - start);
    python.CleanUp(BridgeStep);
    return 1e6 * elapsed / BridgeCalls;
}

void PrintPythonThreshold(const std::vector<CaseResult>& results)
{
    const size_t cpp = RunIndex("cppthres");
    const size_t py = RunIndex("pythres");
    std::printf("\n%-10s %-7s %12s %12s %6s %11s %6s %11s  %s\n", "size", "format", "C++/s", "Python/s", "ratio",
                "spread", "rounds", "bridge us", "result");
    bool allOk = true;
    for (const CaseResult& result : results)
    {
        const std::vector<double>& ratios = result.pythonRatios;
        const bool measured = !ratios.empty() && result.bridgeMicroseconds >= 0;
        const bool ok = measured && result.bridgeMicroseconds < BridgeGoalMicroseconds;
        allOk = allOk && ok;
        char spread[32] = "-";
        if (!ratios.empty())
            std::snprintf(spread, sizeof spread, "%.2f-%.2f", Quantile(ratios, 0.25), Quantile(ratios, 0.75));
        std::printf("%-10s %-7s %12.1f %12.1f %6.2f %11s %6zu %11.1f  %s\n", SizeText(result.c).c_str(),
                    result.c.colour ? "colour" : "mono8", Median(result.runs[cpp].fps), Median(result.runs[py].fps),
                    Median(ratios), spread, ratios.size(), result.bridgeMicroseconds,
                    !measured ? "failed"
                    : ok      ? "ok"
                              : "above goal");
    }
    std::printf("Threshold:   images/s of the pipeline with the threshold step in C++ and in Python in step 0\n"
                "             (medians); ratio: median over the rounds of Python over C++; bridge us: one call of a\n"
                "             Python step that does nothing, the image handed over without a copy (mean of %d\n"
                "             calls), goal < %.0f us: %s\n",
                BridgeCalls, BridgeGoalMicroseconds, allOk ? "met" : "NOT met");
}

void PrintPinCheck(const std::vector<CaseResult>& results)
{
    const size_t without = RunIndex("pipeline");
    std::printf("\n%-10s %-7s %-9s %12s %12s %6s %11s %6s  %s\n", "size", "format", "run", "without/s", "with/s",
                "ratio", "spread", "rounds", "result");
    bool allOk = true;
    for (const CaseResult& result : results)
    {
        for (const char* run : {"pincheck", "pinbare"})
        {
            const std::vector<double>& ratios =
                std::strcmp(run, "pincheck") == 0 ? result.pinCheckRatios : result.pinBareRatios;
            const bool measured = !ratios.empty();
            const double ratio = Median(ratios);
            const bool ok = measured && ratio >= PinCheckGoal;
            allOk = allOk && ok;
            char spread[32] = "-";
            if (measured)
                std::snprintf(spread, sizeof spread, "%.2f-%.2f", Quantile(ratios, 0.25), Quantile(ratios, 0.75));
            std::printf("%-10s %-7s %-9s %12.1f %12.1f %6.2f %11s %6zu  %s\n", SizeText(result.c).c_str(),
                        result.c.colour ? "colour" : "mono8", run, Median(result.runs[without].fps),
                        Median(result.runs[RunIndex(run)].fps), ratio, spread, ratios.size(),
                        !measured ? "failed"
                        : ok      ? "ok"
                                  : "below goal");
        }
    }
    std::printf("PinCheck:    images/s of the pipeline without a step and with PinCheck in step 0 (medians); ratio:\n"
                "             median over the rounds of with over without, goal >= %.2f: %s\n",
                PinCheckGoal, allOk ? "met" : "NOT met");
}

bool ParseSizes(const char* text, std::vector<cv::Size>& sizes)
{
    sizes.clear();
    std::string list = text;
    size_t pos = 0;
    while (pos <= list.size())
    {
        const size_t comma = std::min(list.find(',', pos), list.size());
        const std::string item = list.substr(pos, comma - pos);
        int w = 0, h = 0;
        char extra = 0;
        if (std::sscanf(item.c_str(), "%dx%d%c", &w, &h, &extra) != 2 || w < 16 || h < 16 || w > 16384 || h > 16384)
            return false;
        sizes.emplace_back(w, h);
        pos = comma + 1;
    }
    return !sizes.empty();
}

void Usage(const char* program)
{
    std::fprintf(stderr, "usage: %s [--seconds S] [--rounds N] [--queue 4..32] [--sizes WxH,WxH,...]\n", program);
}

} // namespace

int main(int argc, char** argv)
{
    ConnectSubsystems();
    double seconds = 0.1;
    int rounds = 201;
    int queue = 0; // 0: the camera's default
    std::vector<cv::Size> sizes = {{640, 480}, {1920, 1080}, {2592, 1944}};
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
        {
            seconds = std::atof(argv[++i]);
            if (!(seconds > 0 && seconds <= 600))
            {
                Usage(argv[0]);
                return 2;
            }
        }
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
        {
            rounds = std::atoi(argv[++i]);
            if (rounds < 1 || rounds > 1000)
            {
                Usage(argv[0]);
                return 2;
            }
        }
        else if (std::strcmp(argv[i], "--queue") == 0 && i + 1 < argc)
        {
            queue = std::atoi(argv[++i]);
            if (queue < 4 || queue > 32)
            {
                Usage(argv[0]);
                return 2;
            }
        }
        else if (std::strcmp(argv[i], "--sizes") == 0 && i + 1 < argc)
        {
            if (!ParseSizes(argv[++i], sizes))
            {
                Usage(argv[0]);
                return 2;
            }
        }
        else
        {
            Usage(argv[0]);
            return 2;
        }
    }

    // A private system root with the image folders; the camera replays them from there.
    char rootTemplate[] = "/tmp/quorix-benchmark-XXXXXX";
    if (!mkdtemp(rootTemplate))
    {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path root = rootTemplate;
    SystemRoot::Set(root.string());
    const std::filesystem::path imageFolder = root / "images";
    Settings::Instance().directoryImage.value = imageFolder.string();
    if (queue > 0)
    {
        // As if the buffers file named a queue length (read when the Camera is created).
        Settings::Instance().queueFromFile.value = true;
        Settings::Instance().queueLength.SetUnchecked(queue);
    }
    Lentix::Simulation::SetFrameRate(0); // free run as fast as buffers come back
    const int bufferCount = Camera::Instance().GetQueueLength();

    std::vector<Case> cases;
    for (const cv::Size& size : sizes)
        for (bool colour : {false, true})
            cases.push_back({size.width, size.height, colour});

    std::vector<CaseResult> results;
    for (const Case& c : cases)
    {
        CaseResult result;
        result.c = c;
        CaseSetup setup;
        setup.c = c;
        setup.folderName = FolderName(c);
        setup.folderPath = (imageFolder / setup.folderName).string();
        setup.bufferCount = bufferCount;
        const std::vector<cv::Mat> files = MakeFrames(c);
        if (!WriteFrames(setup.folderPath, files))
        {
            std::fprintf(stderr, "cannot write the images of %s\n", setup.folderName.c_str());
            return 1;
        }
        // The reference's rings live as long as the case, as the camera's do.
        ImageBuffers referenceRings(Camera::DefaultRingSize, Camera::DefaultRingSize);

        // Slot 0 is the reference, slot 1 + i the run Runs[i]; round r starts at slot r.
        constexpr size_t Slots = 1 + RunCount;
        for (int round = 0; round < rounds; ++round)
        {
            Sample samples[Slots];
            for (size_t k = 0; k < Slots; ++k)
            {
                const size_t slot = (static_cast<size_t>(round) + k) % Slots;
                samples[slot] = slot == 0 ? MeasureReference(setup, referenceRings, seconds)
                                          : MeasureRun(Runs[slot - 1], setup, seconds);
                if (!samples[slot].ok)
                    std::fprintf(stderr, "%s %s, round %d: %s\n", setup.folderName.c_str(),
                                 slot == 0 ? "reference" : Runs[slot - 1].name, round + 1, samples[slot].note.c_str());
            }
            for (size_t i = 0; i < RunCount; ++i)
            {
                RunResult& r = result.runs[i];
                const Sample& reference = samples[0];
                const Sample& sample = samples[1 + i];
                if (!reference.ok || !sample.ok)
                {
                    ++r.failed;
                    r.note = !sample.ok ? sample.note : reference.note;
                    continue;
                }
                r.ratios.push_back(sample.fps / reference.fps);
                r.fps.push_back(sample.fps);
                r.referenceFps.push_back(reference.fps);
                r.missed += sample.missed;
                for (const auto& [name, share] : sample.busy)
                    r.busy[name] += share;
            }
            RecordPinCheckRound(samples, "pincheck", result.pinCheckRatios);
            RecordPinCheckRound(samples, "pinbare", result.pinBareRatios);
            const size_t cpp = RunIndex("cppthres");
            const size_t py = RunIndex("pythres");
            if (samples[1 + cpp].ok && samples[1 + py].ok)
                result.pythonRatios.push_back(samples[1 + py].fps / samples[1 + cpp].fps);
        }
        result.bridgeMicroseconds = MeasureBridge(files.front());
        result.libraryFps = MeasureLibrary(setup, std::max(seconds, 0.5));
        result.jpegMs = MeasureJpeg(files.front());
        results.push_back(result);
        std::fprintf(stderr, "measured %s\n", setup.folderName.c_str());
    }

#ifndef NDEBUG
    std::printf("\nNote: this build is not optimised (no NDEBUG); build with CMAKE_BUILD_TYPE=Release for figures.\n");
#endif
    std::printf("\nCamera throughput, virtual camera in free run: median of %d paired rounds of %.2f s, queue %d\n\n",
                rounds, seconds, bufferCount);
    std::printf("%-10s %-7s %-9s %11s %12s %6s %11s %6s %6s  %-16s %s\n", "size", "format", "run", "images/s",
                "reference/s", "ratio", "spread", "rounds", "missed", "busy lib/grb/prc", "result");
    bool allOk = true;
    for (const CaseResult& result : results)
    {
        for (size_t i = 0; i < RunCount; ++i)
        {
            const RunResult& r = result.runs[i];
            const int counted = static_cast<int>(r.ratios.size());
            const bool measured = counted > 0;
            const double ratio = Median(r.ratios);
            const bool ok = measured && ratio >= Goal;
            allOk = allOk && ok;
            char spread[32] = "-";
            char busy[32] = "-";
            if (measured)
            {
                std::snprintf(spread, sizeof spread, "%.2f-%.2f", Quantile(r.ratios, 0.25), Quantile(r.ratios, 0.75));
                auto share = [&](const char* name)
                {
                    const auto it = r.busy.find(name);
                    return it == r.busy.end() ? 0.0 : 100 * it->second / counted;
                };
                std::snprintf(busy, sizeof busy, "%3.0f%% %3.0f%% %3.0f%%", share("LentixCamera"), share("Grabber"),
                              share("Process"));
            }
            char roundsText[16];
            std::snprintf(roundsText, sizeof roundsText, "%d/%d", counted, rounds);
            const std::string verdict = !measured ? "failed: " + r.note : ok ? "ok" : "below goal";
            std::printf("%-10s %-7s %-9s %11.1f %12.1f %6.2f %11s %6s %6d  %-16s %s\n", SizeText(result.c).c_str(),
                        result.c.colour ? "colour" : "mono8", Runs[i].name, Median(r.fps), Median(r.referenceFps),
                        ratio, spread, roundsText, r.missed, busy, verdict.c_str());
        }
    }
    std::printf("\n%-10s %-7s %9s %12s\n", "size", "format", "JPEG ms", "library/s");
    for (const CaseResult& result : results)
        std::printf("%-10s %-7s %9.2f %12.1f\n", SizeText(result.c).c_str(), result.c.colour ? "colour" : "mono8",
                    result.jpegMs, result.libraryFps);

    std::printf("\nruns:");
    for (const Run& run : Runs)
        std::printf("        %s: %s\n", run.name, run.description);
    std::printf("reference/s: one thread takes each image from the library, converts it as its format needs and\n"
                "             copies it into a ring, beside the library's own delivery\n"
                "ratio:       median over the rounds of the run's images/s over the reference's of the same round,\n"
                "             goal >= %.2f at every size: %s\n"
                "spread:      the middle half of the rounds' ratios (lower to upper quartile)\n"
                "rounds:      rounds in which both sides measured; a failed one is named above the table\n"
                "missed:      images the library delivered that the run did not process, all rounds\n"
                "busy:        CPU share of the library's delivery thread, the grabber and the process thread\n"
                "             during the run (100%% = one core all the time), mean over the rounds\n"
                "JPEG ms:     one encode of the live image\n"
                "library/s:   the camera library alone, every buffer given straight back (the ceiling), one window\n",
                Goal, allOk ? "met" : "NOT met");

    PrintAgainstPipeline(results, RunIndex("recorder"), "The recorder", RecorderGoal);
    PrintAgainstPipeline(results, RunIndex("autoexp"), "Automatic exposure", AutoExposureGoal);
    PrintPinCheck(results);
    PrintPythonThreshold(results);

    std::error_code error;
    std::filesystem::remove_all(root, error);
    return 0;
}
