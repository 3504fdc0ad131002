#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <vector>

// The device's GigE Vision discovery service: listens for DISCOVERY and FORCEIP requests
// broadcast to UDP port 3956 (the control channel of the device serves every other
// request on that port) and answers a discovery with the device's bootstrap facts, read
// from the device's control channel at each request (on the address the request came in
// on, else on the configured device address). The answer leaves from port 3956 of
// the address the request came in on; a current address or mask the device does not
// know yet is filled in from that interface.
//
// Single-threaded: Run serves until Stop is called (from a signal handler).
class GvBeacon
{
  public:
    static constexpr uint16_t Port = 3956;
    static constexpr uint8_t Key = 0x42;
    static constexpr uint16_t DiscoveryCommand = 0x0002;
    static constexpr uint16_t DiscoveryAck = 0x0003;
    static constexpr uint16_t ForceIpCommand = 0x0004;
    static constexpr uint16_t ForceIpAck = 0x0005;
    static constexpr uint16_t ReadMemCommand = 0x0084;
    static constexpr uint16_t ReadMemAck = 0x0085;
    static constexpr size_t HeaderSize = 8;
    // The bootstrap block of a discovery acknowledge: registers 0x0000 to 0x00F7.
    static constexpr uint16_t BootstrapBytes = 248;
    static constexpr size_t MacOffset = 0x0A;
    static constexpr size_t CurrentAddressOffset = 0x24;
    static constexpr size_t NetmaskOffset = 0x34;
    // Offsets in a FORCEIP request's data.
    static constexpr size_t ForceMacOffset = 2;
    static constexpr size_t ForceAddressOffset = 20;
    static constexpr size_t ForceNetmaskOffset = 36;
    static constexpr size_t ForceDataBytes = 56;
    static constexpr uint16_t AccessDenied = 0x8006;

    struct Options
    {
        // Where the device's control channel answers (network order).
        uint32_t device = htonl(INADDR_LOOPBACK);
        // The interface whose address a FORCEIP may set ("" for none).
        std::string forceIpInterface;
        // Listen on this interface only ("" for every interface).
        std::string interface;
    };

    explicit GvBeacon(const Options& options);
    ~GvBeacon();
    GvBeacon(const GvBeacon&) = delete;
    GvBeacon& operator=(const GvBeacon&) = delete;

    // Binds the broadcast addresses; false when none could be bound.
    bool Open(std::string& error);
    void Run();
    static void Stop();

  private:
    struct Listener
    {
        int socket = -1;
        in_addr bound{};
    };

    void Serve(const Listener& listener);
    // The device's bootstrap block; false when the device does not answer.
    bool ReadBootstrap(const in_pktinfo& arrival, uint8_t* block);
    bool ReadBootstrapFrom(uint32_t address, uint8_t* block);
    void AnswerDiscovery(const Listener& listener, const sockaddr_in& to, uint16_t id, const in_pktinfo& arrival);
    void AnswerForceIp(const Listener& listener, const sockaddr_in& to, uint16_t id, const uint8_t* data, size_t length,
                       const in_pktinfo& arrival);
    void Reply(const Listener& listener, const sockaddr_in& to, const std::vector<uint8_t>& datagram,
               const in_pktinfo& arrival);

    Options options;
    std::vector<Listener> listeners;
};
