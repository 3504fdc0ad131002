/*
 * Shows and changes the device's clock, time zone and NTP client configuration. Reading goes
 * through timedatectl, systemctl and the configuration file; zone and NTP changes go through
 * RootHelper. The state is the settings' NtpSettings with its changed mark and two static zone
 * ids: the getters refill it, SetTimeSettings applies a change at once or marks it pending, and
 * ApplyPendingTimeSettings carries out a pending one. applyLock keeps apply sequences apart and is
 * taken before stateLock, which is held only briefly and not while a program or the helper runs.
 */
#include "web/pages/PageSetupTime.h"

#include "acquisition/Camera.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "core/ProgramRunner.h"
#include "core/RootHelper.h"
#include "core/SystemRoot.h"
#include "settings/JsonValue.h"
#include "settings/Settings.h"
#include "web/api/RequestBody.h"
#include "web/server/AdminRoute.h"
#include "web/server/http/Request.h"
#include "web/server/http/Response.h"

#include <chrono>
#include <climits>
#include <fstream>
#include <sstream>
#include <vector>

namespace
{
// The index is the zone id exchanged with the browser, so moving an entry changes the meaning of
// ids. Entry 0 is also the answer when the system's zone is not listed. The list must fill
// TimeZoneCount exactly: a shorter one leaves null pointers that TimeZoneId would compare.
constexpr const char* TimeZones[PageSetupTime::TimeZoneCount] = {
    "UTC",
    "Etc/GMT+12",
    "Pacific/Niue",
    "Pacific/Honolulu",
    "Pacific/Marquesas",
    "America/Anchorage",
    "America/Los_Angeles",
    "America/Denver",
    "America/Chicago",
    "America/New_York",
    "America/Halifax",
    "America/St_Johns",
    "America/Sao_Paulo",
    "Atlantic/South_Georgia",
    "Atlantic/Azores",
    "Europe/London",
    "Europe/Berlin",
    "Africa/Cairo",
    "Europe/Moscow",
    "Asia/Tehran",
    "Asia/Dubai",
    "Asia/Kabul",
    "Asia/Karachi",
    "Asia/Kolkata",
    "Asia/Kathmandu",
    "Asia/Dhaka",
    "Indian/Cocos",
    "Asia/Bangkok",
    "Asia/Shanghai",
    "Australia/Eucla",
    "Asia/Tokyo",
    "Australia/Adelaide",
    "Australia/Sydney",
    "Australia/Lord_Howe",
    "Pacific/Guadalcanal",
    "Pacific/Fiji",
    "Pacific/Chatham",
    "Pacific/Tongatapu",
    "Pacific/Kiritimati",
};

// Output lines of the time services are read up to this many bytes each.
constexpr size_t LineLimit = 511;

// Sets the system clock to seconds since 1970 (UTC) through the time program, so that the
// system root's program is the one started.
bool SetSystemClock(time_t seconds)
{
    // The "@" form gives seconds since 1970 directly, so the result does not depend on the time
    // zone in force: "@0" is midnight UTC on 1 January 1970.
    return ProgramRunner::Run(Program::Timedatectl, {"set-time", "@" + std::to_string(seconds)}).Succeeded();
}

// The output of a time-service command line by line, each line with its line break; an
// empty list and false when it could not be started.
bool RunLines(const std::vector<std::string>& arguments, std::vector<std::string>& lines)
{
    const ProgramResult result = ProgramRunner::Run(Program::Timedatectl, arguments);
    // Only a failed start counts as failure; a command that ends with an error still delivers the
    // output it wrote.
    if (!result.started)
        return false;
    std::istringstream in(result.output);
    // The part of a line beyond the limit is dropped, not carried into a next line. A last line
    // without a break gains one.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.substr(0, LineLimit) + "\n");
    return true;
}

std::string WithoutLineBreak(const std::string& line)
{
    // Without a line break find_first_of returns npos, and substr then keeps the whole text.
    return line.substr(0, line.find_first_of("\r\n"));
}

// A decimal number after optional blanks and a sign, the rest ignored: 0 without digits,
// 2147483647 beyond the int range.
int SecondsValue(const std::string& text)
{
    size_t at = text.find_first_not_of(" \t");
    if (at == std::string::npos)
        return 0;
    bool negative = false;
    // The index steps past the sign in the same expression, so "-12s" gives negative = true and
    // goes on at "1".
    if (text[at] == '+' || text[at] == '-')
        negative = text[at++] == '-';
    long long value = 0;
    bool digits = false;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
    {
        digits = true;
        value = value * 10 + (text[at] - '0');
        // Testing after each digit keeps value at 21474836479 or less, far inside long long. The
        // early return ignores the sign, so "-9999999999" also gives 2147483647.
        if (value > INT_MAX)
            return INT_MAX;
    }
    if (!digits)
        return 0;
    return static_cast<int>(negative ? -value : value);
}

std::string Trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    // A character other than white space is known to exist here, so find_last_not_of cannot return
    // npos.
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string Escaped(const std::string& text)
{
    return Helpers::EscapeMarkup(text, MarkupForm::Html);
}

NtpSettings& Ntp()
{
    return Settings::Instance().ntp;
}

bool SameValues(const NtpSettings& a, const NtpSettings& b)
{
    // The changed mark is left out because it is not a configuration value. A field added to
    // NtpSettings must be added here too, or a change in it alone would go unnoticed.
    return a.server == b.server && a.fallbackServer == b.fallbackServer &&
           a.rootDistanceMaxSec == b.rootDistanceMaxSec && a.pollIntervalMinSec == b.pollIntervalMinSec &&
           a.pollIntervalMaxSec == b.pollIntervalMaxSec && a.serverEnabled == b.serverEnabled &&
           a.fallbackServerEnabled == b.fallbackServerEnabled &&
           a.rootDistanceMaxSecEnabled == b.rootDistanceMaxSecEnabled &&
           a.pollIntervalMinSecEnabled == b.pollIntervalMinSecEnabled &&
           a.pollIntervalMaxSecEnabled == b.pollIntervalMaxSecEnabled;
}

void CopyValues(NtpSettings& to, const NtpSettings& from)
{
    // The assignment copies the whole structure including the mark, so the target's own mark is
    // saved before and put back after.
    const bool changed = to.changed;
    to = from;
    to.changed = changed;
}

std::string ResultReply(bool result)
{
    JsonValue reply;
    reply["result"] = result;
    return reply.ToString();
}

// A route that changes the machine: only for a client with the administrator right.
Http::Handler AdminOnly(std::function<std::string(const std::string&)> route)
{
    return AdminRoute::Guard([route = std::move(route)](const ResponsePtr& response, const RequestPtr& request)
                             { response->Write(200, route(request->content), HeaderJson); });
}
} // namespace

