#pragma once

#include <string>
#include <vector>

// Reads the process-wide log back for the assertions of a test. A fixture derives from
// it to call its members by their short names; texts are the entries' texts without tags.
class LogProbe
{
  public:
    // Entries of a type (any type when negative) whose text contains `text`.
    static int CountLog(const std::string& text, int type = -1);
    // Entries of a type whose text is exactly `text`.
    static int CountLogExact(const std::string& text, int type);
    // Non-empty texts of a type logged since the log was last cleared (the entries after
    // "Log cleared"); headings come with a blank entry, which is left out.
    static std::vector<std::string> LogTexts(int type);
    // Every entry as a line "<type> <text>", for failure messages.
    static std::string AllLogText();
};
