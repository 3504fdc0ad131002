// The stream channel: blocks as sent, queues, history and resends, packet size.
#include "GigEFixture.h"

#include "industrial/gigevision/Channel.h"
#include "industrial/gigevision/GigEVisionServer.h"
#include "industrial/gigevision/Protocol.h"
#include "industrial/gigevision/RegisterFile.h"

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <ctime>
#include <sys/prctl.h>
#include <thread>

namespace
{
using namespace std::chrono_literals;
using GigEVision::Channel;
using Datagrams = std::vector<std::vector<uint8_t>>;

// Reads two bytes with the high one first, as the protocol sends them: 0x80, 0x0C gives 0x800C.
// The size is not checked here, so a test must have a datagram of at least at + 2 bytes.
uint16_t Field16(const std::vector<uint8_t>& d, size_t at)
{
    return static_cast<uint16_t>((d[at] << 8) | d[at + 1]);
}
// The same high-byte-first order over four bytes. Each byte is widened to uint32_t before its
// shift, because a promoted int would overflow for a top byte of 0x80 or more.
uint32_t Field32(const std::vector<uint8_t>& d, size_t at)
{
    return (uint32_t{d[at]} << 24) | (uint32_t{d[at + 1]} << 16) | (uint32_t{d[at + 2]} << 8) | d[at + 3];
}
// The packet id is 24 bits wide and shares its 32-bit word with the format byte at index 4, so
// Field32(d, 4) would mix the two.
uint32_t PacketId(const std::vector<uint8_t>& d)
{
    return (uint32_t{d[5]} << 16) | (uint32_t{d[6]} << 8) | d[7];
}
uint8_t Format(const std::vector<uint8_t>& d)
{
    return d[4];
}

// A client that holds control and has pointed channel 0 at its receiver.
class GigEChannel : public GigEFixture
{
  protected:
    // 640 x 480 mono is 307200 bytes. A 1500-byte packet leaves 1464 for pixels after 28 bytes of
    // IP and UDP headers and 8 of stream header, so there are 209 full packets and one of 1224.
    static constexpr size_t BlockDatagrams = 212; // leader, 210 payload packets, trailer

    void SetUp() override
    {
        GigEFixture::SetUp();
        // GTEST_SKIP in the base class returns from the base SetUp only, so the skip has to be
        // checked again here.
        if (IsSkipped())
            return;
        StartServer();
        client = std::make_unique<GvcpClient>(network);
        receiver = std::make_unique<StreamReceiver>(network);
        ASSERT_TRUE(client->TakeControl());
        ASSERT_EQ(client->Write(0x0D18, 0x7F000001), 0);
        ASSERT_EQ(client->Write(0x0D00, receiver->Port()), 0);
        ASSERT_TRUE(Stream().IsConnected());
    }
    // Dereferences the channel unchecked, so it may be called only while the server is running.
    Channel& Stream() { return *GigEVisionServer::Instance().GetChannel(0); }
    // The two halves of the timestamp differ, 1 and 2, so a leader that swapped them would be
    // noticed.
    bool Send(const cv::Mat& image) { return GigEVisionServer::Instance().SendImage(image, 0x0000000100000002ull); }
    // Returns as soon as count datagrams are in, or with fewer after three seconds. With a count
    // below the real number the rest stays in the socket and turns up in the next collection.
    Datagrams SendAndCollect(const cv::Mat& image, size_t count = BlockDatagrams)
    {
        EXPECT_TRUE(Send(image));
        return receiver->Collect(count, 3s);
    }
    // Builds the resend request by hand and waits for no answer, as its effect shows on the stream
    // socket. The data are two zero bytes, the block id and the first and last packet id, both
    // inclusive.
    void Resend(uint16_t block, uint32_t first, uint32_t last, GvcpClient* from = nullptr)
    {
        std::vector<uint8_t> data{0, 0, static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block)};
        const std::vector<uint8_t> ids = GvcpClient::Words({first, last});
        data.insert(data.end(), ids.begin(), ids.end());
        // The length field 0x000C is the 12 bytes of data: 4 for the block and 4 for each packet
        // id.
        std::vector<uint8_t> request{0x42, 0x00, 0x00, 0x40, 0x00, 0x0C, 0x00, 0x63};
        request.insert(request.end(), data.begin(), data.end());
        (from != nullptr ? from : client.get())->SendRaw(request);
    }

    std::unique_ptr<GvcpClient> client;
    std::unique_ptr<StreamReceiver> receiver;
    // The tests look for the value 7 in the payload, so it has to differ from the zero of an
    // untouched buffer.
    cv::Mat mono{Height, Width, CV_8UC1, cv::Scalar(7)};
};

