#pragma once

#include "core/Mutex.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace GigEVision
{
using SharedBytes = std::shared_ptr<std::vector<uint8_t>>;

// One block to send (an image, or a resend job over a kept block). Entries copied between
// the queues and the history share their buffers.
struct ChannelData
{
    // The leader's first 8 bytes are the GVSP header; the block id is stamped into it.
    SharedBytes leader;
    SharedBytes payload; // none for a not-available leader
    uint32_t firstPacket = 0;
    uint32_t lastPacket = 0;
    bool resend = false;

    uint16_t GetBlockId() const;
    void SetBlockId(uint16_t id);
    // From the leader: size x * size y * bytes per pixel for an image, the 64-bit size
    // for the other payload types it names, else 0.
    uint64_t GetPayloadSize() const;
};

// The bounded, locked queue between the image producers and a stream channel's sending
// thread. `lock` guards the entries; the sending thread waits on `changed` under it.
class ChannelDataQueue
{
  public:
    explicit ChannelDataQueue(size_t maximum) : maximum(maximum) {}
    ChannelDataQueue(const ChannelDataQueue&) = delete;
    ChannelDataQueue& operator=(const ChannelDataQueue&) = delete;

    // Appends unless full and wakes all waiters; false when full.
    bool Push(ChannelData entry) EXCLUDES(lock);
    // Moves the front entry out and wakes all waiters; false when empty.
    bool Pop(ChannelData& entry) EXCLUDES(lock);
    bool IsEmpty() EXCLUDES(lock);
    bool IsFull() EXCLUDES(lock);
    size_t Size() EXCLUDES(lock);
    void Clear() EXCLUDES(lock);
    void NotifyAll() EXCLUDES(lock);

    // For the sending thread's wait: the queue's own lock, its condition and the
    // emptiness test under the lock.
    Mutex& Lock() RETURN_CAPABILITY(lock) { return lock; }
    std::condition_variable& Changed() { return changed; }
    bool IsEmptyLocked() const REQUIRES(lock) { return entries.empty(); }

  private:
    Mutex lock;
    std::condition_variable changed;
    std::deque<ChannelData> entries GUARDED_BY(lock);
    const size_t maximum;
};
} // namespace GigEVision
