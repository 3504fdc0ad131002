/*
 * Checks the OPC UA section through saving, loading, partial JSON and its information rows, with
 * most attention on the password. The password is plain in memory, Base64 in the file and absent
 * from the rows. The fixture builds its own Settings object, so a second one can load what the
 * first saved. Values that are missing or of the wrong type must not disturb those in memory.
 */
#include "SettingsFixture.h"

#include "core/Helpers.h"

namespace
{
class OpcUaFixture : public SettingsFixture
{
  protected:
    // Save and the helper that writes test files place their files in this folder, so it is
    // created before each test body runs.
    void SetUp() override { std::filesystem::create_directories(install + ".quorix"); }

    // Joins the rows into one text of name=value lines, so a single comparison checks the names,
    // values, order and number of rows.
    static std::string AllValues(const JsonValue& rows)
    {
        std::string all;
        for (const auto& row : rows)
            all += row["name"].asString() + "=" + row["value"].asString() + "\n";
        return all;
    }

    // Must be declared before opcUa: members are initialised in declaration order, and the
    // reference is taken from this object.
    std::unique_ptr<Settings> settings = MakeSettings();
    SettingsOpcUa& opcUa = settings->opcUa;
};

TEST_F(OpcUaFixture, SaveAndLoadRestoreAllValuesAndTheFileHoldsOnlyBase64)
{
    EXPECT_EQ(opcUa.GetFilePath(), install + ".quorix/default.opcset");
    opcUa.enabled.value = false;
    opcUa.useAuthentication.value = true;
    opcUa.username.value = "plc";
    opcUa.password.value = "pa55word";
    ASSERT_TRUE(opcUa.Save());
    const std::string file = ReadSettingsFile("default.opcset");
    // The plain password must not appear anywhere in the file text; the next check then finds its
    // encoded form under the expected key.
    EXPECT_EQ(file.find("pa55word"), std::string::npos);
    EXPECT_EQ(JsonValue(file)["OPC_UA"]["Password"].asString(), Helpers::EncodeBase64("pa55word"));

    // A separate Settings object has its own values, so a match can just come from the file.
    auto other = MakeSettings();
    EXPECT_TRUE(other->opcUa.Load());
    EXPECT_FALSE(other->opcUa.enabled.value);
    EXPECT_TRUE(other->opcUa.useAuthentication.value);
    EXPECT_EQ(other->opcUa.username.value, "plc");
    EXPECT_EQ(other->opcUa.password.value, "pa55word");
}

TEST_F(OpcUaFixture, EmptyOrMissingPasswordKeepsTheOneInMemory)
{
    opcUa.password.value = "kept";
    // An empty password and an absent key are treated alike: neither clears the one in memory, so
    // such a file cannot be used to remove it.
    for (const char* file : {"{\"OPC_UA\": {\"Password\": \"\"}}", "{\"OPC_UA\": {}}"})
    {
        EXPECT_TRUE(opcUa.FromJson(JsonValue(file), "test")) << file;
        EXPECT_EQ(opcUa.password.value, "kept") << file;
    }
    EXPECT_TRUE(opcUa.FromJson(JsonValue("{\"OPC_UA\": {\"Password\": \"YWJj!!\"}}"), "test"));
    EXPECT_EQ(opcUa.password.value, "abc") << "decoding stops at the first foreign character";
}

TEST_F(OpcUaFixture, MissingObjectAndWronglyTypedValues)
{
    EXPECT_FALSE(opcUa.FromJson(JsonValue("{\"OPCUA\": {}}"), "SCADA"));
    EXPECT_EQ(CountLog("Error parsing 'SCADA'!", LogType::Error), 1);

    // A string is not accepted for the switch, which stays on with a warning, while the number 42
    // is converted to the text "42" for the user name.
    EXPECT_TRUE(opcUa.FromJson(JsonValue("{\"OPC_UA\": {\"IsEnabled\": \"no\", \"Username\": 42}}"), "f"));
    EXPECT_TRUE(opcUa.enabled.value);
    EXPECT_EQ(CountLog("Error parsing 'f', key 'IsEnabled'", LogType::Warning), 1);
    EXPECT_EQ(opcUa.username.value, "42");

    // An array cannot be converted to text, so the name from the previous call stays and a warning
    // is logged.
    EXPECT_TRUE(opcUa.FromJson(JsonValue("{\"OPC_UA\": {\"Username\": [1]}}"), "f"));
    EXPECT_EQ(opcUa.username.value, "42");
    EXPECT_EQ(CountLog("Error parsing 'f', key 'Username'", LogType::Warning), 1);
}

TEST_F(OpcUaFixture, InformationRowsNeverShowThePassword)
{
    opcUa.password.value = "hidden-one";
    opcUa.useAuthentication.value = true;
    JsonValue rows = opcUa.GetInfo("");
    // Four rows leave no place for a password row.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(AllValues(rows), "File=---\n"
                               "Enabled=<span style='color:green'>&#10004;</span> \n"
                               "Authentication=<span style='color:green'>&#10004;</span> \n"
                               "User Name=username\n");

    WriteSettingsFile("plant.opcset", "{\"OPC_UA\": {\"UseAuthentication\": false, \"Username\": \"u\", "
                                      "\"Password\": \"" +
                                          Helpers::EncodeBase64("hidden-two") + "\"}}");
    rows = opcUa.GetInfo("plant");
    EXPECT_EQ(AllValues(rows), "File=plant\n"
                               "Enabled=<span style='color:green'>&#10004;</span> \n"
                               "Authentication=<span style='color:red'>&#10006;</span> \n"
                               "User Name=u\n")
        << "a file without IsEnabled is reported as enabled";
    // AllValues looks at names and values alone; the styled JSON covers whatever else a row
    // carries. Both passwords begin with "hidden", so one search covers the section in memory and
    // the file.
    const std::string everything = opcUa.GetInfo("").toStyledString() + rows.toStyledString();
    EXPECT_EQ(everything.find("hidden"), std::string::npos);
    EXPECT_EQ(everything.find(Helpers::EncodeBase64("hidden-two")), std::string::npos);
    EXPECT_EQ(opcUa.username.value, "username") << "describing a file changes nothing";
}

TEST_F(OpcUaFixture, InformationOfUnusableFilesIsEmpty)
{
    WriteSettingsFile("broken.opcset", "{");
    WriteSettingsFile("other.opcset", "{\"IO\": {}}");
    // A value of the wrong type empties the whole description and logs an error, whereas FromJson
    // skips such a value with a warning.
    WriteSettingsFile("typed.opcset", "{\"OPC_UA\": {\"IsEnabled\": \"yes\"}}");
    for (const char* name : {"missing", "broken", "other", "typed"})
        EXPECT_EQ(opcUa.GetInfo(name), JsonValue(Json::Value(Json::arrayValue))) << name;
    EXPECT_EQ(CountLog("Error parsing 'typed'", LogType::Error), 1) << AllLogText();
}
} // namespace
