// The control channel against raw GVCP requests, in a private network namespace.
#include "GigEFixture.h"

#include "core/Log.h"
#include "industrial/gigevision/GigEVisionServer.h"
#include "industrial/gigevision/Protocol.h"
#include "industrial/gigevision/RegisterFile.h"
#include "settings/Settings.h"

#include <gtest/gtest.h>

namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Answer = GvcpClient::Answer;

// Sends raw GVCP datagrams from two loopback clients and checks the answers as well as what the
// server, its register file and the log hold afterwards. The GigEProtocol tests begin with a
// running server whose control is free. Most access rules hang on register 0x0A00: the client that
// writes 1 or 2 there becomes the owner, and the tests compare what the owner and the other client
// may then do. Control ends by the owner's write or by a missed heartbeat, and both paths must
// leave it free for the next client. The last test does without server and sockets and works on
// Protocol objects directly.
constexpr uint16_t AccessDenied = 0x8006;

class GigEProtocol : public GigEFixture
{
  protected:
    void SetUp() override
    {
        GigEFixture::SetUp();
        // A skip raised in the base SetUp returns from that function only, so without this check
        // the server would still be started in a skipped test.
        if (IsSkipped())
            return;
        StartServer();
        a = std::make_unique<GvcpClient>(network);
        b = std::make_unique<GvcpClient>(network);
    }
    // Reads stored values past the protocol, so a check is neither subject to the access rules nor
    // counted as a request of the owner. The pointer is not checked, so call it only while the
    // server runs.
    GigEVision::RegisterFile& Registers() { return *GigEVisionServer::Instance().GetRegisterFile(); }

    // Members of the derived class are destroyed before those of the base, so both clients go
    // while the fixture's network object still exists.
    std::unique_ptr<GvcpClient> a;
    std::unique_ptr<GvcpClient> b;
};

TEST_F(GigEProtocol, AnyClientReadsWhileControlIsFree)
{
    const Answer answer = b->ReadRegisters({0x0000, 0x0934});
    ASSERT_TRUE(answer.received);
    EXPECT_EQ(answer.status, 0);
    // The acknowledge code is the request's command plus one: 0x0080 is answered with 0x0081.
    EXPECT_EQ(answer.ackCode, 0x0081);
    EXPECT_EQ(answer.Word(0), 0x00001001u);
    EXPECT_EQ(answer.Word(1), 3u);
}

TEST_F(GigEProtocol, WhileControlIsFreeOnlyThePrivilegeRegisterTakesAWrite)
{
    EXPECT_EQ(a->Write(0xA010, 100), AccessDenied);
    // The status alone would not show that the refused 100 was kept out of the register.
    EXPECT_EQ(Registers().GetValue(0xA010), 0u);
    EXPECT_TRUE(a->TakeControl());
    EXPECT_EQ(a->Write(0xA000, 0), 0);
}

TEST_F(GigEProtocol, TheOwnerAloneWritesAndReleases)
{
    ASSERT_TRUE(a->TakeControl());
    EXPECT_TRUE(GigEVisionServer::Instance().IsConnected());
    EXPECT_EQ(GigEVisionServer::Instance().GetClientAddress(), "127.0.0.1");
    EXPECT_EQ(CountLog("GigE Vision connected to 127.0.0.1", LogType::Info), 1);

    // Another client (the same address, another port) writes nothing, takes nothing
    // and releases nothing, but still reads.
    const Answer refused = b->WriteRegisters({{0xA000, 0}});
    EXPECT_EQ(refused.status, AccessDenied);
    // A refused register write still carries one word, the number of pairs written before the
    // refusal, here 0.
    EXPECT_EQ(refused.length, 4);
    EXPECT_EQ(refused.Word(0), 0u);
    EXPECT_EQ(b->Write(0x0A00, 0), AccessDenied);
    EXPECT_EQ(b->Write(0x0A00, 1), AccessDenied);
    // Reading 2 shows both that this level of control leaves reads open to others and that neither
    // of b's writes was stored.
    EXPECT_EQ(b->Read(0x0A00), 2u);
    EXPECT_TRUE(GigEVisionServer::Instance().IsConnected());

    // Both privilege bits clear release control, whatever else the value holds.
    EXPECT_EQ(a->Write(0x0A00, 4), 0);
    EXPECT_FALSE(GigEVisionServer::Instance().IsConnected());
    EXPECT_EQ(CountLog("GigE Vision connection to 127.0.0.1 closed", LogType::Info), 1);
    EXPECT_TRUE(b->TakeControl());
}

