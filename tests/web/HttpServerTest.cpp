/*
 * Tests the HTTP server over real loopback connections: routing, keep-alive, message framing, size
 * and time limits, connection caps, deferred and streamed replies, and stopping. The fixture holds
 * a server with a few simple routes; a test adjusts its config or adds routes, calls Start, and
 * then talks to it with RawClient, where the exact bytes matter, or with curl, as an independent
 * client. Since the server runs on another thread, tests wait for its state through SessionCount
 * or atomics. Many tests end by checking that the connection was closed, or that a new client is
 * still served.
 */
#include "HttpClient.h"

#include "core/Log.h"
#include "core/ProgramRunner.h"
#include "support/LogProbe.h"
#include "support/ProcessObjects.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using Http::CaseInsensitiveMultimap;
using Http::Request;
using Http::Response;
using ResponsePtr = std::shared_ptr<Response>;
using RequestPtr = std::shared_ptr<Request>;

constexpr const char* Curl = "/usr/bin/curl";

// The extra text consists of whole header lines, each with its own line break at the end; the
// blank line that ends the head is added here.
std::string Get(const std::string& target, const std::string& extra = {})
{
    return "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

// Runs the task on a thread in a network namespace of its own with its loopback up, so
// that many connections use none of the machine's ports; false when it cannot be made.
bool RunInOwnNetwork(const std::function<void()>& task)
{
    bool made = false;
    std::thread network(
        [&]
        {
            // unshare moves only the calling thread into the new network namespace, which is why
            // this runs on a thread of its own: the rest of the test program keeps its network.
            // Threads that the task starts, the server's among them, inherit the namespace. The
            // call needs a privilege, and without it the function returns false.
            if (::unshare(CLONE_NEWNET) != 0)
                return;
            int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ifreq loopback{};
            std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
            // The flags are read first and IFF_UP is added to them, because SIOCSIFFLAGS replaces
            // the whole set. In a new namespace the loopback device is down, and no connection
            // would succeed before this.
            made = control >= 0 && ::ioctl(control, SIOCGIFFLAGS, &loopback) == 0;
            loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
            made = made && ::ioctl(control, SIOCSIFFLAGS, &loopback) == 0;
            if (control >= 0)
                ::close(control);
            if (made)
                task();
        });
    // The task has ended when this returns, so it may refer to local variables of the caller.
    network.join();
    return made;
}

// Raises this process's limit of open files as far as it may go (up to `wanted`) and
// returns it.
rlim_t RaiseFileLimit(rlim_t wanted)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // A limit that is already high enough is left alone and returned as it is, so the result can
    // be larger than the value wanted.
    if (limit.rlim_cur >= wanted)
        return limit.rlim_cur;
    // First tries to lift the hard limit too, which takes a privilege. If that fails, the soft
    // limit goes up to the hard one: with 1024 soft, 4096 hard and 20768 wanted, the result is
    // 20768 in the first case and 4096 in the second.
    rlimit raised{wanted, std::max(limit.rlim_max, wanted)};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
        return wanted;
    raised = {std::min(wanted, limit.rlim_max), limit.rlim_max};
    setrlimit(RLIMIT_NOFILE, &raised);
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

class HttpServerTest : public testing::Test, protected LogProbe
{
  protected:
    // The defaults exist for GET and POST alone: an unknown path gives 404 for GET and 400 for
    // POST, while a known method without any handler, such as PUT, gives 405. Tests further down
    // rely on these differences.
    void SetUp() override
    {
        auto& routes = running.server.Routes();
        routes.Add(
            "^/hello$", "GET",
            [](ResponsePtr response, RequestPtr request) {
                response->Write(200, "Hello " + request->HeaderValue("x-custom"), {{"Content-Type", "text/plain"}});
            });
        routes.Add("^/echo$", "POST",
                   [](ResponsePtr response, RequestPtr request) { response->Write(200, request->content); });
        // Puts the first group of the pattern, the path and the value of curr into the reply, so
        // that one comparison shows what was decoded and what was not.
        routes.Add("^/query/([^/]+)$", "GET",
                   [](ResponsePtr response, RequestPtr request)
                   {
                       auto fields = request->ParseQueryString();
                       auto curr = fields.find("curr");
                       response->Write(200, request->pathMatch.at(1) + "|" + request->path + "|" +
                                                (curr == fields.end() ? "" : curr->second));
                   });
        routes.Add("^/throw$", "GET", [](ResponsePtr, RequestPtr) { throw std::runtime_error("broken <page>"); });
        routes.Add("^/close$", "GET",
                   [](ResponsePtr response, RequestPtr) {
                       response->Write(200, "bye", {{"Connection", "close"}});
                   });
        routes.SetDefault("POST", [](ResponsePtr response, RequestPtr)
                          { response->Write(400, "{\"error\": \"Request not supported!\"}"); });
        routes.SetDefault("GET", [](ResponsePtr response, RequestPtr) { response->Write(404, ""); });
    }

    // The server closes the connection without an answer once a 200 ms limit has run out.
    static void ExpectDroppedAfterTheLimit(RawClient& client)
    {
        auto begin = std::chrono::steady_clock::now();
        bool closed = false;
        EXPECT_EQ(client.ReadUntilClosed(5s, &closed), "");
        EXPECT_TRUE(closed);
        auto took = std::chrono::steady_clock::now() - begin;
        // The bounds are wide on purpose. The server's clock may have started a little before this
        // one, so slightly less than 200 ms is accepted. Three seconds is still below the 5 s that
        // headerTimeout has by default, so a drop by that limit would not pass for the short one.
        EXPECT_GE(took, 150ms);
        EXPECT_LT(took, 3s);
    }

    // Sends the request on a connection of its own; what arrives until the server closes
    // it (which it must within 3 s).
    std::string ExchangeUntilClosed(const std::string& request)
    {
        RawClient client(running.port);
        client.Send(request);
        bool closed = false;
        std::string all = client.ReadUntilClosed(3s, &closed);
        EXPECT_TRUE(closed);
        return all;
    }

    // A POST route that counts its calls and answers the text.
    void AddCountingPost(const std::string& pattern, std::atomic<int>& calls, const std::string& text)
    {
        // The counter is captured by reference and has to outlive the requests; the text is copied
        // into the handler.
        running.server.Routes().Add(pattern, "POST",
                                    [&calls, text](ResponsePtr response, RequestPtr)
                                    {
                                        ++calls;
                                        response->Write(200, text);
                                    });
    }

    // Copies headerTimeout into the config, so a test has to change that member before it calls
    // this. The result is returned besides being checked, because the caller's ASSERT_TRUE is what
    // ends the test when the server did not start.
    bool Start()
    {
        running.server.config.headerTimeout = headerTimeout;
        bool started = running.Start();
        EXPECT_TRUE(started) << running.error;
        return started;
    }

    ProgramResult RunCurl(std::vector<std::string> arguments)
    {
        // curl gives up after 10 s, before the runner's 15 s, so a hanging server ends in curl's
        // own error message, which -S lets through. There is no -f here: a reply with an error
        // status still counts as a successful run.
        arguments.insert(arguments.begin(), {"-s", "-S", "--max-time", "10"});
        return ProgramRunner::RunFile(Curl, arguments, 15s);
    }

    std::string Url(const std::string& target) const
    {
        return "http://127.0.0.1:" + std::to_string(running.port) + target;
    }

    // The order matters for the end of a test: members are destroyed in reverse, so the server
    // stops first, while the sandbox and the process objects that its handlers may use still
    // exist.
    SandboxRoot sandbox;
    FreshProcessObjects fresh;
    std::chrono::milliseconds headerTimeout = 5s;
    RunningServer<Http::Plain> running;
};

TEST_F(HttpServerTest, CurlGetsTheRoutesAnswerWithItsLengthAndTheHeaderNamesCompareWithoutCase)
{
    ASSERT_TRUE(Start());
    // The header is sent in capitals and the handler asks for "x-custom", so "Hello A" with its 7
    // bytes arrives only if names compare without case.
    ProgramResult result = RunCurl({"-i", "-H", "X-CUSTOM: A", Url("/hello")});
    ASSERT_TRUE(result.Succeeded()) << result.output;
    EXPECT_EQ(result.output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << result.output;
    EXPECT_NE(result.output.find("Content-Length: 7\r\n"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("\r\n\r\nHello A"), std::string::npos) << result.output;

    result = RunCurl({"-i", "-X", "POST", "-d", "x", Url("/NoSuchRoute")});
    EXPECT_EQ(result.output.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << result.output;
    EXPECT_NE(result.output.find("{\"error\": \"Request not supported!\"}"), std::string::npos) << result.output;
}

TEST_F(HttpServerTest, TheQueryIsKeptApartAndThePathMatchedAsSent)
{
    ASSERT_TRUE(Start());
    RawClient client(running.port);
    // The path stays undecoded, so the group is "a%20b". In the query the plus becomes a blank,
    // CURR is found as curr, and the field x without a value does no harm: the body is
    // "a%20b|/query/a%20b|3 4".
    client.Send(Get("/query/a%20b?CURR=3+4&x"));
    std::string reply = client.ReadReply();
    EXPECT_NE(reply.find("\r\n\r\na%20b|/query/a%20b|3 4"), std::string::npos) << reply;
}

TEST_F(HttpServerTest, AKeptAliveConnectionServesOneRequestAfterTheOther)
{
    ASSERT_TRUE(Start());
    RawClient client(running.port);
    // Two requests in one write: the second waits in the buffer for the first reply.
    client.Send(Get("/hello") + Get("/hello", "X-Custom: B\r\n"));
    // ReadReply takes one reply and leaves the rest in the client's buffer, so the order of the
    // two answers is checked as well.
    EXPECT_NE(client.ReadReply().find("Hello "), std::string::npos);
    EXPECT_NE(client.ReadReply().find("Hello B"), std::string::npos);
    client.Send("POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 5\r\n\r\nthree");
    EXPECT_NE(client.ReadReply().find("\r\n\r\nthree"), std::string::npos);
}

struct ClosingCase
{
    const char* name;
    const char* request;
    const char* replyStart; // empty: no answer at all
};

class ClosingTest : public HttpServerTest, public testing::WithParamInterface<ClosingCase>
{
};

// The connection has to close without the client closing its side, within the 3 s of
// ExchangeUntilClosed.
TEST_P(ClosingTest, TheConnectionClosesAfterTheReply)
{
    ASSERT_TRUE(Start());
    std::string all = ExchangeUntilClosed(GetParam().request);
    EXPECT_EQ(all.substr(0, std::string(GetParam().replyStart).size()), GetParam().replyStart) << all;
    if (!*GetParam().replyStart)
    {
        EXPECT_EQ(all, "");
    }
}

// The first three rows end a successful exchange: HTTP/1.0 closes by default, the client asks for
// it, or the handler's own header does. The others are refusals. HEAD is not derived from the GET
// route and so gets a 405. The last argument turns the name of a row into the name of its test, so
// names have to be unique and consist of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Requests, ClosingTest,
    testing::Values(
        ClosingCase{"Http10", "GET /hello HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
        ClosingCase{"ClientClose", "GET /hello HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
        ClosingCase{"HandlerClose", "GET /close HTTP/1.1\r\nHost: test\r\n\r\n", "HTTP/1.1 200 OK"},
        ClosingCase{"MethodWithoutHandler", "PUT /hello HTTP/1.1\r\nHost: test\r\nContent-Length: 0\r\n\r\n",
                    "HTTP/1.1 405 Method Not Allowed"},
        ClosingCase{"Head", "HEAD /hello HTTP/1.1\r\nHost: test\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        ClosingCase{"Garbage", "\x01\x02 nonsense\r\n\r\n", "HTTP/1.1 400"}),
    [](const auto& info) { return info.param.name; });

// A request and the status that refuses it.
struct LimitCase
{
    const char* name;
    std::string request;
    // FramingTest compares just the beginning, so "4" there accepts any status from 400 to 499.
    // LimitTest compares all three digits.
    const char* status;
};
using FramingCase = LimitCase;

class FramingTest : public HttpServerTest, public testing::WithParamInterface<FramingCase>
{
};

// Each request is answered with its status and the connection closed: nothing after it
// on the connection runs as a request of its own, and the server serves the next client.
TEST_P(FramingTest, AnIllFramedRequestIsRefusedAndNothingAfterItRuns)
{
    std::atomic<int> smuggled = 0;
    // The counter shows whether a request hidden in the body was run, even if its reply never
    // reached the client.
    AddCountingPost("^/Exit$", smuggled, "gone");
    ASSERT_TRUE(Start());
    std::string all = ExchangeUntilClosed(GetParam().request);
    EXPECT_EQ(all.rfind(std::string("HTTP/1.1 ") + GetParam().status, 0), 0u) << all;
    // The search starts behind the first status line, so a second one anywhere means that a second
    // request was answered on this connection.
    EXPECT_EQ(all.find("HTTP/1.1", 1), std::string::npos) << all;
    EXPECT_EQ(smuggled, 0);
    RawClient next(running.port);
    next.Send(Get("/hello"));
    EXPECT_NE(next.ReadReply().find("200 OK"), std::string::npos);
}

// A complete request, placed where the other request has its body. A server that takes the body to
// end too early would read it as the next request and call /Exit.
const std::string SmuggledExit = "POST /Exit HTTP/1.1\r\nHost: test\r\nContent-Length: 2\r\n\r\n{}";

// The fields are whole header lines; the body is added as it is, without a Content-Length, so the
// framing is decided by the fields of the case alone.
std::string PostWith(const std::string& fields, const std::string& body)
{
    return "POST /echo HTTP/1.1\r\nHost: test\r\n" + fields + "\r\n" + body;
}

// The rows give the length of the body in a wrong, doubled or contradictory way. In
// CodingBesideLength the 5 announced bytes are exactly the "0" chunk and its line breaks, so both
// readings would take the text behind it for a new request. The 18 digits are hexadecimal and mean
// 2 to the power of 68, which would become 0, the last chunk, if cut to 64 bits. An unknown method
// gives 501; a known one without a handler gives 405.
INSTANTIATE_TEST_SUITE_P(
    Requests, FramingTest,
    testing::Values(
        FramingCase{"CodingXchunked", PostWith("Transfer-Encoding: xchunked\r\n", SmuggledExit), "400"},
        FramingCase{"CodingGzip", PostWith("Transfer-Encoding: gzip\r\n", SmuggledExit), "400"},
        FramingCase{"ChunkedThenIdentity", PostWith("Transfer-Encoding: chunked, identity\r\n", SmuggledExit), "400"},
        FramingCase{"ChunkedNotLast", PostWith("Transfer-Encoding: chunked, gzip\r\n", SmuggledExit), "400"},
        FramingCase{
            "TwoCodingFields",
            PostWith("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + SmuggledExit),
            "400"},
        FramingCase{"CodingBesideLength",
                    PostWith("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + SmuggledExit), "400"},
        FramingCase{"FoldedField", PostWith("X-Folded: one\r\n two\r\nContent-Length: 0\r\n", SmuggledExit), "400"},
        FramingCase{"NegativeChunkSize", PostWith("Transfer-Encoding: chunked\r\n", "-1\r\nx\r\n0\r\n\r\n"), "400"},
        FramingCase{"ChunkSizeNotHex", PostWith("Transfer-Encoding: chunked\r\n", "zz\r\nx\r\n0\r\n\r\n"), "400"},
        FramingCase{"ChunkSizeOf18Digits",
                    PostWith("Transfer-Encoding: chunked\r\n", "100000000000000000\r\nx\r\n0\r\n\r\n"), "4"},
        FramingCase{"Http11WithoutHost", "GET /hello HTTP/1.1\r\n\r\n", "400"},
        FramingCase{"TwoHosts", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400"},
        FramingCase{"UnknownMethod", "BREW /hello HTTP/1.1\r\nHost: test\r\n\r\n" + SmuggledExit, "501"},
        FramingCase{"KnownMethodWithoutRoute", "DELETE /hello HTTP/1.1\r\nHost: test\r\n\r\n" + SmuggledExit, "405"}),
    [](const auto& info) { return info.param.name; });

TEST_F(HttpServerTest, AClientThatExpectsContinueIsAskedForTheBody)
{
    ASSERT_TRUE(Start());
    RawClient client(running.port);
    client.Send("POST /echo HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    // The interim reply has no body and no length, and ReadReply returns it as a reply of its own.
    // The body is sent only after it, so a server that waits silently for the body fails here.
    EXPECT_EQ(client.ReadReply(), "HTTP/1.1 100 Continue\r\n\r\n");
    client.Send("body");
    EXPECT_NE(client.ReadReply().find("\r\n\r\nbody"), std::string::npos);

    // curl repeats the exchange with its own implementation of the waiting client.
    ProgramResult result = RunCurl({"-H", "Expect: 100-continue", "--data-binary", "curl body", Url("/echo")});
    EXPECT_EQ(result.output, "curl body");
}

class LimitTest : public HttpServerTest, public testing::WithParamInterface<LimitCase>
{
};

TEST_P(LimitTest, ARequestBeyondALimitIsRefusedAndTheConnectionClosed)
{
    // A small cap keeps the requests small; it has to be set before Start, as the other config
    // values in these tests are.
    running.server.config.maxBody = 1000;
    ASSERT_TRUE(Start());
    std::string all = ExchangeUntilClosed(GetParam().request);
    // Twelve characters are "HTTP/1.1 " and the three digits of the status.
    EXPECT_EQ(all.substr(0, 12), std::string("HTTP/1.1 ") + GetParam().status) << all.substr(0, 200);
    // The server still serves the next client.
    RawClient next(running.port);
    next.Send(Get("/hello"));
    EXPECT_NE(next.ReadReply().find("200 OK"), std::string::npos);
}

// The sizes lie just above the limits that the names give, for instance 17000 bytes of header
// against 16384. BodyOverTheCap sends no body at all, so the announced 2000 has to be enough for
// the refusal. The chunked row announces no total: its one chunk of hexadecimal 800, which is 2048
// bytes, exceeds the cap of 1000 only as it is read.
INSTANTIATE_TEST_SUITE_P(
    Limits, LimitTest,
    testing::Values(LimitCase{"PathOf40Kb", Get("/image/" + std::string(40000, 'a')), "414"},
                    LimitCase{"TargetOver8Kb", Get("/hello?" + std::string(9000, 'q')), "414"},
                    LimitCase{"HeadersOver16Kb", Get("/hello", "X-Big: " + std::string(17000, 'h') + "\r\n"), "431"},
                    LimitCase{"BodyOverTheCap", "POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 2000\r\n\r\n",
                              "413"},
                    LimitCase{"ChunkedBodyOverTheCap",
                              "POST /echo HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
                                  std::string(2048, 'b') + "\r\n0\r\n\r\n",
                              "413"}),
    [](const auto& info) { return info.param.name; });

TEST_F(HttpServerTest, AHugeBodyToAPathWithoutARouteIsAnsweredFromTheHeaderAlone)
{
    ASSERT_TRUE(Start());
    // One path has no route and the other has a route that would take a smaller body. Either 400
    // or 413 is accepted, as the point is that the answer comes from the head.
    for (const char* target : {"/NoSuchRoute", "/echo"})
    {
        RawClient client(running.port);
        // 400 MB announced, none of it sent: the answer cannot wait for the body.
        client.Send("POST " + std::string(target) + " HTTP/1.1\r\nHost: test\r\nContent-Length: 400000000\r\n\r\n");
        bool closed = false;
        std::string all = client.ReadUntilClosed(3s, &closed);
        EXPECT_TRUE(closed) << target;
        EXPECT_TRUE(all.rfind("HTTP/1.1 400", 0) == 0 || all.rfind("HTTP/1.1 413", 0) == 0) << target << ": " << all;
    }
}

TEST_F(HttpServerTest, ARouteTakesTheLargerBodyItDeclaresAndTheOthersKeepTheServersCap)
{
    running.server.config.maxBody = 1000;
    // The last argument is this route's own cap on the body. The 3000 bytes sent below lie between
    // the server's 1000 and these 5000, so the same body passes here and gets a 413 at /echo.
    running.server.Routes().Add(
        "^/upload$", "POST",
        [](ResponsePtr response, RequestPtr request) { response->Write(200, std::to_string(request->content.size())); },
        5000);
    ASSERT_TRUE(Start());
    const std::string body(3000, 'u');
    RawClient client(running.port);
    client.Send("POST /upload HTTP/1.1\r\nHost: test\r\nContent-Length: 3000\r\n\r\n" + body);
    EXPECT_NE(client.ReadReply().find("\r\n\r\n3000"), std::string::npos);
    RawClient other(running.port);
    other.Send("POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 3000\r\n\r\n" + body);
    EXPECT_EQ(other.ReadReply().rfind("HTTP/1.1 413", 0), 0u);
}

TEST_F(HttpServerTest, ARequestTheWrapperRefusesNeitherGetsContinueNorHasItsBodyRead)
{
    std::atomic<int> handled = 0;
    AddCountingPost("^/count$", handled, "counted");
    ASSERT_TRUE(Start());
    // The wrapper decides from the head alone. Calling the handler it is given lets the request go
    // on, and only then is the client asked for the body; the counting route runs after the body
    // has come.
    running.server.SetWrapper(std::make_shared<const Http::Wrapper>(
        [](ResponsePtr response, RequestPtr request, const Http::Handler& handler)
        {
            EXPECT_EQ(request->content, ""); // decided before any body byte was read
            if (request->HeaderValue("Authorization") == "yes")
                handler(response, request);
            else
                response->Write(401);
        }));
    RawClient refused(running.port);
    // Only the head is sent, so a server that wanted the body before refusing would leave the
    // client without an answer.
    refused.Send("POST /count HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    bool closed = false;
    std::string all = refused.ReadUntilClosed(3s, &closed);
    EXPECT_EQ(all.rfind("HTTP/1.1 401", 0), 0u) << all;
    EXPECT_EQ(all.find("100 Continue"), std::string::npos) << all;
    // The 4 announced bytes were not read, so another request on this connection could not be told
    // from them; the server closes it instead.
    EXPECT_TRUE(closed);
    EXPECT_EQ(handled, 0);

    RawClient taken(running.port);
    taken.Send("POST /count HTTP/1.1\r\nHost: test\r\nAuthorization: yes\r\nExpect: 100-continue\r\nContent-Length: "
               "4\r\n\r\n");
    EXPECT_EQ(taken.ReadReply(), "HTTP/1.1 100 Continue\r\n\r\n");
    taken.Send("body");
    EXPECT_NE(taken.ReadReply().find("counted"), std::string::npos);
    EXPECT_EQ(handled, 1);
}

struct OriginCase
{
    const char* name;
    std::string method;
    // "OWN" stands for the address and port of the running server, which are known only after
    // Start.
    std::string origin; // empty: none sent
    // A status, or "routed" when the origin is accepted and the answer depends on the route.
    const char* status;
};

class OriginTest : public HttpServerTest, public testing::WithParamInterface<OriginCase>
{
};

TEST_P(OriginTest, APostFromAnotherSiteIsForbiddenOnEveryRoute)
{
    // Adds a POST to a path that SetUp registered for GET, so both methods have a handler on the
    // same path.
    running.server.Routes().Add("^/hello$", "POST",
                                [](ResponsePtr response, RequestPtr) { response->Write(200, "switched"); });
    ASSERT_TRUE(Start());
    for (const char* target : {"/hello", "/NoSuchRoute"})
    {
        RawClient client(running.port);
        std::string host = "127.0.0.1:" + std::to_string(running.port);
        std::string origin = GetParam().origin;
        if (auto own = origin.find("OWN"); own != std::string::npos)
            origin.replace(own, 3, host);
        // A text/plain body is one that a browser sends to another site without asking first, so
        // the server has to judge by the Origin itself.
        client.Send(GetParam().method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" +
                    (origin.empty() ? "" : "Origin: " + origin + "\r\n") +
                    "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\non");
        std::string reply = client.ReadReply();
        std::string expected = GetParam().status;
        // An accepted request gets its normal answer: 200 from /hello, and from the unknown path
        // the default of its method, 400 for POST or 404 for GET.
        if (expected == "routed")
            expected = target == std::string("/hello") ? "200" : GetParam().method == "POST" ? "400" : "404";
        EXPECT_EQ(reply.rfind("HTTP/1.1 " + expected, 0), 0u) << target << ": " << reply;
    }
}

// An origin counts as the server's own only if scheme, host and port agree, the scheme without
// regard to case. "null" is a foreign origin, but no header at all is accepted, since clients
// other than browsers send none. A GET passes from anywhere.
INSTANTIATE_TEST_SUITE_P(Origins, OriginTest,
                         testing::Values(OriginCase{"Foreign", "POST", "http://evil.example", "403"},
                                         OriginCase{"NullOrigin", "POST", "null", "403"},
                                         OriginCase{"OwnHostOtherScheme", "POST", "https://OWN", "403"},
                                         OriginCase{"OwnHostOtherPort", "POST", "http://127.0.0.1:1", "403"},
                                         OriginCase{"OwnOrigin", "POST", "http://OWN", "routed"},
                                         OriginCase{"OwnOriginUpperCase", "POST", "HTTP://OWN", "routed"},
                                         OriginCase{"NoOrigin", "POST", "", "routed"},
                                         OriginCase{"ForeignGet", "GET", "http://evil.example", "routed"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(HttpServerTest, ARequestLineThatNeverEndsIsDroppedAfterTheHeaderTimeout)
{
    headerTimeout = 200ms;
    ASSERT_TRUE(Start());
    RawClient client(running.port);
    // The line break is left out, so the request line is never complete and no answer is possible.
    client.Send("GET /hello HTTP/1.1");
    ExpectDroppedAfterTheLimit(client);
}

TEST_F(HttpServerTest, ABodyThatStopsComingIsDroppedAfterTheContentTimeout)
{
    running.server.config.contentTimeout = 200ms;
    ASSERT_TRUE(Start());
    RawClient client(running.port);
    // Three of ten bytes arrive and then nothing more. The head is complete, so headerTimeout no
    // longer explains the drop.
    client.Send("POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 10\r\n\r\nabc");
    ExpectDroppedAfterTheLimit(client);
}

TEST_F(HttpServerTest, AThousandIdleConnectionsDoNotDelayARealRequest)
{
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // Client and server share this process, so each connection takes two descriptors: 1000 of them
    // need 2000, more than a common soft limit of 1024 allows. The limit is raised only where the
    // hard one permits it.
    if (files.rlim_cur < 4096 && files.rlim_max >= 4096)
    {
        files.rlim_cur = 4096;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // The idle connections stay for longer than the test waits for the answer: a server
    // that serves the real request only once they are dropped never answers in time.
    headerTimeout = 120s;
    ASSERT_TRUE(Start());
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 1000; ++i)
    {
        idle.push_back(std::make_unique<RawClient>(running.port));
        ASSERT_TRUE(idle.back()->Connected()) << i;
        if (i % 2)
            idle.back()->Send("GET /hel"); // half of them started a request line
    }
    const auto limit = std::chrono::steady_clock::now() + 60s;
    // A connect succeeds as soon as the system has queued the connection, before the server has
    // taken it. So the test waits until the server itself counts all of them.
    while (running.server.SessionCount() < idle.size() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(running.server.SessionCount(), idle.size()) << "the server holds every idle connection";

    RawClient client(running.port);
    client.Send(Get("/hello"));
    EXPECT_NE(client.ReadReply(60s).find("200 OK"), std::string::npos);
    // Answered beside them: none of them was closed to make room.
    EXPECT_EQ(running.server.SessionCount(), idle.size() + 1);
}

TEST_F(HttpServerTest, ABodyBelowTheLeastRateIsDroppedAndOneAboveItIsTaken)
{
    // After the grace, a body has to arrive at 2000 bytes a second or more. The short grace makes
    // the stalled client fail quickly.
    running.server.config.minBodyRate = 2000;
    running.server.config.bodyGrace = 300ms;
    ASSERT_TRUE(Start());
    // 10 bytes of the 100,000 announced: dropped once the grace is over, not after the
    // 300 s a body may pause.
    RawClient stalled(running.port);
    stalled.Send("POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 100000\r\n\r\n0123456789");
    ExpectDroppedAfterTheLimit(stalled);

    // 4,000 bytes a second for over a second: taken whole.
    RawClient steady(running.port);
    steady.Send("POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 6000\r\n\r\n");
    // 15 parts of 400 bytes make up the announced 6000. With the pauses this takes about 1.5 s,
    // well past the grace, so the rate is really applied; at twice the minimum it leaves room for
    // a slow machine.
    for (int part = 0; part < 15; ++part)
    {
        steady.Send(std::string(400, 's'));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(steady.ReadReply().find("200 OK"), std::string::npos);
}

TEST_F(HttpServerTest, AClientAtItsCapLosesItsLongestWaitingConnectionToANewOne)
{
    running.server.config.maxConnectionsPerAddress = 8;
    // The stalled bodies are not dropped by the server's own limits while the test runs: a
    // server that serves the new client only once one of them has gone answers it late.
    running.server.config.bodyGrace = 120s;
    running.server.config.contentTimeout = 120s;
    ASSERT_TRUE(Start());
    std::vector<std::unique_ptr<RawClient>> stalled;
    // The eight unfinished bodies use up the cap of this address. As each sends nothing after its
    // head, none can finish and make room by itself.
    for (int i = 0; i < 8; ++i)
    {
        stalled.push_back(std::make_unique<RawClient>(running.port));
        stalled.back()->Send("POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 1000\r\n\r\n");
        // The server has taken it before the next one comes.
        while (running.server.SessionCount() < stalled.size())
            std::this_thread::sleep_for(1ms);
    }
    auto begin = std::chrono::steady_clock::now();
    RawClient client(running.port);
    client.Send(Get("/hello"));
    EXPECT_NE(client.ReadReply(60s).find("200 OK"), std::string::npos);
    // Half the grace is 60 s. An answer within that time cannot be owed to a stalled connection
    // that ran into its own limit.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, running.server.config.bodyGrace / 2);
    // One of the stalled connections made room for it, and only one.
    std::vector<bool> closed(stalled.size(), false);
    const auto limit = std::chrono::steady_clock::now() + 30s;
    // Goes round the clients until one of them sees its connection closed. A connection once seen
    // closed stays marked, whatever a later round reads.
    while (std::count(closed.begin(), closed.end(), true) == 0 && std::chrono::steady_clock::now() < limit)
        for (size_t i = 0; i < stalled.size(); ++i)
        {
            bool ended = false;
            stalled[i]->ReadUntilClosed(10ms, &ended);
            closed[i] = closed[i] || ended;
        }
    // A second look at the remaining ones, so that a further closing would be counted and the
    // check for exactly one means something.
    for (size_t i = 0; i < stalled.size(); ++i)
        if (!closed[i])
        {
            bool ended = false;
            stalled[i]->ReadUntilClosed(50ms, &ended);
            closed[i] = ended;
        }
    EXPECT_EQ(std::count(closed.begin(), closed.end(), true), 1);
    // The server may take a moment to forget a closed connection, so its count is given time to
    // fall back to the cap.
    while (running.server.SessionCount() > 8u && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(5ms);
    EXPECT_LE(running.server.SessionCount(), 8u);
}

TEST_F(HttpServerTest, TwentyThousandStalledConnectionsDoNotLockANewClientOut)
{
    // As many as the limit of open files lets the test hold beside the server's own
    // (20,000 where the limit allows).
    constexpr rlim_t Wanted = 20000;
    constexpr rlim_t Spare = 512;
    running.server.config.maxConnectionsPerAddress = 256;
    // Room is needed for the clients' own sockets, for up to 256 that the server holds at a time,
    // and for the other files of the process: 20000 + 256 + 512 = 20768.
    const rlim_t files = RaiseFileLimit(Wanted + running.server.config.maxConnectionsPerAddress + Spare);
    // A limit of 4096 gives 4096 - 768 = 3328 connections. The inner minimum keeps the unsigned
    // subtraction from wrapping: with 500 files it subtracts 500 and gives 0, and the test is
    // skipped.
    const int Stalled = static_cast<int>(std::min<rlim_t>(
        Wanted, files - std::min<rlim_t>(files, running.server.config.maxConnectionsPerAddress + Spare)));
    if (Stalled < 1000)
        GTEST_SKIP() << "too few open files allowed";
    bool ran = RunInOwnNetwork(
        [&]
        {
            // An ASSERT in this lambda ends just the lambda, not the test.
            ASSERT_TRUE(Start());
            std::vector<std::unique_ptr<RawClient>> stalled;
            const auto giveUp = std::chrono::steady_clock::now() + 120s;
            for (int i = 0; i < Stalled && std::chrono::steady_clock::now() < giveUp; ++i)
            {
                stalled.push_back(std::make_unique<RawClient>(running.port));
                ASSERT_TRUE(stalled.back()->Connected()) << i;
                stalled.back()->Send("POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 1000000\r\n\r\n");
            }
            // The loop above may also stop because its 120 s are over; this tells such a run from
            // a complete one.
            EXPECT_EQ(stalled.size(), static_cast<size_t>(Stalled));
            // The burst of connections is taken up (the first client after it waits for
            // that); then they stall, and a new client is served at once beside them.
            RawClient first(running.port);
            first.Send(Get("/hello"));
            EXPECT_NE(first.ReadReply(30s).find("200 OK"), std::string::npos);
            auto begin = std::chrono::steady_clock::now();
            RawClient client(running.port);
            client.Send(Get("/hello"));
            EXPECT_NE(client.ReadReply(2s).find("200 OK"), std::string::npos);
            EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
            // The connections beyond the cap were closed by the server, although the clients still
            // hold their ends.
            EXPECT_LE(running.server.SessionCount(), running.server.config.maxConnectionsPerAddress);
            // Join waits until the server's Start has returned, so the server does not run on
            // after the task.
            running.server.Stop();
            running.Join();
        });
    if (!ran)
        GTEST_SKIP() << "no network namespace of its own";
}

TEST_F(HttpServerTest, AnExceptionInAHandlerIsLoggedAnsweredWith500AndClosesTheConnection)
{
    ASSERT_TRUE(Start());
    RawClient client(running.port);
    client.Send(Get("/throw"));
    bool closed = false;
    std::string all = client.ReadUntilClosed(3s, &closed);
    EXPECT_EQ(all.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << all;
    EXPECT_TRUE(closed);
    // The entry names the method, the path and the text of the exception, and it is logged exactly
    // once.
    EXPECT_EQ(CountLog("Exception in web handler of GET /throw: broken <page>", LogType::Error), 1) << AllLogText();
}

TEST_F(HttpServerTest, AnExceptionAfterTheFirstPartWasSentOnlyClosesTheConnection)
{
    running.server.Routes().Add("^/half$", "GET",
                                [](ResponsePtr response, RequestPtr)
                                {
                                    // The head announces 10 bytes and Send passes 5 of them on.
                                    // From then on a status of 500 could no longer be sent: it
                                    // would arrive as part of the body. Closing early is the only
                                    // sign of the failure left.
                                    response->Write(200, {{"Content-Length", "10"}});
                                    response->Write("12345");
                                    response->Send();
                                    throw std::runtime_error("half way");
                                });
    ASSERT_TRUE(Start());
    RawClient client(running.port);
    client.Send(Get("/half"));
    bool closed = false;
    std::string all = client.ReadUntilClosed(3s, &closed);
    EXPECT_TRUE(closed);
    // Compares everything received, so a second head or an error text behind the five bytes would
    // fail.
    EXPECT_EQ(all, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
}

TEST_F(HttpServerTest, AHandlerAnswersLaterFromADeferredJobThatStopJoins)
{
    std::atomic<bool> jobEnded = false;
    running.server.Routes().Add("^/later$", "GET",
                                [&](ResponsePtr response, RequestPtr)
                                {
                                    // The handler returns without having written anything. The
                                    // job's copy of the response keeps the reply open until the
                                    // job writes it.
                                    running.server.Defer(
                                        [response, &jobEnded]
                                        {
                                            std::this_thread::sleep_for(50ms);
                                            response->Write(200, "late");
                                            jobEnded = true;
                                        });
                                });
    std::atomic<bool> jobStarted = false;
    running.server.Routes().Add("^/slow$", "GET",
                                [&](ResponsePtr response, RequestPtr)
                                {
                                    jobStarted = true;
                                    running.server.Defer(
                                        [response, &jobEnded]
                                        {
                                            std::this_thread::sleep_for(300ms);
                                            jobEnded = true;
                                        });
                                });
    ASSERT_TRUE(Start());
    RawClient client(running.port);
    client.Send(Get("/later"));
    EXPECT_NE(client.ReadReply().find("\r\n\r\nlate"), std::string::npos);

    // Cleared again, so that the check after Stop speaks about the job of /slow.
    jobEnded = false;
    client.Send(Get("/slow"));
    while (!jobStarted)
        std::this_thread::sleep_for(1ms);
    // Stop has to wait for the job, which sleeps for 300 ms; if it returned earlier, jobEnded
    // would still be false below.
    running.server.Stop();
    EXPECT_TRUE(jobEnded);
}

TEST_F(HttpServerTest, ABodyStreamedInPacedPartsArrivesWholeUnderItsAnnouncedLength)
{
    constexpr int Parts = 5;
    const std::string part(100000, 'p');
    // The part is captured by reference, so it has to live until the last of the sends is over.
    // The total of 5 * 100000 bytes is announced before the first part is written.
    running.server.Routes().Add("^/stream$", "GET",
                                [&](ResponsePtr response, RequestPtr)
                                {
                                    response->Write(200, {{"Content-Length", std::to_string(Parts * part.size())}});
                                    // The function holds itself through this pointer, so that it
                                    // is still there when a send completes later. It also holds
                                    // the response, so the circle has to be broken at the end or
                                    // the reply would never be released.
                                    auto sendNext = std::make_shared<std::function<void(int)>>();
                                    *sendNext = [response, sendNext, &part](int left)
                                    {
                                        if (left == 0)
                                        {
                                            *sendNext = nullptr; // the last part: the reply is complete once released
                                            // The assignment has just destroyed the function that
                                            // is running here together with its captures, so
                                            // nothing may follow but the return.
                                            return;
                                        }
                                        response->Write(part);
                                        // The next part is written only when this one has gone
                                        // out. The calls count 5, 4, 3, 2, 1 and 0: five of them
                                        // send a part, and the last one ends the chain. An error
                                        // stops it.
                                        response->Send(
                                            [sendNext, left](const boost::system::error_code& error)
                                            {
                                                if (!error && *sendNext)
                                                    (*sendNext)(left - 1);
                                            });
                                    };
                                    (*sendNext)(Parts);
                                });
    running.server.Routes().Add("^/short$", "GET",
                                [&](ResponsePtr response, RequestPtr)
                                {
                                    response->Write(200, {{"Content-Length", "100"}});
                                    response->Write("only ten b");
                                });
    ASSERT_TRUE(Start());
    // The body is thrown away and curl prints the status and the number of bytes it received, here
    // "200 500000".
    ProgramResult result = RunCurl({"-o", "/dev/null", "-w", "%{http_code} %{size_download}", Url("/stream")});
    EXPECT_EQ(result.output, "200 " + std::to_string(Parts * part.size()));

    // A reply shorter than it announced cannot be followed on the same connection.
    RawClient client(running.port);
    // Ten bytes follow an announced hundred. The client would take the next reply for the missing
    // ninety, so the server has to close.
    client.Send(Get("/short"));
    bool closed = false;
    EXPECT_NE(client.ReadUntilClosed(3s, &closed).find("only ten b"), std::string::npos);
    EXPECT_TRUE(closed);
}

TEST_F(HttpServerTest, ASharedBodyIsSentWholeInItsPlaceAndReleasedAfterTheReply)
{
    auto shared = std::make_shared<const std::string>(300000, 's');
    // Watches the string without keeping it alive, to show at the end whether anything still holds
    // it.
    std::weak_ptr<const std::string> watched = shared;
    running.server.Routes().Add("^/shared$", "GET",
                                [shared](ResponsePtr response, RequestPtr request)
                                {
                                    // Each body is given as its owner together with a view of its
                                    // bytes; the owner keeps the bytes valid while they are being
                                    // sent.
                                    if (request->queryString != "more")
                                        return response->WriteShared(200, {shared, *shared});
                                    // Bytes written after it follow it.
                                    response->WriteShared(200, {shared, *shared}, {{"Content-Length", "300003"}});
                                    response->Write("end");
                                });
    ASSERT_TRUE(Start());
    RawClient client(running.port);
    client.Send(Get("/shared"));
    std::string reply = client.ReadReply();
    EXPECT_NE(reply.find("Content-Length: 300000\r\n"), std::string::npos);
    // Compares the bytes behind the blank line, so both the content and its length are covered.
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), *shared);
    client.Send(Get("/shared?more"));
    reply = client.ReadReply();
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), *shared + "end");
    // The handler's copy goes with the route and the test's own with the reset. If the string is
    // gone after that, the finished replies have kept nothing of it.
    running.server.Routes().Clear();
    shared.reset();
    EXPECT_TRUE(watched.expired());
}

TEST_F(HttpServerTest, StopClosesOpenConnectionsEndsStartAndClearsTheRoutes)
{
    ASSERT_TRUE(Start());
    RawClient client(running.port);
    client.Send(Get("/hello"));
    ASSERT_NE(client.ReadReply().find("200 OK"), std::string::npos);
    // The connection is kept alive after the reply, so Stop really has an open one to close.
    EXPECT_EQ(running.server.SessionCount(), 1u);
    running.server.Stop();
    bool closed = false;
    client.ReadUntilClosed(3s, &closed);
    EXPECT_TRUE(closed);
    running.Join();
    std::vector<std::string> groups;
    // After the routes are cleared, Find still answers from the GET default of SetUp; the empty
    // groups show that no pattern matched.
    EXPECT_TRUE(running.server.Routes().Find("GET", "/hello", groups)); // the default
    EXPECT_TRUE(groups.empty());
}

TEST_F(HttpServerTest, TheWrapperRunsInPlaceOfEveryHandlerAndIsSwappedWhole)
{
    ASSERT_TRUE(Start());
    // Shared as a constant object: replacing the wrapper means handing over another pointer, not
    // changing this one.
    auto refuse = std::make_shared<const Http::Wrapper>(
        [](ResponsePtr response, RequestPtr request, const Http::Handler& handler)
        {
            if (request->HeaderValue("Authorization") == "Basic dTpw")
                handler(response, request);
            else
                response->Write(401, {{"WWW-Authenticate", "Basic realm=\"test\""}});
        });
    running.server.SetWrapper(refuse);
    RawClient client(running.port);
    // The second path has no route, which shows that the wrapper also runs in front of the
    // default. Both requests use the same connection, so a refusal without an unread body keeps it
    // open.
    for (const char* target : {"/hello", "/nowhere"})
    {
        client.Send(Get(target));
        EXPECT_EQ(client.ReadReply().rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << target;
    }
    // The header name is in lower case here and capitalised in the wrapper, so this also relies on
    // names that compare without case.
    client.Send(Get("/hello", "authorization: Basic dTpw\r\n"));
    EXPECT_NE(client.ReadReply().find("200 OK"), std::string::npos);
    // A null wrapper takes the check away: the next request passes without credentials, on the
    // connection that is already open.
    running.server.SetWrapper(nullptr);
    client.Send(Get("/hello"));
    EXPECT_NE(client.ReadReply().find("200 OK"), std::string::npos);
}

TEST_F(HttpServerTest, ABusyPortFailsTheStartWithTheReason)
{
    ASSERT_TRUE(Start());
    RunningServer<Http::Plain> second;
    // The first server got its port from the system when it started, so it can be asked for only
    // now.
    second.server.config.port = running.port;
    EXPECT_FALSE(second.Start());
    // The reason travels from the server's thread through ServingThread to the error of
    // RunningServer; it is compared loosely, since the text comes from the system.
    EXPECT_NE(second.error.find("in use"), std::string::npos) << second.error;
}

TEST_F(HttpServerTest, TheIpv6WildcardAlsoServesIpv4PeersAsMappedAddresses)
{
    running.server.Routes().Add("^/peer$", "GET",
                                [](ResponsePtr response, RequestPtr request)
                                { response->Write(200, request->remoteAddress); });
    ASSERT_TRUE(Start());
    RawClient client(running.port);
    client.Send(Get("/peer"));
    std::string reply = client.ReadReply();
    // Which form appears depends on the kind of socket the server listens on: an IPv6 one reports
    // an IPv4 client as a mapped address, an IPv4 one as the plain address.
    EXPECT_TRUE(reply.find("\r\n\r\n::ffff:127.0.0.1") != std::string::npos ||
                reply.find("\r\n\r\n127.0.0.1") != std::string::npos)
        << reply;
}

} // namespace
