// Event videos from end to end on the virtual camera: a pulse on the event input writes a
// video of the history and the future seconds that OpenCV's reader plays, with its
// description and the counter; the loader decodes it; the watchdog mode; and the cleanup of
// a full video folder.

#include "DashcamFixture.h"

#include "PKRSimulation.h"
#include "settings/JsonValue.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
namespace Sim = KVR::Simulation;

namespace
{

class DashcamVideoFixture : public DashcamFixture
{
  protected:
    ~DashcamVideoFixture() override
    {
        if (Camera::Exists())
            Camera::Instance().Stop();
        Dashcam::Instance().StopIfActive();
    }

    // The recorder on a virtual camera replaying 640 × 480 colour pictures.
    void StartRecording()
    {
        InstallLibrary();
        MakeImages("board", 4, 640, 480, true);
        UseVirtualCamera("board");
        settings.systemName.value = "Line1";
        kvr.enabled.value = true;
        Camera& controller = Camera::Instance();
        Dashcam& recorder = Dashcam::Instance();
        ASSERT_TRUE(recorder.Init()) << AllLogText();
        controller.Start();
        ASSERT_TRUE(controller.IsGrabbing());
    }

    std::vector<std::string> Videos(const std::string& extension = ".mp4") const
    {
        std::vector<std::string> names;
        if (fs::is_directory(videoFolder))
            for (const auto& entry : fs::directory_iterator(videoFolder))
                if (entry.path().extension() == extension)
                    names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Records, from a thread of its own, how many frames the encoder has been given when,
    // until the object goes.
    class PushedFrames
    {
      public:
        PushedFrames()
            : sampler(
                  [this]
                  {
                      while (!stop)
                      {
                          samples.emplace_back(std::chrono::steady_clock::now(), Sim::GetFramesPushed());
                          std::this_thread::sleep_for(std::chrono::milliseconds(2));
                      }
                  })
        {
        }
        ~PushedFrames() { Stop(); }
        PushedFrames(const PushedFrames&) = delete;
        PushedFrames& operator=(const PushedFrames&) = delete;

        void Stop()
        {
            stop = true;
            if (sampler.joinable())
                sampler.join();
        }

        // The frames given from `from` to `to` (once stopped).
        int64_t Between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) const
        {
            return static_cast<int64_t>(At(to)) - static_cast<int64_t>(At(from));
        }

      private:
        uint64_t At(std::chrono::steady_clock::time_point time) const
        {
            uint64_t count = 0;
            for (const auto& [when, pushed] : samples)
                if (when <= time)
                    count = pushed;
            return count;
        }

        std::atomic<bool> stop{false};
        std::vector<std::pair<std::chrono::steady_clock::time_point, uint64_t>> samples;
        std::thread sampler;
    };

