/*
 * Runs one simulated camera for the whole process, with its state guarded by one mutex. Install
 * picks the sensor and starts the acquisition thread; the geometry is set before Alloc, because
 * buffers of the current installation lock it. A buffer then circles: Append queues it and starts
 * acquisition, the thread draws into it with the mutex released, and GetImage returns it to the
 * caller. Callers and the thread signal each other through event counters for short polling and
 * condition variables for sleeping. Where both mutexes are needed, installMutex is taken before
 * mutex.
 */
#include "SimulatedCamera.h"

#include "ControlChannel.h"
#include "ImageRenderer.h"

#include <arpa/inet.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string_view>

namespace Lentix::Sim
{

namespace
{

constexpr size_t kMaxCallLog = 100000;
// Limits the height of an image made of lines or bands, whose count is not bounded by the rows of
// the sensor.
constexpr int kMaxImageLines = 65536;
// The folder is part of the option's name because an option's value is only an int. Whatever
// follows this prefix is taken as the path.
constexpr const char* kFilePathOption = "FilePath:";
// Out of focus: blur sigma in pixels per step of the lens position from the best one.
constexpr double kBlurPerFocusStep = 0.1;

// The separate declaration carries the attribute that lets the compiler check arguments against
// the format, as GCC does not accept it on a definition. Text beyond 1023 characters is cut off.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// The separator is empty before the first argument and ", " from then on, so
// CallText("LX_set_gain_rgb", 256, 300, 256) gives "LX_set_gain_rgb(256, 300, 256)" and a call
// without arguments ends in "()".
template <typename... Args> std::string CallText(const char* name, const Args&... args)
{
    std::ostringstream out;
    out << name << '(';
    [[maybe_unused]] const char* separator = ""; // not read for a call without arguments
    ((out << separator << args, separator = ", "), ...);
    out << ')';
    return out.str();
}

// The boot clock is not moved by changes of the wall clock and goes on counting while the system
// is suspended. 12 s and 345678901 ns become 12345678.
uint64_t MicrosecondsSinceBoot()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
}

// The result stays in network byte order, the form in which gigeDevices is keyed and
// LX_install_camera passes its address. On failure `address` is left as it was.
bool ParseAddress(const std::string& text, uint32_t& address)
{
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1)
    {
        return false;
    }
    address = parsed.s_addr;
    return true;
}