// Guards both zone ids and this code's access to the settings' NtpSettings. Hold it for copying
// and comparing only, since the programs and the helper may take long.
Mutex PageSetupTime::stateLock;
// Held over a whole apply sequence so that two requests cannot mix their steps. Where both locks
// are needed this one comes first; the opposite order could deadlock.
Mutex PageSetupTime::applyLock;
// The zone chosen last, -1 while none is known. It differs from appliedTimeZone as long as the
// choice has not been put into effect.
int PageSetupTime::selectedTimeZone = -1;
// The zone last read from the system or set successfully by ApplyLocked; equal ids let that method
// skip the zone change.
int PageSetupTime::appliedTimeZone = -1;

PageSetupTime::PageSetupTime()
{
    AddResourcePair("^/SyncTime$", "POST", AdminOnly([this](const std::string& content) { return SyncTime(content); }));
    AddResource(
        "^/GetTimeSettings$", "POST", [this](const std::string& content) { return GetTimeSettings(content); },
        WebHeaderJson);
    AddResourcePair("^/SetTimeSettings$", "POST",
                    AdminOnly([this](const std::string& content) { return SetTimeSettings(content); }));
    AddResource(
        "^/GetNTPSetting$", "POST", [this](const std::string& content) { return GetNTPSetting(content); },
        WebHeaderJson);
    AddResourcePair("^/SetNTPSetting$", "POST",
                    AdminOnly([this](const std::string& content) { return SetNTPSetting(content); }));
    AddResource(
        "^/GetNTPStatus$", "POST", [this](const std::string& content) { return GetNTPStatus(content); }, WebHeaderJson);
}

