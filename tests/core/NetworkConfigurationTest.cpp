/*
 * Reads and writes network settings through Helpers, with a sandbox directory in place of the
 * system's configuration files. The main fixture fixes the interface name, writes a known
 * interfaces file and puts recording stubs in place of ifdown and ifup. Read tests then swap one
 * input file and compare the returned texts and the stored address words, while write tests
 * compare whole files and the recorded calls. Helpers keeps the interface name, the words and the
 * mode between calls, so the order of reads within a test matters. Two smaller fixtures without a
 * sandbox cover the interface search and the root flag.
 */
#include "core/Helpers.h"
#include "support/ProcessObjects.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace fs = std::filesystem;

namespace
{
// An interface name that no machine has, so the live addresses stay out of the test;
// the configuration files come from the sandbox root and ifdown/ifup are stubs.
constexpr const char* Interface = "qxtest0";

// Opening that a static and a DHCP write both put before the interface blocks. Files are compared
// byte for byte, so a changed blank or comment line in the writer has to be repeated here.
const std::string Head = "# interfaces(5) file used by ifup(8) and ifdown(8)\n"
                         "# Include files from /etc/network/interfaces.d:\n"
                         "source-directory /etc/network/interfaces.d\n"
                         "\n"
                         "auto lo\n"
                         "iface lo inet loopback\n"
                         "\n"
                         "# DHCP configuration\n"
                         "# ------------------\n";

// The first line occurs in no generated file, so even a rewrite to the same DHCP mode would be
// noticed by ExpectUntouched.
const std::string OldInterfaces = "# the configuration before the write\nauto qxtest0\niface qxtest0 inet dhcp\n";

struct NetworkFixture : ::testing::Test
{
    // Declared before fresh, so the sandbox is made first and destroyed last.
    SandboxRoot sandbox;
    FreshProcessObjects fresh;

    void SetUp() override
    {
        // Naming the interface by hand keeps Helpers from searching the machine for one; a test
        // may set another name before its first read.
        Helpers::SetInterfaceName(Interface);
        sandbox.WriteFile("/etc/network/interfaces", OldInterfaces);
        sandbox.StubProgram(Program::Ifdown);
        sandbox.StubProgram(Program::Ifup);
    }

    // Gateway and name servers are passed through from the caller, so a test can fill them
    // beforehand and see whether a read overwrites, empties or keeps them. Address, netmask and
    // MAC are dropped.
    IpMode Read(std::string& gateway, std::string& dns0, std::string& dns1)
    {
        std::string address, netmask, mac;
        return Helpers::ReadNetworkSettings(address, netmask, gateway, dns0, dns1, mac);
    }

    // The read also updates the values kept in Helpers, which is why GetIpConfiguration can be
    // checked right after it.
    IpMode ReadMode()
    {
        std::string gateway, dns0, dns1;
        return Read(gateway, dns0, dns1);
    }

    // The outer list holds calls and the inner one their arguments: one call with the interface
    // name alone. Calls add up over a test, so this fits only after a single restart.
    void ExpectRestarted() const
    {
        const std::vector<std::vector<std::string>> once{{Interface}};
        EXPECT_EQ(sandbox.StubCalls(Program::Ifdown), once);
        EXPECT_EQ(sandbox.StubCalls(Program::Ifup), once);
    }

    // Leaves the resolver file to the callers, since the fixture does not write one.
    void ExpectUntouched() const
    {
        EXPECT_EQ(sandbox.ReadFile("/etc/network/interfaces"), OldInterfaces);
        EXPECT_FALSE(sandbox.Exists("/etc/network/tmp"));
        EXPECT_TRUE(sandbox.StubCalls(Program::Ifdown).empty());
        EXPECT_TRUE(sandbox.StubCalls(Program::Ifup).empty());
    }
};

// The whole file expected after a static write: the DHCP block is kept as comments and the static
// block is active. Name servers do not appear, as they go to the resolver files.
std::string Static(const std::string& address, const std::string& netmask, const std::string& gateway)
{
    return Head +
           "#auto qxtest0\n#iface qxtest0 inet dhcp\n\n# Static IP configuration\n# -----------------------\n"
           "auto qxtest0\niface qxtest0 inet static\naddress " +
           address + "\nnetmask " + netmask + "\ngateway " + gateway + "\n";
}
} // namespace

