#pragma once

#include "web/server/WebPage.h"

// The back end of the production view: grabbing state, rates, the three processing steps
// and the input parameters of one step, which the operator may change. "admin" is the
// asking client's own administrator right.
class PageProduction : public WebPage
{
  public:
    PageProduction();

  private:
    void HandleInput(const ResponsePtr& response, const RequestPtr& request);
    void HandleSetValues(const ResponsePtr& response, const RequestPtr& request);
};
