/*
 * Starts the SSDP responder in the device namespace of a veth pair and checks, through real
 * sockets and programs in the peer namespace, what it answers, announces, caches and logs. The
 * fixture starts the server inside the device's namespace; its helpers then send searches or raw
 * HTTP requests from the peer and hand back the bytes received, which the tests take apart by
 * header name. Searches that expect silence are sent once, so those tests first wait for a reply
 * that proves the responder is up. Listeners for notifications have to be open before the event
 * they wait for. The last tests call the static UUID and description functions directly, without
 * any network.
 */
#include "support/NetworkNamespace.h"

#include "acquisition/Pelikor.h"
#include "core/Log.h"
#include "core/SystemRoot.h"
#include "industrial/ssdp/SSDPServer.h"
#include "support/LogProbe.h"
#include "support/ProcessObjects.h"
#include "support/TestSupport.h"

#include "platform/pkr/PKRSimulation.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Holds the three characters that need escaping in XML text, so a description that copies the
// serial number unescaped fails. The escaped form below has to be changed together with it.
constexpr const char* Serial = "QX<&>0042";
constexpr const char* EscapedSerial = "QX&lt;&amp;&gt;0042";
constexpr const char* RootDevice = "upnp:rootdevice";
constexpr const char* GatewayDevice = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";

std::string Header(const std::string& message, const std::string& name)
{
    const std::regex line("(^|\r\n)" + name + ": ?([^\r\n]*)\r\n", std::regex::icase);
    std::smatch match;
    return std::regex_search(message, match, line) ? match[2].str() : "<none>";
}

// Takes the port in host byte order and converts it here. Port 0 leaves the choice to the kernel
// when the address is used for a bind.
sockaddr_in Address(const char* text, uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, text, &address.sin_addr);
    return address;
}

// Datagrams that arrive on the socket within the time.
std::vector<std::string> Receive(int socket, std::chrono::milliseconds time, size_t enough = SIZE_MAX)
{
    std::vector<std::string> messages;
    // The end is fixed once, so datagrams that keep coming cannot stretch the wait beyond the
    // given time.
    const Clock::time_point end = Clock::now() + time;
    while (messages.size() < enough)
    {
        // Rounds down to whole milliseconds, so a rest below one millisecond counts as none and
        // ends the loop instead of polling with a timeout of 0.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left <= 0ms)
            break;
        pollfd wait{socket, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the check of the remaining time, which
        // alone decides when to give up.
        if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0)
            continue;
        // Each recv takes one datagram, and anything beyond 4096 bytes of it would be lost.
        char buffer[4096];
        const ssize_t n = ::recv(socket, buffer, sizeof(buffer), 0);
        if (n > 0)
            messages.emplace_back(buffer, static_cast<size_t>(n));
    }
    return messages;
}

// The SSDP responder in the device's namespace of a veth pair, a peer in the other one,
// a sandbox root for the UUID cache and fresh process-wide objects.
class SsdpFixture : public ::testing::Test, protected LogProbe
{
  protected:
    void SetUp() override
    {
        // A skip here leaves out the test body, but TearDown still runs, with no server made.
        if (!network.IsReady())
            GTEST_SKIP() << "no network namespace: " << network.Error();
        // The responder's UUID cache goes here. The test of an unwritable cache removes this
        // folder again before its start.
        std::filesystem::create_directories(sandbox.Resolve("/var/lib/misc"));
        PKR::Simulation::SetSerialNumber(Serial);
    }

    void TearDown() override { StopServer(); }

    void StartServer()
    {
        // Both construction and start run in the device's namespace, because a new thread inherits
        // the network namespace of the thread that creates it and a socket belongs to the
        // namespace it was opened in.
        network.device.Run(
            [this]
            {
                server = std::make_unique<SSDPServer>(Log::Instance());
                server->Start();
            });
    }
    void StopServer()
    {
        // Tests may stop the server themselves before TearDown does it again, and after a skipped
        // SetUp there is none, so a null pointer has to be accepted.
        if (server)
            server->Stop();
        server.reset();
    }

    // Reads the cache through the sandbox, so the tests see the file the responder wrote below the
    // sandbox root and not one of the host.
    std::string CacheText() const { return sandbox.ReadFile(SSDPServer::CacheFile); }

