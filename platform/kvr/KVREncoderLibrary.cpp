// libKVREncoder.so: our own event-video encoder and video loader over OpenCV's video writer
// and reader (FFmpeg back end). The encoder keeps the most recent frames in a ring; a video
// is gathered and encoded on the encoder's own thread, so PushFrame only copies a frame.

#include "KVREncoder.h"
#include "KVRSimulation.h"

#include "ControlFifo.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace
{

using SteadyClock = std::chrono::steady_clock;

constexpr const char* LibraryVersion = "1.0.0.0";
constexpr const char* BuildDate = __DATE__ " " __TIME__;
// Memory the ring of one encoder may take for its frames.
constexpr uint64_t RingMemoryBudget = 512ull << 20;
// Longest video the loader decodes.
constexpr int MaxLoaderFrames = 20000;
// How long past its future time a video waits for late frames.
constexpr auto FutureGrace = std::chrono::milliseconds(500);

// --- the simulation's settings ------------------------------------------------------------

struct SimulationState
{
    std::mutex mutex; // guards the members up to the counters
    int versionAnswer = KVRInterfaceVersion;
    // Only the number reported in KVREncoderInfo::size; the record itself keeps its real layout
    // whatever is set here.
    uint64_t recordSize = sizeof(KVREncoderInfo);
    std::vector<KVRCodec> codecs;
    bool managesMemory = false;
    bool creationFails = false;
    // This flag and the counters are atomic because encoders use them in PushFrame, WriteVideo and
    // on their own threads without taking the mutex.
    std::atomic<bool> writeFails{false};
    std::atomic<uint64_t> framesPushed{0};
    std::atomic<uint64_t> videosWritten{0};

    SimulationState() { SetDefaults(); }

    // Expects `mutex` held (or no other user, at construction).
    void SetDefaults()
    {
        // The codec list gets its entries here, which is why the constructor calls this too. The
        // counters go back to zero along with the settings.
        versionAnswer = KVRInterfaceVersion;
        recordSize = sizeof(KVREncoderInfo);
        codecs = {KVRCodec{"H.264", 0, 60}, KVRCodec{"MPEG-4 Part 2", 0, 60}};
        managesMemory = false;
        creationFails = false;
        writeFails = false;
        framesPushed = 0;
        videosWritten = 0;
    }
};

// One state for the whole library, built on first use, so the exports, the encoders and the
// control commands all see the same settings.
SimulationState& Simulated()
{
    static SimulationState state;
    return state;
}

// --- what this machine's FFmpeg offers -----------------------------------------------------

// Whether OpenCV's FFmpeg writer can encode H.264 here (probed once in a private temporary
// folder).
bool HasH264Encoder()
{
    // The initializer of the static runs once even with several threads; the others wait for it.
    // The first caller therefore pays for opening a real writer, and later calls just read the
    // result.
    static const bool available = []
    {
        const char* base = getenv("TMPDIR");
        // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the X characters in place,
        // so pattern is the name of the created folder afterwards.
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kvr-probe-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            return false;
        const std::string file = pattern + "/probe.mp4";
        // The inner block ends the writer's life, and so closes the file, before the folder is
        // removed. The answer depends on the writer opening, not on the test frame.
        bool opened = false;
        {
            cv::VideoWriter writer(file, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('a', 'v', 'c', '1'), 10,
                                   cv::Size(64, 64), true);
            opened = writer.isOpened();
            if (opened)
                writer.write(cv::Mat(64, 64, CV_8UC3, cv::Scalar(0, 0, 0)));
        }
        std::error_code ignored;
        std::filesystem::remove_all(pattern, ignored);
        return opened;
    }();
    return available;
}

struct VideoFormat
{
    int fourcc;
    const char* description;
};

// H.264 for a codec whose name says so when the encoder exists, MPEG-4 Part 2 otherwise.
VideoFormat FormatFor(const std::string& codecName)
{
    // The name is tested first, so a codec without 264 in its name does not trigger the probe.
    if (codecName.find("264") != std::string::npos && HasH264Encoder())
        return {cv::VideoWriter::fourcc('a', 'v', 'c', '1'), "H.264 (avc1) in MP4"};
    return {cv::VideoWriter::fourcc('m', 'p', '4', 'v'), "MPEG-4 Part 2 (mp4v) in MP4"};
}

// Turns the code from a video's header into the names used in the codec list; an unknown code is
// returned as its own characters, and 0 as an empty string.
std::string CodecNameOfFourcc(int fourcc)
{
    std::string text;
    for (int i = 0; i < 4; ++i)
    {
        // The first character sits in the lowest byte: avc1 is 0x31637661, read as 61, 76, 63, 31.
        // Zero bytes are left out so that they do not end up inside the string.
        const char c = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
        if (c != '\0')
            text += c;
    }
    std::string lower = text;
    // The parameter is unsigned char because tolower is undefined for negative values, which bytes
    // above 0x7F would give as plain char.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "avc1" || lower == "h264" || lower == "x264")
        return "H.264";
    if (lower == "mp4v" || lower == "fmp4" || lower == "xvid" || lower == "divx")
        return "MPEG-4 Part 2";
    return text;
}

// --- the control FIFO ------------------------------------------------------------------------

Platform::ControlFifo& Channel()
{
    static Platform::ControlFifo channel("KVR_SIM_CONTROL", "KVRSimControl", "[KVR simulation]",
                                         &KVR::Simulation::Execute);
    return channel;
}

// The FIFO runs while at least one encoder exists.
std::mutex channelMutex;
// Guarded by channelMutex. Start and Stop are called under the same lock, so one encoder's end
// cannot overlap the start for the next.
int encoderCount = 0;

void EncoderMade()
{
    std::lock_guard lock(channelMutex);
    if (encoderCount++ == 0)
        Channel().Start();
}

void EncoderGone()
{
    std::lock_guard lock(channelMutex);
    if (--encoderCount == 0)
        Channel().Stop();
}

// --- the encoder -----------------------------------------------------------------------------

struct Configuration
{
    int width = 0;
    int height = 0;
    // Used for sizing the ring alone; the conversion in Encode goes by the channels of the actual
    // frame.
    int bitsPerPixel = 8;
    int kbitPerSecond = 0;
    int fps = 1;
    int historySeconds = 0;
    int futureSeconds = 0;
    int gopSize = 1;
    int codec = 0;
};

class Encoder final : public KVREncoder
{
  public:
    // The thread is started in the body because worker is declared before the mutex, the
    // conditions and the ring; from the initializer list it could run before those exist.
    // ApplyLocked needs no lock here, as nobody else knows the object yet.
    Encoder(int capacitySeconds, const Configuration& configuration) : capacitySeconds(capacitySeconds)
    {
        ApplyLocked(configuration);
        worker = std::thread(&Encoder::Work, this);
        EncoderMade();
    }

    // Cancels the video in progress and lets Work empty the queue, each remaining job ending with
    // 0 frames, before the join. The join must precede the destruction of the members the thread
    // uses. An encoder must not be destroyed from one of its callbacks, since the worker would
    // then have to join itself.
    ~Encoder() override
    {
        {
            std::lock_guard lock(mutex);
            quit = true;
            cancel = true;
        }
        changed.notify_all();
        worker.join();
        EncoderGone();
    }

    std::string GetVersion() override { return LibraryVersion; }

    std::string GetInfo() override
    {
        // The name is copied under the lock, but FormatFor is called after it is released: its
        // first call may open a writer, and PushFrame would wait for that.
        std::string codecName;
        {
            std::lock_guard lock(mutex);
            // The index was checked against the simulated list, which can change before
            // ApplyLocked copies the names, so it is limited to the last name: index 1 with one
            // name left gives 0.
            codecName =
                codecNames.empty() ? std::string() : codecNames[std::min<size_t>(config.codec, codecNames.size() - 1)];
        }
        return std::string("Stand-in KVR encoder: ") + FormatFor(codecName).description + " through OpenCV and FFmpeg" +
               (HasH264Encoder() ? "" : " (no H.264 encoder here)");
    }

    std::string GetBuildDate() override { return BuildDate; }

    void StartRecording() override
    {
        std::lock_guard lock(mutex);
        // Numbering and schedule carry on from before; the ring was already emptied by
        // StopRecording.
        recording = true;
    }

    void StopRecording() override
    {
        {
            std::lock_guard lock(mutex);
            recording = false;
            // Drops the history, while frames a video has already gathered live on through their
            // own references. The wake-up below ends the wait for future frames, and that video is
            // encoded from what it has.
            for (Slot& slot : ring)
                slot = Slot();
        }
        changed.notify_all();
    }

    void PushFrame(cv::Mat& frame) override
    {
        // Counts each call, including frames dropped below because they are empty, too early or
        // pushed while not recording.
        Simulated().framesPushed++;
        if (frame.empty())
            return;
        // The check below lets a frame come a tenth of an interval early, to absorb jitter. At 10
        // fps, after a first frame at 0 ms, one at 50 ms is dropped and one at 91 ms is taken; the
        // next is then due at 200 ms, not 191, so early frames do not raise the rate.
        const auto now = SteadyClock::now();
        std::unique_lock lock(mutex);
        if (!recording || ring.empty())
            return;
        // Frames come at most at the configured rate; faster cameras are thinned out.
        if (nextSequence > 0 && now + interval / 10 < nextAccept)
            return;
        // On schedule: the next frame one interval later; behind it: one interval from now.
        nextAccept = nextAccept + interval < now ? now + interval : nextAccept + interval;
        // The sequence number picks the slot, so the newest frame replaces the oldest: in a ring
        // of 61 slots frame 61 overwrites frame 0.
        Slot& slot = ring[nextSequence % ring.size()];
        // A frame a video being written still holds is left to it.
        if (slot.frame.u != nullptr && slot.frame.u->refcount > 1)
            slot.frame = cv::Mat();
        // Copies into the slot's existing buffer when size and type match and allocates otherwise.
        // That reuse is why a buffer still shared with a video had to be let go above: its pixels
        // would change while being encoded.
        frame.copyTo(slot.frame);
        // Readers compare this number with the one they look for, which tells them whether the
        // slot has been reused since.
        slot.sequence = nextSequence++;
        slot.time = now;
        // Read under the lock but acted on after it, so the woken worker does not run straight
        // into a held mutex. Without a video gathering frames there is nobody to wake.
        const bool wake = gathering;
        lock.unlock();
        if (wake)
            changed.notify_all();
    }

    // Blocks through the future time and the encoding, and behind videos queued earlier. It must
    // not be called from a callback: those run on the worker, which would wait for a job only it
    // can finish.
    int WriteVideo(const std::string& path) override
    {
        // The simulated failure returns before a job exists, so neither callback runs.
        if (Simulated().writeFails)
            return 0;
        auto job = std::make_shared<Job>();
        job->path = path;
        {
            std::unique_lock lock(mutex);
            if (quit)
                return 0;
            // Fixes the moment of the event at the call rather than when the worker gets to it:
            // frames below this number are history, those from it on are future. While the job
            // waits in the queue, the ring may already overwrite some of its history.
            job->sequence = nextSequence;
            job->time = SteadyClock::now();
            jobs.push_back(job);
            changed.notify_all();
            // All callers share one condition, so each wakes for any finished job and checks its
            // own flag.
            finished.wait(lock, [&] { return job->done; });
        }
        return job->frames;
    }

    void CancelVideo() override
    {
        {
            std::lock_guard lock(mutex);
            // Applies to the video in progress only. Queued ones are not affected, because Work
            // sets the flag anew for each job.
            if (busy)
                cancel = true;
        }
        changed.notify_all();
    }

    bool Configure(int width, int height, int bitsPerPixel, int kbitPerSecond, int fps, int mode, int historySeconds,
                   int futureSeconds, int gopSize, int codec) override
    {
        const Configuration configuration{width,          height,        bitsPerPixel, kbitPerSecond, fps,
                                          historySeconds, futureSeconds, gopSize,      codec};
        // Valid takes and releases the simulation mutex before the encoder's own is locked. A
        // refused configuration leaves the current one and the ring untouched.
        if (!Valid(configuration))
            return false;
        std::lock_guard lock(mutex);
        ApplyLocked(configuration);
        return true;
    }

    void Reserved0() override {}
    void Reserved1() override {}
    void Reserved2() override {}
    void Reserved3() override {}
    void Reserved4() override {}
    bool IsRtspAvailable() override { return false; }
    // Stays 0 while frames are still being gathered; it rises during encoding and drops back to 0
    // before the saved callback.
    int GetProgress() override { return progress; }
    void Reserved5() override {}

    int GetRingCapacity() override
    {
        std::lock_guard lock(mutex);
        return static_cast<int>(ring.size());
    }

    void Reserved6() override {}

    void SetVideoStartedCallback(StartedCallback callback) override
    {
        // Write copies both callbacks when it begins, so a replacement takes effect with the next
        // video.
        std::lock_guard lock(mutex);
        started = std::move(callback);
    }

    void SetVideoSavedCallback(SavedCallback callback) override
    {
        std::lock_guard lock(mutex);
        saved = std::move(callback);
    }

    // Static, so that CreateKVREncoder can refuse a configuration before an encoder and its thread
    // exist. The frame rate must be positive because ApplyLocked divides by it. With an empty
    // codec list no configuration is accepted.
    static bool Valid(const Configuration& c)
    {
        std::lock_guard lock(Simulated().mutex);
        const auto& codecs = Simulated().codecs;
        return c.width > 0 && c.height > 0 && c.fps > 0 && c.historySeconds >= 0 && c.futureSeconds >= 0 &&
               c.codec >= 0 && static_cast<size_t>(c.codec) < codecs.size();
    }

  private:
    // An empty slot has sequence 0, the same as the first real frame, so readers must check the
    // frame for being empty as well as the number.
    struct Slot
    {
        cv::Mat frame;
        uint64_t sequence = 0;
        SteadyClock::time_point time;
    };

    // Shared by the waiting caller and the worker. Path, sequence and time are set before queuing
    // and not changed afterwards; done and frames are guarded by the encoder's mutex.
    struct Job
    {
        std::string path;
        uint64_t sequence = 0; // first frame after the event
        SteadyClock::time_point time;
        bool done = false;
        int frames = 0;
    };

    // Expects `mutex` held (or the constructor).
    void ApplyLocked(const Configuration& configuration)
    {
        config = configuration;
        // Limits history and future separately: a capacity of 5 turns 10 and 3 seconds into 5 and
        // 3. A capacity of 0 or less sets no limit.
        if (capacitySeconds > 0)
        {
            config.historySeconds = std::min(config.historySeconds, capacitySeconds);
            config.futureSeconds = std::min(config.futureSeconds, capacitySeconds);
        }
        {
            // Taken while the encoder's mutex is held, so the order is encoder first, simulation
            // second. Code holding the simulation mutex must not call into an encoder.
            std::lock_guard simulation(Simulated().mutex);
            codecNames.clear();
            for (const KVRCodec& codec : Simulated().codecs)
                codecNames.push_back(codec.name);
        }
        // Widened before multiplying, so a large picture does not overflow int. Depths below 8
        // bits count as one byte.
        const uint64_t frameBytes = std::max<uint64_t>(1, static_cast<uint64_t>(config.width) * config.height *
                                                              std::max(1, config.bitsPerPixel / 8));
        // The extra slot keeps the ring from being empty when both times are 0. For 1920 x 1080 at
        // 24 bits, a frame takes 6220800 bytes and 86 fit the budget; 5 + 5 seconds at 30 fps
        // would want 301, so the ring gets 86 and holds under 3 seconds.
        const uint64_t wanted = static_cast<uint64_t>(config.historySeconds + config.futureSeconds) * config.fps + 1;
        const uint64_t fits = std::max<uint64_t>(1, RingMemoryBudget / frameBytes);
        // Replaces all slots, so a new configuration discards the recorded history. Numbering
        // restarts with it, and number 0 lets the first frame through the rate check at any time.
        ring.assign(static_cast<size_t>(std::min(wanted, fits)), Slot());
        nextSequence = 0;
        interval = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(1.0 / config.fps));
        nextAccept = SteadyClock::time_point();
    }

    // The single worker takes jobs in the order they were queued and holds the lock except while
    // writing, so frames can be pushed during a video.
    void Work()
    {
        pthread_setname_np(pthread_self(), "KVREncode");
        std::unique_lock lock(mutex);
        for (;;)
        {
            changed.wait(lock, [this] { return quit || !jobs.empty(); });
            // An empty queue after the wait means quit was set. Testing the queue rather than quit
            // makes sure that queued jobs are still finished and their callers released.
            if (jobs.empty())
                return;
            std::shared_ptr<Job> job = jobs.front();
            jobs.pop_front();
            busy = true;
            // Clears what is left from earlier jobs, yet starts the job as cancelled when the
            // encoder is being destroyed.
            cancel = quit;
            lock.unlock();
            const int frames = Write(*job);
            lock.lock();
            busy = false;
            cancel = false;
            // The count is stored before done under the same lock, so a caller that sees done also
            // sees the count.
            job->frames = frames;
            job->done = true;
            finished.notify_all();
        }
    }

    // Runs on the encoder thread without the lock.
    int Write(const Job& job)
    {
        // Copied under the lock and called without it, so a callback may use methods that lock the
        // mutex, such as CancelVideo.
        StartedCallback onStarted;
        SavedCallback onSaved;
        // These are Mat headers sharing pixels with the ring slots; the raised reference count is
        // what PushFrame looks at before refilling a slot.
        std::vector<cv::Mat> frames;
        std::vector<SteadyClock::time_point> times;
        std::string codecName;
        {
            std::unique_lock lock(mutex);
            onStarted = started;
            onSaved = saved;
            codecName =
                codecNames.empty() ? std::string() : codecNames[std::min<size_t>(config.codec, codecNames.size() - 1)];
            // History is limited by age as well as by count, since a slow camera's last frames can
            // reach further back than the configured seconds.
            const auto historyStart = job.time - std::chrono::seconds(config.historySeconds);
            const uint64_t historyFrames = static_cast<uint64_t>(config.historySeconds) * config.fps;
            // The comparison avoids unsigned wrap-around early in a recording: with 5 seconds at
            // 10 fps, event number 120 starts at frame 70, and event number 30 at frame 0.
            const uint64_t first = job.sequence > historyFrames ? job.sequence - historyFrames : 0;
            Gather(first, job.sequence, historyStart, frames, times);
            // Frames pushed during the callback are not lost: they go into the ring, and the loop
            // below picks them up from job.sequence on.
            lock.unlock();
            if (onStarted)
                onStarted(job.path);
            lock.lock();

            // The frames that follow the event, up to the future time (and as many as the
            // configured rate gives in that time).
            const uint64_t futureFrames = static_cast<uint64_t>(config.futureSeconds) * config.fps;
            const auto end = job.time + std::chrono::seconds(config.futureSeconds);
            uint64_t next = job.sequence;
            // Set under the lock before the first wait, so a frame pushed from here on does wake
            // the worker.
            gathering = futureFrames > 0;
            while (next < job.sequence + futureFrames && !cancel && recording)
            {
                if (nextSequence > next)
                {
                    const uint64_t last = std::min(nextSequence, job.sequence + futureFrames);
                    for (; next < last; ++next)
                    {
                        const Slot& slot = ring[next % ring.size()];
                        // The frame was overwritten before the worker got to it, or the ring was
                        // emptied; the video goes on without it.
                        if (slot.sequence != next || slot.frame.empty())
                            continue;
                        // The first frame past the end time stops the gathering: moving next to
                        // its limit also ends the outer loop. This is the normal finish for a
                        // camera slower than the configured rate.
                        if (slot.time > end)
                        {
                            next = job.sequence + futureFrames;
                            break;
                        }
                        frames.push_back(slot.frame);
                        times.push_back(slot.time);
                    }
                    continue;
                }
                // If the camera falls silent, a future time of 2 seconds ends 2.5 seconds after
                // the event. Other wake-ups lead back to the loop condition, which notices a
                // cancel or a stopped recording.
                if (changed.wait_until(lock, end + FutureGrace) == std::cv_status::timeout)
                    break;
            }
            gathering = false;
        }

        int written = 0;
        if (!cancel && !frames.empty())
            written = Encode(job.path, codecName, frames, times);
        // Gives up the remaining references, including those of skipped frames, so that PushFrame
        // can fill the buffers again instead of allocating new ones.
        frames.clear();
        progress = 0;
        if (written > 0)
            Simulated().videosWritten++;
        // Also called when the video failed or was cancelled; the count returned by WriteVideo
        // tells the difference. As the job is marked done later, WriteVideo returns after this
        // callback has ended.
        if (onSaved)
            onSaved();
        return written;
    }

    // Header copies of the ring's frames with sequence numbers first..end-1 that are not
    // older than `notBefore`, in order. Expects `mutex` held.
    void Gather(uint64_t first, uint64_t end, SteadyClock::time_point notBefore, std::vector<cv::Mat>& frames,
                std::vector<SteadyClock::time_point>& times) const
    {
        for (uint64_t sequence = first; sequence < end; ++sequence)
        {
            // The number check finds overwritten slots: with 86 slots and 200 frames taken, slot
            // 50 holds frame 136, so a search for frame 50 skips it.
            const Slot& slot = ring[sequence % ring.size()];
            if (slot.sequence != sequence || slot.frame.empty() || slot.time < notBefore)
                continue;
            frames.push_back(slot.frame);
            times.push_back(slot.time);
        }
    }

    // Expects at least one frame, which Write checks. Returns the number of frames written, or 0
    // if the file could not be opened or the video was cancelled.
    int Encode(const std::string& path, const std::string& codecName, std::vector<cv::Mat>& frames,
               const std::vector<SteadyClock::time_point>& times)
    {
        // The video plays at the rate the frames came in, at most the configured one.
        int fps;
        {
            std::lock_guard lock(mutex);
            fps = config.fps;
        }
        if (frames.size() > 1)
        {
            // n frames span n - 1 intervals: 51 frames over 10 seconds give 5 fps even when 10 are
            // configured. A span of zero leaves the configured rate, which also avoids a division
            // by zero.
            const double span = std::chrono::duration<double>(times.back() - times.front()).count();
            if (span > 0)
                fps = std::clamp(static_cast<int>(std::lround((frames.size() - 1) / span)), 1, fps);
        }
        // The first frame sets the picture size of the file. Frames of another size, possible if
        // the camera changes during the recording, are skipped below, as are those not 8 bits
        // deep.
        const cv::Size size = frames.front().size();
        const VideoFormat format = FormatFor(codecName);
        cv::VideoWriter writer(path, cv::CAP_FFMPEG, format.fourcc, fps, size, true);
        if (!writer.isOpened())
            return 0;
        int written = 0;
        cv::Mat color;
        for (size_t i = 0; i < frames.size() && !cancel; ++i)
        {
            const cv::Mat& frame = frames[i];
            if (frame.size() != size || frame.depth() != CV_8U)
                continue;
            // The writer was opened for color and takes BGR. Two channels are read as packed YUY2;
            // three channels are passed on as they are, without a copy.
            switch (frame.channels())
            {
            case 1:
                cv::cvtColor(frame, color, cv::COLOR_GRAY2BGR);
                break;
            case 2:
                cv::cvtColor(frame, color, cv::COLOR_YUV2BGR_YUY2);
                break;
            case 4:
                cv::cvtColor(frame, color, cv::COLOR_BGRA2BGR);
                break;
            default:
                color = frame;
                break;
            }
            writer.write(color);
            // Releases the frame early, so the ring can reuse its memory while the rest is
            // encoded. The name frame refers to this same element and must not be used after this
            // line.
            frames[i].release();
            ++written;
            progress = static_cast<int>((i + 1) * 100 / frames.size());
        }
        // Closes the file before it may be deleted below and before the saved callback announces
        // it.
        writer.release();
        // A cancel that arrives after the last frame still discards the file, so a cancelled video
        // leaves no partial result.
        if (cancel)
        {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
            return 0;
        }
        return written;
    }

    // Fixed at creation and applied again by each Configure, which therefore cannot lift the
    // limit.
    const int capacitySeconds;
    std::atomic<int> progress{0};
    // Atomic because Encode polls it between frames without the lock; it is set under the mutex so
    // that a waiting worker does not miss the change.
    std::atomic<bool> cancel{false};
    std::thread worker;

    std::mutex mutex;                 // guards the members below
    std::condition_variable changed;  // jobs, frames, cancel, quit
    std::condition_variable finished; // a job is done
    Configuration config;
    std::vector<std::string> codecNames;
    std::vector<Slot> ring;
    // Number of the next accepted frame, and so also the count accepted since the last
    // configuration. Dropped frames take no number.
    uint64_t nextSequence = 0;
    SteadyClock::duration interval{};
    SteadyClock::time_point nextAccept;
    bool recording = false;
    bool gathering = false;
    bool busy = false;
    bool quit = false;
    std::deque<std::shared_ptr<Job>> jobs;
    StartedCallback started;
    SavedCallback saved;
};

