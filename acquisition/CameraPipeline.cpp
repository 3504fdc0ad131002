// The two threads of the camera: "Grabber" takes images from the camera library and
// queues them, "Process" turns each into the working image, runs the chain of consumers
// and gives the buffer back.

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
#include "core/Log.h"
#include "core/MessageTable.h"
#include "settings/Settings.h"
#include "settings/SettingsCamera.h"

#include <opencv2/imgproc.hpp>

#include <pthread.h>

#include <algorithm>
#include <ctime>

namespace
{
using SteadyClock = std::chrono::steady_clock;

int BayerCode(int pixelOrder)
{
    switch (pixelOrder)
    {
    case LX_PIXEL_ORDER_GRBG:
        return cv::COLOR_BayerGB2BGR;
    case LX_PIXEL_ORDER_GBRG:
        return cv::COLOR_BayerGR2BGR;
    case LX_PIXEL_ORDER_BGGR:
        return cv::COLOR_BayerRG2BGR;
    default:
        return cv::COLOR_BayerBG2BGR;
    }
}

double Seconds(SteadyClock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

// How long the process thread looks for the next message before it sleeps.
constexpr auto QueuePollTime = std::chrono::microseconds(50);
// What the looking time grows by after a wait that a longer look would have spared.
constexpr auto QueuePollStep = std::chrono::microseconds(2);
// Earlier live images kept for their buffers: one a viewer may still encode, and one free.
constexpr size_t LiveSpares = 2;

void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Waits up to `limit` for `counter` to move on from `seen`; whether it did.
bool PollFor(const std::atomic<uint64_t>& counter, uint64_t seen, SteadyClock::duration limit)
{
    const auto until = SteadyClock::now() + limit;
    do
    {
        for (int i = 0; i < 64; ++i)
        {
            if (counter.load(std::memory_order_acquire) != seen)
                return true;
            CpuRelax();
        }
    } while (SteadyClock::now() < until);
    return counter.load(std::memory_order_acquire) != seen;
}

int64_t SystemNowNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
} // namespace

// State of the process thread, kept across messages.
struct Camera::ProcessState
{
    cv::Mat lent; // over the camera buffer of the image worked on
    cv::Mat working;
    cv::Mat raw;
    cv::Mat gained;
    cv::Mat gammaLut;
    std::shared_ptr<const cv::Mat> gammaTable; // keeps gammaLut's entries alive
    uint64_t gammaVersion = ~0ull;
    cv::Mat histograms[3];
    int bayerCode = cv::COLOR_BayerBG2BGR;
    int pixelOrder = LX_PIXEL_ORDER_RGGB;
    uint32_t previousNumber = 0;
    SteadyClock::time_point previousTime;
    int cleanCount = 0;
    int exposureFrames = 0; // images since the last automatic-exposure step
    double rateFilter = 0.0;
    HardwareKind hardwareKind = HardwareKindPlainBox;
    RunFacts facts; // of the start whose images are being worked on
    // Earlier live images, for the next one once no viewer holds them.
    std::vector<cv::Mat> liveSpares;
};

// --- grabber --------------------------------------------------------------------------

void Camera::BackOff(unsigned failures)
{
    // 10 ms after the first failure, doubling up to one second.
    const unsigned shift = std::min(failures > 0 ? failures - 1 : 0u, 7u);
    const auto pause = std::min(std::chrono::milliseconds(10) * (1u << shift), std::chrono::milliseconds(1000));
    const auto end = SteadyClock::now() + pause;
    while (grabbing && SteadyClock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void Camera::GrabberThread()
{
    const uint32_t timeout = static_cast<uint32_t>(cameraSettings->grabTimeout.Value());
    const bool processAll = cameraSettings->processAll.value;
    const uint64_t run = currentRun;
    const size_t bound = static_cast<size_t>(std::max(queueLength - 3, 1));
    const bool pauseAfterImage = GetRunFacts().sensorType == LX_CAMERA_MT9V032M;
    CameraPeers& peers = CameraPeers::Get();
    const auto threadStart = SteadyClock::now();
    const std::thread::id self = std::this_thread::get_id();
    grabberOfThisThread = this;
    grabberThreadId = self;
    pthread_setname_np(pthread_self(), "Grabber");
    log->Add(LogType::Message, MessageTable::GetString(MsgStartingGrabber));
    imageNumber = 0;
    uint32_t lastNumber = 0;
    {
        MutexLock lock(outputLock);
        if (run == currentRun)
            pelikor->SetReadyOutput(!settings->webInterfaceOpen.value || cameraSettings->triggerMode.Value() == 1);
    }

    double filter = 0.0;
    auto previousGood = threadStart;
    unsigned failures = 0;
    // A grabber left behind by a stop and start from its own thread ends with its start.
    while (grabbing && run == currentRun)
    {
        if (cameraSettings->triggerMode.Value() == LX_TRIGGER_SOFTWARE)
        {
            bool trigger = triggerRequest.exchange(false);
            if (!trigger)
                trigger = peers.CheckCommunicationTrigger();
            // The plug-in may have stopped and started the camera: the images are then
            // the new grabber's.
            if (run != currentRun)
                break;
            if (!trigger || !grabbing)
                continue;
            LX_trigger_image();
        }

        GrabBuffer buffer{nullptr, 0};
        const uint32_t code = LX_get_image(&buffer, timeout);
        if (code == LX_TIMEOUT || code == LX_ABORTED)
            continue;
        if (code == LX_BROKEN_IMAGE)
        {
            CheckResult(LX_append_image(buffer), 690);
            log->Add(LogType::Warning, "Broken image " + std::to_string(imageNumber));
            continue;
        }
        if (code != LX_OK)
        {
            // A camera that is not there answers at once: wait longer each time and log
            // only the first failure and then every time the count has doubled.
            ++failures;
            if ((failures & (failures - 1)) == 0)
                CheckResult(code, 696);
            BackOff(failures);
            continue;
        }
        failures = 0;

        const uint32_t number = ++imageNumber;
        lastNumber = number;
        ++grabbedCount;
        const auto now = SteadyClock::now();
        uint64_t cameraStamp = 0;
        if (LX_get_timestamp(buffer, &cameraStamp) != LX_OK)
            cameraStamp = 0;
        const int64_t stamp =
            cameraStamp != 0 ? bootTime + static_cast<int64_t>(cameraStamp) * 1000 : SystemNowNanoseconds();

        filter = 0.95 * filter + 0.05 * Seconds(now - previousGood);
        if (filter > 0.0)
            grabRate = static_cast<float>(1.0 / filter);

        auto message = std::make_shared<Message>();
        message->type = MessageType::Image;
        message->imageNumber = number;
        message->timeStamp = stamp;
        message->cameraTimeStamp = cameraStamp;
        message->buffer = buffer;
        message->run = run;

        bool full = false;
        {
            UniqueLock lock(queueLock);
            if (!processAll)
            {
                full = queue.size() >= bound;
                if (!full)
                    PushImageLocked(std::move(message));
            }
            else
            {
                if (queue.size() >= bound && grabbing)
                {
                    grabberWaiting = true;
                    lock.Wait(room, [&]() REQUIRES(queueLock) { return queue.size() < bound || !grabbing; });
                    grabberWaiting = false;
                }
                if (!grabbing)
                    break; // the buffer is freed by the stop with the others
                PushImageLocked(std::move(message));
            }
        }
        // A full queue drops the image: its buffer goes straight back to the library.
        if (full)
            CheckResult(LX_append_image(buffer), 682);

        if (pauseAfterImage)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        previousGood = now;
    }

    {
        // Only the grabber of the current start owns the ready output; a later start has
        // switched it on for its own grabber.
        MutexLock lock(outputLock);
        if (run == currentRun)
            pelikor->SetReadyOutput(false);
    }
    log->Add(LogType::Message, MessageTable::GetString(MsgStoppingGrabber) + std::to_string(lastNumber));
    std::thread::id own = self;
    grabberThreadId.compare_exchange_strong(own, std::thread::id());
    grabberOfThisThread = nullptr;
}

void Camera::PushImageLocked(std::shared_ptr<Message> message)
{
    queue.push_back(std::move(message));
    queuePushes.fetch_add(1, std::memory_order_release);
    // A process thread that polls finds the image without being woken.
    if (processWaiting)
        notEmpty.notify_one();
}

// --- process thread -------------------------------------------------------------------------

void Camera::ReadPixelOrder(ProcessState& state)
{
    int order = 0;
    if (FindSensor(state.facts.sensorType).reportsBayerOrder)
    {
        state.bayerCode = cv::COLOR_BayerBG2BGR;
        if (LX_get_pixel_order(&order) == LX_OK)
            state.bayerCode = BayerCode(order);
    }
    if (LX_get_pixel_order(&order) == LX_OK)
        state.pixelOrder = order;
}

void Camera::ProcessThread()
{
    CameraPeers::Get().CreateThreadPeers();
    CreateAdjustmentPeers();
    focusControl->Probe();

    ProcessState state;
    state.previousTime = SteadyClock::now();
    processThreadId = std::this_thread::get_id();
    pthread_setname_np(pthread_self(), "Process");

    state.facts = GetRunFacts();
    ReadPixelOrder(state);
    state.hardwareKind = pelikor->GetHardwareKind();
    // The continuous white balance runs from the start of the thread on.
    if (RunningFlag::IsSet(cameraSettings->useAutoWhiteBalance) &&
        cameraSettings->whiteBalanceMethod.Value() == AutoWhiteBalance::Continuous)
        autoWhiteBalance->Start();

    SteadyClock::duration pollTime = QueuePollTime;
    for (;;)
    {
        std::shared_ptr<Message> message;
        {
            UniqueLock lock(queueLock);
            if (queue.empty())
            {
                // Images that come faster than a sleep and a wake-up take are looked for a
                // moment before the thread goes to sleep. How long follows what the looking
                // brought: while images come sooner than that, the time stays; while they do
                // not, it shrinks, so that a slow camera costs no spinning.
                const uint64_t seen = queuePushes.load(std::memory_order_acquire);
                lock.Unlock();
                const auto start = SteadyClock::now();
                const bool found = pollTime.count() > 0 && PollFor(queuePushes, seen, pollTime);
                lock.Lock();
                if (queue.empty())
                {
                    processWaiting = true;
                    lock.Wait(notEmpty, [this]() REQUIRES(queueLock) { return !queue.empty(); });
                    processWaiting = false;
                    // (A poll that found something found a message taken meanwhile.)
                    const auto waited = SteadyClock::now() - start;
                    if (!found && waited < 2 * QueuePollTime)
                        pollTime = std::min<SteadyClock::duration>(QueuePollTime, 2 * pollTime + QueuePollStep);
                    else if (!found)
                        pollTime /= 2;
                }
            }
            message = std::move(queue.front());
            queue.pop_front();
            // A grabber waiting for room ("ProcessAll") may go on; none is woken when none waits.
            if (grabberWaiting)
                room.notify_one();
        }

        switch (message->type)
        {
        case MessageType::Quit:
            return;
        case MessageType::Restart:
            state.facts = GetRunFacts();
            ReadPixelOrder(state);
            state.previousNumber = imageNumber;
            break;
        case MessageType::Flush:
        {
            std::deque<std::shared_ptr<Message>> discarded;
            {
                MutexLock lock(queueLock);
                discarded.swap(queue);
            }
            ReturnDiscarded(discarded);
            MutexLock lock(stopLock);
            flushedTicket = std::max(flushedTicket, message->ticket);
            flushedCondition.notify_all();
            break;
        }
        case MessageType::Image:
            ProcessImage(*message, state);
            break;
        }
    }
}

void Camera::ConvertImage(ProcessState& state)
{
    const RunFacts& facts = state.facts;
    const int width = facts.width;
    // A new gamma table is taken between images, never within one.
    const bool gammaOn = cameraSettings->useGamma.value;
    if (gammaOn && gammaVersion.load(std::memory_order_acquire) != state.gammaVersion)
    {
        state.gammaTable = GetGammaTable(state.gammaVersion);
        state.gammaLut = state.gammaTable ? *state.gammaTable : cv::Mat();
    }
    const bool useGamma = gammaOn && !state.gammaLut.empty();
    const int type = facts.sensorType;
    const bool colorOutput = facts.colorOutput;
    const HardwareKind kind = state.hardwareKind;

    switch (facts.bitsPerPixel)
    {
    case 16:
        state.working = state.lent;
        return;
    case 32:
        cv::cvtColor(state.lent, state.working, cv::COLOR_RGBA2BGRA);
        return;
    case 24:
    {
        const cv::Mat& rgb = state.lent;
        if (state.pixelOrder == LX_PIXEL_ORDER_RGB)
            cv::cvtColor(rgb, state.working, cv::COLOR_RGB2BGR);
        else
            rgb.copyTo(state.working);
        if (useGamma)
            cv::LUT(state.working, state.gammaLut, state.working);
        return;
    }
    default:
        break;
    }

    state.raw = state.lent;
    const SensorInfo& sensor = FindSensor(type);
    // Bayer patterns to convert: those of sensors that deliver nothing else, and with
    // colour output those of the virtual camera and of every sensor on a Brevant R9 box.
    const bool bayer =
        sensor.bayerOnly || (colorOutput && (type == LX_CAMERA_VIRTUAL || kind == HardwareKindBrevantR9));
    if (bayer)
    {
        if (useGamma)
            cv::LUT(state.raw, state.gammaLut, state.raw);
        cv::cvtColor(state.raw, state.working, state.bayerCode);
        return;
    }
    if (colorOutput && sensor.imx)
    {
        if (useGamma)
            cv::LUT(state.raw, state.gammaLut, state.raw);
        if (width % 8 == 0)
        {
            ApplyColorGains(state.raw, state.gained, state.pixelOrder, cameraSettings->gainRed.Value(),
                            cameraSettings->gainGreen.Value(), cameraSettings->gainBlue.Value());
            cv::cvtColor(state.gained, state.working, state.bayerCode);
        }
        else
        {
            cv::cvtColor(state.raw, state.working, state.bayerCode);
        }
        return;
    }
    if (!cameraSettings->grabAsColor.value)
    {
        state.working = state.raw;
        if (useGamma)
            cv::LUT(state.working, state.gammaLut, state.working);
        return;
    }
    if (useGamma)
        cv::LUT(state.raw, state.gammaLut, state.raw);
    const cv::Mat planes[3] = {state.raw, state.raw, state.raw};
    cv::merge(planes, 3, state.working);
}

void Camera::ProcessImage(const Message& message, ProcessState& state)
{
    {
        // Only images of the running start are worked on; the buffer stays marked as in
        // use until it is given back, so that a stop meanwhile does not free it. The
        // facts of a start are there before its first image: facts of another start than
        // the image's mean that the image is of an earlier one.
        if (state.facts.run != message.run)
            state.facts = GetRunFacts();
        MutexLock lock(bufferLock);
        if (!processingEnabled || message.run != currentRun || state.facts.run != message.run)
            return;
        lentBuffers.push_back(LentBuffer{message.buffer, message.run});
    }
    // The buffer's pixels as an image, whose last holder gives the buffer back.
    state.lent = lender->Lend(message.buffer, state.facts.height, state.facts.width,
                              CV_8UC(std::max(1, state.facts.bitsPerPixel / 8)));
    // A step may hold the image past a stop and the next start: from then on it belongs
    // to an earlier start and is neither shown, nor stored, nor counted.
    const auto current = [&] { return processingEnabled && message.run == currentRun; };

    Settings& all = *settings;
    SettingsCamera& camera = *cameraSettings;
    Pelikor& box = *pelikor;
    const uint32_t number = message.imageNumber;
    const int64_t stamp = message.timeStamp;
    const uint64_t cameraStamp = message.cameraTimeStamp;
    bool finished = false;
    bool good = true;

    try
    {
        if (all.useProcessing.value)
            box.ClearOutputs();

        ConvertImage(state);
        cv::Mat& working = state.working;

        Dashcam& recorder = Dashcam::Instance();
        const bool recordUnprocessed = all.kvr.unprocessedImages.value;
        recorder.CheckAutoEvent(working);
        if (recordUnprocessed)
            recorder.AddFrame(working, stamp);

        if (current() && camera.useRingBuffer.value && all.unmodifiedImages.value)
        {
            MutexLock live(liveLock, imageBuffers->liveLock);
            imageBuffers->SetLastImage(working, stamp, number);
        }
        const bool histogram = camera.showImage.value && all.overlayHistogram.value;
        if (histogram)
            ComputeHistograms(working, state.histograms);
        if (camera.rectificationUse.value && camera.rectificationType.Value() == SettingsCamera::OpenCV)
            Rectifier::Instance().Apply(working);
        if (camera.timeStampDate.value)
            StampDateTime(working, stamp, cameraStamp);

        CameraPeers& peers = CameraPeers::Get();
        const bool useCommunication = all.io.useCommunication.value;
        bool pre = true;
        if (useCommunication)
            pre = peers.CommunicationPre(working, number, stamp, cameraStamp);

        if (current())
        {
            good = RunAdjustmentsOrProcessing(working, pre, message, state);
            if (useCommunication)
                peers.CommunicationPost(working, good, number, stamp, cameraStamp);
            peers.DrawImageInfo(working, number, stamp, cameraStamp);
            peers.SendImage(working, cameraStamp);
            if (!recordUnprocessed)
                recorder.AddFrame(working, stamp);
            if (histogram)
                DrawHistogram(working, state.histograms);

            if (current())
            {
                if (camera.useRingBuffer.value)
                {
                    MutexLock rings(ringLock, imageBuffers->ringLock);
                    if (all.unmodifiedImages.value)
                    {
                        MutexLock live(liveLock, imageBuffers->liveLock);
                        imageBuffers->StoreLastImage(good);
                    }
                    else
                    {
                        imageBuffers->Store(working, stamp, number, good);
                    }
                }
                // Every finished image is the live image, so that whoever asks next sees
                // it, however long ago the last request was; by the time the image
                // counts as processed it is shown.
                PublishLive(working, state);
                lastProcessedImage = number;
            }
            finished = true;
        }
    }
    catch (const std::exception& error)
    {
        log->AddEscaped(LogType::Error, error.what());
    }

    // Images over the buffer are dropped: a conversion into one of the right size would
    // otherwise write into whichever buffer it last pointed at. The camera's own images are
    // kept for the next image unless a step still holds their pixels: the next image must
    // not overwrite what the step kept. The buffer goes back to the library with the last
    // image over it, here or wherever a step lets go of it.
    if (state.working.u == nullptr || BufferLender::IsLent(state.working) ||
        BufferLender::HeldElsewhere(state.working, 1))
        state.working.release();
    state.raw.release();
    state.lent.release();
    ReplaceHeldBuffer(message.buffer, message.run);

    if (!finished)
        return;

    const auto now = SteadyClock::now();
    state.rateFilter = 0.95 * state.rateFilter + 0.05 * Seconds(now - state.previousTime);
    if (state.rateFilter > 0.0)
    {
        const float rate = static_cast<float>(1.0 / state.rateFilter);
        processingRate = rate;
        CameraPeers::Get().AddProcessingRate(rate);
    }
    if (all.useProcessing.value)
        CountMissedImages(number, state);
    state.previousNumber = number;
    state.previousTime = now;
}

void Camera::PublishLive(cv::Mat& working, ProcessState& state)
{
    // A buffer is reused once only the thread holds it: a viewer that still encodes an
    // earlier live image keeps its own.
    std::vector<cv::Mat>& spares = state.liveSpares;
    cv::Mat image;
    const auto unheld = std::find_if(spares.begin(), spares.end(),
                                     [](const cv::Mat& spare) { return !BufferLender::HeldElsewhere(spare, 1); });
    if (unheld != spares.end())
    {
        image = std::move(*unheld);
        spares.erase(unheld);
    }
    // Pixels over a camera buffer go back to the library, and pixels a step keeps may be
    // written by it: those are copied. The thread's own become the live image, and the
    // next conversion writes into the spare instead.
    if (working.u != nullptr && !BufferLender::IsLent(working) && !BufferLender::HeldElsewhere(working, 1))
        std::swap(image, working);
    else
        working.copyTo(image);
    {
        MutexLock live(liveLock, imageBuffers->liveLock);
        imageBuffers->PublishLive(image);
        ++liveSerial;
    }
    if (image.u == nullptr)
        return;
    spares.push_back(std::move(image));
    if (spares.size() > LiveSpares)
        spares.erase(spares.begin());
}

std::vector<Camera::LentBuffer>::iterator Camera::FindLent(const GrabBuffer& buffer)
{
    return std::find_if(lentBuffers.begin(), lentBuffers.end(),
                        [&](const LentBuffer& lent)
                        { return lent.buffer.handle == buffer.handle && lent.buffer.pixels == buffer.pixels; });
}

void Camera::TakeBack(const GrabBuffer& buffer)
{
    MutexLock lock(bufferLock);
    const auto found = FindLent(buffer);
    if (found == lentBuffers.end())
        return;
    const LentBuffer lent = *found;
    lentBuffers.erase(found);
    if (lent.orphaned || lent.replaced)
        CheckResult(LX_free_image(buffer), 582);
    else if (processingEnabled && lent.run == currentRun)
        CheckResult(LX_append_image(buffer), 988);
    // Otherwise a stop is under way and frees it with the rest of the list.
}

void Camera::ReplaceHeldBuffer(const GrabBuffer& buffer, uint64_t run)
{
    MutexLock lock(bufferLock);
    const auto found = FindLent(buffer);
    if (found == lentBuffers.end() || found->orphaned || !processingEnabled || run != currentRun)
        return;
    // A step keeps the pixels: the buffer leaves the list, and a new one takes its place
    // with the library.
    found->replaced = true;
    cameraBuffers.erase(std::remove_if(cameraBuffers.begin(), cameraBuffers.end(),
                                       [&](const GrabBuffer& listed)
                                       { return listed.handle == buffer.handle && listed.pixels == buffer.pixels; }),
                        cameraBuffers.end());
    GrabBuffer replacement{nullptr, 0};
    const uint32_t code = LX_alloc_image(&replacement);
    CheckResult(code, 524);
    if (code == LX_OK && replacement.pixels != nullptr)
    {
        cameraBuffers.push_back(replacement);
        CheckResult(LX_append_image(replacement), 537);
    }
}

bool Camera::RunAdjustmentsOrProcessing(cv::Mat& working, bool pre, const Message& message, ProcessState& state)
{
    SettingsCamera& camera = *cameraSettings;
    // White balance runs beside whatever else runs.
    if (RunningFlag::IsSet(camera.useAutoWhiteBalance))
        autoWhiteBalance->Step(working);

    if (RunningFlag::IsSet(camera.useAutoExposure))
    {
        // After each adjustment one image, taken with the old exposure, is skipped.
        if (state.exposureFrames <= 1)
        {
            ++state.exposureFrames;
            return true;
        }
        AutoExposure& exposure = *autoExposure;
        if (!exposure.Evaluate(working))
        {
            ++state.exposureFrames;
            // Only a search given up changed the values (back to those of its start).
            if (exposure.SkipStep())
                return true;
        }
        else
        {
            exposure.Step(); // clears the running flag when the search ends
        }
        if (installed && !IsVirtual() && open)
        {
            SetExposureTime(camera.exposure.Value(), false);
            SetGain(camera.gain.Value(), false);
        }
        state.exposureFrames = 1;
        return true;
    }
    if (RunningFlag::IsSet(camera.useAutoFocus))
    {
        if (focusControl->AutofocusStep(working))
            RunningFlag::Set(camera.useAutoFocus, false);
        return true;
    }
    if (pre && settings->useProcessing.value)
    {
        const bool good =
            CameraPeers::Get().Process(working, message.imageNumber, message.timeStamp, message.cameraTimeStamp);
        return good;
    }
    return true;
}

void Camera::CountMissedImages(uint32_t number, ProcessState& state)
{
    if (state.previousNumber + 1 < number)
    {
        const uint32_t count = number - state.previousNumber - 1;
        if (!missed)
        {
            log->AddFormatted(LogType::Warning, MessageTable::Get(MsgImagesMissed), count, number);
            pelikor->SetMissedOutput(true);
        }
        missedTotal += static_cast<int>(count);
        missed = true;
        state.cleanCount = 0;
    }
    else if (missed)
    {
        if (++state.cleanCount == settings->io.clearMissedCount.Value())
        {
            missed = false;
            pelikor->SetMissedOutput(false);
            state.cleanCount = 0;
        }
    }
}

// --- image helpers --------------------------------------------------------------------------

void Camera::ApplyColorGains(const cv::Mat& raw, cv::Mat& out, int pixelOrder, int red, int green, int blue)
{
    out.create(raw.rows, raw.cols, CV_8UC1);
    const unsigned r = static_cast<unsigned>(red / 4) & 0xFF;
    const unsigned g = static_cast<unsigned>(green / 4) & 0xFF;
    const unsigned b = static_cast<unsigned>(blue / 4) & 0xFF;
    unsigned even[2], odd[2];
    switch (pixelOrder)
    {
    case 1:
        even[0] = r, even[1] = g, odd[0] = g, odd[1] = b;
        break;
    case 2:
        even[0] = b, even[1] = g, odd[0] = g, odd[1] = r;
        break;
    case 3:
        even[0] = g, even[1] = r, odd[0] = b, odd[1] = g;
        break;
    default:
        even[0] = g, even[1] = b, odd[0] = r, odd[1] = g;
        break;
    }
    for (int y = 0; y < raw.rows; ++y)
    {
        const uint8_t* in = raw.ptr<uint8_t>(y);
        uint8_t* target = out.ptr<uint8_t>(y);
        const bool oddRow = (y & 1) != 0;
        const unsigned* gains = oddRow ? odd : even;
        const unsigned rounding = oddRow ? 32 : 0;
        // Eight pixels at a time (the width is a multiple of 8).
        for (int x = 0; x + 8 <= raw.cols; x += 8)
        {
            for (int i = 0; i < 8; ++i)
            {
                const unsigned value = (in[x + i] * gains[i & 1] + rounding) >> 6;
                target[x + i] = static_cast<uint8_t>(value > 255 ? 255 : value);
            }
        }
    }
}

void Camera::ComputeHistograms(const cv::Mat& image, cv::Mat histograms[3])
{
    if (image.empty() || image.depth() != CV_8U)
        return;
    std::vector<cv::Mat> channels;
    cv::split(image, channels);
    const int histogramSize = 256;
    const float range[] = {0.0f, 256.0f};
    const float* ranges[] = {range};
    for (size_t i = 0; i < channels.size() && i < 3; ++i)
    {
        cv::calcHist(&channels[i], 1, nullptr, cv::Mat(), histograms[i], 1, &histogramSize, ranges);
        cv::normalize(histograms[i], histograms[i], 0, 256, cv::NORM_MINMAX);
    }
}

void Camera::DrawHistogram(cv::Mat& image, const cv::Mat histograms[3])
{
    Settings& all = Settings::Instance();
    const int size = all.overlayHistogramSize.Value();
    const int position = all.overlayHistogramPosition.Value();
    const int style = all.overlayHistogramStyle.Value();
    const bool framed = style == 2 || style == 3;
    const int m = (size != 0 ? 516 : 260) + (framed ? 1 : 0);
    const int s = size != 0 ? 2 : 1;
    const int t = size >= 2 ? 2 : 1;
    const int lineType = all.overlayAntialias.value ? cv::LINE_AA : cv::LINE_8;
    if (!(m < image.cols && m < image.rows) || histograms[0].total() < 256 || image.depth() != CV_8U)
        return;

    const int x0 = position == 0 || position == 2 ? 4 : image.cols - m - 4;
    const int y0 = position == 0 || position == 1 ? 0 : image.rows - m - 4;
    if (framed)
        cv::line(image, {x0, y0 + m + 1}, {x0 + m, y0 + m + 1}, cv::Scalar::all(0), 1, lineType);
    cv::line(image, {x0, y0 + m}, {x0 + m, y0 + m}, cv::Scalar::all(255), 1, lineType);

    const int channels = std::min(image.channels(), 3);
    for (int i = 0; i < channels; ++i)
    {
        if (histograms[i].total() < 256)
            continue;
        std::vector<cv::Point> points(256);
        for (int j = 0; j < 256; ++j)
        {
            const float value = histograms[i].at<float>(j);
            points[j] = cv::Point(x0 + j * s, y0 + m - static_cast<int>(s * value));
        }
        cv::Scalar colour = cv::Scalar::all(255);
        cv::Scalar half = cv::Scalar::all(127);
        if (image.channels() > 1)
        {
            colour = cv::Scalar(0, 0, 0);
            half = cv::Scalar(0, 0, 0);
            colour[i] = 255;
            half[i] = 127;
        }
        const std::vector<std::vector<cv::Point>> line{points};
        if (style == 2)
        {
            std::vector<cv::Point> shifted = points;
            for (cv::Point& p : shifted)
                p += cv::Point(t, t);
            cv::polylines(image, std::vector<std::vector<cv::Point>>{shifted}, false, cv::Scalar::all(0), t, lineType);
        }
        else if (style == 3)
        {
            cv::polylines(image, line, false, half, t == 1 ? 3 : 5, lineType);
        }
        cv::polylines(image, line, false, colour, t, lineType);
    }
}

void Camera::StampDateTime(cv::Mat& image, int64_t timeStamp, uint64_t cameraTimeStamp)
{
    if (image.cols <= 10 || image.rows < 1 || image.depth() != CV_8U ||
        (image.channels() != 1 && image.channels() != 3))
        return;
    const time_t seconds = static_cast<time_t>(timeStamp / 1000000000);
    struct tm local = {};
    localtime_r(&seconds, &local);
    const int year = local.tm_year + 1900;
    const int milliseconds = static_cast<int>((timeStamp / 1000000) % 1000);
    const int microseconds = static_cast<int>((timeStamp / 1000) % 1000);
    uint8_t bytes[19] = {static_cast<uint8_t>(year >> 8),           static_cast<uint8_t>(year & 0xFF),
                         static_cast<uint8_t>(local.tm_mon + 1),    static_cast<uint8_t>(local.tm_mday),
                         static_cast<uint8_t>(local.tm_hour),       static_cast<uint8_t>(local.tm_min),
                         static_cast<uint8_t>(local.tm_sec),        static_cast<uint8_t>(milliseconds >> 8),
                         static_cast<uint8_t>(milliseconds & 0xFF), static_cast<uint8_t>(microseconds >> 8),
                         static_cast<uint8_t>(microseconds & 0xFF)};
    int count = 11;
    if (image.cols > 18 && cameraTimeStamp != 0)
    {
        for (int i = 0; i < 8; ++i)
            bytes[11 + i] = static_cast<uint8_t>(cameraTimeStamp >> (8 * (7 - i)));
        count = 19;
    }
    uint8_t* row = image.ptr<uint8_t>(0);
    const int channels = image.channels();
    for (int i = 0; i < count; ++i)
        for (int c = 0; c < channels; ++c)
            row[i * channels + c] = bytes[i];
}
