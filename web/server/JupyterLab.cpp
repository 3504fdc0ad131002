/*
 * Controls a separate JupyterLab server process and reports its state as JSON. The process list is
 * the source of truth: UpdateStatus rebuilds the running flag and the address from it, and both
 * the start and the stop request consult it before acting. Start assembles arguments, environment
 * and optional TLS copies, spawns the server and polls until it shows up; Stop asks the jupyter
 * command to end it. Construction loads the token first and then leaves the slow version query to
 * a thread, which the destructor joins before it takes the lock.
 */
#include "web/server/JupyterLab.h"

#include "acquisition/Pelikor.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "core/ProcessWide.h"
#include "core/ProgramRunner.h"
#include "core/RootHelper.h"
#include "core/SafeFile.h"
#include "core/SystemRoot.h"
#include "settings/JsonValue.h"
#include "settings/Settings.h"
#include "web/server/Certificate.h"
#include "web/server/RandomToken.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{
// The word after "<option> " in a process line; empty when there is none.
std::string WordAfter(const std::string& line, const std::string& option)
{
    const size_t at = line.find(option + " ");
    if (at == std::string::npos)
        return {};
    const size_t start = at + option.size() + 1;
    const size_t end = line.find(' ', start);
    // The last word of the line has no space after it, so the rest of the line is taken.
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string FirstLine(const std::string& text)
{
    // Without a newline find gives npos and the whole text counts as the first line, cut to 511
    // characters.
    std::string line = text.substr(0, text.find('\n'));
    if (line.size() > 511)
        line.resize(511);
    return line;
}

bool IsToken(const std::string& text)
{
    // With 32 token bytes at least 64 hex digits are needed; a longer hex text passes too.
    if (text.size() < 2 * JupyterLab::TokenBytes)
        return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Creates the file anew (a file or link in its place is removed first, and the new one
// is never opened through a link), mode 0600, owned by `owner` when it is not -1.
bool WritePrivateFile(const std::string& path, const std::string& text, int owner)
{
    ::unlink(path.c_str());
    // O_EXCL makes the open fail if something reappears at the path after the unlink, so existing
    // content is never written into.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // Ownership changes before the first byte is written; the same number serves as user and group
    // id. A failed change skips the writing and ends in the removal below.
    bool written = owner < 0 || ::fchown(fd, owner, owner) == 0;
    size_t done = 0;
    while (written && done < text.size())
    {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write may take only part of the text, so the loop goes on from done. Zero bytes count
        // as failure, which keeps the loop from spinning forever.
        written = n > 0;
        done += written ? static_cast<size_t>(n) : 0;
    }
    // The close comes first in the condition so that the descriptor is released even after a
    // failed write; an error from close also discards the file.
    written = ::close(fd) == 0 && written;
    if (!written)
        ::unlink(path.c_str());
    return written;
}

int ServerOwner()
{
    // Under root the TLS copies must belong to the unprivileged user, because the server runs as
    // that user and their mode is 0600. Otherwise -1 leaves them with the current user.
    return RootHelper::IsRootUser() ? RootHelper::GetUnprivilegedUserId() : -1;
}
} // namespace

std::string GetDefaultUserName()
{
    const int id = RootHelper::GetUnprivilegedUserId();
    if (id < 0)
        return {};
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // A missing account is reported as return value 0 with found left null, so both are checked.
    if (::getpwuid_r(static_cast<uid_t>(id), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return {};
    // pw_name points into buffer; the conversion to std::string copies it before buffer is
    // destroyed.
    return found->pw_name;
}

JupyterLab& JupyterLab::Instance()
{
    return ProcessWide<JupyterLab>::Get();
}

void JupyterLab::ResetInstance()
{
    ProcessWide<JupyterLab>::Reset();
}

JupyterLab::JupyterLab()
{
    const std::string loaded = LoadToken();
    {
        MutexLock guard(lock);
        available = Helpers::FileExists(ProgramTable::Path(Program::JupyterLab));
        token = loaded;
    }
    // Started last, when available and token are set. The query can take up to 30 seconds, so
    // construction doesn't wait for it and the version stays empty until it finishes.
    versionThread = std::thread(
        [this]
        {
            pthread_setname_np(pthread_self(), "JupyterVersion");
            QueryVersion();
        });
}

JupyterLab::~JupyterLab()
{
    // Joined before the lock is taken: QueryVersion needs the same lock, and holding it here would
    // deadlock.
    if (versionThread.joinable())
        versionThread.join();
    MutexLock guard(lock);
    // Only a server spawned by this object is stopped here; one that was merely found in the
    // process list keeps running.
    if (started)
        Stop();
    ReapChild();
    OPENSSL_cleanse(token.data(), token.size());
}

std::string JupyterLab::LoadToken()
{
    const std::string path = Settings::Instance().settingsFolder + "/" + TokenFileName;
    std::string text;
    std::string error;
    if (SafeFile::Read(path, text, error, 4096) == SafeFile::ReadResult::Read)
    {
        // The file is written with a trailing newline, which IsToken would reject as a non-hex
        // character.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        struct stat info
        {
        };
        // Any group or other permission bit disqualifies the file: 0644 & 077 is 044, so a new
        // token replaces it, while 0600 & 077 is 0.
        if (IsToken(text) && ::stat(path.c_str(), &info) == 0 && (info.st_mode & 077) == 0)
            return text;
    }
    // Reached when the file is unreadable, malformed or open to others. If making or storing the
    // new token fails, the result is empty and Start refuses to run.
    const std::string made = RandomToken::MakeHex(TokenBytes);
    if (made.empty())
        return {};
    if (!WritePrivateFile(path, made + "\n", -1))
    {
        Log::Instance().Add(LogType::Error, "JupyterLab: the access token file cannot be written");
        return {};
    }
    return made;
}

void JupyterLab::QueryVersion()
{
    {
        // The lock is held only for this check and again for storing the result, so status
        // requests aren't blocked while the program runs.
        MutexLock guard(lock);
        if (!available)
            return;
    }
    ProgramResult result = ProgramRunner::Run(Program::JupyterLab, {"--version"}, std::chrono::seconds(30));
    if (!result.Succeeded())
        return;
    MutexLock guard(lock);
    version = FirstLine(result.output);
}

JsonValue JupyterLab::GetStatusJson(bool start, bool useTls)
{
    MutexLock guard(lock);
    tls = useTls;
    if (start)
        Start();
    // Run even without a start request, so the reply reflects the process list at this moment. A
    // failed start shows only as running being false.
    UpdateStatus();
    JsonValue reply;
    reply["available"] = available;
    reply["port"] = Port;
    reply["running"] = running;
    reply["server"] = server;
    reply["token"] = token;
    reply["version"] = version;
    return reply;
}

JsonValue JupyterLab::StopJson()
{
    MutexLock guard(lock);
    // The refresh lets a server be stopped that this object did not start. If Stop fails, running
    // stays true and the reply says so.
    UpdateStatus();
    if (running)
        Stop();
    JsonValue reply;
    reply["running"] = running;
    reply["server"] = server;
    return reply;
}

void JupyterLab::ReapChild()
{
    // The check for a positive pid matters: waitpid with -1 would collect any child, including
    // those ProgramRunner waits for. WNOHANG returns 0 while the server still runs, and child is
    // then kept.
    if (child > 0 && ::waitpid(child, nullptr, WNOHANG) == child)
        child = -1;
}

void JupyterLab::UpdateStatus()
{
    // An ended child stays in the process table until it is reaped, so this precedes the pgrep
    // call.
    ReapChild();
    running = false;
    server = "---";
    ProgramResult result = ProgramRunner::Run(Program::Pgrep, {"-a", "jupyter-lab"}, std::chrono::seconds(10));
    const std::string line = result.started ? FirstLine(result.output) : std::string();
    if (line.empty())
        return;
    running = line.find("--ip") != std::string::npos;
    const std::string scheme = line.find("--keyfile") != std::string::npos ? "https://" : "http://";
    server = scheme + WordAfter(line, "--ip") + ":" + WordAfter(line, "--port");
}

bool JupyterLab::GetTlsOptions(std::vector<std::string>& arguments)
{
    Settings& settings = Settings::Instance();
    std::string certificatePath;
    std::string keyPath;
    {
        // The settings mutex covers just the copying of the two paths, not the file reads that
        // follow.
        RecursiveMutexLock guard(settings.Mutex());
        certificatePath = settings.certificateFile.value;
        keyPath = settings.privateKeyFile.value;
    }
    // One missing path replaces both, so certificate and key come from the same place. A failed
    // read below likewise replaces the pair as a whole.
    if (certificatePath.empty() || keyPath.empty())
    {
        certificatePath = settings.settingsFolder + "/certificate.crt";
        keyPath = settings.settingsFolder + "/certificate.key";
    }
    std::string certificate;
    std::string key;
    std::string error;
    bool read =
        SafeFile::Read(certificatePath, certificate, error, Settings::TlsFileLimit) == SafeFile::ReadResult::Read &&
        SafeFile::Read(keyPath, key, error, Settings::TlsFileLimit) == SafeFile::ReadResult::Read;
    if (!read)
    {
        // The device's own pair, as the web server's HTTPS falls back to it.
        OPENSSL_cleanse(key.data(), key.size());
        const PemText ownCertificate = GetCertificatePem();
        const PemText ownKey = GetPrivateKeyPem();
        certificate.assign(ownCertificate.data ? ownCertificate.data : "", ownCertificate.size);
        key.assign(ownKey.data ? ownKey.data : "", ownKey.size);
        read = !certificate.empty() && !key.empty();
    }
    const int owner = ServerOwner();
    const std::string certificateCopy = SystemRoot::Resolve(TlsCertificate);
    const std::string keyCopy = SystemRoot::Resolve(TlsKey);
    const bool written =
        read && WritePrivateFile(certificateCopy, certificate, owner) && WritePrivateFile(keyCopy, key, owner);
    OPENSSL_cleanse(key.data(), key.size());
    if (!written)
    {
        Log::Instance().Add(LogType::Error, "JupyterLab: no TLS certificate and key for the server");
        return false;
    }
    // Added only once both copies exist, so the server is never pointed at half a pair.
    arguments.push_back("--keyfile=" + keyCopy);
    arguments.push_back("--certfile=" + certificateCopy);
    return true;
}

void JupyterLab::Start()
{
    UpdateStatus();
    if (running)
        return;
    Log& log = Log::Instance();
    const std::string address = Helpers::GetCurrentIp();
    if (token.empty() || address.empty())
    {
        log.Add(LogType::Warning, token.empty() ? "JupyterLab: no access token, not started"
                                                : "JupyterLab: no network address, not started");
        return;
    }
    Settings& settings = Settings::Instance();
    std::vector<std::string> arguments{"--ip",
                                       address,
                                       "--port",
                                       std::to_string(Port),
                                       "--notebook-dir",
                                       settings.installFolder,
                                       "--no-browser",
                                       "--log-level=50",
                                       "--ServerApp.contents_manager_class=jupytext.TextFileContentsManager",
                                       "--ServerApp.kernel_manager_class=jupyter_server.services.kernels."
                                       "kernelmanager.AsyncMappingKernelManager",
                                       "--ContentsManager.formats=ipynb,py"};
    if (tls && !GetTlsOptions(arguments))
        return;

    std::string program = ProgramTable::Path(Program::JupyterLab);
    if (RootHelper::IsRootUser())
    {
        // Never as root: through runuser to the unprivileged user, or not at all.
        const std::string user = GetDefaultUserName();
        if (user.empty())
        {
            log.Add(LogType::Warning, "JupyterLab: no unprivileged user to run the server, not started");
            return;
        }
        // Gives "runuser -u user -- program --ip ...". The "--" ends runuser's own options, so the
        // rest reaches the server unchanged.
        arguments.insert(arguments.begin(), {"-u", user, "--", program});
        program = ProgramTable::Path(Program::Runuser);
    }

    // These pointers refer to the strings in program and arguments, so neither may change from
    // here until the spawn.
    std::vector<char*> argv{program.data()};
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    std::vector<std::string> variables;
    for (char** entry = environ; entry && *entry; ++entry)
    {
        const std::string variable = *entry;
        // rfind with position 0 tests for a prefix. Inherited values of both variables are dropped
        // so that the ones added below are the only ones.
        if (variable.rfind(std::string(TokenVariable) + "=", 0) != 0 && variable.rfind("LD_PRELOAD=", 0) != 0)
            variables.push_back(variable);
    }
    variables.push_back(std::string(TokenVariable) + "=" + token);
    if (Pelikor::Instance().GetHardwareKind() == HardwareKindBrevantR9)
        variables.push_back(std::string("LD_PRELOAD=") + GompLibrary);
    // Built after the last push_back, since a growing vector moves its strings and would leave
    // earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    const std::string errorLog = SystemRoot::Resolve(ErrorLog);
    ::unlink(errorLog.c_str());
    // Opened here rather than in the child, so the server can write to the log through the
    // inherited descriptor even when the file belongs to root.
    const int logFd = ::open(errorLog.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const std::string workFolder = SystemRoot::Resolve(WorkFolder);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (logFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, logFd, 2);
    posix_spawn_file_actions_addchdir_np(&actions, workFolder.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Group 0 puts the child in a process group of its own, so signals sent to this program's
    // group don't reach it.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t noMask;
    sigemptyset(&noMask);
    // A child inherits the calling thread's blocked signals; the empty mask lets the server
    // receive them.
    posix_spawnattr_setsigmask(&attributes, &noMask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int spawnError = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (logFd >= 0)
        ::close(logFd);
    // The list holds a copy of the token. The spawned process has its own environment by now, so
    // this copy can be wiped.
    for (auto& variable : variables)
        OPENSSL_cleanse(variable.data(), variable.size());
    if (spawnError != 0)
        return;
    ReapChild();
    child = pid;

    // The server needs a moment before the process list shows it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(StartWaitMilliseconds);
    // Checks at least once, then about every 100 ms until the server appears or 5000 ms have
    // passed.
    do
    {
        UpdateStatus();
        if (running)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    // Set even when the wait ran out, so the destructor still tries to stop a server that came up
    // late.
    started = true;
}

void JupyterLab::Stop()
{
    std::vector<std::string> arguments{"server", "stop", std::to_string(Port)};
    ProgramResult result;
    if (RootHelper::IsRootUser())
    {
        const std::string user = GetDefaultUserName();
        if (user.empty())
            return;
        // The stop command runs as the same user as the server, because jupyter finds running
        // servers through that user's runtime files.
        arguments.insert(arguments.begin(), {"-u", user, "--", ProgramTable::Path(Program::Jupyter)});
        result = ProgramRunner::Run(Program::Runuser, arguments, std::chrono::seconds(30));
    }
    else
        result = ProgramRunner::Run(Program::Jupyter, arguments, std::chrono::seconds(30));
    // On failure the flags stay as they were, so a later request or the destructor can try again.
    if (!result.Succeeded())
        return;
    running = false;
    started = false;
    server = "---";
    // The child may not have exited yet; the next UpdateStatus then reaps it.
    ReapChild();
}

bool JupyterLab::IsAvailable()
{
    MutexLock guard(lock);
    return available;
}
