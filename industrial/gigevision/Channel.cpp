/*
 * Cuts queued images into GVSP datagrams and sends them over a connected UDP socket from one
 * thread. A write of the port register drives the stream: it ends the running one and, for a port
 * other than 0, opens a socket and starts the thread in Run. QueueImage builds leader and payload
 * in the caller's thread; Run numbers the block, keeps it in the history and sends it. Resend puts
 * packets of that history into a second queue, which Run serves first. The destination has to be
 * written before the port, since Connect reads it.
 */
#include "industrial/gigevision/Channel.h"

#include "core/Helpers.h"
#include "core/Log.h"
#include "industrial/gigevision/ByteOrder.h"
#include "industrial/gigevision/RegisterFile.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace GigEVision
{
namespace
{
// One counter for every channel of the process: the id of the next block.
std::atomic<uint16_t> blockIdCounter{1};

constexpr uint8_t FormatLeader = 1;
constexpr uint8_t FormatTrailer = 2;
constexpr uint8_t FormatPayload = 3;
constexpr uint16_t PayloadImage = 0x0001;
constexpr uint16_t PayloadRawData = 0x0002;
// Also keeps a size within the 16 bits of packetSize: an MTU of 65536 is cut to 65535.
constexpr int MaxDatagram = 65535;
constexpr const char* LoopbackInterface = "lo";

// The 8-byte GVSP header.
void PutHeader(uint8_t* at, uint16_t status, uint16_t blockId, uint8_t format, uint32_t packetId)
{
    Put16(at, status);
    Put16(at + 2, blockId);
    at[4] = format;
    // The packet id has 24 bits, most significant byte first: 0x012345 becomes 01 23 45.
    at[5] = static_cast<uint8_t>(packetId >> 16);
    at[6] = static_cast<uint8_t>(packetId >> 8);
    at[7] = static_cast<uint8_t>(packetId);
}

// The image as 8-bit mono or BGR: 16-bit pixels keep their high byte, other depths are
// saturated, two channels keep the first, four drop the alpha.
cv::Mat ToStreamFormat(const cv::Mat& image)
{
    if (image.type() == CV_8UC1 || image.type() == CV_8UC3)
        return image;
    cv::Mat eight;
    // convertTo rounds and saturates, so a 16-bit 65535 gives 255.996 and ends as 255 instead of
    // wrapping to 0.
    const double scale = image.depth() == CV_16U ? 1.0 / 256.0 : 1.0;
    image.convertTo(eight, CV_MAKETYPE(CV_8U, image.channels()), scale);
    cv::Mat converted;
    switch (eight.channels())
    {
    case 1:
    case 3:
        return eight;
    case 4:
        cv::cvtColor(eight, converted, cv::COLOR_BGRA2BGR);
        return converted;
    default:
        cv::extractChannel(eight, converted, 0);
        return converted;
    }
}

// The MTU of the named interface; 0 when it cannot be read.
int InterfaceMtu(int socket, const std::string& name)
{
    // A name of IFNAMSIZ characters would leave no room for the terminating NUL, which shorter
    // names get from the zeroed request.
    if (name.empty() || name.size() >= IFNAMSIZ)
        return 0;
    ifreq request{};
    std::memcpy(request.ifr_name, name.data(), name.size());
    if (::ioctl(socket, SIOCGIFMTU, &request) != 0)
        return 0;
    return request.ifr_mtu;
}
// The largest packet the device's interface carries: its MTU, or the loopback's when the
// device's interface is not there (a host with loopback only); 1500 when neither is known.
int ReadMaxPacketSize()
{
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return Channel::DefaultPacketSize;
    int mtu = InterfaceMtu(probe, Helpers::GetInterfaceName());
    if (mtu <= 0)
        mtu = InterfaceMtu(probe, LoopbackInterface);
    ::close(probe);
    return mtu > 0 ? std::min(mtu, MaxDatagram) : Channel::DefaultPacketSize;
}
} // namespace

Channel::Channel(RegisterFile& registerFile, int index) : log(Log::Instance()), registerFile(registerFile), index(index)
{
    // The limit has to be known before SetPacketSize checks the register's value against it; a
    // value out of range leaves the default of 1500 in place.
    maxPacketSize = ReadMaxPacketSize();
    uint32_t value = 0;
    registerFile.ReadRegister(PortRegister(index), value);
    port = static_cast<uint16_t>(value);
    value = 0;
    registerFile.ReadRegister(PacketSizeRegister(index), value);
    SetPacketSize(&value);
    value = 0;
    registerFile.ReadRegister(SourcePortRegister(index), value);
    sourcePort = static_cast<uint16_t>(value);

    registerFile.AddWriteCallback(PortRegister(index), [this](const unsigned* v) { return OnPortWritten(v); });
    registerFile.AddWriteCallback(PacketSizeRegister(index), [this](const unsigned* v) { return SetPacketSize(v); });
    registerFile.AddWriteCallback(PacketDelayRegister(index),
                                  [this](const unsigned* v)
                                  {
                                      if (*v > MaxDelay)
                                          return false;
                                      packetDelay = *v;
                                      return true;
                                  });
    registerFile.AddWriteCallback(DestinationRegister(index),
                                  [this](const unsigned* v)
                                  {
                                      // A running stream keeps the address its socket is connected
                                      // to; the new one counts from the next Connect.
                                      destinationAddress = *v;
                                      return true;
                                  });
    registerFile.AddWriteCallback(FrameDelayRegister,
                                  [this](const unsigned* v)
                                  {
                                      if (*v > MaxDelay)
                                          return false;
                                      frameDelay = *v;
                                      return true;
                                  });
}

Channel::~Channel()
{
    Disconnect();
}

// The low 16 bits are the size and the top bits are flags: 0x400005DC asks for 1500 bytes with
// don't-fragment. A size out of range returns false and changes nothing. The don't-fragment choice
// is only stored here; Connect applies it to the next socket.
bool Channel::SetPacketSize(const unsigned* value)
{
    const uint16_t size = static_cast<uint16_t>(*value & 0xFFFF);
    // Below the smallest datagram every host takes no packet carries a useful chunk.
    if (size > maxPacketSize || size < MinimumPacketSize)
        return false;
    packetSize = size;
    dontFragment = (*value & DontFragmentBit) != 0 ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
    if ((*value & TestPacketBit) != 0 && connected)
    {
        // The test packet fills a datagram of exactly the packet size.
        const std::vector<uint8_t> zeros(size - TestPacketOverhead, 0);
        ::send(socket, zeros.data(), zeros.size(), MSG_NOSIGNAL);
    }
    return true;
}

// Writing the same port again also restarts the stream, which is how a new destination or
// don't-fragment choice takes effect. The write is accepted even when Connect declines for want of
// a destination.
bool Channel::OnPortWritten(const unsigned* value)
{
    port = static_cast<uint16_t>(*value & 0xFFFF);
    if (connected)
        Disconnect();
    if (port != 0)
        Connect();
    return true;
}

bool Channel::Connect()
{
    MutexLock guard(channelLock);
    // A destination of 0 means that none has been written yet.
    if (connected || destinationAddress == 0)
        return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int mode = dontFragment;
    ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof(mode));
    int mtu = 0;

    // A receiver on the device itself (its own address, or loopback) gets the packets
    // paced: it reads them on the same machine's cores.
    const bool local = destinationAddress == ntohl(Helpers::GetIpAddressValue()) || (destinationAddress >> 24) == 127;
    if (packetDelay == 0 && local)
    {
        packetDelay = 1;
        // Keeps the register in step with the delay now in use.
        registerFile.SetValue(PacketDelayRegister(index), 1);
    }

    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(port);
    destination.sin_addr.s_addr = htonl(destinationAddress);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&destination), sizeof(destination)) != 0)
        log.Add(LogType::Error, std::string("GigE: Error connecting socket: ") + std::strerror(errno));
    else
    {
        sockaddr_in local{};
        socklen_t length = sizeof(local);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        // The system picks the local port during connect, so it can be read only now.
        sourcePort = ntohs(local.sin_port);
        registerFile.SetValue(SourcePortRegister(index), sourcePort);
        // The route to the receiver decides.
        socklen_t size = sizeof(mtu);
        // Linux reports IP_MTU for a connected socket only, so this has to follow connect.
        if (::getsockopt(fd, IPPROTO_IP, IP_MTU, &mtu, &size) != 0)
            mtu = 0;
    }
    maxPacketSize = mtu > 0 ? std::min(mtu, MaxDatagram) : ReadMaxPacketSize();
    // Socket and flag are set before the thread starts, because Run returns as soon as it finds
    // connected false.
    socket = fd;
    connected = true;
    thread = std::thread(
        [this]
        {
            pthread_setname_np(pthread_self(), "GVSPChannel");
            // The delays' sleeps end when asked, not up to the default 50 µs later.
            ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
            Run();
        });
    return true;
}

