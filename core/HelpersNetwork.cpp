// Network configuration of the device's one wired interface: reading the live values
// and the configured mode, and rewriting the system's interface configuration.

#include "core/Helpers.h"
#include "core/Mutex.h"

#include "core/ProgramRunner.h"
#include "core/SystemRoot.h"

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{
// The interface must be up, broadcast, running and multicast.
constexpr unsigned InterfaceFlags = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST; // 0x1043

constexpr const char* InterfacesFile = "/etc/network/interfaces";
constexpr const char* InterfacesNewFile = "/etc/network/tmp";
constexpr const char* ResolverFile = "/etc/resolv.conf";
constexpr const char* ResolverTailFile = "/etc/resolv.conf.tail";
constexpr const char* RouteTable = "/proc/net/route";

constexpr std::chrono::milliseconds IfdownTimeout{60000};
constexpr std::chrono::milliseconds IfupTimeout{120000}; // DHCP may take its time

// Guards cachedInterface (no other lock is taken while it is held).
Mutex interfaceMutex;
std::string cachedInterface GUARDED_BY(interfaceMutex);

// The words recorded for the GigE Vision register map; each is read and written whole.
std::atomic<uint32_t> addressWord{0};
std::atomic<uint32_t> netmaskWord{0};
std::atomic<uint32_t> gatewayWord{0};
std::atomic<uint32_t> macHighWord{0};
std::atomic<uint32_t> macLowWord{0};
// 5 for a static address, 6 for DHCP; a static address until the configuration is read.
constexpr uint32_t StartIpConfiguration = 5;
std::atomic<uint32_t> ipConfigurationWord{StartIpConfiguration};

std::atomic<bool> remainRoot{false};

// Frees the list of getifaddrs on every path.
struct InterfaceList
{
    ifaddrs* first = nullptr;
    InterfaceList()
    {
        if (getifaddrs(&first) != 0)
            first = nullptr;
    }
    ~InterfaceList()
    {
        if (first)
            freeifaddrs(first);
    }
    InterfaceList(const InterfaceList&) = delete;
    InterfaceList& operator=(const InterfaceList&) = delete;
};

std::string DottedText(const in_addr& address)
{
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &address, text, sizeof text))
        return {};
    return text;
}

// A dotted IPv4 address and nothing else (no line break, no NUL, no further text).
bool IsIpv4Address(const std::string& text)
{
    if (text.find('\0') != std::string::npos)
        return false;
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool IsEmptyOrIpv4Address(const std::string& text)
{
    return text.empty() || IsIpv4Address(text);
}

// The interface name reaches the configuration file and ifdown/ifup as one argument:
// only the characters of interface names, no leading "-".
bool IsValidInterfaceName(const std::string& name)
{
    if (name.empty() || name.size() >= IFNAMSIZ || name.front() == '-')
        return false;
    for (unsigned char c : name)
    {
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-' && c != '@' && c != ':')
            return false;
    }
    return true;
}

std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string field;
    while (in >> field)
        fields.push_back(field);
    return fields;
}

bool IsHexWord(const std::string& text)
{
    if (text.size() != 8)
        return false;
    for (unsigned char c : text)
    {
        if (!std::isxdigit(c))
            return false;
    }
    return true;
}

// Mode of the interface in the interface configuration; the IP configuration word
// follows the first line that names it.
IpMode ReadMode(const std::string& name)
{
    std::ifstream in(SystemRoot::Resolve(InterfacesFile));
    if (!in)
        return IpMode::Unknown;
    const std::string dhcp = "iface " + name + " inet dhcp";
    const std::string fixed = "iface " + name + " inet static";
    std::string line;
    while (std::getline(in, line))
    {
        if (!line.empty() && line.front() == '#')
            continue;
        if (line.find(dhcp) != std::string::npos)
        {
            ipConfigurationWord = 6;
            return IpMode::Dhcp;
        }
        if (line.find(fixed) != std::string::npos)
        {
            ipConfigurationWord = 5;
            return IpMode::Static;
        }
    }
    return IpMode::Unknown;
}

