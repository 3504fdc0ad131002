#pragma once

#include <cstdint>

// The statistics block the SCADA connector exchanges: 25 unsigned 32-bit entries in host
// byte order.
struct TstructStatistics
{
    static constexpr unsigned EntryCount = 25;
    static constexpr unsigned Good = 0;           // number of good results
    static constexpr unsigned Bad = 1;            // number of bad results
    static constexpr unsigned Initialised = 2;    // InitializedValue after a successful Init
    static constexpr unsigned ConnectorFirst = 3; // 3 to 12 belong to the connector
    static constexpr unsigned ResultFirst = 13;   // 13 to 24: the last results, newest first
    static constexpr unsigned ResultCount = 12;
    static constexpr uint32_t InitializedValue = 2;
    // Values of the result entries.
    static constexpr uint32_t ResultNone = 0;
    static constexpr uint32_t ResultGood = 1;
    static constexpr uint32_t ResultBad = 2;

    uint32_t entries[EntryCount];
};

static_assert(sizeof(TstructStatistics) == 100, "the connector expects a 100-byte statistics block");
