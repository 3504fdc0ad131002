/*
 * Covers JsonValue and JsonWeb: parsing, JSON and XML output, typed reads into settings, parameter
 * lists, files and request bodies. Most tests parse a text, read from or write out the document,
 * and then compare both the result and the entries that reached the log. The log and the message
 * language are shared by the whole process, so the fixture clears the log before each test, and a
 * test that switches the language has to switch it back. Similar cases run as parameterised tests
 * over small tables of structs.
 */
#include "settings/JsonValue.h"
#include "settings/JsonWeb.h"
#include "support/ParameterBuilders.h"

#include "core/Log.h"
#include "settings/Settings.h"
#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace
{
// Readable names for the cases of a parameterised test (also what a failure prints).
template <typename Case> std::string CaseName(const ::testing::TestParamInfo<Case>& info)
{
    // The name becomes part of the test's name, so GoogleTest wants it unique within the suite and
    // made of letters and digits.
    return info.param.name;
}

// The fixed start of every XML output, with the root element already open; the expected bodies
// begin right after it.
const std::string XmlHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<root>\n";

// Starts every test from a cleared log, so that the entries a test causes can be read
// back whether the tests run in one process or each in its own.
struct JsonFixture : ::testing::Test
{
    void SetUp() override { Log::Instance().Clear(); }

    // The entries added since SetUp (the banner and the "Log cleared" warning skipped).
    static std::vector<LogRecord> NewEntries()
    {
        // Expects the two entries that clearing leaves behind; with fewer, the start would lie
        // beyond the end. The result is a snapshot, so it has to be fetched after the action under
        // test.
        auto records = Log::Instance().GetRecords();
        return {records.begin() + 2, records.end()};
    }

    // No source name is passed here, so a parse failure is logged as "Error parsing JSON" and
    // names no file.
    static JsonValue Parse(const std::string& text) { return JsonValue(text); }
};

// ---- parsing text ---------------------------------------------------------------------

TEST_F(JsonFixture, EmptyTextIsNullWithoutLogEntry)
{
    // Empty text counts as no document rather than a broken one, so it gives null without an
    // error.
    JsonValue doc = Parse("");
    EXPECT_TRUE(doc.isNull());
    EXPECT_TRUE(NewEntries().empty());
}

TEST_F(JsonFixture, BrokenTextLogsTheReaderErrorsAndGivesNull)
{
    JsonValue doc = Parse("{");
    EXPECT_TRUE(doc.isNull());
    auto entries = NewEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, LogType::Error);
    EXPECT_THAT(entries[0].text, StartsWith("Error parsing JSON: "));
    // The text has to be longer than its prefix, which shows that the reader's own explanation
    // follows.
    EXPECT_GT(entries[0].text.size(), std::string("Error parsing JSON: ").size()) << "reader's errors missing";
}

TEST_F(JsonFixture, MessagesComeInTheCurrentLanguage)
{
    Settings::Instance().language.Set(Settings::German);
    JsonValue doc = Parse("{\"k\": \"x\"}");
    Property<int> p(1, 0, 5, SettingGroup::Data, "p");
    // The member is a text, so this read fails and logs the first entry; the broken text on the
    // next line logs the second.
    doc.ReadInt("k", "cfg.json", p);
    Parse("{");
    // Switched back before the first assertion, because a failing ASSERT leaves the test at once
    // and later tests would then run in German.
    Settings::Instance().language.Set(Settings::English);
    auto entries = NewEntries();
    ASSERT_EQ(entries.size(), 2u);
    // The two escapes are the UTF-8 bytes of a u with two dots. The letter after them is no hex
    // digit, so the escape ends where it should.
    EXPECT_THAT(entries[0].text, StartsWith("Fehler beim Parsen von 'cfg.json', Schl\xC3\xBCssel 'k': "));
    EXPECT_THAT(entries[1].text, StartsWith("Fehler beim Parsen von JSON: "));
}

TEST_F(JsonFixture, PartlyValidTextIsNotKeptHalfParsed)
{
    // Member "a" is complete before the text breaks off, yet it is dropped too: a caller gets the
    // whole document or null.
    JsonValue doc = Parse("{\"a\": 1, \"b\": [2, ");
    EXPECT_TRUE(doc.isNull());
    EXPECT_EQ(NewEntries().size(), 1u);
}

TEST_F(JsonFixture, NestingBeyondTheStackLimitIsRefusedNotFatal)
{
    // JsonCpp throws when nesting passes its stack limit, so the constructor has to turn that into
    // a log entry and null. 300 levels are refused and 200 accepted; the limit must stay between
    // the two for this test to hold.
    std::string deep = std::string(300, '[') + std::string(300, ']');
    JsonValue doc = Parse(deep);
    EXPECT_TRUE(doc.isNull());
    auto entries = NewEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_THAT(entries[0].text, StartsWith("Error parsing JSON: "));

    std::string allowed = std::string(200, '[') + std::string(200, ']');
    EXPECT_TRUE(Parse(allowed).isArray());
}

