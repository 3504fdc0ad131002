/*
 * Serves the control requests of GigE Vision clients over one UDP socket. The capture thread
 * passes each datagram to OnPacket, which drops malformed ones, serves packet resends itself and
 * leaves other requests in a one-slot mailbox. The command thread takes them from there, checks
 * who holds control in Answer, works on the register file and sends the reply. A request admitted
 * from the controlling client also re-arms the heartbeat; if its deadline passes, the timer's
 * thread releases control and stops the streams. Start opens the socket before the threads run,
 * and Stop joins both before closing it.
 */
#include "industrial/gigevision/Protocol.h"

#include "acquisition/Camera.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "industrial/gigevision/ByteOrder.h"
#include "industrial/gigevision/Channel.h"
#include "industrial/gigevision/RegisterFile.h"
#include "settings/Settings.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace GigEVision
{
namespace
{
std::string Dotted(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
    return text;
}

void OnTimerExpiry(sigval value)
{
    pthread_setname_np(pthread_self(), "GigEHeartbeat");
    Protocol::RunExpiry(value.sival_int);
}

// How long the capture thread waits for a datagram before it looks at `running` again
// (Stop also wakes it at once).
constexpr timeval ReceiveTimeout{0, 100000};
} // namespace

Mutex Protocol::targetsLock;
std::map<int, Protocol*> Protocol::targets;
// Ids count up and are not handed out again, so a late expiry of a destroyed object finds no entry
// instead of a newer object.
int Protocol::nextTargetId = 1;

Protocol::Protocol(RegisterFile& registerFile, const std::vector<Channel*>& channels)
    : log(Log::Instance()), registerFile(registerFile), channels(channels)
{
    {
        // The entry is made before the timer exists, because RunExpiry looks the id up in this
        // table.
        MutexLock guard(targetsLock);
        targetId = nextTargetId++;
        targets[targetId] = this;
    }
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD;
    event.sigev_notify_function = OnTimerExpiry;
    event.sigev_value.sival_int = targetId;
    // The monotonic clock keeps a change of the wall clock from shortening or stretching the
    // heartbeat. If creation fails, hasTimer stays false and SetHeartbeatTimer just moves the
    // deadline, so no expiry follows.
    if (::timer_create(CLOCK_MONOTONIC, &event, &heartbeatTimer) != 0)
        log.Add(LogType::Error, std::string("GigE: Error creating timer ") + std::strerror(errno));
    else
        hasTimer = true;
    // Written before this register's callback is added, so the initial value does not go through
    // it.
    registerFile.WriteRegister(ResendEnabledRegister, resendEnabled ? 1 : 0, true);
    registerFile.AddWriteCallback(HeartbeatRegister, [this](const unsigned* v) { return SetHeartbeatTimer(v); });
    // ArmHeartbeat gets here by reading the register with armOnRead set; with the flag clear, a
    // read leaves the timer alone.
    registerFile.AddReadCallback(HeartbeatRegister,
                                 [this](const unsigned* v)
                                 {
                                     if (armOnRead)
                                         SetHeartbeatTimer(v);
                                     return true;
                                 });
    registerFile.AddWriteCallback(ResendEnabledRegister,
                                  [this](const unsigned* v)
                                  {
                                      resendEnabled = *v != 0;
                                      return true;
                                  });
}

Protocol::~Protocol()
{
    {
        // From here on no expiry starts on this object.
        MutexLock guard(targetsLock);
        targets.erase(targetId);
    }
    if (hasTimer)
    {
        ::timer_delete(heartbeatTimer);
        hasTimer = false;
    }
    {
        // Every expiry that has started ends before the object goes.
        UniqueLock guard(expiryLock);
        guard.Wait(expiriesEnded, [this]() REQUIRES(expiryLock) { return expiriesRunning == 0; });
    }
    // Both threads use the members, so they are joined before those go; destroying a std::thread
    // that is still joinable ends the program.
    Stop();
}

void Protocol::RunExpiry(int id)
{
    Protocol* target = nullptr;
    {
        MutexLock guard(targetsLock);
        const auto found = targets.find(id);
        if (found == targets.end())
            return;
        target = found->second;
        // Counted while targetsLock is still held: the destructor needs that lock to erase the
        // entry, so it cannot reach its wait between the lookup and the count.
        MutexLock count(target->expiryLock);
        ++target->expiriesRunning;
    }
    // Runs with both locks released, because the expiry waits for mailboxLock, which the command
    // thread can hold for a whole request.
    target->OnHeartbeatTimeout();
    target->FinishExpiry();
}

bool Protocol::OpenSocket()
{
    if (socket >= 0)
        return true;
    // Logs before closing, since close may overwrite errno. Returns false so that a failing step
    // can end OpenSocket in one statement.
    auto fail = [this](const char* text, int fd)
    {
        log.Add(LogType::Error, std::string(text) + std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return false;
    };
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail("GigE: Cannot get socket: ", -1);
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0)
        return fail("GigE: Cannot set socket option broadcast: ", fd);
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
        return fail("GigE: Cannot set socket option reuse port: ", fd);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(Port);
    // Stored without htonl, so the helper's value has to be in network byte order already.
    local.sin_addr.s_addr = Helpers::GetIpAddressValue();
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0)
        return fail("GigE: Cannot bind socket: ", fd);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &ReceiveTimeout, sizeof(ReceiveTimeout)) != 0)
        return fail("GigE: Error setting the timeout on a socket: ", fd);
    if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0)
        return fail("GigE: Error setting socket parameter packet info: ", fd);
    // Set once every option has succeeded; after a failure it stays -1 and the next Start tries
    // again from the beginning.
    socket = fd;
    return true;
}

