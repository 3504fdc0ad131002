/*
 * Answers discovery and address-setting datagrams on behalf of a device whose control channel uses
 * the same port number. Open sets up one UDP socket per broadcast address and must come before
 * Run, which polls them and passes a readable one to Serve; Serve checks the header and picks the
 * answer by command. Both answers read the bootstrap block afresh from the device, so a silent
 * device means no reply, and both leave through Reply. The in_pktinfo captured in Serve travels
 * the whole way, since it supplies the address to query and the source of the reply. The
 * process-wide stopping flag ends Run.
 */
#include "GvBeacon.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{
// Nothing resets this flag, so once it is set Run returns for every GvBeacon in the process. It is
// atomic because a signal handler stores it while Run reads it.
std::atomic<bool> stopping{false};

constexpr const char* IpProgram = "/usr/sbin/ip";
constexpr int DeviceWaitMs = 500;
// Bounds how long Run stays in poll before it looks at stopping again, for a signal that arrives
// just before the poll and so does not interrupt it.
constexpr int PollSliceMs = 200;

// Protocol fields are big-endian whatever the host is: the bytes 00 F8 give 248. Reading byte by
// byte also needs no alignment. The caller guarantees two readable bytes.
uint16_t Get16(const uint8_t* at)
{
    return static_cast<uint16_t>((at[0] << 8) | at[1]);
}

void Put16(uint8_t* at, uint16_t value)
{
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

// Builds an acknowledge as status, command, data length and request id, followed by the data. The
// length field excludes the header: a discovery answer carries 248 there and is 256 bytes long.
// The id must be the one of the request, so the asker can match the two.
std::vector<uint8_t> Acknowledge(uint16_t status, uint16_t command, uint16_t id, const uint8_t* data, size_t length)
{
    std::vector<uint8_t> datagram(GvBeacon::HeaderSize + length);
    Put16(datagram.data(), status);
    Put16(datagram.data() + 2, command);
    Put16(datagram.data() + 4, static_cast<uint16_t>(length));
    Put16(datagram.data() + 6, id);
    // A FORCEIP acknowledge passes a null pointer with length 0, which memcpy must not be given.
    if (length > 0)
        std::memcpy(datagram.data() + GvBeacon::HeaderSize, data, length);
    return datagram;
}

// The IPv4 address and mask of the interface with the index; false when it has none.
bool InterfaceAddress(unsigned index, in_addr& address, in_addr& netmask, std::string& name)
{
    char text[IF_NAMESIZE] = {};
    if (::if_indextoname(index, text) == nullptr)
        return false;
    name = text;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    bool found = false;
    // The first IPv4 entry of the interface wins when it has several. Entries can come without an
    // address, hence the null check before the family is read. A missing mask is reported as zero
    // and still counts as found.
    for (const ifaddrs* item = list; item != nullptr && !found; item = item->ifa_next)
    {
        if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET || name != item->ifa_name)
            continue;
        address = reinterpret_cast<const sockaddr_in*>(item->ifa_addr)->sin_addr;
        netmask = item->ifa_netmask != nullptr ? reinterpret_cast<const sockaddr_in*>(item->ifa_netmask)->sin_addr
                                               : in_addr{};
        found = true;
    }
    ::freeifaddrs(list);
    return found;
}

int OpenListener(in_addr address, const std::string& interface)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // A listener that was asked to stay on one interface is given up if it cannot be tied to it,
    // rather than hearing requests from the others.
    if (!interface.empty() &&
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interface.c_str(), static_cast<socklen_t>(interface.size())) != 0)
    {
        ::close(fd);
        return -1;
    }
    // The port is shared with the device's control channel, hence SO_REUSEADDR, which has to be
    // set before bind to count. IP_PKTINFO makes recvmsg deliver the arrival interface and local
    // address that Serve passes on.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(GvBeacon::Port);
    local.sin_addr = address;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

int PrefixLength(in_addr netmask)
{
    return __builtin_popcount(ntohl(netmask.s_addr));
}