// The value 1 also closes reads to other clients, where the value 2 leaves them open. A refused
// read carries no data at all, unlike a refused register write with its count.
TEST_F(GigEProtocol, ExclusiveAccessShutsOtherClientsOut)
{
    ASSERT_EQ(a->Write(0x0A00, 1), 0);
    const Answer read = b->ReadRegisters({0x0000});
    EXPECT_EQ(read.status, AccessDenied);
    EXPECT_TRUE(read.data.empty());
    const Answer memory = b->ReadMemory(0x0048, 32);
    EXPECT_EQ(memory.status, AccessDenied);
    EXPECT_TRUE(memory.data.empty());
    EXPECT_EQ(a->Read(0x0000), 0x00001001u);
}

TEST_F(GigEProtocol, AWriteOfSeveralPairsReportsTheFailingPairsPosition)
{
    ASSERT_TRUE(a->TakeControl());
    Answer answer = a->WriteRegisters({{0xA010, 5}, {0xA060, 6}, {0xA018, 7}});
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.Word(0), 3u);
    answer = a->WriteRegisters({{0xA010, 8}, {0xA0B4, 1}, {0xA018, 9}});
    EXPECT_EQ(answer.status, 0x8FFF);
    // The word is the zero-based index of the failing pair, which equals the number of pairs
    // written before it. The pair at 0 went through, 0xA0B4 at 1 failed.
    EXPECT_EQ(answer.Word(0), 1u);
    // There is no rollback and no further attempt: 0xA010 keeps the new 8, while 0xA018 still
    // holds the 7 of the first request because its 9 was never reached.
    EXPECT_EQ(Registers().GetValue(0xA010), 8u);
    EXPECT_EQ(Registers().GetValue(0xA018), 7u);

    const Answer read = a->ReadRegisters({0xA010, 0xA0B4, 0xA018});
    EXPECT_EQ(read.status, 0x8003);
    // The read also ends at the first bad address, so one word of the three requested comes back,
    // next to an error status.
    ASSERT_EQ(read.data.size(), 4u);
    EXPECT_EQ(read.Word(0), 8u);
    EXPECT_EQ(CountLog("GigE: Read from invalid address 0xA0B4. ", LogType::Error), 1);
}

TEST_F(GigEProtocol, MemoryRequestsAnswerTheirStatus)
{
    Answer answer = a->ReadMemory(0x0000, 6);
    // Six bytes are not a whole number of words.
    EXPECT_EQ(answer.status, 0x8005);
    answer = a->ReadMemory(0x0048, 32);
    EXPECT_EQ(answer.status, 0);
    // The answer repeats the 4-byte address in front of the 32 bytes, so the text starts at offset
    // 4.
    ASSERT_EQ(answer.data.size(), 36u);
    EXPECT_EQ(answer.Word(0), 0x0048u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer.data.data()) + 4), "Talvo Technologies");
    // 540 is a multiple of four, so alignment cannot be what refuses this read.
    answer = a->ReadMemory(0x0000, 540);
    EXPECT_NE(answer.status, 0) << "more than an acknowledge can carry";
    EXPECT_TRUE(answer.data.empty());

    EXPECT_EQ(a->WriteMemory(0x00E8, {'n', 'a', 'm', 'e'}).status, AccessDenied) << "only the owner writes";
    ASSERT_TRUE(a->TakeControl());
    answer = a->WriteMemory(0x00E8, {'n', 'a', 'm', 'e'});
    EXPECT_EQ(answer.status, 0);
    // For a memory write the word counts bytes, not pairs.
    EXPECT_EQ(answer.Word(0), 4u);
    // AcquisitionStart, then the read-only Width: only the first word is taken.
    answer = a->WriteMemory(0xA004, {0, 0, 0, 0, 0, 0, 0, 9});
    EXPECT_EQ(answer.status, 0x8FFF);
    EXPECT_EQ(answer.Word(0), 4u);
}

struct Malformed
{
    // Becomes the suffix of the test's name, so it must be unique and hold only characters
    // GoogleTest accepts there.
    const char* name;
    uint16_t command;
    // Goes into the header as it stands, whatever the size of the data, so a row can claim more
    // than it sends.
    uint16_t lengthField;
    std::vector<uint8_t> data;
};

class GigEProtocolMalformed : public GigEProtocol, public ::testing::WithParamInterface<Malformed>
{
};

TEST_P(GigEProtocolMalformed, IsDroppedWithoutAnswer)
{
    const Malformed& c = GetParam();
    // Silence can only be seen by waiting, so each row costs the full 300 ms when it passes.
    EXPECT_FALSE(a->RequestWithLength(c.command, c.lengthField, c.data, 300ms).received);
    // The service still answers.
    EXPECT_EQ(a->Read(0x0000), 0x00001001u);
}

