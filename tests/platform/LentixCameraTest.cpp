// The camera library's virtual camera: it replays the files of its folder cropped to the
// AOI, takes images per software trigger, per external pulse or in free run, hands its
// buffers out and takes them back without losing any, and fails as told.

#include "LentixFixture.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Sim = Lentix::Simulation;
using namespace std::chrono_literals;

namespace
{

// A private folder with image files whose pixels tell which file and which place they
// come from: blue = 40 x file number + 1, green = column, red = row.
class ImageFolder
{
  public:
    ImageFolder()
    {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a literal.
        char pattern[] = "/tmp/lentixtest.XXXXXX";
        path = mkdtemp(pattern);
    }
    // Removes the whole folder, including files that did not come from Add, such as a text file a
    // test put there.
    ~ImageFolder() { std::filesystem::remove_all(path); }

    // Writes the picture and returns it for comparison. PNG and BMP lose nothing, so the returned
    // pixels equal those the camera reads from the file.
    cv::Mat Add(const std::string& name, int number, int width = 64, int height = 48)
    {
        cv::Mat image(height, width, CV_8UC3);
        for (int y = 0; y < height; ++y)
        {
            for (int x = 0; x < width; ++x)
            {
                // File 2 at column 5, row 7 gives (81, 5, 7). The + 1 keeps blue above zero for
                // file 0 too. The casts wrap at 256, so sizes up to 256 and numbers up to 6 stay
                // unambiguous.
                image.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(40 * number + 1), uchar(x), uchar(y));
            }
        }
        EXPECT_TRUE(cv::imwrite(path + "/" + name, image));
        return image;
    }

    std::string path;
};

class LentixCamera : public LentixFixture
{
  protected:
    // Installs the virtual camera on the folder with an AOI, and allocates and queues
    // `count` buffers, in the order the camera controller uses.
    void Start(const std::string& folder, int left, int top, int right, int bottom, int format, int mode, int count = 3)
    {
        // A failed ASSERT leaves this helper but not the calling test, which then runs on with a
        // partly set up camera.
        ASSERT_EQ(LX_install_camera(LX_CAMERA_VIRTUAL), LX_OK);
        ASSERT_EQ(LX_set_special_option(("FilePath:" + folder).c_str(), 0), LX_OK) << LastError();
        // All four edges belong to the area: 0 to 63 is 64 pixels wide.
        ASSERT_EQ(LX_set_aoi(left, top, right, bottom, format), LX_OK) << LastError();
        buffers.assign(size_t(count), GrabBuffer{});
        for (GrabBuffer& buffer : buffers)
        {
            ASSERT_EQ(LX_alloc_image(&buffer), LX_OK) << LastError();
        }
        for (GrabBuffer& buffer : buffers)
        {
            ASSERT_EQ(LX_append_image(buffer), LX_OK) << LastError();
        }
        // Comes last, when the buffers are queued, so that a mode that takes images by itself has
        // somewhere to put them.
        ASSERT_EQ(LX_set_trigger_mode(mode), LX_OK);
    }

    void Stop()
    {
        // Stopping hands the buffers back to the caller, and a buffer still with the camera cannot
        // be freed. A second stop is accepted too, so tests may stop the camera themselves first,
        // or still hold images they took.
        EXPECT_EQ(LX_stop_image(), LX_OK);
        for (GrabBuffer& buffer : buffers)
        {
            EXPECT_EQ(LX_free_image(buffer), LX_OK) << LastError();
        }
        buffers.clear();
        // Uninstalled after the frees, since buffers left allocated stay counted beyond the
        // installation.
        LX_uninstall_camera();
    }

    // Counts images for a while, handing every buffer straight back.
    int CountImages(std::chrono::milliseconds duration)
    {
        int images = 0;
        const auto end = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < end)
        {
            GrabBuffer buffer{};
            // The short time-out lets the loop look at the clock again when no image comes, so the
            // count ends about 20 ms late at most.
            if (LX_get_image(&buffer, 20) == LX_OK)
            {
                ++images;
                // Given back at once, because the camera fills queued buffers and would run out of
                // them.
                EXPECT_EQ(LX_append_image(buffer), LX_OK);
            }
        }
        return images;
    }

    // The descriptors Start allocated. They belong to the test until Stop frees them; a test that
    // frees them by hand clears the list.
    std::vector<GrabBuffer> buffers;
};