std::string AddressText(uint32_t networkOrder)
{
    in_addr a{};
    a.s_addr = networkOrder;
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

void Warn(const std::string& text)
{
    std::fprintf(stderr, "[Lentix simulation] %s\n", text.c_str());
}

// How long LX_get_image and the acquisition thread look for the next event before they
// sleep. Going to sleep and being woken costs tens of microseconds, more than one image
// takes at small sizes; a short look catches the next buffer or image while it comes.
constexpr std::chrono::microseconds kPollTime(50);

// Tells an x86 processor that this is a spin loop; on other processors it does nothing.
void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Waits up to `limit` for `counter` to move on from `seen`; true when it did.
bool PollFor(const std::atomic<uint64_t>& counter, uint64_t seen, std::chrono::steady_clock::duration limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    // The counter is looked at before the clock, so even a zero or negative limit gets one round
    // of 64 looks. Reading the clock only once per round keeps the looks close together.
    do
    {
        for (int i = 0; i < 64; ++i)
        {
            // Pairs with the release increment in WakeWorker and WakeTakers.
            if (counter.load(std::memory_order_acquire) != seen)
            {
                return true;
            }
            CpuRelax();
        }
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

} // namespace

// Both steps are needed: a thread in PollFor watches only the counter, a sleeping one only the
// condition variable. The caller changes the state under the mutex first, so the woken thread
// finds it.
void SimulatedCamera::WakeWorker()
{
    workEvents.fetch_add(1, std::memory_order_release);
    work.notify_all();
}

// Wakes every waiting thread, since a stop or an uninstallation concerns all of them. Each one
// checks its own condition again under the mutex.
void SimulatedCamera::WakeTakers()
{
    readyEvents.fetch_add(1, std::memory_order_release);
    imageReady.notify_all();
}

SimulatedCamera::Buffer::~Buffer()
{
    // The pixels come from std::aligned_alloc, so they go back through free and not delete.
    std::free(pixels);
}

// InjectError accepts only these names, and they must match the strings the calls pass to Enter or
// Injected. A new library call has to be added here before it can be made to fail.
const std::vector<std::string>& SimulatedCamera::CallNames()
{
    static const std::vector<std::string> names = {"LX_get_version",
                                                   "LX_install_camera",
                                                   "LX_uninstall_camera",
                                                   "LX_get_camera_type",
                                                   "LX_get_last_error",
                                                   "LX_alloc_image",
                                                   "LX_append_image",
                                                   "LX_get_image",
                                                   "LX_get_timestamp",
                                                   "LX_abort_get_image",
                                                   "LX_trigger_image",
                                                   "LX_stop_image",
                                                   "LX_free_image",
                                                   "LX_set_trigger_mode",
                                                   "LX_get_shutter_time",
                                                   "LX_set_shutter_time",
                                                   "LX_get_gain",
                                                   "LX_set_gain",
                                                   "LX_get_gain_rgb",
                                                   "LX_set_gain_rgb",
                                                   "LX_get_black",
                                                   "LX_set_black",
                                                   "LX_get_aoi",
                                                   "LX_set_aoi",
                                                   "LX_get_scan_param",
                                                   "LX_set_scan_param",
                                                   "LX_get_image_size",
                                                   "LX_get_pixel_order",
                                                   "LX_set_special_option",
                                                   "LX_get_special_option",
                                                   "LX_set_special_option_array"};
    return names;
}

SimulatedCamera& SimulatedCamera::Instance()
{
    // Never destroyed: calls may still arrive from other libraries' exit handlers. The
    // acquisition thread is ended by Shutdown when the library is unloaded.
    static SimulatedCamera* camera = []
    {
        auto* c = new SimulatedCamera;
        // Runs within the static initialiser, so once per process and after the constructor has
        // read the environment.
        ControlChannel::Start();
        return c;
    }();
    return *camera;
}

SimulatedCamera::SimulatedCamera()
{
    std::lock_guard<std::mutex> lock(mutex);
    LoadEnvironment();
}

// The caller holds the mutex. Defaults are written first and each usable variable then replaces
// its own, so a refused value leaves the default and does not disturb the other variables.
void SimulatedCamera::LoadEnvironment()
{
    version[0] = LX_VERSION_MAJOR;
    version[1] = LX_VERSION_MINOR;
    version[2] = LX_VERSION_RELEASE;
    version[3] = LX_VERSION_BUILD;
    localSensor = 0;
    gigeDevices.clear();
    rateOverride = -1.0;

    if (const char* text = std::getenv("LENTIX_SIM_SENSOR"); text != nullptr && *text != '\0')
    {
        char* end = nullptr;
        long type = std::strtol(text, &end, 10);
        // Text after the number is refused, so "37" is accepted and "37x" is not. An explicit 0 is
        // valid and means no local sensor.
        if (*end != '\0' || (type != 0 && (SensorTable::Find(int(type)) == nullptr || type == LX_CAMERA_VIRTUAL)))
        {
            Warn(Format("LENTIX_SIM_SENSOR '%s' is no simulated sensor type; no local sensor", text));
        }
        else
        {
            localSensor = int(type);
        }
    }
    if (const char* text = std::getenv("LENTIX_SIM_GIGE"); text != nullptr && *text != '\0')
    {
        std::stringstream list(text);
        std::string item;
        // Entries stand alone: a bad one is reported and skipped while the rest still count. If an
        // address appears twice, the later type wins.
        while (std::getline(list, item, ','))
        {
            auto eq = item.find('=');
            uint32_t address = 0;
            int type = eq == std::string::npos ? 0 : std::atoi(item.c_str() + eq + 1);
            if (eq == std::string::npos || !ParseAddress(item.substr(0, eq), address) ||
                SensorTable::Find(type) == nullptr)
            {
                Warn("LENTIX_SIM_GIGE entry '" + item + "' ignored (expected ADDRESS=TYPE)");
                continue;
            }
            gigeDevices[address] = type;
        }
    }
    if (const char* text = std::getenv("LENTIX_SIM_FPS"); text != nullptr && *text != '\0')
    {
        char* end = nullptr;
        double rate = std::strtod(text, &end);
        // Written as the negation of the accepted values so that NaN, which fails every
        // comparison, is refused too.
        if (*end != '\0' || !(rate == 0 || (rate >= Simulation::MinFrameRate && rate <= Simulation::MaxFrameRate)))
        {
            Warn(Format("LENTIX_SIM_FPS '%s' ignored (expected images per second from %g to %g, 0 as fast as "
                        "possible)",
                        text, Simulation::MinFrameRate, Simulation::MaxFrameRate));
        }
        else
        {
            rateOverride = rate;
        }
    }
    if (const char* text = std::getenv("LENTIX_SIM_VERSION"); text != nullptr && *text != '\0')
    {
        unsigned a, b, c, d;
        char tail;
        if (std::sscanf(text, "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a < 256 && b < 256 && c < 256 && d < 256)
        {
            version[0] = uint8_t(a);
            version[1] = uint8_t(b);
            version[2] = uint8_t(c);
            version[3] = uint8_t(d);
        }
        else
        {
            Warn(Format("LENTIX_SIM_VERSION '%s' ignored (expected A.B.C.D)", text));
        }
    }
}

// --- helpers ---------------------------------------------------------------------------------

uint32_t SimulatedCamera::Fail(const std::string& text)
{
    // The caller holds the mutex. The text remains for LX_get_last_error until another failure
    // replaces it; successful calls do not clear it.
    lastError = text;
    return LX_ERROR_TEXT;
}

// Counts down `skip` before anything fails. With skip 1 and times 2, the first call passes, the
// second and third fail, and the entry is then erased so that the fourth passes again.
bool SimulatedCamera::Injected(const char* call, uint32_t& code)
{
    auto it = injections.find(call);
    if (it == injections.end())
    {
        return false;
    }
    Injection& injection = it->second;
    if (injection.skip > 0)
    {
        --injection.skip;
        return false;
    }
    code = injection.code;
    lastError = injection.text;
    // A `times` of 0 skips the decrement, which keeps the entry until ClearErrors or Reset.
    if (injection.times > 0 && --injection.times == 0)
    {
        injections.erase(it);
    }
    return true;
}

void SimulatedCamera::Record(const std::string& entry)
{
    if (recording && callLog.size() < kMaxCallLog)
    {
        callLog.push_back(entry);
    }
}

// First step of the library calls other than GetImage. The call is logged before the injection is
// looked up, so calls that are made to fail, or fail later on bad arguments, appear in the log as
// well. False means `code` is what the call must return.
template <typename... Args> bool SimulatedCamera::Enter(uint32_t& code, const char* call, const Args&... args)
{
    if (recording)
    {
        // The text is built only for the log: every image takes several calls.
        Record(CallText(call, args...));
    }
    return !Injected(call, code);
}

// Once this returns true, `sensor` points to an entry and may be used while the mutex stays held.
// The shutdown is tested first because it also leaves no camera installed and would otherwise get
// the less exact text.
bool SimulatedCamera::NeedInstalled(uint32_t& code)
{
    if (shutDown)
    {
        code = Fail("The camera library has been shut down");
        return false;
    }
    if (!installed)
    {
        code = Fail("No camera installed");
        return false;
    }
    return true;
}

// The virtual camera has no source until its folder is set, so its geometry cannot be set before
// then. For line-scan sensors the row limit is the number of sensor lines, not the height of the
// source.
bool SimulatedCamera::GeometryLimits(int f, int& sensorWidth, int& sensorRows, uint32_t& code)
{
    if (f != LX_FORMAT_MONO8 && f != LX_FORMAT_RGB24 && f != LX_FORMAT_RGBA32)
    {
        code = Fail(Format("Pixel format %d is not supported", f));
        return false;
    }
    if (!source)
    {
        code = Fail("The virtual camera has no image folder");
        return false;
    }
    sensorWidth = source->Width();
    sensorRows = sensor->lineScan ? sensor->rows : source->Height();
    return true;
}

// Only buffers of the current installation count. Older ones may still be with the program, but
// Append refuses them, so their size does not matter to the new geometry.
bool SimulatedCamera::GeometryLocked() const
{
    return std::any_of(buffers.begin(), buffers.end(),
                       [this](const auto& entry) { return entry.second->installation == installation; });
}

int SimulatedCamera::BytesPerPixel() const
{
    switch (format)
    {
    case LX_FORMAT_RGBA32:
        return 4;
    case LX_FORMAT_RGB24:
        return 3;
    default:
        return 1;
    }
}

// Seconds from one free-run image to the next; 0 means as fast as buffers come. An override of 25
// gives 40 ms, "FrameRate" 6000 gives 100 / 6000 or about 16.7 ms, and "LineRate" 20000 with 1024
// lines gives 51.2 ms. Without an override it needs `sensor`, so a camera must be installed.
double SimulatedCamera::PeriodSeconds() const
{
    if (rateOverride >= 0)
    {
        return rateOverride == 0 ? 0.0 : 1.0 / rateOverride;
    }
    if (sensor->lineScan)
    {
        auto it = options.find("LineRate");
        int lineRate = it == options.end() ? sensor->defaultRate : it->second;
        return lineRate <= 0 ? 0.0 : double(ImageHeight()) / lineRate;
    }
    auto it = options.find("FrameRate");
    int rate = it == options.end() ? sensor->defaultRate : it->second;
    return rate <= 0 ? 0.0 : 100.0 / rate;
}

// Gathers the settings that change how source pictures are prepared. The acquisition thread
// compares the result with the form of its cached pictures and prepares them again only when
// something differs.
DeliveryForm SimulatedCamera::WantedForm() const
{
    DeliveryForm form;
    form.format = format;
    // Raw 8-bit images of a colour sensor carry its Bayer pattern. The virtual camera is left out,
    // in step with GetPixelOrder, which reports mono for its 8-bit images.
    if (format == LX_FORMAT_MONO8 && source && source->IsColour() && sensor->type != LX_CAMERA_VIRTUAL)
    {
        form.bayerOrder = sensor->bayerOrder;
    }
    if (sensor->type != LX_CAMERA_VIRTUAL)
    {
        // The scene is drawn for 1000 us at gain 0; colour gains of 256 are neutral.
        double brightness = exposure / 1000.0 * (1.0 + gain / 256.0);
        for (int c = 0; c < 3; ++c)
        {
            // gainRgb is stored red first while `form.gain` runs the other way round, hence the
            // index 2 - c. A colour gain of 256 gives 1.0, 0 gives 0.5 and 1023 about 2.5.
            double colourGain = sensor->colour ? 0.5 + gainRgb[2 - c] / 512.0 : 1.0;
            // An exposure of 2000 us with gain 256 gives 2 * 2 = 4 before the colour gain; long
            // exposures stop at 64.
            form.gain[c] = std::min(64.0, brightness * colourGain);
        }
    }
    form.flatGrey = flatGrey;
    if (vignetting)
    {
        form.vignetting = sensor->lineScan ? 1 : 2;
    }
    if (focusModel)
    {
        // The distance counts the same on both sides of the best position: 20 steps away gives a
        // sigma of 2 pixels.
        form.blurSigma = std::abs(lensPosition - bestFocus) * kBlurPerFocusStep;
    }
    return form;
}

// Puts the next timed image one full period from now, so a start or a change of rate does not
// deliver at once. The caller holds the mutex and has a camera installed.
void SimulatedCamera::RestartRhythm()
{
    nextDue =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(PeriodSeconds()));
}

// Goes back to the full sensor or picture. Buffer sizes follow from these values, so it is called
// only while no buffer of this installation exists. A virtual camera without a folder gets size 0,
// which makes Alloc refuse.
void SimulatedCamera::ResetGeometry()
{
    left = 0;
    top = 0;
    format = LX_FORMAT_MONO8;
    if (sensor->type == LX_CAMERA_VIRTUAL)
    {
        width = source ? source->Width() : 0;
        lineHeight = source ? source->Height() : 0;
        linesPerImage = source ? 1 : 0;
        format = source && source->IsColour() ? LX_FORMAT_RGB24 : LX_FORMAT_MONO8;
        scanMode = false;
    }
    else if (sensor->lineScan)
    {
        width = sensor->width;
        lineHeight = 1;
        linesPerImage = sensor->defaultLines;
        scanMode = true;
    }
    else
    {
        width = sensor->width;
        lineHeight = sensor->rows;
        linesPerImage = 1;
        scanMode = false;
    }
}

// The handle and the pixel pointer must both match, so a stale or altered descriptor is refused
// before its memory is touched. The returned pointer belongs to `buffers` and is valid until the
// entry is erased.
SimulatedCamera::Buffer* SimulatedCamera::FindBuffer(const GrabBuffer& buffer, uint32_t& code)
{
    auto it = buffers.find(buffer.handle);
    if (it == buffers.end())
    {
        code = Fail(Format("Unknown image buffer %u", buffer.handle));
        return nullptr;
    }
    if (it->second->pixels != buffer.pixels)
    {
        code = Fail(Format("Image buffer %u does not match its pixels", buffer.handle));
        return nullptr;
    }
    return it->second.get();
}

// Afterwards the buffers are with the caller again and undelivered images are dropped. `acquiring`
// is cleared first because the wait below gives up the mutex for a while.
void SimulatedCamera::StopAcquisition(std::unique_lock<std::mutex>& lock)
{
    acquiring = false;
    pendingTriggers = 0;
    pendingPulses = 0;
    // The thread draws without holding the mutex, so a buffer being filled must be finished before
    // it goes back to the caller; otherwise Free could release memory that is still being written.
    fillDone.wait(lock, [this] { return !filling; });
    for (auto& entry : buffers)
    {
        if (entry.second->place != Place::Caller)
        {
            entry.second->place = Place::Caller;
        }
    }
    queued.clear();
    ready.clear();
    // Threads in GetImage compare this count with the one they started with, so a stop ends their
    // wait; they find no image and return LX_TIMEOUT.
    ++stops;
    // Drops aborts that no GetImage has taken yet, so they do not end the first call after a
    // restart.
    abortsTaken = aborts;
    WakeTakers();
    WakeWorker();
}

// The caller holds installMutex and, through `lock`, the mutex. Buffers are not freed: the program
// may still read them and must still release them.
void SimulatedCamera::UninstallLocked(std::unique_lock<std::mutex>& lock)
{
    if (!installed)
    {
        return;
    }
    StopAcquisition(lock);
    installed = false;
    stopWorker = true;
    WakeWorker();
    std::thread thread = std::move(worker);
    // The thread needs the mutex to see stopWorker and leave its loop, so joining with it held
    // would deadlock. installMutex keeps another installation from starting in this gap.
    lock.unlock();
    if (thread.joinable())
    {
        thread.join();
    }
    lock.lock();
    // Cleared only after the join, so the old thread cannot miss it and the next one does not end
    // at once.
    stopWorker = false;
    WakeTakers();
}

// --- installation ------------------------------------------------------------------------------

uint32_t SimulatedCamera::GetVersion(uint8_t* out)
{
    std::lock_guard<std::mutex> lock(mutex);
    uint32_t code;
    // There is no check for an installed camera, so the version can be read before the first
    // installation.
    if (!Enter(code, "LX_get_version"))
    {
        return code;
    }
    if (out == nullptr)
    {
        return Fail("No place for the version");
    }
    std::memcpy(out, version, 4);
    return LX_OK;
}

// Holds installMutex from start to end, because UninstallLocked gives up the other mutex while it
// joins the old thread.
uint32_t SimulatedCamera::Install(int type, uint32_t address)
{
    std::lock_guard<std::mutex> installLock(installMutex);
    std::unique_lock<std::mutex> lock(mutex);
    uint32_t code;
    if (!Enter(code, "LX_install_camera", type, AddressText(address)))
    {
        return code;
    }
    if (shutDown)
    {
        return Fail("The camera library has been shut down");
    }
    // The old camera goes before the new one is looked up, so an installation that then fails
    // leaves no camera at all.
    UninstallLocked(lock);

    const SensorFacts* found = nullptr;
    switch (type)
    {
    case LX_CAMERA_LOCAL:
        found = localSensor == 0 ? nullptr : SensorTable::Find(localSensor);
        if (found == nullptr)
        {
            return Fail("No image sensor found");
        }
        break;
    case LX_CAMERA_VIRTUAL:
        found = &SensorTable::Virtual();
        break;
    case LX_CAMERA_GIGE:
    {
        if (address == 0 || address == 0xFFFFFFFFu)
        {
            return Fail("No GigE Vision address given");
        }
        auto it = gigeDevices.find(address);
        if (it == gigeDevices.end() || SensorTable::Find(it->second) == nullptr)
        {
            return Fail("GigE Vision device " + AddressText(address) + " does not answer");
        }
        found = SensorTable::Find(it->second);
        break;
    }
    default:
        return Fail(Format("Unknown camera type %d", type));
    }

    sensor = found;
    // The new number separates buffers of this installation from older ones and ends waits in
    // GetImage that began under the previous camera.
    ++installation;
    installed = true;
    if (sensor->type == LX_CAMERA_VIRTUAL)
    {
        source = nullptr; // the folder comes with the option "FilePath:"
    }
    else
    {
        // Sources are kept per sensor type, so installing the same sensor again does not build its
        // source a second time.
        auto& cached = sensorSources[sensor->type];
        if (!cached)
        {
            cached = FrameSource::ForSensor(*sensor);
        }
        source = cached;
    }
    ResetGeometry();
    // 1000 us, gain 0 and colour gains of 256 together give a brightness factor of 1.
    exposure = std::clamp(1000, sensor->exposureMin, sensor->exposureMax);
    gain = 0;
    gainRgb[0] = gainRgb[1] = gainRgb[2] = 256;
    black = 512;
    triggerMode = LX_TRIGGER_SOFTWARE;
    options.clear();
    // Fills in every option the sensor knows, so reading one that was never set returns its
    // initial value and a missing name means the sensor lacks it.
    for (const auto& [name, range] : sensor->options)
    {
        options[name] = range.initial;
    }
    gainCoefficients.reset();
    optionHistory.clear();
    acquiring = false;
    pendingTriggers = 0;
    pendingPulses = 0;
    frameCount = 0;
    lostFrames = 0;
    lineCounter = 0;
    // Started last, once the state is complete. The thread needs the mutex held here, so it begins
    // its loop after this call has returned.
    worker = std::thread(&SimulatedCamera::AcquisitionThread, this);
    return LX_OK;
}

uint32_t SimulatedCamera::Uninstall()
{
    std::lock_guard<std::mutex> installLock(installMutex);
    std::unique_lock<std::mutex> lock(mutex);
    uint32_t code;
    if (!Enter(code, "LX_uninstall_camera"))
    {
        return code;
    }
    UninstallLocked(lock);
    // Only this reference is dropped; sensorSources and folderSource keep what was loaded for a
    // later installation. The thread has ended by now, so it no longer reads `source`.
    source = nullptr;
    return LX_OK;
}

uint32_t SimulatedCamera::GetCameraType(int* type)
{
    std::lock_guard<std::mutex> lock(mutex);
    uint32_t code;
    if (!Enter(code, "LX_get_camera_type") || !NeedInstalled(code))
    {
        return code;
    }
    if (type == nullptr)
    {
        return Fail("No place for the camera type");
    }
    *type = sensor->type;
    return LX_OK;
}

uint32_t SimulatedCamera::GetLastError(char* text, uint32_t size)
{
    std::lock_guard<std::mutex> lock(mutex);
    uint32_t code;
    if (!Enter(code, "LX_get_last_error", size))
    {
        return code;
    }
    if (text == nullptr || size == 0)
    {
        return Fail("No place for the error text");
    }
    // Leaves room for the terminator: "No camera installed" read with size 5 arrives as "No c".
    size_t n = std::min<size_t>(lastError.size(), size - 1);
    std::memcpy(text, lastError.data(), n);
    text[n] = '\0';
    return LX_OK;
}

// --- buffers ---------------------------------------------------------------------------------

uint32_t SimulatedCamera::Alloc(GrabBuffer* out)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Comes before Enter so that an injected failure clears the descriptor as well.
    if (out != nullptr)
    {
        out->pixels = nullptr;
        out->handle = 0;
    }
    uint32_t code;
    if (!Enter(code, "LX_alloc_image") || !NeedInstalled(code))
    {
        return code;
    }
    if (out == nullptr)
    {
        return Fail("No place for the image buffer");
    }
    // Each factor is widened before multiplying, so a large image does not overflow int.
    const size_t bytes = size_t(width) * size_t(ImageHeight()) * size_t(BytesPerPixel());
    if (bytes == 0)
    {
        return Fail(sensor->type == LX_CAMERA_VIRTUAL ? "The virtual camera has no image folder"
                                                      : "The camera has no image geometry");
    }
    auto buffer = std::make_unique<Buffer>();
    // std::aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up:
    // 100 bytes become (100 + 63) / 64 * 64 = 128. `size` keeps the exact number for the later
    // check against the image.
    buffer->pixels = static_cast<uint8_t*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64));
    if (buffer->pixels == nullptr)
    {
        return Fail(Format("Out of memory for an image buffer of %zu bytes", bytes));
    }
    buffer->size = bytes;
    buffer->installation = installation;
    // After the counter wraps, 0 is passed over because it stands for no buffer in a failed
    // descriptor, and so are handles still in use.
    do
    {
        buffer->handle = nextHandle++;
    } while (buffer->handle == 0 || buffers.count(buffer->handle) != 0);
    out->pixels = buffer->pixels;
    out->handle = buffer->handle;
    buffers[buffer->handle] = std::move(buffer);
    return LX_OK;
}

