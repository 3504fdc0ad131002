/*
 * Runs an HTTP/1.x server on Boost.Asio and Beast, over plain TCP or TLS, with a configurable
 * number of threads on one io_context. ServerCore accepts sockets, keeps the books on open
 * connections and makes room by closing the one that has waited longest. An admitted socket gets a
 * Session, which reads a header, picks a route, reads the body if the route wants it, runs the
 * handler and writes replies from a queue. A session's own state needs no lock because its work
 * runs on its strand, while the shared books are guarded by lifeLock. Settings are copied into the
 * core by Start, and once Stop has run the server cannot be started again.
 */
#include "web/server/http/Server.h"

#include "core/Log.h"
#include "core/Mutex.h"
#include "web/server/http/TlsContext.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace Http
{

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace
{
constexpr const char* ContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view HeaderEnd = "\r\n\r\n";
// The room asked for in one read while the header is incomplete. The buffer can therefore pass
// maxHeader by at most one such part before the size check refuses the request.
constexpr std::size_t ReadPart = 8192;
// After a failed accept for want of file descriptors, the next try waits this long.
constexpr std::chrono::milliseconds AcceptRetry{20};

constexpr int BadRequest = 400;
constexpr int Forbidden = 403;
constexpr int MethodNotAllowed = 405;
constexpr int PayloadTooLarge = 413;
constexpr int UriTooLong = 414;
constexpr int HeaderFieldsTooLarge = 431;
constexpr int NotImplemented = 501;

// For status 400 this gives "HTTP/1.1 400 Bad Request", then Content-Length: 0 and Connection:
// close. Refuse keeps that promise by queueing the text as a last reply without keep-alive.
std::string ClosingReply(int status)
{
    std::string text = "HTTP/1.1 " + std::to_string(status) + " ";
    auto reason = beast::http::obsolete_reason(static_cast<beast::http::status>(status));
    text.append(reason.data(), reason.size());
    text += "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    return text;
}

// Returns a view into the caller's text, not a copy, so the text must outlive the result. Text
// made only of blanks gives an empty view.
std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Changes ASCII letters only and ignores the locale; other bytes pass through as they are.
std::string Lower(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// "scheme://host[:port]" lower-cased, without the port that is the scheme's default.
std::string NormalOrigin(std::string_view scheme, std::string_view host)
{
    std::string origin = Lower(scheme) + "://" + Lower(host);
    const std::string defaultPort = scheme == "https" ? ":443" : ":80";
    // The colon is part of the compared suffix, so only a whole port is cut. With http,
    // "site.test:80" becomes "site.test", while "site.test:8080" ends in "080", does not match
    // ":80" and stays.
    if (origin.size() > defaultPort.size() &&
        origin.compare(origin.size() - defaultPort.size(), defaultPort.size(), defaultPort) == 0)
        origin.resize(origin.size() - defaultPort.size());
    return origin;
}

// Whether an Origin names another site than the request's own scheme and host ("null",
// the origin of a sandboxed or local page, is never ours).
bool IsForeignOrigin(std::string_view origin, bool secure, std::string_view host)
{
    origin = Trim(origin);
    const std::size_t separator = origin.find("://");
    if (origin == "null" || separator == std::string_view::npos)
        return true;
    return NormalOrigin(origin.substr(0, separator), origin.substr(separator + 3)) !=
           NormalOrigin(secure ? "https" : "http", Trim(host));
}

// What is wrong with the framing of a request whose header parsed, as the status to
// answer (0: nothing). Only "chunked" alone is a transfer coding this server reads: any
// other, a list, a second field, or one beside a Content-Length could make a peer in front
// of it see a different end of the body.
int FramingFault(const beast::http::request_parser<beast::http::string_body>::value_type& message)
{
    // One pass counts the Host and Transfer-Encoding fields, because a lookup by name would not
    // show that a field was sent twice.
    std::size_t hosts = 0;
    std::size_t codings = 0;
    bool onlyChunked = true;
    for (const auto& field : message)
    {
        if (field.name() == beast::http::field::host)
            ++hosts;
        else if (field.name() == beast::http::field::transfer_encoding)
        {
            ++codings;
            const std::string_view coding = Trim({field.value().data(), field.value().size()});
            onlyChunked = onlyChunked && beast::iequals(beast::string_view(coding.data(), coding.size()), "chunked");
        }
    }
    // HTTP/1.1 demands exactly one Host, so none or two is an error. The next check covers
    // HTTP/1.0, where Host may be missing but still not repeated.
    if (message.version() >= 11 && hosts != 1)
        return BadRequest;
    if (hosts > 1)
        return BadRequest;
    // "Transfer-Encoding: gzip, chunked" fails because the whole value is compared with "chunked".
    // So does a lone "chunked" in an HTTP/1.0 request, as that version has no chunked coding.
    if (codings > 0 &&
        (codings > 1 || !onlyChunked || message.version() < 11 || message.count(beast::http::field::content_length)))
        return BadRequest;
    return 0;
}

// Whether a header block (request line to the blank line) folds a field over lines.
bool HasObsoleteFolding(std::string_view head)
{
    // Looks at the first byte after each line end: "A: 1\r\n 2" is a fold because a blank follows.
    // The CRLF that ends the block has nothing after it, which is why the length is checked before
    // the byte is read.
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2))
        if (at + 2 < head.size() && (head[at + 2] == ' ' || head[at + 2] == '\t'))
            return true;
    return false;
}
} // namespace

// A connection as the server tracks it, so that Stop can close it.
class SessionBase : public Connection
{
  public:
    virtual void Close() = 0;
};

