/*
 * Exercises the I/O section from JSON text to its effects: the fields of SettingsIo, the log, the
 * written JSON and the process-wide Communication object. A test usually calls FromJson with a
 * small document and a source name, and the log checks look for that name. The fake back end
 * stands in for a plug-in: it declares the parameters, answers load and Init with preset results
 * and records what it was asked. It has to be bound before FromJson in tests that expect a load.
 * Later tests cover saving, the forced RTCC Init, refused names and the information rows.
 */
#include "SectionFixture.h"

#include "plugins/Communication.h"
#include "settings/SettingsIo.h"

namespace
{
class IoSectionFixture : public SectionFixture
{
  protected:
    IoSectionFixture()
    {
        // The JSON in the tests addresses these parameters by name, so the spelling here and there
        // must agree. The declared values differ from the stored ones used later, which shows
        // whether a stored value arrived.
        backEnd.declaredInit = {IntParameter("Port", 1)};
        backEnd.declaredPre = {IntParameter("DigitalInput0", 0, 0, 1)};
        backEnd.declaredPost = {TextParameter("Line", "")};
    }
    // Communication is a singleton that outlives the fixture, while backEnd is a member. The
    // destructor body runs before members are destroyed, so the pointer is withdrawn while it
    // still points to a live object.
    ~IoSectionFixture() override { communication.SetBackEnd(SettingsBase::Cpp, nullptr); }

    // Binds the C++ back end, as the plug-in host does once it is built.
    void BindBackEnd() { communication.SetBackEnd(SettingsBase::Cpp, &backEnd); }

    Communication& communication = Communication::Instance();
    DeclaringCommunicationBackEnd backEnd;
    SettingsIo& io = settings.io;
};

// Choosing no communication counts as success: the result is true and a message is logged, not an
// error.
TEST_F(IoSectionFixture, WithoutCommunicationNothingIsLoaded)
{
    // With a back end bound, the empty loadedNames at the end shows that no load was attempted,
    // not just that none was possible.
    BindBackEnd();
    EXPECT_TRUE(io.FromJson(Parse(R"({"IO": {"UseCommunication": false}})"), "i.ioset"));
    EXPECT_EQ(CountLog("No I/O procedure selected", LogType::Message), 1);
    EXPECT_FALSE(io.enabled.value);
    EXPECT_TRUE(backEnd.loadedNames.empty());
}

// Covers two ways of ending without a plug-in: no back end bound, and a bound one whose load
// fails. In both the result is false and useCommunication is turned off although the file asks for
// it.
TEST_F(IoSectionFixture, CommunicationWithoutALoadablePlugInIsSwitchedOff)
{
    EXPECT_FALSE(io.FromJson(Parse(R"({"IO": {"UseCommunication": true, "ProcedureName": "Serial"}})"), "i.ioset"));
    EXPECT_FALSE(io.useCommunication.value);
    EXPECT_FALSE(io.enabled.value);
    EXPECT_FALSE(communication.IsLoaded());
    // The requested name is still known to the manager after the failed selection.
    EXPECT_EQ(communication.GetProcedureName(), "Serial");

    BindBackEnd();
    backEnd.loadResult = false;
    EXPECT_FALSE(io.FromJson(Parse(R"({"IO": {"UseCommunication": true, "ProcedureName": "Serial",
        "init": [{"name": "Port", "value": 5}]}})"),
                             "i.ioset"));
    EXPECT_FALSE(io.useCommunication.value);
    EXPECT_TRUE(communication.initList.empty()) << "the parameter arrays are not applied";
    EXPECT_EQ(backEnd.initCalls, 0);
}

// Follows stored values into the plug-in. Port is declared as 1 and stored as 5, and Init must
// already see 5, so the order is load, restore, Init.
TEST_F(IoSectionFixture, LoadedPlugInGetsItsStoredValuesBeforeInit)
{
    BindBackEnd();
    EXPECT_TRUE(io.FromJson(Parse(R"({"IO": {"UseCommunication": true, "ProcedureName": "Serial",
        "init": [{"name": "Port", "value": 5}], "pre": [{"name": "DigitalInput0", "value": 1}],
        "post": [{"name": "Line", "value": "OK"}]}})"),
                            "i.ioset"));
    EXPECT_TRUE(io.enabled.value);
    EXPECT_EQ(backEnd.loadedNames, (std::vector<std::string>{"Serial"}));
    // A fatal assertion, because the next line indexes the first element.
    ASSERT_EQ(backEnd.initValuesSeen.size(), 1u);
    EXPECT_EQ(backEnd.initValuesSeen[0].intValue, 5);
    EXPECT_EQ(communication.preList[0].intValue, 1);
    EXPECT_EQ(communication.postList[0].stringValue, "OK");
    EXPECT_EQ(CountLog("Set procedure 'Serial'", LogType::Message), 1);

    const JsonValue written = io.ToJson();
    EXPECT_EQ(written["IO"]["init"][0]["value"].asInt(), 5);
    EXPECT_EQ(written["IO"]["post"][0]["value"].asString(), "OK");

    // Feeding the section its own output repeats the whole sequence with a failing Init. Unlike a
    // failed load, this leaves enabled on and shows up just in the return value.
    backEnd.initResult = false;
    EXPECT_FALSE(io.FromJson(written, "i.ioset")) << "the result is that of Init";
    EXPECT_TRUE(io.enabled.value);
}