// Hands a buffer to the camera. There is no separate start call: the first append after an
// installation or a stop starts the acquisition.
uint32_t SimulatedCamera::Append(GrabBuffer in)
{
    std::unique_lock<std::mutex> lock(mutex);
    uint32_t code;
    if (!Enter(code, "LX_append_image", in.handle) || !NeedInstalled(code))
    {
        return code;
    }
    Buffer* buffer = FindBuffer(in, code);
    if (buffer == nullptr)
    {
        return code;
    }
    // An earlier camera may have had another image size, so its buffers can only be read and
    // freed.
    if (buffer->installation != installation)
    {
        return Fail(Format("Image buffer %u belongs to an earlier installation", in.handle));
    }
    if (buffer->place != Place::Caller)
    {
        return Fail(Format("Image buffer %u is already with the camera", in.handle));
    }
    buffer->place = Place::Queued;
    queued.push_back(buffer->handle);
    // Only the start sets the rhythm. Restarting it at each append would push the next timed image
    // back every time a buffer returns.
    if (!acquiring)
    {
        acquiring = true;
        RestartRhythm();
    }
    // Released before waking, so the thread does not wake up only to wait for this mutex.
    lock.unlock();
    WakeWorker();
    return LX_OK;
}

// Returns the oldest finished image. An abort takes precedence over an image that is already
// there, and a stop or an uninstallation during the wait ends it like a timeout. It does not use
// Enter because one injected code must not end the call.
uint32_t SimulatedCamera::GetImage(GrabBuffer* out, uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    if (recording)
    {
        Record(CallText("LX_get_image", timeoutMs));
    }
    uint32_t code;
    bool deliverBroken = false;
    if (Injected("LX_get_image", code))
    {
        if (code != LX_BROKEN_IMAGE)
        {
            return code;
        }
        deliverBroken = true;
    }
    if (!NeedInstalled(code))
    {
        return code;
    }
    if (out == nullptr)
    {
        return Fail("No place for the image buffer");
    }
    // Remembering both counts lets the wait end on a stop or a new installation that happens from
    // now on, and not on earlier ones.
    const uint64_t stopsAtStart = stops;
    const uint64_t installationAtStart = installation;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // An abort requested before this call ends it at once.
    const auto aborted = [&]
    {
        // Compares requests with those already used up. Taking one takes all that are pending:
        // three aborts before one call end that call and no later one.
        if (aborts == abortsTaken)
        {
            return false;
        }
        abortsTaken = aborts;
        return true;
    };
    if (aborted())
    {
        return LX_ABORTED;
    }
    ++waitingTakers;
    // The poll is left out for a timeout of 0, which only asks for an image that is ready. The
    // counter is read under the mutex and the mutex then released, so a delivery from then on is
    // noticed.
    if (ready.empty() && timeoutMs > 0)
    {
        const uint64_t seen = readyEvents.load(std::memory_order_acquire);
        lock.unlock();
        // Limited to the time that is left, so polling does not stretch a timeout shorter than 50
        // microseconds.
        PollFor(readyEvents, seen, std::min<Clock::duration>(kPollTime, deadline - Clock::now()));
        lock.lock();
    }
    // The condition is tested before sleeping, so an image that came during the poll is taken at
    // once.
    imageReady.wait_until(lock, deadline,
                          [&]
                          {
                              return !ready.empty() || aborts != abortsTaken || stops != stopsAtStart || !installed ||
                                     installation != installationAtStart;
                          });
    --waitingTakers;
    if (aborted())
    {
        return LX_ABORTED;
    }
    if (ready.empty())
    {
        return LX_TIMEOUT;
    }
    // `at` finds the handle because Free refuses buffers that are not with the caller, so an entry
    // in `ready` still has its buffer.
    Buffer* buffer = buffers.at(ready.front()).get();
    ready.pop_front();
    buffer->place = Place::Caller;
    out->pixels = buffer->pixels;
    out->handle = buffer->handle;
    return (buffer->broken || deliverBroken) ? LX_BROKEN_IMAGE : LX_OK;
}

