#pragma once

#include <atomic>
#include <cstdint>

namespace cv
{
class Mat;
}

template <typename> class ProcessWide;

// The GigE Vision device server: presents the device as a GigE Vision camera with its
// register map and image stream. One object per process, created on first use.
//
// Partial: only the members the camera's start and pipeline need; completed by the GigE Vision device server.
class GigEVisionServer
{
  public:
    static GigEVisionServer& Instance();
    // Destroys the object; the next Instance() makes a fresh one (see core/ProcessWide.h).
    static void ResetInstance();

    GigEVisionServer(const GigEVisionServer&) = delete;
    GigEVisionServer& operator=(const GigEVisionServer&) = delete;

    // Copies the camera, settings, processing and I/O state into the device registers.
    void UpdateRegisters();

    // Hands the processed image to the stream channel's queue while a client is
    // connected. The image may share a camera buffer only during the call, so whatever
    // is kept is copied.
    void SendImage(const cv::Mat& image, uint64_t cameraTimeStamp);

    bool IsClientConnected() const { return clientConnected; }
    // How often the registers were refreshed (for diagnostics).
    uint64_t GetRegisterUpdateCount() const { return registerUpdates; }

  private:
    template <typename> friend class ProcessWide;

    GigEVisionServer() = default;

    std::atomic<bool> clientConnected{false};
    std::atomic<uint64_t> registerUpdates{0};
};