void ReadAddresses(const std::string& name, std::string& address, std::string& netmask, std::string& mac)
{
    if (name.empty())
        return;
    InterfaceList list;
    for (ifaddrs* entry = list.first; entry; entry = entry->ifa_next)
    {
        if (!entry->ifa_addr || !entry->ifa_name || name != entry->ifa_name)
            continue;
        if (entry->ifa_addr->sa_family == AF_INET)
        {
            const auto* ip = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            address = DottedText(ip->sin_addr);
            addressWord = ip->sin_addr.s_addr;
            if (entry->ifa_netmask)
            {
                const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
                netmask = DottedText(mask->sin_addr);
                netmaskWord = mask->sin_addr.s_addr;
            }
        }
        else if (entry->ifa_addr->sa_family == AF_PACKET)
        {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
            if (link->sll_halen < 6)
                continue;
            const unsigned char* b = link->sll_addr;
            char text[32];
            std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
            mac = text;
            macHighWord = static_cast<uint32_t>(b[0]) << 8 | b[1];
            macLowWord = static_cast<uint32_t>(b[2]) << 24 | static_cast<uint32_t>(b[3]) << 16 |
                         static_cast<uint32_t>(b[4]) << 8 | b[5];
        }
    }
}

// The default gateway of the kernel's routing table. The table prints each address as
// the stored 32-bit number in hexadecimal, so on this little-endian machine the last
// pair of digits is the first octet.
void ReadGateway(std::string& gateway)
{
    std::ifstream in(SystemRoot::Resolve(RouteTable));
    if (!in)
        return;
    gatewayWord = 0;
    std::string found;
    std::string line;
    bool heading = true;
    while (std::getline(in, line))
    {
        if (heading)
        {
            heading = false;
            continue;
        }
        auto fields = Fields(line);
        if (fields.size() >= 3 && fields[2] != "00000000" && IsHexWord(fields[2]))
            found = fields[2];
    }
    gateway.clear();
    if (found.empty())
        return;
    uint32_t word = 0;
    unsigned octets[4];
    for (int k = 0; k < 4; ++k)
    {
        octets[k] = static_cast<unsigned>(std::stoul(found.substr(2 * k, 2), nullptr, 16));
        word |= octets[k] << (8 * k);
    }
    char text[INET_ADDRSTRLEN];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", octets[3], octets[2], octets[1], octets[0]);
    gateway = text;
    gatewayWord = word;
}

// The first two name servers of the resolver configuration, read as the system's
// resolver reads it (the keyword "nameserver" at the start of a line, then the
// address; at most three entries count). An entry that is no IPv4 address, or the
// address 0.0.0.0, gives an empty text, as does a missing entry.
void ReadNameServers(std::string& dns0, std::string& dns1)
{
    std::vector<std::string> servers;
    std::ifstream in(SystemRoot::Resolve(ResolverFile));
    std::string line;
    while (servers.size() < 3 && std::getline(in, line))
    {
        if (line.rfind("nameserver", 0) != 0 || line.size() <= 10 || (line[10] != ' ' && line[10] != '\t'))
            continue;
        auto fields = Fields(line.substr(10));
        if (fields.empty())
            continue;
        in_addr address{};
        if (inet_pton(AF_INET, fields[0].c_str(), &address) == 1 && address.s_addr != 0)
            servers.push_back(DottedText(address));
        else
            servers.emplace_back();
    }
    dns0 = servers.size() > 0 ? servers[0] : std::string();
    dns1 = servers.size() > 1 ? servers[1] : std::string();
}

