#pragma once

#include <cstdint>
#include <string>

// Facts about the device that the information document reports and no other part of the
// program keeps: board, storage device, processor, link speed, distribution, disk and
// memory use, and the compiler that built the program. Every file is read through the
// system root. None of the readers fails: a fact that cannot be read has its substitute
// (the empty text, "?" for the storage maker and model, 0 for numbers), and nothing is
// logged. The hardware kinds are those of the I/O box (1 to 5; any other has no table
// entry).
namespace SystemFacts
{
// What stands for a storage maker or model that cannot be read.
inline constexpr const char* UnknownStorage = "?";

// The device tree's model up to its terminating NUL; without a device tree, the board of
// the hardware kind.
std::string BoardName(int hardwareKind);
// The maker (by the id of the storage device) and the model of the NVMe or eMMC storage of
// the hardware kind.
void StorageInfo(int hardwareKind, std::string& maker, std::string& model);
// The processor: "<vendor>, <part>" of an ARM processor's implementer and part, or the
// model name of an x86 processor.
std::string CpuType();
// The current frequency of the first processor in MHz.
int64_t CpuFrequency();
// The link speed of the named interface in Mbit/s; 0 while the link is down.
int64_t NetworkSpeed(const std::string& interfaceName);
// The distribution's name from the first line of /etc/issue, without its escapes.
std::string Distribution();

// The size and use of a store in bytes.
struct Usage
{
    int64_t size = 0;
    int64_t used = 0;
    double usedPercent = 0.0;
};
// The file system that holds the folder; used and the percentage as the unprivileged user
// sees them (the blocks kept for root count neither as free nor as available).
Usage DiskUsage(const std::string& folder);
// The main memory: total and what is not available.
Usage MemoryUsage();

// The compiler that built the program, with its version: "GCC 12.2.0", "Clang 14.0.6".
std::string CompilerName();
} // namespace SystemFacts
