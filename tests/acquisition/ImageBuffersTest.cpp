// The image rings, the last stored image and the live image: ring order and capacity,
// validity across runs, moves from the last stored image, copies that stay independent
// of the rings, empty images, the scaled sensor view, encoding, and a live-image update
// that does not wait for a slow JPEG reader.

#include "acquisition/ImageBuffers.h"

#include "core/Log.h"
#include "support/LogProbe.h"
#include "support/ProcessObjects.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace
{

// An image whose every pixel is the low byte of its number, so copies show where they came from.
cv::Mat NumberedImage(uint32_t number, int width = 8, int height = 4, int type = CV_8UC1)
{
    // Scalar::all gives every channel the same value, so colour images are uniform too. Numbers
    // 256 apart look alike: 300 & 0xFF is 44, the same as for image 44.
    return cv::Mat(height, width, type, cv::Scalar::all(number & 0xFF));
}

// True when every channel of every pixel lies within the tolerance of the value. An empty image
// counts as not uniform, so a copy that delivered nothing can't pass by accident. The tolerance is
// for pixels that went through JPEG.
bool IsUniform(const cv::Mat& image, int value, int tolerance = 0)
{
    if (image.empty())
        return false;
    // The minimum and maximum together bound all pixels. reshape(1) views the channels as extra
    // columns without copying, because minMaxLoc wants a single channel.
    double minValue = 0, maxValue = 0;
    cv::minMaxLoc(image.reshape(1), &minValue, &maxValue);
    return minValue >= value - tolerance && maxValue <= value + tolerance;
}

// Used as a difference: a test takes the count first and then expects it to grow by the errors it
// provokes, so entries logged earlier don't matter.
int ErrorCount()
{
    return LogProbe::CountLog("", LogType::Error);
}

// The two rings behave alike; each test runs once for the good and once for the bad ring.
class RingTest : public ::testing::TestWithParam<bool>
{
  protected:
    // The test parameter picks the ring. The helpers below forward to the good or bad variant of a
    // call, so a test body never names a ring itself. Their REQUIRES states that the caller
    // already holds the ring role.
    bool good() const { return GetParam(); }
    int64_t Time(const ImageBuffers& b, int i) const REQUIRES(b.ringLock)
    {
        return good() ? b.GetGoodTime(i) : b.GetBadTime(i);
    }
    uint32_t Id(const ImageBuffers& b, int i) const REQUIRES(b.ringLock)
    {
        return good() ? b.GetGoodId(i) : b.GetBadId(i);
    }
    int Count(const ImageBuffers& b) const REQUIRES(b.ringLock) { return good() ? b.CountGood() : b.CountBad(); }
    int OtherCount(const ImageBuffers& b) const REQUIRES(b.ringLock) { return good() ? b.CountBad() : b.CountGood(); }
    bool Copy(const ImageBuffers& b, int i, cv::Mat& out) const REQUIRES(b.ringLock)
    {
        return good() ? b.CopyGood(i, out) : b.CopyBad(i, out);
    }

    // Stores images from `from` to `to`, both included. Id, time and pixels all derive from the
    // same number (image 5 has id 5, time 5000 and pixel value 5), so a test can tell whether the
    // three still belong together after the ring has moved on.
    void Feed(ImageBuffers& b, uint32_t from, uint32_t to) const REQUIRES(b.ringLock)
    {
        for (uint32_t n = from; n <= to; ++n)
            b.Store(NumberedImage(n), 1000 * n, n, good());
    }
};

TEST_P(RingTest, ARingOfThreeFedFiveImagesHoldsTheNewestFirst)
{
    // Room for three: images 4 and 5 replace 1 and 2, which leaves 5, 4, 3 at the indexes 0, 1, 2.
    ImageBuffers buffers(3, 3);
    // The roles are declared after the buffers they refer to and are therefore destroyed before
    // them. Keep this order in new tests.
    RoleLock ringRole(buffers.ringLock), liveRole(buffers.liveLock);
    Feed(buffers, 1, 5);

    EXPECT_EQ(Count(buffers), 3);
    EXPECT_EQ(OtherCount(buffers), 0);
    const uint32_t expected[] = {5, 4, 3};
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(Id(buffers, i), expected[i]) << i;
        EXPECT_EQ(Time(buffers, i), 1000 * static_cast<int64_t>(expected[i])) << i;
        cv::Mat out;
        ASSERT_TRUE(Copy(buffers, i, out)) << i;
        EXPECT_EQ(out.size(), cv::Size(8, 4));
        EXPECT_TRUE(IsUniform(out, static_cast<int>(expected[i]))) << i;
    }
    // An index without an entry reads as 0 for both id and time, on either side of the range. A
    // caller can't tell such a 0 from an entry stored with id 0.
    EXPECT_EQ(Id(buffers, 3), 0u);
    EXPECT_EQ(Time(buffers, 3), 0);
    EXPECT_EQ(Id(buffers, -1), 0u);
    EXPECT_TRUE(buffers.Contains(3));
    EXPECT_FALSE(buffers.Contains(2)); // replaced
}