void Channel::Stop()
{
    if (!connected)
        return;
    Disconnect();
    port = 0;
    registerFile.SetValue(PortRegister(index), 0);
}

// Ends the thread first and only then closes the socket and empties history and queues, which the
// thread uses until it is joined. Holding channelLock during the join cannot deadlock, because Run
// does not take that lock. A second call finds no joinable thread and clears nothing.
void Channel::Disconnect()
{
    MutexLock guard(channelLock);
    {
        // Cleared under delayLock so that the change cannot fall between WaitUntil's check of the
        // flag and its wait, where the notification would be lost.
        MutexLock delay(delayLock);
        connected = false;
    }
    delayEnded.notify_all();
    // The thread may instead be waiting for work in Run, on the send queue's condition.
    sendQueue.NotifyAll();
    if (thread.joinable())
    {
        thread.join();
        ::close(socket);
        socket = -1;
        {
            // Block ids start again at 1 with the next stream, so old blocks must not answer its
            // resend requests.
            MutexLock kept(historyLock);
            history.clear();
        }
        sendQueue.Clear();
        resendQueue.Clear();
    }
}

namespace
{
// Sleeps to the absolute deadline less the spin margin, then spins to it.
void SleepUntil(std::chrono::steady_clock::time_point deadline)
{
    const auto wake = deadline - std::chrono::microseconds(Channel::SpinMargin);
    if (wake > std::chrono::steady_clock::now())
    {
        const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(wake.time_since_epoch()).count();
        const timespec until{static_cast<time_t>(at / 1000000000), static_cast<long>(at % 1000000000)};
        // The wake time is absolute, so a sleep interrupted by a signal can start again without
        // growing longer.
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR)
        {
        }
    }
    while (std::chrono::steady_clock::now() < deadline)
    {
    }
}
} // namespace

