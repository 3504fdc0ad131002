/*
 * Implements a blocking test client on a plain IPv4 loopback socket that sends bytes unchanged and
 * collects what comes back. The reading methods share one buffer, pending, which ReadSome fills:
 * ReadReply cuts one reply off its front, ReadUntilClosed empties it and ReadUpTo leaves it in
 * place. A failed connect leaves fd at -1, which Connected reports.
 */
#include "HttpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

RawClient::RawClient(unsigned short port, const char* from, int receiveWindow)
{
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connecting, because TCP agrees on the window scaling during the handshake.
    if (receiveWindow > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveWindow, sizeof(receiveWindow));
    // The port of the source stays 0, so the system picks a free one.
    if (from)
    {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &source.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof(source));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        ::close(fd);
        fd = -1;
    }
}

RawClient::~RawClient()
{
    if (fd >= 0)
        ::close(fd);
}

void RawClient::Send(const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size())
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test program.
        ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0)
            return;
        done += sent;
    }
}

bool RawClient::ReadSome(std::chrono::steady_clock::time_point deadline)
{
    // Returns true when the time is over as well: false is kept for a closed or failed connection.
    // A rest below one millisecond rounds down to 0 and counts as over.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return true;
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0)
        return true;
    char chunk[65536];
    ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
    if (got <= 0)
        return false;
    pending.append(chunk, got);
    return true;
}

bool RawClient::ReadUpTo(std::size_t size, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pending.size() < size && std::chrono::steady_clock::now() < deadline)
        if (!ReadSome(deadline))
            return true;
    return false;
}

std::string RawClient::ReadReply(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        size_t headEnd = pending.find("\r\n\r\n");
        if (headEnd != std::string::npos)
        {
            size_t length = 0;
            std::string head = pending.substr(0, headEnd);
            for (auto& c : head)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            size_t field = head.find("\r\ncontent-length: ");
            // 18 is the length of the field's text with its line break and blank.
            if (field != std::string::npos)
                length = std::strtoull(head.c_str() + field + 18, nullptr, 10);
            if (head.rfind("http/1.1 100", 0) == 0)
                length = 0;
            if (pending.size() >= headEnd + 4 + length)
            {
                std::string reply = pending.substr(0, headEnd + 4 + length);
                // Bytes of a following reply stay for the next call.
                pending.erase(0, reply.size());
                return reply;
            }
        }
        if (!ReadSome(deadline))
            break;
    }
    return {};
}

std::string RawClient::ReadUntilClosed(std::chrono::milliseconds timeout, bool* closed)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool open = true;
    while (open && std::chrono::steady_clock::now() < deadline)
        open = ReadSome(deadline);
    if (closed)
        *closed = !open;
    std::string all = std::move(pending);
    pending.clear();
    return all;
}
