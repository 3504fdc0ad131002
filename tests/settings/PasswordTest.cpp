/*
 * Checks how the web and admin passwords are created, stored, compared and changed. The first test
 * works on the hash functions alone, and the others go through a Settings object: LoadAll provides
 * the initial password, SetPassword changes one in memory, and SaveMain carries it to disk. A
 * second object from MakeSettings plays a later start of the program, so it knows only what was
 * left in files. Standard output is captured around loading because the initial password is
 * printed there.
 */
#include "SettingsFixture.h"

#include "settings/PasswordHash.h"

#include <sys/stat.h>

namespace
{
using Kind = Settings::PasswordKind;

TEST(PasswordHashing, StoredFormIsSaltedAndChecked)
{
    const std::string a = PasswordHash::Make("secret", 1000);
    const std::string b = PasswordHash::Make("secret", 1000);
    ASSERT_TRUE(PasswordHash::IsStoredForm(a));
    // Two stored forms of one password differ, so passwords can only be compared through Verify,
    // not by comparing the stored texts.
    EXPECT_NE(a, b) << "every stored form has its own salt";
    EXPECT_EQ(a.find("secret"), std::string::npos);
    EXPECT_TRUE(PasswordHash::Verify(a, "secret"));
    EXPECT_TRUE(PasswordHash::Verify(b, "secret"));
    EXPECT_FALSE(PasswordHash::Verify(a, "Secret"));
    EXPECT_FALSE(PasswordHash::Verify(a, ""));

    // The damaged forms are an empty text, a plain password, a cut end, an extra '$' and a changed
    // number. For the last one, "$pbkdf2-sha256$" is 15 characters long, so searching from index
    // 15 finds the '$' that closes the next field. That field becomes 1 and everything after it is
    // kept.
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
    // Starts as the program does and gives the device's initial password.
    std::string StartAndReadInitialPassword()
    {
        // Loading has to come first, because it is what leaves the initial password in the file
        // read next.
        settings->LoadAll();
        const std::string text = ReadSettingsFile(Settings::InitialPasswordFileName);
        // The password is the first line only. Without a line break find returns npos, and substr
        // then gives the whole text.
        return text.substr(0, text.find('\n'));
    }

    // GoogleTest builds a new fixture for each test, so every test starts with its own object, not
    // yet loaded. The base class is constructed before this initializer runs.
    std::unique_ptr<Settings> settings = MakeSettings();
};

// No password is the same on every device: the first start makes one, keeps only its
// stored form, prints it once and leaves it in clear only in a file of the owner's.
TEST_F(PasswordFixture, FirstStartMakesAnInitialPasswordOfThisDeviceAlone)
{
    EXPECT_FALSE(settings->CheckPassword(Kind::Web, "quorix")) << "no password shipped with the program";
    EXPECT_FALSE(settings->CheckPassword(Kind::Admin, "quorix"));

    ::testing::internal::CaptureStdout();
    const std::string initial = StartAndReadInitialPassword();
    const std::string console = ::testing::internal::GetCapturedStdout();
    ASSERT_GE(initial.size(), 12u);
    EXPECT_NE(console.find(initial), std::string::npos) << console;
    EXPECT_TRUE(PasswordHash::IsStoredForm(settings->password.value));
    EXPECT_TRUE(PasswordHash::IsStoredForm(settings->adminPassword.value));
    // One initial password opens both kinds until either of them is changed.
    EXPECT_TRUE(settings->CheckPassword(Kind::Web, initial));
    EXPECT_TRUE(settings->CheckPassword(Kind::Admin, initial));
    EXPECT_FALSE(settings->CheckPassword(Kind::Web, "quorix"));
    EXPECT_FALSE(settings->authentication.value) << "authentication stays off by default";

    // The word struct is needed because stat is also the name of the function called below.
    struct stat info
    {
    };
    ASSERT_EQ(::stat(SettingsPath(Settings::InitialPasswordFileName).c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permission bits, so 0600 means that the
    // owner alone can read and write.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(AllLogText().find(initial), std::string::npos) << "the password reaches the log";
    EXPECT_EQ(ReadSettingsFile("Quorix.ini").find(initial), std::string::npos);
    ASSERT_FALSE(SettingsFileExists("Quorix.ini")) << "the first start wrote the main file";

    // A later start, still without a main file, takes the same password from the file
    // and prints nothing.
    ::testing::internal::CaptureStdout();
    // This object shares no memory with the first, so a matching password can only have come from
    // the file.
    auto second = MakeSettings();
    second->LoadAll();
    EXPECT_EQ(::testing::internal::GetCapturedStdout().find(initial), std::string::npos);
    EXPECT_TRUE(second->CheckPassword(Kind::Admin, initial));

    // Another device (another settings folder) gets another password.
    SandboxRoot other;
    std::filesystem::create_directories(other.Resolve(SystemRoot::InstallFolder));
    ::testing::internal::CaptureStdout();
    auto device = MakeSettings();
    device->LoadAll();
    ::testing::internal::GetCapturedStdout();
    const std::string otherText = ReadWholeFile(device->settingsFolder + "/" + Settings::InitialPasswordFileName);
    // The first lines are compared, not the whole texts, because only that line is the password.
    EXPECT_NE(otherText.substr(0, otherText.find('\n')), initial);
    EXPECT_FALSE(device->CheckPassword(Kind::Web, initial));
}

TEST_F(PasswordFixture, AStoredPasswordWinsOverTheInitialOne)
{
    ::testing::internal::CaptureStdout();
    const std::string initial = StartAndReadInitialPassword();
    ASSERT_TRUE(settings->SetPassword(Kind::Web, "chosen one"));
    // SetPassword changes only the object in memory. Without this save the later start would not
    // know the chosen password.
    ASSERT_TRUE(settings->SaveMain());
    auto later = MakeSettings();
    later->LoadAll();
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(later->CheckPassword(Kind::Web, "chosen one"));
    EXPECT_FALSE(later->CheckPassword(Kind::Web, initial));
    EXPECT_TRUE(later->CheckPassword(Kind::Admin, initial)) << "the admin password was not changed";
}

TEST_F(PasswordFixture, SetPasswordStoresTheHashAndRecordsStars)
{
    ::testing::internal::CaptureStdout();
    const std::string initial = StartAndReadInitialPassword();
    ::testing::internal::GetCapturedStdout();
    // Clearing the history makes the count below cover SetPassword alone, not anything recorded
    // while loading.
    settings->changeHistory.Clear();
    ASSERT_TRUE(settings->SetPassword(Kind::Admin, "n3w pass"));
    EXPECT_TRUE(PasswordHash::IsStoredForm(settings->adminPassword.value));
    EXPECT_TRUE(settings->CheckPassword(Kind::Admin, "n3w pass"));
    EXPECT_FALSE(settings->CheckPassword(Kind::Admin, initial));
    EXPECT_TRUE(settings->CheckPassword(Kind::Web, initial)) << "the other password is untouched";

    auto records = settings->changeHistory.GetRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, "adminPassword");
    // The record says which password changed but shows neither the texts nor their stored forms.
    EXPECT_EQ(records[0].oldValue, "***");
    EXPECT_EQ(records[0].newValue, "***");

    // The same password again changes and records nothing.
    const std::string stored = settings->adminPassword.value;
    // Hashing the same password again would use a new salt and give a different text. An equal
    // stored form therefore shows that the old one was kept.
    ASSERT_TRUE(settings->SetPassword(Kind::Admin, "n3w pass"));
    EXPECT_EQ(settings->adminPassword.value, stored);
    EXPECT_EQ(settings->changeHistory.GetRecords().size(), 1u);
}

TEST_F(PasswordFixture, RepeatedChecksFollowAChangedPassword)
{
    ::testing::internal::CaptureStdout();
    const std::string initial = StartAndReadInitialPassword();
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(settings->CheckPassword(Kind::Web, initial));
    // The second check may be answered from a remembered result, so it has to agree with the
    // first.
    EXPECT_TRUE(settings->CheckPassword(Kind::Web, initial));
    ASSERT_TRUE(settings->SetPassword(Kind::Web, "other"));
    EXPECT_FALSE(settings->CheckPassword(Kind::Web, initial)) << "a remembered check must not outlive the password";
    EXPECT_TRUE(settings->CheckPassword(Kind::Web, "other"));

    // Writing the field directly goes around SetPassword. A value that is not a stored form
    // matches nothing, not even the identical text, so there is no fallback to comparing plain
    // passwords.
    settings->password.value = "not a stored form";
    EXPECT_FALSE(settings->CheckPassword(Kind::Web, "not a stored form"));
}

TEST_F(PasswordFixture, PlainPasswordOfAnOlderFileIsConvertedAndNeverWrittenOrLogged)
{
    // The file holds a plain web password and an empty admin password, so loading has to convert
    // one and fill in the other.
    WriteSettingsFile("Quorix.ini", "{\"Settings\": {\"Password\": \"plain web\", \"AdminPassword\": \"\"}}");
    ::testing::internal::CaptureStdout();
    const std::string initial = StartAndReadInitialPassword();
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(PasswordHash::IsStoredForm(settings->password.value));
    EXPECT_TRUE(settings->CheckPassword(Kind::Web, "plain web"));
    EXPECT_TRUE(settings->CheckPassword(Kind::Admin, initial)) << "an empty text keeps the initial password";
    // Converting while loading is not a change made by a user, so the history stays empty.
    EXPECT_TRUE(settings->changeHistory.GetRecords().empty());

    ASSERT_TRUE(settings->SaveMain());
    const std::string file = ReadSettingsFile("Quorix.ini");
    EXPECT_EQ(file.find("plain web"), std::string::npos);
    EXPECT_EQ(JsonValue(file)["Settings"]["Password"].asString(), settings->password.value);

    const std::string log = AllLogText();
    EXPECT_EQ(log.find("plain web"), std::string::npos);
    // Searching for the common prefix finds any stored form in the log, whichever password it
    // belongs to.
    EXPECT_EQ(log.find(PasswordHash::Prefix), std::string::npos);

    // A stored form in the file is taken as it is.
    auto reloaded = MakeSettings();
    reloaded->LoadMain();
    // Another round of hashing would bring a new salt, so equal texts prove that the stored form
    // was read without being hashed again.
    EXPECT_EQ(reloaded->password.value, settings->password.value);
}
} // namespace

namespace
{
// The initial password's file tells the password only until a changed one is saved.
TEST_F(PasswordFixture, SavingAChangedPasswordRemovesTheInitialPasswordFile)
{
    ::testing::internal::CaptureStdout();
    const std::string initial = StartAndReadInitialPassword();
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(initial.empty());

    // Saved without a change, and changed without a save: the file stays.
    ASSERT_TRUE(settings->SaveMain());
    EXPECT_TRUE(SettingsFileExists(Settings::InitialPasswordFileName));
    // Setting the password it already has leaves the stored form alone, so the save after it does
    // not count as saving a change.
    ASSERT_TRUE(settings->SetPassword(Kind::Admin, initial));
    ASSERT_TRUE(settings->SaveMain());
    EXPECT_TRUE(SettingsFileExists(Settings::InitialPasswordFileName)) << "the same password is no change";
    ASSERT_TRUE(settings->SetPassword(Kind::Admin, "changed-admin-1"));
    // The main file still holds the hash of the initial password at this point, so its plain text
    // has to stay readable until the save.
    EXPECT_TRUE(SettingsFileExists(Settings::InitialPasswordFileName));

    ASSERT_TRUE(settings->SaveMain());
    EXPECT_FALSE(SettingsFileExists(Settings::InitialPasswordFileName));
    // A later start takes the saved password and makes no new initial one.
    ::testing::internal::CaptureStdout();
    auto later = MakeSettings();
    later->LoadAll();
    // A newly made password would have an unknown text, so the search is for the words printed
    // with it.
    EXPECT_EQ(::testing::internal::GetCapturedStdout().find("Initial password"), std::string::npos);
    EXPECT_TRUE(later->CheckPassword(Kind::Admin, "changed-admin-1"));
    // The initial password's file is gone, so the unchanged web password is now known only through
    // its stored form in the main file.
    EXPECT_TRUE(later->CheckPassword(Kind::Web, initial));
    EXPECT_FALSE(SettingsFileExists(Settings::InitialPasswordFileName));
}
} // namespace
