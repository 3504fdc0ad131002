/*
 * Plays the client's side of GigE Vision over plain UDP sockets and runs the server under test
 * with a simulated mono sensor in a private network namespace. GvcpClient sends control requests
 * and pairs answers with them by id, while StreamReceiver gathers the image datagrams on a
 * loopback port. GigEFixture prepares sensor and settings before a test starts the server, can
 * feed images from a second thread, and stops that thread before the server is destroyed. Sockets
 * and server are created through NamespaceThread::Run, because a socket belongs to the namespace
 * of the thread that opens it.
 */
#include "GigEFixture.h"

#include "acquisition/Camera.h"
#include "core/Helpers.h"
#include "core/ProgramTable.h"
#include "industrial/gigevision/GigEVisionServer.h"
#include "industrial/gigevision/RegisterFile.h"
#include "settings/Settings.h"

#include "platform/lentix/LentixSimulation.h"

#include <opencv2/core.hpp>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
using Clock = std::chrono::steady_clock;

// Writes the high byte first, whatever the host's own order: 0x0080 becomes 00 80.
void Put16(std::vector<uint8_t>& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void Put32(std::vector<uint8_t>& out, uint32_t value)
{
    Put16(out, static_cast<uint16_t>(value >> 16));
    Put16(out, static_cast<uint16_t>(value));
}

// Takes a deadline instead of a duration, so that repeated calls in a loop share one time limit.
// An error of poll counts as not readable.
bool WaitReadable(int socket, Clock::time_point end)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    // A negative timeout would make poll wait without end, so a deadline that has passed is
    // handled before the call.
    if (left <= 0)
        return false;
    pollfd wait{socket, POLLIN, 0};
    return ::poll(&wait, 1, static_cast<int>(left)) > 0;
}
} // namespace

uint32_t GvcpClient::Answer::Word(size_t index) const
{
    // An answer too short for the word gives a recognisable value instead of a read past the end:
    // with 4 bytes of data, index 0 is valid and index 1 is not.
    if (4 * index + 4 > data.size())
        return 0xDEADBEEF;
    return (uint32_t{data[4 * index]} << 24) | (uint32_t{data[4 * index + 1]} << 16) |
           (uint32_t{data[4 * index + 2]} << 8) | data[4 * index + 3];
}

GvcpClient::GvcpClient(NamespaceThread& network, const char* address, const char* source)
{
    network.Run(
        [this, source]
        {
            socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            // A given source address makes the client appear as another host. The port stays 0, so
            // the system picks a free one.
            if (source != nullptr)
            {
                sockaddr_in local{};
                local.sin_family = AF_INET;
                ::inet_pton(AF_INET, source, &local.sin_addr);
                ::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof(local));
            }
        });
    // The address is kept for sendto and the socket is not connected, so it takes datagrams from
    // any sender; RequestWithLength sorts them by id.
    device.sin_family = AF_INET;
    device.sin_port = htons(3956);
    ::inet_pton(AF_INET, address, &device.sin_addr);
}

GvcpClient::~GvcpClient()
{
    if (socket >= 0)
        ::close(socket);
}

std::vector<uint8_t> GvcpClient::Words(const std::vector<uint32_t>& words)
{
    std::vector<uint8_t> bytes;
    for (uint32_t word : words)
        Put32(bytes, word);
    return bytes;
}

// The result of sendto is ignored; a request that was not sent shows up as a missing answer.
void GvcpClient::SendRaw(const std::vector<uint8_t>& bytes)
{
    ::sendto(socket, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&device), sizeof(device));
}

bool GvcpClient::Receive(std::vector<uint8_t>& datagram, std::chrono::milliseconds wait)
{
    const Clock::time_point end = Clock::now() + wait;
    if (!WaitReadable(socket, end))
        return false;
    // No UDP datagram is larger than this, so none is cut. Afterwards the vector is shrunk to what
    // came.
    datagram.resize(65536);
    const ssize_t n = ::recv(socket, datagram.data(), datagram.size(), 0);
    datagram.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n > 0;
}

