/*
 * Finds devices over UDP: a broadcast request goes out, each new sender's acknowledge is parsed
 * into a record, and the record is kept only if that device then answers a memory read sent to it
 * alone. Discovery and probe use separate sockets, so acknowledges that arrive during a probe wait
 * in the discovery socket until the loop comes back to them. Waits for answers run to deadlines on
 * the steady clock, which changes of the system time do not move. Addresses stay in network byte
 * order throughout.
 */
#include "industrial/gigevision/Discovery.h"

#include "core/Helpers.h"
#include "industrial/gigevision/ByteOrder.h"
#include "industrial/gigevision/Protocol.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace GigEVision
{
namespace
{
constexpr uint16_t DiscoveryAck = 0x0003;
constexpr uint16_t ReadMemAck = 0x0085;
constexpr uint8_t DiscoveryRequest[8] = {0x42, 0x11, 0x00, 0x02, 0x00, 0x00, 0x00, 0x2A};
constexpr uint8_t ProbeRequest[16] = {0x42, 0x11, 0x00, 0x84, 0x00, 0x08, 0x00, 0x01,
                                      0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00};
constexpr size_t DiscoveryReceiveLimit = 576;
constexpr size_t ProbeReceiveLimit = 520;
// This and the following field offsets count from the data behind the header, not from the start
// of the datagram. The furthest field ends at 216 + 16 = 232, within the 248 data bytes that
// ParseDiscoveryAck demands before it reads any of them.
constexpr size_t MacOffset = 10;
constexpr size_t ManufacturerOffset = 72;
constexpr size_t ModelOffset = 104;
constexpr size_t SerialOffset = 216;
constexpr size_t NameField = 32;
constexpr size_t SerialField = 16;
constexpr std::chrono::seconds AnswerTime{1};

// A text that fills its field has no terminator, so the search for one stops at the width.
std::string Field(const uint8_t* at, size_t width)
{
    const char* text = reinterpret_cast<const char*>(at);
    return std::string(text, strnlen(text, width));
}

sockaddr_in Address(uint32_t networkAddress)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(Protocol::Port);
    address.sin_addr.s_addr = networkAddress;
    return address;
}

void SleepBriefly()
{
    timespec wait{0, 100000000};
    // nanosleep writes the time still to sleep back into `wait`, so after a signal the pause of
    // 100 ms goes on instead of starting again.
    while (::nanosleep(&wait, &wait) != 0 && errno == EINTR)
    {
    }
}
} // namespace

// The record is filled only after both checks pass; on false it is left as it was.
bool ParseDiscoveryAck(const uint8_t* datagram, size_t size, const std::string& address, GigEDeviceInfo& info)
{
    if (size < Protocol::HeaderSize + DiscoveryAckData)
        return false;
    if (Get16(datagram + 2) != DiscoveryAck)
        return false;
    const uint8_t* data = datagram + Protocol::HeaderSize;
    // Six pairs of digits and five colons make 17 characters, plus the terminator.
    char mac[18];
    std::snprintf(mac, sizeof(mac), "%02x:%02x:%02x:%02x:%02x:%02x", data[MacOffset], data[MacOffset + 1],
                  data[MacOffset + 2], data[MacOffset + 3], data[MacOffset + 4], data[MacOffset + 5]);
    info.address = address;
    info.mac = mac;
    info.manufacturer = Field(data + ManufacturerOffset, NameField);
    info.model = Field(data + ModelOffset, NameField);
    info.serialNumber = Field(data + SerialOffset, SerialField);
    info.usable = info.manufacturer == UsableManufacturer;
    return true;
}