// What the server and its connections share; connections hold it, so it lives as long
// as the last of them. lifeLock guards the stop flag and the bookkeeping of the open
// connections: per connection its client address and, while it waits for its client,
// since when. Lock order: lifeLock, then deferredLock; the others are leaves.
class ServerCore : public std::enable_shared_from_this<ServerCore>
{
  public:
    using Clock = std::chrono::steady_clock;

    explicit ServerCore(bool secure) : secure(secure) {}

    // Declared before the acceptor and the timer, so it is destroyed after them; their executors
    // refer to it.
    asio::io_context loop;
    ServerConfig config;
    RouteTable routes;
    const bool secure;
    // Stays 0 until Listen has bound the socket. It is atomic because other threads may ask for
    // the port while Start is running.
    std::atomic<unsigned short> port{0};

    // Hands out a shared pointer, so a call in progress keeps the wrapper it began with even if
    // SetWrapper puts in another meanwhile.
    std::shared_ptr<const Wrapper> GetWrapper()
    {
        MutexLock lock(wrapperLock);
        return wrapper;
    }
    void SetWrapper(std::shared_ptr<const Wrapper> next)
    {
        MutexLock lock(wrapperLock);
        wrapper = std::move(next);
    }

    std::shared_ptr<asio::ssl::context> GetTls()
    {
        MutexLock lock(tlsLock);
        return tls;
    }
    // Affects connections accepted from now on. Those already open hold the context they were
    // built with.
    void SetTls(std::shared_ptr<asio::ssl::context> next)
    {
        MutexLock lock(tlsLock);
        tls = std::move(next);
    }

    bool Start(const StartCallback& onStarted, std::string& error);
    void Stop();
    void Defer(std::function<void()> job);
    void JoinDeferred();
    void Forget(const SessionBase* session) EXCLUDES(lifeLock);
    // The connection waits for its client (idle) or works on a request.
    void MarkWaiting(const SessionBase* session, bool waiting) EXCLUDES(lifeLock);
    std::size_t SessionCount();
    void Call(const Handler& handler, const std::shared_ptr<Response>& response,
              const std::shared_ptr<Request>& request);

  private:
    using Waiting = std::set<std::pair<Clock::time_point, const SessionBase*>>;
    // Holds the session weakly, so being tracked does not keep a connection alive; its pending
    // operations do that through the self pointer they capture.
    struct Tracked
    {
        std::weak_ptr<SessionBase> session;
        std::string address;
        std::optional<Clock::time_point> waitingSince;
    };
    // The entry exists while the address has at least one tracked connection. Its waiting set is a
    // subset of the core's own, and SetWaitingLocked changes both together.
    struct Client
    {
        std::size_t connections = 0;
        Waiting waiting;
    };

    bool Listen(std::string& error) REQUIRES(lifeLock);
    void Accept();
    void AcceptLater();
    void OnAccepted(tcp::socket socket);
    // Stops tracking the connection; it is closed by whoever holds it.
    void UntrackLocked(std::map<const SessionBase*, Tracked>::iterator entry) REQUIRES(lifeLock);
    void SetWaitingLocked(Tracked& tracked, const SessionBase* session, bool waiting) REQUIRES(lifeLock);
    // The connection that has waited longest (of one client when given), untracked, for
    // the caller to close; null when every one is busy.
    std::shared_ptr<SessionBase> EvictLocked(Client* client) REQUIRES(lifeLock);

    Mutex wrapperLock;
    std::shared_ptr<const Wrapper> wrapper GUARDED_BY(wrapperLock);
    // Taken while a new connection picks up its context, so a reload never meets it half way.
    Mutex tlsLock;
    std::shared_ptr<asio::ssl::context> tls GUARDED_BY(tlsLock);

    Mutex lifeLock ACQUIRED_BEFORE(deferredLock);
    // Goes from false to true once and never back. It is tested under lifeLock in Start and
    // OnAccepted, so no listener and no connection is added after Stop has set it.
    bool stopping GUARDED_BY(lifeLock) = false;
    // The raw pointer is a key to compare, never to dereference: the object behind it may already
    // be in its destructor.
    std::map<const SessionBase*, Tracked> sessions GUARDED_BY(lifeLock);
    std::map<std::string, Client> clients GUARDED_BY(lifeLock);
    Waiting waiting GUARDED_BY(lifeLock);
    // Touched only on its own strand once listening.
    std::optional<tcp::acceptor> acceptor;
    // Made on the first failed accept that needs it, on the acceptor's strand, and used again
    // afterwards.
    std::optional<asio::steady_timer> acceptTimer;

    // The flag is shared with the thread and set as its last act, so Defer can tell an ended job
    // without blocking on it.
    struct DeferredJob
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    Mutex deferredLock;
    std::vector<DeferredJob> deferred GUARDED_BY(deferredLock);
};

