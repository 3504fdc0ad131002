/*
 * Answers the statistics dialog's polling with JSON built from the counters and rings of the
 * processing manager and the camera. Entries turns each ring into a plain list in time order,
 * which StatisticsGet uses for the good history and the rates and StatisticsGetOutputs for the
 * result table. In that table the headers and the rows are tied together by the keys of ColumnKey,
 * so both must number the outputs alike. The constructor registers these routes and then those of
 * the result files.
 */
#include "web/pages/PageStatistics.h"

#include "acquisition/Camera.h"
#include "core/Helpers.h"
#include "plugins/Processing.h"
#include "settings/JsonValue.h"
#include "web/api/RequestBody.h"

#include <cmath>
#include <cstdint>

namespace
{
// StatisticsGetOutputs indexes this by step up to Processing::StepCount, so it needs at least that
// many names, in the order of stepDurations.
constexpr const char* DurationNames[] = {"Step1_ms", "Step2_ms", "Step3_ms"};
constexpr const char* NoValidData = "No valid data";

// A ring's entries, oldest first.
template <typename Ring> auto Entries(const Ring& ring)
{
    std::vector<typename decltype(ring.items)::value_type> entries;
    // Until the ring wraps, the entries lie from 0 to position - 1. Afterwards position is the
    // oldest entry: with capacity 4 and position 1 the order is 1, 2, 3, 0.
    const uint64_t count = ring.wrapped ? ring.capacity : ring.position;
    for (uint64_t i = 0; i < count && i < ring.items.size(); ++i)
        entries.push_back(ring.items[ring.wrapped ? (ring.position + i) % ring.capacity : i]);
    return entries;
}

// The column of output n (from 1): one letter that runs through the alphabet, then the name.
std::string ColumnKey(size_t n, const std::string& name)
{
    // Output 1 named "Width" becomes "AWidth" and output 2 of the same name "BWidth", so
    // neighbours with equal names do not overwrite each other in a row.
    return std::string(1, static_cast<char>(64 + n % 26)) + name;
}

// The text is the column's title; the value is the key under which each item holds its cell.
JsonValue Header(const std::string& text, const std::string& value)
{
    JsonValue header;
    header["text"] = text;
    header["value"] = value;
    return header;
}

// Reals to two decimals (half away from zero), integers and texts as they are.
Json::Value OutputValue(const ProcessParameter& output)
{
    switch (output.type)
    {
    case ParameterReal:
        // 1.125 becomes 112.5, rounds to 113 and is sent as 1.13; -1.125 is sent as -1.13.
        return Json::Value(std::round(output.realValue * 100.0) / 100.0);
    case ParameterInt:
        return Json::Value(static_cast<Json::Int64>(output.intValue));
    case ParameterString:
        return Json::Value(output.stringValue);
    default:
        return Json::Value(0);
    }
}
} // namespace

PageStatistics::PageStatistics()
{
    AddRoute("^/StatisticsGet$", &PageStatistics::StatisticsGet);
    AddRoute("^/StatisticsGetImages$", &PageStatistics::StatisticsGetImages);
    AddRoute("^/StatisticsGetOutputs$", &PageStatistics::StatisticsGetOutputs);
    // Two names of one route, each matched as a whole path.
    AddRoute("^/StatisticsClear$", &PageStatistics::StatisticsClear);
    AddRoute("^/ClearStatistics$", &PageStatistics::StatisticsClear);
    RegisterResultRoutes();
}

void PageStatistics::AddRoute(const char* expression, std::string (PageStatistics::*handler)(const std::string&))
{
    AddResource(
        expression, "POST", [this, handler](const std::string& content) { return (this->*handler)(content); },
        WebHeaderJson);
}

