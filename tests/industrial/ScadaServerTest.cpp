/*
 * Drives the SCADA interface against a simulated connector: the tests call the interface or fire
 * the connector's callbacks, then compare what the simulation recorded with what the interface,
 * the settings and the log hold. The library has to be in the program folder before the interface
 * is first used, because that first use loads it and writes the missing data files. Init then has
 * to succeed before results, images, reports or logged errors reach the connector. Settings, log
 * and simulation are process-wide, and the fixture renews them for each test.
 */
#include "ScadaFixture.h"

#include "core/Log.h"
#include "core/MessageTable.h"
#include "industrial/scada/ScadaFormatFile.h"
#include "settings/ScadaExchange.h"
#include "settings/Settings.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <unistd.h>

namespace Sim = PlantBridge::Simulation;

namespace
{
// Builds the log line a message should produce. The table text serves as the printf format, so its
// entry must take exactly one string argument. Anything beyond 255 characters is cut off.
std::string FormatText(int id, const char* argument)
{
    char text[256];
    std::snprintf(text, sizeof(text), MessageTable::Get(id), argument);
    return text;
}

class ScadaInstalledFixture : public ScadaFixture
{
  protected:
    // Runs after the base class has made the folder and before the test body can first call
    // Scada(), so the library is there when the interface looks for it.
    ScadaInstalledFixture() { InstallLibrary(); }

    // The statistics entries first to last.
    static std::vector<uint32_t> Entries(const TstructStatistics& statistics, unsigned first, unsigned last)
    {
        // The last index is included, hence the + 1: entries 0 to 2 give three values.
        return std::vector<uint32_t>(statistics.entries + first, statistics.entries + last + 1);
    }
    // The connector has a statistics type of its own. Both overloads return plain vectors, so the
    // two sides can be compared directly.
    static std::vector<uint32_t> Entries(const PlantBridge::Statistics& statistics, unsigned first, unsigned last)
    {
        return std::vector<uint32_t>(statistics.entries + first, statistics.entries + last + 1);
    }

    // The settings block the program hands to a connector buffer of `size` bytes.
    std::string ReadFormat(unsigned size, unsigned& length)
    {
        std::string block;
        // The callback also succeeds when the block does not fit the buffer; the caller sees that
        // from a length of 0.
        EXPECT_TRUE(Sim::FireTxFormat(size, block, length));
        return block;
    }
};
} // namespace

// --- the library and its files ---------------------------------------------------------

TEST_F(ScadaFixture, WithoutTheLibraryNothingIsInstalledActiveOrWritten)
{
    EXPECT_FALSE(Scada().IsInstalled());
    EXPECT_FALSE(InitScada());
    EXPECT_FALSE(Scada().IsActive());
    EXPECT_EQ(CountLogExact("SCADA: Library not installed", LogType::Message), 1);
    EXPECT_FALSE(std::filesystem::exists(folder.Path() + "SC.FMT"));
    EXPECT_FALSE(std::filesystem::exists(folder.Path() + "DATATABLE.XML"));
    // Without a successful Init the calls that would reach the connector return false instead of
    // failing hard.
    EXPECT_FALSE(Scada().UpdateStatistics(true));
    EXPECT_FALSE(Scada().SetMachineStatus(true));
    EXPECT_FALSE(Scada().SendVariableReport());
}

TEST_F(ScadaFixture, TheLibraryIsLoadedByItsAbsolutePathInTheProgramFolder)
{
    InstallLibrary();
    EXPECT_TRUE(Scada().IsInstalled());
    EXPECT_EQ(Scada().GetLibraryPath(), folder.Path() + "libPlantBridge.so");
    // A path that starts with a slash keeps the dynamic loader from searching its own library
    // folders.
    EXPECT_EQ(Scada().GetLibraryPath().front(), '/');
}

TEST_F(ScadaFixture, MissingDataFilesAreWrittenByteForByte)
{
    InstallLibrary();
    // The first access alone creates the interface and writes the files; no Init is needed for
    // that.
    Scada();
    // The embedded resource of that name, as it stands in the source tree.
    const std::string resource = ReadWholeFile(QUORIX_SOURCE_DIR "/industrial/scada/SC.FMT");
    ASSERT_FALSE(resource.empty());
    EXPECT_EQ(std::string(ScadaFormatFile::Content()), resource);
    EXPECT_EQ(ReadWholeFile(folder.Path() + "SC.FMT"), resource);
    EXPECT_EQ(ReadWholeFile(folder.Path() + "DATATABLE.XML"), "<root>\n</root>\n");
    // The first line has 7 bytes and the second 8, newlines included, which makes 15 and leaves no
    // room for a terminating zero.
    EXPECT_EQ(ReadWholeFile(folder.Path() + "DATATABLE.XML").size(), 15u);
    const std::vector<std::string> warnings = LogTexts(LogType::Warning);
    EXPECT_EQ(CountLogExact(FormatText(MsgFileMissing, "SC.FMT"), LogType::Warning), 1) << AllLogText();
    EXPECT_EQ(CountLogExact(FormatText(MsgSaved, "SC.FMT"), LogType::Message), 1) << AllLogText();
}

