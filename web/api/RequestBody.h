#pragma once

#include "settings/JsonWeb.h"
#include "web/api/RequestInteger.h"

#include <optional>
#include <string>

// The one reader of page request bodies. A body that is not JSON is logged (message 18)
// and read as an empty document; a key that is missing (or null) reads as 0, false or "". A key
// whose value cannot be converted to what the route asks for reads as nullopt, so that
// the route answers its own failure reply; nothing here throws.
class RequestBody
{
  public:
    // route names the request in warnings ("/SetAdmin", for instance).
    RequestBody(const std::string& body, std::string route);

    // Whether the body is an object with this key set to something other than null.
    bool Has(const char* key) const;

    // Numbers within T's range (a real is truncated) and true/false as 1/0.
    template <typename T> std::optional<T> Integer(const char* key) const
    {
        return RequestInteger::Fit<T>(Integer64(key));
    }
    std::optional<int64_t> Integer64(const char* key) const;
    // true/false, and numbers (0 is false).
    std::optional<bool> Bool(const char* key) const;
    // Numbers of any kind.
    std::optional<double> Real(const char* key) const;
    // Texts only: a number, true or an object is no text.
    std::optional<std::string> Text(const char* key) const;

    // The member as sent, null when missing.
    const Json::Value& Value(const char* key) const;
    const JsonWeb& Document() const { return document; }

  private:
    void LogRefused(const char* key) const;

    JsonWeb document;
    std::string route;
};
