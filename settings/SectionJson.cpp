#include "settings/SectionJson.h"

#include "core/Log.h"
#include "core/MessageTable.h"

JsonValue SectionJson::Member(const Json::Value& document, const char* key)
{
    if (!document.isObject())
        return JsonValue();
    return JsonValue(document.get(key, Json::Value()));
}

bool SectionJson::CheckObject(const Json::Value& value, const std::string& source)
{
    if (value.isNull() || value.isObject())
        return true;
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
    Log::Instance().AddFormatted(LogType::Error, MessageTable::Get(MsgErrorParsingReason), source.c_str(),
                                 reason.c_str());
    return false;
}

bool SectionJson::CheckText(const Json::Value& value, const std::string& source)
{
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
    Log::Instance().AddFormatted(LogType::Error, MessageTable::Get(MsgErrorParsingReason), source.c_str(),
                                 reason.c_str());
    return false;
}

void SectionJson::ReadText(const JsonValue& object, const char* key, const std::string& source, std::string& target,
                           const std::string& missing)
{
    if (!object.isObject())
        return;
    const Json::Value& value = object[key];
    if (value.isNull())
    {
        target = missing;
        return;
    }
    try
    {
        target = value.asString();
    }
    catch (const Json::Exception& e)
    {
        Log::Instance().AddFormatted(LogType::Warning, MessageTable::Get(MsgErrorParsingKey), source.c_str(), key,
                                     e.what());
    }
}

int SectionJson::IntOf(const JsonValue& object, const char* key)
{
    if (!object.isObject())
        return 0;
    const Json::Value& value = object[key];
    if (!value.isConvertibleTo(Json::intValue))
        return 0;
    return value.asInt();
}

std::vector<std::string> SectionJson::ParameterNames(const Json::Value& list)
{
    std::vector<std::string> names;
    if (!list.isArray())
        return names;
    for (const Json::Value& item : list)
    {
        if (item.isObject() && item["name"].isString())
            names.push_back(item["name"].asString());
    }
    return names;
}

std::vector<std::string> SectionJson::ParameterNames(const std::vector<ProcessParameter>& list)
{
    std::vector<std::string> names;
    for (const ProcessParameter& parameter : list)
        names.push_back(parameter.name);
    return names;
}