// --- the video loader ------------------------------------------------------------------------

class VideoLoader final : public KVRVideoLoader
{
  public:
    // The decoding thread uses the members, so it has to be joined before they are destroyed.
    ~VideoLoader() override { Abort(); }

    // Returns a copy, so the caller's image stays valid when a later Convert clears the list.
    std::vector<uint8_t> GetFrameJpeg(int n) override
    {
        std::lock_guard lock(mutex);
        if (n < 0 || static_cast<size_t>(n) >= jpegs.size())
            return {};
        return jpegs[n];
    }

    // Ends and joins an earlier decoding first. The call returns once the new thread runs; images
    // then become available one after another. When it returns early with an error, the images of
    // the earlier video are still there.
    int Convert(const std::string& path, int& frames, int& duration) override
    {
        std::lock_guard control(controlMutex);
        AbortLocked();
        frames = 0;
        duration = 0;
        auto capture = std::make_unique<cv::VideoCapture>(path, cv::CAP_FFMPEG);
        if (!capture->isOpened())
            return -1;
        // The count is what the reader reports for the file. Decode goes by the frames it can
        // really read, so fewer images may result.
        const int count = static_cast<int>(capture->get(cv::CAP_PROP_FRAME_COUNT));
        const double fps = capture->get(cv::CAP_PROP_FPS);
        frames = count;
        // 250 frames at 25 fps give 10000 ms; an unknown rate gives 0. Both outputs are also
        // filled in for a video refused as too long.
        duration = fps > 0 ? static_cast<int>(count * 1000.0 / fps) : 0;
        if (count > MaxLoaderFrames)
            return TooManyFrames;
        {
            std::lock_guard lock(mutex);
            jpegs.clear();
        }
        // AbortLocked left stop set, so it is cleared before the thread starts. running is set
        // before it as well, as a very short video could otherwise finish first and have its false
        // overwritten.
        stop = false;
        running = true;
        worker = std::thread(&VideoLoader::Decode, this, std::move(capture));
        return 0;
    }