TEST_F(JsonFixture, ReaderAcceptsCommentsTrailingCommasAndAByteOrderMark)
{
    // Begins with the three bytes of a UTF-8 byte order mark, then a line comment. There are
    // trailing commas both in the array and in the object.
    JsonValue doc = Parse("\xEF\xBB\xBF// settings\n{\"a\": 1, /* b */ \"b\": [true,],}");
    ASSERT_TRUE(doc.isObject());
    EXPECT_EQ(doc["a"].asInt(), 1);
    EXPECT_TRUE(doc["b"][0].asBool());
    EXPECT_TRUE(NewEntries().empty());
}

// ---- writing text ---------------------------------------------------------------------

TEST_F(JsonFixture, ToStringIndentsByTabInByteOrderOfKeys)
{
    JsonValue doc;
    // Set first but written second: in byte order, capital Z (0x5A) comes before small a (0x61).
    doc["alpha"] = 2;
    doc["Zeta"] = 1;
    EXPECT_EQ(doc.ToString(), "{\n\t\"Zeta\" : 1,\n\t\"alpha\" : 2\n}");
    EXPECT_EQ(doc.ToCompactString(), "{\"Zeta\":1,\"alpha\":2}");
}

TEST_F(JsonFixture, ToStringWritesNullAndEscapesNonAscii)
{
    EXPECT_EQ(JsonValue().ToString(), "null");
    JsonValue doc;
    doc["text"] = "gel\xC3\xB6scht";
    EXPECT_EQ(doc.ToCompactString(), "{\"text\":\"gel\\u00f6scht\"}");
    EXPECT_EQ(JsonValue(doc.ToString())["text"].asString(), "gel\xC3\xB6scht");
}

// ---- XML ------------------------------------------------------------------------------

struct XmlCase
{
    const char* name;
    const char* json;
    const char* body; // what follows the header
};

// GoogleTest finds this through the namespace of the argument's type, so it has to stay beside the
// struct; without it, a failure would print the raw bytes of the case.
void PrintTo(const XmlCase& c, std::ostream* out)
{
    *out << c.name;
}

class ToXmlCases : public JsonFixture, public ::testing::WithParamInterface<XmlCase>
{
};

TEST_P(ToXmlCases, RendersExactly)
{
    JsonValue doc = Parse(GetParam().json);
    EXPECT_EQ(doc.ToXml(), XmlHeader + GetParam().body);
}

// Rules behind the expected bodies: members come in byte order of their names, and each level
// indents by two blanks. In an array, a scalar or empty container at position n is named item n, a
// filled container element n, so [5, [1]] gives item0 and element1. A bare scalar stands directly
// before the closing root, with no line break. Reals have six decimals. Each character that a name
// may not hold turns into one underscore, so the two signs between a and x give two.
INSTANTIATE_TEST_SUITE_P(
    Documents, ToXmlCases,
    ::testing::Values(
        XmlCase{"NestedObject", "{\"b\": 1, \"a\": {\"c\": true}}",
                "  <a>\n    <c>true</c>\n  </a>\n  <b>1</b>\n</root>\n"},
        XmlCase{"NestedArray", "[5, [1]]",
                "  <item0>5</item0>\n  <element1>\n    <item0>1</item0>\n  </element1>\n</root>\n"},
        XmlCase{"BareNumber", "5", "5</root>\n"}, XmlCase{"NegativeNumber", "-7", "-7</root>\n"},
        XmlCase{"Real", "2.0", "2.000000</root>\n"},
        XmlCase{"LargestUnsigned", "18446744073709551615", "18446744073709551615</root>\n"},
        XmlCase{"Null", "null", "</root>\n"},
        XmlCase{"EscapedText", "{\"s\": \"a<b&c>d\"}", "  <s>a&lt;b&amp;c&gt;d</s>\n</root>\n"},
        XmlCase{"EmptyContainersAndScalars", "{\"e\": [], \"o\": {}, \"r\": 0.5, \"n\": null, \"f\": false}",
                "  <e></e>\n  <f>false</f>\n  <n></n>\n  <o></o>\n  <r>0.500000</r>\n</root>\n"},
        XmlCase{"ArrayOfContainers", "[[], {}, {\"x\": 1}]",
                "  <item0></item0>\n  <item1></item1>\n  <element2>\n    <x>1</x>\n  </element2>\n</root>\n"},
        XmlCase{"NameWithBlank", "{\"two words\": 1}", "  <two_words>1</two_words>\n</root>\n"},
        // A name cannot open markup of its own, and every element name is a valid one.
        XmlCase{"NameWithMarkup", "{\"a><x\": 1}", "  <a__x>1</a__x>\n</root>\n"}),
    CaseName<XmlCase>);

