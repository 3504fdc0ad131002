#pragma once

#include <string_view>

// "SC.FMT", the connector's data file that describes the exchanged data: the embedded
// resource of that name (industrial/scada/SC.FMT), written unchanged into the working
// folder when it is missing there.
struct ScadaFormatFile
{
    static constexpr const char* Name = "SC.FMT";

    static std::string_view Content();
};