void Channel::Delay(uint32_t microseconds)
{
    if (microseconds == 0)
        return;
    SleepUntil(std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds));
}

// A wait above InterruptibleDelay first blocks on the condition: of 5000 µs, about 4995 are spent
// there and SleepUntil spins the last 5. A shorter wait is not interrupted, but the flag is
// checked before and after it, so a disconnect is noticed after about 1 ms at most.
bool Channel::WaitUntil(std::chrono::steady_clock::time_point deadline)
{
    if (deadline - std::chrono::steady_clock::now() > std::chrono::microseconds(InterruptibleDelay))
    {
        const auto wake = deadline - std::chrono::microseconds(SpinMargin);
        UniqueLock guard(delayLock);
        while (connected && std::chrono::steady_clock::now() < wake)
            guard.WaitUntil(delayEnded, wake);
    }
    if (!connected)
        return false;
    SleepUntil(deadline);
    return connected;
}

bool Channel::QueueImage(const cv::Mat& image, uint64_t timeStamp)
{
    // Checked before the conversion and the copy, so that an image with no place in the queue
    // costs little.
    if (image.empty() || sendQueue.IsFull())
        return false;
    const cv::Mat pixels = ToStreamFormat(image);
    ChannelData entry;
    entry.leader = std::make_shared<std::vector<uint8_t>>(ImageLeaderSize, 0);
    uint8_t* leader = entry.leader->data();
    // The block id stays 0 until Run takes the entry from the queue, so ids follow the order of
    // sending and dropped images leave no gap.
    PutHeader(leader, 0, 0, FormatLeader, 0);
    Put16(leader + 10, PayloadImage);
    Put32(leader + 12, static_cast<uint32_t>(timeStamp >> 32));
    Put32(leader + 16, static_cast<uint32_t>(timeStamp));
    Put32(leader + 20, pixels.type() == CV_8UC3 ? PixelBgr8 : PixelMono8);
    Put32(leader + 24, static_cast<uint32_t>(pixels.cols));
    Put32(leader + 28, static_cast<uint32_t>(pixels.rows));
    // Row by row: a view into a larger image has gaps between its rows.
    const size_t rowBytes = static_cast<size_t>(pixels.cols) * pixels.elemSize();
    entry.payload = std::make_shared<std::vector<uint8_t>>(rowBytes * pixels.rows);
    for (int row = 0; row < pixels.rows; ++row)
        std::memcpy(entry.payload->data() + row * rowBytes, pixels.ptr(row), rowBytes);
    return sendQueue.Push(std::move(entry));
}

