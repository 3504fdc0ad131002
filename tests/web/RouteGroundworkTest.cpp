// The parts every page route is built from: the body reader, the check of names from
// requests, the pending overwrite and the administrator check.
#include "ServiceReply.h"
#include "WebServerFixture.h"

#include "core/MessageTable.h"
#include "web/api/RequestBody.h"
#include "web/server/AdminRight.h"
#include "web/server/AdminRoute.h"
#include "web/server/PendingOverwrite.h"
#include "web/server/RequestName.h"
#include "web/server/http/Request.h"
#include "web/server/http/Response.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>

namespace
{
// Helpers on top of the web server fixture. Most tests call the classes under test directly; only
// the guarded route at the end starts the server and goes through Post.
class RouteGroundworkTest : public WebServerFixture
{
  protected:
    // The name is appended to the sandbox path without a separator, so that path has to end in a
    // slash for the folder to lie inside it. The result has no trailing slash, hence the "/"
    // callers add before file names.
    std::string Folder(const std::string& name) const
    {
        const std::string folder = sandbox.Path() + name;
        ::mkdir(folder.c_str(), 0755);
        return folder;
    }

    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the next call looks at it.
    static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

    // The body is the fixed two-byte "{}" that Content-Length names; change both together. An
    // empty cookie leaves the Cookie header out altogether, which is how a client without a token
    // looks.
    ServiceReply Post(const std::string& target, const std::string& cookie = {})
    {
        std::string head = "POST " + target + " HTTP/1.1\r\nHost: device\r\nContent-Length: 2\r\n";
        if (!cookie.empty())
            head += "Cookie: " + std::string(AdminRight::CookieName) + "=" + cookie + "\r\n";
        return ServiceReply::Parse(Exchange(head + "\r\n{}"));
    }
};

TEST_F(RouteGroundworkTest, MissingKeysReadAsZeroFalseOrEmpty)
{
    // An array and explicit nulls count as missing keys too, not as values of the wrong type.
    for (const char* body :
         {"", "{}", "{\"other\": 1}", "{\"n\": null, \"b\": null, \"t\": null, \"r\": null}", "[1, 2]"})
    {
        SCOPED_TRACE(body);
        const RequestBody read(body, "/Test");
        // The readers return optionals, so this holds only for an engaged 0: a refused value
        // (nullopt) would not equal it.
        EXPECT_EQ(read.Integer<int>("n"), 0);
        EXPECT_EQ(read.Bool("b"), false);
        EXPECT_EQ(read.Text("t"), std::string());
        EXPECT_EQ(read.Real("r"), 0.0);
        EXPECT_FALSE(read.Has("n"));
    }
}

TEST_F(RouteGroundworkTest, ABodyThatIsNoJsonIsLoggedAndReadAsEmpty)
{
    // The closing brace is missing. Nothing of the readable part survives: "n" gives 0, not 5, and
    // the parse error is logged once, however many reads follow.
    const RequestBody read("{\"n\": 5", "/Test");
    EXPECT_EQ(read.Integer<int>("n"), 0);
    EXPECT_TRUE(read.Document().isNull());
    EXPECT_EQ(CountLog(MessageTable::GetString(MsgErrorParsingJson)), 1) << AllLogText();
}

TEST_F(RouteGroundworkTest, ValuesOfTheRightTypeAreRead)
{
    const RequestBody read(R"({"n": 7, "neg": -3, "b": true, "zero": 0, "t": "a b", "r": 2.5})", "/Test");
    EXPECT_EQ(read.Integer<int>("n"), 7);
    EXPECT_EQ(read.Integer<int>("neg"), -3);
    // A real number within range is cut to its whole part: 2.5 becomes 2.
    EXPECT_EQ(read.Integer<int>("r"), 2);
    EXPECT_EQ(read.Bool("b"), true);
    // Numbers are accepted as booleans: 0 is false, and 7 below is true.
    EXPECT_EQ(read.Bool("zero"), false);
    EXPECT_EQ(read.Bool("n"), true);
    EXPECT_EQ(read.Text("t"), "a b");
    EXPECT_EQ(read.Real("r"), 2.5);
    EXPECT_EQ(read.Real("n"), 7.0);
}

TEST_F(RouteGroundworkTest, AValueThatCannotBeConvertedIsRefusedNotDefaulted)
{
    const RequestBody read(R"({"text": "x", "list": [1], "object": {"a": 1}, "big": 1e300, "n": 300, "neg": -1})",
                           "/Test");
    // "big" is a valid number but far beyond int. It is therefore absent from the Real list below,
    // where a double can hold it.
    for (const char* key : {"text", "list", "object", "big"})
    {
        SCOPED_TRACE(key);
        EXPECT_EQ(read.Integer<int>(key), std::nullopt);
    }
    for (const char* key : {"text", "list", "object"})
        EXPECT_EQ(read.Bool(key), std::nullopt) << key;
    for (const char* key : {"list", "object", "text"})
        EXPECT_EQ(read.Real(key), std::nullopt) << key;
    // Text takes strings only; a number is refused, not turned into its digits.
    for (const char* key : {"n", "list", "object", "big"})
        EXPECT_EQ(read.Text(key), std::nullopt) << key;
    // The range is that of the requested type: 300 exceeds the 255 of uint8_t, and -1 has no
    // unsigned form, though both fit an int.
    EXPECT_EQ(read.Integer<uint8_t>("n"), std::nullopt);
    EXPECT_EQ(read.Integer<unsigned>("neg"), std::nullopt);
    // Refusals are logged with the route text given to the constructor.
    EXPECT_GT(CountLog("/Test"), 0);
}

TEST_F(RouteGroundworkTest, NamesFromRequestsArePlainNamesInsideTheirFolder)
{
    const std::string folder = Folder("names");
    const std::string outside = Folder("outside");
    Write(folder + "/a.txt", "a");
    Write(outside + "/secret.txt", "s");
    // Four links probe where a name really leads: to a file outside, to a folder outside, to a
    // missing file outside, and to a file inside the folder. Only the last may be accepted.
    ASSERT_EQ(::symlink((outside + "/secret.txt").c_str(), (folder + "/out.txt").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (folder + "/outdir").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/missing.txt").c_str(), (folder + "/dangling.txt").c_str()), 0);
    ASSERT_EQ(::symlink((folder + "/a.txt").c_str(), (folder + "/in.txt").c_str()), 0);

    // Accepted paths are compared with the resolved folder, since the sandbox path may itself
    // contain a link.
    char real[PATH_MAX];
    ASSERT_NE(::realpath(folder.c_str(), real), nullptr);
    const std::string realFolder = real;

    // Expected results of the two checks: "existing" for a file that must already be there,
    // "target" for one that may also be created. Only "new.txt" tells them apart.
    struct Case
    {
        std::string name;
        bool existing;
        bool target;
    };
    // The last name is built with its length, 7, so that it keeps the NUL and the "x" after it.
    // Read as a C string it would be "a.txt", which exists, yet it must be refused.
    const Case cases[] = {
        {"a.txt", true, true},
        {"in.txt", true, true},
        {"new.txt", false, true},
        {"", false, false},
        {".", false, false},
        {"..", false, false},
        {"/", false, false},
        {"../outside/secret.txt", false, false},
        {"/etc/passwd", false, false},
        {outside + "/secret.txt", false, false},
        {"sub/a.txt", false, false},
        {"out.txt", false, false},
        {"outdir", false, false},
        {"dangling.txt", false, false},
        {std::string("a.txt\0x", 7), false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A marker value shows that a refusal leaves the caller's path as it was.
        std::string path = "untouched";
        EXPECT_EQ(RequestName::Existing(folder, c.name, path), c.existing);
        if (!c.existing)
            EXPECT_EQ(path, "untouched");
        path = "untouched";
        const bool target = RequestName::Target(folder, c.name, path);
        EXPECT_EQ(target, c.target);
        // Searching backwards from position 0 tests for a prefix. The slash in it keeps out a
        // sibling folder whose name merely starts the same.
        if (target)
            EXPECT_EQ(path.rfind(realFolder + "/", 0), 0u) << path;
        else
            EXPECT_EQ(path, "untouched");
    }
}

TEST_F(RouteGroundworkTest, NoNameIsAcceptedWithoutAnExistingFolder)
{
    std::string path;
    // Three unusable folders: an empty text, a path that does not exist, and a regular file in
    // place of a folder.
    EXPECT_FALSE(RequestName::Target("", "a.txt", path));
    EXPECT_FALSE(RequestName::Target(sandbox.Path() + "missing", "a.txt", path));
    const std::string file = sandbox.Path() + "plain-file";
    Write(file, "x");
    EXPECT_FALSE(RequestName::Target(file, "a.txt", path));
}

TEST_F(RouteGroundworkTest, APendingOverwriteBelongsToTheClientThatAsked)
{
    PendingOverwrite overwrite;
    EXPECT_EQ(overwrite.Take("a"), std::nullopt);
    overwrite.Keep("a", "/x/file", "data");
    // A failed attempt by another client must not use up the entry, or the Take for "a" that
    // follows would find nothing.
    EXPECT_EQ(overwrite.Take("b"), std::nullopt);
    const std::optional<PendingOverwrite::Request> taken = overwrite.Take("a");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->path, "/x/file");
    EXPECT_EQ(taken->data, "data");
    // Taken once: a second confirmation finds nothing.
    EXPECT_EQ(overwrite.Take("a"), std::nullopt);

    // There is a single slot: keeping a request for "b" discards the one of "a".
    overwrite.Keep("a", "/x/one", "1");
    overwrite.Keep("b", "/x/two", "2");
    EXPECT_EQ(overwrite.Take("a"), std::nullopt);
    ASSERT_TRUE(overwrite.Take("b"));

    overwrite.Keep("a", "/x/one", "1");
    overwrite.Clear();
    EXPECT_EQ(overwrite.Take("a"), std::nullopt);
}

TEST_F(RouteGroundworkTest, AnExpiredOverwriteIsDropped)
{
    // With a lifetime of zero the entry is expired at once, so no waiting is needed. Both calls
    // may read the same clock tick, so an age equal to the lifetime has to count as expired.
    PendingOverwrite overwrite(std::chrono::steady_clock::duration::zero());
    overwrite.Keep("a", "/x/file", "data");
    EXPECT_EQ(overwrite.Take("a"), std::nullopt);
}

TEST_F(RouteGroundworkTest, TheClientOfARequestIsItsTokenElseItsAddress)
{
    Http::Request plain;
    plain.remoteAddress = "127.0.0.1";
    Http::Request other = plain;
    other.remoteAddress = "127.0.0.2";
    // Same address as the plain request, so only the token can make the two clients differ.
    Http::Request withToken = plain;
    withToken.header.emplace("Cookie", std::string(AdminRight::CookieName) + "=abc");
    EXPECT_NE(PendingOverwrite::ClientOf(plain), PendingOverwrite::ClientOf(other));
    EXPECT_NE(PendingOverwrite::ClientOf(plain), PendingOverwrite::ClientOf(withToken));
    EXPECT_EQ(PendingOverwrite::ClientOf(plain), PendingOverwrite::ClientOf(plain));
}

TEST_F(RouteGroundworkTest, ARouteThatNeedsTheRightRefusesClientsWithoutIt)
{
    // Atomic, so that the handler may count on a thread other than the one reading the value here.
    std::atomic<int> calls = 0;
    Web().AddResourcePair("^/GuardedTest$", "POST",
                          AdminRoute::Guard(
                              [&calls](const ResponsePtr& response, const RequestPtr&)
                              {
                                  ++calls;
                                  response->Write(200, "{\"result\": true}", HeaderJson);
                              }));
    Serve();
    const std::string token = AdminRight::Instance().Issue();
    for (const std::string& cookie : {std::string(), std::string("forged")})
    {
        const ServiceReply refused = Post("/GuardedTest", cookie);
        // A refusal is not an HTTP error: the status stays 200, and clients must look at "result"
        // and "message".
        EXPECT_EQ(refused.status, 200);
        EXPECT_FALSE(refused.BodyJson()["result"].asBool());
        EXPECT_EQ(refused.BodyJson()["message"].asString(), "Administrator rights required!");
    }
    // The guard has to answer before the handler runs; a refusal sent after the handler's work
    // would show here.
    EXPECT_EQ(calls, 0);
    const ServiceReply granted = Post("/GuardedTest", token);
    EXPECT_TRUE(granted.BodyJson()["result"].asBool());
    EXPECT_EQ(calls, 1);
}
} // namespace
