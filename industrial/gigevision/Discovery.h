#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// One GigE Vision device found on the network.
struct GigEDeviceInfo
{
    std::string address; // dotted, the source of its acknowledge
    std::string mac;     // "%02x:%02x:%02x:%02x:%02x:%02x"
    std::string manufacturer;
    std::string model;
    std::string serialNumber;
    bool usable = false; // one of the maker's own devices
};

namespace GigEVision
{
constexpr const char* UsableManufacturer = "TALVO Technologies";
// Data bytes of a complete discovery acknowledge.
constexpr size_t DiscoveryAckData = 248;
// The longest a discovery takes, however many devices answer.
constexpr std::chrono::seconds MaxDiscoveryTime{5};

// Broadcasts a discovery request, collects the acknowledges of other devices for a second
// (and a second more for each device it probes, at most MaxDiscoveryTime in all) and keeps
// those that answer a memory read, each once, in the order they answered.
std::vector<GigEDeviceInfo> DiscoverDevices();
// Whether the device (IPv4 address in network order) answers a memory read of its first
// URL within a second.
bool ProbeDevice(uint32_t address);
// The record of a discovery acknowledge (header and data); false for one that is not a
// complete discovery acknowledge.
bool ParseDiscoveryAck(const uint8_t* datagram, size_t size, const std::string& address, GigEDeviceInfo& info);
} // namespace GigEVision