const char* PageSetupTime::TimeZoneName(int id)
{
    // Null for an id outside the table, including the -1 of an unknown zone; SetTimeZone relies on
    // this to refuse it.
    return id >= 0 && id < TimeZoneCount ? TimeZones[id] : nullptr;
}

int PageSetupTime::TimeZoneId(const std::string& name)
{
    for (int id = 0; id < TimeZoneCount; ++id)
    {
        // The comparison is exact, including case. A zone the system knows but the table lacks
        // gives -1.
        if (name == TimeZones[id])
            return id;
    }
    return -1;
}

void PageSetupTime::ResetTimeZones()
{
    MutexLock lock(stateLock);
    // With both ids equal, a following apply leaves the system's zone alone.
    selectedTimeZone = -1;
    appliedTimeZone = -1;
}

std::string PageSetupTime::SyncTime(const std::string& content)
{
    const RequestBody body(content, "/SyncTime");
    const std::optional<std::string> zone = body.Text("timezone");
    JsonValue reply;
    reply["result"] = false;
    // Filled in before anything is changed, so it names the requested zone even when the request
    // fails later; -1 stands for a missing zone or one outside the table.
    reply["timeZone"] = zone ? TimeZoneId(*zone) : -1;
    if (!zone)
        return reply.ToString();
    // An empty zone leaves the system's zone as it is and only the clock is set. A zone that
    // cannot be set ends the request before the clock is touched.
    if (!zone->empty())
    {
        // Only a plain name of the zone database reaches the root helper.
        if (!RootHelper::IsKnownTimezone(*zone) || !RootHelper::Instance().SetTimezone(*zone))
            return reply.ToString();
    }

    const auto day = body.Integer<int>("day"), month = body.Integer<int>("month"), year = body.Integer<int>("year"),
               hour = body.Integer<int>("hour"), minute = body.Integer<int>("minute"),
               second = body.Integer<int>("second"), offset = body.Integer<int>("offset");
    // The clock needs every part. The bound on the year keeps the subtraction of 1900 below from
    // overflowing int.
    if (!day || !month || !year || !hour || !minute || !second || !offset || *year < INT_MIN + 1900)
        return reply.ToString();

    tm broken{};
    broken.tm_sec = *second;
    broken.tm_min = *minute;
    broken.tm_hour = *hour;
    broken.tm_mday = *day;
    // The browser's month counts from 0 like tm_mon, so May arrives as 4 and is used unchanged;
    // the log message adds 1.
    broken.tm_mon = *month;
    broken.tm_year = *year - 1900;
    // timegm reads the fields as UTC whatever the system's zone is, and carries values out of
    // range over: 32 January becomes 1 February.
    const time_t local = ::timegm(&broken);
    // -1 is timegm's error value and also the last second of 1969, so that moment is refused as
    // well.
    if (local == static_cast<time_t>(-1))
        return reply.ToString();

    // The offset is in minutes, UTC minus local time: 14:00 in a zone two hours ahead of UTC comes
    // with -120, and 14:00 minus 7200 seconds is 12:00 UTC.
    const bool set = SetSystemClock(local + static_cast<time_t>(*offset) * 60);

    Log::Instance().AddFormatted(LogType::Message, MessageTable::Get(MsgTimeSet), *year, *month + 1, *day, *hour,
                                 *minute, *second, zone->c_str());
    if (Camera::Exists())
        Camera::Instance().UpdateBootTime();
    reply["result"] = set;
    return reply.ToString();
}

