#include "web/pages/PageSetupGeneral.h"

PageSetupGeneral::PageSetupGeneral()
{
    RegisterDictionaryRoutes();
}