    // Sends M-SEARCH requests from the peer (`stLine` is put in as it is, "" for none)
    // and collects the replies within the time. With `untilReply` the request is repeated
    // every 200 ms until a reply comes (the responder may still be opening its sockets).
    std::vector<std::string> Search(const std::string& stLine, bool untilReply = true,
                                    const char* source = VethPair::PeerAddress)
    {
        return SendToGroup("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
                           "MAN: \"ssdp:discover\"\r\nMX: 1\r\n" +
                               stLine + "\r\n",
                           untilReply, source);
    }

    // Sends the datagram to the group from the peer and collects the replies, as Search.
    std::vector<std::string> SendToGroup(const std::string& request, bool untilReply = true,
                                         const char* source = VethPair::PeerAddress)
    {
        std::vector<std::string> replies;
        network.peer.Run(
            [&]
            {
                const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                // Binding to the source address fixes the sender that the responder sees, which
                // the test with a foreign subnet needs. Port 0 gives each call its own port, so
                // replies to earlier calls do not end up here.
                const sockaddr_in local = Address(source, 0);
                EXPECT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof(local)), 0);
                // Chooses the outgoing interface by its address, so the multicast leaves over the
                // veth link without needing a route to the group.
                const in_addr interfaceAddress = local.sin_addr;
                ::setsockopt(socket, IPPROTO_IP, IP_MULTICAST_IF, &interfaceAddress, sizeof(interfaceAddress));
                const sockaddr_in group = Address(SSDPServer::MulticastGroup, SSDPServer::SsdpPort);
                // With `untilReply` this makes up to 25 rounds of 200 ms, about 5 s in all, and
                // stops after the first round that brought something. Otherwise it sends once and
                // listens for 700 ms.
                for (int attempt = 0; attempt < (untilReply ? 25 : 1) && replies.empty(); ++attempt)
                {
                    ::sendto(socket, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&group),
                             sizeof(group));
                    // No limit on the number is passed, so the socket is read until the time is up
                    // even after a reply. That is what lets a test that expects exactly one reply
                    // notice a second one.
                    replies = Receive(socket, untilReply ? 200ms : 700ms);
                }
                ::close(socket);
            });
        return replies;
    }

    // The whole answer of the description server to a raw request from the peer.
    std::string Request(const std::string& raw)
    {
        std::string answer;
        network.peer.Run(
            [&]
            {
                const sockaddr_in device = Address(VethPair::DeviceAddress, SSDPServer::DescriptionPort);
                int socket = -1;
                // The server may not be listening yet, so a refused connection is tried again up
                // to 50 times with 50 ms between, about 2.5 s. Each try takes a new socket, since
                // the state of one whose connect failed is unspecified.
                for (int attempt = 0; attempt < 50; ++attempt)
                {
                    socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    if (::connect(socket, reinterpret_cast<const sockaddr*>(&device), sizeof(device)) == 0)
                        break;
                    ::close(socket);
                    socket = -1;
                    std::this_thread::sleep_for(50ms);
                }
                // A fatal assertion leaves only this lambda. The test is marked as failed, but
                // Request still returns, with an empty answer, and the test body goes on.
                ASSERT_GE(socket, 0) << "the description server does not answer";
                ::send(socket, raw.data(), raw.size(), MSG_NOSIGNAL);
                // Bounds the reading if the server neither answers nor closes. The poll below has
                // its own 3 s, so a piece that arrives just before this end can be followed by one
                // more wait of that length.
                const Clock::time_point end = Clock::now() + 3s;
                while (Clock::now() < end)
                {
                    pollfd wait{socket, POLLIN, 0};
                    if (::poll(&wait, 1, 3000) <= 0)
                        break;
                    char buffer[4096];
                    const ssize_t n = ::recv(socket, buffer, sizeof(buffer), 0);
                    // Zero means that the server closed the connection, which is the normal end of
                    // an answer; no Content-Length is looked at.
                    if (n <= 0)
                        break;
                    answer.append(buffer, static_cast<size_t>(n));
                }
                ::close(socket);
            });
        return answer;
    }

    // A socket of the peer that receives the notifications sent to the group.
    int OpenListener()
    {
        // The socket keeps belonging to the peer's namespace after the lambda ends. The caller
        // owns it and has to close it.
        int socket = -1;
        network.peer.Run(
            [&]
            {
                socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                // Lets the port be shared with another socket in the namespace that also sets this
                // option.
                const int on = 1;
                ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
                // Bound to the wildcard address, since datagrams for the group carry the group as
                // their destination and a socket bound to the peer's own address would not get
                // them.
                const sockaddr_in any = Address("0.0.0.0", SSDPServer::SsdpPort);
                EXPECT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&any), sizeof(any)), 0);
                ip_mreq membership{};
                ::inet_pton(AF_INET, SSDPServer::MulticastGroup, &membership.imr_multiaddr);
                ::inet_pton(AF_INET, VethPair::PeerAddress, &membership.imr_interface);
                EXPECT_EQ(::setsockopt(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)), 0);
            });
        return socket;
    }

    // Notifications by NT.
    static std::map<std::string, std::vector<std::string>> ByType(const std::vector<std::string>& messages)
    {
        // Messages that do not begin with the NOTIFY request line are left out, and the others
        // keep their order of arrival within each type.
        std::map<std::string, std::vector<std::string>> types;
        for (const std::string& message : messages)
            if (message.rfind("NOTIFY * HTTP/1.1\r\n", 0) == 0)
                types[Header(message, "NT")].push_back(message);
        return types;
    }

    // Doubles as the wait for the responder: it repeats the search until a reply comes and returns
    // "" after about 5 s without one. It counts on the reply to ssdp:all carrying the bare UUID as
    // its USN, with no "::" part.
    std::string Uuid()
    {
        const std::vector<std::string> replies = Search("ST: ssdp:all");
        return replies.empty() ? std::string() : Header(replies[0], "USN");
    }

    // The order matters, as members are destroyed from the last to the first: the server goes
    // before the network, the process-wide objects and the sandbox that it works with.
    SandboxRoot sandbox;
    FreshProcessObjects fresh;
    VethPair network;
    std::unique_ptr<SSDPServer> server;
};

