#pragma once

#include <string>

// The program's user-visible and logged texts in German, English, French and Italian,
// chosen at every lookup by the current language, which the settings set whenever their
// language setting changes.
class MessageTable
{
public:
    static constexpr int Count = 134;

    // The languages by the numbers the language setting stores.
    enum Language : int
    {
        German = 1,
        English = 2,
        French = 3,
        Italian = 4,
    };

    // The language of later lookups (any number; one outside 1..4 gives no texts).
    // English until it is set.
    static void SetLanguage(int language);
    static int GetLanguage();

    // The text of the id in the current language; null for an id outside 0..133 or a
    // language other than 1..4.
    static const char* Get(int id);

    // The same as a string; empty in the same cases.
    static std::string GetString(int id);
};