uint32_t Channel::GetPacketsPerBlock()
{
    // The count uses the packet size in force now, which may differ from the one the block was
    // sent with.
    MutexLock guard(historyLock);
    return history.empty() ? 0 : PacketCount(history.front());
}

uint32_t Channel::PacketCount(const ChannelData& entry) const
{
    // Rounds up, so the last packet may be shorter. With 1500-byte packets a chunk is 1464 bytes,
    // and a 640 x 480 mono image of 307200 bytes takes 210 packets. The chunk cannot be 0, because
    // SetPacketSize refuses sizes below 576.
    const uint64_t chunk = packetSize - PacketOverhead;
    return static_cast<uint32_t>((entry.GetPayloadSize() + chunk - 1) / chunk);
}

uint32_t Channel::Resend(uint16_t blockId, uint32_t firstPacket, uint32_t lastPacket, uint32_t allowance)
{
    // Packet 0 is the leader, and payload packets count from 1. An allowance of 0 has to be
    // refused here, because allowance - 1 would wrap further down.
    if (resendQueue.IsFull() || firstPacket == 0 || firstPacket > lastPacket || allowance == 0)
        return 0;
    ChannelData job;
    {
        MutexLock guard(historyLock);
        if (history.empty())
            return 0;
        const uint16_t newest = static_cast<uint16_t>(lastBlockId);
        // Distance back from the newest block, counted over the wrap from 65535 to 1.
        const uint32_t back = blockId <= newest ? newest - blockId : newest + 0xFFFFu - blockId;
        // An id ahead of the newest shows up as a very large distance: newest 10 and asked 11 give
        // 65534.
        if (back == 0 || back >= 0x8000)
            return 0; // the newest block, or one not sent yet
        // The newest block is at the front, so the distance back is also the index.
        if (back < history.size())
            job = history[back];
        else
        {
            job.leader = std::make_shared<std::vector<uint8_t>>(UnavailableLeaderSize, 0);
            PutHeader(job.leader->data(), 0, blockId, FormatLeader, 0);
            Put16(job.leader->data() + 10, PayloadRawData);
        }
        // Never more packets than the block has (one status packet per id of a block
        // no longer kept, as many as the newest block has).
        const uint32_t count = std::max<uint32_t>(1, PacketCount(back < history.size() ? job : history.front()));
        lastPacket = std::min(lastPacket, count);
        if (firstPacket > lastPacket)
            return 0;
        // Packets 5 to 400 of a 210-packet block with an allowance of 20 become 5 to 210, then 5
        // to 24. Taking the minimum before adding keeps the default allowance of UINT32_MAX from
        // overflowing.
        lastPacket = firstPacket + std::min(lastPacket - firstPacket, allowance - 1);
    }
    job.firstPacket = firstPacket;
    job.lastPacket = lastPacket;
    job.resend = true;
    const uint32_t packets = lastPacket - firstPacket + 1;
    // Served at once, not only when the next image comes: the client waits for it.
    if (!resendQueue.Push(std::move(job)))
        return 0;
    // Run waits on the send queue's condition even for resends, so the push to the resend queue
    // needs this extra wake-up.
    sendQueue.NotifyAll();
    return packets;
}