int PageSetupTime::GetTimeZoneIndex(std::string& name)
{
    static constexpr std::string_view Label = "Time zone:";
    std::vector<std::string> lines;
    RunLines({}, lines);
    for (const std::string& line : lines)
    {
        const size_t at = line.find(Label);
        // Ensures that the label and the blank after it fit in the line, so start is a valid
        // position.
        if (at == std::string::npos || at + Label.size() + 1 > line.size())
            continue;
        const size_t start = at + Label.size() + 1;
        // The name ends at the blank before the bracket: "Time zone: Europe/Berlin (CEST, +0200)"
        // yields "Europe/Berlin", which is id 16.
        const size_t end = line.find(' ', start);
        if (end == std::string::npos)
            continue;
        const std::string zone = line.substr(start, end - start);
        const int id = TimeZoneId(zone);
        if (id >= 0)
        {
            name = zone;
            return id;
        }
    }
    // Reached when the program did not start or its zone is not in the table: the answer is then
    // UTC, and name keeps what the caller put in.
    return 0;
}

bool PageSetupTime::GetTimesyncStatus(std::string& server, int& packetCount)
{
    std::vector<std::string> lines;
    if (!RunLines({"timesync-status"}, lines))
        return false;
    // An output without these two lines leaves server and packetCount as the caller set them, so
    // callers initialise both.
    for (const std::string& full : lines)
    {
        const std::string line = WithoutLineBreak(full);
        const size_t colon = line.find(':');
        if (line.find("Server:") != std::string::npos)
        {
            // Takes the text between the colon and the bracket: "Server: A (B)" gives " A " with
            // its blanks, which IsNtpConnected trims. Without a bracket the rest of the line is
            // taken.
            const size_t open = line.find('(', colon + 1);
            server = line.substr(colon + 1, open == std::string::npos ? std::string::npos : open - colon - 1);
        }
        else if (line.find("Packet count:") != std::string::npos)
        {
            packetCount = SecondsValue(line.substr(colon + 1));
        }
    }
    return true;
}

bool PageSetupTime::IsNtpConnected()
{
    std::vector<std::string> lines;
    RunLines({"status"}, lines);
    std::string output;
    for (const std::string& line : lines)
        output += line;
    // These tests compare fixed English phrases of the program's output, so another wording would
    // count as not connected.
    const bool active = output.find("NTP service: active") != std::string::npos;
    const bool synchronised = output.find("System clock synchronized: yes") != std::string::npos;

    std::string server;
    int packets = 0;
    if (!GetTimesyncStatus(server, packets))
        return false;
    const std::string host = Trimmed(server);
    // A server may be named before it has answered, hence the packet count. The reachability test
    // comes last and runs only if all the others hold.
    if (host.empty() || packets <= 0 || !active || !synchronised)
        return false;
    return RootHelper::Instance().IsIPReachable(host);
}

bool PageSetupTime::SetTimeZone(int id)
{
    const char* name = TimeZoneName(id);
    // Covers the -1 of an unset choice, so such a call reaches neither the helper nor the log.
    if (!name)
        return false;
    const bool set = RootHelper::Instance().SetTimezone(name);
    if (set)
        Log::Instance().AddFormatted(LogType::Message, MessageTable::Get(MsgTimeZoneSet), name);
    else
        Log::Instance().Add(LogType::Error, MessageTable::Get(MsgTimeZoneFailed));
    return set;
}

// The caller must hold applyLock. The return value speaks for the NTP part only: a zone that
// cannot be set is logged, and as appliedTimeZone then keeps its old value, the next apply tries
// it again.
bool PageSetupTime::ApplyLocked(const NtpSettings& ntp)
{
    int selected = -1;
    int applied = -1;
    {
        // The ids are copied so that the helper runs without stateLock and readers of the state
        // need not wait for it.
        MutexLock lock(stateLock);
        selected = selectedTimeZone;
        applied = appliedTimeZone;
    }
    if (selected != applied && SetTimeZone(selected))
    {
        MutexLock lock(stateLock);
        // Stores the id that was really set, not the current selection, so a choice made in the
        // meantime still counts as unapplied.
        appliedTimeZone = selected;
    }
    return RootHelper::Instance().SetNTPSettings(ntp);
}

bool PageSetupTime::ApplyTimeSettings(const NtpSettings& ntp)
{
    // For callers that do not hold applyLock; code that already holds it calls ApplyLocked, as it
    // would otherwise lock it twice.
    MutexLock lock(applyLock);
    return ApplyLocked(ntp);
}

