// The functions plug-ins call back into the program, called as a plug-in calls them.

#include "PlugInFixture.h"

#include "acquisition/Camera.h"
#include "plugin-api/VezivovIDU.h"

#include <opencv2/core.hpp>

#include <climits>
#include <string>

namespace Sim = PKR::Simulation;

namespace
{
using ExportedApiFixture = PlugInFixture;

// A line number beyond the count is taken modulo the count. With 8 outputs, bit 9 becomes 9 % 8 =
// 1, so the simulated box shows 1u << 1. Input 10 lands on input 2 in the same way.
TEST_F(ExportedApiFixture, DigitalOutputsAndInputsWrapAroundTheirCount)
{
    Box();
    EXPECT_EQ(VezivovIDU::Pelikor::GetDigitalOutputCount(), 8);
    EXPECT_TRUE(VezivovIDU::Pelikor::SetDigitalOutBit(9, true));
    EXPECT_EQ(Sim::GetOutputs(), 1u << 1);
    // The mask replaces the whole output state. 0x81 switches on outputs 0 and 7, and output 1
    // from the call before goes off again, so the result is 0x81 and not 0x83.
    EXPECT_TRUE(VezivovIDU::Pelikor::SetDigitalOut(0x81));
    EXPECT_EQ(Sim::GetOutputs(), 0x81u);

    ASSERT_TRUE(Sim::SetInput(2, true));
    bool on = false;
    EXPECT_TRUE(VezivovIDU::Pelikor::GetDigitalInBit(10, on));
    EXPECT_TRUE(on);
    unsigned int mask = 0;
    EXPECT_TRUE(VezivovIDU::Pelikor::GetDigitalIn(mask));
    EXPECT_EQ(mask, 1u << 2);
}

TEST_F(ExportedApiFixture, WithoutOutputsNothingIsSwitchedAndTheBoxWarns)
{
    // Must come before Box(), because the wrapper opens the devices when it is made.
    UseBox(R"({"outputs": 0})");
    Box();
    EXPECT_FALSE(VezivovIDU::Pelikor::SetDigitalOutBit(9, true));
    EXPECT_EQ(CountLog("SetDigitalOut(): PKR IO not installed", LogType::Warning), 1);
}

// Unlike the digital lines, a scheduler index does not wrap. With two schedulers, 0 and 1 are
// valid, and 2 gives null instead of scheduler 0.
TEST_F(ExportedApiFixture, SchedulersAreHandedOutOnlyBelowTheirCount)
{
    Box();
    EXPECT_EQ(VezivovIDU::Pelikor::GetIOSchedulerCount(), 2);
    EXPECT_NE(VezivovIDU::Pelikor::GetIOSchedulerObject(1), nullptr);
    EXPECT_EQ(VezivovIDU::Pelikor::GetIOSchedulerObject(2), nullptr);
    // UINT_MAX is what -1 turns into as an unsigned index. A bounds check that adds one to the
    // index would overflow to 0 and let it pass.
    EXPECT_EQ(VezivovIDU::Pelikor::GetIOSchedulerObject(UINT_MAX), nullptr);
    EXPECT_NE(VezivovIDU::Pelikor::GetServiceObject(), nullptr);
    EXPECT_NE(VezivovIDU::Pelikor::GetMultiplexerObject(), nullptr);
}

TEST_F(ExportedApiFixture, WithoutSchedulersNoneIsHandedOut)
{
    UseBox(R"({"devices": {"IOSCHEDULER": 0}})");
    Box();
    EXPECT_EQ(VezivovIDU::Pelikor::GetIOSchedulerObject(0), nullptr);
}

TEST_F(ExportedApiFixture, TheTemperatureIsZeroWhenItCannotBeRead)
{
    Box();
    EXPECT_FLOAT_EQ(VezivovIDU::Pelikor::GetTemperature(), 41.5f);
    // The error is injected after a good reading, so the 0.0 that follows also shows that the
    // earlier 41.5 is not kept and handed out again.
    ASSERT_TRUE(Sim::InjectError("Service::GetSystemTemperature", "sensor gone"));
    EXPECT_FLOAT_EQ(VezivovIDU::Pelikor::GetTemperature(), 0.0f);
}

TEST_F(ExportedApiFixture, CameraValuesOfAMissingCameraOrDriveStayUntouched)
{
    Settings& settings = Settings::Instance();
    ASSERT_FALSE(Camera::Instance().IsInstalled());
    const int gain = settings.camera.gain.Value();
    // The history length is compared as well as the gain, since a refused setter must not leave a
    // change record behind.
    const size_t records = settings.changeHistory.GetRecords().size();
    VezivovIDU::Camera::SetGain(gain + 5);
    VezivovIDU::Camera::SetExposureTime(settings.camera.exposure.Value() + 5);
    EXPECT_EQ(settings.camera.gain.Value(), gain);
    EXPECT_EQ(settings.changeHistory.GetRecords().size(), records);
    // The start values 77 and 1234 reveal whether a failing getter writes to its argument. GetGain
    // returns false and sets it to 0, while GetFocus returns false and leaves it alone.
    int value = 77;
    EXPECT_FALSE(VezivovIDU::Camera::GetGain(value));
    EXPECT_EQ(value, 0);

    settings.camera.focus.SetLimits(0, 1);
    value = 1234;
    EXPECT_FALSE(VezivovIDU::Camera::GetFocus(value));
    EXPECT_EQ(value, 1234);

    // Gamma works without an installed camera: the value is stored and used at once, so at 200 the
    // camera object maps 64 to 128.
    VezivovIDU::Camera::SetGamma(200);
    EXPECT_TRUE(VezivovIDU::Camera::GetGamma(value));
    EXPECT_EQ(value, 200);
    EXPECT_EQ(Camera::Instance().GetGamma(64), 128);
}

TEST_F(ExportedApiFixture, EmptyRingsGiveZerosAndLeaveTheImage)
{
    // Size and fill value are the evidence here: a call that finds no image must neither resize
    // the matrix nor overwrite its pixels.
    cv::Mat image(3, 3, CV_8UC1, cv::Scalar(9));
    EXPECT_EQ(VezivovIDU::Buffer::GoodImageCount(), 0u);
    EXPECT_EQ(VezivovIDU::Buffer::GoodGetTime(0), 0);
    EXPECT_EQ(VezivovIDU::Buffer::BadGetTime(UINT_MAX), 0);
    EXPECT_EQ(VezivovIDU::Buffer::GoodGetIndex(UINT_MAX), 0u);
    VezivovIDU::Buffer::GoodGetImage(UINT_MAX, image);
    VezivovIDU::Buffer::GetImage(5, image);
    EXPECT_EQ(image.rows, 3);
    EXPECT_EQ(image.at<uint8_t>(1, 1), 9);
}

TEST_F(ExportedApiFixture, PlugInTextsAreLoggedAsTextWithTheirType)
{
    // The bold tags must arrive in the log as plain characters, hence the exact match on the whole
    // text.
    VezivovIDU::Log::AddError("<b>broken</b>");
    VezivovIDU::Log::AddWarning("warm");
    VezivovIDU::Log::AddMessage("note");
    EXPECT_EQ(CountLogExact("<b>broken</b>", LogType::Error), 1) << AllLogText();
    EXPECT_EQ(CountLogExact("warm", LogType::Warning), 1);
    EXPECT_EQ(CountLogExact("note", LogType::Message), 1);
}

TEST_F(ExportedApiFixture, UtilitiesReportTheSettings)
{
    Settings& settings = Settings::Instance();
    settings.systemName.value = "Line 7";
    EXPECT_EQ(VezivovIDU::Utility::GetSystemName(), "Line 7");
    EXPECT_EQ(VezivovIDU::Utility::GetAppVersionNumber(), settings.versionNumber.value);
    EXPECT_EQ(VezivovIDU::Utility::GetLanguage(), "en");
    // The first 19 characters hold date and time down to the second and depend on the time zone.
    // Only the milliseconds behind them are compared, and these are zero at the epoch in every
    // zone.
    EXPECT_EQ(VezivovIDU::Utility::GetDateTimeWithMs(std::chrono::system_clock::time_point()).substr(19), ",000");
}
} // namespace
