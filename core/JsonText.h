#pragma once

#include <json/json.h>

#include <string>

// The text form of every JSON document of the program: one set of reader and writer
// rules, set explicitly so that they do not depend on the library version.
namespace JsonText
{
// Parses [begin, end) into root. False with the reader's errors, a nesting deeper than
// the reader's stack limit included (the library raises that one).
bool Parse(const char* begin, const char* end, Json::Value& root, std::string& errors);

// The parsed text. An empty text gives null without a message; a text that does not
// parse logs "Error parsing JSON: " with the reader's errors and gives null.
Json::Value ParseLogged(const std::string& text);

// The value as text: with indentation "\t" tab-indented, with "" on one line; members in
// the byte order of their names.
std::string Write(const Json::Value& value, const char* indentation);
} // namespace JsonText
