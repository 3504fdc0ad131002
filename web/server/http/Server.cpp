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

#include <atomic>
#include <deque>
#include <map>
#include <optional>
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

std::string ClosingReply(int status)
{
    std::string text = "HTTP/1.1 " + std::to_string(status) + " ";
    auto reason = beast::http::obsolete_reason(static_cast<beast::http::status>(status));
    text.append(reason.data(), reason.size());
    text += "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    return text;
}
} // namespace

// A connection as the server tracks it, so that Stop can close it.
class SessionBase : public Connection
{
  public:
    virtual void Close() = 0;
};

// What the server and its connections share; connections hold it, so it lives as long
// as the last of them. Lock order: lifeLock, then deferredLock; the others are leaves.
class ServerCore : public std::enable_shared_from_this<ServerCore>
{
  public:
    explicit ServerCore(bool secure) : secure(secure) {}

    asio::io_context loop;
    ServerConfig config;
    RouteTable routes;
    const bool secure;
    std::atomic<unsigned short> port{0};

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
    void SetTls(std::shared_ptr<asio::ssl::context> next)
    {
        MutexLock lock(tlsLock);
        tls = std::move(next);
    }

    bool Start(const StartCallback& onStarted, std::string& error);
    void Stop();
    void Defer(std::function<void()> job);
    void JoinDeferred();
    void Forget(const SessionBase* session);
    std::size_t SessionCount();
    void Call(const Handler& handler, const std::shared_ptr<Response>& response,
              const std::shared_ptr<Request>& request);

  private:
    bool Listen(std::string& error) REQUIRES(lifeLock);
    void Accept();
    void OnAccepted(tcp::socket socket);

    Mutex wrapperLock;
    std::shared_ptr<const Wrapper> wrapper GUARDED_BY(wrapperLock);
    // Taken while a new connection picks up its context, so a reload never meets it half way.
    Mutex tlsLock;
    std::shared_ptr<asio::ssl::context> tls GUARDED_BY(tlsLock);

    // Guards the stop flag and the open connections.
    Mutex lifeLock ACQUIRED_BEFORE(deferredLock);
    bool stopping GUARDED_BY(lifeLock) = false;
    std::map<const SessionBase*, std::weak_ptr<SessionBase>> sessions GUARDED_BY(lifeLock);
    // Touched only on its own strand once listening.
    std::optional<tcp::acceptor> acceptor;

    Mutex deferredLock;
    std::vector<std::thread> deferred GUARDED_BY(deferredLock);
};

