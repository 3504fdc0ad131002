// The readers of the device facts: fixture files of /proc, /sys and /etc in the sandbox,
// the substitutes for what is missing or cannot be parsed, and one run on the machine's
// own files.
#include "core/SystemFacts.h"
#include "core/SystemRoot.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

namespace
{

class SystemFactReaders : public testing::Test
{
  protected:
    // Writes the file, or removes it for nullptr.
    void Put(const char* path, const char* content)
    {
        // An empty text is not the same as nullptr: "" leaves an empty file in place, which the
        // cases EmptyFile and NoFile tell apart. Removing a file that was never written fails
        // quietly, as the result is ignored.
        if (content)
            sandbox.WriteFile(path, content);
        else
            std::remove(sandbox.Resolve(path).c_str());
    }

    // GoogleTest builds a new fixture for each test, so files written by one test are gone in the
    // next. Several tests rely on this by first reading a fact whose file they have not written
    // yet.
    SandboxRoot sandbox;
};

struct CpuCase
{
    // Becomes part of the test's name, so it must be unique in its suite and hold no blanks or
    // hyphens.
    const char* name;
    const char* cpuinfo; // nullptr: no file
    const char* type;
};

// The base fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class CpuInfo : public SystemFactReaders, public testing::WithParamInterface<CpuCase>
{
};

TEST_P(CpuInfo, GivesVendorAndPartOrTheModelName)
{
    Put("/proc/cpuinfo", GetParam().cpuinfo);
    EXPECT_EQ(SystemFacts::CpuType(), GetParam().type);
}

// Implementer and part are compared as numbers: 65 is 0x41 and 3331 is 0xd03, so the decimal case
// gives the same names as the first one. An unknown implementer keeps its own text and makes the
// part "Unknown", while an unknown part of a known implementer keeps the part's text. A model name
// counts only when a vendor_id line is there too, and the first of two model names wins.
INSTANTIATE_TEST_SUITE_P(
    Cases, CpuInfo,
    testing::Values(CpuCase{"ArmCortexA53",
                            "processor\t: 0\nBogoMIPS\t: 48.00\nCPU implementer\t: 0x41\nCPU architecture: 8\n"
                            "CPU variant\t: 0x0\nCPU part\t: 0xd03\nCPU revision\t: 4\n",
                            "ARM, Cortex-A53"},
                    CpuCase{"UnknownImplementer", "CPU implementer\t: 0x51\nCPU part\t: 0x801\n", "0x51, Unknown"},
                    CpuCase{"NvidiaCarmel", "CPU implementer\t: 0x4e\nCPU part\t: 0x004\n", "NVIDIA, Carmel"},
                    CpuCase{"ArmPartNotInTheTable", "CPU implementer\t: 0x41\nCPU part\t: 0xfff\n", "ARM, 0xfff"},
                    CpuCase{"ArmPartNoNumber", "CPU implementer\t: 0x41\nCPU part\t: new\n", "ARM, new"},
                    CpuCase{"ImplementerInDecimal", "CPU implementer\t: 65\nCPU part\t: 3331\n", "ARM, Cortex-A53"},
                    CpuCase{"X86ModelName",
                            "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 142\n"
                            "model name\t: Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz\nmodel name\t: second\n",
                            "Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz"},
                    CpuCase{"ModelNameWithoutVendorId", "model name\t: no vendor\n", ""},
                    CpuCase{"ValueCutShort", "CPU implementer:\nCPU part:\n", ""}, CpuCase{"EmptyFile", "", ""},
                    CpuCase{"NoFile", nullptr, ""}),
    [](const testing::TestParamInfo<CpuCase>& info) { return info.param.name; });

struct StorageCase
{
    const char* name;
    // Selects the device that is read: the cases get values from nvme0n1 for 3 and 5 and from
    // mmcblk0 for 1 and 4. With 0 both results are "?", although readable NVMe files are in place.
    int kind;
    const char* makerFile;
    const char* makerId; // nullptr: no file
    const char* modelFile;
    const char* modelText; // nullptr: no file
    const char* maker;
    const char* model;
};

class Storage : public SystemFactReaders, public testing::WithParamInterface<StorageCase>
{
};

TEST_P(Storage, MakerByIdAndModelByKind)
{
    const StorageCase& c = GetParam();
    if (c.makerFile)
        Put(c.makerFile, c.makerId);
    if (c.modelFile)
        Put(c.modelFile, c.modelText);
    // Both start empty, so a "?" in the results must have been written by StorageInfo itself.
    std::string maker;
    std::string model;
    SystemFacts::StorageInfo(c.kind, maker, model);
    EXPECT_EQ(maker, c.maker);
    EXPECT_EQ(model, c.model);
}

constexpr const char* NvmeVendor = "/sys/block/nvme0n1/device/device/vendor";
constexpr const char* NvmeModel = "/sys/block/nvme0n1/device/model";
constexpr const char* MmcId = "/sys/block/mmcblk0/device/oemid";
constexpr const char* MmcName = "/sys/block/mmcblk0/device/name";

// Maker and model are found independently: an unlisted maker id gives "?" and still leaves the
// model "DG4008". A missing model file gives "?", but an empty one gives an empty model. Only the
// line end is cut from a model, so the blanks that pad the SanDisk name stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, Storage,
    testing::Values(StorageCase{"NvmeSanDisk", 3, NvmeVendor, "0x15b7\n", NvmeModel, "WD PC SN530 SDBPNPZ-256G   \n",
                                "SanDisk", "WD PC SN530 SDBPNPZ-256G   "},
                    StorageCase{"NvmeOnZul4", 5, NvmeVendor, "0x1344\n", NvmeModel, "", "Micron Technology Inc", ""},
                    StorageCase{"MmcUnknownMaker", 1, MmcId, "0x0100\n", MmcName, "DG4008\n", "?", "DG4008"},
                    StorageCase{"MmcKingston", 4, MmcId, "0x3432\n", MmcName, "TB2916\n", "Kingston", "TB2916"},
                    StorageCase{"NotHexadecimal", 2, MmcId, "0xzz\n", MmcName, nullptr, "?", "?"},
                    StorageCase{"NoPrefix", 2, MmcId, "15b7\n", MmcName, nullptr, "?", "?"},
                    StorageCase{"NoFiles", 3, NvmeVendor, nullptr, NvmeModel, nullptr, "?", "?"},
                    StorageCase{"OtherKind", 0, NvmeVendor, "0x15b7\n", NvmeModel, "model\n", "?", "?"}),
    [](const testing::TestParamInfo<StorageCase>& info) { return info.param.name; });

