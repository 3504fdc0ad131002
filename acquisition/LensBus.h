#pragma once

#include <atomic>
#include <cstdint>

// The bus of the motorised lens: its driver takes the focus position as one byte, written
// to its I2C address on the bus device (through the system root). Each write opens and
// closes the device, so that writes from different threads share no descriptor.
//
// The focus control writes through Current(), which is the device's bus unless a test
// has put another bus in its place with Use (a recording fake, or one that fails).
class LensBus
{
  public:
    // The lens driver's address on the bus.
    static constexpr uint16_t LensAddress = 0x23;

    virtual ~LensBus() = default;

    // Sends the byte as one write message of length 1 in one combined transfer; false
    // when the device cannot be opened or the transfer fails.
    virtual bool WriteByte(uint8_t value);

    // The bus the lens is written through.
    static LensBus& Current();
    // Puts `bus` in place of the device's bus (kept, not owned); nullptr goes back to it.
    static void Use(LensBus* bus);

  private:
    static std::atomic<LensBus*> replacement;
};