namespace
{

template <typename Stream> tcp::socket& Socket(Stream& stream)
{
    return beast::get_lowest_layer(stream).socket();
}

// One connection: reads a request, runs its handler, writes the reply in the order it
// is handed over, then reads the next one. Everything runs on the strand of its socket.
template <typename Stream> class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>>
{
  public:
    Session(std::shared_ptr<ServerCore> core, Stream&& stream, std::shared_ptr<asio::ssl::context> tls = nullptr)
        : core(std::move(core)), tls(std::move(tls)), stream(std::move(stream))
    {
    }
    ~Session() override { core->Forget(this); }

    void Begin()
    {
        asio::dispatch(stream.get_executor(), [self = this->shared_from_this()] { self->Handshake(); });
    }

    void Close() override
    {
        asio::post(stream.get_executor(), [self = this->shared_from_this()] { self->CloseNow(); });
    }

    void QueueWrite(std::string bytes, WriteCallback done) override
    {
        asio::post(stream.get_executor(),
                   [self = this->shared_from_this(), bytes = std::move(bytes), done = std::move(done)]() mutable
                   { self->Enqueue(std::move(bytes), std::move(done), false, false); });
    }

    void FinishReply(std::string bytes, bool keepAlive) override
    {
        asio::post(stream.get_executor(),
                   [self = this->shared_from_this(), bytes = std::move(bytes), keepAlive]() mutable
                   { self->Enqueue(std::move(bytes), {}, true, keepAlive); });
    }

  private:
    struct Pending
    {
        std::string bytes;
        WriteCallback done;
        bool last = false;
        bool keepAlive = false;
    };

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
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(core->config.maxHeader));
        parser->body_limit(core->config.maxBody);
        beast::get_lowest_layer(stream).expires_after(core->config.headerTimeout);
        beast::http::async_read_header(stream, buffer, *parser,
                                       [self = this->shared_from_this()](beast::error_code error, std::size_t)
                                       { self->OnHeader(error); });
    }

    // The header did not fit: a target too long (or a request line not even parsed),
    // or else header fields too large.
    bool TargetTooLong() const
    {
        auto target = parser->get().target();
        return target.empty() || target.size() > core->config.maxTarget;
    }

    void OnHeader(beast::error_code error)
    {
        if (error == beast::http::error::header_limit)
            return Refuse(TargetTooLong() ? 414 : 431);
        if (error == beast::http::error::body_limit)
            return Refuse(413);
        if (error == beast::http::error::end_of_stream || error == beast::error::timeout ||
            error == asio::error::operation_aborted)
            return CloseNow();
        if (error)
        {
            // A request the parser refuses gets 400; a broken connection just ends.
            if (error.category() == beast::http::make_error_code(beast::http::error::end_of_stream).category())
                return Refuse(400);
            return CloseNow();
        }
        auto& message = parser->get();
        if (message.target().size() > core->config.maxTarget)
            return Refuse(414);
        auto expect = message.find(beast::http::field::expect);
        bool wantsContinue = expect != message.end() && beast::iequals(expect->value(), "100-continue");
        if (parser->is_done())
            return Dispatch();
        if (wantsContinue)
            return Enqueue(
                ContinueReply,
                [self = this->shared_from_this()](const boost::system::error_code& failure)
                {
                    if (!failure)
                        self->ReadBody();
                },
                false, false);
        ReadBody();
    }

    void ReadBody()
    {
        beast::get_lowest_layer(stream).expires_after(core->config.contentTimeout);
        beast::http::async_read(stream, buffer, *parser,
                                [self = this->shared_from_this()](beast::error_code error, std::size_t)
                                {
                                    if (error == beast::http::error::body_limit)
                                        self->Refuse(413);
                                    else if (error)
                                        self->CloseNow();
                                    else
                                        self->Dispatch();
                                });
    }

    void Refuse(int status) { Enqueue(ClosingReply(status), {}, true, false); }

    void Dispatch()
    {
        beast::get_lowest_layer(stream).expires_never();
        auto& message = parser->get();
        auto request = std::make_shared<Request>();
        request->isHttps = core->secure;
        request->method = std::string(message.method_string().data(), message.method_string().size());
        std::string_view target(message.target().data(), message.target().size());
        size_t question = target.find('?');
        request->path = std::string(target.substr(0, question));
        if (question != std::string_view::npos)
            request->queryString = std::string(target.substr(question + 1));
        request->httpVersion = message.version() == 10 ? "1.0" : "1.1";
        for (const auto& field : message)
            request->header.emplace(std::string(field.name_string().data(), field.name_string().size()),
                                    std::string(field.value().data(), field.value().size()));
        request->content = std::move(message.body());
        beast::error_code failure;
        auto peer = Socket(stream).remote_endpoint(failure);
        if (!failure)
            request->remoteAddress = peer.address().to_string();
        bool keepAlive = message.keep_alive();
        parser.reset();

        Handler handler = core->routes.Find(request->method, request->path, request->pathMatch);
        if (!handler)
            return CloseNow();
        auto response = std::make_shared<Response>(this->shared_from_this(), keepAlive);
        try
        {
            core->Call(handler, response, request);
        }
        catch (const std::exception& exception)
        {
            Log::Instance().AddEscaped(LogType::Error, "Exception in web handler of " + request->method + " " +
                                                           request->path + ": " + exception.what());
            response->Fail();
        }
        catch (...)
        {
            Log::Instance().AddEscaped(LogType::Error,
                                       "Exception in web handler of " + request->method + " " + request->path);
            response->Fail();
        }
    }

    void Enqueue(std::string bytes, WriteCallback done, bool last, bool keepAlive)
    {
        if (closed)
        {
            if (done)
                done(asio::error::operation_aborted);
            return;
        }
        writes.push_back({std::move(bytes), std::move(done), last, keepAlive});
        if (!writing)
            WriteNext();
    }

    void WriteNext()
    {
        if (writes.empty())
            return;
        Pending& next = writes.front();
        if (next.bytes.empty())
            return Written({});
        writing = true;
        beast::get_lowest_layer(stream).expires_after(core->config.contentTimeout);
        asio::async_write(stream, asio::buffer(next.bytes),
                          [self = this->shared_from_this()](beast::error_code error, std::size_t)
                          {
                              self->writing = false;
                              self->Written(error);
                          });
    }

    void Written(beast::error_code error)
    {
        Pending done = std::move(writes.front());
        writes.pop_front();
        if (done.done)
            done.done(error);
        if (error)
            return CloseNow();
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
        closed = true;
        beast::error_code ignored;
        Socket(stream).shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(stream).close();
        std::deque<Pending> abandoned;
        abandoned.swap(writes);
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
    std::shared_ptr<asio::ssl::context> tls; // kept for the life of the TLS stream
    Stream stream;
    beast::flat_buffer buffer;
    std::optional<beast::http::request_parser<beast::http::string_body>> parser;
    std::deque<Pending> writes;
    bool writing = false;
    bool closed = false;
};

} // namespace

