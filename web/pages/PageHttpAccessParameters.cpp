// The parameter lists of the plug-ins, the step lists by kind and the one-off runs of the
// communication plug-in.

#include "web/pages/PageHttpAccess.h"

#include "acquisition/Camera.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "plugins/Communication.h"
#include "plugins/PlugInBase.h"
#include "plugins/Processing.h"
#include "settings/JsonWeb.h"
#include "settings/Settings.h"
#include "web/api/DataText.h"

#include <opencv2/core.hpp>

#include <chrono>
#include <exception>

namespace
{

// Indexed by the kind number, so the order must stay the same as that of the kinds passed to
// GetParametersJson and GetList.
constexpr const char* KindNames[] = {"inits", "inputs", "outputs"};
constexpr const char* PreWarning = "REST API Pre(): %s";
constexpr const char* PostWarning = "REST API Post(): %s";

// The image that the lists belong to: the last one that finished the chain, with the time
// its ring entry carries (the epoch once it has left both rings or before the first).
struct ImageReference
{
    uint32_t index = 0;
    std::string time;
    std::string link;
};

ImageReference CurrentImage()
{
    Camera& camera = Camera::Instance();
    ImageReference image;
    image.index = camera.GetLastProcessedImage();
    int64_t stamp = 0;
    // A non-zero stamp doubles as the "found" flag: it ends this loop and keeps the one over the
    // bad ring from starting. With no match in either ring it stays 0, which is formatted as the
    // epoch.
    for (int i = 0, n = camera.GetGoodImageCount(); i < n && stamp == 0; ++i)
        if (camera.GetGoodImageId(i) == image.index)
            stamp = camera.GetGoodImageTime(i);
    for (int i = 0, n = camera.GetBadImageCount(); i < n && stamp == 0; ++i)
        if (camera.GetBadImageId(i) == image.index)
            stamp = camera.GetBadImageTime(i);
    // The clock's own tick may be coarser than a nanosecond, and a time point does not convert to
    // a coarser one implicitly, so the cast is required.
    image.time = Helpers::GetDateTimeWithMs(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(stamp))));
    image.link = "/buffers/index/" + std::to_string(image.index) + ".png";
    return image;
}

} // namespace

JsonValue PageHttpAccess::GetAllParametersJson()
{
    Processing& processing = Processing::Instance();
    Communication& communication = Communication::Instance();
    JsonValue document;
    JsonValue lists[3] = {JsonValue(Json::arrayValue), JsonValue(Json::arrayValue), JsonValue(Json::arrayValue)};
    // Regroups the lists from step-by-kind to kind-by-step. Since the steps run in the outer loop
    // and none is skipped, the position in each array is the step number: document["inputs"][2]
    // holds the inputs of step 2.
    for (int step = 0; step < 3; ++step)
        for (int kind = 0; kind < 3; ++kind)
            lists[kind].append(processing.GetParametersJson(step, kind));
    for (int kind = 0; kind < 3; ++kind)
        document[KindNames[kind]] = lists[kind];
    document["cominits"] = communication.GetParametersJson(Communication::SelectInit);
    document["pres"] = communication.GetParametersJson(Communication::SelectPre);
    document["posts"] = communication.GetParametersJson(Communication::SelectPost);
    return document;
}

// Reals come out in the fixed six-decimal form of std::to_string, so 0.5 becomes "0.500000". A
// type other than the three listed gives the caller's unknownText.
std::string PageHttpAccess::GetParameterValueText(const ProcessParameter& parameter, const char* unknownText)
{
    switch (parameter.type)
    {
    case ParameterInt:
        return std::to_string(parameter.intValue);
    case ParameterReal:
        return std::to_string(parameter.realValue);
    case ParameterString:
        return parameter.stringValue;
    default:
        return unknownText;
    }
}

