#pragma once

#include "core/Mutex.h"
#include "core/ProgramRunner.h"

#include <condition_variable>
#include <functional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// Puts the calling thread in a fresh network namespace with its loopback up; threads and
// programs it starts afterwards live there too. False (with the reason) when it cannot.
bool EnterFreshNetworkNamespace(std::string& error);

// Made once at namespace scope of a test program that starts the program or servers that
// announce, broadcast or listen on the machine's addresses: before main runs, the whole
// test process moves to a network namespace of its own, so neither the servers nor the
// clients the tests point at them reach the machine's network, whoever runs the tests.
// Where no namespace can be made (no right to), the servers are pinned to loopback through
// their environment seam and a warning says so.
class IsolatedTestNetwork
{
  public:
    IsolatedTestNetwork();
    static bool IsIsolated();
};

// A thread of the test process in a network namespace of its own (the namespace belongs
// to the thread, not the process). Tasks run on it, and the threads, sockets and programs
// they start see only that namespace, so nothing of them reaches the machine's network.
// The namespace ends with the thread and the last socket made in it.
class NamespaceThread
{
  public:
    NamespaceThread();
    ~NamespaceThread();
    NamespaceThread(const NamespaceThread&) = delete;
    NamespaceThread& operator=(const NamespaceThread&) = delete;

    // False when the namespace could not be made (no right to); Error tells why.
    bool IsReady() const { return ready; }
    const std::string& Error() const { return error; }
    // The thread's id, by which `ip` moves an interface into its namespace.
    pid_t Tid() const { return tid; }

    // Runs the task on the thread and returns when it has ended.
    void Run(const std::function<void()>& task);
    // Runs an outside program (absolute path) there.
    ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& arguments,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    void Serve();

    Mutex lock;
    std::condition_variable changed;
    const std::function<void()>* task GUARDED_BY(lock) = nullptr;
    bool started GUARDED_BY(lock) = false;
    bool quit GUARDED_BY(lock) = false;
    bool ready = false;
    std::string error;
    pid_t tid = 0;
    std::thread thread;
};

// Starts a program (absolute path first) on the namespace's thread without waiting, its
// output discarded: it lives in that namespace. 0 when it could not be started.
// EndProcess kills (SIGKILL) and reaps it.
pid_t SpawnInNamespace(NamespaceThread& network, const std::vector<std::string>& argv);
void EndProcess(pid_t process);

// Two namespaces joined by a veth pair: the device's with "v0" at 198.18.0.1/24 and the
// peer's with "v1" at 198.18.0.2/24 (each with its broadcast address), both up.
class VethPair
{
  public:
    static constexpr const char* DeviceAddress = "198.18.0.1";
    static constexpr const char* PeerAddress = "198.18.0.2";
    static constexpr const char* DeviceInterface = "v0";
    static constexpr const char* PeerInterface = "v1";

    // With `addDeviceAddress` false, v0 is up without an address (AddDeviceAddress adds it).
    explicit VethPair(bool addDeviceAddress = true);

    bool IsReady() const { return ready; }
    const std::string& Error() const { return error; }
    bool AddDeviceAddress();

    NamespaceThread device;
    NamespaceThread peer;

  private:
    bool Ip(NamespaceThread& where, const std::vector<std::string>& arguments);

    bool ready = false;
    std::string error;
};
