// The encoder stand-in libKVREncoder.so through its exports: the information record, the
// ring, a written video that OpenCV's reader plays, the callbacks, the loader, and the
// control interface.

#include "KVREncoder.h"
#include "KVRSimulation.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace Sim = KVR::Simulation;
using namespace std::chrono_literals;

namespace
{

// Drives the encoder library through its exports, with the simulation's switches set back before
// and after each test so that a changed version, record or failure mode does not reach the next
// one. Tests make their encoder through Create, which leaves it in the shared member for the
// destructor to destroy. Frames go in through PushFrame once recording has started, WriteVideo
// turns the kept ones into a file, and OpenCV and the library's own loader read that file back.
class KvrEncoderFixture : public ::testing::Test
{
  protected:
    KvrEncoderFixture() { Sim::Reset(); }
    ~KvrEncoderFixture() override
    {
        // Null when a test made no encoder, had its creation refused, or destroyed the encoder
        // itself and cleared the member.
        if (encoder != nullptr)
            DestroyKVREncoder(encoder);
        Sim::Reset();
    }

    // An encoder of 160 × 120 colour frames at a rate high enough to keep every frame pushed.
    KVREncoder* Create(int history, int future, int fps = 1000)
    {
        // Overwrites the member, so a test may call this again only when the encoder before was
        // null or has been destroyed.
        encoder = CreateKVREncoder(160, 120, 24, 20, 4000, fps, 1, history, future, 10, 0);
        return encoder;
    }

    // The blue value follows the index, so neighbouring frames differ: frame 19 has 190, frame 25
    // has 250, and frame 26 wraps to 5.
    static cv::Mat Frame(int i) { return cv::Mat(120, 160, CV_8UC3, cv::Scalar(i * 10 % 255, 128, 40)); }

    // Members go after the destructor's body has run, so the encoder is destroyed while the
    // sandbox still exists.
    SandboxRoot sandbox;
    KVREncoder* encoder = nullptr;
};

TEST_F(KvrEncoderFixture, TheInformationRecordDescribesTheLibrary)
{
    EXPECT_EQ(CheckKVRVersion(), KVRInterfaceVersion);
    const KVREncoderInfo* info = GetKVREncoderInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->size, sizeof(KVREncoderInfo));
    // The next test sets the size to 95, which has to differ from the real one for the change to
    // show.
    EXPECT_GT(info->size, 95u);
    EXPECT_LT(info->bitrateMin, info->bitrateMax);
    EXPECT_LT(info->widthMin, info->widthMax);
    EXPECT_LE(info->gopMin, info->gopMax);
    ASSERT_EQ(info->codecs.size(), 2u);
    EXPECT_EQ(info->codecs[0].name, "H.264");
    EXPECT_EQ(info->codecs[0].fpsLimit, 60);
    EXPECT_EQ(info->managesMemory, 0);
}

TEST_F(KvrEncoderFixture, TheControlsChangeWhatTheLibraryAnswers)
{
    EXPECT_EQ(Sim::Execute("version 255"), "ok");
    EXPECT_EQ(CheckKVRVersion(), 255);
    EXPECT_EQ(Sim::Execute("record-size 95"), "ok");
    EXPECT_EQ(GetKVREncoderInfo()->size, 95u);
    EXPECT_EQ(Sim::Execute("memory 1"), "ok");
    EXPECT_EQ(GetKVREncoderInfo()->managesMemory, 1);
    EXPECT_EQ(Sim::Execute("fail-create 1"), "ok");
    EXPECT_EQ(Create(1, 0), nullptr);
    // rfind with position 0 looks at the start alone, so a result of 0 means the reply begins with
    // the word. The memory switch takes 1 but refuses 2.
    EXPECT_EQ(Sim::Execute("memory 2").rfind("error", 0), 0u);
    EXPECT_EQ(Sim::Execute("launch").rfind("error", 0), 0u);
    EXPECT_EQ(Sim::Execute("status").rfind("ok", 0), 0u);
    Sim::SetCodecs({{"Only", 0, 25}});
    EXPECT_EQ(GetKVREncoderInfo()->codecs.size(), 1u);
    // One reset has to undo the version and the refused creation together, as the two checks after
    // it show.
    Sim::Reset();
    EXPECT_EQ(CheckKVRVersion(), KVRInterfaceVersion);
    EXPECT_NE(Create(1, 0), nullptr);
}

