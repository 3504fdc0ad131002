/*
 * Checks how JSON values and plain text become integers of a given width, where nullopt stands for
 * a refused input. The JSON cases are written as text and parsed first, so the number type inside
 * the value is the one the parser picks; the same value is then read as int and as a 64-bit
 * integer.
 */
#include "web/api/RequestInteger.h"

#include <json/json.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>

namespace
{
// A parse error marks the calling test as failed but does not end it; the value is returned all
// the same.
Json::Value Parsed(const std::string& text)
{
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << text << errors;
    return value;
}

// (JSON text, as an int, as a 64-bit integer)
using JsonCase = std::tuple<std::string, std::optional<int>, std::optional<int64_t>>;
class JsonIntegers : public testing::TestWithParam<JsonCase>
{
};

TEST_P(JsonIntegers, AreReadAs64BitAndRefusedOutsideTheirType)
{
    const auto& [text, asInt, as64] = GetParam();
    const Json::Value value = Parsed(text);
    EXPECT_EQ(RequestInteger::FromJsonAs<int>(value), asInt) << text;
    EXPECT_EQ(RequestInteger::FromJson(value), as64) << text;
}

// 2147483648 is one above INT32_MAX, so int refuses it while 64 bits hold it. 4294967296 is 2^32,
// which a plain cast to 32 bits would turn into 0. Fractions are cut towards zero, so -2.9 gives
// -2.
INSTANTIATE_TEST_SUITE_P(
    Values, JsonIntegers,
    testing::Values(JsonCase{"4", 4, 4}, JsonCase{"-3", -3, -3}, JsonCase{"2147483647", INT32_MAX, INT32_MAX},
                    JsonCase{"-2147483648", INT32_MIN, INT32_MIN}, JsonCase{"2147483648", std::nullopt, 2147483648LL},
                    JsonCase{"4294967296", std::nullopt, 4294967296LL},
                    JsonCase{"-4294967296", std::nullopt, -4294967296LL},
                    JsonCase{"9223372036854775807", std::nullopt, INT64_MAX},
                    JsonCase{"18446744073709551615", std::nullopt, std::nullopt}, JsonCase{"2.9", 2, 2},
                    JsonCase{"-2.9", -2, -2}, JsonCase{"1e300", std::nullopt, std::nullopt}, JsonCase{"true", 1, 1},
                    JsonCase{"false", 0, 0}, JsonCase{"null", std::nullopt, std::nullopt},
                    JsonCase{"\"4\"", std::nullopt, std::nullopt}, JsonCase{"[4]", std::nullopt, std::nullopt},
                    JsonCase{"{}", std::nullopt, std::nullopt}));

TEST(JsonIntegers, NotANumberAndInfinityAreRefused)
{
    // Standard JSON text has no form for these values, so they are built straight from a double.
    for (double real :
         {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()})
        EXPECT_EQ(RequestInteger::FromJson(Json::Value(real)), std::nullopt) << real;
}

// (text, as an int)
class TextIntegers : public testing::TestWithParam<std::tuple<std::string, std::optional<int>>>
{
};

TEST_P(TextIntegers, ReadLeadingDigitsAndRefuseValuesOutsideTheType)
{
    const auto& [text, expected] = GetParam();
    EXPECT_EQ(RequestInteger::FromTextAs<int>(text), expected) << text;
}

// Reading stops at the first character that is no digit, so "5abc" gives 5, while a text without
// leading digits gives nullopt.
INSTANTIATE_TEST_SUITE_P(Texts, TextIntegers,
                         testing::Values(std::make_tuple("5", 5), std::make_tuple("5abc", 5), std::make_tuple(" +7", 7),
                                         std::make_tuple("-12", -12), std::make_tuple("abc", std::nullopt),
                                         std::make_tuple("", std::nullopt), std::make_tuple("2147483648", std::nullopt),
                                         std::make_tuple("4294967296", std::nullopt),
                                         std::make_tuple("99999999999999999999", std::nullopt),
                                         std::make_tuple("-2147483649", std::nullopt)));

TEST(TextIntegers, UnsignedTargetsRefuseNegativeValues)
{
    // Wrapped into 16 bits, -1 would be 65535 and 65536 would be 0; both must be refused, while
    // the largest value of each type still passes.
    EXPECT_EQ(RequestInteger::FromTextAs<uint16_t>("-1"), std::nullopt);
    EXPECT_EQ(RequestInteger::FromTextAs<uint16_t>("65536"), std::nullopt);
    EXPECT_EQ(RequestInteger::FromTextAs<uint16_t>("65535"), uint16_t{65535});
    EXPECT_EQ(RequestInteger::FromTextAs<uint32_t>("4294967295"), 4294967295u);
}
} // namespace
