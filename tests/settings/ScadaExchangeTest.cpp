/*
 * Exercises the exchange of the configuration with the SCADA side: an export writes the settings
 * as JSON into shared texts, and an import reads the format text back into the settings. Both
 * directions meet in the static texts of ScadaExchange, which the fixture touches only under their
 * lock. The base fixture puts the connector library in place before the interface object is made,
 * and the derived one also initialises the connector, without which an export leaves the texts
 * alone. The tests then pin which values travel, which are held back and when an import is refused
 * as a whole.
 */
#include "SectionFixture.h"

#include "acquisition/Camera.h"
#include "acquisition/Dashcam.h"
#include "industrial/scada/ScadaServer.h"
#include "platform/lentix/LentixSimulation.h"
#include "settings/ScadaExchange.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace
{
// The settings sections with the SCADA interface as the program has it before any Init:
// the program folder is the working folder, the connector stand-in not yet initialised.
class ScadaExchangeWithoutConnector : public SectionFixture
{
  protected:
    ScadaExchangeWithoutConnector()
    {
        std::filesystem::create_directories(programFolder);
        // The link carries the file name the interface looks for, so the lookup in the working
        // folder finds the built library. create_symlink throws if the name exists already, so the
        // folder must be fresh for each test.
        std::filesystem::create_symlink(QUORIX_BINARY_DIR "/platform/plantbridge/full/libPlantBridge.so",
                                        programFolder + "/" + ScadaServer::LibraryName);
        // Given a null buffer, getcwd allocates the text itself, hence the free below; it returns
        // null on failure, and then the root folder stands in.
        char* current = ::getcwd(nullptr, 0);
        previous = current ? current : "/";
        std::free(current);
        EXPECT_EQ(::chdir(programFolder.c_str()), 0);
        // The interface looks for its library in the working folder when it is made.
        ScadaServer::ResetInstance();
    }
    ~ScadaExchangeWithoutConnector() override
    {
        ScadaServer::ResetInstance();
        // The working folder belongs to the whole process, so without this step the following
        // tests would run inside this test's sandbox.
        EXPECT_EQ(::chdir(previous.c_str()), 0);
    }

    // Every stored form the exchange covers, for comparing before and after.
    std::vector<JsonValue> Snapshot()
    {
        // The order is part of the contract: the round-trip test compares the entries of two
        // snapshots by index.
        return {settings.ToJson(),
                settings.camera.ToJson(),
                settings.kvr.ToJson(),
                settings.io.ToJson(),
                settings.opcUa.ToJson(),
                settings.processing[0].ToJson(),
                settings.processing[1].ToJson(),
                settings.processing[2].ToJson()};
    }

    static void SetFormat(const std::string& text)
    {
        MutexLock lock(ScadaExchange::lock);
        ScadaExchange::formatData = text;
    }
    // Copies of the exchanged texts, taken under their lock.
    static std::string FormatText()
    {
        // The returned copy is made before the lock is released at the end of the scope, so the
        // caller holds a text that no longer needs the lock.
        MutexLock lock(ScadaExchange::lock);
        return ScadaExchange::formatData;
    }
    static std::string SetupText()
    {
        MutexLock lock(ScadaExchange::lock);
        return ScadaExchange::setupText;
    }
    static JsonValue Format() { return JsonValue(FormatText()); }

    // Initialised before the constructor body, which already uses it, and after the base class
    // that owns the sandbox.
    std::string programFolder = sandbox.Path() + "program";
    std::string previous;
};

// The same with the connector initialised, as the program has it once the camera is up.
class ScadaExchangeFixture : public ScadaExchangeWithoutConnector
{
  protected:
    ScadaExchangeFixture()
    {
        // The base constructor has run by now, so the library link and the working folder are
        // ready. EXPECT is used because the ASSERT macros return from the function, which a
        // constructor does not allow.
        EXPECT_TRUE(ScadaServer::Instance().Init(640, 480, false, "198.18.0.1", 8, 4));
        EXPECT_TRUE(ScadaServer::Instance().IsActive());
    }
};

TEST_F(ScadaExchangeWithoutConnector, ExportWithoutAConnectorLeavesTheTexts)
{
    // Secures the premise: with an active connector the export would replace both texts and the
    // test would say nothing about the inactive case.
    ASSERT_FALSE(ScadaServer::Instance().IsActive());
    settings.ExportToScada();
    EXPECT_EQ(FormatText(), "Format data");
    EXPECT_EQ(SetupText(), "Product data");
}

TEST_F(ScadaExchangeFixture, ExportCarriesTheWholeConfigurationAsCompactText)
{
    settings.camera.exposure.Set(3210);
    settings.processing[2].procedureName.value = "Gauge";
    settings.ExportToScada();
    const std::string& text = FormatText();
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find('\t'), std::string::npos);

    const JsonValue format = Format();
    // JsonCpp lists member names in sorted order, so the expected names have to be sorted too.
    EXPECT_EQ(format.getMemberNames(),
              (std::vector<std::string>{"Camera", "IO", "KVR", "OPC_UA", "Processing", "Settings"}));
    EXPECT_EQ(format["Camera"]["ExposureTime"].asInt(), 3210);
    ASSERT_EQ(format["Processing"].size(), 3u);
    // The name appears twice in the path: the outer one is the array of steps, the inner one the
    // root that each step's own stored form brings along.
    EXPECT_EQ(format["Processing"][2]["Processing"]["ProcedureName"].asString(), "Gauge");
    EXPECT_EQ(format["Settings"]["SystemName"].asString(), "Vision Device");

    const JsonValue setup(SetupText());
    EXPECT_EQ(setup.getMemberNames(), (std::vector<std::string>{"Settings"}));
    EXPECT_EQ(setup["Settings"], format["Settings"]);
}

