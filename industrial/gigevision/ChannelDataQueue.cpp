/*
 * Holds a locked first-in, first-out list of blocks waiting to be sent, and reads or stamps header
 * fields directly in a block's leader bytes. Push refuses an entry at the maximum instead of
 * waiting for room. Changes to the entries are announced on `changed` after the lock is let go, so
 * that a woken thread does not at once block on it.
 */
#include "industrial/gigevision/ChannelDataQueue.h"

#include "industrial/gigevision/ByteOrder.h"

namespace GigEVision
{
namespace
{
// A read past the end gives 0, so an image leader of 28 to 31 bytes, too short for the factor at
// offset 28, yields a payload size of 0.
uint32_t Word(const std::vector<uint8_t>& bytes, size_t offset)
{
    if (offset + 4 > bytes.size())
        return 0;
    return Get32(bytes.data() + offset);
}

constexpr uint16_t PayloadImage = 0x0001;
constexpr uint16_t PayloadRawData = 0x0002;
constexpr uint16_t PayloadFile = 0x0003;
} // namespace

uint16_t ChannelData::GetBlockId() const
{
    if (!leader || leader->size() < 4)
        return 0;
    return Get16(leader->data() + 2);
}

// Copies of an entry share the leader, so the new id shows in all of them. A missing or short
// leader is left alone.
void ChannelData::SetBlockId(uint16_t id)
{
    if (!leader || leader->size() < 4)
        return;
    Put16(leader->data() + 2, id);
}

uint64_t ChannelData::GetPayloadSize() const
{
    if (!leader || leader->size() < 28)
        return 0;
    const std::vector<uint8_t>& bytes = *leader;
    const uint16_t type = Get16(bytes.data() + 10);
    if (type == PayloadImage)
    {
        const uint32_t pixelFormat = Word(bytes, 20);
        // Bits 16 to 23 give the bits per pixel: 0x18 is 24 bits, hence 3 bytes.
        const uint64_t bytesPerPixel = ((pixelFormat >> 16) & 0xFF) / 8;
        // The first factor is widened so that the whole product is formed in 64 bits.
        return uint64_t{Word(bytes, 24)} * Word(bytes, 28) * bytesPerPixel;
    }
    if (type == PayloadRawData || type == PayloadFile)
        return (uint64_t{Word(bytes, 20)} << 32) | Word(bytes, 24);
    return 0;
}

bool ChannelDataQueue::Push(ChannelData entry)
{
    {
        MutexLock guard(lock);
        if (entries.size() >= maximum)
            return false;
        entries.push_back(std::move(entry));
    }
    changed.notify_all();
    return true;
}

bool ChannelDataQueue::Pop(ChannelData& entry)
{
    {
        MutexLock guard(lock);
        if (entries.empty())
            return false;
        entry = std::move(entries.front());
        entries.pop_front();
    }
    changed.notify_all();
    return true;
}

bool ChannelDataQueue::IsEmpty()
{
    MutexLock guard(lock);
    return entries.empty();
}

bool ChannelDataQueue::IsFull()
{
    MutexLock guard(lock);
    return entries.size() >= maximum;
}

size_t ChannelDataQueue::Size()
{
    MutexLock guard(lock);
    return entries.size();
}

void ChannelDataQueue::Clear()
{
    {
        MutexLock guard(lock);
        entries.clear();
    }
    changed.notify_all();
}

void ChannelDataQueue::NotifyAll()
{
    // Taken and let go, so that a waiter between its test and its wait sees the wake-up.
    {
        MutexLock guard(lock);
    }
    changed.notify_all();
}
} // namespace GigEVision
