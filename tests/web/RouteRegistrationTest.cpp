/*
 * Registers routes on the web server, starts it, sends raw HTTP/1.1 requests and checks the text
 * of the replies. Each test adds its routes first, then calls Serve, then passes a request built
 * by Get or Post to Exchange. The reply comes back whole, head and body, so headers are searched
 * for with their line ends and the body is compared as the last characters. The tests cover the
 * header sets, body limits, replaced routes, binary answers and pages that register their own
 * routes.
 */
#include "WebServerFixture.h"

#include "web/server/WebPage.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace
{

// `extra` holds whole header lines, each with its own line end, since the blank line that closes
// the head follows directly.
std::string Get(const std::string& target, const std::string& extra = {})
{
    return "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

// Content-Length is taken from the body, so an empty body is announced as 0.
std::string Post(const std::string& target, const std::string& body)
{
    return "POST " + target + " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

// Adds nothing to the fixture; it gives the tests without parameters a suite of their own.
class Registered : public WebServerFixture
{
};

// (header set, expected content type, whether "Cache-Control: no-cache" is sent)
class FunctionRouteHeaders : public WebServerFixture,
                             public testing::WithParamInterface<std::tuple<int, std::string, bool>>
{
};

// Runs once for each tuple in the list below, with a new fixture and so a new registration of "/f"
// each time.
TEST_P(FunctionRouteHeaders, AnswerTheHandlersTextWithTheChosenSet)
{
    auto [set, type, noCache] = GetParam();
    Web().AddResource(
        "^/f$", "POST", [](const std::string& body) { return "got " + body; }, set);
    Serve();
    std::string reply = Exchange(Post("/f", "x1"));
    EXPECT_NE(reply.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Content-Type: " + type + "\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << reply;
    // Checked both ways: the header must be there when noCache is true and absent when it is
    // false.
    EXPECT_EQ(reply.find("Cache-Control: no-cache\r\n") != std::string::npos, noCache) << reply;
    // "got " and the posted "x1" make 6 bytes.
    EXPECT_NE(reply.find("Content-Length: 6\r\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.substr(reply.size() - 6), "got x1");
}

// Set 7 expects the same headers as set 0: a number without a set of its own falls back to HTML
// with no-cache.
INSTANTIATE_TEST_SUITE_P(Sets, FunctionRouteHeaders,
                         testing::Values(std::make_tuple(0, "text/html; charset=utf-8", true),
                                         std::make_tuple(1, "application/json; charset=utf-8", false),
                                         std::make_tuple(2, "text/xml; charset=utf-8", false),
                                         std::make_tuple(7, "text/html; charset=utf-8", true)));

TEST_F(Registered, ARouteNamingALargerBodyTakesItWhereOthersAnswer413)
{
    // The 3000-byte body lies between the two limits: above the server's 1000, which holds for
    // "/small", and below the 5000 that "/upload" passes as its last argument.
    Web().GetHttpServer().config.maxBody = 1000;
    Web().AddResource(
        "^/upload$", "POST", [](const std::string& body) { return std::to_string(body.size()); }, WebHeaderJson, 5000);
    Web().AddResource(
        "^/small$", "POST", [](const std::string& body) { return std::to_string(body.size()); }, WebHeaderJson);
    Serve();
    const std::string body(3000, 'b');
    std::string reply = Exchange(Post("/upload", body));
    EXPECT_EQ(reply.substr(reply.size() - 4), "3000") << reply;
    EXPECT_EQ(Exchange(Post("/small", body)).rfind("HTTP/1.1 413", 0), 0u);
}

TEST_F(Registered, HeaderRoutesSeeLowerCasedNamesAndAnswerJson)
{
    // The map compares names exactly, so "x-custom" finds the client's "X-Custom" only because
    // names are lower-cased first. The value keeps its case: "A" comes back as "A". No header set
    // is passed; JSON is what this kind of route answers with.
    Web().AddResourceHeader("^/h$", "GET",
                            [](const std::unordered_multimap<std::string, std::string>& header, const std::string&)
                            {
                                auto found = header.find("x-custom");
                                return found == header.end() ? std::string("none") : found->second;
                            });
    Serve();
    std::string reply = Exchange(Get("/h", "X-Custom: A\r\n"));
    EXPECT_NE(reply.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.substr(reply.size() - 1), "A");
}

TEST_F(Registered, ForbiddenRoutesAnswer403WithTheirTextOnly)
{
    // Takes a text instead of a handler, so the request has no influence on the answer.
    Web().AddResourceForbidden("^/no$", "POST", "Neuvo not supported!");
    Serve();
    std::string reply = Exchange(Post("/no", ""));
    EXPECT_EQ(reply.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << reply;
    EXPECT_EQ(reply.find("Content-Type"), std::string::npos) << reply;
    EXPECT_EQ(reply.substr(reply.size() - 20), "Neuvo not supported!");
}

TEST_F(Registered, ALaterRegistrationReplacesTheEarlierAndPathsMatchWhole)
{
    Web().AddResource(
        "^/main$", "GET", [](const std::string&) { return "first"; }, 0);
    // Same expression and method as above, so this handler takes the place of the first and does
    // not queue behind it.
    Web().AddResource(
        "^/main$", "GET", [](const std::string&) { return "second"; }, 0);
    // Catches GET requests that no route matches. "/main/" ends up here because "$" allows nothing
    // after "main".
    Web().GetHttpServer().Routes().SetDefault("GET", [](ResponsePtr response, RequestPtr)
                                              { response->Write(404, "default"); });
    Serve();
    std::string reply = Exchange(Get("/main"));
    EXPECT_EQ(reply.substr(reply.size() - 6), "second");
    reply = Exchange(Get("/main/"));
    EXPECT_EQ(reply.substr(reply.size() - 7), "default");
}

TEST_F(Registered, SendBytesAnswersTheBytesOr404WithNothing)
{
    Web().AddResourcePair("^/bytes/(\\d+)$", "GET",
                          [this](ResponsePtr response, RequestPtr request)
                          {
                              // Group 1 of the path is the number of bytes: "/bytes/3" sends
                              // three, while "/bytes/0" gives an empty vector, which SendBytes
                              // answers with 404, no content type and a length of 0.
                              std::vector<std::uint8_t> bytes(std::stoul(request->pathMatch.at(1)), 0x89);
                              Web().SendBytes(response, bytes, "image/png");
                          });
    Serve();
    std::string reply = Exchange(Get("/bytes/3"));
    EXPECT_NE(reply.find("Content-Type: image/png\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Content-Length: 3\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Cache-Control: no-cache\r\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.substr(reply.size() - 3), "\x89\x89\x89");
    reply = Exchange(Get("/bytes/0"));
    EXPECT_EQ(reply.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << reply;
    EXPECT_EQ(reply.find("Content-Type"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Content-Length: 0\r\n"), std::string::npos) << reply;
}

// A page's routes and the main-page flag go through the one web server.
class SamplePage : public WebPageCompact
{
  public:
    // Constructing the page is enough to register its route. The handler holds `this`, so the page
    // must outlive the last request; it reads the flag on each request, not once at registration.
    SamplePage()
    {
        AddResource(
            "^/served$", "GET",
            [this](const std::string&) { return IsMainPageServed() ? std::string("yes") : std::string("no"); },
            WebHeaderJson);
    }
    using WebPageCompact::SetMainPageServed;
};

TEST_F(Registered, PagesRegisterThroughTheWebServerAndShareItsFlag)
{
    SamplePage page;
    Serve();
    std::string reply = Exchange(Get("/served"));
    EXPECT_EQ(reply.substr(reply.size() - 2), "no");
    // Set through the page while the server runs, then read back from the web server and by the
    // next request: there is one flag, not a copy per page.
    page.SetMainPageServed(true);
    EXPECT_TRUE(Web().IsMainPageServed());
    reply = Exchange(Get("/served"));
    EXPECT_EQ(reply.substr(reply.size() - 3), "yes");
}

} // namespace