TEST_F(SystemFactReaders, DeviceTextsEndAtTheirNul)
{
    // The s suffix keeps the NUL and the line end behind it in the string. Put() takes a plain C
    // string and would lose both, so the file is written directly.
    sandbox.WriteFile(MmcName, "TB2916\0\n"s);
    std::string maker;
    std::string model;
    SystemFacts::StorageInfo(1, maker, model);
    EXPECT_EQ(model, "TB2916");

    sandbox.WriteFile("/proc/device-tree/model", "Talvo Test Board\0"s);
    EXPECT_EQ(SystemFacts::BoardName(3), "Talvo Test Board");
    // A name without the NUL keeps its last character.
    sandbox.WriteFile("/proc/device-tree/model", "Board X");
    EXPECT_EQ(SystemFacts::BoardName(3), "Board X");
    Put("/proc/device-tree/model", nullptr);
    // Without the device-tree file the name depends on the kind alone: 3 and 5 have a fixed name,
    // 0 has none.
    EXPECT_EQ(SystemFacts::BoardName(3), "Talvo Ostrel K5");
    EXPECT_EQ(SystemFacts::BoardName(5), "Talvo Pelikor ZUL-4");
    EXPECT_EQ(SystemFacts::BoardName(0), "");
}

TEST_F(SystemFactReaders, NumbersThatCannotBeReadAreZero)
{
    constexpr const char* Frequency = "/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq";
    EXPECT_EQ(SystemFacts::CpuFrequency(), 0);
    sandbox.WriteFile(Frequency, "1800999\n");
    // The kernel gives this frequency in kHz and the result is in MHz, with the rest cut off and
    // not rounded: 1800999 becomes 1800, not 1801.
    EXPECT_EQ(SystemFacts::CpuFrequency(), 1800);
    sandbox.WriteFile(Frequency, "fast\n");
    EXPECT_EQ(SystemFacts::CpuFrequency(), 0);

    EXPECT_EQ(SystemFacts::NetworkSpeed("eth0"), 0) << "link down: no readable speed";
    sandbox.WriteFile("/sys/class/net/eth0/speed", "1000\n");
    EXPECT_EQ(SystemFacts::NetworkSpeed("eth0"), 1000);
    sandbox.WriteFile("/sys/class/net/eth0/speed", "-1\n");
    // The kernel writes -1 when the speed is unknown; callers get 0, the same as for a file that
    // cannot be read.
    EXPECT_EQ(SystemFacts::NetworkSpeed("eth0"), 0);
    // This file lies where /sys/class/net/../speed leads. A result of 100 for ".." would show that
    // the name had been used to climb out of the net folder.
    sandbox.WriteFile("/sys/class/speed", "100\n");
    for (const char* name : {"", "..", "../class", "."})
        EXPECT_EQ(SystemFacts::NetworkSpeed(name), 0) << name;
}