TEST_F(LentixCamera, ReplaysTheFolderInNameOrderLoopedAndCroppedToTheAoi)
{
    ImageFolder folder;
    std::vector<cv::Mat> files(3);
    // Added out of name order, so a replay in the order of creation would fail. The index in the
    // list is the place by name.
    files[2] = folder.Add("c.png", 2);
    files[0] = folder.Add("a.png", 0);
    files[1] = folder.Add("b.bmp", 1);
    std::ofstream(folder.path + "/notes.txt") << "not an image";

    // Installed without setting an AOI first, to see that the sensor takes its size and format
    // from the files.
    ASSERT_EQ(LX_install_camera(LX_CAMERA_VIRTUAL), LX_OK);
    ASSERT_EQ(LX_set_special_option(("FilePath:" + folder.path).c_str(), 0), LX_OK) << LastError();
    int type = 0, left, top, width, lineHeight, lines, format;
    ASSERT_EQ(LX_get_camera_type(&type), LX_OK);
    EXPECT_EQ(type, LX_CAMERA_VIRTUAL);
    ASSERT_EQ(LX_get_scan_param(&left, &top, &width, &lineHeight, &lines, &format), LX_OK);
    EXPECT_EQ(width, 64);
    // The height comes as line height times number of lines; only the product is checked, not how
    // it is split.
    EXPECT_EQ(lineHeight * lines, 48);
    EXPECT_EQ(format, LX_FORMAT_RGB24); // colour files
    int right, bottom;
    ASSERT_EQ(LX_get_aoi(&left, &top, &right, &bottom, &format), LX_OK);
    // The default area is the whole picture with its edges included, so the right edge is 64 - 1.
    EXPECT_EQ(right, 63);
    EXPECT_EQ(bottom, 47);
    LX_uninstall_camera();

    // With rate 0 the camera waits for buffers to come back and skips no file, which the
    // comparison with file i % 3 relies on.
    Sim::SetFrameRate(0);
    const cv::Rect aoi(8, 4, 32, 40); // left 8 .. right 39, top 4 .. bottom 43
    Start(folder.path, 8, 4, 39, 43, LX_FORMAT_RGB24, LX_TRIGGER_FREE_RUN);
    int w = 0, h = 0, order = 0;
    ASSERT_EQ(LX_get_image_size(&w, &h), LX_OK);
    EXPECT_EQ(w, 32);
    EXPECT_EQ(h, 40);
    ASSERT_EQ(LX_get_pixel_order(&order), LX_OK);
    EXPECT_EQ(order, LX_PIXEL_ORDER_RGB);

    // Seven images go twice round the three files and start a third time, and they need more than
    // the three buffers, so buffers are reused as well.
    for (int i = 0; i < 7; ++i)
    {
        GrabBuffer buffer{};
        ASSERT_EQ(LX_get_image(&buffer, 2000), LX_OK) << "image " << i;
        cv::Mat expected;
        // OpenCV holds the files as BGR while the camera delivers RGB, so the cropped expectation
        // is converted first.
        cv::cvtColor(files[size_t(i % 3)](aoi), expected, cv::COLOR_BGR2RGB);
        // This only wraps the camera's memory without a copy, so the comparison has to come before
        // the buffer goes back.
        cv::Mat got(h, w, CV_8UC3, buffer.pixels);
        // NORM_INF is the largest single difference, so 0 means that all pixels are equal.
        EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0) << "image " << i << " is not file " << i % 3;
        ASSERT_EQ(LX_append_image(buffer), LX_OK);
    }
    Stop();

    // The same files as mono 8-bit images.
    Start(folder.path, 0, 0, 63, 47, LX_FORMAT_MONO8, LX_TRIGGER_FREE_RUN);
    GrabBuffer buffer{};
    // A new start begins the replay again at the first file by name.
    ASSERT_EQ(LX_get_image(&buffer, 2000), LX_OK);
    cv::Mat grey;
    cv::cvtColor(files[0], grey, cv::COLOR_BGR2GRAY);
    EXPECT_EQ(cv::norm(cv::Mat(48, 64, CV_8UC1, buffer.pixels), grey, cv::NORM_INF), 0);
    Stop();
}

