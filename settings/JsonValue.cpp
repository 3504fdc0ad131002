/*
 * Extends the JSON library's value with file access, XML output and checked reading of members. A
 * file is read, parsed and searched for repeated top-level keys before it counts as loaded. The
 * XML writers call each other recursively and append to one shared string. Parameter lists are
 * written as items of name, type and value; they are read back by position, with the name as a
 * cross-check and the parameter's own limits applied to numbers. Conversion problems met by the
 * checks and the parameter reader are logged as warnings.
 */
#include "settings/JsonValue.h"

#include "core/AtomicFile.h"
#include "core/Helpers.h"
#include "settings/SectionJson.h"

#include "core/JsonText.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "core/SafeFile.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <vector>

namespace
{
using JsonText::Parse;
using JsonText::Write;

std::string FormatReal(double value)
{
    // The first call only measures: 1.5 becomes "1.500000", 8 characters. The buffer gets one more
    // for the terminator, which the final resize removes.
    int length = std::snprintf(nullptr, 0, "%f", value);
    if (length <= 0)
        return {};
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), "%f", value);
    text.resize(static_cast<size_t>(length));
    return text;
}

bool HasElements(const Json::Value& value)
{
    // Decides the XML layout: an empty array or object is treated like a scalar and stays on one
    // line.
    return (value.isArray() || value.isObject()) && !value.empty();
}

// Message 19: "Error parsing '%s', key '%s': %s".
void WarnConversion(const std::string& source, const char* member, const char* reason)
{
    ProgramLog().AddFormatted(LogType::Warning, MessageTable::Get(MsgErrorParsingKey), source.c_str(), member, reason);
}

// Message 50: "Key '%s' missing in parameter '%s'!".
void WarnMissingKey(const char* key, const std::string& parameter)
{
    ProgramLog().AddFormatted(LogType::Warning, MessageTable::Get(MsgParameterKeyMissing), key, parameter.c_str());
}

// Whether the value reads as a signed 64-bit integer. The library's own test for
// integers stops at 32 bits, which would refuse 64-bit parameter values that
// ParametersToJson itself writes; reals are truncated like the library does.
bool ConvertibleToInt64(const Json::Value& value)
{
    // Null passes because the library reads it as 0, booleans because they read as 0 or 1; text
    // does not pass, not even "12".
    switch (value.type())
    {
    case Json::nullValue:
    case Json::booleanValue:
    case Json::intValue:
        return true;
    case Json::uintValue:
        return value.asLargestUInt() <= static_cast<Json::LargestUInt>(std::numeric_limits<Json::Int64>::max());
    case Json::realValue:
    {
        // 2^63 itself is out of range; the bounds are exact doubles.
        double real = value.asDouble();
        return real >= -9223372036854775808.0 && real < 9223372036854775808.0;
    }
    default:
        return false;
    }
}

// The first key that appears twice directly in the top-level object of a text that
// parsed; empty when there is none. Knows the reader's strings and comments.
std::string FindDuplicateTopKey(const std::string& text)
{
    // In {"a":1,"b":{"a":2},"a":3} the inner "a" sits at depth 2 and is ignored, while the last
    // one repeats a collected key and is returned.
    std::vector<std::string> keys;
    int depth = 0;
    bool topObject = false;
    bool expectKey = false;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n)
    {
        const char c = text[i];
        if (c == '/' && i + 1 < n && text[i + 1] == '/')
        {
            i = text.find('\n', i);
            if (i == std::string::npos)
                break;
            continue;
        }
        if (c == '/' && i + 1 < n && text[i + 1] == '*')
        {
            // The search starts two characters on, so the star of the opening mark cannot also
            // serve as the closing one.
            i = text.find("*/", i + 2);
            if (i == std::string::npos)
                break;
            i += 2;
            continue;
        }
        if (c == '"')
        {
            std::string value;
            ++i;
            while (i < n && text[i] != '"')
            {
                // A backslash takes the next character with it, so an escaped quote does not end
                // the string. Both characters are kept, so keys are compared as written.
                if (text[i] == '\\' && i + 1 < n)
                {
                    value += text[i];
                    ++i;
                }
                value += text[i];
                ++i;
            }
            ++i;
            // Only a string where a key is due counts: in {"a":"a"} the second one is a value,
            // because expectKey is already false.
            if (depth == 1 && expectKey)
            {
                if (std::find(keys.begin(), keys.end(), value) != keys.end())
                    return value;
                keys.push_back(value);
                expectKey = false;
            }
            continue;
        }
        if (c == '{' || c == '[')
        {
            ++depth;
            // An outermost array leaves topObject false, so its commas do not announce keys.
            if (depth == 1)
                topObject = expectKey = c == '{';
        }
        else if (c == '}' || c == ']')
            --depth;
        else if (c == ',' && depth == 1 && topObject)
            expectKey = true;
        ++i;
    }
    return {};
}