void Protocol::Start()
{
    if (running)
        return;
    if (!OpenSocket())
    {
        log.Add(LogType::Error, "GigE: Could not setup reply socket");
        return;
    }
    log.Add(LogType::Message, MessageTable::Get(MsgStartingGigE));
    // Must be true before the threads start, because both leave their loops when they see it
    // false.
    running = true;
    if (!commandThreadAlive)
    {
        commandThreadAlive = true;
        commandThread = std::thread(
            [this]
            {
                pthread_setname_np(pthread_self(), "GigECommand");
                CommandThread();
            });
    }
    captureThread = std::thread(
        [this]
        {
            pthread_setname_np(pthread_self(), "GigECapture");
            CaptureThread();
        });
}

void Protocol::Stop()
{
    if (!running)
        return;
    log.Add(LogType::Message, MessageTable::Get(MsgStoppingGigE));
    {
        // The flag changes under the lock of the command thread's wait. Otherwise that thread
        // could test the condition, miss the notification and then sleep on, and the join below
        // would hang.
        MutexLock guard(mailboxLock);
        running = false;
    }
    mailboxChanged.notify_all();
    // Ends a receive in progress at once.
    ::shutdown(socket, SHUT_RDWR);
    // The joins come before the close: a closed descriptor number can be reused, and a thread
    // still in its loop would then work on somebody else's file.
    if (captureThread.joinable())
        captureThread.join();
    if (commandThread.joinable())
        commandThread.join();
    ::close(socket);
    socket = -1;
}

void Protocol::CaptureThread()
{
    uint8_t buffer[MaxDatagram];
    while (running)
    {
        sockaddr_in sender{};
        socklen_t length = sizeof(sender);
        // A timeout, an error or an empty datagram gives n <= 0 and just leads back to the test of
        // running.
        const ssize_t n = ::recvfrom(socket, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&sender), &length);
        if (n > 0)
            OnPacket(buffer, static_cast<size_t>(n), sender);
    }
}

// Checks that the data holds whole entries, so Answer can index it without further checks. A
// READREG carries 4-byte addresses and a WRITEREG 8-byte address and value pairs: 12 bytes are
// three reads but one and a half writes, which is refused. A resend needs 12 because its last word
// starts at offset 8. Unknown commands pass, so that Answer can reply NotImplemented.
bool Protocol::LengthFits(uint16_t command, uint16_t length)
{
    switch (command)
    {
    case PacketResend:
        return length >= 12;
    case ReadReg:
        return length % 4 == 0;
    case WriteReg:
        return length % 8 == 0;
    case ReadMem:
        return length == 8;
    case WriteMem:
        return length >= 8 && length % 4 == 0;
    default:
        return true;
    }
}

