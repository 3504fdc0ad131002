// The root helper's commands: the client operations the program calls, the requests the
// child carries out, and the root-side work shared by both paths.

#include "core/RootHelper.h"
#include "core/Sha256.h"

#include "core/AtomicFile.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "core/NtpSettings.h"
#include "core/ProgramRunner.h"
#include "core/SafeFile.h"
#include "core/SystemRoot.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
// Upper limit for the whole ping run. It is well above the one second that "-W 1" waits for an
// answer, since looking up a host name can take time before the first packet is sent.
constexpr std::chrono::milliseconds PingTimeout{10000};

// Readers of request fields that never throw: a missing member or one of another type
// gives the default.
std::string GetText(const Json::Value& object, const char* key)
{
    // The object test comes first because looking up a key in a JSON array, string or number is an
    // error in the library, not an empty result. A null reply ends here too.
    if (!object.isObject())
        return {};
    const Json::Value& value = object[key];
    return value.isString() ? value.asString() : std::string();
}

int GetInt(const Json::Value& object, const char* key)
{
    if (!object.isObject())
        return 0;
    const Json::Value& value = object[key];
    // isInt also tests the range: 3000000000 does not fit an int, so it gives 0 here, where asInt
    // alone would throw.
    return value.isInt() ? value.asInt() : 0;
}

bool GetBool(const Json::Value& object, const char* key)
{
    if (!object.isObject())
        return false;
    const Json::Value& value = object[key];
    // Only a real JSON boolean counts. The number 1 or the text "true" gives false.
    return value.isBool() && value.asBool();
}

// The outcome of a reply: its "result", false without a reply.
bool ReplyResult(const Json::Value& reply)
{
    return GetBool(reply, "result");
}

// Compares ASCII ranges directly instead of calling std::isalnum, whose answer depends on the
// locale and which is undefined for negative char values. Bytes of UTF-8 letters are therefore
// refused.
bool IsAsciiAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Letters, digits and the given characters only; never empty, never beginning with "-".
bool IsMadeOf(const std::string& text, std::string_view extra)
{
    // A leading "-" would let the called program take the value for an option, so it is refused
    // even where "-" is in the extra set. Callers may use front() after a true result, because an
    // empty text has failed here.
    if (text.empty() || text.front() == '-')
        return false;
    for (char c : text)
    {
        if (!IsAsciiAlnum(c) && extra.find(c) == std::string_view::npos)
            return false;
    }
    return true;
}

// A text written into a configuration file ends at its first line break.
std::string FirstLine(const std::string& text)
{
    // Without a line break find_first_of gives npos and the whole text is kept. "a.example\nNTP=b"
    // becomes "a.example", so a value cannot add a line of its own to the file.
    return text.substr(0, text.find_first_of("\r\n"));
}

