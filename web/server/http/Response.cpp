/*
 * Collects a reply in memory and passes it to the connection, in parts through Send and finally
 * from the destructor. The head is written first and fixes the announced body length; later writes
 * add to the byte count, and the destructor compares the two to decide whether the connection can
 * be reused. A shared body waits in the tail, uncopied, until it is sent or more bytes have to
 * follow it. The state is changed under stateLock.
 */
#include "web/server/http/Response.h"

#include <boost/beast/http/status.hpp>

#include <charconv>

namespace Http
{

namespace
{
constexpr int InternalServerError = 500;

std::optional<std::uint64_t> ReadLength(const std::string& text)
{
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: "12 " or "12a" stops before the end and an overlong number is
    // out of range, and both give no length.
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}
} // namespace

Response::Response(std::shared_ptr<Connection> connection, bool keepAlive)
    : connection(std::move(connection)), keepAlive(keepAlive)
{
}

Response::~Response()
{
    MutexLock lock(stateLock);
    if (!headWritten && !sent && buffer.empty() && tail.bytes.empty())
    {
        // Nothing to say: the connection is closed without an answer.
        connection->FinishReply({}, false);
        return;
    }
    // With 10 bytes announced and 7 written, the client would take the next reply for the missing
    // 3, so the connection closes. It also closes when no length is known, as for a chunked body.
    bool complete = headWritten && announced && *announced == bodyBytes;
    connection->FinishReply(std::move(buffer), keepAlive && !closeAfter && complete, std::move(tail));
}

void Response::WriteHeadLocked(int status, const CaseInsensitiveMultimap& header, std::uint64_t length)
{
    buffer += "HTTP/1.1 ";
    buffer += std::to_string(status);
    buffer += ' ';
    auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    buffer.append(reason.data(), reason.size());
    buffer += "\r\n";
    bool lengthGiven = false;
    bool chunked = false;
    for (const auto& [name, value] : header)
    {
        if (CaseInsensitiveEqual(name, "Content-Length") && !lengthGiven)
        {
            lengthGiven = true;
            // The first Content-Length is the one the body is measured against.
            announced = ReadLength(value);
        }
        else if (CaseInsensitiveEqual(name, "Transfer-Encoding") && value.find("chunked") != std::string::npos)
            chunked = true;
        else if (CaseInsensitiveEqual(name, "Connection") && CaseInsensitiveEqual(value, "close"))
            closeAfter = true;
        buffer += name;
        buffer += ": ";
        buffer += value;
        buffer += "\r\n";
    }
    // Chunked coding overrides a length, so none is added or checked, wherever the two fields
    // stand in the header.
    if (chunked)
        announced.reset();
    else if (!lengthGiven)
    {
        buffer += "Content-Length: ";
        buffer += std::to_string(length);
        buffer += "\r\n";
        announced = length;
    }
    buffer += "\r\n";
    headWritten = true;
}

void Response::Write(int status, std::string_view content, const CaseInsensitiveMultimap& header)
{
    MutexLock lock(stateLock);
    // A shared body written earlier belongs before this head, so it moves into the buffer first.
    TakeTailLocked();
    WriteHeadLocked(status, header, content.size());
    buffer += content;
    bodyBytes += content.size();
}

void Response::WriteShared(int status, SharedBytes content, const CaseInsensitiveMultimap& header)
{
    MutexLock lock(stateLock);
    TakeTailLocked();
    WriteHeadLocked(status, header, content.bytes.size());
    // Counted now, although the bytes stay where they are, because the destructor's comparison
    // covers the tail too.
    bodyBytes += content.bytes.size();
    tail = std::move(content);
}

void Response::TakeTailLocked()
{
    buffer += tail.bytes;
    tail = {};
}

void Response::Write(int status, const CaseInsensitiveMultimap& header)
{
    MutexLock lock(stateLock);
    WriteHeadLocked(status, header, 0);
}

void Response::Write(std::string_view bytes)
{
    MutexLock lock(stateLock);
    TakeTailLocked();
    buffer += bytes;
    // Bytes written before any head are sent but not counted as body.
    if (headWritten)
        bodyBytes += bytes.size();
}

void Response::Send(Connection::WriteCallback done)
{
    std::string bytes;
    {
        MutexLock lock(stateLock);
        // The tail has to join the part being sent, or it would come out after bytes written
        // later.
        TakeTailLocked();
        bytes = std::move(buffer);
        // A moved-from string has no guaranteed content; clearing it keeps the sent bytes from
        // going out twice.
        buffer.clear();
        // From here on Fail can no longer replace the answer.
        sent = true;
    }
    // Queued after the lock is released, so that the connection is never called with stateLock
    // held here.
    connection->QueueWrite(std::move(bytes), std::move(done));
}

void Response::SetKeepAlive(bool keep)
{
    MutexLock lock(stateLock);
    keepAlive = keep;
}

void Response::Fail()
{
    MutexLock lock(stateLock);
    closeAfter = true;
    // Part of the reply is already on its way, so a second status line would land inside it;
    // closing the connection is what tells the client.
    if (sent)
        return;
    // Drops the unsent answer with its bookkeeping, so that the 500 head starts a fresh reply with
    // a matching length of 0.
    buffer.clear();
    tail = {};
    headWritten = false;
    bodyBytes = 0;
    announced.reset();
    WriteHeadLocked(InternalServerError, {}, 0);
}

} // namespace Http