TEST_F(NetworkFixture, ModeComesFromTheFirstUncommentedLineNamingTheInterface)
{
    // The number is what GetIpConfiguration gives after the read: 5 goes with static, 6 with DHCP.
    // Unknown rows do not change it, so their number depends on the row before: the eth9 row
    // expects 5 because a static row precedes it and would need 6 after a DHCP row.
    const std::tuple<const char*, IpMode, uint32_t> cases[] = {
        {"#iface qxtest0 inet static\n", IpMode::Unknown, 5},
        {"auto qxtest0\niface qxtest0 inet dhcp\n", IpMode::Dhcp, 6},
        {"iface qxtest0 inet static\n  address 10.0.0.2\n", IpMode::Static, 5},
        {"iface qxtest0 inet static\niface qxtest0 inet dhcp\n", IpMode::Static, 5},
        {"iface eth9 inet dhcp\n", IpMode::Unknown, 5},
        {" iface qxtest0 inet dhcp\n", IpMode::Dhcp, 6}, // only a first "#" marks a comment
    };
    for (const auto& [content, mode, configuration] : cases)
    {
        SCOPED_TRACE(content);
        sandbox.WriteFile("/etc/network/interfaces", content);
        EXPECT_EQ(ReadMode(), mode);
        EXPECT_EQ(Helpers::GetIpConfiguration(), configuration);
    }
}

TEST_F(NetworkFixture, UnknownModeLeavesTheIpConfigurationAsItWas)
{
    sandbox.WriteFile("/etc/network/interfaces", "iface qxtest0 inet dhcp\n");
    EXPECT_EQ(ReadMode(), IpMode::Dhcp);
    // A missing file is reported like one without a matching line, and the 6 from the DHCP read
    // above stays.
    fs::remove(sandbox.Resolve("/etc/network/interfaces"));
    EXPECT_EQ(ReadMode(), IpMode::Unknown);
    EXPECT_EQ(Helpers::GetIpConfiguration(), 6u);
}

TEST_F(NetworkFixture, GatewayFromTheRouteTable)
{
    const std::string heading = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    // The gateway column is read from its last byte to its first: FE00A8C0 gives C0.A8.00.FE, that
    // is 192.168.0.254. The second route has a zero gateway and must not replace the one already
    // found.
    sandbox.WriteFile("/proc/net/route", heading + "eth0\t00000000\tFE00A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n" +
                                             "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n");
    std::string gateway, dns0, dns1;
    Read(gateway, dns0, dns1);
    EXPECT_EQ(gateway, "192.168.0.254");
    EXPECT_EQ(Helpers::GetGatewayValue(), 0xC0A800FEu);

    // The last non-zero gateway wins.
    sandbox.WriteFile("/proc/net/route",
                      heading + "eth0\t00000000\t0101A8C0\t0003\n" + "eth1\t00000000\t0202000A\t0003\n");
    // Emptied first so that the text checked below can come only from this read and not from the
    // one before.
    gateway.clear();
    Read(gateway, dns0, dns1);
    EXPECT_EQ(gateway, "10.0.2.2");
    EXPECT_EQ(Helpers::GetGatewayValue(), 0x0A000202u);

    // Only zero gateways: none, and the word is cleared.
    sandbox.WriteFile("/proc/net/route", heading + "eth0\t0000A8C0\t00000000\t0001\n" + "short line\n");
    gateway.clear();
    Read(gateway, dns0, dns1);
    EXPECT_EQ(gateway, "");
    EXPECT_EQ(Helpers::GetGatewayValue(), 0u);
}

