// Request values applied to plug-in parameters, the reply the request object becomes, and
// the list form of a parameter list.

#include "PlugInFixture.h"

#include "plugins/Processing.h"
#include "settings/JsonValue.h"

#include <json/json.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace
{
Json::Value Parse(const std::string& text)
{
    return JsonValue(text);
}

// The type stays at its default, which the code under test treats as no type: such a parameter
// takes no value and is listed as null.
ProcessParameter UnknownParameter(const std::string& name)
{
    ProcessParameter p;
    p.name = name;
    return p;
}

// One request applied to one parameter. ApplyJsonValue changes both the parameter and the request
// object, so each case states the outcome of both.
struct ApplyCase
{
    const char* title;
    ProcessParameter parameter;
    const char* request;  // the request's object for the list
    const char* key;      // the numbered key of the parameter
    const char* expected; // the object afterwards
    // The value the parameter holds afterwards, as the reply form writes it.
    const char* value;
};

// Makes the outcome comparable across types. Reals go through JsonValue, so 3 reads "3.0" and not
// "3.000000", and texts are quoted, so the text "12" cannot pass for the number 12.
std::string ValueText(const ProcessParameter& p)
{
    switch (p.type)
    {
    case ParameterInt:
        return std::to_string(p.intValue);
    case ParameterReal:
        return JsonValue(p.realValue).ToCompactString();
    case ParameterString:
        return "\"" + p.stringValue + "\"";
    default:
        return "?";
    }
}

class ApplyJsonValueTest : public ::testing::TestWithParam<ApplyCase>
{
};

TEST_P(ApplyJsonValueTest, TakesWhatFitsAndRewritesTheRequest)
{
    const ApplyCase& c = GetParam();
    // A copy, because the case is const while the call writes to the parameter.
    ProcessParameter parameter = c.parameter;
    Json::Value object = Parse(c.request);
    Processing::ApplyJsonValue(parameter, object, c.key);
    EXPECT_EQ(object, Parse(c.expected)) << JsonValue(object).ToCompactString();
    EXPECT_EQ(ValueText(parameter), c.value);
    // A value of another kind must be converted or refused; it may never change the type of the
    // parameter.
    EXPECT_EQ(parameter.type, c.parameter.type);
}

// A member found by name wins over the numbered key and is removed or moved to the key: with Count
// 2.5 and input0 7, the 2.5 is refused and dropped, and the 7 is not tried. A bare value is taken
// strictly, so 2.5 is no Int, while one wrapped in "value" is converted: -2.9 becomes -2 and null
// becomes 0. Text is never read as a number. A number outside the limits keeps the old value, and
// the reply then shows that old value. A bare null is ignored and stays in the request.
const ApplyCase applyCases[] = {
    {"OutOfRangeKeepsTheOldValue", IntParameter("Count", 1, 0, 1), R"({"input0": 5})", "input0",
     R"({"input0": {"value": 1}})", "1"},
    {"ByNameMovesToTheKey", RealParameter("Gain", 0.0, 0.0, 1.0), R"({"Gain": 0.5})", "input3",
     R"({"input3": {"value": 0.5}})", "0.5"},
    {"TextIsNoIntValue", IntParameter("Count", 3), R"({"input0": {"value": "12"}})", "input0",
     R"({"input0": {"value": "12"}})", "3"},
    {"NumberBecomesText", TextParameter("Label", "x"), R"({"input0": {"value": 12}})", "input0",
     R"({"input0": {"value": "12"}})", "\"12\""},
    {"IntegerForRealIsTaken", RealParameter("Gain", 0.0, 0.0, 10.0), R"({"input1": 3})", "input1",
     R"({"input1": {"value": 3.0}})", "3.0"},
    {"RealForIntByNameIsRemoved", IntParameter("Count", 3), R"({"Count": 2.5, "input0": 7})", "input0",
     R"({"input0": 7})", "3"},
    {"RealForIntByKeyStays", IntParameter("Count", 3), R"({"input0": 2.5})", "input0", R"({"input0": 2.5})", "3"},
    {"NullChangesNothing", IntParameter("Count", 3), R"({"Count": null})", "input0", R"({"Count": null})", "3"},
    {"WrappedRealIsTruncatedForInt", IntParameter("Count", 3, -10, 10), R"({"input0": {"value": -2.9}})", "input0",
     R"({"input0": {"value": -2}})", "-2"},
    {"WrappedNullIsZero", IntParameter("Count", 3, 0, 10), R"({"input0": {"value": null}})", "input0",
     R"({"input0": {"value": 0}})", "0"},
    {"WrappedBoolIsText", TextParameter("Label", "x"), R"({"input0": {"value": true}})", "input0",
     R"({"input0": {"value": "true"}})", "\"true\""},
    {"WrappedIntegralRealIsTextWithPoint", TextParameter("Label", "x"), R"({"input0": {"value": 3.0}})", "input0",
     R"({"input0": {"value": "3.0"}})", "\"3.0\""},
    {"WrappedHugeRealIsNoInt", IntParameter("Count", 3), R"({"input0": {"value": 1e300}})", "input0",
     R"({"input0": {"value": 1e300}})", "3"},
    {"BoolCountsOne", IntParameter("Flag", 0, 0, 1), R"({"input0": true})", "input0", R"({"input0": {"value": 1}})",
     "1"},
    {"UnsignedAboveTheSignedRangeIsRefused",
     IntParameter("Count", 3, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()),
     R"({"Count": 18446744073709551615})", "input0", R"({})", "3"},
    {"ObjectWithoutValueIsRefused", IntParameter("Count", 3), R"({"input0": {"v": 1}})", "input0",
     R"({"input0": {"v": 1}})", "3"},
    {"ParameterOfNoTypeTakesNothing", UnknownParameter("Thing"), R"({"Thing": {"value": 1}})", "input0", R"({})", "?"},
    {"MissingMemberChangesNothing", IntParameter("Count", 3), R"({"input1": 5})", "input0", R"({"input1": 5})", "3"},
};

// The titles become part of the test names, so each must be unique and consist of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Requests, ApplyJsonValueTest, ::testing::ValuesIn(applyCases),
                         [](const ::testing::TestParamInfo<ApplyCase>& info) { return std::string(info.param.title); });