TEST_P(RingTest, OutOfRangeCopiesLeaveTheTargetAlone)
{
    ImageBuffers buffers(3, 3);
    RoleLock ringRole(buffers.ringLock), liveRole(buffers.liveLock);
    Feed(buffers, 1, 2);
    const cv::Mat before = NumberedImage(99);
    cv::Mat out = before;
    // With two images in a ring of three, 2 is inside the capacity but not filled, 3 is the
    // capacity itself, and -1 and 1000 lie outside altogether.
    for (int i : {-1, 2, 3, 1000})
    {
        EXPECT_FALSE(Copy(buffers, i, out)) << i;
        // `out` began as a second header on the pixels of `before`; an equal data pointer shows
        // that the failed copy neither released nor replaced that buffer.
        EXPECT_EQ(out.data, before.data) << i;
    }
}

TEST_P(RingTest, CopiesAreIndependentOfTheRingAndOfTheSource)
{
    ImageBuffers buffers(2, 2);
    RoleLock ringRole(buffers.ringLock), liveRole(buffers.liveLock);
    cv::Mat source = NumberedImage(7);
    buffers.Store(source, 1, 7, good());
    source.setTo(0); // the ring holds its own pixels

    cv::Mat first;
    ASSERT_TRUE(Copy(buffers, 0, first));
    first.setTo(1); // and hands out pixels of the caller's own
    cv::Mat second;
    ASSERT_TRUE(Copy(buffers, 0, second));
    EXPECT_TRUE(IsUniform(second, 7));

    // Two more images fill the ring of two and push out image 7. Had the copy shared the ring's
    // pixels, they could now show 8 or 9.
    Feed(buffers, 8, 9); // replacing the entry does not touch an earlier copy
    EXPECT_TRUE(IsUniform(second, 7));
}

TEST_P(RingTest, AfterInvalidationNothingIsServedUntilNewImagesArrive)
{
    ImageBuffers buffers(3, 3);
    RoleLock ringRole(buffers.ringLock), liveRole(buffers.liveLock);
    Feed(buffers, 1, 3);
    // Invalidating hides the entries from every way of reading: count, index, Contains and
    // CopyById.
    buffers.InvalidateAll();

    EXPECT_EQ(Count(buffers), 0);
    EXPECT_EQ(Id(buffers, 0), 0u);
    EXPECT_EQ(Time(buffers, 0), 0);
    EXPECT_FALSE(buffers.Contains(3));
    cv::Mat out;
    EXPECT_FALSE(Copy(buffers, 0, out));
    EXPECT_FALSE(buffers.CopyById(3, out));
    EXPECT_TRUE(out.empty());

    // Fewer new images than the ring has places, so one entry of the old run is not overwritten.
    // The count must cover only the two new ones.
    Feed(buffers, 10, 11);
    EXPECT_EQ(Count(buffers), 2);
    EXPECT_EQ(Id(buffers, 0), 11u);
    EXPECT_EQ(Id(buffers, 1), 10u);
    EXPECT_EQ(Id(buffers, 2), 0u); // the old run's entry is still held, but not served
    EXPECT_FALSE(buffers.Contains(1));
}

TEST_P(RingTest, ResizingKeepsTheNewestEntries)
{
    ImageBuffers buffers(5, 5);
    RoleLock ringRole(buffers.ringLock), liveRole(buffers.liveLock);
    Feed(buffers, 1, 5);

    // Only the ring under test shrinks to two; the other keeps its five places. Images 5 and 4
    // survive because shrinking drops the oldest.
    buffers.SetCapacity(good() ? 2 : 5, good() ? 5 : 2);
    EXPECT_EQ(Count(buffers), 2);
    EXPECT_EQ(Id(buffers, 0), 5u);
    EXPECT_EQ(Id(buffers, 1), 4u);
    EXPECT_EQ(Id(buffers, 2), 0u);

    // Growing brings nothing back: after 5 and 4 come 6 and 7, and the ring of four holds 7, 6, 5,
    // 4 without a gap or a stale entry between them.
    buffers.SetCapacity(4, 4);
    EXPECT_EQ(buffers.GoodCapacity(), 4);
    EXPECT_EQ(buffers.BadCapacity(), 4);
    Feed(buffers, 6, 7);
    EXPECT_EQ(Count(buffers), 4);
    const uint32_t expected[] = {7, 6, 5, 4};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(Id(buffers, i), expected[i]) << i;

    // Capacity 0 empties the ring, and later images are dropped without an error.
    buffers.SetCapacity(0, 0);
    EXPECT_EQ(Count(buffers), 0);
    Feed(buffers, 8, 8);
    EXPECT_EQ(Count(buffers), 0);
}

