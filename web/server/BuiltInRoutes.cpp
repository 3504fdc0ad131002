#include "web/server/WebServer.h"

#include "web/server/ResourceRoutes.h"

// The web server's own routes, registered by Start before any page, in this order:
// resources, file downloads, ZIP archives, service routes, favicon and robots.
void WebServer::RegisterBuiltInRoutes()
{
    // --- embedded resources
    RegisterResourceRoutes(*this);
    // --- end of embedded resources

    // --- Downloads, ZIP archives and service routes -------------------------------------
    RegisterDownloadRoutes();
    RegisterZipRoutes();
    RegisterServiceRoutes();

    // --- favicon and robots
    RegisterFaviconAndRobots(*this);
    // --- end of favicon and robots
}