TEST_F(LentixCamera, SoftwareTriggerTakesExactlyOneImagePerTrigger)
{
    ImageFolder folder;
    folder.Add("a.png", 0);
    Start(folder.path, 0, 0, 63, 47, LX_FORMAT_RGB24, LX_TRIGGER_SOFTWARE);

    GrabBuffer buffer{};
    EXPECT_EQ(LX_get_image(&buffer, 150), LX_TIMEOUT) << "an image without a trigger";
    ASSERT_EQ(LX_trigger_image(), LX_OK);
    ASSERT_EQ(LX_get_image(&buffer, 2000), LX_OK);
    EXPECT_EQ(LX_append_image(buffer), LX_OK);
    EXPECT_EQ(LX_get_image(&buffer, 200), LX_TIMEOUT) << "a second image from one trigger";

    // Triggers add up: two given before any image is taken still bring two images.
    ASSERT_EQ(LX_trigger_image(), LX_OK);
    ASSERT_EQ(LX_trigger_image(), LX_OK);
    EXPECT_EQ(LX_get_image(&buffer, 2000), LX_OK);
    EXPECT_EQ(LX_get_image(&buffer, 2000), LX_OK);
    // Two of the three buffers are with the caller and one is still queued, so this time-out comes
    // from the missing trigger and not from a lack of buffers.
    EXPECT_EQ(LX_get_image(&buffer, 200), LX_TIMEOUT);
    // One image from the first trigger and two from the pair; the waits that timed out added none.
    EXPECT_EQ(Sim::GetFrameCount(), 3u);
    EXPECT_FALSE(Sim::FireExternalPulse()) << "a pulse is not a trigger in software-trigger mode";
    Stop();
}

