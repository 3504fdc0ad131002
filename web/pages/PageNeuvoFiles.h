#pragma once

#include "web/server/WebPage.h"

// Keeps the routes of the Neuvo feature, which this system does not contain: every request
// on them is answered 403 "Neuvo not supported!".
class PageNeuvoFiles : public WebPageCompact
{
  public:
    PageNeuvoFiles();
    ~PageNeuvoFiles() override = default;

    static constexpr std::string_view NotSupportedText = "Neuvo not supported!";
};