// A missing table differs from one without a gateway: here the word keeps its value, while the
// test above expects 0 for a table that was read and had none.
TEST_F(NetworkFixture, MissingRouteTableKeepsTheGatewayWord)
{
    // Three columns are enough for a route to count.
    sandbox.WriteFile("/proc/net/route", "Iface\tDestination\tGateway\neth0\t00000000\t0101A8C0\n");
    std::string gateway, dns0, dns1;
    Read(gateway, dns0, dns1);
    // Stops the test if the word was not set, since the check that it is kept would then prove
    // nothing.
    ASSERT_EQ(Helpers::GetGatewayValue(), 0xC0A80101u);
    fs::remove(sandbox.Resolve("/proc/net/route"));
    gateway.clear();
    Read(gateway, dns0, dns1);
    EXPECT_EQ(gateway, "");
    EXPECT_EQ(Helpers::GetGatewayValue(), 0xC0A80101u);
}

TEST_F(NetworkFixture, NameServersAreTheFirstTwoResolverEntries)
{
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"# generated\nsearch lan\nnameserver 192.168.1.1\nnameserver\t8.8.8.8\nnameserver 1.1.1.1\n", "192.168.1.1",
         "8.8.8.8"},
        {"nameserver fd00::1\nnameserver 9.9.9.9\n", "", "9.9.9.9"},
        {"nameserver 10.0.0.1\n", "10.0.0.1", ""},
        {"nameserver 0.0.0.0\nnameservers 1.2.3.4\n#nameserver 5.6.7.8\n", "", ""},
        {"", "", ""},
    };
    for (const auto& [content, first, second] : cases)
    {
        SCOPED_TRACE(content);
        sandbox.WriteFile("/etc/resolv.conf", content);
        // The "old" texts show that a slot without a usable entry is emptied, whereas address,
        // netmask and MAC keep the caller's text when nothing is found.
        std::string gateway, dns0 = "old", dns1 = "old";
        Read(gateway, dns0, dns1);
        EXPECT_EQ(dns0, first);
        EXPECT_EQ(dns1, second);
    }
}

TEST_F(NetworkFixture, LiveAddressesAndWordsOfTheLoopbackInterface)
{
    Helpers::SetInterfaceName("lo");
    std::string address, netmask, gateway, dns0, dns1, mac = "unset";
    Helpers::ReadNetworkSettings(address, netmask, gateway, dns0, dns1, mac);
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(netmask, "255.0.0.0");
    EXPECT_EQ(mac, "00:00:00:00:00:00");
    uint32_t word = Helpers::GetIpAddressValue();
    // Looks at the word as it lies in memory: the address is held in network byte order, so 127
    // comes first on any machine.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&word);
    EXPECT_EQ(bytes[0], 127);
    EXPECT_EQ(bytes[3], 1);
    // The netmask word is in network byte order too. The gateway word is not: its tests compare it
    // with a plain number such as 0xC0A800FE, so the words cannot be mixed without a conversion.
    EXPECT_EQ(Helpers::GetNetmaskValue(), htonl(0xFF000000u));
    EXPECT_EQ(Helpers::GetMacAddressHigh(), 0u);
    EXPECT_EQ(Helpers::GetMacAddressLow(), 0u);
}

// No interface is called qxtest0, so the search through the live addresses finds no entry and the
// three texts come back as they went in.
TEST_F(NetworkFixture, AnInterfaceWithoutAddressesKeepsTheCallersTexts)
{
    std::string address = "a", netmask = "m", gateway, dns0, dns1, mac = "x";
    Helpers::ReadNetworkSettings(address, netmask, gateway, dns0, dns1, mac);
    EXPECT_EQ(address, "a");
    EXPECT_EQ(netmask, "m");
    EXPECT_EQ(mac, "x");
}

// The interface is looked up afresh, not taken from an earlier test's choice.
struct NetworkInterface : ::testing::Test
{
    FreshProcessObjects fresh;
};

TEST_F(NetworkInterface, TheFoundInterfaceIsUpWithAnIpv4Address)
{
    std::string name = Helpers::GetInterfaceName();
    // Without such an interface there is nothing to compare, and an empty name is a proper answer,
    // so the test is skipped and not failed.
    if (name.empty())
        GTEST_SKIP() << "this machine has no interface that is up, broadcast, running and multicast";
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    bool qualifies = false;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next)
    {
        // ifa_addr may be null and is tested before use. An interface has one entry per address,
        // hence the filter on AF_INET. 0x1043 joins the up (0x1), broadcast (0x2), running (0x40)
        // and multicast (0x1000) flags, and all four must be set.
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET && name == entry->ifa_name &&
            (entry->ifa_flags & 0x1043) == 0x1043)
            qualifies = true;
    }
    // getifaddrs hands the list to its caller, who frees it once; nothing below points into it.
    freeifaddrs(list);
    EXPECT_TRUE(qualifies);
    EXPECT_EQ(Helpers::GetInterfaceName(), name); // cached
    EXPECT_FALSE(Helpers::GetCurrentIp().empty());
}