TEST_F(ScadaFixture, ExistingDataFilesAreLeftAsTheyAre)
{
    InstallLibrary();
    // Both files have to exist before the first Scada() call, since that is when missing ones are
    // written.
    sandbox.WriteFile("/program/SC.FMT", "site format");
    sandbox.WriteFile("/program/DATATABLE.XML", "<root><a/></root>");
    Scada();
    EXPECT_EQ(ReadWholeFile(folder.Path() + "SC.FMT"), "site format");
    EXPECT_EQ(ReadWholeFile(folder.Path() + "DATATABLE.XML"), "<root><a/></root>");
    EXPECT_EQ(CountLog("SC.FMT"), 0);
}

// As root, a library that someone else could have replaced is not loaded.
struct UnsafeLibraryCase
{
    const char* name;
    // Changes one thing about a library that would otherwise be loaded. It gets the path of the
    // library and that of its folder, and uses the one its case is about.
    std::function<void(const std::string& library, const std::string& folder)> spoil;
};

class UnsafeLibraryFixture : public ScadaFixture, public ::testing::WithParamInterface<UnsafeLibraryCase>
{
};

TEST_P(UnsafeLibraryFixture, AsRootALibraryOthersCanChangeIsNotLoaded)
{
    // Some of the cases also change the owner or group to 1000, which takes root rights.
    if (::geteuid() != 0)
        GTEST_SKIP() << "the check applies to root only";
    const std::string library = folder.Path() + ScadaServer::LibraryName;
    // A real copy instead of the usual link: changing mode or owner follows a link and would alter
    // the build that the other tests use.
    std::filesystem::copy_file(PLANTBRIDGE_FULL, library);
    std::filesystem::permissions(library, std::filesystem::perms(0644));
    GetParam().spoil(library, folder.Path());
    EXPECT_FALSE(Scada().IsInstalled());
    EXPECT_EQ(CountLog("users other than root can change it", LogType::Warning), 1) << AllLogText();
    EXPECT_FALSE(std::filesystem::exists(folder.Path() + "SC.FMT"));
}

// Two cases spoil the library file itself and two the folder around it, because whoever can write
// to the folder can replace a library whose own mode is still 0644.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnsafeLibraryFixture,
    ::testing::Values(UnsafeLibraryCase{"WritableByAll", [](const std::string& library, const std::string&)
                                        { std::filesystem::permissions(library, std::filesystem::perms(0646)); }},
                      UnsafeLibraryCase{"OwnedByAUser", [](const std::string& library, const std::string&)
                                        { ASSERT_EQ(::chown(library.c_str(), 1000, 1000), 0); }},
                      UnsafeLibraryCase{"InAFolderWritableByAll", [](const std::string&, const std::string& folder)
                                        { std::filesystem::permissions(folder, std::filesystem::perms(0777)); }},
                      UnsafeLibraryCase{"InAFolderOfAGroup",
                                        [](const std::string&, const std::string& folder)
                                        {
                                            // The folder stays owned by root. It is the group's
                                            // write bit together with the group 1000 that has to
                                            // lead to the refusal.
                                            std::filesystem::permissions(folder, std::filesystem::perms(0775));
                                            ASSERT_EQ(::chown(folder.c_str(), 0, 1000), 0);
                                        }}),
    [](const ::testing::TestParamInfo<UnsafeLibraryCase>& info) { return info.param.name; });

// Uses the same copy and the same mode as the refused cases but spoils nothing, so a refusal there
// comes from the spoiled part and not from the starting state.
TEST_F(ScadaFixture, AsRootALibraryOnlyRootCanChangeIsLoaded)
{
    const std::string library = folder.Path() + ScadaServer::LibraryName;
    std::filesystem::copy_file(PLANTBRIDGE_FULL, library);
    std::filesystem::permissions(library, std::filesystem::perms(0644));
    EXPECT_TRUE(Scada().IsInstalled()) << AllLogText();
}

// --- initialisation --------------------------------------------------------------------

