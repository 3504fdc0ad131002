#pragma once

#include "plugin-api/ProcessParameter.h"

#include <cstdint>
#include <string>
#include <vector>

// Plug-in parameters as tests write and look them up.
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

// The entry of that name in a list of parameters; null when the list has none.
inline ProcessParameter* FindParameter(std::vector<ProcessParameter>& list, const std::string& name)
{
    for (ProcessParameter& parameter : list)
        if (parameter.name == name)
            return &parameter;
    return nullptr;
}
