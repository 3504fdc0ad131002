/*
 * Sends one focus byte to the lens driver through the Linux I2C device file, opening and closing
 * it around the transfer, and lets another bus object take its place for the whole process.
 */
#include "acquisition/LensBus.h"

#include "core/SystemRoot.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

std::atomic<LensBus*> LensBus::replacement{nullptr};

bool LensBus::WriteByte(uint8_t value)
{
    const int device = open(SystemRoot::Resolve(SystemRoot::FocusDevice).c_str(), O_RDWR | O_CLOEXEC);
    if (device < 0)
        return false;
    uint8_t byte = value;
    i2c_msg message{};
    message.addr = LensAddress;
    message.flags = 0;
    message.len = 1;
    message.buf = &byte;
    i2c_rdwr_ioctl_data transfer{};
    transfer.msgs = &message;
    transfer.nmsgs = 1;
    const bool sent = ioctl(device, I2C_RDWR, &transfer) >= 0;
    close(device);
    return sent;
}

LensBus& LensBus::Current()
{
    // The acquire load pairs with the release store in Use, so a bus set up before Use is seen
    // complete here.
    if (LensBus* bus = replacement.load(std::memory_order_acquire))
        return *bus;
    static LensBus device;
    return device;
}

void LensBus::Use(LensBus* bus)
{
    replacement.store(bus, std::memory_order_release);
}