TEST_F(ScadaInstalledFixture, InitHandsTheDeviceFactsToTheConnectorAndInstallsTheCallbacksInOrder)
{
    // Size and colour differ from those of InitScada, so values fixed in the interface would show
    // up. The true arrives at the connector as image type 1.
    ASSERT_TRUE(Scada().Init(1280, 1024, true, "198.18.0.1", 8, 4));
    EXPECT_TRUE(Scada().IsActive());

    const std::optional<Sim::InitArguments> init = Sim::GetInitArguments();
    ASSERT_TRUE(init);
    EXPECT_EQ(init->width, 1280u);
    EXPECT_EQ(init->height, 1024u);
    EXPECT_EQ(init->imageType, 1);
    EXPECT_EQ(init->ipAddress, "198.18.0.1");
    EXPECT_EQ(init->softwareName, "Quorix");
    EXPECT_EQ(init->port, 8109u);
    EXPECT_EQ(init->inputCount, 8u);
    EXPECT_EQ(init->outputCount, 4u);
    // 64 * 1024 * 1024 bytes.
    EXPECT_EQ(Sim::GetCommandBufferSize(), 67108864u);
    EXPECT_EQ(Sim::GetInstalledCallbacks(),
              (std::vector<std::string>{"InstallResetStatistics", "InstallRxScadaStatistics", "InstallRxProductName",
                                        "InstallTxSetup", "InstallRxSetup", "InstallRxFormatName", "InstallTxFormat",
                                        "InstallRxFormat", "InstallTxInOutStateMask"}));
    const std::vector<std::string> calls = Sim::GetCallNames();
    ASSERT_GE(calls.size(), 3u);
    // The order matters here: the connector is initialised first, gets its buffer size next, and
    // hears the machine status only after the callbacks are installed.
    EXPECT_EQ(calls.front(), "InitScadaDll");
    EXPECT_EQ(calls[1], "SetCommandBufferSize");
    EXPECT_EQ(calls.back(), "SetMachineStatus");
    ASSERT_EQ(Sim::GetMachineStatuses().size(), 1u);
    EXPECT_EQ(Sim::GetMachineStatuses()[0].status, ScadaServer::MachineStopped);
    EXPECT_EQ(Scada().GetStatistics().entries[TstructStatistics::Initialised], 2u);
    // Date and time come from the simulated connector as two texts and are joined with a space.
    EXPECT_EQ(Scada().GetDateText(), "2025-03-14 08:15:00");
}

TEST_F(ScadaInstalledFixture, ASecondInitReturnsFalseWithoutCallingTheConnector)
{
    ASSERT_TRUE(InitScada());
    // Taken after the first Init, so an unchanged count shows that the second one returned before
    // it reached the connector.
    const size_t calls = Sim::GetCalls().size();
    EXPECT_FALSE(InitScada());
    EXPECT_EQ(Sim::GetCalls().size(), calls);
    EXPECT_TRUE(Scada().IsActive());
}

TEST_F(ScadaInstalledFixture, AFailedInitLogsAndAllowsALaterOne)
{
    Sim::SetReturnCode("InitScadaDll", 3);
    EXPECT_FALSE(InitScada());
    EXPECT_FALSE(Scada().IsActive());
    EXPECT_EQ(CountLogExact("SCADA: Initialization failed!", LogType::Error), 1);
    // Callbacks are installed only after the connector has accepted the initialisation, so a
    // failed one leaves none behind.
    EXPECT_TRUE(Sim::GetInstalledCallbacks().empty());

    // The forced code would otherwise make the second attempt fail as well.
    Sim::ClearReturnCodes();
    EXPECT_TRUE(InitScada());
    EXPECT_TRUE(Scada().IsActive());
}

TEST_F(ScadaInstalledFixture, ErrorListTextsAreReadWithinTheirFields)
{
    // A date that fills its field to the next one, without a terminating zero.
    Sim::SetErrorListTexts("2025-03-14T08:15:00+01", "10:00:00");
    ASSERT_TRUE(InitScada());
    // The date given has 22 characters, but only the first 16 belong to its field: reading stops
    // after "2025-03-14T08:15" instead of running on into the time.
    EXPECT_EQ(Scada().GetDateText(), "2025-03-14T08:15 10:00:00");
}

TEST_F(ScadaFixture, WithoutTheStatisticsEntryInitFails)
{
    InstallLibrary(PLANTBRIDGE_WITHOUT_STATISTICS);
    // The library itself loads; the absent entry point only makes the initialisation fail.
    ASSERT_TRUE(Scada().IsInstalled());
    EXPECT_FALSE(InitScada());
    EXPECT_FALSE(Scada().IsActive());
    EXPECT_EQ(CountLogExact("SCADA: Initialization failed!", LogType::Error), 1);
}

TEST_F(ScadaFixture, WithoutInstallersTheForwardersWorkAlone)
{
    // Unlike the statistics entry, the callback installers may be absent: Init succeeds and the
    // calls towards the connector still work.
    InstallLibrary(PLANTBRIDGE_WITHOUT_INSTALLERS);
    ASSERT_TRUE(InitScada());
    EXPECT_TRUE(Scada().IsActive());
    EXPECT_TRUE(Scada().UpdateStatistics(true));
    EXPECT_TRUE(Scada().SetMachineStatus(true));
    EXPECT_TRUE(Scada().SetSoftwareName("Quorix"));
}