TEST_P(RingTest, TheLastStoredImageMovesIntoTheChosenRingOnce)
{
    ImageBuffers buffers(2, 2);
    RoleLock ringRole(buffers.ringLock), liveRole(buffers.liveLock);
    // Three moves into a ring of two, so the third has to replace an entry. Each round checks that
    // the move leaves no last image behind, neither as a header nor for copying.
    for (uint32_t n = 1; n <= 3; ++n)
    {
        buffers.SetLastImage(NumberedImage(n, 16, 8, CV_8UC3), 100 * n, n);
        EXPECT_TRUE(IsUniform(buffers.LastImageHeader(), static_cast<int>(n)));
        buffers.StoreLastImage(good());
        EXPECT_TRUE(buffers.LastImageHeader().empty()) << "the pixels went into the ring";
        cv::Mat out;
        EXPECT_FALSE(buffers.CopyLastImage(out));
    }
    // A repeated store would push out image 2, and index 1 would then no longer have id 2.
    buffers.StoreLastImage(good()); // nothing new since the last move: not stored twice

    EXPECT_EQ(Count(buffers), 2);
    EXPECT_EQ(OtherCount(buffers), 0);
    EXPECT_EQ(Id(buffers, 0), 3u);
    EXPECT_EQ(Time(buffers, 0), 300);
    EXPECT_EQ(Id(buffers, 1), 2u);
    cv::Mat out;
    ASSERT_TRUE(Copy(buffers, 0, out));
    EXPECT_EQ(out.type(), CV_8UC3);
    EXPECT_EQ(out.size(), cv::Size(16, 8));
    EXPECT_TRUE(IsUniform(out, 3));

    // A full ring hands its replaced buffer back; the next last image still gets its own pixels.
    buffers.SetLastImage(NumberedImage(4, 16, 8, CV_8UC3), 400, 4);
    cv::Mat last;
    ASSERT_TRUE(buffers.CopyLastImage(last));
    EXPECT_TRUE(IsUniform(last, 4));
    // Image 4 is only the last image and was not moved, so index 1 is still image 2. Its pixels
    // must not have been reused for the new last image.
    ASSERT_TRUE(Copy(buffers, 1, out));
    EXPECT_TRUE(IsUniform(out, 2));
}

