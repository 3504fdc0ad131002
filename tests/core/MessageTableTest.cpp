/*
 * Looks up message texts by id under each language setting and compares them with fixed texts or
 * between languages. The language is process-wide state, so a lookup is preceded by a call that
 * sets it, and the fixture puts English back at both ends of a test. Whole-table loops run from 0
 * to MessageTable::Count - 1 and lean on two helpers, one that lists printf conversions and one
 * that checks UTF-8, instead of spelling out each row. The later tests cover ids and languages
 * outside the known ones and changes made through the settings object itself.
 */
#include "core/MessageTable.h"

#include "settings/Settings.h"
#include "support/ProcessObjects.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace
{
struct MessageTableFixture : ::testing::Test
{
    // Built before SetUp runs and destroyed after TearDown, so both calls to Use fall inside its
    // lifetime.
    FreshProcessObjects fresh;

    void SetUp() override { Use(Settings::English); }
    void TearDown() override { Use(Settings::English); }

    // Takes a plain int so that loops can count through the languages and a test can pass 0, 5 or
    // -1. The choice stays in force for later lookups until the next change.
    static void Use(int language)
    {
        Settings::Instance().language.SetUnchecked(static_cast<Settings::Language>(language));
    }
    // Leaves the language switched when it returns. A null result becomes "<null>", because
    // building a std::string from a null pointer is undefined; a missing text then shows up as a
    // failed comparison.
    static std::string Text(int language, int id)
    {
        Use(language);
        const char* text = MessageTable::Get(id);
        return text ? text : "<null>";
    }
};

// The printf conversions of a text, in order, each with its flags, width, precision and
// length ("%04d", "%s", "%u").
std::vector<std::string> Conversions(const std::string& text)
{
    // Static, so the pattern is compiled once. A blank counts as a flag, so "100% done" would
    // yield "% d", and "%%" is listed as a conversion too. "Error parsing '%s': %s" yields {"%s",
    // "%s"}.
    static const std::regex conversion(
        R"(%[-+ #0']*(\*|[0-9]+)?(\.(\*|[0-9]+))?(hh|h|ll|l|L|q|j|z|t)?[diouxXeEfFgGaAcspn%])");
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), conversion); it != std::sregex_iterator(); ++it)
        found.push_back(it->str());
    return found;
}

