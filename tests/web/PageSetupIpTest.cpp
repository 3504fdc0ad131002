// The network dialog's routes: the live configuration read through the system root, the
// wanted address checked and recorded as pending, and the change handed to the root
// helper on a thread of its own with the values of the moment it was started.
#include "PageFixture.h"

#include "PKRSimulation.h"
#include "acquisition/Pelikor.h"
#include "core/Helpers.h"
#include "core/Mutex.h"
#include "settings/Settings.h"
#include "web/pages/PageSetupIp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

// The loopback interface holds an address in every network namespace, so the live values
// are real without touching another interface; its configuration comes from the sandbox.
constexpr const char* Interface = "lo";
// Both texts configure the interface named above. The address and mask in Static equal the ones
// the loopback interface really holds, so file and live values agree.
const std::string Dhcp = "auto lo\niface lo inet dhcp\n";
const std::string Static = "auto lo\niface lo inet static\naddress 127.0.0.1\nnetmask 255.0.0.0\n";

// What the address thread handed over, and when.
struct Applied
{
    // Guards both fields below: the applier writes them on the page's thread while the test polls
    // them from its own.
    Mutex lock;
    std::vector<NetworkSettings> calls GUARDED_BY(lock);
    // Overwritten by each call, so it holds the time of the latest one, and the clock's epoch
    // while there was none.
    Clock::time_point at GUARDED_BY(lock);
};

// Replaces the address applier with one that records its argument, so a wanted address never
// reaches the interface and a test can compare what was handed over, how often and when.
class PageSetupIpTest : public PageFixture<PageSetupIp>
{
  protected:
    void SetUp() override
    {
        Helpers::SetInterfaceName(Interface);
        sandbox.WriteFile("/etc/network/interfaces", Static);
        // The applier below holds its own reference to this record. A thread still waiting when
        // the test ends then writes into a live object, not into a destroyed fixture.
        applied = std::make_shared<Applied>();
        PageSetupIp::SetAddressApplier(
            [record = applied](const NetworkSettings& wanted)
            {
                MutexLock lock(record->lock);
                record->calls.push_back(wanted);
                record->at = Clock::now();
                return true;
            });
        PageFixture::SetUp();
        token = AdminRight::Instance().Issue();
        // The set route refuses a request without the token, so with an empty one the tests would
        // see refusals that have nothing to do with the values they send.
        ASSERT_FALSE(token.empty());
    }

    void TearDown() override
    {
        PageFixture::TearDown();
        // The applier, the root check and the interface name are static state that outlives the
        // fixture object; left in place they would act on the next test of the same process.
        PageSetupIp::SetAddressApplier({});
        PageSetupIp::SetRootCheck(nullptr);
        Helpers::SetInterfaceName("");
    }

    // Inserts the text unquoted as the value of "data", so it must itself be valid JSON: {"mode":
    // 0} is sent as {"data": {"mode": 0}}.
    Json::Value Set(const std::string& data)
    {
        return Post("/SetIpSettings", R"({"data": )" + data + "}", token).BodyJson();
    }
    // More than a query: the route also records the live values in the settings, and Set is
    // refused until that has happened. This is why most tests call it first, even when they drop
    // the result.
    Json::Value Get() { return Post("/GetIpSettings", "").BodyJson()["data"]; }

