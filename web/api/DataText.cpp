/*
 * Turns plain texts into forms that can stand in HTML, link targets, separated-value lines and
 * SpreadsheetML. The functions keep no state, so order matters only in a workbook: the header
 * comes first, then cells within rows, then the footer. The markup escaping is left to
 * Helpers::EscapeMarkup, while both special cell writers end in SpreadsheetCell.
 */
#include "web/api/DataText.h"

#include "core/Helpers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace DataText
{

std::string EscapeHtml(const std::string& text)
{
    return Helpers::EscapeMarkup(text, MarkupForm::Html);
}

namespace
{
// Whether the text is a finite decimal number as a whole.
bool IsFiniteNumber(const std::string& text)
{
    // The character filter keeps out forms that strtod would accept, such as "inf", "nan", "0x1A"
    // or leading blanks.
    if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string::npos)
        return false;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // "1-2" passes the filter, but strtod stops after the "1", so end falls short; "1e999"
    // overflows to infinity.
    return end == text.c_str() + text.size() && std::isfinite(value);
}
} // namespace

std::string EncodeHref(const std::string& path)
{
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (char c : path)
    {
        // A plain char may be negative above 0x7F and would then give a wrong index into Digits.
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~' || byte == '/';
        if (unreserved)
        {
            out += c;
            continue;
        }
        // The high half of the byte comes first: a space, 0x20, becomes "%20".
        out += '%';
        out += Digits[byte >> 4];
        out += Digits[byte & 0x0F];
    }
    return out;
}

std::string SeparatedField(const std::string& text, char separator)
{
    // With a comma as separator, a,b becomes "a,b" in quotes.
    if (text.find_first_of(std::string{separator, '"', '\r', '\n'}) == std::string::npos)
        return text;
    std::string out = "\"";
    for (char c : text)
    {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string SpreadsheetHeader(const std::string& sheetName)
{
    // Leaves Workbook, Worksheet and Table open for SpreadsheetFooter to close. Style s99 is the
    // one SpreadsheetHeaderRow refers to.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<?mso-application progid=\"Excel.Sheet\"?>\n"
           "<Workbook xmlns=\"urn:schemas-microsoft-com:office:spreadsheet\"\n"
           " xmlns:x=\"urn:schemas-microsoft-com:office:excel\"\n"
           " xmlns:ss=\"urn:schemas-microsoft-com:office:spreadsheet\"\n"
           " xmlns:html=\"https://www.w3.org/TR/html401/\">\n"
           "<Styles>\n"
           " <Style ss:ID=\"s99\">\n"
           "  <Alignment ss:Horizontal=\"Center\"/>\n"
           "  <Font ss:Bold=\"1\"/>\n"
           " </Style>\n"
           "</Styles>\n"
           "<Worksheet ss:Name=\"" +
           Helpers::EscapeMarkup(sheetName, MarkupForm::Xml) + "\">\n<Table>\n";
}

std::string SpreadsheetCell(const std::string& text, bool isNumber)
{
    const bool number = isNumber && IsFiniteNumber(text);
    return std::string("  <Cell><Data ss:Type=\"") + (number ? "Number" : "String") + "\">" +
           Helpers::EscapeMarkup(text, MarkupForm::Xml) + "</Data></Cell>\n";
}

std::string SpreadsheetStringCell(const std::string& text)
{
    return SpreadsheetCell(text, false);
}

std::string SpreadsheetNumberCell(const std::string& text)
{
    return SpreadsheetCell(text, true);
}

} // namespace DataText