// --- forwarders ------------------------------------------------------------------------

struct ForwarderCase
{
    // Used both to force a return code in the simulation and as the name of the test case, so it
    // must be the connector's exact function name.
    const char* entryPoint;
    std::function<bool(ScadaServer&)> call;
};

class ForwarderFixture : public ScadaInstalledFixture, public ::testing::WithParamInterface<ForwarderCase>
{
};

TEST_P(ForwarderFixture, ReportsTheConnectorsAnswerAndNothingBeforeInit)
{
    const ForwarderCase& forwarder = GetParam();
    // Before Init the call has to return false by itself; the empty call list below shows that the
    // connector was not asked.
    EXPECT_FALSE(forwarder.call(Scada()));
    EXPECT_TRUE(Sim::GetCalls().empty());

    ASSERT_TRUE(InitScada());
    EXPECT_TRUE(forwarder.call(Scada()));
    // Set only after the same call has succeeded, so the change from true to false comes from this
    // code alone. Any answer the connector gives as a failure must not be reported as success.
    Sim::SetReturnCode(forwarder.entryPoint, 7);
    EXPECT_FALSE(forwarder.call(Scada()));
}

// The image cases use 640 by 480, the size InitScada announces.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForwarderFixture,
    ::testing::Values(
        ForwarderCase{"SetSoftwareName", [](ScadaServer& s) { return s.SetSoftwareName("Quorix"); }},
        ForwarderCase{"SetMachineStatus", [](ScadaServer& s) { return s.SetMachineStatus(true); }},
        ForwarderCase{"UpdateScadaStatisticsDll", [](ScadaServer& s) { return s.UpdateStatistics(true); }},
        ForwarderCase{"AddErrorEvent", [](ScadaServer& s) { return s.AddErrorEvent(999, "Failure"); }},
        ForwarderCase{"SetImageNew", [](ScadaServer& s) { return s.SetImageNew(640, 480, ScadaServer::ImageMono); }},
        ForwarderCase{"SendImageToScada",
                      [](ScadaServer& s) { return s.SendImage(cv::Mat(480, 640, CV_8UC1, cv::Scalar(9))); }}),
    [](const ::testing::TestParamInfo<ForwarderCase>& info) { return info.param.entryPoint; });

TEST_F(ScadaInstalledFixture, MachineStatusIsZeroForRunningAndOneForStopped)
{
    ASSERT_TRUE(InitScada());
    Scada().SetMachineStatus(true);
    Scada().SetMachineStatus(false);
    const std::vector<Sim::MachineStatus> statuses = Sim::GetMachineStatuses();
    // Init has already sent one status, so the two calls above are found at positions 1 and 2. The
    // flag is turned round on its way: true for running is sent as 0, false as 1.
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses[1].status, 0);
    EXPECT_EQ(statuses[2].status, 1);
    EXPECT_EQ(Scada().GetMachineStatus(), ScadaServer::MachineStopped);
}

// --- statistics ------------------------------------------------------------------------

TEST_F(ScadaInstalledFixture, ResultsCountAndFillTheRingNewestFirst)
{
    ASSERT_TRUE(InitScada());
    for (const bool good : {true, true, true, false})
        ASSERT_TRUE(Scada().UpdateStatistics(good));
    const PlantBridge::Statistics sent = Sim::GetStatistics();
    // Three good results and one bad one give 3 and 1. Entry 2 is not a counter of results and
    // keeps the 2 that Init left.
    EXPECT_EQ(Entries(sent, 0, 2), (std::vector<uint32_t>{3, 1, 2}));
    // The ring takes entries 13 to 24, with 1 for good, 2 for bad and 0 for unused. The bad result
    // came last and therefore stands first.
    EXPECT_EQ(Entries(sent, 13, 16), (std::vector<uint32_t>{2, 1, 1, 1}));
    EXPECT_EQ(Entries(sent, 17, 24), std::vector<uint32_t>(8, 0));
    EXPECT_EQ(Sim::GetStatisticsCount(), 4u);
    // The interface's own copy has to match what it sent.
    EXPECT_EQ(Entries(Scada().GetStatistics(), 0, 24), Entries(sent, 0, 24));
}

TEST_F(ScadaInstalledFixture, AThirteenthResultPushesOutTheOldest)
{
    ASSERT_TRUE(InitScada());
    Scada().UpdateStatistics(false); // the oldest
    for (int i = 0; i < 11; ++i)
        Scada().UpdateStatistics(true);
    // One bad and eleven good results fill the twelve places exactly, so the first result is now
    // in the last entry.
    EXPECT_EQ(Sim::GetStatistics().entries[24], 2u);
    Scada().UpdateStatistics(true);
    const PlantBridge::Statistics sent = Sim::GetStatistics();
    EXPECT_EQ(Entries(sent, 13, 24), std::vector<uint32_t>(12, 1));
    // Leaving the ring does not take a result out of the totals: twelve good and one bad are still
    // counted.
    EXPECT_EQ(Entries(sent, 0, 1), (std::vector<uint32_t>{12, 1}));
}