TEST_F(SystemFactReaders, TheDistributionWithoutItsEscapes)
{
    EXPECT_EQ(SystemFacts::Distribution(), "");
    // The doubled backslashes put the two characters \n into the file, an escape that the login
    // prompt expands, and not a line end. The escapes and the blank before them are dropped from
    // the result.
    sandbox.WriteFile("/etc/issue", "Debian GNU/Linux 12 \\n \\l\n\n");
    EXPECT_EQ(SystemFacts::Distribution(), "Debian GNU/Linux 12");
    sandbox.WriteFile("/etc/issue", "\\S\nKernel \\r\n");
    // A first line that consists of an escape alone is kept as it is, and the second line does not
    // take its place.
    EXPECT_EQ(SystemFacts::Distribution(), "\\S");
    sandbox.WriteFile("/etc/issue", "Plain name\n");
    EXPECT_EQ(SystemFacts::Distribution(), "Plain name");
}

TEST_F(SystemFactReaders, MemoryFromTheMemoryTable)
{
    sandbox.WriteFile("/proc/meminfo",
                      "MemTotal:        1000 kB\nMemFree:          100 kB\nMemAvailable:     250 kB\n");
    const SystemFacts::Usage memory = SystemFacts::MemoryUsage();
    // The table is in units of 1024 bytes, so 1000 kB are 1024000 bytes. Used memory is the total
    // less MemAvailable: (1000 - 250) * 1024 = 768000, or 75 percent. Counting from MemFree would
    // give 921600 and 90 percent.
    EXPECT_EQ(memory.size, 1024000);
    EXPECT_EQ(memory.used, 768000);
    EXPECT_DOUBLE_EQ(memory.usedPercent, 75.0);
}

TEST_F(SystemFactReaders, DiskOfTheFolder)
{
    const SystemFacts::Usage disk = SystemFacts::DiskUsage(sandbox.Path());
    // The figures are those of the disk that holds the sandbox and differ by machine, so only
    // their ranges can be checked.
    EXPECT_GT(disk.size, 0);
    EXPECT_LE(disk.used, disk.size);
    EXPECT_GE(disk.usedPercent, 0.0);
    EXPECT_LE(disk.usedPercent, 100.0);
    const SystemFacts::Usage missing = SystemFacts::DiskUsage(sandbox.Path() + "missing");
    EXPECT_EQ(missing.size, 0);
    // With a size of 0, a plain division for the percentage would give NaN, which fails this
    // comparison.
    EXPECT_EQ(missing.usedPercent, 0.0);
}

TEST_F(SystemFactReaders, TheCompilerIsTheOneThatBuiltThis)
{
#if defined(__clang__)
    // Clang defines __GNUC__ as well, so __clang__ has to be tested first.
    EXPECT_EQ(SystemFacts::CompilerName(), "Clang " + std::to_string(__clang_major__) + "." +
                                               std::to_string(__clang_minor__) + "." +
                                               std::to_string(__clang_patchlevel__));
#else
    // A search that may only start at position 0 is a test for the prefix; what follows the major
    // version is left open.
    EXPECT_EQ(SystemFacts::CompilerName().rfind("GCC " + std::to_string(__GNUC__) + ".", 0), 0u);
#endif
}

// The machine's own files answer without error (whatever the machine has).
TEST_F(SystemFactReaders, TheMachinesOwnFilesAnswer)
{
    // From here the readers see the real /proc, /sys and /etc, so the checks only ask for what
    // holds on differing machines.
    SystemRoot::Set("/");
    std::string maker;
    std::string model;
    for (int kind = 0; kind <= 5; ++kind)
    {
        SystemFacts::StorageInfo(kind, maker, model);
        // Holds for kinds without a device too, since an unknown maker is reported as "?".
        EXPECT_FALSE(maker.empty());
        EXPECT_EQ(SystemFacts::BoardName(kind).find('\0'), std::string::npos);
    }
    EXPECT_EQ(SystemFacts::CpuType().find('\n'), std::string::npos);
    EXPECT_GE(SystemFacts::CpuFrequency(), 0);
    // The loopback device may have no readable speed, so 0 is accepted.
    EXPECT_GE(SystemFacts::NetworkSpeed("lo"), 0);
    EXPECT_EQ(SystemFacts::Distribution().find('\\'), std::string::npos);
    const SystemFacts::Usage memory = SystemFacts::MemoryUsage();
    EXPECT_GT(memory.size, 0);
    EXPECT_GE(memory.used, 0);
    EXPECT_GT(SystemFacts::DiskUsage(".").size, 0);
    // Points the readers back at the sandbox before the fixture is destroyed. The checks above are
    // all EXPECT, because a failing ASSERT would return early and skip this line.
    SystemRoot::Set(sandbox.Path());
}

} // namespace
