#pragma once

#include "core/Mutex.h"
#include "industrial/gigevision/RegisterAddresses.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

class Log;

namespace GigEVision
{
class Channel;
class RegisterFile;

// The device side of the GigE Vision control protocol: answers register and memory reads
// and writes on UDP port 3956 against the register file, decides which client controls
// the device through the control-channel privilege register, watches that client with a
// heartbeat timer and hands packet-resend requests to the stream channels.
//
// Threads: "GigECapture" receives and checks every datagram (and hands resends to the
// channels), "GigECommand" answers the requests one at a time, each heartbeat expiry runs
// on a short-lived thread of its own. Locks: mailboxLock guards the one pending request
// (the command thread answers under it, and a heartbeat expiry runs under it too, so an
// expiry is one step between two requests); controlLock guards the control state (owner,
// privilege, client address, heartbeat deadline); expiryLock guards the count of running
// expiries, which the destructor waits out. The timer names its object by an id in a
// process-wide table (targetsLock): an expiry is counted under that lock before it
// starts, and once the destructor has taken the object out of the table none starts.
// Order: targetsLock, mailboxLock, controlLock, expiryLock, the register file's data
// lock. Camera starts and
// stops run without controlLock.
class Protocol
{
  public:
    static constexpr uint16_t Port = 3956;
    static constexpr uint8_t Key = 0x42;
    static constexpr uint16_t FirstCommand = 0x0040;
    static constexpr uint16_t LastCommand = 0x00C3;
    static constexpr uint16_t PacketResend = 0x0040;
    static constexpr uint16_t ReadReg = 0x0080;
    static constexpr uint16_t WriteReg = 0x0082;
    static constexpr uint16_t ReadMem = 0x0084;
    static constexpr uint16_t WriteMem = 0x0086;
    static constexpr size_t HeaderSize = 8;
    static constexpr size_t MaxRequestData = 576;
    static constexpr size_t MaxDatagram = 2336;
    static constexpr uint16_t MaxReadMemCount = 536;
    static constexpr uint32_t HeartbeatRegister = Registers::HeartbeatTimeout;
    static constexpr uint32_t PrivilegeRegister = Registers::ControlPrivilege;
    static constexpr uint32_t AcquisitionStartRegister = Registers::AcquisitionStart;
    static constexpr uint32_t ResendEnabledRegister = Registers::ResendEnabled;
    static constexpr uint32_t MinimumHeartbeat = 3000; // ms
    static constexpr uint32_t ExclusiveAccess = 1;
    static constexpr uint32_t ControlAccess = 2;
    // Resend budget of one client: packets per second, as many frames' worth as this.
    static constexpr uint32_t ResendFramesPerSecond = 4;
    // The budget when no block has been sent yet.
    static constexpr uint32_t MinimumResendPackets = 64;

    Protocol(RegisterFile& registerFile, const std::vector<Channel*>& channels);
    ~Protocol();
    Protocol(const Protocol&) = delete;
    Protocol& operator=(const Protocol&) = delete;

    void Start();
    void Stop();
    bool IsRunning() const { return running; }
    bool IsConnected() const { return connected; }
    std::string GetClientAddress() EXCLUDES(controlLock);

    // One received datagram of `size` bytes.
    void OnPacket(const uint8_t* datagram, size_t size, const sockaddr_in& sender) EXCLUDES(mailboxLock);
    // A write of the privilege register by the sender; whether it was accepted.
    bool WriteControlPrivilege(const sockaddr_in& sender, uint32_t value) EXCLUDES(controlLock);
    // Register callback of the heartbeat register: re-arms the timer.
    bool SetHeartbeatTimer(const unsigned* value);
    void OnHeartbeatTimeout() EXCLUDES(mailboxLock, controlLock);

  private:
    struct Request
    {
        uint16_t command = 0;
        uint16_t length = 0;
        uint16_t id = 0;
        uint8_t data[MaxRequestData] = {};
        sockaddr_in sender{};
    };

    bool OpenSocket();
    void CaptureThread();
    void CommandThread() EXCLUDES(mailboxLock);
    void Answer(const Request& request) REQUIRES(mailboxLock);
    // A write of the privilege register by a WRITEREG or WRITEMEM; its status.
    uint16_t WritePrivilegeWord(const sockaddr_in& sender, uint32_t value) REQUIRES(mailboxLock);
    uint16_t AnswerWriteMemory(const Request& request, bool isOwner, uint16_t& bytes) REQUIRES(mailboxLock);
    // Packets the client may still have resent now (its budget refills over time).
    uint32_t ResendAllowance(uint32_t client, uint32_t packetsPerFrame);
    void ChargeResend(uint32_t client, uint32_t packets);
    // Ends the streams: their controlling client has gone.
    void StopStreams();
    void FinishExpiry() EXCLUDES(expiryLock);

  public:
    // The body of the timer's thread: the expiry of the protocol with the id, when it
    // still exists.
    static void RunExpiry(int id) EXCLUDES(targetsLock);

  private:
    static Mutex targetsLock;
    static std::map<int, Protocol*> targets GUARDED_BY(targetsLock);
    static int nextTargetId GUARDED_BY(targetsLock);
    void Send(const sockaddr_in& to, uint16_t status, uint16_t command, uint16_t id, const uint8_t* data,
              size_t length);
    bool IsOwnerLocked(const sockaddr_in& sender) const REQUIRES(controlLock);
    bool IsOwner(const sockaddr_in& sender) EXCLUDES(controlLock);
    uint32_t GetPrivilege() EXCLUDES(controlLock);
    // Reads the heartbeat register for the owner, which re-arms the timer.
    void ArmHeartbeat();
    // Ends control (privilege 0, no owner) and logs message 34; whether grabbing should
    // stop now.
    bool ReleaseLocked(const std::string& address) REQUIRES(controlLock);
    void StopGrabbingIfAllowed(bool stop);
    static bool LengthFits(uint16_t command, uint16_t length);

    Log& log;
    RegisterFile& registerFile;
    const std::vector<Channel*> channels;
    std::atomic<int> socket{-1};
    std::atomic<bool> running{false};
    std::atomic<bool> connected{false};
    std::atomic<bool> resendEnabled{false};
    std::atomic<bool> commandThreadAlive{false};
    // Set while the heartbeat register is read for the owner: only then does a read arm.
    std::atomic<bool> armOnRead{false};

    Mutex mailboxLock ACQUIRED_BEFORE(controlLock);
    std::condition_variable mailboxChanged;
    bool mailboxFull GUARDED_BY(mailboxLock) = false;
    Request mailbox GUARDED_BY(mailboxLock);

    Mutex controlLock;
    sockaddr_in owner GUARDED_BY(controlLock){};
    uint32_t privilege GUARDED_BY(controlLock) = 0;
    std::string clientAddress GUARDED_BY(controlLock);
    // An expiry acts only once this has passed: a request of the owner moves it on.
    std::chrono::steady_clock::time_point heartbeatDeadline GUARDED_BY(controlLock){};

    // Resend budgets by client address; used by the capture thread only.
    struct ResendBudget
    {
        double packets = 0;
        std::chrono::steady_clock::time_point refilled{};
    };
    std::map<uint32_t, ResendBudget> resendBudgets;

    std::thread commandThread;
    std::thread captureThread;
    Mutex expiryLock;
    std::condition_variable expiriesEnded;
    timer_t heartbeatTimer{};
    bool hasTimer = false;
    int targetId = 0;
    int expiriesRunning GUARDED_BY(expiryLock) = 0;
};
} // namespace GigEVision