TEST_F(IoSectionFixture, OutputBitsOutsideTheirRangeOrOfTheWrongTypeAreKept)
{
    io.outputReady.Set(2);
    io.FromJson(Parse(R"({"IO": {"OutputReady": 9}})"), "i.ioset");
    // The stored 9 is outside the range and is dropped, so the earlier 2 stays.
    EXPECT_EQ(io.outputReady.Value(), 2);
    io.FromJson(Parse(R"({"IO": {"OutputReady": "x"}})"), "i.ioset");
    EXPECT_EQ(io.outputReady.Value(), 2);
    // The count is taken after both calls: the wrong type gives a warning, while the value out of
    // range gives none of this form.
    EXPECT_EQ(CountLog("Error parsing 'i.ioset', key 'OutputReady'", LogType::Warning), 1);
}

TEST_F(IoSectionFixture, SavedFileRestoresTheSectionAndLeavesOutRunTimeFacts)
{
    io.clearBeforeProcessing.value = false;
    io.rtccUse.value = true;
    io.signalMissedImage.value = true;
    io.signalReady.value = true;
    io.clearMissedCount.Set(20);
    io.outputMissedImage.Set(5);
    io.outputReady.Set(6);
    io.procedureName.value = "Serial";
    // An absolute folder below the install root is set here; the JSON is expected to hold just its
    // last part.
    io.procedurePath.value = install + "lineA";
    io.rtccFile.value = "strobe";
    // These two fields describe the running state and are set to true so that their absence from
    // the JSON means something. The loop below looks for capitalised and plain spellings.
    io.enabled.value = true;
    io.rtccConfigGrabber.value = true;
    const JsonValue written = io.ToJson();
    for (const char* key : {"Enabled", "enabled", "RtccConfigGrabber", "rtccConfigGrabber", "rtccFinalizeGrabber"})
        EXPECT_FALSE(written["IO"].isMember(key)) << key;
    EXPECT_EQ(written["IO"]["ProcedurePath"].asString(), "lineA");

    io.Save();
    // A second section object reads the file just saved. Comparing the complete JSON exposes a
    // value that is written but not read back, provided it differs from the default.
    SettingsIo reloaded(&settings);
    ASSERT_TRUE(reloaded.Load());
    EXPECT_EQ(reloaded.ToJson(), written);
}

TEST_F(IoSectionFixture, RtccInitIsForcedWhenTheScriptChangesOrIsSwitchedOn)
{
    // With no previous script the Init is not forced, so nothing is pending.
    io.FromJson(Parse(R"({"IO": {"UseRTCC": true, "RTCCFile": "strobe"}})"), "i.ioset");
    EXPECT_EQ(io.rtccFile.value, "strobe");
    EXPECT_FALSE(Communication::IsRtccInitPending());

    // Switching RTCC on with the same script forces it.
    io.rtccUse.value = false;
    // The script is still "strobe" from the first call, so the one difference is the switch going
    // from false to true.
    io.FromJson(Parse(R"({"IO": {"UseRTCC": true, "RTCCFile": "strobe"}})"), "i.ioset");
    EXPECT_TRUE(Communication::IsRtccInitPending());
}

// An absent RTCCFile key reads as an empty name. Going from "strobe" to empty is a change of
// script, which forces the Init even though RTCC is not switched on by this file.
TEST_F(IoSectionFixture, MissingScriptNameClearsItAndForcesTheInit)
{
    io.rtccFile.value = "strobe";
    io.FromJson(Parse(R"({"IO": {}})"), "i.ioset");
    EXPECT_EQ(io.rtccFile.value, "");
    EXPECT_TRUE(Communication::IsRtccInitPending());
}