// Steps from lead byte to lead byte. In "gel\xC3\xB6scht" the byte C3 announces one more byte, B6
// has the continuation pattern 10xxxxxx, and i moves on by 2. An empty text is valid.
bool IsValidUtf8(const std::string& text)
{
    for (size_t i = 0; i < text.size();)
    {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t extra;
        // A stray continuation byte (80 to BF) or a byte from F8 up fits none of the masks and
        // ends in the final else.
        if (c < 0x80)
            extra = 0;
        else if ((c & 0xE0) == 0xC0)
            extra = 1;
        else if ((c & 0xF0) == 0xE0)
            extra = 2;
        else if ((c & 0xF8) == 0xF0)
            extra = 3;
        else
            return false;
        // Refuses a sequence cut off by the end of the text before the loop below reads past it: a
        // C3 at index 4 of 5 bytes gives 4 + 1 >= 5.
        if (i + extra >= text.size())
            return false;
        for (size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += extra + 1;
    }
    return true;
}

TEST_F(MessageTableFixture, LogClearedInEveryLanguage)
{
    EXPECT_EQ(Text(Settings::English, 52), "Log cleared");
    EXPECT_EQ(Text(Settings::German, 52), "Log gel\xC3\xB6scht");
    EXPECT_EQ(Text(Settings::French, 52), "Log cleared");
    EXPECT_EQ(Text(Settings::Italian, 52), "Log cleared");
}

struct Row
{
    int id;
    const char* english;
    const char* german;
    const char* french;
    const char* italian;
};

// The rows with their own French and Italian texts.
const Row OwnRows[] = {
    {5, "=== Camera Information ===", "=== Kamerainformationen ===", "=== Informations sur le Cam\xC3\xA9ra ===",
     "=== Informazioni sulla Telecamera ==="},
    {14, "Disabled", "Deaktiviert",
     "D\xC3\xA9sactiv\xC3\xA9"
     "e",
     "Disabilitato"},
    {15, "Enabled", "Aktiviert", "Activ\xC3\xA9", "Attivato"},
    {28, "File", "Datei", "Fichier", "File"},
    {116, "Value", "Wert", "Valeur", "Valore"},
};

TEST_F(MessageTableFixture, RowsWithFrenchAndItalianTexts)
{
    for (const Row& row : OwnRows)
    {
        // Adds the id to a failure of any of the four comparisons, which would otherwise show only
        // the texts.
        SCOPED_TRACE(row.id);
        EXPECT_EQ(Text(Settings::English, row.id), row.english);
        EXPECT_EQ(Text(Settings::German, row.id), row.german);
        EXPECT_EQ(Text(Settings::French, row.id), row.french);
        EXPECT_EQ(Text(Settings::Italian, row.id), row.italian);
    }
}

// Counterpart of the test above: a row that gains its own French or Italian text fails here until
// it is entered in OwnRows.
TEST_F(MessageTableFixture, FrenchAndItalianAreEnglishInEveryOtherRow)
{
    std::set<int> own;
    for (const Row& row : OwnRows)
        own.insert(row.id);
    for (int id = 0; id < MessageTable::Count; ++id)
    {
        if (own.count(id))
            continue;
        std::string english = Text(Settings::English, id);
        EXPECT_EQ(Text(Settings::French, id), english) << "row " << id;
        EXPECT_EQ(Text(Settings::Italian, id), english) << "row " << id;
    }
}

TEST_F(MessageTableFixture, GermanRowsGivenAsTheyStand)
{
    // The literal for row 72 is split after \xBC because a hex escape takes in all hex digits that
    // follow, and the "c" of "cken" is one.
    const std::pair<int, const char*> given[] = {
        {52, "Log gel\xC3\xB6scht"},
        {54, "Name"},
        {72, "Dr\xC3\xBC"
             "cken Sie <Enter>, um das Programm zu beenden"},
        {106, "Zeitpunkt"},
        {113, "Verf\xC3\xBCgbarer Speicher: %d MB"},
        {124, "Web Adresse: http://"},
    };
    for (const auto& [id, text] : given)
        EXPECT_EQ(Text(Settings::German, id), text) << "row " << id;
}

// German keeps the English placeholders in the same order (the texts are used as printf
// formats, so a missing, extra or reordered conversion reads the wrong argument) and the
// same trailing blank, and has a text of its own in every row but 54.
TEST_F(MessageTableFixture, GermanMatchesEnglishPlaceholdersInEveryRow)
{
    for (int id = 0; id < MessageTable::Count; ++id)
    {
        SCOPED_TRACE("row " + std::to_string(id));
        std::string english = Text(Settings::English, id);
        std::string german = Text(Settings::German, id);
        // Equal lists mean the same number, order and spelling, so "%d" against "%u" fails just as
        // a missing conversion does.
        EXPECT_EQ(Conversions(german), Conversions(english));
        // back() and front() need a text that is not empty. A null slot arrives as "<null>", and
        // EverySlotOfEveryLanguageHoldsAText looks for empty ones.
        EXPECT_EQ(german.back() == ' ', english.back() == ' ');
        EXPECT_EQ(german.front() == ' ', english.front() == ' ');
        EXPECT_TRUE(IsValidUtf8(german));
        // Row 54 is "Name" in both languages, so the rule that the texts differ is turned round
        // for it.
        if (id == 54)
        {
            EXPECT_EQ(german, english);
        }
        else
        {
            EXPECT_NE(german, english);
        }
    }
}

TEST_F(MessageTableFixture, EverySlotOfEveryLanguageHoldsAText)
{
    // Counts on German being the lowest and Italian the highest language number, with no gap
    // between them.
    for (int language = Settings::German; language <= Settings::Italian; ++language)
    {
        Use(language);
        for (int id = 0; id < MessageTable::Count; ++id)
        {
            const char* text = MessageTable::Get(id);
            // ASSERT, not EXPECT: strlen on the next line must not be reached with a null pointer.
            ASSERT_NE(text, nullptr) << "language " << language << " row " << id;
            EXPECT_GT(std::strlen(text), 0u) << "language " << language << " row " << id;
            EXPECT_EQ(MessageTable::GetString(id), text);
        }
    }
}

// 134 is written out instead of Count, so a table that grows past it fails here and the number has
// to be moved. Get answers with null where GetString answers with an empty string.
TEST_F(MessageTableFixture, IdsOutsideTheTableGiveNothing)
{
    for (int language = Settings::German; language <= Settings::Italian; ++language)
    {
        Use(language);
        EXPECT_EQ(MessageTable::Get(134), nullptr);
        EXPECT_EQ(MessageTable::Get(-1), nullptr);
        EXPECT_EQ(MessageTable::GetString(134), "");
        EXPECT_EQ(MessageTable::GetString(-1), "");
    }
}

// Valid ids are used on purpose: an unknown language does not fall back to English, unlike a
// French or Italian row without a text of its own.
TEST_F(MessageTableFixture, UnknownLanguagesGiveNothing)
{
    for (int language : {0, 5, -1})
    {
        Use(language);
        for (int id = 0; id < MessageTable::Count; ++id)
        {
            EXPECT_EQ(MessageTable::Get(id), nullptr) << "language " << language << " row " << id;
            EXPECT_EQ(MessageTable::GetString(id), "");
        }
    }
}

// The names of the ids say which text they give; a name moved onto another row would log
// the wrong text (or a format with other arguments).
TEST_F(MessageTableFixture, NamedIdsGiveTheTextTheyAreNamedAfter)
{
    const std::pair<Msg, const char*> named[] = {
        {MsgAutoExposureFailed, "Cannot set auto exposure!"},
        {MsgCameraInformation, "=== Camera Information ==="},
        {MsgDifferentSensor, "Different sensor type detected! Using default values."},
        {MsgErrorParsing, "Error parsing '%s'!"},
        {MsgErrorParsingKey, "Error parsing '%s', key '%s': %s"},
        {MsgErrorParsingReason, "Error parsing '%s': %s"},
        {MsgErrorReading, "Error reading '%s'!"},
        {MsgErrorWriting, "Error writing '%s'!"},
        {MsgGigEConnectFailed, "GigE Vision cannot connect to %s. Using default sensor."},
        {MsgImagesMissed, "%u images missed at index %u!"},
        {MsgLibraryVersionMismatch, "%s: Library version does not match the header! (%d != %d)"},
        {MsgNetworkChanged, "Network settings changed to '%s'."},
        {MsgAlternativeDns, "New alternative DNS server: "},
        {MsgNetmask, "New net-mask: "},
        {MsgNtpChanged, "NTP service settings changed"},
        {MsgSaved, "'%s' saved"},
        {MsgTimesyncRestartFailed, "Failed to restart systemd-timesyncd service."},
        {MsgTriggered, "Triggered"},
        {MsgPelikorVersion, "Pelikor library: "},
        {MsgWrongParameterName, "Wrong name of parameter '%s', expected '%s'!"},
    };
    // Msg converts to int by itself in the call to Text; the cast in the message makes the number
    // appear in the output.
    for (const auto& [id, text] : named)
        EXPECT_EQ(Text(Settings::English, id), text) << "id " << static_cast<int>(id);
}

TEST_F(MessageTableFixture, LanguageChangeTakesEffectAtTheNextLookup)
{
    Use(Settings::German);
    EXPECT_STREQ(MessageTable::Get(116), "Wert");
    Settings::Instance().language.Set(Settings::French);
    EXPECT_STREQ(MessageTable::Get(116), "Valeur");
}

// Every way the program's settings change their language reaches the table; a settings
// object of its own (as the tests make) leaves the table as it is.
TEST_F(MessageTableFixture, FollowsEveryLanguageChangeOfTheProgramsSettingsOnly)
{
    struct Change
    {
        const char* name;
        // A plain function pointer, which the lambdas below convert to since they capture nothing.
        // It lets one change be applied first to a separate object and then to the program's
        // settings.
        void (*apply)(Settings& settings);
        const char* text116;
    };
    // Each change ends on a language other than English, so its effect is visible. The last one
    // sets no language: narrowing the limits to Italian alone forces the English value into that
    // range.
    const Change changes[] = {
        {"Set", [](Settings& s) { s.language.Set(Settings::German); }, "Wert"},
        {"SetUnchecked", [](Settings& s) { s.language.SetUnchecked(Settings::Italian); }, "Valore"},
        {"change history", [](Settings& s) { s.changeHistory.Set(s.language, Settings::French); }, "Valeur"},
        {"limits", [](Settings& s) { s.language.SetLimits(Settings::Italian, Settings::Italian); }, "Valore"},
    };
    for (const Change& change : changes)
    {
        // Starting from English makes "Value" the proof that the separate object had no effect.
        Use(Settings::English);
        Settings other;
        change.apply(other);
        EXPECT_STREQ(MessageTable::Get(116), "Value") << change.name;

        change.apply(Settings::Instance());
        EXPECT_STREQ(MessageTable::Get(116), change.text116) << change.name;
        // Opens the range again after the "limits" change, which would otherwise leave Italian as
        // the one permitted language.
        Settings::Instance().language.SetLimits(Settings::German, Settings::Italian);
    }
}
} // namespace
