#pragma once

#include "web/server/http/RouteTable.h"

#include <string>

// The one administrator check of page routes: a route that needs the right and is asked
// by a client without it answers {"result": false, "message": "Administrator rights
// required!"} with status 200, and the browser offers the login.
namespace AdminRoute
{
// The refusal's reply text.
std::string RefusalText();
// The handler behind the check: it runs only for a client with the right.
Http::Handler Guard(Http::Handler handler);
} // namespace AdminRoute
