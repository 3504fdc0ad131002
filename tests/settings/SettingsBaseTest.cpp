/*
 * Checks the file handling that SettingsBase gives to a settings section, using a small section
 * that holds a single number. The fixture creates the .quorix folder below the install folder, and
 * the tests place files there, run Load, Save or GetInfo, then compare the number, the files and
 * the shared log. The log collects messages across steps, so a test clears it where a count must
 * cover one step alone. The last suite works without the fixture, because the row builders and
 * mode names are static.
 */
#include "SettingsFixture.h"

#include "core/MessageTable.h"
#include "settings/SettingsBase.h"

namespace
{
// A section of one number, enough to watch the base's file handling.
class NumberSection : public SettingsBase
{
  public:
    explicit NumberSection(Settings* owner) : SettingsBase(".numset", owner) {}

    // An empty name describes the number in memory and shows "---" as the file. Another name reads
    // that file into a local document, so the member stays as it is; if the file cannot be read,
    // the result is an empty array.
    JsonValue GetInfo(const std::string& name) override
    {
        JsonValue rows{Json::Value(Json::arrayValue)};
        JsonValue document;
        if (!name.empty() && !ReadStoredFile(name, document))
            return rows;
        AddInfoRow(rows, MessageTable::GetString(28), name.empty() ? std::string("---") : name);
        AddInfoRow(rows, "Number", name.empty() ? number.Value() : document["Number"]["Value"].asInt());
        return rows;
    }
    bool FromJson(const JsonValue& document, const std::string& source) override
    {
        if (!document.isObject() || !document["Number"].isObject())
        {
            log->AddFormatted(LogType::Error, MessageTable::Get(17), source.c_str());
            return false;
        }
        // The return value depends on the "Number" object alone: the outcome of reading "Value"
        // does not change it.
        JsonValue(document["Number"]).ReadInt("Value", source, number);
        return true;
    }
    JsonValue ToJson() override
    {
        JsonValue document;
        document["Number"]["Value"] = number.Value();
        return document;
    }

    // The start value 7 is what the first load writes to the default file and what the second load
    // brings back.
    Property<int> number{7, 0, 100, SettingGroup::None, ""};
};

class SettingsBaseFixture : public SettingsFixture
{
  protected:
    // Saving does not create missing folders, so the settings folder has to exist before a test
    // loads or saves.
    void SetUp() override { std::filesystem::create_directories(install + ".quorix"); }

    std::unique_ptr<Settings> settings = MakeSettings();
    // Declared after settings, because it takes that pointer on construction and is destroyed
    // before its owner.
    NumberSection section{settings.get()};
};

TEST_F(SettingsBaseFixture, PathsJoinFolderNameAndExtension)
{
    EXPECT_EQ(section.GetFilePath(), install + ".quorix/default.numset");
    EXPECT_EQ(section.GetFilePathFor("lineA"), install + ".quorix/lineA.numset");
}

TEST_F(SettingsBaseFixture, FirstLoadWritesDefaultsAndSecondLoadIsQuiet)
{
    // With no file present, Load returns false and logs the error, but still writes the current
    // values as the new default file.
    EXPECT_FALSE(section.Load());
    EXPECT_EQ(CountLog("Error reading '" + section.GetFilePath() + "'!", LogType::Error), 1);
    EXPECT_EQ(JsonValue(ReadSettingsFile("default.numset")), section.ToJson());

    // Clearing the log drops the error of the first load. The number is moved to 50 so that
    // getting 7 back proves the file was read.
    Log::Instance().Clear();
    section.number.Set(50);
    EXPECT_TRUE(section.Load());
    EXPECT_EQ(section.number.Value(), 7);
    EXPECT_EQ(CountLog("Error"), 0);
}

TEST_F(SettingsBaseFixture, UnparsableFileIsKeptBeforeTheCurrentValuesReplaceIt)
{
    // The text breaks off after the key, so it is not valid JSON. Load keeps 42 in memory, puts
    // the old text into a ".broken" file and writes 42 to the default file.
    WriteSettingsFile("default.numset", "{ \"Number\": ");
    section.number.Set(42);
    EXPECT_FALSE(section.Load());
    EXPECT_EQ(section.number.Value(), 42);
    EXPECT_EQ(CountLog("Error parsing '" + section.GetFilePath() + "'", LogType::Error), 1);
    EXPECT_EQ(CountLog("Error reading '" + section.GetFilePath() + "'!", LogType::Error), 1);
    EXPECT_EQ(ReadSettingsFile("default.numset.broken"), "{ \"Number\": ");
    EXPECT_EQ(JsonValue(ReadSettingsFile("default.numset"))["Number"]["Value"].asInt(), 42);
}

TEST_F(SettingsBaseFixture, DocumentWithoutTheSectionIsLeftUntouched)
{
    // This text is valid JSON that merely lacks the section. The error then comes from FromJson,
    // and Load neither replaces the file nor makes a ".broken" copy.
    WriteSettingsFile("default.numset", "{\"Other\": 1}");
    EXPECT_FALSE(section.Load());
    EXPECT_EQ(CountLog("Error parsing '" + section.GetFilePath() + "'!", LogType::Error), 1);
    EXPECT_EQ(ReadSettingsFile("default.numset"), "{\"Other\": 1}");
    EXPECT_FALSE(SettingsFileExists("default.numset.broken"));
}

TEST_F(SettingsBaseFixture, SaveWritesTheCurrentFileOrTheGivenPath)
{
    section.number.Set(9);
    EXPECT_TRUE(section.Save());
    EXPECT_EQ(JsonValue(ReadSettingsFile("default.numset"))["Number"]["Value"].asInt(), 9);
    EXPECT_EQ(CountLog("'" + section.GetFilePath() + "' saved", LogType::Message), 1);

    // Saving to a given path writes a copy only; the section goes on using "default" as its
    // current file.
    EXPECT_TRUE(section.Save(section.GetFilePathFor("copy")));
    EXPECT_TRUE(SettingsFileExists("copy.numset"));
    EXPECT_EQ(section.settingsFile.value, "default");
    EXPECT_EQ(SettingsFolderNames(), (std::vector<std::string>{"copy.numset", "default.numset"}))
        << "no temporary file is left beside the targets";
}

TEST_F(SettingsBaseFixture, SaveIntoAMissingFolderReportsTheFailure)
{
    const std::string path = install + "missing/default.numset";
    EXPECT_FALSE(section.Save(path));
    EXPECT_EQ(CountLog("Error writing '" + path + "'!", LogType::Error), 1);
}

TEST_F(SettingsBaseFixture, InfoOfCurrentValuesAndOfStoredFiles)
{
    JsonValue rows = section.GetInfo("");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["name"].asString(), "File");
    EXPECT_EQ(rows[0]["value"].asString(), "---");
    EXPECT_EQ(rows[1]["value"].asInt(), 7);

