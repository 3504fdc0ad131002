#pragma once

#include "web/server/WebPage.h"

#include <string>

class JsonValue;
class Pelikor;

// The digital-I/O dialog's routes: the input states, and the outputs switched by position.
class PageDigIO : public WebPageCompact
{
  public:
    PageDigIO();
    ~PageDigIO() override = default;

    static constexpr const char* InvalidRequestText = "Invalid request!";

  private:
    std::string GetDigitalIO(const std::string& content) const;
    std::string GetDigitalIn(const std::string& content) const;
    std::string SetDigitalOut(const std::string& content) const;

    // {"stateInputs": [...]} (null without inputs), and the outputs all off when asked.
    JsonValue ReadStates(bool outputs) const;

    Pelikor* pelikor;
};
