#pragma once

#include "plugin-api/ProcessParameter.h"

#include <cstdint>
#include <string>

// Plug-in parameters as tests write them.
inline ProcessParameter IntParameter(const std::string& name, int64_t value, int64_t min = 0, int64_t max = 100)
{
    ProcessParameter p;
    p.name = name;
    p.type = ParameterInt;
    p.intValue = value;
    p.intMin = min;
    p.intMax = max;
    return p;
}

inline ProcessParameter RealParameter(const std::string& name, double value, double min, double max)
{
    ProcessParameter p;
    p.name = name;
    p.type = ParameterReal;
    p.realValue = value;
    p.realMin = min;
    p.realMax = max;
    return p;
}

inline ProcessParameter TextParameter(const std::string& name, const std::string& value)
{
    ProcessParameter p;
    p.name = name;
    p.type = ParameterString;
    p.stringValue = value;
    return p;
}
