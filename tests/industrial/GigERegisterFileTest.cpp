// The register file and the register map, without the network.
#include "core/Helpers.h"
#include "core/Log.h"
#include "core/ProgramRunner.h"
#include "industrial/gigevision/ByteOrder.h"
#include "industrial/gigevision/GigEDescription.h"
#include "industrial/gigevision/Register.h"
#include "industrial/gigevision/RegisterFile.h"
#include "support/LogProbe.h"
#include "support/ProcessObjects.h"
#include "support/TestSupport.h"

#include "platform/pkr/PKRSimulation.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace
{
using GigEVision::Register;
using GigEVision::RegisterFile;
using GigEVision::Status;

// Calls the register file directly and checks values, byte order, statuses, callbacks and log
// entries that the control channel builds on. A test first prepares process-wide state where it
// needs to, such as a serial number or a route table, and then reaches the register file through
// File() or Memory(), which create it on first use. Register access deals in host-order numbers,
// memory access in bytes as they travel, and several tests write through one and read through the
// other. Two tests near the end build a Register alone, without a file around it.
class GigERegisterFile : public ::testing::Test, protected LogProbe
{
  protected:
    // Building at the first call leaves a test room to set up the serial number or the sandbox
    // before the registers are filled.
    RegisterFile& File()
    {
        if (!file)
            file = std::make_unique<RegisterFile>();
        return *file;
    }
    std::string Memory(uint32_t address, uint16_t count)
    {
        // The 0x55 filling makes bytes that the read did not touch differ from real NULs. The
        // result always has the full count, trailing NULs included, so a caller wanting the text
        // alone goes through c_str().
        std::string bytes(count, '\x55');
        uint16_t read = 0;
        EXPECT_EQ(File().ReadMemory(address, count, reinterpret_cast<uint8_t*>(bytes.data()), read), Status::Success);
        EXPECT_EQ(read, count);
        return bytes;
    }

    SandboxRoot sandbox;
    FreshProcessObjects fresh;
    // Declared last and so destroyed first, while the sandbox and the process-wide objects are
    // still there.
    std::unique_ptr<RegisterFile> file;
};

TEST_F(GigERegisterFile, TheEmbeddedDescriptionIsTheSourceFile)
{
    std::ifstream source(QUORIX_SOURCE_DIR "/industrial/gigevision/GigEDescription.xml", std::ios::binary);
    std::stringstream text;
    text << source.rdbuf();
    // Tells a source that could not be opened, which reads as empty, from one whose content
    // differs.
    ASSERT_FALSE(text.str().empty());
    EXPECT_EQ(GigEVision::GetDescriptionResource(), text.str());
}

TEST_F(GigERegisterFile, TheDescriptionIsWellFormed)
{
    constexpr const char* Xmllint = "/usr/bin/xmllint";
    if (!std::filesystem::exists(Xmllint))
        GTEST_SKIP() << "xmllint is not installed";
    const ProgramResult result =
        ProgramRunner::RunFile(Xmllint, {"--noout", QUORIX_SOURCE_DIR "/industrial/gigevision/GigEDescription.xml"});
    // With --noout the tool prints no document, so the output shown on failure is its complaints.
    EXPECT_TRUE(result.Succeeded()) << result.output;
}

TEST_F(GigERegisterFile, TheFirstUrlNamesTheDescriptionsUnpaddedLength)
{
    // The length stands in the URL in hexadecimal without a prefix: 48271 is 0xbc8f.
    EXPECT_EQ(RegisterFile::MakeFirstUrl(48271), "Local:test.xml;ff000000;bc8f");
    const std::string& description = GigEVision::GetDescriptionResource();
    EXPECT_EQ(File().GetFirstUrl(), RegisterFile::MakeFirstUrl(description.size()));
    // Memory is read in whole words, so the stored text is padded to a multiple of four, while the
    // URL names the length before padding. A text of 48271 bytes needs at least one more byte to
    // reach 48272.
    EXPECT_EQ(File().GetDescription().size() % 4, 0u);
    EXPECT_EQ(File().GetDescription().substr(0, description.size()), description);
    const std::string url = Memory(0x0200, 512);
    EXPECT_EQ(std::string(url.c_str()), File().GetFirstUrl());
}

TEST_F(GigERegisterFile, TheWholeDescriptionIsReadFromItsWindowAndNothingBeyond)
{
    const std::string& padded = File().GetDescription();
    std::string bytes(padded.size(), '\0');
    uint16_t read = 0;
    // In pieces of the largest read a client makes.
    for (size_t offset = 0; offset < padded.size(); offset += 512)
    {
        // The last piece may be shorter than 512 but is still a multiple of four, because the
        // padded size is one.
        const uint16_t count = static_cast<uint16_t>(std::min<size_t>(512, padded.size() - offset));
        ASSERT_EQ(File().ReadMemory(RegisterFile::DescriptionBase + static_cast<uint32_t>(offset), count,
                                    reinterpret_cast<uint8_t*>(bytes.data()) + offset, read),
                  Status::Success);
        ASSERT_EQ(read, count);
    }
    EXPECT_EQ(bytes, padded);
    uint8_t buffer[8];
    // The first of these two words lies inside the window and the second behind it. The read is
    // refused as a whole with 0 bytes, unlike a read that runs from registers into a gap, which
    // delivers the part before it.
    EXPECT_NE(
        File().ReadMemory(RegisterFile::DescriptionBase + static_cast<uint32_t>(padded.size()) - 4, 8, buffer, read),
        Status::Success);
    EXPECT_EQ(read, 0);
    EXPECT_NE(File().ReadMemory(0xF000, 4, buffer, read), Status::Success);
    EXPECT_EQ(read, 0);
}

TEST_F(GigERegisterFile, BootstrapFactsAreInPlace)
{
    // Set before the first use of File(), which builds the registers.
    PKR::Simulation::SetSerialNumber("QX-0123456789-ABCDEF"); // 20 characters
    uint32_t value = 0;
    const std::pair<uint32_t, uint32_t> words[] = {
        {0x0000, 0x00001001}, {0x0004, 0x80000001}, {0x0010, 7},    {0x0600, 1},       {0x0900, 1},    {0x0904, 1},
        {0x092C, 0xC0000000}, {0x0934, 3},          {0x0938, 3000}, {0x0940, 1000000}, {0x0670, 1000}, {0x0D04, 1500},
        {0xA128, 0x01080001}, {0x0948, 0},          {0xA030, 0},    {0xA130, 0}};
    for (const auto& [address, expected] : words)
    {
        EXPECT_EQ(File().ReadRegister(address, value), Status::Success) << std::hex << address;
        EXPECT_EQ(value, expected) << std::hex << address;
    }
    EXPECT_EQ(Memory(0x0048, 32), std::string("Talvo Technologies") + std::string(14, '\0'));
    EXPECT_EQ(Memory(0x0068, 32), std::string("Quorix") + std::string(26, '\0'));
    // Only the first 16 of the 20 characters fit, so a reader has to stop at the field's size and
    // not look for a NUL.
    EXPECT_EQ(Memory(0x00D8, 16), "QX-0123456789-AB") << "a serial number that fills its field has no NUL";
}

TEST_F(GigERegisterFile, IntegerRegistersTravelInNetworkOrderThroughMemoryReads)
{
    const std::string word = Memory(0x0000, 4);
    // The explicit length is needed because the word starts with a NUL, which would otherwise end
    // the string at once.
    EXPECT_EQ(word, std::string("\x00\x00\x10\x01", 4));
    const uint8_t value[4] = {0x00, 0x00, 0x02, 0x80};
    uint16_t written = 0;
    EXPECT_EQ(File().WriteMemory(0xA010, 4, value, written), Status::Success);
    EXPECT_EQ(written, 4);
    // The bytes 00 00 02 80 are 0x280, which is 640 in host order, so the memory write converted
    // them.
    EXPECT_EQ(File().GetValue(0xA010), 640u);
}

struct StatusCase
{
    const char* name;
    uint32_t address;
    uint16_t readStatus;
    // Never null: the test reads its first character to choose between the two log checks.
    const char* logged; // text of the error entry, "" for none
};

class GigERegisterStatus : public GigERegisterFile, public ::testing::WithParamInterface<StatusCase>
{
};

TEST_P(GigERegisterStatus, AnAddressWithoutARegisterIsRefusedWithItsStatusAndEntry)
{
    const StatusCase& c = GetParam();
    RegisterFile& registers = File();
    // The file is built before the log is cleared, so entries made while building it cannot
    // disturb the counts.
    Log::Instance().Clear();
    // A value no case expects, so that a read which fails but still writes its output is noticed.
    uint32_t value = 0xAAAA;
    EXPECT_EQ(registers.ReadRegister(c.address, value), c.readStatus);
    EXPECT_EQ(value, 0xAAAAu) << "a failed read leaves the value";
    if (*c.logged == '\0')
        EXPECT_EQ(CountLog("GigE: Read from invalid address"), 0);
    else
        EXPECT_EQ(CountLog(c.logged, LogType::Error), 1) << AllLogText();
}

// Three rows end in InvalidAddress, but the misaligned one leaves no log entry. The write-only
// register does exist, so reading it gives GenericError and no complaint about the address.
INSTANTIATE_TEST_SUITE_P(Addresses, GigERegisterStatus,
                         ::testing::Values(StatusCase{"Misaligned", 0x0002, Status::InvalidAddress, ""},
                                           StatusCase{"GapAfterOutputs", 0xA0B4, Status::InvalidAddress,
                                                      "GigE: Read from invalid address 0xA0B4. "},
                                           StatusCase{"AboveBootstrap", 0x1000, Status::InvalidAddress,
                                                      "GigE: Read from invalid address 0x1000. "},
                                           StatusCase{"WriteOnly", 0x0944, Status::GenericError, ""}),
                         [](const auto& info) { return info.param.name; });

TEST_F(GigERegisterFile, AWriteToAnInvalidAddressIsAGenericErrorAndRunsNoCallback)
{
    int calls = 0;
    // Registering a callback on an address without a register is accepted and has no effect.
    File().AddWriteCallback(0xA0B4,
                            [&](const unsigned*)
                            {
                                ++calls;
                                return true;
                            });
    // The status differs by direction: a write here is a GenericError, a read of the same address
    // an InvalidAddress.
    EXPECT_EQ(File().WriteRegister(0xA0B4, 1, true), Status::GenericError);
    EXPECT_EQ(CountLog("GigE: Write to invalid address 0xA0B4. ", LogType::Error), 1);
    EXPECT_EQ(calls, 0);
    uint32_t value = 0;
    EXPECT_EQ(File().ReadRegister(0xA0B4, value), Status::InvalidAddress) << "the inert register holds nothing";
}

TEST_F(GigERegisterFile, MisalignedMemoryRequestsGetTheirStatusWithoutBytes)
{
    uint8_t buffer[8];
    // Starts at 77 so that the 0 checked below must come from the call.
    uint16_t bytes = 77;
    EXPECT_EQ(File().ReadMemory(0x0000, 6, buffer, bytes), Status::BadAlignment);
    EXPECT_EQ(bytes, 0);
    // A misaligned address is an InvalidAddress, whereas a size that is not a multiple of four is
    // a BadAlignment.
    EXPECT_EQ(File().ReadMemory(0x0002, 4, buffer, bytes), Status::InvalidAddress);
    EXPECT_EQ(File().WriteMemory(0x00E8, 6, buffer, bytes), Status::BadAlignment);
}

TEST_F(GigERegisterFile, APlainRegisterInsideTheFirstUrlSharesItsWordsAndItsReadOnlyMode)
{
    const std::string url = File().GetFirstUrl();
    uint32_t value = 0;
    ASSERT_EQ(File().ReadRegister(0x0204, value), Status::Success);
    // The text's bytes in order, the first most significant ("l:te" of "Local:te...").
    EXPECT_EQ(value, GigEVision::Get32(reinterpret_cast<const uint8_t*>(url.data()) + 4));
    EXPECT_EQ(value, 0x6C3A7465u);
    EXPECT_EQ(File().WriteRegister(0x0204, 0x41414141, true), Status::Success);
    EXPECT_EQ(CountLog("GigE: Trying to write a non writeable register 0x204!", LogType::Warning), 1);
    EXPECT_EQ(std::string(Memory(0x0200, 512).c_str()), url) << "the read-only URL was changed";
}

// Text goes in by register write, memory write and SetString, and each must store it in the same
// order. If one path swapped its words on a little-endian host, "ACC1" would come back as "1CCA".
TEST_F(GigERegisterFile, TextRegistersCarryTheirBytesInOrderWhicheverCommandReadsOrWritesThem)
{
    // Two words of the user-defined name written as register words, read back as memory.
    EXPECT_EQ(File().WriteRegister(0x00E8, 0x41434331, true), Status::Success); // "ACC1"
    EXPECT_EQ(File().WriteRegister(0x00EC, 0x2D414243, true), Status::Success); // "-ABC"
    EXPECT_EQ(Memory(0x00E8, 8), "ACC1-ABC");
    uint32_t value = 0;
    ASSERT_EQ(File().ReadRegister(0x00EC, value), Status::Success);
    EXPECT_EQ(value, 0x2D414243u);
    // Written as memory, read as a register word.
    const uint8_t bytes[4] = {'W', 'X', 'Y', 'Z'};
    uint16_t written = 0;
    EXPECT_EQ(File().WriteMemory(0x00F0, 4, bytes, written), Status::Success);
    ASSERT_EQ(File().ReadRegister(0x00F0, value), Status::Success);
    EXPECT_EQ(value, 0x5758595Au);
    // A step name set as text reads as its bytes in order.
    File().SetString(0xA260, "Pins");
    ASSERT_EQ(File().ReadRegister(0xA260, value), Status::Success);
    EXPECT_EQ(value, 0x50696E73u);
}

TEST_F(GigERegisterFile, TheDefaultGatewayReadsWithItsFirstOctetMostSignificant)
{
    const std::string heading = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    // The route table prints the gateway as a little-endian number, so its octets read from the
    // right: C6, 12, 00, FE are 198.18.0.254.
    sandbox.WriteFile("/proc/net/route", heading + "eth0\t00000000\tFE0012C6\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
    std::string address, netmask, gateway, dns0, dns1, mac;
    Helpers::ReadNetworkSettings(address, netmask, gateway, dns0, dns1, mac);
    // Checks first that the helper takes the gateway from the sandbox, so a failure further down
    // concerns the register and not the parsing.
    ASSERT_EQ(gateway, "198.18.0.254");
    uint32_t value = 0;
    ASSERT_EQ(File().ReadRegister(0x0044, value), Status::Success);
    EXPECT_EQ(value, 0xC61200FEu);
    EXPECT_EQ(Memory(0x0044, 4), std::string("\xC6\x12\x00\xFE", 4));
}

TEST_F(GigERegisterFile, AReadOnlyRegisterKeepsItsValue)
{
    // The caller is told Success although nothing was stored. Only the warning and the unchanged
    // value show that the write was ignored.
    EXPECT_EQ(File().WriteRegister(0x0000, 5, true), Status::Success);
    EXPECT_EQ(CountLog("GigE: Trying to write a non writeable register 0x0!", LogType::Warning), 1);
    EXPECT_EQ(File().GetValue(0x0000), 0x00001001u);
}

TEST_F(GigERegisterFile, ARefusingCallbackRestoresTheRegisterAndStopsTheLaterOnes)
{
    std::vector<std::string> calls;
    File().AddWriteCallback(0xA010,
                            [&](const unsigned* v)
                            {
                                // The callback sees the new value, 500, and not the 7 the register
                                // held before.
                                calls.push_back("first " + std::to_string(*v));
                                return *v < 100;
                            });
    File().AddWriteCallback(0xA010,
                            [&](const unsigned*)
                            {
                                calls.push_back("second");
                                return true;
                            });
    // SetValue runs no write callbacks: the list checked below holds only the entry for 500.
    File().SetValue(0xA010, 7);
    // A refusal by a callback does not reach the caller as an error; it shows only in the register
    // going back to 7.
    EXPECT_EQ(File().WriteRegister(0xA010, 500, true), Status::Success);
    EXPECT_EQ(File().GetValue(0xA010), 7u);
    EXPECT_EQ(calls, std::vector<std::string>{"first 500"});
    EXPECT_EQ(File().WriteRegister(0xA010, 50, true), Status::Success);
    EXPECT_EQ(File().GetValue(0xA010), 50u);
}

TEST_F(GigERegisterFile, AReadCallbackServesTheNextRead)
{
    int refreshes = 0;
    File().AddReadCallback(0xA08C,
                           [&](const unsigned*)
                           {
                               File().SetValue(0xA08C, static_cast<uint32_t>(++refreshes));
                               return true;
                           });
    uint32_t value = 0;
    File().ReadRegister(0xA08C, value);
    // The value is taken before the callback runs, so the first read returns the old 0 and the 1
    // set meanwhile appears in the second.
    EXPECT_EQ(value, 0u);
    File().ReadRegister(0xA08C, value);
    EXPECT_EQ(value, 1u);
}

TEST_F(GigERegisterFile, ABlockWriteStopsAtTheFirstRegisterThatTakesNothing)
{
    // 0xA004 and 0xA008 (read-only Width) and 0xA00C.
    const uint32_t words[3] = {htonl(1), htonl(99), htonl(99)};
    uint16_t bytes = 0;
    EXPECT_EQ(File().WriteMemory(0xA004, 12, reinterpret_cast<const uint8_t*>(words), bytes), Status::Success);
    // Success together with fewer bytes than requested is how a partial write shows here, so a
    // caller must compare the count as well as the status.
    EXPECT_EQ(bytes, 4) << "the protocol answers a short write as an error";
    EXPECT_EQ(File().GetValue(0xA004), 1u);
    EXPECT_EQ(File().GetValue(0xA008), 0u);
}

TEST_F(GigERegisterFile, AShortBlockReadReportsItsStatusApartFromTheBytesAndZeroFills)
{
    // 0xA17C is the last register before a gap.
    std::vector<uint8_t> bytes(8, 0x55);
    uint16_t read = 0;
    EXPECT_EQ(File().ReadMemory(0xA17C, 8, bytes.data(), read), Status::InvalidAddress);
    // The word at 0xA17C is delivered and counted even though the status is an error; the 0x55
    // filling proves that the remaining four bytes were zeroed.
    EXPECT_EQ(read, 4);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 4, bytes.end()), std::vector<uint8_t>(4, 0));
}