std::string PageStatistics::StatisticsGet(const std::string&)
{
    Processing& processing = Processing::Instance();
    Camera& camera = Camera::Instance();
    JsonValue reply;
    Json::Value& images = reply["images"];
    images["grabbed"] = camera.GetGrabbedCount();
    images["good"] = processing.GetGoodCount();
    images["bad"] = processing.GetBadCount();
    images["ignored"] = processing.GetIgnoredImageCount();
    images["missed"] = static_cast<Json::UInt>(camera.GetMissedTotal());

    Json::Value& history = reply["history"];
    // The list starts with a zero and gets a second one below when the ring is empty, so it holds
    // at least two points: entries 5 and 7 give 0, 5, 7, and no entries give 0, 0.
    history.append(0);
    for (int good : Entries(processing.GetGoodHistory()))
        history.append(good);
    if (history.size() == 1)
        history.append(0);

    // A copy of the ring, so that the process thread's next entry does not move it while
    // it is walked.
    const Processing::RateHistory rates = processing.rateHistory;
    Json::Value& fps = reply["fps"];
    fps.append(0.0);
    int maxFps = 0;
    int curFps = 0;
    for (float rate : Entries(rates))
    {
        // Rates are rounded up to whole numbers: 9.2, 12.0 and 10.5 are sent as 10, 12 and 11
        // after the leading zero, with maxFps 12 and curFps 11.
        const double rounded = std::ceil(static_cast<double>(rate));
        fps.append(rounded);
        // The entries come oldest first, so the value left after the loop is the newest rate.
        curFps = static_cast<int>(rounded);
        if (curFps > maxFps)
            maxFps = curFps;
    }
    if (fps.size() == 1)
        fps.append(0.0);
    reply["maxFps"] = maxFps;
    reply["curFps"] = curFps;
    return reply.ToString();
}

std::string PageStatistics::StatisticsGetImages(const std::string&)
{
    Processing& processing = Processing::Instance();
    JsonValue reply;
    reply["grabbed"] = Camera::Instance().GetGrabbedCount();
    reply["good"] = processing.GetGoodCount();
    reply["bad"] = processing.GetBadCount();
    return reply.ToString();
}

std::string PageStatistics::StatisticsGetOutputs(const std::string& content)
{
    const RequestBody body(content, "/StatisticsGetOutputs");
    // A request without the switch gets the table without durations.
    const bool useDuration = body.Bool("useDuration").value_or(false);
    const std::vector<Processing::ResultRecord> records = Entries(Processing::Instance().GetResultHistory());

    JsonValue reply;
    Json::Value& headers = reply["headers"];
    Json::Value& items = reply["items"];
    headers.append(Header("#", "name"));
    // Without results the table still gets one column and one row, which carry the notice.
    if (records.empty())
    {
        headers.append(Header("Data", "data"));
        JsonValue item;
        item["name"] = "1";
        item["data"] = NoValidData;
        items.append(item);
        return reply.ToString();
    }
    size_t n = 0;
    // The columns come from the oldest record alone; an output that only later records have is in
    // their items but has no header.
    for (const ProcessParameter& output : records.front().outputs)
        headers.append(Header(output.name, ColumnKey(++n, output.name)));
    if (useDuration)
        for (const char* name : DurationNames)
            headers.append(Header(name, name));
    for (const Processing::ResultRecord& record : records)
    {
        JsonValue item;
        item["name"] = std::to_string(record.imageNumber);
        item["time"] = Helpers::GetDateTimeWithMs(record.time);
        // The numbering restarts for each record, so that its keys match those of the headers.
        n = 0;
        for (const ProcessParameter& output : record.outputs)
            item[ColumnKey(++n, output.name)] = OutputValue(output);
        if (useDuration)
            for (size_t step = 0; step < Processing::StepCount; ++step)
                item[DurationNames[step]] = static_cast<Json::Int64>(record.stepDurations[step]);
        items.append(item);
    }
    return reply.ToString();
}

std::string PageStatistics::StatisticsClear(const std::string&)
{
    // The processing counters and rings, then the camera's grabbed and missed counters.
    Processing::Instance().ResetStatistics();
    return EmptyJsonObject;
}
