/*
 * Checks the main settings object: its defaults, the loading and saving of the main file and the
 * module files, what survives bad input, and its lock and change history. A typical test writes
 * Quorix.ini, makes a fresh object, calls LoadMain for the main file alone or LoadAll to take in
 * the module files too, and then compares members, log messages and the files in the settings
 * folder. The log is a single shared instance, so a test that counts messages over several loads
 * clears it in between or searches for text that belongs to one load.
 */
#include "SettingsFixture.h"

#include "settings/PasswordHash.h"

#include <thread>

namespace
{
class SettingsObjectFixture : public SettingsFixture
{
  protected:
    // A settings object that reads the main file holding {"Settings": main}.
    std::unique_ptr<Settings> LoadMainWith(const std::string& main)
    {
        // The text is pasted in unchecked, so main has to be a complete JSON object. Each call
        // replaces the file, which lets one test load several variants in turn.
        WriteSettingsFile("Quorix.ini", "{\"Settings\": " + main + "}");
        auto settings = MakeSettings();
        settings->LoadMain();
        return settings;
    }
};

// A peer called from within a peer call (a reload that loads a file and calls its plug-in
// host) hands the settings back once: afterwards another thread can take them.
TEST_F(SettingsObjectFixture, APeerCallInsideAPeerCallLeavesNoHoldBehind)
{
    auto settings = MakeSettings();
    const auto OtherThreadTakes = [&]
    {
        bool taken = false;
        std::thread other(
            [&]
            {
                // The attempt is made on a second thread because the question is whether somebody
                // else can get in, which the holder's own attempt would not answer. A successful
                // attempt is given back at once, so the probe leaves no hold of its own.
                if (settings->Mutex().TryLock())
                {
                    taken = true;
                    settings->Mutex().Unlock();
                }
            });
        // Joining before taken is read is what makes a plain bool enough here.
        other.join();
        return taken;
    };
    {
        // The hold goes through these states: taken by outer, let go by the first PeerCall, taken
        // by inner, let go by the second PeerCall, taken again for inner, released when the lambda
        // ends, taken again for outer, and free after the block. A call that restored one hold too
        // many would show only in the last check.
        Settings::HeldLock outer(*settings);
        settings->PeerCall(
            [&]
            {
                EXPECT_TRUE(OtherThreadTakes()) << "let go during the call";
                Settings::HeldLock inner(*settings);
                settings->PeerCall([&] { EXPECT_TRUE(OtherThreadTakes()) << "let go during the inner call"; });
                EXPECT_FALSE(OtherThreadTakes()) << "the inner hold taken again";
            });
        EXPECT_FALSE(OtherThreadTakes()) << "the outer hold taken again";
    }
    EXPECT_TRUE(OtherThreadTakes());
}

TEST_F(SettingsObjectFixture, NewObjectDefaultsAndFolders)
{
    auto settings = MakeSettings();
    EXPECT_EQ(settings->GetLanguageCode(), "en");
    EXPECT_FALSE(settings->IsProcessingEnabled());
    settings->processing[2].active = true;
    EXPECT_TRUE(settings->IsProcessingEnabled());
    EXPECT_EQ(settings->installFolder, install);
    EXPECT_EQ(settings->settingsFolder, install + ".quorix");
    // The log and rtcc folders are full paths from the start, while the image folder is still
    // relative. It gets the install folder in front when a main file is loaded, as the test of
    // names from the file shows.
    EXPECT_EQ(settings->directoryLog.value, install + "logs");
    EXPECT_EQ(settings->directoryRtcc.value, install + "rtcc");
    EXPECT_EQ(settings->directoryImage.value, "images");
    EXPECT_EQ(settings->GetMainFilePath(), install + ".quorix/Quorix.ini");
    EXPECT_TRUE(settings->useProcessing.value);
    EXPECT_TRUE(settings->checkEnterKey.value);
    EXPECT_TRUE(settings->navigationRight.value);
    EXPECT_FALSE(settings->navigationMini.value);
    EXPECT_EQ(settings->appPackage.value, "quorix-light");
    // rfind with position 0 can match only at the start, so this is a prefix test and whatever
    // follows the dash is left open.
    EXPECT_EQ(settings->appVersion.value.rfind("V 1.9.0.0 - ", 0), 0u);
    EXPECT_EQ(settings->processing[1].settingsFile.value, "process1");
    EXPECT_EQ(settings->camera.settingsFile.value, "default");
    EXPECT_EQ(settings->customize.GetFilePath(), install + ".quorix/Quorix.custom");

    // Processing steps share one name, so 4 and 6 give the same result. The numbers -1 and 7, just
    // outside the modules, both give "Recipe".
    const std::pair<int, const char*> modules[] = {{-1, "Recipe"}, {0, "Camera"},     {1, "KVR"},        {2, "Io"},
                                                   {3, "OpcUa"},   {4, "Processing"}, {6, "Processing"}, {7, "Recipe"}};
    for (const auto& [index, name] : modules)
        EXPECT_EQ(Settings::GetModuleName(index), name) << index;

    const std::pair<Settings::Language, const char*> codes[] = {
        {Settings::German, "de"}, {Settings::English, "en"}, {Settings::French, "fr"}, {Settings::Italian, "it"}};
    for (const auto& [language, code] : codes)
    {
        settings->language.Set(language);
        EXPECT_EQ(settings->GetLanguageCode(), code);
    }
}

// The main file is written only on request; the module files of defaults are written at
// the first start.
TEST_F(SettingsObjectFixture, FirstStartWritesEveryModuleFileButNotTheMainFile)
{
    auto settings = MakeSettings();
    settings->LoadAll();
    const std::string mainError = "Error reading '" + settings->GetMainFilePath() + "'!";
    // A missing main file is reported once and is no obstacle: the defaults stay in force and the
    // module files are still written from them.
    EXPECT_EQ(CountLog(mainError, LogType::Error), 1);
    EXPECT_FALSE(SettingsFileExists("Quorix.ini")) << "the first start wrote the main file";
    for (const char* name : {"default.camset", "default.kvrset", "default.ioset", "default.opcset", "process0.procset",
                             "process1.procset", "process2.procset"})
        EXPECT_TRUE(SettingsFileExists(name)) << name;

    // The second start finds every module file in place and still runs on the defaults.
    Log::Instance().Clear();
    auto second = MakeSettings();
    second->LoadAll();
    // The total of one and the main file's count of one together show that no module file failed
    // to read on the second start.
    EXPECT_EQ(CountLog("Error reading"), 1) << AllLogText();
    EXPECT_EQ(CountLog(mainError, LogType::Error), 1) << AllLogText();
    EXPECT_FALSE(SettingsFileExists("Quorix.ini"));
    // The same values; the stored forms of the initial password differ only in their salt.
    auto withoutPasswords = [](JsonValue document)
    {
        document["Settings"].removeMember("Password");
        document["Settings"].removeMember("AdminPassword");
        return document;
    };
    EXPECT_EQ(withoutPasswords(second->ToJson()), withoutPasswords(settings->ToJson()));

    // Saving on request writes it.
    ASSERT_TRUE(second->SaveMain());
    // Both sides are compared as parsed documents, so the layout of the text in the file does not
    // matter.
    EXPECT_EQ(JsonValue(ReadSettingsFile("Quorix.ini")), second->ToJson());
}

TEST_F(SettingsObjectFixture, SaveAndLoadRestoreEveryStoredValue)
{
    auto settings = MakeSettings();
    settings->LoadAll();
    // Values from here on are chosen to differ from the defaults where a loss would otherwise go
    // unseen: port 80 becomes 8080, for example, so a value dropped on the way would come back as
    // 80.
    settings->webServicePort.Set(8080);
    settings->httpsServicePort.Set(8443);
    settings->language.Set(Settings::French);
    settings->authentication.value = true;
    settings->username.value = "operator";
    ASSERT_TRUE(settings->SetPassword(Settings::PasswordKind::Web, "web secret"));
    ASSERT_TRUE(settings->SetPassword(Settings::PasswordKind::Admin, "admin secret"));
    settings->darkTheme.value = true;
    settings->glossy.value = true;
    settings->saveAtExit.value = true;
    settings->defaultPage.Set(Settings::PageEventVideo);
    settings->systemName.value = "Line 4";
    settings->videoFormat.Set(Settings::VideoH265);
    settings->watermark.value = false;
    settings->allowExit.value = false;
    settings->allowStartOfJupyterLab.value = true;
    settings->navigationMini.value = true;
    settings->navigationRight.value = false;
    // 1.25 is exact in binary floating point, so its way through text costs no digits and the
    // whole documents can be compared for equality.
    settings->scaleFactor.Set(1.25f);
    settings->appStart.Set(Settings::StartAdminPassword);
    settings->activeWebInterface.Set(2);
    settings->unmodifiedImages.value = true;
    settings->directoryImage.value = install + "pictures";
    settings->directoryVideo.value = install + "clips";
    // These names also choose the files that SaveAll writes: the KVR section goes to lineB.kvrset
    // and step 1 to inspect.procset.
    settings->kvr.settingsFile.value = "lineB";
    settings->opcUa.settingsFile.value = "plant";
    settings->processing[1].settingsFile.value = "inspect";
    settings->processing[1].active = true;
    settings->certificateFile.value = "/etc/quorix/site.crt";
    settings->privateKeyFile.value = "/etc/quorix/site.key";
    settings->halconUseDebugServer.value = true;
    settings->halconUsePassword.value = true;
    settings->halconPassword.value = "hal";
    settings->halconPath.value = "halcon";
    settings->halconImageByReference.value = true;
    settings->overlayFill.value = true;
    settings->overlayHistogram.value = true;
    settings->overlayHistogramSize.Set(2);
    settings->overlayHistogramPosition.Set(3);
    settings->overlayLineWidth.Set(4);
    settings->overlayTextHeight.Set(30);
    settings->overlayThickness.Set(5);
    // Each colour channel gets its own number from 1 to 6, so two channels swapped in reading or
    // writing would show.
    settings->overlayRed.Set(1);
    settings->overlayGreen.Set(2);
    settings->overlayBlue.Set(3);
    settings->overlayTextRed.Set(4);
    settings->overlayTextGreen.Set(5);
    settings->overlayTextBlue.Set(6);
    settings->overlayColorMode.Set(Settings::ColorByResult);
    settings->overlayFont.Set(Settings::FontScriptComplex);
    settings->overlayHistogramStyle.Set(Settings::DrawArea);
    ASSERT_TRUE(settings->SaveAll());
    EXPECT_TRUE(SettingsFileExists("lineB.kvrset"));
    EXPECT_TRUE(SettingsFileExists("inspect.procset"));

    auto loaded = MakeSettings();
    loaded->LoadAll();
    // Equal documents cover every value that ToJson writes. A member it left out would be missing
    // on both sides and go unnoticed, which is why the checks below read members directly.
    EXPECT_EQ(loaded->ToJson(), settings->ToJson());
    EXPECT_EQ(loaded->kvr.settingsFile.value, "lineB");
    EXPECT_EQ(loaded->directoryImage.value, install + "pictures");
    // The test never makes this folder itself, so it has to come into being through saving and
    // loading.
    EXPECT_TRUE(std::filesystem::is_directory(install + "pictures"));
    EXPECT_TRUE(loaded->processing[1].active);
    EXPECT_FALSE(loaded->processing[0].active);
    EXPECT_EQ(loaded->halconPassword.value, "hal");
    EXPECT_FLOAT_EQ(loaded->scaleFactor.Value(), 1.25f);
    EXPECT_TRUE(loaded->CheckPassword(Settings::PasswordKind::Web, "web secret"));
    EXPECT_TRUE(loaded->CheckPassword(Settings::PasswordKind::Admin, "admin secret"));
    // Crossing the two passwords shows that they are kept apart and that the check does not simply
    // accept either one.
    EXPECT_FALSE(loaded->CheckPassword(Settings::PasswordKind::Admin, "web secret"));
}

struct PortCase
{
    // Raw JSON text, not a plain value: "\"81\"" puts a string into the file, the others a number.
    const char* value;
    // Meant for the HTTP port. 80 stands for "refused, default kept", which for HTTPS means 443.
    int expected;
};

TEST_F(SettingsObjectFixture, PortsOutsideTheirLimitsKeepTheOldValue)
{
    // 26 and 65535 are taken while 20 and 65536 are not, so the limits lie between them. The
    // quoted 81 is refused for its type although the number itself would fit, since strings are
    // not converted.
    const PortCase cases[] = {{"20", 80}, {"81", 81}, {"26", 26}, {"65535", 65535}, {"65536", 80}, {"\"81\"", 80}};
    for (const PortCase& c : cases)
    {
        auto settings = LoadMainWith(std::string("{\"WebServicePort\": ") + c.value +
                                     ", \"WebServicePortHttps\": " + c.value + "}");
        EXPECT_EQ(settings->webServicePort.Value(), c.expected) << c.value;
        EXPECT_EQ(settings->httpsServicePort.Value(), c.expected == 80 ? 443 : c.expected) << c.value;
    }
}

TEST_F(SettingsObjectFixture, WronglyTypedValuesLogMessage19AndKeepTheOldValue)
{
    // The key "Language" appears twice, yet one warning is expected: the parsed object holds a
    // single member per name.
    auto settings = LoadMainWith("{\"Language\": \"3\", \"DefaultPage\": \"x\", \"DarkTheme\": \"yes\", "
                                 "\"Language\": \"3\"}");
    EXPECT_EQ(settings->language.Value(), Settings::English);
    const std::string path = settings->GetMainFilePath();
    EXPECT_EQ(CountLog("Error parsing '" + path + "', key 'Language'", LogType::Warning), 1) << AllLogText();
    EXPECT_EQ(CountLog("key 'DefaultPage'", LogType::Warning), 1);
    EXPECT_EQ(CountLog("key 'DarkTheme'", LogType::Warning), 1);
    EXPECT_FALSE(settings->darkTheme.value);

    // A number outside the range of its enumeration is treated like a wrong type: 9 leaves
    // AppStart at its default, while 3 and 2 are valid and select French and H.265.
    auto inRange = LoadMainWith("{\"Language\": 3, \"AppStart\": 9, \"VideoFormat\": 2}");
    EXPECT_EQ(inRange->language.Value(), Settings::French);
    EXPECT_EQ(inRange->appStart.Value(), Settings::StartDirect);
    EXPECT_EQ(inRange->videoFormat.Value(), Settings::VideoH265);
}

TEST_F(SettingsObjectFixture, ForcedThemeIgnoresTheStoredOne)
{
    WriteSettingsFile("Quorix.ini", "{\"Settings\": {\"DarkTheme\": false, \"Glossy\": true}}");
    auto settings = MakeSettings();
    settings->darkTheme.value = true; // --dark
    // Has to be set before loading. It shields only the dark theme: the stored false is ignored,
    // but Glossy from the same file is still taken.
    settings->themeForced = true;
    settings->LoadMain();
    EXPECT_TRUE(settings->darkTheme.value);
    EXPECT_TRUE(settings->glossy.value);
}

// One buffer file with all that is expected after reading it. The defaults are 10 good buffers, 10
// bad ones and a queue of 6, so these numbers in a row mean that nothing was taken over.
struct BufferCase
{
    // Content of the file, or nullptr for no file at all.
    const char* file;
    bool result;
    bool buffersFromFile;
    bool queueFromFile;
    int good, bad, queue;
    int parseErrors;
};

TEST_F(SettingsObjectFixture, BufferFileCases)
{
    // The flags tell that a block was found, not that its value was accepted: a queue length of 40
    // is refused and stays 6, yet queueFromFile is true. Within a complete buffer block each
    // number is judged alone, so 5 is taken and 1000 leaves 10. A block lacking one of its two
    // numbers is refused whole, so there even the valid 5 is dropped. An existing file without a
    // usable block is a parse error, a missing file is not.
    const BufferCase cases[] = {
        {"{\"Queue\": {\"Length\": 40}}", true, false, true, 10, 10, 6, 0},
        {"{\"Queue\": {\"Length\": 8}}", true, false, true, 10, 10, 8, 0},
        {"{\"Buffers\": {\"Good\": 5, \"Bad\": 1000}}", true, true, false, 5, 10, 6, 0},
        {"{\"Buffers\": {\"Good\": 5}}", false, false, false, 10, 10, 6, 1},
        {"{}", false, false, false, 10, 10, 6, 1},
        {nullptr, false, false, false, 10, 10, 6, 0},
    };
    for (const BufferCase& c : cases)
    {
        const std::string label = c.file ? c.file : "(no file)";
        // The previous row's file would otherwise still be there for the row without one. Removing
        // a file that does not exist is no error.
        std::filesystem::remove(SettingsPath("buffers.bufset"));
        if (c.file)
            WriteSettingsFile("buffers.bufset", c.file);
        // Cleared for each row, because parseErrors counts the messages of that row alone.
        Log::Instance().Clear();
        auto settings = MakeSettings();
        // A failed read must clear flags that were set.
        settings->buffersFromFile.value = !c.result;
        settings->queueFromFile.value = !c.result;
        EXPECT_EQ(settings->LoadBufferSettings(), c.result) << label;
        EXPECT_EQ(settings->buffersFromFile.value, c.buffersFromFile) << label;
        EXPECT_EQ(settings->queueFromFile.value, c.queueFromFile) << label;
        EXPECT_EQ(settings->goodBufferCount.Value(), c.good) << label;
        EXPECT_EQ(settings->badBufferCount.Value(), c.bad) << label;
        EXPECT_EQ(settings->queueLength.Value(), c.queue) << label;
        EXPECT_EQ(CountLog("Error parsing '" + SettingsPath("buffers.bufset") + "'!", LogType::Error), c.parseErrors)
            << label;
    }
    EXPECT_FALSE(SettingsFileExists("buffers.bufset.broken")) << "the buffer file is never written";
}

// The defaults stay and nothing is written in its place; what stood there is kept, so that
// a later save cannot replace it without a copy.
TEST_F(SettingsObjectFixture, BrokenMainFileIsReportedAndKeptAsideAndTheDefaultsStay)
{
    WriteSettingsFile("Quorix.ini", "{\"Settings\": {\"WebServicePort\": 81,");
    auto settings = MakeSettings();
    settings->LoadAll();
    const std::string path = settings->GetMainFilePath();
    // One broken file gives two messages: first the parser's, with its reason after the colon,
    // then the general one that the file could not be read.
    EXPECT_EQ(CountLog("Error parsing '" + path + "': ", LogType::Error), 1) << AllLogText();
    EXPECT_EQ(CountLog("Error reading '" + path + "'!", LogType::Error), 1);
    EXPECT_EQ(settings->webServicePort.Value(), 80);
    EXPECT_EQ(ReadSettingsFile("Quorix.ini.broken"), "{\"Settings\": {\"WebServicePort\": 81,");
    // The file was moved rather than copied: its unchanged text is found under the ".broken" name
    // and nothing is left under the old one.
    EXPECT_FALSE(SettingsFileExists("Quorix.ini"));
}

TEST_F(SettingsObjectFixture, MainFileWithoutSettingsIsLeftAlone)
{
    // Valid JSON without the "Settings" object. Unlike text that cannot be parsed, it is reported
    // but stays in place under its own name.
    WriteSettingsFile("Quorix.ini", "{\"Other\": {}}");
    auto settings = MakeSettings();
    settings->LoadAll();
    EXPECT_EQ(CountLog("Error parsing '" + settings->GetMainFilePath() + "'!", LogType::Error), 1);
    EXPECT_EQ(ReadSettingsFile("Quorix.ini"), "{\"Other\": {}}");
    // FromJson also takes documents that come from no file. Its second argument is the name of the
    // source as it appears in the message.
    EXPECT_FALSE(settings->FromJson(JsonValue("{}"), "SCADA"));
    EXPECT_EQ(CountLog("Error parsing 'SCADA'!", LogType::Error), 1);
}

TEST_F(SettingsObjectFixture, OverrideSkipsOneLoad)
{
    WriteSettingsFile("Quorix.ini", "{\"Settings\": {\"WebServicePort\": 81}}");
    auto settings = MakeSettings();
    // Works once: LoadAll clears the flag and leaves port 80, and only the second LoadAll reads 81
    // from the file.
    settings->skipNextLoad = true;
    settings->LoadAll();
    EXPECT_EQ(settings->webServicePort.Value(), 80);
    EXPECT_FALSE(settings->skipNextLoad);
    // Nothing of the settings is written; only the device's initial password is made.
    EXPECT_EQ(SettingsFolderNames(), (std::vector<std::string>{"Quorix.ini", Settings::InitialPasswordFileName}));
    settings->LoadAll();
    EXPECT_EQ(settings->webServicePort.Value(), 81);
}

TEST_F(SettingsObjectFixture, StepFileNamesAndTheOlderSingleStepForm)
{
    auto settings = LoadMainWith("{\"File\": {\"Process0\": \"a\", \"Process2\": \"c\"}}");
    EXPECT_EQ(settings->processing[0].settingsFile.value, "a");
    // A key missing from an existing "File" block gives "Process1" with a capital, not the
    // "process1" of a new object. The two are different files where the file system respects case.
    EXPECT_EQ(settings->processing[1].settingsFile.value, "Process1");
    EXPECT_EQ(settings->processing[1].procedurePath.value, install + "procedures");
    EXPECT_EQ(settings->processing[2].settingsFile.value, "c");

    // The older key "Process" names the file of step 0 and also switches that step on, without any
    // "Processing" block.
    auto older = LoadMainWith("{\"File\": {\"Process\": \"old\"}}");
    EXPECT_EQ(older->processing[0].settingsFile.value, "old");
    EXPECT_TRUE(older->processing[0].active);

    // Once the block of switches exists, a step it does not mention is off.
    auto flags = LoadMainWith("{\"Processing\": {\"Process1\": true}}");
    EXPECT_FALSE(flags->processing[0].active);
    EXPECT_TRUE(flags->processing[1].active);
}

TEST_F(SettingsObjectFixture, NamesFromTheFileStayInsideTheirFolders)
{
    // Five entries are refused, each with its own warning: Camera, KVR, Process0, Image and the
    // Halcon path. "ok" and "films" are plain names and pass, which shows that one bad entry does
    // not spoil its block.
    auto settings = LoadMainWith("{\"File\": {\"Camera\": \"../../../etc/passwd\", \"KVR\": \"/tmp/x\", "
                                 "\"Io\": \"ok\", \"Process0\": \"..\"}, "
                                 "\"Directory\": {\"Image\": \"../../outside\", \"Video\": \"films\"}, "
                                 "\"Halcon\": {\"Path\": \"../../bin\"}}");
    EXPECT_EQ(settings->camera.settingsFile.value, "default");
    EXPECT_EQ(settings->kvr.settingsFile.value, "default");
    EXPECT_EQ(settings->io.settingsFile.value, "ok");
    EXPECT_EQ(settings->processing[0].settingsFile.value, "process0");
    // The refused folder falls back to the default "images", which is then placed under the
    // install folder just as the accepted "films" is.
    EXPECT_EQ(settings->directoryImage.value, install + "images");
    EXPECT_EQ(settings->directoryVideo.value, install + "films");
    EXPECT_EQ(settings->halconPath.value, "");
    EXPECT_EQ(CountLog("refused", LogType::Warning), 5) << AllLogText();
    EXPECT_FALSE(std::filesystem::exists(sandbox.Path() + "opt/outside"));
}

TEST_F(SettingsObjectFixture, SslDefaultsApplyOnlyWhenTheBlockExists)
{
    // The block names only the certificate, so the key path is filled in with a default inside the
    // settings folder.
    auto settings = LoadMainWith("{\"SSL\": {\"Certificate\": \"/etc/quorix/a.crt\"}}");
    EXPECT_EQ(settings->certificateFile.value, "/etc/quorix/a.crt");
    EXPECT_EQ(settings->privateKeyFile.value, install + ".quorix/certificate.key");
    EXPECT_FALSE(settings->ToJson()["Settings"].isMember("SSL") && settings->certificateFile.value.empty());

    // Without the block both directions stay silent: no default path appears in the object and no
    // "SSL" block is written.
    auto none = LoadMainWith("{}");
    EXPECT_EQ(none->certificateFile.value, "");
    EXPECT_FALSE(none->ToJson()["Settings"].isMember("SSL"));
}

TEST_F(SettingsObjectFixture, HistoryNamesAndGroupsOfRecordedMembers)
{
    auto settings = MakeSettings();
    settings->changeHistory.Set(settings->webServicePort, 81);
    settings->changeHistory.Set(settings->language, Settings::German);
    settings->changeHistory.SetBool(settings->overlayFill, true);
    settings->changeHistory.SetString(settings->systemName, "x");
    settings->changeHistory.SetBool(settings->navigationMini, true);
    const auto records = settings->changeHistory.GetRecords();
    // An assertion that stops the test, because the records are reached by index below. They stand
    // in the order in which the changes were made.
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].name, "webServicePort");
    EXPECT_EQ(records[0].group, SettingGroup::Data);
    // Values are recorded as text, and enumerations by their number: English is 2 and German is 1.
    EXPECT_EQ(records[1].oldValue, "2");
    EXPECT_EQ(records[1].newValue, "1");
    EXPECT_EQ(records[2].group, SettingGroup::Processing);
    EXPECT_EQ(records[3].name, "systemName");
    EXPECT_EQ(records[4].group, SettingGroup::None) << "unrecorded members stay out of the report";
    EXPECT_EQ(settings->changeHistory.ToHtmlRows(63).find("<td>?\?\?</td>"), std::string::npos);
}
} // namespace
