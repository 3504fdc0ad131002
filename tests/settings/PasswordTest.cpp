#include "SettingsFixture.h"

#include "settings/PasswordHash.h"

namespace
{
using Kind = Settings::PasswordKind;

TEST(PasswordHashing, StoredFormIsSaltedAndChecked)
{
    const std::string a = PasswordHash::Make("secret", 1000);
    const std::string b = PasswordHash::Make("secret", 1000);
    ASSERT_TRUE(PasswordHash::IsStoredForm(a));
    EXPECT_NE(a, b) << "every stored form has its own salt";
    EXPECT_EQ(a.find("secret"), std::string::npos);
    EXPECT_TRUE(PasswordHash::Verify(a, "secret"));
    EXPECT_TRUE(PasswordHash::Verify(b, "secret"));
    EXPECT_FALSE(PasswordHash::Verify(a, "Secret"));
    EXPECT_FALSE(PasswordHash::Verify(a, ""));

    for (const std::string& bad : {std::string(), std::string("secret"), a.substr(0, a.size() - 4), a + "$",
                                   std::string("$pbkdf2-sha256$1$") + a.substr(a.find('$', 15) + 1)})
    {
        EXPECT_FALSE(PasswordHash::IsStoredForm(bad)) << bad;
        EXPECT_FALSE(PasswordHash::Verify(bad, "secret")) << bad;
    }
}

class PasswordFixture : public SettingsFixture
{
  protected:
    std::unique_ptr<Settings> settings = MakeSettings();
};

TEST_F(PasswordFixture, InstallationPasswordsAreShippedOnlyInStoredForm)
{
    EXPECT_TRUE(PasswordHash::IsStoredForm(settings->password.value));
    EXPECT_TRUE(PasswordHash::IsStoredForm(settings->adminPassword.value));
    EXPECT_TRUE(settings->CheckPassword(Kind::Web, "quorix"));
    EXPECT_TRUE(settings->CheckPassword(Kind::Admin, "quorix"));
    EXPECT_FALSE(settings->CheckPassword(Kind::Admin, "quorix "));
}

TEST_F(PasswordFixture, SetPasswordStoresTheHashAndRecordsStars)
{
    ASSERT_TRUE(settings->SetPassword(Kind::Admin, "n3w pass"));
    EXPECT_TRUE(PasswordHash::IsStoredForm(settings->adminPassword.value));
    EXPECT_TRUE(settings->CheckPassword(Kind::Admin, "n3w pass"));
    EXPECT_FALSE(settings->CheckPassword(Kind::Admin, "quorix"));
    EXPECT_TRUE(settings->CheckPassword(Kind::Web, "quorix")) << "the other password is untouched";

    auto records = settings->changeHistory.GetRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, "adminPassword");
    EXPECT_EQ(records[0].oldValue, "***");
    EXPECT_EQ(records[0].newValue, "***");

    // The same password again changes and records nothing.
    const std::string stored = settings->adminPassword.value;
    ASSERT_TRUE(settings->SetPassword(Kind::Admin, "n3w pass"));
    EXPECT_EQ(settings->adminPassword.value, stored);
    EXPECT_EQ(settings->changeHistory.GetRecords().size(), 1u);
}

TEST_F(PasswordFixture, RepeatedChecksFollowAChangedPassword)
{
    EXPECT_TRUE(settings->CheckPassword(Kind::Web, "quorix"));
    EXPECT_TRUE(settings->CheckPassword(Kind::Web, "quorix"));
    ASSERT_TRUE(settings->SetPassword(Kind::Web, "other"));
    EXPECT_FALSE(settings->CheckPassword(Kind::Web, "quorix")) << "a remembered check must not outlive the password";
    EXPECT_TRUE(settings->CheckPassword(Kind::Web, "other"));

    settings->password.value = "not a stored form";
    EXPECT_FALSE(settings->CheckPassword(Kind::Web, "not a stored form"));
}

TEST_F(PasswordFixture, PlainPasswordOfAnOlderFileIsConvertedAndNeverWrittenOrLogged)
{
    WriteSettingsFile("Quorix.ini", "{\"Settings\": {\"Password\": \"plain web\", \"AdminPassword\": \"\"}}");
    settings->LoadAll();
    EXPECT_TRUE(PasswordHash::IsStoredForm(settings->password.value));
    EXPECT_TRUE(settings->CheckPassword(Kind::Web, "plain web"));
    EXPECT_TRUE(settings->CheckPassword(Kind::Admin, "quorix")) << "an empty text keeps the stored form";
    EXPECT_TRUE(settings->changeHistory.GetRecords().empty());

    ASSERT_TRUE(settings->SaveMain());
    const std::string file = ReadSettingsFile("Quorix.ini");
    EXPECT_EQ(file.find("plain web"), std::string::npos);
    EXPECT_EQ(JsonValue(file)["Settings"]["Password"].asString(), settings->password.value);

    const std::string log = AllLogText();
    EXPECT_EQ(log.find("plain web"), std::string::npos);
    EXPECT_EQ(log.find(PasswordHash::Prefix), std::string::npos);

    // A stored form in the file is taken as it is.
    auto reloaded = MakeSettings();
    reloaded->LoadMain();
    EXPECT_EQ(reloaded->password.value, settings->password.value);
}
} // namespace