// Works without an installed camera, since buffers outlive their installation. The value is that
// of the last image delivered into the buffer.
uint32_t SimulatedCamera::GetTimestamp(GrabBuffer in, uint64_t* timestamp)
{
    std::lock_guard<std::mutex> lock(mutex);
    uint32_t code;
    if (!Enter(code, "LX_get_timestamp", in.handle))
    {
        return code;
    }
    if (timestamp == nullptr)
    {
        return Fail("No place for the time stamp");
    }
    Buffer* buffer = FindBuffer(in, code);
    if (buffer == nullptr)
    {
        return code;
    }
    *timestamp = buffer->timestamp;
    return LX_OK;
}

uint32_t SimulatedCamera::AbortGetImage()
{
    std::unique_lock<std::mutex> lock(mutex);
    uint32_t code;
    if (!Enter(code, "LX_abort_get_image") || !NeedInstalled(code))
    {
        return code;
    }
    // A count instead of a flag lets the request outlast this call when no thread is waiting; a
    // stop discards it.
    ++aborts;
    lock.unlock();
    WakeTakers();
    return LX_OK;
}

// A trigger in another mode, or before the first buffer was appended, is ignored and still
// reported as success. Accepted triggers add up, and each takes one image.
uint32_t SimulatedCamera::Trigger()
{
    std::unique_lock<std::mutex> lock(mutex);
    uint32_t code;
    if (!Enter(code, "LX_trigger_image") || !NeedInstalled(code))
    {
        return code;
    }
    if (triggerMode == LX_TRIGGER_SOFTWARE && acquiring)
    {
        ++pendingTriggers;
        lock.unlock();
        WakeWorker();
    }
    return LX_OK;
}

// On return no buffer is with the camera, so they can be freed or appended again. The next append
// starts the acquisition anew.
uint32_t SimulatedCamera::StopImage()
{
    std::unique_lock<std::mutex> lock(mutex);
    uint32_t code;
    if (!Enter(code, "LX_stop_image") || !NeedInstalled(code))
    {
        return code;
    }
    StopAcquisition(lock);
    return LX_OK;
}

// Also accepts buffers of earlier installations and works after an uninstallation, so that a
// program can clean up in either order.
uint32_t SimulatedCamera::Free(GrabBuffer in)
{
    std::lock_guard<std::mutex> lock(mutex);
    uint32_t code;
    if (!Enter(code, "LX_free_image", in.handle))
    {
        return code;
    }
    Buffer* buffer = FindBuffer(in, code);
    if (buffer == nullptr)
    {
        return code;
    }
    // Freeing a queued buffer would leave its handle in the queue, and freeing one being filled
    // would take the memory from under the drawing thread.
    if (buffer->place != Place::Caller)
    {
        return Fail(Format("Image buffer %u is still with the camera; stop the acquisition first", in.handle));
    }
    buffers.erase(in.handle);
    return LX_OK;
}

// --- values ----------------------------------------------------------------------------------

uint32_t SimulatedCamera::SetTriggerMode(int mode)
{
    std::lock_guard<std::mutex> lock(mutex);
    uint32_t code;
    if (!Enter(code, "LX_set_trigger_mode", mode) || !NeedInstalled(code))
    {
        return code;
    }
    if (mode < LX_TRIGGER_SOFTWARE || mode > LX_TRIGGER_FREE_RUN)
    {
        return Fail(Format("Trigger mode %d is not supported", mode));
    }
    // Triggers collected in the old mode must not take images once that mode comes back. Setting
    // the same mode again keeps them.
    if (mode != triggerMode)
    {
        pendingTriggers = 0;
        pendingPulses = 0;
    }
    triggerMode = mode;
    // Otherwise a switch to free run could find the next image long overdue and deliver at once.
    // The wake that follows gets the thread out of a sleep chosen for the old mode.
    RestartRhythm();
    WakeWorker();
    return LX_OK;
}