TEST_F(NetworkFixture, StaticWriteWithEmptyMaskAndGatewayUsesTheDefaults)
{
    sandbox.WriteFile("/etc/resolv.conf", "nameserver 1.1.1.1\n");
    EXPECT_TRUE(Helpers::WriteNetworkSettings(IpMode::Static, "192.168.1.10", "", "", "", ""));
    EXPECT_EQ(sandbox.ReadFile("/etc/network/interfaces"), Static("192.168.1.10", "255.255.255.0", "192.168.1.10"));
    EXPECT_FALSE(sandbox.Exists("/etc/network/tmp"));
    EXPECT_EQ(sandbox.ReadFile("/etc/resolv.conf"), "nameserver 1.1.1.1\n");
    EXPECT_FALSE(sandbox.Exists("/etc/resolv.conf.tail"));
    ExpectRestarted();
}

TEST_F(NetworkFixture, StaticWriteWithNameServersReplacesBothResolverFiles)
{
    sandbox.WriteFile("/etc/resolv.conf", "nameserver 1.1.1.1\nnameserver 2.2.2.2\nnameserver 3.3.3.3\n");
    sandbox.WriteFile("/etc/resolv.conf.tail", "search old\n");
    EXPECT_TRUE(
        Helpers::WriteNetworkSettings(IpMode::Static, "10.1.2.3", "255.255.0.0", "10.1.0.1", "10.1.0.2", "8.8.4.4"));
    EXPECT_EQ(sandbox.ReadFile("/etc/network/interfaces"), Static("10.1.2.3", "255.255.0.0", "10.1.0.1"));
    const std::string resolver = "nameserver 10.1.0.2\nnameserver 8.8.4.4\n";
    EXPECT_EQ(sandbox.ReadFile("/etc/resolv.conf"), resolver);
    EXPECT_EQ(sandbox.ReadFile("/etc/resolv.conf.tail"), resolver);
    // New resolver contents are first written to files with "quorix" in their names; none may be
    // left beside the real ones.
    for (const auto& entry : fs::directory_iterator(sandbox.Resolve("/etc")))
        EXPECT_EQ(entry.path().filename().string().find("quorix"), std::string::npos) << entry.path();
}

// The first name server decides whether the resolver files are written at all. A second one alone
// is passed over, yet the write still succeeds.
TEST_F(NetworkFixture, StaticWriteWithOnlyTheSecondNameServerLeavesTheResolverAlone)
{
    sandbox.WriteFile("/etc/resolv.conf", "nameserver 1.1.1.1\n");
    sandbox.WriteFile("/etc/resolv.conf.tail", "search old\n");
    EXPECT_TRUE(Helpers::WriteNetworkSettings(IpMode::Static, "10.1.2.3", "", "", "", "8.8.4.4"));
    EXPECT_EQ(sandbox.ReadFile("/etc/resolv.conf"), "nameserver 1.1.1.1\n");
    EXPECT_EQ(sandbox.ReadFile("/etc/resolv.conf.tail"), "search old\n");
}

TEST_F(NetworkFixture, ResolverLinkStaysALinkToTheRewrittenFile)
{
    sandbox.WriteFile("/run/resolvconf/resolv.conf", "nameserver 1.1.1.1\n");
    // The link target is the resolved path, as a plain /run path would lead out of the sandbox.
    // Renaming a new file over the link would turn it into a regular file, so the write has to go
    // to its target.
    fs::create_symlink(sandbox.Resolve("/run/resolvconf/resolv.conf"), sandbox.Resolve("/etc/resolv.conf"));
    EXPECT_TRUE(Helpers::WriteNetworkSettings(IpMode::Static, "10.1.2.3", "", "", "9.9.9.9", ""));
    EXPECT_TRUE(fs::is_symlink(sandbox.Resolve("/etc/resolv.conf")));
    EXPECT_EQ(sandbox.ReadFile("/run/resolvconf/resolv.conf"), "nameserver 9.9.9.9\n");
}