TEST_F(GigEChannel, AMonoImageIsOneBlockOfLeaderPayloadAndTrailer)
{
    const Datagrams block = SendAndCollect(mono);
    ASSERT_EQ(block.size(), BlockDatagrams);
    const std::vector<uint8_t>& leader = block.front();
    ASSERT_EQ(leader.size(), 44u);
    // Block ids start at 1 for a new connection, which the resend tests rely on when they name
    // blocks by number.
    EXPECT_EQ(Field16(leader, 2), 1) << "the first block after connecting";
    EXPECT_EQ(Format(leader), 1);
    EXPECT_EQ(Field16(leader, 10), 1);
    EXPECT_EQ(Field32(leader, 12), 1u);
    EXPECT_EQ(Field32(leader, 16), 2u);
    EXPECT_EQ(Field32(leader, 20), Channel::PixelMono8);
    EXPECT_EQ(Field32(leader, 24), 640u);
    EXPECT_EQ(Field32(leader, 28), 480u);
    // The index equals the packet id, so this checks the order of sending as well as completeness.
    for (uint32_t k = 1; k <= 210; ++k)
    {
        ASSERT_EQ(Format(block[k]), 3);
        ASSERT_EQ(PacketId(block[k]), k);
        // 209 x 1464 = 305976 bytes go out in full packets, which leaves 1224 for packet 210. The
        // last packet is not padded.
        ASSERT_EQ(block[k].size(), 8u + (k < 210 ? 1464 : 1224)) << k;
        ASSERT_EQ(block[k][8], 7);
    }
    const std::vector<uint8_t>& trailer = block.back();
    ASSERT_EQ(trailer.size(), 16u);
    EXPECT_EQ(Format(trailer), 2);
    EXPECT_EQ(PacketId(trailer), 211u);
    // The trailer repeats the number of lines, so a client can tell the height that was really
    // sent.
    EXPECT_EQ(Field32(trailer, 12), 480u);

    const Datagrams next = SendAndCollect(mono);
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(Field16(next.front(), 2), 2);
}

// One source type with the form it must have on the wire. bytesPerPixel counts the bytes sent, not
// those in memory: Bgra8 has four in memory and three sent.
struct ImageCase
{
    const char* name;
    int type;
    uint32_t pixelFormat;
    size_t bytesPerPixel;
    uint8_t firstByte;
};

class GigEChannelImages : public GigEChannel, public ::testing::WithParamInterface<ImageCase>
{
};

TEST_P(GigEChannelImages, AreSentAsMonoOrBgrWithTheirPayload)
{
    const ImageCase& c = GetParam();
    // The value 0x1234 has different high and low bytes. A 16-bit image sent as Mono8 must keep
    // the high one, 0x12, while a plain cut to eight bits would give 0x34.
    cv::Mat image(Height, Width, c.type, cv::Scalar::all(0x1234));
    // In an 8-bit image 0x1234 would saturate to 255, so such images are filled again with a value
    // that fits.
    if (image.depth() == CV_8U)
        image.setTo(cv::Scalar::all(0x34));
    const uint64_t payload = uint64_t{Width} * Height * c.bytesPerPixel;
    // Rounds up to whole packets. For Bgr8 the payload is 921600 bytes, which is 629 full packets
    // and 744 bytes more, so 630.
    const size_t packets = (payload + 1463) / 1464;
    const Datagrams block = SendAndCollect(image, packets + 2);
    ASSERT_EQ(block.size(), packets + 2);
    EXPECT_EQ(Field32(block.front(), 20), c.pixelFormat);
    size_t bytes = 0;
    for (size_t k = 1; k <= packets; ++k)
        bytes += block[k].size() - 8;
    // Summing the sizes without their 8-byte headers shows that the last packet is cut to the
    // remainder.
    EXPECT_EQ(bytes, payload);
    EXPECT_EQ(block[1][8], c.firstByte);
}

INSTANTIATE_TEST_SUITE_P(Types, GigEChannelImages,
                         ::testing::Values(ImageCase{"Bgr8", CV_8UC3, Channel::PixelBgr8, 3, 0x34},
                                           ImageCase{"Mono16", CV_16UC1, Channel::PixelMono8, 1, 0x12},
                                           ImageCase{"Bgra8", CV_8UC4, Channel::PixelBgr8, 3, 0x34}),
                         [](const auto& info) { return info.param.name; });

