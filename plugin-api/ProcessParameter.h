#pragma once

// Public plug-in header: one parameter exchanged between the host and its plug-ins, and
// the table of allowed texts of String parameters. Compiled into every C++ plug-in: the
// order and the types of the fields are part of the binary interface and never change.
// Needs nothing but the C++ standard library.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

// Which value field of a parameter is meaningful. Any other value counts as
// ParameterNone.
enum ParameterType : int32_t
{
    ParameterNone = 0,   // "Unknown"
    ParameterInt = 1,    // "Int": intValue in intMin..intMax
    ParameterReal = 2,   // "Real": realValue in realMin..realMax
    ParameterString = 3, // "String": stringValue, no range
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

// Parameter name -> the texts allowed for that String parameter, in the plug-in's order.
// Shown to the user only; the host does not check a value against it.
using ParameterChoices = std::map<std::string, std::vector<std::string>>;

#if defined(__LP64__) && defined(__GLIBCXX__)
// The layout plug-ins were compiled against (64-bit, GNU C++ library).
static_assert(sizeof(ProcessParameter) == 152, "ProcessParameter is part of the plug-in interface");
static_assert(offsetof(ProcessParameter, name) == 0, "ProcessParameter is part of the plug-in interface");
static_assert(offsetof(ProcessParameter, type) == 32, "ProcessParameter is part of the plug-in interface");
static_assert(offsetof(ProcessParameter, description) == 40, "ProcessParameter is part of the plug-in interface");
static_assert(offsetof(ProcessParameter, intValue) == 72, "ProcessParameter is part of the plug-in interface");
static_assert(offsetof(ProcessParameter, intMin) == 80, "ProcessParameter is part of the plug-in interface");
static_assert(offsetof(ProcessParameter, intMax) == 88, "ProcessParameter is part of the plug-in interface");
static_assert(offsetof(ProcessParameter, realValue) == 96, "ProcessParameter is part of the plug-in interface");
static_assert(offsetof(ProcessParameter, realMin) == 104, "ProcessParameter is part of the plug-in interface");
static_assert(offsetof(ProcessParameter, realMax) == 112, "ProcessParameter is part of the plug-in interface");
static_assert(offsetof(ProcessParameter, stringValue) == 120, "ProcessParameter is part of the plug-in interface");
#endif
