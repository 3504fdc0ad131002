#include "industrial/gigevision/GigEVisionServer.h"

#include "acquisition/Camera.h"
#include "acquisition/Pelikor.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "core/ProcessWide.h"
#include "industrial/gigevision/Channel.h"
#include "industrial/gigevision/Protocol.h"
#include "industrial/gigevision/RegisterFile.h"
#include "plugins/Processing.h"
#include "settings/Settings.h"

#include <opencv2/core.hpp>

namespace
{
constexpr uint32_t PixelMono8 = GigEVision::Channel::PixelMono8;
constexpr uint32_t PixelBgr8 = GigEVision::Channel::PixelBgr8;
constexpr uint32_t StepActiveRegisters[] = {0xA2F0, 0xA2F4, 0xA2F8};
constexpr uint32_t StepNameRegisters[] = {0xA260, 0xA290, 0xA2C0};
constexpr uint32_t DigitalOutputRegister = 0xA090;
constexpr uint32_t FirstOutputBitRegister = 0xA094;
constexpr uint32_t DigitalInputRegister = 0xA08C;
constexpr int OutputBits = 8;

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

GigEVisionServer::GigEVisionServer() : settings(Settings::Instance()) {}

GigEVisionServer::~GigEVisionServer()
{
    // The protocol first: with it goes the heartbeat timer, whose expiry writes the
    // acquisition register and so wakes the channels' queues.
    if (protocol)
        protocol->Stop();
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
    if (Helpers::IsServiceActive(BeaconUnit) != ServiceState::Active)
        Log::Instance().Add(LogType::Error, "Service 'gvbeacon@eth0' is not active!");

    registerFile = std::make_unique<GigEVision::RegisterFile>();
    channels.push_back(std::make_unique<GigEVision::Channel>(*registerFile, 0));
    GigEVision::ChannelDataQueue& queue = channels[0]->GetSendQueue();
    registerFile->AddWriteCallback(GigEVision::Protocol::AcquisitionStartRegister,
                                   [this, &queue](const unsigned* v) { return OnAcquisitionStart(queue, v); });
    protocol =
        std::make_unique<GigEVision::Protocol>(*registerFile, std::vector<GigEVision::Channel*>{channels[0].get()});
    initialised = true;
    ConnectCameraRegs();
    UpdateRegisters();
}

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
    const int first = static_cast<int>(channels.size());
    for (int n = first; n < first + std::max(count, 1); ++n)
    {
        channels.push_back(std::make_unique<GigEVision::Channel>(*registerFile, n));
        GigEVision::ChannelDataQueue& queue = channels.back()->GetSendQueue();
        registerFile->AddWriteCallback(GigEVision::Protocol::AcquisitionStartRegister,
                                       [this, &queue](const unsigned* v) { return OnAcquisitionStart(queue, v); });
    }
}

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

bool GigEVisionServer::OnAcquisitionStart(GigEVision::ChannelDataQueue& queue, const unsigned* value)
{
    if (settings.camera.gigEAllowStartStop.value)
    {
        if (*value != 0)
            Camera::Instance().Start();
        else
            Camera::Instance().Stop();
    }
    queue.NotifyAll();
    return true;
}

void GigEVisionServer::SetAoiEdge(int edge, int value)
{
    SettingsCamera& camera = settings.camera;
    int edges[4] = {camera.aoiLeft.Value(), camera.aoiRight.Value(), camera.aoiTop.Value(), camera.aoiBottom.Value()};
    if (edges[edge] == value)
        return;
    edges[edge] = value;
    camera.SetAoi(edges[Left], edges[Right], edges[Top], edges[Bottom], camera.showArea.value);
}

