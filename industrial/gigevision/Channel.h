#pragma once

#include "core/Mutex.h"
#include "industrial/gigevision/ChannelDataQueue.h"
#include "industrial/gigevision/RegisterAddresses.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <thread>

class Log;

namespace cv
{
class Mat;
}

namespace GigEVision
{
class RegisterFile;

// One GVSP stream channel: sends every queued image as one block (leader, payload
// packets, trailer) to the address and port the controlling client wrote into the
// channel's registers, paced by the packet and frame delays, keeps the last three blocks
// for resends and serves the resend requests the control channel hands over. Configured
// only through its registers (write callbacks installed by the constructor).
//
// Locks: channelLock guards the socket and the sending thread's start and end (connect
// and disconnect); historyLock guards the history and lastBlockId; each queue has its own
// lock, under which the sending thread waits. Order: channelLock, then historyLock, then
// a queue's lock. The delays and the packet size are single words written by the control
// channel's command thread and read by the sending thread (atomics). delayLock (taken
// alone) lets a disconnect or a stop end a delay of the sending thread at once.
class Channel
{
  public:
    static constexpr size_t SendQueueLength = 5;
    static constexpr size_t ResendQueueLength = 50;
    static constexpr size_t HistoryLength = 3;
    static constexpr uint16_t DefaultPacketSize = 1500;
    static constexpr uint16_t MinimumPacketSize = 576;
    static constexpr uint16_t PacketOverhead = 36;     // IP, UDP and GVSP headers
    static constexpr uint16_t TestPacketOverhead = 28; // IP and UDP headers
    // The delays sleep to an absolute deadline and spin only its last microseconds.
    static constexpr uint32_t SpinMargin = 5; // µs
    // Longer delays wait on the channel's condition, so that a disconnect ends them.
    static constexpr uint32_t InterruptibleDelay = 1000; // µs
    // Upper bound of the packet delay and the frame delay (as the description declares).
    static constexpr uint32_t MaxDelay = 1000000; // µs
    static constexpr uint32_t ImageLeaderSize = 44;
    static constexpr uint32_t UnavailableLeaderSize = 28;
    static constexpr uint32_t TrailerSize = 16;
    static constexpr uint32_t PixelMono8 = 0x01080001;
    static constexpr uint32_t PixelBgr8 = 0x02180015;

    // Register addresses of channel n: those of channel 0, every ChannelStride bytes.
    static constexpr uint32_t ChannelStride = 0x40;
    static uint32_t PortRegister(int n) { return Registers::StreamChannelPort + ChannelStride * n; }
    static uint32_t PacketSizeRegister(int n) { return Registers::StreamChannelPacketSize + ChannelStride * n; }
    static uint32_t PacketDelayRegister(int n) { return Registers::StreamChannelPacketDelay + ChannelStride * n; }
    static uint32_t DestinationRegister(int n) { return Registers::StreamChannelDestination + ChannelStride * n; }
    static uint32_t SourcePortRegister(int n) { return Registers::StreamChannelSourcePort + ChannelStride * n; }
    static constexpr uint32_t FrameDelayRegister = Registers::FrameDelay;
    static constexpr uint32_t TestPacketBit = 0x80000000u;
    static constexpr uint32_t DontFragmentBit = 0x40000000u;

    Channel(RegisterFile& registerFile, int index);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Copies the image (converted to Mono8 or BGR8 when it is neither) into a new block
    // and queues it; false (dropped) when five images wait.
    bool QueueImage(const cv::Mat& image, uint64_t timeStamp);
    // Queues a resend of packets of a kept block (a not-available block for an older
    // one), at most `allowance` packets of it; the newest block and later ones are not
    // resent. The number of packets queued.
    uint32_t Resend(uint16_t blockId, uint32_t firstPacket, uint32_t lastPacket, uint32_t allowance = UINT32_MAX);
    // Ends the stream (as a write of port 0 does): the controlling client has gone.
    void Stop();

    // Register callbacks.
    bool SetPacketSize(const unsigned* value);
    bool OnPortWritten(const unsigned* value);

    ChannelDataQueue& GetSendQueue() { return sendQueue; }
    bool IsConnected() const { return connected; }
    uint32_t GetDestinationAddress() const { return destinationAddress; }
    uint16_t GetPacketSize() const { return packetSize; }
    int GetMaxPacketSize() const { return maxPacketSize; }
    uint32_t GetPacketDelay() const { return packetDelay; }
    // Payload packets of the newest block sent; 0 before the first.
    uint32_t GetPacketsPerBlock() EXCLUDES(historyLock);

    // Waits d µs on the steady clock: sleeps to a few µs before the end (the calling
    // thread's timer slack at its minimum), spins the rest.
    static void Delay(uint32_t microseconds);
    // Block ids run from 1 to 65535 and wrap to 1 (0 is reserved).
    static uint16_t NextBlockId(uint16_t id) { return id == 0xFFFF ? 1 : static_cast<uint16_t>(id + 1); }

  private:
    bool Connect() EXCLUDES(channelLock);
    void Disconnect() EXCLUDES(channelLock);
    void Run();
    // Waits until the deadline; false (at once) when the channel disconnects meanwhile.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(delayLock);
    // Bytes sent; stops at the first failed send or a disconnect.
    size_t SendPayload(const ChannelData& entry, uint32_t first, uint32_t last);
    void SendBlock(ChannelData& entry);
    uint32_t PacketCount(const ChannelData& entry) const;

    Log& log;
    RegisterFile& registerFile;
    const int index;
    ChannelDataQueue sendQueue{SendQueueLength};
    ChannelDataQueue resendQueue{ResendQueueLength};

    Mutex channelLock ACQUIRED_BEFORE(historyLock);
    Mutex historyLock;
    Mutex delayLock;
    std::condition_variable delayEnded;
    std::deque<ChannelData> history GUARDED_BY(historyLock);
    uint32_t lastBlockId GUARDED_BY(historyLock) = 0;
    std::thread thread GUARDED_BY(channelLock);

    std::atomic<int> socket{-1};
    std::atomic<int> maxPacketSize{DefaultPacketSize};
    std::atomic<int> dontFragment{0};
    std::atomic<uint32_t> destinationAddress{0};
    std::atomic<uint16_t> port{0};
    std::atomic<uint16_t> sourcePort{0};
    std::atomic<uint16_t> packetSize{DefaultPacketSize};
    std::atomic<bool> connected{false};
    std::atomic<uint32_t> packetDelay{1};
    std::atomic<uint32_t> frameDelay{0};
};
} // namespace GigEVision
