/*
 * Answers one POST route with a JSON list of the calibration files the Rectifier singleton
 * reports, each as file stem and comment; the request content is not used.
 */
#include "web/pages/PageSetupRectify.h"

#include "acquisition/Rectifier.h"
#include "settings/JsonValue.h"

#include <filesystem>

PageSetupRectify::PageSetupRectify()
{
    AddResource(
        "^/RectificationGetFiles$", "POST",
        [this](const std::string& content) { return RectificationGetFiles(content); }, WebHeaderJson);
}

std::string PageSetupRectify::RectificationGetFiles(const std::string&)
{
    JsonValue reply;
    // Without files nothing is appended, so the member stays null and no empty array is sent.
    Json::Value& items = reply["itemsOpencv"];
    for (const auto& [file, comment] : Rectifier::Instance().ListCalibrationFiles())
    {
        Json::Value item(Json::objectValue);
        item["name"] = std::filesystem::path(file).stem().string();
        item["comment"] = comment;
        items.append(item);
    }
    return reply.ToString();
}