INSTANTIATE_TEST_SUITE_P(GoodAndBad, RingTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Good" : "Bad"; });

TEST(ImageBuffersTest, CopyByIdSearchesTheGoodRingFirstThenTheBadRing)
{
    ImageBuffers buffers(3, 3);
    RoleLock ringRole(buffers.ringLock), liveRole(buffers.liveLock);
    // The same id goes into both rings with different pixels, so the value read back (1 or 2)
    // tells which ring answered. Id 43 exists only in the bad ring and proves that the search goes
    // on there.
    buffers.Store(NumberedImage(1), 1, 42, true);
    buffers.Store(NumberedImage(2), 2, 42, false);
    buffers.Store(NumberedImage(3), 3, 43, false);

    cv::Mat out;
    ASSERT_TRUE(buffers.CopyById(42, out));
    EXPECT_TRUE(IsUniform(out, 1));
    ASSERT_TRUE(buffers.CopyById(43, out));
    EXPECT_TRUE(IsUniform(out, 3));

    const cv::Mat before = out;
    EXPECT_FALSE(buffers.CopyById(44, out));
    EXPECT_EQ(out.data, before.data);
    EXPECT_TRUE(buffers.Contains(43));
    EXPECT_FALSE(buffers.Contains(44));
}

TEST(ImageBuffersTest, RingsOfCapacityZeroKeepNothingAndNegativeCapacitiesAreErrors)
{
    FreshProcessObjects fresh; // a log whose ring has room
    const int errorsBefore = ErrorCount();
    // Capacity 0 is a legal setting and logs nothing; the -3 logs one error and becomes 0.
    ImageBuffers buffers(0, -3);
    RoleLock ringRole(buffers.ringLock), liveRole(buffers.liveLock);
    EXPECT_EQ(ErrorCount(), errorsBefore + 1);
    EXPECT_EQ(buffers.GoodCapacity(), 0);
    EXPECT_EQ(buffers.BadCapacity(), 0);

    buffers.Store(NumberedImage(1), 1, 1, true);
    buffers.Store(NumberedImage(2), 2, 2, false);
    buffers.SetLastImage(NumberedImage(3), 3, 3);
    // Even a ring without room uses up the last image: it is stored nowhere, and its header is
    // empty afterwards.
    buffers.StoreLastImage(true);
    EXPECT_EQ(buffers.CountGood(), 0);
    EXPECT_EQ(buffers.CountBad(), 0);
    EXPECT_FALSE(buffers.Contains(3));
    EXPECT_EQ(buffers.GetGoodId(0), 0u);
    EXPECT_TRUE(buffers.LastImageHeader().empty());

    // The negative value is again logged once and taken as 0, while the valid capacity in the same
    // call still takes effect.
    buffers.SetCapacity(-1, 1);
    EXPECT_EQ(ErrorCount(), errorsBefore + 2);
    EXPECT_EQ(buffers.GoodCapacity(), 0);
    EXPECT_EQ(buffers.BadCapacity(), 1);
}

TEST(ImageBuffersTest, EmptyImagesAreKeptWithoutPixelsAndNothingBreaks)
{
    ImageBuffers buffers(2, 2);
    RoleLock ringRole(buffers.ringLock), liveRole(buffers.liveLock);
    const cv::Mat empty;
    buffers.Store(empty, 5, 5, true);
    // An image with columns and a type but no rows is empty as well, since its pixel total is 0.
    buffers.Store(cv::Mat(0, 16, CV_8UC1), 6, 6, false);
    EXPECT_EQ(buffers.CountGood(), 1);
    EXPECT_EQ(buffers.GetGoodId(0), 5u);
    // The target starts with pixels, so an empty result shows that the copy cleared it. An entry
    // without pixels is still an entry: the copy returns true, whereas a bad index returns false
    // and leaves the target as it was.
    cv::Mat out = NumberedImage(1);
    EXPECT_TRUE(buffers.CopyGood(0, out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(buffers.CopyById(6, out));
    EXPECT_TRUE(out.empty());

    buffers.SetLastImage(empty, 7, 7);
    EXPECT_TRUE(buffers.LastImageHeader().empty());
    buffers.StoreLastImage(true);
    EXPECT_EQ(buffers.GetGoodId(0), 7u);

    buffers.SetLive(empty);
    cv::Mat live = NumberedImage(1);
    buffers.CopyLive(live);
    EXPECT_TRUE(live.empty());

    // Encode empties the output when it fails, so bytes of an earlier image can't be mistaken for
    // the new result.
    std::vector<uint8_t> bytes{1, 2, 3};
    EXPECT_FALSE(ImageBuffers::Encode(live, ".jpg", bytes));
    EXPECT_TRUE(bytes.empty());
    cv::Mat scaled;
    EXPECT_FALSE(ImageBuffers::ScaleToWidth(live, 800, {800, 600, false, 0, 0}, scaled));
}

TEST(ImageBuffersTest, AnImageThatIsAViewIntoALargerOneIsStoredRowByRow)
{
    cv::Mat large(20, 30, CV_8UC3);
    cv::randu(large, 0, 256);
    // The view is 11 pixels (33 bytes) wide inside rows of 90 bytes. Copying 7 x 33 bytes in one
    // piece would pick up pixels to the right of the view, hence the copy by rows.
    const cv::Mat view = large(cv::Rect(3, 5, 11, 7));
    ASSERT_FALSE(view.isContinuous());

    ImageBuffers buffers(1, 1);
    RoleLock ringRole(buffers.ringLock), liveRole(buffers.liveLock);
    buffers.Store(view, 1, 1, true);
    buffers.SetLastImage(view, 2, 2);

    cv::Mat out;
    ASSERT_TRUE(buffers.CopyGood(0, out));
    // The infinity norm is the largest difference of any channel, so 0.0 means that every value is
    // equal.
    EXPECT_EQ(cv::norm(out, view, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(buffers.LastImageHeader(), view, cv::NORM_INF), 0.0);
}

TEST(ImageBuffersTest, RingMemoryIsComputedIn64Bits)
{
    // 2592 x 1944 colour images, 200 of them: about 3 GB, beyond 32 bits.
    EXPECT_EQ(ImageBuffers::RingBytes(2592, 1944, 24, 200), 2592ull * 1944ull * 3ull * 200ull);
    // The third argument is bits per pixel, here 32 for 4 bytes. The product is 2^30 x 40, exactly
    // ten times 2^32, so 32-bit arithmetic would give 0 rather than a merely wrong number.
    EXPECT_EQ(ImageBuffers::RingBytes(16384, 16384, 32, 40), 16384ull * 16384ull * 4ull * 40ull);
    EXPECT_EQ(ImageBuffers::RingBytes(0, 1944, 8, 10), 0u);
    // Negative counts and sizes give 0 instead of wrapping to a huge unsigned amount.
    EXPECT_EQ(ImageBuffers::RingBytes(640, 480, 8, -1), 0u);
    // A single image can exceed 32 bits too: 40000 x 40000 x 4 is 6.4 billion bytes.
    EXPECT_EQ(StoredImage::ByteCount(40000, 40000, CV_8UC4), 40000ull * 40000ull * 4ull);
    EXPECT_EQ(StoredImage::ByteCount(-1, 10, CV_8UC1), 0u);
}

// The scaled views of the live image on the whole sensor.
struct ScaleCase
{
    const char* name;
    cv::Size image;
    // Initialised in the order sensor width, sensor height, line scan, horizontal offset, vertical
    // offset.
    ImageBuffers::SensorGeometry sensor;
    int width;
    cv::Size expected;
    cv::Rect placed; // where the image lands on the canvas (in sensor pixels); empty: no grey
};

class ScaleTest : public ::testing::TestWithParam<ScaleCase>
{
};

TEST_P(ScaleTest, TheImageSitsAtItsOffsetOnAGreyCanvas)
{
    const ScaleCase& c = GetParam();
    for (int type : {CV_8UC1, CV_8UC3})
    {
        const cv::Mat image(c.image, type, cv::Scalar::all(30));
        cv::Mat scaled;
        ASSERT_TRUE(ImageBuffers::ScaleToWidth(image, c.width, c.sensor, scaled));
        EXPECT_EQ(scaled.size(), c.expected);
        EXPECT_EQ(scaled.type(), type);

        // Map the placement into the scaled image and check a pixel well inside and,
        // where there is a border, the corners outside it.
        const double fx = static_cast<double>(c.expected.width) / c.sensor.sensorWidth;
        // A line-scan image has no fixed height on the sensor, so the vertical scale refers to the
        // image's own height.
        const double refHeight = c.sensor.lineScan ? c.image.height : c.sensor.sensorHeight;
        const double fy = static_cast<double>(c.expected.height) / refHeight;
        // The centre of the placed area, scaled. For ProductionView both factors are 376 / 800 =
        // 0.47, and the centre (400, 300) lands at about (188, 141), far from any edge that
        // interpolation could blur.
        const cv::Point inside(static_cast<int>((c.placed.x + c.placed.width / 2) * fx),
                               static_cast<int>((c.placed.y + c.placed.height / 2) * fy));
        // After reshape(1) a colour row has three times as many columns, so the first channel of
        // pixel x is at column x * channels.
        EXPECT_EQ(scaled.reshape(1).at<uint8_t>(inside.y, inside.x * scaled.channels()), 30) << c.name;
        // The image's area on the scaled canvas. For ProductionView it truncates to (37, 28) with
        // size 300 x 225, so both corners of the 376 x 282 result lie outside it and must be grey.
        const cv::Rect border(static_cast<int>(c.placed.x * fx), static_cast<int>(c.placed.y * fy),
                              static_cast<int>(c.placed.width * fx), static_cast<int>(c.placed.height * fy));
        for (cv::Point corner : {cv::Point(0, 0), cv::Point(scaled.cols - 1, scaled.rows - 1)})
        {
            // A corner covered by the image isn't grey and is skipped. For FullSensor this holds
            // for both corners.
            if (border.contains(corner))
                continue;
            EXPECT_EQ(scaled.reshape(1).at<uint8_t>(corner.y, corner.x * scaled.channels()), 128)
                << c.name << " at " << corner;
        }
    }
}

// An image too tall for its offset moves up: 200 + 480 exceeds 600, so it is placed at row 0. One
// too wide is cut: 400 + 640 exceeds 800, so 400 columns remain. Heights are rounded down: a
// line-scan image of 1000 rows scaled from 2048 to 800 columns gets 390 rows (390.6), and the
// sensor height of 4096 plays no part.
const ScaleCase scaleCases[] = {
    {"AoiView", {640, 480}, {800, 600, false, 80, 60}, 800, {800, 600}, {80, 60, 640, 480}},
    {"ProductionView", {640, 480}, {800, 600, false, 80, 60}, 376, {376, 282}, {80, 60, 640, 480}},
    {"FullSensor", {800, 600}, {800, 600, false, 0, 0}, 400, {400, 300}, {0, 0, 800, 600}},
    {"LowerThanSensor", {800, 300}, {800, 600, false, 0, 100}, 800, {800, 600}, {0, 100, 800, 300}},
    {"DoesNotFitBelowTheOffset", {640, 480}, {800, 600, false, 0, 200}, 800, {800, 600}, {0, 0, 640, 480}},
    {"ClippedAtTheRight", {640, 480}, {800, 600, false, 400, 0}, 800, {800, 600}, {400, 0, 400, 480}},
    {"LineScanFullWidth", {2048, 1000}, {2048, 4096, true, 0, 0}, 800, {800, 390}, {0, 0, 2048, 1000}},
    {"LineScanNarrow", {1024, 1000}, {2048, 4096, true, 512, 0}, 800, {800, 390}, {512, 0, 1024, 1000}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ScaleTest, ::testing::ValuesIn(scaleCases),
                         [](const ::testing::TestParamInfo<ScaleCase>& info) { return info.param.name; });

TEST(ImageBuffersTest, TheAoiViewKeepsEveryPixelOfTheImageAndAGreyBorder)
{
    // 640 x 480 on an 800 x 600 sensor at (80, 60), scaled to 800: the canvas itself.
    cv::Mat image(480, 640, CV_8UC1);
    // Random pixels make a shift by one pixel or any interpolation visible, which a uniform
    // picture would hide.
    cv::randu(image, 0, 256);
    cv::Mat scaled;
    ASSERT_TRUE(ImageBuffers::ScaleToWidth(image, 800, {800, 600, false, 80, 60}, scaled));
    ASSERT_EQ(scaled.size(), cv::Size(800, 600));
    EXPECT_EQ(cv::norm(scaled(cv::Rect(80, 60, 640, 480)), image, cv::NORM_INF), 0.0);
    // With the image's area painted over in 128, the whole canvas must be 128. This checks every
    // border pixel, not just the corners.
    cv::Mat border = scaled.clone();
    border(cv::Rect(80, 60, 640, 480)).setTo(128);
    EXPECT_TRUE(IsUniform(border, 128));

    std::vector<uint8_t> jpeg;
    ASSERT_TRUE(ImageBuffers::Encode(scaled, ".jpg", jpeg));
    const cv::Mat decoded = cv::imdecode(jpeg, cv::IMREAD_UNCHANGED);
    EXPECT_EQ(decoded.size(), cv::Size(800, 600));
}

TEST(ImageBuffersTest, ImpossibleScalesAreRefused)
{
    const cv::Mat image(480, 640, CV_8UC1, cv::Scalar(1));
    const cv::Mat before = NumberedImage(5);
    struct
    {
        int width;
        ImageBuffers::SensorGeometry sensor;
    } cases[] = {
        {0, {800, 600, false, 0, 0}}, {-800, {800, 600, false, 0, 0}}, {800, {0, 600, false, 0, 0}},
        {800, {800, 0, false, 0, 0}}, {1, {800000, 600, false, 0, 0}}, // target height below 1
    };
    for (const auto& c : cases)
    {
        // Refusal must leave the caller's image in place. The last case fails only on the rounded
        // height: 600 x 1 / 800000 is far below 1.
        cv::Mat out = before;
        EXPECT_FALSE(ImageBuffers::ScaleToWidth(image, c.width, c.sensor, out)) << c.width;
        EXPECT_EQ(out.data, before.data);
    }
    // An offset past the sensor leaves only the grey canvas.
    cv::Mat out;
    // Unlike an impossible size, an offset outside the sensor is no failure: the call succeeds
    // with an empty 400 x 300 canvas.
    ASSERT_TRUE(ImageBuffers::ScaleToWidth(image, 400, {800, 600, false, 900, -5}, out));
    EXPECT_TRUE(IsUniform(out, 128));
}

TEST(ImageBuffersTest, EachFormatEncodesAndDecodesToTheImageSize)
{
    ImageBuffers buffers(1, 1);
    RoleLock ringRole(buffers.ringLock), liveRole(buffers.liveLock);
    cv::Mat colour(480, 640, CV_8UC3);
    cv::randu(colour, 0, 256);
    buffers.SetLive(colour);
    cv::Mat live;
    buffers.CopyLive(live);
    ASSERT_EQ(live.size(), cv::Size(640, 480));

    // Only size and channel count are compared, since JPEG does not give back the exact pixels of
    // a random image.
    for (int format = 0; format < 4; ++format)
    {
        const char* extension = ImageBuffers::FormatExtension(format);
        ASSERT_NE(extension, nullptr) << format;
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(ImageBuffers::Encode(live, extension, bytes)) << extension;
        const cv::Mat decoded = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
        EXPECT_EQ(decoded.size(), cv::Size(640, 480)) << extension;
        EXPECT_EQ(decoded.channels(), 3) << extension;
    }
    EXPECT_STREQ(ImageBuffers::FormatExtension(0), ".jpg");
    EXPECT_STREQ(ImageBuffers::FormatExtension(3), ".webp");
    // Numbers outside 0 to 3 give a null pointer, so a caller with a format from outside has to
    // check before using the extension.
    EXPECT_EQ(ImageBuffers::FormatExtension(4), nullptr);
    EXPECT_EQ(ImageBuffers::FormatExtension(-1), nullptr);
}

TEST(ImageBuffersTest, AnEncoderFailureIsLoggedAndReportedWithoutOutput)
{
    FreshProcessObjects fresh; // a log whose ring has room
    const int errorsBefore = ErrorCount();
    // The vector starts with a byte, so an empty one afterwards shows that the failure cleared it.
    // The unknown extension ends as a false return and one logged error; no exception reaches the
    // caller.
    std::vector<uint8_t> bytes{1};
    EXPECT_FALSE(ImageBuffers::Encode(NumberedImage(1), ".nosuchformat", bytes));
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(ErrorCount(), errorsBefore + 1);
}

TEST(ImageBuffersTest, TheLiveCopyIsIndependentOfLaterUpdates)
{
    ImageBuffers buffers(1, 1);
    RoleLock ringRole(buffers.ringLock), liveRole(buffers.liveLock);
    buffers.SetLive(NumberedImage(10, 64, 48));
    cv::Mat copy;
    buffers.CopyLive(copy);
    // The same size matters: here an update could reuse the old buffer, and a copy sharing it
    // would turn to 20.
    buffers.SetLive(NumberedImage(20, 64, 48)); // same size
    EXPECT_TRUE(IsUniform(copy, 10));
    // The opposite direction: writing into the copy must not reach the live image, so a second
    // copy still reads 20.
    copy.setTo(0);
    cv::Mat again;
    buffers.CopyLive(again);
    EXPECT_TRUE(IsUniform(again, 20));
    EXPECT_TRUE(IsUniform(buffers.LiveHeader(), 20));
}

// Readers may keep a header of the live image past the lock: no update writes into its
// pixels, and a published image becomes the live image without a copy.
TEST(ImageBuffersTest, ALiveImageAReaderHoldsKeepsItsPixels)
{
    ImageBuffers buffers(1, 1);
    RoleLock ringRole(buffers.ringLock), liveRole(buffers.liveLock);
    buffers.SetLive(NumberedImage(10, 64, 48));
    // This header shares the live image's pixels; nothing is copied. The next update therefore has
    // to use another buffer, even though the size would fit.
    const cv::Mat held = buffers.LiveHeader();
    buffers.SetLive(NumberedImage(20, 64, 48));
    EXPECT_TRUE(IsUniform(held, 10)) << "an update of the same size";
    EXPECT_TRUE(IsUniform(buffers.LiveHeader(), 20));

    cv::Mat published = NumberedImage(30, 64, 48);
    // Both pointers are taken before the call, because afterwards the two images have changed
    // places.
    const uchar* pixels = published.data;
    const uchar* replaced = buffers.LiveHeader().data;
    // The call swaps its argument with the live image, so the caller ends up with the replaced
    // one. A reader may still hold a header of those pixels; the caller has to bear that in mind
    // before drawing into them.
    buffers.PublishLive(published);
    EXPECT_EQ(buffers.LiveHeader().data, pixels) << "taken as it is";
    EXPECT_EQ(published.data, replaced) << "the replaced image is handed back";
    EXPECT_TRUE(IsUniform(published, 20));
    EXPECT_TRUE(IsUniform(held, 10));
}

// The process thread updates the live image under the live lock while web threads fetch
// the live JPEG: they copy under the lock and encode outside it. A reader whose encode
// takes as long as it likes must not delay the update, and what it encodes is the image
// it copied, whole.
TEST(ImageBuffersTest, TheLiveUpdateIsNotBlockedByASlowJpegReader)
{
    ImageBuffers buffers(1, 1);
    RoleLock ringRole(buffers.ringLock), liveRole(buffers.liveLock);
    std::timed_mutex liveLock; // stands for the camera's live lock
    buffers.SetLive(NumberedImage(10, 640, 480));

    // The two promises fix the order: the reader copies, the test thread updates, and only then
    // does the reader encode. Without them the update might come before the copy and prove
    // nothing.
    std::promise<void> copied;
    std::promise<void> updated;
    std::shared_future<void> updatedFuture = updated.get_future().share();
    // Declared after everything the lambda captures by reference. If an assertion leaves the test
    // early, the future's destructor waits for the reader while those objects still exist.
    auto slowReader =
        std::async(std::launch::async,
                   [&]
                   {
                       cv::Mat copy;
                       {
                           std::lock_guard<std::timed_mutex> lock(liveLock);
                           // The test thread holds this same role throughout, so the role does not
                           // keep the two threads apart; the mutex taken above does.
                           RoleLock role(buffers.liveLock);
                           buffers.CopyLive(copy);
                       }
                       // Signalled after the lock is released, so the test thread finds the mutex
                       // free as long as the encode stays outside it.
                       copied.set_value();
                       // The encode lasts until the update is through (or a generous limit passes).
                       const bool sawUpdate = updatedFuture.wait_for(20s) == std::future_status::ready;
                       std::vector<uint8_t> jpeg;
                       const bool encoded = ImageBuffers::Encode(copy, ".jpg", jpeg);
                       return std::make_tuple(sawUpdate, encoded, cv::imdecode(jpeg, cv::IMREAD_GRAYSCALE));
                   });

    copied.get_future().wait();
    {
        // The limit of 10 s is shorter than the reader's 20 s, so a reader that kept the lock
        // while waiting shows up as a failed assertion instead of a hanging test.
        std::unique_lock<std::timed_mutex> lock(liveLock, 10s);
        ASSERT_TRUE(lock.owns_lock()) << "the reader held the live lock while encoding";
        buffers.SetLive(NumberedImage(200, 640, 480));
    }
    updated.set_value();

    const auto [sawUpdate, encoded, decoded] = slowReader.get();
    EXPECT_TRUE(sawUpdate);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(decoded.size(), cv::Size(640, 480));
    // 200 would mean that the update reached the reader's copy. The tolerance of 2 covers JPEG
    // rounding only.
    EXPECT_TRUE(IsUniform(decoded, 10, 2)) << "the reader encodes the image it copied";
}

// Several slow readers (each encode takes at least 50 ms) while the writer keeps
// updating: every update gets the lock far sooner than one encode lasts (loose bound),
// and every JPEG is one whole frame.
TEST(ImageBuffersTest, ConcurrentSlowReadersNeitherDelayTheUpdateNorSeeATornImage)
{
    constexpr auto encodeAtLeast = 50ms;
    ImageBuffers buffers(1, 1);
    RoleLock ringRole(buffers.ringLock), liveRole(buffers.liveLock);
    std::mutex liveLock; // stands for the camera's live lock
    // Set before any reader starts; otherwise a first copy could be empty and would count as torn.
    buffers.SetLive(NumberedImage(0, 640, 480, CV_8UC3));
    std::atomic<bool> stop{false};
    std::atomic<int> encodes{0};
    std::atomic<int> torn{0};

    auto reader = [&]
    {
        while (!stop)
        {
            cv::Mat copy;
            {
                std::lock_guard<std::mutex> lock(liveLock);
                RoleLock role(buffers.liveLock);
                buffers.CopyLive(copy);
            }
            const auto start = std::chrono::steady_clock::now();
            std::vector<uint8_t> jpeg;
            const bool encoded = ImageBuffers::Encode(copy, ".jpg", jpeg);
            // Pads the encode to at least 50 ms, with the lock already released. Moving this into
            // the locked block would make the writer wait just as long.
            std::this_thread::sleep_until(start + encodeAtLeast);
            const cv::Mat decoded = cv::imdecode(jpeg, cv::IMREAD_GRAYSCALE);
            // The reader doesn't know which frame it copied, so it takes the first pixel as the
            // expected value and compares the rest with it. The -1 avoids reading from an empty
            // image, which the size check then counts as torn.
            const int value = decoded.empty() ? -1 : decoded.at<uint8_t>(0, 0);
            if (!encoded || decoded.size() != cv::Size(640, 480) || !IsUniform(decoded, value, 2))
                ++torn;
            ++encodes;
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back(reader);

    std::vector<cv::Mat> frames;
    // The grey values 0, 30, ... 210 lie 30 apart, so a mixture of two frames exceeds the
    // tolerance of 2, and none passes 255, where the low byte would wrap. Made beforehand, they
    // cost the update loop no time.
    for (int v = 0; v < 8; ++v)
        frames.push_back(NumberedImage(static_cast<uint32_t>(v * 30), 640, 480, CV_8UC3));
    std::chrono::steady_clock::duration longestWait{};
    const auto until = std::chrono::steady_clock::now() + 1s;
    int updates = 0;
    // Runs for at least a second and until six encodes are finished, so a slow machine takes
    // longer instead of failing the count below.
    while (std::chrono::steady_clock::now() < until || encodes < 6)
    {
        const auto start = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> lock(liveLock);
            // Measured as soon as the lock is held, so it covers the wait alone and not the update
            // itself.
            longestWait = std::max(longestWait, std::chrono::steady_clock::now() - start);
            buffers.SetLive(frames[static_cast<size_t>(updates) % frames.size()]);
        }
        ++updates;
        // The pause leaves the lock free between updates, so the readers get their turn.
        std::this_thread::sleep_for(1ms);
    }
    // Must come before the joins, since the readers loop until they see it; each then finishes its
    // current round.
    stop = true;
    for (std::thread& t : readers)
        t.join();

    EXPECT_EQ(torn, 0);
    EXPECT_GE(encodes, 6);
    // If a reader held the lock during its padded encode, the writer could wait close to the full
    // 50 ms or, behind several readers, longer.
    EXPECT_LT(longestWait, encodeAtLeast) << "updates: " << updates;
}

} // namespace