TEST_F(ScadaInstalledFixture, AResetFromTheConnectorKeepsTheStateAndTheOldestTwoResults)
{
    ASSERT_TRUE(InitScada());
    // Alternates good and bad, beginning with good. That leaves 1 in entry 24 and 2 in entry 23,
    // the reverse of what the received block holds there, so the comparison below can tell the two
    // apart.
    for (int i = 0; i < 12; ++i)
        Scada().UpdateStatistics(i % 2 == 0);
    PlantBridge::Statistics received{};
    // Gives entries 3 to 12 the values 103 to 112, all different from 0, so that the reset visibly
    // clears them.
    for (unsigned i = 3; i <= 12; ++i)
        received.entries[i] = 100 + i;
    received.entries[0] = 6;
    received.entries[1] = 6;
    received.entries[2] = 2;
    received.entries[23] = 1;
    received.entries[24] = 2;
    // Statistics from the connector replace the interface's own, counters and ring alike.
    ASSERT_TRUE(Sim::FireRxStatistics(received));
    EXPECT_EQ(Entries(Scada().GetStatistics(), 0, 24), Entries(received, 0, 24));

    ASSERT_TRUE(Sim::FireResetStatistics());
    const TstructStatistics reset = Scada().GetStatistics();
    EXPECT_EQ(Entries(reset, 0, 1), (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(reset.entries[2], 2u);
    EXPECT_EQ(Entries(reset, 3, 22), std::vector<uint32_t>(20, 0));
    // A reset clears entries 0, 1 and 3 to 22. The state in entry 2 and the last two ring places
    // stay as received.
    EXPECT_EQ(Entries(reset, 23, 24), (std::vector<uint32_t>{1, 2}));
}

// --- images ----------------------------------------------------------------------------

struct ImageCase
{
    const char* name;
    // A function, so that the image is made while its test runs and not when the cases are
    // registered.
    std::function<cv::Mat()> make;
    // True when the bare pixels are expected at the connector, false when a BMP file is.
    bool raw;
};

class ImageFixture : public ScadaInstalledFixture, public ::testing::WithParamInterface<ImageCase>
{
};

TEST_P(ImageFixture, OnlyAGreyImageOfTheInitSizeTravelsRaw)
{
    ASSERT_TRUE(InitScada());
    const cv::Mat image = GetParam().make();
    ASSERT_TRUE(Scada().SendImage(image));
    const std::optional<Sim::Image> received = Sim::GetLastImage();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->bmp, !GetParam().raw);
    if (GetParam().raw)
    {
        EXPECT_EQ(received->size, 640u * 480u);
        // total() counts pixels. It equals the number of bytes here because the raw case has one
        // byte per pixel and no gaps between its rows.
        EXPECT_EQ(received->hash, Sim::HashBytes(image.data, image.total()));
        return;
    }
    // The other images have to arrive as the same BMP file that OpenCV makes of them, so the test
    // encodes one itself and compares size and hash.
    std::vector<uchar> bmp;
    ASSERT_TRUE(cv::imencode(".bmp", image, bmp));
    EXPECT_EQ(received->size, bmp.size());
    EXPECT_EQ(received->hash, Sim::HashBytes(bmp.data(), bmp.size()));
}

// Each case after the first breaks one condition for raw sending: the size, the channel count,
// rows without gaps, or one byte per pixel.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageFixture,
    ::testing::Values(ImageCase{"GreyOfTheInitSize", [] { return cv::Mat(480, 640, CV_8UC1, cv::Scalar(77)); }, true},
                      ImageCase{"GreyOfAnotherSize", [] { return cv::Mat(240, 320, CV_8UC1, cv::Scalar(77)); }, false},
                      ImageCase{"Colour", [] { return cv::Mat(480, 640, CV_8UC3, cv::Scalar(1, 2, 3)); }, false},
                      ImageCase{"GreyCutFromALargerImage",
                                []
                                {
                                    cv::Mat large(600, 800, CV_8UC1, cv::Scalar(5));
                                    // The cut shares the larger image's memory, so its rows lie
                                    // 800 bytes apart although only 640 belong to it. Size and
                                    // type are right, but the pixels are not one continuous block.
                                    // The returned Mat keeps that memory alive.
                                    return large(cv::Rect(10, 10, 640, 480));
                                },
                                false},
                      ImageCase{"SixteenBit", [] { return cv::Mat(480, 640, CV_16UC1, cv::Scalar(500)); }, false}),
    [](const ::testing::TestParamInfo<ImageCase>& info) { return info.param.name; });

