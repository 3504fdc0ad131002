#pragma once

#include <cstddef>

// One settings change as the SCADA connector's variable report takes it: three fixed,
// zero-terminated character fields, no time. Texts longer than 99 characters are cut;
// every byte after the terminating zero is zero.
struct TstructCFR
{
    static constexpr size_t FieldSize = 100;

    char name[FieldSize];     // group text, ".", setting name ("camera.exposure")
    char oldValue[FieldSize]; // value before the change
    char newValue[FieldSize]; // value after the change
};

static_assert(sizeof(TstructCFR) == 300, "the connector expects 300-byte change records");
