#pragma once

#include "web/server/http/RouteTable.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Http
{

// The transports of Server.
struct Plain
{
    static constexpr bool Secure = false;
};
struct Tls
{
    static constexpr bool Secure = true;
};

struct ServerConfig
{
    // The body cap of a route that declares none (uploads declare their own).
    static constexpr std::uint64_t DefaultMaxBody = 16ull << 20;

    // 0 takes a free port (reported to the start callback).
    unsigned short port = 0;
    // Empty: the IPv6 wildcard accepting IPv4 too, else the IPv4 wildcard.
    std::string address;
    // Threads running the server, the one calling Start included.
    int threads = 2;
    // Name of the threads Start adds (at most 15 characters).
    std::string threadName = "HttpWorker";
    // For the TLS handshake, the request line and the headers of each request.
    std::chrono::milliseconds headerTimeout{5000};
    // The longest a body may pause between two of its parts, and the time for each send
    // of a reply.
    std::chrono::milliseconds contentTimeout{300000};
    // A body must arrive at this rate at least, after bodyGrace: a client that sends the
    // header and then trickles (or nothing) is dropped, whatever the length it announced.
    std::uint64_t minBodyRate = 16 << 10; // bytes per second
    std::chrono::milliseconds bodyGrace{5000};
    std::uint64_t maxHeader = 16 << 10;
    std::uint64_t maxTarget = 8 << 10;      // longer targets get 414
    std::uint64_t maxBody = DefaultMaxBody; // longer bodies get 413
    // Open connections in all and from one client address. A new connection beyond either
    // closes the connection that has waited longest for its client (between requests or in
    // the middle of one); when every connection is busy the new one is closed.
    std::size_t maxConnections = 8192;
    std::size_t maxConnectionsPerAddress = 2048;
    int backlog = 4096;
    int fastOpenQueue = 5;
};

// Called in place of every handler (routes and defaults) while set; it decides whether
// the handler runs.
using Wrapper = std::function<void(std::shared_ptr<Response>, std::shared_ptr<Request>, const Handler&)>;
using StartCallback = std::function<void(unsigned short port)>;

class ServerCore;

// An HTTP (Plain) or HTTPS (Tls) server on Boost.Beast: the routes and defaults of a
// RouteTable, keep-alive connections on strands of its own threads, the limits and time
// limits of its ServerConfig. Handlers may block; a handler may keep its response and
// answer later from a job started with Defer. An exception escaping a handler is logged,
// answered 500 when nothing was sent, and the connection closed.
template <typename Transport> class Server
{
  public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    static constexpr bool IsHttps() { return Transport::Secure; }

    // Read by Start.
    ServerConfig config;

    RouteTable& Routes();

    // Swapped whole: each request is checked entirely under the old or the new wrapper.
    // Null removes it.
    void SetWrapper(std::shared_ptr<const Wrapper> wrapper);

    // Builds a new TLS context from the PEM texts and, only when that succeeds, uses it
    // for the connections accepted from then on; open connections keep theirs.
    bool LoadCertificate(const std::string& chainPem, const std::string& keyPem,
                         std::string& error) requires Transport::Secure;

    // Binds and listens, calls the callback with the bound port, then serves until Stop.
    // False with the reason in `error` when the port cannot be bound (or Stop came first).
    // Runs once.
    bool Start(const StartCallback& onStarted, std::string& error);

    // From any thread: stops accepting, joins the deferred jobs, closes every
    // connection and clears the routes (the defaults stay). Start then returns.
    void Stop();

    // Runs a job on a thread of its own that Stop (or JoinDeferred) joins.
    void Defer(std::function<void()> job);
    void JoinDeferred();

    // The bound port once listening, else 0.
    unsigned short Port() const;
    // Open connections.
    std::size_t SessionCount() const;

  private:
    std::shared_ptr<ServerCore> core;
};

extern template class Server<Plain>;
extern template class Server<Tls>;

} // namespace Http