bool RunIp(const std::vector<std::string>& arguments)
{
    std::vector<std::string> all{IpProgram};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings of all, so that vector must stay unchanged until the spawn has
    // returned.
    for (std::string& argument : all)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (::posix_spawn(&child, IpProgram, nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    ::waitpid(child, &status, 0);
    // Success means a normal exit with code 0; death by a signal counts as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
} // namespace

GvBeacon::GvBeacon(const Options& options) : options(options) {}

GvBeacon::~GvBeacon()
{
    for (Listener& listener : listeners)
        ::close(listener.socket);
}

void GvBeacon::Stop()
{
    stopping = true;
}

bool GvBeacon::Open(std::string& error)
{
    // The limited broadcast, and the broadcast address of every interface that has one.
    std::vector<in_addr> addresses{in_addr{htonl(INADDR_BROADCAST)}};
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0)
    {
        for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next)
        {
            if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET ||
                (item->ifa_flags & IFF_BROADCAST) == 0 || item->ifa_broadaddr == nullptr ||
                (!options.interface.empty() && options.interface != item->ifa_name))
                continue;
            // Zero would bind to every address, and the limited broadcast is already first in the
            // list, so both are left out below.
            const in_addr broadcast = reinterpret_cast<const sockaddr_in*>(item->ifa_broadaddr)->sin_addr;
            if (broadcast.s_addr != 0 && broadcast.s_addr != htonl(INADDR_BROADCAST))
                addresses.push_back(broadcast);
        }
        ::freeifaddrs(list);
    }
    for (const in_addr address : addresses)
    {
        // One address that cannot be bound does not stop the others; Open fails when no listener
        // at all came up.
        const int fd = OpenListener(address, options.interface);
        if (fd >= 0)
            listeners.push_back({fd, address});
    }
    if (listeners.empty())
        error = std::string("cannot bind UDP port 3956: ") + std::strerror(errno);
    return !listeners.empty();
}

void GvBeacon::Run()
{
    while (!stopping)
    {
        std::vector<pollfd> descriptors;
        for (const Listener& listener : listeners)
            descriptors.push_back({listener.socket, POLLIN, 0});
        const int ready = ::poll(descriptors.data(), descriptors.size(), PollSliceMs);
        // Covers the timeout as well as a poll interrupted by a signal; both lead back to the
        // check of stopping.
        if (ready <= 0)
            continue;
        for (size_t i = 0; i < listeners.size(); ++i)
            if ((descriptors[i].revents & POLLIN) != 0)
                Serve(listeners[i]);
    }
}

void GvBeacon::Serve(const Listener& listener)
{
    // A longer datagram is cut to this size, so n is at most 600 and the length check below turns
    // away a request whose data did not fit.
    uint8_t request[600];
    sockaddr_in from{};
    char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    iovec part{request, sizeof(request)};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof(from);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    // Does not block even if the datagram poll announced is gone by now, for instance dropped for
    // a bad checksum; blocking here would hold up the other listeners and the stop check.
    const ssize_t n = ::recvmsg(listener.socket, &message, MSG_DONTWAIT);
    if (n < static_cast<ssize_t>(HeaderSize) || request[0] != Key)
        return;
    // Stays zero when the control message is absent; ReadBootstrap then goes straight to the
    // configured device address.
    in_pktinfo arrival{};
    for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item))
        if (item->cmsg_level == IPPROTO_IP && item->cmsg_type == IP_PKTINFO)
            std::memcpy(&arrival, CMSG_DATA(item), sizeof(arrival));
    const uint16_t command = Get16(request + 2);
    const uint16_t length = Get16(request + 4);
    const uint16_t id = Get16(request + 6);
    // The stated length must lie within what was received, since the handlers trust it. A FORCEIP
    // with 56 data bytes needs n to be at least 64.
    if (HeaderSize + length > static_cast<size_t>(n))
        return;
    if (command == DiscoveryCommand)
        AnswerDiscovery(listener, from, id, arrival);
    else if (command == ForceIpCommand)
        AnswerForceIp(listener, from, id, request + HeaderSize, length, arrival);
}

// A silent device can cost two waits of DeviceWaitMs, 1000 ms together, during which Run serves
// nothing else.
bool GvBeacon::ReadBootstrap(const in_pktinfo& arrival, uint8_t* block)
{
    // The control channel listens on the address the request came in on, or (the device
    // not knowing its address) on every address.
    return (arrival.ipi_spec_dst.s_addr != 0 && ReadBootstrapFrom(arrival.ipi_spec_dst.s_addr, block)) ||
           ReadBootstrapFrom(options.device, block);
}

// Sends one read request and waits once for the answer, without a retry. The socket is new for
// each call, so an answer that comes after the wait does not get mixed up with a later request.
// The block is written only on success.
bool GvBeacon::ReadBootstrapFrom(uint32_t address, uint8_t* block)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in device{};
    device.sin_family = AF_INET;
    device.sin_port = htons(Port);
    device.sin_addr.s_addr = address;
    uint8_t request[HeaderSize + 8] = {Key, 0x01, 0x00, 0x84, 0x00, 0x08, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
    // The count of bytes to read fills the last two bytes of the request; the address before it
    // stays 0, the start of the bootstrap registers.
    Put16(request + 14, BootstrapBytes);
    bool read = false;
    if (::sendto(fd, request, sizeof(request), 0, reinterpret_cast<const sockaddr*>(&device), sizeof(device)) ==
        static_cast<ssize_t>(sizeof(request)))
    {
        pollfd wait{fd, POLLIN, 0};
        // Header, four bytes that are skipped, then the block: 8 + 4 + 248 = 260 bytes. A shorter
        // answer is refused, as are a non-zero status, another command or an id other than the 1
        // sent.
        uint8_t answer[HeaderSize + 4 + BootstrapBytes];
        if (::poll(&wait, 1, DeviceWaitMs) > 0)
        {
            const ssize_t n = ::recv(fd, answer, sizeof(answer), 0);
            read = n == static_cast<ssize_t>(sizeof(answer)) && Get16(answer) == 0 && Get16(answer + 2) == ReadMemAck &&
                   Get16(answer + 6) == 1;
            if (read)
                std::memcpy(block, answer + HeaderSize + 4, BootstrapBytes);
        }
    }
    ::close(fd);
    return read;
}

