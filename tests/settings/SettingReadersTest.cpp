/*
 * Pins how stored JSON values become settings: what each kind of setting accepts, when the old
 * value stays and which warning is logged. A SettingBinding ties a key to its target, and Read
 * looks the key up in a document and names source and key when a value cannot be used. The first
 * tests read single bindings into local targets; the later ones send documents through the
 * FromJson of whole sections and use their binding tables to reach the enumerations and keys.
 * Integers outside the limits are dropped without a message, values that cannot be converted with
 * one, so the log is checked along with the value.
 */
#include "SectionFixture.h"

#include "settings/SectionJson.h"
#include "settings/SettingBinding.h"

#include <gmock/gmock.h>

#include <functional>
#include <limits>
#include <set>

// The readers every section takes its values with: one rule per kind.
namespace
{
using Kind = SettingBinding::Kind;

// The rule of the text and real cases.
enum class Rule
{
    // Takes what JsonCpp can convert: the number 42 becomes the text "42", and a flag read as a
    // real becomes 1.
    Lenient,
    // Takes only the matching JSON kind, with whole numbers allowed for a real. Null counts as a
    // missing key and gives no message.
    Strict,
};
constexpr Rule Strict = Rule::Strict;

// The fixed underlying type lets numbers without a name, such as 64 or the smallest int, be cast
// to it with a defined result.
enum Sample : int
{
    SampleLow = 1,
    SampleHigh = 3,
};

struct ReaderCase
{
    // Also becomes the name of the test, so it has to be unique and made of letters and digits.
    const char* name;
    Kind kind;
    const char* document;
    // Compared with what ValueOf returns; std::to_string prints six decimals, so a real of 12.25
    // is written 12.250000 here.
    std::string expected;      // the target afterwards, as text
    const char* reason;        // the reason of the message 19 warning; nullptr: no message
    Rule rule = Rule::Lenient; // of the text and real cases
};

std::ostream& operator<<(std::ostream& out, const ReaderCase& c)
{
    return out << c.name;
}

// Holds one target per kind, new for each case, so a case only has to name its kind. BindingOf and
// ValueOf must pick the same target for a kind, otherwise a case would read into one and check
// another.
class ReaderFixture : public SettingsFixture, public ::testing::WithParamInterface<ReaderCase>
{
  protected:
    // Targets with a value of their own and limits the cases can fall outside of.
    Property<int> number{50, 0, 100, SettingGroup::None, "number"};
    Property<unsigned int> unsignedNumber{50, 0, 100, SettingGroup::None, "unsignedNumber"};
    // Starts at the minimum, so a refused number shows as 1 and an accepted 3 as a change.
    Property<Sample> sample{SampleLow, SampleLow, SampleHigh, SettingGroup::None, "sample"};
    // Reals are not held to these limits when read: the cases expect 12.25 to be taken although
    // the maximum is 8.
    Property<float> real{1.5f, 0.0f, 8.0f, SettingGroup::None, "real"};
    BoolSetting flag{true, SettingGroup::None, "flag"};
    StringSetting text{"kept", "text"};

