#pragma once

#include <memory>

// Every page of the program, made in a fixed order on the web thread (each registers its
// routes in its constructor) and destroyed in the reverse order once both servers have
// stopped.
class PageList
{
  public:
    PageList();
    ~PageList();
    PageList(const PageList&) = delete;
    PageList& operator=(const PageList&) = delete;

  private:
    struct Pages;
    std::unique_ptr<Pages> pages;
};
