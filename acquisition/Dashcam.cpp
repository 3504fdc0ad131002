/*
 * Records event videos through an encoder library loaded at run time. The constructor loads the
 * library and takes over its limits, Init makes the encoder, and Restart configures it and then
 * starts or stops the recording. AddFrame hands paced images to the encoder. CheckAutoEvent and
 * TriggerEvent ask for a video by setting state and waking the save thread, while the input thread
 * calls SaveVideo itself. SaveVideo writes the video, its description and the counter, then frees
 * disk space. runLock orders Start, Stop and TriggerEvent, mutex guards the request state, and
 * saveLock lets one save run at a time.
 */
#include "acquisition/Dashcam.h"

#include "acquisition/Camera.h"
#include "acquisition/Pelikor.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "core/ProcessWide.h"
#include "core/RootHelper.h"
#include "settings/Settings.h"
#include "settings/SettingsCamera.h"
#include "settings/SettingsKvr.h"

#include "KVREncoder.h"

#include <opencv2/imgproc.hpp>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

namespace
{
// The save thread's state.
constexpr int StateIdle = 0;
constexpr int StateSave = 1;
// Wins over StateSave: once set, it stays until the save thread takes it or Start resets the state
// for a new thread.
constexpr int StateQuit = 2;

// Recorder states shown by the pages.
constexpr int RecorderOff = 0;
constexpr int RecorderRecording = 1;
// The value 2 is used as well: Stop writes it for a recorder that is enabled but not running.
constexpr int RecorderSaving = 3;

constexpr int VirtualSensorType = 26;
// Frame rate meant by a camera frame rate below 1.
constexpr int DefaultCameraFrameRate = 60;
// Exposures (microseconds) from which the exposure bounds the frame rate.
constexpr int ExposureLimitFrom = 1000;
// Turns pixels per second into the base bitrate in kbit/s, see QualityBase.
constexpr double QualityFactor = 4.875e-5;
// RestartWithCamera waits this long twice, before stopping the camera and before starting it
// again, so that call blocks for at least a second when the camera is grabbing.
constexpr auto CameraSettleTime = std::chrono::milliseconds(500);
// Keeps InputThread from spinning when the wait for an input event fails at once.
constexpr auto InputRetryTime = std::chrono::milliseconds(100);
// While Stop waits for the save thread, a video that began after its cancel is cancelled
// again at this pace.
constexpr auto SaveCancelInterval = std::chrono::milliseconds(200);

// The frame rate for the encoder from the camera's "FrameRate": values below 1 (-1 "as
// fast as it goes", 0) mean the default rate.
int CameraFrameRate(int cameraRate)
{
    return cameraRate < 1 ? DefaultCameraFrameRate : cameraRate;
}

// The counter at the head of a video's name ("00012_..."); -1 for a name without one.
long long VideoCounterOf(const std::string& name)
{
    // Wider than the int counter, so that names with more digits than an int can hold still
    // compare by value.
    long long value = 0;
    size_t digits = 0;
    for (; digits < name.size() && name[digits] >= '0' && name[digits] <= '9'; ++digits)
    {
        // Checked before the multiplication: up to this bound value * 10 + 9 still fits. A longer
        // run of digits counts as the largest value, so such a name sorts last instead of
        // overflowing into a negative number.
        if (value > (std::numeric_limits<long long>::max() - 9) / 10)
            return std::numeric_limits<long long>::max();
        value = value * 10 + (name[digits] - '0');
    }
    // The -1 puts a name without a counter before all counted ones, so RemoveOldVideos picks it
    // first.
    return digits == 0 ? -1 : value;
}

// True if the owner is not root or the group or others may write. A root-owned file with mode 0775
// gives true, with 0755 false.
bool IsWritableByOthers(const struct stat& info)
{
    return info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::string FolderOf(const std::string& path)
{
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare file name has an empty parent, which stat could not look up; "." names the same
    // folder.
    return parent.empty() ? std::string(".") : parent.string();
}

// The camera once it is made, else null. It is made after the recorder (it makes the
// recorder before itself, so that the recorder outlives it): the recorder looks for it
// where it needs it, here.
Camera* MadeCamera()
{
    // Asks Exists first, because calling Instance here could make the camera from within the
    // recorder and turn the order of creation round.
    return Camera::Exists() ? &Camera::Instance() : nullptr;
}
} // namespace

Dashcam& Dashcam::Instance()
{
    return ProcessWide<Dashcam>::Get();
}

void Dashcam::ResetInstance()
{
    ProcessWide<Dashcam>::Reset();
}

// recorderSettings refers to settings.kvr itself, so limits and values changed through it are
// changed for the whole program. Only the library is loaded here; the encoder needs the image size
// and is made later in Init.
Dashcam::Dashcam(Log& log, Settings& settings) : log(log), settings(settings), recorderSettings(settings.kvr)
{
    LoadLibrary();
    if (!libraryAvailable)
        recorderSettings.enabled.value = false;

    Pelikor& box = Pelikor::Instance();
    const int inputs = static_cast<int>(box.GetDigitalInputCount());
    // Pins count from 0, so 4 inputs allow 0 to 3. Without inputs the range shrinks to 0 alone
    // instead of ending at -1.
    recorderSettings.eventPin.SetLimits(0, std::max(0, inputs - 1));

    if (libraryAvailable && recorderSettings.enabled.value && !recorderSettings.allowQuorix.value &&
        RootHelper::IsFallbackUserActive())
    {
        const ConsoleColors& colors = ConsoleColors::Get();
        printf("%s=== Event-video recorder (KVR) ===%s\n", colors.cyan.c_str(), colors.reset.c_str());
    }
}

// The order matters: Stop joins the threads that use the encoder, then the encoder and the loader
// go back to the library that made them, and the library is closed last because their code lives
// in it.
Dashcam::~Dashcam()
{
    if (HasEncoder())
        Stop();
    if (libraryHandle == nullptr)
        return;
    auto destroyEncoder = reinterpret_cast<DestroyKVREncoderFunction>(dlsym(libraryHandle, "DestroyKVREncoder"));
    auto destroyLoader = reinterpret_cast<DestroyKVRVideoLoaderFunction>(dlsym(libraryHandle, "DestroyKVRVideoLoader"));
    // The exchange clears the shared pointer before the object is destroyed, so that a later look
    // at encoder finds null and not a dead object.
    if (KVREncoder* current = encoder.exchange(nullptr); current != nullptr && destroyEncoder != nullptr)
        destroyEncoder(current);
    if (videoLoader != nullptr && destroyLoader != nullptr)
        destroyLoader(videoLoader);
    videoLoader = nullptr;
    dlclose(libraryHandle);
}

// Checks both the path as configured and the path it resolves to, and puts the first offending one
// into reason. On true, reason stays untouched.
bool Dashcam::IsLibraryFileTrusted(const std::string& realPath, std::string& reason) const
{
    // Only a library that no one but root can change is loaded into a process running as
    // root: the file, the folder it is named in and, behind a link, the file's own folder.
    if (geteuid() != 0)
        return true;
    // Without a link some of these paths are the same and are simply checked twice.
    const std::vector<std::string> checked = {libraryPath, FolderOf(libraryPath), realPath,
                                              std::filesystem::path(realPath).parent_path().string()};
    for (const std::string& path : checked)
    {
        struct stat info;
        if (stat(path.c_str(), &info) == 0 && IsWritableByOthers(info))
        {
            reason = "'" + path + "' can be changed by a user other than root; the library is not loaded";
            return false;
        }
    }
    return true;
}

// Each failed step returns early and leaves libraryAvailable as it was; it is set to true only at
// the very end. The handle may therefore be open while the recorder is unavailable, which is why
// Init tests both and the destructor closes the handle in either case.
void Dashcam::LoadLibrary()
{
    // Without the file the feature is simply off.
    if (!Helpers::FileExists(libraryPath))
        return;
    // Opened by its real path: the file checked is the file loaded, and a library once
    // loaded under the relative name is not taken for whatever that name means later.
    std::error_code error;
    const std::string realPath = std::filesystem::canonical(libraryPath, error).string();
    if (error)
        return;
    std::string reason;
    if (!IsLibraryFileTrusted(realPath, reason))
    {
        log.AddEscaped(LogType::Error, "KVR: " + reason);
        return;
    }
    // Kept mapped after dlclose: the video libraries it brings along keep process-wide
    // state (codec tables, thread pools) that does not survive being unmapped.
    libraryHandle = dlopen(realPath.c_str(), RTLD_LAZY | RTLD_NODELETE);
    // dlerror may return null, and a std::string must not be built from a null pointer.
    if (libraryHandle == nullptr)
    {
        const char* text = dlerror();
        log.AddEscaped(LogType::Error, std::string("KVR: ") + (text != nullptr ? text : ""));
        return;
    }

    // The version comes before any other call, since the other functions and structures can be
    // relied on only if both sides were built for the same interface.
    auto checkVersion = reinterpret_cast<CheckKVRVersionFunction>(dlsym(libraryHandle, "CheckKVRVersion"));
    if (checkVersion == nullptr || checkVersion() != KVRInterfaceVersion)
    {
        log.AddFormatted(LogType::Error, MessageTable::Get(MsgPluginVersionWrong), libraryPath.c_str());
        return;
    }

    auto getInfo = reinterpret_cast<GetKVREncoderInfoFunction>(dlsym(libraryHandle, "GetKVREncoderInfo"));
    const KVREncoderInfo* info = getInfo != nullptr ? getInfo() : nullptr;
    // The size the library reports must cover the fields read below; a shorter structure would be
    // read past its end.
    if (info == nullptr || info->size < MinimumInfoSize)
    {
        log.Add(LogType::Error, MessageTable::Get(MsgKvrLibraryError));
        return;
    }
    minimumWidth = info->widthMin;
    maximumWidth = info->widthMax;
    minimumHeight = info->heightMin;
    maximumHeight = info->heightMax;
    libraryManagesMemory = info->managesMemory != 0;
    SettingsKvr& kvr = recorderSettings;
    // The library counts in bit/s, the setting in kbit/s: 20000000 becomes 20000. The cap keeps a
    // huge limit from turning negative in the cast to int.
    const auto toKbit = [](uint64_t bits)
    { return static_cast<int>(std::min<uint64_t>(bits / 1000, static_cast<uint64_t>(INT_MAX))); };
    kvr.bitrate.SetLimits(toKbit(info->bitrateMin), toKbit(info->bitrateMax));
    // A first range from the first codec; GetMaxFrameRate replaces the upper end once the chosen
    // codec, sensor and exposure are known.
    const int firstLimit = info->codecs.empty() ? 1 : std::max(1, info->codecs.front().fpsLimit);
    kvr.fps.SetLimits(1, firstLimit);
    kvr.gopSize.SetLimits(info->gopMin, info->gopMax);
    kvr.codec.SetLimits(0, std::max(0, static_cast<int>(info->codecs.size()) - 1));
    // Both lists keep the order of info->codecs, so the codec setting indexes either of them.
    for (const KVRCodec& codec : info->codecs)
    {
        codecNames.push_back(codec.name);
        codecFrameRateLimits.push_back(codec.fpsLimit);
    }
    libraryAvailable = true;
}

// Bits per pixel of the images the encoder will get. The virtual sensor with debayering and colour
// output counts as 24, all else is what the camera reports, and without a camera 8 is assumed so
// that Init can go on.
int Dashcam::GetBitsPerPixel() const
{
    Camera* camera = MadeCamera();
    if (!camera)
        return 8;
    if (settings.camera.useDeBayer.value && camera->IsColorOutput() && camera->GetSensorType() == VirtualSensorType)
        return 24;
    return camera->GetBitsPerPixel();
}

// Gives the longest history in seconds that the memory allows. available is written only when
// there is too little memory, so the caller must set it to true beforehand.
int Dashcam::ComputeHistoryCapacity(bool libraryManagesMemory, int64_t availableBytes, int width, int height,
                                    int bitsPerPixel, int fps, bool& available)
{
    if (libraryManagesMemory)
    {
        // A library that keeps its own memory is budgeted at 20 MiB per second of video, whatever
        // the image size. Above 4096 MiB 60 % of the memory is used: 5000 MiB give 3000 / 20 = 150
        // s. Below that 200 MiB are left free: 1200 MiB give 1000 / 20 = 50 s. From 101 to 200 MiB
        // the result is a fixed 5 s.
        const int64_t mib = availableBytes >> 20;
        if (mib > 4096)
        {
            const long seconds = static_cast<long>(static_cast<double>(mib) * 0.6);
            return seconds <= 0 ? 5 : static_cast<int>(seconds / 20);
        }
        if (mib > 200)
            return static_cast<int>((mib - 200) / 20);
        if (mib > 100)
            return 5;
        available = false;
        return -1;
    }
    // Here raw frames fill the memory. With 2000000000 bytes, 1920 x 1080 at 8 bits and 30 fps, 60
    // % hold 578 frames of 2073600 bytes, and 578 / 30 gives 19 s.
    const double frameBytes = static_cast<double>(width) * height * (bitsPerPixel / 8);
    // Without a camera the size is 0 x 0; this avoids dividing by zero and allows no history.
    if (frameBytes <= 0 || fps <= 0)
        return 0;
    return static_cast<int>(static_cast<double>(availableBytes) * 0.6 / frameBytes) / fps;
}

// History and future each get the full capacity as their upper limit; their sum is not bounded
// here.
void Dashcam::ApplyHistoryCapacity(int capacity)
{
    historyCapacity = capacity;
    recorderSettings.videoHistoryTime.SetLimits(0, capacity);
    recorderSettings.videoFutureTime.SetLimits(0, capacity);
}

// Replaces the estimate made from free memory by what the encoder really holds: a ring of 300
// frames at 30 fps allows 10 s. Without an encoder or with an empty ring the earlier limits stay.
// Used only for a library that does not manage its own memory.
void Dashcam::LimitHistoryByRing()
{
    KVREncoder* current = encoder;
    if (current == nullptr)
        return;
    const int frames = current->GetRingCapacity();
    if (frames <= 0)
        return;
    const int fps = recorderSettings.fps.Value();
    ApplyHistoryCapacity(fps == 0 ? 0 : frames / fps);
}

// Finds the highest frame rate for the codec, the sensor type, the image size and the exposure.
// Besides returning it, this sets the upper limit of the fps setting, so Init and Configure call
// it before they use that setting.
int Dashcam::GetMaxFrameRate()
{
    int width = 0;
    int height = 0;
    int type = 0;
    if (Camera* camera = MadeCamera())
    {
        width = camera->GetImageWidth();
        height = camera->GetImageHeight();
        type = camera->GetSensorType();
    }
    const int codec = recorderSettings.codec.Value();
    // A codec number outside the list, as when no library was loaded, falls back to the present
    // upper limit of the fps setting.
    const int codecLimit = (codec >= 0 && static_cast<size_t>(codec) < codecFrameRateLimits.size())
                               ? codecFrameRateLimits[codec]
                               : recorderSettings.fps.Max();
    int limit = codecLimit;
    if (type == 29 || type == 30)
    {
        const int64_t pixels = static_cast<int64_t>(width / 16) * 13824;
        // The integer steps must stay in this order, since each division drops its remainder. For
        // the smaller widths a is rounded up to a multiple of 4, so 125 becomes 128, and the floor
        // of 124 also keeps the division by a below from meeting zero.
        int64_t a = pixels / 8700;
        if (pixels <= 1426799)
            a = (a + 3) / 4 * 4;
        a = std::max<int64_t>(a, 124);
        int64_t t = (((a * (std::max(height, 2) + 203 / a + 6) + 1022) * 5) >> 4) & 0x7FFFFFF;
        // The factor has 28 bits and t at most 27 after the mask, so the product fits into 64
        // bits. The result is the time per frame: 1000000 / t turns 8333 into 120 frames per
        // second.
        t = static_cast<int64_t>((static_cast<uint64_t>(t) * 159072864ull) >> 32);
        limit = t == 0 ? 0 : static_cast<int>(1000000 / t);
    }
    else if (type == 22 || type == 24)
    {
        if (width > 1920)
        {
            limit = 20;
        }
        else
        {
            // Coefficients of a sixth-degree polynomial in the image height, one set per width
            // range: above 1440, 961 to 1440, and up to 960. They are stored without signs; the
            // sum below alternates them.
            static constexpr double Wide[7] = {1308, 9.4989, 0.035931, 7.5399e-5, 8.8295e-8, 5.3888e-11, 1.3333e-14};
            static constexpr double Middle[7] = {1604.3, 11.22, 0.041504, 8.5887e-5, 9.9693e-8, 6.0503e-11, 1.4915e-14};
            static constexpr double Narrow[7] = {2307.2,    17.806,     0.069398,  1.4847e-4,
                                                 1.7623e-7, 1.0861e-10, 2.7067e-14};
            const double* c = width > 1440 ? Wide : (width > 960 ? Middle : Narrow);
            const double h = height;
            const double value = c[0] - c[1] * h + c[2] * h * h - c[3] * std::pow(h, 3) + c[4] * std::pow(h, 4) -
                                 c[5] * std::pow(h, 5) + c[6] * std::pow(h, 6);
            // Stays 10 frames per second below the rounded-down curve.
            limit = static_cast<int>(std::floor(value)) - 10;
        }
    }
    // The sensor formulas above replace the codec's limit, so it is applied once more for a
    // library that manages its own memory.
    if (libraryManagesMemory)
        limit = std::min(limit, codecLimit);
    // Short exposures do not bound the rate (and below 1000 µs the bound would divide by 0).
    const int exposure = settings.camera.exposure.Value();
    // Whole milliseconds are used: 20000 µs allow 1000 / 20 = 50 frames per second, and 33333 µs
    // count as 33 ms and allow 30.
    if (exposure >= ExposureLimitFrom)
        limit = std::min(limit, 1000 / (exposure / 1000));
    Property<int>& fps = recorderSettings.fps;
    // The setting's upper limit never falls below its lower one, while the returned limit may.
    fps.SetLimits(fps.Min(), std::max(fps.Min(), limit));
    return limit;
}

// Makes the encoder and, if the library offers one, the video loader, then starts recording
// through Restart. A failure sets libraryAvailable to false, which also makes IsExclusive answer
// false.
bool Dashcam::Init()
{
    if (libraryHandle == nullptr || !libraryAvailable)
    {
        log.Add(LogType::Message, MessageTable::Get(MsgKvrNotInstalled));
        libraryAvailable = false;
        return false;
    }
    auto create = reinterpret_cast<CreateKVREncoderFunction>(dlsym(libraryHandle, "CreateKVREncoder"));
    auto createLoader = reinterpret_cast<CreateKVRVideoLoaderFunction>(dlsym(libraryHandle, "CreateKVRVideoLoader"));
    if (create == nullptr)
    {
        log.Add(LogType::Error, MessageTable::Get(MsgKvrInitFailed));
        log.Add(LogType::Message, MessageTable::Get(MsgKvrNotInstalled));
        libraryAvailable = false;
        return false;
    }

    // Comes first because it sets the range of the fps setting, which the history capacity below
    // is computed from.
    const int limit = GetMaxFrameRate();
    Camera* camera = MadeCamera();
    const int width = camera ? camera->GetImageWidth() : 0;
    const int height = camera ? camera->GetImageHeight() : 0;
    const int bitsPerPixel = GetBitsPerPixel();
    bool available = true;
    const int capacity = ComputeHistoryCapacity(libraryManagesMemory, Helpers::GetAvailableMemory(), width, height,
                                                bitsPerPixel, recorderSettings.fps.Value(), available);
    if (!available)
    {
        libraryAvailable = false;
        log.Add(LogType::Message, MessageTable::Get(MsgKvrNotInstalled));
        return false;
    }
    // The limits must be in place before the history and future times are read for the encoder.
    ApplyHistoryCapacity(capacity);

    // Made before the encoder and kept if that fails, because converting and showing stored videos
    // needs only the loader.
    if (createLoader != nullptr)
        videoLoader = createLoader();
    // The encoder runs at the camera's rate, capped by the limit: a camera rate of -1 counts as
    // 60, and with a limit of 50 the encoder gets 50.
    const int frameRate = std::min(limit, CameraFrameRate(settings.camera.frameRate.Value()));
    SettingsKvr& kvr = recorderSettings;
    KVREncoder* created =
        create(width, height, bitsPerPixel, historyCapacity, kvr.bitrate.Value(), frameRate, 1,
               kvr.videoHistoryTime.Value(), kvr.videoFutureTime.Value(), kvr.gopSize.Value(), kvr.codec.Value());
    if (created == nullptr)
    {
        log.Add(LogType::Error, MessageTable::Get(MsgKvrLibraryError));
        log.Add(LogType::Error, MessageTable::Get(MsgKvrInitFailed));
        log.Add(LogType::Message, MessageTable::Get(MsgKvrNotInstalled));
        libraryAvailable = false;
        return false;
    }
    videoFrameRate = frameRate;
    log.AddEscaped(LogType::Message, "KVR version: " + created->GetVersion());
    kvr.ReadVideoIndex();
    // Both callbacks are set before the pointer is stored in encoder, so that whoever finds an
    // encoder there finds one that reports its videos. They capture this, so the encoder must not
    // outlive the recorder.
    created->SetVideoStartedCallback([this](const std::string& path) { OnVideoStarted(path); });
    created->SetVideoSavedCallback([this] { OnVideoSaved(); });
    encoder = created;
    libraryAvailable = true;
    // Reads the ring through encoder, so it has to follow the assignment above.
    if (!libraryManagesMemory)
        LimitHistoryByRing();
    Restart();
    return true;
}

// Passes the current image size and settings to the existing encoder. False means that there is no
// encoder or that it refused the values.
bool Dashcam::Configure()
{
    KVREncoder* current = encoder;
    if (current == nullptr)
        return false;
    const int limit = GetMaxFrameRate();
    const int bitsPerPixel = GetBitsPerPixel();
    Camera* camera = MadeCamera();
    const int width = camera ? camera->GetImageWidth() : 0;
    const int height = camera ? camera->GetImageHeight() : 0;
    const int frameRate = std::min(CameraFrameRate(settings.camera.frameRate.Value()), limit);
    SettingsKvr& kvr = recorderSettings;
    const bool configured =
        current->Configure(width, height, bitsPerPixel, kvr.bitrate.Value(), frameRate, 1, kvr.videoHistoryTime.Value(),
                           kvr.videoFutureTime.Value(), kvr.gopSize.Value(), kvr.codec.Value());
    // Changed only on success, so AddFrame keeps pacing by the rate the encoder last accepted.
    if (configured)
        videoFrameRate = frameRate;
    if (configured && !libraryManagesMemory)
        LimitHistoryByRing();
    return configured;
}

// Can be called while already running: a thread that is still joinable is not started a second
// time.
void Dashcam::Start()
{
    KVREncoder* current = encoder;
    MutexLock run(runLock);
    running = true;
    // The first image after a start is only stored for comparison, so a change that happened
    // during the pause triggers nothing.
    previousEventFrameValid = false;
    // Makes AddFrame count from its next image instead of from a due time before the pause.
    frameScheduleReset = true;
    if (recorderSettings.eventExternal.value && !inputThread.joinable())
        inputThread = std::thread(&Dashcam::InputThread, this);
    if (!saveThread.joinable())
    {
        {
            // Stop leaves StateQuit behind when there was no save thread to take it; a new thread
            // would end at once on it. Both fields are set before the thread exists.
            MutexLock lock(mutex);
            state = StateIdle;
            saveThreadEnded = false;
        }
        saveThread = std::thread(&Dashcam::SaveThread, this);
    }
    if (current != nullptr)
        current->StartRecording();
    recorderSettings.recorderState = RecorderRecording;
}

// Holds runLock while joining both threads, so neither of them, nor anything they call, may take
// runLock: no Start, Stop or TriggerEvent from a save or an encoder callback. Either would wait
// for the other for good.
void Dashcam::Stop()
{
    KVREncoder* current = encoder;
    MutexLock run(runLock);
    // From here on the automatic event asks for nothing more.
    running = false;
    if (current != nullptr)
    {
        current->CancelVideo();
        current->StopRecording();
    }
    // Clears what GetVideoState has not yet reported, so that a cancelled video is not announced
    // later.
    videoStarted = false;
    videoWritten = false;
    saving = false;
    // 2 for enabled but stopped, 0 (RecorderOff) when the recorder is disabled.
    recorderSettings.recorderState = 2 * (recorderSettings.enabled.value ? 1 : 0);
    {
        MutexLock lock(mutex);
        state = StateQuit; // never replaced by a save request (see RequestSaveLocked)
    }
    stateChanged.notify_all();
    if (saveThread.joinable())
    {
        // The save thread ends at the quit, at the latest after the save it may be in; a
        // video begun after the cancel above is cancelled too, so the wait has an end.
        UniqueLock lock(mutex);
        while (!lock.WaitFor(stateChanged, SaveCancelInterval, [this]() REQUIRES(mutex) { return saveThreadEnded; }))
        {
            // Released for the cancel because the save thread needs this mutex to report its end.
            lock.Unlock();
            if (current != nullptr)
                current->CancelVideo();
            lock.Lock();
        }
        lock.Unlock();
        saveThread.join();
    }
    if (inputThread.joinable())
    {
        // The watcher may be between two waits: an abort ends the next wait at once.
        Pelikor::Instance().AbortWaitingForInputEvent();
        inputThread.join();
    }
}

void Dashcam::StopIfActive()
{
    if (HasEncoder())
        Stop();
}

// Applies changed settings. A disabled recorder or a save in progress leads to Stop alone. If the
// encoder refuses the new values, the recorder is switched off in the settings, so the pages show
// it as off.
void Dashcam::Restart()
{
    if (!HasEncoder())
        return;
    if (!recorderSettings.enabled.value || saving)
    {
        Stop();
        return;
    }
    if (Configure())
    {
        Start();
        return;
    }
    recorderSettings.enabled.value = false;
    recorderSettings.recorderState = RecorderOff;
}

// Stops the recorder before the camera and restarts it afterwards, so that Configure reads the
// image size of the restarted camera. A camera that is not grabbing is left as it is.
void Dashcam::RestartWithCamera()
{
    if (!HasEncoder() || !recorderSettings.enabled.value)
        return;
    Stop();
    if (Camera* camera = MadeCamera(); camera && camera->IsGrabbing())
    {
        std::this_thread::sleep_for(CameraSettleTime);
        camera->Stop();
        std::this_thread::sleep_for(CameraSettleTime);
        camera->Start();
    }
    Restart();
}

// Asks for a video and returns at once, with the counter read before the save thread is woken.
// Returns 0 if no save thread is running. Requests that arrive before the thread takes the first
// merge into one video.
int Dashcam::TriggerEvent()
{
    ++triggerRequests;
    int count = 0;
    {
        // Held across the check and the request, so that Stop cannot join the save thread in
        // between. The order is runLock, then mutex, as in Start and Stop.
        MutexLock run(runLock);
        if (!saveThread.joinable())
            return 0;
        MutexLock lock(mutex);
        // The counter as the request finds it: the save it asks for may count up as soon
        // as the save thread is woken.
        count = recorderSettings.videoCount.Value();
        RequestSaveLocked();
    }
    stateChanged.notify_all();
    return count;
}

// Cancels in the encoder only; a request the save thread has not taken yet stays and is still
// served.
void Dashcam::CancelSave()
{
    if (KVREncoder* current = encoder)
        current->CancelVideo();
}

// Reading started and written also clears them, so each event is reported to one caller only; two
// pages polling in parallel would take them from each other. Without an encoder progress is -1.
void Dashcam::GetVideoState(bool& started, bool& written, std::string& name, int& progress)
{
    started = videoStarted.exchange(false);
    written = videoWritten.exchange(false);
    name = GetVideoName();
    KVREncoder* current = encoder;
    progress = current != nullptr ? current->GetProgress() : -1;
}

std::string Dashcam::GetVideoName()
{
    MutexLock lock(nameLock);
    return videoName;
}

// The caller must hold mutex, and notifies stateChanged after releasing it.
void Dashcam::RequestSaveLocked()
{
    // A quit stays a quit: the save thread must see it to end.
    if (state != StateQuit)
        state = StateSave;
}

// True only between a request and the moment the save thread takes it; during the save itself the
// state is idle again.
bool Dashcam::IsSaveRequested()
{
    MutexLock lock(mutex);
    return state == StateSave;
}

void Dashcam::SetVideoName(const std::string& name)
{
    MutexLock lock(nameLock);
    videoName = name;
}

int Dashcam::GetRingBufferSize()
{
    KVREncoder* current = encoder;
    return current != nullptr ? current->GetRingCapacity() : -1;
}

std::string Dashcam::GetEncoderVersion()
{
    KVREncoder* current = encoder;
    return current != nullptr ? current->GetVersion() : "0.0.0.0";
}

std::string Dashcam::GetEncoderInfo()
{
    KVREncoder* current = encoder;
    return current != nullptr ? current->GetInfo() : std::string();
}

std::string Dashcam::GetEncoderDate()
{
    KVREncoder* current = encoder;
    return current != nullptr ? current->GetBuildDate() : std::string();
}

bool Dashcam::IsRtspAvailable()
{
    KVREncoder* current = encoder;
    return current != nullptr && current->IsRtspAvailable();
}

// The recorder claims the device for itself only while the library is usable, the recorder is
// enabled, allowQuorix is off and the fallback user is active. The constructor prints its banner
// under the same conditions.
bool Dashcam::IsExclusive() const
{
    return libraryAvailable && recorderSettings.enabled.value && !recorderSettings.allowQuorix.value &&
           RootHelper::IsFallbackUserActive();
}

namespace
{
int64_t QualityBase(int width, int height, int fps, int factor)
{
    // Multiplied in 64 bits, since large images at high rates exceed an int. For 1920 x 1080 at 30
    // fps and factor 1 the product is 62208000 and the result 3032 kbit/s.
    const int64_t product = static_cast<int64_t>(width) * height * fps * factor;
    return static_cast<int64_t>(static_cast<double>(product) * QualityFactor);
}
} // namespace

// Derives the level from the bitrate, as no level is stored. With a base of 3032, bitrates up to
// 3032 are level 0, from 12128 level 2, and those between level 1. Without a camera the base is 0
// and a positive bitrate reads as level 2.
int Dashcam::GetQuality()
{
    Camera* camera = MadeCamera();
    const int width = camera ? camera->GetImageWidth() : 0;
    const int height = camera ? camera->GetImageHeight() : 0;
    const int64_t base = QualityBase(width, height, recorderSettings.fps.Value(), 1);
    const int bitrate = recorderSettings.bitrate.Value();
    if (bitrate <= base)
        return 0;
    if (bitrate >= 4 * base)
        return 2;
    return 1;
}

void Dashcam::SetQuality(int quality)
{
    Camera* camera = MadeCamera();
    const int width = camera ? camera->GetImageWidth() : 0;
    const int height = camera ? camera->GetImageHeight() : 0;
    // Levels 0, 1 and 2 mean one, two and four times the base, which places each inside the range
    // GetQuality maps back to it: at 1920 x 1080 and 30 fps they are 3032, 6065 and 12130.
    const int factor = quality <= 0 ? 1 : (quality == 1 ? 2 : 4);
    Property<int>& bitrate = recorderSettings.bitrate;
    const int64_t wanted = QualityBase(width, height, recorderSettings.fps.Value(), factor);
    // The encoder's limits win over the wanted level, so after clamping GetQuality may report
    // another level than the one set.
    const int value = static_cast<int>(std::clamp<int64_t>(wanted, bitrate.Min(), bitrate.Max()));
    // Goes through the change history, and only for a real change, so that choosing the same level
    // again adds no entry.
    if (value != bitrate.Value())
        settings.changeHistory.Set(bitrate, value);
}

// Fits a camera area to the image sizes the encoder takes and returns whether it changed one. Does
// nothing while the recorder is disabled or no limits were read from the library.
bool Dashcam::LimitAoi(int& left, int& right, int& top, int& bottom) const
{
    if (!recorderSettings.enabled.value || minimumWidth < 1)
        return false;
    bool changed = false;
    if (right - left <= minimumWidth)
    {
        left = 0;
        right = minimumWidth - 1;
        changed = true;
    }
    else if (right - left >= maximumWidth)
    {
        // Both edges belong to the area, hence the -1: from left 100 a maximum of 1920 ends at
        // 2019. The left edge stays where it is.
        right = left + maximumWidth - 1;
        changed = true;
    }
    if (bottom - top <= minimumHeight)
    {
        top = 0;
        bottom = minimumHeight - 1;
        changed = true;
    }
    else if (bottom - top >= maximumHeight)
    {
        bottom = top + maximumHeight - 1;
        changed = true;
    }
    return changed;
}

// Starts the conversion of a stored video; GetVideoFrameJpeg then delivers its frames. The
// parameter running hides the member of the same name, so the recorder's own state is not touched
// here.
bool Dashcam::ConvertVideo(const std::string& name, int& frames, int& duration, bool& running, std::string& message)
{
    frames = 0;
    duration = 0;
    running = false;
    message.clear();
    if (videoLoader == nullptr)
        return false;
    // Only a name inside the video folder.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return false;
    const std::string path = settings.directoryVideo.value + "/" + name;
    // Too many frames is a warning, not a failure: message is filled, and the method still returns
    // true with the counts set by the loader.
    if (videoLoader->Convert(path, frames, duration) == KVRVideoLoader::TooManyFrames)
    {
        message = MessageTable::GetString(MsgVideoTooLong);
        log.Add(LogType::Warning, message);
    }
    int converted = 0;
    running = videoLoader->IsRunning(converted);
    return true;
}

// Returns the number of frames the loader reports after the abort, 0 without a loader.
int Dashcam::AbortConversion()
{
    if (videoLoader == nullptr)
        return 0;
    videoLoader->Abort();
    int frames = 0;
    videoLoader->IsRunning(frames);
    return frames;
}

bool Dashcam::IsConversionRunning(int& frames)
{
    frames = 0;
    return videoLoader != nullptr && videoLoader->IsRunning(frames);
}

std::vector<uint8_t> Dashcam::GetVideoFrameJpeg(int n)
{
    if (videoLoader == nullptr)
        return {};
    return videoLoader->GetFrameJpeg(n);
}

// The caller should look at "exists" first; when it is false, the object holds no other field.
JsonValue Dashcam::GetVideoInfo(const std::string& path)
{
    JsonValue facts(Json::objectValue);
    KVRVideoInfo info;
    if (videoLoader == nullptr || !videoLoader->GetVideoInfo(path, info))
    {
        facts["exists"] = false;
        return facts;
    }
    facts["codec"] = info.codec;
    facts["width"] = info.width;
    facts["height"] = info.height;
    facts["bitrate"] = Helpers::FormatByteSize(info.bitrate, "bit/s");
    char duration[32];
    // The loader's duration is in milliseconds: 12340 becomes "12.34".
    snprintf(duration, sizeof duration, "%.2f", info.duration / 1000.0);
    facts["duration"] = duration;
    facts["frames"] = info.frames;
    facts["fps"] = static_cast<double>(info.fps);
    facts["exists"] = true;
    return facts;
}

// --- frames and automatic events ------------------------------------------------------------

void Dashcam::AddFrame(cv::Mat& image, int64_t timeStamp)
{
    KVREncoder* current = encoder;
    SettingsKvr& kvr = recorderSettings;
    if (current == nullptr || !kvr.enabled.value || image.empty())
        return;
    // Frames faster than the video's rate would not be kept, and are not handed over.
    bool take = true;
    if (const int rate = videoFrameRate; rate > 0)
    {
        const auto now = std::chrono::steady_clock::now();
        const auto interval =
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / rate));
        // After a start the first image is due at once.
        if (frameScheduleReset.exchange(false))
            nextFrameDue = now;
        // A tenth of the interval is allowed for jitter: at 25 fps, 40 ms apart, an image arriving
        // 36 ms after the last due time is still taken. Without it, slightly early images would be
        // dropped and the video would lose frames.
        take = now + interval / 10 >= nextFrameDue;
        // The next due time follows from the last one, not from now, so that small delays do not
        // add up. After a gap it starts afresh: due at 100 ms with an interval of 40 ms, an image
        // at 130 ms sets 140, while one at 150 ms sets 190 instead of a time already past.
        if (take)
            nextFrameDue = nextFrameDue + interval < now ? now + interval : nextFrameDue + interval;
    }
    const bool overlay = kvr.overlay.value;
    if (!overlay)
    {
        // Drops the old drawings, so that switching the overlay on again does not show an outdated
        // time or count.
        textStamp.Clear();
        eventStamp.Clear();
    }
    else
    {
        // Every image carries the overlay, also those the video does not take, so that the
        // live view and the rings show it on each. It is drawn anew for the frames the video
        // takes; the others get the last drawing, which costs a fraction of drawing text.
        if (take || !textStamp.Fits(image))
            RenderTextStamp(image, timeStamp);
        textStamp.Apply(image);
    }
    if (take)
        current->PushFrame(image);

    cv::Rect area;
    if (!overlay || !kvr.eventAuto.value || !GetEventArea(area))
    {
        eventStamp.Clear();
        return;
    }
    if (take || !eventStamp.Fits(image))
        RenderEventStamp(image, area);
    eventStamp.Apply(image);
}

