#pragma once

#include <string>

// The network address requested through the IP page, applied later by the general
// settings (root-helper command "SetIp"). mode holds an IpMode value (core/Helpers.h).
struct NetworkSettings
{
    std::string address;
    std::string netmask;
    std::string gateway;
    std::string reserved; // never read or written after construction
    std::string dns0;
    std::string dns1;
    int mode = 0;              // IpMode: 0 unknown, 1 DHCP, 2 static
    bool applyPending = false; // a new address waits to be applied
    bool addressChanged = false;
};
