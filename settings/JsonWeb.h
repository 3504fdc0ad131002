#pragma once

#include "settings/JsonValue.h"

#include <cstdint>
#include <string>

// The JSON document of a request or reply body. A body that does not parse is logged and
// read as an empty document. Members are tested for presence and read by type with the
// library's conversions; a member that is missing reads as the fallback, and one of the
// wrong type (or any member of a body that is no object) logs a warning and reads as the
// fallback, so no request body can end the program.
class JsonWeb : public JsonValue
{
  public:
    JsonWeb() = default;
    // source names the request in warnings ("/SetSetting", for instance).
    explicit JsonWeb(const std::string& body, std::string source = "request");
    explicit JsonWeb(const char* body, std::string source = "request")
        : JsonWeb(std::string(body ? body : ""), std::move(source))
    {
    }
    JsonWeb(const Json::Value& value) : JsonValue(value) {}

    // Whether the body is an object with this member.
    bool Has(const char* member) const;

    int GetInt(const char* member, int fallback = 0) const;
    unsigned int GetUInt(const char* member, unsigned int fallback = 0) const;
    int64_t GetInt64(const char* member, int64_t fallback = 0) const;
    double GetDouble(const char* member, double fallback = 0.0) const;
    bool GetBool(const char* member, bool fallback = false) const;
    std::string GetString(const char* member, const std::string& fallback = {}) const;

    // The reply text (tab-indented).
    std::string Reply() const { return ToString(); }

  private:
    template <typename Convert, typename T> T Read(const char* member, T fallback, Convert convert) const;

    std::string source = "request";
};