TEST_F(GigERegisterFile, TextsAreCutToTheirRegister)
{
    // 48 bytes are the 12 words read below.
    Register text(GigEVision::ReadOnly, 48, 0xA200, nullptr);
    // Cutting 60 characters to 48 still counts as success.
    ASSERT_TRUE(text.SetString(std::string(60, 'x')));
    std::vector<uint32_t> words(12);
    text.Read(0, words.data(), 12, true);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(words.data()), 48), std::string(48, 'x'));
    // A shorter text must also clear what the longer one left behind: 3 characters and 45 NULs
    // make up the 48 bytes.
    text.SetString("abc");
    text.Read(0, words.data(), 12, true);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(words.data()), 48), "abc" + std::string(45, '\0'));
    EXPECT_FALSE(text.SetValue(1)) << "only 4-byte registers take a value";
}

TEST(GigERegister, ASizeThatIsNoMultipleOfFourIsAProgrammingError)
{
    // The constructor itself throws, so a register of 6 bytes never comes into being.
    EXPECT_THROW(Register(GigEVision::ReadWrite, 6, 0, nullptr), std::invalid_argument);
}

TEST_F(GigERegisterFile, TheBootstrapBlockOfADiscoveryAcknowledgeStartsInNetworkOrder)
{
    std::vector<uint8_t> block(248);
    EXPECT_EQ(File().CopyBootstrapBlock(block.data(), block.size()), 0);
    // The parentheses around the braced list keep its commas from being taken as separators of
    // macro arguments.
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 4), (std::vector<uint8_t>{0, 0, 0x10, 0x01}));
    // Offsets in the block equal register addresses, so the manufacturer's name sits at 0x48.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data()) + 0x48), "Talvo Technologies");
}
} // namespace
