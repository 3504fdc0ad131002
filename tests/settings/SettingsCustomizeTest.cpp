#include "SettingsFixture.h"

namespace
{
class CustomizeFixture : public SettingsFixture
{
  protected:
    void SetUp() override
    {
        std::filesystem::create_directories(install + ".quorix");
        customize.available = true;
    }

    std::unique_ptr<Settings> settings = MakeSettings();
    SettingsCustomize& customize = settings->customize;
};

const char* const ColourKeys[] = {"primary", "secondary", "accent", "error", "warning", "info", "success"};

TEST_F(CustomizeFixture, UnavailableCustomisationReadsNothing)
{
    customize.available = false;
    WriteSettingsFile("Quorix.custom", "{\"fontFamily\": \"Serif\"}");
    EXPECT_TRUE(customize.Load());
    EXPECT_FALSE(customize.active.value);
    EXPECT_EQ(customize.fontFamily.value, "Roboto");
}

TEST_F(CustomizeFixture, MissingFileFailsSilentlyAndWritesNothing)
{
    EXPECT_FALSE(customize.Load());
    EXPECT_FALSE(customize.active.value);
    EXPECT_EQ(CountLog("Quorix.custom"), 0);
    EXPECT_TRUE(SettingsFolderNames().empty());
}

TEST_F(CustomizeFixture, PartialThemeIsCompletedWithDefaults)
{
    customize.fontFamily.value = "Kept";
    customize.footerText.value = "Kept footer";
    customize.fontUrl.value = "old";
    WriteSettingsFile("Quorix.custom", "{\"themes\": {\"light\": {\"primary\": \"#123456\", \"extra\": 1}}}");
    EXPECT_TRUE(customize.Load());
    EXPECT_TRUE(customize.active.value);
    EXPECT_EQ(customize.themes["light"]["primary"].asString(), "#123456");
    EXPECT_EQ(customize.themes["light"]["secondary"].asString(), "#1090af");
    EXPECT_EQ(customize.themes["light"]["extra"].asInt(), 1);
    for (const char* key : ColourKeys)
        EXPECT_TRUE(customize.themes["dark"].isMember(key)) << key;
    EXPECT_EQ(customize.themes["dark"]["info"].asString(), "#2196F3");
    EXPECT_EQ(customize.fontFamily.value, "Kept");
    EXPECT_EQ(customize.footerText.value, "Kept footer");
    EXPECT_EQ(customize.fontFamilyMono.value, "");
    EXPECT_EQ(customize.fontUrl.value, "");
    EXPECT_EQ(customize.GetPrimaryColor(), "#123456");

    customize.active.value = false;
    EXPECT_EQ(customize.GetPrimaryColor(), "#00708f");
}

TEST_F(CustomizeFixture, WronglyTypedMemberFailsAndKeepsEarlierValues)
{
    WriteSettingsFile("Quorix.custom", "{\"fontFamily\": \"Serif\", \"fontFamilyMono\": [1]}");
    EXPECT_FALSE(customize.Load());
    EXPECT_FALSE(customize.active.value);
    EXPECT_EQ(customize.fontFamily.value, "Serif");
    EXPECT_EQ(CountLog("Error parsing '" + customize.GetFilePath() + "'", LogType::Error), 1);
}

TEST_F(CustomizeFixture, LogoFilesAreReadOnlyFromTheSettingsFolder)
{
    WriteSettingsFile("logo.png", "LOGO");
    WriteSettingsFile("../symbol.png", "OUTSIDE");
    WriteSettingsFile("Quorix.custom", "{\"companyLogo\": \"logo.png\", \"companySymbol\": \"../symbol.png\"}");
    EXPECT_TRUE(customize.Load());
    EXPECT_EQ(customize.GetCompanyLogo(), "LOGO");
    EXPECT_EQ(customize.GetCompanySymbol(), "");
    EXPECT_EQ(CountLog("refused", LogType::Warning), 1);

    WriteSettingsFile("Quorix.custom", "{\"companyLogo\": \"missing.png\"}");
    EXPECT_TRUE(customize.Load());
    EXPECT_EQ(customize.GetCompanyLogo(), "LOGO") << "a missing image leaves the current one";
}

TEST_F(CustomizeFixture, ResetRestoresDefaultsAndKeepsActive)
{
    WriteSettingsFile("logo.png", "LOGO");
    WriteSettingsFile("Quorix.custom", "{\"themes\": {\"light\": {\"primary\": \"#000000\"}, \"other\": {}}, "
                                       "\"fontFamily\": \"Serif\", \"showDocumentation\": false, "
                                       "\"companyLogo\": \"logo.png\", \"copyright\": \"ACME\"}");
    ASSERT_TRUE(customize.Load());
    customize.Reset();
    EXPECT_TRUE(customize.active.value);
    EXPECT_EQ(customize.themes["light"]["primary"].asString(), "#00708f");
    EXPECT_EQ(customize.themes["light"].size(), 7u);
    EXPECT_TRUE(customize.themes.isMember("other"));
    EXPECT_TRUE(customize.showDocumentation.value);
    EXPECT_EQ(customize.fontFamily.value, "Roboto");
    EXPECT_EQ(customize.fontFamilyMono.value, "Roboto Mono");
    EXPECT_EQ(customize.footerText.value, SettingsCustomize::DefaultFooterText);
    EXPECT_EQ(customize.GetCompanyLogo(), "");
}

TEST_F(CustomizeFixture, FirstMainLoadClearsTheCustomThemeWhenTheSectionIsNotActive)
{
    WriteSettingsFile("Quorix.ini", "{\"Settings\": {\"CustomTheme\": true}}");
    customize.available = false;
    settings->LoadMain();
    EXPECT_FALSE(settings->useCustomTheme.value);

    auto withFile = MakeSettings();
    withFile->customize.available = true;
    WriteSettingsFile("Quorix.custom", "{}");
    withFile->LoadMain();
    EXPECT_TRUE(withFile->useCustomTheme.value);
    EXPECT_TRUE(withFile->customize.active.value);
}
// The customisation is available exactly when its file stands in the settings folder at
// start; the first reading of the main file then loads it.
TEST_F(CustomizeFixture, AFileInTheSettingsFolderAtStartMakesTheCustomisationAvailable)
{
    WriteSettingsFile("Quorix.ini", "{\"Settings\": {\"CustomTheme\": true}}");
    struct Case
    {
        const char* name;
        const char* file; // content of Quorix.custom, or none
        bool folder;      // a folder of that name instead
        bool available;
    } cases[] = {
        {"file", "{\"copyright\": \"ACME\"}", false, true},
        {"no file", nullptr, false, false},
        {"a folder of that name", nullptr, true, false},
    };
    for (const Case& c : cases)
    {
        std::error_code ignored;
        std::filesystem::remove_all(SettingsPath("Quorix.custom"), ignored);
        if (c.file != nullptr)
            WriteSettingsFile("Quorix.custom", c.file);
        if (c.folder)
            std::filesystem::create_directories(SettingsPath("Quorix.custom"));
        auto started = MakeSettings();
        started->LoadMain();
        EXPECT_EQ(started->customize.available, c.available) << c.name;
        EXPECT_EQ(started->customize.active.value, c.available) << c.name;
        EXPECT_EQ(started->useCustomTheme.value, c.available) << c.name;
        EXPECT_EQ(started->customize.footerText.value, c.available ? "ACME" : SettingsCustomize::DefaultFooterText)
            << c.name;
    }

    // A file that appears later does not make it available.
    std::filesystem::remove_all(SettingsPath("Quorix.custom"));
    auto started = MakeSettings();
    started->LoadMain();
    WriteSettingsFile("Quorix.custom", "{}");
    started->LoadMain();
    EXPECT_FALSE(started->customize.available);
}
} // namespace