namespace
{

// Reaches the TCP socket under either kind of stream, so the code that uses it is the same for
// plain and TLS connections.
template <typename Stream> tcp::socket& Socket(Stream& stream)
{
    return beast::get_lowest_layer(stream).socket();
}

// One connection: reads a request's header, decides from it alone whether and by whom
// the request is taken (framing, method, route, origin, the wrapper), only then reads
// the body, runs the handler, writes the reply in the order it is handed over, and reads
// the next request. Everything runs on the strand of its socket.
template <typename Stream> class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>>
{
  public:
    Session(std::shared_ptr<ServerCore> core, Stream&& stream, std::shared_ptr<asio::ssl::context> tls = nullptr)
        : core(std::move(core)), tls(std::move(tls)), stream(std::move(stream))
    {
    }
    // Takes the entry out before the memory is freed, so a later session at the same address
    // cannot meet a stale one. For an evicted session the entry is already gone and Forget does
    // nothing.
    ~Session() override { core->Forget(this); }

    void Begin()
    {
        asio::dispatch(stream.get_executor(), [self = this->shared_from_this()] { self->Handshake(); });
    }

    // May be called from any thread, as the closing itself is posted to the strand. The caller
    // only gives the order: the connection may still be open when this returns.
    void Close() override
    {
        asio::post(stream.get_executor(), [self = this->shared_from_this()] { self->CloseNow(); });
    }

    // Posts rather than dispatches: a call made on the strand itself would otherwise run at once
    // and overtake bytes posted earlier from another thread. It also means that a handler's writes
    // start after the handler's current step has returned.
    void QueueWrite(std::string bytes, WriteCallback done) override
    {
        asio::post(stream.get_executor(),
                   [self = this->shared_from_this(), bytes = std::move(bytes), done = std::move(done)]() mutable
                   { self->Enqueue(std::move(bytes), std::move(done), false, false); });
    }

    void FinishReply(std::string bytes, bool keepAlive, SharedBytes tail) override
    {
        asio::post(stream.get_executor(), [self = this->shared_from_this(), bytes = std::move(bytes), keepAlive,
                                           tail = std::move(tail)]() mutable
                   { self->Enqueue(std::move(bytes), {}, true, keepAlive, std::move(tail)); });
    }

  private:
    using Parser = beast::http::request_parser<beast::http::string_body>;

    // One entry of the write queue. It owns bytes and tail while they are being written, since the
    // Asio buffers only point at them. The entry marked last ends the reply, and keepAlive then
    // chooses between the next request and closing.
    struct Pending
    {
        std::string bytes;
        WriteCallback done;
        bool last = false;
        bool keepAlive = false;
        SharedBytes tail;
    };

    // A plain connection has nothing to negotiate and goes straight to its first header. For TLS
    // the handshake gets a headerTimeout of its own, and ReadHeader then sets a fresh one.
    void Handshake()
    {
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>)
            ReadHeader();
        else
        {
            beast::get_lowest_layer(stream).expires_after(core->config.headerTimeout);
            stream.async_handshake(asio::ssl::stream_base::server,
                                   [self = this->shared_from_this()](beast::error_code error)
                                   {
                                       if (error)
                                           self->CloseNow();
                                       else
                                           self->ReadHeader();
                                   });
        }
    }

    void ReadHeader()
    {
        if (closed)
            return;
        // An idle connection may be evicted to make room. After eviction it is no longer tracked,
        // and this call has no effect.
        core->MarkWaiting(this, true);
        // A Beast parser serves one message, so each request gets a new one. The buffer is kept
        // instead, because it may already hold the start of the next request.
        parser.emplace();
        // Not eager: put stops after the header, so the route can be chosen before a byte of the
        // body is taken.
        parser->eager(false);
        parser->header_limit(static_cast<std::uint32_t>(core->config.maxHeader));
        // The route's cap applies once the route is known.
        parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        scanned = 0;
        // Set once per header and not renewed by ScanHeader, so the limit covers the idle time
        // between requests and the whole header together. A client sending one byte at a time
        // gains no extra time.
        beast::get_lowest_layer(stream).expires_after(core->config.headerTimeout);
        ScanHeader();
    }

    std::string_view Buffered() const { return {static_cast<const char*>(buffer.data().data()), buffer.size()}; }

    // Looks for the end of the header in what has arrived, reading more until it is there.
    void ScanHeader()
    {
        // Blank lines before a request line are skipped.
        while (Buffered().substr(0, 2) == "\r\n")
            buffer.consume(2);
        std::string_view data = Buffered();
        std::size_t end = data.find(HeaderEnd, scanned);
        if (end != std::string_view::npos)
            return ParseHeader(data.substr(0, end + HeaderEnd.size()));
        // The last three bytes may be the start of the blank line, so the next search begins
        // there. With 10 bytes held it begins at 7, and a "\r\n\r" already received is matched
        // once its "\n" arrives.
        scanned = data.size() < HeaderEnd.size() ? 0 : data.size() - HeaderEnd.size() + 1;
        if (data.size() > core->config.maxHeader)
        {
            // Tells an overlong request line from too many fields: with no line end yet, or a
            // first line longer than maxTarget, the target is blamed (414), otherwise the fields
            // (431).
            std::size_t line = data.find("\r\n");
            return Refuse(line == std::string_view::npos || line > core->config.maxTarget ? UriTooLong
                                                                                          : HeaderFieldsTooLarge);
        }
        stream.async_read_some(buffer.prepare(ReadPart),
                               [self = this->shared_from_this()](beast::error_code error, std::size_t count)
                               {
                                   if (error)
                                       return self->CloseNow();
                                   self->buffer.commit(count);
                                   // Marking again restarts the waiting time, so a client that
                                   // keeps sending moves behind the silent ones in the order of
                                   // eviction. The stream's deadline is not moved by this.
                                   self->core->MarkWaiting(self.get(), true);
                                   self->ScanHeader();
                               });
    }

    void ParseHeader(std::string_view head)
    {
        // Needed besides the check in ScanHeader: the read that crosses the limit may also bring
        // the blank line. The block ends with one, so a line end is found here for certain.
        if (head.size() > core->config.maxHeader)
            return Refuse(head.find("\r\n") > core->config.maxTarget ? UriTooLong : HeaderFieldsTooLarge);
        // Checked on the raw bytes, since the parsed fields no longer show where a line was
        // folded.
        if (HasObsoleteFolding(head))
            return Refuse(BadRequest);
        beast::error_code error;
        std::size_t used = parser->put(asio::buffer(head.data(), head.size()), error);
        if (error == beast::http::error::header_limit)
            return Refuse(HeaderFieldsTooLarge);
        if (error || !parser->is_header_done())
            return Refuse(BadRequest);
        // head points into this buffer and must not be used after this line. What follows the
        // header, a body or a further request, stays buffered.
        buffer.consume(used);
        OnHeader();
    }

