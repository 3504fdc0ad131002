/*
 * Answers two JSON calls that both work on one step taken from the body. The first gathers the
 * camera's state, the names and flags of the steps and the input parameters of the chosen one into
 * a single reply; the second hands the whole request document to that step's settings. Both check
 * the step before they use it as an index, and settings are copied out under the settings lock
 * before the reply lists are built.
 */
#include "web/pages/PageProduction.h"

#include "acquisition/Camera.h"
#include "plugins/Processing.h"
#include "settings/Settings.h"
#include "web/api/RequestBody.h"
#include "web/server/AdminRight.h"
#include "web/server/http/Request.h"
#include "web/server/http/Response.h"

#include <optional>

namespace
{
// Bounds the index check, the local arrays and the loops alike, so settings->processing must hold
// at least this many entries.
constexpr int StepCount = 3;

// The step of the request's "index" (missing: 0); nullopt outside 0 to 2.
std::optional<int> StepOf(const RequestBody& body)
{
    const std::optional<int> index = body.Integer<int>("index");
    if (!index || *index < 0 || *index >= StepCount)
        return std::nullopt;
    return index;
}

// Sent with HTTP status 200, so a client has to look at "result" and not at the status.
std::string Failure()
{
    JsonValue reply;
    reply["result"] = false;
    return reply.ToString();
}
} // namespace

PageProduction::PageProduction()
{
    AddResourcePair("^/ProductionInput$", "POST",
                    [this](const ResponsePtr& response, const RequestPtr& request) { HandleInput(response, request); });
    AddResourcePair("^/ProductionSetValues$", "POST",
                    [this](const ResponsePtr& response, const RequestPtr& request)
                    { HandleSetValues(response, request); });
}

void PageProduction::HandleInput(const ResponsePtr& response, const RequestPtr& request)
{
    Camera& camera = Camera::Instance();
    Processing& processing = Processing::Instance();
    const RequestBody body(request->content, "/ProductionInput");
    const std::optional<int> step = StepOf(body);
    if (!step)
        return response->Write(200, Failure(), HeaderJson);

    JsonValue reply;
    reply["isGrabbing"] = camera.IsGrabbing();
    reply["processingFps"] = static_cast<double>(camera.GetProcessingRate());
    reply["grabbingFps"] = static_cast<double>(camera.GetGrabRate());
    reply["admin"] = HasAdministratorRight(*request);
    std::string names[StepCount];
    bool active[StepCount] = {};
    {
        // Name and flag of each step are copied in one locked block so that they belong together;
        // the lock is released before the parameters are fetched and the icons looked up.
        RecursiveMutexLock lock(settings->Mutex());
        reply["systemName"] = settings->systemName.value;
        reply["procedureName"] = settings->processing[*step].procedureName.value;
        reply["ioProcedureName"] = settings->io.procedureName.value;
        reply["useCommunication"] = settings->io.useCommunication.value;
        for (int i = 0; i < StepCount; ++i)
        {
            names[i] = settings->processing[i].procedureName.value;
            active[i] = settings->processing[i].active;
        }
    }
    reply["input"] = processing.GetParametersJson(*step, 1);
    for (int i = 0; i < StepCount; ++i)
    {
        // Both lists keep the step order but state the flag in opposite ways: active {true, false,
        // true} gives "disabled" false, true, false and "enabled" true, false, true.
        Json::Value procedure;
        procedure["text"] = names[i];
        procedure["disabled"] = !active[i];
        procedure["icon"] = Processing::HasWebIcon(names[i]) ? "/image/procedures/" + names[i] + ".png"
                                                             : std::string("/fromres/Extension.svg");
        reply["procedures"].append(procedure);
        Json::Value entry;
        entry["name"] = names[i];
        entry["enabled"] = active[i];
        reply["procedureNames"].append(entry);
    }
    response->Write(200, reply.ToString(), HeaderJson);
}

void PageProduction::HandleSetValues(const ResponsePtr& response, const RequestPtr& request)
{
    const RequestBody body(request->content, "/ProductionSetValues");
    const std::optional<int> step = StepOf(body);
    // The step indexes settings->processing below, so a bad one must end here.
    if (!step)
        return response->Write(200, Failure(), HeaderJson);
    // Applied as the other writers of parameter lists apply them.
    if (body.Has("input"))
        settings->processing[*step].SetInputParameters(body.Document());
    // A request without "input" changes nothing and gets this same reply.
    response->Write(200, EmptyJsonObject, HeaderJson);
}
