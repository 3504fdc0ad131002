#include "web/server/PageList.h"

#include "web/pages/PageDigIO.h"
#include "web/pages/PageExit.h"
#include "web/pages/PageHttpAccess.h"
#include "web/pages/PageIndex.h"
#include "web/pages/PageInfo.h"
#include "web/pages/PageLive.h"
#include "web/pages/PageMain.h"
#include "web/pages/PageNeuvoFiles.h"
#include "web/pages/PageProduction.h"
#include "web/pages/PageSaveImage.h"
#include "web/pages/PageSetupAoi.h"
#include "web/pages/PageSetupCamera.h"
#include "web/pages/PageSetupFiles.h"
#include "web/pages/PageSetupGeneral.h"
#include "web/pages/PageSetupIp.h"
#include "web/pages/PageSetupRectify.h"
#include "web/pages/PageSetupRtcc.h"
#include "web/pages/PageSetupTime.h"
#include "web/pages/PageShading.h"
#include "web/pages/PageStatistics.h"
#include "web/pages/PageUpload.h"
#include "web/pages/PageViewImage.h"
#include "web/server/WebServer.h"

// The pages in their order of construction; members are destroyed in reverse.
struct PageList::Pages
{
    // The first page of the list, the exit page right after it.
    std::unique_ptr<PageDigIO> digIO = std::make_unique<PageDigIO>();
    std::unique_ptr<PageExit> exit = std::make_unique<PageExit>();

    // The data API: after the digital I/O and exit pages, before the index page.
    std::unique_ptr<PageHttpAccess> httpAccess =
        std::make_unique<PageHttpAccess>(WebServer::Instance().GetReplyMutex());

    // The index page after the data-API page: it installs the default handlers, which
    // answer every path that no page registered.
    std::unique_ptr<PageIndex> index =
        std::make_unique<PageIndex>(WebServer::Instance().GetHttpServer(), WebServer::Instance().GetHttpsServer());

    std::unique_ptr<PageInfo> info = std::make_unique<PageInfo>();
    std::unique_ptr<PageLive> live = std::make_unique<PageLive>();
    std::unique_ptr<PageMain> main = std::make_unique<PageMain>();
    std::unique_ptr<PageProduction> production = std::make_unique<PageProduction>();
    std::unique_ptr<PageSaveImage> saveImage = std::make_unique<PageSaveImage>();

    // The setup pages, in their order.
    std::unique_ptr<PageSetupAoi> setupAoi = std::make_unique<PageSetupAoi>();
    std::unique_ptr<PageSetupCamera> setupCamera = std::make_unique<PageSetupCamera>();
    std::unique_ptr<PageSetupFiles> setupFiles = std::make_unique<PageSetupFiles>();
    std::unique_ptr<PageSetupGeneral> setupGeneral = std::make_unique<PageSetupGeneral>();
    std::unique_ptr<PageSetupIp> setupIp = std::make_unique<PageSetupIp>();
    std::unique_ptr<PageSetupRectify> setupRectify = std::make_unique<PageSetupRectify>();
    std::unique_ptr<PageSetupRtcc> setupRtcc = std::make_unique<PageSetupRtcc>();
    std::unique_ptr<PageSetupTime> setupTime = std::make_unique<PageSetupTime>();
    std::unique_ptr<PageShading> shading = std::make_unique<PageShading>();

    // After the setup pages.
    std::unique_ptr<PageStatistics> statistics = std::make_unique<PageStatistics>();
    std::unique_ptr<PageUpload> upload = std::make_unique<PageUpload>();

    // The image and video browser.
    std::unique_ptr<PageViewImage> viewImage = std::make_unique<PageViewImage>();

    // The last page of the list.
    std::unique_ptr<PageNeuvoFiles> neuvoFiles = std::make_unique<PageNeuvoFiles>();
};

PageList::PageList() : pages(std::make_unique<Pages>()) {}

PageList::~PageList() = default;