TEST(ApplyJsonValue, AnObjectThatIsNoObjectIsLeftAlone)
{
    ProcessParameter parameter = IntParameter("Count", 3);
    // An array has no named members to look up, so both the parameter and the array must come
    // through unchanged.
    Json::Value notAnObject = Parse("[1, 2]");
    Processing::ApplyJsonValue(parameter, notAnObject, "input0");
    EXPECT_EQ(parameter.intValue, 3);
    EXPECT_EQ(notAnObject, Parse("[1, 2]"));
}

class ParameterListsFixture : public PlugInFixture
{
  protected:
    Processing& processing = Processing::Instance();
};

TEST_F(ParameterListsFixture, AListTakesItsValuesByPositionAndTheDocumentBecomesTheReply)
{
    std::vector<ProcessParameter> list = {IntParameter("A", 0), IntParameter("B", 0), TextParameter("C", ""),
                                          RealParameter("Gain", 0.0, 0.0, 1.0)};
    // A takes 4 from input0. B refuses 200 as out of its limits, so its reply shows the old 0.
    // Gain is found by name and moves to input3, its position in the list. C gets no value and
    // therefore no input2 in the reply, and members beside "inputs" are left as they are.
    Json::Value document = Parse(R"({"inputs": {"input0": 4, "input1": 200, "Gain": 0.5}, "other": 1})");
    Processing::SetListValuesFromJson(list, document, "inputs", "input");
    EXPECT_EQ(list[0].intValue, 4);
    EXPECT_EQ(list[1].intValue, 0);
    EXPECT_EQ(list[3].realValue, 0.5);
    EXPECT_EQ(document, Parse(R"({"inputs": {"input0": {"value": 4}, "input1": {"value": 0},
                                             "input3": {"value": 0.5}}, "other": 1})"));

    // Without an "inputs" member the list stays as it was; the 9 under "inits" must not reach A,
    // which keeps its 4.
    Json::Value withoutMember = Parse(R"({"inits": {"init0": 9}})");
    Processing::SetListValuesFromJson(list, withoutMember, "inputs", "input");
    EXPECT_EQ(list[0].intValue, 4);
}