TEST_F(ScadaExchangeFixture, ExportCarriesNoPasswordOrStoredForm)
{
    ASSERT_TRUE(settings.SetPassword(Settings::PasswordKind::Web, "web-secret"));
    ASSERT_TRUE(settings.SetPassword(Settings::PasswordKind::Admin, "admin-secret"));
    settings.halconPassword.value = "halcon-secret";
    settings.opcUa.password.value = "opc-secret";
    settings.ExportToScada();
    // Looks for the plain passwords as well as the stored forms SetPassword produced, in both
    // exported texts.
    for (const std::string& text : {FormatText(), SetupText()})
    {
        for (const std::string& secret :
             {settings.password.value, settings.adminPassword.value, std::string("halcon-secret"),
              std::string("opc-secret"), std::string("web-secret"), std::string("admin-secret")})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    // The text search would miss a password written in some other encoding, so the keys themselves
    // must be absent as well.
    const JsonValue format = Format();
    EXPECT_FALSE(format["Settings"].isMember("Password"));
    EXPECT_FALSE(format["Settings"].isMember("AdminPassword"));
    EXPECT_FALSE(format["Settings"]["Halcon"].isMember("Password"));
    EXPECT_FALSE(format["OPC_UA"].isMember("Password"));
    EXPECT_TRUE(format["Settings"].isMember("Username")) << "other fields are kept";
}

TEST_F(ScadaExchangeFixture, ExportFollowedByImportRestoresTheConfiguration)
{
    // A running device: the camera AOI is aligned to the sensor and the recorder exists.
    settings.camera.SetAoi(0, 639, 0, 479, true);
    Dashcam::Instance();
    // Starts the count checked at the end: SetPassword below adds the one expected record, so
    // neither the direct changes nor the import may add another.
    settings.changeHistory.Clear();
    settings.camera.exposure.Set(3210);
    settings.kvr.fps.Set(30);
    settings.io.outputReady.Set(3);
    settings.opcUa.username.value = "plant";
    settings.systemName.value = "Line 7";
    settings.processing[1].procedureName.value = "Blob";
    settings.halconPassword.value = "halcon-secret";
    ASSERT_TRUE(settings.SetPassword(Settings::PasswordKind::Admin, "admin-secret"));
    settings.ExportToScada();
    // Taken while the settings still match the exported text; the changes that follow give the
    // import something to undo.
    const auto before = Snapshot();

    settings.camera.exposure.Set(100);
    settings.kvr.fps.Set(10);
    settings.io.outputReady.Set(1);
    settings.opcUa.username.value = "other";
    settings.systemName.value = "Changed";
    settings.processing[1].procedureName.value = "Other";

    settings.ImportFromScada("format A");
    EXPECT_EQ(CountLog("SCADA: Getting new format 'format A'.", LogType::Message), 1);
    const auto after = Snapshot();
    for (size_t i = 0; i < before.size(); ++i)
    {
        // Comparing key by key first makes a failure name the key; the comparison of the whole
        // entry afterwards also catches keys that exist only after the import.
        const Json::Value& root = before[i][before[i].getMemberNames()[0]];
        for (const auto& key : root.getMemberNames())
            EXPECT_EQ(after[i][before[i].getMemberNames()[0]][key], root[key]) << i << " " << key;
        EXPECT_EQ(after[i], before[i]) << i;
    }
    // The exported text holds no passwords, so the import has to keep the current ones instead of
    // clearing them.
    EXPECT_EQ(settings.halconPassword.value, "halcon-secret");
    EXPECT_TRUE(settings.CheckPassword(Settings::PasswordKind::Admin, "admin-secret"));
    EXPECT_EQ(settings.changeHistory.GetRecords().size(), 1u) << "only the password change was recorded";
}

TEST_F(ScadaExchangeFixture, ImportDoesNotSwitchAuthenticationTlsOrPasswords)
{
    ASSERT_TRUE(settings.SetPassword(Settings::PasswordKind::Admin, "admin-secret"));
    ASSERT_TRUE(settings.SetPassword(Settings::PasswordKind::Web, "web-secret"));
    settings.certificateFile.value = "/etc/own.crt";
    settings.privateKeyFile.value = "/etc/own.key";
    // The empty Processing array is needed, since a text without one is refused whole. SystemName
    // and Username are ordinary values that prove the import ran, so the unchanged ones were
    // really held back.
    SetFormat(
        R"({"Processing": [], "Settings": {"Authentication": true, "Password": "chosen", "AdminPassword": "chosen",
        "SSL": {"Certificate": "/tmp/their.crt", "PrivateKey": "/tmp/their.key"}, "SystemName": "Line 9"},
        "OPC_UA": {"UseAuthentication": true, "Username": "plant", "Password": "Y2hvc2Vu"}})");
    settings.ImportFromScada("f");
    EXPECT_FALSE(settings.authentication.value);
    EXPECT_TRUE(settings.CheckPassword(Settings::PasswordKind::Admin, "admin-secret"));
    EXPECT_TRUE(settings.CheckPassword(Settings::PasswordKind::Web, "web-secret"));
    EXPECT_FALSE(settings.CheckPassword(Settings::PasswordKind::Admin, "chosen"));
    EXPECT_EQ(settings.certificateFile.value, "/etc/own.crt");
    EXPECT_EQ(settings.privateKeyFile.value, "/etc/own.key");
    EXPECT_FALSE(settings.opcUa.useAuthentication.value);
    EXPECT_NE(settings.opcUa.password.value, "chosen");
    EXPECT_EQ(settings.systemName.value, "Line 9") << "other values are applied";
    EXPECT_EQ(settings.opcUa.username.value, "plant");
}

