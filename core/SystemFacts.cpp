/*
 * Gathers facts about the machine from small kernel and system text files, and from statvfs and
 * sysinfo. Paths fixed in this code pass through SystemRoot::Resolve before they are opened; the
 * folder given for disk usage does not. Text goes through a few shared parsers, and number tables
 * turn hardware identifiers into names. Failures are not reported as errors: callers get an empty
 * text, a zero or a preset value instead. No method depends on an earlier call of another.
 */
#include "core/SystemFacts.h"

#include "core/Helpers.h"
#include "core/SystemRoot.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>

namespace
{
constexpr const char* DeviceTreeModel = "/proc/device-tree/model";
constexpr const char* CpuInfo = "/proc/cpuinfo";
constexpr const char* CpuFrequencyFile = "/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq";
constexpr const char* NetFolder = "/sys/class/net/";
constexpr const char* Issue = "/etc/issue";
constexpr const char* MemInfo = "/proc/meminfo";

// The text of the file up to its first line end; false when it cannot be opened or read.
bool FirstLine(const std::string& absolutePath, std::string& line)
{
    std::ifstream file(SystemRoot::Resolve(absolutePath), std::ios::binary);
    if (!file)
        return false;
    line.clear();
    std::getline(file, line);
    // Only a read error counts as failure. An empty file sets eof and fail but not bad, so it
    // gives true with an empty line.
    return !file.bad();
}

// A device-tree or sysfs text ends at its NUL.
std::string CutAtNul(const std::string& text)
{
    // Without a NUL, find gives npos and substr keeps the whole text.
    return text.substr(0, text.find('\0'));
}

bool StartsWith(const std::string& text, const char* prefix)
{
    // Starting rfind at 0 permits a match at the first position only, so the rest of the line is
    // not searched.
    return text.rfind(prefix, 0) == 0;
}

// The whole text as a number with its C prefix (0x hexadecimal, leading 0 octal).
bool ParseC(const std::string& text, long& number)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtol reports overflow only through errno, which it does not reset on success, so it is
    // cleared first. "0x41" gives 65, while "08" is refused because 8 is no octal digit and stays
    // unread.
    errno = 0;
    number = std::strtol(text.c_str(), &end, 0);
    return errno == 0 && end != text.c_str() && *end == '\0';
}

// A decimal number at the start of the line (blanks before it allowed).
bool ParseDecimal(const std::string& line, int64_t& number)
{
    // from_chars does not skip blanks itself. Text after the number is ignored, so "  2048 kB"
    // gives 2048; on failure number keeps its former value.
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos)
        return false;
    const char* first = line.data() + start;
    const auto [end, error] = std::from_chars(first, line.data() + line.size(), number);
    return error == std::errc() && end != first;
}

// Fallback names by hardware kind, built at the first call and then shared.
const std::map<int, const char*>& BoardNames()
{
    static const std::map<int, const char*> names{
        {1, "Talvo Ostrel K4"},      {2, "Talvo Brevant R9"},    {3, "Talvo Ostrel K5"},
        {4, "Talvo Pelikor Vantor"}, {5, "Talvo Pelikor ZUL-4"},
    };
    return names;
}

// One table serves both the NVMe vendor number and the eMMC oemid, which is why some makers appear
// under two numbers.
const std::map<unsigned, const char*>& StorageMakers()
{
    static const std::map<unsigned, const char*> makers{
        {0x014E, "Micron Technology Inc"},
        {0x1344, "Micron Technology Inc"},
        {0x15B7, "SanDisk"},
        {0x1BCD, "Apacer Technology"},
        {0x3432, "Kingston"},
        {0x4144, "ADATA"},
        {0x4A45, "Transcend"},
        {0x5344, "SanDisk"},
    };
    return makers;
}

using PartTable = std::map<long, const char*>;

// Part numbers have meaning only within their implementer, so each one carries its own table. The
// pointer is not owned; it must refer to a table that outlives this entry.
struct Implementer
{
    const char* name;
    const PartTable* parts;
};

const std::map<long, Implementer>& Implementers()
{
    // The part tables are static because the implementer map stores their addresses. Keys are
    // numbers, so upper or lower case hex in the file makes no difference.
    static const PartTable arm{
        {0xC0D, "Cortex-A17"}, {0xC0E, "Cortex-A17"},   {0xC0F, "Cortex-A15"},   {0xD01, "Cortex-A32"},
        {0xD02, "Cortex-A34"}, {0xD03, "Cortex-A53"},   {0xD04, "Cortex-A35"},   {0xD05, "Cortex-A55"},
        {0xD06, "Cortex-A65"}, {0xD07, "Cortex-A57"},   {0xD08, "Cortex-A72"},   {0xD09, "Cortex-A73"},
        {0xD0A, "Cortex-A75"}, {0xD0B, "Cortex-A76"},   {0xD0C, "Neoverse-N1"},  {0xD0D, "Cortex-A77"},
        {0xD41, "Cortex-A78"}, {0xD42, "Cortex-A78AE"}, {0xD43, "Cortex-A65AE"}, {0xD4B, "Cortex-A78C"},
        {0xD4C, "Cortex-X1C"}, {0xD4D, "Cortex-A715"},  {0xD4E, "Cortex-X3"},
    };
    static const PartTable nvidia{{0x000, "Denver"}, {0x003, "Denver 2"}, {0x004, "Carmel"}};
    static const std::map<long, Implementer> implementers{{0x41, {"ARM", &arm}}, {0x4E, {"NVIDIA", &nvidia}}};
    return implementers;
}

