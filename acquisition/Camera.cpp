// The camera object: construction, start and stop, ring sizing and the logging of
// camera-library results. Installation and sensor facts are in CameraInstall.cpp, the
// values applied at start in CameraValues.cpp, the two threads in CameraPipeline.cpp and
// the image operations in CameraImages.cpp.

#include "acquisition/Camera.h"
#include "acquisition/CameraPeers.h"

#include "acquisition/AutoExposure.h"
#include "acquisition/AutoWhiteBalance.h"
#include "acquisition/Dashcam.h"
#include "acquisition/FocusControl.h"
#include "acquisition/ImageBuffers.h"
#include "acquisition/Pelikor.h"
#include "acquisition/Rectifier.h"
#include "acquisition/RunningFlag.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "core/ProcessWide.h"
#include "settings/Settings.h"
#include "settings/SettingsCamera.h"

#include <opencv2/core/version.hpp>

#include <dlfcn.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <limits>

namespace
{
// The image library version this program was written and tested against.
constexpr int ImageLibraryMajor = 4;
constexpr int ImageLibraryMinor = 5;
constexpr int ImageLibraryRevision = 4;

int ToMegabytes(uint64_t bytes)
{
    const uint64_t megabytes = bytes >> 20;
    return megabytes > static_cast<uint64_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                              : static_cast<int>(megabytes);
}

// The call that ends a waiting LX_get_image is ours, not every camera library has it: it
// is looked up where the library is, at run time, and the stop goes without it (the
// grabber then ends at its time-out) when the library lacks it.
using AbortGetImageFunction = uint32_t (*)();

AbortGetImageFunction FindAbortGetImage()
{
    static const AbortGetImageFunction found =
        reinterpret_cast<AbortGetImageFunction>(dlsym(RTLD_DEFAULT, "LX_abort_get_image"));
    return found;
}
} // namespace

thread_local const Camera* Camera::grabberOfThisThread = nullptr;

Camera& Camera::Instance()
{
    return ProcessWide<Camera>::Get();
}

bool Camera::Exists()
{
    return ProcessWide<Camera>::Exists();
}

void Camera::ResetInstance()
{
    ProcessWide<Camera>::Reset();
}

Camera::Camera(Log& log, Settings& settings, Pelikor& pelikor)
    : log(&log), settings(&settings), cameraSettings(&settings.camera), pelikor(&pelikor),
      lender(std::make_shared<BufferLender>(*this))
{
    // The peers of the process thread are made before the camera, so that they are
    // destroyed after it at exit (the camera's destruction still stops grabbing).
    CameraPeers::Get().CreateThreadPeers();
    CreateAdjustmentPeers();

    UpdateBootTime();
}

void Camera::StartUp()
{
    uint8_t version[4] = {};
    LX_get_version(version);
    log->Add(LogType::InfoHeading, MessageTable::GetString(MsgCameraInformation));
    log->AddFormatted(LogType::Message, MessageTable::Get(MsgLentixVersion), version[0], version[1], version[2],
                      version[3]);
    libraryVersion = version[0] * 1000000 + version[1] * 10000 + version[2] * 100 + version[3];
    if (libraryVersion < LX_VERSION_NUMBER)
        log->AddFormatted(LogType::Warning, MessageTable::Get(MsgLibraryVersionMismatch), "LX", libraryVersion.load(),
                          LX_VERSION_NUMBER);

    CheckImageLibraryVersion(CV_VERSION_MAJOR, CV_VERSION_MINOR, CV_VERSION_REVISION);

    try
    {
        if (LX_install_camera(LX_CAMERA_LOCAL) == LX_OK)
        {
            int type = 0;
            LX_get_camera_type(&type);
            sensorType = type;
            BuildSensorInfo();
            MutexLock names(namesLock);
            probedSensorName = sensorName;
            LX_uninstall_camera();
        }
    }
    catch (const std::exception& error)
    {
        log->AddEscaped(LogType::Error, error.what());
    }

    Reinitialize();
    CreateImageBuffers();
    SetGamma(cameraSettings->gamma.Value(), false);
}

