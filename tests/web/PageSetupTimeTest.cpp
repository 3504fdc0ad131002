// The time dialog's routes: the clock set from the browser's time through the time program,
// zone names checked before anything runs, the NTP client's file read and written by the
// root helper (acting directly, on the sandbox's stubs), and the status as escaped HTML.
#include "PageFixture.h"

#include "core/Helpers.h"
#include "core/Log.h"
#include "core/RootHelper.h"
#include "settings/Settings.h"
#include "web/pages/PageSetupTime.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace
{
using Arguments = std::vector<std::string>;

// An absolute path that the sandbox maps into its own folder, so the system's real configuration
// is not touched.
constexpr const char* Timesync = "/etc/systemd/timesyncd.conf";

// The zone and the synchronized line are what the page evaluates; tests replace this text to
// describe other states.
const std::string TimedatectlOutput = "               Local time: Sun 2026-12-27 12:00:00 CET\n"
                                      "                Time zone: Europe/Berlin (CET, +0100)\n"
                                      "System clock synchronized: yes\n"
                                      "              NTP service: active\n";
// The page takes the server's address and the packet count from here. The address is a loopback
// one, and ping is a stub as well.
const std::string TimesyncOutput = "       Server: 127.0.0.53 (ntp.example.org)\n"
                                   "Poll interval: 34min 8s (min: 32s; max 34min 8s)\n"
                                   " Packet count: 12\n";

// The time program answers by its first argument, as the real one does.
std::string TimedatectlScript(const std::string& plain, const std::string& timesync)
{
    // The quoted 'EOF' keeps the shell from expanding anything in the texts. Each text must end
    // with a line break or be empty, otherwise the closing EOF would not stand on a line of its
    // own. Other first arguments, such as set-time, match no branch and print nothing.
    return "case \"$1\" in\n"
           "  timesync-status) cat <<'EOF'\n" +
           timesync +
           "EOF\n"
           "  ;;\n"
           "  status|'') cat <<'EOF'\n" +
           plain +
           "EOF\n"
           "  ;;\n"
           "esac\n";
}

class PageSetupTimeTest : public PageFixture<PageSetupTime>
{
  protected:
    void SetUp() override
    {
        // The root helper carries out its commands in this process, on the sandbox.
        Helpers::SetRemainRoot(true);
        // The zone state belongs to the class and not to a page object, so it is reset here and
        // again in TearDown to keep tests independent of their order.
        PageSetupTime::ResetTimeZones();
        // These files form the whole zone database of the sandbox. Europe/Paris exists here but
        // not in the page's own list, which separates a valid zone from a listed one. The content
        // is just the signature that zone files begin with.
        for (const char* zone : {"Europe/Berlin", "Europe/Paris", "UTC", "Asia/Tokyo"})
            sandbox.WriteFile(std::string(RootHelper::ZoneFolder) + zone, "TZif");
        sandbox.StubProgram(Program::Timedatectl, "", 0, TimedatectlScript(TimedatectlOutput, TimesyncOutput));
        // Markup characters and a line without a known key are included on purpose: the status
        // test expects the first to be escaped and the second to be dropped.
        sandbox.StubProgram(Program::Systemctl, "● systemd-timesyncd.service - Network Time Synchronization\n"
                                                "     Loaded: loaded (/lib/systemd/system/systemd-timesyncd.service)\n"
                                                "     Active: active (running) since today\n"
                                                "     Status: \"Contacting <b>time</b> & server\"\n"
                                                "other\n");
        sandbox.StubProgram(Program::Ping);
        sandbox.WriteFile(Timesync, "[Time]\n#NTP=\n");
        PageFixture::SetUp();
        token = AdminRight::Instance().Issue();
        ASSERT_FALSE(token.empty());
    }

    void TearDown() override
    {
        PageFixture::TearDown();
        PageSetupTime::ResetTimeZones();
        Helpers::SetRemainRoot(false);
    }

    Json::Value Admin(const std::string& route, const std::string& body) { return Post(route, body, token).BodyJson(); }

    // The times the clock was set to, in seconds since 1970.
    std::vector<time_t> ClockCalls() const
    {
        std::vector<time_t> times;
        // The stub records every call, status queries included, so only the exact form "set-time
        // @seconds" is picked. A call that the program answered with an error is counted too.
        for (const Arguments& call : sandbox.StubCalls(Program::Timedatectl))
            if (call.size() == 2 && call[0] == "set-time" && call[1].starts_with("@"))
                times.push_back(std::stoll(call[1].substr(1)));
        return times;
    }

    // The zones the root helper set.
    std::vector<std::string> ZonesSet() const
    {
        std::vector<std::string> zones;
        // Keeps the order of the calls and any repeats, so a zone set twice would show up in a
        // comparison.
        for (const Arguments& call : sandbox.StubCalls(Program::Timedatectl))
            if (call.size() == 2 && call[0] == "set-timezone")
                zones.push_back(call[1]);
        return zones;
    }

    // Counts every call of systemctl, not just restarts, so it is meaningful only in tests that do
    // not ask for the service's status.
    size_t Restarts() const { return sandbox.StubCalls(Program::Systemctl).size(); }

    // Takes the month from 1, unlike SyncBody, which sends it from 0. timegm reads the fields as
    // UTC, so the result does not depend on the zone of the test machine.
    static time_t Utc(int year, int month, int day, int hour, int minute, int second)
    {
        tm broken{};
        broken.tm_year = year - 1900;
        broken.tm_mon = month - 1;
        broken.tm_mday = day;
        broken.tm_hour = hour;
        broken.tm_min = minute;
        broken.tm_sec = second;
        return timegm(&broken);
    }

    std::string token;
};

// The browser's form of the time: the month counts from 0, so 5 is June, and the offset is UTC
// minus local time in minutes, so -60 means one hour ahead of UTC. Day and time are fixed at the
// 27th, 12:00:00.
std::string SyncBody(const std::string& zone, int month, int offset)
{
    return R"({"day": 27, "month": )" + std::to_string(month) + R"(, "year": 2026, "hour": 12, "minute": 0,)" +
           R"( "second": 0, "offset": )" + std::to_string(offset) + R"(, "timezone": ")" + zone + "\"}";
}

