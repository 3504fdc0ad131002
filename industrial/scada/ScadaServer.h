#pragma once

#include "core/Mutex.h"
#include "industrial/scada/TstructStatistics.h"
#include "platform/plantbridge/PlantBridge.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace cv
{
class Mat;
}

class Log;

template <typename> class ProcessWide;

// The SCADA interface: binds the connector library "libPlantBridge.so", loaded at run
// time from the program's folder (the working folder), through which the device reports
// its statistics, machine status, images, error entries and settings changes, and the
// SCADA side reads and replaces the settings, the statistics, the product name and the
// format name. Without the library every operation reports failure and does nothing.
//
// The connector calls the installed callbacks on threads of its own at any time after
// Init. Locks, in this order: `initLock` (Init alone), then `exchangeLock`, which guards
// the statistics block, the result ring and the product name; nothing is called while
// `exchangeLock` is held. The settings texts of the exchange live in ScadaExchange
// (settings/) under its own lock. The function slots are written by Init before
// `initialised` is set and only read afterwards.
class ScadaServer
{
  public:
    enum EnumMachineStatus : int
    {
        MachineRunning = 0,
        MachineStopped = 1,
    };
    // Third argument of SetImageNew.
    enum EnumImageType : int
    {
        ImageMono = 0,
        ImageColor = 1,
    };

    static constexpr const char* LibraryName = "libPlantBridge.so";
    static constexpr const char* DataTableName = "DATATABLE.XML";
    static constexpr const char* DataTableContent = "<root>\n</root>\n";
    static constexpr const char* Version = "1.0.4.0";
    // What InitScadaDll is given besides the device's facts.
    static constexpr unsigned ConnectorPort = 8109;
    static constexpr unsigned CommandBufferSize = 64u * 1024u * 1024u;
    static constexpr unsigned ErrorListSize = 1384;
    static constexpr unsigned ErrorListCount = 10;
    // Where GetErrorList puts the date and the time of its first entry; the date field
    // ends where the time field begins.
    static constexpr unsigned ErrorListDateOffset = 40;
    static constexpr unsigned ErrorListTimeOffset = 56;
    static constexpr unsigned ErrorListTextLimit = 16;
    // Code of the error events handed on from the log.
    static constexpr unsigned LogErrorCode = 999;
    // How long a variable report holds the machine status "running" before "stopped".
    static constexpr std::chrono::milliseconds ReportPulse{1100};

    // Header of the settings block of the format callbacks (unsigned 32-bit fields in
    // host byte order): "DATA", total size, version, "JSON", length n, header size; then
    // the n bytes of JSON text.
    static constexpr uint32_t BlockHeaderSize = 24;
    static constexpr uint32_t BlockVersion = 1;

    static ScadaServer& Instance();
    static bool Exists();
    // Destroys the object; the next Instance() makes a fresh one (see core/ProcessWide.h).
    static void ResetInstance();

    ~ScadaServer();
    ScadaServer(const ScadaServer&) = delete;
    ScadaServer& operator=(const ScadaServer&) = delete;

    // The library is loaded (the feature table's "SCADA").
    bool IsInstalled() const { return library != nullptr; }
    // The connector accepted InitScadaDll.
    bool IsActive() const { return initialised; }
    // The absolute path the library is (or would be) loaded from.
    const std::string& GetLibraryPath() const { return libraryPath; }

    // Initialises the connector with the sensor's size and colour, the device's address
    // and its digital input and output counts, and installs the callbacks. True when this
    // call initialised it; once that has happened, every further call returns false.
    bool Init(unsigned width, unsigned height, bool color, const std::string& ipAddress, unsigned inputCount,
              unsigned outputCount) EXCLUDES(initLock, exchangeLock);

    static std::string GetVersion() { return Version; }
    // The date text the connector's error list gave at initialisation.
    std::string GetDateText() const;
    std::string GetProductName() const EXCLUDES(exchangeLock);
    TstructStatistics GetStatistics() const EXCLUDES(exchangeLock);
    // The status last asked for by the camera (also without a connector).
    int GetMachineStatus() const { return machineStatus; }

    // The forwarders: false without calling anything while the connector is not
    // initialised or lacks the entry point; otherwise true when the entry point
    // answered 0.
    bool SetSoftwareName(const std::string& name);
    // Status 0 (running) for true, 1 (stopped) for false.
    bool SetMachineStatus(bool running);
    // Counts one inspection result into the statistics and hands them on.
    bool UpdateStatistics(bool good) EXCLUDES(exchangeLock);
    // A continuous 8-bit grey image of the size given at Init travels as its pixels, any
    // other as a BMP. The image may share a camera buffer only during the call.
    bool SendImage(const cv::Mat& image);
    // Hands the settings changes since the last report to the connector and pulses the
    // machine status: "running", ReportPulse later "stopped". Waits for the whole pulse;
    // false when there was no change.
    bool SendVariableReport();
    bool AddErrorEvent(unsigned code, const char* text);
    bool SetImageNew(unsigned width, unsigned height, EnumImageType type);

  private:
    template <typename> friend class ProcessWide;

    ScadaServer();

    // Loads the library from the working folder, unless running as root and someone
    // other than root could have replaced it.
    void LoadLibrary();
    bool MayLoad(const std::string& realPath) const;
    // The connector's data files, written when missing.
    void WriteDataFiles();

    // The callbacks installed into the connector; each reaches the object only when it
    // exists (they never make it).
    static void OnResetStatistics();
    static void OnRxStatistics(unsigned unit, const PlantBridge::Statistics* statistics);
    static void OnRxProductName(const char* text);
    static void OnTxSetup(void* buffer, unsigned* length, unsigned size);
    static void OnRxSetup(const void* data, unsigned length);
    static void OnRxFormatName(const char* text);
    static void OnTxFormat(void* buffer, unsigned* length, unsigned size);
    static void OnRxFormat(const void* data, unsigned length);
    static void OnTxInOutStateMask(unsigned* first, unsigned* second);

    Log& log;
    std::string folder;
    std::string libraryPath;
    void* library = nullptr;
    // The connector accepted InitScadaDll.
    std::atomic<bool> initialised{false};

    // Written by Init before `initialised` is set.
    std::string dateText;
    unsigned imageWidth = 0;
    unsigned imageHeight = 0;
    int (*setImageNew)(unsigned, unsigned, int) = nullptr;
    // The entry points and callbacks that exchange blocks are called and installed with
    // the connector's own types: a call through any other function type is undefined.
    int (*updateStatistics)(unsigned, PlantBridge::Statistics*) = nullptr;
    int (*setMachineStatus)(int) = nullptr;
    int (*sendImage)(unsigned char*) = nullptr;
    int (*setSoftwareName)(const char*) = nullptr;
    int (*addErrorEvent)(unsigned, const char*) = nullptr;
    int (*setVariableReport)(unsigned, PlantBridge::ChangeRecord*) = nullptr;

    // Serialises Init.
    mutable Mutex initLock ACQUIRED_BEFORE(exchangeLock);
    bool initialisedOnce GUARDED_BY(initLock) = false;

    mutable Mutex exchangeLock;
    TstructStatistics statistics GUARDED_BY(exchangeLock){};
    uint32_t results[TstructStatistics::ResultCount] GUARDED_BY(exchangeLock){};
    std::string productName GUARDED_BY(exchangeLock);

    std::atomic<int> machineStatus{MachineStopped};
};