// Compared literally with the Location header and also handed to curl, so it has to agree with the
// device address of the veth pair and with the description port.
const std::string Location = "http://198.18.0.1:1901/description.xml";
} // namespace

// --- with a real peer ------------------------------------------------------------------

TEST_F(SsdpFixture, TheSsdpClientFindsTheRootDeviceAndItsDescription)
{
    StartServer();
    ASSERT_FALSE(Search("ST: upnp:rootdevice").empty());
    // Read only after a reply has come, when the responder has settled on its UUID. The substr
    // drops the line end that follows it in the file.
    const std::string uuid = CacheText().substr(0, SSDPServer::UuidLength);

    // The option -n 3 makes the program leave after three seconds; without it the discovery would
    // go on listening.
    const ProgramResult discovered = network.peer.RunProgram(
        "/usr/bin/gssdp-discover", {"-i", VethPair::PeerInterface, "-t", RootDevice, "-n", "3"}, 15s);
    ASSERT_TRUE(discovered.started) << "gssdp-discover (gupnp-tools) is missing";
    EXPECT_NE(discovered.output.find(uuid + "::upnp:rootdevice"), std::string::npos) << discovered.output;
    EXPECT_NE(discovered.output.find(Location), std::string::npos) << discovered.output;

    const ProgramResult fetched = network.peer.RunProgram("/usr/bin/curl", {"-s", "-i", "--max-time", "5", Location});
    ASSERT_TRUE(fetched.Succeeded()) << fetched.output;
    EXPECT_EQ(fetched.output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << fetched.output;
    EXPECT_NE(fetched.output.find(std::string("<friendlyName>") + EscapedSerial + "</friendlyName>"), std::string::npos)
        << fetched.output;
    EXPECT_NE(fetched.output.find("<UDN>" + uuid + "</UDN>"), std::string::npos);
    EXPECT_NE(fetched.output.find("<presentationURL>http://198.18.0.1</presentationURL>"), std::string::npos);

    const ProgramResult other =
        network.peer.RunProgram("/usr/bin/curl", {"-s", "-i", "--max-time", "5", "http://198.18.0.1:1901/other.xml"});
    EXPECT_EQ(other.output.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << other.output;
}

// --- the description server ------------------------------------------------------------

struct DescriptionCase
{
    // Becomes part of the test's name, so it has to be unique within the suite and made of letters
    // and digits only.
    const char* name;
    const char* request;
    const char* answerStart; // "" for no answer at all
};

class DescriptionFixture : public SsdpFixture, public ::testing::WithParamInterface<DescriptionCase>
{
};

TEST_P(DescriptionFixture, AnswersTheRequestLine)
{
    StartServer();
    const std::string answer = Request(GetParam().request);
    // Needs its own comparison, because every string starts with "": the prefix check below would
    // accept any answer at all.
    if (*GetParam().answerStart == '\0')
        EXPECT_EQ(answer, "");
    else
        EXPECT_EQ(answer.rfind(GetParam().answerStart, 0), 0u) << answer;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptionFixture,
    ::testing::Values(
        DescriptionCase{
            "Description", "GET /description.xml HTTP/1.1\r\nHost: 198.18.0.1\r\n\r\n",
            "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n<?xml version=\"1.0\"?>"},
        DescriptionCase{"DescriptionOverHttp10", "GET /description.xml HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        DescriptionCase{"OtherPath", "GET /index.html HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
        DescriptionCase{"Http2", "GET /description.xml HTTP/2\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        DescriptionCase{"NoVersion", "GET /description.xml\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        DescriptionCase{"NoPath", "GET\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        DescriptionCase{"Post", "POST /description.xml HTTP/1.1\r\nContent-Length: 0\r\n\r\n", ""}),
    [](const ::testing::TestParamInfo<DescriptionCase>& info) { return info.param.name; });

TEST_F(SsdpFixture, TheDescriptionNamesTheLocalAddressNotTheHostHeader)
{
    StartServer();
    // The Host header names a foreign machine and port. The presentation URL has to come from the
    // address the connection arrived at, with no part of the header in the document.
    const std::string answer = Request("GET /description.xml HTTP/1.1\r\nHost: attacker.example:80\r\n\r\n");
    EXPECT_NE(answer.find("<presentationURL>http://198.18.0.1</presentationURL>"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("attacker"), std::string::npos);
    EXPECT_NE(answer.find("<modelNumber>Quorix "), std::string::npos);
    EXPECT_NE(answer.find("<modelName>Pelikor Vantor</modelName>"), std::string::npos);
    // The closing tag shows that the document arrived to its end and not just its first piece.
    EXPECT_NE(answer.find("</root>\r\n"), std::string::npos);
}

// --- searches --------------------------------------------------------------------------

TEST_F(SsdpFixture, SearchesAreAnsweredOncePerKnownType)
{
    StartServer();
    const std::string uuid = Uuid();
    ASSERT_TRUE(SSDPServer::IsUuid(uuid)) << uuid;

    struct Case
    {
        std::string stLine;
        std::string st;
        std::string usn;
    };
    // A search for everything, or one without an ST line, gets a single reply with an empty ST and
    // the bare UUID. A search for a type gets that type back and a USN of UUID, "::" and type,
    // while a search for the UUID itself gets it in both places. The "st:" entry has a lower-case
    // name and no space after the colon.
    const std::vector<Case> cases = {
        {"ST: ssdp:all", "", uuid},
        {"", "", uuid},
        {"ST: upnp:rootdevice", RootDevice, uuid + "::upnp:rootdevice"},
        {"st:upnp:rootdevice", RootDevice, uuid + "::upnp:rootdevice"},
        {std::string("ST: ") + GatewayDevice, GatewayDevice, uuid + "::" + GatewayDevice},
        {"ST: " + uuid, uuid, uuid},
    };
    for (const Case& search : cases)
    {
        const std::vector<std::string> replies = Search(search.stLine);
        ASSERT_EQ(replies.size(), 1u) << search.stLine;
        const std::string& reply = replies[0];
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        EXPECT_EQ(Header(reply, "ST"), search.st) << search.stLine;
        EXPECT_EQ(Header(reply, "USN"), search.usn) << search.stLine;
        EXPECT_EQ(Header(reply, "Location"), Location);
        EXPECT_EQ(Header(reply, "Server"), SSDPServer::ServerText);
        EXPECT_EQ(Header(reply, "Cache-Control"), "max-age=1800");
        EXPECT_NE(Header(reply, "Date").find(" GMT"), std::string::npos);
    }
}

TEST_F(SsdpFixture, SearchesForOtherTypesOrFromOtherSubnetsGetNoReply)
{
    StartServer();
    // Proves that the responder is answering. Without it the single searches below would also come
    // back empty while it is still starting.
    ASSERT_FALSE(Uuid().empty());
    EXPECT_TRUE(Search("ST: urn:schemas-upnp-org:device:MediaServer:1", false).empty());
    // One letter short of a known type, so a comparison by prefix would wrongly reply.
    EXPECT_TRUE(Search("ST: upnp:rootdevic", false).empty());

    // A searcher of another subnet on the same link, which the device could reach and
    // whose requests it does not drop on their way in.
    ASSERT_TRUE(network.peer.RunProgram("/usr/sbin/ip", {"addr", "add", "198.19.0.2/24", "dev", "v1"}).Succeeded());
    ASSERT_TRUE(network.device.RunProgram("/usr/sbin/ip", {"route", "add", "198.19.0.0/24", "dev", "v0"}).Succeeded());
    // The kernel applies the larger of the "all" value and the interface's own, so both have to be
    // 0 before packets from the second subnet get past the reverse path check. The files are
    // written inside the device's namespace because these settings belong to a namespace.
    network.device.Run(
        []
        {
            for (const char* name : {"all", "v0"})
                std::ofstream(std::string("/proc/sys/net/ipv4/conf/") + name + "/rp_filter") << "0\n";
        });
    EXPECT_TRUE(Search("ST: upnp:rootdevice", false, "198.19.0.2").empty());
}

TEST_F(SsdpFixture, OnlyASearchRequestLineWithItsManHeaderIsAnswered)
{
    StartServer();
    ASSERT_FALSE(Uuid().empty());
    // In turn: a NOTIFY that carries the search line only as the value of another header, a search
    // without MAN, one with a different MAN value, and one with a space before the method.
    const char* const others[] = {
        ("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: M-SEARCH * HTTP/1.1\r\n"
         "MAN: \"ssdp:discover\"\r\nNTS: ssdp:alive\r\n\r\n"),
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMX: 1\r\nST: ssdp:all\r\n\r\n",
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:update\"\r\nST: ssdp:all\r\n\r\n",
        " M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: ssdp:all\r\n\r\n",
    };
    for (const char* request : others)
        EXPECT_TRUE(SendToGroup(request, false).empty()) << request;
    // The counterpart that has to be accepted: the name in lower case, the value without quotes or
    // space, and neither HOST nor MX. It also shows that the datagrams before it did not stop the
    // responder.
    EXPECT_EQ(SendToGroup("M-SEARCH * HTTP/1.1\r\nman:ssdp:discover\r\nST: ssdp:all\r\n\r\n").size(), 1u);
}

TEST_F(SsdpFixture, WithTwoAddressesOnTheLinkASearchIsAnsweredOnce)
{
    // Added before the start, so the responder meets both addresses on v0 from the beginning.
    ASSERT_TRUE(network.device.RunProgram("/usr/sbin/ip", {"addr", "add", "198.18.7.1/24", "dev", "v0"}).Succeeded());
    StartServer();
    ASSERT_FALSE(Uuid().empty());
    // One search is sent and replies are gathered for 700 ms, so a reply for each address would
    // give a size of 2.
    EXPECT_EQ(Search("ST: upnp:rootdevice", false).size(), 1u);
}

TEST_F(SsdpFixture, IdleDescriptionClientsHoldUpNeitherARequestNorASearch)
{
    StartServer();
    ASSERT_FALSE(Uuid().empty());
    std::vector<int> idle;
    network.peer.Run(
        [&]
        {
            const sockaddr_in device = Address(VethPair::DeviceAddress, SSDPServer::DescriptionPort);
            // These connections are opened and then send nothing. They stay open until the end of
            // the test, so both the request and the search below have to be served beside them.
            for (int i = 0; i < 30; ++i)
            {
                const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (::connect(socket, reinterpret_cast<const sockaddr*>(&device), sizeof(device)) == 0)
                    idle.push_back(socket);
                else
                    ::close(socket);
            }
        });
    ASSERT_EQ(idle.size(), 30u);
    Clock::time_point start = Clock::now();
    const std::string answer = Request("GET /description.xml HTTP/1.1\r\n\r\n");
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    start = Clock::now();
    // A search without `untilReply` listens for its full 700 ms even when the reply comes at once,
    // which leaves about 300 ms of the one second allowed below.
    EXPECT_EQ(Search("ST: upnp:rootdevice", false).size(), 1u);
    EXPECT_LT(Clock::now() - start, 1s);
    for (const int socket : idle)
        ::close(socket);
}

TEST_F(SsdpFixture, PinnedToLoopbackItAnnouncesAndLogsNothing)
{
    const char* before = std::getenv(SSDPServer::LoopbackVariable);
    // Copied before the variable is changed, as setenv may invalidate the text that getenv
    // returned. Afterwards the old pointer only tells whether the variable was set at all.
    const std::string kept = before != nullptr ? before : "";
    ::setenv(SSDPServer::LoopbackVariable, "1", 1);
    StartServer();
    // The first round of announcements is due at the start.
    std::this_thread::sleep_for(1500ms);
    // The server is stopped before the variable is put back, so its thread is not running while
    // the environment changes.
    StopServer();
    if (before != nullptr)
        ::setenv(SSDPServer::LoopbackVariable, kept.c_str(), 1);
    else
        ::unsetenv(SSDPServer::LoopbackVariable);
    EXPECT_EQ(CountLog("SSDP: Failed sending"), 0) << AllLogText();
}

// --- notifications ---------------------------------------------------------------------

TEST_F(SsdpFixture, TheStartAnnouncesTheThreeTypesOnEveryInterface)
{
    // Opened before the start, because the first announcements come at once and a datagram without
    // a listener is lost.
    const int listener = OpenListener();
    StartServer();
    std::vector<std::string> messages;
    // Six is three types times two rounds. The wait ends with the sixth message, or after 2.5 s
    // with fewer, which the counts below then show.
    network.peer.Run([&] { messages = Receive(listener, 2500ms, 6); });
    ::close(listener);

    const std::string uuid = CacheText().substr(0, SSDPServer::UuidLength);
    const auto types = ByType(messages);
    ASSERT_EQ(types.size(), 3u) << messages.size();
    // Maps each expected NT to its USN. The UUID is announced as a type of its own, and there the
    // USN has no "::" part.
    const std::map<std::string, std::string> usns = {
        {uuid, uuid}, {RootDevice, uuid + "::upnp:rootdevice"}, {GatewayDevice, uuid + "::" + GatewayDevice}};
    for (const auto& [type, usn] : usns)
    {
        ASSERT_EQ(types.count(type), 1u) << type;
        // Once for the new interface, once for the first round of all interfaces.
        EXPECT_EQ(types.at(type).size(), 2u) << type;
        const std::string& notify = types.at(type)[0];
        EXPECT_EQ(Header(notify, "USN"), usn);
        EXPECT_EQ(Header(notify, "NTS"), "ssdp:alive");
        EXPECT_EQ(Header(notify, "Host"), "239.255.255.250:1900");
        EXPECT_EQ(Header(notify, "Location"), Location);
    }
}

// Not built on the fixture, because the veth pair has to start without an address on the device's
// side, while the fixture's own pair is made with the default.
TEST(SsdpAddressFixture, AnAddressThatAppearsIsAnnouncedWithinSeconds)
{
    SandboxRoot sandbox;
    FreshProcessObjects fresh;
    VethPair network(false);
    if (!network.IsReady())
        GTEST_SKIP() << "no network namespace: " << network.Error();
    std::filesystem::create_directories(sandbox.Resolve("/var/lib/misc"));
    std::unique_ptr<SSDPServer> server;
    network.device.Run(
        [&]
        {
            server = std::make_unique<SSDPServer>(Log::Instance());
            server->Start();
        });
    int listener = -1;
    network.peer.Run(
        [&]
        {
            listener = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const sockaddr_in any = Address("0.0.0.0", SSDPServer::SsdpPort);
            ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&any), sizeof(any)), 0);
            ip_mreq membership{};
            ::inet_pton(AF_INET, SSDPServer::MulticastGroup, &membership.imr_multiaddr);
            ::inet_pton(AF_INET, VethPair::PeerAddress, &membership.imr_interface);
            ASSERT_EQ(::setsockopt(listener, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)), 0);
        });
    // Gives the responder time to start with no address on the link, so that the address added
    // next reaches it as a change.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(network.AddDeviceAddress()) << network.Error();
    // Measured from the moment the address is in place, so the time needed to add it does not
    // count.
    const Clock::time_point added = Clock::now();
    std::vector<std::string> messages;
    network.peer.Run([&] { messages = Receive(listener, 3000ms, 1); });
    const auto delay = Clock::now() - added;
    ::close(listener);
    server->Stop();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(Header(messages[0], "Location"), Location);
    // Below the 3 s of waiting, so an announcement that is merely late fails here with its delay,
    // while a missing one already fails on the count.
    EXPECT_LT(delay, 2500ms);
}

// --- the UUID --------------------------------------------------------------------------

TEST_F(SsdpFixture, AMissingCacheGivesANewUuidThatTheNextStartReuses)
{
    StartServer();
    const std::string uuid = Uuid();
    ASSERT_TRUE(SSDPServer::IsUuid(uuid)) << uuid;
    EXPECT_EQ(CacheText(), uuid + "\n");
    StopServer();

    // A new server object is made, so the same UUID can only have come from the cache file.
    StartServer();
    EXPECT_EQ(Uuid(), uuid);
    EXPECT_EQ(CacheText(), uuid + "\n");
}

struct CacheCase
{
    const char* name;
    const char* content;
    // True if the responder has to go on using the UUID in `content`, false if it has to write a
    // new one to the file.
    bool kept;
};

class CacheFixture : public SsdpFixture, public ::testing::WithParamInterface<CacheCase>
{
};

TEST_P(CacheFixture, AValidCachedUuidIsKeptWholeAndAnyOtherReplaced)
{
    // Written before the start, so that the responder finds it when it looks for its UUID.
    sandbox.WriteFile(SSDPServer::CacheFile, GetParam().content);
    StartServer();
    const std::string uuid = Uuid();
    ASSERT_TRUE(SSDPServer::IsUuid(uuid)) << uuid;
    // For a kept UUID only the value in use is compared, since the file may end without a line end
    // or with "\r\n". A replaced one has to be in the file again, in the form the responder
    // writes.
    if (GetParam().kept)
        EXPECT_EQ(uuid, "uuid:0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3");
    else
        EXPECT_EQ(CacheText(), uuid + "\n");
}

// The "Longer" entry has two hex digits after a complete UUID. Reading only the first 41
// characters would make it look valid, so it is there to show that the rest of the line counts
// too.
INSTANTIATE_TEST_SUITE_P(
    Cases, CacheFixture,
    ::testing::Values(CacheCase{"WithLineEnd", "uuid:0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3\n", true},
                      CacheCase{"WithoutLineEnd", "uuid:0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3", true},
                      CacheCase{"WithCarriageReturn", "uuid:0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3\r\n", true},
                      CacheCase{"Empty", "", false}, CacheCase{"Short", "uuid:0a1b2c3d\n", false},
                      CacheCase{"WithMarkup", "uuid:<b>2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3\n", false},
                      CacheCase{"Longer", "uuid:0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3ff\n", false}),
    [](const ::testing::TestParamInfo<CacheCase>& info) { return info.param.name; });

TEST_F(SsdpFixture, AnUnwritableCacheIsReportedAndANewUuidUsed)
{
    // With its folder gone the file cannot be created even by root, whom missing write permission
    // would not stop.
    std::filesystem::remove_all(sandbox.Resolve("/var/lib/misc"));
    StartServer();
    // Waits for a reply, so the attempt to write the cache is over before the log is counted.
    EXPECT_TRUE(SSDPServer::IsUuid(Uuid()));
    EXPECT_EQ(CountLog("SSDP: Cannot create UUID cache, " + sandbox.Resolve(SSDPServer::CacheFile), LogType::Warning),
              1)
        << AllLogText();
}

// --- start and stop --------------------------------------------------------------------

TEST_F(SsdpFixture, StopEndsTheThreadAtOnce)
{
    StartServer();
    ASSERT_FALSE(Uuid().empty());
    EXPECT_TRUE(server->IsRunning());
    const Clock::time_point start = Clock::now();
    server->Stop();
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_FALSE(server->IsRunning());
    // A second Stop has to be harmless, and TearDown calls it once more.
    server->Stop();
}

// --- pieces ----------------------------------------------------------------------------

TEST(SsdpUuid, IsARandomVersionFourUuidOf41Characters)
{
    const std::string first = SSDPServer::MakeUuid();
    const std::string second = SSDPServer::MakeUuid();
    EXPECT_TRUE(SSDPServer::IsUuid(first)) << first;
    // Five characters of "uuid:" and 36 of the UUID, hyphens included.
    EXPECT_EQ(first.size(), 41u);
    // Index 19 is the first digit of the third group: 5 for the prefix, 8 digits and a hyphen, 4
    // digits and a hyphen. This digit is the version.
    EXPECT_EQ(first[19], '4');
    // Five places further, the fourth group begins with the variant. Its two top bits are 1 and 0,
    // which leaves 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(first[24]), std::string::npos) << first;
    EXPECT_NE(first, second);
}

TEST(SsdpUuid, OnlyTheFullFormIsAUuid)
{
    // Each text breaks one rule: a digit too few, a prefix in capitals, a letter that is no hex
    // digit, a digit in place of the first hyphen, and a space at the end.
    for (const char* text : {"uuid:0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d", "UUID:0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3",
                             "uuid:0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2dx", "uuid:0a1b2c3d04e5f-4a6b-8c7d-8e9fa0b1c2d3",
                             "uuid:0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3 "})
        EXPECT_FALSE(SSDPServer::IsUuid(text)) << text;
    EXPECT_TRUE(SSDPServer::IsUuid("uuid:0A1B2C3D-4e5f-4a6b-8c7d-8e9fa0b1c2d3"));
}

TEST(SsdpDescription, IsEscapedAndNeverCut)
{
    // The markup sits behind 3000 plain characters, so a document put together in a small fixed
    // buffer would lose it along with everything that follows.
    const std::string serial = std::string(3000, 'S') + "</friendlyName><x>";
    const std::string document = SSDPServer::MakeDescription(serial, HardwareKindOstrelK5, "1.9.0.0",
                                                             "uuid:0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3", "10.0.0.7");
    EXPECT_EQ(document.find("<x>"), std::string::npos);
    EXPECT_NE(document.find(std::string(3000, 'S') + "&lt;/friendlyName&gt;&lt;x&gt;</friendlyName>"),
              std::string::npos);
    EXPECT_NE(document.find("<modelName>Ostrel K5</modelName>"), std::string::npos);
    EXPECT_NE(document.find("<modelNumber>Quorix 1.9.0.0</modelNumber>"), std::string::npos);
    EXPECT_NE(document.find("<presentationURL>http://10.0.0.7</presentationURL>"), std::string::npos);
    // Seven characters of the closing tag and two line ends of two characters each make the 11.
    EXPECT_EQ(document.substr(document.size() - 11), "</root>\r\n\r\n");
}

TEST(SsdpDescription, NamesTheModelByHardwareKind)
{
    // Two of the kinds share the plain name "Pelikor"; the others each have a name of their own.
    const std::map<int, std::string> names = {
        {HardwareKindPlainBox, "Pelikor"},      {HardwareKindOstrelK4, "Ostrel K4"},
        {HardwareKindBrevantR9, "Brevant R9"},  {HardwareKindOstrelK5, "Ostrel K5"},
        {HardwareKindVantor, "Pelikor Vantor"}, {HardwareKindZul4, "Pelikor"}};
    for (const auto& [kind, name] : names)
        EXPECT_EQ(SSDPServer::GetModelName(kind), name) << kind;
}