TEST_F(ParameterListsFixture, StepKeysRunOnAcrossStepsAndANameReachesOnlyTheFirstStep)
{
    // Keys are numbered across all steps: the two parameters of step 0 are input0 and input1, the
    // empty step 1 uses up no number, and step 2 goes on with input2.
    processing.inputLists[0] = {IntParameter("Threshold", 0), IntParameter("Width", 0)};
    processing.inputLists[1] = {};
    processing.inputLists[2] = {IntParameter("Threshold", 0)};
    processing.initLists[2] = {IntParameter("Mode", 0)};
    // Both step 0 and step 2 have a Threshold. Step 0 takes the 7 and the entry moves to input0,
    // so the name is gone when step 2 is reached, and its Threshold gets the 9 from input2.
    Json::Value document = Parse(R"({"inputs": {"Threshold": 7, "input2": 9, "input1": 3}})");
    processing.SetAllStepValuesFromJson(1, document, "inputs", "input");
    EXPECT_EQ(processing.inputLists[0][0].intValue, 7);
    EXPECT_EQ(processing.inputLists[0][1].intValue, 3);
    EXPECT_EQ(processing.inputLists[2][0].intValue, 9);
    // Values under "inputs" must not spill over into the init lists.
    EXPECT_EQ(processing.initLists[2][0].intValue, 0);
    EXPECT_EQ(document, Parse(R"({"inputs": {"input0": {"value": 7}, "input1": {"value": 3},
                                             "input2": {"value": 9}}})"));

    // Init parameters are counted on their own. Mode is the first of them, so it answers to init0
    // although it belongs to step 2.
    Json::Value inits = Parse(R"({"inits": {"init0": 2}})");
    processing.SetAllStepValuesFromJson(0, inits, "inits", "init");
    EXPECT_EQ(processing.initLists[2][0].intValue, 2);
}

TEST(ParameterListJson, DefaultBoundsAreListedAsTheSafeIntegersAndUnknownAsNull)
{
    ProcessParameter wide;
    wide.name = "Wide";
    wide.type = ParameterInt;
    // The value is listed in full, but the default limits are cut to plus and minus 2^53 - 1 =
    // 9007199254740991, the range in which a double still holds each integer exactly.
    wide.intValue = std::numeric_limits<int64_t>::max();
    ProcessParameter text = TextParameter("Shape", "round");
    text.description = "shape of the part";
    const ParameterChoices choices = {{"Shape", {"round", "square"}}};
    // The parameter without a type keeps its place in the array as null, so the positions of those
    // behind it still match their numbers.
    const std::vector<ProcessParameter> list = {wide, UnknownParameter("Nothing"), text,
                                                RealParameter("Gain", 0.25, -1.0, 1.0)};

    const JsonValue json = Processing::GetParameterListJson(list, &choices);
    // The comparison is on text, so it also fixes the alphabetical order of the members and the
    // number form: limits of an Int are written as integers, those of a Real with a decimal point.
    EXPECT_EQ(json.ToCompactString(),
              R"([{"description":"","max":9007199254740991,"min":-9007199254740991,"name":"Wide","type":"Int",)"
              R"("value":9223372036854775807},null,)"
              R"({"description":"shape of the part","items":["round","square"],"max":0,"min":0,"name":"Shape",)"
              R"("type":"String","value":"round"},)"
              R"({"description":"","max":1.0,"min":-1.0,"name":"Gain","type":"Real","value":0.25}])");

    // Without a table of choices, the "items" member is left out altogether.
    EXPECT_FALSE(Processing::GetParameterListJson({text}, nullptr)[0].isMember("items"));
    ProcessParameter strange = IntParameter("Strange", 1);
    // A type number that is set but not known gives the same null as a missing type.
    strange.type = 7;
    EXPECT_EQ(Processing::GetParameterListJson({strange}, nullptr).ToCompactString(), "[null]")
        << "an unknown type counts as none";
    // An empty list still gives an array, not null.
    EXPECT_EQ(Processing::GetParameterListJson({}, nullptr).ToCompactString(), "[]");
}
} // namespace