// The rows of a view are not contiguous: each step is 1280 bytes, of which 640 belong to the view.
// A copy of the memory in one piece would carry zeros from the left half.
TEST_F(GigEChannel, AViewIntoALargerImageIsSentRowByRow)
{
    cv::Mat large(Height, Width * 2, CV_8UC1, cv::Scalar(0));
    large(cv::Rect(Width, 0, Width, Height)).setTo(cv::Scalar(9));
    const Datagrams block = SendAndCollect(large(cv::Rect(Width, 0, Width, Height)));
    ASSERT_EQ(block.size(), BlockDatagrams);
    for (size_t k = 1; k <= 210; ++k)
        for (size_t i = 8; i < block[k].size(); ++i)
            ASSERT_EQ(block[k][i], 9) << "packet " << k;
}

// Both blocks are collected before the request, so the first datagrams read afterwards can only be
// the resent ones.
TEST_F(GigEChannel, AResendOfTheBlockBeforeTheNewestSendsExactlyThosePackets)
{
    // Resends are off until this register is set; ResendsAreIgnoredWhileNotEnabled covers the
    // default.
    ASSERT_EQ(client->Write(0xA044, 1), 0);
    SendAndCollect(mono);
    SendAndCollect(mono);
    Resend(1, 5, 7);
    // Queued resends go out ahead of the next image.
    std::this_thread::sleep_for(50ms);
    // Three resent packets and one full block are expected. The leader of block 3 right behind
    // them shows that no fourth packet was resent.
    const Datagrams after = SendAndCollect(mono, 3 + BlockDatagrams);
    ASSERT_GE(after.size(), 4u);
    for (uint32_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(Field16(after[i], 2), 1);
        EXPECT_EQ(Format(after[i]), 3);
        EXPECT_EQ(PacketId(after[i]), 5 + i);
    }
    EXPECT_EQ(Format(after[3]), 1);
    EXPECT_EQ(Field16(after[3], 2), 3);
}

// Four blocks make 4 the newest and 3 the one that can be resent. Only the last two requests lead
// to datagrams: two resent packets, then two refusals.
TEST_F(GigEChannel, ResendsAreClampedRefusedOrUnavailableAsTheirBlockIs)
{
    ASSERT_EQ(client->Write(0xA044, 1), 0);
    for (int i = 0; i < 4; ++i)
        SendAndCollect(mono);
    GvcpClient stranger(network, "127.0.0.1", "127.0.0.2");
    Resend(3, 1, 1, &stranger); // neither the owner nor the receiver
    Resend(4, 1, 1);            // the newest block
    Resend(3, 209, 5000);       // beyond the block's packets
    Resend(1, 4, 5);            // no longer kept
    // The next image becomes block 5, so the requests have to be judged before it, while block 4
    // is still the newest.
    std::this_thread::sleep_for(50ms);
    const Datagrams after = SendAndCollect(mono, 4 + BlockDatagrams);
    ASSERT_GE(after.size(), 5u);
    EXPECT_EQ(Field16(after[0], 2), 3);
    // The range 209 to 5000 is cut at the block's last payload packet, 210, and so yields two
    // packets.
    EXPECT_EQ(PacketId(after[0]), 209u);
    EXPECT_EQ(PacketId(after[1]), 210u);
    for (int i = 2; i < 4; ++i)
    {
        // A packet that is no longer kept is answered on the stream with a bare 8-byte header,
        // whose first field is the status 0x800C. There is one such answer for each packet id
        // asked for, here 4 and 5.
        EXPECT_EQ(Field16(after[i], 0), 0x800C);
        EXPECT_EQ(Field16(after[i], 2), 1);
        EXPECT_EQ(after[i].size(), 8u);
    }
    EXPECT_EQ(PacketId(after[2]), 4u);
    EXPECT_EQ(Format(after[4]), 1) << "nothing else was resent";
}

// One datagram is enough: a resent packet would go out ahead of the image and show format 3
// instead of the leader's 1.
TEST_F(GigEChannel, ResendsAreIgnoredWhileNotEnabled)
{
    SendAndCollect(mono);
    SendAndCollect(mono);
    Resend(1, 1, 3);
    std::this_thread::sleep_for(50ms);
    const Datagrams after = SendAndCollect(mono, 1);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(Format(after[0]), 1);
}