TEST_F(ScadaInstalledFixture, AnEmptyImageIsNotSent)
{
    ASSERT_TRUE(InitScada());
    // An empty image is turned down before the connector sees it, so the image count stays at 0.
    EXPECT_FALSE(Scada().SendImage(cv::Mat()));
    EXPECT_EQ(Sim::GetImageCount(), 0u);
}

// --- settings exchange -----------------------------------------------------------------

TEST_F(ScadaInstalledFixture, ASettingsBlockFitsOnlyABufferLargerThanIt)
{
    ASSERT_TRUE(InitScada());
    unsigned length = 0;
    // 4 MiB is ample; this first call only serves to learn the block's full length.
    const std::string block = ReadFormat(1u << 22, length);
    ASSERT_GT(length, 24u);
    const unsigned total = length;

    // A buffer of exactly the block's length is still refused, so the warning names the same
    // number on both sides of the sign.
    ReadFormat(total, length);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(CountLog("SCADA: File too large! (" + std::to_string(total) + ">" + std::to_string(total) + ")",
                       LogType::Warning),
              1)
        << AllLogText();

    // One byte more than the block is the smallest buffer that works.
    const std::string fitting = ReadFormat(total + 1, length);
    ASSERT_EQ(length, total);
    uint32_t header[6];
    // The header is six 32-bit words, 24 bytes in all: signature, total length, version, content
    // type, text length and header size. Copying it avoids reading words from a text buffer that
    // need not be aligned for them.
    std::memcpy(header, fitting.data(), sizeof(header));
    EXPECT_EQ(fitting.substr(0, 4), "DATA");
    EXPECT_EQ(header[1], total);
    EXPECT_EQ(header[2], 1u);
    EXPECT_EQ(fitting.substr(12, 4), "JSON");
    EXPECT_EQ(header[4], total - 24);
    EXPECT_EQ(header[5], 24u);
    const JsonValue document(fitting.substr(24));
    EXPECT_TRUE(document.isMember("Processing"));
    // The search starts behind the header, whose numbers contain zero bytes; the text itself must
    // not have any.
    EXPECT_EQ(fitting.find('\0', 24), std::string::npos);
}

TEST_F(ScadaInstalledFixture, ASettingsExportHoldsNoPassword)
{
    Settings& settings = Settings::Instance();
    // Both passwords are set before the exports are made, so there is something that could slip
    // into them.
    ASSERT_TRUE(settings.SetPassword(Settings::PasswordKind::Web, "web-secret"));
    ASSERT_TRUE(settings.SetPassword(Settings::PasswordKind::Admin, "admin-secret"));
    ASSERT_TRUE(InitScada());
    unsigned length = 0;
    const std::string block = ReadFormat(1u << 22, length);
    ASSERT_GT(length, 24u);
    std::string setup;
    ASSERT_TRUE(Sim::FireTxSetup(1u << 22, setup, length));
    // Settings block and setup text leave through different callbacks, so both are searched: for
    // the plain passwords, for their stored values and for the key itself.
    for (const std::string& text : {block, setup})
    {
        EXPECT_EQ(text.find("secret"), std::string::npos);
        EXPECT_EQ(text.find(settings.password.value), std::string::npos);
        EXPECT_EQ(text.find(settings.adminPassword.value), std::string::npos);
        EXPECT_EQ(text.find("\"Password\""), std::string::npos);
    }
}

TEST_F(ScadaInstalledFixture, TheSetupTextGoesOutWhole)
{
    ASSERT_TRUE(InitScada());
    std::string received;
    unsigned length = 0;
    // A buffer that is too small is no error here: the call succeeds and reports the length it
    // needs.
    ASSERT_TRUE(Sim::FireTxSetup(4, received, length));
    EXPECT_EQ(length, 12u); // "Product data": only the length needed
    // Exactly 12 bytes are enough, as no terminating zero is written. The settings block, in
    // contrast, needs one byte more than its length.
    ASSERT_TRUE(Sim::FireTxSetup(12, received, length));
    EXPECT_EQ(received, "Product data");
    // A setup text from the connector replaces the one that is sent out afterwards.
    ASSERT_TRUE(Sim::FireRxSetup("Bolt M8"));
    ASSERT_TRUE(Sim::FireTxSetup(64, received, length));
    EXPECT_EQ(received, "Bolt M8");
}

struct BadBlockCase
{
    const char* name;
    std::function<std::string()> make;
};

class BadBlockFixture : public ScadaInstalledFixture, public ::testing::WithParamInterface<BadBlockCase>
{
};