    // Returns when the thread has ended, at the latest after the frame in work. Images decoded so
    // far remain available.
    void Abort() override
    {
        std::lock_guard control(controlMutex);
        AbortLocked();
    }

    bool IsRunning(int& framesConverted) override
    {
        std::lock_guard lock(mutex);
        framesConverted = static_cast<int>(jpegs.size());
        return running;
    }

    // Opens the file with a reader of its own, so it can be called while a conversion is running.
    bool GetVideoInfo(const std::string& path, KVRVideoInfo& info) override
    {
        cv::VideoCapture capture(path, cv::CAP_FFMPEG);
        if (!capture.isOpened())
            return false;
        info.codec = CodecNameOfFourcc(static_cast<int>(capture.get(cv::CAP_PROP_FOURCC)));
        info.width = static_cast<int32_t>(capture.get(cv::CAP_PROP_FRAME_WIDTH));
        info.height = static_cast<int32_t>(capture.get(cv::CAP_PROP_FRAME_HEIGHT));
        info.frames = static_cast<int32_t>(capture.get(cv::CAP_PROP_FRAME_COUNT));
        info.fps = static_cast<float>(capture.get(cv::CAP_PROP_FPS));
        info.duration = info.fps > 0 ? static_cast<int32_t>(info.frames * 1000.0 / info.fps) : 0;
        std::error_code error;
        const uintmax_t bytes = std::filesystem::file_size(path, error);
        // Average over the whole file, container included. The factor 8000 combines 8 bits per
        // byte and 1000 ms per second: 1250000 bytes over 10000 ms are 1000000 bit/s.
        info.bitrate = (!error && info.duration > 0) ? static_cast<int32_t>(bytes * 8000.0 / info.duration) : 0;
        return true;
    }

