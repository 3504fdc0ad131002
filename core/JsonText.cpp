/*
 * Turns JSON text into jsoncpp values and back under fixed rules. Parse builds a reader for each
 * call and turns the library's exceptions into a false result. ParseLogged builds on it and
 * reports failures to the log, while Write works on its own.
 */
#include "core/JsonText.h"

#include "core/Log.h"
#include "core/MessageTable.h"

#include <memory>

namespace
{
// The stack limit keeps a deeply nested request body from exhausting the stack.
void ApplyReaderSettings(Json::CharReaderBuilder& builder)
{
    builder["collectComments"] = true;
    builder["allowComments"] = true;
    builder["allowTrailingCommas"] = true;
    builder["strictRoot"] = false;
    builder["allowDroppedNullPlaceholders"] = false;
    builder["allowNumericKeys"] = false;
    builder["allowSingleQuotes"] = false;
    builder["stackLimit"] = 256;
    // Text after the first complete value is ignored: {"a":1} x parses.
    builder["failIfExtra"] = false;
    // Of several members with the same name the last one wins.
    builder["rejectDupKeys"] = false;
    builder["allowSpecialFloats"] = false;
    builder["skipBom"] = true;
}
} // namespace

bool JsonText::Parse(const char* begin, const char* end, Json::Value& root, std::string& errors)
{
    Json::CharReaderBuilder builder;
    ApplyReaderSettings(builder);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try
    {
        return reader->parse(begin, end, &root, &errors);
    }
    catch (const Json::Exception& e)
    {
        errors = e.what();
        return false;
    }
}

Json::Value JsonText::ParseLogged(const std::string& text)
{
    Json::Value root;
    if (text.empty())
        return root;
    std::string errors;
    if (!Parse(text.data(), text.data() + text.size(), root, errors))
    {
        // The errors can quote the input, so they are logged escaped. A fresh null is returned
        // because root may already hold part of the document.
        Log::Instance().AddEscaped(LogType::Error, MessageTable::GetString(MsgErrorParsingJson) + errors);
        return Json::Value();
    }
    return root;
}

std::string JsonText::Write(const Json::Value& value, const char* indentation)
{
    Json::StreamWriterBuilder builder;
    builder["commentStyle"] = "All";
    builder["indentation"] = indentation;
    builder["enableYAMLCompatibility"] = false;
    builder["dropNullPlaceholders"] = false;
    builder["useSpecialFloats"] = false;
    builder["emitUTF8"] = false;
    // Seventeen significant digits bring every double back unchanged, at the price of forms such
    // as 0.10000000000000001 for 0.1.
    builder["precision"] = 17;
    builder["precisionType"] = "significant";
    return Json::writeString(builder, value);
}