// Draws the time and, below it, the system name into a strip at the bottom of the image. timeStamp
// is in nanoseconds since the epoch of the system clock.
void Dashcam::RenderTextStamp(const cv::Mat& image, int64_t timeStamp)
{
    const int height = settings.overlayTextHeight.Value();
    const int timeLine = image.rows - height - 8;
    const int nameLine = image.rows - 8;
    // From above the first line's letters (and a shadow below the last) to the bottom.
    const int top = timeLine - 2 * height - settings.overlayThickness.Value();
    const auto time = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(timeStamp)));
    const std::string timeText = Helpers::GetDateTimeWithMs(time);
    const std::string nameText = settings.systemName.value;
    textStamp.Render(image.size(), image.type(), cv::Rect(0, top, image.cols, image.rows - top),
                     [&](cv::Mat& canvas, cv::Point origin)
                     {
                         RecorderPeers& peers = RecorderPeers::Get();
                         // The canvas holds only the strip, so positions in the image are shifted
                         // by its origin.
                         peers.DrawOverlayText(canvas, timeText, 10 - origin.x, timeLine - origin.y);
                         peers.DrawOverlayText(canvas, nameText, 10 - origin.x, nameLine - origin.y);
                     });
}

void Dashcam::RenderEventStamp(const cv::Mat& image, const cv::Rect& area)
{
    const int height = settings.overlayTextHeight.Value();
    // Leaves room for the label and the line thickness around the frame. With height 20 and
    // thickness 2 it is 50, and an area of 100 x 80 at (300, 200) gives a band of 360 x 180 at
    // (250, 150); the extra 160 on the right are for the digits of the count.
    const int margin = 2 * height + settings.overlayThickness.Value() + 8;
    // The frame, "Auto Event" above its top left corner, the count right of its bottom
    // right one.
    const cv::Rect band(area.x - margin, area.y - margin, area.width + 2 * margin + 8 * height,
                        area.height + 2 * margin);
    const std::string count = std::to_string(changedPixels.load());
    const bool shadow = settings.overlayUseShadow.value;
    // White on grey images, where the first channel alone counts. The green is the same in BGR and
    // RGB order.
    const cv::Scalar color = image.channels() == 1 ? cv::Scalar(255, 255, 255, 255) : cv::Scalar(0, 255, 0);
    eventStamp.Render(image.size(), image.type(), band,
                      [&](cv::Mat& canvas, cv::Point origin)
                      {
                          const cv::Rect frame = area - origin;
                          // Drawn first and one pixel further down and right, so that the coloured
                          // frame lies on top of it.
                          if (shadow)
                              cv::rectangle(canvas, frame + cv::Point(1, 1), cv::Scalar(0, 0, 0, 0), 1, cv::LINE_8);
                          cv::rectangle(canvas, frame, color, 1, cv::LINE_8);
                          RecorderPeers& peers = RecorderPeers::Get();
                          peers.DrawOverlayText(canvas, "Auto Event", frame.x, frame.y);
                          peers.DrawOverlayText(canvas, count, frame.x + frame.width, frame.y + frame.height);
                      });
}

