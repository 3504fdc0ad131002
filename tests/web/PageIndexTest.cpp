#include "WebServerFixture.h"

#include "acquisition/Camera.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "industrial/scada/ScadaServer.h"
#include "settings/Settings.h"
#include "web/pages/PageIndex.h"
#include "web/server/AdminRight.h"
#include "web/server/PageList.h"
#include "web/server/Resource.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>
#include <unistd.h>

namespace
{

std::string Get(const std::string& target, const std::string& extra = {})
{
    return "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

std::string GetWithHost(const std::string& target, const std::string& host)
{
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

std::string Post(const std::string& target, const std::string& body)
{
    return "POST " + target + " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

std::string Body(const std::string& reply)
{
    auto at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

std::string Page(const ResourceBytes& page)
{
    return std::string(reinterpret_cast<const char*>(page.data), page.size);
}

std::string Redirect(const std::string& target)
{
    return "<!DOCTYPE html><html>\n<head><meta charset='utf-8'></head>\n<body>\n<script>window.location='" + target +
           "';</script>\n</body></html>";
}

std::string Formatted(int id, const char* argument)
{
    char text[512];
    std::snprintf(text, sizeof(text), MessageTable::Get(id), argument);
    return text;
}

Http::CaseInsensitiveMultimap Query(const std::string& text)
{
    Http::Request request;
    request.queryString = text;
    return request.ParseQueryString();
}

// The index page on a fresh web server, its program folder the working folder (where the
// recorder and the SCADA interface look for their libraries).
class IndexPage : public WebServerFixture
{
  protected:
    IndexPage()
    {
        std::filesystem::create_directories(programFolder);
        char* current = ::getcwd(nullptr, 0);
        previous = current ? current : "/";
        std::free(current);
        EXPECT_EQ(::chdir(programFolder.c_str()), 0);
    }
    ~IndexPage() override { EXPECT_EQ(::chdir(previous.c_str()), 0); }

    void MakePage() { index = std::make_unique<PageIndex>(Web().GetHttpServer(), Web().GetHttpsServer()); }
    void ServePage()
    {
        MakePage();
        Serve();
    }

    // The SCADA connector stand-in in the program folder, initialised.
    void ActivateScada()
    {
        std::filesystem::create_symlink(QUORIX_BINARY_DIR "/platform/plantbridge/full/libPlantBridge.so",
                                        programFolder + "/" + ScadaServer::LibraryName);
        ASSERT_TRUE(ScadaServer::Instance().Init(640, 480, false, "198.18.0.1", 8, 4));
        ASSERT_TRUE(ScadaServer::Instance().IsActive());
    }

    void TearDown() override
    {
        WebServerFixture::TearDown();
        index.reset();
    }

    Settings& Values() { return Settings::Instance(); }

    std::string programFolder = sandbox.Path() + "program";
    std::string previous;
    std::unique_ptr<PageIndex> index;
};

// --- default answers ---------------------------------------------------------------------

TEST_F(IndexPage, AnUnknownPathGetsTheInterfaceAndAFolderPathTheRedirectToTheStart)
{
    ServePage();
    std::string reply = Exchange(Get("/anything"));
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(reply.find("Cache-Control: no-cache\r\n"), std::string::npos);
    EXPECT_EQ(Body(reply), Page(GetIndexHtml()));
    EXPECT_TRUE(Values().notFound.value);

    Values().notFound.value = false;
    reply = Exchange(Get("/a/b?x=1"));
    EXPECT_EQ(Body(reply), Redirect("/"));
    EXPECT_TRUE(Values().notFound.value);
}

TEST_F(IndexPage, AnUnknownPostGets400WithTheErrorTextAndNoHeaderOfItsOwn)
{
    ServePage();
    const std::string reply = Exchange(Post("/NoSuchRoute", "{\"a\": 1}"));
    EXPECT_EQ(reply, "HTTP/1.1 400 Bad Request\r\nContent-Length: 35\r\n\r\n{\"error\": \"Request not supported!\"}");
}

TEST_F(IndexPage, BothServersGetTheDefaultsAndTheEntryRoutes)
{
    MakePage();
    for (Http::RouteTable* routes : {&Web().GetHttpServer().Routes(), &Web().GetHttpsServer().Routes()})
    {
        std::vector<std::string> groups;
        EXPECT_TRUE(routes->Find("GET", "/anything", groups));
        EXPECT_TRUE(routes->Find("POST", "/anything", groups));
        EXPECT_FALSE(routes->Find("PUT", "/anything", groups));
        EXPECT_TRUE(routes->Find("POST", "/StartApp", groups));
        EXPECT_TRUE(routes->Find("GET", "/main", groups));
    }
}

TEST_F(IndexPage, ThePageListMakesTheIndexPage)
{
    auto pages = std::make_unique<PageList>();
    Serve();
    EXPECT_EQ(Body(Exchange(Post("/NoSuchRoute", ""))), "{\"error\": \"Request not supported!\"}");
    serving.reset();
}

TEST_F(IndexPage, OtherMethodsOnUnknownPathsAreNotAllowedAndTheConnectionCloses)
{
    ServePage();
    for (const char* method : {"PUT", "DELETE", "HEAD"})
    {
        RawClient client(Port());
        client.Send(std::string(method) + " /nothing HTTP/1.1\r\nHost: test\r\n\r\n");
        bool closed = false;
        EXPECT_EQ(
            client.ReadUntilClosed(std::chrono::seconds(5), &closed).rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0),
            0u)
            << method;
        EXPECT_TRUE(closed) << method;
    }
}

// --- entry pages -------------------------------------------------------------------------

TEST_F(IndexPage, TheStartRedirectsToTheMainPageWhichServesTheInterfaceAndLogsTheClient)
{
    ServePage();
    EXPECT_EQ(Body(Exchange(Get("/"))), Redirect("/main"));

    Log::Instance().Clear();
    const std::string reply = Exchange(Get("/main?x=1", "User-Agent: Mozilla/5.0 Firefox/115.0\r\n"));
    EXPECT_EQ(Body(reply), Page(GetIndexHtml()));
    EXPECT_TRUE(Web().IsMainPageServed());
    EXPECT_FALSE(Values().notFound.value);
    EXPECT_EQ(
        CountLogExact(std::string(MessageTable::Get(MsgMainSiteRequest)) + "127.0.0.1, Firefox 115.0", LogType::Info),
        1)
        << AllLogText();
}

TEST_F(IndexPage, ALocalHostIsSentToTheDeviceAddressBeforeTheMainPageIsServed)
{
    ServePage();
    const std::string base = "http://" + Helpers::GetCurrentIp();
    Log::Instance().Clear();
    EXPECT_EQ(Body(Exchange(GetWithHost("/main", "camera.local"))), Redirect(base + "/main"));
    EXPECT_FALSE(Web().IsMainPageServed());
    EXPECT_EQ(CountLog(std::string(MessageTable::Get(MsgMainSiteRequest))), 0);
    EXPECT_EQ(CountLogExact("http://camera.local --> " + base, LogType::Message), 1) << AllLogText();

    Values().defaultPage.Set(Settings::PageProduction);
    EXPECT_EQ(Body(Exchange(GetWithHost("/", "camera.local"))), Redirect(base + "/production"));
    EXPECT_EQ(Body(Exchange(GetWithHost("/", "192.168.1.10"))), Redirect("/production"));
    EXPECT_EQ(Body(Exchange(GetWithHost("/", "camera.local:8080"))), Redirect("/production"));
}

TEST_F(IndexPage, ProductionAndProcessingPagesLogTheirRequest)
{
    ServePage();
    Log::Instance().Clear();
    EXPECT_EQ(Body(Exchange(Get("/production"))), Page(GetProductionHtml()));
    EXPECT_EQ(CountLogExact(std::string(MessageTable::Get(MsgProductionSiteRequest)) + "127.0.0.1, ", LogType::Info), 1)
        << AllLogText();
    EXPECT_EQ(Body(Exchange(Get("/processing"))), Redirect("/processing/index.html"));
    EXPECT_EQ(CountLog(MessageTable::Get(MsgProcessingSiteRequest), LogType::Info), 1);
}

TEST_F(IndexPage, StartPagesThatCannotBeShownFallBackToTheMainPage)
{
    ServePage();
    Values().defaultPage.Set(Settings::PageProcedure);
    EXPECT_EQ(Body(Exchange(Get("/"))), Redirect("/main"));
    Values().defaultPage.Set(Settings::PageEventVideo);
    Values().kvr.enabled.value = false;
    EXPECT_EQ(Body(Exchange(Get("/"))), Redirect("/main"));
    Values().kvr.enabled.value = true;
    EXPECT_EQ(Body(Exchange(Get("/"))), Redirect("/dashcam"));
}

TEST_F(IndexPage, WithoutTheRecorderLibraryTheEventVideoPageIsAnUnknownPath)
{
    ServePage();
    EXPECT_EQ(Body(Exchange(Get("/dashcam"))), Page(GetIndexHtml()));
    EXPECT_TRUE(Values().notFound.value);
}

TEST_F(IndexPage, WithTheRecorderLibraryTheEventVideoPageIsServed)
{
    std::filesystem::create_symlink(QUORIX_BINARY_DIR "/libKVREncoder.so", programFolder + "/libKVREncoder.so");
    ServePage();
    Log::Instance().Clear();
    EXPECT_EQ(Body(Exchange(Get("/dashcam"))), Page(GetDashcamHtml()));
    EXPECT_FALSE(Values().notFound.value);
    EXPECT_EQ(CountLog(MessageTable::Get(MsgKvrSiteRequest), LogType::Info), 1) << AllLogText();
}

TEST_F(IndexPage, TheBrowserTextOfTheLogIsEscaped)
{
    ServePage();
    Log::Instance().Clear();
    Exchange(Get("/main", "User-Agent: <script>x</script>\r\n"));
    EXPECT_NE(Log::Instance().GetText().find("127.0.0.1, &lt;script&gt;x&lt;/script&gt;"), std::string::npos)
        << Log::Instance().GetText();
}

TEST_F(IndexPage, StartAppStopsGrabbingOpensTheInterfaceAndAnswersTheRecorderState)
{
    ServePage();
    Values().kvr.recorderState = 2;
    const std::string reply = Exchange(Post("/StartApp", ""));
    EXPECT_NE(reply.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos) << reply;
    EXPECT_EQ(Body(reply), "{\n\t\"kvr\" : 2\n}");
    EXPECT_TRUE(Values().webInterfaceOpen.value);
    EXPECT_TRUE(Values().camera.showImage.value);
    EXPECT_FALSE(Camera::Instance().IsGrabbing());
}

// --- helpers -----------------------------------------------------------------------------

using Agent = std::tuple<std::string, std::string>;
class BrowserNames : public testing::TestWithParam<Agent>
{
};

TEST_P(BrowserNames, ComeFromTheFirstKnownNameOfTheUserAgent)
{
    auto [agent, browser] = GetParam();
    Http::CaseInsensitiveMultimap header{{"user-agent", agent}};
    EXPECT_EQ(PageIndex::GetBrowser(header), browser);
}

INSTANTIATE_TEST_SUITE_P(
    Agents, BrowserNames,
    testing::Values(
        Agent{"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
              "Safari/537.36 Edg/120.0.2210.91",
              "Edge 120.0.2210.91"},
        Agent{"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
              "Chrome 120.0.0.0"},
        Agent{"Mozilla/5.0 AppleWebKit/537.36 Chrome/119.0.0.0 Safari/537.36 OPR/105.0.0.0", "Opera 105.0.0.0"},
        Agent{"Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0", "Firefox 115.0"},
        Agent{"Mozilla/5.0 Firefox", "Firefox "}, Agent{"curl/7.88.1", "curl/7.88.1"}));

TEST(BrowserName, IsEmptyWithoutUserAgent)
{
    EXPECT_EQ(PageIndex::GetBrowser({}), "");
}

TEST(ClientAddress, KeepsTheIpv4PartOfAMappedAddressAndOtherAddressesWhole)
{
    Http::Request request;
    for (auto [peer, expected] :
         {std::pair{"::ffff:192.168.1.20", "192.168.1.20"}, std::pair{"0.0.0.0", "0.0.0.0"},
          std::pair{"fe80::1%eth0", "fe80::1%eth0"}, std::pair{"::1", "::1"}, std::pair{"", "0.0.0.0"}})
    {
        request.remoteAddress = peer;
        EXPECT_EQ(PageIndex::GetClientAddress(request), expected) << peer;
    }
    request.remoteAddress = "::ffff:192.168.1.20";
    request.header.emplace("User-Agent", "Firefox/115.0");
    EXPECT_EQ(PageIndex::GetClientInfo(request), "192.168.1.20, Firefox 115.0");
}

TEST_F(IndexPage, TheRedirectBaseUsesTheSchemeOfTheServer)
{
    MakePage();
    const std::string address = Helpers::GetCurrentIp();
    EXPECT_EQ(index->GetRedirectBase({{"Host", "device.local"}}, false), "https://" + address);
    EXPECT_EQ(index->GetRedirectBase({{"Host", "device.local"}}, true), "http://" + address);
    EXPECT_EQ(index->GetRedirectBase({{"Host", "192.168.1.10"}}, true), "");
    EXPECT_EQ(index->GetRedirectBase({{"Host", "local"}}, true), "");
    EXPECT_EQ(index->GetRedirectBase({{"Host", "x.LOCAL"}}, true), "");
    EXPECT_EQ(index->GetRedirectBase({}, true), "");
}

TEST_F(IndexPage, LanguageCodesChooseGermanOrEnglishOnly)
{
    MakePage();
    index->SetLanguage("DE-de");
    EXPECT_EQ(Values().language.Value(), Settings::German);
    index->SetLanguage("fr");
    EXPECT_EQ(Values().language.Value(), Settings::German);
    index->SetLanguage("en-US");
    EXPECT_EQ(Values().language.Value(), Settings::English);
}

// --- URL parameters ----------------------------------------------------------------------

TEST_F(IndexPage, WithoutScadaTheUserLevelAndTheFirstLanguageAreIgnored)
{
    MakePage();
    Values().calledFromScada.value = true;
    Values().CalledFromRemote.value = true;
    Values().isAdmin.value = true;
    index->ApplyUrlParameters(Query("UserLevel=2&Language=de"));
    EXPECT_FALSE(Values().calledFromScada.value);
    EXPECT_FALSE(Values().CalledFromRemote.value);
    EXPECT_TRUE(Values().isAdmin.value);
    EXPECT_EQ(Values().language.Value(), Settings::English);
}

// (query, calledFromScada, administrator afterwards, level logged or "" for none, message 46)
using Level = std::tuple<std::string, bool, bool, std::string, bool>;
class UserLevels : public IndexPage, public testing::WithParamInterface<Level>
{
};

TEST_P(UserLevels, FromAScadaSystemNeverGrantTheAdministrator)
{
    auto [query, scada, admin, logged, invalid] = GetParam();
    ActivateScada();
    MakePage();
    Values().isAdmin.value = false;
    Log::Instance().Clear();
    index->ApplyUrlParameters(Query(query));
    EXPECT_EQ(Values().calledFromScada.value, scada);
    EXPECT_EQ(Values().isAdmin.value, admin);
    EXPECT_EQ(CountLog("User level = ", LogType::Message), logged.empty() ? 0 : 1) << AllLogText();
    if (!logged.empty())
        EXPECT_EQ(CountLogExact(Formatted(MsgUserLevel, logged.c_str()), LogType::Message), 1) << AllLogText();
    EXPECT_EQ(CountLog("Invalid query parameter: 'UserLevel'", LogType::Error), invalid ? 1 : 0) << AllLogText();
}

INSTANTIATE_TEST_SUITE_P(
    Levels, UserLevels,
    testing::Values(Level{"UserLevel=2", true, false, "Normal", false}, Level{"UserLevel=7", false, false, "", false},
                    Level{"UserLevel=-1", false, false, "", false}, Level{"UserLevel=abc", true, false, "Normal", true},
                    Level{"UserLevel=99999999999", true, false, "Normal", true},
                    Level{"UserLevel=%205x", true, false, "Normal", false},
                    Level{"UserLevel=5", true, false, "Normal", false}, Level{"userlevel=2", false, false, "", false}));

// The administrator right is the client's cookie, not a flag of the whole process.
TEST_F(IndexPage, AnAdministratorKeepsTheLevelAskedForAndLosesItBelow)
{
    ActivateScada();
    MakePage();
    Http::Request administrator;
    administrator.header.emplace("Cookie", std::string(AdminRight::CookieName) + "=" + AdminRight::Instance().Issue());
    Log::Instance().Clear();
    index->ApplyUrlParameters(Query("UserLevel=4"), &administrator);
    EXPECT_TRUE(HasAdministratorRight(administrator));
    EXPECT_EQ(CountLogExact(Formatted(MsgUserLevel, "Administrator"), LogType::Message), 1) << AllLogText();
    index->ApplyUrlParameters(Query("UserLevel=3&Language=DE-de"), &administrator);
    EXPECT_FALSE(HasAdministratorRight(administrator));
    EXPECT_EQ(Values().language.Value(), Settings::German);
}

TEST_F(IndexPage, TheProcessWideFlagGrantsNoAdministratorLevel)
{
    ActivateScada();
    MakePage();
    Values().isAdmin.value = true;
    Http::Request client;
    Log::Instance().Clear();
    index->ApplyUrlParameters(Query("UserLevel=4"), &client);
    index->ApplyUrlParameters(Query("UserLevel=4"));
    EXPECT_EQ(CountLogExact(Formatted(MsgUserLevel, "Administrator"), LogType::Message), 0) << AllLogText();
    EXPECT_EQ(CountLogExact(Formatted(MsgUserLevel, "Normal"), LogType::Message), 2) << AllLogText();
}

TEST_F(IndexPage, TheValueOfAnInvalidLevelIsEscapedInTheLog)
{
    ActivateScada();
    MakePage();
    Log::Instance().Clear();
    index->ApplyUrlParameters(Query("UserLevel=%3Cb%3E"));
    EXPECT_NE(Log::Instance().GetText().find("'UserLevel'='&lt;b&gt;'"), std::string::npos)
        << Log::Instance().GetText();
}

// (query, dark theme afterwards, remote afterwards)
using Theme = std::tuple<std::string, bool, bool>;
class RemoteThemes : public IndexPage, public testing::WithParamInterface<Theme>
{
};

TEST_P(RemoteThemes, SetTheThemeOnlyWhenCalledFromRemote)
{
    auto [query, dark, remote] = GetParam();
    MakePage();
    Values().camera.gigEVisionServer.value = true;
    Values().darkTheme.value = false;
    index->ApplyUrlParameters(Query(query));
    EXPECT_EQ(Values().darkTheme.value, dark);
    EXPECT_EQ(Values().CalledFromRemote.value, remote);
}

INSTANTIATE_TEST_SUITE_P(Queries, RemoteThemes,
                         testing::Values(Theme{"DarkTheme=true", false, false},
                                         Theme{"Remote=1&DarkTheme=true", true, true},
                                         Theme{"DarkTheme=true&Remote=x", true, true},
                                         Theme{"Remote=1&DarkTheme=yes", false, true}, Theme{"Remote=", false, false}));

TEST_F(IndexPage, WithoutTheGigEVisionServerRemoteAndThemeAreIgnored)
{
    MakePage();
    Values().camera.gigEVisionServer.value = false;
    index->ApplyUrlParameters(Query("Remote=1&DarkTheme=true&Language=de"));
    EXPECT_FALSE(Values().darkTheme.value);
    EXPECT_FALSE(Values().CalledFromRemote.value);
    EXPECT_EQ(Values().language.Value(), Settings::English);
}

} // namespace