// Reasons logged when a value is merely of the wrong kind; when the library throws, its own text
// is logged instead.
const char* const NotInt = "Value is not convertible to Int.";
const char* const NotBool = "Value is not convertible to bool.";
const char* const NotDouble = "Value is not convertible to double.";
} // namespace

JsonValue::JsonValue(const std::string& text) : Json::Value(JsonText::ParseLogged(text)) {}

JsonValue::~JsonValue() = default;

bool JsonValue::ReadFile(const std::string& path)
{
    std::string text;
    std::string errors;
    const SafeFile::ReadResult read = SafeFile::Read(path, text, errors);
    // A missing file gives false without a log entry and leaves the current content alone. The
    // failures below also give false, but log an error and clear the document.
    if (read == SafeFile::ReadResult::Missing)
        return false;
    if (read == SafeFile::ReadResult::Read && Parse(text.data(), text.data() + text.size(), *this, errors))
    {
        // The reader keeps the last of two equal keys; at the top of a file that would
        // silently drop a whole section, so such a file is refused.
        const std::string duplicate = FindDuplicateTopKey(text);
        if (duplicate.empty())
            return true;
        errors = "duplicate key '" + duplicate + "'";
    }
    // Parse works directly on this object, so a refused file may have left content behind; it is
    // reset to null.
    Json::Value::operator=(Json::Value());
    ProgramLog().AddFormatted(LogType::Error, MessageTable::Get(MsgErrorParsingReason), path.c_str(), errors.c_str());
    return false;
}

std::string JsonValue::ToString() const
{
    return Write(*this, "\t");
}

std::string JsonValue::ToCompactString() const
{
    return Write(*this, "");
}

bool JsonValue::WriteFile(const std::string& path, bool announce) const
{
    // Written aside and renamed into place: a failed write (a full disk, for instance)
    // leaves the old file, and the caller must not take the file as saved.
    if (!AtomicFile::Write(path, ToString()))
    {
        ProgramLog().AddFormatted(LogType::Error, MessageTable::Get(MsgErrorWriting), path.c_str());
        return false;
    }
    if (announce)
        ProgramLog().AddFormatted(LogType::Message, MessageTable::Get(MsgSaved), path.c_str());
    return true;
}

std::string JsonValue::ToXml() const
{
    return ToXml(*this);
}

std::string JsonValue::ToXml(const Json::Value& document)
{
    // The content goes between the root tags, indented by two; a null document gives a root
    // without content.
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<root>\n";
    ValueToXml(document, 2, xml);
    xml += "</root>\n";
    return xml;
}