// The length field is given apart from the data, so a test can send a request whose length does
// not match its content. Without an answer in time, received keeps its default.
GvcpClient::Answer GvcpClient::RequestWithLength(uint16_t command, uint16_t lengthField,
                                                 const std::vector<uint8_t>& data, std::chrono::milliseconds wait)
{
    const uint16_t id = nextId++;
    std::vector<uint8_t> request{0x42, 0x01};
    Put16(request, command);
    Put16(request, lengthField);
    Put16(request, id);
    request.insert(request.end(), data.begin(), data.end());
    SendRaw(request);
    Answer answer;
    // One deadline covers the whole loop, so a stream of unrelated datagrams cannot prolong the
    // wait.
    const Clock::time_point end = Clock::now() + wait;
    std::vector<uint8_t> datagram;
    while (Receive(datagram, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now())))
    {
        // Skips datagrams without a full header and late answers to earlier requests, whose ids
        // differ.
        if (datagram.size() < 8 || ((datagram[6] << 8) | datagram[7]) != id)
            continue;
        answer.received = true;
        answer.status = static_cast<uint16_t>((datagram[0] << 8) | datagram[1]);
        answer.ackCode = static_cast<uint16_t>((datagram[2] << 8) | datagram[3]);
        answer.length = static_cast<uint16_t>((datagram[4] << 8) | datagram[5]);
        answer.id = id;
        answer.data.assign(datagram.begin() + 8, datagram.end());
        break;
    }
    return answer;
}

GvcpClient::Answer GvcpClient::Request(uint16_t command, const std::vector<uint8_t>& data,
                                       std::chrono::milliseconds wait)
{
    return RequestWithLength(command, static_cast<uint16_t>(data.size()), data, wait);
}

GvcpClient::Answer GvcpClient::ReadRegisters(const std::vector<uint32_t>& addresses)
{
    return Request(0x0080, Words(addresses));
}

// Flattens the pairs to address, value, address, value; two pairs make 16 bytes of data.
GvcpClient::Answer GvcpClient::WriteRegisters(const std::vector<std::pair<uint32_t, uint32_t>>& pairs)
{
    std::vector<uint32_t> words;
    for (const auto& [address, value] : pairs)
    {
        words.push_back(address);
        words.push_back(value);
    }
    return Request(0x0082, Words(words));
}

GvcpClient::Answer GvcpClient::ReadMemory(uint32_t address, uint16_t count)
{
    std::vector<uint8_t> data;
    Put32(data, address);
    // Two zero bytes come before the count, so the data are 8 bytes in all.
    Put16(data, 0);
    Put16(data, count);
    return Request(0x0084, data);
}

// The bytes go out as given, with no padding, so a test can also try lengths that are not a
// multiple of four.
GvcpClient::Answer GvcpClient::WriteMemory(uint32_t address, const std::vector<uint8_t>& bytes)
{
    std::vector<uint8_t> data;
    Put32(data, address);
    data.insert(data.end(), bytes.begin(), bytes.end());
    return Request(0x0086, data);
}

// A failure gives ~0, which a register could also hold; the status tells the two apart. 0xFFFF
// there means that no answer came.
uint32_t GvcpClient::Read(uint32_t address, uint16_t* status)
{
    const Answer answer = ReadRegisters({address});
    if (status != nullptr)
        *status = answer.received ? answer.status : 0xFFFF;
    return answer.received && answer.status == 0 ? answer.Word(0) : ~0u;
}

// Returns the server's status, or 0xFFFF without an answer. A status of 0 does not prove that the
// value was taken, so tests read it back where that matters.
uint16_t GvcpClient::Write(uint32_t address, uint32_t value)
{
    const Answer answer = WriteRegisters({{address, value}});
    return answer.received ? answer.status : 0xFFFF;
}

StreamReceiver::StreamReceiver(NamespaceThread& network)
{
    network.Run(
        [this]
        {
            socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            // A mono block is about 300 KB and arrives in a burst, so the buffer is made large
            // enough to hold several until Collect reads them. SO_RCVBUFFORCE may exceed the
            // system's limit but needs the privilege for it.
            const int buffer = 8 * 1024 * 1024;
            ::setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer));
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof(local));
            // The socket was bound to port 0, so the port the system chose has to be asked for
            // before a client can announce it.
            socklen_t length = sizeof(local);
            ::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length);
            port = ntohs(local.sin_port);
        });
}

StreamReceiver::~StreamReceiver()
{
    if (socket >= 0)
        ::close(socket);
}