TEST_F(LentixCamera, AnAbortEndsTheWaitForAnImageOnceWhateverItsTimeOut)
{
    ImageFolder folder;
    folder.Add("a.png", 0);
    Start(folder.path, 0, 0, 63, 47, LX_FORMAT_RGB24, LX_TRIGGER_EXTERNAL);

    // A waiting call is woken at once.
    GrabBuffer buffer{};
    uint32_t code = LX_OK;
    // The time-out of 60 s is far above the 1 s allowed below, so a quick return must come from
    // the abort. The code is read after the join, so it needs no lock.
    std::thread taker([&] { code = LX_get_image(&buffer, 60000); });
    const auto limit = std::chrono::steady_clock::now() + 5s;
    // An abort sent too early would be kept for the next call and would not show that a waiting
    // one is woken. The 5 s limit keeps a call that does not wait from holding up the test.
    while (Sim::GetWaitingTakers() == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    EXPECT_EQ(Sim::GetWaitingTakers(), 1u) << "the call is waiting";
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(LX_abort_get_image(), LX_OK);
    taker.join();
    EXPECT_EQ(code, LX_ABORTED);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_EQ(Sim::GetWaitingTakers(), 0u);

    // An abort before the call ends the next call, and only that one.
    ASSERT_EQ(LX_abort_get_image(), LX_OK);
    // The abort came while no call was waiting, so it was remembered; otherwise this call would
    // last a minute.
    EXPECT_EQ(LX_get_image(&buffer, 60000), LX_ABORTED);
    ASSERT_TRUE(Sim::FireExternalPulse());
    EXPECT_EQ(LX_get_image(&buffer, 2000), LX_OK) << "images come as before";
    EXPECT_EQ(LX_append_image(buffer), LX_OK);

    // A stop drops an abort no call took.
    ASSERT_EQ(LX_abort_get_image(), LX_OK);
    ASSERT_EQ(LX_stop_image(), LX_OK);
    // The stop gave the buffers back to the caller, so they are queued again for the new
    // acquisition. The trigger mode outlasts the stop: the pulse below is taken without setting it
    // again.
    for (const GrabBuffer& queued : buffers)
        ASSERT_EQ(LX_append_image(queued), LX_OK);
    ASSERT_TRUE(Sim::FireExternalPulse());
    EXPECT_EQ(LX_get_image(&buffer, 2000), LX_OK) << "a stale abort ended the wait of a new acquisition";
    Stop();
}

TEST_F(LentixCamera, ExternalPulsesTakeOneImageEach)
{
    ImageFolder folder;
    folder.Add("a.png", 0);
    Start(folder.path, 0, 0, 63, 47, LX_FORMAT_RGB24, LX_TRIGGER_EXTERNAL);

    GrabBuffer buffer{};
    ASSERT_EQ(LX_trigger_image(), LX_OK); // software triggers do nothing here
    EXPECT_EQ(LX_get_image(&buffer, 150), LX_TIMEOUT);
    // One call can give several pulses, and they are kept like software triggers until the images
    // are taken.
    ASSERT_TRUE(Sim::FireExternalPulse(2));
    EXPECT_EQ(LX_get_image(&buffer, 2000), LX_OK);
    EXPECT_EQ(LX_get_image(&buffer, 2000), LX_OK);
    EXPECT_EQ(LX_get_image(&buffer, 200), LX_TIMEOUT);
    Stop();
    EXPECT_FALSE(Sim::FireExternalPulse()) << "a pulse while nothing is installed";
}

TEST_F(LentixCamera, ThePeopleFifoDrivesARunningCamera)
{
    ImageFolder folder;
    folder.Add("a.png", 0);
    const std::string fifo = folder.path + "/control";
    setenv("LENTIX_SIM_CONTROL", fifo.c_str(), 1);
    // The reset makes the library look at the variable just set; the one at the end, after it is
    // unset, removes the FIFO.
    Sim::Reset();
    Start(folder.path, 0, 0, 63, 47, LX_FORMAT_RGB24, LX_TRIGGER_EXTERNAL);

    // The break applies to the next image, so the first pulse brings a broken one and the second a
    // whole one.
    std::ofstream(fifo) << "break\npulse 2\n" << std::flush;
    GrabBuffer buffer{};
    EXPECT_EQ(LX_get_image(&buffer, 5000), LX_BROKEN_IMAGE);
    EXPECT_EQ(LX_get_image(&buffer, 5000), LX_OK);
    std::ofstream(fifo) << "skip 3\npulse\n" << std::flush;
    // Neither earlier image was given back, so this one uses the last of the three buffers.
    EXPECT_EQ(LX_get_image(&buffer, 5000), LX_OK);
    // Two images, three skipped numbers and one more image make 6.
    EXPECT_EQ(Sim::GetFrameCount(), 6u);
    Stop();

    unsetenv("LENTIX_SIM_CONTROL");
    Sim::Reset();
    EXPECT_FALSE(std::filesystem::exists(fifo)) << "the FIFO the library made is removed";
}

TEST_F(LentixCamera, FreeRunKeepsRoughlyToItsRate)
{
    ImageFolder folder;
    folder.Add("a.png", 0);
    Start(folder.path, 0, 0, 63, 47, LX_FORMAT_RGB24, LX_TRIGGER_FREE_RUN);

    // 20 images per second by the camera's own option.
    ASSERT_EQ(LX_set_special_option("FrameRate", 2000), LX_OK) << LastError();
    int paced = CountImages(1000ms);
    // About 20 are due in one second; the wide limits allow for a busy machine.
    EXPECT_GE(paced, 8);
    EXPECT_LE(paced, 30);

    // As fast as the buffers come back.
    Sim::SetFrameRate(0);
    int fast = CountImages(300ms);
    // More than 60 in 300 ms is over 200 a second, ten times the paced rate.
    EXPECT_GT(fast, 60);
    Stop();
}

// Rates the sensor cannot take: the command refuses them, the call clamps them. Before,
// a rate of 1e8 and above made the acquisition thread spin holding its lock and one near
// zero overflowed the clock, so the camera hung; the watchdog turns a hang into a failure.
TEST_F(LentixCamera, FreeRunRatesStayWithinWhatTheSensorCanDo)
{
    struct Command
    {
        const char* line;
        bool accepted;
    };
    // Both ends of the range are accepted, 0.01 and 10000, while 0.001 and 1e8 lie outside. 0 and
    // -1 are accepted as special values: no pacing, and the camera's own rate.
    for (const Command& command : std::vector<Command>{{"fps 1e8", false},
                                                       {"fps 1e9", false},
                                                       {"fps 1e-300", false},
                                                       {"fps 0.001", false},
                                                       {"fps nan", false},
                                                       {"fps inf", false},
                                                       {"fps 0.01", true},
                                                       {"fps 10000", true},
                                                       {"fps 0", true},
                                                       {"fps -1", true}})
    {
        const std::string reply = Sim::Execute(command.line);
        EXPECT_EQ(reply.rfind(command.accepted ? "ok" : "error", 0), 0u) << command.line << ": " << reply;
    }
    // The last accepted command was fps -1, so the status names the camera's own rate.
    EXPECT_NE(Sim::Execute("status").find("rate the camera's"), std::string::npos) << "refused rates change nothing";

    ImageFolder folder;
    folder.Add("a.png", 0);
    std::mutex doneLock; // guards done
    std::condition_variable doneChanged;
    bool done = false;
    // No ASSERT stands in this test's body until the join: an early return would destroy a thread
    // still joinable, which ends the program.
    std::thread watchdog(
        [&]
        {
            std::unique_lock lock(doneLock);
            // The condition is also checked before waiting, so a test that finishes first is not
            // missed.
            if (!doneChanged.wait_for(lock, 20s, [&] { return done; }))
            {
                std::fprintf(stderr, "the camera hangs at an extreme frame rate\n");
                // A call stuck in the library cannot be interrupted from here, so the whole test
                // program ends.
                std::abort();
            }
        });
    Start(folder.path, 0, 0, 63, 47, LX_FORMAT_RGB24, LX_TRIGGER_FREE_RUN);

    Sim::SetFrameRate(1e9);
    // The call takes the rate but lowers it to the limit, 1e9 to 10000.
    EXPECT_NE(Sim::Execute("status").find("rate 10000"), std::string::npos) << Sim::Execute("status");
    const uint64_t before = Sim::GetFrameCount();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_GT(CountImages(200ms), 0);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Over 0.2 s this allows 10000 x 0.2 x 1.2 + 10 = 2410 images. The sensor's counter is used
    // because the caller would not see the lost ones.
    EXPECT_LE(double(Sim::GetFrameCount() - before), Sim::MaxFrameRate * elapsed * 1.2 + 10)
        << "images taken, lost ones included";

    Sim::SetFrameRate(1e-300); // one image every 100 s: none in the next moment
    // Takes away the images already waiting from the fast rate, so that the count below starts
    // from none.
    CountImages(100ms);
    const uint64_t slow = Sim::GetFrameCount();
    EXPECT_EQ(CountImages(200ms), 0);
    EXPECT_EQ(Sim::GetFrameCount(), slow);
    // The next image is up to 100 s away and the watchdog allows 20 s, so a stop that waited for
    // that image would be caught.
    Stop();
    {
        // Set under the lock so that the change cannot fall between the watchdog's check and its
        // wait and be missed.
        std::lock_guard lock(doneLock);
        done = true;
    }
    doneChanged.notify_all();
    watchdog.join();
}

TEST_F(LentixCamera, TwentyStartStopCyclesLeaveNoBufferOutstanding)
{
    ImageFolder folder;
    folder.Add("a.png", 0);
    folder.Add("b.png", 1);
    Sim::SetFrameRate(0);
    for (int cycle = 0; cycle < 20; ++cycle)
    {
        Start(folder.path, 0, 0, 63, 47, LX_FORMAT_RGB24, LX_TRIGGER_FREE_RUN, 6);
        GrabBuffer buffer{};
        ASSERT_EQ(LX_get_image(&buffer, 2000), LX_OK);
        Sim::BufferCounts counts = Sim::GetBufferCounts();
        EXPECT_EQ(counts.allocated, 6u);
        // The images filled but not yet taken still count as the camera's, so just the one taken
        // is with the caller.
        EXPECT_EQ(counts.withCaller, 1u);
        // A buffer with the camera cannot be freed behind its back.
        ASSERT_EQ(LX_append_image(buffer), LX_OK);
        // The refused free and the refused second queueing leave the buffer with the camera, and
        // it comes back with the others at the stop.
        EXPECT_EQ(LX_free_image(buffer), LX_ERROR_TEXT);
        EXPECT_EQ(LX_append_image(buffer), LX_ERROR_TEXT) << "queued twice";
        // Stop while images are still being taken: every buffer comes back.
        EXPECT_EQ(LX_stop_image(), LX_OK);
        counts = Sim::GetBufferCounts();
        EXPECT_EQ(counts.withCaller, 6u);
        // Stops once more, which is accepted, then frees the six buffers.
        Stop();
        // An ASSERT, so the loop ends at the first cycle that leaves a buffer behind.
        ASSERT_EQ(Sim::GetBufferCounts().allocated, 0u) << "cycle " << cycle;
    }

    // A buffer that is never freed stays counted, also across an uninstall, and one of
    // an earlier installation cannot be queued again.
    Start(folder.path, 0, 0, 63, 47, LX_FORMAT_RGB24, LX_TRIGGER_SOFTWARE, 1);
    GrabBuffer forgotten = buffers[0];
    LX_stop_image();
    LX_uninstall_camera();
    EXPECT_EQ(Sim::GetBufferCounts().allocated, 1u);
    ASSERT_EQ(LX_install_camera(LX_CAMERA_VIRTUAL), LX_OK);
    // A new installation does not revive old descriptors: queueing one is refused with a reason,
    // but freeing it still works and brings the count to 0.
    EXPECT_EQ(LX_append_image(forgotten), LX_ERROR_TEXT);
    EXPECT_NE(LastError().find("earlier installation"), std::string::npos) << LastError();
    EXPECT_EQ(LX_free_image(forgotten), LX_OK);
    EXPECT_EQ(Sim::GetBufferCounts().allocated, 0u);
    // Its one buffer was freed through the copy, so the old descriptor is dropped.
    buffers.clear();
}

TEST_F(LentixCamera, InjectedFailuresReturnTheirCodeAndText)
{
    ImageFolder folder;
    folder.Add("a.png", 0);
    ASSERT_EQ(LX_install_camera(LX_CAMERA_VIRTUAL), LX_OK);
    ASSERT_EQ(LX_set_special_option(("FilePath:" + folder.path).c_str(), 0), LX_OK);

    struct Case
    {
        const char* call;
        uint32_t code;
        const char* text;
        // How many calls fail once the skipped ones are through; 0 means all of them until the
        // errors are cleared.
        unsigned times;
        unsigned skip;
        std::vector<uint32_t> results; // of the next calls
    };
    // In the second case skip 1 lets the first call through, times 1 fails the second, and the
    // third works again: 0, 7, 0.
    const Case cases[] = {
        {"LX_set_aoi", 100, "AOI refused by the sensor", 1, 0, {100, 0, 0}},
        {"LX_set_aoi", 7, "", 1, 1, {0, 7, 0}},
        {"LX_set_aoi", 100, "always", 0, 0, {100, 100, 100}},
    };
    for (const Case& c : cases)
    {
        // Each case starts without the errors of the one before, so their counts cannot mix.
        Sim::ClearErrors();
        ASSERT_TRUE(Sim::InjectError(c.call, c.code, c.text, c.times, c.skip));
        for (size_t i = 0; i < c.results.size(); ++i)
        {
            uint32_t result = LX_set_aoi(0, 0, 63, 47, LX_FORMAT_RGB24);
            EXPECT_EQ(result, c.results[i]) << c.text << " call " << i;
            // The text goes with LX_ERROR_TEXT, which is 100; a code such as 7 stands for itself
            // and has no text to check.
            if (result == c.code && c.code == LX_ERROR_TEXT)
            {
                EXPECT_EQ(LastError(), c.text);
            }
        }
    }
    Sim::ClearErrors();
    EXPECT_FALSE(Sim::InjectError("LX_no_such_call", 100));
    // Everything after the code is the text, spaces included.
    EXPECT_EQ(Sim::Execute("error LX_get_gain 100 gain register unreadable"), "ok");
    int gain = 0;
    EXPECT_EQ(LX_get_gain(&gain), LX_ERROR_TEXT);
    EXPECT_EQ(LastError(), "gain register unreadable");

    // The library's own failures carry their reasons; a short buffer gets a cut text.
    EXPECT_EQ(LX_set_special_option("NoSuchOption", 1), LX_ERROR_TEXT);
    EXPECT_EQ(LastError(), "Unknown option 'NoSuchOption'");
    // Room for seven characters and the closing zero, which cuts the message right after its first
    // word.
    char shortText[8];
    ASSERT_EQ(LX_get_last_error(shortText, sizeof shortText), LX_OK);
    EXPECT_STREQ(shortText, "Unknown");
    ASSERT_TRUE(Sim::InjectError("LX_alloc_image", 100, "out of buffers"));
    // Starts with values other than zero, so the checks show that the failed call itself cleared
    // both fields. The pointer is not followed.
    GrabBuffer failed{reinterpret_cast<void*>(0x1234), 77};
    EXPECT_EQ(LX_alloc_image(&failed), LX_ERROR_TEXT);
    EXPECT_EQ(failed.pixels, nullptr);
    EXPECT_EQ(failed.handle, 0u);
    EXPECT_EQ(LX_append_image(failed), LX_ERROR_TEXT) << "a zeroed descriptor is no buffer";

    ImageFolder empty;
    EXPECT_EQ(LX_set_special_option(("FilePath:" + empty.path).c_str(), 0), LX_ERROR_TEXT);
    EXPECT_EQ(LastError(), "No image files in '" + empty.path + "'");
    EXPECT_EQ(LX_set_special_option("FilePath:/nonexistent/lentix", 0), LX_ERROR_TEXT);
    EXPECT_EQ(LastError(), "Image folder '/nonexistent/lentix' does not exist");
    LX_uninstall_camera();
    int type = 0;
    EXPECT_EQ(LX_get_camera_type(&type), LX_ERROR_TEXT);
    EXPECT_EQ(LastError(), "No camera installed");
}

TEST_F(LentixCamera, BrokenImagesAndMissingTimeStampsComeAsTold)
{
    ImageFolder folder;
    // File number 3 has blue 121, so even the corner pixel with no green or red stays above zero
    // in grey, and the upper half of a broken image can be told from the lost part.
    folder.Add("a.png", 3);
    Start(folder.path, 0, 0, 63, 47, LX_FORMAT_MONO8, LX_TRIGGER_SOFTWARE);

    auto take = [](GrabBuffer& buffer)
    {
        // An EXPECT, because ASSERT needs a function without a result and this lambda returns the
        // code.
        EXPECT_EQ(LX_trigger_image(), LX_OK);
        return LX_get_image(&buffer, 2000);
    };
    GrabBuffer buffer{};
    ASSERT_EQ(take(buffer), LX_OK);
    uint64_t stamp = 0;
    ASSERT_EQ(LX_get_timestamp(buffer, &stamp), LX_OK);
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    // Seconds and nanoseconds become microseconds: 12 s and 345678000 ns give 12345678. The clock
    // is read after the image was taken, so the stamp cannot be later.
    const uint64_t nowUs = uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
    EXPECT_GT(stamp, 0u);
    EXPECT_LE(stamp, nowUs);
    // The 5 s are added to the stamp and not taken from the clock, since the unsigned difference
    // would wrap on a system started less than 5 s ago.
    EXPECT_GT(stamp + 5000000u, nowUs) << "time stamps count microseconds since the system start";
    ASSERT_EQ(LX_append_image(buffer), LX_OK);

    // A broken image comes with its buffer, which goes back to the camera as usual.
    Sim::BreakNextImages(1);
    ASSERT_EQ(take(buffer), LX_BROKEN_IMAGE);
    ASSERT_NE(buffer.pixels, nullptr);
    cv::Mat broken(48, 64, CV_8UC1, buffer.pixels);
    EXPECT_EQ(cv::countNonZero(broken.rowRange(24, 48)), 0) << "the lower half of a broken image is lost";
    EXPECT_GT(cv::countNonZero(broken.rowRange(0, 24)), 0);
    EXPECT_EQ(Sim::GetBufferCounts().withCaller, 1u);
    ASSERT_EQ(LX_append_image(buffer), LX_OK);
    // An injected broken code also delivers a buffer that has to go back. Without a count it
    // applies once, as the good image after it shows.
    ASSERT_TRUE(Sim::InjectError("LX_get_image", LX_BROKEN_IMAGE));
    ASSERT_EQ(take(buffer), LX_BROKEN_IMAGE);
    ASSERT_EQ(LX_append_image(buffer), LX_OK);
    ASSERT_EQ(take(buffer), LX_OK);
    ASSERT_EQ(LX_append_image(buffer), LX_OK);

    Sim::SetTimestampsAvailable(false);
    ASSERT_EQ(take(buffer), LX_OK);
    ASSERT_EQ(LX_get_timestamp(buffer, &stamp), LX_OK);
    // A missing time stamp is no error: the call succeeds and gives 0, so callers have to check
    // the value.
    EXPECT_EQ(stamp, 0u);
    ASSERT_EQ(LX_append_image(buffer), LX_OK);

    // Skipped numbers show in the sensor's image counter.
    ASSERT_EQ(Sim::GetFrameCount(), 5u);
    ASSERT_EQ(LX_stop_image(), LX_OK);
    Sim::SkipImageNumbers(3);
    // The stop handed the buffers back, so they are queued again before the next trigger.
    for (GrabBuffer& b : buffers)
    {
        ASSERT_EQ(LX_append_image(b), LX_OK);
    }
    ASSERT_EQ(take(buffer), LX_OK);
    // The counter runs on across the stop: five images before, three skipped and one new make 9.
    // Broken images are among the five.
    EXPECT_EQ(Sim::GetFrameCount(), 9u);
    EXPECT_EQ(Sim::GetLostFrames(), 3u);
    Stop();
}

TEST_F(LentixCamera, ReportsTheVersionItIsToldTo)
{
    uint8_t version[4] = {};
    ASSERT_EQ(LX_get_version(version), LX_OK);
    // Two decimal digits for each part after the first make versions comparable as one number.
    EXPECT_EQ(version[0] * 1000000 + version[1] * 10000 + version[2] * 100 + version[3], LX_VERSION_NUMBER);
    Sim::SetLibraryVersion(1, 7, 1, 99);
    ASSERT_EQ(LX_get_version(version), LX_OK);
    EXPECT_EQ(version[0] * 1000000 + version[1] * 10000 + version[2] * 100 + version[3], LX_VERSION_NUMBER - 1);

    setenv("LENTIX_SIM_VERSION", "1.6.9.3", 1);
    Sim::Reset();
    ASSERT_EQ(LX_get_version(version), LX_OK);
    EXPECT_EQ(version[0] * 1000000 + version[1] * 10000 + version[2] * 100 + version[3], 1060903);
}

} // namespace