TEST_F(ScadaExchangeFixture, ImportRefusesNamesThatLeaveTheirFolder)
{
    SetFormat(R"({"Processing": [{"Processing": {"ProcedurePath": "../../tmp", "ProcedureName": "Blob"}}],
        "IO": {"RTCCFile": "../../tmp/x", "ProcedurePath": "../../tmp"}})");
    settings.ImportFromScada("f");
    EXPECT_EQ(settings.processing[0].procedurePath.value, install + "procedures");
    EXPECT_EQ(settings.processing[0].procedureName.value, "Blob");
    EXPECT_EQ(settings.io.procedurePath.value, install + "communications");
    EXPECT_EQ(settings.io.rtccFile.value, "");
    // One warning comes from the first step and one from IO, which use the same key; the refused
    // RTCCFile is not part of this count.
    EXPECT_EQ(CountLog("'SCADA', key 'ProcedurePath'", LogType::Warning), 2);
}

TEST_F(ScadaExchangeFixture, ImportWhileTheWebInterfaceIsOpenChangesNothing)
{
    settings.webInterfaceOpen.value = true;
    // The text is valid, so only the open web interface can stop it. 1000 is the exposure the
    // settings start with.
    SetFormat(R"({"Processing": [], "Camera": {"ExposureTime": 50}})");
    settings.ImportFromScada("f");
    EXPECT_EQ(CountLog("SCADA: Getting format failed because Web interface is open.", LogType::Warning), 1);
    EXPECT_EQ(settings.camera.exposure.Value(), 1000);
}