TEST_P(BadBlockFixture, IsRefusedWithTheSignatureMessage)
{
    ASSERT_TRUE(InitScada());
    // The callback reports success for a bad block too. The refusal shows only in the log and in
    // the exchange data, which must be unchanged.
    ASSERT_TRUE(Sim::FireRxFormat(GetParam().make()));
    EXPECT_EQ(CountLogExact("SCADA: Wrong signature!", LogType::Warning), 1) << AllLogText();
    // The exchange data is shared by the whole process and is read under its lock.
    MutexLock lock(ScadaExchange::lock);
    EXPECT_EQ(ScadaExchange::formatData, "Format data");
}

namespace
{
// Overwrites one 32-bit word of a copy of the block. The offset plus 4 must lie within the block,
// as nothing checks it.
std::string WithWord(std::string block, size_t offset, uint32_t value)
{
    std::memcpy(block.data() + offset, &value, sizeof(value));
    return block;
}
// Valid JSON of 17 characters, so the whole block has 41 bytes and a refusal is caused by the
// header or the length, not by the text.
const std::string BlockJson = "{\"Processing\":[]}";
} // namespace

// Offset 16 holds the text length and offset 20 the header size. 0xFFFFFFF0 is chosen to wrap:
// added to the 24 header bytes in 32 bits it gives 8, which would seem to fit. The cut at 23 is
// one byte short of a header, and the cut at 30 leaves 6 of the 17 text bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadBlockFixture,
    ::testing::Values(
        BadBlockCase{"VersionZero", [] { return Sim::MakeSettingsBlock(BlockJson, 0); }},
        BadBlockCase{"OtherContentType",
                     []
                     {
                         std::string block = Sim::MakeSettingsBlock(BlockJson);
                         block.replace(12, 4, "XML ");
                         return block;
                     }},
        BadBlockCase{"OtherSignature",
                     []
                     {
                         std::string block = Sim::MakeSettingsBlock(BlockJson);
                         block.replace(0, 4, "ATAD");
                         return block;
                     }},
        BadBlockCase{"ShorterThanItsHeader", [] { return Sim::MakeSettingsBlock(BlockJson).substr(0, 23); }},
        BadBlockCase{"TextCutShort", [] { return Sim::MakeSettingsBlock(BlockJson).substr(0, 30); }},
        BadBlockCase{"TextLengthBeyondTheBlock",
                     [] { return WithWord(Sim::MakeSettingsBlock(BlockJson), 16, 0xFFFFFFF0u); }},
        BadBlockCase{"HeaderSizeBelowTheHeader", [] { return WithWord(Sim::MakeSettingsBlock(BlockJson), 20, 8); }},
        BadBlockCase{"HeaderSizeBeyondTheBlock",
                     [] { return WithWord(Sim::MakeSettingsBlock(BlockJson), 20, 0xFFFFFFF0u); }}),
    [](const ::testing::TestParamInfo<BadBlockCase>& info) { return info.param.name; });

TEST_F(ScadaInstalledFixture, AReceivedBlockIsAppliedUnderTheFormatName)
{
    ASSERT_TRUE(InitScada());
    // The name arrives in a callback of its own, ahead of the block it belongs to.
    ASSERT_TRUE(Sim::FireRxFormatName("Bolt M8"));
    EXPECT_EQ(Settings::Instance().scadaFormatName.value, "Bolt M8");
    // A block of exactly header and text, and one with more after the text.
    ASSERT_TRUE(Sim::FireRxFormat(Sim::MakeSettingsBlock("{\"Camera\":{}}")));
    // The text is valid JSON but not a usable set of settings. This error instead of the signature
    // warning shows that the block passed the header checks and its text was looked at.
    EXPECT_EQ(CountLogExact("SCADA: Wrong settings!", LogType::Error), 1) << AllLogText();
    // The 8 extra bytes are tolerated, because the text length in the header says where the text
    // ends.
    ASSERT_TRUE(Sim::FireRxFormat(Sim::MakeSettingsBlock("{\"Camera\":{}}") + "trailing"));
    EXPECT_EQ(CountLogExact("SCADA: Wrong settings!", LogType::Error), 2) << AllLogText();
    EXPECT_EQ(CountLog("Wrong signature"), 0);
}