  private:
    // Expects `controlMutex` held.
    void AbortLocked()
    {
        stop = true;
        // A thread that has finished by itself is still joinable and must be joined here, because
        // assigning a new thread to a joinable one ends the program.
        if (worker.joinable())
            worker.join();
        running = false;
    }

    void Decode(std::unique_ptr<cv::VideoCapture> capture)
    {
        pthread_setname_np(pthread_self(), "KVRLoad");
        cv::Mat frame;
        std::vector<uint8_t> jpeg;
        while (!stop && capture->read(frame))
        {
            // The JPEG is made without the lock, which is held just for appending, so GetFrameJpeg
            // and IsRunning do not wait for an encoding. A frame that cannot be encoded ends the
            // conversion, since image numbers must match frame numbers.
            if (!cv::imencode(".jpg", frame, jpeg))
                break;
            std::lock_guard lock(mutex);
            jpegs.push_back(jpeg);
        }
        running = false;
    }

    std::mutex controlMutex; // guards the worker; taken before `mutex`
    std::thread worker;
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
    std::mutex mutex; // guards jpegs
    std::vector<std::vector<uint8_t>> jpegs;
};

// One static record, so the pointer handed out stays valid; each GetKVREncoderInfo call fills it
// again, which can invalidate references a caller kept into its codec list.
KVREncoderInfo& InfoRecord()
{
    static KVREncoderInfo info;
    return info;
}