// ---- typed readers --------------------------------------------------------------------

TEST_F(JsonFixture, ReadIntSetsInRangeValuesOnly)
{
    // -1 and 11 miss the limits by one, while 10 lies on the upper limit and is accepted. A
    // missing member and a value out of range both leave the property alone without a log entry.
    JsonValue doc = Parse("{\"in\": 7, \"low\": -1, \"high\": 11, \"edge\": 10}");
    Property<int> p(3, 0, 10, SettingGroup::Data, "p");
    doc.ReadInt("missing", "cfg.json", p);
    EXPECT_EQ(p.Value(), 3);
    doc.ReadInt("low", "cfg.json", p);
    doc.ReadInt("high", "cfg.json", p);
    EXPECT_EQ(p.Value(), 3);
    doc.ReadInt("in", "cfg.json", p);
    EXPECT_EQ(p.Value(), 7);
    doc.ReadInt("edge", "cfg.json", p);
    EXPECT_EQ(p.Value(), 10);
    EXPECT_TRUE(NewEntries().empty());
}

// A member of the wrong type, or a document that is no object, logs message 19 with the
// library's reason and keeps the target.
struct ReaderCase
{
    const char* name;
    const char* json;
    const char* member;
};

void PrintTo(const ReaderCase& c, std::ostream* out)
{
    *out << c.name;
}

class ReaderConversionErrors : public JsonFixture, public ::testing::WithParamInterface<ReaderCase>
{
  protected:
    // An ASSERT in a helper ends the helper and not the calling test, so the tests call this as
    // their last step.
    void ExpectOneWarning(const char* member)
    {
        auto entries = NewEntries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].type, LogType::Warning);
        std::string prefix = std::string("Error parsing 'cfg.json', key '") + member + "': ";
        EXPECT_THAT(entries[0].text, StartsWith(prefix));
        EXPECT_GT(entries[0].text.size(), prefix.size()) << "library reason missing";
    }
};

TEST_P(ReaderConversionErrors, ReadIntKeepsTheValue)
{
    JsonValue doc = Parse(GetParam().json);
    // The limits would admit 12, so the text "12" is refused for its type. A mere range miss would
    // be silent, and the expected warning tells the two apart.
    Property<int> p(3, -1000, 1000, SettingGroup::Data, "p");
    doc.ReadInt(GetParam().member, "cfg.json", p);
    EXPECT_EQ(p.Value(), 3);
    ExpectOneWarning(GetParam().member);
}

TEST_P(ReaderConversionErrors, ReadUIntKeepsTheValue)
{
    JsonValue doc = Parse(GetParam().json);
    // The same cases serve here because 5000000000 is too large for 32 bits without a sign as well
    // (at most 4294967295).
    Property<unsigned int> p(3, 0, 1000, SettingGroup::Data, "p");
    doc.ReadUInt(GetParam().member, "cfg.json", p);
    EXPECT_EQ(p.Value(), 3u);
    ExpectOneWarning(GetParam().member);
}

INSTANTIATE_TEST_SUITE_P(
    Members, ReaderConversionErrors,
    ::testing::Values(ReaderCase{"Text", "{\"k\": \"12\"}", "k"},
                      ReaderCase{"TooLargeForInt", "{\"k\": 5000000000}", "k"}, // too large for 32 bits
                      ReaderCase{"Array", "{\"k\": [1]}", "k"}, ReaderCase{"Object", "{\"k\": {}}", "k"},
                      ReaderCase{"DocumentIsArray", "[1, 2]", "k"}, // no object to look into
                      ReaderCase{"DocumentIsText", "\"text\"", "k"}),
    CaseName<ReaderCase>);

TEST_F(JsonFixture, ReadIntOfATextNamesTheLibraryReason)
{
    JsonValue doc = Parse("{\"k\": \"12\"}");
    Property<int> p(3, 0, 100, SettingGroup::Data, "p");
    doc.ReadInt("k", "cfg.json", p);
    auto entries = NewEntries();
    ASSERT_EQ(entries.size(), 1u);
    // Compares the full text, including JsonCpp's own wording, so a library that words it
    // differently would break this test.
    EXPECT_EQ(entries[0].text, "Error parsing 'cfg.json', key 'k': Value is not convertible to Int.");
}