    void OnHeader()
    {
        // From here the server is the one at work: the connection leaves the waiting sets, so it
        // cannot be evicted, and the timeout is lifted so that a slow handler is not cut off.
        core->MarkWaiting(this, false);
        beast::get_lowest_layer(stream).expires_never();
        auto& message = parser->get();
        // The earlier length checks look at the first line only when the whole header is too
        // large. A long target in a header within its limit is caught here.
        if (message.target().size() > core->config.maxTarget)
            return Refuse(UriTooLong);
        if (int fault = FramingFault(message))
            return Refuse(fault);

        auto request = std::make_shared<Request>();
        request->isHttps = core->secure;
        request->method = std::string(message.method_string().data(), message.method_string().size());
        std::string_view target(message.target().data(), message.target().size());
        size_t question = target.find('?');
        // Without a question mark the position is npos and the whole target is the path. "/a?b=1"
        // gives path "/a" and queryString "b=1"; nothing is decoded here.
        request->path = std::string(target.substr(0, question));
        if (question != std::string_view::npos)
            request->queryString = std::string(target.substr(question + 1));
        request->httpVersion = message.version() == 10 ? "1.0" : "1.1";
        for (const auto& field : message)
            request->header.emplace(std::string(field.name_string().data(), field.name_string().size()),
                                    std::string(field.value().data(), field.value().size()));
        beast::error_code failure;
        // The peer may have gone already. The error is then kept from throwing, and remoteAddress
        // is left unset.
        auto peer = Socket(stream).remote_endpoint(failure);
        if (!failure)
            request->remoteAddress = peer.address().to_string();

        // A browser posting for another site (or from a sandboxed, "null" origin) is
        // refused: only the server's own pages post with an Origin.
        if (message.method() == beast::http::verb::post && message.count(beast::http::field::origin) &&
            IsForeignOrigin(request->HeaderValue("Origin"), core->secure, request->HeaderValue("Host")))
            return Refuse(Forbidden);

        RouteChoice choice = core->routes.Choose(request->method, request->path, request->pathMatch);
        // Without a handler the answer depends on the method: 501 if Beast does not know the verb,
        // 405 if it does.
        if (!choice.handler)
            return Refuse(message.method() == beast::http::verb::unknown ? NotImplemented : MethodNotAllowed);
        // The route's own cap wins over the general one. A declared length above it is refused
        // before the wrapper runs and before the client is told to continue. A chunked body
        // declares no length, so its cap is enforced while ReadBody runs.
        const std::uint64_t cap = choice.maxBody.value_or(core->config.maxBody);
        if (choice.readsBody && parser->content_length() && *parser->content_length() > cap)
            return Refuse(PayloadTooLarge);

        const bool keepAlive = message.keep_alive();
        // The parser is done after the header alone when the request announces no body, so this is
        // false for a usual GET.
        const bool bodyPending = !parser->is_done();
        auto expect = message.find(beast::http::field::expect);
        const bool wantsContinue = expect != message.end() && beast::iequals(expect->value(), "100-continue");
        // Until the body is read, a reply (a refusal of the wrapper) ends the connection.
        auto response = std::make_shared<Response>(this->shared_from_this(), keepAlive && !bodyPending);

        // Stands in for the handler when the wrapper is called. A wrapper may keep it and call it
        // later from another thread: the captured self keeps the session alive, and the dispatch
        // brings the work back to the strand. If it is never called, the body is never read.
        Handler gate = [self = this->shared_from_this(), handler = std::move(choice.handler),
                        readsBody = choice.readsBody, cap, keepAlive, bodyPending,
                        wantsContinue](std::shared_ptr<Response> response, std::shared_ptr<Request> request)
        {
            asio::dispatch(self->stream.get_executor(),
                           [self, handler, readsBody, cap, keepAlive, bodyPending, wantsContinue, response, request]
                           {
                               // Nothing to read, or a route that does not want the body. In the
                               // second case the unread bytes are still on the connection, and the
                               // response was made without keep-alive so that they are not taken
                               // for the next request.
                               if (!bodyPending || !readsBody)
                                   return self->Run(handler, response, request);
                               // The body will now be read to its end, so the connection can again
                               // be kept if the client asked for that.
                               response->SetKeepAlive(keepAlive);
                               // Sent only once the wrapper has let the request pass, so a client
                               // that waits for this line does not send a body that is going to be
                               // refused. It is not marked last, as the real reply follows.
                               if (wantsContinue)
                                   self->Enqueue(ContinueReply, {}, false, false);
                               self->ReadBody(cap, handler, response, request);
                           });
        };
        try
        {
            // The try block catches what the wrapper throws before it returns. Exceptions of the
            // route's handler are caught in Run, which may be entered later, after this call has
            // ended.
            core->Call(gate, response, request);
        }
        catch (const std::exception& exception)
        {
            Failed(*request, *response, exception.what());
        }
        catch (...)
        {
            Failed(*request, *response, nullptr);
        }
    }

    void Run(const Handler& handler, const std::shared_ptr<Response>& response, const std::shared_ptr<Request>& request)
    {
        try
        {
            handler(response, request);
        }
        catch (const std::exception& exception)
        {
            Failed(*request, *response, exception.what());
        }
        catch (...)
        {
            Failed(*request, *response, nullptr);
        }
    }

    static void Failed(const Request& request, Response& response, const char* what)
    {
        std::string text = "Exception in web handler of " + request.method + " " + request.path;
        if (what)
            text += std::string(": ") + what;
        // The method and path were chosen by the client, which is why the text goes through the
        // escaping variant of the log.
        Log::Instance().AddEscaped(LogType::Error, text);
        response.Fail();
    }

