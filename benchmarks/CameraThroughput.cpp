// Throughput of the grab-and-process pipeline with the virtual camera in free run, as
// fast as the library can deliver, against the work every frame needs anyway: the colour
// conversion of its format and the copy into the image ring. Both are measured in the
// same run, size by size, so the ratio holds on a shared, noisy machine where absolute
// rates do not. Also prints how long one JPEG encode of the live image takes.
//
//   camera_benchmark [--seconds S] [--rounds N] [--sizes 640x480,1920x1080,...]
//
// Each measurement runs S seconds (default 1); N rounds (default 3) alternate them and
// the best of each is printed. --queue sets the processing queue length (the number of
// camera buffers) as the buffers file would; the default is the camera's own (6).
//
// The camera runs inside a private system root under the temporary folder, with its own
// image folder per size and format; nothing outside it is touched.

#include "acquisition/Camera.h"
#include "acquisition/ImageBuffers.h"
#include "core/Log.h"
#include "core/SystemRoot.h"
#include "program/Subsystems.h"
#include "settings/Settings.h"

#include "LentixSimulation.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace
{

using Clock = std::chrono::steady_clock;
constexpr double Goal = 0.8;
constexpr int FramesPerFolder = 4;

struct Case
{
    int width = 0;
    int height = 0;
    bool colour = false;
};

struct Result
{
    Case c;
    double pipelineFps = 0;
    double workFps = 0;
    double jpegMs = 0;
    double libraryFps = 0;
    double busyLibrary = 0; // share of the window each pipeline thread was on a CPU
    double busyGrabber = 0;
    double busyProcess = 0;
    int missed = 0;
    bool ok = false;
    std::string note;
};

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

std::string FolderName(const Case& c)
{
    return std::to_string(c.width) + "x" + std::to_string(c.height) + (c.colour ? "_colour" : "_mono");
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

// The frame as the camera library hands it over: 24-bit RGB for colour files, 8 bits
// for grey ones.
cv::Mat LibraryFrame(const cv::Mat& file)
{
    if (file.channels() == 1)
        return file.clone();
    cv::Mat rgb;
    cv::cvtColor(file, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

// The work each frame needs however the pipeline is built: the colour conversion of the
// format (RGB to BGR for colour, none for mono 8) and the copy into the good ring,
// at the rings' default size. Frames per second over `seconds`.
double MeasureUnavoidableWork(const std::vector<cv::Mat>& libraryFrames, bool colour, double seconds)
{
    ImageBuffers buffers(Camera::DefaultRingSize, Camera::DefaultRingSize);
    RoleLock rings(buffers.ringLock); // one thread: no owner's lock to take
    cv::Mat working;
    uint32_t number = 0;
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto now = start;
    do
    {
        const cv::Mat& frame = libraryFrames[number % libraryFrames.size()];
        if (colour)
            cv::cvtColor(frame, working, cv::COLOR_RGB2BGR);
        else
            working = frame; // the pipeline wraps a mono buffer without copying
        ++number;
        buffers.Store(working, static_cast<int64_t>(number), number, true);
        now = Clock::now();
    } while (now < until);
    return number / Seconds(now - start);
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

// Frames per second finished by the process thread, end to end from the library's
// delivery to the ring. Empty note when the camera ran as asked.
double MeasurePipeline(const Case& c, const std::string& folderName, double seconds, int& missed, std::string& note,
                       std::map<std::string, double>& busy)
{
    Settings& settings = Settings::Instance();
    SettingsCamera& camera = settings.camera;
    camera.isVirtual.value = true;
    camera.virtualSensorPath.value = folderName;
    camera.triggerMode.SetUnchecked(LX_TRIGGER_FREE_RUN);
    camera.aoiLeft.SetUnchecked(0);
    camera.aoiTop.SetUnchecked(0);
    camera.aoiRight.SetUnchecked(c.width - 1);
    camera.aoiBottom.SetUnchecked(c.height - 1);

    Camera& cam = Camera::Instance();
    cam.Stop();
    cam.Reinitialize();
    if (!cam.IsInstalled())
    {
        note = "camera not installed";
        return 0;
    }
    cam.Start();
    cam.WaitUntilReady();
    if (!cam.IsGrabbing() || cam.GetImageWidth() != c.width || cam.GetImageHeight() != c.height ||
        cam.IsColorOutput() != c.colour)
    {
        note = "camera runs " + std::to_string(cam.GetImageWidth()) + "x" + std::to_string(cam.GetImageHeight()) +
               (cam.IsColorOutput() ? " colour" : " mono") + (cam.IsGrabbing() ? "" : ", not grabbing");
        cam.Stop();
        return 0;
    }

    // Warm up until images flow (the library decodes the folder on the first image).
    const auto warmUntil = Clock::now() + std::chrono::seconds(10);
    while (cam.GetLastProcessedImage() < 10 && Clock::now() < warmUntil)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const int missedBefore = cam.GetMissedTotal();
    const std::map<std::string, double> cpuBefore = ThreadCpuSeconds();
    const uint32_t first = cam.GetLastProcessedImage();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const uint32_t last = cam.GetLastProcessedImage();
    const auto end = Clock::now();
    const std::map<std::string, double> cpuAfter = ThreadCpuSeconds();
    for (const auto& [name, used] : cpuAfter)
    {
        const auto before = cpuBefore.find(name);
        busy[name] = (used - (before == cpuBefore.end() ? 0.0 : before->second)) / Seconds(end - start);
    }
    missed = cam.GetMissedTotal() - missedBefore;
    cam.Stop();
    if (last <= first)
    {
        note = "no images processed";
        return 0;
    }
    // Image numbers count every delivered image; the missed ones were not processed.
    return (static_cast<double>(last - first) - missed) / Seconds(end - start);
}

// Images per second the camera library alone delivers to a consumer that gives every
// buffer straight back: the ceiling of any pipeline on top of it (here the virtual
// camera, which renders each image into its buffer on a thread of its own). Run while
// the Camera is stopped, with as many buffers as the Camera queues.
double MeasureLibrary(const Case& c, const std::string& folder, int bufferCount, double seconds)
{
    if (LX_install_camera(LX_CAMERA_VIRTUAL) != LX_OK)
        return 0;
    const std::string option = "FilePath:" + folder;
    std::vector<GrabBuffer> buffers(static_cast<size_t>(bufferCount), GrabBuffer{nullptr, 0});
    bool ok = LX_set_special_option(option.c_str(), 0) == LX_OK &&
              LX_set_aoi(0, 0, c.width - 1, c.height - 1, c.colour ? LX_FORMAT_RGB24 : LX_FORMAT_MONO8) == LX_OK;
    for (GrabBuffer& buffer : buffers)
        ok = ok && LX_alloc_image(&buffer) == LX_OK;
    for (GrabBuffer& buffer : buffers)
        ok = ok && LX_append_image(buffer) == LX_OK;
    ok = ok && LX_set_trigger_mode(LX_TRIGGER_FREE_RUN) == LX_OK;
    double rate = 0;
    if (ok)
    {
        auto take = [](int count)
        {
            for (int i = 0; i < count; ++i)
            {
                GrabBuffer buffer{nullptr, 0};
                if (LX_get_image(&buffer, 2000) != LX_OK)
                    return false;
                LX_append_image(buffer);
            }
            return true;
        };
        if (take(20)) // the first images decode the folder
        {
            long count = 0;
            const auto start = Clock::now();
            const auto until =
                start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
            auto now = start;
            while (now < until && take(1))
            {
                ++count;
                now = Clock::now();
            }
            rate = count / Seconds(now - start);
        }
    }
    LX_stop_image();
    for (GrabBuffer& buffer : buffers)
        if (buffer.pixels)
            LX_free_image(buffer);
    LX_uninstall_camera();
    return rate;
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
    double seconds = 1.0;
    int rounds = 3;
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
            if (rounds < 1 || rounds > 100)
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

    std::vector<Case> cases;
    for (const cv::Size& size : sizes)
        for (bool colour : {false, true})
            cases.push_back({size.width, size.height, colour});

    std::vector<Result> results;
    for (const Case& c : cases)
    {
        Result r;
        r.c = c;
        const std::vector<cv::Mat> files = MakeFrames(c);
        const std::string folderName = FolderName(c);
        if (!WriteFrames(imageFolder / folderName, files))
        {
            std::fprintf(stderr, "cannot write the images of %s\n", folderName.c_str());
            return 1;
        }
        std::vector<cv::Mat> libraryFrames;
        for (const cv::Mat& file : files)
            libraryFrames.push_back(LibraryFrame(file));

        // Rounds alternate the measurements; the best of each counts, since interference
        // from other work on the machine only ever slows a measurement down.
        for (int round = 0; round < rounds; ++round)
        {
            int missed = 0;
            std::string note;
            std::map<std::string, double> busy;
            const double pipeline = MeasurePipeline(c, folderName, seconds, missed, note, busy);
            if (!note.empty())
                r.note = note;
            if (pipeline > r.pipelineFps)
            {
                r.pipelineFps = pipeline;
                r.missed = missed;
                r.busyLibrary = busy["LentixCamera"];
                r.busyGrabber = busy["Grabber"];
                r.busyProcess = busy["Process"];
            }
            r.workFps = std::max(r.workFps, MeasureUnavoidableWork(libraryFrames, c.colour, seconds));
            r.libraryFps = std::max(r.libraryFps, MeasureLibrary(c, (imageFolder / folderName).string(),
                                                                 Camera::Instance().GetQueueLength(), seconds));
        }
        r.jpegMs = MeasureJpeg(files.front());
        r.ok = r.note.empty() && r.workFps > 0 && r.pipelineFps / r.workFps >= Goal;
        results.push_back(r);
        std::fprintf(stderr, "measured %s\n", folderName.c_str());
    }

#ifndef NDEBUG
    std::printf("\nNote: this build is not optimised (no NDEBUG); build with CMAKE_BUILD_TYPE=Release for figures.\n");
#endif
    std::printf("\nCamera throughput, virtual camera in free run (best of %d rounds of %.1f s, queue %d)\n\n", rounds,
                seconds, Camera::Instance().GetQueueLength());
    std::printf("%-11s %-7s %12s %12s %7s %6s %9s %12s  %-16s %s\n", "size", "format", "pipeline/s", "work/s", "ratio",
                "missed", "JPEG ms", "library/s", "busy lib/grb/prc", "result");
    bool allOk = true;
    for (const Result& r : results)
    {
        const std::string size = std::to_string(r.c.width) + "x" + std::to_string(r.c.height);
        const double ratio = r.workFps > 0 ? r.pipelineFps / r.workFps : 0;
        char busy[32];
        std::snprintf(busy, sizeof busy, "%3.0f%% %3.0f%% %3.0f%%", 100 * r.busyLibrary, 100 * r.busyGrabber,
                      100 * r.busyProcess);
        std::printf("%-11s %-7s %12.1f %12.1f %7.2f %6d %9.2f %12.1f  %-16s %s\n", size.c_str(),
                    r.c.colour ? "colour" : "mono8", r.pipelineFps, r.workFps, ratio, r.missed, r.jpegMs, r.libraryFps,
                    busy, !r.note.empty() ? r.note.c_str() : (r.ok ? "ok" : "below goal"));
        allOk = allOk && r.ok;
    }
    std::printf("\npipeline/s: images finished by the process thread, end to end\n"
                "work/s:     the colour conversion of the format plus the copy into the ring, alone\n"
                "ratio:      pipeline/s over work/s, goal >= %.1f at every size: %s\n"
                "JPEG ms:    one encode of the live image\n"
                "library/s:  the camera library alone, every buffer given straight back (the ceiling)\n"
                "busy:       CPU share of the library's delivery thread, the grabber and the process thread\n"
                "            during the pipeline measurement (100%% = one core all the time)\n",
                Goal, allOk ? "met" : "NOT met");

    std::error_code error;
    std::filesystem::remove_all(root, error);
    return 0;
}