// Only the first row misstates its length, claiming 8 bytes where 4 follow. In the others the
// field matches the data and the content is wrong: 6 bytes are one and a half addresses, and 12
// bytes are one and a half address-value pairs.
INSTANTIATE_TEST_SUITE_P(
    Requests, GigEProtocolMalformed,
    ::testing::Values(Malformed{"LengthBeyondTheDatagram", 0x0080, 8, GvcpClient::Words({0x0000})},
                      Malformed{"ReadRegOfHalfAWord", 0x0080, 6, {0, 0, 0, 0, 0, 0}},
                      Malformed{"WriteRegWithoutValue", 0x0082, 12, GvcpClient::Words({0xA000, 0, 0xA010})},
                      Malformed{"ReadMemWithoutCount", 0x0084, 4, GvcpClient::Words({0x0000})},
                      Malformed{"WriteMemWithoutData", 0x0086, 4, GvcpClient::Words({0x00E8})},
                      Malformed{"WriteMemOfOddBytes", 0x0086, 6, {0, 0, 0, 0xE8, 1, 2}},
                      Malformed{"CommandOutOfRange", 0x00D0, 0, {}},
                      Malformed{"LongerThanAnyRequest", 0x0080, 580, std::vector<uint8_t>(580, 0)}),
    [](const auto& info) { return info.param.name; });

TEST_F(GigEProtocol, AWrongKeyIsDropped)
{
    // Apart from the first byte this is a complete read of register 0x0000: command 0x0080, length
    // 4, id 9. The key alone is therefore the reason for the silence.
    a->SendRaw({0x43, 0x01, 0x00, 0x80, 0x00, 0x04, 0x00, 0x09, 0, 0, 0, 0});
    std::vector<uint8_t> datagram;
    EXPECT_FALSE(a->Receive(datagram, 300ms));
}

TEST_F(GigEProtocol, AnUnknownCommandIsNotImplemented)
{
    const Answer answer = a->Request(0x0050, {});
    ASSERT_TRUE(answer.received);
    EXPECT_EQ(answer.ackCode, 0x0051);
    EXPECT_EQ(answer.status, 0x8001);
}

TEST_F(GigEProtocol, AnOpenWebInterfaceDeniesEveryRequest)
{
    Settings::Instance().webInterfaceOpen.value = true;
    EXPECT_EQ(a->ReadRegisters({0x0000}).status, AccessDenied);
    // The same unknown command gets 0x8001 when the web interface is closed, so the denial comes
    // before the command is looked at.
    EXPECT_EQ(a->Request(0x0050, {}).status, AccessDenied);
    EXPECT_EQ(a->Write(0x0A00, 2), AccessDenied);
    EXPECT_FALSE(GigEVisionServer::Instance().IsConnected());
}

TEST_F(GigEProtocol, OnlyTheOwnersRequestsKeepTheHeartbeatAlive)
{
    ASSERT_TRUE(a->TakeControl());
    const Clock::time_point taken = Clock::now();
    // Another client reading the heartbeat register does not keep the owner's control.
    std::atomic<bool> polling{true};
    std::thread poller(
        [&]
        {
            while (polling)
            {
                // A read every 300 ms is far more frequent than the 3000 ms heartbeat. If these
                // reads counted, the timeout would not show up within the 5 s wait.
                b->Read(0x0938);
                std::this_thread::sleep_for(300ms);
            }
        });
    const bool expired = WaitForLog("GigE: Heartbeat timed out", 5s);
    const double seconds = std::chrono::duration<double>(Clock::now() - taken).count();
    polling = false;
    // The thread must be joined before the assertion below: a failing ASSERT returns from the
    // test, and destroying a joinable std::thread terminates the process.
    poller.join();
    ASSERT_TRUE(expired) << AllLogText();
    // The clock starts after the answer to TakeControl has arrived, slightly later than the
    // server's timer, so a little less than 3 s is accepted.
    EXPECT_GE(seconds, 2.9);
    EXPECT_LE(seconds, 3.6);
    EXPECT_EQ(CountLog("GigE Vision connection to 127.0.0.1 closed", LogType::Info), 1);
    EXPECT_EQ(Registers().GetValue(0x0A00), 0u);
    EXPECT_EQ(Registers().GetValue(0xA004), 0u);
    EXPECT_FALSE(GigEVisionServer::Instance().IsConnected());
    EXPECT_TRUE(b->TakeControl());
}

