#pragma once

#include "core/Mutex.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

class Log;

namespace GigEVision
{
// Receives the first word of the register's data. A write callback returns true to keep
// the value now stored, false to refuse it; the result of a read callback is ignored.
using RegisterCallback = std::function<bool(const unsigned*)>;

// Bit 0 readable, bit 1 writable; 0 only for an inert register.
using RegisterAccess = uint8_t;
constexpr RegisterAccess ReadOnly = 1;
constexpr RegisterAccess WriteOnly = 2;
constexpr RegisterAccess ReadWrite = 3;

// One register of the device's address space: size bytes of host-order 32-bit words,
// either inside the register file's bootstrap memory or owned by the register, with
// callbacks run in order after every write and every read.
//
// The words are guarded by the register file's data lock (handed over with UseLock);
// callbacks run without it, so that a callback may start the camera, which refreshes
// registers from other threads too. A register made without a lock (tests) is used by
// one thread.
class Register
{
  public:
    // Thrown by a refusing write callback's loop and caught inside Write.
    class InvalidParameter : public std::runtime_error
    {
      public:
        InvalidParameter() : std::runtime_error("Invalid parameter") {}
    };

    // The inert register: no size, no data, no access.
    Register() = default;
    // Throws std::invalid_argument when size is no multiple of 4. With a memory base the
    // register lives inside it at its own address, otherwise it owns zero-filled storage.
    Register(RegisterAccess access, uint32_t size, uint32_t address, uint32_t* memoryBase,
             std::vector<RegisterCallback> writeCallbacks = {});
    ~Register();
    Register(const Register&) = delete;
    // Moves the owned storage and copies size, address, access and the write callbacks.
    Register& operator=(Register&& other) noexcept;
    Register(Register&& other) noexcept { *this = std::move(other); }

    // Words copied from the word index on; 0 when the access check fails.
    uint16_t Read(uint32_t index, uint32_t* destination, uint32_t count, bool checkAccess);
    // Words written; 0 when a callback refused (the old words are back); NotWritable when
    // the access check fails.
    uint16_t Write(uint32_t index, const uint32_t* source, uint32_t count, bool checkAccess);
    static constexpr uint16_t NotWritable = 0xFFFF;

    // Without access check and callbacks. SetValue only for 4-byte registers.
    bool SetValue(uint32_t value);
    bool SetString(const std::string& text);
    uint32_t GetValue(uint32_t index = 0) const;

    void AddWriteCallback(RegisterCallback callback) { writeCallbacks.push_back(std::move(callback)); }
    void AddReadCallback(RegisterCallback callback) { readCallbacks.push_back(std::move(callback)); }
    void RunWriteCallbacks();
    void RunReadCallbacks();

    uint32_t Size() const { return size; }
    uint32_t Address() const { return address; }
    RegisterAccess Access() const { return access; }
    void SetAccess(RegisterAccess mode) { access = mode; }
    bool IsReadable() const { return (access & ReadOnly) != 0; }
    bool IsWritable() const { return (access & WriteOnly) != 0; }
    void UseLock(RecursiveMutex* lock) { dataLock = lock; }
    // A text register holds bytes in text order; memory reads and writes carry them as
    // they are, while the words of the others travel in network order.
    bool IsText() const { return text; }
    void SetText(bool on) { text = on; }

  private:
    void Free();

    uint32_t size = 0;
    uint32_t address = 0;
    uint32_t* data = nullptr;
    std::vector<RegisterCallback> writeCallbacks;
    std::vector<RegisterCallback> readCallbacks;
    RegisterAccess access = 0;
    bool ownsData = false;
    bool text = false;
    RecursiveMutex* dataLock = nullptr;
};
} // namespace GigEVision