// Names, values and descriptions are free text of the parameters, so they are escaped before they
// enter the table; a "<" in a value would otherwise be read as markup. The image table follows
// only when withImage is set.
std::string PageHttpAccess::GetParameterListPage(const std::vector<ProcessParameter>& list, const char* name,
                                                 bool withImage)
{
    using DataText::EscapeHtml;
    std::string page = GetHtmlHeader("Parameters", true);
    page +=
        "<body>\n<h1>Index of <span class='mono'>/" + EscapeHtml(name) +
        "</span></h1>\n<table class='quorix'>\n<tr><th>Name</th><th>Type</th><th>Value</th><th>Description</th></tr>\n";
    for (const ProcessParameter& parameter : list)
        page += "<tr><td>" + EscapeHtml(parameter.name) + "</td><td>" + PlugInBase::GetTypeName(parameter.type) +
                "</td><td>" + EscapeHtml(GetParameterValueText(parameter)) + "</td><td>" +
                EscapeHtml(parameter.description) + "</td></tr>\n";
    page += "</table>\n";
    if (withImage)
    {
        const ImageReference image = CurrentImage();
        page += "<br>\n<h2>Image</h2>\n<table class='quorix'>\n<tr><th>Name</th><th>Value</th></tr>\n"
                "<tr><td>Index</td><td>" +
                std::to_string(image.index) + "</td></tr>\n<tr><td>Time</td><td>" + EscapeHtml(image.time) +
                "</td></tr>\n<tr><td>Name</td><td><a class='mono' href='" + DataText::EncodeHref(image.link) + "'>" +
                image.link + "</a></td></tr>\n";
    }
    page += GetHtmlFooter(true);
    return page;
}

// A null name leaves the list out and returns just the image reference. GetStepParametersJson uses
// that form, because it builds its own array of lists and adds it afterwards.
JsonValue PageHttpAccess::GetParameterListDocument(const JsonValue& list, const char* name, bool withImage)
{
    JsonValue document;
    if (name)
        document[name] = list;
    if (withImage)
    {
        const ImageReference image = CurrentImage();
        JsonValue reference;
        reference["index"] = image.index;
        reference["time"] = image.time;
        reference["name"] = image.link;
        document["image"] = reference;
    }
    return document;
}

// Gives one of two results. Outputs with an imageIndex of 0 or more are looked up in the result
// history for that image; every other combination gives the current lists of the active steps
// together with the last processed image. Both have the same outer shape: an "image" object and an
// array of lists under the kind's name.
JsonValue PageHttpAccess::GetStepParametersJson(int kind, int imageIndex)
{
    Processing& processing = Processing::Instance();
    if (kind == KindOutputs && imageIndex >= 0)
    {
        // One copy of the history, taken under the manager's lock.
        const Processing::ResultHistory history = processing.GetResultHistory();
        // Until the ring has wrapped, only the slots below position are filled; afterwards all of
        // them are. The walk then starts at position and goes round: with capacity 5 and position
        // 2 it visits slots 2, 3, 4, 0, 1, and without a wrap just 0 and 1.
        const uint64_t count = history.wrapped ? history.capacity : history.position;
        JsonValue document;
        for (uint64_t i = 0; i < count; ++i)
        {
            const Processing::ResultRecord& record =
                history.items[history.wrapped ? (history.position + i) % history.capacity : i];
            if (record.imageNumber != imageIndex)
                continue;
            JsonValue image;
            image["index"] = imageIndex;
            image["time"] = Helpers::GetDateTimeWithMs(record.time);
            // The history is kept apart from the image buffers, so a result can still be found
            // when its image is gone. The name is then empty instead of a link that leads nowhere.
            image["name"] = Camera::Instance().HasImage(static_cast<uint32_t>(imageIndex))
                                ? "/buffers/index/" + std::to_string(imageIndex) + ".png"
                                : std::string();
            document["image"] = image;
            JsonValue outputs(Json::arrayValue);
            // A record without outputs yields a null list. It is replaced by an empty array so
            // that "outputs" is an array holding one array in this case too.
            JsonValue list = Processing::GetParameterListJson(record.outputs, nullptr);
            outputs.append(list.isNull() ? JsonValue(Json::arrayValue) : list);
            document["outputs"] = outputs;
            return document;
        }
        // No record carries this number. The reply keeps its shape, with an empty image object and
        // "outputs" as [[]], so a reader needs no special case for the missing keys.
        document["image"] = JsonValue(Json::objectValue);
        JsonValue outputs(Json::arrayValue);
        outputs.append(JsonValue(Json::arrayValue));
        document["outputs"] = outputs;
        return document;
    }
    // A kind outside the range is treated as outputs, which also keeps the index into KindNames
    // within its three entries.
    const int safeKind = kind >= KindInits && kind <= KindOutputs ? kind : KindOutputs;
    const char* name = KindNames[safeKind];
    JsonValue document = GetParameterListDocument(JsonValue(), nullptr, true);
    JsonValue lists(Json::arrayValue);
    Settings& s = Settings::Instance();
    // Inactive steps are left out, so the position in this array is not the step number: with
    // steps 0 and 2 active, entry 1 belongs to step 2.
    for (int step = 0; step < 3; ++step)
        if (s.processing[step].active)
            lists.append(processing.GetParametersJson(step, safeKind));
    // With no active step the result is [[]], the same form as a single step without parameters.
    if (lists.empty())
        lists.append(JsonValue(Json::arrayValue));
    document[name] = lists;
    return document;
}

