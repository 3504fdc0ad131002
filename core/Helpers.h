#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

// One file of a folder listing, as the pages that list files show it.
struct FileRecord
{
    std::string name;  // file name without its folder
    std::string date;  // last-write time, local "%F %X"
    uint64_t size = 0; // bytes
};

// Network configuration mode of the wired interface.
enum class IpMode : int
{
    Unknown = 0,
    Dhcp = 1,
    Static = 2,
};

// The forms of markup escaping (Helpers::EscapeMarkup).
enum class MarkupForm : int
{
    Text = 0, // "&", "<" and ">": text between tags
    Html = 1, // and both quotes, "'" as "&#39;": text or attribute value of either quote
    Xml = 2,  // and both quotes, "'" as "&apos;", every character XML 1.0 forbids (control
              // characters but tab, CR and LF, U+FFFE, U+FFFF) as "?", and each byte that is
              // no part of valid UTF-8 as U+FFFD
};

// Answer of the service-manager queries.
enum class ServiceState : int
{
    Unknown = 0,
    Disabled = 1,
    Enabled = 2,
    Active = 3,
    Inactive = 4,
};

// Stateless utilities shared by every subsystem: files and folders, image file facts,
// system facts and text utilities (Helpers.cpp, HelpersImages.cpp, HelpersSystem.cpp)
// and the network configuration (HelpersNetwork.cpp).
class Helpers
{
  public:
    using ExtensionSet = std::unordered_set<std::string>;

    // --- Files and folders ---------------------------------------------------------

    // True when the folder already existed. Otherwise creates it (one level, mode 0777)
    // and returns false, logging message 13 on success or the system's error on failure.
    static bool CreateDirectory(const std::string& path);
    static bool FileExists(const std::string& path);
    static bool IsDirectory(const std::string& path);
    // Removes a folder with everything in it; false (and nothing touched) for anything else.
    static bool RemoveDirectory(const std::string& path);
    // Bytes available on the file system of the working folder; UINT64_MAX when unknown.
    static uint64_t GetFreeDiskSpace();

    static std::string GetFileName(const std::string& path);
    static std::string GetExtension(const std::string& path);
    static std::string GetExtensionLower(const std::string& path);
    static std::string GetStem(const std::string& path);
    // Last-write time as local "%F %X"; "00-00-00" when it cannot be read.
    static std::string GetFileTime(const std::string& path);
    // "/buffers/good/007.png" or "/buffers/bad/007.png".
    static std::string GetBufferImageName(bool good, int index);
    // Current local time as "%F %T", or "%F_%H-%M-%S" for file names.
    static std::string GetDateTime(bool forFileName);
    // Local "%F %X" followed by "," and the milliseconds as three digits.
    static std::string GetDateTimeWithMs(std::chrono::system_clock::time_point time);
    static int GetCurrentYear();
    // "0.50 KB", "1024.00 KB", "1.00 MB", ...: the count in K or larger units.
    static std::string FormatByteSize(int64_t bytes, const std::string& unit);
    // Total size of a folder tree; every sub-folder counts 4096 bytes besides its content.
    static uint64_t GetDirectorySize(const std::string& path);
    // The whole file, bytes unchanged; empty when it cannot be opened.
    static std::string ReadTextFile(const std::string& path);
    // Sorted names of the regular files (ListFiles) or sub-folders (ListDirectories) of a
    // folder; false with the list empty when the path is not a folder.
    static bool ListFiles(const std::string& path, std::vector<std::string>& names);
    static bool ListDirectories(const std::string& path, std::vector<std::string>& names);
    // The regular files whose lower-case extension is in the set, sorted by name.
    static std::vector<FileRecord> ListFileRecords(const std::string& path, const ExtensionSet& extensions);
    static ExtensionSet GetImageExtensions();
    static ExtensionSet GetResultFileExtensions();
    // MIME type of an extension (dot included, any case); "text" when unknown. The
    // texts are static and live as long as the process.
    static const char* GetMimeType(const std::string& extension);
    static const char* GetMimeTypeOfPath(const std::string& path);

    // --- Image file facts (headers only, no pixels decoded) -------------------------
    // On failure the outputs keep what the caller passed in.

    static bool ReadPngHeader(const std::string& path, int& width, int& height, bool& color);
    static bool ReadJpegHeader(const std::string& path, int& width, int& height, bool& color);
    static bool ReadBmpHeader(const std::string& path, int& width, int& height, bool& color);
    static bool ReadWebpHeader(const std::string& path, int& width, int& height, bool& color);
    // Picks the reader by the lower-case extension (".png", ".jpg", ".bmp", ".webp");
    // any other extension gives 0, 0, false and false.
    static bool GetImageInfo(const std::string& path, int& width, int& height, bool& color);

    // --- System facts and text utilities --------------------------------------------

