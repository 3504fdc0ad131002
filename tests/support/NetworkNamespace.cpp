/*
 * Moves threads of a test process into network namespaces of their own and runs work there. Since
 * unshare acts on the calling thread, it matters which thread does the work: Run hands a task to
 * Serve through the pointer `task`, and `changed` signals both its arrival and its end. Programs
 * are started through Run as well, so they inherit that thread's namespace, and VethPair uses two
 * such threads to configure both ends of its link.
 */
#include "support/NetworkNamespace.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
constexpr const char* IpProgram = "/usr/sbin/ip";
// The environment seam that keeps the SSDP responder on loopback.
constexpr const char* SsdpLoopbackVariable = "QUORIX_SSDP_LOOPBACK";

bool processIsolated = false;

bool BringLoopbackUp(std::string& error)
{
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
    {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(probe, SIOCGIFFLAGS, &request) == 0;
    if (up)
    {
        // The flags were read first so that adding these two keeps the others as they are.
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        up = ::ioctl(probe, SIOCSIFFLAGS, &request) == 0;
    }
    // The message is built before close, which may overwrite errno.
    if (!up)
        error = std::string("loopback up: ") + std::strerror(errno);
    ::close(probe);
    return up;
}
} // namespace

bool EnterFreshNetworkNamespace(std::string& error)
{
    if (::unshare(CLONE_NEWNET) != 0)
    {
        error = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return false;
    }
    return BringLoopbackUp(error);
}

IsolatedTestNetwork::IsolatedTestNetwork()
{
    std::string error;
    processIsolated = EnterFreshNetworkNamespace(error);
    if (processIsolated)
        return;
    ::setenv(SsdpLoopbackVariable, "1", 1);
    std::fprintf(stderr, "warning: no network namespace for this test program (%s); servers kept on loopback\n",
                 error.c_str());
}

bool IsolatedTestNetwork::IsIsolated()
{
    return processIsolated;
}

NamespaceThread::NamespaceThread()
{
    thread = std::thread(&NamespaceThread::Serve, this);
    UniqueLock guard(lock);
    // Serve writes tid, ready and error before it sets `started` under the lock, so after this
    // wait they can be read without locking.
    guard.Wait(changed, [this]() REQUIRES(lock) { return started; });
}

NamespaceThread::~NamespaceThread()
{
    {
        MutexLock guard(lock);
        // Set under the lock, so that Serve cannot miss the change between testing its condition
        // and going to sleep.
        quit = true;
    }
    changed.notify_all();
    thread.join();
}

void NamespaceThread::Serve()
{
    pthread_setname_np(pthread_self(), "TestNamespace");
    tid = ::gettid();
    ready = EnterFreshNetworkNamespace(error);
    UniqueLock guard(lock);
    started = true;
    changed.notify_all();
    for (;;)
    {
        guard.Wait(changed, [this]() REQUIRES(lock) { return quit || task != nullptr; });
        // Woken without a task means quit; a task that is pending together with quit is still run
        // first.
        if (task == nullptr)
            return;
        const std::function<void()>* current = task;
        // The lock is released while the task runs; `task` stays set meanwhile, which keeps Run
        // waiting and the function it points to alive.
        guard.Unlock();
        (*current)();
        guard.Lock();
        task = nullptr;
        changed.notify_all();
    }
}

void NamespaceThread::Run(const std::function<void()>& work)
{
    UniqueLock guard(lock);
    // Only the address is stored, which is enough because Run does not return before Serve has set
    // the pointer back to null.
    task = &work;
    changed.notify_all();
    guard.Wait(changed, [this]() REQUIRES(lock) { return task == nullptr; });
}

ProgramResult NamespaceThread::RunProgram(const std::string& path, const std::vector<std::string>& arguments,
                                          std::chrono::milliseconds timeout)
{
    ProgramResult result;
    Run([&] { result = ProgramRunner::RunFile(path, arguments, timeout); });
    return result;
}

pid_t SpawnInNamespace(NamespaceThread& network, const std::vector<std::string>& argv)
{
    pid_t process = 0;
    network.Run(
        [&]
        {
            std::vector<char*> arguments;
            for (const std::string& argument : argv)
                arguments.push_back(const_cast<char*>(argument.c_str()));
            arguments.push_back(nullptr);
            posix_spawn_file_actions_t files;
            posix_spawn_file_actions_init(&files);
            posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
            // posix_spawn does no PATH search and returns its error number; the id is unspecified
            // after a failure, so it is set back to 0.
            if (posix_spawn(&process, arguments[0], &files, nullptr, arguments.data(), environ) != 0)
                process = 0;
            posix_spawn_file_actions_destroy(&files);
        });
    return process;
}

void EndProcess(pid_t process)
{
    // For kill, 0 and negative ids mean process groups or every process, so a failed spawn's 0
    // must not get through.
    if (process <= 0)
        return;
    ::kill(process, SIGKILL);
    ::waitpid(process, nullptr, 0);
}

VethPair::VethPair(bool addDeviceAddress)
{
    if (!device.IsReady() || !peer.IsReady())
    {
        error = device.IsReady() ? peer.Error() : device.Error();
        return;
    }
    // The chain stops at the first command that fails, leaving its output in `error`. Naming the
    // peer's thread id after "netns" creates v1 directly in the peer's namespace.
    ready = Ip(device, {"link", "add", DeviceInterface, "type", "veth", "peer", "name", PeerInterface, "netns",
                        std::to_string(peer.Tid())}) &&
            (!addDeviceAddress || AddDeviceAddress()) && Ip(device, {"link", "set", DeviceInterface, "up"}) &&
            Ip(peer, {"addr", "add", std::string(PeerAddress) + "/24", "brd", "+", "dev", PeerInterface}) &&
            Ip(peer, {"link", "set", PeerInterface, "up"});
}

bool VethPair::AddDeviceAddress()
{
    return Ip(device, {"addr", "add", std::string(DeviceAddress) + "/24", "brd", "+", "dev", DeviceInterface});
}

bool VethPair::Ip(NamespaceThread& where, const std::vector<std::string>& arguments)
{
    const ProgramResult result = where.RunProgram(IpProgram, arguments);
    if (!result.Succeeded())
        error = "ip failed: " + result.output;
    return result.Succeeded();
}
