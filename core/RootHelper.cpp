#include "core/RootHelper.h"

#include "core/JsonText.h"
#include "core/Log.h"
#include "core/ProcessWide.h"
#include "core/SafeFile.h"
#include "core/SystemRoot.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
// The unprivileged user of this process (user and group id) and whether it is the
// fallback 999; chosen by the construction, read by everybody afterwards.
std::atomic<int> unprivilegedUserId{RootHelper::DefaultUserId};
std::atomic<bool> fallbackUserActive{false};

constexpr const char* NoUserText = "No unprivileged user available. Staying at root level.";
constexpr const char* ConnectErrorText = "RootHelper: Cannot connect to root socket!";
// Seconds after its binding from which a socket nobody listens on counts as left behind.
constexpr time_t StaleSocketAge = 5;

std::string SocketPath()
{
    return SystemRoot::Resolve(SystemRoot::RootHelperSocket);
}

// Fills a socket address with the path; false when the path does not fit.
bool MakeAddress(const std::string& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path)
    {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size());
    return true;
}

int ConnectToSocket(const std::string& path)
{
    sockaddr_un address;
    if (!MakeAddress(path, address))
        return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int result;
    do
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (result != 0 && errno == EINTR);
    if (result != 0)
    {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Writes everything; a peer that went away gives false (never SIGPIPE).
bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
        if (written < 0 && errno == ENOTSOCK)
            written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Reads exactly size bytes. The first read waits as long as the descriptor lets it
// (the child sets a receive time-out on its connections); once a frame has begun, every
// further wait for data is limited, so a peer that stops mid-frame is dropped.
bool ReadExactly(int fd, char* data, size_t size, bool frameBegun)
{
    while (size > 0)
    {
        if (frameBegun)
        {
            pollfd pfd{fd, POLLIN, 0};
            const int ready = ::poll(&pfd, 1, static_cast<int>(RootHelper::StallTimeout.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return false;
        }
        const ssize_t got = ::read(fd, data, size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        data += got;
        size -= static_cast<size_t>(got);
        frameBegun = true;
    }
    return true;
}

void SetTimeout(int fd, int option, std::chrono::milliseconds timeout)
{
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

std::string ErrorText(int error)
{
    return std::strerror(error);
}

// A process's start time in clock ticks after boot (field 22 of /proc/<pid>/stat);
// false when it cannot be read. Together with the id it names one process for good: a
// later process with the same id has another start time.
bool ReadStartTime(pid_t pid, unsigned long long& startTime)
{
    std::string text;
    std::string error;
    const std::string path = SystemRoot::Resolve("/proc/" + std::to_string(pid) + "/stat");
    if (SafeFile::Read(path, text, error, 4096) != SafeFile::ReadResult::Read)
        return false;
    // The name in parentheses may hold blanks and parentheses: fields count from the last ")".
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int number = 3; number <= 22; ++number)
    {
        if (!(fields >> field))
            return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(field.c_str(), &end, 10);
    if (errno != 0 || end == field.c_str() || *end != '\0' || value == 0)
        return false;
    startTime = value;
    return true;
}
} // namespace

RootHelper& RootHelper::Instance()
{
    return ProcessWide<RootHelper>::Get();
}

void RootHelper::ResetInstance()
{
    ProcessWide<RootHelper>::Reset();
}

RootHelper::RootHelper() : RootHelper(Startup{}) {}

RootHelper::RootHelper(const Startup& startup)
{
    childPid = -1;
    splitActive = false;

    unprivilegedUserId = DefaultUserId;
    fallbackUserActive = false;
    const auto hasAccount = startup.hasAccount ? startup.hasAccount : &RootHelper::HasAccount;
    if (!hasAccount(DefaultUserId))
    {
        unprivilegedUserId = FallbackUserId;
        fallbackUserActive = true;
        if (!hasAccount(FallbackUserId))
        {
            Log::Instance().Add(LogType::Warning, NoUserText);
            return;
        }
    }

    // Uploads are staged in a folder of the program's own before root may use them.
    PrepareUpdateFolder();

    if (startup.remainRoot || !startup.root)
        return;

    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        ready[0] = ready[1] = -1;
    // The lifeline: no program the parent starts inherits its write end.
    int lifeline[2];
    if (::pipe2(lifeline, O_CLOEXEC) != 0)
    {
        const std::string reason = ErrorText(errno);
        Log::Instance().AddFormatted(LogType::Error, "RootHelper: Cannot create pipe: %s", reason.c_str());
        if (ready[0] >= 0)
        {
            ::close(ready[0]);
            ::close(ready[1]);
        }
        return;
    }
    parentPid = ::getpid();
    parentUserId = ::getuid();
    std::fflush(nullptr); // buffered console output must not be written twice
    childPid = ::fork();
    if (childPid == 0)
    {
        // The helper must not outlive the program: end it when the forking thread (the
        // main thread) ends, and at once when that happened before this line. Not every
        // kernel delivers the signal, so the server also watches the lifeline.
        if (startup.parentDeathSignal)
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parentPid)
            ::_exit(0);
        ::close(lifeline[1]);
        lifelineFd = lifeline[0];
        if (!ReadStartTime(parentPid, parentStartTime))
        {
            // Without it no peer can be told from a later process with the same id: the
            // server then serves nobody.
            parentStartTime = 0;
            std::fprintf(stderr, "RootHelper: Cannot read the start time of process %d!\n",
                         static_cast<int>(parentPid));
        }
        // <Ctrl-C> on the console, and the SIGTERM a service manager or `timeout` sends to
        // the whole process group, are meant for the program; it ends the helper through
        // "Exit" on its way out, after its exit actions have used it (the lifeline and the
        // parent-death signal end it when the program dies instead).
        ::signal(SIGINT, SIG_IGN);
        ::signal(SIGTERM, SIG_IGN);
        if (ready[0] >= 0)
            ::close(ready[0]);
        readyFd = ready[1];
        return;
    }
    ::close(lifeline[0]);
    if (childPid < 0)
    {
        const std::string reason = ErrorText(errno);
        childPid = -1;
        ::close(lifeline[1]);
        Log::Instance().AddFormatted(LogType::Error, "RootHelper: Cannot fork: %s", reason.c_str());
    }
    else
        lifelineFd = lifeline[1];
    if (ready[1] >= 0)
        ::close(ready[1]);
    if (childPid > 0)
        readyFd = ready[0];
    else if (ready[0] >= 0)
        ::close(ready[0]);
}

RootHelper::~RootHelper()
{
    if (readyFd >= 0)
        ::close(readyFd);
    if (!splitActive)
    {
        if (lifelineFd >= 0)
            ::close(lifelineFd);
        return;
    }
    Json::Value request;
    request["command"] = "Exit";
    SendCommand(request);
    // Collect the child, so that no zombie is left; it ends right after its reply.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < deadline)
    {
        const pid_t done = ::waitpid(childPid, nullptr, WNOHANG);
        if (done != 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (lifelineFd >= 0)
        ::close(lifelineFd);
    lifelineFd = -1;
}

bool RootHelper::Split()
{
    if (childPid == 0)
    {
        splitActive = false;
        ElevatedAccess();
        return false;
    }
    if (childPid == -1)
    {
        splitActive = false;
        return true;
    }
    splitActive = true;
    WaitForServer();
    return true;
}

void RootHelper::WaitForServer()
{
    if (readyFd < 0)
        return;
    // One byte when the child listens; end of file when its server could not start.
    pollfd pfd{readyFd, POLLIN, 0};
    int ready;
    do
        ready = ::poll(&pfd, 1, static_cast<int>(ServerStartTimeout.count()));
    while (ready < 0 && errno == EINTR);
    char byte;
    if (ready > 0 && ::read(readyFd, &byte, 1) != 1)
        Log::Instance().Add(LogType::Error, "RootHelper: The root helper could not start its server!");
    ::close(readyFd);
    readyFd = -1;
}

void RootHelper::ElevatedAccess()
{
    const std::string path = SocketPath();
    auto reportReady = [this](bool listening)
    {
        if (readyFd < 0)
            return;
        if (listening)
        {
            const char byte = 1;
            [[maybe_unused]] ssize_t ignored = ::write(readyFd, &byte, 1);
        }
        ::close(readyFd);
        readyFd = -1;
    };

    ::unlink(path.c_str());
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0)
    {
        std::perror("ElevatedAccess: Cannot create socket!");
        reportReady(false);
        return;
    }
    sockaddr_un address;
    if (!MakeAddress(path, address) || ::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    {
        std::perror("ElevatedAccess: Cannot bind to socket!");
        ::close(server);
        reportReady(false);
        return;
    }
    // The socket file this server made; at the end only that one is removed, never one
    // that a later start put in its place.
    struct stat bound
    {
    };
    ::lstat(path.c_str(), &bound);
    auto removeSocket = [&path, &bound]
    {
        struct stat now
        {
        };
        if (::lstat(path.c_str(), &now) == 0 && now.st_ino == bound.st_ino && now.st_dev == bound.st_dev)
            ::unlink(path.c_str());
    };
    const uid_t user = static_cast<uid_t>(unprivilegedUserId.load());
    if (::chmod(path.c_str(), 0660) != 0 || ::chown(path.c_str(), user, static_cast<gid_t>(user)) != 0)
        std::perror("ElevatedAccess: Cannot change file permissions!");
    if (::listen(server, ListenBacklog) != 0)
    {
        std::perror("ElevatedAccess: Cannot listen to socket!");
        ::close(server);
        removeSocket();
        reportReady(false);
        return;
    }
    reportReady(true);

    for (;;)
    {
        // Waits for a connection, but never past the parent's end.
        pollfd waits[2] = {{server, POLLIN, 0}, {lifelineFd, POLLIN, 0}};
        const int ready = ::poll(waits, lifelineFd >= 0 ? 2 : 1, static_cast<int>(ParentCheckInterval.count()));
        if (ready < 0 && errno != EINTR)
        {
            std::perror("ElevatedAccess: Cannot wait for connections!");
            break;
        }
        if (!ParentAlive())
            break;
        if (ready <= 0 || !(waits[0].revents & POLLIN))
            continue;
        const int connection = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
        {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            std::perror("ElevatedAccess: Cannot accept!");
            break;
        }
        if (HandleConnection(connection) == 0)
            break;
    }
    ::close(server);
    removeSocket();
}

bool RootHelper::ParentAlive() const
{
    if (::getppid() != parentPid)
        return false;
    if (lifelineFd < 0)
        return true;
    pollfd pfd{lifelineFd, POLLIN, 0};
    if (::poll(&pfd, 1, 0) <= 0)
        return true;
    // Nobody writes into the lifeline: readable means the parent's end is closed.
    char byte;
    return ::read(lifelineFd, &byte, 1) > 0;
}

bool RootHelper::IsParentPeer(int fd) const
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
        return false;
    const pid_t parent = parentPid > 0 ? parentPid : ::getppid();
    if (credentials.pid != parent)
        return false;
    // The parent runs as the user it was started as until it drops to the unprivileged one.
    const uid_t unprivileged = static_cast<uid_t>(unprivilegedUserId.load());
    if (credentials.uid != parentUserId && credentials.uid != unprivileged)
        return false;
    // The same id but a later start is another process that got the id of a dead parent.
    unsigned long long startTime = 0;
    return parentStartTime != 0 && ReadStartTime(credentials.pid, startTime) && startTime == parentStartTime;
}

int RootHelper::HandleConnection(int fd)
{
    int returnCode = 1;
    if (!IsParentPeer(fd))
    {
        // Nothing is read from or answered to any other process.
        ucred credentials{};
        socklen_t size = sizeof credentials;
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size);
        Log::Instance().AddFormatted(LogType::Warning, "RootHelper: Refused a connection from process %d.",
                                     static_cast<int>(credentials.pid));
        ::close(fd);
        return returnCode;
    }
    SetTimeout(fd, SO_RCVTIMEO, StallTimeout);
    SetTimeout(fd, SO_SNDTIMEO, StallTimeout);

    for (;;)
    {
        std::string text;
        if (!ReadMessage(fd, text))
            break;
        bool last = false;
        std::string replyText;
        try
        {
            const Json::Value request = JsonText::ParseLogged(text);
            Json::Value reply = ExecuteCommand(request, returnCode);
            last = returnCode == 0;
            replyText = JsonText::Write(reply, "\t");
        }
        catch (const std::exception& error)
        {
            // Nothing in a request may end the helper; the request fails instead.
            Log::Instance().AddFormatted(LogType::Error, "RootHelper: Request failed: %s", error.what());
            Json::Value reply;
            reply["result"] = false;
            replyText = JsonText::Write(reply, "\t");
        }
        if (!WriteMessage(fd, replyText) || last)
            break;
    }
    ::close(fd);
    return returnCode;
}

Json::Value RootHelper::SendCommand(const Json::Value& request)
{
    const int fd = ConnectToSocket(SocketPath());
    if (fd < 0)
    {
        Log::Instance().Add(LogType::Error, ConnectErrorText);
        return Json::Value();
    }
    std::string replyText;
    if (WriteMessage(fd, JsonText::Write(request, "\t")))
        ReadMessage(fd, replyText);
    ::close(fd);
    return JsonText::ParseLogged(replyText);
}

bool RootHelper::WriteMessage(int fd, const std::string& text)
{
    if (text.empty() || text.size() > MaxMessageLength)
        return false;
    const uint32_t length = static_cast<uint32_t>(text.size());
    if (!WriteAll(fd, reinterpret_cast<const char*>(&length), sizeof length))
        return false;
    return WriteAll(fd, text.data(), text.size());
}

bool RootHelper::ReadMessage(int fd, std::string& text)
{
    text.clear();
    uint32_t length = 0;
    if (!ReadExactly(fd, reinterpret_cast<char*>(&length), sizeof length, false))
        return false;
    if (length == 0 || length > MaxMessageLength)
        return false;
    text.resize(length);
    if (!ReadExactly(fd, text.data(), length, true))
    {
        text.clear();
        return false;
    }
    return true;
}

bool RootHelper::ProbeSocket()
{
    const std::string path = SocketPath();
    struct stat info
    {
    };
    if (::lstat(path.c_str(), &info) != 0)
        return false;
    const int fd = ConnectToSocket(path);
    if (fd < 0)
    {
        // Nobody listens: a helper that ended without removing its socket left it. It
        // tells of no running instance and is removed where this process may.
        // A socket only just bound may belong to a helper that does not listen yet.
        if (errno == ECONNREFUSED && S_ISSOCK(info.st_mode) && info.st_mtime + StaleSocketAge <= ::time(nullptr))
            ::unlink(path.c_str());
        return false;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return true;
}

bool RootHelper::DropPrivileges()
{
    if (!splitActive)
        return true;
    auto& log = Log::Instance();
    const int id = unprivilegedUserId.load();
    const uid_t user = static_cast<uid_t>(id);
    const gid_t group = static_cast<gid_t>(id);
    bool complete = true;

    std::vector<char> buffer(16384);
    ::group videoEntry{};
    ::group* video = nullptr;
    while (::getgrnam_r("video", &videoEntry, buffer.data(), buffer.size(), &video) == ERANGE &&
           buffer.size() < 1 << 20)
        buffer.resize(buffer.size() * 4);
    // Exactly the unprivileged group and "video": none of root's groups may stay.
    std::vector<gid_t> groups{group};
    if (video)
        groups.push_back(video->gr_gid);
    if (::setgroups(groups.size(), groups.data()) != 0)
    {
        log.Add(LogType::Error, "Set groups: " + ErrorText(errno));
        complete = false;
    }

    std::vector<char> accountBuffer(16384);
    ::passwd accountEntry{};
    ::passwd* account = nullptr;
    while (::getpwuid_r(user, &accountEntry, accountBuffer.data(), accountBuffer.size(), &account) == ERANGE &&
           accountBuffer.size() < 1 << 20)
        accountBuffer.resize(accountBuffer.size() * 4);
    if (account && account->pw_dir)
        ::setenv("HOME", account->pw_dir, 1);

    if (::setgid(group) != 0)
    {
        log.Add(LogType::Error, "Set group ID: " + ErrorText(errno));
        return false;
    }
    if (::setuid(user) != 0)
    {
        log.Add(LogType::Error, "Set user ID: " + ErrorText(errno));
        return false;
    }
    return complete && ::getuid() == user && ::geteuid() == user;
}

void RootHelper::SetFilePermissions(const std::string& path, mode_t mode)
{
    if (!IsRootUser())
        return;
    if (!SafeFile::SetModeAndOwner(path, mode, unprivilegedUserId.load()))
    {
        const std::string reason = ErrorText(errno);
        Log::Instance().Add(LogType::Error, "Cannot set file permissions. " + reason);
    }
}

void RootHelper::SetFolderPermissions(const std::string& path)
{
    const int owner = IsRootUser() ? unprivilegedUserId.load() : -1;
    if (!SafeFile::SetFolderModeAndOwner(path, 0755, owner))
    {
        const std::string reason = ErrorText(errno);
        Log::Instance().Add(LogType::Error, "Cannot set folder permissions. " + reason);
    }
}

bool RootHelper::IsRootUser()
{
    return ::getuid() == 0;
}

std::vector<std::string> RootHelper::GetSystemctlCommand(const std::string& verb, const std::string& unit)
{
    return {verb, unit + ".service"};
}

bool RootHelper::HasAccount(int userId)
{
    std::vector<char> buffer(16384);
    ::passwd entry{};
    ::passwd* account = nullptr;
    int error;
    while ((error = ::getpwuid_r(static_cast<uid_t>(userId), &entry, buffer.data(), buffer.size(), &account)) ==
               ERANGE &&
           buffer.size() < 1 << 20)
        buffer.resize(buffer.size() * 4);
    return error == 0 && account != nullptr;
}

int RootHelper::FindUnprivilegedUser()
{
    if (HasAccount(DefaultUserId))
        return DefaultUserId;
    return HasAccount(FallbackUserId) ? FallbackUserId : -1;
}

bool RootHelper::CanUserAccess(int userId, const std::string& path, int mode)
{
    if (!IsRootUser())
        return ::access(path.c_str(), mode) == 0;
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0)
    {
        // Only system calls from here on: the parent may have threads.
        const gid_t group = static_cast<gid_t>(userId);
        if (::setgroups(1, &group) != 0 || ::setgid(group) != 0 || ::setuid(static_cast<uid_t>(userId)) != 0)
            ::_exit(2);
        ::_exit(::access(path.c_str(), mode) == 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
    {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int RootHelper::GetUnprivilegedUserId()
{
    return unprivilegedUserId.load();
}

bool RootHelper::IsFallbackUserActive()
{
    return fallbackUserActive.load();
}
