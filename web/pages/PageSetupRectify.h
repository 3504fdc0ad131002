#pragma once

#include "web/server/WebPage.h"

#include <string>

// The rectification dialog's back end: the calibration files the operator can choose from,
// each with its comment.
class PageSetupRectify : public WebPageCompact
{
  public:
    PageSetupRectify();

  private:
    std::string RectificationGetFiles(const std::string& content);
};