std::string PageHttpAccess::GetStepParametersPage(int kind)
{
    Processing& processing = Processing::Instance();
    const int safeKind = kind >= KindInits && kind <= KindOutputs ? kind : KindOutputs;
    std::vector<ProcessParameter> list;
    // Joins the three steps into one flat table in step order. Unlike the JSON form, this does not
    // look at whether a step is active, and the rows do not show which step they come from.
    for (int step = 0; step < 3; ++step)
    {
        // A copy taken under the step lock: the camera thread writes the lists meanwhile.
        const std::vector<ProcessParameter> items = processing.GetList(step, safeKind);
        list.insert(list.end(), items.begin(), items.end());
    }
    return GetParameterListPage(list, KindNames[safeKind], true);
}

std::string PageHttpAccess::HandleComPre(const std::string& body)
{
    return HandleComRun(body, true);
}

std::string PageHttpAccess::HandleComPost(const std::string& body)
{
    return HandleComRun(body, false);
}

// Shared body of the Pre and Post requests. It runs the communication plug-in once with the live
// image and a copy of step 0's inputs (Pre) or outputs (Post), after putting in the values from
// the request if there are any. The plug-in's values after the run go back under "pre" or "post".
std::string PageHttpAccess::HandleComRun(const std::string& body, bool pre)
{
    JsonValue reply;
    if (!pre)
        reply["processingResult"] = false;
    // With communication switched off nothing runs, and the reply has no "pre" or "post" member.
    if (!settings->io.useCommunication.value)
    {
        reply["result"] = false;
        return reply.ToString();
    }
    Processing& processing = Processing::Instance();
    const char* member = pre ? "pre" : "post";
    JsonWeb request(body, pre ? "/ComPre" : "/ComPost");
    const bool change = request.Has(member);
    // find returns a pointer into the request, which may be dereferenced only because Has has
    // already confirmed the member. The value is copied, so the callback below works independently
    // of the request document.
    JsonValue values =
        change ? JsonValue(*request.find(member, member + std::char_traits<char>::length(member))) : JsonValue();
    cv::Mat image;
    Camera::Instance().GetLiveImage(image);
    JsonValue after;
    // The plug-in works on a copy of step 0's list; what Pre wrote into the inputs is taken
    // back under the step lock (unless a reload changed the list meanwhile).
    std::vector<ProcessParameter> stepList = processing.GetList(0, pre ? KindInputs : KindOutputs);
    // The callback captures locals by reference, so it must be called before
    // RunWithTemporaryValues returns. It returns false when the body has no values to apply, and
    // true once it has tried to apply them.
    communication->RunWithTemporaryValues(
        pre ? Communication::SelectPre : Communication::SelectPost, image, stepList, false,
        [&](std::vector<ProcessParameter>& list)
        {
            if (!change)
                return false;
            // A value of the wrong type or form makes the JSON code throw. The exception is logged
            // here and stops at the callback, so it does not break off the run.
            try
            {
                // {"pres": {name or "pre" + position: value}} (or "posts" and "post").
                Json::Value document = values;
                // The values sit two levels deep in the body, for example {"pre": {"pres":
                // {"speed": 5}}}: the outer member was taken off above, and the inner one is named
                // here.
                Processing::SetListValuesFromJson(list, document, pre ? "pres" : "posts", member);
            }
            catch (const std::exception& error)
            {
                log->AddFormatted(LogType::Warning, pre ? PreWarning : PostWarning, error.what());
            }
            return true;
        },
        after);
    // Only Pre hands its list back. Post worked on a copy of the outputs, which is dropped when
    // the function ends.
    if (pre)
        processing.SetListValues(0, KindInputs, stepList);
    reply[member] = after;
    reply["result"] = true;
    return reply.ToString();
}
