#pragma once

#include "web/server/http/Server.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>

// A raw loopback client: what a browser or an attacker sends, byte by byte.
class RawClient
{
  public:
    // From 127.0.0.1, or from the loopback address given (say "127.0.0.2": another client);
    // a receive window in bytes keeps a sender from running ahead (0: the system's).
    explicit RawClient(unsigned short port, const char* from = nullptr, int receiveWindow = 0);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return fd >= 0; }
    void Send(const std::string& bytes);
    // One reply: the head and as many body bytes as its Content-Length says ("" when the
    // connection closes first or the time runs out).
    std::string ReadReply(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Everything until the server closes the connection; `closed` tells whether it did.
    std::string ReadUntilClosed(std::chrono::milliseconds timeout, bool* closed = nullptr);
    // Reads until at least `size` bytes have come in all (Received), the server closed
    // the connection or the time ran out; whether the server closed it.
    bool ReadUpTo(std::size_t size, std::chrono::milliseconds timeout);
    const std::string& Received() const { return pending; }

  private:
    // Reads what arrives within the time; false when the peer closed.
    bool ReadSome(std::chrono::steady_clock::time_point deadline);

    int fd = -1;
    std::string pending;
};

// Runs a server on its own thread on a free loopback port until destroyed.
template <typename Transport> class ServingThread
{
  public:
    explicit ServingThread(Http::Server<Transport>& server) : server(server) {}
    ServingThread(const ServingThread&) = delete;
    ServingThread& operator=(const ServingThread&) = delete;

    // Starts; false with the reason in `error` when it could not.
    bool Start()
    {
        std::promise<unsigned short> bound;
        auto boundPort = bound.get_future();
        thread = std::thread(
            [this, &bound]
            {
                std::string failure;
                bool first = true;
                bool started = server.Start(
                    [&](unsigned short at)
                    {
                        first = false;
                        bound.set_value(at);
                    },
                    failure);
                if (!started && first)
                {
                    error = failure;
                    bound.set_value(0);
                }
            });
        port = boundPort.get();
        return port != 0;
    }

    // Waits for Start to return (after the server's Stop).
    void Join()
    {
        if (thread.joinable())
            thread.join();
    }

    ~ServingThread()
    {
        server.Stop();
        Join();
    }

    unsigned short port = 0;
    std::string error;

  private:
    Http::Server<Transport>& server;
    std::thread thread;
};

// A server of its own, running for as long as it lives.
template <typename Transport> class RunningServer
{
  public:
    Http::Server<Transport> server;

    bool Start()
    {
        bool started = serving.Start();
        port = serving.port;
        error = serving.error;
        return started;
    }
    void Join() { serving.Join(); }

    unsigned short port = 0;
    std::string error;

  private:
    // Declared last: stops the server before it goes.
    ServingThread<Transport> serving{server};
};
