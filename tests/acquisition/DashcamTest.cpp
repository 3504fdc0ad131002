// The recorder's binding of the encoder library (loading, version, information record,
// trust of the file), the limits it takes from the library, the history capacity, the
// video names, the automatic event, the bitrate classes and the frame-rate limit.

#include "DashcamFixture.h"

#include "core/MessageTable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace Sim = KVR::Simulation;

namespace
{

// --- loading the library -----------------------------------------------------------------------

struct LoadCase
{
    // Also becomes the last part of the test's name, so GoogleTest needs it to be unique and made
    // of letters, digits and underscores. The test body compares it too, to find the case that
    // needs root.
    const char* name;
    // Takes the base fixture because DashcamLoadFixture is declared after this struct; the lambdas
    // in the table cast back to it.
    std::function<void(DashcamFixture&)> prepare; // before the recorder is made
    bool available;
    const char* error; // the error logged, null for none
};

// The table's lambdas are not members, so they cannot reach the protected parts of DashcamFixture.
// The public methods here open just the steps they need.
class DashcamLoadFixture : public DashcamFixture, public ::testing::WithParamInterface<LoadCase>
{
  public:
    void InstallLibraryNow() const { InstallLibrary(); }
    // The file exists and is executable but has no library content, so this case reaches the
    // loader and gets its error, whereas a missing file is expected to log none.
    void WriteGarbageLibrary() const { sandbox.WriteFile("/program/libKVREncoder.so", "not a library", 0755); }
    void OpenFolderToEveryone() const { chmod(programFolder.c_str(), 0777); }
};

TEST_P(DashcamLoadFixture, TheLibraryIsTakenOnlyWhenItIsTrustedMatchesAndDescribesItself)
{
    const LoadCase& c = GetParam();
    // Without root the writable folder would not be refused, and the case would fail for a reason
    // that has nothing to do with the recorder.
    if (std::string(c.name) == "FolderWritableByOthers" && geteuid() != 0)
        GTEST_SKIP() << "the file check applies to a process running as root";
    // The folder and the library's answers must be ready before Instance(), since availability is
    // checked straight after it, before any Init().
    c.prepare(*this);
    // Switched on beforehand so that the test can see the recorder switch it off again when the
    // library is refused.
    kvr.enabled.value = true;
    Dashcam& recorder = Dashcam::Instance();

    EXPECT_EQ(recorder.IsLibraryAvailable(), c.available);
    EXPECT_EQ(kvr.enabled.value, c.available) << "recording stays on only with the library";
    // A missing library is an ordinary state: the case without a file expects no error in the log,
    // while each refused file expects exactly one.
    if (c.error == nullptr)
        EXPECT_EQ(LogTexts(LogType::Error).size(), 0u) << AllLogText();
    else
        EXPECT_EQ(CountLog(c.error, LogType::Error), 1) << AllLogText();
    if (!c.available)
    {
        EXPECT_FALSE(recorder.Init());
        EXPECT_EQ(CountLogExact("KVR: Library not installed", LogType::Message), 1);
        EXPECT_EQ(recorder.GetEncoderVersion(), "0.0.0.0");
        EXPECT_EQ(recorder.GetRingBufferSize(), -1);
        EXPECT_EQ(recorder.TriggerEvent(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, DashcamLoadFixture,
    ::testing::Values(LoadCase{"NoLibraryFile", [](DashcamFixture&) {}, false, nullptr},
                      LoadCase{"MatchingLibrary",
                               [](DashcamFixture& f) { static_cast<DashcamLoadFixture&>(f).InstallLibraryNow(); }, true,
                               nullptr},
                      LoadCase{"WrongVersion",
                               [](DashcamFixture& f)
                               {
                                   // Installing the link and changing the answer work together
                                   // because the test program links the same library that the
                                   // recorder loads, so both share one simulation state.
                                   static_cast<DashcamLoadFixture&>(f).InstallLibraryNow();
                                   Sim::SetVersionAnswer(255);
                               },
                               false, "Wrong version of plug-in library './libKVREncoder.so'!"},
                      LoadCase{"RecordOf95Bytes",
                               [](DashcamFixture& f)
                               {
                                   // One byte less than the smallest information record the
                                   // recorder accepts; the next case, with 96 bytes, is the first
                                   // that passes.
                                   static_cast<DashcamLoadFixture&>(f).InstallLibraryNow();
                                   Sim::SetRecordSize(95);
                               },
                               false, "KVR: Error opening KVREncoder library!"},
                      LoadCase{"RecordOf96Bytes",
                               [](DashcamFixture& f)
                               {
                                   static_cast<DashcamLoadFixture&>(f).InstallLibraryNow();
                                   Sim::SetRecordSize(96);
                               },
                               true, nullptr},
                      LoadCase{"FileThatIsNoLibrary",
                               [](DashcamFixture& f) { static_cast<DashcamLoadFixture&>(f).WriteGarbageLibrary(); },
                               false, "libKVREncoder.so: "},
                      LoadCase{"FolderWritableByOthers",
                               [](DashcamFixture& f)
                               {
                                   // The cast holds because the test body passes itself, and
                                   // TEST_P builds it on DashcamLoadFixture.
                                   auto& fixture = static_cast<DashcamLoadFixture&>(f);
                                   fixture.InstallLibraryNow();
                                   fixture.OpenFolderToEveryone();
                               },
                               false, "can be changed by a user other than root"}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

// With three codecs the valid indexes are 0 to 2, so the stored 5 becomes 2. The stored bitrate of
// 50 kbit/s lies below the library's 100 and is raised to it.
TEST_F(DashcamFixture, TheLibraryBoundsTheEncoderSettingsAndClampsTheirValues)
{
    InstallLibrary();
    Sim::SetCodecs({{"H.264", 0, 60}, {"MPEG-4 Part 2", 0, 30}, {"Third", 0, 25}});
    // SetUnchecked skips the range check, so values outside the range are in place before the
    // recorder is made and learns the library's limits.
    kvr.codec.SetUnchecked(5);
    kvr.bitrate.SetUnchecked(50);
    kvr.gopSize.SetUnchecked(240);
    Dashcam& recorder = Dashcam::Instance();
    ASSERT_TRUE(recorder.IsLibraryAvailable());

    EXPECT_EQ(kvr.codec.Value(), 2);
    EXPECT_EQ(kvr.codec.Max(), 2);
    EXPECT_EQ(kvr.bitrate.Min(), 100) << "bit/s of the library in kbit/s";
    EXPECT_EQ(kvr.bitrate.Max(), 40000);
    EXPECT_EQ(kvr.bitrate.Value(), 100);
    // The codec in use here is index 2 with a limit of 25, yet the bound on the setting is the 60
    // of index 0.
    EXPECT_EQ(kvr.fps.Max(), 60) << "the first codec's limit";
    EXPECT_EQ(recorder.GetCodecNames(), (std::vector<std::string>{"H.264", "MPEG-4 Part 2", "Third"}));
    EXPECT_EQ(recorder.GetCodecFrameRateLimits(), (std::vector<int>{60, 30, 25}));
    EXPECT_GT(recorder.GetMinimumWidth(), 0);
    EXPECT_GT(recorder.GetMaximumWidth(), recorder.GetMinimumWidth());
}

// The lower end of the clamp: -1 would be no index into the codec list, so it becomes 0, just as
// an index past the end becomes the last one.
TEST_F(DashcamFixture, ANegativeCodecBecomesTheFirst)
{
    InstallLibrary();
    kvr.codec.SetUnchecked(-1);
    Dashcam::Instance();
    EXPECT_EQ(kvr.codec.Value(), 0);
}

// Loading and creating the encoder are separate steps. The library is still available after
// Instance(); the failure shows in Init(), which then gives the library up, so availability turns
// from true to false.
TEST_F(DashcamFixture, AnEncoderThatCannotBeCreatedLeavesTheRecorderWithoutOne)
{
    InstallLibrary();
    MakeImages("board", 2, 640, 480, true);
    UseVirtualCamera("board");
    Camera::Instance();
    Sim::SetCreationFails(true);
    Dashcam& recorder = Dashcam::Instance();
    ASSERT_TRUE(recorder.IsLibraryAvailable());

    EXPECT_FALSE(recorder.Init());
    EXPECT_FALSE(recorder.IsLibraryAvailable());
    EXPECT_FALSE(recorder.HasEncoder());
    EXPECT_EQ(CountLogExact("KVR: Error opening KVREncoder library!", LogType::Error), 1) << AllLogText();
    EXPECT_EQ(CountLogExact("KVR: Initialization failed!", LogType::Error), 1);
    EXPECT_EQ(CountLogExact("KVR: Library not installed", LogType::Message), 1);
}

// Zero is set unchecked before the camera and the recorder exist. Init() and Configure() must both
// succeed with it.
TEST_F(DashcamFixture, ACameraFrameRateOfZeroGivesTheEncoderTheDefaultRate)
{
    InstallLibrary();
    MakeImages("board", 2, 640, 480, true);
    UseVirtualCamera("board");
    settings.camera.frameRate.SetUnchecked(0);
    Camera::Instance();
    Dashcam& recorder = Dashcam::Instance();
    EXPECT_TRUE(recorder.Init()) << AllLogText();
    EXPECT_TRUE(recorder.HasEncoder());
    EXPECT_TRUE(recorder.Configure());
    recorder.Stop();
}

// --- history capacity ----------------------------------------------------------------------------

struct CapacityCase
{
    // True when the library manages its own memory. This picks the way the capacity is computed,
    // and in this table too little memory makes the recorder unavailable just in that mode.
    bool managed;
    int64_t mebibytes;
    int width, height, bitsPerPixel, fps;
    // In seconds of video, not in frames.
    int capacity; // -1: the recorder becomes unavailable
};

class CapacityTest : public ::testing::TestWithParam<CapacityCase>
{
};

// ComputeHistoryCapacity takes bytes, so the shift by 20 turns MiB into them. It reports
// unavailability through its last argument, which starts as true here so that a false must come
// from the call; the returned number is not looked at then.
TEST_P(CapacityTest, TheHistoryCapacityFollowsTheAvailableMemory)
{
    const CapacityCase& c = GetParam();
    bool available = true;
    const int capacity = Dashcam::ComputeHistoryCapacity(c.managed, c.mebibytes << 20, c.width, c.height,
                                                         c.bitsPerPixel, c.fps, available);
    EXPECT_EQ(available, c.capacity >= 0);
    if (c.capacity >= 0)
        EXPECT_EQ(capacity, c.capacity);
}

INSTANTIATE_TEST_SUITE_P(Memory, CapacityTest,
                         ::testing::Values(CapacityCase{true, 150, 640, 480, 8, 60, 5},
                                           CapacityCase{true, 1024, 640, 480, 8, 60, 41},
                                           CapacityCase{true, 8192, 640, 480, 8, 60, 245},
                                           CapacityCase{true, 100, 640, 480, 8, 60, -1},
                                           // 1 GiB × 0.6 / 307200 bytes = 2097 frames, at 10 fps
                                           CapacityCase{false, 1024, 640, 480, 8, 10, 209},
                                           // a camera without an image size gives no capacity
                                           CapacityCase{false, 1024, 0, 0, 8, 10, 0}));

// The table's row with 100 MiB, seen through Init(): the library loads and reports that it manages
// memory, and Init() then fails and makes it unavailable before there is an encoder.
TEST_F(DashcamFixture, TooLittleMemoryForALibraryManagingItsOwnMakesTheRecorderUnavailable)
{
    InstallLibrary();
    MakeImages("board", 2, 640, 480, true);
    UseVirtualCamera("board");
    Sim::SetManagesMemory(true);
    SetAvailableMemory(100);
    Camera::Instance();
    Dashcam& recorder = Dashcam::Instance();
    ASSERT_TRUE(recorder.DoesLibraryManageMemory());

    EXPECT_FALSE(recorder.Init());
    EXPECT_FALSE(recorder.IsLibraryAvailable());
    EXPECT_FALSE(recorder.HasEncoder());
}

// The wanted history of 10 seconds does not fit into the capacity of 5, so Init() lowers both the
// setting's maximum and its value to 5 and still starts the recorder.
TEST_F(DashcamFixture, ALibraryManagingMemoryBoundsTheVideoTimesByTheCapacity)
{
    InstallLibrary();
    MakeImages("board", 2, 640, 480, true);
    UseVirtualCamera("board");
    Sim::SetManagesMemory(true);
    SetAvailableMemory(150);
    Camera::Instance();
    kvr.enabled.value = true;
    kvr.videoHistoryTime.Set(10);
    Dashcam& recorder = Dashcam::Instance();

    ASSERT_TRUE(recorder.Init());
    EXPECT_EQ(recorder.GetHistoryCapacity(), 5);
    EXPECT_EQ(kvr.videoHistoryTime.Max(), 5);
    EXPECT_EQ(kvr.videoHistoryTime.Value(), 5);
    EXPECT_TRUE(recorder.IsRunning());
    recorder.Stop();
}

// --- video names ---------------------------------------------------------------------------------

struct NameCase
{
    int count;
    std::string systemName;
    std::string expected;
};

class VideoNameTest : public ::testing::TestWithParam<NameCase>
{
};

// The system name is free text that ends up in a file name, so separators and parent-folder parts
// must not survive in it. The start time is passed in ready-made, which keeps the result fixed.
TEST_P(VideoNameTest, TheNameHoldsTheCounterTheSystemNameAndTheStartAndStaysInItsFolder)
{
    const NameCase& c = GetParam();
    EXPECT_EQ(Dashcam::BuildVideoName(c.count, c.systemName, "2024-03-01_12-00-05"), c.expected);
}

// The counter is padded to five digits and a longer one is kept whole. Slashes, backslashes, zero
// bytes and each dot of a pair become underscores, while a single dot stays: "../../" gives six
// underscores after the separating one, and "cron.d" is unchanged. The name with a zero byte needs
// its explicit length, or the string would end after "a".
INSTANTIATE_TEST_SUITE_P(Names, VideoNameTest,
                         ::testing::Values(NameCase{7, "Line1", "00007_Line1_2024-03-01_12-00-05"},
                                           NameCase{123456, "Line1", "123456_Line1_2024-03-01_12-00-05"},
                                           NameCase{1, "../../etc/cron.d/x",
                                                    "00001_______etc_cron.d_x_2024-03-01_12-00-05"},
                                           NameCase{2, "a\\b", "00002_a_b_2024-03-01_12-00-05"},
                                           NameCase{3, std::string("a\0b", 3), "00003_a_b_2024-03-01_12-00-05"},
                                           NameCase{4, "x..y", "00004_x__y_2024-03-01_12-00-05"}));

// --- the automatic event -------------------------------------------------------------------------

struct AutoEventCase
{
    int changed; // pixels of the 100 × 50 event area changed between two frames
    bool save;
};

// Sets an event area from column 10 up to but not including 110 and from row 20 up to but not
// including 70, which is 5000 pixels. With a minimum change of 20 percent, the limit is 1000
// changed pixels.
class AutoEventFixture : public DashcamFixture, public ::testing::WithParamInterface<AutoEventCase>
{
  protected:
    AutoEventFixture()
    {
        kvr.eventAuto.value = true;
        kvr.eventMinChanges.Set(20);
        // Frame() paints 200 on 0, a step well above this bias, so the painted pixels count as
        // changed.
        kvr.eventBias.Set(80);
        kvr.eventAoiLeft.SetUnchecked(10);
        kvr.eventAoiRight.SetUnchecked(110);
        kvr.eventAoiTop.SetUnchecked(20);
        kvr.eventAoiBottom.SetUnchecked(70);
        // The automatic event looks at frames only while the recorder runs.
        Dashcam::Instance().Start();
    }
    // Stops the recorder that the constructor started, also after a test that stopped it already.
    ~AutoEventFixture() override { Dashcam::Instance().Stop(); }

    // A 200 × 100 frame whose event area has `changed` bright pixels.
    static cv::Mat Frame(int changed, int type = CV_8UC1)
    {
        // The first two arguments are rows and columns, so this is 100 high and 200 wide.
        cv::Mat frame(100, 200, type, cv::Scalar::all(0));
        // Fills the area row by row: pixel 1000 lands in row 30, column 10. The column is a byte
        // offset, so with three channels it is multiplied by 3 and moved by 1 to hit green; column
        // 10 becomes byte 31. More than 5000 pixels would run out of the area at row 70.
        for (int i = 0; i < changed; ++i)
            frame.at<uint8_t>(20 + i / 100, (10 + i % 100) * frame.channels() + (frame.channels() > 1 ? 1 : 0)) = 200;
        return frame;
    }
};

// Each check compares with the frame stored by the call before it, so two calls are the least that
// can give an event.
TEST_P(AutoEventFixture, MoreChangedPixelsThanTheShareOfTheAreaAskForASave)
{
    const AutoEventCase& c = GetParam();
    Dashcam& recorder = Dashcam::Instance();
    recorder.CheckAutoEvent(Frame(0));
    EXPECT_EQ(recorder.GetAutoEventCount(), 0) << "the first frame is only stored";
    recorder.CheckAutoEvent(Frame(c.changed));
    EXPECT_EQ(recorder.GetChangedPixels(), c.changed);
    EXPECT_EQ(recorder.GetAutoEventCount(), c.save ? 1 : 0);
}

// The two sides of the limit: 20 percent of 5000 is 1000, and the count must exceed it, so 1000
// does not save and 1001 does.
INSTANTIATE_TEST_SUITE_P(Shares, AutoEventFixture,
                         ::testing::Values(AutoEventCase{1000, false}, AutoEventCase{1001, true}));

// TEST_F works on a fixture with a parameter interface as long as nothing calls GetParam(), which
// has no value here.
TEST_F(AutoEventFixture, ColourFramesAreComparedByTheirGreenChannel)
{
    Dashcam& recorder = Dashcam::Instance();
    recorder.CheckAutoEvent(Frame(0, CV_8UC3));
    cv::Mat blue = Frame(0, CV_8UC3);
    // OpenCV keeps the channels as blue, green, red, so this fills the whole area with full blue
    // and red and leaves green at 0.
    blue(cv::Rect(10, 20, 100, 50)).setTo(cv::Scalar(255, 0, 255));
    recorder.CheckAutoEvent(blue);
    EXPECT_EQ(recorder.GetChangedPixels(), 0) << "blue and red are not looked at";
    EXPECT_EQ(recorder.GetAutoEventCount(), 0);
    // The stored frame has no green, so the 2000 green pixels all count as changed, which is above
    // the limit of 1000.
    recorder.CheckAutoEvent(Frame(2000, CV_8UC3));
    EXPECT_EQ(recorder.GetChangedPixels(), 2000);
    EXPECT_EQ(recorder.GetAutoEventCount(), 1);
}

TEST_F(AutoEventFixture, AnAreaOfAnotherSizeOnlyReplacesTheStoredOneAndAnAreaOutsideIsSkipped)
{
    Dashcam& recorder = Dashcam::Instance();
    recorder.CheckAutoEvent(Frame(0));
    // Narrows the area to 50 × 50. The stored one is 100 × 50, so there is nothing to compare
    // pixel by pixel, although the new frame is bright in the whole area.
    kvr.eventAoiRight.SetUnchecked(60);
    recorder.CheckAutoEvent(Frame(5000));
    EXPECT_EQ(recorder.GetAutoEventCount(), 0) << "no comparison across sizes";
    // Column 400 lies beyond the image's width of 200; cutting out such an area would make OpenCV
    // throw.
    kvr.eventAoiRight.SetUnchecked(400);
    recorder.CheckAutoEvent(Frame(0));
    EXPECT_EQ(recorder.GetAutoEventCount(), 0) << "an area beyond the image is skipped";
    // Back at 50 × 50, the frame equals the one stored at that size. Had the dark frame in between
    // been stored for this area, all 2500 pixels would differ and an event would be counted.
    kvr.eventAoiRight.SetUnchecked(60);
    recorder.CheckAutoEvent(Frame(5000));
    EXPECT_EQ(recorder.GetAutoEventCount(), 0) << "the same frame again changes nothing";
}

// The same pair of frames would change all 5000 pixels on a running recorder, so the zero count
// comes from the stop alone.
TEST_F(AutoEventFixture, AStoppedRecorderLooksAtNoFrame)
{
    Dashcam& recorder = Dashcam::Instance();
    recorder.Stop();
    recorder.CheckAutoEvent(Frame(0));
    recorder.CheckAutoEvent(Frame(5000));
    EXPECT_EQ(recorder.GetAutoEventCount(), 0);
    EXPECT_FALSE(recorder.IsSaveRequested());
}

// Runs Stop() and Start() on one thread against CheckAutoEvent() on another, to show that a stop
// does not wait forever while new save requests keep coming.
TEST_F(AutoEventFixture, AStopEndsWhileAutomaticEventsFireEveryFrame)
{
    Dashcam& recorder = Dashcam::Instance();
    std::atomic<bool> firing{true};
    // The process thread: every frame differs from the one before it.
    std::thread events(
        [&]
        {
            // Built once before the loop so that the calls follow each other quickly. Alternating
            // them changes all 5000 pixels on every comparison.
            const cv::Mat frames[2] = {Frame(0), Frame(5000)};
            for (unsigned i = 0; firing; ++i)
                recorder.CheckAutoEvent(frames[i % 2]);
        });
    // Counted by the restarting thread and read by the waiting one, hence atomic; it also tells
    // how far the run got if it hangs.
    std::atomic<int> cycles{0};
    std::thread restarts(
        [&]
        {
            for (int i = 0; i < 100; ++i, ++cycles)
            {
                recorder.Stop();
                recorder.Start();
            }
        });
    // The wait has a time limit because joining the thread directly would block the whole test run
    // on a hang.
    const bool ended = WaitFor([&] { return cycles == 100; }, 60s);
    if (!ended)
    {
        // A stop that hangs cannot be undone: the program ends here.
        ADD_FAILURE() << "a stop hung after " << cycles << " cycles";
        // Returning instead would destroy threads that can still be joined, which makes the C++
        // runtime terminate the program; _exit runs no destructors and still reports a failure.
        _exit(1);
    }
    // The restarts are joined first so that events keep firing through the last stop; only then is
    // the event thread told to end.
    restarts.join();
    firing = false;
    events.join();
    // Without this the test could pass with no event ever having met a stop.
    EXPECT_GT(recorder.GetAutoEventCount(), 0) << "events fired meanwhile";
}

// --- bitrate classes and the frame-rate limit ----------------------------------------------------

struct QualityCase
{
    int bitrate;
    int quality;
};

class QualityFixture : public DashcamFixture, public ::testing::WithParamInterface<QualityCase>
{
};

// No library is installed here: the class follows from the image size, the frame rate and the
// bitrate alone.
TEST_P(QualityFixture, TheBitrateClassComparesWithTheBaseRateOfTheImage)
{
    MakeImages("board", 2, 640, 480);
    UseVirtualCamera("board");
    // The expected classes hold for this image size only, so a wrong size ends the test here.
    ASSERT_EQ(Camera::Instance().GetImageWidth(), 640);
    ASSERT_EQ(Camera::Instance().GetImageHeight(), 480);
    kvr.fps.Set(10);
    kvr.bitrate.Set(GetParam().bitrate);
    EXPECT_EQ(Dashcam::Instance().GetQuality(), GetParam().quality) << "base 640 × 480 × 10 × 4.875e-5 = 149";
}

// The product is 149.76, cut to 149. A bitrate up to the base is class 0, above it class 1, and
// from four times the base, 4 × 149 = 596, class 2.
INSTANTIATE_TEST_SUITE_P(Classes, QualityFixture,
                         ::testing::Values(QualityCase{149, 0}, QualityCase{150, 1}, QualityCase{595, 1},
                                           QualityCase{596, 2}));

// Setting a class works back to a bitrate from the uncut base of 149.76: class 1 gives twice that,
// 299.52 cut to 299, and 5 gives four times, 599.04 cut to 599. Both fall into the matching
// classes when read back.
TEST_F(DashcamFixture, SettingAQualityRecordsTheNewBitrate)
{
    MakeImages("board", 2, 640, 480);
    UseVirtualCamera("board");
    Camera::Instance();
    kvr.fps.Set(10);
    kvr.bitrate.Set(1000);
    Dashcam& recorder = Dashcam::Instance();
    recorder.SetQuality(1);
    EXPECT_EQ(kvr.bitrate.Value(), 299);
    EXPECT_EQ(recorder.GetQuality(), 1);
    recorder.SetQuality(5);
    EXPECT_EQ(kvr.bitrate.Value(), 599);
    // Two records, one for each SetQuality(); the plain Set() calls above leave none.
    const auto records = settings.changeHistory.GetRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records.back().name, "bitrate");
}

struct FrameRateCase
{
    int exposure; // µs
    int limit;
};

class FrameRateFixture : public DashcamFixture, public ::testing::WithParamInterface<FrameRateCase>
{
};

// An image cannot take less time than its exposure, so the rate is bounded by 1000000 divided by
// the exposure in µs. The bound shows both in the getter and in the setting's maximum.
TEST_P(FrameRateFixture, LongExposuresBoundTheFrameRateAndShortOnesDoNot)
{
    InstallLibrary();
    settings.camera.exposure.Set(GetParam().exposure);
    Dashcam& recorder = Dashcam::Instance();
    EXPECT_EQ(recorder.GetMaxFrameRate(), GetParam().limit);
    EXPECT_EQ(kvr.fps.Max(), GetParam().limit);
}

// 20000 µs allow 50 images a second and 100000 µs allow 10. At 1000 µs the exposure would allow
// 1000, so the encoder's 60 remains the bound; 999 and 1000 show that nothing jumps there.
INSTANTIATE_TEST_SUITE_P(Exposures, FrameRateFixture,
                         ::testing::Values(FrameRateCase{10, 60}, FrameRateCase{999, 60}, FrameRateCase{1000, 60},
                                           FrameRateCase{20000, 50}, FrameRateCase{100000, 10}));

} // namespace

namespace
{

// --- configuring, restarting, limits -------------------------------------------------------------

TEST_F(DashcamFixture, ARestartWhoseConfigurationFailsSwitchesRecordingOff)
{
    InstallLibrary();
    MakeImages("board", 2, 640, 480, true);
    UseVirtualCamera("board");
    kvr.enabled.value = true;
    Camera::Instance();
    Dashcam& recorder = Dashcam::Instance();
    // With recording enabled, Init() also starts the recorder, hence state 1 without a call of
    // Start().
    ASSERT_TRUE(recorder.Init());
    EXPECT_TRUE(recorder.IsRunning());
    EXPECT_EQ(kvr.recorderState, 1);
    EXPECT_EQ(recorder.GetEncoderVersion(), "1.0.0.0");
    EXPECT_GT(recorder.GetRingBufferSize(), 0);

    // A codec the encoder does not offer.
    kvr.codec.SetUnchecked(7);
    // The failed configuration by itself leaves recording enabled, as the state 2 after the stop
    // shows.
    EXPECT_FALSE(recorder.Configure());
    recorder.Stop();
    EXPECT_EQ(kvr.recorderState, 2) << "stopped while enabled";
    // Restart() meets the same bad codec, and its failure clears the enabled setting. The state
    // then becomes 0, not 2, since recording is no longer wanted.
    recorder.Restart();
    EXPECT_FALSE(kvr.enabled.value);
    EXPECT_EQ(kvr.recorderState, 0);
    EXPECT_FALSE(recorder.IsRunning());
}

TEST_F(DashcamFixture, ANarrowAreaOfInterestIsWidenedToTheEncodersSmallestFrame)
{
    InstallLibrary();
    kvr.enabled.value = true;
    Dashcam& recorder = Dashcam::Instance();
    const int minimum = recorder.GetMinimumWidth();
    // Keeps the area below valid: with a minimum above 8, right stays greater than left.
    ASSERT_GT(minimum, 8);
    // Both edges belong to the area, so it is minimum - 7 pixels wide, just too narrow for the
    // encoder.
    int left = 10, right = 10 + minimum - 8, top = 0, bottom = 479;
    EXPECT_TRUE(recorder.LimitAoi(left, right, top, bottom));
    // The widened area starts at column 0 and ends at minimum - 1, exactly the smallest width; the
    // rows are left as they were.
    EXPECT_EQ(left, 0);
    EXPECT_EQ(right, minimum - 1);
    EXPECT_EQ(bottom, 479);
    kvr.enabled.value = false;
    // Three pixels would need widening too, so the false result comes from recording being off and
    // not from an area that already fits.
    left = 10;
    right = 12;
    EXPECT_FALSE(recorder.LimitAoi(left, right, top, bottom)) << "only while recording is on";
}

} // namespace