// Writes the whole content to a new file and flushes it to the disk; on any failure
// the file is removed and false returned.
bool WriteNewFile(const std::string& path, const std::string& content)
{
    // A fresh file: an old one (or a link put in its place) is removed, never reused.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        return false;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    bool ok = fchmod(fd, 0644) == 0;
    size_t written = 0;
    while (ok && written < content.size())
    {
        ssize_t n = write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            written += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok)
        unlink(path.c_str());
    return ok;
}

// Where a file that may be a link to the real one (the resolver file often is) is
// replaced: the link's target, so that the link stays in place.
std::string ReplacementTarget(const std::string& path)
{
    std::error_code error;
    if (fs::is_symlink(path, error))
    {
        auto real = fs::canonical(path, error);
        if (!error)
            return real.string();
    }
    return path;
}

struct PendingFile
{
    std::string target;
    std::string aside;
};

std::string InterfacesHead()
{
    return "# interfaces(5) file used by ifup(8) and ifdown(8)\n"
           "# Include files from /etc/network/interfaces.d:\n"
           "source-directory /etc/network/interfaces.d\n"
           "\n"
           "auto lo\n"
           "iface lo inet loopback\n"
           "\n"
           "# DHCP configuration\n"
           "# ------------------\n";
}
} // namespace

std::string Helpers::GetInterfaceName()
{
    {
        MutexLock lock(interfaceMutex);
        if (!cachedInterface.empty())
            return cachedInterface;
    }
    InterfaceList list;
    for (ifaddrs* entry = list.first; entry; entry = entry->ifa_next)
    {
        if (!entry->ifa_addr || !entry->ifa_name || entry->ifa_addr->sa_family != AF_INET)
            continue;
        if ((entry->ifa_flags & InterfaceFlags) != InterfaceFlags)
            continue;
        MutexLock lock(interfaceMutex);
        if (cachedInterface.empty())
            cachedInterface = entry->ifa_name;
        return cachedInterface;
    }
    return {};
}

void Helpers::SetInterfaceName(const std::string& name)
{
    MutexLock lock(interfaceMutex);
    cachedInterface = name;
}