TEST_F(GigEChannel, ResendsOfAClientStayWithinItsBudget)
{
    ASSERT_EQ(client->Write(0xA044, 1), 0);
    SendAndCollect(mono);
    SendAndCollect(mono);
    // 2,000 requests for every packet of the block before the newest.
    const auto start = std::chrono::steady_clock::now();
    // Together this asks for 420000 packets, so the number that arrives is set by the budget and
    // not by the demand.
    for (int i = 0; i < 2000; ++i)
        Resend(1, 1, 210);
    // The server may still be answering queued requests after the last was sent: its
    // budget refills until the last resent packet, a full second's worth at the start.
    auto lastArrival = start;
    // The count is out of reach in normal running, so the collection ends by its timeout.
    // lastArrival leaves out the idle tail, which would otherwise make the bound too generous.
    const Datagrams resent = receiver->Collect(100000, 1500ms, &lastArrival);
    const double seconds = std::chrono::duration<double>(lastArrival - start).count();
    const double budget = GigEVision::Protocol::ResendFramesPerSecond * 210.0;
    EXPECT_GT(resent.size(), 0u);
    // The budget starts full and refills as time passes. If the last packet came after 0.5 s, 1.5
    // seconds' worth are allowed, and the 1 covers rounding to a whole packet.
    EXPECT_LE(static_cast<double>(resent.size()), budget * (1 + seconds) + 1)
        << "the resent packets came within " << seconds << " s";
}

struct StreamEnding
{
    const char* name;
    // What ends the stream: a write of port 0, the release of control, the server's end.
    int how;
};

class GigEChannelEnding : public GigEChannel, public ::testing::WithParamInterface<StreamEnding>
{
};

// A long delay between packets must hold up neither the answers to other clients nor the end of
// the stream. Each ending starts while the sender is in the middle of a block.
TEST_P(GigEChannelEnding, WithTheLongestDelayOthersAreAnsweredAndTheStreamEndsAtOnce)
{
    const uint32_t before = Stream().GetPacketDelay();
    // A value out of range is acknowledged with status 0, so the refusal shows only in the delay
    // that stays as it was.
    EXPECT_EQ(client->Write(0x0D08, Channel::MaxDelay + 1), 0);
    EXPECT_EQ(Stream().GetPacketDelay(), before) << "above the bound the write is refused";
    EXPECT_EQ(client->Write(0xA048, Channel::MaxDelay + 1), 0);
    ASSERT_EQ(client->Write(0x0D08, Channel::MaxDelay), 0);
    // 640 x 48 is 30720 bytes or 21 payload packets, so most of the block is still unsent when two
    // datagrams have arrived.
    ASSERT_TRUE(Send(cv::Mat(48, Width, CV_8UC1, cv::Scalar(3))));
    // The leader and the first payload packet: the first delay is under way.
    ASSERT_EQ(receiver->Collect(2, 3s).size(), 2u);

    // Reading needs no control, so a second client can show that requests are answered while the
    // sender waits.
    GvcpClient other(network);
    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(other.Read(0x0000), 0x00001001u);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 100ms);

    begun = std::chrono::steady_clock::now();
    switch (GetParam().how)
    {
    case 0:
        EXPECT_EQ(client->Write(0x0D00, 0), 0);
        EXPECT_FALSE(Stream().IsConnected());
        break;
    case 1:
        EXPECT_EQ(client->Write(0x0A00, 0), 0);
        EXPECT_FALSE(Stream().IsConnected());
        // Releasing control also clears the destination port, so the next owner does not inherit
        // this receiver.
        EXPECT_EQ(client->Read(0x0D00), 0u);
        break;
    default:
        // Destroys the server, so Stream() must not be used after this. TearDown resets it once
        // more, which has to be harmless.
        network.Run([] { GigEVisionServer::ResetInstance(); });
        break;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
}

INSTANTIATE_TEST_SUITE_P(Endings, GigEChannelEnding,
                         ::testing::Values(StreamEnding{"PortZero", 0}, StreamEnding{"ControlReleased", 1},
                                           StreamEnding{"ServerEnds", 2}),
                         [](const auto& info) { return info.param.name; });

TEST_F(GigEChannel, PacketSizesOutsideTheLimitsAreRefusedAndATestPacketFillsThePacketSize)
{
    // A size below the limit is acknowledged but not taken: the register still reads 1500.
    ASSERT_EQ(client->Write(0x0D04, 575), 0);
    EXPECT_EQ(client->Read(0x0D04), 1500u);
    // The top bit asks for a test packet and is not part of the size, which is read back as 600.
    ASSERT_EQ(client->Write(0x0D04, 0x80000000u | 600), 0);
    EXPECT_EQ(Stream().GetPacketSize(), 600);
    const Datagrams test = receiver->Collect(1, 2s);
    ASSERT_EQ(test.size(), 1u);
    // The packet size includes 20 bytes of IP and 8 of UDP header, so 572 bytes reach the
    // receiver.
    EXPECT_EQ(test[0].size(), 600u - 28u);
    EXPECT_EQ(test[0], std::vector<uint8_t>(572, 0));
}

