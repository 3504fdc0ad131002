/*
 * Reads a JSON value or a text as a 64-bit integer, or as nothing; the header's templates then
 * narrow that result to the type a route stores.
 */
#include "web/api/RequestInteger.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace RequestInteger
{
std::optional<int64_t> FromJson(const Json::Value& value)
{
    if (value.isBool())
        return value.asBool() ? 1 : 0;
    if (value.isInt64())
        return value.asInt64();
    if (!value.isDouble() || value.isUInt64())
        return std::nullopt; // no number, or above the 64-bit signed range
    // Truncated before the range check: 2.9 gives 2 and -0.5 gives 0.
    const double real = std::trunc(value.asDouble());
    // 2^63 is the first value beyond the range.
    constexpr double Limit = 9223372036854775808.0;
    if (!std::isfinite(real) || real < -Limit || real >= Limit)
        return std::nullopt;
    return static_cast<int64_t>(real);
}

std::optional<int64_t> FromText(const std::string& text)
{
    // strtoll sets errno only on failure, so an old ERANGE would refuse a good number.
    errno = 0;
    char* end = nullptr;
    const long long number = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE)
        return std::nullopt;
    return static_cast<int64_t>(number);
}
} // namespace RequestInteger
