#pragma once

#include "core/Helpers.h"

#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

struct NtpSettings;

// The privilege split. The program starts as root, but only a few operations need root
// rights (network and NTP configuration, time zone, services, reboot, shutdown,
// software update). At start-up the process forks: the child keeps root rights and
// serves one request at a time on a local stream socket; the parent drops to an
// unprivileged user once its web ports are bound and asks the child for each privileged
// operation. Every request and every reply is one JSON object in one frame (a 4-byte
// length in host byte order, then the JSON text).
//
// The child serves only its own parent process: each connection's peer credentials
// (process id, user id) and the peer's start time are checked, and any other peer is
// closed without an answer. The child ends with its parent, so a crashed program leaves
// no root process behind: it holds the read end of a pipe whose write end only the
// parent has (end of file once the parent is gone, whatever the kernel), watches its
// parent's id, and also asks for the parent-death signal.
//
// When no split is active (not started as root, --remainroot, no unprivileged user, or
// the fork failed) every operation is carried out directly in the calling process.
class RootHelper
{
  public:
    static constexpr uint32_t MaxMessageLength = 10000000;
    static constexpr int DefaultUserId = 1000;
    static constexpr int FallbackUserId = 999;
    static constexpr int ListenBacklog = 5;
    // The program's own service unit, the only one that may be enabled or disabled.
    static constexpr const char* OwnServiceUnit = "quorix";
    static constexpr const char* TimesyncConfiguration = "/etc/systemd/timesyncd.conf";
    // The zone database; a zone is set only when its file is there.
    static constexpr const char* ZoneFolder = "/usr/share/zoneinfo/";
    // A frame that makes no progress for this long is dropped; the child also drops a
    // connection that sends nothing or takes no reply for this long.
    static constexpr std::chrono::milliseconds StallTimeout{5000};
    // How often the child's server looks whether its parent is still there.
    static constexpr std::chrono::milliseconds ParentCheckInterval{250};
    // How long the parent waits at the split for the child's server to listen.
    static constexpr std::chrono::milliseconds ServerStartTimeout{5000};
    // The wait before a reboot, a shutdown or a program file replacement.
    static constexpr std::chrono::milliseconds ExitDelay{2000};

    // What the construction decides the split on. The program uses the defaults; tests
    // replace the account check and the root flag to split inside a sandbox.
    struct Startup
    {
        std::function<bool(int userId)> hasAccount = &RootHelper::HasAccount;
        bool root = Helpers::IsRoot();
        bool remainRoot = Helpers::IsRemainRoot();
        // Whether the child also asks for the parent-death signal; tests switch it off to
        // stand for a kernel that does not deliver it.
        bool parentDeathSignal = true;
    };

    // The process-wide object, created on first use (by the main routine, before any
    // other thread exists: its construction may fork).
    static RootHelper& Instance();
    // Destroys the object; the next Instance() makes a fresh one (see core/ProcessWide.h).
    static void ResetInstance();

    // Chooses the unprivileged user (1000, else 999) and forks when running as root
    // without --remainroot.
    RootHelper();
    explicit RootHelper(const Startup& startup);
    // In the parent of a split: sends "Exit", which ends the child's server.
    ~RootHelper();
    RootHelper(const RootHelper&) = delete;
    RootHelper& operator=(const RootHelper&) = delete;

    // False in the child once its server has ended (the caller then ends the process
    // with code 0); true otherwise. The parent waits here until the child listens.
    bool Split();

    // The child's server loop: binds the socket, serves connections one at a time,
    // removes the socket when a connection returns 0 or accept fails.
    void ElevatedAccess();

    // Serves one accepted connection and closes it: 1 or 2 let the server go on, 0 ends
    // it. A peer other than the parent process is closed unanswered (result 1).
    int HandleConnection(int fd);

    // One client exchange over a new connection; null when nothing could be exchanged.
    Json::Value SendCommand(const Json::Value& request);

    // One frame. WriteMessage refuses an empty text; ReadMessage refuses a length of 0 or
    // above MaxMessageLength without reading further, and a frame that stalls.
    static bool WriteMessage(int fd, const std::string& text);
    static bool ReadMessage(int fd, std::string& text);

    // The single-instance check's probe: when the socket exists, connect, close at once
    // and wait 100 ms. A socket nobody listens on any more (left by a helper that ended
    // uncleanly) is removed. True when a server answered the connection.
    static bool ProbeSocket();

    // Switches the parent to the unprivileged user (supplementary groups, group "video",
    // HOME, group id, user id). Does nothing and returns true when no split is active.
    // False (after the error lines) when the process could not be switched completely;
    // the caller must then not go on as if the rights were dropped.
    bool DropPrivileges();

    // When the real user is root: the mode and the unprivileged user as owner, changed
    // through the opened file (a link in its place is not followed, anything but a
    // regular file is left alone and reported).
    static void SetFilePermissions(const std::string& path, mode_t mode = 0644);
    // A folder the program writes its files into: mode 0755 (so that no other user can
    // plant or swap files in it) and, as root, the unprivileged user as owner, so that
    // the dropped program can replace its files atomically. A link is not followed.
    static void SetFolderPermissions(const std::string& path);