    // The time by which the next part of the body must have come: the body's start, the
    // grace and the time the bytes so far are worth at the least rate, but never more
    // than the longest pause after now.
    ServerCore::Clock::time_point BodyDeadline() const
    {
        const auto& config = core->config;
        const auto now = ServerCore::Clock::now();
        // With minBodyRate 1000, 20000 received bytes are worth 20000 * 1000 / 1000 = 20000 ms.
        // With a grace of 5 s the next part must then come within 25 s of the body's start, or
        // within contentTimeout from now if that is sooner.
        const auto byRate =
            bodyStart + config.bodyGrace +
            std::chrono::milliseconds(config.minBodyRate == 0
                                          ? config.contentTimeout.count()
                                          : static_cast<std::int64_t>(bodyBytes * 1000 / config.minBodyRate));
        return std::min(byRate, now + config.contentTimeout);
    }

    void ReadBody(std::uint64_t cap, Handler handler, std::shared_ptr<Response> response,
                  std::shared_ptr<Request> request)
    {
        // Replaces the unlimited setting of ReadHeader now that the route is known. Switching to
        // eager lets the parser go on from the header into the body.
        parser->body_limit(cap);
        parser->eager(true);
        bodyStart = ServerCore::Clock::now();
        bodyBytes = 0;
        core->MarkWaiting(this, true);
        ReadBodyPart(std::move(handler), std::move(response), std::move(request));
    }

    void ReadBodyPart(Handler handler, std::shared_ptr<Response> response, std::shared_ptr<Request> request)
    {
        if (closed)
            return;
        // Computed anew for each part, since the bytes received so far buy more time. Body bytes
        // that came along with the header are still in the buffer and are parsed first.
        beast::get_lowest_layer(stream).expires_at(BodyDeadline());
        beast::http::async_read_some(
            stream, buffer, *parser,
            [self = this->shared_from_this(), handler = std::move(handler), response = std::move(response),
             request = std::move(request)](beast::error_code error, std::size_t count) mutable
            {
                self->bodyBytes += count;
                // Must come before the category test: body_limit belongs to the same category and
                // would otherwise be answered with 400 instead of 413.
                if (error == beast::http::error::body_limit)
                    return self->Refuse(PayloadTooLarge);
                // Beast's HTTP errors share one category, so comparing with that of bad_chunk
                // stands for a malformed message of whatever kind. Errors from elsewhere, such as
                // a timeout or a reset, leave nobody to answer and close the connection.
                if (error && error.category() == beast::http::make_error_code(beast::http::error::bad_chunk).category())
                    return self->Refuse(BadRequest);
                if (error)
                    return self->CloseNow();
                if (!self->parser->is_done())
                {
                    self->core->MarkWaiting(self.get(), true);
                    return self->ReadBodyPart(std::move(handler), std::move(response), std::move(request));
                }
                self->core->MarkWaiting(self.get(), false);
                beast::get_lowest_layer(self->stream).expires_never();
                // Moved out rather than copied; ReadHeader replaces the parser before the next
                // request.
                request->content = std::move(self->parser->get().body());
                self->Run(handler, response, request);
            });
    }

    // Runs on the strand and queues directly. Unmarking comes first, so the connection is not
    // evicted while its refusal is still being written, and the closing follows in Written.
    void Refuse(int status)
    {
        core->MarkWaiting(this, false);
        Enqueue(ClosingReply(status), {}, true, false);
    }

    // Must run on the strand. One write is in flight at a time: while writing is set the entry
    // just waits, and Written starts it in its turn. On a closed connection the callback is told
    // operation_aborted at once, so that its owner is not left waiting.
    void Enqueue(std::string bytes, WriteCallback done, bool last, bool keepAlive, SharedBytes tail = {})
    {
        if (closed)
        {
            if (done)
                done(asio::error::operation_aborted);
            return;
        }
        writes.push_back({std::move(bytes), std::move(done), last, keepAlive, std::move(tail)});
        if (!writing)
            WriteNext();
    }

    void WriteNext()
    {
        if (writes.empty())
            return;
        // The entry stays at the front of the queue during the write because the buffers point
        // into it. Adding entries at the back of a deque does not move it.
        Pending& next = writes.front();
        // An empty entry sends nothing but still counts: its callback runs, and if it is the last
        // of a reply the connection goes on or closes.
        if (next.bytes.empty() && next.tail.bytes.empty())
            return Written({});
        writing = true;
        beast::get_lowest_layer(stream).expires_after(core->config.contentTimeout);
        auto done = [self = this->shared_from_this()](beast::error_code error, std::size_t)
        {
            // Cleared before Written, which looks at this flag to decide whether it may start the
            // next write.
            self->writing = false;
            self->Written(error);
        };
        const asio::const_buffer tail(next.tail.bytes.data(), next.tail.bytes.size());
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>)
        {
            // One gathering write of the head and the shared body.
            const std::array<asio::const_buffer, 2> parts{asio::buffer(next.bytes), tail};
            asio::async_write(stream, parts, std::move(done));
        }
        else if (next.bytes.empty() || tail.size() == 0)
            asio::async_write(stream, next.bytes.empty() ? tail : asio::buffer(next.bytes), std::move(done));
        else
        {
            // The TLS stream takes the head and the shared body one after the other.
            asio::async_write(stream, asio::buffer(next.bytes),
                              [self = this->shared_from_this(), tail, done = std::move(done)](beast::error_code error,
                                                                                              std::size_t count) mutable
                              {
                                  if (error)
                                      return done(error, count);
                                  asio::async_write(self->stream, tail, std::move(done));
                              });
        }
    }

    void Written(beast::error_code error)
    {
        // Taken off the queue before the callback runs, so the queue is already in order if the
        // callback leads to a close. The callback is told the result first; on an error CloseNow
        // then aborts the entries behind it.
        Pending done = std::move(writes.front());
        writes.pop_front();
        if (done.done)
            done.done(error);
        if (error)
            return CloseNow();
        // The reply is complete. With keep-alive the next header is read, perhaps from bytes
        // already buffered; otherwise the connection closes here, after its last byte was handed
        // to the socket.
        if (done.last)
        {
            beast::get_lowest_layer(stream).expires_never();
            if (done.keepAlive)
                ReadHeader();
            else
                CloseNow();
            return;
        }
        if (!writing)
            WriteNext();
    }

    void CloseNow()
    {
        if (closed)
            return;
        // Set first, so a second call does nothing and whatever is queued from now on is aborted
        // in Enqueue. Closing the stream makes pending operations end with an error, which
        // releases the references that keep the session alive.
        closed = true;
        beast::error_code ignored;
        Socket(stream).shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(stream).close();
        std::deque<Pending> abandoned;
        abandoned.swap(writes);
        // Written takes the front entry off when the cancelled write ends, so that entry goes back
        // into the queue. The callbacks of the others would not be reached again and are called
        // below.
        if (writing && !abandoned.empty())
        {
            // The write in flight reports itself.
            writes.push_back(std::move(abandoned.front()));
            abandoned.pop_front();
        }
        for (auto& pending : abandoned)
            if (pending.done)
                pending.done(asio::error::operation_aborted);
    }

    std::shared_ptr<ServerCore> core;
    // Declared before stream and so destroyed after it.
    std::shared_ptr<asio::ssl::context> tls; // kept for the life of the TLS stream
    Stream stream;
    // Outlives the single request: bytes sent ahead by a client that does not wait for replies are
    // used by the next ReadHeader.
    beast::flat_buffer buffer;
    // How far the buffer was searched for the end of the header.
    std::size_t scanned = 0;
    std::optional<Parser> parser;
    ServerCore::Clock::time_point bodyStart;
    std::uint64_t bodyBytes = 0;
    std::deque<Pending> writes;
    bool writing = false;
    bool closed = false;
};

} // namespace

