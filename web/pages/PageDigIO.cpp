/*
 * Serves three POST routes that read the digital inputs, read them together with a list of
 * outputs, and switch outputs. Both reading routes share ReadStates, which asks the Pelikor
 * instance for each input anew, while SetDigitalOut checks the body and passes its elements on one
 * by one.
 */
#include "web/pages/PageDigIO.h"

#include "acquisition/Pelikor.h"
#include "settings/JsonWeb.h"

PageDigIO::PageDigIO() : pelikor(&Pelikor::Instance())
{
    AddResource(
        "^/GetDigitalIO$", "POST", [this](const std::string& content) { return GetDigitalIO(content); }, WebHeaderJson);
    AddResource(
        "^/GetDigitalIn$", "POST", [this](const std::string& content) { return GetDigitalIn(content); }, WebHeaderJson);
    AddResource(
        "^/SetDigitalOut$", "POST", [this](const std::string& content) { return SetDigitalOut(content); },
        WebHeaderJson);
}

JsonValue PageDigIO::ReadStates(bool outputs) const
{
    JsonValue reply;
    const unsigned inputs = pelikor->GetDigitalInputCount();
    for (unsigned i = 0; i < inputs; ++i)
    {
        // Preset, so that the entry reads off if the call leaves it unchanged.
        bool on = false;
        pelikor->GetDigitalIn(i, on);
        Json::Value entry;
        entry["id"] = i;
        entry["value"] = on;
        reply["stateInputs"].append(entry);
    }
    // append creates the array on first use; without inputs the member would be missing, so it is
    // set to null.
    if (inputs == 0)
        reply["stateInputs"] = Json::Value::nullSingleton();
    if (outputs)
    {
        // Made an array first, so that a count of 0 gives [] and not a missing member.
        reply["stateOutputs"] = Json::Value(Json::arrayValue);
        const unsigned count = pelikor->GetDigitalOutputCount();
        for (unsigned j = 0; j < count; ++j)
        {
            Json::Value entry;
            entry["id"] = j;
            entry["value"] = false;
            reply["stateOutputs"].append(entry);
        }
    }
    return reply;
}

std::string PageDigIO::GetDigitalIO(const std::string&) const
{
    return ReadStates(true).ToString();
}

std::string PageDigIO::GetDigitalIn(const std::string&) const
{
    return ReadStates(false).ToString();
}

std::string PageDigIO::SetDigitalOut(const std::string& content) const
{
    const JsonWeb body(content, "/SetDigitalOut");
    auto refuse = []
    {
        JsonValue reply;
        reply["result"] = false;
        reply["message"] = InvalidRequestText;
        return reply.ToString();
    };
    if (!body.isObject())
        return refuse();
    const Json::Value& states = body["stateOutputs"];
    if (!states.isNull() && !states.isArray())
        return refuse();
    // The position picks the output and an "id" is ignored: [{"id": 5, "value": 1}] switches
    // output 0 on. A missing or null list switches nothing.
    for (Json::ArrayIndex i = 0; states.isArray() && i < states.size(); ++i)
    {
        // An element that is no object, or has no value, counts as null and switches its output
        // off.
        const Json::Value& value = states[i].isObject() ? states[i]["value"] : Json::Value::nullSingleton();
        bool on = false;
        if (value.isBool())
            on = value.asBool();
        else if (value.isNumeric())
            on = value.asDouble() != 0;
        else if (!value.isNull())
            return refuse(); // outputs set by the elements before stay set
        pelikor->SetDigitalOut(i, on);
    }
    return EmptyJsonObject;
}