TEST_F(PageSetupTimeTest, SyncTimeSetsTheZoneAndTheClockInUtc)
{
    // The clock is the sent time plus the offset: 12:00 with -60 gives 11:00 UTC, and with 90 it
    // gives 13:30. The offset decides, not the zone; Berlin's own summer time would have given
    // 10:00. The log shows the time as sent. timeZone is the index in the page's list, or -1 for a
    // zone that is not in it.
    const struct
    {
        const char* zone;
        int timeZone;
        int month;
        int offset;
        time_t clock;
        const char* logged;
    } cases[] = {
        {"Europe/Berlin", 16, 5, -60, Utc(2026, 6, 27, 11, 0, 0), "Time set to 2026-06-27 12:00:00 (Europe/Berlin)"},
        {"Europe/Paris", -1, 11, 0, Utc(2026, 12, 27, 12, 0, 0), "Time set to 2026-12-27 12:00:00 (Europe/Paris)"},
        {"", -1, 0, 90, Utc(2026, 1, 27, 13, 30, 0), "Time set to 2026-01-27 12:00:00 ()"},
    };
    std::vector<std::string> zones;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.zone);
        const Json::Value reply = Admin("/SyncTime", SyncBody(c.zone, c.month, c.offset));
        EXPECT_EQ(reply["result"], true);
        EXPECT_EQ(reply["timeZone"], c.timeZone);
        ASSERT_FALSE(ClockCalls().empty());
        // Calls of earlier cases stay in the record, so the last one belongs to this case.
        EXPECT_EQ(ClockCalls().back(), c.clock);
        EXPECT_EQ(CountLogExact(c.logged, LogType::Message), 1) << AllLogText();
        // An empty name sets no zone but still sets the clock.
        if (*c.zone)
            zones.push_back(c.zone);
    }
    EXPECT_EQ(ZonesSet(), zones);
}

// The time program refuses (automatic synchronisation on, or no right): false, but the
// attempt is logged all the same.
TEST_F(PageSetupTimeTest, AClockThatCannotBeSetAnswersFalseAndIsLogged)
{
    // The empty zone in the request keeps set-timezone out of the way, so the failure comes from
    // the clock call alone.
    sandbox.StubProgram(Program::Timedatectl, "", 0, "[ \"$1\" = set-time ] && exit 1\n");
    const Json::Value reply = Admin("/SyncTime", SyncBody("", 0, 0));
    EXPECT_EQ(reply["result"], false);
    EXPECT_EQ(ClockCalls().size(), 1u);
    EXPECT_EQ(CountLogExact("Time set to 2026-01-27 12:00:00 ()", LogType::Message), 1) << AllLogText();
}