TEST_F(JsonFixture, ReadUIntRefusesNegativeNumbers)
{
    JsonValue doc = Parse("{\"k\": -1, \"ok\": 4000000000}");
    // The limits span every unsigned value, so -1 can be refused just by the conversion, which is
    // why it causes a warning. 4000000000 is beyond a signed 32-bit number and must still get
    // through.
    Property<unsigned int> p(3, 0, 4294967295u, SettingGroup::Data, "p");
    doc.ReadUInt("k", "cfg.json", p);
    EXPECT_EQ(p.Value(), 3u);
    EXPECT_EQ(NewEntries().size(), 1u);
    doc.ReadUInt("ok", "cfg.json", p);
    EXPECT_EQ(p.Value(), 4000000000u);
}

TEST_F(JsonFixture, ReadBoolConvertsNumbersAndRefusesTexts)
{
    JsonValue doc = Parse("{\"t\": true, \"n\": 0, \"s\": \"yes\", \"a\": [true]}");
    bool flag = false;
    doc.ReadBool("t", "req", flag);
    EXPECT_TRUE(flag);
    // The number 0 converts to false and has to overwrite the true read before it.
    doc.ReadBool("n", "req", flag);
    EXPECT_FALSE(flag);
    doc.ReadBool("missing", "req", flag);
    EXPECT_FALSE(flag);
    // Set to true so that a refused read which stored false after all would be noticed.
    flag = true;
    doc.ReadBool("s", "req", flag);
    doc.ReadBool("a", "req", flag);
    EXPECT_TRUE(flag);
    auto entries = NewEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_THAT(entries[0].text, StartsWith("Error parsing 'req', key 's': "));
    EXPECT_THAT(entries[1].text, StartsWith("Error parsing 'req', key 'a': "));
}

// ---- convertibility checks ------------------------------------------------------------

struct CheckCase
{
    const char* name;
    const char* json;
    char kind; // 'i' IsInt, 'b' IsBool, 'd' IsDouble
    bool expected;
    const char* reason; // the warning's reason, when expected is false
};

void PrintTo(const CheckCase& c, std::ostream* out)
{
    *out << c.name;
}

class ConvertibilityChecks : public JsonFixture, public ::testing::WithParamInterface<CheckCase>
{
};

TEST_P(ConvertibilityChecks, AnswerAndWarning)
{
    const CheckCase& c = GetParam();
    JsonValue doc = Parse(c.json);
    // Any kind other than 'i' and 'b' falls through to IsDouble.
    bool result = c.kind == 'i'   ? doc.IsInt("k", "src")
                  : c.kind == 'b' ? doc.IsBool("k", "src")
                                  : doc.IsDouble("k", "src");
    EXPECT_EQ(result, c.expected);
    auto entries = NewEntries();
    if (c.expected)
        EXPECT_TRUE(entries.empty());
    else
    {
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].type, LogType::Warning);
        EXPECT_THAT(entries[0].text, StartsWith("Error parsing 'src', key 'k': "));
        // A null reason leaves it at the prefix check, as in the cases whose document is no
        // object.
        if (c.reason)
        {
            EXPECT_EQ(entries[0].text, std::string("Error parsing 'src', key 'k': ") + c.reason);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Members, ConvertibilityChecks,
    ::testing::Values(CheckCase{"IntMissing", "{}", 'i', true, nullptr},
                      CheckCase{"IntNumber", "{\"k\": 4}", 'i', true, nullptr},
                      CheckCase{"IntFromReal", "{\"k\": 2.5}", 'i', true, nullptr},
                      CheckCase{"IntFromText", "{\"k\": \"4\"}", 'i', false, "Value is not convertible to Int."},
                      CheckCase{"IntTooLarge", "{\"k\": 5000000000}", 'i', false, "Value is not convertible to Int."},
                      CheckCase{"BoolFromNumber", "{\"k\": 1}", 'b', true, nullptr},
                      CheckCase{"BoolFromText", "{\"k\": \"true\"}", 'b', false, "Value is not convertible to bool."},
                      CheckCase{"DoubleFromInt", "{\"k\": 3}", 'd', true, nullptr},
                      CheckCase{"DoubleFromObject", "{\"k\": {\"x\": 1}}", 'd', false,
                                "Value is not convertible to double."},
                      CheckCase{"IntInArrayDocument", "[1]", 'i', false, nullptr}, // no object to look into
                      CheckCase{"DoubleInNumberDocument", "7", 'd', false, nullptr}),
    CaseName<CheckCase>);

// ---- parameter lists ------------------------------------------------------------------