// Moves the event area from sensor coordinates to those of the image: with the event area's left
// edge at 500 and the camera area's at 200, x is 300. False only if it begins left of or above the
// image; size and far edges are for the caller to check.
bool Dashcam::GetEventArea(cv::Rect& area)
{
    const SettingsKvr& kvr = recorderSettings;
    const SettingsCamera& camera = settings.camera;
    area = cv::Rect(kvr.eventAoiLeft.Value() - camera.aoiLeft.Value(), kvr.eventAoiTop.Value() - camera.aoiTop.Value(),
                    kvr.eventAoiRight.Value() - kvr.eventAoiLeft.Value(),
                    kvr.eventAoiBottom.Value() - kvr.eventAoiTop.Value());
    return area.x >= 0 && area.y >= 0;
}

// Compares the event area with that of the previous image and asks for a video when enough pixels
// changed. Images during a save are skipped and do not replace the stored one.
void Dashcam::CheckAutoEvent(const cv::Mat& image)
{
    SettingsKvr& kvr = recorderSettings;
    if (!running || !kvr.eventAuto.value || saving)
        return;
    cv::Rect area;
    if (!GetEventArea(area))
        return;
    // The intersection equals the area only if the area lies wholly inside the image; otherwise
    // taking image(area) would throw.
    if (area.width <= 0 || area.height <= 0 || (area & cv::Rect(0, 0, image.cols, image.rows)) != area)
        return;
    cv::Mat current;
    if (image.type() == CV_8UC3)
        cv::extractChannel(image(area), current, 1);
    else
        current = image(area);

    // After a change of the area or the image type the sizes no longer match; absdiff would throw,
    // so the new image only becomes the one to compare with.
    if (previousEventFrameValid && !previousEventImage.empty() && !current.empty() &&
        previousEventImage.rows == current.rows && previousEventImage.cols == current.cols &&
        previousEventImage.type() == current.type())
    {
        cv::Mat difference;
        cv::absdiff(current, previousEventImage, difference);
        // countNonZero takes a single channel. Viewed this way each channel value counts as a
        // pixel of its own.
        if (difference.channels() > 1)
            difference = difference.reshape(1);
        // Differences above eventBias become non-zero, all others 0; only the number of non-zero
        // values matters afterwards.
        cv::threshold(difference, difference, kvr.eventBias.Value(), kvr.eventBias.Max(), cv::THRESH_BINARY);
        const int changed = cv::countNonZero(difference);
        changedPixels = changed;
        // eventMinChanges is a percentage: for 200 x 100 pixels and 5 the limit is 1000, and 1001
        // changed pixels are the first to trigger. In 64 bits, because the product is formed
        // before the division.
        const int64_t limit = static_cast<int64_t>(area.width) * area.height * kvr.eventMinChanges.Value() / 100;
        if (limit < changed)
        {
            {
                MutexLock lock(mutex);
                RequestSaveLocked();
            }
            ++autoEvents;
            stateChanged.notify_all();
            // The next image is only stored, so one lasting change does not trigger twice in a
            // row.
            previousEventFrameValid = false;
            return;
        }
    }
    previousEventFrameValid = true;
    // A real copy is needed: current can be a view into the caller's image, which may be reused
    // for the next one.
    current.copyTo(previousEventImage);
}