    // The real user id is 0.
    static bool IsRootUser();

    // The arguments of "/usr/bin/systemctl" (Program::Systemctl) for a verb and a unit:
    // {verb, unit + ".service"}.
    static std::vector<std::string> GetSystemctlCommand(const std::string& verb, const std::string& unit);

    // Client operations (act directly when no split is active).

    bool SetIp(int mode, const std::string& address, const std::string& netmask, const std::string& gateway,
               const std::string& dns0, const std::string& dns1);
    // False when the service manager failed; the error is logged in this process.
    bool EnableService(const std::string& name, bool enable);
    bool ActivateService(const std::string& name, bool start);
    bool SetTimezone(const std::string& zone);
    bool IsIPReachable(const std::string& address);
    void HandleExit(int exitMode, int updateMode, const std::string& updateDigest = {});
    bool SetNTPSettings(const NtpSettings& ntp);

    // Root-side operations (also used directly when no split is active).

    // The exit action of an exit and update mode; false when its command failed (a "!"
    // line is printed then). Modes without an action give true. An update installs only a
    // staged file of the SHA-256 digest (hex) the upload check recorded; without a digest it
    // installs nothing.
    static bool ExecuteExit(int exitMode, int updateMode, const std::string& updateDigest = {});
    // Rewrites the NTP client's configuration and restarts the client; the reply holds
    // "strID", "result" and, for strID 21 and 24, "message".
    static Json::Value WriteNtpConfiguration(const NtpSettings& ntp);

    // Makes the update folder (SystemRoot::UpdateFolder) when the install folder exists:
    // mode 0700, as root given to the unprivileged user, who stages uploads there. A
    // folder that is a link, or open to other users, is refused (false, logged).
    static bool PrepareUpdateFolder();
    // Whether root may use a staged update file: the update folder is a real folder open
    // to nobody else, the file a regular file (no link is followed) owned by root or the
    // unprivileged user, not empty, and for a program file an executable (ELF) file.
    // Its content must have the given SHA-256 digest (hex); an empty digest is refused.
    // False with an error line naming the reason.
    static bool IsStagedFileUsable(const std::string& path, bool programFile, const std::string& digest);

    // Checks of values that reach an outside program's command line.
    static bool IsValidUnitName(const std::string& name);
    static bool IsValidTimezone(const std::string& zone);
    // A valid zone name whose file is in the zone database (through the system root).
    static bool IsKnownTimezone(const std::string& zone);
    // Values that may be written into the NTP client's configuration: texts without
    // control characters (no line breaks), seconds not below 0.
    static bool IsValidNtpSettings(const NtpSettings& ntp);
    static bool IsValidHostName(const std::string& address);

    // The account database has an entry for the user id.
    static bool HasAccount(int userId);
    // The user the split would switch to: 1000, else 999; -1 when neither has an account.
    static int FindUnprivilegedUser();
    // True when the user, with its own group as DropPrivileges sets it, may use the path as
    // the access() mode says (R_OK, W_OK, X_OK); asked in a short-lived child process that
    // switches to the user, so that the kernel's own rules decide. Without root rights the
    // question is asked of this process.
    static bool CanUserAccess(int userId, const std::string& path, int mode);

    // The unprivileged user id (1000, or 999 when 1000 has no account); the same number
    // is used as the group id.
    static int GetUnprivilegedUserId();
    // Set when the construction chose 999.
    static bool IsFallbackUserActive();

    int GetChildPid() const { return childPid; }
    bool IsSplitActive() const { return splitActive; }

  private:
    // Root-side work shared by the commands and the direct path.
    static bool RunSystemctl(const std::string& verb, const std::string& name, const char* operation);
    static bool EnableServiceDirect(const std::string& name, bool enable);
    static bool ActivateServiceDirect(const std::string& name, bool start);
    static bool SetTimezoneDirect(const std::string& zone);
    static bool IsIPReachableDirect(const std::string& address);
    static bool SetIpDirect(int mode, const std::string& address, const std::string& netmask,
                            const std::string& gateway, const std::string& dns0, const std::string& dns1);

    // Carries out one request in the child; sets the connection's return code.
    Json::Value ExecuteCommand(const Json::Value& request, int& returnCode);
    bool IsParentPeer(int fd) const;
    void WaitForServer();
    // In the child: false once the parent is gone (end of file on the lifeline, or
    // another parent id).
    bool ParentAlive() const;

    // childPid: -1 without a child, 0 in the child, the child's id in the parent.
    int childPid = -1;
    // True only in the parent of a successful fork; written before other threads start.
    bool splitActive = false;
    // The process the child serves (the one that forked it).
    pid_t parentPid = -1;
    // The child reports through this pipe that its server listens (parent: read end,
    // child: write end; -1 when closed).
    int readyFd = -1;
    // The parent's lifetime as the child sees it: the parent holds the write end, the
    // child the read end (-1 when closed or without a split).
    int lifelineFd = -1;
    // What identifies the parent to the child besides its id: its start time (in clock
    // ticks after boot, 0 when unknown) and its user id at the fork.
    unsigned long long parentStartTime = 0;
    uid_t parentUserId = 0;
};
