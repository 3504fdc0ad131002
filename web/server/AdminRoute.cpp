/*
 * Puts the administrator check in front of a route's handler: a null request or one without the
 * right gets the JSON refusal, and the handler is not called.
 */
#include "web/server/AdminRoute.h"

#include "settings/JsonValue.h"
#include "web/server/AdminRight.h"
#include "web/server/WebServer.h"
#include "web/server/http/Request.h"
#include "web/server/http/Response.h"

namespace AdminRoute
{
std::string RefusalText()
{
    JsonValue reply;
    reply["result"] = false;
    reply["message"] = AdminRight::RefusedText;
    return reply.ToString();
}

Http::Handler Guard(Http::Handler handler)
{
    // The closure owns the handler, which therefore outlives this call.
    return [handler = std::move(handler)](const ResponsePtr& response, const RequestPtr& request)
    {
        if (!request || !HasAdministratorRight(*request))
        {
            response->Write(200, RefusalText(), HeaderJson);
            return;
        }
        handler(response, request);
    };
}
} // namespace AdminRoute