void PageSetupTime::ApplyPendingTimeSettings()
{
    MutexLock apply(applyLock);
    NtpSettings ntp;
    {
        MutexLock lock(stateLock);
        // With nothing marked, the helper is not called at all.
        if (!Ntp().changed)
            return;
        // Copying and clearing happen under one hold of stateLock, so no newly marked change can
        // fall between them and be lost.
        ntp = Ntp();
        Ntp().changed = false;
    }
    ApplyLocked(ntp);
}

// Only fields found in the file are overwritten. Callers therefore start from the stored settings,
// and these remain for keys that are absent or when the file cannot be opened.
bool PageSetupTime::ReadNtpConfiguration(NtpSettings& ntp)
{
    const std::string path = SystemRoot::Resolve(RootHelper::TimesyncConfiguration);
    std::ifstream in(path);
    if (!in)
    {
        Log::Instance().AddFormatted(LogType::Error, MessageTable::Get(MsgErrorReading), path.c_str());
        return false;
    }
    for (std::string line; std::getline(in, line);)
    {
        const size_t start = line.find_first_not_of(" \t\r\n\v\f");
        if (start == std::string::npos)
            continue;
        // A commented-out entry still supplies its value but counts as disabled:
        // "#PollIntervalMinSec=32" gives 32 with the enabled flag false.
        const bool active = line[start] != '#';
        // Skips comment signs and blanks together, so "# NTP=" and "NTP=" lead to the same key.
        const size_t key = line.find_first_not_of(" \t#", start);
        if (key == std::string::npos)
            continue;
        const std::string_view rest = std::string_view(line).substr(key);
        // Without "=" find gives npos, and adding 1 wraps to 0, so value is the whole text; no
        // branch below uses it, since each one requires its key with "=".
        const std::string value(rest.substr(rest.find('=') + 1));
        // Matching at the start keeps "FallbackNTP=" from being taken for "NTP=". When a key
        // occurs twice, the later line wins.
        if (rest.starts_with("NTP="))
        {
            ntp.server = value;
            ntp.serverEnabled = active;
        }
        else if (rest.starts_with("FallbackNTP="))
        {
            ntp.fallbackServer = value;
            ntp.fallbackServerEnabled = active;
        }
        else if (rest.starts_with("RootDistanceMaxSec="))
        {
            ntp.rootDistanceMaxSec = SecondsValue(value);
            ntp.rootDistanceMaxSecEnabled = active;
        }
        else if (rest.starts_with("PollIntervalMinSec="))
        {
            ntp.pollIntervalMinSec = SecondsValue(value);
            ntp.pollIntervalMinSecEnabled = active;
        }
        else if (rest.starts_with("PollIntervalMaxSec="))
        {
            ntp.pollIntervalMaxSec = SecondsValue(value);
            ntp.pollIntervalMaxSecEnabled = active;
        }
    }
    return true;
}

std::string PageSetupTime::GetTimeSettings(const std::string&)
{
    std::string zoneName;
    const int zone = GetTimeZoneIndex(zoneName);
    std::string server;
    int packets = 0;
    GetTimesyncStatus(server, packets);
    NtpSettings file;
    {
        MutexLock lock(stateLock);
        file = Ntp();
    }
    // The result is not needed: if the file cannot be read, the dialog shows the stored values
    // copied above.
    ReadNtpConfiguration(file);
    // Starts programs and may test the network, so it runs before stateLock is taken below.
    const bool connected = IsNtpConnected();

    JsonValue reply;
    reply["address"] = server;
    reply["connected"] = connected;
    reply["timeZone"] = zone;
    // For the dialog: the zones to choose from and the device's clock (ms since 1970, UTC).
    Json::Value& zones = reply["timeZones"];
    zones = Json::Value(Json::arrayValue);
    for (const char* name : TimeZones)
        zones.append(name);
    reply["deviceTime"] = static_cast<Json::Int64>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    Json::Value& ntp = reply["ntp"];
    ntp["server"] = file.server;
    ntp["serverEnabled"] = file.serverEnabled;
    ntp["fallbackServer"] = file.fallbackServer;
    ntp["fallbackServerEnabled"] = file.fallbackServerEnabled;
    ntp["rootDistanceMaxSec"] = file.rootDistanceMaxSec;
    ntp["rootDistanceMaxSecEnabled"] = file.rootDistanceMaxSecEnabled;
    ntp["pollIntervalMinSec"] = file.pollIntervalMinSec;
    ntp["pollIntervalMinSecEnabled"] = file.pollIntervalMinSecEnabled;
    ntp["pollIntervalMaxSec"] = file.pollIntervalMaxSec;
    ntp["pollIntervalMaxSecEnabled"] = file.pollIntervalMaxSecEnabled;

    // What was read becomes the new starting point: both zone ids are made equal and the mark is
    // cleared, so a change still pending at this moment is dropped.
    MutexLock lock(stateLock);
    selectedTimeZone = zone;
    appliedTimeZone = zone;
    CopyValues(Ntp(), file);
    Ntp().changed = false;
    return reply.ToString();
}

