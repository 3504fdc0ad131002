#pragma once

#include "settings/JsonValue.h"

#include <string>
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

    // The member as text: `missing` when the member is absent; strings, numbers and
    // flags by their text; any other kind logs message 19 and leaves the target.
    static void ReadText(const JsonValue& object, const char* key, const std::string& source, std::string& target,
                         const std::string& missing);
    // The same with the current value kept when the member is absent.
    static void ReadText(const JsonValue& object, const char* key, const std::string& source, std::string& target)
    {
        const std::string current = target;
        ReadText(object, key, source, target, current);
    }

    // An integer-like member (an enumeration, for instance) tested first: a value that is
    // not convertible logs message 19; a convertible one is taken when inside the limits;
    // a missing one changes nothing.
    template <typename T>
    static void ReadTested(const JsonValue& object, const char* key, const std::string& source, Property<T>& target)
    {
        if (!object.IsInt(key, source))
            return;
        const Json::Value& value = object[key];
        if (value.isNull())
            return;
        target.Set(static_cast<T>(value.asInt()));
    }

    // The "name" of every parameter object of a stored list (a non-array gives none), or of
    // every parameter of a list in memory.
    static std::vector<std::string> ParameterNames(const Json::Value& list);
    static std::vector<std::string> ParameterNames(const std::vector<ProcessParameter>& list);

    // The integer value of a member that passed IsInt (0 for a missing one).
    static int IntOf(const JsonValue& object, const char* key);
};
