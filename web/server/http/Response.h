#pragma once

#include "core/Mutex.h"
#include "web/server/http/CaseInsensitiveMultimap.h"
#include "web/server/http/Connection.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Http
{

// The answer to one request, the same for HTTP and HTTPS. Shared by the handler and
// whoever it hands it to: it is sent when the last owner releases it, or earlier in parts
// with Send. The status line is "HTTP/1.1 <code> <reason>"; "Content-Length" is added
// unless the header holds one or a chunked "Transfer-Encoding". When the body bytes
// written differ from the length announced, the connection is closed after the reply.
// stateLock guards the buffer and the bookkeeping; any thread may write.
class Response
{
  public:
    Response(std::shared_ptr<Connection> connection, bool keepAlive);
    ~Response();
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;

    // Status line, header and the whole body.
    void Write(int status, std::string_view content, const CaseInsensitiveMultimap& header = {});
    // Status line, header and the whole body, sent from where it is (not copied).
    void WriteShared(int status, SharedBytes content, const CaseInsensitiveMultimap& header = {});
    // Status line and header; "Content-Length" 0 unless the header announces a length.
    void Write(int status, const CaseInsensitiveMultimap& header = {});
    // More body bytes after the status line and header.
    void Write(std::string_view bytes);

    // Sends what is written so far; the callback runs on the server's loop when it is out
    // (or failed). Used to stream a large body in parts.
    void Send(Connection::WriteCallback done = {});

    // Whether the connection may serve another request after this reply; the server sets
    // it once the request's body has been read whole.
    void SetKeepAlive(bool keep);

    // After an exception escaped the handler: a 500 answer when nothing was sent yet,
    // and the connection closed after it.
    void Fail();

  private:
    // Copies the shared body into the buffer, so that more can follow it.
    void TakeTailLocked() REQUIRES(stateLock);
    void WriteHeadLocked(int status, const CaseInsensitiveMultimap& header, std::uint64_t length) REQUIRES(stateLock);

    std::shared_ptr<Connection> connection;

    mutable Mutex stateLock;
    bool keepAlive GUARDED_BY(stateLock);
    std::string buffer GUARDED_BY(stateLock);
    // A shared body after the buffer.
    SharedBytes tail GUARDED_BY(stateLock);
    bool headWritten GUARDED_BY(stateLock) = false;
    bool sent GUARDED_BY(stateLock) = false;
    bool closeAfter GUARDED_BY(stateLock) = false;
    // The body length the header announced; none when it is chunked or unreadable.
    std::optional<std::uint64_t> announced GUARDED_BY(stateLock);
    std::uint64_t bodyBytes GUARDED_BY(stateLock) = 0;
};

} // namespace Http