void ServerCore::Call(const Handler& handler, const std::shared_ptr<Response>& response,
                      const std::shared_ptr<Request>& request)
{
    std::shared_ptr<const Wrapper> current = GetWrapper();
    // With no wrapper set, or an empty one, the handler is called directly. Otherwise the wrapper
    // decides whether, when and on which thread it goes on.
    if (current && *current)
        (*current)(response, request, handler);
    else
        handler(response, request);
}

bool ServerCore::Listen(std::string& error)
{
    boost::system::error_code failure;
    acceptor.emplace(asio::make_strand(loop));
    // One attempt at an endpoint. It closes the acceptor first, so a second attempt starts afresh.
    // Errors of the options are overwritten by bind, which leaves open, bind and listen to decide
    // the outcome.
    auto open = [&](const tcp::endpoint& endpoint)
    {
        failure.clear();
        acceptor->close(failure);
        acceptor->open(endpoint.protocol(), failure);
        if (failure)
            return false;
        // Lets the IPv6 socket take IPv4 clients too. Those appear with a mapped address beginning
        // "::ffff:", which is what the count per address and the request then see.
        if (endpoint.protocol() == tcp::v6())
            acceptor->set_option(asio::ip::v6_only(false), failure);
        acceptor->set_option(asio::socket_base::reuse_address(true), failure);
        int queue = config.fastOpenQueue;
        // Without TCP fast open the server works as well: a failure is ignored.
        ::setsockopt(acceptor->native_handle(), IPPROTO_TCP, TCP_FASTOPEN, &queue, sizeof(queue));
        acceptor->bind(endpoint, failure);
        if (!failure)
            acceptor->listen(config.backlog, failure);
        return !failure;
    };
    bool listening = false;
    if (config.address.empty())
    {
        listening = open(tcp::endpoint(asio::ip::address_v6::any(), config.port));
        // Tries IPv4 alone when the dual socket fails, as on a host without IPv6. A port already
        // in use is reported instead, since the other family would not cure it.
        if (!listening && failure != asio::error::address_in_use)
            listening = open(tcp::endpoint(asio::ip::address_v4::any(), config.port));
    }
    else
    {
        auto address = asio::ip::make_address(config.address, failure);
        if (!failure)
            listening = open(tcp::endpoint(address, config.port));
    }
    if (!listening)
    {
        error = failure.message();
        acceptor.reset();
        return false;
    }
    // Asked of the socket rather than taken from the settings: with a configured port of 0 the
    // system picks one, and this is the number that onStarted is given.
    port = acceptor->local_endpoint().port();
    return true;
}

// Blocks until the loop has no work left, which after a good start means after Stop has closed the
// acceptor and the connections have ended. The calling thread is one of the workers. A false
// return means that nothing was started.
bool ServerCore::Start(const StartCallback& onStarted, std::string& error)
{
    {
        // Held across the check and Listen, so a Stop at the same moment either prevents the
        // listening or finds the acceptor and closes it.
        MutexLock lock(lifeLock);
        if (stopping)
        {
            error = "stopped";
            return false;
        }
        if (!Listen(error))
            return false;
    }
    asio::post(acceptor->get_executor(), [self = shared_from_this()] { self->Accept(); });
    if (onStarted)
        onStarted(port);
    std::vector<std::thread> workers;
    // Counts from 1 because the caller runs the loop too: with threads = 4, three are started
    // here, and with 1 or less none.
    for (int i = 1; i < config.threads; ++i)
        workers.emplace_back(
            [this]
            {
                // Linux allows 15 characters plus the terminator and refuses a longer name
                // altogether, hence the cut.
                pthread_setname_np(pthread_self(), config.threadName.substr(0, 15).c_str());
                loop.run();
            });
    loop.run();
    for (auto& worker : workers)
        worker.join();
    return true;
}