std::string PageSetupTime::SetTimeSettings(const std::string& content)
{
    const RequestBody body(content, "/SetTimeSettings");
    const Json::Value& ntpValue = body.Value("ntp");
    // The nested object is written out and parsed again so that its fields get the same typed
    // readers as a request. Anything but an object becomes "{}", whose missing fields lead to the
    // refusal below.
    const RequestBody fields(ntpValue.isObject() ? JsonValue(ntpValue).ToString() : std::string("{}"),
                             "/SetTimeSettings");
    const auto server = fields.Text("server"), fallback = fields.Text("fallbackServer");
    const auto rootDistance = fields.Integer<int>("rootDistanceMaxSec"),
               pollMin = fields.Integer<int>("pollIntervalMinSec"), pollMax = fields.Integer<int>("pollIntervalMaxSec");
    const auto serverOn = fields.Bool("serverEnabled"), fallbackOn = fields.Bool("fallbackServerEnabled"),
               rootDistanceOn = fields.Bool("rootDistanceMaxSecEnabled"),
               pollMinOn = fields.Bool("pollIntervalMinSecEnabled"),
               pollMaxOn = fields.Bool("pollIntervalMaxSecEnabled"), restart = fields.Bool("restartService");
    const auto zone = body.Integer<int>("timeZone");
    // All or nothing: one field that is missing or of the wrong type refuses the request before
    // any state is touched.
    if (!server || !fallback || !rootDistance || !pollMin || !pollMax || !serverOn || !fallbackOn || !rootDistanceOn ||
        !pollMinOn || !pollMaxOn || !restart || !zone)
        return ResultReply(false);

    NtpSettings wanted;
    wanted.server = *server;
    wanted.fallbackServer = *fallback;
    wanted.rootDistanceMaxSec = *rootDistance;
    wanted.pollIntervalMinSec = *pollMin;
    wanted.pollIntervalMaxSec = *pollMax;
    wanted.serverEnabled = *serverOn;
    wanted.fallbackServerEnabled = *fallbackOn;
    wanted.rootDistanceMaxSecEnabled = *rootDistanceOn;
    wanted.pollIntervalMinSecEnabled = *pollMinOn;
    wanted.pollIntervalMaxSecEnabled = *pollMaxOn;
    // Nothing is stored that the configuration file could not take.
    if (!RootHelper::IsValidNtpSettings(wanted) || (*zone < 0 || *zone >= TimeZoneCount))
        return ResultReply(false);

    // Held from the comparison to the apply, so no other request can apply its values in between.
    MutexLock apply(applyLock);
    NtpSettings ntp;
    {
        MutexLock lock(stateLock);
        // The mark is only set here, not cleared on equality, so a change still pending survives a
        // second request with the same values.
        if (!SameValues(wanted, Ntp()))
            Ntp().changed = true;
        if (Ntp().changed)
            CopyValues(Ntp(), wanted);
        selectedTimeZone = *zone;
        // A new zone alone is also a change: with 16 applied and 15 requested the mark is set even
        // if the NTP values are equal.
        if (selectedTimeZone != appliedTimeZone)
            Ntp().changed = true;
        // With a restart the values are applied just below and need not stay pending. Without one
        // the mark remains for ApplyPendingTimeSettings, and the reply's true means accepted, not
        // applied.
        if (*restart)
            Ntp().changed = false;
        ntp = Ntp();
    }
    return ResultReply(*restart ? ApplyLocked(ntp) : true);
}

