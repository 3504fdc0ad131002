#pragma once

#include <chrono>
#include <string>

// Stateless utilities shared by every subsystem.
class Helpers
{
public:
    // Local "%F %X" followed by "," and the milliseconds as three digits.
    static std::string GetDateTimeWithMs(std::chrono::system_clock::time_point time);
};