size_t Channel::SendPayload(const ChannelData& entry, uint32_t first, uint32_t last)
{
    const uint64_t size = entry.GetPayloadSize();
    // A size of 0 marks a block without data: each of its packets is then a bare 8-byte header
    // with the unavailable status.
    const uint16_t status = size == 0 ? Status::PacketUnavailable : Status::Success;
    const uint16_t blockId = entry.GetBlockId();
    // Read once, so a packet size written meanwhile does not shift the offsets of the packets
    // still to come in this call.
    const uint64_t chunk = packetSize - PacketOverhead;
    const uint8_t* payload = entry.payload ? entry.payload->data() : nullptr;
    const uint64_t stored = entry.payload ? entry.payload->size() : 0;
    size_t sent = 0;
    uint8_t header[8];
    // Each pause is measured from the end of its send; a wake-up that came late shortens
    // the next pause by as much, so that the rate is the one asked.
    std::chrono::steady_clock::duration late{};
    for (uint32_t k = first; k <= last && connected; ++k)
    {
        PutHeader(header, status, blockId, FormatPayload, k);
        // Packet 3 with chunks of 1464 bytes starts at 2928; first must be at least 1.
        const uint64_t start = (k - 1) * chunk;
        // The last packet carries what is left: packet 210 of 307200 bytes starts at 305976 and
        // has 1224.
        const uint64_t length = start < std::min(size, stored) ? std::min(chunk, std::min(size, stored) - start) : 0;
        // An empty part (no payload stored, or the packet lies past its end) forms no address.
        uint8_t* part = length > 0 ? const_cast<uint8_t*>(payload) + start : nullptr;
        iovec parts[2] = {{header, sizeof(header)}, {part, length}};
        msghdr message{};
        message.msg_iov = parts;
        // Header and pixels go out as one datagram without being copied together first.
        message.msg_iovlen = length > 0 ? 2 : 1;
        const ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (n < 0)
        {
            log.Add(LogType::Error, std::string("GigE: Error sending packet: ") + std::strerror(errno));
            break;
        }
        sent += static_cast<size_t>(n);
        const uint32_t delay = packetDelay;
        if (delay == 0)
            continue;
        const auto pause = std::chrono::microseconds(delay);
        // With a delay of 100 µs and a wake-up 30 µs late, the next pause is 70 µs. The reduction
        // stops at the whole pause, so the deadline does not fall before the present.
        const auto deadline =
            std::chrono::steady_clock::now() + pause - std::min<std::chrono::steady_clock::duration>(late, pause);
        if (!WaitUntil(deadline))
            break;
        late = std::chrono::steady_clock::now() - deadline;
    }
    return sent;
}

// Packet ids run through the whole block: leader 0, payload 1 to n, trailer n + 1. Only image
// blocks may come here, because the trailer's height is read from offsets 28 and 36 of the leader,
// beyond the end of the shorter leader that Resend makes.
void Channel::SendBlock(ChannelData& entry)
{
    ::send(socket, entry.leader->data(), entry.leader->size(), MSG_NOSIGNAL);
    const uint32_t packets = PacketCount(entry);
    SendPayload(entry, 1, packets);
    uint8_t trailer[TrailerSize] = {};
    PutHeader(trailer, 0, entry.GetBlockId(), FormatTrailer, packets + 1);
    Put16(trailer + 10, PayloadImage);
    const std::vector<uint8_t>& leader = *entry.leader;
    const uint32_t sizeY = Get32(leader.data() + 28);
    const uint32_t offsetY = Get32(leader.data() + 36);
    // QueueImage leaves the offset at 0, so this is the full number of rows.
    Put32(trailer + 12, sizeY - offsetY);
    ::send(socket, trailer, sizeof(trailer), MSG_NOSIGNAL);
}

// Loop of the sending thread: waits for an image, a resend or a disconnect, and handles one entry
// per turn.
void Channel::Run()
{
    for (;;)
    {
        {
            UniqueLock wait(sendQueue.Lock());
            wait.Wait(sendQueue.Changed(), [this]() REQUIRES(sendQueue.Lock())
                      { return !sendQueue.IsEmptyLocked() || !resendQueue.IsEmpty() || !connected; });
        }
        // Tested before anything is taken from a queue, so images still waiting at a disconnect
        // are not sent.
        if (!connected)
        {
            blockIdCounter = 1;
            return;
        }
        ChannelData entry;
        // Resends go first, because a block soon leaves the short history and its client is
        // waiting.
        if (!resendQueue.Pop(entry))
        {
            if (!sendQueue.Pop(entry))
                continue;
            const uint16_t id = blockIdCounter;
            entry.SetBlockId(id);
            // History and lastBlockId change under one lock, because Resend uses the distance from
            // lastBlockId as an index into the history. The entry is added before its first packet
            // goes out.
            MutexLock guard(historyLock);
            history.push_front(entry);
            // Of the three blocks kept the front one is the newest, which Resend refuses, so the
            // two before it can be resent.
            if (history.size() > HistoryLength)
                history.pop_back();
            lastBlockId = id;
        }
        // The frame delay comes before resends as well as new blocks. When a disconnect cuts it
        // short, the entry is dropped and the next turn ends the thread.
        const uint32_t delay = frameDelay;
        if (delay != 0 && !WaitUntil(std::chrono::steady_clock::now() + std::chrono::microseconds(delay)))
            continue;
        if (entry.resend)
        {
            // A resend carries payload packets only, without leader or trailer, and does not
            // advance the block id.
            SendPayload(entry, entry.firstPacket, entry.lastPacket);
            continue;
        }
        SendBlock(entry);
        blockIdCounter = NextBlockId(blockIdCounter);
    }
}
} // namespace GigEVision
