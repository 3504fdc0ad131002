/*
 * Answers register and memory requests from a client and gives the rest of the program plain
 * access to stored values. Client requests go through Find, which maps an address to the register
 * whose range holds it, and then through Register::Read or Write with their access check and
 * callbacks; SetValue, SetString and GetValue need the exact start address and skip both. Numeric
 * words are kept in host order and swapped where memory is read or written, while text words pass
 * unswapped there. The description text is served from its own window without any register.
 */
#include "industrial/gigevision/RegisterFile.h"

#include "core/Log.h"
#include "core/MessageTable.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>

namespace GigEVision
{
uint16_t RegisterFile::ReadRegister(uint32_t address, uint32_t& value)
{
    if (address % 4 != 0)
        return Status::InvalidAddress;
    Register* reg = Find(address);
    if (reg == nullptr)
    {
        log.AddFormatted(LogType::Error, MessageTable::Get(MsgGigEInvalidRead), address, "");
        return Status::InvalidAddress;
    }
    uint32_t word = 0;
    // The word index inside the register: 8 bytes past the start of a 48-byte device text gives 2.
    // A text below BootstrapEnd is reached through the plain register at each of its words, so the
    // index is 0 there.
    if (reg->Read((address - reg->Address()) / 4, &word, 1, true) != 1)
        return Status::GenericError;
    // A text holds its bytes in memory order: the word they make, first byte most
    // significant, as a memory read hands them out.
    value = reg->IsText() ? ntohl(word) : word;
    return Status::Success;
}

uint16_t RegisterFile::WriteRegister(uint32_t address, uint32_t value, bool checkAccess)
{
    if (address % 4 != 0)
        return Status::InvalidAddress;
    Register* reg = Find(address);
    if (reg == nullptr)
    {
        log.AddFormatted(LogType::Error, MessageTable::Get(MsgGigEInvalidWrite), address, "");
        return Status::GenericError;
    }
    // A write the register does not take (read-only, refused) is answered 0 after its
    // warning; a client that needs to know reads the register back. A text takes the
    // word's bytes in order, most significant first.
    const uint32_t word = reg->IsText() ? htonl(value) : value;
    reg->Write((address - reg->Address()) / 4, &word, 1, checkAccess);
    return Status::Success;
}

uint16_t RegisterFile::SetValue(uint32_t address, uint32_t value)
{
    const auto found = registers.find(address);
    if (found == registers.end() || !found->second.SetValue(value))
        return Status::GenericError;
    return Status::Success;
}

uint16_t RegisterFile::SetString(uint32_t address, const std::string& text)
{
    const auto found = registers.find(address);
    if (found == registers.end() || !found->second.SetString(text))
        return Status::GenericError;
    return Status::Success;
}

uint32_t RegisterFile::GetValue(uint32_t address) const
{
    const auto found = registers.find(address);
    return found == registers.end() ? 0 : found->second.GetValue();
}

uint16_t RegisterFile::ReadMemory(uint32_t address, uint16_t count, uint8_t* destination, uint16_t& bytes)
{
    bytes = 0;
    if (count % 4 != 0)
        return Status::BadAlignment;
    if (address % 4 != 0)
        return Status::InvalidAddress;
    std::memset(destination, 0, count);
    if (address > RegisterSpaceEnd)
    {
        if (address < DescriptionBase)
            return Status::InvalidAddress;
        // The text was padded to a multiple of 4, so its last word can be read whole. A read that
        // runs past the end is refused entirely, with bytes left at 0, not cut short.
        const uint64_t offset = address - DescriptionBase;
        if (offset + count > xmlText.size())
            return Status::InvalidAddress;
        std::memcpy(destination, xmlText.data() + offset, count);
        bytes = count;
        return Status::Success;
    }
    const uint32_t words = count / 4;
    uint32_t read = 0;
    uint16_t status = Status::Success;
    // Each round serves one register: it is offered all the words still wanted and the count it
    // returns moves the position on. Sixteen bytes over four 4-byte registers take four rounds.
    while (read < words)
    {
        Register* reg = Find(address + 4 * read);
        if (reg == nullptr)
        {
            log.AddFormatted(LogType::Error, MessageTable::Get(MsgGigEInvalidRead), address, "");
            status = Status::InvalidAddress;
            break;
        }
        std::vector<uint32_t> part(words - read);
        const uint16_t got = reg->Read((address + 4 * read - reg->Address()) / 4, part.data(), words - read, true);
        // Words from earlier rounds stay in the destination and are counted in bytes, although the
        // status is an error.
        if (got == 0)
        {
            status = Status::AccessDenied;
            break;
        }
        if (!reg->IsText())
            for (uint16_t i = 0; i < got; ++i)
                part[i] = htonl(part[i]);
        std::memcpy(destination + 4 * read, part.data(), 4u * got);
        read += got;
    }
    bytes = static_cast<uint16_t>(4 * read);
    return status;
}

uint16_t RegisterFile::WriteMemory(uint32_t address, uint16_t count, const uint8_t* source, uint16_t& bytes)
{
    bytes = 0;
    if (count % 4 != 0)
        return Status::BadAlignment;
    if (address % 4 != 0)
        return Status::InvalidAddress;
    const uint32_t words = count / 4;
    uint32_t written = 0;
    while (written < words)
    {
        Register* reg = Find(address + 4 * written);
        if (reg == nullptr)
        {
            log.AddFormatted(LogType::Error, MessageTable::Get(MsgGigEInvalidWrite), address, "");
            bytes = static_cast<uint16_t>(4 * written);
            return Status::InvalidAddress;
        }
        const uint32_t index = (address + 4 * written - reg->Address()) / 4;
        // Find has placed the address inside the register, so the index is below Size() / 4 and
        // the subtraction cannot wrap. With 12 words, index 10 and 5 words left, 2 go here and 3
        // to the next register.
        const uint32_t fits = std::min(words - written, reg->Size() / 4 - index);
        std::vector<uint32_t> part(fits);
        std::memcpy(part.data(), source + 4 * written, 4u * fits);
        if (!reg->IsText())
            for (uint32_t& word : part)
                word = ntohl(word);
        // NotWritable has to be caught before the addition, or 0xFFFF would count as words
        // written. Registers written in earlier rounds keep their new values.
        const uint16_t took = reg->Write(index, part.data(), fits, true);
        if (took == 0 || took == Register::NotWritable)
            break;
        written += took;
    }
    bytes = static_cast<uint16_t>(4 * written);
    return Status::Success;
}

void RegisterFile::AddReadCallback(uint32_t address, RegisterCallback callback)
{
    registers[address].AddReadCallback(std::move(callback));
}

void RegisterFile::AddWriteCallback(uint32_t address, RegisterCallback callback)
{
    registers[address].AddWriteCallback(std::move(callback));
}

int RegisterFile::CopyBootstrapBlock(uint8_t* destination, size_t length)
{
    RecursiveMutexLock guard(dataLock);
    // Stops at the last whole word that fits: a length of 10 gives words 0 and 1.
    for (uint32_t word = 0; word < BootstrapBlockHead / 4 && 4 * word + 4 <= length; ++word)
    {
        const uint32_t network = htonl(bootstrapMemory[word]);
        std::memcpy(destination + 4 * word, &network, 4);
    }
    // Texts from here on are already in byte order. The copy is capped at the 0xA000 bytes of
    // bootstrap memory; a longer destination keeps its old contents beyond that.
    if (length > BootstrapBlockHead)
        std::memcpy(destination + BootstrapBlockHead,
                    reinterpret_cast<const uint8_t*>(bootstrapMemory.data()) + BootstrapBlockHead,
                    std::min<size_t>(length, BootstrapWords * 4) - BootstrapBlockHead);
    return 0;
}

Register* RegisterFile::Find(uint32_t address)
{
    // The first register after the address; the one before it is the last that starts at or below
    // the address and so the only candidate, provided ranges do not overlap.
    auto found = registers.upper_bound(address);
    if (found == registers.begin())
        return nullptr;
    --found;
    // An inert register (size 0, made where a callback found no register) holds no
    // address: the register before it may.
    while (found->second.Size() == 0)
    {
        if (found == registers.begin())
            return nullptr;
        --found;
    }
    Register& reg = found->second;
    // Addresses in a gap between registers end here. The 64-bit sum keeps a range that ends at the
    // top of the address space from wrapping to 0.
    if (address >= static_cast<uint64_t>(reg.Address()) + reg.Size())
        return nullptr;
    return &reg;
}
} // namespace GigEVision