void ServerCore::Accept()
{
    // Stop may have closed the acceptor since the last accept, for instance during the pause of
    // AcceptLater. Returning without a new accept is what lets the loop run out of work.
    if (!acceptor->is_open())
        return;
    // The new socket gets a strand of its own, which its session then uses, while this callback
    // runs on the acceptor's strand.
    acceptor->async_accept(asio::make_strand(loop),
                           [self = shared_from_this()](boost::system::error_code error, tcp::socket socket)
                           {
                               if (error == asio::error::operation_aborted || !self->acceptor->is_open())
                                   return;
                               if (!error)
                                   self->OnAccepted(std::move(socket));
                               else if (error == asio::error::no_descriptors || error.value() == ENFILE ||
                                        error == asio::error::no_buffer_space || error == asio::error::no_memory)
                               {
                                   // Out of descriptors: the connection that has waited
                                   // longest for its client makes room, and the next try
                                   // comes a little later instead of spinning.
                                   std::shared_ptr<SessionBase> victim;
                                   {
                                       MutexLock lock(self->lifeLock);
                                       victim = self->EvictLocked(nullptr);
                                   }
                                   if (victim)
                                       victim->Close();
                                   return self->AcceptLater();
                               }
                               self->Accept();
                           });
}

void ServerCore::AcceptLater()
{
    if (!acceptTimer)
        acceptTimer.emplace(acceptor->get_executor());
    acceptTimer->expires_after(AcceptRetry);
    acceptTimer->async_wait(
        [self = shared_from_this()](boost::system::error_code error)
        {
            if (!error)
                self->Accept();
        });
}

void ServerCore::OnAccepted(tcp::socket socket)
{
    boost::system::error_code failure;
    // Replies go out as soon as they are written, not when the peer acknowledges the last
    // part (small answers after a large one would wait for its delayed acknowledgement).
    socket.set_option(tcp::no_delay(true), failure);
    // The client may be gone already. Sockets whose address cannot be read share the empty string
    // and are counted together as one client.
    auto peer = socket.remote_endpoint(failure);
    const std::string address = failure ? std::string() : peer.address().to_string();
    std::function<void()> begin;
    // Declared outside the locked block on purpose: dropping the last reference runs the session's
    // destructor, which takes lifeLock in Forget.
    std::shared_ptr<SessionBase> victim;
    std::shared_ptr<asio::ssl::context> context;
    if (secure && !(context = GetTls()))
        return; // no certificate yet: nobody can be served
    {
        MutexLock lock(lifeLock);
        if (stopping)
            return;
        auto known = clients.find(address);
        // A client at its own limit gives up one of its own waiting connections, never another
        // client's. As one goes for one that comes, the total does not grow and its limit need not
        // be tested.
        if (known != clients.end() && known->second.connections >= config.maxConnectionsPerAddress)
        {
            victim = EvictLocked(&known->second);
            if (!victim)
                return; // every connection of this client is busy: the new one closes
        }
        else if (sessions.size() >= config.maxConnections)
        {
            victim = EvictLocked(nullptr);
            if (!victim)
                return;
        }
        std::shared_ptr<SessionBase> session;
        if (secure)
        {
            auto tlsSession = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
                shared_from_this(),
                beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *context), context);
            session = tlsSession;
            begin = [tlsSession] { tlsSession->Begin(); };
        }
        else
        {
            auto plainSession =
                std::make_shared<Session<beast::tcp_stream>>(shared_from_this(), beast::tcp_stream(std::move(socket)));
            session = plainSession;
            begin = [plainSession] { plainSession->Begin(); };
        }
        // Looks the client up again instead of using the iterator from above: evicting its last
        // connection erases the entry, and this makes a new one.
        ++clients[address].connections;
        sessions[session.get()] = {session, address, std::nullopt};
    }
    if (victim)
        victim->Close();
    // Called after the lock is released, as it may run at once on this thread and reach
    // MarkWaiting, which takes lifeLock. The session is already tracked by then, so the marking
    // finds it.
    begin();
}

std::shared_ptr<SessionBase> ServerCore::EvictLocked(Client* client)
{
    Waiting& candidates = client ? client->waiting : waiting;
    while (!candidates.empty())
    {
        // The pairs sort by time first, so the front has waited longest; the pointer only
        // separates equal times.
        const SessionBase* key = candidates.begin()->second;
        auto entry = sessions.find(key);
        if (entry == sessions.end())
        {
            candidates.erase(candidates.begin());
            continue;
        }
        // Gives null when the session is already being destroyed. Its entry is removed all the
        // same, and the Forget of its destructor then finds nothing.
        auto session = entry->second.session.lock();
        UntrackLocked(entry);
        if (session)
            return session;
    }
    return nullptr;
}

void ServerCore::UntrackLocked(std::map<const SessionBase*, Tracked>::iterator entry)
{
    // Has to come first: it needs the client's entry to clean that waiting set, and the entry may
    // be erased just below. The session's own entry goes last because its address is still used.
    SetWaitingLocked(entry->second, entry->first, false);
    auto client = clients.find(entry->second.address);
    if (client != clients.end() && --client->second.connections == 0)
        clients.erase(client);
    sessions.erase(entry);
}

// Here now is the wanted state and waiting is the member set, unlike in the declaration. The old
// pair is removed by its stored time, which is part of the key; a waiting session marked again
// therefore gets a new time and goes to the end.
void ServerCore::SetWaitingLocked(Tracked& tracked, const SessionBase* session, bool now)
{
    auto client = clients.find(tracked.address);
    if (tracked.waitingSince)
    {
        waiting.erase({*tracked.waitingSince, session});
        if (client != clients.end())
            client->second.waiting.erase({*tracked.waitingSince, session});
        tracked.waitingSince.reset();
    }
    if (!now)
        return;
    tracked.waitingSince = Clock::now();
    waiting.insert({*tracked.waitingSince, session});
    if (client != clients.end())
        client->second.waiting.insert({*tracked.waitingSince, session});
}