    // The calls the thread made, once it made one (generous limit) or the limit passed.
    std::vector<NetworkSettings> WaitForApplied(Clock::time_point& at)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        for (;;)
        {
            {
                // The lock covers just the look and the copy and is released before the sleep;
                // held through it, it would keep the applier from recording the call being waited
                // for.
                MutexLock lock(applied->lock);
                // When the limit passes, the result is an empty vector, so callers must assert the
                // size before they use calls[0].
                if (!applied->calls.empty() || Clock::now() > deadline)
                {
                    at = applied->at;
                    return applied->calls;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    size_t AppliedCount()
    {
        MutexLock lock(applied->lock);
        return applied->calls.size();
    }

    std::shared_ptr<Applied> applied;
    std::string token;
};

// The reply's mode is 0 for dhcp, 1 for static and -1 if the file has no entry for the interface.
// Address and mask are the same in all three cases, although just one file names them, because
// they come from the interface.
TEST_F(PageSetupIpTest, GetIpSettingsCountsTheModeFromZero)
{
    const struct
    {
        const char* name;
        const std::string configuration;
        int mode;
    } cases[] = {{"dhcp", Dhcp, 0}, {"static", Static, 1}, {"none", "auto eth9\n", -1}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Written anew before each request, which also shows that the route reads the file every
        // time and keeps no earlier mode.
        sandbox.WriteFile("/etc/network/interfaces", c.configuration);
        const Json::Value data = Get();
        EXPECT_EQ(data["mode"], c.mode);
        EXPECT_EQ(data["ip"], "127.0.0.1");
        EXPECT_EQ(data["netmask"], "255.0.0.0");
        EXPECT_EQ(data["name"], Interface);
        EXPECT_TRUE(data["canSet"].asBool());
    }
    // Reading fills in the recorded address but leaves nothing to apply.
    EXPECT_EQ(Settings::Instance().network.address, "127.0.0.1");
    EXPECT_FALSE(Settings::Instance().network.applyPending);
}

// The request is valid and carries the token; it is refused solely because no Get came before it.
TEST_F(PageSetupIpTest, NothingIsRecordedBeforeTheLiveValuesWereRead)
{
    EXPECT_EQ(Set(R"({"ip": "10.0.0.2", "mode": 1})"), JsonValue(R"({"result": false, "changed": false})"));
    EXPECT_TRUE(Settings::Instance().network.address.empty());
}

TEST_F(PageSetupIpTest, OnlyAddressesAndUsableMasksAreRecorded)
{
    Get();
    const struct
    {
        const char* data;
        bool result;
    } cases[] = {
        {R"({"ip": "1.2.3.256", "mode": 1})", false},
        {R"({"ip": "10.0.0.2\n", "mode": 1})", false},
        {R"({"ip": "10.0.0.2", "gateway": "10.0.0.1\nup rm -rf /", "mode": 1})", false},
        {R"({"ip": "10.0.0.2", "dns1": "name.server", "mode": 1})", false},
        {R"({"ip": "10.0.0.2", "netmask": "255.0.255.0", "mode": 1})", false},
        {R"({"ip": "10.0.0.2", "netmask": "0.0.0.0", "mode": 1})", false},
        {R"({"ip": "", "mode": 1})", false},
        {R"({"ip": 167772162, "mode": 1})", false},
        {R"({"ip": "10.0.0.2", "mode": 2})", false},
        {R"({"ip": "10.0.0.2", "mode": -1})", false},
        {R"({"ip": "10.0.0.2", "netmask": "255.255.255.252", "mode": 1})", true},
        {R"({"ip": "10.0.0.2", "netmask": "255.255.255.255", "mode": 1})", true},
        {R"({"ip": "", "netmask": "", "mode": 0})", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.data);
        Get();
        const Json::Value reply = Set(c.data);
        EXPECT_EQ(reply["result"], c.result);
        EXPECT_EQ(reply["changed"], c.result);
        // A refused request must leave the recorded live address as it was, not half replaced by
        // the values that came before the bad one.
        if (!c.result)
            EXPECT_EQ(Settings::Instance().network.address, "127.0.0.1");
    }
}

TEST_F(PageSetupIpTest, AMissingNetmaskIsTheClassCMask)
{
    Get();
    EXPECT_EQ(Set(R"({"ip": "10.0.0.2", "gateway": "10.0.0.1", "mode": 1})")["result"], true);
    const NetworkSettings& network = Settings::Instance().network;
    EXPECT_EQ(network.netmask, "255.255.255.0");
    EXPECT_EQ(network.address, "10.0.0.2");
    // The settings hold an IpMode value, whereas the routes count from zero, so the expectation
    // casts the enumerator and does not reuse the request's 1.
    EXPECT_EQ(network.mode, static_cast<int>(IpMode::Static));
    EXPECT_TRUE(network.addressChanged);
}

TEST_F(PageSetupIpTest, TheLiveValuesAgainChangeNothing)
{
    const Json::Value live = Get();
    Json::Value same;
    // Copies just the keys the set route takes; the reply's name and canSet are left out. The mode
    // goes back with the same number Get delivered.
    for (const char* key : {"ip", "netmask", "gateway", "dns0", "dns1", "mode"})
        same[key] = live[key];
    EXPECT_EQ(Set(JsonValue(same).ToString()), JsonValue(R"({"result": true, "changed": false})"));
    Json::Value reply;
    PageSetupIp::HandleIPandNTP(reply, false);
    EXPECT_EQ(reply, JsonValue(R"({"ip": {"changed": false}})"));
    // A thread started by mistake would act only after ApplyDelay, so a count taken at once would
    // be zero either way. The extra 500 ms give such a thread time to record its call.
    std::this_thread::sleep_for(PageSetupIp::ApplyDelay + std::chrono::milliseconds(500));
    EXPECT_EQ(AppliedCount(), 0u);
}

TEST_F(PageSetupIpTest, AChangeToDhcpIsAppliedAfterTheWaitWithTheValuesOfItsStart)
{
    Get();
    // Address and mask equal the live ones; the mode alone, static in the file and dhcp here,
    // makes this a change.
    ASSERT_EQ(Set(R"({"ip": "127.0.0.1", "netmask": "255.0.0.0", "mode": 0})"),
              JsonValue(R"({"result": true, "changed": true})"));
    Json::Value reply;
    // Taken before the call that starts the thread, so the time measured below cannot come out
    // shorter than the thread's real wait.
    const Clock::time_point started = Clock::now();
    PageSetupIp::HandleIPandNTP(reply, false);
    EXPECT_EQ(reply["ip"]["changed"], true);
    // With dhcp the reply gives a host name, as the wanted address no longer tells where the
    // device will be found; a static change answers the address itself.
    EXPECT_EQ(reply["ip"]["address"], "HMZL104711.local");
    EXPECT_EQ(reply["ip"]["mode"], static_cast<int>(IpMode::Dhcp));
    EXPECT_FALSE(Settings::Instance().webInterfaceOpen.value);

    // A request during the wait is a new wish; the thread applies the one it was given.
    Get();
    EXPECT_EQ(Set(R"({"ip": "10.9.9.9", "mode": 1})")["result"], true);

    Clock::time_point at;
    const std::vector<NetworkSettings> calls = WaitForApplied(at);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].mode, static_cast<int>(IpMode::Dhcp));
    EXPECT_EQ(calls[0].address, "127.0.0.1");
    EXPECT_EQ(calls[0].netmask, "255.0.0.0");
    EXPECT_GE(at - started, PageSetupIp::ApplyDelay);
    EXPECT_TRUE(Settings::Instance().network.applyPending) << "the later wish stays pending";
}

// The two "changed" values differ in meaning: the set route reports any differing value, here the
// gateway, while HandleIPandNTP reports false as long as address and mode stay the same. The
// change is applied all the same.
TEST_F(PageSetupIpTest, AStaticChangeAnswersTheNewAddress)
{
    Get();
    ASSERT_EQ(Set(R"({"ip": "127.0.0.1", "gateway": "127.0.0.254", "netmask": "255.0.0.0", "mode": 1})")["changed"],
              true);
    Json::Value reply;
    PageSetupIp::HandleIPandNTP(reply, false);
    EXPECT_EQ(reply["ip"]["changed"], false) << "only the gateway changed";
    EXPECT_EQ(reply["ip"]["address"], "127.0.0.1");
    EXPECT_EQ(reply["ip"]["mode"], static_cast<int>(IpMode::Static));
    Clock::time_point at;
    const std::vector<NetworkSettings> calls = WaitForApplied(at);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].gateway, "127.0.0.254");
    // No later request came in, so handing the change over has cleared the flag.
    EXPECT_FALSE(Settings::Instance().network.applyPending);
}