// The address passed in does not reach the file: the commented block has blank address and netmask
// lines, and its gateway is read from the route table, where 0101A8C0 stands for 192.168.1.1. The
// name server is ignored as well, so resolv.conf stays as it was.
TEST_F(NetworkFixture, DhcpWriteKeepsTheStaticBlockAsCommentsAndDropsTheResolverTail)
{
    sandbox.WriteFile("/proc/net/route", "Iface\tDestination\tGateway\neth0\t00000000\t0101A8C0\n");
    sandbox.WriteFile("/etc/resolv.conf", "nameserver 1.1.1.1\n");
    sandbox.WriteFile("/etc/resolv.conf.tail", "nameserver 1.1.1.1\n");
    EXPECT_TRUE(Helpers::WriteNetworkSettings(IpMode::Dhcp, "192.168.1.10", "", "", "8.8.8.8", ""));
    EXPECT_EQ(sandbox.ReadFile("/etc/network/interfaces"),
              Head + "auto qxtest0\niface qxtest0 inet dhcp\n\n# Static IP configuration\n# -----------------------\n"
                     "#auto qxtest0\n#iface qxtest0 inet static\n#address \n#netmask \n#gateway 192.168.1.1\n");
    EXPECT_FALSE(sandbox.Exists("/etc/resolv.conf.tail"));
    EXPECT_EQ(sandbox.ReadFile("/etc/resolv.conf"), "nameserver 1.1.1.1\n");
    ExpectRestarted();
}

TEST_F(NetworkFixture, InvalidValuesAreRefusedAndNothingIsTouched)
{
    sandbox.WriteFile("/etc/resolv.conf", "nameserver 1.1.1.1\n");
    // Written as it is, this mask would add an address line of its own to the interfaces file.
    const std::string lineFeedMask = "255.255.255.0\naddress 6.6.6.6";
    // DHCP needs a valid address too, although it does not write it. The explicit length 14 keeps
    // the zero byte and the line feed after the 12 characters of the address; a check that stops
    // at the zero byte would see a valid one. One bad value is enough, as with fd00::1 beside a
    // good first server.
    const std::tuple<IpMode, std::string, std::string, std::string, std::string, std::string> cases[] = {
        {IpMode::Dhcp, "", "", "", "", ""},
        {IpMode::Dhcp, "not an address", "", "", "", ""},
        {IpMode::Static, "192.168.1.10", lineFeedMask, "", "", ""},
        {IpMode::Static, "192.168.1.10\n", "", "", "", ""},
        {IpMode::Static, "192.168.1.10", "", "192.168.1.1 up", "", ""},
        {IpMode::Static, "192.168.1.10", "", "", "8.8.8.8\nnameserver 6.6.6.6", ""},
        {IpMode::Static, "192.168.1.10", "", "", "8.8.8.8", "fd00::1"},
        {IpMode::Static, std::string("192.168.1.10\0\n", 14), "", "", "", ""},
        {IpMode::Static, "192.168.1.256", "", "", "", ""},
    };
    for (const auto& [mode, address, netmask, gateway, dns0, dns1] : cases)
    {
        SCOPED_TRACE(address + "|" + netmask + "|" + gateway + "|" + dns0 + "|" + dns1);
        EXPECT_FALSE(Helpers::WriteNetworkSettings(mode, address, netmask, gateway, dns0, dns1));
        ExpectUntouched();
        EXPECT_EQ(sandbox.ReadFile("/etc/resolv.conf"), "nameserver 1.1.1.1\n");
    }
}

TEST_F(NetworkFixture, AnInterfaceNameThatCouldReadAsAnOptionIsRefused)
{
    // The address is valid, so the refusal can come only from the name. It goes to ifdown and ifup
    // as an argument and into lines of the interfaces file, where a blank or line feed would break
    // the line.
    for (const char* name : {"-a", "eth0 up", "eth0\nauto x", "../../x"})
    {
        Helpers::SetInterfaceName(name);
        EXPECT_FALSE(Helpers::WriteNetworkSettings(IpMode::Static, "10.0.0.2", "", "", "", ""));
        ExpectUntouched();
    }
}