// A path as one word of the fixed update script: as it stands when it holds only
// harmless characters (always so on the device), else single-quoted.
std::string ShellWord(const std::string& path)
{
    // An empty path starts as not plain and comes out as '' (two quotes), so it still takes up one
    // word of the command instead of vanishing from it.
    bool plain = !path.empty();
    for (char c : path)
    {
        if (!IsAsciiAlnum(c) && std::string_view("/._+-").find(c) == std::string_view::npos)
            plain = false;
    }
    if (plain)
        return path;
    std::string quoted = "'";
    for (char c : path)
    {
        // A single quote cannot be escaped inside single quotes, so the quoted part is closed, an
        // escaped quote added and a new part opened: a'b becomes 'a'\''b'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// File names are appended to this result without a separator, as in folder + "StartApp.sh", so the
// resolved folder has to end with "/".
std::string InstallFolder()
{
    return SystemRoot::Resolve(SystemRoot::InstallFolder);
}

// The script of a package update, run by the service manager in its own transient unit
// so that it outlives the program: install the package, then start the program again.
std::string UpdateScript()
{
    const std::string folder = InstallFolder();
    // The commands are joined by ";" and not "&&": StartApp.sh runs even when the package
    // installation fails, so a failed update still leads to a start attempt. Each path goes
    // through ShellWord because bash parses this text again.
    return ShellWord(ProgramTable::Path(Program::Sleep)) + " 2; " + ShellWord(ProgramTable::Path(Program::AptGet)) +
           " install --yes --allow-downgrades --reinstall " +
           ShellWord(SystemRoot::Resolve(SystemRoot::InstallPackage)) + " 2>&1 > " +
           ShellWord(SystemRoot::Resolve(SystemRoot::InstallLog)) + "; " + ShellWord(folder + "StartApp.sh") + " " +
           ShellWord(folder + "Quorix") + " --nokey";
}

// Logs a message of the table whose only conversion may be one "%s" with the argument;
// any other text is logged as it stands.
void LogMessage(int type, int id, const std::string* argument)
{
    const char* text = MessageTable::Get(id);
    if (!text)
        return;
    const std::string_view view(text);
    const size_t percent = view.find('%');
    // The text serves as a format only if its first "%" begins "%s" and no other "%" follows.
    // "Error: %s" qualifies; "100%% of %s" does not, because its first conversion is "%%", and it
    // is logged unformatted. This keeps a table text from asking for arguments that were not
    // passed.
    const bool oneString = percent != std::string_view::npos && view.substr(percent, 2) == "%s" &&
                           view.find('%', percent + 2) == std::string_view::npos;
    if (argument && oneString)
        Log::Instance().AddFormatted(type, text, argument->c_str());
    else
        Log::Instance().Add(type, text);
}

void LogWithValue(int id, const std::string& value)
{
    Log::Instance().AddEscaped(LogType::Message, MessageTable::GetString(id) + value);
}
} // namespace

// Update staging

namespace
{
bool IsTrustedOwner(uid_t owner)
{
    // Root is accepted besides the unprivileged user, since files may be staged by a process that
    // never dropped its rights.
    return owner == 0 || owner == static_cast<uid_t>(RootHelper::GetUnprivilegedUserId());
}

// The update folder as it must be before root takes anything from it.
bool CheckUpdateFolder(const std::string& folder, std::string& reason)
{
    // The reason must be empty on entry, as the result is read from it. The first failed test
    // fills it in and the later ones are skipped.
    struct stat info
    {
    };
    // lstat looks at the entry itself, so a link to a folder fails the folder test below. For the
    // mode test, 0755 & 0077 leaves 0055 and is refused, while 0700 leaves 0.
    if (::lstat(folder.c_str(), &info) != 0)
        reason = std::strerror(errno);
    else if (!S_ISDIR(info.st_mode))
        reason = "not a folder";
    else if (!IsTrustedOwner(info.st_uid))
        reason = "owned by another user";
    else if ((info.st_mode & 0077) != 0)
        reason = "open to other users";
    return reason.empty();
}

void LogRefused(const std::string& path, const std::string& reason)
{
    Log::Instance().AddFormatted(LogType::Error, "RootHelper: Update file '%s' refused: %s", path.c_str(),
                                 reason.c_str());
}
} // namespace

bool RootHelper::PrepareUpdateFolder()
{
    std::string folder = SystemRoot::Resolve(SystemRoot::UpdateFolder);
    // With a trailing slash lstat would resolve a link and describe its target. Removing the slash
    // lets the link itself be seen and refused.
    if (!folder.empty() && folder.back() == '/')
        folder.pop_back();
    // Without an install folder there is nothing to update, so this returns false without a log
    // line, unlike the failures below.
    if (!Helpers::IsDirectory(InstallFolder()))
        return false;
    // EEXIST says only that the name is taken, perhaps by a file, a link or another user's folder.
    // The lstat test below therefore runs for an existing entry as well as for a new one.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    {
        LogRefused(folder, std::strerror(errno));
        return false;
    }
    std::string reason;
    struct stat info
    {
    };
    // The mode is not tested here, because the next step sets it to 0700. An existing folder that
    // was open to others is closed that way, not refused.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !IsTrustedOwner(info.st_uid))
        reason = "not a folder of this program";
    // Through the opened folder: a link swapped in meanwhile is not followed.
    else if (!SafeFile::SetFolderModeAndOwner(folder, 0700, IsRootUser() ? GetUnprivilegedUserId() : -1))
        reason = std::strerror(errno);
    if (!reason.empty())
    {
        LogRefused(folder, reason);
        return false;
    }
    return true;
}