bool ParseInt(const std::string& word, long& value)
{
    try
    {
        size_t used = 0;
        // Base 0 accepts decimal, 0x and leading-zero octal: 0x10 is 16 and 010 is 8. Comparing
        // the used length rejects 12x; an empty or out-of-range word throws and gives false.
        value = std::stol(word, &used, 0);
        return used == word.size();
    }
    catch (const std::exception&)
    {
        return false;
    }
}

} // namespace

// --- exports ---------------------------------------------------------------------------------

extern "C" const KVREncoderInfo* GetKVREncoderInfo()
{
    SimulationState& simulation = Simulated();
    std::lock_guard lock(simulation.mutex);
    KVREncoderInfo& info = InfoRecord();
    info.size = simulation.recordSize;
    info.bitrateMin = 100000;
    info.bitrateMax = 40000000;
    info.widthMin = 32;
    info.widthMax = 4096;
    info.heightMin = 32;
    info.heightMax = 4096;
    info.gopMin = 1;
    info.gopMax = 240;
    info.codecs = simulation.codecs;
    info.managesMemory = simulation.managesMemory ? 1 : 0;
    return &info;
}

extern "C" int CheckKVRVersion()
{
    SimulationState& simulation = Simulated();
    std::lock_guard lock(simulation.mutex);
    return simulation.versionAnswer;
}

