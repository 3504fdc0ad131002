#pragma once

#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace Http
{

// Bytes sent from where they are, without a copy: kept alive by their owner (none for
// bytes that live as long as the program, such as the embedded resources).
struct SharedBytes
{
    std::shared_ptr<const void> owner;
    std::string_view bytes;
};

// What a response needs of the connection it answers on. Every call may come from any
// thread; the connection runs the work on its own strand.
class Connection
{
  public:
    using WriteCallback = std::function<void(const boost::system::error_code&)>;

    virtual ~Connection() = default;

    // Writes the bytes after those queued before; the callback runs on the server's loop
    // once they are written or the write failed.
    virtual void QueueWrite(std::string bytes, WriteCallback done) = 0;
    // Writes the last bytes of a reply (the shared ones after the others), then reads the
    // next request (keepAlive) or closes.
    virtual void FinishReply(std::string bytes, bool keepAlive, SharedBytes tail = {}) = 0;
};

} // namespace Http