TEST_F(PageSetupIpTest, AChangeIsRefusedWhereItCannotBeApplied)
{
    const struct
    {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*prepare)();
        bool canSet;
    } cases[] = {
        {"box without address setting",
         []
         {
             PKR::Simulation::SetHardwareType(12);
             Pelikor::ResetInstance();
         },
         false},
        {"not started as root",
         []
         {
             // Goes back to a type for which canSet is true, so the refusal in this case can come
             // from the root check alone. canSet does not reflect that check, yet Set is still
             // refused.
             PKR::Simulation::SetHardwareType(19);
             Pelikor::ResetInstance();
             PageSetupIp::SetRootCheck([] { return false; });
         },
         true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.prepare();
        EXPECT_EQ(Get()["canSet"], c.canSet);
        EXPECT_EQ(Set(R"({"ip": "10.0.0.2", "mode": 1})"), JsonValue(R"({"result": false, "changed": false})"));
        EXPECT_EQ(Settings::Instance().network.address, "127.0.0.1");
        PageSetupIp::SetRootCheck(nullptr);
    }
}

TEST_F(PageSetupIpTest, WithoutTheAdministratorRightNothingIsRecorded)
{
    Get();
    // Posts directly because Set would add the token.
    const Json::Value reply = Post("/SetIpSettings", R"({"data": {"ip": "10.0.0.2", "mode": 1}})").BodyJson();
    EXPECT_EQ(reply, JsonValue(R"({"result": false, "message": "Administrator rights required!"})"));
    EXPECT_EQ(Settings::Instance().network.address, "127.0.0.1");
    EXPECT_FALSE(Settings::Instance().network.applyPending);
}
} // namespace
