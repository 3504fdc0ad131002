/*
 * Reads members of settings documents so that a bad value costs a log entry and not the program.
 * Find and Converted do the look-up, the ...Value functions return an optional, and the Read...
 * functions store it into a target only when there is one. Lacks tells an absent key from a failed
 * conversion, so that a default replaces only the former. CheckObject and CheckText judge a whole
 * value and log an error, while IntOf, FlagOf and ParameterNames stay silent.
 */
#include "settings/SectionJson.h"

#include "core/Log.h"
#include "core/MessageTable.h"

#include <cstring>

JsonValue SectionJson::Member(const Json::Value& document, const char* key)
{
    // The library's get raises an error on values such as texts or arrays. Callers cannot tell a
    // missing member from a null one, as both come back null.
    if (!document.isObject())
        return JsonValue();
    return JsonValue(document.get(key, Json::Value()));
}

bool SectionJson::CheckObject(const Json::Value& value, const std::string& source)
{
    // Null passes because the library treats it as an empty object: look-ups in it find nothing
    // and raise no error.
    if (value.isNull() || value.isObject())
        return true;
    // Stands in if the look-up below does not throw, so the log entry has a reason either way.
    std::string reason = "requires objectValue or nullValue";
    try
    {
        // Let the library name the problem in its own words.
        (void)value["?"];
    }
    catch (const Json::Exception& e)
    {
        reason = e.what();
    }
    ProgramLog().AddFormatted(LogType::Error, MessageTable::Get(MsgErrorParsingReason), source.c_str(), reason.c_str());
    return false;
}

bool SectionJson::CheckText(const Json::Value& value, const std::string& source)
{
    // Numbers, bools and null convert as well, so 5 passes as "5"; a filled array or object does
    // not.
    if (value.isConvertibleTo(Json::stringValue))
        return true;
    std::string reason = "Value is not convertible to string.";
    try
    {
        (void)value.asString();
    }
    catch (const Json::Exception& e)
    {
        reason = e.what();
    }
    ProgramLog().AddFormatted(LogType::Error, MessageTable::Get(MsgErrorParsingReason), source.c_str(), reason.c_str());
    return false;
}

namespace
{
// The member, or nothing when it is missing or the document is no object.
const Json::Value* Find(const Json::Value& object, const char* key)
{
    // Without this test find would raise an error on an array or text. Here such a document
    // silently has no members, unlike in Converted.
    if (!key || !object.isObject())
        return nullptr;
    // The result points into the document and is valid only while that lives unchanged.
    return object.find(key, key + std::strlen(key));
}

// Message 19: "Error parsing '%s', key '%s': %s".
void WarnConversion(const std::string& source, const char* key, const char* reason)
{
    ProgramLog().AddFormatted(LogType::Warning, MessageTable::Get(MsgErrorParsingKey), source.c_str(), key, reason);
}

// The member converted by the library's conversion: nothing for a missing member (or any
// member of a null document); a value that does not convert, and a document of another kind
// that cannot be looked into, are logged.
template <typename T, typename Convert>
std::optional<T> Converted(const Json::Value& object, const char* key, const std::string& source, Convert convert)
{
    if (!key)
        return std::nullopt;
    try
    {
        // Calls the library directly instead of Find, so that a document of the wrong kind throws
        // and gets its warning. A null document just finds nothing.
        const Json::Value* value = object.find(key, key + std::strlen(key));
        if (!value)
            return std::nullopt;
        // A null member does convert, to 0 or false, and so counts as a value. One that does not
        // fit, such as 3000000000 for an int, throws and is logged.
        return convert(*value);
    }
    catch (const Json::Exception& e)
    {
        WarnConversion(source, key, e.what());
        return std::nullopt;
    }
}

// Whether the document is an object without the member: only then does a key's value for
// a missing member apply.
bool Lacks(const Json::Value& object, const char* key)
{
    return key && object.isObject() && !Find(object, key);
}
} // namespace

bool SectionJson::HasMember(const Json::Value& object, const char* key)
{
    return Find(object, key) != nullptr;
}

std::optional<int> SectionJson::IntValue(const Json::Value& object, const char* key, const std::string& source)
{
    // The library's conversion drops fractions and takes bools: 2.7 gives 2 and true gives 1,
    // while the text "5" gives a warning and nothing.
    return Converted<int>(object, key, source, [](const Json::Value& value) { return value.asInt(); });
}

std::optional<unsigned int> SectionJson::UIntValue(const Json::Value& object, const char* key,
                                                   const std::string& source)
{
    return Converted<unsigned int>(object, key, source, [](const Json::Value& value) { return value.asUInt(); });
}

std::optional<bool> SectionJson::BoolValue(const Json::Value& object, const char* key, const std::string& source)
{
    return Converted<bool>(object, key, source, [](const Json::Value& value) { return value.asBool(); });
}

