/*
 * Reads members of a JSON request body as typed optionals. Each typed getter first asks Has and
 * gives its default for a missing or null key, then converts the value, or logs a refusal and
 * returns nullopt.
 */
#include "web/api/RequestBody.h"

#include "core/Log.h"
#include "core/MessageTable.h"

#include <cmath>

// The document is declared before route, so it is built while the parameter still holds its text;
// swapping the members would hand it a moved-from string.
RequestBody::RequestBody(const std::string& body, std::string route) : document(body, route), route(std::move(route)) {}

bool RequestBody::Has(const char* key) const
{
    return document.Has(key) && !document[key].isNull();
}

const Json::Value& RequestBody::Value(const char* key) const
{
    // Static, because the caller gets a reference that must outlive this call.
    static const Json::Value missing;
    if (!Has(key))
        return missing;
    return document[key];
}

void RequestBody::LogRefused(const char* key) const
{
    // Message 19: "Error parsing '%s', key '%s': %s".
    Log::Instance().AddFormatted(LogType::Warning, MessageTable::Get(MsgErrorParsingKey), route.c_str(), key,
                                 "value of the wrong type");
}

std::optional<int64_t> RequestBody::Integer64(const char* key) const
{
    if (!Has(key))
        return 0;
    const std::optional<int64_t> value = RequestInteger::FromJson(Value(key));
    if (!value)
        LogRefused(key);
    return value;
}

std::optional<bool> RequestBody::Bool(const char* key) const
{
    if (!Has(key))
        return false;
    const Json::Value& value = Value(key);
    if (value.isBool())
        return value.asBool();
    // Any finite number other than zero is true, so 0.5 is as well.
    if (value.isNumeric() && std::isfinite(value.asDouble()))
        return value.asDouble() != 0.0;
    LogRefused(key);
    return std::nullopt;
}

std::optional<double> RequestBody::Real(const char* key) const
{
    if (!Has(key))
        return 0.0;
    const Json::Value& value = Value(key);
    // Booleans are excluded explicitly, so true is refused and not read as 1.
    if (value.isNumeric() && !value.isBool())
        return value.asDouble();
    LogRefused(key);
    return std::nullopt;
}

std::optional<std::string> RequestBody::Text(const char* key) const
{
    if (!Has(key))
        return std::string();
    const Json::Value& value = Value(key);
    if (value.isString())
        return value.asString();
    LogRefused(key);
    return std::nullopt;
}