// --- saving ---------------------------------------------------------------------------------

std::string Dashcam::BuildVideoName(int count, const std::string& systemName, const std::string& startTime)
{
    std::string safe;
    for (size_t i = 0; i < systemName.size(); ++i)
    {
        const char c = systemName[i];
        if (c == '/' || c == '\\' || c == '\0')
            safe += '_';
        else
            safe += c;
    }
    for (size_t at = safe.find(".."); at != std::string::npos; at = safe.find("..", at))
        safe.replace(at, 2, "__");
    char number[16];
    snprintf(number, sizeof number, "%05d", count);
    return std::string(number) + "_" + safe + "_" + startTime;
}

// Runs on the save thread or on the input thread, and blocks until the encoder has written the
// video. Without an encoder or a grabbing camera it does nothing, and the request is dropped.
void Dashcam::SaveVideo()
{
    KVREncoder* current = encoder;
    if (current == nullptr || !recorderSettings.enabled.value || !MadeCamera() || !MadeCamera()->IsGrabbing())
        return;
    // A save from the other thread waits here, and reads the counter and the time only after the
    // first is done, so the two get different names.
    MutexLock save(saveLock);
    const std::string folder = settings.directoryVideo.value;
    if (!Helpers::IsDirectory(folder))
        Helpers::CreateDirectory(folder);
    const std::string startTime = Helpers::GetDateTime(true);
    const std::string path =
        folder + "/" + BuildVideoName(recorderSettings.videoCount.Value(), settings.systemName.value, startTime);
    const int frames = current->WriteVideo(path + ".mp4");
    // The counter goes on past five digits; at the end of its type (or from a negative
    // value read from the counter file) it starts again at 0.
    Property<int>& count = recorderSettings.videoCount;
    if (count.Value() < 0 || count.Value() == std::numeric_limits<int>::max())
        count.SetUnchecked(-1);
    // The counter is stored whatever WriteVideo returned, the description only for a video with
    // frames.
    recorderSettings.WriteVideoIndex();
    if (frames > 0)
        WriteDescription(path + ".json", frames, startTime);
    // Comes after writing, so the space the new video took is already counted.
    RemoveOldVideos(folder);
}