// The text two characters after the line's first ":" (empty when the line ends earlier).
std::string ValueOf(const std::string& line)
{
    const size_t colon = line.find(':');
    // For a colon at the very end, colon + 2 lies past the size and substr would throw. "CPU part
    // : 0xd08" gives "0xd08".
    if (colon == std::string::npos || colon + 2 > line.size())
        return {};
    return line.substr(colon + 2);
}

double Percent(int64_t part, int64_t whole)
{
    // A whole of zero or less gives 0 instead of a division by zero.
    return whole > 0 ? static_cast<double>(part) * 100.0 / static_cast<double>(whole) : 0.0;
}
} // namespace

std::string SystemFacts::BoardName(int hardwareKind)
{
    std::string line;
    // A readable model file decides the name even when it is empty; the table is asked only when
    // the file cannot be read.
    if (FirstLine(DeviceTreeModel, line))
        return CutAtNul(line);
    const auto found = BoardNames().find(hardwareKind);
    return found == BoardNames().end() ? std::string() : found->second;
}

void SystemFacts::StorageInfo(int hardwareKind, std::string& maker, std::string& model)
{
    // Set first, so an unknown kind, an unreadable file or an unlisted maker leaves a defined
    // answer.
    maker = UnknownStorage;
    model = UnknownStorage;
    const char* makerFile = nullptr;
    const char* modelFile = nullptr;
    // The kind selects the device: 3 and 5 read the NVMe disk, 1, 2 and 4 the mmcblk0 one. A new
    // kind needs a branch here, otherwise both outputs stay unknown.
    if (hardwareKind == 3 || hardwareKind == 5)
    {
        makerFile = "/sys/block/nvme0n1/device/device/vendor";
        modelFile = "/sys/block/nvme0n1/device/model";
    }
    else if (hardwareKind == 1 || hardwareKind == 2 || hardwareKind == 4)
    {
        makerFile = "/sys/block/mmcblk0/device/oemid";
        modelFile = "/sys/block/mmcblk0/device/name";
    }
    else
        return;
    std::string line;
    if (FirstLine(makerFile, line))
    {
        const size_t prefix = line.find("0x");
        if (prefix != std::string::npos)
        {
            // from_chars in base 16 accepts no "0x", so the digits start behind it, at most four
            // of them. "0x15b7" gives "15b7", which is found as SanDisk.
            const std::string digits = line.substr(prefix + 2, 4);
            unsigned id = 0;
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id, 16);
            const auto found = StorageMakers().find(id);
            if (error == std::errc() && end == digits.data() + digits.size() && found != StorageMakers().end())
                maker = found->second;
        }
    }
    // Read independently of the maker, so one can be known without the other.
    if (FirstLine(modelFile, line))
        model = CutAtNul(line);
}

// Scans line by line and returns at the first core that is fully described, so on a chip with
// mixed cores only that one is named. On x86 the "model name" text is returned as it stands.
std::string SystemFacts::CpuType()
{
    std::ifstream file(SystemRoot::Resolve(CpuInfo));
    if (!file)
        return {};
    std::string vendor;
    std::string model;
    const PartTable* parts = nullptr;
    // Set by a vendor_id line, which must come before "model name"; without it a "model name" line
    // is passed over.
    bool x86 = false;
    std::string line;
    while (std::getline(file, line))
    {
        const bool hasValue = line.find(':') != std::string::npos;
        if (StartsWith(line, "CPU implementer") && hasValue)
        {
            const std::string value = ValueOf(line);
            long number = 0;
            // An implementer outside the table is shown by its raw value and leaves parts unset,
            // so its part becomes "Unknown".
            const auto found = ParseC(value, number) ? Implementers().find(number) : Implementers().end();
            if (found != Implementers().end())
            {
                vendor = found->second.name;
                parts = found->second.parts;
            }
            else
                vendor = value;
        }
        else if (StartsWith(line, "CPU part"))
        {
            if (parts && hasValue)
            {
                const std::string value = ValueOf(line);
                long number = 0;
                const auto found = ParseC(value, number) ? parts->find(number) : parts->end();
                // A part missing from a known implementer's table is shown raw, for example "ARM,
                // 0xfff".
                model = found != parts->end() ? found->second : value;
            }
            else
                model = "Unknown";
        }
        else if (StartsWith(line, "vendor_id"))
            x86 = true;
        else if (x86 && StartsWith(line, "model name") && hasValue)
            return ValueOf(line);
        // The implementer line has to precede the part line, since it selects the table. 0x41
        // followed by 0xd08 gives "ARM, Cortex-A72".
        if (!vendor.empty() && !model.empty())
            return vendor + ", " + model;
    }
    return {};
}