TEST_F(PageSetupTimeTest, AZoneNameOutsideTheZoneDatabaseRunsNothing)
{
    // Covers an option, paths out of the zone folder, an absolute path, a well-formed name without
    // a file, a shell separator and a space. "Europe/../Europe/Berlin" would lead to an existing
    // file and is refused nevertheless.
    for (const char* zone : {"-x", "../../etc/passwd", "/etc/localtime", "Europe/Atlantis", "Europe/Berlin;id",
                             "Europe/../Europe/Berlin", "Europe Berlin"})
    {
        SCOPED_TRACE(zone);
        const Json::Value reply = Admin("/SyncTime", SyncBody(zone, 0, 0));
        EXPECT_EQ(reply["result"], false);
    }
    // Not a single call is allowed: a bad zone stops the request before the clock is set as well,
    // so zone and clock are not changed separately.
    EXPECT_TRUE(sandbox.StubCalls(Program::Timedatectl).empty());
    EXPECT_TRUE(ClockCalls().empty());
    EXPECT_EQ(CountLog("Time set to"), 0);
}

TEST_F(PageSetupTimeTest, TheConfigurationFileIsReadAsTheClientReadsIt)
{
    // A commented line still delivers its value, with the enabled flag false. Text that is no
    // number reads as 0 yet stays enabled, and a number beyond int is held at 2147483647. When a
    // key occurs twice, the later line decides both value and flag, even if it is the commented
    // one.
    const struct
    {
        const char* name;
        const char* file;
        const char* server;
        bool serverEnabled;
        int rootDistance;
        bool rootDistanceEnabled;
    } cases[] = {
        {"commented then active", "[Time]\n#NTP=old.example.org\n  NTP=a b\n", "a b", true, 0, false},
        {"commented seconds", "[Time]\n# RootDistanceMaxSec=5\n", "", false, 5, false},
        {"active seconds no number", "[Time]\nRootDistanceMaxSec=soon\n", "", false, 0, true},
        {"seconds beyond int", "[Time]\nRootDistanceMaxSec=99999999999\n", "", false, 2147483647, true},
        {"later line wins", "[Time]\nNTP=first\n#NTP=second\n", "second", false, 0, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        sandbox.WriteFile(Timesync, c.file);
        // A new object for each case, so no value of the case before can stand in for one the
        // reader failed to set.
        NtpSettings ntp;
        ASSERT_TRUE(PageSetupTime::ReadNtpConfiguration(ntp));
        EXPECT_EQ(ntp.server, c.server);
        EXPECT_EQ(ntp.serverEnabled, c.serverEnabled);
        EXPECT_EQ(ntp.rootDistanceMaxSec, c.rootDistance);
        EXPECT_EQ(ntp.rootDistanceMaxSecEnabled, c.rootDistanceEnabled);
    }
    // The same rules seen through the route, with a key that occurs twice and another that is only
    // commented.
    sandbox.WriteFile(Timesync, "[Time]\n#NTP=old.example.org\nNTP=a b\n#RootDistanceMaxSec=5\n");
    const Json::Value reply = Post("/GetNTPSetting", "").BodyJson();
    EXPECT_EQ(reply["ntpServer"], "a b");
    EXPECT_EQ(reply["ntpServerEnabled"], true);
    EXPECT_EQ(reply["rootDistanceMaxSec"], 5);
    EXPECT_EQ(reply["rootDistanceMaxSecEnabled"], false);
}

TEST_F(PageSetupTimeTest, NtpValuesThatWouldBreakTheFileAreRefused)
{
    const std::string before = "[Time]\n#NTP=\n";
    // After JSON parsing, the escapes are real control characters: a line break in a server name
    // would begin a new setting or section in the file. Negative seconds are refused too. The
    // first three ask for a restart, which would write at once, so the untouched file shows that
    // the values are checked before anything is written.
    const char* requests[][2] = {
        {"/SetTimeSettings", R"({"ntp": {"server": "a.example.org\nPollIntervalMinSec=1", "restartService": true}})"},
        {"/SetTimeSettings", R"({"ntp": {"fallbackServer": "b\u0007", "restartService": true}})"},
        {"/SetTimeSettings", R"({"ntp": {"pollIntervalMinSec": -1, "restartService": true}})"},
        {"/SetNTPSetting", R"({"ntpServer": "a.example.org\r\n[Other]"})"},
        {"/SetNTPSetting", R"({"rootDistanceMaxSec": -5})"},
    };
    for (const auto& request : requests)
    {
        SCOPED_TRACE(request[1]);
        EXPECT_EQ(Admin(request[0], request[1])["result"], false);
        EXPECT_EQ(sandbox.ReadFile(Timesync), before);
    }
    EXPECT_EQ(Restarts(), 0u);
    // Nothing stays pending either; otherwise a refused value would reach the file with the next
    // general apply.
    EXPECT_FALSE(Settings::Instance().ntp.changed);
}

TEST_F(PageSetupTimeTest, SetTimeSettingsWritesTheFileThroughTheRootHelper)
{
    // Reads the present values first; the request afterwards names only the keys it changes.
    Post("/GetTimeSettings", "");
    const Json::Value reply =
        Admin("/SetTimeSettings", R"({"ntp": {"server": "a.example.org b.example.org", "serverEnabled": true,)"
                                  R"( "pollIntervalMinSec": 64, "pollIntervalMinSecEnabled": true,)"
                                  R"( "restartService": true}, "timeZone": 30})");
    EXPECT_EQ(reply["result"], true);
    // The section is written out in full: a setting that is not enabled keeps its line and value
    // behind a "#", from where the reader picks it up again.
    EXPECT_EQ(sandbox.ReadFile(Timesync), "[Time]\nNTP=a.example.org b.example.org\n#FallbackNTP=\n"
                                          "#RootDistanceMaxSec=0\nPollIntervalMinSec=64\n#PollIntervalMaxSec=0\n");
    // Zone 30 of the request is an index into the page's list.
    EXPECT_EQ(ZonesSet(), (std::vector<std::string>{"Asia/Tokyo"}));
    EXPECT_EQ(sandbox.StubCalls(Program::Systemctl),
              (std::vector<Arguments>{{"restart", "systemd-timesyncd.service"}}));
    // With restartService the change is written and applied within the request, so none is left
    // for ApplyPendingTimeSettings.
    EXPECT_FALSE(Settings::Instance().ntp.changed);
}

// Without restartService the request only records the values and sets the changed flag.
// ApplyPendingTimeSettings then writes the file, restarts the service and clears the flag, which
// makes a second call do nothing.
TEST_F(PageSetupTimeTest, APendingChangeIsAppliedOnceWithTheGeneralSettings)
{
    Post("/GetTimeSettings", "");
    EXPECT_EQ(Admin("/SetTimeSettings", R"({"ntp": {"server": "pending.example.org", "serverEnabled": true}})"),
              JsonValue(R"({"result": true})"));
    EXPECT_TRUE(Settings::Instance().ntp.changed);
    EXPECT_EQ(Restarts(), 0u);
    PageSetupTime::ApplyPendingTimeSettings();
    EXPECT_EQ(Restarts(), 1u);
    // The line break in front matters: without it a commented "#NTP=" line would match as well.
    EXPECT_NE(sandbox.ReadFile(Timesync).find("\nNTP=pending.example.org\n"), std::string::npos);
    EXPECT_EQ(ZonesSet(), (std::vector<std::string>{"UTC"})) << "a missing zone selects UTC";
    EXPECT_FALSE(Settings::Instance().ntp.changed);
    PageSetupTime::ApplyPendingTimeSettings();
    EXPECT_EQ(Restarts(), 1u);
}

// One request for each route that changes something, all valid apart from the token they lack.
TEST_F(PageSetupTimeTest, WithoutTheAdministratorRightNothingChanges)
{
    const std::string refused = R"({"result": false, "message": "Administrator rights required!"})";
    EXPECT_EQ(Post("/SetTimeSettings", R"({"ntp": {"server": "x", "restartService": true}})").BodyJson(),
              JsonValue(refused));
    EXPECT_EQ(Post("/SetNTPSetting", R"({"ntpServer": "x"})").BodyJson(), JsonValue(refused));
    EXPECT_EQ(Post("/SyncTime", SyncBody("Europe/Berlin", 0, 0)).BodyJson(), JsonValue(refused));
    EXPECT_EQ(sandbox.ReadFile(Timesync), "[Time]\n#NTP=\n");
    // Not even a query may run for a refused request.
    EXPECT_TRUE(sandbox.StubCalls(Program::Timedatectl).empty());
    EXPECT_EQ(Restarts(), 0u);
    EXPECT_TRUE(ClockCalls().empty());
    EXPECT_FALSE(Settings::Instance().ntp.changed);
}

TEST_F(PageSetupTimeTest, GetTimeSettingsReportsTheZoneAndTheConnection)
{
    sandbox.WriteFile(Timesync, "[Time]\nNTP=ntp.example.org\n");
    const Json::Value reply = Post("/GetTimeSettings", "").BodyJson();
    EXPECT_EQ(reply["timeZone"], 16);
    // The list is fixed and does not follow the sandbox's database, which holds just four zones.
    ASSERT_EQ(reply["timeZones"].size(), 39u);
    EXPECT_EQ(reply["timeZones"][16], "Europe/Berlin");
    EXPECT_EQ(reply["timeZones"][38], "Pacific/Kiritimati");
    // The address is the text between "Server:" and the bracket with its blanks kept, whereas ping
    // below receives it trimmed.
    EXPECT_EQ(reply["address"], " 127.0.0.53 ");
    EXPECT_EQ(reply["connected"], true);
    EXPECT_EQ(reply["ntp"]["server"], "ntp.example.org");
    EXPECT_EQ(reply["ntp"]["serverEnabled"], true);
    // A single packet with a wait of one second keeps the request short when the server does not
    // answer.
    EXPECT_EQ(sandbox.StubCalls(Program::Ping), (std::vector<Arguments>{{"-c", "1", "-W", "1"}, {"127.0.0.53"}}))
        << "the stub's record splits the call at ping's \"--\"";

    // Each case spoils one condition and leaves the others good: the clock is synchronised,
    // packets have arrived, the server answers ping, and its name does not begin with a dash. "-f"
    // would be an option to ping, so it has to fail although the stub would report success.
    const struct
    {
        const char* name;
        std::string plain;
        std::string timesync;
        int pingExit;
    } unconnected[] = {
        {"not synchronised", "NTP service: active\nSystem clock synchronized: no\n", TimesyncOutput, 0},
        {"no packets", TimedatectlOutput, "Server: 127.0.0.53 (x)\nPacket count: 0\n", 0},
        {"no answer", TimedatectlOutput, TimesyncOutput, 1},
        {"a dash server", TimedatectlOutput, "Server: -f\nPacket count: 3\n", 0},
    };
    for (const auto& c : unconnected)
    {
        SCOPED_TRACE(c.name);
        sandbox.StubProgram(Program::Timedatectl, "", 0, TimedatectlScript(c.plain, c.timesync));
        sandbox.StubProgram(Program::Ping, "", c.pingExit);
        EXPECT_FALSE(PageSetupTime::IsNtpConnected());
    }
    sandbox.StubProgram(Program::Timedatectl, "", 0, TimedatectlScript("Time zone: Europe/Paris (CET)\n", ""));
    // The reading route answers 0 for such a zone, while /SyncTime answers -1.
    EXPECT_EQ(Post("/GetTimeSettings", "").BodyJson()["timeZone"], 0) << "a zone outside the list";
}

TEST_F(PageSetupTimeTest, TheStatusIsEscapedHtml)
{
    const std::string status = Post("/GetNTPStatus", "").BodyJson()["status"].asString();
    // The service's text goes into the page as HTML, so its own tags must arrive as visible text
    // and not as markup.
    EXPECT_EQ(status.find("<b>"), std::string::npos) << status;
    EXPECT_NE(status.find("&quot;Contacting &lt;b&gt;time&lt;/b&gt; &amp; server"), std::string::npos) << status;
    // The colour belongs to the value of the active line; the line break of the program's output
    // stays inside the element.
    EXPECT_NE(status.find("<div style=\"color:green\">active (running) since today\n</div>"), std::string::npos)
        << status;
    EXPECT_EQ(status.find("other"), std::string::npos) << "other lines of the service are dropped";
    EXPECT_NE(status.find("<strong>Command: <tt>timedatectl timesync-status</tt></strong><br>"), std::string::npos);
    // Terminal colour codes are removed, and the red one (31) becomes a style. The remaining text
    // is escaped, so the only markup is what the formatter adds.
    EXPECT_EQ(PageSetupTime::FormatStatusLine("\x1b[0;1;31mFailed <x>\x1b[0m\n"),
              "<div style=\"margin-left:20px; color:red\">Failed &lt;x&gt;</div>");
    // A line with a colon becomes a row of key and value; with nothing after the colon the value
    // column is still there, but empty.
    EXPECT_EQ(PageSetupTime::FormatStatusLine("Key:\n"),
              "<div style=\"display:flex; margin-left:20px\">\n<div style=\"min-width:180px\">Key:</div><div>"
              "</div>\n</div>\n");
}
} // namespace