// Writes the facts of the video as JSON next to it, with the settings as they are once the video
// is written.
void Dashcam::WriteDescription(const std::string& path, int frames, const std::string& startTime)
{
    SettingsKvr& kvr = recorderSettings;
    const SettingsCamera& camera = settings.camera;
    JsonValue description(Json::objectValue);
    // Back from kbit/s to bit/s, in 64 bits because 3000000 kbit/s would already exceed an int.
    description["Bitrate"] = static_cast<Json::Int64>(kvr.bitrate.Value()) * 1000;
    const int codec = kvr.codec.Value();
    description["Codec"] =
        (codec >= 0 && static_cast<size_t>(codec) < codecNames.size()) ? codecNames[codec] : std::string();
    description["FPS"] = kvr.fps.Value();
    description["Frames"] = frames;
    description["GoP"] = kvr.gopSize.Value();
    description["Info"] = GetEncoderInfo();
    description["NTP Connected"] = RecorderPeers::Get().IsNtpConnected();
    // The edges are inclusive, so 0 to 1079 is a height of 1080.
    description["Height"] = camera.aoiBottom.Value() - camera.aoiTop.Value() + 1;
    description["Width"] = camera.aoiRight.Value() - camera.aoiLeft.Value() + 1;
    Json::Value time(Json::objectValue);
    time["Start"] = startTime;
    time["History"] = kvr.videoHistoryTime.Value();
    time["Future"] = kvr.videoFutureTime.Value();
    description["Time"] = time;
    description.WriteFile(path, false);
}