TEST_F(JsonFixture, ParametersToJsonWritesKnownTypesOnly)
{
    ProcessParameter none;
    none.name = "Unused";
    // The parameter without a type is left out and leaves no gap: Scale is third in the list but
    // becomes item 1 of the array.
    std::vector<ProcessParameter> list{IntParameter("Gain", 5, 0, 10), none, RealParameter("Scale", 0.5, 0, 1),
                                       TextParameter("Mode", "fast")};
    JsonValue doc = JsonValue::ParametersToJson(list);
    ASSERT_TRUE(doc.isArray());
    ASSERT_EQ(doc.size(), 3u);
    EXPECT_EQ(JsonValue(doc[0]).ToCompactString(), "{\"name\":\"Gain\",\"type\":\"Int\",\"value\":5}");
    EXPECT_EQ(JsonValue(doc[1]).ToCompactString(), "{\"name\":\"Scale\",\"type\":\"Real\",\"value\":0.5}");
    EXPECT_EQ(JsonValue(doc[2]).ToCompactString(), "{\"name\":\"Mode\",\"type\":\"String\",\"value\":\"fast\"}");
}

// With nothing to write, the result is null and not an empty array, whether the list is empty or
// holds just parameters without a known type.
TEST_F(JsonFixture, ParametersToJsonOfNoKnownParameterIsNull)
{
    EXPECT_TRUE(JsonValue::ParametersToJson({}).isNull());
    ProcessParameter none;
    EXPECT_EQ(JsonValue::ParametersToJson({none, none}).ToString(), "null");
}

TEST_F(JsonFixture, ParameterListSurvivesARoundTripWith64BitValues)
{
    // 5000000000 would not survive a detour through 32 bits, -2.25 is exact in binary and so can
    // be compared with ==, and the quote has to be escaped and unescaped.
    std::vector<ProcessParameter> list{IntParameter("Big", 5000000000LL, 0, 9000000000LL),
                                       RealParameter("R", -2.25, -10, 10), TextParameter("T", "a\"b")};
    JsonValue doc(JsonValue::ParametersToJson(list).ToString());
    // The same names, types and order as the source but other values, so each match below must
    // come from the document.
    std::vector<ProcessParameter> target{IntParameter("Big", 0, 0, 9000000000LL), RealParameter("R", 0, -10, 10),
                                         TextParameter("T", "")};
    doc.ApplyParameters(target);
    EXPECT_EQ(target[0].intValue, 5000000000LL);
    EXPECT_EQ(target[1].realValue, -2.25);
    EXPECT_EQ(target[2].stringValue, "a\"b");
    EXPECT_TRUE(NewEntries().empty());
}

// Item n belongs to parameter n. The third item has no partner in the list and is passed over
// without a log entry.
TEST_F(JsonFixture, ApplyParametersGoesByPositionAndIgnoresExtraItems)
{
    JsonValue doc = Parse(R"([{"name": "A", "value": 1}, {"name": "B", "value": 2.5}, {"name": "C", "value": 3}])");
    std::vector<ProcessParameter> list{IntParameter("A", 0, 0, 10), RealParameter("B", 0, 0, 10)};
    doc.ApplyParameters(list);
    EXPECT_EQ(list[0].intValue, 1);
    EXPECT_EQ(list[1].realValue, 2.5);
    EXPECT_TRUE(NewEntries().empty());
}

TEST_F(JsonFixture, ApplyParametersStopsAtAWrongName)
{
    // Names are compared with case, so "b" is not "B".
    JsonValue doc = Parse(R"([{"name": "A", "value": 1}, {"name": "b", "value": 2}, {"name": "C", "value": 3}])");
    std::vector<ProcessParameter> list{IntParameter("A", 0, 0, 10), IntParameter("B", 0, 0, 10),
                                       IntParameter("C", 0, 0, 10)};
    doc.ApplyParameters(list);
    // What was applied before the wrong name stays; there is no rollback. C keeps 0 although its
    // own item would match, because the wrong name ends the whole pass.
    EXPECT_EQ(list[0].intValue, 1);
    EXPECT_EQ(list[1].intValue, 0);
    EXPECT_EQ(list[2].intValue, 0);
    auto entries = NewEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, LogType::Warning);
    EXPECT_EQ(entries[0].text, "Wrong name of parameter 'b', expected 'B'!");
}

TEST_F(JsonFixture, ApplyParametersIgnoresValuesOutOfRangeSilently)
{
    // 11 is above the limit of 10 and -0.1 below 0; the names and types fit, so the range alone
    // decides.
    JsonValue doc = Parse(R"([{"name": "I", "value": 11}, {"name": "R", "value": -0.1}])");
    std::vector<ProcessParameter> list{IntParameter("I", 4, 0, 10), RealParameter("R", 0.5, 0, 1)};
    doc.ApplyParameters(list);
    EXPECT_EQ(list[0].intValue, 4);
    EXPECT_EQ(list[1].realValue, 0.5);
    EXPECT_TRUE(NewEntries().empty());
}