void JsonValue::ValueToXml(const Json::Value& value, int indentation, std::string& xml)
{
    // Null writes nothing, so a null member becomes an empty element. Arrays and objects recurse
    // one level deeper.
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
        xml += FormatReal(value.asDouble());
        break;
    case Json::stringValue:
        xml += Helpers::EscapeMarkup(value.asString(), MarkupForm::Xml);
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

void JsonValue::ObjectToXml(const Json::Value& object, int indentation, std::string& xml)
{
    const std::string indent(static_cast<size_t>(indentation), ' ');
    for (auto it = object.begin(); it != object.end(); ++it)
    {
        const std::string name = Helpers::XmlName(it.name());
        // At the top level, {"a":{"b":1}} puts b on a line of its own, indented by 4, while
        // {"a":{}} gives the opening and closing tags of a side by side.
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

void JsonValue::ArrayToXml(const Json::Value& array, int indentation, std::string& xml)
{
    const std::string indent(static_cast<size_t>(indentation), ' ');
    for (Json::ArrayIndex i = 0; i < array.size(); ++i)
    {
        const Json::Value& item = array[i];
        const std::string number = std::to_string(i);
        // The tag tells the kind and the index: [5,[6]] gives item0 with 5, then element1 holding
        // its own item0 with 6. Both kinds share one numbering within an array.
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

// Hands this document to SectionJson as the section to read from, as do the two readers below;
// nothing is checked here.
void JsonValue::ReadInt(const char* member, const std::string& source, Property<int>& target) const
{
    SectionJson::ReadInt(*this, member, source, target);
}

void JsonValue::ReadUInt(const char* member, const std::string& source, Property<unsigned int>& target) const
{
    SectionJson::ReadUInt(*this, member, source, target);
}

void JsonValue::ReadBool(const char* member, const std::string& source, bool& target) const
{
    SectionJson::ReadBool(*this, member, source, target);
}

namespace
{
// Looks the member up read-only and tests it; a document that is no object cannot be
// looked into and is refused with the library's reason.
bool CheckConvertible(const Json::Value& document, const char* member, const std::string& source, Json::ValueType type,
                      const char* reason)
{
    if (!member)
        return false;
    try
    {
        // The const access cannot add the member. A missing one reads as null, which the library
        // counts as convertible to int, bool and double, so it passes without a warning; true does
        // not prove that the member exists.
        if (document[member].isConvertibleTo(type))
            return true;
    }
    catch (const Json::Exception& e)
    {
        WarnConversion(source, member, e.what());
        return false;
    }
    WarnConversion(source, member, reason);
    return false;
}
} // namespace

bool JsonValue::IsInt(const char* member, const std::string& source) const
{
    return CheckConvertible(*this, member, source, Json::intValue, NotInt);
}

bool JsonValue::IsBool(const char* member, const std::string& source) const
{
    return CheckConvertible(*this, member, source, Json::booleanValue, NotBool);
}

bool JsonValue::IsDouble(const char* member, const std::string& source) const
{
    return CheckConvertible(*this, member, source, Json::realValue, NotDouble);
}

JsonValue JsonValue::ParametersToJson(const std::vector<ProcessParameter>& parameters)
{
    JsonValue document;
    // One item serves the whole loop: each handled type sets all three keys and append stores a
    // copy, so nothing carries over from the parameter before.
    Json::Value item(Json::objectValue);
    for (const ProcessParameter& parameter : parameters)
    {
        switch (parameter.type)
        {
        case ParameterInt:
            item["name"] = parameter.name;
            item["type"] = "Int";
            item["value"] = static_cast<Json::Int64>(parameter.intValue);
            break;
        case ParameterReal:
            item["name"] = parameter.name;
            item["type"] = "Real";
            item["value"] = parameter.realValue;
            break;
        case ParameterString:
            item["name"] = parameter.name;
            item["type"] = "String";
            item["value"] = parameter.stringValue;
            break;
        default:
            // Continues the loop, not the switch, so a parameter of another type adds no item.
            continue;
        }
        document.append(item);
    }
    return document;
}

void JsonValue::ApplyParameters(std::vector<ProcessParameter>& parameters) const
{
    if (isNull() || parameters.empty())
        return;
    // size() of an object counts its members; indexing it then fails, which is caught
    // below and ends the operation.
    const Json::ArrayIndex count = size();
    // Items pair with parameters by position, and the shorter side ends the loop: 3 items for 5
    // parameters leave the last two unchanged.
    for (Json::ArrayIndex i = 0; i < count && i < parameters.size(); ++i)
    {
        ProcessParameter& parameter = parameters[i];
        const char* key = "name";
        bool itemReached = false;
        try
        {
            const Json::Value& item = (*this)[i];
            // Set only once the indexing has succeeded. The catch block uses it to tell a document
            // that cannot be indexed, which ends the loop, from one bad item, which is skipped.
            itemReached = true;
            if (!item.isMember("name"))
            {
                WarnMissingKey("name", parameter.name);
                continue;
            }
            const std::string name = item["name"].asString();
            if (name != parameter.name)
            {
                ProgramLog().AddFormatted(LogType::Warning, MessageTable::Get(MsgWrongParameterName), name.c_str(),
                                          parameter.name.c_str());
                // A different name means that the two lists do not line up, so the rest is
                // abandoned; values applied before this item stay.
                return;
            }
            key = "value";
            if (!item.isMember("value"))
            {
                WarnMissingKey("value", name);
                continue;
            }
            const Json::Value& value = item["value"];
            switch (parameter.type)
            {
            case ParameterInt:
                if (ConvertibleToInt64(value))
                {
                    int64_t number = value.asInt64();
                    // A real is truncated before the limits are tested: 3.7 becomes 3. A number
                    // outside the limits leaves the old value in place without a warning.
                    if (number >= parameter.intMin && number <= parameter.intMax)
                        parameter.intValue = number;
                }
                else
                    WarnConversion(parameter.name, "value", NotInt);
                break;
            case ParameterReal:
                if (value.isConvertibleTo(Json::realValue))
                {
                    double number = value.asDouble();
                    if (number >= parameter.realMin && number <= parameter.realMax)
                        parameter.realValue = number;
                }
                else
                    WarnConversion(parameter.name, "value", NotDouble);
                break;
            case ParameterString:
                // Numbers and booleans are turned into text and null into an empty string; an
                // array or object makes the library throw, which is caught below.
                parameter.stringValue = value.asString();
                break;
            default:
                break;
            }
        }
        catch (const Json::Exception& e)
        {
            WarnConversion(parameter.name, key, e.what());
            // A document that is no array has no item to go on with.
            if (!itemReached)
                return;
        }
    }
}

// The template body lives in a source file, so other sources can link only against the
// instantiations below; a further type needs its own line there.
template <typename T> JsonValue PropertyToJson(Property<T>& property)
{
    JsonValue document(Json::objectValue);
    document["value"] = property.Value();
    document["min"] = property.Min();
    document["max"] = property.Max();
    return document;
}

template JsonValue PropertyToJson<int>(Property<int>& property);
template JsonValue PropertyToJson<unsigned int>(Property<unsigned int>& property);