TEST_F(IoSectionFixture, UnchangedScriptDoesNotForceTheInit)
{
    // Script and switch already equal what the file holds, so neither reason for forcing the Init
    // applies.
    io.rtccFile.value = "strobe";
    io.rtccUse.value = true;
    io.FromJson(Parse(R"({"IO": {"UseRTCC": true, "RTCCFile": "strobe"}})"), "i.ioset");
    EXPECT_FALSE(Communication::IsRtccInitPending());
}

TEST_F(IoSectionFixture, NamesThatLeaveTheirFolderAreRefused)
{
    io.procedureName.value = "Serial";
    io.rtccFile.value = "strobe";
    io.FromJson(Parse(R"({"IO": {"ProcedurePath": "../../tmp", "ProcedureName": "../lib/evil",
        "RTCCFile": "../../tmp/script"}})"),
                "scada");
    // The refused folder leaves the default folder in place, while the two refused names leave the
    // values set above.
    EXPECT_EQ(io.procedurePath.value, install + "communications");
    EXPECT_EQ(io.procedureName.value, "Serial");
    EXPECT_EQ(io.rtccFile.value, "strobe");
    for (const char* key : {"ProcedurePath", "ProcedureName", "RTCCFile"})
        EXPECT_EQ(CountLog(std::string("'scada', key '") + key + "'", LogType::Warning), 1) << key;
    EXPECT_FALSE(Communication::IsRtccInitPending()) << "the refused script name changes nothing";
}

// The two failures log different texts: an "IO" that is not an object gives a colon followed by
// details, a missing "IO" ends in an exclamation mark. FromJson still returns true for both.
TEST_F(IoSectionFixture, MalformedIoObjectIsReportedAndKeepsTheValues)
{
    io.outputReady.Set(4);
    EXPECT_TRUE(io.FromJson(Parse(R"({"IO": "OutputReady"})"), "i.ioset"));
    EXPECT_EQ(CountLog("Error parsing 'i.ioset': ", LogType::Error), 1);
    EXPECT_EQ(io.outputReady.Value(), 4);
    EXPECT_TRUE(io.FromJson(Parse(R"({})"), "j.ioset"));
    EXPECT_EQ(CountLog("Error parsing 'j.ioset'!", LogType::Error), 1);
}

TEST_F(IoSectionFixture, InformationRows)
{
    // The file omits UseCommunication, which is reported as off. An init entry without a value
    // still contributes its name, and a null list is shown as dashes.
    WriteSettingsFile("lineA.ioset", R"({"IO": {"ProcedureName": "Serial", "RTCCFile": "strobe",
        "UseRTCC": true, "init": [{"name": "Port"}], "pre": null}})");
    const JsonValue rows = io.GetInfo("lineA");
    EXPECT_EQ(RowNames(rows), (std::vector<std::string>{"File", "Use", "Procedure", "Mode", "Init()", "Pre()", "Post()",
                                                        "Use RTCC", "RTCC File"}));
    EXPECT_EQ(RowValue(rows, "Use").asString(), SettingsBase::CheckMarkFalse);
    EXPECT_EQ(RowValue(rows, "Use RTCC").asString(), SettingsBase::CheckMarkTrue);
    EXPECT_EQ(RowValue(rows, "Mode").asString(), "C++");
    EXPECT_EQ(RowValue(rows, "Init()").asString(), "Port<br>");
    EXPECT_EQ(RowValue(rows, "Pre()").asString(), "---");
    EXPECT_EQ(RowValue(rows, "RTCC File").asString(), "strobe");
    EXPECT_EQ(io.GetInfo("missing"), EmptyArray());
    // An empty name describes the section in memory rather than a file, so the procedure shown is
    // the current one.
    EXPECT_EQ(RowValue(io.GetInfo(""), "Procedure").asString(), "communication");
}

TEST_F(IoSectionFixture, CommunicationFolderOfTheCurrentFile)
{
    // A file without ProcedurePath resolves to the default folder, which must exist on disk after
    // the query.
    WriteSettingsFile("default.ioset", R"({"IO": {}})");
    EXPECT_EQ(io.ReadProcedurePath(), install + "communications");
    EXPECT_TRUE(std::filesystem::is_directory(install + "communications"));
    WriteSettingsFile("default.ioset", R"({"IO": {"ProcedurePath": ["x"]}})");
    // A path of the wrong type gives an empty string and an error naming the full file path; there
    // is no fallback to the default folder here.
    EXPECT_EQ(io.ReadProcedurePath(), "");
    EXPECT_EQ(CountLog("Error parsing '" + io.GetFilePath() + "': ", LogType::Error), 1);
}
} // namespace
