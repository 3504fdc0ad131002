#pragma once

#include <string>

// NTP client configuration, read and written by the time page and handed to the root
// helper.
struct NtpSettings
{
    std::string server;
    std::string fallbackServer;
    int rootDistanceMaxSec = 0;
    int pollIntervalMinSec = 0;
    int pollIntervalMaxSec = 0;
    bool serverEnabled = false;
    bool fallbackServerEnabled = false;
    bool rootDistanceMaxSecEnabled = false;
    bool pollIntervalMinSecEnabled = false;
    bool pollIntervalMaxSecEnabled = false;
    bool changed = false; // set on any difference, cleared when applied
};
