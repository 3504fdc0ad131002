#pragma once

#include "core/Mutex.h"
#include "industrial/gigevision/Discovery.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cv
{
class Mat;
}

class Settings;
template <typename> class ProcessWide;

namespace GigEVision
{
class Channel;
class ChannelDataQueue;
class Protocol;
class RegisterFile;
} // namespace GigEVision

// The GigE Vision device server: presents the device as a GigE Vision camera. It owns the
// register file, the control channel and stream channel 0, binds the device registers to
// the camera, the settings, the processing steps and the I/O box, refreshes them from the
// current state and streams every processed image while a client holds control. One
// object per process, created on first use.
//
// serviceLock serialises Init, the starts and the stops of the service. The register
// file, the channels and the protocol are made once by Init and live as long as the
// server; `initialised` tells the other threads (the camera's, the pages') that they
// exist. Handlers run on the thread of the register write (control channel or heartbeat
// expiry) without any lock of the server.
class GigEVisionServer
{
  public:
    static constexpr uint32_t CameraType = 41;
    static constexpr const char* BeaconUnit = "gvbeacon@eth0";

    static GigEVisionServer& Instance();
    // Destroys the object; the next Instance() makes a fresh one (see core/ProcessWide.h).
    static void ResetInstance();

    ~GigEVisionServer();
    GigEVisionServer(const GigEVisionServer&) = delete;
    GigEVisionServer& operator=(const GigEVisionServer&) = delete;

    // With the setting gigEVisionServer on: Init (once) and start the control channel;
    // with it off: stop the control channel.
    void StartIfEnabled() EXCLUDES(serviceLock);
    void Start() EXCLUDES(serviceLock);
    void Stop() EXCLUDES(serviceLock);

    // A client holds the control channel.
    bool IsConnected() const;
    // Dotted address of the client that last took control; empty before Init.
    std::string GetClientAddress() const;

    // Queues the processed image on stream channel 0 while a client is connected; false
    // when nobody is or the queue is full. The image is copied.
    bool SendImage(const cv::Mat& image, uint64_t cameraTimeStamp);

    static std::vector<GigEDeviceInfo> DiscoverDevices();

    // Copies the camera, settings, processing and I/O state into the device registers.
    void UpdateRegisters();

    // Creates further stream channels (indices from the current count on, at least one).
    void AddChannels(int count) EXCLUDES(serviceLock);

    // For tests and diagnostics: the register file, channel 0 and the protocol (null
    // before Init).
    GigEVision::RegisterFile* GetRegisterFile() const { return initialised ? registerFile.get() : nullptr; }
    GigEVision::Channel* GetChannel(size_t index) const;
    GigEVision::Protocol* GetProtocol() const { return initialised ? protocol.get() : nullptr; }

  private:
    template <typename> friend class ProcessWide;

    GigEVisionServer();

    void InitLocked() REQUIRES(serviceLock);
    void ConnectCameraRegs();
    bool OnAcquisitionStart(GigEVision::ChannelDataQueue& queue, const unsigned* value);
    void SetAoiEdge(int edge, int value);

    Settings& settings;
    Mutex serviceLock;
    std::unique_ptr<GigEVision::RegisterFile> registerFile;
    std::unique_ptr<GigEVision::Protocol> protocol;
    std::vector<std::unique_ptr<GigEVision::Channel>> channels;
    std::atomic<bool> initialised{false};
};