// Checks in order the digest argument, the folder, the opening, the file's properties and last its
// content. Hashing reads the whole file, so it is done only when all cheaper tests have passed.
// Each refusal logs one line with its reason.
bool RootHelper::IsStagedFileUsable(const std::string& path, bool programFile, const std::string& digest)
{
    // Without the digest of the checked file nothing shows that this is still that file.
    if (digest.empty())
    {
        LogRefused(path, "no digest of the checked file");
        return false;
    }
    // The folder is the path up to its last "/", without the slash, so that lstat in
    // CheckUpdateFolder sees a link as a link.
    std::string folder = path.substr(0, path.find_last_of('/'));
    std::string reason;
    if (!CheckUpdateFolder(folder, reason))
    {
        LogRefused(path, "folder " + reason);
        return false;
    }
    // O_NOFOLLOW makes a link in the last path component fail with ELOOP, which gets its own text
    // below. O_NONBLOCK keeps the open from hanging on a named pipe without a writer; the regular
    // file test then refuses the pipe.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
    {
        LogRefused(path, errno == ELOOP ? std::string("a link") : std::string(std::strerror(errno)));
        return false;
    }
    // From here on the tests ask the open descriptor, not the path, so type, owner, size, first
    // bytes and digest all belong to one file even if the name is given to another meanwhile.
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0)
        reason = std::strerror(errno);
    else if (!S_ISREG(info.st_mode))
        reason = "not a regular file";
    else if (!IsTrustedOwner(info.st_uid))
        reason = "owned by another user";
    else if (info.st_size == 0)
        reason = "empty";
    else if (programFile)
    {
        char magic[4] = {};
        // pread leaves the file offset where it was, at the start, before the digest is taken. A
        // file of three bytes fails on the read count. The literal is in two parts because "E" is
        // a hex digit and would otherwise be read as part of the "\x7f" escape.
        if (::pread(fd, magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) || std::memcmp(magic,
                                                                                                     "\x7f"
                                                                                                     "ELF",
                                                                                                     4) != 0)
            reason = "not an executable program";
    }
    // The digests are compared as text, so the recorded one must be spelled exactly as Sha256
    // writes it, including the case of its hex letters.
    if (reason.empty() && Sha256::OfDescriptor(fd) != digest)
        reason = "changed since it was checked";
    ::close(fd);
    if (!reason.empty())
    {
        LogRefused(path, reason);
        return false;
    }
    return true;
}

// Checks

bool RootHelper::IsValidUnitName(const std::string& name)
{
    // "@" admits instance names such as "getty@tty1". A "/" is not in the set, so a path cannot be
    // given as a unit.
    return IsMadeOf(name, "@._:-");
}

bool RootHelper::IsValidTimezone(const std::string& zone)
{
    // The "/" is needed inside names such as "Europe/Berlin" but refused at the front, as the name
    // is appended to ZoneFolder. Calling front() is allowed here because IsMadeOf has already
    // refused an empty text.
    return IsMadeOf(zone, "/_-+") && zone.front() != '/' && zone.find("..") == std::string::npos;
}

bool RootHelper::IsValidHostName(const std::string& address)
{
    // The colon admits IPv6 addresses such as "fe80::1". A scope suffix like "%eth0" is refused,
    // as "%" is not in the set.
    return IsMadeOf(address, ".:-");
}