// The wait covers the whole collection, not each datagram. Fewer than count is no error here, and
// datagrams beyond count stay in the socket. lastArrival is left untouched when nothing comes.
std::vector<std::vector<uint8_t>> StreamReceiver::Collect(size_t count, std::chrono::milliseconds wait,
                                                          Clock::time_point* lastArrival)
{
    std::vector<std::vector<uint8_t>> datagrams;
    const Clock::time_point end = Clock::now() + wait;
    while (datagrams.size() < count && WaitReadable(socket, end))
    {
        std::vector<uint8_t> datagram(65536);
        const ssize_t n = ::recv(socket, datagram.data(), datagram.size(), 0);
        if (n < 0)
            break;
        datagram.resize(static_cast<size_t>(n));
        datagrams.push_back(std::move(datagram));
        if (lastArrival)
            *lastArrival = Clock::now();
    }
    return datagrams;
}

void GigEFixture::SetUp()
{
    // The skip leaves this function only, so derived fixtures have to check IsSkipped before they
    // go on.
    if (!network.IsReady())
        GTEST_SKIP() << "no network namespace: " << network.Error();
    sandbox.StubProgram(Program::Systemctl, "active");
    // A mono area sensor, installed when the camera is made.
    Lentix::Simulation::SetLocalSensor(MonoSensor);
    // Called for its effect: it makes the camera, which takes up the sensor set just before.
    Camera::Instance();
    SettingsCamera& camera = Settings::Instance().camera;
    camera.gigEVisionServer.value = true;
    camera.aoiLeft.Set(0);
    // The bounds are inclusive, so a width of 640 runs from 0 to 639.
    camera.aoiRight.Set(Width - 1);
    camera.aoiTop.Set(0);
    camera.aoiBottom.Set(Height - 1);
}

// The feeding thread holds a reference to the server, so it must end before the server is
// destroyed.
void GigEFixture::TearDown()
{
    StopFeeding();
    if (network.IsReady())
        network.Run([] { GigEVisionServer::ResetInstance(); });
}

void GigEFixture::StartServer()
{
    StartServerIn(network);
}

void GigEFixture::StartServerIn(NamespaceThread& where)
{
    // The namespace's interfaces, not those the test's main thread saw (and cached).
    where.Run(
        []
        {
            Helpers::ResetNetworkState();
            GigEVisionServer::Instance().Start();
        });
}

void GigEFixture::StartFeeding(std::chrono::milliseconds period, int type)
{
    // Set before the thread starts, which would otherwise leave its loop at once. StopFeeding must
    // come before a second start, since assigning to a running std::thread ends the program.
    feeding = true;
    feeder = std::thread(
        [this, period, type]
        {
            cv::Mat image(Height, Width, type == 0 ? CV_8UC1 : type);
            uint64_t stamp = 0;
            auto next = Clock::now();
            GigEVisionServer& server = GigEVisionServer::Instance();
            while (feeding)
            {
                // As the camera would: images flow while acquisition runs.
                const GigEVision::RegisterFile* registers = server.GetRegisterFile();
                // The register file is null-checked because feeding may begin while the server has
                // none. Until a client starts acquisition no image is sent, though stamps and time
                // go on.
                const bool acquiring = registers != nullptr && registers->GetValue(0xA004) != 0;
                // The grey value follows the stamp, so successive images differ: 0, then 1000 %
                // 256 = 232, then 208.
                image.setTo(cv::Scalar::all(static_cast<double>(stamp % 256)));
                if (acquiring && server.SendImage(image, stamp))
                    ++fed;
                stamp += 1000;
                // Steps from the planned time and not from now, so the time spent on sending does
                // not slow the rate.
                next += period;
                std::this_thread::sleep_until(next);
            }
        });
}

// May be called repeatedly or without a start: tests call it themselves and TearDown calls it
// again.
void GigEFixture::StopFeeding()
{
    feeding = false;
    if (feeder.joinable())
        feeder.join();
}

// Looks at the log before the clock, so text already there is found even with a wait of zero.
bool GigEFixture::WaitForLog(const std::string& text, std::chrono::milliseconds wait)
{
    const Clock::time_point end = Clock::now() + wait;
    while (CountLog(text) == 0)
    {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
