#pragma once

#include <map>
#include <string>

namespace Http
{

// Orders texts byte by byte with ASCII letters compared without regard to case.
struct CaseInsensitiveLess
{
    bool operator()(const std::string& left, const std::string& right) const;
};

// Header fields and query fields: several values per name, names compared without
// regard to case ("CURR" finds "curr").
using CaseInsensitiveMultimap = std::multimap<std::string, std::string, CaseInsensitiveLess>;

// Whether two texts are equal without regard to ASCII case.
bool CaseInsensitiveEqual(const std::string& left, const std::string& right);

// Splits a query string at "&" and each field at its first "=": the name is kept as
// sent, the value is percent-decoded ("%XX" a byte, "+" a blank); a field without "="
// has an empty value, a field with an empty name is dropped.
CaseInsensitiveMultimap ParseQueryString(const std::string& query);

} // namespace Http