Camera::~Camera()
{
    Stop();
    if (processThread.joinable())
    {
        PostMessage(MessageType::Quit);
        processThread.join();
    }
    if (grabberThread.joinable())
        grabberThread.join();
    for (std::thread& retired : retiredGrabbers)
    {
        if (retired.joinable())
            retired.join();
    }
    {
        MutexLock lock(queueLock);
        queue.clear();
    }
    {
        MutexLock rings(ringLock);
        MutexLock live(liveLock);
        imageBuffers.reset();
    }
    {
        MutexLock buffers(bufferLock);
        cameraBuffers.clear();
    }
    // Buffers still held somewhere are freed when they are let go.
    lender->Detach();
}

void Camera::CreateAdjustmentPeers()
{
    focusControl = &FocusControl::Instance();
    autoExposure = &AutoExposure::Instance();
    autoWhiteBalance = &AutoWhiteBalance::Instance();
}

std::string Camera::GetSensorName() const
{
    MutexLock lock(namesLock);
    return sensorName;
}

std::string Camera::GetProbedSensorName() const
{
    MutexLock lock(namesLock);
    return probedSensorName;
}

bool Camera::IsVirtual() const
{
    return cameraSettings->isVirtual.value;
}

void Camera::UpdateBootTime()
{
    struct sysinfo info = {};
    const long uptime = sysinfo(&info) == 0 ? info.uptime : 0;
    bootTime = (static_cast<int64_t>(time(nullptr)) - uptime) * 1000000000LL;
}

// --- library results -------------------------------------------------------------------

void Camera::LogLastError(int site)
{
    char text[LX_ERROR_TEXT_SIZE] = {};
    LX_get_last_error(text, sizeof text);
    text[sizeof text - 1] = '\0';
    log->AddFormatted(LogType::Error, "%d:%s", site, text);
}

void Camera::CheckResult(uint32_t code, int site)
{
    if (code == LX_OK)
        return;
    if (code == LX_ERROR_TEXT)
        LogLastError(site);
    else
        log->AddFormatted(LogType::Error, "%d:Error code %u", site, code);
}

bool Camera::CheckImageLibraryVersion(int major, int minor, int revision)
{
    // Newer releases of the same major version keep the interfaces used here; only an
    // older or a different major version is reported.
    const int expected = ImageLibraryMajor * 10000 + ImageLibraryMinor * 100 + ImageLibraryRevision;
    const int found = major * 10000 + minor * 100 + revision;
    if (major == ImageLibraryMajor && found >= expected)
        return true;
    ProgramLog().AddFormatted(LogType::Error, MessageTable::Get(MsgLibraryVersionMismatch), "OpenCV", expected, found);
    return false;
}

// --- rings ----------------------------------------------------------------------------

void Camera::CreateImageBuffers()
{
    int good = DefaultRingSize;
    int bad = DefaultRingSize;
    bool useDefaults = true;
    if (settings->buffersFromFile.value)
    {
        const int64_t available = Helpers::GetAvailableMemory();
        if (available > 0)
        {
            const int height =
                lineCapable && lineMode ? cameraSettings->lineScanImageHeight.Value() : imageHeight.load();
            const int wantedGood = settings->goodBufferCount.Value();
            const int wantedBad = settings->badBufferCount.Value();
            const uint64_t need = ImageBuffers::RingBytes(imageWidth, height, bitsPerPixel,
                                                          std::max(0, wantedGood) + std::max(0, wantedBad));
            const uint64_t usable = static_cast<uint64_t>(available) / 4 * 3;
            if (need <= usable)
            {
                good = wantedGood;
                bad = wantedBad;
                useDefaults = false;
            }
            else
            {
                log->Add(LogType::Error, MessageTable::GetString(MsgTooManyBuffers));
                log->AddFormatted(LogType::Warning, MessageTable::Get(MsgMemoryNeeded), ToMegabytes(need),
                                  ToMegabytes(usable));
                log->Add(LogType::Warning, MessageTable::GetString(MsgUsingDefaults));
            }
        }
    }
    if (useDefaults)
    {
        if (lineScan)
            good = bad = sensorType == LX_CAMERA_GL7004 ? 5 : 3;
        settings->goodBufferCount.SetUnchecked(good);
        settings->badBufferCount.SetUnchecked(bad);
    }
    queueLength = settings->queueFromFile.value ? settings->queueLength.Value() : DefaultQueueLength;

    log->AddFormatted(LogType::Message, MessageTable::Get(MsgImageBuffers), good, bad);
    log->AddFormatted(LogType::Message, MessageTable::Get(MsgProcessingQueue), queueLength.load());

    auto buffers = std::make_unique<ImageBuffers>(good, bad);
    const cv::Mat blank = cv::Mat::zeros(std::max(imageHeight.load(), 1), std::max(imageWidth.load(), 1), CV_8UC1);

    // The blank live image is seen with the sensor of now until a start says otherwise.
    if (!started)
        PublishFacts(CurrentFacts(currentRun));

    MutexLock rings(ringLock, buffers->ringLock);
    MutexLock live(liveLock, buffers->liveLock);
    buffers->SetLive(blank);
    buffers->SetLastImage(blank, 0, 0);
    imageBuffers = std::move(buffers);
    ++liveSerial;
}