    // The binding writes into the members of this fixture, so it must not outlive it. The rule
    // matters for reals and texts only; the other kinds ignore it.
    SettingBinding BindingOf(Kind kind, Rule rule)
    {
        const bool strict = rule == Rule::Strict;
        switch (kind)
        {
        case Kind::Int:
            return SettingBinding("k", number);
        case Kind::UInt:
            return SettingBinding("k", unsignedNumber);
        case Kind::Enum:
            return SettingBinding("k", sample);
        case Kind::Real:
            return SettingBinding("k", real, strict ? SectionJson::RealRule::Strict : SectionJson::RealRule::Lenient);
        case Kind::Bool:
            return SettingBinding("k", flag);
        // Text leaves the switch for the return below, which gives every path a result. Without a
        // default label a compiler can point out a Kind added later.
        case Kind::Text:
            break;
        }
        return SettingBinding("k", text, strict ? SectionJson::TextRule::Strict : SectionJson::TextRule::Lenient);
    }
    std::string ValueOf(Kind kind) const
    {
        switch (kind)
        {
        case Kind::Int:
            return std::to_string(number.Value());
        case Kind::UInt:
            return std::to_string(unsignedNumber.Value());
        case Kind::Enum:
            return std::to_string(static_cast<int>(sample.Value()));
        case Kind::Real:
            return std::to_string(real.Value());
        case Kind::Bool:
            return flag.value ? "true" : "false";
        case Kind::Text:
            break;
        }
        return text.value;
    }
};

TEST_P(ReaderFixture, EachKindHasOneRule)
{
    const ReaderCase& c = GetParam();
    BindingOf(c.kind, c.rule).Read(JsonValue(std::string(c.document)), "f.set");
    EXPECT_EQ(ValueOf(c.kind), c.expected);
    std::vector<LogRecord> warnings;
    // Collects parse messages of every type, so one logged as an error instead of a warning is
    // found too and fails the type check below.
    for (const LogRecord& record : Log::Instance().GetRecords())
        if (record.text.find("Error parsing") != std::string::npos)
            warnings.push_back(record);
    if (!c.reason)
    {
        EXPECT_TRUE(warnings.empty()) << AllLogText();
        return;
    }
    // Has to be an ASSERT: with an empty list, the index 0 below would be out of range.
    ASSERT_EQ(warnings.size(), 1u) << AllLogText();
    EXPECT_EQ(warnings[0].type, LogType::Warning);
    // Compares the whole text, so the source name passed to Read, the key and the reason are all
    // pinned.
    EXPECT_EQ(warnings[0].text, std::string("Error parsing 'f.set', key 'k': ") + c.reason);
}

// With limits 0..100, 700 leaves 50 without a message, while 7.9 is cut to 7. 5000000000 is a
// valid JSON number but too large for an int, so the conversion fails and warns. Null becomes 0
// for an Int, yet counts as missing for texts and for a strict real. A null document acts like an
// empty object, whereas an array fails at the key lookup. Reasons such as "not a text" are the
// readers' own; the longer ones are JsonCpp's exception texts, so another wording in the library
// would fail these cases.
INSTANTIATE_TEST_SUITE_P(
    Readers, ReaderFixture,
    ::testing::Values(
        ReaderCase{"IntMissing", Kind::Int, R"({})", "50", nullptr},
        ReaderCase{"IntInLimits", Kind::Int, R"({"k": 7})", "7", nullptr},
        ReaderCase{"IntOutsideLimits", Kind::Int, R"({"k": 700})", "50", nullptr},
        ReaderCase{"IntFromText", Kind::Int, R"({"k": "7"})", "50", "Value is not convertible to Int."},
        ReaderCase{"IntFromRealIsTruncated", Kind::Int, R"({"k": 7.9})", "7", nullptr},
        ReaderCase{"IntFromFlag", Kind::Int, R"({"k": true})", "1", nullptr},
        ReaderCase{"IntFromNull", Kind::Int, R"({"k": null})", "0", nullptr},
        ReaderCase{"IntBeyond32Bits", Kind::Int, R"({"k": 5000000000})", "50", "LargestInt out of Int range"},
        ReaderCase{"IntInArray", Kind::Int, R"({"k": [1]})", "50", "Value is not convertible to Int."},
        ReaderCase{"IntOfNullDocument", Kind::Int, R"(null)", "50", nullptr},
        ReaderCase{"IntOfArrayDocument", Kind::Int, R"([1])", "50",
                   "in Json::Value::find(begin, end): requires objectValue or nullValue"},
        ReaderCase{"UIntNegative", Kind::UInt, R"({"k": -1})", "50", "LargestInt out of UInt range"},
        ReaderCase{"UIntInLimits", Kind::UInt, R"({"k": 9})", "9", nullptr},
        ReaderCase{"EnumInLimits", Kind::Enum, R"({"k": 3})", "3", nullptr},
        ReaderCase{"EnumOutsideLimits", Kind::Enum, R"({"k": 64})", "1", nullptr},
        ReaderCase{"EnumFarOutside", Kind::Enum, R"({"k": -2147483648})", "1", nullptr},
        ReaderCase{"EnumFromText", Kind::Enum, R"({"k": "3"})", "1", "Value is not convertible to Int."},
        ReaderCase{"RealTakenWithoutLimits", Kind::Real, R"({"k": 12.25})", "12.250000", nullptr},
        ReaderCase{"RealFromInt", Kind::Real, R"({"k": 2})", "2.000000", nullptr},
        ReaderCase{"RealFromText", Kind::Real, R"({"k": "2"})", "1.500000", "Value is not convertible to double."},
        ReaderCase{"RealFromFlag", Kind::Real, R"({"k": true})", "1.000000", nullptr},
        ReaderCase{"StrictRealTakenWithoutLimits", Kind::Real, R"({"k": 12.25})", "12.250000", nullptr, Strict},
        ReaderCase{"StrictRealFromInt", Kind::Real, R"({"k": 2})", "2.000000", nullptr, Strict},
        ReaderCase{"StrictRealFromText", Kind::Real, R"({"k": "2"})", "1.500000", "not a number", Strict},
        ReaderCase{"StrictRealFromFlag", Kind::Real, R"({"k": true})", "1.500000", "not a number", Strict},
        ReaderCase{"StrictRealNullCountsAsMissing", Kind::Real, R"({"k": null})", "1.500000", nullptr, Strict},
        ReaderCase{"StrictRealInArray", Kind::Real, R"({"k": [2]})", "1.500000", "not a number", Strict},
        ReaderCase{"StrictRealOfArrayDocument", Kind::Real, R"([2])", "1.500000",
                   "in Json::Value::find(begin, end): requires objectValue or nullValue", Strict},
        ReaderCase{"BoolFromNumber", Kind::Bool, R"({"k": 0})", "false", nullptr},
        ReaderCase{"BoolFromText", Kind::Bool, R"({"k": "no"})", "true", "Value is not convertible to bool."},
        ReaderCase{"BoolMissing", Kind::Bool, R"({})", "true", nullptr},
        ReaderCase{"TextFromString", Kind::Text, R"({"k": "new"})", "new", nullptr},
        ReaderCase{"TextFromNumber", Kind::Text, R"({"k": 42})", "42", nullptr},
        ReaderCase{"TextFromFlag", Kind::Text, R"({"k": false})", "false", nullptr},
        ReaderCase{"TextNullCountsAsMissing", Kind::Text, R"({"k": null})", "kept", nullptr},
        ReaderCase{"TextFromObject", Kind::Text, R"({"k": {}})", "kept", "Type is not convertible to string"},
        ReaderCase{"StrictTextFromString", Kind::Text, R"({"k": "new"})", "new", nullptr, Strict},
        ReaderCase{"StrictTextFromNumber", Kind::Text, R"({"k": 42})", "kept", "not a text", Strict},
        ReaderCase{"StrictTextFromFlag", Kind::Text, R"({"k": false})", "kept", "not a text", Strict},
        ReaderCase{"StrictTextNullCountsAsMissing", Kind::Text, R"({"k": null})", "kept", nullptr, Strict},
        ReaderCase{"StrictTextFromObject", Kind::Text, R"({"k": {}})", "kept", "not a text", Strict}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

using ReaderRulesFixture = SettingsFixture;

TEST_F(ReaderRulesFixture, KeysWithAValueForAMissingMember)
{
    // Starts at 3, so that the read of the empty document has to move it visibly.
    Property<Sample> sample{SampleHigh, SampleLow, SampleHigh, SettingGroup::None, ""};
    StringSetting text{"kept", "text"};
    const JsonValue empty(std::string("{}"));
    // Missing names the number to use when the key is absent, so the empty document gives 1.
    // Without it an absent key leaves the target alone, as the IntMissing case shows.
    SettingBinding("k", sample).Missing(1).Read(empty, "f");
    SettingBinding("k", text, SectionJson::TextRule::Lenient).MissingText("").Read(empty, "f");
    EXPECT_EQ(sample.Value(), SampleLow);
    EXPECT_EQ(text.value, "");

    // A missing value outside the limits is not taken either.
    SettingBinding("k", sample).Missing(9).Read(empty, "f");
    // 9 is above the maximum 3, so the replacement passes through the same limits as a stored
    // number, and the 1 from the first read stays.
    EXPECT_EQ(sample.Value(), SampleLow);
}

using EnumSettingsFixture = SectionFixture;

TEST_F(EnumSettingsFixture, StoredNumbersOutsideAnEnumerationAreIgnored)
{
    // 64 is no camera type; taking it would make a value the type does not have.
    settings.camera.cameraModel.Set(static_cast<eLX_CAMERA_TYPE>(26));
    // FromJson still reports success: a number outside the limits costs only its own key, not the
    // document.
    ASSERT_TRUE(settings.camera.FromJson(JsonValue(R"({"Camera": {"CameraModel": 64, "TriggerMode": -1,
        "Hdr": {"Mode": 3}, "Rectification": {"Type": 1000}}})"),
                                         "c.camset"));
    // 26 was set just before the read, so it shows that the old value is kept; the other three are
    // checked against the values the settings start with.
    EXPECT_EQ(settings.camera.cameraModel.Value(), 26);
    EXPECT_EQ(settings.camera.triggerMode.Value(), LX_TRIGGER_FREE_RUN);
    EXPECT_EQ(settings.camera.hdrMode.Value(), 0);
    EXPECT_EQ(settings.camera.rectificationType.Value(), SettingsCamera::OpenCV);

    ASSERT_TRUE(settings.FromJson(JsonValue(R"({"Settings": {"Language": 99, "Overlay": {"FontFace": 7}}})"), "m"));
    EXPECT_EQ(settings.language.Value(), Settings::English);
    EXPECT_EQ(settings.overlayFont.Value(), Settings::FontSimplex);
    EXPECT_EQ(CountLog("Error parsing"), 0) << AllLogText();
}

// Every enumeration of every settings file, read through its section's own reader: numbers
// outside the limits (beyond the type's values, negative, the smallest int) leave the value
// as it is, and a number inside them is taken, so the key is known to be read at all.
TEST_F(EnumSettingsFixture, EveryEnumerationOfEveryFileTakesOnlyNumbersInsideItsLimits)
{
    struct Section
    {
        // Name of the root object that holds the section's keys in its file.
        const char* root;
        SettingBindings bindings;
        // Reads through the section's FromJson and not through the binding, so that a table entry
        // the section does not really read is found out.
        std::function<void(const JsonValue&)> apply;
    };
    // The bindings refer to the live settings, so Value() on a binding shows what the last apply
    // changed.
    Section sections[] = {
        {"Settings", settings.Bindings(), [&](const JsonValue& d) { settings.FromJson(d, "m.ini"); }},
        {"Camera", settings.camera.Bindings(), [&](const JsonValue& d) { settings.camera.FromJson(d, "c.camset"); }},
        {"KVR", settings.kvr.Bindings(), [&](const JsonValue& d) { settings.kvr.FromJson(d, "k.kvrset"); }},
        {"IO", settings.io.Bindings(), [&](const JsonValue& d) { settings.io.FromJson(d, "i.ioset"); }},
        {SettingsOpcUa::RootName, settings.opcUa.Bindings(),
         [&](const JsonValue& d) { settings.opcUa.FromJson(d, "o.opcset"); }},
    };
    // Builds a document with a single key, inside its object when the entry names one: root
    // Camera, object Hdr, key Mode and 64 give {"Camera": {"Hdr": {"Mode": 64}}}.
    auto document = [](const char* root, const SettingBinding& binding, Json::Value value)
    {
        JsonValue d;
        // The non-const index operator creates missing members, so neither the root nor the inner
        // object has to be made first.
        Json::Value& section = d[root];
        (binding.Object() ? section[binding.Object()] : section)[binding.Key()] = value;
        return d;
    };
    // Remembers which enumerations the loop visited. One that vanished from the tables would
    // otherwise be skipped without any failure.
    std::set<std::string> checked;
    for (Section& section : sections)
        for (const SettingBinding& binding : section.bindings)
        {
            if (binding.GetKind() != SettingBinding::Kind::Enum)
                continue;
            const std::string place = std::string(section.root) + "." +
                                      (binding.Object() ? binding.Object() + std::string(".") : "") + binding.Key();
            checked.insert(place);
            const int minimum = static_cast<int>(binding.Min());
            const int maximum = static_cast<int>(binding.Max());
            // Valid for the whole inner loop, since each refused number has to leave the value as
            // it was.
            const int before = binding.Value().asInt();
            // The two computed numbers sit directly beside the limits, where an off-by-one would
            // show. They assume limits short of the ends of int, as the sum or difference would
            // overflow there.
            for (const int outside : {64, 1000, maximum + 1, -1, minimum - 1, std::numeric_limits<int>::min()})
            {
                // A fixed number can be legal for some enumeration, for example 64 where the
                // maximum is higher, so those are passed over.
                if (outside >= minimum && outside <= maximum)
                    continue;
                section.apply(document(section.root, binding, outside));
                EXPECT_EQ(binding.Value().asInt(), before) << place << " took " << outside;
            }
            // Picks a limit that differs from the current value, because only a change proves the
            // key was read: with limits 1..3, a current 1 leads to 3, and a current 2 to 1. If
            // both limits were equal, nothing could change and this check would prove nothing.
            const int inside = before == minimum ? maximum : minimum;
            section.apply(document(section.root, binding, inside));
            EXPECT_EQ(binding.Value().asInt(), inside) << place << " is not read";
        }
    // Known enumerations, some directly under the root and some in an inner object, that the
    // tables have to contain under exactly these places.
    for (const char* place : {"Camera.CameraModel", "Camera.TriggerMode", "Camera.Hdr.Mode", "Settings.Language",
                              "Settings.Overlay.FontFace", "IO.Mode"})
        EXPECT_EQ(checked.count(place), 1u) << place << " is no enumeration of the tables";

    // The processing steps read their mode by hand.
    SettingsProcessing& step = settings.processing[0];
    // 0 and 4 are tried to catch a limit that is off by one at either end.
    for (const int outside : {64, 0, 4, -1, std::numeric_limits<int>::min()})
    {
        step.FromJson(JsonValue("{\"Processing\": {\"Mode\": " + std::to_string(outside) + "}}"), "p.procset");
        EXPECT_EQ(step.mode.Value(), SettingsBase::Cpp) << "step mode took " << outside;
    }
    // Covers every read of this test, so neither a refused number nor a document with only one key
    // may cause a parse message.
    EXPECT_EQ(CountLog("Error parsing"), 0) << AllLogText();
}

// Every table entry names a key its section writes, once per object, so that the files, the
// information rows and the settings dictionary agree about a section's keys.
TEST_F(EnumSettingsFixture, EveryTableKeyIsWrittenOnce)
{
    struct Table
    {
        const char* root;
        SettingBindings bindings;
        // The stored form as it was when the array below was filled.
        JsonValue written;
    };
    const Table tables[] = {
        {"Settings", settings.Bindings(), settings.ToJson()},
        {"Camera", settings.camera.Bindings(), settings.camera.ToJson()},
        {"KVR", settings.kvr.Bindings(), settings.kvr.ToJson()},
        {"IO", settings.io.Bindings(), settings.io.ToJson()},
        {SettingsOpcUa::RootName, settings.opcUa.Bindings(), settings.opcUa.ToJson()},
    };
    // Written only when set.
    settings.kvr.allowQuorix.value = true;
    // A second stored form is needed because the one in the array was made before the flag was set
    // and need not contain its key.
    const JsonValue kvrWithAll = settings.kvr.ToJson();
    for (const Table& table : tables)
    {
        // Kept per table, as two files may use the same key.
        std::set<std::string> seen;
        for (const SettingBinding& binding : table.bindings)
        {
            // The object is part of the place, so the same key directly under the root and inside
            // an object, such as ".Mode" and "Hdr.Mode", does not count as a duplicate.
            const std::string place = std::string(binding.Object() ? binding.Object() : "") + "." + binding.Key();
            EXPECT_TRUE(seen.insert(place).second) << table.root << place << " twice";
            const Json::Value& section =
                std::string(table.root) == "KVR" ? kvrWithAll["KVR"] : table.written[table.root];
            // Indexing a const value gives null for a missing object and adds nothing. A null has
            // no members, so the check below then fails and names the place.
            const Json::Value& holder = binding.Object() ? section[binding.Object()] : section;
            EXPECT_TRUE(holder.isMember(binding.Key())) << table.root << place;
        }
    }
}

// The texts of the main file take strings only; those of the module files also take numbers
// and flags by their text.
struct TextKeyCase
{
    const char* name;
    // Chooses the section that reads the document, and with it the rule under test. A plain
    // function pointer is enough, as the settings come in as a parameter.
    bool (*apply)(Settings&, const JsonValue&, const std::string&);
    // Returns a reference so that the test can set the text beforehand and read it afterwards. The
    // lambdas in the table must spell out this return type, as they would return a copy otherwise.
    std::string& (*member)(Settings&);
    const char* document;
    const char* expected;
    const char* warning; // the whole message 19 text; nullptr: no message
};

std::ostream& operator<<(std::ostream& out, const TextKeyCase& c)
{
    return out << c.name;
}

// Gives the member call the signature the table stores. The two functions below do the same for
// sections inside the same settings object.
bool ApplyMain(Settings& settings, const JsonValue& document, const std::string& source)
{
    return settings.FromJson(document, source);
}
bool ApplyOpcUa(Settings& settings, const JsonValue& document, const std::string& source)
{
    return settings.opcUa.FromJson(document, source);
}
bool ApplyCamera(Settings& settings, const JsonValue& document, const std::string& source)
{
    return settings.camera.FromJson(document, source);
}

// The one parse warning a case expects (its reason text), or none at all.
void ExpectOnlyParseWarning(const char* warning)
{
    if (warning)
    {
        // The first count pins text and type, the second covers parse messages of every type; both
        // being 1 means that the expected warning came alone.
        EXPECT_EQ(LogProbe::CountLog(warning, LogType::Warning), 1) << LogProbe::AllLogText();
        EXPECT_EQ(LogProbe::CountLog("Error parsing"), 1) << LogProbe::AllLogText();
    }
    else
        EXPECT_EQ(LogProbe::CountLog("Error parsing"), 0) << LogProbe::AllLogText();
}

class TextKeyFixture : public SectionFixture, public ::testing::WithParamInterface<TextKeyCase>
{
};

TEST_P(TextKeyFixture, EachFileTakesTheValuesOfItsRule)
{
    const TextKeyCase& c = GetParam();
    std::string& member = c.member(settings);
    // Written past the reader, so that a refused value shows as "kept" whatever the setting starts
    // with.
    member = "kept";
    // A value of the wrong kind must not fail the read: it costs a warning for its key and
    // FromJson still returns true.
    ASSERT_TRUE(c.apply(settings, JsonValue(std::string(c.document)), "stored.file")) << AllLogText();
    EXPECT_EQ(member, c.expected);
    ExpectOnlyParseWarning(c.warning);
}

// The same input separates the two rules: 42 for Username leaves "kept" and a warning in the main
// file but becomes "42" in the OPC UA file. Flags behave alike, being refused in the one and
// turned into "false" in the other.
INSTANTIATE_TEST_SUITE_P(
    Files, TextKeyFixture,
    ::testing::Values(TextKeyCase{"MainTakesAString", ApplyMain,
                                  [](Settings& s) -> std::string& { return s.username.value; },
                                  R"({"Settings": {"Username": "operator"}})", "operator", nullptr},
                      TextKeyCase{"MainKeepsItsTextForANumber", ApplyMain,
                                  [](Settings& s) -> std::string& { return s.username.value; },
                                  R"({"Settings": {"Username": 42}})", "kept",
                                  "Error parsing 'stored.file', key 'Username': not a text"},
                      TextKeyCase{"MainKeepsItsTextForAFlag", ApplyMain,
                                  [](Settings& s) -> std::string& { return s.systemName.value; },
                                  R"({"Settings": {"SystemName": true}})", "kept",
                                  "Error parsing 'stored.file', key 'SystemName': not a text"},
                      TextKeyCase{"MainKeepsItsTextForAnArray", ApplyMain,
                                  [](Settings& s) -> std::string& { return s.systemName.value; },
                                  R"({"Settings": {"SystemName": ["Line 9"]}})", "kept",
                                  "Error parsing 'stored.file', key 'SystemName': not a text"},
                      TextKeyCase{"OpcUaTakesANumberAsText", ApplyOpcUa,
                                  [](Settings& s) -> std::string& { return s.opcUa.username.value; },
                                  R"({"OPC_UA": {"Username": 42}})", "42", nullptr},
                      TextKeyCase{"OpcUaTakesAFlagAsText", ApplyOpcUa,
                                  [](Settings& s) -> std::string& { return s.opcUa.username.value; },
                                  R"({"OPC_UA": {"Username": false}})", "false", nullptr},
                      TextKeyCase{"CameraTakesANumberAsText", ApplyCamera,
                                  [](Settings& s) -> std::string& { return s.camera.gigEIPAddress.value; },
                                  R"({"Camera": {"GigEIPAddress": 7}})", "7", nullptr}),
    [](const ::testing::TestParamInfo<TextKeyCase>& info) { return std::string(info.param.name); });

// The real of the main file takes numbers only: anything else keeps the current value, and
// a value of the wrong kind is reported.
struct RealKeyCase
{
    const char* name;
    const char* document;
    // A refused or missing value expects 1.25, the factor the test sets before it reads.
    float expected;
    const char* warning; // the whole message 19 text; nullptr: no message
};

std::ostream& operator<<(std::ostream& out, const RealKeyCase& c)
{
    return out << c.name;
}

class RealKeyFixture : public SectionFixture, public ::testing::WithParamInterface<RealKeyCase>
{
};

TEST_P(RealKeyFixture, MainFileTakesOnlyNumbers)
{
    const RealKeyCase& c = GetParam();
    // 1.25 differs from the numbers in the documents, 9.5 and 2, and from the 1 a converted flag
    // would give, so a kept value cannot be confused with a taken one.
    settings.scaleFactor.Set(1.25f);
    ASSERT_TRUE(settings.FromJson(JsonValue(std::string(c.document)), "Quorix.ini")) << AllLogText();
    EXPECT_FLOAT_EQ(settings.scaleFactor.Value(), c.expected);
    ExpectOnlyParseWarning(c.warning);
}

// These are the strict real cases again, but through the main file: null is passed over silently
// like a missing key, while a flag or a quoted number keeps 1.25 and is reported.
INSTANTIATE_TEST_SUITE_P(
    Values, RealKeyFixture,
    ::testing::Values(RealKeyCase{"ANumberIsTakenWithoutLimits", R"({"Settings": {"ScaleFactor": 9.5}})", 9.5f,
                                  nullptr},
                      RealKeyCase{"AnIntegerIsTaken", R"({"Settings": {"ScaleFactor": 2}})", 2.0f, nullptr},
                      RealKeyCase{"MissingKeepsTheValue", R"({"Settings": {}})", 1.25f, nullptr},
                      RealKeyCase{"NullKeepsTheValue", R"({"Settings": {"ScaleFactor": null}})", 1.25f, nullptr},
                      RealKeyCase{"AFlagKeepsTheValue", R"({"Settings": {"ScaleFactor": true}})", 1.25f,
                                  "Error parsing 'Quorix.ini', key 'ScaleFactor': not a number"},
                      RealKeyCase{"ATextKeepsTheValue", R"({"Settings": {"ScaleFactor": "2"}})", 1.25f,
                                  "Error parsing 'Quorix.ini', key 'ScaleFactor': not a number"}),
    [](const ::testing::TestParamInfo<RealKeyCase>& info) { return std::string(info.param.name); });

// The texts the main file reads by hand follow the same rule.
TEST_F(EnumSettingsFixture, HandReadTextsOfTheMainFileTakeOnlyStrings)
{
    settings.halconPassword.value = "secret";
    ASSERT_TRUE(settings.FromJson(
        JsonValue(R"({"Settings": {"SSL": {"Certificate": 5, "PrivateKey": "/x/my.key"}, "Halcon": {"Path": "p"}}})"),
        "m"));
    // The number is refused and the setting holds the path in the settings folder, while the valid
    // PrivateKey and Path from the same document are applied: one bad key does not stop the
    // others.
    EXPECT_EQ(settings.certificateFile.value, settings.settingsFolder + "/certificate.crt");
    EXPECT_EQ(settings.privateKeyFile.value, "/x/my.key");
    EXPECT_EQ(settings.halconPath.value, "p");
    EXPECT_EQ(CountLog("Error parsing 'm', key 'Certificate': not a text", LogType::Warning), 1) << AllLogText();

    // The log is not emptied between the reads. The counts of 1 still hold, because the first
    // document had no Password and a valid Path, so both warnings come from this one.
    ASSERT_TRUE(settings.FromJson(JsonValue(R"({"Settings": {"Halcon": {"Password": 12, "Path": 3}}})"), "m"));
    EXPECT_EQ(CountLog("Error parsing 'm', key 'Password': not a text", LogType::Warning), 1) << AllLogText();
    EXPECT_EQ(CountLog("Error parsing 'm', key 'Path': not a text", LogType::Warning), 1) << AllLogText();
}
} // namespace