void ServerCore::MarkWaiting(const SessionBase* session, bool now)
{
    MutexLock lock(lifeLock);
    auto entry = sessions.find(session);
    if (entry != sessions.end())
        SetWaitingLocked(entry->second, session, now);
}

void ServerCore::Forget(const SessionBase* session)
{
    MutexLock lock(lifeLock);
    auto entry = sessions.find(session);
    if (entry != sessions.end())
        UntrackLocked(entry);
}

// Counts tracked connections. An evicted one is no longer included even if it is still closing,
// while a closed one counts until it is destroyed.
std::size_t ServerCore::SessionCount()
{
    MutexLock lock(lifeLock);
    return sessions.size();
}

// Runs the job on a thread of its own, which keeps slow work off the loop's threads. The job must
// handle its own exceptions, as one that escapes a std::thread ends the process.
void ServerCore::Defer(std::function<void()> job)
{
    std::vector<DeferredJob> ended;
    {
        MutexLock lock(deferredLock);
        // Jobs that have ended are joined as new ones come, so that they do not pile up.
        for (auto next = deferred.begin(); next != deferred.end();)
            if (next->ended->load())
            {
                ended.push_back(std::move(*next));
                next = deferred.erase(next);
            }
            else
                ++next;
        auto flag = std::make_shared<std::atomic<bool>>(false);
        deferred.push_back({std::thread(
                                [job = std::move(job), flag]
                                {
                                    pthread_setname_np(pthread_self(), "HttpDeferred");
                                    job();
                                    flag->store(true);
                                }),
                            flag});
    }
    // Joined without the lock. These threads have set their flag, so the wait is short, and a job
    // that calls Defer itself never finds itself here because its flag is set after it returns.
    for (auto& done : ended)
        done.thread.join();
}

void ServerCore::JoinDeferred()
{
    // Repeats until a pass finds the list empty, because a running job may defer another. The list
    // is swapped out so that the joins happen without the lock that such a Defer needs.
    for (;;)
    {
        std::vector<DeferredJob> jobs;
        {
            MutexLock lock(deferredLock);
            jobs.swap(deferred);
        }
        if (jobs.empty())
            return;
        for (auto& job : jobs)
        {
            if (job.thread.get_id() == std::this_thread::get_id())
                job.thread.detach(); // a job that stops the server ends on its own
            else
                job.thread.join();
        }
    }
}

void ServerCore::Stop()
{
    {
        MutexLock lock(lifeLock);
        if (stopping)
            return;
        stopping = true;
        // There is no acceptor if Start was never called or could not listen. The close is posted
        // because the acceptor belongs to its strand.
        if (acceptor)
            asio::post(acceptor->get_executor(),
                       [self = shared_from_this()]
                       {
                           boost::system::error_code ignored;
                           self->acceptor->close(ignored);
                       });
    }
    // Comes before the connections are closed, so that jobs still working on a reply can hand it
    // over. New connections are already turned away by the flag.
    JoinDeferred();
    std::vector<std::shared_ptr<SessionBase>> open;
    {
        MutexLock lock(lifeLock);
        for (auto& [key, tracked] : sessions)
            if (auto alive = tracked.session.lock())
                open.push_back(alive);
    }
    // The list holds the sessions alive and is used without lifeLock, which they need themselves
    // when they are marked or forgotten.
    for (auto& session : open)
        session->Close();
    routes.Clear();
}

template <typename Transport> Server<Transport>::Server() : core(std::make_shared<ServerCore>(Transport::Secure)) {}

// Handlers left in the loop hold the core or its sessions, and the core owns the loop. Unless they
// run, that circle would keep all of them alive.
template <typename Transport> Server<Transport>::~Server()
{
    Stop();
    // A job deferred while Stop ran, and the replies released after the loop ended:
    // their work runs here, so that no connection outlives the server.
    core->JoinDeferred();
    // Clears the stopped state that run leaves behind when it has no more work. Without it poll
    // would return at once and run nothing.
    core->loop.restart();
    core->loop.poll();
}

template <typename Transport> RouteTable& Server<Transport>::Routes()
{
    return core->routes;
}

template <typename Transport> void Server<Transport>::SetWrapper(std::shared_ptr<const Wrapper> wrapper)
{
    core->SetWrapper(std::move(wrapper));
}

template <typename Transport>
bool Server<Transport>::LoadCertificate(const std::string& chainPem, const std::string& keyPem,
                                        std::string& error) requires Transport::Secure
{
    auto context = MakeTlsContext(chainPem, keyPem, error);
    if (!context)
        return false;
    core->SetTls(std::move(context));
    return true;
}

template <typename Transport> bool Server<Transport>::Start(const StartCallback& onStarted, std::string& error)
{
    // The core works on this copy and reads it from its threads without a lock. Changing the
    // server's settings after Start does not reach it.
    core->config = config;
    return core->Start(onStarted, error);
}

template <typename Transport> void Server<Transport>::Stop()
{
    core->Stop();
}

// Can be called while Stop is running; the destructor joins once more for jobs that come that
// late.
template <typename Transport> void Server<Transport>::Defer(std::function<void()> job)
{
    core->Defer(std::move(job));
}

template <typename Transport> void Server<Transport>::JoinDeferred()
{
    core->JoinDeferred();
}

template <typename Transport> unsigned short Server<Transport>::Port() const
{
    return core->port;
}

template <typename Transport> std::size_t Server<Transport>::SessionCount() const
{
    return core->SessionCount();
}

// The member templates are defined in this source file, so other sources can link only against the
// two transports instantiated here. Another transport needs its own line.
template class Server<Plain>;
template class Server<Tls>;

} // namespace Http