// The header holds the key in byte 0, the command in bytes 2 and 3, the data length in 4 and 5 and
// the request id in 6 and 7. A READREG of two registers has length 8 and needs at least 16 bytes;
// bytes beyond the stated length are ignored.
void Protocol::OnPacket(const uint8_t* datagram, size_t size, const sockaddr_in& sender)
{
    if (size < HeaderSize || datagram[0] != Key)
        return;
    const uint16_t command = Get16(datagram + 2);
    const uint16_t length = Get16(datagram + 4);
    if (command < FirstCommand || command > LastCommand)
        return;
    // Only what arrived counts: a length field beyond the datagram, or one that does not
    // fit the command, drops the request.
    if (HeaderSize + length > size || length > MaxRequestData || !LengthFits(command, length))
        return;
    const uint8_t* data = datagram + HeaderSize;
    // Resends are served here on the capture thread, so they do not wait for the mailbox or for a
    // register request being answered.
    if (command == PacketResend)
    {
        const uint16_t index = Get16(data);
        if (!resendEnabled || index >= channels.size())
            return;
        // Only the controlling client or the stream's receiver may ask.
        bool allowed = channels[index]->GetDestinationAddress() == ntohl(sender.sin_addr.s_addr);
        {
            MutexLock guard(controlLock);
            // The owner is matched by address alone here, unlike in IsOwnerLocked, so a resend may
            // come from another port of the same host.
            allowed = allowed || (privilege != 0 && owner.sin_addr.s_addr == sender.sin_addr.s_addr);
        }
        if (!allowed)
            return;
        const uint32_t client = sender.sin_addr.s_addr;
        // The channel gets the allowance as its limit, and the number it returns is what the
        // budget is charged.
        const uint32_t allowance = ResendAllowance(client, channels[index]->GetPacketsPerBlock());
        ChargeResend(client, channels[index]->Resend(Get16(data + 2), Get32(data + 4), Get32(data + 8), allowance));
        return;
    }
    {
        // The command thread keeps this lock while it answers, so the capture thread waits here
        // meanwhile and further datagrams queue in the socket's receive buffer.
        MutexLock guard(mailboxLock);
        mailbox.command = command;
        mailbox.length = length;
        mailbox.id = Get16(datagram + 6);
        // The length was checked against MaxRequestData above, which is the size of this array.
        std::memcpy(mailbox.data, data, length);
        mailbox.sender = sender;
        mailboxFull = true;
    }
    mailboxChanged.notify_all();
}

void Protocol::CommandThread()
{
    UniqueLock guard(mailboxLock);
    for (;;)
    {
        guard.Wait(mailboxChanged, [this]() REQUIRES(mailboxLock) { return mailboxFull || !running; });
        // Tested before the mailbox is read, so a pending request does not delay Stop.
        if (!running)
            break;
        mailboxFull = false;
        const Request request = mailbox;
        Answer(request);
    }
    commandThreadAlive = false;
}

