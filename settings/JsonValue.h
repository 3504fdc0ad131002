#pragma once

#include "plugin-api/ProcessParameter.h"
#include "settings/Property.h"

#include <json/json.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// The program's JSON document: the JSON library's value with parsing, writing, an XML
// rendering, typed readers into settings and the parameter-list form added. Every
// failure is reported in the log; none of the operations added here lets a library error
// escape, so no document that comes from a request, a file or a plug-in can end the
// program through them. (The library's own accessors, used directly, still raise
// Json::LogicError on a wrong type; request bodies are best read through JsonWeb.)
class JsonValue : public Json::Value
{
  public:
    JsonValue() = default;
    JsonValue(const Json::Value& value) : Json::Value(value) {}
    JsonValue(Json::Value&& value) : Json::Value(std::move(value)) {}
    // A number or bool as the document's value (keeps JsonValue(0) from reading as a text).
    template <typename T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>
    JsonValue(T number) : Json::Value(FromNumber(number))
    {
    }

    // Parses the text. An empty text gives null without a message; a text that does not
    // parse logs "Error parsing JSON: " with the reader's errors and gives null.
    explicit JsonValue(const std::string& text);
    explicit JsonValue(const char* text) : JsonValue(std::string(text ? text : "")) {}

    JsonValue(const JsonValue&) = default;
    JsonValue(JsonValue&&) = default;
    JsonValue& operator=(const JsonValue&) = default;
    JsonValue& operator=(JsonValue&&) = default;
    JsonValue& operator=(const Json::Value& value)
    {
        Json::Value::operator=(value);
        return *this;
    }
    JsonValue& operator=(Json::Value&& value)
    {
        Json::Value::operator=(std::move(value));
        return *this;
    }
    template <typename T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0> JsonValue& operator=(T number)
    {
        Json::Value::operator=(FromNumber(number));
        return *this;
    }

    virtual ~JsonValue();

    // Parses the whole file into this document. False without a message when the file
    // cannot be opened; false with an error entry (message 20 with the reason, never the
    // content) when it does not parse, is no regular file (a link must lead to one), is
    // larger than 16 MiB or names a top-level key twice; the document is then null. A FIFO
    // or device in the file's place never blocks the reader.
    bool ReadFile(const std::string& path);

    // Tab-indented text; members in the byte order of their names.
    std::string ToString() const;
    // The same on one line.
    std::string ToCompactString() const;

    // Writes ToString() to the file, replacing it. False with an error entry when the
    // file cannot be opened or written; with announce set a successful write is logged.
    bool WriteFile(const std::string& path, bool announce) const;

    // The document as an XML text under a <root> element.
    std::string ToXml() const;
    // A JSON document as an XML document under <root>: members become elements of their
    // names (Helpers::XmlName), array entries "item<n>" (values) or "element<n>" (filled
    // containers), texts escaped for XML 1.0; null gives an empty root.
    static std::string ToXml(const Json::Value& document);
    static void ValueToXml(const Json::Value& value, int indentation, std::string& xml);
    static void ObjectToXml(const Json::Value& object, int indentation, std::string& xml);
    static void ArrayToXml(const Json::Value& array, int indentation, std::string& xml);

    // Move a member into a setting. A missing member keeps the current value; a value
    // outside the property's limits is ignored silently; a value of the wrong type logs a
    // warning naming the source (file path or request) and the member, and changes nothing.
    void ReadInt(const char* member, const std::string& source, Property<int>& target) const;
    void ReadUInt(const char* member, const std::string& source, Property<unsigned int>& target) const;
    void ReadBool(const char* member, const std::string& source, bool& target) const;

    // Whether a member can be converted (a missing member can); false with a warning.
    bool IsInt(const char* member, const std::string& source) const;
    bool IsBool(const char* member, const std::string& source) const;
    bool IsDouble(const char* member, const std::string& source) const;

    // The array form [{"name", "type", "value"}, ...] of a parameter list; parameters of
    // no known type are left out, and a list without any gives null.
    static JsonValue ParametersToJson(const std::vector<ProcessParameter>& parameters);
    // Applies the array form held in this document to the list, item i to parameter i.
    void ApplyParameters(std::vector<ProcessParameter>& parameters) const;

  private:
    template <typename T> static Json::Value FromNumber(T number)
    {
        if constexpr (std::is_same_v<T, bool>)
            return Json::Value(number);
        else if constexpr (std::is_floating_point_v<T>)
            return Json::Value(static_cast<double>(number));
        else if constexpr (std::is_signed_v<T>)
            return Json::Value(static_cast<Json::Int64>(number));
        else
            return Json::Value(static_cast<Json::UInt64>(number));
    }
};

// {"value", "min", "max"} of an integer setting.
template <typename T> JsonValue PropertyToJson(Property<T>& property);
extern template JsonValue PropertyToJson<int>(Property<int>& property);
extern template JsonValue PropertyToJson<unsigned int>(Property<unsigned int>& property);
