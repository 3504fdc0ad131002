#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace cv
{
class Mat;
}

template <typename> class ProcessWide;

// The SCADA interface over the connector library loaded at run time.
//
// Partial: only the members the log, the camera and the settings need; completed by the SCADA interface.
class ScadaServer
{
  public:
    // Machine status values of the connector.
    static constexpr int MachineRunning = 0;
    static constexpr int MachineStopped = 1;

    static ScadaServer& Instance();
    // Destroys the object; the next Instance() makes a fresh one (see core/ProcessWide.h).
    static void ResetInstance();

    ScadaServer(const ScadaServer&) = delete;
    ScadaServer& operator=(const ScadaServer&) = delete;

    bool IsLoaded() const { return loaded; }

    // Hands an error event to the connector; false when no connector is initialised.
    bool AddErrorEvent(int code, const std::string& text);

    // Counts one inspection result into the statistics and hands them to the connector.
    void UpdateStatistics(bool good);
    // Status 0 (running) for true, 1 (stopped) for false, handed to the connector.
    void SetMachineStatus(bool running);
    // Hands the processed image to the connector (the connector copies what it keeps;
    // the image may share a camera buffer only for the duration of the call).
    void SendImage(const cv::Mat& image);

    // The statistics and the status as last sent.
    uint64_t GetGoodCount() const { return goodCount; }
    uint64_t GetBadCount() const { return badCount; }
    int GetMachineStatus() const { return machineStatus; }

    bool initialised = false;

  private:
    template <typename> friend class ProcessWide;

    ScadaServer() = default;

    bool loaded = false;
    int (*addErrorEvent)(int, const char*) = nullptr;
    // Connector entry points for statistics, status and images; null while unbound.
    int (*updateStatistics)(uint64_t good, uint64_t bad) = nullptr;
    int (*setMachineStatus)(int status) = nullptr;
    int (*sendImage)(const void* bytes, uint64_t size, int width, int height, int type) = nullptr;

    // Written by the camera's process thread and the camera's start and stop, read by
    // pages; single values, so atomics are enough.
    std::atomic<uint64_t> goodCount{0};
    std::atomic<uint64_t> badCount{0};
    std::atomic<int> machineStatus{MachineStopped};
};
