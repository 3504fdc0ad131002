/*
 * Connects the program to an optional connector library found in the working folder. The
 * constructor loads the library and writes its data files; Init then looks up the functions by
 * name, starts the connector and installs the callbacks, and until it has succeeded the sending
 * methods return false. Data flows out through the looked-up functions and in through the static
 * On... callbacks. Both sides share the statistics and product name under exchangeLock, and the
 * setup and format texts under ScadaExchange::lock. Neither lock is held during calls into the
 * connector.
 */
#include "industrial/scada/ScadaServer.h"

#include "core/Log.h"
#include "core/MessageTable.h"
#include "core/ProcessWide.h"
#include "industrial/scada/ScadaFormatFile.h"
#include "settings/ScadaExchange.h"
#include "settings/Settings.h"
#include "settings/TstructCFR.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cerrno>
#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
constexpr char BlockSignature[4] = {'D', 'A', 'T', 'A'};
constexpr char BlockContentType[4] = {'J', 'S', 'O', 'N'};
// Field offsets of the settings block header.
constexpr size_t BlockSignatureOffset = 0;
// Size of the whole block, header and text together.
constexpr size_t BlockTotalOffset = 4;
constexpr size_t BlockVersionOffset = 8;
constexpr size_t BlockTypeOffset = 12;
// Length of the text alone, without the header.
constexpr size_t BlockLengthOffset = 16;
// Tells where the text starts, so that a reader can step over a header longer than the one it
// knows.
constexpr size_t BlockHeaderSizeOffset = 20;

uint32_t ReadWord(const unsigned char* bytes, size_t offset)
{
    // Copied bytewise because the connector's buffer need not be aligned for a word. The value is
    // taken in host byte order, and the caller must have checked that four bytes are there.
    uint32_t value = 0;
    std::memcpy(&value, bytes + offset, sizeof(value));
    return value;
}

void WriteWord(unsigned char* bytes, size_t offset, uint32_t value)
{
    std::memcpy(bytes + offset, &value, sizeof(value));
}

// The zero-terminated text at the offset, at most `limit` bytes of it.
std::string BoundedText(const unsigned char* bytes, size_t offset, size_t limit)
{
    const char* text = reinterpret_cast<const char*>(bytes + offset);
    return std::string(text, strnlen(text, limit));
}

// Someone other than root could change it (or, for a folder, replace what is in it).
bool IsWritableByOthers(const struct stat& status)
{
    // A foreign owner counts even without write permission, since an owner can change the mode.
    // Group write is accepted only for group 0: root:root with mode 0775 passes, while the same
    // mode with another group does not.
    return status.st_uid != 0 || (status.st_mode & S_IWOTH) != 0 ||
           ((status.st_mode & S_IWGRP) != 0 && status.st_gid != 0);
}