TEST_F(ScadaExchangeFixture, WrongSettingsAreRefusedWhole)
{
    // The number is the count of parser messages: only the lone brace is broken JSON. The other
    // three parse but have no Processing array, being without the key, with an object in its
    // place, or with an array as root.
    const std::pair<const char*, int> cases[] = {{"{", 1},
                                                 {R"({"Camera": {"ExposureTime": 50}})", 0},
                                                 {R"({"Processing": {}, "Camera": {"ExposureTime": 50}})", 0},
                                                 {R"([1, 2])", 0}};
    for (const auto& [text, parseErrors] : cases)
    {
        // The log is emptied for each case, otherwise the counts would add up over the loop.
        Log::Instance().Clear();
        SetFormat(text);
        settings.ImportFromScada("f");
        EXPECT_EQ(CountLog("SCADA: Wrong settings!", LogType::Error), 1) << text;
        EXPECT_EQ(CountLog("Error parsing JSON: ", LogType::Error), parseErrors) << text;
        EXPECT_EQ(settings.camera.exposure.Value(), 1000) << text;
    }
}

TEST_F(ScadaExchangeFixture, EmptyFormatAppliesNothingButStillPausesGrabbing)
{
    Lentix::Simulation::SetLocalSensor(LX_CAMERA_EV2S02MB); // a camera that can grab
    Camera& controller = Camera::Instance();
    controller.Start();
    SetFormat(R"({"Processing": []})");
    settings.useCustomTheme.value = true;
    settings.ImportFromScada("f");
    // Five is the number of root names an export writes, six, less Processing, the only one this
    // text has.
    EXPECT_EQ(CountLog("Error parsing 'SCADA'!", LogType::Error), 5) << AllLogText();
    EXPECT_EQ(controller.GetStopCount(), 1);
    // One start comes from the test and one from the import, which stops grabbing and then resumes
    // it even though no value was applied.
    EXPECT_EQ(controller.GetStartCount(), 2);
    EXPECT_TRUE(controller.IsGrabbing());
    // The text does not mention this setting, so the import itself switches it off.
    EXPECT_FALSE(settings.useCustomTheme.value);
}

TEST_F(ScadaExchangeFixture, OnlyTheFirstThreeStepsAreApplied)
{
    // The settings hold three steps, so the fourth entry has no place to go and must be passed
    // over, not written past the end.
    SetFormat(R"({"Processing": [{"Processing": {"ProcedureName": "A"}}, {"Processing": {"ProcedureName": "B"}},
        {"Processing": {"ProcedureName": "C"}}, {"Processing": {"ProcedureName": "D"}}]})");
    settings.ImportFromScada("f");
    EXPECT_EQ(settings.processing[0].procedureName.value, "A");
    EXPECT_EQ(settings.processing[1].procedureName.value, "B");
    EXPECT_EQ(settings.processing[2].procedureName.value, "C");
}
} // namespace