void Protocol::Answer(const Request& request)
{
    const uint16_t command = request.command;
    const sockaddr_in& sender = request.sender;
    // This comes before the heartbeat is re-armed, so while the web interface is open even the
    // owner's requests are refused and its control can time out.
    if (Settings::Instance().webInterfaceOpen.value)
        return Send(sender, Status::AccessDenied, command, request.id, nullptr, 0);
    bool isOwner = false;
    uint32_t held = 0;
    {
        // Ownership and privilege are read under one lock, so they describe the same moment.
        MutexLock control(controlLock);
        isOwner = IsOwnerLocked(sender);
        held = privilege;
    }
    // With exclusive access (bit 1) other clients may not even read. With control access alone the
    // test gives 2 & 1 = 0, and they go on to the checks of the single commands.
    if ((held & ExclusiveAccess) != 0 && !isOwner)
        return Send(sender, Status::AccessDenied, command, request.id, nullptr, 0);
    // Re-armed before the command is carried out, so a request that fails later still counts as a
    // sign of life.
    if (isOwner)
        ArmHeartbeat();

    const uint8_t* data = request.data;
    switch (command)
    {
    case ReadReg:
    {
        // Reading ends at the first address that fails, and the values before it are still sent:
        // if the second of three fails, the reply has its status and 4 bytes of data.
        std::vector<uint8_t> values;
        uint16_t status = Status::Success;
        for (uint16_t i = 0; i < request.length / 4; ++i)
        {
            uint32_t value = 0;
            status = registerFile.ReadRegister(Get32(data + 4 * i), value);
            if (status != Status::Success)
                break;
            values.resize(values.size() + 4);
            Put32(values.data() + values.size() - 4, value);
        }
        return Send(sender, status, command, request.id, values.data(), values.size());
    }
    case WriteReg:
    {
        uint16_t status = Status::Success;
        uint16_t written = 0;
        for (; written < request.length / 8; ++written)
        {
            const uint32_t address = Get32(data + 8 * written);
            const uint32_t value = Get32(data + 8 * written + 4);
            // The controlling client writes; while control is free only the privilege
            // register takes a write (to take control).
            const bool owns = IsOwner(sender);
            // Ownership is asked again for each pair because an earlier pair can change it: a free
            // device accepts privilege = 2 followed by other registers in one request.
            if (!owns && !(address == PrivilegeRegister && GetPrivilege() == 0))
            {
                status = Status::AccessDenied;
                break;
            }
            status = address == PrivilegeRegister ? WritePrivilegeWord(sender, value)
                                                  : registerFile.WriteRegister(address, value, true);
            if (status != Status::Success)
                break;
        }
        // The reply counts the pairs that were stored before the first failure; those writes are
        // not undone.
        uint8_t answer[4] = {};
        Put16(answer + 2, written);
        return Send(sender, status, command, request.id, answer, sizeof(answer));
    }
    case ReadMem:
    {
        const uint32_t address = Get32(data);
        const uint16_t count = Get16(data + 6);
        if (count > MaxReadMemCount)
            return Send(sender, Status::InvalidParameter, command, request.id, nullptr, 0);
        // The reply repeats the address and then has room for all requested bytes. Those a short
        // read leaves out stay zero, and the status becomes GenericError.
        std::vector<uint8_t> answer(4 + count, 0);
        Put32(answer.data(), address);
        uint16_t bytes = 0;
        uint16_t status = registerFile.ReadMemory(address, count, answer.data() + 4, bytes);
        if (status == Status::Success && bytes < count)
            status = Status::GenericError;
        return Send(sender, status, command, request.id, answer.data(), answer.size());
    }
    case WriteMem:
    {
        uint16_t bytes = 0;
        const uint16_t status = AnswerWriteMemory(request, isOwner, bytes);
        // A refusal that stored nothing is answered without data; otherwise the client learns how
        // many bytes were taken.
        if (status == Status::AccessDenied && bytes == 0)
            return Send(sender, status, command, request.id, nullptr, 0);
        uint8_t answer[4] = {};
        Put16(answer + 2, bytes);
        return Send(sender, status, command, request.id, answer, sizeof(answer));
    }
    default:
        return Send(sender, Status::NotImplemented, command, request.id, nullptr, 0);
    }
}

uint16_t Protocol::WritePrivilegeWord(const sockaddr_in& sender, uint32_t value)
{
    // Read before WriteControlPrivilege, which may change it.
    const bool wasFree = GetPrivilege() == 0;
    if (!WriteControlPrivilege(sender, value))
        return Status::AccessDenied;
    // Nothing taken while control is free: the register stays as it is.
    if (wasFree && (value & (ExclusiveAccess | ControlAccess)) == 0)
        return Status::Success;
    // Answer re-armed for a client that already had control; this covers one that has just taken
    // it. After a release the timer still runs, but its expiry finds privilege 0 and returns.
    ArmHeartbeat();
    return registerFile.WriteRegister(PrivilegeRegister, value, true);
}

uint16_t Protocol::AnswerWriteMemory(const Request& request, bool isOwner, uint16_t& bytes)
{
    const uint32_t address = Get32(request.data);
    // The first four bytes are the address. LengthFits demands at least 8, so count is 4 or more.
    const uint16_t count = static_cast<uint16_t>(request.length - 4);
    const uint8_t* source = request.data + 4;
    bytes = 0;
    // The address is compared first, so the unsigned subtraction cannot wrap. A write of 16 bytes
    // starting 8 below the register has distance 8 < 16 and covers it: 8 bytes before, the
    // privilege word, 4 after.
    const bool coversPrivilege =
        address <= PrivilegeRegister && PrivilegeRegister - address < count && address % 4 == 0 && count % 4 == 0;
    // As for WRITEREG: the owner writes; while control is free anyone may write the
    // privilege register alone (to take control).
    if (!isOwner && !(coversPrivilege && count == 4 && GetPrivilege() == 0))
        return Status::AccessDenied;
    uint16_t status = Status::Success;
    if (coversPrivilege)
    {
        // The words before the privilege register, the privilege word as a WRITEREG of
        // it, then the words after it.
        const uint16_t before = static_cast<uint16_t>(PrivilegeRegister - address);
        // The split is needed because the privilege word must go through WriteControlPrivilege,
        // which decides on ownership; the other words go to the register file directly.
        if (before > 0)
        {
            status = registerFile.WriteMemory(address, before, source, bytes);
            if (status != Status::Success || bytes < before)
                return status == Status::Success ? Status::GenericError : status;
        }
        status = WritePrivilegeWord(request.sender, Get32(source + before));
        if (status != Status::Success)
            return status;
        // Until here bytes held just the part before, so a refused privilege word is not counted.
        bytes = static_cast<uint16_t>(before + 4);
        if (bytes < count)
        {
            uint16_t after = 0;
            status = registerFile.WriteMemory(PrivilegeRegister + 4, static_cast<uint16_t>(count - bytes),
                                              source + bytes, after);
            bytes = static_cast<uint16_t>(bytes + after);
        }
    }
    else
        status = registerFile.WriteMemory(address, count, source, bytes);
    // A write that did not take every byte is no success.
    if (status == Status::Success && bytes < count)
        status = Status::GenericError;
    return status;
}