TEST_F(ScadaInstalledFixture, AnExportSentBackChangesValuesButKeepsThePasswords)
{
    Settings& settings = Settings::Instance();
    ASSERT_TRUE(settings.SetPassword(Settings::PasswordKind::Web, "web-secret"));
    // Kept in its stored form to show below that the import left it untouched.
    const std::string storedPassword = settings.password.value;
    ASSERT_TRUE(InitScada());
    unsigned length = 0;
    const std::string block = ReadFormat(1u << 22, length);
    // Skips the 24 header bytes to get at the JSON text.
    JsonValue document(block.substr(24));
    document["Settings"]["SystemName"] = "Line 4";
    // The export has no such key. It is added to show that an import ignores a password even when
    // one is sent.
    document["Settings"]["Password"] = "***";

    ASSERT_TRUE(Sim::FireRxFormatName("Bolt M8"));
    // Packed into a new block, because the edited text no longer has the length given in the old
    // header.
    ASSERT_TRUE(Sim::FireRxFormat(Sim::MakeSettingsBlock(document.ToCompactString())));
    EXPECT_EQ(CountLogExact("SCADA: Getting new format 'Bolt M8'.", LogType::Message), 1) << AllLogText();
    EXPECT_EQ(settings.systemName.value, "Line 4");
    EXPECT_EQ(settings.password.value, storedPassword);
    EXPECT_TRUE(settings.CheckPassword(Settings::PasswordKind::Web, "web-secret"));
}

TEST_F(ScadaInstalledFixture, TheOtherCallbacksKeepWhatTheyGet)
{
    ASSERT_TRUE(InitScada());
    ASSERT_TRUE(Sim::FireRxProductName("Bracket 12"));
    EXPECT_EQ(Scada().GetProductName(), "Bracket 12");
    // A null name is ignored and the last one received stays.
    ASSERT_TRUE(Sim::FireRxProductName(nullptr));
    EXPECT_EQ(Scada().GetProductName(), "Bracket 12");
    // Values other than 0, so that the zeros below must have been written by the callback.
    unsigned first = 5, second = 6;
    ASSERT_TRUE(Sim::FireTxInOutStateMask(first, second));
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, 0u);
}

// --- variable report -------------------------------------------------------------------

TEST_F(ScadaInstalledFixture, AReportWithoutChangesSendsNothing)
{
    ASSERT_TRUE(InitScada());
    std::vector<TstructCFR> before;
    // Reading the changes also moves the mark behind them, so whatever was recorded up to here is
    // not part of the report.
    Settings::Instance().changeHistory.GetChangesSince(before);
    EXPECT_FALSE(Scada().SendVariableReport());
    EXPECT_TRUE(Sim::GetVariableReports().empty());
    // The one status is from Init: an empty report does not pulse the machine status either.
    EXPECT_EQ(Sim::GetMachineStatuses().size(), 1u);
}

TEST_F(ScadaInstalledFixture, AReportSendsTheChangesThenPulsesTheMachineStatus)
{
    ASSERT_TRUE(InitScada());
    Settings& settings = Settings::Instance();
    std::vector<TstructCFR> before;
    settings.changeHistory.GetChangesSince(before);
    // Set through the history, which records the old value next to the new one for the report.
    settings.changeHistory.SetString(settings.systemName, "Line 4");

    ASSERT_TRUE(Scada().SendVariableReport());
    const std::vector<std::vector<Sim::Change>> reports = Sim::GetVariableReports();
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(reports[0].size(), 1u);
    EXPECT_EQ(reports[0][0].name, "data.systemName");
    EXPECT_EQ(reports[0][0].oldValue, "Vision Device");
    EXPECT_EQ(reports[0][0].newValue, "Line 4");

    const std::vector<Sim::MachineStatus> statuses = Sim::GetMachineStatuses();
    // The first status is from Init; the report adds running and then stopped.
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses[1].status, 0);
    EXPECT_EQ(statuses[2].status, 1);
    // The report holds the running state for at least 1.1 seconds before it goes back to stopped,
    // so the call blocks for that long.
    EXPECT_GE(statuses[2].time - statuses[1].time, std::chrono::milliseconds(1100));

    // The mark moved: nothing new, nothing sent.
    EXPECT_FALSE(Scada().SendVariableReport());
}

// --- the log ---------------------------------------------------------------------------

TEST_F(ScadaInstalledFixture, LoggedErrorsReachTheActiveConnectorWithCode999)
{
    ASSERT_TRUE(InitScada());
    Log::Instance().Add(LogType::Error, "Camera lost");
    Log::Instance().Add(LogType::Warning, "Only a warning");
    const std::vector<Sim::ErrorEvent> events = Sim::GetErrorEvents();
    // Only the error is passed on; the warning stays in the log.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, 999u);
    // Searched for and not compared whole, as the event text may hold more than the message.
    EXPECT_NE(events[0].text.find("Camera lost"), std::string::npos);
}

TEST_F(ScadaInstalledFixture, AnErrorLoggedBeforeTheInterfaceExistsDoesNotMakeIt)
{
    // Exists() only asks, whereas Scada() would create the interface. That is why this test never
    // calls Scada(), and why logging an error has to ask first as well.
    ASSERT_FALSE(ScadaServer::Exists());
    Log::Instance().Add(LogType::Error, "Early failure");
    EXPECT_FALSE(ScadaServer::Exists());
}