    WriteSettingsFile("stored.numset", "{\"Number\": {\"Value\": 3}}");
    rows = section.GetInfo("stored");
    EXPECT_EQ(rows[0]["value"].asString(), "stored");
    EXPECT_EQ(rows[1]["value"].asInt(), 3);
    EXPECT_EQ(section.number.Value(), 7);

    EXPECT_EQ(section.GetInfo("missing"), JsonValue(Json::Value(Json::arrayValue)));
    // This file really exists, one level above the settings folder, so the empty result comes from
    // refusing the name and not from a missing file.
    WriteSettingsFile("../outside.numset", "{\"Number\": {\"Value\": 3}}");
    EXPECT_EQ(section.GetInfo("../outside"), JsonValue(Json::Value(Json::arrayValue)))
        << "a stored file is looked for inside the settings folder only";
}

TEST_F(SettingsBaseFixture, FileNamesMustStayInsideTheSettingsFolder)
{
    // Covers the empty name, the two dot entries, a step to the parent, a subfolder and an
    // absolute path. Each must leave the current name and give one warning that names the source.
    for (const char* bad : {"", ".", "..", "../default", "a/b", "/etc/passwd"})
    {
        Log::Instance().Clear();
        EXPECT_FALSE(section.SetFileName(bad, "test.ini", "File.Camera")) << bad;
        EXPECT_EQ(section.settingsFile.value, "default");
        EXPECT_EQ(CountLog("test.ini", LogType::Warning), 1) << bad;
    }
    // Two dots within a longer name are harmless, as only a name that leaves the folder or enters
    // another one is refused.
    EXPECT_TRUE(section.SetFileName("line A..2", "test.ini", "File.Camera"));
    EXPECT_EQ(section.GetFilePath(), install + ".quorix/line A..2.numset");
}

TEST(SettingsBaseRows, RowBuildersAndModeNames)
{
    JsonValue rows{Json::Value(Json::arrayValue)};
    // Every entry is followed by a line break tag, the last one too, so "a" and "b" give
    // "a<br>b<br>". An empty list shows "---".
    SettingsBase::AddInfoListRow(rows, "list", {"a", "b"});
    SettingsBase::AddInfoListRow(rows, "empty", {});
    SettingsBase::AddInfoMarkRow(rows, "yes", true);
    SettingsBase::AddInfoMarkRow(rows, "no", false);
    // Text goes into the row unescaped, so markup in it is kept, and a number stays a JSON
    // integer.
    SettingsBase::AddInfoRow(rows, "text", "<b>as is</b>");
    SettingsBase::AddInfoRow(rows, "number", 12);
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0]["value"].asString(), "a<br>b<br>");
    EXPECT_EQ(rows[1]["value"].asString(), "---");
    EXPECT_EQ(rows[2]["value"].asString(), "<span style='color:green'>&#10004;</span> ");
    EXPECT_EQ(rows[3]["value"].asString(), "<span style='color:red'>&#10006;</span> ");
    EXPECT_EQ(rows[4]["value"].asString(), "<b>as is</b>");
    EXPECT_TRUE(rows[5]["value"].isInt());
    for (const auto& row : rows)
        EXPECT_EQ(row.getMemberNames(), (std::vector<std::string>{"name", "value"}));

    // Names exist for modes 1 to 3; 0 and 4 check that the neighbours on both sides give an empty
    // name.
    const std::pair<int, const char*> modes[] = {{0, ""}, {1, "C++"}, {2, "HALCON"}, {3, "Python"}, {4, ""}};
    for (const auto& [mode, name] : modes)
        EXPECT_EQ(SettingsBase::GetModeName(mode), name) << mode;
}
} // namespace
