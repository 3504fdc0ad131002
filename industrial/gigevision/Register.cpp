/*
 * Keeps the words of one register, in memory given by the caller or in an array of its own, and
 * wraps access checks, locking and callbacks around them. Read copies first and then runs its
 * callbacks. Write stores first, lets the callbacks judge the stored words and puts the old ones
 * back if one refuses. SetValue, SetString and GetValue skip both the access check and the
 * callbacks.
 */
#include "industrial/gigevision/Register.h"

#include "core/Log.h"

#include <algorithm>
#include <cstring>

namespace GigEVision
{
namespace
{
// Holds the register file's data lock, when the register has one, for the scope.
class DataGuard
{
  public:
    explicit DataGuard(RecursiveMutex* lock) NO_THREAD_SAFETY_ANALYSIS : lock(lock)
    {
        if (lock != nullptr)
            lock->Lock();
    }
    ~DataGuard() NO_THREAD_SAFETY_ANALYSIS
    {
        if (lock != nullptr)
            lock->Unlock();
    }
    // A copy would unlock the same mutex a second time.
    DataGuard(const DataGuard&) = delete;
    DataGuard& operator=(const DataGuard&) = delete;

  private:
    RecursiveMutex* lock;
};
} // namespace

Register::Register(RegisterAccess access, uint32_t size, uint32_t address, uint32_t* memoryBase,
                   std::vector<RegisterCallback> writeCallbacks)
    : size(size), address(address), writeCallbacks(std::move(writeCallbacks)), access(access)
{
    if (size % 4 != 0)
        throw std::invalid_argument("Register size must be multiple of 4");
    // Turns the byte address into a word index: 0x0A07 is rounded down to 0x0A04, which is word
    // 641.
    if (memoryBase != nullptr)
        data = memoryBase + (address & ~3u) / 4;
    else
    {
        data = new uint32_t[size / 4]();
        ownsData = true;
    }
}

Register::~Register()
{
    Free();
}

void Register::Free()
{
    if (ownsData)
        delete[] data;
    data = nullptr;
    ownsData = false;
}

// Ownership of the array moves along: this object frees its own first, and the source gives up its
// claim so that the array is deleted once.
Register& Register::operator=(Register&& other) noexcept
{
    if (this == &other)
        return *this;
    Free();
    size = other.size;
    address = other.address;
    access = other.access;
    data = other.data;
    ownsData = other.ownsData;
    text = other.text;
    dataLock = other.dataLock;
    writeCallbacks = other.writeCallbacks;
    readCallbacks = std::move(other.readCallbacks);
    other.ownsData = false;
    return *this;
}

uint16_t Register::Read(uint32_t index, uint32_t* destination, uint32_t count, bool checkAccess)
{
    if (checkAccess && !IsReadable())
    {
        Log::Instance().Add(LogType::Warning, "GigE: Trying to read a non readable register!");
        return 0;
    }
    uint32_t copied = 0;
    {
        DataGuard guard(dataLock);
        // Stops at the register's end: with size 8, index 1 and count 4, one word is copied and 1
        // returned.
        while (copied < count && index + copied < size / 4)
        {
            destination[copied] = data[index + copied];
            ++copied;
        }
    }
    // The reader has the value from before the callbacks: a refreshing callback serves
    // the next read.
    RunReadCallbacks();
    return static_cast<uint16_t>(copied);
}

uint16_t Register::Write(uint32_t index, const uint32_t* source, uint32_t count, bool checkAccess)
{
    if (checkAccess && !IsWritable())
    {
        Log::Instance().AddFormatted(LogType::Warning, "GigE: Trying to write a non writeable register 0x%X!", address);
        return NotWritable;
    }
    // The whole register is saved, not just the words written, so a refusal can restore it in one
    // copy.
    std::vector<uint32_t> saved(size / 4);
    uint32_t written = 0;
    {
        DataGuard guard(dataLock);
        std::copy(data, data + size / 4, saved.begin());
        while (written < count && index + written < size / 4)
        {
            data[index + written] = source[written];
            ++written;
        }
    }
    try
    {
        // Runs after the guard has ended, on the words already stored.
        RunWriteCallbacks();
    }
    catch (const InvalidParameter&)
    {
        DataGuard guard(dataLock);
        std::copy(saved.begin(), saved.end(), data);
        return 0;
    }
    return static_cast<uint16_t>(written);
}

bool Register::SetValue(uint32_t value)
{
    if (size != 4)
        return false;
    DataGuard guard(dataLock);
    data[0] = value;
    return true;
}

bool Register::SetString(const std::string& text)
{
    if (size == 0)
        return false;
    DataGuard guard(dataLock);
    char* bytes = reinterpret_cast<char*>(data);
    // Clears leftovers of a longer old text. A text that fills the register has no terminator.
    std::memset(bytes, 0, size);
    std::memcpy(bytes, text.data(), std::min<size_t>(text.size(), size));
    return true;
}

uint32_t Register::GetValue(uint32_t index) const
{
    if (index >= size / 4)
        return 0;
    DataGuard guard(dataLock);
    return data[index];
}

void Register::RunWriteCallbacks()
{
    for (const RegisterCallback& callback : writeCallbacks)
    {
        // The first refusal ends the loop, so later callbacks do not see the value.
        if (!callback(data))
            throw InvalidParameter();
    }
}

void Register::RunReadCallbacks()
{
    // Results are ignored here; a read cannot be refused by a callback.
    for (const RegisterCallback& callback : readCallbacks)
        callback(data);
}
} // namespace GigEVision