int64_t SystemFacts::CpuFrequency()
{
    std::string line;
    int64_t kilohertz = 0;
    if (!FirstLine(CpuFrequencyFile, line) || !ParseDecimal(line, kilohertz) || kilohertz < 0)
        return 0;
    // Kilohertz to whole megahertz, rounded down: 1999999 gives 1999.
    return kilohertz / 1000;
}

// Returns 0 for an unusable name, an unreadable file and an unknown speed alike, so callers cannot
// tell these apart.
int64_t SystemFacts::NetworkSpeed(const std::string& interfaceName)
{
    // An interface name is one entry of the folder.
    if (interfaceName.empty() || interfaceName.find('/') != std::string::npos || interfaceName == "." ||
        interfaceName == "..")
        return 0;
    std::string line;
    int64_t speed = 0;
    // An unknown speed reads as -1 on some drivers.
    if (!FirstLine(NetFolder + interfaceName + "/speed", line) || !ParseDecimal(line, speed) || speed < 0)
        return 0;
    return speed;
}

std::string SystemFacts::Distribution()
{
    std::string line;
    if (!FirstLine(Issue, line))
        return {};
    // "Debian GNU/Linux 12 \n \l": the name without the blank before the escapes.
    const size_t escape = line.find('\\');
    // In the example the backslash is at index 20, so erasing from 19 leaves "Debian GNU/Linux
    // 12". With an escape at index 0 there is nothing before it to cut, and escape - 1 would wrap
    // around.
    if (escape != std::string::npos && escape > 0)
        line.erase(escape - 1);
    return line;
}

SystemFacts::Usage SystemFacts::DiskUsage(const std::string& folder)
{
    Usage usage;
    struct statvfs store
    {
    };
    if (statvfs(folder.c_str(), &store) != 0)
        return usage;
    // statvfs counts blocks in units of f_frsize; widening to 64 bits before multiplying keeps
    // large disks from overflowing a narrower type.
    const int64_t unit = static_cast<int64_t>(store.f_frsize);
    const int64_t capacity = static_cast<int64_t>(store.f_blocks) * unit;
    const int64_t free = static_cast<int64_t>(store.f_bfree) * unit;
    const int64_t available = static_cast<int64_t>(store.f_bavail) * unit;
    usage.size = capacity;
    usage.used = capacity - free;
    // Blocks reserved for root are free but not available, so they are left out of the whole. With
    // 100 in size, 10 free and 5 available, 90 are used and the share is 90 of 95, about 94.7
    // percent.
    usage.usedPercent = Percent(usage.used, usage.used + available);
    return usage;
}

SystemFacts::Usage SystemFacts::MemoryUsage()
{
    Usage usage;
    // The total of the system root's memory table, else the system's own count.
    std::ifstream file(SystemRoot::Resolve(MemInfo));
    std::string line;
    while (std::getline(file, line))
    {
        int64_t kilobytes = 0;
        // The label "MemTotal:" is 9 characters long. The table counts in units of 1024 bytes:
        // 2048000 kB becomes 2097152000 bytes.
        if (StartsWith(line, "MemTotal:") && ParseDecimal(line.substr(9), kilobytes))
        {
            usage.size = kilobytes * 1024;
            break;
        }
    }
    struct sysinfo system
    {
    };
    // Asked only when the table gave no total. totalram is counted in mem_unit bytes, so both
    // factors are needed.
    if (usage.size == 0 && sysinfo(&system) == 0)
        usage.size = static_cast<int64_t>(system.totalram) * system.mem_unit;
    const int64_t available = Helpers::GetAvailableMemory();
    // Total and available come from separate sources, so available may be the larger; used then
    // stays 0 instead of going negative. The subtraction needs both in bytes.
    usage.used = usage.size > available ? usage.size - available : 0;
    usage.usedPercent = Percent(usage.used, usage.size);
    return usage;
}

// Chosen while compiling, so it names the compiler that built this source file. Clang has to be
// tested first because it defines __GNUC__ as well and would otherwise be reported as GCC.
std::string SystemFacts::CompilerName()
{
    const auto version = [](int major, int minor, int patch)
    { return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch); };
#if defined(__clang__)
    return "Clang " + version(__clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
    return "GCC " + version(__GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
    return "unknown compiler";
#endif
}