std::optional<double> SectionJson::RealValue(const Json::Value& object, const char* key, const std::string& source,
                                             RealRule rule)
{
    // A document of another kind is reported by the library's look-up below under both rules.
    if (rule == RealRule::Strict && object.isObject())
    {
        const Json::Value* value = Find(object, key);
        // Under the strict rule null counts as missing; otherwise it would convert to 0.0.
        if (!value || value->isNull())
            return std::nullopt;
        // Refuses a bool, which asDouble would turn into 0.0 or 1.0.
        if (!value->isNumeric())
        {
            WarnConversion(source, key, "not a number");
            return std::nullopt;
        }
    }
    return Converted<double>(object, key, source, [](const Json::Value& value) { return value.asDouble(); });
}

std::optional<std::string> SectionJson::TextValue(const Json::Value& object, const char* key, const std::string& source,
                                                  TextRule rule)
{
    // Because of Find, a document of another kind gives nothing without a message here, unlike in
    // the number readers. Null counts as missing under both rules; asString would make it an empty
    // text.
    const Json::Value* value = Find(object, key);
    if (!value || value->isNull())
        return std::nullopt;
    if (rule == TextRule::Strict && !value->isString())
    {
        WarnConversion(source, key, "not a text");
        return std::nullopt;
    }
    // Under the lenient rule 5 becomes "5"; a filled array or object still fails and is logged.
    return Converted<std::string>(object, key, source, [](const Json::Value& member) { return member.asString(); });
}

std::optional<int> SectionJson::IntInLimits(const Json::Value& object, const char* key, const std::string& source,
                                            int minimum, int maximum, std::optional<int> missing)
{
    std::optional<int> value = IntValue(object, key, source);
    // After a failed conversion the key is present, so the value stays empty and the default is
    // not used.
    if (!value && Lacks(object, key))
        value = missing;
    // The default has to pass the limits too: with limits 1 to 10, a default of 0 still gives
    // nothing.
    if (!value || *value < minimum || *value > maximum)
        return std::nullopt;
    return value;
}

void SectionJson::ReadInt(const Json::Value& object, const char* key, const std::string& source, Property<int>& target,
                          std::optional<int> missing)
{
    std::optional<int> value = IntValue(object, key, source);
    if (!value && Lacks(object, key))
        value = missing;
    // Set ignores a value outside the property's limits, so the old value then stays without a
    // message.
    if (value)
        target.Set(*value);
}

void SectionJson::ReadUInt(const Json::Value& object, const char* key, const std::string& source,
                           Property<unsigned int>& target)
{
    if (const std::optional<unsigned int> value = UIntValue(object, key, source))
        target.Set(*value);
}

void SectionJson::ReadBool(const Json::Value& object, const char* key, const std::string& source, bool& target)
{
    if (const std::optional<bool> value = BoolValue(object, key, source))
        target = *value;
}

void SectionJson::ReadReal(const Json::Value& object, const char* key, const std::string& source, float& target,
                           RealRule rule)
{
    if (const std::optional<double> value = RealValue(object, key, source, rule))
        target = static_cast<float>(*value);
}

void SectionJson::ReadText(const Json::Value& object, const char* key, const std::string& source, std::string& target,
                           TextRule rule, const std::string& missing)
{
    const Json::Value* value = Find(object, key);
    // Unlike the other readers, an absent or null member overwrites the target, with the default.
    // In a document that is no object Lacks is false and nothing is found, so the target keeps its
    // text.
    if (Lacks(object, key) || (value && value->isNull()))
    {
        target = missing;
        return;
    }
    if (const std::optional<std::string> text = TextValue(object, key, source, rule))
        target = *text;
}

int SectionJson::IntOf(const JsonValue& object, const char* key)
{
    if (!object.isObject())
        return 0;
    const Json::Value& value = object[key];
    // Tested first so that asInt cannot throw: 3000000000 or a text gives 0. A missing key reads
    // as null, which converts to 0 as well.
    if (!value.isConvertibleTo(Json::intValue))
        return 0;
    return value.asInt();
}

bool SectionJson::FlagOf(const JsonValue& object, const char* key)
{
    if (!object.isObject())
        return false;
    const Json::Value& value = object[key];
    // A nonzero number counts as true, but the text "true" does not convert and gives false.
    return value.isConvertibleTo(Json::booleanValue) && value.asBool();
}

std::vector<std::string> SectionJson::ParameterNames(const Json::Value& list)
{
    std::vector<std::string> names;
    if (!list.isArray())
        return names;
    for (const Json::Value& item : list)
    {
        // Entries without a text name are skipped, so positions can shift: the names "a", none,
        // "c" give a list of two with "c" at index 1.
        if (item.isObject() && item["name"].isString())
            names.push_back(item["name"].asString());
    }
    return names;
}

std::vector<std::string> SectionJson::ParameterNames(const std::vector<ProcessParameter>& list)
{
    std::vector<std::string> names;
    // Takes over empty and repeated names too, so index i here is parameter i of the list.
    for (const ProcessParameter& parameter : list)
        names.push_back(parameter.name);
    return names;
}