TEST_F(GigEProtocol, AMemoryWriteOfThePrivilegeRegisterFollowsTheRuleOfARegisterWrite)
{
    // While control is free, anyone takes it with a memory write of the register alone.
    const Answer taken = a->WriteMemory(0x0A00, {0, 0, 0, 2});
    EXPECT_EQ(taken.status, 0);
    EXPECT_EQ(taken.Word(0), 4u);
    EXPECT_TRUE(GigEVisionServer::Instance().IsConnected());
    EXPECT_EQ(CountLog("GigE Vision connected to 127.0.0.1", LogType::Info), 1);
    // Another client's memory write takes nothing and releases nothing.
    EXPECT_EQ(b->WriteMemory(0x0A00, {0, 0, 0, 0}).status, AccessDenied);
    // These eight bytes start one word early and reach 0x0A00 with their second word, so looking
    // at the start address alone would miss the privilege register.
    EXPECT_EQ(b->WriteMemory(0x09FC, {0, 0, 0, 0, 0, 0, 0, 1}).status, AccessDenied);
    EXPECT_EQ(Registers().GetValue(0x0A00), 2u);
    // The owner's write of 0 through memory releases control as a register write does.
    EXPECT_EQ(a->WriteMemory(0x0A00, {0, 0, 0, 0}).status, 0);
    EXPECT_FALSE(GigEVisionServer::Instance().IsConnected());
    EXPECT_EQ(CountLog("GigE Vision connection to 127.0.0.1 closed", LogType::Info), 1);
}

TEST_F(GigEProtocol, WhileControlIsFreeAWriteWithoutPrivilegeBitsIsNotStored)
{
    // 0x100 has neither of the two lowest bits set. The write is answered with success, yet
    // storing it would leave a value in the register with no owner behind it.
    EXPECT_EQ(a->Write(0x0A00, 0x100), 0);
    EXPECT_EQ(Registers().GetValue(0x0A00), 0u);
    EXPECT_EQ(a->WriteMemory(0x0A00, {0, 0, 1, 0}).status, 0);
    EXPECT_EQ(Registers().GetValue(0x0A00), 0u);
    EXPECT_EQ(b->Read(0x0A00), 0u);
    EXPECT_FALSE(GigEVisionServer::Instance().IsConnected());
    EXPECT_TRUE(b->TakeControl());
}

TEST_F(GigEProtocol, AnExpiryOfAnEarlierArmingLeavesTheCurrentOwnerInControl)
{
    ASSERT_TRUE(a->TakeControl());
    // Sets a value that an expiry taking effect would clear, so the check further down can notice
    // it.
    ASSERT_EQ(a->Write(0xA004, 1), 0);
    // An expiry that fires as the owner's request re-arms the timer (its thread was
    // already under way) finds the heartbeat fresh and changes nothing.
    GigEVisionServer::Instance().GetProtocol()->OnHeartbeatTimeout();
    EXPECT_TRUE(GigEVisionServer::Instance().IsConnected());
    EXPECT_EQ(Registers().GetValue(0x0A00), 2u);
    EXPECT_EQ(Registers().GetValue(0xA004), 1u);
    EXPECT_EQ(CountLog("GigE: Heartbeat timed out"), 0);
    EXPECT_EQ(b->Write(0x0A00, 2), AccessDenied);
}

// Protocols armed together and destroyed around the moment their heartbeat expires: none
// of the expiries may run on a destroyed object (the sanitizer build watches).
TEST(GigEProtocolLifetime, TheDestructorWaitsForEveryExpiryThatHasStarted)
{
    SandboxRoot sandbox;
    FreshProcessObjects fresh;
    constexpr int Count = 24;
    // Each protocol is built on a register file of its own. The files are declared first and so
    // outlive the protocols, and holding them by pointer keeps their addresses fixed while the
    // vector grows.
    std::vector<std::unique_ptr<GigEVision::RegisterFile>> files;
    std::vector<std::unique_ptr<GigEVision::Protocol>> protocols;
    for (int i = 0; i < Count; ++i)
    {
        files.push_back(std::make_unique<GigEVision::RegisterFile>());
        protocols.push_back(std::make_unique<GigEVision::Protocol>(*files.back(), std::vector<GigEVision::Channel*>{}));
    }
    const unsigned heartbeat = GigEVision::Protocol::MinimumHeartbeat;
    const Clock::time_point armed = Clock::now();
    for (auto& protocol : protocols)
        protocol->SetHeartbeatTimer(&heartbeat);
    // Spread over the moment of expiry: before, at and after it.
    for (int i = 0; i < Count; ++i)
    {
        // The 24 destructions run from 3 ms before the nominal expiry to 2.75 ms after it (23 *
        // 250 us - 3 ms), and number 12 falls right on it.
        std::this_thread::sleep_until(armed + std::chrono::milliseconds(heartbeat) - 3ms + i * 250us);
        protocols[static_cast<size_t>(i)].reset();
    }
    // The register files may go only now that no protocol is left to use them.
    files.clear();
}
} // namespace