uint32_t SimulatedCamera::GetShutter(int* us)
{
    std::lock_guard<std::mutex> lock(mutex);
    uint32_t code;
    if (!Enter(code, "LX_get_shutter_time") || !NeedInstalled(code))
    {
        return code;
    }
    if (us == nullptr)
    {
        return Fail("No place for the exposure time");
    }
    *us = exposure;
    return LX_OK;
}

uint32_t SimulatedCamera::SetShutter(int us)
{
    std::lock_guard<std::mutex> lock(mutex);
    uint32_t code;
    if (!Enter(code, "LX_set_shutter_time", us) || !NeedInstalled(code))
    {
        return code;
    }
    // Values out of range are moved to the nearest limit and not refused: 5 us on a sensor that
    // starts at 10 becomes 10, which LX_get_shutter_time then reports.
    exposure = std::clamp(us, sensor->exposureMin, sensor->exposureMax);
    return LX_OK;
}

uint32_t SimulatedCamera::GetGain(int* value)
{
    std::lock_guard<std::mutex> lock(mutex);
    uint32_t code;
    if (!Enter(code, "LX_get_gain") || !NeedInstalled(code))
    {
        return code;
    }
    if (value == nullptr)
    {
        return Fail("No place for the gain");
    }
    *value = gain;
    return LX_OK;
}

uint32_t SimulatedCamera::SetGain(int value)
{
    std::lock_guard<std::mutex> lock(mutex);
    uint32_t code;
    if (!Enter(code, "LX_set_gain", value) || !NeedInstalled(code))
    {
        return code;
    }
    // Unlike the exposure, a gain outside the range is refused and the old one kept. 256 doubles
    // the brightness and 1023 makes it about five times as high.
    if (value < 0 || value > 1023)
    {
        return Fail(Format("Gain %d outside 0..1023", value));
    }
    gain = value;
    return LX_OK;
}

uint32_t SimulatedCamera::GetGainRgb(int* r, int* g, int* b)
{
    std::lock_guard<std::mutex> lock(mutex);
    uint32_t code;
    if (!Enter(code, "LX_get_gain_rgb") || !NeedInstalled(code))
    {
        return code;
    }
    if (r == nullptr || g == nullptr || b == nullptr)
    {
        return Fail("No place for the colour gains");
    }
    *r = gainRgb[0];
    *g = gainRgb[1];
    *b = gainRgb[2];
    return LX_OK;
}

uint32_t SimulatedCamera::SetGainRgb(int r, int g, int b)
{
    std::lock_guard<std::mutex> lock(mutex);
    uint32_t code;
    if (!Enter(code, "LX_set_gain_rgb", r, g, b) || !NeedInstalled(code))
    {
        return code;
    }
    // All three values are checked before the first is stored, so a refused call changes none of
    // them.
    for (int v : {r, g, b})
    {
        if (v < 0 || v > 1023)
        {
            return Fail(Format("Colour gain %d outside 0..1023", v));
        }
    }
    gainRgb[0] = r;
    gainRgb[1] = g;
    gainRgb[2] = b;
    return LX_OK;
}

uint32_t SimulatedCamera::GetBlack(int* level)
{
    std::lock_guard<std::mutex> lock(mutex);
    uint32_t code;
    if (!Enter(code, "LX_get_black") || !NeedInstalled(code))
    {
        return code;
    }
    if (!sensor->blackLevel)
    {
        return Fail("The sensor has no black level");
    }
    if (level == nullptr)
    {
        return Fail("No place for the black level");
    }
    *level = black;
    return LX_OK;
}

uint32_t SimulatedCamera::SetBlack(int level)
{
    std::lock_guard<std::mutex> lock(mutex);
    uint32_t code;
    if (!Enter(code, "LX_set_black", level) || !NeedInstalled(code))
    {
        return code;
    }
    if (!sensor->blackLevel)
    {
        return Fail("The sensor has no black level");
    }
    if (level < 0 || level > 1023)
    {
        return Fail(Format("Black level %d outside 0..1023", level));
    }
    // Stored to be read back; the brightness worked out in WantedForm does not depend on it.
    black = level;
    return LX_OK;
}

// --- geometry ----------------------------------------------------------------------------------

uint32_t SimulatedCamera::GetAoi(int* l, int* t, int* r, int* b, int* f)
{
    std::lock_guard<std::mutex> lock(mutex);
    uint32_t code;
    if (!Enter(code, "LX_get_aoi") || !NeedInstalled(code))
    {
        return code;
    }
    if (l == nullptr || t == nullptr || r == nullptr || b == nullptr || f == nullptr)
    {
        return Fail("No place for the AOI");
    }
    // Edges are inclusive, so a width of 640 from column 0 ends at 639. A virtual camera without a
    // folder has no size and would otherwise report -1.
    const bool empty = width == 0 || ImageHeight() == 0;
    *l = left;
    *t = top;
    *r = empty ? 0 : left + width - 1;
    *b = empty ? 0 : top + ImageHeight() - 1;
    *f = format;
    return LX_OK;
}

// The edges are inclusive. Every check comes before the first assignment, so a refused area leaves
// the old geometry whole.
uint32_t SimulatedCamera::SetAoi(int l, int t, int r, int b, int f)
{
    std::lock_guard<std::mutex> lock(mutex);
    uint32_t code;
    if (!Enter(code, "LX_set_aoi", l, t, r, b, f) || !NeedInstalled(code))
    {
        return code;
    }
    int sensorWidth = 0, sensorRows = 0;
    if (!GeometryLimits(f, sensorWidth, sensorRows, code))
    {
        return code;
    }
    if (l < 0 || t < 0 || l > r || r >= sensorWidth)
    {
        return Fail(Format("AOI columns %d..%d outside the sensor (width %d)", l, r, sensorWidth));
    }
    // For line-scan sensors the top edge is a sensor line, while the distance to the bottom edge
    // only counts lines: rows 0..1023 on a sensor with one line give an image of 1024 lines. Area
    // sensors must contain both edges.
    if (sensor->lineScan ? (t >= sensorRows || b < t || b - t + 1 > kMaxImageLines) : (t > b || b >= sensorRows))
    {
        return Fail(Format("AOI rows %d..%d outside the sensor (%d rows)", t, b, sensorRows));
    }
    if (GeometryLocked())
    {
        return Fail("The geometry cannot change while image buffers are allocated");
    }
    left = l;
    top = t;
    width = r - l + 1;
    if (sensor->lineScan)
    {
        lineHeight = 1;
        linesPerImage = b - t + 1;
    }
    else
    {
        lineHeight = b - t + 1;
        linesPerImage = 1;
    }
    // On an area sensor this also ends a line mode set earlier through SetScanParam.
    scanMode = sensor->lineScan;
    format = f;
    return LX_OK;
}

uint32_t SimulatedCamera::GetScanParam(int* l, int* t, int* w, int* lh, int* n, int* f)
{
    std::lock_guard<std::mutex> lock(mutex);
    uint32_t code;
    if (!Enter(code, "LX_get_scan_param") || !NeedInstalled(code))
    {
        return code;
    }
    if (l == nullptr || t == nullptr || w == nullptr || lh == nullptr || n == nullptr || f == nullptr)
    {
        return Fail("No place for the scan parameters");
    }
    *l = left;
    *t = top;
    *w = width;
    *lh = lineHeight;
    *n = linesPerImage;
    *f = format;
    return LX_OK;
}

// An image is made of `n` bands of `lh` rows: height 8 and 100 bands give 800 rows. As in SetAoi,
// nothing is stored until every check has passed.
uint32_t SimulatedCamera::SetScanParam(int l, int t, int w, int lh, int n, int f)
{
    std::lock_guard<std::mutex> lock(mutex);
    uint32_t code;
    if (!Enter(code, "LX_set_scan_param", l, t, w, lh, n, f) || !NeedInstalled(code))
    {
        return code;
    }
    int sensorWidth = 0, sensorRows = 0;
    if (!GeometryLimits(f, sensorWidth, sensorRows, code))
    {
        return code;
    }
    if (l < 0 || w < 1 || l + w > sensorWidth)
    {
        return Fail(Format("Scan columns %d..%d outside the sensor (width %d)", l, l + w - 1, sensorWidth));
    }
    if (lh < 1 || t < 0 || t + lh > sensorRows)
    {
        return Fail(Format("Scan rows %d..%d outside the sensor (%d rows)", t, t + lh - 1, sensorRows));
    }
    // Multiplied in 64 bits, because two large int arguments could overflow before the comparison.
    if (n < 1 || int64_t(lh) * n > kMaxImageLines)
    {
        return Fail(Format("%d lines of height %d per image are not possible", n, lh));
    }
    if (n > 1 && !sensor->lineScan && !sensor->lineMode)
    {
        return Fail("The sensor has no line mode");
    }
    if (GeometryLocked())
    {
        return Fail("The geometry cannot change while image buffers are allocated");
    }
    left = l;
    top = t;
    width = w;
    lineHeight = lh;
    linesPerImage = n;
    // An area sensor with a single band is treated as an ordinary image and does not scroll.
    scanMode = sensor->lineScan || n > 1;
    format = f;
    return LX_OK;
}