std::string PageSetupTime::GetNTPSetting(const std::string&)
{
    NtpSettings file;
    {
        MutexLock lock(stateLock);
        file = Ntp();
    }
    ReadNtpConfiguration(file);
    {
        MutexLock lock(stateLock);
        // Replaces the values but keeps the changed mark, whereas GetTimeSettings clears it.
        CopyValues(Ntp(), file);
    }
    JsonValue reply;
    reply["ntpServer"] = file.server;
    reply["ntpServerEnabled"] = file.serverEnabled;
    reply["fallbackServer"] = file.fallbackServer;
    reply["fallbackServerEnabled"] = file.fallbackServerEnabled;
    reply["rootDistanceMaxSec"] = file.rootDistanceMaxSec;
    reply["rootDistanceMaxSecEnabled"] = file.rootDistanceMaxSecEnabled;
    reply["pollIntervalMinSec"] = file.pollIntervalMinSec;
    reply["pollIntervalMinSecEnabled"] = file.pollIntervalMinSecEnabled;
    reply["pollIntervalMaxSec"] = file.pollIntervalMaxSec;
    reply["pollIntervalMaxSecEnabled"] = file.pollIntervalMaxSecEnabled;
    return reply.ToString();
}

std::string PageSetupTime::SetNTPSetting(const std::string& content)
{
    const RequestBody body(content, "/SetNTPSetting");
    // Taken before the file is read, so that no other apply made under this lock changes the file
    // between reading and writing.
    MutexLock apply(applyLock);
    NtpSettings wanted;
    {
        MutexLock lock(stateLock);
        wanted = Ntp();
    }
    // The file's values are laid over the stored ones to form the base for a request that may name
    // only some fields.
    ReadNtpConfiguration(wanted);

    // A key that is absent keeps its base value, but one present with the wrong type clears this
    // flag, and the whole request is refused. Once false it stays false, whatever the later fields
    // hold.
    bool readable = true;
    auto text = [&](const char* key, std::string& target)
    {
        if (!body.Has(key))
            return;
        const auto value = body.Text(key);
        readable = readable && value.has_value();
        target = value.value_or(target);
    };
    auto seconds = [&](const char* key, int& target)
    {
        if (!body.Has(key))
            return;
        const auto value = body.Integer<int>(key);
        readable = readable && value.has_value();
        target = value.value_or(target);
    };
    auto flag = [&](const char* key, bool& target)
    {
        if (!body.Has(key))
            return;
        const auto value = body.Bool(key);
        readable = readable && value.has_value();
        target = value.value_or(target);
    };
    text("ntpServer", wanted.server);
    text("fallbackServer", wanted.fallbackServer);
    seconds("rootDistanceMaxSec", wanted.rootDistanceMaxSec);
    seconds("pollIntervalMinSec", wanted.pollIntervalMinSec);
    seconds("pollIntervalMaxSec", wanted.pollIntervalMaxSec);
    flag("rootDistanceMaxSecEnabled", wanted.rootDistanceMaxSecEnabled);
    flag("pollIntervalMinSecEnabled", wanted.pollIntervalMinSecEnabled);
    flag("pollIntervalMaxSecEnabled", wanted.pollIntervalMaxSecEnabled);
    // The merged set is checked, so a value taken over from the file can lead to a refusal too.
    if (!readable || !RootHelper::IsValidNtpSettings(wanted))
        return ResultReply(false);

    NtpSettings ntp;
    {
        MutexLock lock(stateLock);
        // Compared with the stored values as they are now. If they are equal, an earlier mark is
        // kept, so a pending change is sent again; without a mark nothing is applied and the reply
        // is false.
        if (!SameValues(wanted, Ntp()))
            wanted.changed = true;
        else
            wanted.changed = Ntp().changed;
        Ntp() = wanted;
        ntp = wanted;
    }
    // The change stays marked: the general settings send it once more.
    return ResultReply(ntp.changed && ApplyLocked(ntp));
}

