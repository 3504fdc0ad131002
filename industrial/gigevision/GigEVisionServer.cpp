/*
 * Ties the camera, settings, processing steps and I/O to a register file that a remote client
 * reads and writes. Data flows two ways: a client's write runs a callback that acts on the camera
 * or a setting, and UpdateRegisters copies the resulting state back into the registers. The parts
 * are built once, on the first start or AddChannels, and stopping the service keeps them for the
 * next start. Calls from other threads test `initialised` before they touch any of these parts.
 * Images go out on channel 0 only.
 */
#include "industrial/gigevision/GigEVisionServer.h"

#include "acquisition/Camera.h"
#include "acquisition/Pelikor.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "core/ProcessWide.h"
#include "industrial/gigevision/Channel.h"
#include "industrial/gigevision/Protocol.h"
#include "industrial/gigevision/RegisterAddresses.h"
#include "industrial/gigevision/RegisterFile.h"
#include "plugins/Processing.h"
#include "settings/Settings.h"

#include <opencv2/core.hpp>

namespace
{
namespace Reg = GigEVision::Registers;

constexpr uint32_t PixelMono8 = GigEVision::Channel::PixelMono8;
constexpr uint32_t PixelBgr8 = GigEVision::Channel::PixelBgr8;
// Indexed by step number, in parallel with the names below. The loops over the steps run to a
// fixed 3, so another step needs a change there as well as in both tables.
constexpr uint32_t StepActiveRegisters[] = {Reg::Step0Active, Reg::Step1Active, Reg::Step2Active};
constexpr uint32_t StepNameRegisters[] = {Reg::Step0Name, Reg::Step1Name, Reg::Step2Name};
constexpr uint32_t DigitalOutputRegister = Reg::DigitalOutput;
// The single-bit registers follow one another 4 bytes apart, so bit 3 lies at this address + 12.
constexpr uint32_t FirstOutputBitRegister = Reg::DigitalOutput0;
constexpr uint32_t DigitalInputRegister = Reg::DigitalInput;
constexpr int OutputBits = 8;

// The values index the array of edges in SetAoiEdge, so their order has to match the order in
// which that array is filled.
enum AoiEdge
{
    Left,
    Right,
    Top,
    Bottom,
};
} // namespace

GigEVisionServer& GigEVisionServer::Instance()
{
    return ProcessWide<GigEVisionServer>::Get();
}

void GigEVisionServer::ResetInstance()
{
    ProcessWide<GigEVisionServer>::Reset();
}

// Only binds the settings; the register file, channel and protocol wait for InitLocked, so a
// process that never starts the service does not build them.
GigEVisionServer::GigEVisionServer() : settings(Settings::Instance()) {}

GigEVisionServer::~GigEVisionServer()
{
    // The protocol first: with it goes the heartbeat timer, whose expiry writes the
    // acquisition register and so wakes the channels' queues.
    if (protocol)
        protocol->Stop();
    // The protocol holds pointers to the channels, and both were built on the register file, so
    // they go in this order. Left to the members' declaration order, the channels would be
    // destroyed before the protocol.
    protocol.reset();
    channels.clear();
    registerFile.reset();
}

void GigEVisionServer::InitLocked()
{
    if (initialised)
        return;
    std::string address, netmask, gateway, dns0, dns1, mac;
    Helpers::ReadNetworkSettings(address, netmask, gateway, dns0, dns1, mac);
    // An inactive beacon service is only logged; the set-up goes on without it.
    if (Helpers::IsServiceActive(BeaconUnit) != ServiceState::Active)
        Log::Instance().Add(LogType::Error, "Service 'gvbeacon@eth0' is not active!");

    registerFile = std::make_unique<GigEVision::RegisterFile>();
    channels.push_back(std::make_unique<GigEVision::Channel>(*registerFile, 0));
    // The callback below keeps this reference. It outlasts growth of `channels`, because the
    // vector moves only the owning pointers and not the channels themselves.
    GigEVision::ChannelDataQueue& queue = channels[0]->GetSendQueue();
    registerFile->AddWriteCallback(GigEVision::Protocol::AcquisitionStartRegister,
                                   [this, &queue](const unsigned* v) { return OnAcquisitionStart(queue, v); });
    protocol =
        std::make_unique<GigEVision::Protocol>(*registerFile, std::vector<GigEVision::Channel*>{channels[0].get()});
    // Set once all three parts exist, so a thread that sees true finds them complete. It also has
    // to come before UpdateRegisters, which returns at once while it is false.
    initialised = true;
    ConnectCameraRegs();
    UpdateRegisters();
}

