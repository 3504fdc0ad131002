#pragma once

#include <json/value.h>

#include <string>

// Text forms of the data API: escaping for HTML and XML, the XML form of a JSON document,
// percent-encoded link targets, separated-value fields and the writers of the spreadsheet
// (SpreadsheetML) documents.
namespace DataText
{

// "&", "<", ">", "\"" and "'" as entities, so that a text can stand in an element or in
// an attribute of either quote.
std::string EscapeHtml(const std::string& text);
// An XML 1.0 text (cells, sheet names, element content): the five markup characters as
// entities, every character XML 1.0 forbids (control characters but tab, LF and CR, U+FFFE,
// U+FFFF) as "?", and each byte that is no part of valid UTF-8 as U+FFFD.
std::string EscapeXml(const std::string& text);
// An element name for a JSON member name: ASCII letters, digits, "_", "-" and "." kept,
// every other character as "_", and "_" in front of a name that is empty or does not begin
// with a letter or "_".
std::string XmlName(const std::string& name);
// A JSON document as an XML document under <root>: members become elements of their
// names, array entries "item<n>" (values) or "element<n>" (filled containers), texts
// escaped as EscapeXml does; null gives an empty root.
std::string JsonToXml(const Json::Value& document);
// A link target: every byte but the unreserved characters and "/" as "%XX", so that a file
// name cannot end the attribute or change the path it names.
std::string EncodeHref(const std::string& path);
// One field of a separated-value line: as it is, or, when it holds the separator, a double
// quote, CR or LF, between double quotes with each double quote doubled.
std::string SeparatedField(const std::string& text, char separator);

// The head of a workbook of one worksheet, up to and including the table's opening.
std::string SpreadsheetHeader(const std::string& sheetName);
std::string SpreadsheetStringCell(const std::string& text);
// A Number cell only for a finite decimal number ("12.5", "-3"); any other text (NaN,
// infinity, a word) goes into a String cell, which a spreadsheet program still opens.
std::string SpreadsheetNumberCell(const std::string& text);
std::string SpreadsheetCell(const std::string& text, bool isNumber);

// Opens the bold, centred title row.
inline constexpr const char* SpreadsheetHeaderRow = " <Row ss:StyleID=\"s99\">\n";
inline constexpr const char* SpreadsheetRow = " <Row>\n";
inline constexpr const char* SpreadsheetRowEnd = " </Row>\n";
inline constexpr const char* SpreadsheetFooter = "</Table>\n</Worksheet>\n</Workbook>\n";

} // namespace DataText
