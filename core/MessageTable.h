#pragma once

#include <string>

// The program's user-visible and logged texts in German, English, French and Italian,
// chosen by the language setting at every lookup.
class MessageTable
{
public:
    static constexpr int Count = 134;

    // The text of the id in the current language; null for an id outside 0..133 or a
    // language other than 1..4.
    static const char* Get(int id);

    // The same as a string; empty in the same cases.
    static std::string GetString(int id);
};
