/*
 * Gives header and query fields their case-blind comparison and splits query strings into such a
 * map. Ordering and equality share the same folding, so two names that are equal for one are
 * equivalent for the other. Bytes outside A to Z compare by their own value.
 */
#include "web/server/http/CaseInsensitiveMultimap.h"

#include "core/Helpers.h"

#include <algorithm>

namespace Http
{

namespace
{
unsigned char Fold(char c)
{
    // Unsigned, so that bytes above 127 sort after ASCII whether or not char is signed.
    unsigned char byte = static_cast<unsigned char>(c);
    return byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte;
}
} // namespace

bool CaseInsensitiveLess::operator()(const std::string& left, const std::string& right) const
{
    return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end(),
                                        [](char a, char b) { return Fold(a) < Fold(b); });
}

bool CaseInsensitiveEqual(const std::string& left, const std::string& right)
{
    return left.size() == right.size() &&
           std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) { return Fold(a) == Fold(b); });
}

CaseInsensitiveMultimap ParseQueryString(const std::string& query)
{
    CaseInsensitiveMultimap fields;
    size_t start = 0;
    // For "a=1&b" the start goes 0, 4, 6 and the loop ends past size 5. After a trailing "&" the
    // start equals the size, which yields an empty field that is dropped.
    while (start <= query.size())
    {
        size_t end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        std::string field = query.substr(start, end - start);
        size_t equals = field.find('=');
        std::string name = field.substr(0, equals);
        if (!name.empty())
        {
            std::string value = equals == std::string::npos ? std::string() : field.substr(equals + 1);
            fields.emplace(name, Helpers::DecodeUrl(value));
        }
        start = end + 1;
    }
    return fields;
}

} // namespace Http