TEST_F(GigEChannel, LargePacketsFitTheLoopback)
{
    ASSERT_EQ(client->Write(0x0D04, 8192), 0);
    EXPECT_EQ(Stream().GetPacketSize(), 8192);
    // Each packet carries 8192 - 28 - 8 = 8156 bytes of pixels, so 307200 bytes need 38 packets,
    // plus leader and trailer.
    const Datagrams block = SendAndCollect(mono, 2 + 38);
    ASSERT_EQ(block.size(), 40u);
    EXPECT_EQ(block[1].size(), 8192u - 28u);
}

TEST_F(GigEChannel, SendImageNeedsAClientInControl)
{
    ASSERT_EQ(client->Write(0x0A00, 0), 0);
    EXPECT_FALSE(Send(mono));
    // Send returning false is not enough; the short wait also shows that nothing went out.
    EXPECT_TRUE(receiver->Collect(1, 200ms).empty());
}

// The channel on its own, not connected: nothing is sent.
class GigEChannelAlone : public ::testing::Test
{
  protected:
    SandboxRoot sandbox;
    FreshProcessObjects fresh;
};

// With no client connected the queue is not drained, so its limit of five can be reached without a
// race.
TEST_F(GigEChannelAlone, FiveImagesWaitAndASixthIsDropped)
{
    GigEVision::RegisterFile registers;
    Channel channel(registers, 0);
    const cv::Mat image(4, 4, CV_8UC1, cv::Scalar(1));
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(channel.QueueImage(image, 0));
    EXPECT_FALSE(channel.QueueImage(image, 0));
}

TEST_F(GigEChannelAlone, APacketSizeAboveTheMaximumIsRefused)
{
    GigEVision::RegisterFile registers;
    Channel channel(registers, 0);
    const int above = channel.GetMaxPacketSize() + 1;
    // The packet size has 16 bits, so on an interface that carries 65535 or more there is no
    // larger value to write.
    if (above > 0xFFFF)
        GTEST_SKIP() << "the interface carries every packet size";
    const uint16_t before = channel.GetPacketSize();
    // The write reports 0 even though the size is refused, so both the channel and the register
    // are checked for the old value.
    EXPECT_EQ(registers.WriteRegister(0x0D04, static_cast<uint32_t>(above), true), 0);
    EXPECT_EQ(channel.GetPacketSize(), before);
    EXPECT_NE(registers.GetValue(0x0D04), static_cast<uint32_t>(above));
}

// Id 0 is reserved, and plain 16-bit addition would turn 65535 into it, so the successor of 65535
// is 1.
TEST(GigEChannelBlockIds, WrapPastTheReservedZero)
{
    EXPECT_EQ(Channel::NextBlockId(1), 2);
    EXPECT_EQ(Channel::NextBlockId(65534), 65535);
    EXPECT_EQ(Channel::NextBlockId(65535), 1);
}

// Compares the thread's processor time with the elapsed time. A delay that only spun would give a
// ratio near 1.
TEST(GigEChannelDelay, AShortDelaySleepsMostOfItsTime)
{
    constexpr int Rounds = 2000;
    double wall = 0;
    double cpu = 0;
    // As the sending thread: with the timer slack at its minimum.
    std::thread pacing(
        [&]
        {
            ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
            // This clock counts the calling thread only, so both readings must be taken inside the
            // thread that is measured.
            timespec cpuBefore{}, cpuAfter{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuBefore);
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < Rounds; ++i)
                Channel::Delay(100);
            wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuAfter);
            // The nanosecond difference may be negative when a second boundary was crossed; adding
            // it to the seconds as a double still gives the right sum.
            cpu = static_cast<double>(cpuAfter.tv_sec - cpuBefore.tv_sec) +
                  static_cast<double>(cpuAfter.tv_nsec - cpuBefore.tv_nsec) * 1e-9;
        });
    // The join also makes wall and cpu readable here, since the thread writes them without a lock.
    pacing.join();
    EXPECT_GE(wall, Rounds * 100e-6);
    EXPECT_LT(cpu / wall, 0.35) << "busy " << cpu << " s of " << wall << " s";
}

// The lower bound is the promise of Delay. The extra 20 ms above it only make room for the
// scheduler.
TEST(GigEChannelDelay, WaitsAtLeastTheDelay)
{
    for (uint32_t microseconds : {50u, 100u, 1000u})
    {
        const auto start = std::chrono::steady_clock::now();
        Channel::Delay(microseconds);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, std::chrono::microseconds(microseconds));
        EXPECT_LT(waited, std::chrono::microseconds(microseconds) + 20ms);
    }
}
} // namespace