// --- start and stop ----------------------------------------------------------------------

void Camera::Start()
{
    if (!AcquireControl(false))
        return;
    RecursiveMutexLock control(controlLock, std::adopt_lock);
    StartLocked();
}

void Camera::Stop()
{
    if (!AcquireControl(true))
        return;
    RecursiveMutexLock control(controlLock, std::adopt_lock);
    StopLocked();
}

void Camera::SetStartHook(const void* owner, std::function<void()> hook)
{
    RecursiveMutexLock control(controlLock);
    startHooks[owner] = std::move(hook);
}

void Camera::ClearStartHook(const void* owner)
{
    RecursiveMutexLock control(controlLock);
    startHooks.erase(owner);
}

void Camera::WithStartsHeld(const std::function<void(bool grabbing)>& call)
{
    RecursiveMutexLock control(controlLock);
    call(grabbing);
}

bool Camera::AcquireControl(bool stopping)
{
    // Any grabber of this camera, also one of an earlier start still on its way out.
    const bool grabber = grabberOfThisThread == this;
    if (!grabber && std::this_thread::get_id() != processThreadId.load())
    {
        controlLock.Lock();
        return true;
    }
    // A start from the process thread gives way to a stop: it cannot flush while it
    // waits here, and the stop must not be undone once the lock is free.
    const uint64_t stops = stopsBegun;
    const auto stopWins = [&] { return !stopping && (stopInProgress || stopsBegun != stops); };
    while (!controlLock.TryLock())
    {
        // The holder stops grabbing (and waits for this thread) or changes it otherwise;
        // the grabber never waits, since a stop joins it while holding the lock.
        if (grabber || (stopping && !grabbing) || stopWins())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (stopWins())
    {
        controlLock.Unlock();
        return false;
    }
    return true;
}

Camera::RunFacts Camera::GetRunFacts()
{
    MutexLock lock(factsLock);
    return runFacts;
}

void Camera::PublishFacts(const RunFacts& facts)
{
    MutexLock lock(factsLock);
    runFacts = facts;
}

Camera::RunFacts Camera::CurrentFacts(uint64_t run) const
{
    RunFacts facts;
    facts.run = run;
    facts.sensorType = sensorType;
    facts.colorOutput = colorOutput;
    facts.lineScan = lineScan;
    facts.sensorWidth = sensorWidth;
    facts.sensorHeight = sensorHeight;
    facts.aoiOffsetX = aoiOffsetX;
    facts.aoiOffsetY = aoiOffsetY;
    facts.width = imageWidth;
    facts.height = imageHeight;
    facts.bitsPerPixel = bitsPerPixel;
    return facts;
}

void Camera::JoinRetiredGrabbers()
{
    const std::thread::id self = std::this_thread::get_id();
    for (auto it = retiredGrabbers.begin(); it != retiredGrabbers.end();)
    {
        if (it->get_id() == self)
        {
            ++it;
            continue;
        }
        if (it->joinable())
            it->join();
        it = retiredGrabbers.erase(it);
    }
}

void Camera::WaitUntilReady()
{
    UniqueLock lock(startLock);
    lock.Wait(readyCondition, [this] { return ready.load(); });
}

void Camera::StartLocked()
{
    if (!installed || grabbing || started)
        return;
    for (const auto& [owner, hook] : startHooks)
        hook();
    JoinRetiredGrabbers();
    if (grabberThread.joinable())
    {
        // The grabber of a stop requested from the grabber itself: it ends as soon as it
        // is back in its loop, which it leaves once this start is numbered.
        if (grabberThread.get_id() == std::this_thread::get_id())
            retiredGrabbers.push_back(std::move(grabberThread));
        else
            grabberThread.join();
    }

    UniqueLock start(startLock);
    ready = false;
    grabbing = true;
    ++startCount;

    Configure();

    {
        MutexLock lock(bufferLock);
        cameraBuffers.clear();
        cameraBuffers.reserve(static_cast<size_t>(queueLength));
    }
    {
        // Messages of an earlier start: their buffers were freed by its stop.
        MutexLock lock(queueLock);
        queue.clear();
    }
    uint64_t run;
    {
        MutexLock lock(outputLock);
        run = ++currentRun;
    }
    {
        MutexLock lock(ringLock);
        if (imageBuffers)
        {
            RoleLock role(imageBuffers->ringLock);
            imageBuffers->InvalidateAll();
        }
    }
    processingEnabled = true;
    missed = false;

    const SettingsIo& io = settings->io;
    if (!(io.rtccUse.value && io.rtccConfigGrabber.value))
        pelikor->ApplyStrobe(cameraSettings->useStrobe.value, true);
    if (open && !cameraSettings->isVirtual.value && cameraSettings->grabberType.Value() == SettingsCamera::Sensor)
        ApplySequencer();
    CameraPeers::Get().UpdateGigEVisionRegisters();

    for (int i = 0; i < queueLength; ++i)
    {
        GrabBuffer buffer{nullptr, 0};
        CheckResult(LX_alloc_image(&buffer), 524);
        MutexLock lock(bufferLock);
        cameraBuffers.push_back(buffer);
    }
    if (open)
        ApplySpecialOptions();
    if (io.rtccUse.value && io.rtccFinalizeGrabber.value)
        CameraPeers::Get().RtccFinalizeGrabber();
    {
        MutexLock lock(bufferLock);
        for (const GrabBuffer& buffer : cameraBuffers)
        {
            // A failed allocation left a zeroed descriptor; the library has nothing to take.
            if (buffer.pixels != nullptr)
                CheckResult(LX_append_image(buffer), 537);
        }
    }

    if (open && FindSensor(sensorType).imx)
        LX_set_trigger_mode(LX_TRIGGER_FREE_RUN);
    else if (ledCurrent)
        LX_set_trigger_mode(LX_TRIGGER_EXTERNAL);
    if (pelikor->IsStrobeUsable() && !lineScan)
        pelikor->ApplyStrobe(cameraSettings->useStrobe.value, grabbing);
    if (open)
        CheckResult(LX_set_trigger_mode(cameraSettings->triggerMode.Value()), 1514);

    PublishFacts(RecordRunGeometry(run));

    // The numbers of this start begin at 1; a restart of the process thread takes the
    // number from here.
    imageNumber = 0;
    grabberThread = std::thread(&Camera::GrabberThread, this);
    if (processThread.joinable())
        PostMessage(MessageType::Restart);
    else
        processThread = std::thread(&Camera::ProcessThread, this);

    // A search the settings ask for at the start.
    if (RunningFlag::IsSet(cameraSettings->useAutoExposure))
        autoExposure->Start();
    CameraPeers::Get().SetMachineStatus(true);

    started = true;
    ready = true;
    if (settings->kvr.enabled.value)
        settings->kvr.recorderState = 1;
    readyCondition.notify_all();
}

Camera::RunFacts Camera::RecordRunGeometry(uint64_t run)
{
    RunFacts facts = CurrentFacts(run);
    if (!open)
        return facts;
    int width = 0, height = 0;
    if (LX_get_image_size(&width, &height) != LX_OK || width <= 0 || height <= 0)
        return facts;
    int left = 0, top = 0, right = 0, bottom = 0, format = -1;
    if (lineScan || (lineCapable && lineMode))
    {
        int scanWidth = 0, lineHeight = 0, lines = 0;
        LX_get_scan_param(&left, &top, &scanWidth, &lineHeight, &lines, &format);
    }
    else
    {
        LX_get_aoi(&left, &top, &right, &bottom, &format);
    }
    int delivered = 0;
    switch (format)
    {
    case LX_FORMAT_MONO8:
        delivered = 8;
        break;
    case 1:
        delivered = 16;
        break;
    case LX_FORMAT_RGBA32:
        delivered = 32;
        break;
    case LX_FORMAT_RGB24:
        delivered = 24;
        break;
    default:
        return facts;
    }
    facts.width = width;
    facts.height = height;
    // Options applied after the buffers were made may have changed the bits per pixel;
    // the buffers keep the format they were made in.
    facts.bitsPerPixel = delivered;
    return facts;
}

void Camera::StopLocked()
{
    if (!installed || !grabbing || !started)
        return;
    ++stopCount;
    ++stopsBegun;
    stopInProgress = true;

    {
        // Under the buffer lock, so that no buffer is given back to the library once the
        // stop has begun: the process thread and the discard look at both flags under it.
        MutexLock lock(bufferLock);
        processingEnabled = false;
        grabbing = false;
    }
    {
        // A grabber waiting for room in the queue ("ProcessAll") leaves its wait.
        MutexLock lock(queueLock);
        room.notify_all();
    }
    // A grabber waiting for an image (an external trigger that does not come) leaves its
    // wait at once instead of at its time-out; a request no wait took is dropped by
    // LX_stop_image below, so the next start does not see it.
    if (open)
    {
        if (const AbortGetImageFunction abort = FindAbortGetImage(); abort != nullptr)
            abort();
    }
    if (grabberThread.joinable() && grabberThread.get_id() != std::this_thread::get_id())
        grabberThread.join();
    JoinRetiredGrabbers();

    if (processThread.joinable())
    {
        uint64_t ticket;
        {
            MutexLock lock(stopLock);
            ticket = ++flushTicket;
        }
        PostControl(MessageType::Flush, ticket);
        // The process thread cannot wait for itself; from any other thread the wait is
        // bounded, so that a stuck processing step cannot hold the stop.
        if (processThread.get_id() != std::this_thread::get_id())
        {
            UniqueLock lock(stopLock);
            if (!lock.WaitFor(flushedCondition, FlushTimeout,
                              [&]() REQUIRES(stopLock) { return flushedTicket >= ticket; }))
            {
                lock.Unlock();
                log->Add(LogType::Warning, "Processing did not finish its image; stopping without it");
            }
        }
    }

    CheckResult(LX_stop_image(), 580);
    {
        MutexLock lock(bufferLock);
        // Lent buffers (the process thread's, those a step holds) are freed when let go.
        for (LentBuffer& lent : lentBuffers)
            lent.orphaned = true;
        for (const GrabBuffer& buffer : cameraBuffers)
        {
            if (buffer.pixels != nullptr && FindLent(buffer) == lentBuffers.end())
                CheckResult(LX_free_image(buffer), 582);
        }
        cameraBuffers.clear();
    }

    open = false;
    pelikor->ApplyStrobe(cameraSettings->useStrobe.value, false);
    pelikor->SetDigitalOut(0u);
    LX_uninstall_camera();
    grabRate = 0.0f;

    CameraPeers::Get().SetMachineStatus(false);
    started = false;
    if (settings->kvr.enabled.value)
        settings->kvr.recorderState = 2;
    stopInProgress = false;
}

// --- message queue ------------------------------------------------------------------------

void Camera::PostMessage(MessageType type)
{
    PostControl(type, 0);
}

void Camera::PostControl(MessageType type, uint64_t ticket)
{
    auto message = std::make_shared<Message>();
    message->type = type;
    message->ticket = ticket;
    std::deque<std::shared_ptr<Message>> discarded;
    {
        MutexLock lock(queueLock);
        discarded.swap(queue);
        queue.push_back(std::move(message));
        queuePushes.fetch_add(1, std::memory_order_release);
        notEmpty.notify_one();
        room.notify_all();
    }
    ReturnDiscarded(discarded);
}

void Camera::ReturnDiscarded(std::deque<std::shared_ptr<Message>>& discarded)
{
    // While grabbing goes on the library needs its buffers back; after a stop they are
    // freed with the rest of the camera-buffer list.
    MutexLock lock(bufferLock);
    for (const auto& message : discarded)
    {
        if (message->type != MessageType::Image || !grabbing || message->run != currentRun)
            continue;
        CheckResult(LX_append_image(message->buffer), 988);
    }
}

size_t Camera::GetQueuedMessageCount()
{
    MutexLock lock(queueLock);
    return queue.size();
}
