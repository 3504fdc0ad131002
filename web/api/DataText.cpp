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
constexpr const char* Replacement = "\xEF\xBF\xBD"; // U+FFFD

// The length of the valid UTF-8 sequence at text[at] and its code point; 0 when the byte
// there begins none (a stray continuation byte, an overlong form, a surrogate, a value
// beyond U+10FFFF or a cut sequence).
size_t DecodeUtf8(const std::string& text, size_t at, uint32_t& point)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    size_t length = 0;
    if (first < 0x80)
    {
        point = first;
        return 1;
    }
    if (first >= 0xC2 && first <= 0xDF)
    {
        length = 2;
        point = first & 0x1F;
    }
    else if (first >= 0xE0 && first <= 0xEF)
    {
        length = 3;
        point = first & 0x0F;
    }
    else if (first >= 0xF0 && first <= 0xF4)
    {
        length = 4;
        point = first & 0x07;
    }
    else
        return 0;
    if (at + length > text.size())
        return 0;
    for (size_t i = 1; i < length; ++i)
    {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        point = (point << 6) | (byte(at + i) & 0x3F);
    }
    static constexpr uint32_t Smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < Smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
        return 0;
    return length;
}

// Whether XML 1.0 admits the character.
bool IsXmlCharacter(uint32_t point)
{
    if (point < 0x20)
        return point == '\t' || point == '\n' || point == '\r';
    return point != 0xFFFE && point != 0xFFFF;
}

void ValueToXml(const Json::Value& value, int indentation, std::string& xml);

bool HasElements(const Json::Value& value)
{
    return (value.isArray() || value.isObject()) && !value.empty();
}

std::string Real(double value)
{
    char text[512];
    const int length = std::snprintf(text, sizeof text, "%f", value);
    return length > 0 ? std::string(text, static_cast<size_t>(std::min<int>(length, sizeof text - 1))) : std::string();
}

void ObjectToXml(const Json::Value& object, int indentation, std::string& xml)
{
    const std::string indent(static_cast<size_t>(indentation), ' ');
    for (auto it = object.begin(); it != object.end(); ++it)
    {
        const std::string name = XmlName(it.name());
        const bool nested = HasElements(*it);
        xml += indent + "<" + name + ">";
        if (nested)
            xml += '\n';
        ValueToXml(*it, indentation + 2, xml);
        if (nested)
            xml += indent;
        xml += "</" + name + ">\n";
    }
}

void ArrayToXml(const Json::Value& array, int indentation, std::string& xml)
{
    const std::string indent(static_cast<size_t>(indentation), ' ');
    for (Json::ArrayIndex i = 0; i < array.size(); ++i)
    {
        const Json::Value& item = array[i];
        const std::string number = std::to_string(i);
        if (!HasElements(item))
        {
            xml += indent + "<item" + number + ">";
            ValueToXml(item, indentation + 2, xml);
            xml += "</item" + number + ">\n";
        }
        else
        {
            xml += indent + "<element" + number + ">\n";
            ValueToXml(item, indentation + 2, xml);
            xml += indent + "</element" + number + ">\n";
        }
    }
}

void ValueToXml(const Json::Value& value, int indentation, std::string& xml)
{
    switch (value.type())
    {
    case Json::nullValue:
        break;
    case Json::intValue:
        xml += std::to_string(value.asLargestInt());
        break;
    case Json::uintValue:
        xml += std::to_string(value.asLargestUInt());
        break;
    case Json::realValue:
        xml += Real(value.asDouble());
        break;
    case Json::stringValue:
        xml += EscapeXml(value.asString());
        break;
    case Json::booleanValue:
        xml += value.asBool() ? "true" : "false";
        break;
    case Json::arrayValue:
        ArrayToXml(value, indentation, xml);
        break;
    case Json::objectValue:
        ObjectToXml(value, indentation, xml);
        break;
    }
}

// Whether the text is a finite decimal number as a whole.
bool IsFiniteNumber(const std::string& text)
{
    if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string::npos)
        return false;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && std::isfinite(value);
}
} // namespace

std::string EscapeXml(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();)
    {
        uint32_t point = 0;
        const size_t length = DecodeUtf8(text, at, point);
        if (length == 0)
        {
            out += Replacement;
            ++at;
            continue;
        }
        switch (point)
        {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            if (IsXmlCharacter(point))
                out.append(text, at, length);
            else
                out += '?';
        }
        at += length;
    }
    return out;
}

std::string XmlName(const std::string& name)
{
    std::string out;
    out.reserve(name.size() + 1);
    for (size_t at = 0; at < name.size();)
    {
        uint32_t point = 0;
        const size_t length = DecodeUtf8(name, at, point);
        at += length == 0 ? 1 : length;
        const bool kept = (point >= 'a' && point <= 'z') || (point >= 'A' && point <= 'Z') ||
                          (point >= '0' && point <= '9') || point == '_' || point == '-' || point == '.';
        out += length != 0 && kept ? static_cast<char>(point) : '_';
    }
    const char first = out.empty() ? '\0' : out.front();
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_'))
        out.insert(out.begin(), '_');
    return out;
}

std::string JsonToXml(const Json::Value& document)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<root>\n";
    ValueToXml(document, 2, xml);
    xml += "</root>\n";
    return xml;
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
    const bool number = isNumber && IsFiniteNumber(text);
    return std::string("  <Cell><Data ss:Type=\"") + (number ? "Number" : "String") + "\">" + EscapeXml(text) +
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