void GigEVisionServer::ConnectCameraRegs()
{
    Camera& camera = Camera::Instance();
    GigEVision::RegisterFile& file = *registerFile;
    SettingsCamera& cs = settings.camera;
    ChangeHistory& history = settings.changeHistory;
    file.SetValue(0xA000, 0);
    file.SetValue(0xA004, camera.IsGrabbing() ? 1 : 0);
    file.SetValue(0x0944, 1);
    file.SetValue(0xA024, 0);
    file.SetValue(0xA028, 0);
    file.SetValue(0xA048, 0);

    // Every handler keeps the written value: what the camera made of it shows at the
    // next refresh.
    auto on = [&file](uint32_t address, std::function<void(int)> handler)
    {
        file.AddWriteCallback(address,
                              [handler](const unsigned* v)
                              {
                                  handler(static_cast<int>(*v));
                                  return true;
                              });
    };
    on(0xA010, [&camera](int v) { camera.SetGain(v, true); });
    on(0xA080, [&camera, &cs](int v) { camera.SetGainRGB(v, cs.gainGreen.Value(), cs.gainBlue.Value(), true); });
    on(0xA084, [&camera, &cs](int v) { camera.SetGainRGB(cs.gainRed.Value(), v, cs.gainBlue.Value(), true); });
    on(0xA088, [&camera, &cs](int v) { camera.SetGainRGB(cs.gainRed.Value(), cs.gainGreen.Value(), v, true); });
    on(0xA014, [&camera](int v) { camera.SetExposureTime(v, true, true); });
    on(0xA060, [&camera](int v) { camera.SetBlackLevel(v, true); });
    on(0xA018, [&history, &cs](int v) { history.Set(cs.frameRate, v); });
    on(0xA01C, [&camera](int v) { camera.SetMirror(v, true); });
    on(0xA020, [&camera](int v) { camera.SetTestPattern(v, true); });
    on(0xA024, [&history, &cs](int v) { history.Set(cs.strobeMode, v); });
    on(0xA02C, [&camera](int v) { camera.SetTriggerLine(v); });
    on(0xA040, [&camera](int) { camera.RequestTrigger(); });
    on(0xA120, [&camera](int v) { camera.SetTriggerMode(v, true); });
    on(0xA110, [](int) { Log::Instance().Add(LogType::Message, "SetDefaults"); });
    on(0xA064, [&camera](int v) { camera.SetGamma(v, true); });
    on(0xA068, [&history, &cs](int v) { history.SetBool(cs.useGamma, v != 0); });
    on(0xA07C, [&camera](int v) { camera.SetFocus(v, true); });
    on(0xA05C,
       [&history, &cs, &camera](int v)
       {
           history.SetBool(cs.useStrobe, v != 0);
           Pelikor::Instance().ApplyStrobe(v != 0, camera.IsGrabbing());
       });
    on(0xA06C, [this, &history](int v) { history.SetBool(settings.useProcessing, v != 0); });
    on(0xA04C, [this](int v) { SetAoiEdge(Left, v); });
    on(0xA054, [this](int v) { SetAoiEdge(Right, v); });
    on(0xA050, [this](int v) { SetAoiEdge(Top, v); });
    on(0xA058, [this](int v) { SetAoiEdge(Bottom, v); });
    for (int step = 0; step < 3; ++step)
    {
        on(StepActiveRegisters[step],
           [this, &file, step](int v)
           {
               Processing::Instance().SetStepActive(step, v != 0);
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
        on(address,
           [&file, bit, address](int v)
           {
               Pelikor::Instance().SetDigitalOut(bit, v != 0);
               file.SetValue(address, static_cast<uint32_t>(v));
           });
    }
    file.AddReadCallback(DigitalInputRegister,
                         [&file](const unsigned*)
                         {
                             unsigned word = 0;
                             Pelikor::Instance().GetDigitalIn(word);
                             file.SetValue(DigitalInputRegister, word);
                             return true;
                         });
}

void GigEVisionServer::UpdateRegisters()
{
    if (!initialised || !settings.camera.gigEVisionServer.value)
        return;
    Pelikor& pelikor = Pelikor::Instance();
    Camera& camera = Camera::Instance();
    SettingsCamera& cs = settings.camera;
    GigEVision::RegisterFile& file = *registerFile;

    const int width = cs.aoiRight.Value() - cs.aoiLeft.Value() + 1;
    const int height = cs.aoiBottom.Value() - cs.aoiTop.Value() + 1;
    const uint32_t payload = static_cast<uint32_t>(width * height * camera.GetBitsPerPixel() / 8);
    uint32_t pixelFormat = PixelMono8;
    bool colorGains = false;
    if (camera.IsColorOutput())
    {
        pixelFormat = PixelBgr8;
        colorGains = !cs.isVirtual.value;
    }
    else if (cs.grabAsColor.value)
        pixelFormat = PixelBgr8;
    // Without an input device the register shows no input set.
    unsigned inputs = 0;
    if (!pelikor.GetDigitalIn(inputs))
        inputs = 0;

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
        file.SetValue(0xA140 + 4 * static_cast<uint32_t>(i), inquiries[i]);
    for (int step = 0; step < 3; ++step)
        file.SetValue(StepActiveRegisters[step], settings.processing[step].active ? 1 : 0);
    for (int step = 0; step < 3; ++step)
        file.SetString(StepNameRegisters[step], settings.processing[step].procedureName.value);
    for (unsigned bit = 0; bit < OutputBits; ++bit)
        file.SetValue(FirstOutputBitRegister + 4 * bit, 0);
    file.SetValue(DigitalOutputRegister, 0);
    file.SetValue(0xA004, camera.IsGrabbing() ? 1 : 0);
    file.SetValue(0xA008, static_cast<uint32_t>(width));
    file.SetValue(0xA00C, static_cast<uint32_t>(height));
    file.SetValue(0xA128, pixelFormat);
    file.SetValue(0xA034, payload);
    file.SetValue(0xA010, static_cast<uint32_t>(cs.gain.Value()));
    file.SetValue(0xA080, static_cast<uint32_t>(cs.gainRed.Value()));
    file.SetValue(0xA084, static_cast<uint32_t>(cs.gainGreen.Value()));
    file.SetValue(0xA088, static_cast<uint32_t>(cs.gainBlue.Value()));
    file.SetValue(0xA100, CameraType);
    file.SetValue(0xA014, static_cast<uint32_t>(cs.exposure.Value()));
    file.SetValue(0xA060, static_cast<uint32_t>(cs.blackLevel.Value()));
    file.SetValue(0xA018, static_cast<uint32_t>(cs.frameRate.Value()));
    file.SetValue(0xA01C, static_cast<uint32_t>(cs.mirror.Value()));
    file.SetValue(0xA020, static_cast<uint32_t>(cs.testPattern.Value()));
    if (pelikor.HasStrobe())
        file.SetValue(0xA024, static_cast<uint32_t>(std::max(cs.strobeMode.Value(), 0)));
    file.SetValue(0xA02C, static_cast<uint32_t>(cs.triggerLine.Value()));
    file.SetValue(0xA04C, static_cast<uint32_t>(cs.aoiLeft.Value()));
    file.SetValue(0xA054, static_cast<uint32_t>(cs.aoiRight.Value()));
    file.SetValue(0xA050, static_cast<uint32_t>(cs.aoiTop.Value()));
    file.SetValue(0xA058, static_cast<uint32_t>(cs.aoiBottom.Value()));
    file.SetValue(0xA120, static_cast<uint32_t>(cs.triggerMode.Value()));
    file.SetValue(0xA064, static_cast<uint32_t>(cs.gamma.Value()));
    file.SetValue(0xA068, cs.useGamma.value ? 1 : 0);
    file.SetValue(0xA07C, static_cast<uint32_t>(cs.focus.Value()));
    file.SetValue(0xA05C, cs.useStrobe.value ? 1 : 0);
    file.SetValue(0xA06C, settings.useProcessing.value ? 1 : 0);
    file.SetValue(DigitalInputRegister, inputs);
}
