// The information page: one document on both routes (also as curl fetches it), the facts
// from the sandbox's system files, the licence texts of exactly what the build links and
// embeds, and the change log.
#include "PageFixture.h"

#include "core/Helpers.h"
#include "core/SystemFacts.h"
#include "settings/Settings.h"
#include "support/TestSupport.h"
#include "web/pages/PageInfo.h"
#include "web/server/AdminRight.h"
#include "web/server/Resource.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace
{

// The standard output of a command; empty when it failed.
std::string Output(const std::string& command)
{
    // The command goes through the shell, so callers may use options and redirections. Only
    // standard output is captured here; what the command writes to standard error goes to the
    // test's own.
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return {};
    std::string out;
    char buffer[4096];
    // Exactly the n bytes read are appended, so the output needs no terminating zero and may be
    // longer than the buffer. A return of 0 ends the loop.
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    // pclose waits for the command and gives its wait status. Output printed before a failure is
    // dropped, and a command that succeeds silently also gives an empty string, so callers can
    // take emptiness as failure only where they expect output.
    const int status = pclose(pipe);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : std::string();
}

// Within single quotes the shell expands nothing. The text itself must hold no single quote, which
// would end the quoting.
std::string Quoted(const std::string& text)
{
    return "'" + text + "'";
}

class PageInfoTest : public PageFixture<PageInfo>
{
  protected:
    void SetUp() override
    {
        // The licence folder is set by a static call and not on a page object, so it would outlast
        // this test; TearDown sets it back to an empty string.
        PageInfo::SetLicenseFolder(std::string(QUORIX_BINARY_DIR) + "/licenses");
        Helpers::SetInterfaceName("eth9");
        // 2048 kB in total less 512 kB available leaves 1536 kB in use, which the test of the
        // facts expects as "1.50 MB" and 75 percent.
        sandbox.WriteFile("/proc/meminfo", "MemTotal:     2048 kB\nMemAvailable:  512 kB\n");
        sandbox.WriteFile("/etc/issue", "Debian GNU/Linux 12 \\n \\l\n");
        sandbox.WriteFile("/proc/cpuinfo", "CPU implementer\t: 0x41\nCPU part\t: 0xd08\n");
        PageFixture::SetUp();
    }

    void TearDown() override
    {
        PageFixture::TearDown();
        PageInfo::SetLicenseFolder("");
    }

    Json::Value Ask(const std::string& route, const std::string& body = "{}") { return Post(route, body).BodyJson(); }
    // toStyledString quotes and escapes the name, so any text reaches the route as a valid JSON
    // string. The line break it appends is plain white space to the parser.
    std::string License(const std::string& component)
    {
        return Ask("/GetLicense", "{\"component\": " + Json::Value(component).toStyledString() + "}")["content"]
            .asString();
    }
};

TEST_F(PageInfoTest, BothRoutesAndCurlGetTheSameDocument)
{
    // The disk is shared with every other test running: ask again while its use moves.
    Json::Value posted;
    Json::Value fetched;
    Json::Value curled;
    for (int attempt = 0; attempt < 20; ++attempt)
    {
        // This route gets a body that is no JSON and must still answer with the full document.
        posted = Ask("/GetInfo", "ignored");
        const ServiceReply reply =
            ServiceReply::Parse(Exchange("GET /info/quorix-info.json HTTP/1.1\r\nHost: device\r\n\r\n"));
        ASSERT_EQ(reply.status, 200);
        EXPECT_NE(reply.Header("Content-Type").find("json"), std::string::npos);
        fetched = reply.BodyJson();
        // The option --noproxy keeps a proxy set in the environment out of the way. If curl fails,
        // Output is empty and the stream operator throws, which fails the test instead of
        // comparing an empty value.
        std::istringstream(Output("curl -sS --noproxy '*' " + Quoted(Url("/info/quorix-info.json")))) >> curled;
        if (posted == fetched && posted == curled)
            break;
    }
    // The disk's use may have moved between the three answers even so; all the rest agrees.
    for (Json::Value* document : {&posted, &fetched, &curled})
    {
        (*document)["fs"].removeMember("used");
        (*document)["fs"].removeMember("usedPercent");
    }
    EXPECT_EQ(posted, fetched);
    EXPECT_EQ(posted, curled);
    ASSERT_TRUE(posted.isObject());
    // The comparisons above would also pass if all three answers lacked the same member, so the
    // presence of each is checked here.
    for (const char* member : {"fs",          "feature", "mem",     "buffers", "serial",  "cid",          "sensor",
                               "temperature", "system",  "network", "version", "halcon",  "python",       "openCV",
                               "opcua",       "jsonCpp", "jupyter", "scada",   "webPage", "documentation"})
        EXPECT_TRUE(posted.isMember(member)) << member;
}

TEST_F(PageInfoTest, TheFactsComeFromTheSystemFiles)
{
    const Json::Value info = Ask("/GetInfo");
    EXPECT_EQ(info["system"]["cpuType"], "ARM, Cortex-A72");
    EXPECT_EQ(info["system"]["distribution"], "Debian GNU/Linux 12");
    EXPECT_EQ(info["system"]["compiler"], SystemFacts::CompilerName());
    EXPECT_EQ(info["system"]["bits"], 64);
    EXPECT_EQ(info["system"]["cpuFrequency"], 0);
    EXPECT_EQ(info["mem"]["size"], "2.00 MB");
    EXPECT_EQ(info["mem"]["used"], "1.50 MB");
    EXPECT_DOUBLE_EQ(info["mem"]["usedPercent"].asDouble(), 75.0);
    // No readable link speed: 0, and everything else still there.
    EXPECT_EQ(info["network"]["speed"], 0);
    EXPECT_TRUE(info["network"].isMember("ipAddress"));
    // The file appears only after the first answer, for the interface name given in SetUp. The
    // second request must show 100, so the speed is read for each request and not kept.
    sandbox.WriteFile("/sys/class/net/eth9/speed", "100\n");
    EXPECT_EQ(Ask("/GetInfo")["network"]["speed"], 100);
    EXPECT_FALSE(info["halcon"].isMember("modules"));
    // Reading a member of a const value gives null when it is missing, so this holds for a null
    // member as well as for an absent one.
    EXPECT_TRUE(info["version"]["neuvocam"].isNull());
    EXPECT_EQ(info["openCV"]["version"], "4.5.4");
    // Without the recorder library no recorder facts.
    EXPECT_FALSE(info.isMember("kvr"));
    EXPECT_FALSE(info["feature"]["kvr"].asBool());
    EXPECT_NE(info["temperature"].asString().find('.'), std::string::npos);
}

TEST_F(PageInfoTest, JupyterLabIsOfferedToTheAdministratorOrWhenTheSettingAllowsIt)
{
    EXPECT_FALSE(Ask("/GetInfo")["jupyter"]["allowed"].asBool());
    const std::string token = AdminRight::Instance().Issue();
    EXPECT_TRUE(Post("/GetInfo", "", token).BodyJson()["jupyter"]["allowed"].asBool());
    // This text has two characters for each token byte but was never issued, so the right shape
    // alone must not give the right.
    EXPECT_FALSE(
        Post("/GetInfo", "", std::string(2 * AdminRight::TokenBytes, 'a')).BodyJson()["jupyter"]["allowed"].asBool());
    Settings::Instance().allowStartOfJupyterLab.value = true;
    EXPECT_TRUE(Ask("/GetInfo")["jupyter"]["allowed"].asBool());
}

TEST_F(PageInfoTest, LicenceTextsOnlyForTheComponentsOfTheList)
{
    // Three files that exist but differ in standing: only libc6 may be answered. The one directly
    // in the doc folder is what an empty name or "." would reach if names were simply joined to
    // the path.
    sandbox.WriteFile("/usr/share/doc/libc6/copyright", "C library terms");
    sandbox.WriteFile("/usr/share/doc/other/copyright", "not ours");
    sandbox.WriteFile("/usr/share/doc/copyright", "top");
    EXPECT_EQ(License("libc6"), "C library terms");
    for (const char* name :
         {".", "..", "", "other", "libc6/../other", "../doc/libc6", "/usr/share/doc/libc6", "vue/..", "libstdc++6"})
        EXPECT_EQ(License(name), PageInfo::NoCopyright) << name;
    EXPECT_EQ(Ask("/GetLicense", "not json")["content"], PageInfo::NoCopyright);
}

// Every browser library the build embeds (a file below web/node_modules in the resource
// table) is in the licence list, with the text of its own licence file.
TEST_F(PageInfoTest, EveryEmbeddedLibraryHasItsLicenceText)
{
    const std::string table = ReadWholeFile(std::string(QUORIX_SOURCE_DIR) + "/web/resources/Resources.cmake");
    // The table is cut here: what stands before names the embedded files, what follows names their
    // licences.
    const size_t licences = table.find("set(QUORIX_RESOURCE_LICENSES");
    ASSERT_NE(licences, std::string::npos);
    // Group 1 is the package name with its scope, if any: "${npm}/@scope/part/dist/x.js" gives
    // "@scope/part". The set keeps each package once, however many of its files are embedded.
    const std::regex file(R"(\$\{npm\}/((@[\w.-]+/)?[\w.-]+)/)");
    std::set<std::string> embedded;
    const std::string resources = table.substr(0, licences);
    for (std::sregex_iterator it(resources.begin(), resources.end(), file), end; it != end; ++it)
        embedded.insert((*it)[1]);
    // If the pattern stopped matching the table, the loop over the packages below would check
    // nothing and pass; this minimum prevents that.
    ASSERT_GE(embedded.size(), 5u);
    // Licence entries: "<name>|${npm}/<package>/<file>".
    std::map<std::string, std::pair<std::string, std::string>> entries;
    // The raw string needs its own delimiter because the pattern contains a closing bracket
    // followed by a quote. Groups 1, 2 and 4 are the listed name, the package and the file within
    // it.
    const std::regex entry(R"re("([\w.-]+)\|\$\{npm\}/((@[\w.-]+/)?[\w.-]+)/([^"]+)")re");
    const std::string list = table.substr(licences);
    for (std::sregex_iterator it(list.begin(), list.end(), entry), end; it != end; ++it)
        entries[(*it)[2]] = {(*it)[1], (*it)[2].str() + "/" + (*it)[4].str()};

    const Json::Value components = Ask("/GetLicenseList")["components"];
    std::set<std::string> listed;
    for (const Json::Value& name : components)
        listed.insert(name.asString());
    for (const std::string& package : embedded)
    {
        // The count comes before the subscript below, which would insert an empty entry for an
        // unknown package.
        ASSERT_TRUE(entries.count(package)) << package << " has no licence entry";
        const auto& [name, path] = entries[package];
        EXPECT_TRUE(listed.count(name)) << name;
        const std::string text = ReadWholeFile(std::string(QUORIX_SOURCE_DIR) + "/web/node_modules/" + path);
        ASSERT_FALSE(text.empty()) << path;
        EXPECT_EQ(License(name), text) << name;
    }
    for (const std::string& package : PageInfo::GetLinkedPackages())
        EXPECT_TRUE(listed.count(package)) << package;
}

// The list of linked Debian packages is what the built program needs: the package of every
// library it names (its own stand-ins of the device libraries aside), and no other.
TEST_F(PageInfoTest, TheLinkedPackagesAreThoseOfTheBuiltProgram)
{
    const std::string needed = Output("readelf -d " + Quoted(QUORIX_PROGRAM));
    ASSERT_FALSE(needed.empty());
    const std::string cache = Output("/sbin/ldconfig -p");
    ASSERT_FALSE(cache.empty());
    std::set<std::string> packages;
    const std::regex library(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
    for (std::sregex_iterator it(needed.begin(), needed.end(), library), end; it != end; ++it)
    {
        const std::string name = (*it)[1];
        std::smatch found;
        // The name is escaped for use in a pattern: "libstdc++.so.6" becomes "libstdc\+\+\.so\.6".
        // The leading white space keeps it from matching the tail of a longer name, and group 1 is
        // the path after the arrow.
        if (!std::regex_search(cache, found,
                               std::regex("\\s" + std::regex_replace(name, std::regex(R"([.+])"), R"(\$&)") +
                                          R"( \([^)]*\) => (\S+))")))
        {
            // Not installed in the system: one of the program's own libraries.
            EXPECT_TRUE(name == "libLentix.so.1" || name == "libPKRInterface.so.1") << name;
            continue;
        }
        const std::string path = found[1];
        std::string owner = Output("dpkg -S " + Quoted(path) + " 2>/dev/null");
        // Where /lib is a link to /usr/lib, the loader's cache and the package database can name
        // the same file by different paths, so a path below /lib is tried again below /usr.
        if (owner.empty() && path.rfind("/lib/", 0) == 0)
            owner = Output("dpkg -S " + Quoted("/usr" + path) + " 2>/dev/null");
        ASSERT_FALSE(owner.empty()) << path;
        // The answer reads like "libc6:arm64: /lib/...", and the part before the first colon is
        // the package name.
        std::string package = owner.substr(0, owner.find(':'));
        packages.insert(package);
    }
    const std::vector<std::string> listed = PageInfo::GetLinkedPackages();
    EXPECT_EQ(packages, std::set<std::string>(listed.begin(), listed.end()));
    // Each has its copyright file on this machine.
    SystemRoot::Set("/");
    for (const std::string& package : listed)
        EXPECT_NE(License(package), PageInfo::NoCopyright) << package;
    // The expectations in the loop do not leave the function, so the root returns to the sandbox
    // even when one of them fails.
    SystemRoot::Set(sandbox.Path());
}

TEST_F(PageInfoTest, TheChangelogIsTheEmbeddedHistory)
{
    const EmbeddedResource resource = GetResource("changelog.html");
    ASSERT_GT(resource.size, 0u);
    const std::string text = Ask("/GetChangelog")["text"].asString();
    // The resource is taken with its size and not as a zero-terminated string, so the comparison
    // covers every byte.
    EXPECT_EQ(text, std::string(reinterpret_cast<const char*>(resource.data), resource.size));
    EXPECT_NE(text.find("<details"), std::string::npos);
}

} // namespace