bool RootHelper::IsKnownTimezone(const std::string& zone)
{
    if (!IsValidTimezone(zone))
        return false;
    struct stat status
    {
    };
    // stat follows links, so a zone that is a link to another zone's file counts as known. A
    // region folder such as "Europe" passes the name check but fails the regular file test.
    return ::stat(SystemRoot::Resolve(std::string(ZoneFolder) + zone).c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool RootHelper::IsValidNtpSettings(const NtpSettings& ntp)
{
    auto plain = [](const std::string& text)
    {
        // The characters are read as unsigned: with a signed char, UTF-8 bytes from 0x80 up would
        // be negative and count as control characters.
        for (unsigned char c : text)
        {
            if (c < 0x20 || c == 0x7f)
                return false;
        }
        return true;
    };
    // Disabled settings are checked too, because they are still written to the file as commented
    // lines, where a line break would do the same harm.
    return plain(ntp.server) && plain(ntp.fallbackServer) && ntp.rootDistanceMaxSec >= 0 &&
           ntp.pollIntervalMinSec >= 0 && ntp.pollIntervalMaxSec >= 0;
}

// Root-side work

bool RootHelper::RunSystemctl(const std::string& verb, const std::string& name, const char* operation)
{
    bool succeeded = false;
    // A refused name runs no program but takes the same way out as a failed command, so both
    // return false and log one error naming the operation.
    if (IsValidUnitName(name))
        succeeded = ProgramRunner::Run(Program::Systemctl, GetSystemctlCommand(verb, name)).Succeeded();
    if (!succeeded)
    {
        const std::string what = operation;
        LogMessage(LogType::Error, MsgErrorWriting, &what);
    }
    return succeeded;
}

bool RootHelper::EnableServiceDirect(const std::string& name, bool enable)
{
    // Only the program's own unit may be switched on or off at boot.
    const std::string unit = name == OwnServiceUnit ? name : std::string();
    return RunSystemctl(enable ? "enable" : "disable", unit, "EnableService");
}

bool RootHelper::ActivateServiceDirect(const std::string& name, bool start)
{
    // Starting and stopping are not limited to OwnServiceUnit: any name that passes
    // IsValidUnitName is handed on.
    return RunSystemctl(start ? "start" : "stop", name, "ActivateService");
}

bool RootHelper::SetTimezoneDirect(const std::string& zone)
{
    if (!IsKnownTimezone(zone))
        return false;
    return ProgramRunner::Run(Program::Timedatectl, {"set-timezone", zone}).Succeeded();
}

bool RootHelper::IsIPReachableDirect(const std::string& address)
{
    if (!IsValidHostName(address))
        return false;
    // Sends one packet and waits one second for its answer. The "--" ends the options, so the
    // address is taken as an operand.
    return ProgramRunner::Run(Program::Ping, {"-c", "1", "-W", "1", "--", address}, PingTimeout).Succeeded();
}

bool RootHelper::SetIpDirect(int mode, const std::string& address, const std::string& netmask,
                             const std::string& gateway, const std::string& dns0, const std::string& dns1)
{
    return Helpers::WriteNetworkSettings(static_cast<IpMode>(mode), address, netmask, gateway, dns0, dns1);
}

bool RootHelper::ExecuteExit(int exitMode, int updateMode, const std::string& updateDigest)
{
    // Stays true when no branch below matches, so a plain exit without an action counts as success
    // and prints nothing.
    bool succeeded = true;
    if (exitMode == Helpers::ExitModeReboot)
    {
        std::this_thread::sleep_for(ExitDelay);
        succeeded = ProgramRunner::Run(Program::Reboot, {}).Succeeded();
    }
    else if (exitMode == Helpers::ExitModeShutdown)
    {
        std::this_thread::sleep_for(ExitDelay);
        succeeded = ProgramRunner::Run(Program::Shutdown, {"now"}).Succeeded();
    }
    else if (exitMode == Helpers::ExitModeUpdate &&
             (updateMode == Helpers::UpdateModeApplication || updateMode == Helpers::UpdateModeOtherPackage))
    {
        // Only a package staged where nobody else can put one.
        succeeded = IsStagedFileUsable(SystemRoot::Resolve(SystemRoot::InstallPackage), false, updateDigest) &&
                    ProgramRunner::Run(Program::SystemdRun, {ProgramTable::Path(Program::Bash), "-c", UpdateScript()})
                        .Succeeded();
    }
    else if (exitMode == Helpers::ExitModeUpdate && updateMode == Helpers::UpdateModeProgramFile)
    {
        // Replace the program file by the uploaded one and start it again. Without a
        // usable upload, or when the installed program cannot be moved aside, the
        // installed program stays; when the new one cannot take its place, the old one
        // is put back. The start of the program decides then.
        std::this_thread::sleep_for(ExitDelay);
        const std::string folder = InstallFolder();
        const std::string staged = SystemRoot::Resolve(SystemRoot::InstallProgram);
        // The order matters: the staged file is tested before the installed program is touched,
        // and "&&" skips the move when the test fails. The old program stays as "Quorix.bak" after
        // a successful update.
        succeeded = IsStagedFileUsable(staged, true, updateDigest) &&
                    ProgramRunner::Run(Program::Mv, {folder + "Quorix", folder + "Quorix.bak"}).Succeeded();
        // At this point no file named "Quorix" is left in the folder. If the second move fails,
        // the backup is moved back, and the update still counts as failed even when that works.
        if (succeeded && !ProgramRunner::Run(Program::Mv, {staged, folder + "Quorix"}).Succeeded())
        {
            ProgramRunner::Run(Program::Mv, {folder + "Quorix.bak", folder + "Quorix"});
            succeeded = false;
        }
        if (succeeded)
        {
            // The staged file was tested for its content, not for its execute permission, so the
            // permission is added before the start.
            ProgramRunner::Run(Program::Chmod, {"+x", folder + "Quorix"});
            succeeded = ProgramRunner::StartFile(folder + "StartApp.sh", {folder + "Quorix", "--nokey"});
        }
    }
    if (!succeeded)
        std::cout << "!" << std::endl;
    return succeeded;
}

Json::Value RootHelper::WriteNtpConfiguration(const NtpSettings& ntp)
{
    const std::string path = SystemRoot::Resolve(TimesyncConfiguration);
    Json::Value reply;

    // A value that would break the file's lines (or a negative interval) leaves it alone.
    if (!IsValidNtpSettings(ntp))
    {
        // All failure replies up to the restart have this shape: the client puts "message", the
        // file's path, into the "%s" of the text that "strID" selects.
        reply["strID"] = MsgErrorWriting;
        reply["message"] = path;
        reply["result"] = false;
        return reply;
    }

    std::ifstream in(path);
    if (!in)
    {
        reply["strID"] = MsgErrorReading;
        reply["message"] = path;
        reply["result"] = false;
        return reply;
    }

    // One line to be written per setting. The flag records whether the line has replaced an
    // existing one; those still unset after the loop are appended.
    struct Setting
    {
        const char* key;
        std::string line;
        bool written;
    };
    auto make = [](bool enabled, const char* key, const std::string& value) {
        // A disabled setting keeps its value behind a "#": 32 with the flag off gives
        // "#PollIntervalMinSec=32", with the flag on "PollIntervalMinSec=32". The key includes its
        // "=", so a longer key with the same beginning does not match.
        return Setting{key, std::string(enabled ? "" : "#") + key + value + "\n", false};
    };
    Setting settings[] = {
        make(ntp.serverEnabled, "NTP=", FirstLine(ntp.server)),
        make(ntp.fallbackServerEnabled, "FallbackNTP=", FirstLine(ntp.fallbackServer)),
        make(ntp.rootDistanceMaxSecEnabled, "RootDistanceMaxSec=", std::to_string(ntp.rootDistanceMaxSec)),
        make(ntp.pollIntervalMinSecEnabled, "PollIntervalMinSec=", std::to_string(ntp.pollIntervalMinSec)),
        make(ntp.pollIntervalMaxSecEnabled, "PollIntervalMaxSec=", std::to_string(ntp.pollIntervalMaxSec)),
    };

    std::string text;
    bool inSection = false;
    std::string line;
    while (std::getline(in, line))
    {
        // The time section runs from the first "[Time]" line to the end of the file.
        if (!inSection && line.find("[Time]") != std::string::npos)
            inSection = true;
        bool replaced = false;
        if (inSection)
        {
            // Blanks and "#" are skipped before the comparison, so a commented default such as
            // "#NTP=" is replaced in place instead of gaining a second line. A line holding only
            // such characters gives npos and an empty rest, which matches no key.
            const size_t start = line.find_first_not_of(" \t#");
            const std::string_view rest =
                start == std::string::npos ? std::string_view() : std::string_view(line).substr(start);
            for (auto& setting : settings)
            {
                // The flag does not stop further matches: if a key occurs twice after "[Time]",
                // both lines get the new text, so no old value remains to override it.
                if (rest.starts_with(setting.key))
                {
                    text += setting.line;
                    setting.written = true;
                    replaced = true;
                    break;
                }
            }
        }
        // getline removes the line break, so it is added again here. A last line without one gets
        // one, which keeps appended settings on lines of their own.
        if (!replaced)
            text += line + "\n";
    }
    in.close();

    // Without the section no setting was matched either, so all five follow this header. It has to
    // come first, because a setting belongs to the section above it.
    if (!inSection)
        text += "[Time]\n";
    for (const auto& setting : settings)
    {
        if (!setting.written)
            text += setting.line;
    }

    // On failure the function returns before the restart, so the time client is not interrupted
    // for a configuration that was not written.
    if (!AtomicFile::Write(path, text))
    {
        reply["strID"] = MsgErrorWriting;
        reply["message"] = path;
        reply["result"] = false;
        return reply;
    }

    // The new configuration is already in place, so a failed restart gives "result" false although
    // the file has changed. These two replies carry no "message", and the client then logs the
    // text without an argument.
    const bool restarted =
        ProgramRunner::Run(Program::Systemctl, GetSystemctlCommand("restart", "systemd-timesyncd")).Succeeded();
    reply["strID"] = restarted ? MsgNtpChanged : MsgTimesyncRestartFailed;
    reply["result"] = restarted;
    return reply;
}

// The child's dispatcher

Json::Value RootHelper::ExecuteCommand(const Json::Value& request, int& returnCode)
{
    const std::string command = GetText(request, "command");
    Json::Value reply;
    bool outcome = true;
    // 1 is the default for requests after which the server goes on. SetIp sets 2 and the last
    // branch 0, the only value that ends the server.
    returnCode = 1;

    if (command == "SetIp")
    {
        returnCode = 2;
        outcome = SetIpDirect(GetInt(request, "mode"), GetText(request, "ipAddress"), GetText(request, "netmask"),
                              GetText(request, "gateway"), GetText(request, "dns0"), GetText(request, "dns1"));
    }
    else if (command == "HandleExit")
    {
        // The call blocks through the exit delay and the commands before the reply is made. Its
        // outcome stays in the child, which prints the "!" line; HandleExit on the other side
        // reads no result.
        ExecuteExit(GetInt(request, "exitMode"), GetInt(request, "updateMode"), GetText(request, "updateDigest"));
    }
    else if (command == "EnableService")
    {
        outcome = EnableServiceDirect(GetText(request, "name"), GetBool(request, "value"));
    }
    else if (command == "SetNTPSettings")
    {
        // Missing or mistyped fields become empty texts, 0 and false. These pass
        // IsValidNtpSettings, so an incomplete request writes such settings as commented lines
        // instead of being refused.
        NtpSettings ntp;
        ntp.server = GetText(request, "Server");
        ntp.fallbackServer = GetText(request, "FallbackServer");
        ntp.rootDistanceMaxSec = GetInt(request, "RootDistanceMaxSec");
        ntp.pollIntervalMinSec = GetInt(request, "PollIntervalMinSec");
        ntp.pollIntervalMaxSec = GetInt(request, "PollIntervalMaxSec");
        ntp.serverEnabled = GetBool(request, "ServerEnabled");
        ntp.fallbackServerEnabled = GetBool(request, "FallbackServerEnabled");
        ntp.rootDistanceMaxSecEnabled = GetBool(request, "RootDistanceMaxSecEnabled");
        ntp.pollIntervalMinSecEnabled = GetBool(request, "PollIntervalMinSecEnabled");
        ntp.pollIntervalMaxSecEnabled = GetBool(request, "PollIntervalMaxSecEnabled");
        reply = WriteNtpConfiguration(ntp);
        outcome = ReplyResult(reply);
    }
    else if (command == "ActivateService")
    {
        outcome = ActivateServiceDirect(GetText(request, "name"), GetBool(request, "value"));
    }
    else if (command == "IsIPReachable")
    {
        outcome = IsIPReachableDirect(GetText(request, "ipAddress"));
    }
    else if (command == "SetTimezone")
    {
        outcome = SetTimezoneDirect(GetText(request, "timezone"));
    }
    else
    {
        // "Exit", and any other or missing command name, ends the server after the reply.
        returnCode = 0;
    }
    // Written for all commands. For SetNTPSettings it repeats the value already in the reply, and
    // "strID" and "message" are kept.
    reply["result"] = outcome;
    return reply;
}

// Client operations

bool RootHelper::SetIp(int mode, const std::string& address, const std::string& netmask, const std::string& gateway,
                       const std::string& dns0, const std::string& dns1)
{
    // The direct path returns here, so the log lines below belong to a split only, where the work
    // was done in the other process.
    if (!splitActive)
        return SetIpDirect(mode, address, netmask, gateway, dns0, dns1);

    Json::Value request;
    request["command"] = "SetIp";
    request["mode"] = mode;
    request["ipAddress"] = address;
    request["netmask"] = netmask;
    request["gateway"] = gateway;
    request["dns0"] = dns0;
    request["dns1"] = dns1;
    // SendCommand gives null when no exchange took place, and ReplyResult reads that as false. A
    // lost connection and a refused setting look the same to the caller.
    const bool result = ReplyResult(SendCommand(request));
    if (!result)
        return false;

    const std::string modeName = mode == static_cast<int>(IpMode::Dhcp) ? "DHCP" : "Static";
    LogMessage(LogType::Message, MsgNetworkChanged, &modeName);
    if (mode == static_cast<int>(IpMode::Static))
    {
        LogWithValue(MsgIpAddress, address);
        LogWithValue(MsgNetmask, netmask);
        LogWithValue(MsgGateway, gateway);
        LogWithValue(MsgPreferredDns, dns0);
        // The second name server is optional and gets a log line only when it was given.
        if (!dns1.empty())
            LogWithValue(MsgAlternativeDns, dns1);
    }
    return true;
}

bool RootHelper::EnableService(const std::string& name, bool enable)
{
    // In the direct path RunSystemctl logs a failure in this process already, so nothing is added
    // to it here.
    if (!splitActive)
        return EnableServiceDirect(name, enable);
    Json::Value request;
    request["command"] = "EnableService";
    request["name"] = name;
    request["value"] = enable;
    if (ReplyResult(SendCommand(request)))
        return true;
    // The helper's own log is not the program's: the failure is told here as well.
    const std::string what = "EnableService";
    LogMessage(LogType::Error, MsgErrorWriting, &what);
    return false;
}

bool RootHelper::ActivateService(const std::string& name, bool start)
{
    if (!splitActive)
        return ActivateServiceDirect(name, start);
    Json::Value request;
    request["command"] = "ActivateService";
    request["name"] = name;
    request["value"] = start;
    if (ReplyResult(SendCommand(request)))
        return true;
    const std::string what = "ActivateService";
    // Uses the same message and operation name as RunSystemctl, so the log reads alike with and
    // without a split.
    LogMessage(LogType::Error, MsgErrorWriting, &what);
    return false;
}

// False stands for an unknown zone, a failed timedatectl or a missing reply. Nothing is logged
// here, so telling the user is left to the caller.
bool RootHelper::SetTimezone(const std::string& zone)
{
    if (!splitActive)
        return SetTimezoneDirect(zone);
    Json::Value request;
    request["command"] = "SetTimezone";
    request["timezone"] = zone;
    return ReplyResult(SendCommand(request));
}

// False does not prove that the host is down: a name refused by IsValidHostName, a ping that could
// not run and a failed exchange give it too.
bool RootHelper::IsIPReachable(const std::string& address)
{
    if (!splitActive)
        return IsIPReachableDirect(address);
    Json::Value request;
    request["command"] = "IsIPReachable";
    request["ipAddress"] = address;
    return ReplyResult(SendCommand(request));
}

void RootHelper::HandleExit(int exitMode, int updateMode, const std::string& updateDigest)
{
    if (!splitActive)
    {
        ExecuteExit(exitMode, updateMode, updateDigest);
        return;
    }
    Json::Value request;
    request["command"] = "HandleExit";
    request["exitMode"] = exitMode;
    request["updateMode"] = updateMode;
    request["updateDigest"] = updateDigest;
    // The digest travels with the request because the staged file is tested in the child. The
    // reply is dropped, so the caller does not learn whether the action worked.
    SendCommand(request);
}

bool RootHelper::SetNTPSettings(const NtpSettings& ntp)
{
    // Both paths fill the same reply, with the same members, so the logging below serves the split
    // and the direct case alike.
    Json::Value reply;
    if (splitActive)
    {
        Json::Value request;
        request["command"] = "SetNTPSettings";
        request["Server"] = ntp.server;
        request["FallbackServer"] = ntp.fallbackServer;
        request["RootDistanceMaxSec"] = ntp.rootDistanceMaxSec;
        request["PollIntervalMinSec"] = ntp.pollIntervalMinSec;
        request["PollIntervalMaxSec"] = ntp.pollIntervalMaxSec;
        request["ServerEnabled"] = ntp.serverEnabled;
        request["FallbackServerEnabled"] = ntp.fallbackServerEnabled;
        request["RootDistanceMaxSecEnabled"] = ntp.rootDistanceMaxSecEnabled;
        request["PollIntervalMinSecEnabled"] = ntp.pollIntervalMinSecEnabled;
        request["PollIntervalMaxSecEnabled"] = ntp.pollIntervalMaxSecEnabled;
        reply = SendCommand(request);
    }
    else
    {
        reply = WriteNtpConfiguration(ntp);
    }
    // Must come before the key lookups: on a non-const value they would turn a null into an object
    // and fail on other types. Without a reply nothing is logged.
    if (!reply.isObject())
        return false;

    const bool result = ReplyResult(reply);
    // Looking up a missing key here adds a null member, which is not an int, so the id becomes -1
    // instead of the conversion throwing.
    const int id = reply["strID"].isInt() ? reply["strID"].asInt() : -1;
    if (result)
    {
        LogMessage(LogType::Message, id, nullptr);
    }
    else
    {
        // Only a text in the reply is passed on as the argument. Without one LogMessage gets null
        // and logs the table text as it stands, as after a failed restart.
        const bool hasMessage = reply["message"].isString();
        const std::string message = hasMessage ? reply["message"].asString() : std::string();
        LogMessage(LogType::Error, id, hasMessage ? &message : nullptr);
    }
    return result;
}