// A missing key costs just its own item, unlike a wrong name: C is still applied. The messages
// name the parameter at that position, since the item may have no name to give.
TEST_F(JsonFixture, ApplyParametersSkipsItemsWithMissingKeys)
{
    JsonValue doc = Parse(R"([{"value": 1}, {"name": "B"}, {"name": "C", "value": 3}])");
    std::vector<ProcessParameter> list{IntParameter("A", 0, 0, 10), IntParameter("B", 0, 0, 10),
                                       IntParameter("C", 0, 0, 10)};
    doc.ApplyParameters(list);
    EXPECT_EQ(list[0].intValue, 0);
    EXPECT_EQ(list[1].intValue, 0);
    EXPECT_EQ(list[2].intValue, 3);
    auto entries = NewEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text, "Key 'name' missing in parameter 'A'!");
    EXPECT_EQ(entries[1].text, "Key 'value' missing in parameter 'B'!");
}

TEST_F(JsonFixture, ApplyParametersReadsByTheParameterTypeNotTheItemType)
{
    // Every "type" here contradicts the parameter at its position and is ignored. The text "7" is
    // no Int for parameter I, while the number 42 converts to a text for T.
    JsonValue doc = Parse(R"([{"name": "I", "type": "String", "value": "7"},
                              {"name": "R", "type": "Int", "value": "x"},
                              {"name": "T", "type": "Int", "value": 42}])");
    std::vector<ProcessParameter> list{IntParameter("I", 1, 0, 10), RealParameter("R", 1, 0, 10),
                                       TextParameter("T", "old")};
    doc.ApplyParameters(list);
    EXPECT_EQ(list[0].intValue, 1);
    EXPECT_EQ(list[1].realValue, 1);
    EXPECT_EQ(list[2].stringValue, "42");
    auto entries = NewEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text, "Error parsing 'I', key 'value': Value is not convertible to Int.");
    EXPECT_EQ(entries[1].text, "Error parsing 'R', key 'value': Value is not convertible to double.");
}

// A null document counts as one without items, and an empty list leaves an item without a partner;
// neither is reported.
TEST_F(JsonFixture, ApplyParametersOfNullOrToAnEmptyListChangesNothing)
{
    std::vector<ProcessParameter> list{IntParameter("A", 2, 0, 10)};
    JsonValue().ApplyParameters(list);
    EXPECT_EQ(list[0].intValue, 2);
    std::vector<ProcessParameter> empty;
    Parse(R"([{"name": "A", "value": 1}])").ApplyParameters(empty);
    EXPECT_TRUE(NewEntries().empty());
}

// Input the library itself would refuse by raising an error: each is reported and
// never ends the program; what can still be applied is applied.
TEST_F(JsonFixture, ApplyParametersOnAnObjectIsRefused)
{
    JsonValue doc = Parse(R"({"name": "A", "value": 1})");
    // Two parameters but one expected entry: the document is refused once as a whole, not again
    // for each parameter.
    std::vector<ProcessParameter> list{IntParameter("A", 2, 0, 10), IntParameter("B", 2, 0, 10)};
    doc.ApplyParameters(list);
    EXPECT_EQ(list[0].intValue, 2);
    auto entries = NewEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, LogType::Warning);
    EXPECT_THAT(entries[0].text, StartsWith("Error parsing 'A', key 'name': "));
}

TEST_F(JsonFixture, ApplyParametersSkipsAnItemThatIsNoObject)
{
    // The first item is a bare number in which no name can be looked up. It is reported under the
    // name expected at its position, and the pass goes on to B.
    JsonValue doc = Parse(R"([5, {"name": "B", "value": 3}])");
    std::vector<ProcessParameter> list{IntParameter("A", 2, 0, 10), IntParameter("B", 2, 0, 10)};
    doc.ApplyParameters(list);
    EXPECT_EQ(list[0].intValue, 2);
    EXPECT_EQ(list[1].intValue, 3);
    auto entries = NewEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_THAT(entries[0].text, StartsWith("Error parsing 'A', key 'name': "));
}

TEST_F(JsonFixture, ApplyParametersRefusesContainersAsTexts)
{
    // The second item fails at its name, which is an array, so its good value "x" is not applied.
    // The other two fail at the value, and each item causes one entry.
    JsonValue doc = Parse(R"([{"name": "T", "value": [1, 2]}, {"name": ["U"], "value": "x"},
                              {"name": "V", "value": {"a": 1}}])");
    std::vector<ProcessParameter> list{TextParameter("T", "keep"), TextParameter("U", "keep"),
                                       IntParameter("V", 2, 0, 10)};
    doc.ApplyParameters(list);
    EXPECT_EQ(list[0].stringValue, "keep");
    EXPECT_EQ(list[1].stringValue, "keep");
    EXPECT_EQ(list[2].intValue, 2);
    auto entries = NewEntries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_THAT(entries[0].text, StartsWith("Error parsing 'T', key 'value': "));
    EXPECT_THAT(entries[1].text, StartsWith("Error parsing 'U', key 'name': "));
    EXPECT_EQ(entries[2].text, "Error parsing 'V', key 'value': Value is not convertible to Int.");
}

