#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

class Log;

// The SSDP responder: announces the device with "ssdp:alive" notifications on every IPv4
// interface, answers M-SEARCH requests and serves the UPnP device description on TCP port
// 1901. It runs on its own thread "SSDP"; the web thread owns the object, starts it before
// the HTTP server runs and stops it afterwards. The device's UUID is kept in a cache file
// across restarts.
//
// Everything but `running`, the wake pipe and the thread handle belongs to the thread
// "SSDP" (Start and Stop share only those).
//
// The run command pins the responder to the loopback interface with the environment
// variable QUORIX_SSDP_LOOPBACK=1: then it announces nothing and serves the description
// only on 127.0.0.1.
class SSDPServer
{
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr const char* MulticastGroup = "239.255.255.250";
    static constexpr uint16_t SsdpPort = 1900;
    static constexpr uint16_t DescriptionPort = 1901;
    static constexpr const char* DescriptionPath = "/description.xml";
    static constexpr int MulticastTtl = 2;
    static constexpr int MaxAge = 1800;
    static constexpr std::chrono::seconds AnnounceInterval{300};
    static constexpr std::chrono::seconds RefreshInterval{600};
    static constexpr std::chrono::milliseconds PollSlice{2000};
    // Each description client has this long for its request and the answer; at most
    // MaxDescriptionClients are served at once (a further one pushes out the oldest).
    static constexpr std::chrono::milliseconds ClientWait{1000};
    static constexpr size_t MaxDescriptionClients = 16;
    static constexpr const char* CacheFile = "/var/lib/misc/ssdpd.cache";
    static constexpr const char* ServerText = "POSIX UPnP/1.0 ssdpd/1.8";
    static constexpr const char* Manufacturer = "TALVO Technologies GmbH";
    static constexpr const char* ManufacturerUrl = "https://talvo-technologies.example/";
    static constexpr const char* LoopbackVariable = "QUORIX_SSDP_LOOPBACK";
    static constexpr size_t MaxSockets = 100;
    static constexpr size_t UsnLimit = 255;
    static constexpr size_t DatagramLimit = 2000;
    static constexpr size_t RequestLimit = 1023;
    // "uuid:" and 36 characters.
    static constexpr size_t UuidLength = 41;

    explicit SSDPServer(Log& log);
    ~SSDPServer();
    SSDPServer(const SSDPServer&) = delete;
    SSDPServer& operator=(const SSDPServer&) = delete;

    // Starts the thread "SSDP" unless it runs.
    void Start();
    // Ends the thread and waits for it.
    void Stop();
    bool IsRunning() const { return running; }

    // "uuid:" and 8-4-4-4-12 hexadecimal digits, a random (version 4) UUID.
    static std::string MakeUuid();
    static bool IsUuid(const std::string& text);
    // Model name by hardware kind.
    static std::string GetModelName(int hardwareKind);
    // The description document for a request that came in on the local address.
    static std::string MakeDescription(const std::string& serial, int hardwareKind, const std::string& version,
                                       const std::string& uuid, const std::string& localAddress);

  private:
    struct SocketEntry
    {
        bool stale = false;
        bool isNew = false;
        int socket = -1;
        sockaddr_in address{};
        in_addr netmask{};
        void (SSDPServer::*handler)(SocketEntry& entry) = nullptr;
    };

    // A description client whose request is still coming in.
    struct DescriptionClient
    {
        int socket = -1;
        Clock::time_point deadline{};
        sockaddr_in local{};
        std::string request;
    };

    void Run();
    void LoadUuid();
    void OpenDescriptionSocket();
    int RefreshInterfaces();
    int OpenMulticastSocket(in_addr interfaceAddress);
    void Announce(SocketEntry& entry);
    void WaitUntil(Clock::time_point until);
    void HandleSearch(SocketEntry& entry);
    void HandleDescriptionClient(SocketEntry& entry);
    // Reads what the client sent; answers once the request line is complete. True when
    // the client is done with (answered or gone).
    bool ServeDescriptionClient(DescriptionClient& client);
    void AnswerDescriptionClient(const DescriptionClient& client);
    void CloseClient(DescriptionClient& client);
    void SendMessage(SocketEntry& entry, const std::string& type, const sockaddr_in* searcher);
    void CloseSockets();
    static void EnableReuse(int socket);

    Log& log;
    std::string uuid;
    std::vector<std::string> searchTypes;
    std::vector<SocketEntry> sockets;
    std::vector<DescriptionClient> clients;
    bool loopbackOnly = false;
    // Facts of the description, read when the thread starts.
    std::string serial;
    int hardwareKind = 0;
    std::string version;

    std::atomic<bool> running{false};
    // Stop writes into it, so that the thread's wait ends at once.
    int wakePipe[2] = {-1, -1};
    std::thread thread;
};
