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
    explicit RawClient(unsigned short port);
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

  private:
    // Reads what arrives within the time; false when the peer closed.
    bool ReadSome(std::chrono::steady_clock::time_point deadline);

    int fd = -1;
    std::string pending;
};

// A server running on its own thread on a free loopback port for as long as it lives.
template <typename Transport> class RunningServer
{
  public:
    Http::Server<Transport> server;

    // Starts; false with the reason in `error` when it could not.
    bool Start()
    {
        std::promise<unsigned short> bound;
        auto port = bound.get_future();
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
        this->port = port.get();
        return this->port != 0;
    }

    ~RunningServer()
    {
        server.Stop();
        if (thread.joinable())
            thread.join();
    }

    unsigned short port = 0;
    std::string error;
    std::thread thread;
};