// The budget refills steadily and is capped at one second's worth. With 1000 packets per frame
// that is 4 * 1000 = 4000 packets; with 10 it is 64, since the minimum exceeds 40.
uint32_t Protocol::ResendAllowance(uint32_t client, uint32_t packetsPerFrame)
{
    const double perSecond = std::max(MinimumResendPackets, ResendFramesPerSecond * packetsPerFrame);
    const auto now = std::chrono::steady_clock::now();
    // Only the stream's receiver and the owner may ask: a few entries at most.
    if (resendBudgets.size() > 16 && resendBudgets.find(client) == resendBudgets.end())
        resendBudgets.clear();
    // A new client starts with a full budget. For a known one try_emplace changes nothing, and the
    // refill below applies.
    auto [entry, made] = resendBudgets.try_emplace(client, ResendBudget{perSecond, now});
    ResendBudget& budget = entry->second;
    if (!made)
    {
        const double seconds = std::chrono::duration<double>(now - budget.refilled).count();
        // Elapsed time is turned into packets: from empty, a quarter of a second at 4000 per
        // second gives 1000.
        budget.packets = std::min(perSecond, budget.packets + seconds * perSecond);
        budget.refilled = now;
    }
    // The cast drops a fraction from the result, but the stored budget keeps it for the next
    // refill.
    return static_cast<uint32_t>(budget.packets);
}

void Protocol::ChargeResend(uint32_t client, uint32_t packets)
{
    // Charged after the resend, when the number is known. The subtraction is done in double, so it
    // can go below zero and be clamped instead of wrapping.
    const auto found = resendBudgets.find(client);
    if (found != resendBudgets.end())
        found->second.packets = std::max(0.0, found->second.packets - packets);
}

void Protocol::StopStreams()
{
    for (Channel* channel : channels)
        channel->Stop();
}

// The reply header is status, command + 1, data length and the request's id, which lets the client
// match the two: a READREG 0x0080 is answered as 0x0081, with 8 + 4 bytes for one register. A
// failed send is logged and not repeated.
void Protocol::Send(const sockaddr_in& to, uint16_t status, uint16_t command, uint16_t id, const uint8_t* data,
                    size_t length)
{
    std::vector<uint8_t> answer(HeaderSize + length);
    Put16(answer.data(), status);
    Put16(answer.data() + 2, static_cast<uint16_t>(command + 1));
    Put16(answer.data() + 4, static_cast<uint16_t>(length));
    Put16(answer.data() + 6, id);
    if (length > 0)
        std::memcpy(answer.data() + HeaderSize, data, length);
    if (::sendto(socket, answer.data(), answer.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                 sizeof(to)) < 0)
        log.Add(LogType::Error, std::string("GigE: Unable to send message : ") + std::strerror(errno));
}

// The port counts too, so two programs on one host are different clients.
bool Protocol::IsOwnerLocked(const sockaddr_in& sender) const
{
    return privilege != 0 && owner.sin_addr.s_addr == sender.sin_addr.s_addr && owner.sin_port == sender.sin_port;
}

bool Protocol::IsOwner(const sockaddr_in& sender)
{
    MutexLock guard(controlLock);
    return IsOwnerLocked(sender);
}

uint32_t Protocol::GetPrivilege()
{
    MutexLock guard(controlLock);
    return privilege;
}

std::string Protocol::GetClientAddress()
{
    MutexLock guard(controlLock);
    return clientAddress;
}

// The value read is not needed; the read callback added in the constructor does the work by
// calling SetHeartbeatTimer. That takes controlLock, so callers must not hold it.
void Protocol::ArmHeartbeat()
{
    armOnRead = true;
    uint32_t value = 0;
    registerFile.ReadRegister(HeartbeatRegister, value);
    armOnRead = false;
}