void GvBeacon::AnswerDiscovery(const Listener& listener, const sockaddr_in& to, uint16_t id, const in_pktinfo& arrival)
{
    uint8_t block[BootstrapBytes] = {};
    if (!ReadBootstrap(arrival, block))
        return; // no device behind the service: nothing to announce
    in_addr address{}, netmask{};
    std::string name;
    if (InterfaceAddress(static_cast<unsigned>(arrival.ipi_ifindex), address, netmask, name))
    {
        // The address decides for both fields: when it is zero the mask is replaced too, and when
        // it is set the mask stays as the device gave it. Both sides are in network order, so the
        // bytes are copied unchanged.
        uint32_t current = 0;
        std::memcpy(&current, block + CurrentAddressOffset, 4);
        if (current == 0)
        {
            std::memcpy(block + CurrentAddressOffset, &address.s_addr, 4);
            std::memcpy(block + NetmaskOffset, &netmask.s_addr, 4);
        }
    }
    Reply(listener, to, Acknowledge(0, DiscoveryAck, id, block, sizeof(block)), arrival);
}

void GvBeacon::AnswerForceIp(const Listener& listener, const sockaddr_in& to, uint16_t id, const uint8_t* data,
                             size_t length, const in_pktinfo& arrival)
{
    // The length check comes first because the fields below are read at fixed offsets, the last
    // one ending at byte 40 of the data.
    uint8_t block[BootstrapBytes] = {};
    if (length < ForceDataBytes || !ReadBootstrap(arrival, block))
        return;
    // Only a request for this device's MAC address is ours to answer.
    if (std::memcmp(data + ForceMacOffset, block + MacOffset, 6) != 0)
        return;
    in_addr address{}, netmask{};
    std::memcpy(&address.s_addr, data + ForceAddressOffset, 4);
    std::memcpy(&netmask.s_addr, data + ForceNetmaskOffset, 4);
    // Remains the answer when no interface is configured, when the address or mask is zero, or
    // when one of the ip commands fails.
    uint16_t status = AccessDenied;
    if (!options.forceIpInterface.empty() && address.s_addr != 0 && netmask.s_addr != 0)
    {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &address, text, sizeof(text));
        const std::string cidr = std::string(text) + "/" + std::to_string(PrefixLength(netmask));
        // The flush has to come first, as it would also remove the newly added address. The
        // argument pair brd + lets ip derive the broadcast address from the prefix.
        if (RunIp({"addr", "flush", "dev", options.forceIpInterface}) &&
            RunIp({"addr", "add", cidr, "brd", "+", "dev", options.forceIpInterface}))
            status = 0;
    }
    // arrival still holds the local address from before the change, so after a successful change
    // of that interface the first send in Reply may be refused and its second socket used.
    Reply(listener, to, Acknowledge(status, ForceIpAck, id, nullptr, 0), arrival);
}

void GvBeacon::Reply(const Listener& listener, const sockaddr_in& to, const std::vector<uint8_t>& datagram,
                     const in_pktinfo& arrival)
{
    // From port 3956 of the interface's own address, not from the broadcast address the
    // request was sent to.
    in_pktinfo source{};
    // On sending, the index selects the outgoing interface and ipi_spec_dst the source address,
    // overriding the broadcast address the socket is bound to.
    source.ipi_ifindex = arrival.ipi_ifindex;
    source.ipi_spec_dst = arrival.ipi_spec_dst;
    char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    iovec part{const_cast<uint8_t*>(datagram.data()), datagram.size()};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_in*>(&to);
    message.msg_namelen = sizeof(to);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* item = CMSG_FIRSTHDR(&message);
    item->cmsg_level = IPPROTO_IP;
    item->cmsg_type = IP_PKTINFO;
    item->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    std::memcpy(CMSG_DATA(item), &source, sizeof(source));
    if (::sendmsg(listener.socket, &message, MSG_NOSIGNAL) >= 0)
        return;
    // Where that is refused, from any port.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    ::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    ::close(fd);
}
