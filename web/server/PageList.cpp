#include "web/server/PageList.h"

#include "web/pages/PageIndex.h"
#include "web/server/WebServer.h"

// The pages in their order of construction; members are destroyed in reverse.
struct PageList::Pages
{
    // --- index page (after the data-API page)
    std::unique_ptr<PageIndex> index =
        std::make_unique<PageIndex>(WebServer::Instance().GetHttpServer(), WebServer::Instance().GetHttpsServer());
    // --- end of index page
};

PageList::PageList() : pages(std::make_unique<Pages>()) {}

PageList::~PageList() = default;