// Can be called again after the setting changes. With the setting off and nothing built yet there
// is no protocol to stop, hence the test for null.
void GigEVisionServer::StartIfEnabled()
{
    MutexLock guard(serviceLock);
    if (settings.camera.gigEVisionServer.value)
    {
        InitLocked();
        protocol->Start();
    }
    else if (protocol)
        protocol->Stop();
}

// Starts the service whatever the setting says, unlike StartIfEnabled.
void GigEVisionServer::Start()
{
    MutexLock guard(serviceLock);
    InitLocked();
    protocol->Start();
}

void GigEVisionServer::Stop()
{
    MutexLock guard(serviceLock);
    if (protocol)
        protocol->Stop();
}

void GigEVisionServer::AddChannels(int count)
{
    MutexLock guard(serviceLock);
    InitLocked();
    // Taken before the loop because `channels` grows inside it. With channel 0 alone, a count of 2
    // creates channels 1 and 2, and a count of 0 or less still creates channel 1.
    const int first = static_cast<int>(channels.size());
    for (int n = first; n < first + std::max(count, 1); ++n)
    {
        channels.push_back(std::make_unique<GigEVision::Channel>(*registerFile, n));
        GigEVision::ChannelDataQueue& queue = channels.back()->GetSendQueue();
        registerFile->AddWriteCallback(GigEVision::Protocol::AcquisitionStartRegister,
                                       [this, &queue](const unsigned* v) { return OnAcquisitionStart(queue, v); });
    }
}

// `initialised` is tested before the vector is looked at, so a call before the set-up gives null,
// as does an index past the end.
GigEVision::Channel* GigEVisionServer::GetChannel(size_t index) const
{
    return initialised && index < channels.size() ? channels[index].get() : nullptr;
}

bool GigEVisionServer::IsConnected() const
{
    return initialised && protocol->IsConnected();
}

std::string GigEVisionServer::GetClientAddress() const
{
    return initialised ? protocol->GetClientAddress() : std::string();
}

// `initialised` also guarantees channel 0, which InitLocked creates before setting it. Without a
// client the image is dropped here, before any work is spent on queueing it.
bool GigEVisionServer::SendImage(const cv::Mat& image, uint64_t cameraTimeStamp)
{
    if (!initialised || !protocol->IsConnected())
        return false;
    return channels[0]->QueueImage(image, cameraTimeStamp);
}

std::vector<GigEDeviceInfo> GigEVisionServer::DiscoverDevices()
{
    return GigEVision::DiscoverDevices();
}

// Runs when the acquisition register is written: nonzero starts the camera and 0 stops it, but
// only if the setting lets clients do so.
bool GigEVisionServer::OnAcquisitionStart(GigEVision::ChannelDataQueue& queue, const unsigned* value)
{
    if (settings.camera.gigEAllowStartStop.value)
    {
        if (*value != 0)
            Camera::Instance().Start();
        else
            Camera::Instance().Stop();
    }
    // Done even when the camera is left alone, so that a sending thread waiting on this queue
    // wakes and looks at the state again. It comes last, after the camera has been told.
    queue.NotifyAll();
    return true;
}

// Turns a write of one edge into a call that sets the whole area. With edges 0, 1279, 0, 1023,
// writing 639 to the right edge calls SetAoi with 0, 639, 0, 1023; writing 1279 again returns
// early and leaves the camera undisturbed.
void GigEVisionServer::SetAoiEdge(int edge, int value)
{
    SettingsCamera& camera = settings.camera;
    int edges[4] = {camera.aoiLeft.Value(), camera.aoiRight.Value(), camera.aoiTop.Value(), camera.aoiBottom.Value()};
    if (edges[edge] == value)
        return;
    edges[edge] = value;
    camera.SetAoi(edges[Left], edges[Right], edges[Top], edges[Bottom], camera.showArea.value);
}