namespace
{
using Clock = std::chrono::steady_clock;

// Waits for a datagram until the deadline; false when none came.
bool WaitForDatagram(int fd, Clock::time_point deadline)
{
    for (;;)
    {
        // Rounded up: a wait never ends before its deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left));
        if (ready > 0)
            return true;
        // A timeout or a real error ends the wait; a signal leads to another round, which works
        // out the remaining time afresh.
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

// One waiting datagram into the buffer, its sender in `sender`; negative when none.
ssize_t ReceiveFrom(int fd, uint8_t* buffer, size_t size, sockaddr_in& sender)
{
    socklen_t length = sizeof(sender);
    // MSG_DONTWAIT keeps the call from blocking beyond the caller's deadline if the datagram poll
    // reported is no longer there.
    return ::recvfrom(fd, buffer, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender), &length);
}

// The probe's answer: a memory-read acknowledge with the probe's id, from the probed
// address and port; anything else that arrives meanwhile is passed over.
bool ProbeUntil(uint32_t address, Clock::time_point deadline)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const sockaddr_in device = Address(address);
    bool answered = false;
    if (::sendto(fd, ProbeRequest, sizeof(ProbeRequest), 0, reinterpret_cast<const sockaddr*>(&device),
                 sizeof(device)) == static_cast<ssize_t>(sizeof(ProbeRequest)))
    {
        // Read from the request itself, so that the comparison follows if the request's id is
        // changed.
        const uint16_t id = Get16(ProbeRequest + 6);
        while (!answered && WaitForDatagram(fd, deadline))
        {
            uint8_t answer[ProbeReceiveLimit];
            sockaddr_in sender{};
            const ssize_t n = ReceiveFrom(fd, answer, sizeof(answer), sender);
            if (n < 0)
                continue;
            // The length is tested first because the later tests read the buffer up to byte 7,
            // which a shorter datagram would leave unset.
            answered = n >= 12 && sender.sin_addr.s_addr == address && sender.sin_port == device.sin_port &&
                       Get16(answer + 2) == ReadMemAck && Get16(answer + 6) == id;
        }
    }
    ::close(fd);
    return answered;
}
} // namespace

bool ProbeDevice(uint32_t address)
{
    return ProbeUntil(address, Clock::now() + AnswerTime);
}

std::vector<GigEDeviceInfo> DiscoverDevices()
{
    std::vector<GigEDeviceInfo> devices;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return devices;
    const int on = 1;
    // Without this option the system refuses to send to the broadcast address.
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0)
    {
        ::close(fd);
        return devices;
    }
    const Clock::time_point start = Clock::now();
    const sockaddr_in broadcast = Address(INADDR_BROADCAST);
    ::sendto(fd, DiscoveryRequest, sizeof(DiscoveryRequest), 0, reinterpret_cast<const sockaddr*>(&broadcast),
             sizeof(broadcast));
    SleepBriefly();
    // Compared with the senders' raw addresses below, so it has to be in network order too. It
    // keeps this host's own answer out of the list.
    const uint32_t own = Helpers::GetIpAddressValue();
    // The acknowledges' second starts after the pause.
    const Clock::time_point waited = Clock::now();
    // A second for the acknowledges, and one more for each device probed (k devices:
    // k + 1 seconds), never beyond the limit however many answer or how often.
    const Clock::time_point limit = start + MaxDiscoveryTime;
    Clock::time_point deadline = waited + AnswerTime;
    std::vector<uint32_t> seen;
    // The earlier of two bounds counts. Three devices move the deadline to 4 seconds after the
    // pause; five would move it to 6, but the limit ends the loop 5 seconds after the start.
    while (WaitForDatagram(fd, std::min(deadline, limit)))
    {
        uint8_t answer[DiscoveryReceiveLimit];
        sockaddr_in sender{};
        const ssize_t n = ReceiveFrom(fd, answer, sizeof(answer), sender);
        if (n < 0)
            continue;
        if (ntohs(sender.sin_port) != Protocol::Port || sender.sin_addr.s_addr == own)
            continue;
        // Each device once, however often it answers.
        if (std::find(seen.begin(), seen.end(), sender.sin_addr.s_addr) != seen.end())
            continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &sender.sin_addr, text, sizeof(text));
        GigEDeviceInfo info;
        if (!ParseDiscoveryAck(answer, static_cast<size_t>(n), text, info))
            continue;
        // Noted before the probe, so a device that fails it is not probed again when it repeats
        // its answer. A sender whose datagram did not parse is not noted and can still qualify
        // later.
        seen.push_back(sender.sin_addr.s_addr);
        // Makes up for the second the probe may take, during which this loop reads no
        // acknowledges.
        deadline += AnswerTime;
        if (ProbeUntil(sender.sin_addr.s_addr, std::min(Clock::now() + AnswerTime, limit)))
            devices.push_back(info);
    }
    ::close(fd);
    return devices;
}
} // namespace GigEVision
