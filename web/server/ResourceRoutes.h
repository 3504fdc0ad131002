#pragma once

#include "web/server/WebServer.h"

// The GET routes of the embedded resources, on both servers. The resource routes take
// exactly one dot in the name and no sub-folder; a point in the other two is a wildcard.
inline constexpr const char* FromResourceRoute = "^(/processing)?/fromres/([\\w-]+\\.[\\w]+)$";
inline constexpr const char* RestApiRoute = "^/rest-api/([\\w-]+\\.[\\w]+)$";
// The folder of the REST documentation opens its page; the page's relative links then
// reach the resources of RestApiRoute.
inline constexpr const char* RestApiPageRoute = "^/rest-api/$";
inline constexpr const char* RestApiPage = "rest-api.html";
inline constexpr const char* FaviconRoute = "^/favicon.ico$";
inline constexpr const char* RobotsRoute = "^/robots.txt$";

// "TalvoSmall.png" (or the company symbol in its place).
void HandleFavicon(const ResponsePtr& response, const RequestPtr& request);
// The 34 bytes that keep robots off the image routes.
void HandleRobots(const ResponsePtr& response, const RequestPtr& request);
// The REST documentation page.
void HandleRestApiPage(const ResponsePtr& response, const RequestPtr& request);

// Registers the two resource routes, and the favicon and robots routes.
void RegisterResourceRoutes(WebServer& server);
void RegisterFaviconAndRobots(WebServer& server);