// Space available to ordinary users, without the blocks reserved for root. If it cannot be read,
// the largest value is returned, so that RemoveOldVideos deletes nothing on an error.
uint64_t Dashcam::GetFreeSpace(const std::string& folder)
{
    struct statvfs info;
    if (statvfs(folder.c_str(), &info) != 0)
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

// Deletes one video at a time, the oldest first, until more than MinimumFreeSpace is free. It
// gives up when there is no video left, when one cannot be removed or when removing it gained
// nothing, so the loop always ends.
void Dashcam::RemoveOldVideos(const std::string& folder)
{
    uint64_t free = GetFreeSpace(folder);
    while (free <= MinimumFreeSpace)
    {
        std::vector<FileRecord> videos = Helpers::ListFileRecords(folder, {".mp4"});
        if (videos.empty())
            return;
        // The oldest by the counter's value: "100000_" comes after "99999_".
        const auto oldest = std::min_element(videos.begin(), videos.end(),
                                             [](const FileRecord& a, const FileRecord& b)
                                             {
                                                 const long long left = VideoCounterOf(a.name);
                                                 const long long right = VideoCounterOf(b.name);
                                                 // Equal counters are ordered by the rest of the
                                                 // name, so the choice does not depend on the order
                                                 // of the listing.
                                                 return left != right ? left < right : a.name < b.name;
                                             });
        const std::string name = oldest->name;
        std::error_code error;
        if (!std::filesystem::remove(folder + "/" + name, error) || error)
            return;
        log.AddFormatted(LogType::Message, MessageTable::Get(MsgVideoDeleted), name.c_str());
        const uint64_t after = GetFreeSpace(folder);
        if (after <= free)
            return; // removing it freed nothing (a second link to the same file, say)
        free = after;
    }
}

// Called by the encoder when it begins a video. While saving is set, CheckAutoEvent asks for
// nothing and Restart only stops.
void Dashcam::OnVideoStarted(const std::string& path)
{
    const std::string name = Helpers::GetFileName(path);
    // Set before videoStarted, so that a GetVideoState that sees the flag also finds the new name.
    SetVideoName(name);
    videoStarted = true;
    saving = true;
    recorderSettings.recorderState = RecorderSaving;
    log.AddFormatted(LogType::Message, MessageTable::Get(MsgVideoStarted), name.c_str());
}

void Dashcam::OnVideoSaved()
{
    videoWritten = true;
    saving = false;
    recorderSettings.recorderState = RecorderRecording;
    log.AddFormatted(LogType::Message, MessageTable::Get(MsgSaved), GetVideoName().c_str());
}

// --- threads --------------------------------------------------------------------------------

void Dashcam::SaveThread()
{
    pthread_setname_np(pthread_self(), "KVRSaveVideo");
    UniqueLock lock(mutex);
    for (;;)
    {
        lock.Wait(stateChanged, [this]() REQUIRES(mutex) { return state != StateIdle; });
        if (state == StateQuit)
        {
            state = StateIdle;
            // Set under mutex, since Stop waits for it on the same condition variable; the
            // notification below wakes that wait.
            saveThreadEnded = true;
            lock.Unlock();
            stateChanged.notify_all();
            return;
        }
        // Taken before the save, so that a request during it is served afterwards.
        state = StateIdle;
        lock.Unlock();
        SaveVideo();
        lock.Lock();
    }
}

// Watches one digital input. With eventMode off, each event saves a video. With it on, the absence
// of events does: a wait that ends without one saves a video, once, until an event comes again.
void Dashcam::InputThread()
{
    pthread_setname_np(pthread_self(), "KVRCheckInput");
    Pelikor& box = Pelikor::Instance();
    // The thread ends at once but stays joinable, so Stop still joins it.
    if (!box.HasDigitalInput())
        return;
    const SettingsKvr& kvr = recorderSettings;
    // Read once, so another pin takes effect only after Stop and Start; the timeout is read for
    // each wait.
    const unsigned pin = static_cast<unsigned>(kvr.eventPin.Value());
    bool armed = false;
    while (running)
    {
        // Selects two bits for the pin, its own and the one 16 higher: pin 2 gives 4 + 262144. The
        // pin must be below 16 to keep the shift within 32 bits.
        box.ConfigureInputEvent((1u << pin) + (1u << (pin + 16)));
        PKR::eWaitResult result = PKR::WAIT_TIMEOUT;
        unsigned events = 0;
        if (!box.WaitForInputEvent(static_cast<unsigned>(kvr.eventTimeout.Value()), result, events))
        {
            if (running)
                std::this_thread::sleep_for(InputRetryTime);
            continue;
        }
        // After an abort the loop condition decides: Stop has cleared running before it aborts the
        // wait, so the thread ends without saving.
        if (!running || result == PKR::WAIT_ABORTED)
            continue;
        const bool event = result == PKR::WAIT_EVENT;
        if (!kvr.eventMode.value)
        {
            if (event)
                SaveVideo();
            continue;
        }
        if (event)
        {
            // An event ends the silence, so the next wait without one saves again.
            armed = false;
        }
        else if (!armed)
        {
            SaveVideo();
            // Marks this silence as saved; otherwise each further timeout would write another
            // video. As armed starts out false, a silence right after the start also saves one.
            armed = true;
        }
    }
}
