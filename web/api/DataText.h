#pragma once

#include <json/value.h>

#include <string>

// Text forms of the data API: escaping for HTML, percent-encoded link targets, separated-value fields and the writers
// of the spreadsheet (SpreadsheetML) documents.
namespace DataText
{

// "&", "<", ">", "\"" and "'" as entities, so that a text can stand in an element or in
// an attribute of either quote.
std::string EscapeHtml(const std::string& text);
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