TEST_F(NetworkFixture, AFailedWriteLeavesTheOldConfiguration)
{
    // Something that cannot be replaced stands where the new file is written.
    fs::create_directories(sandbox.Resolve("/etc/network/tmp/keep"));
    // The directory inside tmp keeps it from being opened as a file or removed by a plain remove.
    EXPECT_FALSE(Helpers::WriteNetworkSettings(IpMode::Static, "10.0.0.2", "", "", "", ""));
    EXPECT_EQ(sandbox.ReadFile("/etc/network/interfaces"), OldInterfaces);
    EXPECT_TRUE(sandbox.StubCalls(Program::Ifup).empty());

    // A resolver file that cannot be written aside stops the write before anything changes.
    fs::remove_all(sandbox.Resolve("/etc/network/tmp"));
    // Only the file set aside for the tail is blocked. The one for resolv.conf may already have
    // been written by then, so the checks below make sure that it is gone again and that the
    // interfaces file was not replaced first.
    fs::create_directories(sandbox.Resolve("/etc/resolv.conf.tail.quorix-new/keep"));
    EXPECT_FALSE(Helpers::WriteNetworkSettings(IpMode::Static, "10.0.0.2", "", "", "9.9.9.9", ""));
    EXPECT_EQ(sandbox.ReadFile("/etc/network/interfaces"), OldInterfaces);
    EXPECT_FALSE(sandbox.Exists("/etc/network/tmp"));
    EXPECT_FALSE(sandbox.Exists("/etc/resolv.conf.quorix-new"));
    EXPECT_FALSE(sandbox.Exists("/etc/resolv.conf"));
    EXPECT_TRUE(sandbox.StubCalls(Program::Ifup).empty());
}

TEST_F(NetworkFixture, AFailedRestartReportsFailure)
{
    sandbox.StubProgram(Program::Ifup, "ifup: failed to bring up qxtest0", 1);
    ::testing::internal::CaptureStdout();
    bool result = Helpers::WriteNetworkSettings(IpMode::Static, "10.0.0.2", "", "", "", "");
    // Capturing ends before the checks, so that their failure messages reach the console.
    std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(result);
    EXPECT_EQ(console, "!\n");
    // The new configuration stays in place after a failed restart; there is no return to the old
    // one.
    EXPECT_EQ(sandbox.ReadFile("/etc/network/interfaces"), Static("10.0.0.2", "255.255.255.0", "10.0.0.2"));
    ExpectRestarted();
}

// Giving up after ifdown could leave the interface down, so ifup is still called and only the
// result tells of the failure.
TEST_F(NetworkFixture, AFailedIfdownReportsFailureButStillBringsTheInterfaceUp)
{
    sandbox.StubProgram(Program::Ifdown, "", 1);
    EXPECT_FALSE(Helpers::WriteNetworkSettings(IpMode::Static, "10.0.0.2", "", "", "", ""));
    ExpectRestarted();

    fs::remove(sandbox.Resolve("/usr/sbin/ifdown")); // the program is missing altogether
    EXPECT_FALSE(Helpers::WriteNetworkSettings(IpMode::Static, "10.0.0.2", "", "", "", ""));
    // Two calls, one from each write in this test, since the stub's record is not emptied in
    // between.
    EXPECT_EQ(sandbox.StubCalls(Program::Ifup).size(), 2u);
}

// The flag starts as a program started without the option has it.
struct NetworkRemainRoot : ::testing::Test
{
    FreshProcessObjects fresh;
};

// The starting value has to be checked before the set, because Helpers keeps the flag from then
// on.
TEST_F(NetworkRemainRoot, FlagFollowsTheCommandLineOption)
{
    EXPECT_FALSE(Helpers::IsRemainRoot());
    Helpers::SetRemainRoot(true);
    EXPECT_TRUE(Helpers::IsRemainRoot());
}