    static int CountFrames(const std::string& path)
    {
        cv::VideoCapture reader(path, cv::CAP_FFMPEG);
        if (!reader.isOpened())
            return -1;
        int frames = 0;
        cv::Mat frame;
        while (reader.read(frame))
            ++frames;
        return frames;
    }
};

TEST_F(DashcamVideoFixture, APulseOnTheEventInputWritesAPlayableVideoOfTheHistoryAndTheFuture)
{
    kvr.eventExternal.value = true;
    kvr.eventPin.SetUnchecked(0);
    kvr.videoHistoryTime.SetUnchecked(1);
    kvr.videoFutureTime.SetUnchecked(1);
    kvr.videoCount.SetUnchecked(7);
    // A rate that a sanitizer build keeps up with on a busy machine: the video then holds
    // every image of its two seconds.
    Lentix::Simulation::SetFrameRate(10);
    StartRecording();
    Dashcam& recorder = Dashcam::Instance();
    ASSERT_TRUE(recorder.IsRunning());
    PushedFrames pushed;
    // A second of history first.
    ASSERT_TRUE(WaitFor([] { return Sim::GetFramesPushed() >= 12; }));

    // One edge (a pulse has two, and each is an event).
    const auto pulse = std::chrono::steady_clock::now();
    ASSERT_TRUE(PKR::Simulation::SetInput(0, true));
    ASSERT_TRUE(WaitFor([&] { return kvr.videoCount.Value() == 8 && Videos(".json").size() == 1; }, 30s))
        << AllLogText();
    while (std::chrono::steady_clock::now() < pulse + 1s)
        std::this_thread::sleep_for(10ms);
    pushed.Stop();

    const std::vector<std::string> videos = Videos();
    ASSERT_EQ(videos.size(), 1u);
    const std::string& name = videos.front();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(00007_Line1_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.mp4)"))) << name;
    const std::string path = videoFolder + "/" + name;

    // The video holds what the encoder was given in the second before and the second after
    // the pulse (the virtual camera gives up to 10 images a second, fewer on a busy
    // machine), give or take the frames near the ends of that time.
    const int64_t history = pushed.Between(pulse - 1s, pulse);
    const int64_t future = pushed.Between(pulse, pulse + 1s);
    const int64_t slack = 2 + (history + future) / 10;
    const int frames = CountFrames(path);
    EXPECT_GE(frames, history + future - slack) << "OpenCV's reader plays the video";
    EXPECT_LE(frames, history + future + slack);

    JsonValue description;
    ASSERT_TRUE(description.ReadFile(videoFolder + "/" + fs::path(name).stem().string() + ".json"));
    EXPECT_EQ(description["Frames"].asInt(), frames);
    EXPECT_EQ(description["Codec"].asString(), "H.264");
    EXPECT_EQ(description["Width"].asInt(), settings.camera.aoiRight.Value() - settings.camera.aoiLeft.Value() + 1);
    EXPECT_EQ(description["Time"]["History"].asInt(), 1);
    EXPECT_EQ(description["Time"]["Future"].asInt(), 1);
    EXPECT_EQ(description["Time"]["Start"].asString(), name.substr(12, 19));
    EXPECT_EQ(description["Bitrate"].asInt64(), static_cast<int64_t>(kvr.bitrate.Value()) * 1000);

    JsonValue index;
    ASSERT_TRUE(index.ReadFile(settings.settingsFolder + "/kvr_index.json"));
    EXPECT_EQ(index["KVR"]["Index"].asInt(), 8);

    bool started = false;
    bool written = false;
    std::string current;
    int progress = 0;
    recorder.GetVideoState(started, written, current, progress);
    EXPECT_TRUE(started);
    EXPECT_TRUE(written);
    EXPECT_EQ(current, name);
    recorder.GetVideoState(started, written, current, progress);
    EXPECT_FALSE(started) << "each flag is reported once";
    EXPECT_FALSE(written);
    EXPECT_EQ(CountLogExact("Video '" + name + "' started", LogType::Message), 1);
    EXPECT_EQ(CountLogExact("'" + name + "' saved", LogType::Message), 1);

    // The loader decodes it frame by frame into JPEG images of the video's size.
    int loaded = 0;
    int duration = 0;
    bool running = false;
    std::string message;
    ASSERT_TRUE(recorder.ConvertVideo(name, loaded, duration, running, message));
    EXPECT_EQ(loaded, frames);
    EXPECT_GT(duration, 0);
    EXPECT_TRUE(message.empty());
    int converted = 0;
    ASSERT_TRUE(WaitFor([&] { return !recorder.IsConversionRunning(converted); }));
    EXPECT_EQ(converted, frames);
    const std::vector<uint8_t> jpeg = recorder.GetVideoFrameJpeg(frames - 1);
    ASSERT_GE(jpeg.size(), 2u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    const cv::Mat decoded = cv::imdecode(jpeg, cv::IMREAD_COLOR);
    EXPECT_EQ(decoded.cols, 640);
    EXPECT_EQ(decoded.rows, 480);
    EXPECT_TRUE(recorder.GetVideoFrameJpeg(frames).empty());

    const JsonValue facts = recorder.GetVideoInfo(path);
    EXPECT_TRUE(facts["exists"].asBool());
    EXPECT_EQ(facts["width"].asInt(), 640);
    EXPECT_EQ(facts["frames"].asInt(), frames);
    EXPECT_FALSE(recorder.GetVideoInfo(videoFolder + "/missing.mp4")["exists"].asBool());
    EXPECT_EQ(recorder.GetVideoInfo(videoFolder + "/missing.mp4").size(), 1u);
}

TEST_F(DashcamVideoFixture, ARequestedVideoAdvancesTheCounterAndAnEmptyOneGetsNoDescription)
{
    kvr.videoHistoryTime.SetUnchecked(1);
    kvr.videoFutureTime.SetUnchecked(0);
    StartRecording();
    Dashcam& recorder = Dashcam::Instance();
    ASSERT_TRUE(WaitFor([] { return Sim::GetFramesPushed() >= 5; }));

    EXPECT_EQ(recorder.TriggerEvent(), 0);
    ASSERT_TRUE(WaitFor([&] { return kvr.videoCount.Value() == 1; }, 10s)) << AllLogText();
    ASSERT_EQ(Videos().size(), 1u);
    // The description follows the counter.
    EXPECT_TRUE(WaitFor([&] { return Videos(".json").size() == 1; })) << AllLogText();

    Sim::SetWriteFails(true);
    EXPECT_EQ(recorder.TriggerEvent(), 1);
    ASSERT_TRUE(WaitFor([&] { return kvr.videoCount.Value() == 2; }, 10s));
    // The save is over once the cleanup after it ran.
    Dashcam::Instance().Stop();
    EXPECT_EQ(Videos(".json").size(), 1u) << "no description of a video without frames";
}

TEST_F(DashcamVideoFixture, TwoSavesAtOnceGetTwoNumbersAndTwoVideos)
{
    kvr.videoHistoryTime.SetUnchecked(1);
    kvr.videoFutureTime.SetUnchecked(0);
    StartRecording();
    Dashcam& recorder = Dashcam::Instance();
    ASSERT_TRUE(WaitFor([] { return Sim::GetFramesPushed() >= 5; }));
    // The input watcher saves on its own thread while the save thread saves.
    std::thread other([&] { recorder.SaveVideo(); });
    recorder.TriggerEvent();
    other.join();
    ASSERT_TRUE(WaitFor([&] { return kvr.videoCount.Value() == 2; }, 10s)) << AllLogText();
    const std::vector<std::string> videos = Videos();
    ASSERT_EQ(videos.size(), 2u);
    EXPECT_EQ(videos[0].substr(0, 6), "00000_");
    EXPECT_EQ(videos[1].substr(0, 6), "00001_");
}

TEST_F(DashcamVideoFixture, TheCounterAtTheEndOfItsRangeStartsAgainAtZero)
{
    kvr.videoHistoryTime.SetUnchecked(1);
    kvr.videoFutureTime.SetUnchecked(0);
    std::ofstream(settings.settingsFolder + "/kvr_index.json") << R"({"KVR": {"Index": 2147483647}})";
    StartRecording();
    ASSERT_EQ(kvr.videoCount.Value(), 2147483647);
    Dashcam& recorder = Dashcam::Instance();
    ASSERT_TRUE(WaitFor([] { return Sim::GetFramesPushed() >= 5; }));
    recorder.TriggerEvent();
    ASSERT_TRUE(WaitFor([&] { return kvr.videoCount.Value() == 0; }, 10s)) << AllLogText();
    // The file follows the counter.
    EXPECT_TRUE(WaitFor(
        [&]
        {
            JsonValue index;
            return index.ReadFile(settings.settingsFolder + "/kvr_index.json") && index["KVR"]["Index"].asInt() == 0;
        }));
    ASSERT_TRUE(WaitFor([&] { return Videos().size() == 1; }));
    EXPECT_EQ(Videos()[0].substr(0, 11), "2147483647_");
}

TEST_F(DashcamVideoFixture, EveryImageCarriesTheOverlayAlsoThoseTheVideoDoesNotTake)
{
    kvr.overlay.value = true;
    kvr.fps.SetUnchecked(5);
    // The video's rate follows the camera's frame rate setting; the sensor delivers far more,
    // so that even a slow build processes more images than the video takes.
    settings.camera.frameRate.SetUnchecked(5);
    Lentix::Simulation::SetFrameRate(200);
    StartRecording();
    Camera& controller = Camera::Instance();
    ASSERT_TRUE(WaitFor([] { return Sim::GetFramesPushed() >= 2; }));
    int plain = 0;
    int looked = 0;
    for (int round = 0; round < 5; ++round)
    {
        const uint32_t after = controller.GetLastProcessedImage() + Camera::DefaultRingSize;
        ASSERT_TRUE(WaitFor([&] { return controller.GetLastProcessedImage() >= after; }));
        for (int i = 0; i < controller.GetGoodImageCount(); ++i)
        {
            cv::Mat image;
            if (!controller.GetGoodImage(i, image) || image.type() != CV_8UC3)
                continue;
            ++looked;
            // The pictures are uniform: the overlay's text is what differs in the band of
            // the time and the system name.
            const cv::Mat band = image(cv::Rect(0, image.rows - 60, 300, 60));
            cv::Mat differs;
            cv::inRange(band, cv::Scalar(50, 100, 200), cv::Scalar(50, 100, 200), differs);
            plain += cv::countNonZero(differs) == band.rows * band.cols;
        }
    }
    EXPECT_GT(looked, 0);
    EXPECT_EQ(plain, 0) << "images without the overlay";
    EXPECT_LT(Sim::GetFramesPushed(), static_cast<uint64_t>(controller.GetLastProcessedImage()))
        << "the video takes only its rate";
}

TEST_F(DashcamVideoFixture, TheWatchdogSavesOncePerSilenceAndAgainOnlyAfterAPulse)
{
    kvr.eventExternal.value = true;
    kvr.eventMode.value = true;
    kvr.eventTimeout.Set(150);
    kvr.videoHistoryTime.SetUnchecked(1);
    kvr.videoFutureTime.SetUnchecked(0);
    StartRecording();
    ASSERT_TRUE(WaitFor([&] { return kvr.videoCount.Value() == 1; }, 10s)) << AllLogText();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(kvr.videoCount.Value(), 1) << "one video per silence";
    ASSERT_TRUE(PKR::Simulation::PulseInput(0, 5));
    ASSERT_TRUE(WaitFor([&] { return kvr.videoCount.Value() == 2; }, 10s)) << AllLogText();
}

TEST_F(DashcamVideoFixture, WithoutAGrabbingCameraNothingIsSaved)
{
    InstallLibrary();
    MakeImages("board", 2, 640, 480, true);
    UseVirtualCamera("board");
    kvr.enabled.value = true;
    Camera::Instance();
    Dashcam& recorder = Dashcam::Instance();
    ASSERT_TRUE(recorder.Init());
    recorder.SaveVideo();
    EXPECT_EQ(kvr.videoCount.Value(), 0);
    EXPECT_TRUE(Videos().empty());
}

// --- the cleanup of a full video folder -----------------------------------------------------------

// Runs `body` in a child process with a private mount namespace and a small tmpfs mounted on
// `folder`; the child's exit code is the result (0 for success). Skips without the rights.
int RunOnSmallTmpfs(const std::string& folder, const std::function<int()>& body)
{
    fs::create_directories(folder);
    const pid_t child = fork();
    if (child == 0)
    {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(77);
        if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=600m") != 0)
            _exit(77);
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

void WriteBytes(const std::string& path, size_t mebibytes)
{
    std::ofstream out(path, std::ios::binary);
    const std::string block(1 << 20, 'v');
    for (size_t i = 0; i < mebibytes; ++i)
        out << block;
}

// Fills the disk until it is short of 512 MiB free by less than two videos of 8 MiB.
void FillShortOfTwoVideos(const std::string& disk, const std::string& folder)
{
    const uint64_t free = Dashcam::GetFreeSpace(folder);
    const uint64_t fill = free - Dashcam::MinimumFreeSpace + (12u << 20);
    WriteBytes(disk + "/filler", fill >> 20);
}

TEST_F(DashcamFixture, AFullVideoFolderLosesItsOldestVideosUntilThereIsRoomAndNothingOutsideIt)
{
    const std::string disk = sandbox.Path() + "disk";
    const int result =
        RunOnSmallTmpfs(disk,
                        [&]
                        {
                            const std::string folder = disk + "/videos";
                            fs::create_directories(folder);
                            WriteBytes(disk + "/00000_outside.mp4", 1);
                            WriteBytes(folder + "/00001_a.mp4", 8);
                            WriteBytes(folder + "/00002_b.mp4", 8);
                            WriteBytes(folder + "/00003_c.mp4", 8);
                            std::ofstream(folder + "/00001_a.json") << "{}";
                            FillShortOfTwoVideos(disk, folder);
                            if (Dashcam::GetFreeSpace(folder) > Dashcam::MinimumFreeSpace)
                                return 10;
                            Dashcam::Instance().RemoveOldVideos(folder);
                            if (fs::exists(folder + "/00001_a.mp4") || fs::exists(folder + "/00002_b.mp4"))
                                return 11; // the two oldest go
                            if (!fs::exists(folder + "/00003_c.mp4"))
                                return 12; // and no more than needed
                            if (!fs::exists(folder + "/00001_a.json") || !fs::exists(disk + "/00000_outside.mp4"))
                                return 13; // descriptions and files outside the folder stay
                            if (CountLogExact("Video '00001_a.mp4' deleted", LogType::Message) != 1)
                                return 14;
                            return 0;
                        });
    if (result == 77)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(result, 0);
}

TEST_F(DashcamFixture, TheCleanupTakesTheOldestByTheCountersValuePastFiveDigits)
{
    const std::string disk = sandbox.Path() + "disk";
    const int result =
        RunOnSmallTmpfs(disk,
                        [&]
                        {
                            const std::string folder = disk + "/videos";
                            fs::create_directories(folder);
                            WriteBytes(folder + "/99999_a.mp4", 8);
                            WriteBytes(folder + "/100000_b.mp4", 8);
                            WriteBytes(folder + "/100001_c.mp4", 8);
                            FillShortOfTwoVideos(disk, folder);
                            Dashcam::Instance().RemoveOldVideos(folder);
                            if (fs::exists(folder + "/99999_a.mp4") || fs::exists(folder + "/100000_b.mp4"))
                                return 30;                                        // the two oldest go
                            return fs::exists(folder + "/100001_c.mp4") ? 0 : 31; // the newest stays
                        });
    if (result == 77)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(result, 0);
}

TEST_F(DashcamFixture, TheCleanupStopsWhenARemovalFreesNothing)
{
    const std::string disk = sandbox.Path() + "disk";
    const int result =
        RunOnSmallTmpfs(disk,
                        [&]
                        {
                            const std::string folder = disk + "/videos";
                            fs::create_directories(folder);
                            // Two names of one file outside the folder: removing a
                            // name frees nothing.
                            WriteBytes(disk + "/kept.mp4", 1);
                            fs::create_hard_link(disk + "/kept.mp4", folder + "/00001_a.mp4");
                            fs::create_hard_link(disk + "/kept.mp4", folder + "/00002_b.mp4");
                            const uint64_t free = Dashcam::GetFreeSpace(folder);
                            WriteBytes(disk + "/filler", (free - Dashcam::MinimumFreeSpace) / (1 << 20) + 4);
                            Dashcam::Instance().RemoveOldVideos(folder);
                            if (fs::exists(folder + "/00001_a.mp4"))
                                return 20;
                            if (!fs::exists(folder + "/00002_b.mp4"))
                                return 21; // stopped after the removal that freed nothing
                            return fs::exists(disk + "/kept.mp4") ? 0 : 22;
                        });
    if (result == 77)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(result, 0);
}

} // namespace