TEST_F(JsonFixture, ApplyParametersRefusesIntegersBeyond64Bits)
{
    // The first number is the largest unsigned 64-bit one and the second a real just above the
    // signed maximum of about 9.22e18. As the limits span all signed values, a range check could
    // not stop a wrapped result; the conversion has to refuse both.
    JsonValue doc = Parse(R"([{"name": "A", "value": 18446744073709551615}, {"name": "B", "value": 9.3e18}])");
    std::vector<ProcessParameter> list{IntParameter("A", 2, INT64_MIN, INT64_MAX),
                                       IntParameter("B", 2, INT64_MIN, INT64_MAX)};
    doc.ApplyParameters(list);
    EXPECT_EQ(list[0].intValue, 2);
    EXPECT_EQ(list[1].intValue, 2);
    EXPECT_EQ(NewEntries().size(), 2u);
}

// ---- property form --------------------------------------------------------------------

TEST_F(JsonFixture, PropertyToJsonGivesValueAndLimits)
{
    Property<int> exposure(500, -20, 100000, SettingGroup::Camera, "exposure");
    EXPECT_EQ(PropertyToJson(exposure).ToCompactString(), "{\"max\":100000,\"min\":-20,\"value\":500}");
    // Above the signed 32-bit maximum: held as a signed int, it would come out as -294967296.
    Property<unsigned int> gain(4000000000u, 1, 4294967295u, SettingGroup::Camera, "gain");
    JsonValue doc = PropertyToJson(gain);
    EXPECT_TRUE(doc["value"].isUInt());
    EXPECT_EQ(doc.ToCompactString(), "{\"max\":4294967295,\"min\":1,\"value\":4000000000}");
}

// ---- files ----------------------------------------------------------------------------

TEST_F(JsonFixture, WriteFileIntoAMissingFolderLogsMessage24)
{
    SandboxRoot sandbox;
    std::string path = sandbox.Path() + "missing/settings.json";
    JsonValue doc = Parse("{\"a\": 1}");
    EXPECT_FALSE(doc.WriteFile(path, true));
    auto entries = NewEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, LogType::Error);
    EXPECT_EQ(entries[0].text, "Error writing '" + path + "'!");
}

TEST_F(JsonFixture, WriteFileReplacesTheFileAndAnnouncesOnRequest)
{
    SandboxRoot sandbox;
    std::string path = sandbox.Path() + "settings.json";
    // Longer than the new text, so writing over it without replacing the file would leave a tail
    // of x behind.
    sandbox.WriteFile("/settings.json", std::string(500, 'x'));
    JsonValue doc = Parse("{\"a\": [1, 2]}");
    ASSERT_TRUE(doc.WriteFile(path, false));
    EXPECT_EQ(ReadWholeFile(path), doc.ToString());
    EXPECT_TRUE(NewEntries().empty());
    // The second argument asks for the "saved" message; the same write with false has just logged
    // nothing.
    ASSERT_TRUE(doc.WriteFile(path, true));
    auto entries = NewEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, LogType::Message);
    EXPECT_EQ(entries[0].text, "'" + path + "' saved");
}

TEST_F(JsonFixture, WriteFileReportsAFailedWriteAndKeepsTheOldFile)
{
    SandboxRoot sandbox;
    // A folder where the file should be: the text cannot be put in its place.
    std::filesystem::create_directories(sandbox.Resolve("/settings/blocked.json"));
    JsonValue doc = Parse("{\"a\": 1}");
    const std::string path = sandbox.Resolve("/settings/blocked.json");
    EXPECT_FALSE(doc.WriteFile(path, true));
    auto entries = NewEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, "Error writing '" + path + "'!");
    EXPECT_TRUE(std::filesystem::is_directory(path));
    // Counts what lies in the folder: the blocking folder alone may be there.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sandbox.Resolve("/settings")),
                            std::filesystem::directory_iterator()),
              1)
        << "no temporary file is left behind";

    // A good write replaces an existing file completely.
    sandbox.WriteFile("/settings/good.json", std::string(1000, 'x'));
    ASSERT_TRUE(doc.WriteFile(sandbox.Resolve("/settings/good.json"), false));
    EXPECT_EQ(sandbox.ReadFile("/settings/good.json"), doc.ToString());
}