TEST_F(KvrEncoderFixture, AControlFifoTakesCommandsWhileAnEncoderExists)
{
    const std::string fifo = sandbox.Path() + "kvr-control";
    // Set before the encoder is made, because the FIFO must already be there when Create returns.
    setenv("KVR_SIM_CONTROL", fifo.c_str(), 1);
    ASSERT_NE(Create(1, 0), nullptr);
    struct stat info;
    ASSERT_EQ(stat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    // The temporary stream closes at the end of the statement, which flushes the command into the
    // FIFO.
    std::ofstream(fifo) << "version 300\n";
    // The library reads the FIFO in its own time, so the test polls for up to 500 x 2 ms, one
    // second.
    for (int i = 0; i < 500 && CheckKVRVersion() != 300; ++i)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(CheckKVRVersion(), 300);
    DestroyKVREncoder(encoder);
    // Cleared so that the fixture's destructor does not destroy the encoder a second time.
    encoder = nullptr;
    unsetenv("KVR_SIM_CONTROL");
    EXPECT_FALSE(std::filesystem::exists(fifo)) << "the FIFO goes with the last encoder";
}

TEST_F(KvrEncoderFixture, AWrittenVideoHoldsTheHistoryAndPlaysInOpenCvsReader)
{
    ASSERT_NE(Create(2, 0), nullptr);
    // The ring holds history plus future seconds at the frame rate, and one more: (2 + 0) x 1000 +
    // 1 = 2001.
    EXPECT_EQ(encoder->GetRingCapacity(), 2 * 1000 + 1);
    std::vector<std::string> events;
    // Both callbacks refer to the local list, so no video may be written once the test body has
    // returned.
    encoder->SetVideoStartedCallback([&](const std::string& path) { events.push_back("started " + path); });
    encoder->SetVideoSavedCallback([&] { events.push_back("saved"); });

    cv::Mat frame = Frame(0);
    // Pushed before the recording starts: it counts as pushed but must not turn up in the video.
    encoder->PushFrame(frame);
    EXPECT_EQ(Sim::GetFramesPushed(), 1u);
    encoder->StartRecording();
    for (int i = 0; i < 20; ++i)
    {
        frame = Frame(i);
        encoder->PushFrame(frame);
        // At 1000 frames a second the frames are 1 ms apart, so a gap of 2 ms keeps any of the 20
        // from being thinned out.
        std::this_thread::sleep_for(2ms);
    }
    const std::string path = sandbox.Path() + "event.mp4";
    EXPECT_EQ(encoder->WriteVideo(path), 20) << "the frame before the start is not kept";
    // The list is read without waiting, so both callbacks must have run, in this order, before
    // WriteVideo returned.
    EXPECT_EQ(events, (std::vector<std::string>{"started " + path, "saved"}));
    EXPECT_EQ(Sim::GetVideosWritten(), 1u);
    EXPECT_NE(encoder->GetInfo().find("in MP4"), std::string::npos) << encoder->GetInfo();

    cv::VideoCapture reader(path, cv::CAP_FFMPEG);
    ASSERT_TRUE(reader.isOpened());
    int frames = 0;
    cv::Mat decoded;
    while (reader.read(decoded))
    {
        EXPECT_EQ(decoded.size(), cv::Size(160, 120));
        ++frames;
    }
    EXPECT_EQ(frames, 20);

    KVRVideoLoader* loader = CreateKVRVideoLoader();
    KVRVideoInfo info;
    ASSERT_TRUE(loader->GetVideoInfo(path, info));
    EXPECT_EQ(info.width, 160);
    EXPECT_EQ(info.height, 120);
    EXPECT_EQ(info.frames, 20);
    EXPECT_FALSE(info.codec.empty());
    int count = 0;
    int duration = 0;
    // Convert reports the number of frames and returns while the conversion still runs; the loop
    // below follows its progress for at most 2.5 s.
    ASSERT_EQ(loader->Convert(path, count, duration), 0);
    EXPECT_EQ(count, 20);
    int converted = 0;
    for (int i = 0; i < 500 && loader->IsRunning(converted); ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(converted, 20);
    // Frames count from 0, so 19 is the last of 20 and 20 gives an empty result.
    const std::vector<uint8_t> jpeg = loader->GetFrameJpeg(19);
    EXPECT_EQ(cv::imdecode(jpeg, cv::IMREAD_COLOR).size(), cv::Size(160, 120));
    EXPECT_TRUE(loader->GetFrameJpeg(20).empty());
    EXPECT_EQ(loader->Convert(sandbox.Path() + "missing.mp4", count, duration), -1);
    EXPECT_FALSE(loader->GetVideoInfo(sandbox.Path() + "missing.mp4", info));
    DestroyKVRVideoLoader(loader);
}

TEST_F(KvrEncoderFixture, FutureFramesArePushedAfterTheEventAndFasterFramesAreThinnedOut)
{
    ASSERT_NE(Create(0, 1, 50), nullptr);
    encoder->StartRecording();
    std::atomic<bool> stop{false};
    // 500 frames a second for an encoder of 50.
    std::thread camera(
        [&]
        {
            for (int i = 0; !stop; ++i)
            {
                cv::Mat frame = Frame(i);
                encoder->PushFrame(frame);
                std::this_thread::sleep_for(2ms);
            }
        });
    // The call waits for one second of frames after the event, so they have to be pushed by
    // another thread meanwhile.
    const int frames = encoder->WriteVideo(sandbox.Path() + "future.mp4");
    stop = true;
    // Joined before the checks, because the thread uses the encoder and the local stop flag.
    camera.join();
    // One second at 50 a second gives about 50 frames, and the ring holds 51 at most. Unthinned,
    // about 500 would have come.
    EXPECT_GE(frames, 40);
    EXPECT_LE(frames, 51);
}

TEST_F(KvrEncoderFixture, StoppedRecordingKeepsNoFramesAndAFailedWriteWritesNothing)
{
    ASSERT_NE(Create(1, 0), nullptr);
    encoder->StartRecording();
    cv::Mat frame = Frame(1);
    encoder->PushFrame(frame);
    encoder->StopRecording();
    // The frame pushed while recording was on is gone after the stop, so there is nothing to write
    // and no file appears.
    EXPECT_EQ(encoder->WriteVideo(sandbox.Path() + "empty.mp4"), 0);
    EXPECT_FALSE(std::filesystem::exists(sandbox.Path() + "empty.mp4"));
    encoder->StartRecording();
    encoder->PushFrame(frame);
    Sim::SetWriteFails(true);
    // A failed write gives 0, the same result as a write without frames.
    EXPECT_EQ(encoder->WriteVideo(sandbox.Path() + "failed.mp4"), 0);
    EXPECT_FALSE(encoder->Configure(160, 120, 24, 4000, 0, 1, 1, 0, 10, 0)) << "a frame rate of 0";
    // The last argument picks the codec. The library lists two, so 7 is refused and 1 is taken.
    EXPECT_FALSE(encoder->Configure(160, 120, 24, 4000, 25, 1, 1, 0, 10, 7)) << "no codec 7";
    EXPECT_TRUE(encoder->Configure(160, 120, 24, 4000, 25, 1, 1, 1, 10, 1));
    // The accepted settings resize the ring: (1 + 1) x 25 + 1 = 51.
    EXPECT_EQ(encoder->GetRingCapacity(), 2 * 25 + 1);
}

} // namespace