namespace
{

// The optics in front of the virtual camera: a flat field, vignetting towards the corners
// and a lens whose distance from its best position blurs the picture.
TEST_F(LentixCamera, TheOpticsShowInTheDeliveredImages)
{
    ImageFolder folder;
    cv::Mat stripes(48, 64, CV_8UC3);
    for (int x = 0; x < 64; ++x)
        stripes.col(x).setTo(cv::Scalar::all((x / 2) % 2 ? 220 : 30));
    ASSERT_TRUE(cv::imwrite(folder.path + "/stripes.png", stripes));
    Sim::SetFrameRate(0);
    Start(folder.path, 0, 0, 63, 47, LX_FORMAT_MONO8, LX_TRIGGER_FREE_RUN);
    const auto next = [&]
    {
        // Past the buffers filled before the change.
        cv::Mat image;
        // The three buffers may hold images from before the change, so the fourth image is the
        // first sure to show it.
        for (int i = 0; i < 4; ++i)
        {
            GrabBuffer buffer{};
            EXPECT_EQ(LX_get_image(&buffer, 2000), LX_OK);
            // Copied, because the buffer goes back to the camera and may be filled again.
            image = cv::Mat(48, 64, CV_8UC1, buffer.pixels).clone();
            EXPECT_EQ(LX_append_image(buffer), LX_OK);
        }
        return image;
    };
    const auto contrast = [](const cv::Mat& image)
    {
        double low = 0, high = 0;
        // The stripes run down the picture, so a single row crosses them all and shows the full
        // contrast.
        cv::minMaxLoc(image.row(24), &low, &high);
        return high - low;
    };
    EXPECT_GT(contrast(next()), 150);

    EXPECT_EQ(Sim::Execute("focus 100"), "ok");
    // The lens stands at the position of best focus, a distance of 0, so nothing is blurred.
    EXPECT_EQ(Sim::Execute("lens 100"), "ok");
    EXPECT_GT(contrast(next()), 150) << "in focus";
    Sim::SetLensPosition(130);
    // The pattern repeats every four pixels, so a blur of three mixes light and dark stripes and
    // most of the contrast goes.
    EXPECT_LT(contrast(next()), 60) << "three pixels of blur";
    // Switched off so that the blur does not affect the checks of the flat field and the pictures
    // below.
    EXPECT_EQ(Sim::Execute("focus off"), "ok");

    EXPECT_EQ(Sim::Execute("flat 200"), "ok");
    EXPECT_EQ(Sim::Execute("vignetting on"), "ok");
    const cv::Mat vignetted = next();
    EXPECT_NEAR(vignetted.at<uint8_t>(24, 32), 200, 2);
    // 60 % of the flat value 200 is 120, while the centre above keeps the full 200.
    EXPECT_NEAR(vignetted.at<uint8_t>(0, 0), 120, 3) << "60 % in the corners";
    EXPECT_EQ(Sim::Execute("vignetting off"), "ok");
    // The comparison marks the pixels that differ from 200, so a count of 0 means that the whole
    // field is exactly even.
    EXPECT_EQ(cv::countNonZero(next() != 200), 0);
    // A flat value of 0 ends the flat field and does not give a black image.
    EXPECT_EQ(Sim::Execute("flat 0"), "ok");
    EXPECT_GT(contrast(next()), 150) << "the pictures again";
    EXPECT_EQ(Sim::Execute("vignetting maybe").rfind("error", 0), 0u);
    Stop();
}

} // namespace