// Gives some registers their first values, then binds handlers to the writable ones. The handlers
// refer to the register file, which owns them, and to the camera and settings objects, so these
// must outlive any register write. Some handlers call SetValue on their own register, which
// therefore must not run write callbacks again.
void GigEVisionServer::ConnectCameraRegs()
{
    Camera& camera = Camera::Instance();
    GigEVision::RegisterFile& file = *registerFile;
    SettingsCamera& cs = settings.camera;
    ChangeHistory& history = settings.changeHistory;
    file.SetValue(Reg::AcquisitionMode, 0);
    file.SetValue(Reg::AcquisitionStart, camera.IsGrabbing() ? 1 : 0);
    file.SetValue(Reg::TimestampControl, 1);
    file.SetValue(Reg::StrobeMode, 0);
    file.SetValue(Reg::StrobeOutput, 0);
    file.SetValue(Reg::FrameDelay, 0);

    // Every handler keeps the written value: what the camera made of it shows at the
    // next refresh.
    auto on = [&file](uint32_t address, std::function<void(int)> handler)
    {
        // The handler is captured by value because the callback is kept long after this function
        // and its local objects are gone.
        file.AddWriteCallback(address,
                              [handler](const unsigned* v)
                              {
                                  handler(static_cast<int>(*v));
                                  return true;
                              });
    };
    on(Reg::Gain, [&camera](int v) { camera.SetGain(v, true); });
    // SetGainRGB takes all three gains together, so each of these handlers passes its new value
    // along with the other two as the settings hold them at the time of the write.
    on(Reg::GainRed, [&camera, &cs](int v) { camera.SetGainRGB(v, cs.gainGreen.Value(), cs.gainBlue.Value(), true); });
    on(Reg::GainGreen, [&camera, &cs](int v) { camera.SetGainRGB(cs.gainRed.Value(), v, cs.gainBlue.Value(), true); });
    on(Reg::GainBlue, [&camera, &cs](int v) { camera.SetGainRGB(cs.gainRed.Value(), cs.gainGreen.Value(), v, true); });
    on(Reg::Exposure, [&camera](int v) { camera.SetExposureTime(v, true, true); });
    on(Reg::BlackLevel, [&camera](int v) { camera.SetBlackLevel(v, true); });
    // The frame rate goes through the change history into the setting, without a call to the
    // camera here, as do the strobe mode and the use of gamma.
    on(Reg::FrameRate, [&history, &cs](int v) { history.Set(cs.frameRate, v); });
    on(Reg::Mirror, [&camera](int v) { camera.SetMirror(v, true); });
    on(Reg::TestPattern, [&camera](int v) { camera.SetTestPattern(v, true); });
    on(Reg::StrobeMode, [&history, &cs](int v) { history.Set(cs.strobeMode, v); });
    on(Reg::TriggerLine, [&camera](int v) { camera.SetTriggerLine(v); });
    // The written value is ignored: any write requests a trigger, even a write of 0.
    on(Reg::TriggerSoftware, [&camera](int) { camera.RequestTrigger(); });
    on(Reg::TriggerMode, [&camera](int v) { camera.SetTriggerMode(v, true); });
    on(Reg::SetDefaults, [](int) { Log::Instance().Add(LogType::Message, "SetDefaults"); });
    on(Reg::Gamma, [&camera](int v) { camera.SetGamma(v, true); });
    on(Reg::UseGamma, [&history, &cs](int v) { history.SetBool(cs.useGamma, v != 0); });
    on(Reg::Focus, [&camera](int v) { camera.SetFocus(v, true); });
    on(Reg::UseStrobe,
       [&history, &cs, &camera](int v)
       {
           // The setting is stored first and then applied to the hardware, together with whether
           // the camera is grabbing at that moment.
           history.SetBool(cs.useStrobe, v != 0);
           Pelikor::Instance().ApplyStrobe(v != 0, camera.IsGrabbing());
       });
    on(Reg::UseProcessing, [this, &history](int v) { history.SetBool(settings.useProcessing, v != 0); });
    on(Reg::AoiLeft, [this](int v) { SetAoiEdge(Left, v); });
    on(Reg::AoiRight, [this](int v) { SetAoiEdge(Right, v); });
    on(Reg::AoiTop, [this](int v) { SetAoiEdge(Top, v); });
    on(Reg::AoiBottom, [this](int v) { SetAoiEdge(Bottom, v); });
    for (int step = 0; step < 3; ++step)
    {
        // `step` is captured by value; a reference would dangle once the loop ends.
        on(StepActiveRegisters[step],
           [this, &file, step](int v)
           {
               Processing::Instance().SetStepActive(step, v != 0);
               // Takes the flag from the settings after the call, so it reflects what
               // SetStepActive left there rather than what was asked for.
               file.SetValue(StepActiveRegisters[step], settings.processing[step].active ? 1 : 0);
           });
    }
    on(DigitalOutputRegister,
       [&file](int v)
       {
           Pelikor::Instance().SetDigitalOut(static_cast<unsigned>(v));
           file.SetValue(DigitalOutputRegister, static_cast<uint32_t>(v));
       });
    for (unsigned bit = 0; bit < OutputBits; ++bit)
    {
        const uint32_t address = FirstOutputBitRegister + 4 * bit;
        // Sets a single output: any nonzero value turns it on. The bit and its address are
        // captured by value, since both change with each round of the loop.
        on(address,
           [&file, bit, address](int v)
           {
               Pelikor::Instance().SetDigitalOut(bit, v != 0);
               file.SetValue(address, static_cast<uint32_t>(v));
           });
    }
    // Inputs change without any register write, so they are sampled when a client reads the
    // register instead of waiting for the next UpdateRegisters.
    file.AddReadCallback(DigitalInputRegister,
                         [&file](const unsigned*)
                         {
                             unsigned word = 0;
                             Pelikor::Instance().GetDigitalIn(word);
                             file.SetValue(DigitalInputRegister, word);
                             return true;
                         });
}

