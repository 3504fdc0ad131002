#include "web/server/WebServer.h"

// The web server's own routes, registered by Start before any page, in this order:
// resources, file downloads, ZIP archives, service routes, favicon and robots.
void WebServer::RegisterBuiltInRoutes()
{
    // --- Downloads, ZIP archives and service routes -------------------------------------
    RegisterDownloadRoutes();
    RegisterZipRoutes();
    RegisterServiceRoutes();
}
