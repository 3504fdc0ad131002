#pragma once

#include <json/value.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

// The one way a route reads an integer from a request body or a query: the value is read
// as a 64-bit integer first, and a value that does not fit the type the route stores it in
// is refused, never cut, wrapped or replaced by a default.
namespace RequestInteger
{
// A JSON value as the JSON library converts it to an integer (a real is truncated, true is
// 1 and false 0), within the 64-bit range; nullopt for any other value (text, null, array,
// object, NaN, infinity, 1e300).
std::optional<int64_t> FromJson(const Json::Value& value);

// A decimal text: leading blanks and a sign allowed, the digits that follow read, the rest
// ignored ("5abc" is 5); nullopt without a digit or beyond the 64-bit range.
std::optional<int64_t> FromText(const std::string& text);

// The value when it lies within the range of T, else nullopt.
template <typename T> std::optional<T> Fit(std::optional<int64_t> value)
{
    if (!value)
        return std::nullopt;
    if constexpr (std::is_signed_v<T>)
    {
        if (*value < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            *value > static_cast<int64_t>(std::numeric_limits<T>::max()))
            return std::nullopt;
    }
    else if (*value < 0 || static_cast<uint64_t>(*value) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return std::nullopt;
    return static_cast<T>(*value);
}

template <typename T> std::optional<T> FromJsonAs(const Json::Value& value)
{
    return Fit<T>(FromJson(value));
}

template <typename T> std::optional<T> FromTextAs(const std::string& text)
{
    return Fit<T>(FromText(text));
}
} // namespace RequestInteger
