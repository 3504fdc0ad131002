/*
 * Makes the device known on its local networks over SSDP: it multicasts alive notices, answers
 * searches, and serves the XML description those messages point to over TCP. A single thread does
 * the work. Start launches Run, which refreshes the interfaces, announces on a timer and spends
 * the rest of its time in WaitUntil. The socket list holds the listening TCP socket and one UDP
 * socket per network, each entry carrying the handler that WaitUntil calls when it becomes
 * readable. Accepted TCP clients wait in a second list until their request line is in or their
 * deadline passes. Neither list has a lock: they belong to the thread until Stop has joined it.
 */
#include "industrial/ssdp/SSDPServer.h"

#include "acquisition/Pelikor.h"
#include "core/AtomicFile.h"
#include "core/Log.h"
#include "core/SafeFile.h"
#include "core/SystemRoot.h"
#include "settings/Settings.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
using Clock = std::chrono::steady_clock;

constexpr size_t CacheReadLimit = 4096;
constexpr const char* LoopbackAddress = "127.0.0.1";
constexpr const char* AllTypes = "ssdp:all";
constexpr const char* RootDevice = "upnp:rootdevice";
constexpr const char* GatewayDevice = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
// The types announced: the first three search types (the uuid is carried by "ssdp:all").
constexpr size_t AnnouncedTypes = 3;

std::string ErrorText(int error)
{
    return std::strerror(error);
}