// A free device is taken by the first sender with an access bit set. The owner may then change its
// bits or release with 0, while other senders are refused.
bool Protocol::WriteControlPrivilege(const sockaddr_in& sender, uint32_t value)
{
    // Other bits are ignored: 6 gives 2, and 4 gives 0, which counts as a release.
    const uint32_t bits = value & (ExclusiveAccess | ControlAccess);
    bool stop = false;
    bool released = false;
    {
        MutexLock guard(controlLock);
        const bool isOwner = IsOwnerLocked(sender);
        // Only the controlling client changes or releases control.
        if (privilege != 0 && !isOwner)
            return false;
        if (privilege == 0 && bits == 0)
            return true; // nothing held, nothing to release
        // Past the checks above, a sender that is not the owner can only be taking a free device.
        if (!isOwner)
        {
            connected = true;
            clientAddress = Dotted(sender);
            log.AddFormatted(LogType::Info, MessageTable::Get(MsgGigEConnected), clientAddress.c_str());
        }
        privilege = bits;
        owner = sender;
        registerFile.SetValue(PrivilegeRegister, bits);
        if (bits == 0)
        {
            stop = ReleaseLocked(Dotted(sender));
            released = true;
        }
    }
    // The streams and the camera are stopped after controlLock is released, so calls that need it
    // are not held up meanwhile.
    if (released)
        StopStreams();
    StopGrabbingIfAllowed(stop);
    return true;
}

// The caller must stop the camera itself if this returns true, because controlLock is held here.
// clientAddress is kept, so GetClientAddress still gives the last client.
bool Protocol::ReleaseLocked(const std::string& address)
{
    privilege = 0;
    owner = sockaddr_in{};
    connected = false;
    registerFile.SetValue(PrivilegeRegister, 0);
    const SettingsCamera& camera = Settings::Instance().camera;
    log.AddFormatted(LogType::Info, MessageTable::Get(MsgGigEClosed), address.c_str());
    return camera.gigEVisionServer.value && camera.gigEAllowStartStop.value;
}

void Protocol::StopGrabbingIfAllowed(bool stop)
{
    if (stop)
        Camera::Instance().Stop();
}

bool Protocol::SetHeartbeatTimer(const unsigned* value)
{
    // A shorter value is raised to the minimum, which also keeps the time above zero;
    // timer_settime would take zero as disarming.
    const uint32_t milliseconds = std::max<uint32_t>(*value, MinimumHeartbeat);
    {
        MutexLock guard(controlLock);
        // Set before the timer, so the expiry cannot precede it. The other way round, an expiry a
        // moment early would find the deadline ahead and return, and no second one would follow
        // from this one-shot timer.
        heartbeatDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    }
    if (!hasTimer)
        return true;
    itimerspec when{};
    // The time is split because tv_nsec must stay below one second: 4500 ms become 4 s and 500 *
    // 1000000 ns.
    when.it_value.tv_sec = milliseconds / 1000;
    when.it_value.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000;
    if (::timer_settime(heartbeatTimer, 0, &when, nullptr) != 0)
        log.Add(LogType::Error, std::string("GigE: Error setting timeout timer ") + std::strerror(errno));
    return true;
}

void Protocol::FinishExpiry()
{
    {
        MutexLock guard(expiryLock);
        --expiriesRunning;
    }
    expiriesEnded.notify_all();
}

void Protocol::OnHeartbeatTimeout()
{
    // One step between two requests: a client that takes control, or the owner's request
    // that re-arms the timer, comes wholly before or wholly after it.
    MutexLock mailbox(mailboxLock);
    bool stop = false;
    {
        MutexLock guard(controlLock);
        // An expiry may have waited for mailboxLock while the owner's request moved the deadline
        // on; it then does nothing and leaves the matter to the newly set timer.
        if (privilege == 0 || std::chrono::steady_clock::now() < heartbeatDeadline)
            return;
        log.Add(LogType::Message, "GigE: Heartbeat timed out");
        stop = ReleaseLocked(clientAddress);
    }
    StopGrabbingIfAllowed(stop);
    registerFile.WriteRegister(PrivilegeRegister, 0, true);
    // Still under mailboxLock, so the next client's request to start acquisition comes after this
    // write and is not undone by it.
    registerFile.WriteRegister(AcquisitionStartRegister, 0, true);
    StopStreams();
}
} // namespace GigEVision