// Does nothing before the set-up or while the setting is off. The values are gathered from the
// live objects first and then written one register at a time, so a client reading meanwhile can
// see old and new values side by side.
void GigEVisionServer::UpdateRegisters()
{
    if (!initialised || !settings.camera.gigEVisionServer.value)
        return;
    Pelikor& pelikor = Pelikor::Instance();
    Camera& camera = Camera::Instance();
    SettingsCamera& cs = settings.camera;
    GigEVision::RegisterFile& file = *registerFile;

    // Both edges belong to the area, hence the + 1: left 0 and right 1279 give a width of 1280.
    const int width = cs.aoiRight.Value() - cs.aoiLeft.Value() + 1;
    const int height = cs.aoiBottom.Value() - cs.aoiTop.Value() + 1;
    // The division comes last so that a depth that is not a multiple of 8 is not cut short per
    // pixel. An area of 1280 x 1024 at 8 bits gives 1310720 bytes.
    const uint32_t payload = static_cast<uint32_t>(width * height * camera.GetBitsPerPixel() / 8);
    uint32_t pixelFormat = PixelMono8;
    bool colorGains = false;
    if (camera.IsColorOutput())
    {
        pixelFormat = PixelBgr8;
        // Colour gains are offered for a real camera with colour output; a virtual one still
        // reports the colour format but no gains.
        colorGains = !cs.isVirtual.value;
    }
    else if (cs.grabAsColor.value)
        pixelFormat = PixelBgr8;
    // Without an input device the register shows no input set.
    unsigned inputs = 0;
    if (!pelikor.GetDigitalIn(inputs))
        inputs = 0;

    // The order is the register layout: entry i goes to InqGainRgb + 4 * i, so the sensor width,
    // entry 3, lands at + 12. An entry added or removed in the middle moves all those behind it to
    // other registers.
    const uint32_t inquiries[] = {
        colorGains ? 1u : 0u,
        static_cast<uint32_t>(cs.mirror.Max()),
        static_cast<uint32_t>(cs.testPattern.Max()),
        static_cast<uint32_t>(camera.GetSensorWidth()),
        static_cast<uint32_t>(camera.GetSensorHeight()),
        static_cast<uint32_t>(cs.exposure.Min()),
        static_cast<uint32_t>(cs.exposure.Max()),
        static_cast<uint32_t>(cs.focus.Min()),
        static_cast<uint32_t>(cs.focus.Max()),
        pelikor.HasStrobe() ? 1u : 0u,
        static_cast<uint32_t>(cs.strobeOutput.Max()),
        pelikor.GetHardwareKind() == HardwareKindBrevantR9 ? 1u : 0u,
        static_cast<uint32_t>(channels[0]->GetMaxPacketSize()),
        camera.IsLineMode() ? 1u : 0u,
        pelikor.GetDigitalInputCount(),
        pelikor.GetDigitalOutputCount(),
    };
    for (size_t i = 0; i < std::size(inquiries); ++i)
        file.SetValue(Reg::InqGainRgb + 4 * static_cast<uint32_t>(i), inquiries[i]);
    for (int step = 0; step < 3; ++step)
        file.SetValue(StepActiveRegisters[step], settings.processing[step].active ? 1 : 0);
    for (int step = 0; step < 3; ++step)
        file.SetString(StepNameRegisters[step], settings.processing[step].procedureName.value);
    for (unsigned bit = 0; bit < OutputBits; ++bit)
        file.SetValue(FirstOutputBitRegister + 4 * bit, 0);
    file.SetValue(DigitalOutputRegister, 0);
    file.SetValue(Reg::AcquisitionStart, camera.IsGrabbing() ? 1 : 0);
    file.SetValue(Reg::Width, static_cast<uint32_t>(width));
    file.SetValue(Reg::Height, static_cast<uint32_t>(height));
    file.SetValue(Reg::PixelFormat, pixelFormat);
    file.SetValue(Reg::PayloadSize, payload);
    file.SetValue(Reg::Gain, static_cast<uint32_t>(cs.gain.Value()));
    file.SetValue(Reg::GainRed, static_cast<uint32_t>(cs.gainRed.Value()));
    file.SetValue(Reg::GainGreen, static_cast<uint32_t>(cs.gainGreen.Value()));
    file.SetValue(Reg::GainBlue, static_cast<uint32_t>(cs.gainBlue.Value()));
    file.SetValue(Reg::CameraType, CameraType);
    file.SetValue(Reg::Exposure, static_cast<uint32_t>(cs.exposure.Value()));
    file.SetValue(Reg::BlackLevel, static_cast<uint32_t>(cs.blackLevel.Value()));
    file.SetValue(Reg::FrameRate, static_cast<uint32_t>(cs.frameRate.Value()));
    file.SetValue(Reg::Mirror, static_cast<uint32_t>(cs.mirror.Value()));
    file.SetValue(Reg::TestPattern, static_cast<uint32_t>(cs.testPattern.Value()));
    // Without a strobe the register is left as it is. A negative mode is raised to 0, because -1
    // converted to unsigned would read as 4294967295.
    if (pelikor.HasStrobe())
        file.SetValue(Reg::StrobeMode, static_cast<uint32_t>(std::max(cs.strobeMode.Value(), 0)));
    file.SetValue(Reg::TriggerLine, static_cast<uint32_t>(cs.triggerLine.Value()));
    file.SetValue(Reg::AoiLeft, static_cast<uint32_t>(cs.aoiLeft.Value()));
    file.SetValue(Reg::AoiRight, static_cast<uint32_t>(cs.aoiRight.Value()));
    file.SetValue(Reg::AoiTop, static_cast<uint32_t>(cs.aoiTop.Value()));
    file.SetValue(Reg::AoiBottom, static_cast<uint32_t>(cs.aoiBottom.Value()));
    file.SetValue(Reg::TriggerMode, static_cast<uint32_t>(cs.triggerMode.Value()));
    file.SetValue(Reg::Gamma, static_cast<uint32_t>(cs.gamma.Value()));
    file.SetValue(Reg::UseGamma, cs.useGamma.value ? 1 : 0);
    file.SetValue(Reg::Focus, static_cast<uint32_t>(cs.focus.Value()));
    file.SetValue(Reg::UseStrobe, cs.useStrobe.value ? 1 : 0);
    file.SetValue(Reg::UseProcessing, settings.useProcessing.value ? 1 : 0);
    // Uses the sample taken at the top of this function; a later read of the register samples the
    // inputs again through its read callback.
    file.SetValue(DigitalInputRegister, inputs);
}
