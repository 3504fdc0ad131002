#include "web/server/PageList.h"

// The pages in their order of construction; members are destroyed in reverse.
struct PageList::Pages
{
};

PageList::PageList() : pages(std::make_unique<Pages>()) {}

PageList::~PageList() = default;