std::string FolderOf(const std::string& path)
{
    // "/opt/x/lib.so" gives "/opt/x", "/lib.so" gives "/" and a bare "lib.so" gives ".".
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates the file with the content when it does not exist; false (errno kept) when it
// cannot be created or written. A link in its place is not followed.
bool WriteNewFile(const std::string& path, std::string_view content)
{
    // O_TRUNC would empty a file that is already there, so callers test for one first.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    size_t written = 0;
    while (written < content.size())
    {
        // A single call may take only part of the content, so the loop continues from the count
        // reached.
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero also counts as a failure; otherwise a write that makes no progress would loop
        // forever.
        if (n <= 0)
        {
            // close may change errno, so the cause of the failed write is saved across it.
            const int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    // Some file systems report a write error only at close, so its result decides too.
    return ::close(fd) == 0;
}

template <typename Function> void Find(void* library, const char* name, Function& slot)
{
    ::dlerror();
    // A null symbol is not proof of an error, so dlerror decides; the call before this one clears
    // any older error. Nothing compares the slot's type with the real function, so the declaration
    // has to match the library's signature. A missing function leaves null, which callers test.
    void* symbol = ::dlsym(library, name);
    slot = ::dlerror() == nullptr ? reinterpret_cast<Function>(symbol) : nullptr;
}
} // namespace

ScadaServer& ScadaServer::Instance()
{
    return ProcessWide<ScadaServer>::Get();
}

bool ScadaServer::Exists()
{
    return ProcessWide<ScadaServer>::Exists();
}

void ScadaServer::ResetInstance()
{
    ProcessWide<ScadaServer>::Reset();
}

ScadaServer::ScadaServer() : log(Log::Instance())
{
    // With a null buffer getcwd allocates the text itself, hence the free below. On failure the
    // folder stays empty and LoadLibrary gives up at once.
    char* current = ::getcwd(nullptr, 0);
    folder = current != nullptr ? current : "";
    std::free(current);
    // The root folder already ends in a slash and must not get a second one.
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    libraryPath = folder + LibraryName;

    LoadLibrary();
    if (!IsInstalled())
        return;
    {
        // Done before Init installs the callbacks, so the connector's first request finds the
        // start texts.
        MutexLock lock(ScadaExchange::lock);
        ScadaExchange::formatData = ScadaExchange::StartFormatData;
        ScadaExchange::setupText = ScadaExchange::StartSetupText;
    }
    WriteDataFiles();
}

// The library stays loaded: the connector's threads may still call the callbacks.
ScadaServer::~ScadaServer() = default;

void ScadaServer::LoadLibrary()
{
    // A missing library is a normal installation without the connector, so nothing is logged.
    if (folder.empty() || ::access(libraryPath.c_str(), F_OK) != 0)
        return;
    // Links are resolved once, and both the check and dlopen use the result, so the file examined
    // is the one the link led to.
    char* resolved = ::realpath(libraryPath.c_str(), nullptr);
    if (resolved == nullptr)
        return;
    const std::string realPath = resolved;
    std::free(resolved);
    if (!MayLoad(realPath))
    {
        log.AddFormatted(LogType::Warning, "SCADA: '%s' not loaded: users other than root can change it",
                         libraryPath.c_str());
        return;
    }
    library = ::dlopen(realPath.c_str(), RTLD_LAZY);
}

bool ScadaServer::MayLoad(const std::string& realPath) const
{
    // Only a root process is checked: otherwise the library runs with no more rights than the user
    // who started the program.
    if (::geteuid() != 0)
        return true;
    // The library itself, the folder it really lies in and the folder it is found in.
    for (const std::string& path : {realPath, FolderOf(realPath), FolderOf(libraryPath)})
    {
        struct stat status;
        // A path that cannot be examined counts as changeable. The folders matter as much as the
        // file, because whoever can write to a folder can swap the file in it.
        if (::stat(path.c_str(), &status) != 0 || IsWritableByOthers(status))
            return false;
    }
    return true;
}

void ScadaServer::WriteDataFiles()
{
    const std::string formatPath = folder + ScadaFormatFile::Name;
    struct stat status;
    // lstat looks at the name itself, so a link with no target counts as present and is left
    // alone.
    if (::lstat(formatPath.c_str(), &status) != 0)
    {
        log.AddFormatted(LogType::Warning, MessageTable::Get(MsgFileMissing), ScadaFormatFile::Name);
        if (WriteNewFile(formatPath, ScadaFormatFile::Content()))
            log.AddFormatted(LogType::Message, MessageTable::Get(MsgSaved), ScadaFormatFile::Name);
        else
            log.AddFormatted(LogType::Error, MessageTable::Get(MsgErrorWriting), ScadaFormatFile::Name);
    }
    const std::string tablePath = folder + DataTableName;
    // Unlike the format file, this one is created without a log entry and a failure is ignored.
    if (::lstat(tablePath.c_str(), &status) != 0)
        WriteNewFile(tablePath, DataTableContent);
}

bool ScadaServer::Init(unsigned width, unsigned height, bool color, const std::string& ipAddress, unsigned inputCount,
                       unsigned outputCount)
{
    MutexLock lock(initLock);
    // Only a successful start sets this, so a failed Init may be tried again. A call after success
    // also returns false, which does not mean that the connection is down.
    if (initialisedOnce)
        return false;
    if (!IsInstalled())
    {
        log.Add(LogType::Message, MessageTable::Get(MsgScadaNotInstalled));
        initialised = false;
        return false;
    }

    int (*initScada)(unsigned, unsigned, int, const char*, const char*, unsigned, unsigned, unsigned) = nullptr;
    int (*setCommandBufferSize)(unsigned) = nullptr;
    int (*getErrorList)(unsigned char*, unsigned, unsigned*) = nullptr;
    Find(library, "InitScadaDll", initScada);
    Find(library, "SetCommandBufferSize", setCommandBufferSize);
    Find(library, "GetErrorList", getErrorList);
    Find(library, "UpdateScadaStatisticsDll", updateStatistics);
    Find(library, "SetMachineStatus", setMachineStatus);
    Find(library, "SetImageNew", setImageNew);
    Find(library, "SendImageToScada", sendImage);
    Find(library, "SetSoftwareName", setSoftwareName);
    Find(library, "AddErrorEvent", addErrorEvent);
    Find(library, "SetVariableReport", setVariableReport);

    // Kept for SendImage, which may pass raw pixels only in this size.
    imageWidth = width;
    imageHeight = height;
    // These two functions are required, the others optional. The null tests come first, so a
    // missing function is never called, and the connector reports success with 0.
    if (initScada == nullptr || updateStatistics == nullptr ||
        initScada(width, height, color ? 1 : 0, ipAddress.c_str(), Settings::ProductName, ConnectorPort, inputCount,
                  outputCount) != 0)
    {
        log.Add(LogType::Error, MessageTable::Get(MsgScadaInitFailed));
        initialised = false;
        return false;
    }

    int (*installReset)(void (*)()) = nullptr;
    int (*installRxStatistics)(PlantBridge::RxStatisticsCallback) = nullptr;
    int (*installRxProductName)(void (*)(const char*)) = nullptr;
    int (*installTxSetup)(void (*)(void*, unsigned*, unsigned)) = nullptr;
    int (*installRxSetup)(void (*)(const void*, unsigned)) = nullptr;
    int (*installRxFormatName)(void (*)(const char*)) = nullptr;
    int (*installTxFormat)(void (*)(void*, unsigned*, unsigned)) = nullptr;
    int (*installRxFormat)(void (*)(const void*, unsigned)) = nullptr;
    int (*installTxInOutStateMask)(void (*)(unsigned*, unsigned*)) = nullptr;
    Find(library, "InstallResetStatistics", installReset);
    Find(library, "InstallRxScadaStatistics", installRxStatistics);
    Find(library, "InstallRxProductName", installRxProductName);
    Find(library, "InstallTxSetup", installTxSetup);
    Find(library, "InstallRxSetup", installRxSetup);
    Find(library, "InstallRxFormatName", installRxFormatName);
    Find(library, "InstallTxFormat", installTxFormat);
    Find(library, "InstallRxFormat", installRxFormat);
    Find(library, "InstallTxInOutStateMask", installTxInOutStateMask);

    if (setCommandBufferSize != nullptr)
        setCommandBufferSize(CommandBufferSize);

    // Callbacks go in only after the connector has started, and they may fire before initialised
    // is set; for that reason they do not depend on it. An install function that was not found
    // just leaves its callback unused.
    if (installReset != nullptr)
        installReset(&OnResetStatistics);
    if (installRxStatistics != nullptr)
        installRxStatistics(&OnRxStatistics);
    if (installRxProductName != nullptr)
        installRxProductName(&OnRxProductName);
    if (installTxSetup != nullptr)
        installTxSetup(&OnTxSetup);
    if (installRxSetup != nullptr)
        installRxSetup(&OnRxSetup);
    if (installRxFormatName != nullptr)
        installRxFormatName(&OnRxFormatName);
    if (installTxFormat != nullptr)
        installTxFormat(&OnTxFormat);
    if (installRxFormat != nullptr)
        installRxFormat(&OnRxFormat);
    if (installTxInOutStateMask != nullptr)
        installTxInOutStateMask(&OnTxInOutStateMask);

    if (getErrorList != nullptr)
    {
        // One zero byte more than the connector is offered, so that no text runs past it.
        std::vector<unsigned char> buffer(ErrorListSize + 1, 0);
        unsigned count = 0;
        if (getErrorList(buffer.data(), ErrorListCount, &count) == 0)
            dateText = BoundedText(buffer.data(), ErrorListDateOffset, ErrorListTextLimit) + " " +
                       BoundedText(buffer.data(), ErrorListTimeOffset, ErrorListSize - ErrorListTimeOffset);
    }

    // Set after the function pointers and the date text, because the other methods use those once
    // they see this flag.
    initialised = true;
    if (setMachineStatus != nullptr)
        setMachineStatus(MachineStopped);
    {
        // The callbacks are already installed, so the connector may be writing the statistics at
        // the same time.
        MutexLock exchange(exchangeLock);
        statistics.entries[TstructStatistics::Initialised] = TstructStatistics::InitializedValue;
    }
    initialisedOnce = true;
    return true;
}

std::string ScadaServer::GetDateText() const
{
    return initialised ? dateText : std::string();
}

std::string ScadaServer::GetProductName() const
{
    MutexLock lock(exchangeLock);
    return productName;
}

TstructStatistics ScadaServer::GetStatistics() const
{
    // The block is copied out under the lock, so a caller never sees a half-updated set of
    // counters.
    MutexLock lock(exchangeLock);
    return statistics;
}

bool ScadaServer::SetSoftwareName(const std::string& name)
{
    if (!initialised || setSoftwareName == nullptr)
        return false;
    return setSoftwareName(name.c_str()) == 0;
}

bool ScadaServer::SetMachineStatus(bool running)
{
    // Recorded even without a connection, before the test that may return.
    machineStatus = running ? MachineRunning : MachineStopped;
    if (!initialised || setMachineStatus == nullptr)
        return false;
    return setMachineStatus(running ? MachineRunning : MachineStopped) == 0;
}

bool ScadaServer::UpdateStatistics(bool good)
{
    if (!initialised || updateStatistics == nullptr)
        return false;
    TstructStatistics copy;
    // The block is handed over by memcpy, which is only right while both types have the same size.
    static_assert(sizeof(copy) == sizeof(PlantBridge::Statistics), "one statistics block on both sides");
    {
        MutexLock lock(exchangeLock);
        ++statistics.entries[good ? TstructStatistics::Good : TstructStatistics::Bad];
        const uint32_t total = statistics.entries[TstructStatistics::Good] + statistics.entries[TstructStatistics::Bad];
        // The running total picks the ring slot. If the ring had 12 slots, result number 14 would
        // go into slot 2.
        const unsigned newest = total % TstructStatistics::ResultCount;
        results[newest] = good ? TstructStatistics::ResultGood : TstructStatistics::ResultBad;
        // Lists the ring from the newest result to the oldest. In the same example the order is
        // slots 2, 1, 0, 11 and so on; adding ResultCount keeps the difference from falling below
        // 0, as age 3 gives (2 + 12 - 3) % 12 = 11.
        for (unsigned age = 0; age < TstructStatistics::ResultCount; ++age)
            statistics.entries[TstructStatistics::ResultFirst + age] =
                results[(newest + TstructStatistics::ResultCount - age) % TstructStatistics::ResultCount];
        // The copy allows the lock to be released before the connector is called, since its
        // statistics callbacks take the same lock.
        copy = statistics;
    }
    PlantBridge::Statistics block;
    std::memcpy(&block, &copy, sizeof(block));
    // The connector copies what it keeps during the call; it may call back meanwhile.
    return updateStatistics(1, &block) == 0;
}

bool ScadaServer::SendImage(const cv::Mat& image)
{
    if (!initialised || sendImage == nullptr || image.empty() || image.data == nullptr)
        return false;
    // The connector takes a raw image as exactly the size it was told at Init.
    if (image.type() == CV_8UC1 && image.isContinuous() && static_cast<unsigned>(image.cols) == imageWidth &&
        static_cast<unsigned>(image.rows) == imageHeight)
        return sendImage(image.data) == 0;
    // Reached by colour images, other sizes and views with gaps between their rows. The connector
    // gets a pointer without a length, and a BMP file states its own size in its header.
    std::vector<uchar> bytes;
    try
    {
        if (!cv::imencode(".bmp", image, bytes) || bytes.empty())
            return false;
    }
    catch (const cv::Exception&)
    {
        // OpenCV throws for images it cannot encode; that counts as not sent, so the exception
        // never reaches the caller.
        return false;
    }
    return sendImage(bytes.data()) == 0;
}

bool ScadaServer::SendVariableReport()
{
    if (!initialised || setVariableReport == nullptr)
        return false;
    std::vector<TstructCFR> changes;
    Settings::Instance().changeHistory.GetChangesSince(changes);
    static_assert(sizeof(TstructCFR) == sizeof(PlantBridge::ChangeRecord), "one change record on both sides");
    std::vector<PlantBridge::ChangeRecord> records(changes.size());
    // Skipped when empty, because data() may then be null and memcpy must not be given a null
    // pointer.
    if (!changes.empty())
        std::memcpy(records.data(), changes.data(), changes.size() * sizeof(TstructCFR));
    // Having no changes also returns false, so the caller cannot tell it from a refusal by the
    // connector.
    if (records.empty() || setVariableReport(static_cast<unsigned>(records.size()), records.data()) != 0)
        return false;
    if (setMachineStatus != nullptr)
        setMachineStatus(MachineRunning);
    // Blocks the calling thread, so that the running state lasts for ReportPulse before the
    // stopped state follows.
    std::this_thread::sleep_for(ReportPulse);
    if (setMachineStatus != nullptr)
        setMachineStatus(MachineStopped);
    return true;
}

bool ScadaServer::AddErrorEvent(unsigned code, const char* text)
{
    if (!initialised || addErrorEvent == nullptr)
        return false;
    return addErrorEvent(code, text != nullptr ? text : "") == 0;
}

bool ScadaServer::SetImageNew(unsigned width, unsigned height, EnumImageType type)
{
    if (!initialised || setImageNew == nullptr)
        return false;
    return setImageNew(width, height, type) == 0;
}

// --- callbacks of the connector ------------------------------------------------------

void ScadaServer::OnResetStatistics()
{
    // The library stays loaded after the server is gone, so a late call may arrive with no server
    // to serve; the test keeps it from going on to Instance().
    if (!Exists())
        return;
    ScadaServer& server = Instance();
    MutexLock lock(server.exchangeLock);
    // The state entry and the two oldest results stay; the ring rewrites 13 to 24 with
    // the next result.
    for (unsigned i = 0; i < TstructStatistics::EntryCount - 2; ++i)
        if (i != TstructStatistics::Initialised)
            server.statistics.entries[i] = 0;
}

void ScadaServer::OnRxStatistics(unsigned, const PlantBridge::Statistics* received)
{
    if (received == nullptr || !Exists())
        return;
    ScadaServer& server = Instance();
    MutexLock lock(server.exchangeLock);
    // Replaces the whole block, the Initialised entry included. The result ring is not touched, so
    // the next UpdateStatistics overwrites the received result entries from it.
    std::memcpy(&server.statistics, received, sizeof(server.statistics));
}

void ScadaServer::OnRxProductName(const char* text)
{
    if (text == nullptr || !Exists())
        return;
    ScadaServer& server = Instance();
    MutexLock lock(server.exchangeLock);
    server.productName = text;
}

void ScadaServer::OnTxSetup(void* buffer, unsigned* length, unsigned size)
{
    if (length == nullptr)
        return;
    std::string text;
    {
        // Copying under the lock makes the size test, the copy and the reported length all speak
        // of the same text, even if OnRxSetup replaces it meanwhile. With 120 bytes of text and a
        // size of 100, the buffer stays untouched and the length becomes 120.
        MutexLock lock(ScadaExchange::lock);
        text = ScadaExchange::setupText;
    }
    // A buffer too small gets only the length needed (the connector may ask again).
    if (size >= text.size() && buffer != nullptr)
        std::memcpy(buffer, text.data(), text.size());
    *length = static_cast<unsigned>(text.size());
}

void ScadaServer::OnRxSetup(const void* data, unsigned length)
{
    // Null is accepted with length 0, which empties the setup text.
    if (data == nullptr && length != 0)
        return;
    MutexLock lock(ScadaExchange::lock);
    ScadaExchange::setupText.assign(static_cast<const char*>(data), length);
}

void ScadaServer::OnRxFormatName(const char* text)
{
    if (text == nullptr)
        return;
    {
        MutexLock lock(ScadaExchange::lock);
        ScadaExchange::formatName = text;
    }
    Settings& settings = Settings::Instance();
    // The exchange lock was released at the end of its block, so the two locks are never held
    // together here.
    RecursiveMutexLock lock(settings.Mutex());
    settings.scadaFormatName.value = text;
}

void ScadaServer::OnTxFormat(void* buffer, unsigned* length, unsigned size)
{
    if (length == nullptr)
        return;
    // Runs before the text is copied and outside ScadaExchange::lock, so the export is never
    // called with that lock held.
    Settings::Instance().ExportToScada();
    std::string json;
    {
        MutexLock lock(ScadaExchange::lock);
        json = ScadaExchange::formatData;
    }
    const uint64_t total = BlockHeaderSize + static_cast<uint64_t>(json.size());
    // The block has to be smaller than the buffer: a total of 1000 needs a size of at least 1001.
    // Unlike OnTxSetup, a refusal reports length 0 and not the size needed.
    if (total >= size || buffer == nullptr)
    {
        Log::Instance().AddFormatted(LogType::Warning, "SCADA: File too large! (%llu>%u)",
                                     static_cast<unsigned long long>(total), size);
        *length = 0;
        return;
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::memcpy(bytes + BlockSignatureOffset, BlockSignature, sizeof(BlockSignature));
    WriteWord(bytes, BlockTotalOffset, static_cast<uint32_t>(total));
    WriteWord(bytes, BlockVersionOffset, BlockVersion);
    std::memcpy(bytes + BlockTypeOffset, BlockContentType, sizeof(BlockContentType));
    WriteWord(bytes, BlockLengthOffset, static_cast<uint32_t>(json.size()));
    WriteWord(bytes, BlockHeaderSizeOffset, BlockHeaderSize);
    // The text follows the header directly and gets no terminating zero; its length stands in the
    // header.
    std::memcpy(bytes + BlockHeaderSize, json.data(), json.size());
    *length = static_cast<unsigned>(total);
}

void ScadaServer::OnRxFormat(const void* data, unsigned length)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    // The header must be there, and the text it announces must lie inside what came.
    bool valid = bytes != nullptr && length >= BlockHeaderSize;
    uint32_t headerSize = 0;
    uint32_t textLength = 0;
    if (valid)
    {
        // Read only once the length is known to cover a full header.
        headerSize = ReadWord(bytes, BlockHeaderSizeOffset);
        textLength = ReadWord(bytes, BlockLengthOffset);
        // The 64-bit sum matters: a header size of 24 with a text length of 0xFFFFFFF0 would wrap
        // to 8 in 32 bits and pass. Longer headers and any version but 0 are accepted.
        valid = headerSize >= BlockHeaderSize && uint64_t{headerSize} + textLength <= length &&
                std::memcmp(bytes + BlockSignatureOffset, BlockSignature, sizeof(BlockSignature)) == 0 &&
                ReadWord(bytes, BlockVersionOffset) != 0 &&
                std::memcmp(bytes + BlockTypeOffset, BlockContentType, sizeof(BlockContentType)) == 0;
    }
    if (!valid)
    {
        Log::Instance().Add(LogType::Warning, MessageTable::Get(MsgScadaWrongSignature));
        return;
    }
    std::string formatName;
    {
        MutexLock lock(ScadaExchange::lock);
        // The text starts where the received header says, not at the fixed header size. Its bytes
        // are copied, so the connector's buffer is not needed after the call.
        ScadaExchange::formatData.assign(reinterpret_cast<const char*>(bytes + headerSize), textLength);
        // Read under the same lock as the data is stored. The name is the one OnRxFormatName last
        // stored, so the connector has to send a new name before the format it belongs to.
        formatName = ScadaExchange::formatName;
    }
    // Called after the lock is released, with its own copy of the name.
    Settings::Instance().ImportFromScada(formatName);
}

void ScadaServer::OnTxInOutStateMask(unsigned* first, unsigned* second)
{
    // Both masks are always answered with 0, and either pointer may be null.
    if (first != nullptr)
        *first = 0;
    if (second != nullptr)
        *second = 0;
}
