#pragma once

#include "settings/JsonValue.h"

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

// Reading helpers shared by the module sections. They never let a JSON library error
// escape: a value of the wrong kind is reported in the log and the target keeps its value.
class SectionJson
{
  public:
    // A copy of the member; null when it is missing or the document is no object.
    static JsonValue Member(const Json::Value& document, const char* key);

    // True for an object, and for null (a missing member). Any other kind is reported as
    // message 20 with the source and the library's reason, and gives false.
    static bool CheckObject(const Json::Value& value, const std::string& source);

    // True for a value that reads as text (string, number, flag, null). Any other kind is
    // reported as message 20 with the source and the library's reason.
    static bool CheckText(const Json::Value& value, const std::string& source);

    // --- The readers of settings values ------------------------------------------------
    //
    // The keys of the sections' binding tables (SettingBinding) are read with these, and so
    // are the values the sections read by hand unless a stricter rule is written there
    // (the main file's module file names, folders and stored passwords). One rule per kind:
    //   - A missing member leaves the target as it is (a few keys name a value of their own
    //     for that case, taken when the document is an object without the member). A null
    //     document has no members; one of another kind cannot be looked into and is
    //     reported like a value that does not convert.
    //   - Integers, enumerations, flags and lenient reals are converted by the JSON
    //     library's rules: a flag reads as 0 or 1, a real is truncated toward zero, null
    //     reads as 0 or false, and a number reads as a flag by being non-zero.
    //   - A value the library cannot convert (a text where a number is expected, a number
    //     beyond the target type, an array or object) logs message 19 "Error parsing '%s',
    //     key '%s': %s" as a warning with the source, the key and the library's reason; the
    //     target keeps its value.
    //   - A converted number outside the property's limits is ignored without a message.
    //     An enumeration is compared with its limits as an integer before it becomes the
    //     enumeration's type, so no stored number can make a value the type does not have.
    //   - Reals are taken without a range test and follow the rule the caller names
    //     (RealRule). Lenient: the library's conversion as above. Strict: only numbers; null
    //     counts as missing, any other kind logs message 19 with the reason "not a number".
    //   - Texts follow the rule the caller names (TextRule); null counts as missing under
    //     both. Lenient: strings, and numbers and flags by their text; an array or object
    //     logs message 19 with the library's reason. Strict: only strings; any other kind
    //     logs message 19 with the reason "not a text". Either way the target keeps its value.
    // JsonValue's ReadInt, ReadUInt and ReadBool are these readers. The 64-bit integers of
    // plug-in parameter lists follow JsonValue::ApplyParameters.

    // Which values a text member takes. The main settings file takes only strings; the
    // module sections also take numbers and flags by their text.
    enum class TextRule
    {
        Strict,
        Lenient,
    };

    // Which values a real member takes. The main settings file takes only numbers; the
    // lenient rule also reads flags and null by the library's conversion.
    enum class RealRule
    {
        Strict,
        Lenient,
    };

    // The converted value, or nothing for a missing member and for one that does not convert
    // (the latter logged as above).
    static std::optional<int> IntValue(const Json::Value& object, const char* key, const std::string& source);
    static std::optional<unsigned int> UIntValue(const Json::Value& object, const char* key, const std::string& source);
    static std::optional<bool> BoolValue(const Json::Value& object, const char* key, const std::string& source);
    static std::optional<double> RealValue(const Json::Value& object, const char* key, const std::string& source,
                                           RealRule rule);
    static std::optional<std::string> TextValue(const Json::Value& object, const char* key, const std::string& source,
                                                TextRule rule);

    static void ReadInt(const Json::Value& object, const char* key, const std::string& source, Property<int>& target,
                        std::optional<int> missing = std::nullopt);
    static void ReadUInt(const Json::Value& object, const char* key, const std::string& source,
                         Property<unsigned int>& target);
    static void ReadBool(const Json::Value& object, const char* key, const std::string& source, bool& target);
    // Without a range test.
    static void ReadReal(const Json::Value& object, const char* key, const std::string& source, float& target,
                         RealRule rule);
    // `missing` when the member is absent or null.
    static void ReadText(const Json::Value& object, const char* key, const std::string& source, std::string& target,
                         TextRule rule, const std::string& missing);
    // The same with the current value kept when the member is absent or null.
    static void ReadText(const Json::Value& object, const char* key, const std::string& source, std::string& target,
                         TextRule rule)
    {
        if (const std::optional<std::string> text = TextValue(object, key, source, rule))
            target = *text;
    }

    template <typename E>
    static void ReadEnum(const Json::Value& object, const char* key, const std::string& source, Property<E>& target,
                         std::optional<int> missing = std::nullopt)
    {
        static_assert(std::is_enum_v<E>);
        const std::optional<int> value =
            IntInLimits(object, key, source, static_cast<int>(target.Min()), static_cast<int>(target.Max()), missing);
        if (value)
            target.Set(static_cast<E>(*value));
    }

    // The integer rule without a target: the value (`missing` for an absent member) when it
    // converts and lies inside [minimum, maximum], else nothing. The enumeration readers
    // make their type only from such a value.
    static std::optional<int> IntInLimits(const Json::Value& object, const char* key, const std::string& source,
                                          int minimum, int maximum, std::optional<int> missing);

    // Whether the object has the member (false for a document that is no object).
    static bool HasMember(const Json::Value& object, const char* key);

    // The "name" of every parameter object of a stored list (a non-array gives none), or of
    // every parameter of a list in memory.
    static std::vector<std::string> ParameterNames(const Json::Value& list);
    static std::vector<std::string> ParameterNames(const std::vector<ProcessParameter>& list);

    // Silent looks into a stored file for the information rows: the member's value when it
    // converts, else 0 or false (a missing member included), without a message.
    static int IntOf(const JsonValue& object, const char* key);
    static bool FlagOf(const JsonValue& object, const char* key);
};