    static std::string EncodeBase64(const std::string& bytes);
    // Decodes up to the first character outside the alphabet ("=", blank, line break).
    static std::string DecodeBase64(const std::string& text);
    // "%XX" to its byte and "+" to a blank, in one pass.
    static std::string DecodeUrl(const std::string& text);
    // The text with the characters of the form written as entities.
    static std::string EscapeMarkup(const std::string& text, MarkupForm form);
    // An XML element name for any text: ASCII letters, digits, "_", "-" and "." kept, every
    // other character as "_", and "_" in front of a name that is empty or does not begin
    // with a letter or "_".
    static std::string XmlName(const std::string& name);
    // Asks the service manager about "<unit>.service".
    static ServiceState IsServiceEnabled(const std::string& unit);
    static ServiceState IsServiceActive(const std::string& unit);
    static std::string ToLower(const std::string& text);
    // Whether the effective user was root at the first call (kept after the privilege split).
    static bool IsRoot();
    // "MemAvailable:" of the kernel in bytes; 0 when unknown.
    static int64_t GetAvailableMemory();
    // Identification of the storage device (eMMC/SD card register, else NVMe serial).
    static std::string GetCardId();
    // Machine and "app_version" section of a program file; what is not found keeps the
    // caller's text.
    static void GetPackageInfo(const std::string& path, std::string& package, std::string& version,
                               std::string& architecture, std::string& description);

    // --- Network configuration --------------------------------------------------------

    // The first interface that is up, broadcast, running and multicast with an IPv4
    // address; cached once found, empty (and not cached) when none qualifies.
    static std::string GetInterfaceName();
    // Presets the cached interface name (start-up seam; tests use it to name the
    // interface whose configuration they write).
    static void SetInterfaceName(const std::string& name);
    static std::string GetCurrentIp();
    // Mode from the interface configuration, live address, mask and MAC, the default
    // gateway and the first two name servers. Records the GigE Vision words below.
    static IpMode ReadNetworkSettings(std::string& address, std::string& netmask, std::string& gateway,
                                      std::string& dns0, std::string& dns1, std::string& mac);
    // Rewrites the interface configuration (and, for a static address with name
    // servers, the resolver files) and restarts the interface. True only when every
    // file was put in place and the restart succeeded; invalid values are refused
    // with false and nothing is touched.
    static bool WriteNetworkSettings(IpMode mode, const std::string& address, const std::string& netmask,
                                     const std::string& gateway, const std::string& dns0, const std::string& dns1);
    static uint32_t GetIpAddressValue();
    static uint32_t GetNetmaskValue();
    static uint32_t GetGatewayValue();
    static uint32_t GetMacAddressHigh();
    static uint32_t GetMacAddressLow();
    static uint32_t GetIpConfiguration();
    // Set by the command-line option --remainroot.
    static bool IsRemainRoot();
    static void SetRemainRoot(bool on);
    // Back to the state of a process start: no interface cached, no word recorded,
    // --remainroot off (tests begin each case there).
    static void ResetNetworkState();

    // --- Exit handling (HelpersExit.cpp) ------------------------------------------------

    // Exit modes chosen by the exit route of the web interface.
    static constexpr int ExitModeQuit = 0;
    static constexpr int ExitModeReboot = 1;
    static constexpr int ExitModeShutdown = 2;
    static constexpr int ExitModeRestart = 3;
    static constexpr int ExitModeWebClosed = 4; // the web interface was closed, the program ran on
    static constexpr int ExitModeUpdate = 5;
    // Software updates the upload check accepted (0: none).
    static constexpr int UpdateModeApplication = 1;  // the application's package
    static constexpr int UpdateModeOtherPackage = 2; // another accepted package
    static constexpr int UpdateModeProgramFile = 3;  // a program file replacing the executable
    // Exit code that tells the start script to start the program again.
    static constexpr int RestartExitCode = 82;

    // The exit the operator chose and the pending software update (only the last value
    // written counts; both are 0 at start).
    static void SetExitMode(int mode);
    static void SetUpdateMode(int mode);
    // The SHA-256 digest (hex) of the staged update file the upload check examined; the
    // root side installs only a file of that digest. Empty at start and after a reset.
    static void SetUpdateDigest(const std::string& digest);
    static std::string GetUpdateDigest();
    // Back to the modes of a process start (tests begin each case there).
    static void ResetExitModes();
    static int GetExitMode();
    static int GetUpdateMode();
    // Writes what is kept at exit through the exit saver (unless the mode is 4), carries
    // out the chosen exit and returns the exit code.
    static int OnExit();
    // The routine OnExit calls to write the log, the change report and the settings; the
    // settings register theirs when the program's settings are created.
    static void SetExitSaver(void (*saver)());
    // Body of the exit thread: hands the exit and update mode to the root helper.
    static void OnExitThread();
};
