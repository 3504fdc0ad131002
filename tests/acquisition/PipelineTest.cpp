// The grab-and-process pipeline: the queue bound with and without "ProcessAll", missed
// images, broken images, restarts, colour conversion, time stamps, the live JPEG, and the
// per-image helpers (date stamp, IMX colour gains, histogram overlay).

#include "CameraFixture.h"

#include <opencv2/imgcodecs.hpp>

namespace
{

// Images are taken by software trigger here, so a test decides when each one arrives, and the test
// step can hold processing at a chosen image. Together they make the fill level of the queue a
// matter of counting instead of timing. GoogleTest builds a new fixture object for each test, so
// this setup runs afresh each time.
class PipelineFixture : public CameraFixture
{
  protected:
    PipelineFixture()
    {
        UseSmallVirtualCamera();
        UseSoftwareTrigger();
        UseTestStep();
    }

    // Triggers images first..last one after the other.
    static bool TriggerRange(uint32_t first, uint32_t last)
    {
        // Both ends are included. The loop stops at the first trigger that fails, so a caller's
        // ASSERT_TRUE ends the test there instead of sending the rest.
        for (uint32_t n = first; n <= last; ++n)
            if (!Trigger(n))
                return false;
        return true;
    }
};

// Image 1 is held in the step and images 2 to 4 fill the three places of the queue, so image 5 has
// nowhere to go. The loss shows up in the numbers once image 6 is processed straight after image
// 4.
TEST_F(PipelineFixture, WithoutProcessAllAFullQueueDropsTheImageAndReturnsItsBuffer)
{
    camera.processAll.value = false;
    Camera& controller = Camera::Instance();
    TheTestStep().HoldAt(1);
    controller.Start();
    ASSERT_TRUE(Trigger(1));
    // The step must have image 1 in hand before more are triggered. Otherwise image 1 could still
    // take up a place in the queue and an earlier image than 5 would be dropped.
    ASSERT_TRUE(TheTestStep().WaitHolding());
    ASSERT_TRUE(TriggerRange(2, 4));
    ASSERT_TRUE(WaitFor([&] { return controller.GetQueuedMessageCount() == 3; }));

    // The fourth waiting image finds the queue full: dropped, its buffer back with the library.
    ASSERT_TRUE(Trigger(5));
    // Six buffers are in play: four are out (image 1 in the step, 2 to 4 in the queue) and two are
    // with the library. A dropped image that kept its buffer would make it five and one.
    EXPECT_TRUE(WaitFor(
        []
        {
            const auto counts = Lentix::Simulation::GetBufferCounts();
            return counts.withCaller == 4 && counts.queued + counts.ready == 2;
        }))
        << Lentix::Simulation::GetBufferCounts().withCaller;
    EXPECT_EQ(controller.GetQueuedMessageCount(), 3u);

    TheTestStep().Release();
    ASSERT_TRUE(WaitProcessed(4));
    // The gap is found by the next image that gets through: after image 4 comes 6, so 6 - 4 - 1 =
    // 1 is missing, and the message names index 6, not 5.
    ASSERT_TRUE(Trigger(6));
    ASSERT_TRUE(WaitProcessed(6));
    EXPECT_EQ(TheTestStep().Seen(), (std::vector<uint32_t>{1, 2, 3, 4, 6}));
    EXPECT_TRUE(WaitFor([&] { return controller.GetMissedTotal() == 1; })) << controller.GetMissedTotal();
    EXPECT_EQ(CountLog("1 images missed at index 6!", LogType::Warning), 1) << AllLogText();
}

// The load is the same as in the test above, but the grabber holds on to image 5 until the queue
// has room. A slow step then delays grabbing instead of costing images.
TEST_F(PipelineFixture, WithProcessAllNoImageNumberIsSkipped)
{
    camera.processAll.value = true;
    Camera& controller = Camera::Instance();
    TheTestStep().HoldAt(1);
    controller.Start();
    ASSERT_TRUE(Trigger(1));
    ASSERT_TRUE(TheTestStep().WaitHolding());
    ASSERT_TRUE(TriggerRange(2, 5));
    // The grabber now waits with image 5 for room in the queue.
    ASSERT_TRUE(WaitFor([&] { return controller.GetQueuedMessageCount() == 3; }));
    // The sixth image is requested while the grabber is still held up with image 5. The test has
    // to go on to the release below, because that is what frees a place in the queue.
    controller.RequestTrigger();

    TheTestStep().Release();
    ASSERT_TRUE(WaitProcessed(6)) << controller.GetImageNumber();
    EXPECT_EQ(TheTestStep().Seen(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(controller.GetMissedTotal(), 0);
    EXPECT_EQ(CountLog("images missed"), 0);
}

// The first gap logs a message and sets the missed state, which lasts until five images in a row
// arrive without a gap, the number set through clearMissedCount. Gaps found in the meantime raise
// the total quietly.
TEST_F(PipelineFixture, MissedImagesAreCountedAndSignalledUntilEnoughCleanImages)
{
    camera.processAll.value = false;
    settings.io.clearMissedCount.Set(5);
    Camera& controller = Camera::Instance();
    controller.Start();

    // Images 8, 9 and 10 wait while 7 is processed; 11, 12 and 13 are dropped.
    const auto gap = [&](uint32_t held, uint32_t lastDropped)
    {
        TheTestStep().HoldAt(held);
        ASSERT_TRUE(Trigger(held));
        ASSERT_TRUE(TheTestStep().WaitHolding());
        ASSERT_TRUE(TriggerRange(held + 1, lastDropped));
        TheTestStep().Release();
        // The highest number that gets through is held + 3, the third waiting image. The others,
        // lastDropped - held - 3 of them, are lost: 13 - 7 - 3 = 3.
        ASSERT_TRUE(WaitProcessed(held + 3));
    };
    ASSERT_TRUE(TriggerRange(1, 6));
    ASSERT_TRUE(WaitProcessed(6));
    gap(7, 13);
    // Image 14 follows image 10 in the process thread, so 14 - 10 - 1 = 3 images are counted here.
    ASSERT_TRUE(Trigger(14));
    ASSERT_TRUE(WaitProcessed(14));
    // Missed images are counted once the image has been stored.
    EXPECT_TRUE(WaitFor([&] { return controller.GetMissedTotal() == 3; })) << controller.GetMissedTotal();
    EXPECT_EQ(CountLog("3 images missed at index 14!", LogType::Warning), 1) << AllLogText();
    EXPECT_TRUE(controller.IsMissed());

    // A second gap while images are being missed adds to the total without a message.
    gap(15, 21);
    // Images 15 to 18 were four clean ones, one short of the five that would clear the state. It
    // is therefore still set when image 22 reveals the second gap of 22 - 18 - 1 = 3.
    ASSERT_TRUE(Trigger(22));
    ASSERT_TRUE(WaitProcessed(22));
    EXPECT_TRUE(WaitFor([&] { return controller.GetMissedTotal() == 6; })) << controller.GetMissedTotal();
    EXPECT_EQ(CountLog("images missed"), 1);

    // The fifth clean image clears the state.
    ASSERT_TRUE(TriggerRange(23, 26));
    ASSERT_TRUE(WaitProcessed(26));
    EXPECT_TRUE(controller.IsMissed());
    ASSERT_TRUE(Trigger(27));
    ASSERT_TRUE(WaitProcessed(27));
    EXPECT_TRUE(WaitFor([&] { return !controller.IsMissed(); }));
}

// Numbering begins at 1 again with each start. The step from image 20 back to image 1 must not be
// taken for a gap, so the number last seen may not carry over into the new run.
TEST_F(PipelineFixture, ImagesBeforeARestartDoNotCountAsMissed)
{
    Camera& controller = Camera::Instance();
    controller.Start();
    ASSERT_TRUE(TriggerRange(1, 20));
    ASSERT_TRUE(WaitProcessed(20));
    controller.Stop();
    controller.Start();
    ASSERT_TRUE(TriggerRange(1, 5));
    // The step's list runs on across the restart, so 20 + 5 = 25 entries mark the end of the
    // second run. A number such as 5 was already reached in the first run.
    ASSERT_TRUE(WaitFor([&] { return TheTestStep().Seen().size() == 25; }));
    EXPECT_EQ(controller.GetMissedTotal(), 0);
    EXPECT_EQ(CountLog("images missed"), 0) << AllLogText();
}

// A broken image uses up no number. The message carries the number of the last good image, 7, and
// the next good image becomes 8, so no gap is seen either.
TEST_F(PipelineFixture, BrokenImagesAreReportedAndNotNumbered)
{
    Camera& controller = Camera::Instance();
    controller.Start();
    ASSERT_TRUE(TriggerRange(1, 7));
    ASSERT_TRUE(WaitProcessed(7));
    Lentix::Simulation::BreakNextImages(1);
    // No image 8 comes of this trigger, so it is sent without naming one. The log line is the sign
    // that the broken image has been dealt with.
    controller.RequestTrigger();
    ASSERT_TRUE(WaitFor([] { return CountLog("Broken image 7", LogType::Warning) == 1; })) << AllLogText();
    EXPECT_EQ(controller.GetImageNumber(), 7u);
    ASSERT_TRUE(Trigger(8));
    ASSERT_TRUE(WaitProcessed(8));
    // Each broken image that kept its buffer would shrink the set of six, and after six of them
    // there would be nothing left to grab into.
    EXPECT_TRUE(WaitFor(
        []
        {
            const auto counts = Lentix::Simulation::GetBufferCounts();
            return counts.queued + counts.ready == 6;
        }))
        << "the broken image's buffer went back";
}

TEST_F(PipelineFixture, AStepThatKeepsImagesKeepsTheirPixelsAndTheLibraryItsBuffers)
{
    TheTestStep().KeepImages();
    Camera& controller = Camera::Instance();
    controller.Start();
    // Each call takes a new snapshot, so the conditions polled by WaitFor see the counts change.
    const auto counts = [] { return Lentix::Simulation::GetBufferCounts(); };
    ASSERT_TRUE(WaitFor([&] { return counts().queued + counts().ready == 6; }));
    // More images than the library has buffers: each kept one is replaced.
    ASSERT_TRUE(TriggerRange(1, 15));
    ASSERT_TRUE(WaitProcessed(15)) << AllLogText();
    EXPECT_EQ(TheTestStep().KeptImageCount(), 15u);
    EXPECT_EQ(TheTestStep().ChangedKeptImages(), 0) << "no later image was written over a kept one";
    // The kept images hold 15 buffers and the library still has its full six to grab into, 21 in
    // all. The stop below frees the six, which leaves 15 allocated.
    EXPECT_TRUE(WaitFor([&] { return counts().queued + counts().ready == 6 && counts().withCaller == 15; }))
        << counts().queued + counts().ready << " with the library, " << counts().withCaller << " kept";

    // Past the stop the kept pixels stay until the step lets go of them; then every buffer
    // is freed (AddressSanitizer reports a buffer read after it was freed).
    controller.Stop();
    EXPECT_EQ(TheTestStep().ChangedKeptImages(), 0);
    EXPECT_EQ(counts().allocated, 15u);
    TheTestStep().Reset();
    EXPECT_EQ(counts().allocated, 0u);
    // The first letter is left out so that the search finds the words with a capital or a small
    // "i".
    EXPECT_EQ(CountLog("mage buffer", LogType::Error), 0) << AllLogText();
}

// A kept image owns its buffer independently of the camera object. After the camera is destroyed
// three buffers are still allocated and readable, and letting go of the images frees them.
TEST_F(PipelineFixture, ImagesAStepKeepsOutliveTheCameraAndFreeTheirBuffersWhenLetGo)
{
    TheTestStep().KeepImages();
    Camera::Instance().Start();
    ASSERT_TRUE(TriggerRange(1, 3));
    ASSERT_TRUE(WaitProcessed(3)) << AllLogText();
    // The camera goes without a stop of its own (its destruction stops it).
    Camera::ResetInstance();
    EXPECT_EQ(TheTestStep().ChangedKeptImages(), 0);
    EXPECT_EQ(Lentix::Simulation::GetBufferCounts().allocated, 3u);
    TheTestStep().Reset();
    EXPECT_EQ(Lentix::Simulation::GetBufferCounts().allocated, 0u);
}

TEST_F(PipelineFixture, GoodAndBadImagesGoToTheirRings)
{
    Camera& controller = Camera::Instance();
    controller.Start();
    ASSERT_TRUE(TriggerRange(1, 2));
    ASSERT_TRUE(WaitProcessed(2));
    // The step's verdict is changed after image 2 has been processed. Changed earlier, it could
    // still apply to image 2 and send it to the wrong ring.
    TheTestStep().good = false;
    ASSERT_TRUE(Trigger(3));
    ASSERT_TRUE(WaitProcessed(3));
    EXPECT_EQ(controller.GetGoodImageCount(), 2);
    EXPECT_EQ(controller.GetBadImageCount(), 1);
    // Index 0 is the newest image of a ring: of the good images 1 and 2 it is 2, while image 3 is
    // the newest in the bad ring.
    EXPECT_EQ(controller.GetGoodImageId(0), 2u);
    EXPECT_EQ(controller.GetBadImageId(0), 3u);
    EXPECT_TRUE(controller.HasImage(1));

    // The next start hides the images of this one.
    controller.Stop();
    controller.Start();
    EXPECT_EQ(controller.GetGoodImageCount(), 0);
    EXPECT_EQ(controller.GetBadImageCount(), 0);
}

TEST_F(PipelineFixture, ImagesCarryAWallClockTimeWithOrWithoutCameraStamps)
{
    Camera& controller = Camera::Instance();
    controller.Start();
    const auto near = [](int64_t stamp)
    {
        const int64_t now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        // Image times are nanoseconds since the system clock's epoch. Five seconds leave room for
        // a slow machine, yet a stamp counted from some other starting point would be far outside.
        return std::llabs(now - stamp) < 5'000'000'000LL;
    };
    ASSERT_TRUE(Trigger(1));
    ASSERT_TRUE(WaitProcessed(1));
    EXPECT_TRUE(near(controller.GetGoodImageTime(0))) << controller.GetGoodImageTime(0);
    EXPECT_NE(Processing::Instance().GetCameraTime(), 0u);

    Lentix::Simulation::SetTimestampsAvailable(false);
    ASSERT_TRUE(Trigger(2));
    ASSERT_TRUE(WaitProcessed(2));
    // The camera's own stamp reads 0 when there is none, while the image time must still be close
    // to now and so cannot depend on it.
    EXPECT_EQ(Processing::Instance().GetCameraTime(), 0u);
    EXPECT_TRUE(near(controller.GetGoodImageTime(0))) << controller.GetGoodImageTime(0);
}

TEST_F(CameraFixture, ColourFilesArriveInBlueGreenRedOrder)
{
    // The library delivers R, G, B bytes; the images are converted to the image library's order.
    MakeImages("colour", 2, 64, 48, true, cv::Scalar(50, 100, 200));
    UseVirtualCamera("colour");
    UseTestStep();
    Camera& controller = Camera::Instance();
    controller.Start();
    ASSERT_TRUE(WaitProcessed(1));
    cv::Mat image;
    ASSERT_TRUE(WaitFor([&] { return controller.GetGoodImage(0, image); }));
    ASSERT_EQ(image.type(), CV_8UC3);
    // Without the conversion the outer channels would be exchanged, giving about 200, 100, 50. The
    // tolerance of 2 is far smaller than that difference.
    const cv::Vec3b pixel = image.at<cv::Vec3b>(10, 10);
    EXPECT_NEAR(pixel[0], 50, 2);
    EXPECT_NEAR(pixel[1], 100, 2);
    EXPECT_NEAR(pixel[2], 200, 2);
    EXPECT_EQ(TheTestStep().LastImage().type(), CV_8UC3) << "the steps see the converted image";
}

TEST_F(CameraFixture, TheBuildsSampleImagesAreGrabbedInFreeRun)
{
    const std::string samples = std::string(QUORIX_BINARY_DIR) + "/samples/images/sequence";
    if (!std::filesystem::is_directory(samples))
        GTEST_SKIP() << "no sample images in " << samples;
    // The copy puts the pictures under the image root, where the virtual camera is pointed by
    // folder name. Without options, std::filesystem::copy takes the files of the folder but not
    // its subfolders.
    std::filesystem::copy(samples, imageRoot + "/sequence");
    UseVirtualCamera("sequence");
    Lentix::Simulation::SetFrameRate(0);
    Camera& controller = Camera::Instance();
    EXPECT_EQ(controller.GetSensorName(), "Virtual, 640 x 480, Color");
    controller.Start();
    EXPECT_TRUE(WaitProcessed(20)) << AllLogText();
    EXPECT_GT(controller.GetProcessingRate(), 0.0f);
    cv::Mat image;
    EXPECT_TRUE(controller.GetGoodImage(0, image));
    EXPECT_EQ(image.size(), cv::Size(640, 480));
    controller.Stop();
    EXPECT_EQ(CountLog("mage buffer", LogType::Error), 0) << AllLogText();
}

TEST_F(CameraFixture, GreyImagesCanBeGrabbedAsColourAndThroughTheGammaTable)
{
    MakeImages("grey", 1, 64, 48); // every pixel 10
    UseVirtualCamera("grey");
    camera.grabAsColor.value = true;
    camera.useGamma.value = true;
    Camera& controller = Camera::Instance();
    // The table has to be in place before the start, since image 1 is the one examined. It must
    // also be applied once per pixel: a second pass would turn 50 into about 113.
    controller.SetGamma(200, false); // 10 -> round(255 * sqrt(10 / 255)) = 50
    controller.Start();
    ASSERT_TRUE(WaitProcessed(1));
    cv::Mat image;
    ASSERT_TRUE(WaitFor([&] { return controller.GetGoodImage(0, image); }));
    ASSERT_EQ(image.type(), CV_8UC3);
    EXPECT_EQ(image.at<cv::Vec3b>(5, 5), cv::Vec3b(50, 50, 50));
}

TEST_F(CameraFixture, LiveJpegIsEncodedOncePerNewImage)
{
    UseSmallVirtualCamera(1);
    Camera& controller = Camera::Instance();
    // A JPEG is available before the first start: a blank picture in the size of the camera image,
    // so a viewer need not handle a missing one.
    const Camera::SharedJpeg initial = controller.GetLiveJpeg();
    ASSERT_TRUE(initial);
    const cv::Mat blank = cv::imdecode(*initial, cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(blank.empty());
    EXPECT_EQ(blank.cols, 64);
    EXPECT_EQ(blank.rows, 48);
    EXPECT_EQ(*controller.GetLiveJpeg(), *initial) << "stopped: the last encoded image";

    controller.Start();
    ASSERT_TRUE(WaitProcessed(2));
    // The first request after new images takes the live image and asks for the next one.
    Camera::SharedJpeg live;
    // One request may still return an older picture, so it is repeated until a grabbed one
    // appears. The threshold of 5 tells the grabbed grey from the blank and allows for JPEG loss.
    ASSERT_TRUE(WaitFor(
        [&]
        {
            live = controller.GetLiveJpeg();
            const cv::Mat decoded = cv::imdecode(*live, cv::IMREAD_GRAYSCALE);
            return !decoded.empty() && decoded.at<uint8_t>(20, 20) > 5;
        }))
        << "the live image shows grabbed pixels";
    controller.Stop();
    EXPECT_EQ(*controller.GetLiveJpeg(), *live);

    std::vector<uint8_t> png;
    EXPECT_TRUE(controller.EncodeLiveImage(".png", png, false));
    EXPECT_FALSE(controller.EncodeBufferImage(0, false, 4, png)) << "format 4 does not exist";
}

// Many viewers of the live image: every request between two images gets the one buffer
// encoded for it, also requests that arrive while it is being encoded; each size of the
// scaled views likewise.
TEST_F(CameraFixture, EveryRequestBetweenTwoImagesSharesOneEncodedJpeg)
{
    UseSmallVirtualCamera(4);
    UseSoftwareTrigger();
    Camera& controller = Camera::Instance();
    controller.Start();
    ASSERT_TRUE(Trigger(1));
    ASSERT_TRUE(WaitProcessed(1));

    // Later checks compare against this starting value, so encodings done before this point do not
    // matter.
    const uint64_t encodes = controller.GetJpegEncodeCount();
    constexpr int Clients = 8;
    std::vector<Camera::SharedJpeg> seen(Clients);
    std::atomic<bool> go{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < Clients; ++i)
        clients.emplace_back(
            [&, i]
            {
                // The threads spin until all of them exist, which makes their requests overlap as
                // far as possible. Each writes its own element of the vector, and the joins come
                // before the reads, so no lock is needed.
                while (!go)
                    std::this_thread::yield();
                seen[i] = controller.GetLiveJpeg();
            });
    go = true;
    for (std::thread& client : clients)
        client.join();
    ASSERT_TRUE(seen[0]);
    for (const Camera::SharedJpeg& jpeg : seen)
        EXPECT_EQ(jpeg.get(), seen[0].get());
    EXPECT_EQ(controller.GetLiveJpeg().get(), seen[0].get());
    // Nine requests, eight from the threads and one after them, add up to one encoding.
    EXPECT_EQ(controller.GetJpegEncodeCount(), encodes + 1);

    const Camera::SharedJpeg wide = controller.GetScaledJpeg(32);
    ASSERT_TRUE(wide);
    EXPECT_EQ(controller.GetScaledJpeg(32).get(), wide.get());
    const Camera::SharedJpeg narrow = controller.GetScaledJpeg(16);
    ASSERT_TRUE(narrow);
    EXPECT_NE(narrow.get(), wide.get());
    EXPECT_EQ(controller.GetScaledJpeg(16).get(), narrow.get());
    // One encoding for the full size and one each for widths 32 and 16 make three. The repeated
    // requests add none.
    EXPECT_EQ(controller.GetJpegEncodeCount(), encodes + 3);

    // The next image is encoded anew, once for every size.
    ASSERT_TRUE(Trigger(2));
    ASSERT_TRUE(WaitProcessed(2));
    const Camera::SharedJpeg next = controller.GetLiveJpeg();
    ASSERT_TRUE(next);
    // The old pointers in seen keep the first buffer alive, so a new buffer cannot get the same
    // address and comparing addresses is meaningful.
    EXPECT_NE(next.get(), seen[0].get());
    EXPECT_EQ(controller.GetLiveJpeg().get(), next.get());
    EXPECT_NE(controller.GetScaledJpeg(32).get(), wide.get());
    // Image 2 adds two encodings, the full size and width 32. Width 16 was not asked for again and
    // is not encoded.
    EXPECT_EQ(controller.GetJpegEncodeCount(), encodes + 5);
}

// --- per-image helpers ---------------------------------------------------------------------------------

TEST(DateStamp, WritesDateTimeAndCameraStampIntoTheFirstPixels)
{
    // 2024-03-05 06:07:08.009010 local time.
    struct tm local = {};
    // Years count from 1900 and months from 0, so 124 and 2 mean March 2024. With tm_isdst at -1,
    // mktime works out itself whether daylight saving time applies.
    local.tm_year = 124;
    local.tm_mon = 2;
    local.tm_mday = 5;
    local.tm_hour = 6;
    local.tm_min = 7;
    local.tm_sec = 8;
    local.tm_isdst = -1;
    const int64_t stamp = static_cast<int64_t>(mktime(&local)) * 1000000000LL + 9010000LL;
    const uint64_t cameraStamp = 0x0102030405060708ULL;
    // The year takes two bytes, high byte first: 0x07E8 is 2024. Month, day, hour, minute and
    // second take one each, then milliseconds (0, 9) and microseconds (0, 10) two each: 11 bytes
    // in all.
    const uint8_t date[11] = {0x07, 0xE8, 3, 5, 6, 7, 8, 0, 9, 0, 10};

    struct Case
    {
        int width;
        int channels;
        bool date;
        bool camera;
    };
    // The date needs 11 pixels and the camera stamp 8 more, so 18 pixels carry the date alone and
    // 19 carry both. Width counts in pixels, not bytes: 12 pixels of three channels are 36 bytes,
    // yet there is no room for the camera stamp.
    const Case cases[] = {{10, 1, false, false}, {11, 1, true, false}, {18, 1, true, false},
                          {19, 1, true, true},   {19, 3, true, true},  {12, 3, true, false}};
    for (const Case& c : cases)
    {
        cv::Mat image(2, c.width, CV_8UC(c.channels), cv::Scalar::all(255));
        Camera::StampDateTime(image, stamp, cameraStamp);
        for (int i = 0; i < c.width; ++i)
            for (int ch = 0; ch < c.channels; ++ch)
            {
                // Each pixel carries one stamp byte, repeated in all its channels. The camera
                // stamp is written high byte first, so pixels 11 to 18 hold 1 to 8, which is i -
                // 10. Pixels without a stamp keep 255.
                int expected = 255;
                if (c.date && i < 11)
                    expected = date[i];
                else if (c.camera && i >= 11 && i < 19)
                    expected = i - 10;
                EXPECT_EQ(image.ptr<uint8_t>(0)[i * c.channels + ch], expected)
                    << "width " << c.width << " pixel " << i;
            }
        EXPECT_EQ(image.at<uint8_t>(1, 0), 255) << "only the first row";
    }
    cv::Mat wide(1, 30, CV_16UC1, cv::Scalar::all(7));
    Camera::StampDateTime(wide, stamp, cameraStamp);
    EXPECT_EQ(wide.at<uint16_t>(0, 0), 7) << "other image types are not changed";
}

TEST(ColorGains, AreAppliedPerBayerPositionInSixBitFixedPoint)
{
    // Gains 512, 256, 128 become 128, 64, 32 (64 is unity).
    cv::Mat raw(2, 8, CV_8UC1, cv::Scalar(100));
    // Pixel 2 shares its Bayer colour with pixel 0, so with order 1 it gets the factor 128 as
    // well.
    raw.at<uint8_t>(0, 2) = 200;
    cv::Mat out;
    struct Case
    {
        int order;
        int even0, even1, odd0, odd1;
    };
    // Expected values for pixel 0 and 1 of the even and odd row.
    const Case cases[] = {
        {1, 200, 100, 100, 50}, {2, 50, 100, 100, 200}, {3, 100, 200, 50, 100}, {4, 100, 50, 200, 100}};
    // A value of 100 becomes 200, 100 or 50 with the factors 128, 64 and 32. The order moves the
    // first and third gain between the four positions, while the second gain stays on the two
    // positions of the other diagonal.
    for (const Case& c : cases)
    {
        Camera::ApplyColorGains(raw, out, c.order, 512, 256, 128);
        ASSERT_EQ(out.size(), raw.size());
        EXPECT_EQ(out.at<uint8_t>(0, 0), c.even0) << c.order;
        EXPECT_EQ(out.at<uint8_t>(0, 1), c.even1) << c.order;
        EXPECT_EQ(out.at<uint8_t>(1, 0), c.odd0) << c.order;
        EXPECT_EQ(out.at<uint8_t>(1, 1), c.odd1) << c.order;
    }
    Camera::ApplyColorGains(raw, out, 1, 512, 256, 128);
    EXPECT_EQ(out.at<uint8_t>(0, 2), 255) << "200 x 2 saturates";
    // Odd rows round: (7 x 32 + 32) >> 6 = 4, even rows truncate: 7 x 32 >> 6 = 3.
    cv::Mat small(2, 8, CV_8UC1, cv::Scalar(7));
    Camera::ApplyColorGains(small, out, 2, 512, 256, 128);
    EXPECT_EQ(out.at<uint8_t>(0, 0), 3);
    // Order 2 puts the first gain at this position: (7 x 128 + 32) >> 6 = 928 >> 6 = 14.
    EXPECT_EQ(out.at<uint8_t>(1, 1), 14);
    Camera::ApplyColorGains(small, out, 1, 512, 256, 128);
    EXPECT_EQ(out.at<uint8_t>(1, 1), 4);
}

TEST(Histogram, IsDrawnOnlyOnImagesLargerThanItsFrame)
{
    SandboxRoot sandbox;
    Settings& settings = Settings::Instance();
    settings.overlayHistogramSize.SetUnchecked(0);
    settings.overlayHistogramPosition.SetUnchecked(0);
    settings.overlayHistogramStyle.SetUnchecked(Settings::DrawLine);
    settings.overlayAntialias.value = false;

    cv::Mat histograms[3];
    cv::Mat image(300, 300, CV_8UC1, cv::Scalar(0));
    // Half the pixels are 200 and half stay 0, so two bins are equally full with 45000 pixels
    // each. The fullest bin is scaled to 256, the height of the drawing area.
    image(cv::Rect(0, 0, 150, 300)).setTo(200);
    Camera::ComputeHistograms(image, histograms);
    ASSERT_EQ(histograms[0].total(), 256u);
    EXPECT_FLOAT_EQ(histograms[0].at<float>(200), 256.0f);
    EXPECT_FLOAT_EQ(histograms[0].at<float>(100), 0.0f);

    Camera::DrawHistogram(image, histograms);
    // Base line at y 260 from x 4 to 264, and the peak of value 200 at x 204 reaching the top.
    EXPECT_EQ(image.at<uint8_t>(260, 100), 255);
    EXPECT_EQ(image.at<uint8_t>(4, 204), 255);

    // The picture is entirely black, so a single drawn pixel would be counted.
    cv::Mat small(200, 200, CV_8UC1, cv::Scalar(0));
    Camera::DrawHistogram(small, histograms);
    EXPECT_EQ(cv::countNonZero(small), 0) << "a frame of 260 does not fit";
}

} // namespace
