#pragma once

#include "core/Mutex.h"
#include "industrial/gigevision/Register.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class Log;

namespace GigEVision
{
// Status values of the GigE Vision standard.
struct Status
{
    static constexpr uint16_t Success = 0x0000;
    static constexpr uint16_t NotImplemented = 0x8001;
    static constexpr uint16_t InvalidParameter = 0x8002;
    static constexpr uint16_t InvalidAddress = 0x8003;
    static constexpr uint16_t BadAlignment = 0x8005;
    static constexpr uint16_t AccessDenied = 0x8006;
    static constexpr uint16_t PacketUnavailable = 0x800C;
    static constexpr uint16_t GenericError = 0x8FFF;
};

// The device's GigE Vision register space: the bootstrap registers from 0x0000 (backed by
// the bootstrap memory), the device registers from 0xA000 (owning their words) and the
// GenICam description served as memory from 0xFF000000. The constructor builds the whole
// map (RegisterFileMap.cpp); users then attach callbacks, before the control channel
// serves requests. Registers are never removed.
//
// dataLock guards the words of every register (taken by the registers themselves around
// each copy; recursive, since a callback may refresh other registers). Callbacks run
// without it on the thread that reads or writes.
class RegisterFile
{
  public:
    static constexpr uint32_t BootstrapWords = 0x2800;
    static constexpr uint32_t BootstrapEnd = 0x1000; // plain registers below this address
    static constexpr uint32_t DescriptionBase = 0xFF000000;
    static constexpr uint32_t RegisterSpaceEnd = 0xEFFF; // above: description window
    static constexpr uint32_t BootstrapBlockHead = 0x48; // network-order words of the block
    static constexpr const char* ManufacturerName = "Talvo Technologies";
    static constexpr const char* ModelName = "Quorix";
    static constexpr const char* DescriptionResource = "GigEDescription.xml";

    RegisterFile();
    RegisterFile(const RegisterFile&) = delete;
    RegisterFile& operator=(const RegisterFile&) = delete;

    // With access check and callbacks. Status 0 and the value, or an error status.
    uint16_t ReadRegister(uint32_t address, uint32_t& value);
    uint16_t WriteRegister(uint32_t address, uint32_t value, bool checkAccess);
    // No callbacks, no access check; the address must start a register. 0 or 0x8FFF.
    uint16_t SetValue(uint32_t address, uint32_t value);
    uint16_t SetString(uint32_t address, const std::string& text);
    // The stored value (0 where no register starts); no callbacks.
    uint32_t GetValue(uint32_t address) const;

    // Reads count bytes as stored into destination and returns the status; `bytes` tells
    // how many were read (the rest of the count is zero-filled, so a short read never
    // hands out stale buffer contents).
    uint16_t ReadMemory(uint32_t address, uint16_t count, uint8_t* destination, uint16_t& bytes);
    // Writes count bytes register by register; `bytes` tells how many were taken. A
    // register that takes nothing (read-only or refused) ends the write with status 0.
    uint16_t WriteMemory(uint32_t address, uint16_t count, const uint8_t* source, uint16_t& bytes);

    // Appends to the register that starts at the address (an inert one is made there
    // when none starts there).
    void AddReadCallback(uint32_t address, RegisterCallback callback);
    void AddWriteCallback(uint32_t address, RegisterCallback callback);

    // The device-information part of a discovery acknowledge: the words of 0x0000 to
    // 0x0047 in network order, then length - 72 bytes as stored from 0x0048.
    int CopyBootstrapBlock(uint8_t* destination, size_t length);

    const std::string& GetDescription() const { return xmlText; }
    const std::string& GetFirstUrl() const { return firstUrl; }

    // The first URL for a description of the given length.
    static std::string MakeFirstUrl(size_t length);

  private:
    void CreateRegisters();
    void WriteConstructorValues();
    // The register whose range holds the address; null when none does.
    Register* Find(uint32_t address);
    void Add(RegisterAccess access, uint32_t size, uint32_t address, bool bootstrap);
    void WriteText(uint32_t address, const std::string& text, size_t field);

    Log& log;
    RecursiveMutex dataLock;
    std::vector<uint32_t> bootstrapMemory;
    std::string xmlText;
    std::string firstUrl;
    std::string sensorName;
    std::string versionNumber;
    std::map<uint32_t, Register> registers;
};
} // namespace GigEVision