// Three outcomes: a good file gives true; one that cannot be opened gives false without a log
// entry and leaves the document; a broken one gives false with an error that names its path.
TEST_F(JsonFixture, ReadFileParsesOrReports)
{
    SandboxRoot sandbox;
    sandbox.WriteFile("/good.json", "{\"a\": 1}");
    sandbox.WriteFile("/bad.json", "{\"a\": ");
    JsonValue doc;
    ASSERT_TRUE(doc.ReadFile(sandbox.Resolve("/good.json")));
    EXPECT_EQ(doc["a"].asInt(), 1);

    // Starts as an empty object and not as null, so that a reset by the failed read would show.
    JsonValue kept(Json::objectValue);
    EXPECT_FALSE(kept.ReadFile(sandbox.Resolve("/none.json")));
    EXPECT_TRUE(kept.isObject()) << "a file that cannot be opened leaves the document";
    EXPECT_TRUE(NewEntries().empty());

    std::string bad = sandbox.Resolve("/bad.json");
    EXPECT_FALSE(doc.ReadFile(bad));
    auto entries = NewEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, LogType::Error);
    EXPECT_THAT(entries[0].text, StartsWith("Error parsing '" + bad + "': "));
    EXPECT_GT(entries[0].text.size(), ("Error parsing '" + bad + "': ").size());
}

// ---- request bodies -------------------------------------------------------------------

TEST_F(JsonFixture, JsonWebReadsMembersByTypeWithFallbacks)
{
    // The second argument is the source name that warnings about this body quote.
    JsonWeb body(R"({"i": -3, "u": 7, "d": 1.5, "b": 2, "s": "x", "n": null})", "/SetSetting");
    EXPECT_TRUE(body.Has("i"));
    // A member that is null still counts as present.
    EXPECT_TRUE(body.Has("n"));
    EXPECT_FALSE(body.Has("missing"));
    EXPECT_EQ(body.GetInt("i"), -3);
    EXPECT_EQ(body.GetUInt("u"), 7u);
    EXPECT_EQ(body.GetInt64("i"), -3);
    EXPECT_EQ(body.GetDouble("d"), 1.5);
    // The number 2 reads as true, as any number other than 0 does in JsonCpp.
    EXPECT_TRUE(body.GetBool("b"));
    EXPECT_EQ(body.GetString("s"), "x");
    EXPECT_EQ(body.GetInt("missing", 9), 9);
    EXPECT_EQ(body.GetString("missing", "dflt"), "dflt");
    EXPECT_TRUE(NewEntries().empty());
    // What Reply() gives can be parsed again and still holds the member.
    EXPECT_EQ(JsonWeb(body.Reply())["s"].asString(), "x");
}

TEST_F(JsonFixture, JsonWebRefusesWrongTypesAndBodiesThatAreNoObject)
{
    JsonWeb body(R"({"a": [1], "s": "12", "big": 5000000000})", "/SetSetting");
    EXPECT_EQ(body.GetString("a", "f"), "f");
    EXPECT_EQ(body.GetInt("s", 4), 4);
    // Too large for 32 bits, so the fallback comes back with a warning; the 64-bit read on the
    // next line takes the same member without one.
    EXPECT_EQ(body.GetInt("big", 4), 4);
    EXPECT_EQ(body.GetInt64("big"), 5000000000LL);
    JsonWeb list("[1, 2]", "/SetSetting");
    // Asking for a member of an array answers false and logs nothing, whereas reading one logs a
    // warning.
    EXPECT_FALSE(list.Has("a"));
    EXPECT_FALSE(list.GetBool("a", false));
    auto entries = NewEntries();
    // One entry each for "a", "s", "big" read as Int, and the read from the array.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_THAT(entries[0].text, StartsWith("Error parsing '/SetSetting', key 'a': "));
    EXPECT_EQ(entries[1].text, "Error parsing '/SetSetting', key 's': Value is not convertible to Int.");
    for (const auto& e : entries)
        EXPECT_EQ(e.type, LogType::Warning);
}

TEST_F(JsonFixture, JsonWebOfABrokenBodyIsEmpty)
{
    // Without a source name the error falls back to the general "JSON" wording.
    JsonWeb body("{\"a\": ");
    EXPECT_TRUE(body.isNull());
    EXPECT_FALSE(body.Has("a"));
    // Once parsing has failed, the body is null and reads return their fallbacks without further
    // entries, so the parse error stays the only one.
    EXPECT_EQ(body.GetInt("a", 1), 1);
    auto entries = NewEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_THAT(entries[0].text, StartsWith("Error parsing JSON: "));
}
} // namespace