std::string Helpers::GetCurrentIp()
{
    std::string name = GetInterfaceName();
    if (name.empty())
        return {};
    std::string address;
    InterfaceList list;
    for (ifaddrs* entry = list.first; entry; entry = entry->ifa_next)
    {
        if (entry->ifa_addr && entry->ifa_name && entry->ifa_addr->sa_family == AF_INET && name == entry->ifa_name)
            address = DottedText(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
    }
    return address;
}

IpMode Helpers::ReadNetworkSettings(std::string& address, std::string& netmask, std::string& gateway, std::string& dns0,
                                    std::string& dns1, std::string& mac)
{
    std::string name = GetInterfaceName();
    IpMode mode = ReadMode(name);
    ReadAddresses(name, address, netmask, mac);
    ReadGateway(gateway);
    ReadNameServers(dns0, dns1);
    return mode;
}

bool Helpers::WriteNetworkSettings(IpMode mode, const std::string& address, const std::string& netmask,
                                   const std::string& gateway, const std::string& dns0, const std::string& dns1)
{
    // Every value goes into system files: refuse anything that is not an address.
    if (!IsIpv4Address(address) || !IsEmptyOrIpv4Address(netmask) || !IsEmptyOrIpv4Address(gateway) ||
        !IsEmptyOrIpv4Address(dns0) || !IsEmptyOrIpv4Address(dns1))
        return false;
    const std::string name = GetInterfaceName();
    if (!IsValidInterfaceName(name))
        return false;

    std::string interfaces = InterfacesHead();
    std::string resolver;
    if (mode == IpMode::Dhcp)
    {
        std::string currentAddress, currentMask, currentGateway, ignoredDns0, ignoredDns1, ignoredMac;
        ReadNetworkSettings(currentAddress, currentMask, currentGateway, ignoredDns0, ignoredDns1, ignoredMac);
        interfaces += "auto " + name + "\n" + "iface " + name + " inet dhcp\n" + "\n" + "# Static IP configuration\n" +
                      "# -----------------------\n" + "#auto " + name + "\n" + "#iface " + name + " inet static\n" +
                      "#address " + currentAddress + "\n" + "#netmask " + currentMask + "\n" + "#gateway " +
                      currentGateway + "\n";
    }
    else
    {
        interfaces += "#auto " + name + "\n" + "#iface " + name + " inet dhcp\n" + "\n" +
                      "# Static IP configuration\n" + "# -----------------------\n" + "auto " + name + "\n" + "iface " +
                      name + " inet static\n" + "address " + address + "\n" + "netmask " +
                      (netmask.empty() ? std::string("255.255.255.0") : netmask) + "\n" + "gateway " +
                      (gateway.empty() ? address : gateway) + "\n";
        if (!dns0.empty())
        {
            resolver = "nameserver " + dns0 + "\n";
            if (!dns1.empty())
                resolver += "nameserver " + dns1 + "\n";
        }
    }

    // Everything is written aside first; only when all new files are complete do they
    // replace the old ones, so a failed write leaves the configuration as it was.
    std::vector<PendingFile> pending;
    pending.push_back({SystemRoot::Resolve(InterfacesFile), SystemRoot::Resolve(InterfacesNewFile)});
    std::vector<std::string> contents{interfaces};
    if (!resolver.empty())
    {
        for (const char* file : {ResolverFile, ResolverTailFile})
        {
            std::string target = ReplacementTarget(SystemRoot::Resolve(file));
            pending.push_back({target, target + ".quorix-new"});
            contents.push_back(resolver);
        }
    }
    for (size_t i = 0; i < pending.size(); ++i)
    {
        if (!WriteNewFile(pending[i].aside, contents[i]))
        {
            for (size_t j = 0; j < i; ++j)
                unlink(pending[j].aside.c_str());
            return false;
        }
    }
    if (rename(pending[0].aside.c_str(), pending[0].target.c_str()) != 0)
    {
        for (const auto& file : pending)
            unlink(file.aside.c_str());
        return false;
    }

    bool ok = true;
    for (size_t i = 1; i < pending.size(); ++i)
    {
        if (rename(pending[i].aside.c_str(), pending[i].target.c_str()) != 0)
        {
            unlink(pending[i].aside.c_str());
            ok = false;
        }
    }
    if (mode == IpMode::Dhcp)
    {
        // The name servers then come from DHCP alone.
        if (unlink(SystemRoot::Resolve(ResolverTailFile).c_str()) != 0 && errno != ENOENT)
            ok = false;
    }
    sync();

    auto down = ProgramRunner::Run(Program::Ifdown, {name}, IfdownTimeout);
    auto up = ProgramRunner::Run(Program::Ifup, {name}, IfupTimeout);
    if (!up.Succeeded())
    {
        std::fputs("!\n", stdout);
        std::fflush(stdout);
    }
    return ok && down.Succeeded() && up.Succeeded();
}

uint32_t Helpers::GetIpAddressValue()
{
    return addressWord;
}

uint32_t Helpers::GetNetmaskValue()
{
    return netmaskWord;
}

uint32_t Helpers::GetGatewayValue()
{
    return gatewayWord;
}

uint32_t Helpers::GetMacAddressHigh()
{
    return macHighWord;
}

uint32_t Helpers::GetMacAddressLow()
{
    return macLowWord;
}

uint32_t Helpers::GetIpConfiguration()
{
    return ipConfigurationWord;
}

bool Helpers::IsRemainRoot()
{
    return remainRoot;
}

void Helpers::SetRemainRoot(bool on)
{
    remainRoot = on;
}

void Helpers::ResetNetworkState()
{
    SetInterfaceName("");
    addressWord = 0;
    netmaskWord = 0;
    gatewayWord = 0;
    macHighWord = 0;
    macLowWord = 0;
    ipConfigurationWord = StartIpConfiguration;
    remainRoot = false;
}
