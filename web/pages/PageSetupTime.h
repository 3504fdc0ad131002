#pragma once

#include "core/Mutex.h"
#include "core/NtpSettings.h"
#include "web/server/WebPage.h"

#include <ctime>
#include <string>

// The time dialog's routes: the device clock set from the browser's clock (through the
// time program of the program table, in seconds since 1970, so that no zone or daylight
// rule of the device can shift it), the system
// time zone chosen from a fixed list of 39 zones, the configuration of the NTP client
// (its file read here, written by the root helper) and the status of the time services as
// HTML. Changes of zone and NTP configuration go through the root helper; every value is
// checked before: a zone name must be a plain zone of the zone database, NTP texts hold no
// control characters and the seconds are not negative. SyncTime, SetTimeSettings and
// SetNTPSetting need the administrator right.
//
// The selected and applied zone ids and the settings' NtpSettings are shared with the
// general settings, which apply a pending change (ApplyPendingTimeSettings). Locks:
// applyLock serialises the applications (it is held across the root helper's calls and
// taken by nothing that could wait for this page), then stateLock guards the ids and
// NtpSettings for short reads and writes only.
class PageSetupTime : public WebPage
{
  public:
    PageSetupTime();
    ~PageSetupTime() override = default;

    static constexpr int TimeZoneCount = 39;
    // The zone of an id of the list; null outside it.
    static const char* TimeZoneName(int id);
    // The id of the first list entry of that name; -1 when it is not in the list.
    static int TimeZoneId(const std::string& name);

    // The id of the system's current zone (from "timedatectl") and its name; 0 and the
    // name unchanged when it is not found.
    static int GetTimeZoneIndex(std::string& name);
    // The server text and packet count of "timedatectl timesync-status"; false when it
    // could not be started.
    static bool GetTimesyncStatus(std::string& server, int& packetCount);
    // The NTP service is active, the clock synchronised, packets came in and the server
    // answers a ping.
    static bool IsNtpConnected();
    // Sets a zone of the list through the root helper and logs the outcome.
    static bool SetTimeZone(int id) EXCLUDES(stateLock);
    // Applies the selected zone when it differs from the applied one, then hands the NTP
    // settings to the root helper; its result.
    static bool ApplyTimeSettings(const NtpSettings& ntp) EXCLUDES(applyLock, stateLock);
    // For the general settings: applies the NTP settings when a change is pending and
    // clears the change.
    static void ApplyPendingTimeSettings() EXCLUDES(applyLock, stateLock);
    // Reads the NTP client's configuration file into ntp (the "changed" flag untouched);
    // false, logged, when it cannot be opened.
    static bool ReadNtpConfiguration(NtpSettings& ntp);
    // The status of the three time-service commands as HTML, their output escaped.
    static std::string GetNtpStatusHtml();
    static std::string FormatStatusLine(const std::string& line);

    // Test seam: the zone ids back to their start (-1, -1).
    static void ResetTimeZones() EXCLUDES(stateLock);

  private:
    static bool ApplyLocked(const NtpSettings& ntp) REQUIRES(applyLock) EXCLUDES(stateLock);

    std::string SyncTime(const std::string& content);
    std::string GetTimeSettings(const std::string& content) EXCLUDES(stateLock);
    std::string SetTimeSettings(const std::string& content) EXCLUDES(applyLock, stateLock);
    std::string GetNTPSetting(const std::string& content) EXCLUDES(stateLock);
    std::string SetNTPSetting(const std::string& content) EXCLUDES(applyLock, stateLock);
    std::string GetNTPStatus(const std::string& content);

    static Mutex stateLock;
    static Mutex applyLock ACQUIRED_BEFORE(stateLock);
    static int selectedTimeZone GUARDED_BY(stateLock);
    static int appliedTimeZone GUARDED_BY(stateLock);
};