uint32_t SimulatedCamera::GetImageSize(int* w, int* h)
{
    std::lock_guard<std::mutex> lock(mutex);
    uint32_t code;
    if (!Enter(code, "LX_get_image_size") || !NeedInstalled(code))
    {
        return code;
    }
    if (w == nullptr || h == nullptr)
    {
        return Fail("No place for the image size");
    }
    *w = width;
    *h = ImageHeight();
    return LX_OK;
}

uint32_t SimulatedCamera::GetPixelOrder(int* order)
{
    std::lock_guard<std::mutex> lock(mutex);
    uint32_t code;
    if (!Enter(code, "LX_get_pixel_order") || !NeedInstalled(code))
    {
        return code;
    }
    if (order == nullptr)
    {
        return Fail("No place for the pixel order");
    }
    // The order depends on the chosen format, not only on the sensor: the same colour sensor
    // reports RGB for 24 and 32 bits and its Bayer pattern for 8 bits.
    if (format == LX_FORMAT_RGB24 || format == LX_FORMAT_RGBA32)
    {
        *order = LX_PIXEL_ORDER_RGB;
    }
    else
    {
        *order = sensor->colour ? sensor->bayerOrder : LX_PIXEL_ORDER_MONO;
    }
    return LX_OK;
}

// --- options ----------------------------------------------------------------------------------

uint32_t SimulatedCamera::SetOption(const char* name, int value)
{
    std::unique_lock<std::mutex> lock(mutex);
    uint32_t code;
    if (!Enter(code, "LX_set_special_option", name == nullptr ? "(null)" : name, value) || !NeedInstalled(code))
    {
        return code;
    }
    if (name == nullptr)
    {
        return Fail("No option name");
    }
    const std::string option = name;
    // Tested before the table of options, where a name containing a path could not be found.
    if (sensor->type == LX_CAMERA_VIRTUAL && option.rfind(kFilePathOption, 0) == 0)
    {
        const std::string folder = option.substr(std::strlen(kFilePathOption));
        std::shared_ptr<const FrameSource> decoded;
        if (folderSource && folderSource->Folder() == folder)
        {
            // Unchanged files are not decoded again.
            lock.unlock();
            std::string signature = FrameSource::FolderSignature(folder);
            lock.lock();
            // The mutex was free while the files were looked at, so another call may have replaced
            // folderSource; it is compared again before it is reused.
            if (folderSource && folderSource->Folder() == folder && folderSource->Signature() == signature)
            {
                decoded = folderSource;
            }
        }
        // Setting the folder in use again, with unchanged files, changes nothing and is therefore
        // allowed even while buffers are allocated.
        if (decoded != source || !source)
        {
            if (GeometryLocked())
            {
                return Fail("The image folder cannot change while image buffers are allocated");
            }
            if (!decoded)
            {
                const uint64_t installationAtStart = installation;
                std::string error;
                // Decoding a folder can take long, so other calls may go on meanwhile. That is why
                // the installation and the buffers are checked again afterwards.
                lock.unlock();
                decoded = FrameSource::FromFolder(folder, error);
                lock.lock();
                if (!decoded)
                {
                    return Fail(error);
                }
                if (!installed || installation != installationAtStart)
                {
                    return Fail("The camera was uninstalled while its image folder was read");
                }
                if (GeometryLocked())
                {
                    return Fail("The image folder cannot change while image buffers are allocated");
                }
                // Kept past an uninstallation, so the next virtual camera with the same folder
                // starts without decoding.
                folderSource = decoded;
            }
            source = decoded;
            // The new pictures may differ in size and colour, so an area chosen for the old ones
            // is given up.
            ResetGeometry();
        }
        optionHistory.emplace_back(option, value);
        return LX_OK;
    }
    auto range = sensor->options.find(option);
    if (range == sensor->options.end())
    {
        return Fail("Unknown option '" + option + "'");
    }
    if (value < range->second.minimum || value > range->second.maximum)
    {
        return Fail(Format("Value %d outside %d..%d for option '%s'", value, range->second.minimum,
                           range->second.maximum, option.c_str()));
    }
    options[option] = value;
    // Setting the single value discards an array set through LX_set_special_option_array.
    if (option == "GainCoeff")
    {
        gainCoefficients.reset();
    }
    if (option == "Focus")
    {
        lensPosition = value; // the sensor drives its lens itself
    }
    // The thread may be asleep until a time worked out from the old rate, so it is woken to follow
    // the new one.
    if (option == "FrameRate" || option == "LineRate")
    {
        RestartRhythm();
        WakeWorker();
    }
    // Reached only by accepted values, so refused ones leave no trace in the history.
    optionHistory.emplace_back(option, value);
    return LX_OK;
}

uint32_t SimulatedCamera::GetOption(const char* name, int* value)
{
    std::lock_guard<std::mutex> lock(mutex);
    uint32_t code;
    if (!Enter(code, "LX_get_special_option", name == nullptr ? "(null)" : name) || !NeedInstalled(code))
    {
        return code;
    }
    if (name == nullptr || value == nullptr)
    {
        return Fail("No option name or no place for its value");
    }
    // An image folder is not found here: setting it enters the history but not `options`.
    auto it = options.find(name);
    if (it == options.end())
    {
        return Fail(std::string("Unknown option '") + name + "'");
    }
    *value = it->second;
    return LX_OK;
}

uint32_t SimulatedCamera::SetOptionArray(const char* name, const uint16_t* values, uint32_t count)
{
    std::lock_guard<std::mutex> lock(mutex);
    uint32_t code;
    if (!Enter(code, "LX_set_special_option_array", name == nullptr ? "(null)" : name, count) || !NeedInstalled(code))
    {
        return code;
    }
    if (name == nullptr || std::strcmp(name, "GainCoeff") != 0 || sensor->options.count("GainCoeff") == 0)
    {
        return Fail(std::string("Unknown array option '") + (name == nullptr ? "" : name) + "'");
    }
    // Up to four values per column are accepted, so a sensor 4096 pixels wide takes at most 16384.
    if (values == nullptr || count == 0 || count > uint32_t(sensor->width) * 4u)
    {
        return Fail(Format("%u shading coefficients do not fit a sensor of width %d", count, sensor->width));
    }
    for (uint32_t i = 0; i < count; ++i)
    {
        if (values[i] > 1023)
        {
            return Fail(Format("Shading coefficient %u is %u, outside 0..1023", i, unsigned(values[i])));
        }
    }
    // A new constant array replaces the old one and nothing is changed in place, because an image
    // being drawn still reads the array it started with.
    gainCoefficients = std::make_shared<const std::vector<uint16_t>>(values, values + count);
    // The brackets tell an array from a single value in the history; the number beside it is the
    // count of coefficients.
    optionHistory.emplace_back(std::string(name) + "[]", int(count));
    return LX_OK;
}

// --- acquisition thread ---------------------------------------------------------------------------

int SimulatedCamera::OptionValue(const char* name) const
{
    // An option the sensor lacks reads as 0, which leaves the image unchanged. This is how the
    // virtual camera gets by without "Mirror" or "ImageMode".
    auto it = options.find(std::string_view(name));
    return it == options.end() ? 0 : it->second;
}