void ServerCore::Call(const Handler& handler, const std::shared_ptr<Response>& response,
                      const std::shared_ptr<Request>& request)
{
    std::shared_ptr<const Wrapper> current = GetWrapper();
    if (current && *current)
        (*current)(response, request, handler);
    else
        handler(response, request);
}

bool ServerCore::Listen(std::string& error)
{
    boost::system::error_code failure;
    acceptor.emplace(asio::make_strand(loop));
    auto open = [&](const tcp::endpoint& endpoint)
    {
        failure.clear();
        acceptor->close(failure);
        acceptor->open(endpoint.protocol(), failure);
        if (failure)
            return false;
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
    port = acceptor->local_endpoint().port();
    return true;
}

bool ServerCore::Start(const StartCallback& onStarted, std::string& error)
{
    {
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
    for (int i = 1; i < config.threads; ++i)
        workers.emplace_back(
            [this]
            {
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
    if (!acceptor->is_open())
        return;
    acceptor->async_accept(asio::make_strand(loop),
                           [self = shared_from_this()](boost::system::error_code error, tcp::socket socket)
                           {
                               if (error == asio::error::operation_aborted || !self->acceptor->is_open())
                                   return;
                               if (!error)
                                   self->OnAccepted(std::move(socket));
                               self->Accept();
                           });
}

void ServerCore::OnAccepted(tcp::socket socket)
{
    std::function<void()> begin;
    {
        MutexLock lock(lifeLock);
        if (stopping)
            return;
        std::shared_ptr<SessionBase> session;
        if (secure)
        {
            auto context = GetTls();
            if (!context)
                return; // no certificate yet: nobody can be served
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
        sessions[session.get()] = session;
    }
    begin();
}

void ServerCore::Forget(const SessionBase* session)
{
    MutexLock lock(lifeLock);
    sessions.erase(session);
}

std::size_t ServerCore::SessionCount()
{
    MutexLock lock(lifeLock);
    return sessions.size();
}

void ServerCore::Defer(std::function<void()> job)
{
    MutexLock lock(deferredLock);
    deferred.emplace_back(
        [job = std::move(job)]
        {
            pthread_setname_np(pthread_self(), "HttpDeferred");
            job();
        });
}

void ServerCore::JoinDeferred()
{
    for (;;)
    {
        std::vector<std::thread> jobs;
        {
            MutexLock lock(deferredLock);
            jobs.swap(deferred);
        }
        if (jobs.empty())
            return;
        for (auto& job : jobs)
        {
            if (job.get_id() == std::this_thread::get_id())
                job.detach(); // a job that stops the server ends on its own
            else
                job.join();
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
        if (acceptor)
            asio::post(acceptor->get_executor(),
                       [self = shared_from_this()]
                       {
                           boost::system::error_code ignored;
                           self->acceptor->close(ignored);
                       });
    }
    JoinDeferred();
    std::vector<std::shared_ptr<SessionBase>> open;
    {
        MutexLock lock(lifeLock);
        for (auto& [key, session] : sessions)
            if (auto alive = session.lock())
                open.push_back(alive);
    }
    for (auto& session : open)
        session->Close();
    routes.Clear();
}

template <typename Transport> Server<Transport>::Server() : core(std::make_shared<ServerCore>(Transport::Secure)) {}

template <typename Transport> Server<Transport>::~Server()
{
    Stop();
    // A job deferred while Stop ran, and the replies released after the loop ended:
    // their work runs here, so that no connection outlives the server.
    core->JoinDeferred();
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
    core->config = config;
    return core->Start(onStarted, error);
}

template <typename Transport> void Server<Transport>::Stop()
{
    core->Stop();
}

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

template class Server<Plain>;
template class Server<Tls>;

} // namespace Http
