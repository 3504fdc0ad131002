#include "web/api/DataText.h"

#include "core/Helpers.h"

#include <cstdio>

namespace DataText
{

std::string EscapeHtml(const std::string& text)
{
    return Helpers::EscapeMarkup(text, MarkupForm::Html);
}

std::string EscapeXml(const std::string& text)
{
    return Helpers::EscapeMarkup(text, MarkupForm::Xml);
}

std::string EncodeHref(const std::string& path)
{
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (char c : path)
    {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~' || byte == '/';
        if (unreserved)
        {
            out += c;
            continue;
        }
        out += '%';
        out += Digits[byte >> 4];
        out += Digits[byte & 0x0F];
    }
    return out;
}

std::string SeparatedField(const std::string& text, char separator)
{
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
           EscapeXml(sheetName) + "\">\n<Table>\n";
}

std::string SpreadsheetCell(const std::string& text, bool isNumber)
{
    return std::string("  <Cell><Data ss:Type=\"") + (isNumber ? "Number" : "String") + "\">" + EscapeXml(text) +
           "</Data></Cell>\n";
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