extern "C" KVREncoder* CreateKVREncoder(int width, int height, int bitsPerPixel, int capacitySeconds, int kbitPerSecond,
                                        int fps, int mode, int historySeconds, int futureSeconds, int gopSize,
                                        int codec)
{
    {
        // The lock is confined to this block because Valid locks the same non-recursive mutex
        // right after.
        SimulationState& simulation = Simulated();
        std::lock_guard lock(simulation.mutex);
        if (simulation.creationFails)
            return nullptr;
    }
    const Configuration configuration{width,          height,        bitsPerPixel, kbitPerSecond, fps,
                                      historySeconds, futureSeconds, gopSize,      codec};
    if (!Encoder::Valid(configuration))
        return nullptr;
    return new Encoder(capacitySeconds, configuration);
}

extern "C" KVRVideoLoader* CreateKVRVideoLoader()
{
    return new VideoLoader;
}

extern "C" void DestroyKVREncoder(KVREncoder* encoder)
{
    // Runs the destructor, so the call waits until the worker has ended its current video and the
    // queue.
    delete encoder;
}

extern "C" void DestroyKVRVideoLoader(KVRVideoLoader* loader)
{
    delete loader;
}

// --- the control interface -------------------------------------------------------------------

namespace KVR::Simulation
{

// Existing encoders keep the codec names they copied until they are configured again, while the
// write-failure flag takes effect for them at once.
void Reset()
{
    SimulationState& simulation = Simulated();
    std::lock_guard lock(simulation.mutex);
    simulation.SetDefaults();
}

void SetVersionAnswer(int answer)
{
    std::lock_guard lock(Simulated().mutex);
    Simulated().versionAnswer = answer;
}

void SetRecordSize(uint64_t size)
{
    std::lock_guard lock(Simulated().mutex);
    Simulated().recordSize = size;
}

void SetCodecs(const std::vector<KVRCodec>& codecs)
{
    std::lock_guard lock(Simulated().mutex);
    // New configurations are checked against this list immediately; an encoder already made
    // changes its names at the next Configure.
    Simulated().codecs = codecs;
}

void SetManagesMemory(bool on)
{
    std::lock_guard lock(Simulated().mutex);
    Simulated().managesMemory = on;
}

void SetCreationFails(bool on)
{
    std::lock_guard lock(Simulated().mutex);
    Simulated().creationFails = on;
}

void SetWriteFails(bool on)
{
    // Looked at on entry to WriteVideo, so a video already queued or being written is not
    // affected.
    Simulated().writeFails = on;
}

uint64_t GetFramesPushed()
{
    // Sums the frames of all encoders since the start or the last Reset.
    return Simulated().framesPushed;
}

uint64_t GetVideosWritten()
{
    return Simulated().videosWritten;
}

// Handles one line of the control interface and answers with text starting with ok or error. Words
// after the second are ignored.
std::string Execute(const std::string& commandLine)
{
    std::istringstream words(commandLine);
    std::string command;
    std::string argument;
    words >> command >> argument;
    long value = 0;
    // A missing argument leaves an empty word and number false, so commands that need a value fall
    // through to the error at the end, while status and help work without one.
    const bool number = ParseInt(argument, value);
    if (command == "version" && number)
    {
        SetVersionAnswer(static_cast<int>(value));
        return "ok";
    }
    // Negative values are refused because the conversion to unsigned would turn them into huge
    // sizes.
    if (command == "record-size" && number && value >= 0)
    {
        SetRecordSize(static_cast<uint64_t>(value));
        return "ok";
    }
    if ((command == "memory" || command == "fail-create" || command == "fail-write") && number &&
        (value == 0 || value == 1))
    {
        if (command == "memory")
            SetManagesMemory(value == 1);
        else if (command == "fail-create")
            SetCreationFails(value == 1);
        else
            SetWriteFails(value == 1);
        return "ok";
    }
    if (command == "status")
    {
        SimulationState& simulation = Simulated();
        // Held for the whole reply so that the settings belong together. The setters above lock
        // this mutex themselves and must not be called from within this block.
        std::lock_guard lock(simulation.mutex);
        std::ostringstream reply;
        reply << "ok version " << simulation.versionAnswer << " record-size " << simulation.recordSize << " memory "
              << simulation.managesMemory << " fail-create " << simulation.creationFails << " fail-write "
              << simulation.writeFails << " frames-pushed " << simulation.framesPushed << " videos "
              << simulation.videosWritten << " h264 " << HasH264Encoder();
        return reply.str();
    }
    if (command == "help")
        return "ok commands: version N, record-size N, memory 0|1, fail-create 0|1, fail-write 0|1, status, help";
    return "error unknown or incomplete command (try help)";
}

} // namespace KVR::Simulation
