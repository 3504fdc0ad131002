/*
 * Reads members of a request body by type without letting a library exception out. The body is
 * parsed once, by the base class constructor. The getters then pass a conversion to Read, which
 * does the look-up and turns a failure into a warning naming the source, plus the fallback.
 */
#include "settings/JsonWeb.h"

#include "core/Log.h"
#include "core/MessageTable.h"

JsonWeb::JsonWeb(const std::string& body, std::string source) : JsonValue(body), source(std::move(source)) {}

bool JsonWeb::Has(const char* member) const
{
    return member && isObject() && isMember(member);
}

template <typename Convert, typename T> T JsonWeb::Read(const char* member, T fallback, Convert convert) const
{
    // A body that was empty or did not parse is null here; the parser has already logged a
    // failure, so members give the fallback without another warning.
    if (!member || isNull())
        return fallback;
    try
    {
        // A body such as [1,2] makes find throw, hence its place inside the try. A member that is
        // present but null is converted, not replaced: {"x":null} read with GetInt("x", 5) gives
        // 0.
        const Json::Value* found = find(member, member + std::char_traits<char>::length(member));
        return found ? convert(*found) : fallback;
    }
    catch (const Json::Exception& e)
    {
        // Message 19: "Error parsing '%s', key '%s': %s".
        ProgramLog().AddFormatted(LogType::Warning, MessageTable::Get(MsgErrorParsingKey), source.c_str(), member,
                                  e.what());
        return fallback;
    }
}

int JsonWeb::GetInt(const char* member, int fallback) const
{
    return Read(member, fallback, [](const Json::Value& v) { return v.asInt(); });
}

unsigned int JsonWeb::GetUInt(const char* member, unsigned int fallback) const
{
    return Read(member, fallback, [](const Json::Value& v) { return v.asUInt(); });
}

int64_t JsonWeb::GetInt64(const char* member, int64_t fallback) const
{
    return Read(member, fallback, [](const Json::Value& v) { return static_cast<int64_t>(v.asInt64()); });
}

double JsonWeb::GetDouble(const char* member, double fallback) const
{
    return Read(member, fallback, [](const Json::Value& v) { return v.asDouble(); });
}

bool JsonWeb::GetBool(const char* member, bool fallback) const
{
    return Read(member, fallback, [](const Json::Value& v) { return v.asBool(); });
}

std::string JsonWeb::GetString(const char* member, const std::string& fallback) const
{
    return Read(member, fallback, [](const Json::Value& v) { return v.asString(); });
}
