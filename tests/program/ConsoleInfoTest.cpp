/*
 * Runs FitText over a table of texts and widths and compares each returned string with the
 * expected one byte for byte.
 */
#include "program/ConsoleInfo.h"

#include <gtest/gtest.h>

namespace
{
TEST(FitText, CutsOrPadsToExactlyTheWidthInCharacters)
{
    struct Case
    {
        std::string text;
        // Counts characters, not bytes: "Prüf" is five bytes but four characters, so width 6 adds
        // two spaces.
        size_t width;
        std::string expected;
    } cases[] = {
        {"quorix-light", 16, "quorix-light    "},
        {"", 4, "    "},
        {"exactly-sixteen!", 16, "exactly-sixteen!"},
        {"a-package-name-longer-than-sixteen", 16, "a-package-name-l"},
        // Multi-byte characters count once and are never cut in half.
        {"Prüfstand", 5, "Prüfs"},
        {"Prüf", 6, "Prüf  "},
        {"日本語テキスト", 3, "日本語"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FitText(c.text, c.width), c.expected) << c.text;
}
} // namespace
