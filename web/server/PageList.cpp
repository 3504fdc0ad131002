#include "web/server/PageList.h"

#include "web/pages/PageHttpAccess.h"
#include "web/server/WebServer.h"

// The pages in their order of construction; members are destroyed in reverse.
struct PageList::Pages
{
    // The data API: after the digital I/O and exit pages, before the index page.
    std::unique_ptr<PageHttpAccess> httpAccess =
        std::make_unique<PageHttpAccess>(WebServer::Instance().GetReplyMutex());
};

PageList::PageList() : pages(std::make_unique<Pages>()) {}

PageList::~PageList() = default;
