/*
 * Feeds query strings to ParseQueryString and compares the resulting pairs with an expected
 * multimap, then checks that lookup, counting and comparison of names ignore case.
 */
#include "web/server/http/CaseInsensitiveMultimap.h"

#include <gtest/gtest.h>

namespace
{

using Http::CaseInsensitiveMultimap;
using Http::ParseQueryString;

struct QueryCase
{
    const char* query;
    CaseInsensitiveMultimap expected;
};

class QueryStringTest : public testing::TestWithParam<QueryCase>
{
};

TEST_P(QueryStringTest, NamesAreKeptAndValuesDecoded)
{
    CaseInsensitiveMultimap parsed = ParseQueryString(GetParam().query);
    // As vectors of pairs, the spelling of a name counts, so "B" must not come back as "b"; so
    // does the order of iteration.
    EXPECT_EQ(std::vector(parsed.begin(), parsed.end()),
              std::vector(GetParam().expected.begin(), GetParam().expected.end()))
        << GetParam().query;
}

// In the third case %41 becomes A, %2f a slash and + a space, and only the first = splits B=x=y. A
// pair without a name is dropped.
INSTANTIATE_TEST_SUITE_P(Queries, QueryStringTest,
                         testing::Values(QueryCase{"", {}}, QueryCase{"curr=3", {{"curr", "3"}}},
                                         QueryCase{"a=%41%2fb+c&B=x=y", {{"a", "A/b c"}, {"B", "x=y"}}},
                                         QueryCase{"flag&=dropped&n=", {{"flag", ""}, {"n", ""}}},
                                         QueryCase{"a%20b=1", {{"a%20b", "1"}}}, QueryCase{"&&x=1&", {{"x", "1"}}}));

TEST(CaseInsensitiveMultimapTest, NamesAreFoundWithoutRegardToCaseAndKeepEveryValue)
{
    CaseInsensitiveMultimap fields = ParseQueryString("CURR=3&curr=4&other=1");
    EXPECT_EQ(fields.count("curr"), 2u);
    EXPECT_EQ(fields.find("Curr")->second, "3");
    EXPECT_EQ(fields.find("OTHER")->second, "1");
    EXPECT_TRUE(Http::CaseInsensitiveEqual("Content-Length", "content-LENGTH"));
    EXPECT_FALSE(Http::CaseInsensitiveEqual("Content-Length", "Content-Lengths"));
}

} // namespace
