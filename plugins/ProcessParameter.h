#pragma once

// Public plug-in header: one parameter exchanged between the host and its plug-ins.
// Kept free of anything but the C++ standard library.

#include <cstdint>
#include <limits>
#include <string>

enum ParameterType : int32_t
{
    ParameterNone = 0,   // "Unknown"
    ParameterInt = 1,    // "Int"
    ParameterReal = 2,   // "Real"
    ParameterString = 3, // "String"
};

struct ProcessParameter
{
    std::string name;
    int32_t type = ParameterNone;
    std::string description;
    int64_t intValue = 0;
    int64_t intMin = std::numeric_limits<int64_t>::min();
    int64_t intMax = std::numeric_limits<int64_t>::max();
    double realValue = 0.0;
    double realMin = std::numeric_limits<double>::lowest();
    double realMax = std::numeric_limits<double>::max();
    std::string stringValue;
};