void SimulatedCamera::AcquisitionThread()
{
    pthread_setname_np(pthread_self(), "LentixCamera");
    std::unique_lock<std::mutex> lock(mutex);
    // A buffer was handed over (or a fill ended) under the lock: LX_get_image and
    // LX_stop_image are woken once it is released. Before the thread waits itself, it
    // releases the lock, wakes them, and looks again.
    bool handedOver = false;
    auto wakeWaiters = [&]
    {
        // State may change while the mutex is free, so callers go back to the top of the loop
        // instead of sleeping on what they saw before.
        lock.unlock();
        WakeTakers();
        fillDone.notify_all();
        handedOver = false;
        lock.lock();
    };
    bool mayPoll = false; // an image was delivered since the thread last looked for work
    while (!stopWorker)
    {
        if (!acquiring || !source)
        {
            if (handedOver)
            {
                wakeWaiters();
                continue;
            }
            work.wait(lock);
            continue;
        }
        bool due = false;
        bool timed = false;
        switch (triggerMode)
        {
        case LX_TRIGGER_SOFTWARE:
            // The trigger is used up here even if no buffer is queued; the image then counts as
            // lost and is not made up for later.
            if (pendingTriggers > 0)
            {
                --pendingTriggers;
                due = true;
            }
            break;
        case LX_TRIGGER_EXTERNAL:
            if (pendingPulses > 0)
            {
                --pendingPulses;
                due = true;
            }
            break;
        default:
        {
            const double period = PeriodSeconds();
            if (period <= 0)
            {
                // As fast as possible: an image as soon as a buffer is there.
                due = !queued.empty();
            }
            else
            {
                timed = true;
                const auto now = Clock::now();
                if (now >= nextDue)
                {
                    due = true;
                    const auto step =
                        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period));
                    // Added to the planned time and not to the present one, so late wakes do not
                    // add up: with a period of 40 ms, an image due at 100 and taken at 103 is
                    // followed by one at 140.
                    nextDue += step;
                    if (nextDue < now)
                    {
                        // In the same case, waking only at 250 sets the next image to 290 instead
                        // of delivering the missed ones in a burst.
                        nextDue = now + step; // far behind (a pause): start the rhythm again
                    }
                }
            }
            break;
        }
        }
        // Nothing to do yet: first the previous image is announced, then an untimed mode polls
        // briefly, and only then does the thread sleep. After each step the loop starts over with
        // fresh state.
        if (!due)
        {
            if (handedOver)
            {
                wakeWaiters();
                continue;
            }
            if (!timed && mayPoll)
            {
                // Once after each image: the next buffer or trigger is often on its way.
                mayPoll = false;
                // Read while the mutex is held, so an event that follows the last look at the
                // state changes the counter and ends the poll.
                const uint64_t seen = workEvents.load(std::memory_order_acquire);
                lock.unlock();
                PollFor(workEvents, seen, kPollTime);
                lock.lock();
                continue;
            }
            if (timed)
            {
                work.wait_until(lock, nextDue);
            }
            else
            {
                work.wait(lock);
            }
            continue;
        }

        // Skipped numbers count as taken and lost. From 4 images, a skip of 3 makes this one
        // number 8 with index 7, and adds 3 to the lost ones.
        frameCount += skipNext;
        lostFrames += skipNext;
        skipNext = 0;
        ++frameCount;
        const uint64_t index = frameCount - 1;
        const int height = ImageHeight();
        const uint64_t firstLine = lineCounter;
        // An odd height moves on by one line more, 5 to 6 for example, so each strip starts on an
        // even line and a colour pattern of two rows stays in phase.
        lineCounter += uint64_t(height + (height & 1));
        // The counters and the line position have already moved on, so a lost image leaves a gap
        // that the program can see.
        if (queued.empty())
        {
            ++lostFrames;
            continue;
        }
        Buffer* buffer = buffers.at(queued.front()).get();
        queued.pop_front();
        buffer->place = Place::Filling;
        filling = true;

        const DeliveryForm form = WantedForm();
        // Shared pointers are compared, so another source counts as a change even if its pictures
        // look alike. The cache is used by this thread alone and needs no lock.
        const bool rebuild = cacheSource != source || !(cacheForm == form) || cacheFrames.empty();
        // A reference of its own keeps the pictures alive while they are used without the mutex.
        // Everything else the drawing needs is copied into the job for the same reason.
        std::shared_ptr<const FrameSource> current = source;
        RenderJob job;
        job.moves = source->Moves();
        job.index = index;
        job.scan = scanMode;
        job.firstLine = firstLine;
        job.left = left;
        job.top = top;
        job.width = width;
        job.height = height;
        job.mirror = OptionValue("Mirror");
        job.testPattern = OptionValue("ImageMode");
        job.insertCounter = OptionValue("InsertImageCounter") != 0;
        job.counter = uint32_t(frameCount);
        job.gainCoefficients = gainCoefficients;
        // Lost images never get here, so each requested damage falls on an image that is really
        // delivered.
        job.broken = breakNext > 0;
        if (breakNext > 0)
        {
            --breakNext;
        }
        // Taken before the drawing, so the time needed to draw does not shift it.
        const uint64_t timestamp = timestampsAvailable ? MicrosecondsSinceBoot() : 0;
        const size_t needed = size_t(width) * size_t(height) * size_t(BytesPerPixel());
        // The size is compared once more with the geometry of this image. If the buffer is too
        // small, nothing is written to it and the image is delivered as broken.
        const bool fits = buffer->size >= needed;
        lock.unlock();
        if (handedOver)
        {
            WakeTakers();
            fillDone.notify_all();
            handedOver = false;
        }

        // The pixels, without the lock. The buffer is marked as being filled: no call
        // frees it or hands it out meanwhile, so its pixels and `content` are this
        // thread's alone.
        if (rebuild)
        {
            cacheFrames = current->Deliver(form);
            cacheSource = current;
            cacheForm = form;
            // A new number makes what earlier images left in the buffers count as outdated. 0 is
            // kept for contents that cannot be compared.
            ++cacheGeneration;
        }
        // Pictures repeat in a loop: with six of them, index 7 uses picture 1.
        const size_t pictureIndex = size_t(index % cacheFrames.size());
        job.picture = &cacheFrames[pictureIndex];
        if (fits)
        {
            Content content;
            // Only such jobs get a description of what the buffer will hold. For others the
            // generation stays 0, so the next image into this buffer is not taken for a repeat.
            if (ImageRenderer::IsPlain(job))
            {
                content.generation = cacheGeneration;
                content.picture = pictureIndex;
                ImageRenderer::Origin(job, content.firstColumn, content.firstRow);
                content.width = job.width;
                content.height = job.height;
                content.scan = job.scan;
            }
            // True when the buffer still carries the same part of the same picture from its last
            // turn.
            job.refresh = content.generation != 0 && buffer->content == content;
            ImageRenderer::Render(job, buffer->pixels);
            buffer->content = content;
        }
        else
        {
            buffer->content = Content{};
        }

        lock.lock();
        filling = false;
        handedOver = true;
        mayPoll = true;
        if (buffer->place == Place::Filling)
        {
            // Time stamp and damage are set before the handle enters `ready`, all under the mutex,
            // so GetImage does not meet a half-described image.
            buffer->timestamp = timestamp;
            buffer->broken = job.broken || !fits;
            buffer->place = Place::Ready;
            ready.push_back(buffer->handle);
        }
    }
    lock.unlock();
    // An image finished just before the loop ended still has to be announced.
    if (handedOver)
    {
        WakeTakers();
        fillDone.notify_all();
    }
}

// --- simulation controls --------------------------------------------------------------------------

void SimulatedCamera::Reset()
{
    std::lock_guard<std::mutex> installLock(installMutex);
    std::unique_lock<std::mutex> lock(mutex);
    // The thread has to be gone before the buffers are cleared, because clearing frees their
    // pixels. Descriptors the program still holds are invalid from here on.
    UninstallLocked(lock);
    buffers.clear();
    queued.clear();
    ready.clear();
    source = nullptr;
    sensor = nullptr;
    injections.clear();
    callLog.clear();
    recording = false;
    optionHistory.clear();
    lastError.clear();
    breakNext = 0;
    skipNext = 0;
    timestampsAvailable = true;
    flatGrey = 0;
    vignetting = false;
    focusModel = false;
    bestFocus = 0;
    lensPosition = 0;
    frameCount = 0;
    lostFrames = 0;
    // Decoded sources, the installation number and the handle counter are left alone, so handles
    // from before the reset are not given out again right away.
    LoadEnvironment();
}