// Works in one pass over the input, so the ampersand that starts a replacement is not itself
// replaced again. Quotes are covered too, which makes the result usable in attributes as well as
// in element text.
std::string EscapeXml(const std::string& text)
{
    std::string escaped;
    for (const char c : text)
    {
        switch (c)
        {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&apos;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

// Both addresses and the mask are in network byte order, so they can be masked and compared
// without conversion. With a 24-bit mask, hosts 10 and 20 of one network match; a zero mask would
// match any two addresses, which is why callers test for it first.
bool SameSubnet(in_addr a, in_addr b, in_addr mask)
{
    return (a.s_addr & mask.s_addr) == (b.s_addr & mask.s_addr);
}

std::string NumericAddress(in_addr address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof(text));
    return text;
}

// Finds "\r\n" + key (lower case, with its colon) ignoring case; npos when absent.
size_t FindHeader(const std::string& request, const std::string& key)
{
    // The leading line break ties the match to the start of a line. Without it "st:" would also be
    // found inside "Host:". The position returned is that of the carriage return, not of the name.
    // Only the request's characters are lowered, so a key with capitals would not match.
    const std::string line = "\r\n" + key;
    const auto found = std::search(request.begin(), request.end(), line.begin(), line.end(),
                                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    return found == request.end() ? std::string::npos : static_cast<size_t>(found - request.begin());
}

// "\r\nST:"; npos when absent.
size_t FindSearchTarget(const std::string& request)
{
    return FindHeader(request, "st:");
}

// The value of a header found at `key` (its name of `nameLength` characters and the
// colon), without the blanks around it; empty when its line does not end.
std::string HeaderValue(const std::string& request, size_t key, size_t nameLength)
{
    // Skips the line break (2), the name and its colon. If "MAN: x" directly follows "M-SEARCH *
    // HTTP/1.1", key is 19 and start is 19 + 2 + 3 + 1 = 25, the blank after the colon, which the
    // loop then passes.
    size_t start = key + 2 + nameLength + 1;
    while (start < request.size() && (request[start] == ' ' || request[start] == '\t'))
        ++start;
    const size_t end = request.find("\r\n", start);
    if (end == std::string::npos)
        return {};
    // Stops at start, so a value made of blanks alone gives an empty string.
    size_t last = end;
    while (last > start && (request[last - 1] == ' ' || request[last - 1] == '\t'))
        --last;
    return request.substr(start, last - start);
}

// A search: the request line is "M-SEARCH * HTTP/1.1" and MAN says "ssdp:discover"
// (quoted, as the protocol writes it, or bare).
bool IsSearchRequest(const std::string& request)
{
    // The prefix ends before the minor version, so any HTTP/1.x search passes. A request shorter
    // than the prefix compares unequal and is refused.
    static const std::string line = "M-SEARCH * HTTP/1.";
    if (request.compare(0, line.size(), line) != 0)
        return false;
    const size_t lineEnd = request.find("\r\n");
    const size_t man = FindHeader(request, "man:");
    if (lineEnd == std::string::npos || man == std::string::npos)
        return false;
    const std::string value = HeaderValue(request, man, 3);
    return value == "\"ssdp:discover\"" || value == "ssdp:discover";
}

// Repeats send until everything is taken, since one call may accept only part of the data.
// MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
// that would end the process. On a non-blocking socket a full send buffer also counts as failure;
// errno then tells the caller why.
bool SendAll(int socket, const std::string& data)
{
    size_t sent = 0;
    while (sent < data.size())
    {
        const ssize_t n = ::send(socket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// A complete status answer without content.
std::string StatusAnswer(const char* status)
{
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}
} // namespace

SSDPServer::SSDPServer(Log& log) : log(log) {}

SSDPServer::~SSDPServer()
{
    // The thread must be gone before the members it uses are destroyed. Run closes the sockets
    // when it ends, so the second call then finds empty lists and does nothing.
    Stop();
    CloseSockets();
}

void SSDPServer::Start()
{
    if (running)
        return;
    // The pipe lets Stop interrupt a poll at once. If it cannot be made, both ends are marked -1
    // and Stop still works, but the thread notices only when its current poll runs out, after
    // PollSlice at the latest.
    if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        wakePipe[0] = wakePipe[1] = -1;
    // Set before the thread exists, because Run leaves its loop as soon as it sees false.
    running = true;
    thread = std::thread(
        [this]
        {
            pthread_setname_np(pthread_self(), "SSDP");
            Run();
        });
}

void SSDPServer::Stop()
{
    if (!running)
        return;
    // Cleared before the byte is written: the woken thread looks at this flag, not at the pipe's
    // content, and would otherwise go back to waiting.
    running = false;
    if (wakePipe[1] >= 0)
    {
        const char wake = 1;
        (void)!::write(wakePipe[1], &wake, 1);
    }
    if (thread.joinable())
        thread.join();
    // Closed only after the join, as the thread polls the read end until it finishes. The -1 keeps
    // a later Stop or Start from touching descriptors that may have been reused.
    for (int& end : wakePipe)
    {
        if (end >= 0)
            ::close(end);
        end = -1;
    }
}

std::string SSDPServer::MakeUuid()
{
    std::random_device random;
    // Six random values fill the groups 8-4-4-4-12, the last one from two halves of 24 bits. The
    // masks put in the marks of a random (version 4) UUID: 0xABCD in the third group becomes
    // 0x4BCD, and 0xFFFF in the fourth becomes 0x9FFF, so that group starts with 8 or 9. With the
    // "uuid:" prefix the text has 5 + 36 = 41 characters.
    const uint32_t r1 = random(), r2 = random(), r3 = random(), r4 = random(), r5 = random(), r6 = random();
    char text[UuidLength + 1];
    std::snprintf(text, sizeof(text), "uuid:%8.8x-%4.4x-%4.4x-%4.4x-%6.6x%6.6x", r1, r2 & 0xFFFF,
                  (r3 & 0x0FFF) | 0x4000, (r4 & 0x1FFF) | 0x8000, r5 & 0xFFFFFF, r6 & 0xFFFFFF);
    return text;
}

// Checks the form only: prefix, length, dashes and hexadecimal digits of either case. The version
// and variant digits are not looked at, so a UUID of another kind in the cache file is kept.
bool SSDPServer::IsUuid(const std::string& text)
{
    if (text.size() != UuidLength || text.compare(0, 5, "uuid:") != 0)
        return false;
    for (size_t i = 5; i < text.size(); ++i)
    {
        const size_t position = i - 5;
        // Positions count from the end of the prefix; groups of 8, 4, 4 and 4 digits put the
        // dashes at 8, 13, 18 and 23.
        const bool dash = position == 8 || position == 13 || position == 18 || position == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

// A kind that is not listed gets the general name, so the description always carries a model name.
std::string SSDPServer::GetModelName(int hardwareKind)
{
    switch (hardwareKind)
    {
    case HardwareKindOstrelK4:
        return "Ostrel K4";
    case HardwareKindBrevantR9:
        return "Brevant R9";
    case HardwareKindOstrelK5:
        return "Ostrel K5";
    case HardwareKindVantor:
        return "Pelikor Vantor";
    default:
        return "Pelikor";
    }
}

// Builds the whole document as text. Each inserted value passes through EscapeXml, since a single
// raw "<" or "&" in a serial number would make the document unreadable for an XML parser. The
// serial number doubles as the friendly name, the one control points usually display.
std::string SSDPServer::MakeDescription(const std::string& serial, int hardwareKind, const std::string& version,
                                        const std::string& uuid, const std::string& localAddress)
{
    const std::string serialText = EscapeXml(serial);
    const std::string url = EscapeXml(ManufacturerUrl);
    return "<?xml version=\"1.0\"?>\r\n"
           "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\r\n"
           " <specVersion>\r\n"
           "   <major>1</major>\r\n"
           "   <minor>0</minor>\r\n"
           " </specVersion>\r\n"
           " <device>\r\n"
           "  <deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>\r\n"
           "  <friendlyName>" +
           serialText +
           "</friendlyName>\r\n"
           "  <manufacturer>" +
           EscapeXml(Manufacturer) +
           "</manufacturer>\r\n"
           "  <manufacturerURL>" +
           url +
           "</manufacturerURL>\r\n"
           "  <modelName>" +
           EscapeXml(GetModelName(hardwareKind)) +
           "</modelName>\r\n"
           "  <modelNumber>" +
           EscapeXml(std::string(Settings::ProductName) + " " + version) +
           "</modelNumber>\r\n"
           "  <modelURL>" +
           url +
           "</modelURL>\r\n"
           "  <serialNumber>" +
           serialText +
           "</serialNumber>\r\n"
           "  <UDN>" +
           EscapeXml(uuid) +
           "</UDN>\r\n"
           "  <presentationURL>http://" +
           EscapeXml(localAddress) +
           "</presentationURL>\r\n"
           " </device>\r\n"
           "</root>\r\n"
           "\r\n";
}

void SSDPServer::Run()
{
    // Only the exact value "1" switches to loopback. The description server then listens on the
    // loopback address alone and RefreshInterfaces opens no multicast sockets, so nothing is
    // announced or answered over SSDP.
    const char* loopback = std::getenv(LoopbackVariable);
    loopbackOnly = loopback != nullptr && std::strcmp(loopback, "1") == 0;
    // These facts are fetched once per thread start; a change made while the server runs appears
    // in the description only after Stop and Start.
    Pelikor& pelikor = Pelikor::Instance();
    pelikor.GetSerialNumber(serial);
    hardwareKind = pelikor.GetHardwareKind();
    version = Settings::Instance().versionNumber.value;

    LoadUuid();
    OpenDescriptionSocket();
    // The order matters: Announce sends the first AnnouncedTypes entries, so the uuid stays last
    // and is only matched against searches. LoadUuid must have run before, as the uuid is copied
    // here.
    searchTypes = {AllTypes, RootDevice, GatewayDevice, uuid};

    Clock::time_point nextNotify{};
    Clock::time_point nextRefresh{};
    // Stays true until a refresh has opened at least one multicast socket. Until then the
    // interfaces are looked at again about every second instead of every RefreshInterval, so a
    // network that comes up late after boot is found quickly.
    bool first = true;
    while (running)
    {
        const Clock::time_point now = Clock::now();
        if (now >= nextRefresh || first)
        {
            const int changes = RefreshInterfaces();
            nextRefresh = now + RefreshInterval;
            // A new network is told about the device at once rather than at the next periodic
            // notice. A failed refresh returns -1 and is handled like one without changes.
            if (changes > 0)
            {
                for (SocketEntry& entry : sockets)
                    if (entry.isNew)
                    {
                        entry.isNew = false;
                        Announce(entry);
                    }
                first = false;
            }
        }
        // The default time point lies in the past, so the first pass announces immediately; after
        // that the notices repeat every AnnounceInterval, which renews the lifetime receivers give
        // them.
        if (nextNotify <= now)
        {
            for (SocketEntry& entry : sockets)
            {
                entry.isNew = false;
                Announce(entry);
            }
            nextNotify = now + AnnounceInterval;
        }
        // Sleeps until the nearer of the two timers, while still serving searches and description
        // clients.
        WaitUntil(first ? now + std::chrono::seconds(1) : std::min(nextNotify, nextRefresh));
    }
    CloseSockets();
}

// The uuid is kept in a file so that control points recognise the same device after a restart.
// Only the first line counts, with or without a carriage return. A file that is missing,
// unreadable or malformed leads to a new uuid, which is used for this run even if it cannot be
// saved.
void SSDPServer::LoadUuid()
{
    const std::string path = SystemRoot::Resolve(CacheFile);
    std::string text;
    std::string error;
    if (SafeFile::Read(path, text, error, CacheReadLimit) == SafeFile::ReadResult::Read)
    {
        std::string line = text.substr(0, text.find('\n'));
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (IsUuid(line))
        {
            uuid = line;
            return;
        }
    }
    uuid = MakeUuid();
    if (!AtomicFile::Write(path, uuid + "\n"))
        log.AddFormatted(LogType::Warning, "SSDP: Cannot create UUID cache, %s: %s", path.c_str(),
                         ErrorText(errno).c_str());
}

// Several sockets bind the same SSDP port, one per network and possibly others from different
// programs on the host, so this has to happen before bind. A failure is only reported; bind then
// decides whether the port can be had.
void SSDPServer::EnableReuse(int socket)
{
    const int on = 1;
    if (::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
        std::fprintf(stderr, "Failed enabling %s: %s\n", "SO_REUSEADDR", std::strerror(errno));
    if (::setsockopt(socket, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0)
        std::fprintf(stderr, "Failed enabling %s: %s\n", "SO_REUSEPORT", std::strerror(errno));
}

void SSDPServer::OpenDescriptionSocket()
{
    // Non-blocking, so that accept returns at once if the client has already gone between poll and
    // accept; a blocking call would hold up the searches too.
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0)
    {
        log.AddFormatted(LogType::Error, "SSDP: Failed creating web socket: %s", ErrorText(errno).c_str());
        return;
    }
    EnableReuse(socket);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(DescriptionPort);
    address.sin_addr.s_addr = loopbackOnly ? htonl(INADDR_LOOPBACK) : htonl(INADDR_ANY);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    {
        log.AddFormatted(LogType::Error, "SSDP: Failed binding web socket: %s", ErrorText(errno).c_str());
        ::close(socket);
        return;
    }
    if (::listen(socket, 10) != 0)
    {
        log.AddFormatted(LogType::Error, "SSDP: Failed setting web listen backlog: %s", ErrorText(errno).c_str());
        ::close(socket);
        return;
    }
    // This entry gets no netmask. A zero netmask keeps an entry out of the stale marking, the
    // subnet comparison and the choice of a socket to answer a search.
    SocketEntry entry;
    entry.socket = socket;
    entry.address = address;
    entry.handler = &SSDPServer::HandleDescriptionClient;
    sockets.push_back(entry);
}

// Brings the multicast sockets in line with the current interfaces in three steps: mark all as
// stale, clear the mark on those whose address still exists, then close the rest and open sockets
// for uncovered networks. Returns the number of sockets closed and opened, or -1 with the list
// untouched when the interfaces cannot be read. Run calls it outside WaitUntil, so no handler is
// using an entry that is erased here.
int SSDPServer::RefreshInterfaces()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
    {
        log.AddFormatted(LogType::Error, "SSDP: Failed getifaddrs(): %s", ErrorText(errno).c_str());
        return -1;
    }
    for (SocketEntry& entry : sockets)
        if (entry.address.sin_addr.s_addr != 0 && entry.netmask.s_addr != 0 && entry.socket >= 0)
            entry.stale = true;
    for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next)
    {
        if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET)
            continue;
        const in_addr address = reinterpret_cast<const sockaddr_in*>(item->ifa_addr)->sin_addr;
        for (SocketEntry& entry : sockets)
            if (entry.address.sin_addr.s_addr == address.s_addr)
                entry.stale = false;
    }

    int changes = 0;
    for (auto entry = sockets.begin(); entry != sockets.end();)
    {
        if (!entry->stale)
        {
            ++entry;
            continue;
        }
        ::close(entry->socket);
        // Erasing shifts the later entries, so the loop continues from the iterator that erase
        // returns.
        entry = sockets.erase(entry);
        ++changes;
    }

    for (const ifaddrs* item = list; item != nullptr && !loopbackOnly; item = item->ifa_next)
    {
        if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET || item->ifa_netmask == nullptr)
            continue;
        const in_addr address = reinterpret_cast<const sockaddr_in*>(item->ifa_addr)->sin_addr;
        const in_addr netmask = reinterpret_cast<const sockaddr_in*>(item->ifa_netmask)->sin_addr;
        if (address.s_addr == htonl(INADDR_ANY) || NumericAddress(address) == LoopbackAddress)
            continue;
        // One socket per network is enough: a second address in the same subnet would only send
        // every notice twice. Entries added earlier in this loop count too. Stale sockets were
        // removed first, so an address that changed within its subnet gets a new socket in this
        // same pass.
        const bool covered = std::any_of(sockets.begin(), sockets.end(),
                                         [&](const SocketEntry& entry) {
                                             return entry.netmask.s_addr != 0 &&
                                                    SameSubnet(entry.address.sin_addr, address, entry.netmask);
                                         });
        if (covered || sockets.size() >= MaxSockets)
            continue;
        const int socket = OpenMulticastSocket(address);
        if (socket < 0)
            continue;
        // Keeps this host's own notices from being delivered back to sockets on the same host.
        const int off = 0;
        if (::setsockopt(socket, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof(off)) != 0)
            log.AddFormatted(LogType::Warning, "SSDP: Failed disabling multicast loop: %s", ErrorText(errno).c_str());
        ip_mreq membership{};
        ::inet_pton(AF_INET, MulticastGroup, &membership.imr_multiaddr);
        // Joins on this interface only; otherwise the system would pick one by its routes and
        // searches from the other networks would not arrive. EADDRINUSE means the group is already
        // joined and is no error.
        membership.imr_interface = address;
        if (::setsockopt(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0 &&
            errno != EADDRINUSE)
            log.AddFormatted(LogType::Error, "SSDP: Failed joining group %s: %s", MulticastGroup,
                             ErrorText(errno).c_str());
        SocketEntry entry;
        entry.isNew = true;
        entry.socket = socket;
        entry.address.sin_family = AF_INET;
        entry.address.sin_addr = address;
        entry.netmask = netmask;
        entry.handler = &SSDPServer::HandleSearch;
        sockets.push_back(entry);
        ++changes;
    }
    ::freeifaddrs(list);
    return changes;
}

// Prepares a UDP socket whose multicasts leave through the given interface. Returns -1 when it
// cannot be created or set up. A failed bind is only logged and the socket is still returned: it
// can send notices, but does not receive on the SSDP port.
int SSDPServer::OpenMulticastSocket(in_addr interfaceAddress)
{
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return -1;
    EnableReuse(socket);
    const int ttl = MulticastTtl;
    if (::setsockopt(socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0)
    {
        // Saved first, because close may overwrite errno before it is logged.
        const int error = errno;
        ::close(socket);
        log.AddFormatted(LogType::Error, "SSDP: Failed setting multicast TTL: %s", ErrorText(error).c_str());
        return -1;
    }
    if (::setsockopt(socket, IPPROTO_IP, IP_MULTICAST_IF, &interfaceAddress, sizeof(interfaceAddress)) != 0)
    {
        ::close(socket);
        return -1;
    }
    // Bound to any address rather than the interface's own, since a Linux socket bound to a
    // unicast address does not receive datagrams sent to the group.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(SsdpPort);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0)
        log.AddFormatted(LogType::Error, "SSDP: Failed binding to %s:%d: %s", NumericAddress(interfaceAddress).c_str(),
                         SsdpPort, ErrorText(errno).c_str());
    return socket;
}

void SSDPServer::Announce(SocketEntry& entry)
{
    // Only the multicast sockets announce (with the loopback seam there are none).
    if (entry.handler != &SSDPServer::HandleSearch)
        return;
    for (size_t i = 0; i < AnnouncedTypes && i < searchTypes.size(); ++i)
        SendMessage(entry, searchTypes[i], nullptr);
}

// Serves sockets and clients until the given time or until running is cleared. It may return early
// when poll fails; Run then checks its timers and calls it again.
void SSDPServer::WaitUntil(Clock::time_point until)
{
    while (running && Clock::now() < until)
    {
        // Description clients past their time are let go.
        const Clock::time_point now = Clock::now();
        // The earliest of the end time and all client deadlines. With 30 seconds left and a client
        // due in 2, the poll is planned for 2 seconds, and PollSlice may shorten it further.
        Clock::time_point wake = until;
        for (auto client = clients.begin(); client != clients.end();)
        {
            if (client->deadline <= now)
            {
                CloseClient(*client);
                client = clients.erase(client);
                continue;
            }
            wake = std::min(wake, client->deadline);
            ++client;
        }
        // The layout is relied on below: first the sockets in list order, then the clients from
        // firstClient on, last the wake pipe. Neither list may change between here and the loops
        // that use these indexes.
        std::vector<pollfd> descriptors;
        for (const SocketEntry& entry : sockets)
            descriptors.push_back({entry.socket, POLLIN, 0});
        const size_t firstClient = descriptors.size();
        for (const DescriptionClient& client : clients)
            descriptors.push_back({client.socket, POLLIN, 0});
        // Its byte is never read: Stop clears running before writing, so the loops end without
        // needing to empty the pipe.
        if (wakePipe[0] >= 0)
            descriptors.push_back({wakePipe[0], POLLIN, 0});
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now);
        const int timeout = static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), PollSlice).count());
        const int ready = ::poll(descriptors.data(), descriptors.size(), timeout);
        if (ready < 0)
        {
            if (errno != EINTR)
                log.Add(LogType::Error, "SSDP: Unrecoverable error");
            return;
        }
        if (ready == 0)
            continue;
        // The clients first: accepting may push out the oldest of them.
        std::vector<DescriptionClient> waiting;
        for (size_t i = 0; i < clients.size(); ++i)
        {
            // Any event counts, including hang-up and error, because the recv in
            // ServeDescriptionClient finds out which it was. A client is kept when nothing
            // happened or its request line is still incomplete; otherwise it is closed here,
            // whether answered or not.
            if (descriptors[firstClient + i].revents == 0 || !ServeDescriptionClient(clients[i]))
                waiting.push_back(clients[i]);
            else
                CloseClient(clients[i]);
        }
        // Replaced before the socket handlers run, since these may append a new client. That one
        // has no descriptor in this round and is polled in the next.
        clients = std::move(waiting);
        // The list does not change while the handlers run.
        const size_t entries = sockets.size();
        for (size_t i = 0; i < entries && running; ++i)
        {
            const short events = descriptors[i].revents;
            if ((events & POLLIN) != 0 && (events & (POLLERR | POLLHUP | POLLNVAL)) == 0)
                (this->*sockets[i].handler)(sockets[i]);
        }
    }
}

void SSDPServer::HandleSearch(SocketEntry& entry)
{
    char buffer[DatagramLimit + 1];
    sockaddr_storage from{};
    socklen_t fromLength = sizeof(from);
    const ssize_t received =
        ::recvfrom(entry.socket, buffer, DatagramLimit, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
    // Errors, empty datagrams and other address families are dropped silently; a datagram longer
    // than DatagramLimit has been cut to that size.
    if (received <= 0 || from.ss_family != AF_INET)
        return;
    const std::string request(buffer, static_cast<size_t>(received));
    if (!IsSearchRequest(request))
        return;
    sockaddr_in searcher;
    std::memcpy(&searcher, &from, sizeof(searcher));

    SocketEntry* replyEntry = nullptr;
    for (SocketEntry& candidate : sockets)
        if (candidate.address.sin_addr.s_addr != 0 && candidate.netmask.s_addr != 0 &&
            SameSubnet(candidate.address.sin_addr, searcher.sin_addr, candidate.netmask))
        {
            replyEntry = &candidate;
            break;
        }
    // Every multicast socket receives its copy of the search: the one of the searcher's
    // network answers it, once.
    if (replyEntry != &entry)
        return;

    // A search without an ST header is treated as one for everything.
    std::string type = AllTypes;
    const size_t key = FindSearchTarget(request);
    if (key != std::string::npos)
    {
        // Skips the 5 characters of the line break and "ST:".
        size_t start = key + 5;
        while (start < request.size() && (request[start] == ' ' || request[start] == '\t'))
            ++start;
        const size_t end = request.find("\r\n", start);
        if (end == std::string::npos)
            return;
        type = request.substr(start, end - start);
        // Types the device does not offer get no answer at all, as SSDP searches expect; the
        // comparison is exact, including case.
        if (std::find(searchTypes.begin(), searchTypes.end(), type) == searchTypes.end())
            return;
    }
    SendMessage(*replyEntry, type, &searcher);
}

// Sends one datagram: a reply straight to the searcher when one is given, otherwise an alive
// notice to the multicast group. The location uses the address of the entry's own interface, so
// that receivers on that network can reach the description.
void SSDPServer::SendMessage(SocketEntry& entry, const std::string& type, const sockaddr_in* searcher)
{
    if (entry.address.sin_addr.s_addr == 0)
        return;
    char host[NI_MAXHOST] = {};
    const int resolved = ::getnameinfo(reinterpret_cast<const sockaddr*>(&entry.address), sizeof(entry.address), host,
                                       sizeof(host), nullptr, 0, NI_NUMERICHOST);
    if (resolved != 0)
        log.AddFormatted(LogType::Warning, "SSDP: Failed getnameinfo(): %s", ::gai_strerror(resolved));

    // "ssdp:all" stands for the device itself; a search for the uuid is answered with it.
    std::string target;
    // For "upnp:rootdevice" the target and notification type are that text and the USN becomes the
    // uuid, "::" and the type. For the uuid itself the USN is the bare uuid, as SSDP wants no
    // repetition there.
    std::string usn = uuid;
    std::string notifyType = uuid;
    if (type == uuid)
        target = uuid;
    else if (type != AllTypes)
    {
        target = type;
        notifyType = type;
        usn = uuid + "::" + type;
    }
    if (usn.size() > UsnLimit)
        usn.resize(UsnLimit);

    const std::string location =
        std::string("http://") + host + ":" + std::to_string(DescriptionPort) + DescriptionPath;
    std::string message;
    sockaddr_in destination{};
    if (searcher != nullptr)
    {
        char date[64] = {};
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        ::gmtime_r(&now, &utc);
        std::strftime(date, sizeof(date), "%a, %d %b %Y %T %Z", &utc);
        message = std::string("HTTP/1.1 200 OK\r\nServer: ") + ServerText + "\r\nDate: " + date +
                  "\r\nLocation: " + location + "\r\nST: " + target + "\r\nEXT: \r\nUSN: " + usn +
                  "\r\nCache-Control: max-age=" + std::to_string(MaxAge) + "\r\n\r\n";
        // The reply goes to the address and port the search was sent from, not to the multicast
        // port.
        destination = *searcher;
    }
    else
    {
        message = std::string("NOTIFY * HTTP/1.1\r\nHost: ") + MulticastGroup + ":" + std::to_string(SsdpPort) +
                  "\r\nServer: " + ServerText + "\r\nLocation: " + location + "\r\nNT: " + notifyType +
                  "\r\nNTS: ssdp:alive\r\nUSN: " + usn + "\r\nCache-Control: max-age=" + std::to_string(MaxAge) +
                  "\r\n\r\n";
        destination.sin_family = AF_INET;
        destination.sin_port = htons(SsdpPort);
        ::inet_pton(AF_INET, MulticastGroup, &destination.sin_addr);
    }
    if (::sendto(entry.socket, message.data(), message.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&destination), sizeof(destination)) < 0)
        log.AddFormatted(LogType::Warning, "SSDP: Failed sending %s, type: %s: %s", searcher ? "reply" : "notify",
                         type.c_str(), ErrorText(errno).c_str());
}

// Accepts one connection per call; further ones keep the listening socket readable and are taken
// in the next rounds. The client is only queued here, and WaitUntil reads from it later.
void SSDPServer::HandleDescriptionClient(SocketEntry& entry)
{
    const int client = ::accept4(entry.socket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0)
    {
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            log.AddFormatted(LogType::Error, "SSDP: accept() error: %s", ErrorText(errno).c_str());
        return;
    }
    // The document names the address the request came in on, never what the client says.
    DescriptionClient waiting;
    waiting.socket = client;
    socklen_t localLength = sizeof(waiting.local);
    if (::getsockname(client, reinterpret_cast<sockaddr*>(&waiting.local), &localLength) != 0 ||
        waiting.local.sin_family != AF_INET)
    {
        log.AddFormatted(LogType::Error, "SSDP: Failed resolving client interface: %s", ErrorText(errno).c_str());
        ::close(client);
        return;
    }
    // Served alongside the searches: a client that sends nothing holds up no one.
    if (clients.size() >= MaxDescriptionClients)
    {
        // New clients go to the end with the same ClientWait, so the front one is the oldest and
        // the next to expire. Dropping it keeps idle connections from shutting out new ones.
        CloseClient(clients.front());
        clients.erase(clients.begin());
    }
    waiting.deadline = Clock::now() + ClientWait;
    clients.push_back(waiting);
}

// Returns true when the client is finished and is to be closed, false when it has to wait for more
// data. A request line may arrive in pieces, so these are collected in the client's entry.
bool SSDPServer::ServeDescriptionClient(DescriptionClient& client)
{
    char buffer[RequestLimit + 1];
    // Never zero: a client that reached RequestLimit was answered and closed in the same call.
    // With no room recv would return 0, which is taken as the end of the connection.
    const size_t room = RequestLimit - client.request.size();
    const ssize_t received = ::recv(client.socket, buffer, room, MSG_DONTWAIT);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return false;
    if (received < 0)
        log.AddFormatted(LogType::Warning, "web recv() error: %s", ErrorText(errno).c_str());
    if (received <= 0)
        return true;
    client.request.append(buffer, static_cast<size_t>(received));
    // The request line decides; the rest of the request is not needed.
    if (client.request.find_first_of("\r\n") == std::string::npos && client.request.size() < RequestLimit)
        return false;
    AnswerDescriptionClient(client);
    return true;
}

void SSDPServer::AnswerDescriptionClient(const DescriptionClient& client)
{
    const std::string& request = client.request;
    // If the limit was reached without a line end, everything received counts as the request line.
    const std::string requestLine = request.substr(0, request.find_first_of("\r\n"));
    std::vector<std::string> words;
    // Splits at blanks and tabs, and repeated ones give no empty words. For "GET /a HTTP/1.1" the
    // ends are 3, 6 and 15; start then becomes 16, past the length of 15, and the loop ends.
    for (size_t start = 0; start < requestLine.size();)
    {
        const size_t end = std::min(requestLine.find_first_of(" \t", start), requestLine.size());
        if (end > start)
            words.push_back(requestLine.substr(start, end - start));
        start = end + 1;
    }

    if (words.empty() || words[0] != "GET")
        return;
    // The answer fits the socket's send buffer: sent without waiting for the client.
    if (words.size() < 3 || (words[2].rfind("HTTP/1.0", 0) != 0 && words[2].rfind("HTTP/1.1", 0) != 0))
    {
        if (!SendAll(client.socket, StatusAnswer("400 Bad Request")))
            log.AddFormatted(LogType::Warning, "SSDP: Failed returning status 400 to client: %s",
                             ErrorText(errno).c_str());
    }
    else if (words[1].find(DescriptionPath) != std::string::npos)
    {
        // No Content-Length is given, so the end of the connection marks the end of the document.
        // WaitUntil closes the client right after this call returns.
        const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n";
        const std::string document =
            MakeDescription(serial, hardwareKind, version, uuid, NumericAddress(client.local.sin_addr));
        if (!SendAll(client.socket, header + document))
            log.AddFormatted(LogType::Warning, "SSDP: Failed sending file to client: %s", ErrorText(errno).c_str());
    }
    else if (!SendAll(client.socket, StatusAnswer("404 Not Found")))
    {
        log.AddFormatted(LogType::Warning, "SSDP: Failed returning status 404 to client: %s", ErrorText(errno).c_str());
    }
}

// Sets the socket to -1 so that a second call for the same entry does nothing and cannot close a
// descriptor number that has since been given to something else.
void SSDPServer::CloseClient(DescriptionClient& client)
{
    if (client.socket < 0)
        return;
    ::shutdown(client.socket, SHUT_RDWR);
    ::close(client.socket);
    client.socket = -1;
}

// Leaves both lists empty and may be called again at any time after the thread has ended; Run
// calls it at its end and the destructor once more.
void SSDPServer::CloseSockets()
{
    for (DescriptionClient& client : clients)
        CloseClient(client);
    clients.clear();
    for (SocketEntry& entry : sockets)
        if (entry.socket >= 0)
            ::close(entry.socket);
    sockets.clear();
}