std::string PageSetupTime::GetNTPStatus(const std::string&)
{
    JsonValue reply;
    reply["status"] = GetNtpStatusHtml();
    return reply.ToString();
}

std::string PageSetupTime::FormatStatusLine(const std::string& line)
{
    // A line starting with an escape character is one the program coloured; it is shown in red
    // whatever its original colour.
    if (!line.empty() && line.front() == '\x1b')
    {
        const size_t m = line.find('m');
        const size_t last = line.rfind('\x1b');
        // Takes the text between the end of the first colour code and the last escape: for
        // ESC[31mfoo followed by ESC[0m, m is 4 and last is 8, so 3 characters, "foo", remain.
        // Without a closing code the line is kept whole.
        const std::string text =
            m == std::string::npos || last == std::string::npos || last <= m ? line : line.substr(m + 1, last - m - 1);
        return "<div style=\"margin-left:20px; color:red\">" + Escaped(text) + "</div>";
    }
    const size_t colon = line.find(':');
    if (colon != std::string::npos)
    {
        // Only the first colon splits, so a time such as 12:30:00 stays whole in the value. The
        // two skipped characters are the colon and its blank; the size test keeps substr from
        // throwing when the colon ends the line.
        const std::string after = colon + 2 <= line.size() ? line.substr(colon + 2) : std::string();
        return "<div style=\"display:flex; margin-left:20px\">\n<div style=\"min-width:180px\">" +
               Escaped(line.substr(0, colon)) + ":</div><div>" + Escaped(after) + "</div>\n</div>\n";
    }
    return "<div style=\"margin-left:20px\">" + Escaped(line) + "</div>";
}

std::string PageSetupTime::GetNtpStatusHtml()
{
    struct Command
    {
        Program program;
        std::vector<std::string> arguments;
        const char* text;
    };
    // The systemctl entry must stay first, because the loop recognises it by its position and
    // filters its output differently.
    const Command commands[] = {
        {Program::Systemctl, {"status", "systemd-timesyncd"}, "systemctl status systemd-timesyncd"},
        {Program::Timedatectl, {"status"}, "timedatectl status"},
        {Program::Timedatectl, {"timesync-status"}, "timedatectl timesync-status"},
    };
    std::string html;
    bool first = true;
    for (const Command& command : commands)
    {
        const ProgramResult result = ProgramRunner::Run(command.program, command.arguments);
        // A program that did not start leaves neither heading nor gap; first then stays true, so
        // the page does not begin with a line break.
        if (!result.started)
            continue;
        if (!first)
            html += "<br>";
        html += std::string("<strong>Command: <tt>") + command.text + "</tt></strong><br>";
        const bool service = &command == &commands[0];
        first = false;
        std::istringstream in(result.output);
        for (std::string read; std::getline(in, read);)
        {
            const std::string line = read.substr(0, LineLimit) + "\n";
            // Lines of the two timedatectl commands are all shown; of the service's output only
            // the title, Loaded, Active and Status lines pass the tests below.
            if (!service)
            {
                html += FormatStatusLine(line);
                continue;
            }
            // The size includes the added line break, so lines of up to four characters, blank
            // ones among them, are skipped.
            if (line.size() < 6)
                continue;
            static constexpr std::string_view Active = "Active: ";
            if (line.find("Active:") != std::string::npos)
            {
                const size_t at = line.find(Active);
                // The search text includes the blank after the colon, so without it the value is
                // left empty.
                const std::string rest = at == std::string::npos ? std::string() : line.substr(at + Active.size());
                html += std::string("<div style=\"display:flex; margin-left:20px\">\n<div "
                                    "style=\"min-width:180px\">Active:</div>\n<div style=\"color:") +
                        (line.find("running") != std::string::npos ? "green" : "red") + "\">" + Escaped(rest) +
                        "</div>\n</div>\n";
            }
            else if (line.find("Loaded:") != std::string::npos || line.find("Status") != std::string::npos)
                html += FormatStatusLine(line);
            else if (line.find("systemd-timesyncd.service -") != std::string::npos)
                html += "<div style=\"margin-left:200px\">" + Escaped(line) + "</div>";
        }
    }
    return html;
}