bool SimulatedCamera::SetLocalSensor(int type)
{
    // The sensor table does not change after it is built, so the type is checked without the
    // mutex. An installed camera stays as it is; the choice counts from the next installation.
    if (type != 0 && (SensorTable::Find(type) == nullptr || type == LX_CAMERA_VIRTUAL))
    {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    localSensor = type;
    return true;
}

int SimulatedCamera::GetLocalSensor()
{
    std::lock_guard<std::mutex> lock(mutex);
    return localSensor;
}

bool SimulatedCamera::AddGigEDevice(const std::string& address, int type)
{
    uint32_t parsed = 0;
    if (!ParseAddress(address, parsed) || SensorTable::Find(type) == nullptr)
    {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Adding an address again replaces the type of its sensor.
    gigeDevices[parsed] = type;
    return true;
}

void SimulatedCamera::ClearGigEDevices()
{
    std::lock_guard<std::mutex> lock(mutex);
    gigeDevices.clear();
}

void SimulatedCamera::SetLibraryVersion(const uint8_t v[4])
{
    std::lock_guard<std::mutex> lock(mutex);
    std::memcpy(version, v, 4);
}

void SimulatedCamera::SetFrameRate(double imagesPerSecond)
{
    std::lock_guard<std::mutex> lock(mutex);
    // A period shorter than one pass of the acquisition loop would keep it busy under the
    // lock, and one of ages would overflow the clock: the rate stays within what the
    // sensors can do.
    if (std::isnan(imagesPerSecond) || imagesPerSecond < 0)
    {
        rateOverride = -1.0;
    }
    else if (imagesPerSecond == 0)
    {
        rateOverride = 0;
    }
    else
    {
        // 0.001 becomes 0.01 and 20000 becomes 10000. NaN and 0 are handled before this, since
        // both have a meaning of their own.
        rateOverride = std::clamp(imagesPerSecond, Simulation::MinFrameRate, Simulation::MaxFrameRate);
    }
    // Working out the period may need `sensor`, which is null before the first installation and
    // after a reset.
    if (installed)
    {
        RestartRhythm();
    }
    WakeWorker();
}

bool SimulatedCamera::FireExternalPulse(unsigned count)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Pulses that arrive in another state are refused and not kept for later.
    if (!installed || !acquiring || triggerMode != LX_TRIGGER_EXTERNAL)
    {
        return false;
    }
    pendingPulses += count;
    lock.unlock();
    WakeWorker();
    return true;
}

bool SimulatedCamera::InjectError(const std::string& call, uint32_t code, const std::string& text, unsigned times,
                                  unsigned skip)
{
    const auto& names = CallNames();
    if (std::find(names.begin(), names.end(), call) == names.end())
    {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Each call has one injection: a second one replaces the first together with what was left of
    // its counts.
    injections[call] = Injection{code, text, times, skip};
    return true;
}

void SimulatedCamera::ClearErrors()
{
    std::lock_guard<std::mutex> lock(mutex);
    injections.clear();
}

void SimulatedCamera::BreakNextImages(unsigned count)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Requests add up: 2 and then 3 damage five images.
    breakNext += count;
}

void SimulatedCamera::SetTimestampsAvailable(bool available)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Read when an image is begun, so images already waiting in `ready` keep the stamp they have.
    timestampsAvailable = available;
}

void SimulatedCamera::SetFlatField(int grey)
{
    std::lock_guard<std::mutex> lock(mutex);
    flatGrey = std::clamp(grey, 0, 255);
}

void SimulatedCamera::SetVignetting(bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    vignetting = on;
}

void SimulatedCamera::SetFocusModel(bool on, int bestPosition)
{
    std::lock_guard<std::mutex> lock(mutex);
    focusModel = on;
    bestFocus = bestPosition;
}

void SimulatedCamera::SetLensPosition(int position)
{
    std::lock_guard<std::mutex> lock(mutex);
    lensPosition = position;
}

int SimulatedCamera::GetLensPosition()
{
    std::lock_guard<std::mutex> lock(mutex);
    return lensPosition;
}

void SimulatedCamera::SkipImageNumbers(unsigned count)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Adds to a jump that is still pending; it takes effect with the next image and not now.
    skipNext += count;
}

Simulation::BufferCounts SimulatedCamera::GetBufferCounts()
{
    std::lock_guard<std::mutex> lock(mutex);
    Simulation::BufferCounts counts;
    for (const auto& entry : buffers)
    {
        ++counts.allocated;
        switch (entry.second->place)
        {
        case Place::Queued:
        // A buffer being filled counts as queued, since its image cannot be fetched yet. The
        // remainder below is then exactly what is with the caller.
        case Place::Filling:
            ++counts.queued;
            break;
        case Place::Ready:
            ++counts.ready;
            break;
        case Place::Caller:
            break;
        }
    }
    counts.withCaller = counts.allocated - counts.queued - counts.ready;
    return counts;
}

bool SimulatedCamera::IsInstalled()
{
    std::lock_guard<std::mutex> lock(mutex);
    return installed;
}

int SimulatedCamera::GetInstalledType()
{
    std::lock_guard<std::mutex> lock(mutex);
    return installed ? sensor->type : -1;
}

int SimulatedCamera::GetTriggerMode()
{
    std::lock_guard<std::mutex> lock(mutex);
    return triggerMode;
}

bool SimulatedCamera::IsAcquiring()
{
    std::lock_guard<std::mutex> lock(mutex);
    return acquiring;
}

uint64_t SimulatedCamera::GetFrameCount()
{
    std::lock_guard<std::mutex> lock(mutex);
    return frameCount;
}

uint64_t SimulatedCamera::GetLostFrames()
{
    std::lock_guard<std::mutex> lock(mutex);
    return lostFrames;
}

unsigned SimulatedCamera::GetPendingTriggers()
{
    std::lock_guard<std::mutex> lock(mutex);
    return pendingTriggers + pendingPulses;
}

unsigned SimulatedCamera::GetWaitingTakers()
{
    std::lock_guard<std::mutex> lock(mutex);
    return waitingTakers;
}

// Unlike GetOption this is not logged and cannot be made to fail, so a test can look without
// disturbing what it observes. `options` outlives an uninstallation, hence the test for an
// installed camera.
bool SimulatedCamera::PeekOption(const std::string& name, int& value)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = options.find(name);
    if (!installed || it == options.end())
    {
        return false;
    }
    value = it->second;
    return true;
}

std::vector<uint16_t> SimulatedCamera::GetOptionArray(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (name == "GainCoeff" && gainCoefficients)
    {
        // Returns a copy, so the result does not change when other coefficients are set later.
        return *gainCoefficients;
    }
    return {};
}

std::vector<std::pair<std::string, int>> SimulatedCamera::GetOptionHistory()
{
    std::lock_guard<std::mutex> lock(mutex);
    return optionHistory;
}

void SimulatedCamera::RecordCalls(bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    recording = on;
}

std::vector<std::string> SimulatedCamera::GetCallLog()
{
    std::lock_guard<std::mutex> lock(mutex);
    return callLog;
}

void SimulatedCamera::ClearCallLog()
{
    std::lock_guard<std::mutex> lock(mutex);
    callLog.clear();
}

std::string SimulatedCamera::Status()
{
    // Called before the mutex is taken, because it locks the same mutex, which is not recursive.
    // The counts may therefore be slightly older than the rest of the text.
    Simulation::BufferCounts counts = GetBufferCounts();
    std::lock_guard<std::mutex> lock(mutex);
    std::ostringstream out;
    if (!installed)
    {
        out << "no camera installed";
    }
    else
    {
        // Indexed by triggerMode, so the order has to follow the values of the LX_TRIGGER
        // constants.
        static const char* const modes[] = {"software trigger", "external trigger", "free run"};
        out << "camera " << sensor->type << " (" << sensor->name << "), " << width << " x " << ImageHeight()
            << " format " << format << ", " << modes[triggerMode] << (acquiring ? ", acquiring" : ", stopped")
            << ", images " << frameCount << " (lost " << lostFrames << ")";
    }
    out << "; buffers: " << counts.allocated << " allocated, " << counts.queued << " queued, " << counts.ready
        << " ready, " << counts.withCaller << " with the caller";
    out << "; local sensor " << localSensor << ", rate "
        << (rateOverride < 0    ? std::string("the camera's")
            : rateOverride == 0 ? "as fast as possible"
                                : std::to_string(rateOverride));
    return out.str();
}

// Ends the acquisition thread for good: the flag makes later installations fail, and Reset does
// not clear it. Buffers are kept, so freeing them still works afterwards.
void SimulatedCamera::Shutdown()
{
    std::lock_guard<std::mutex> installLock(installMutex);
    std::unique_lock<std::mutex> lock(mutex);
    UninstallLocked(lock);
    shutDown = true;
}

} // namespace Lentix::Sim
