#pragma once

#include "support/NetworkNamespace.h"

#include "support/LogProbe.h"
#include "support/ProcessObjects.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// A raw GVCP client: one UDP socket made in a namespace, talking to the device there.
class GvcpClient
{
  public:
    struct Answer
    {
        bool received = false;
        uint16_t status = 0;
        uint16_t ackCode = 0;
        uint16_t length = 0;
        uint16_t id = 0;
        std::vector<uint8_t> data;
        uint32_t Word(size_t index) const;
    };

    // Made on the namespace's thread; used from any thread afterwards.
    // With a source address the socket is bound to it (another loopback address).
    explicit GvcpClient(NamespaceThread& network, const char* device = "127.0.0.1", const char* source = nullptr);
    ~GvcpClient();
    GvcpClient(const GvcpClient&) = delete;
    GvcpClient& operator=(const GvcpClient&) = delete;

    // Sends a request (header with the given length field, then the data) and waits for
    // the answer with the request's id.
    Answer Request(uint16_t command, const std::vector<uint8_t>& data,
                   std::chrono::milliseconds wait = std::chrono::milliseconds(1000));
    Answer RequestWithLength(uint16_t command, uint16_t lengthField, const std::vector<uint8_t>& data,
                             std::chrono::milliseconds wait);
    Answer ReadRegisters(const std::vector<uint32_t>& addresses);
    Answer WriteRegisters(const std::vector<std::pair<uint32_t, uint32_t>>& pairs);
    Answer ReadMemory(uint32_t address, uint16_t count);
    Answer WriteMemory(uint32_t address, const std::vector<uint8_t>& bytes);
    // READREG of one register: the value, or ~0 with the status in `status`.
    uint32_t Read(uint32_t address, uint16_t* status = nullptr);
    uint16_t Write(uint32_t address, uint32_t value);
    bool TakeControl() { return Write(0x0A00, 2) == 0; }
    // Sends bytes as they are (malformed requests).
    void SendRaw(const std::vector<uint8_t>& bytes);
    // The next datagram within the time.
    bool Receive(std::vector<uint8_t>& datagram, std::chrono::milliseconds wait);

    static std::vector<uint8_t> Words(const std::vector<uint32_t>& words);

  private:
    int socket = -1;
    sockaddr_in device{};
    uint16_t nextId = 1;
};

// A receiver of the stream in a namespace: a UDP socket on port 0.
class StreamReceiver
{
  public:
    explicit StreamReceiver(NamespaceThread& network);
    ~StreamReceiver();
    StreamReceiver(const StreamReceiver&) = delete;
    StreamReceiver& operator=(const StreamReceiver&) = delete;
    uint16_t Port() const { return port; }
    // Datagrams until `count` arrived or the time ran out; `lastArrival`, when given, gets
    // the time the last of them came.
    std::vector<std::vector<uint8_t>> Collect(size_t count, std::chrono::milliseconds wait,
                                              std::chrono::steady_clock::time_point* lastArrival = nullptr);

  private:
    int socket = -1;
    uint16_t port = 0;
};

// The device's GigE Vision server in a private network namespace with loopback only
// (its own address 0: the control channel binds every address of the namespace), a
// sandbox root with the beacon service reported active, and fresh process-wide objects.
// The AOI is 640 x 480, Mono8.
class GigEFixture : public ::testing::Test, protected LogProbe
{
  protected:
    static constexpr int Width = 640;
    static constexpr int Height = 480;
    static constexpr int MonoSensor = 27; // 1440 x 1080, mono

    void SetUp() override;
    void TearDown() override;

    // Starts the server on the namespace's thread (its threads and sockets live there).
    void StartServer();
    void StartServerIn(NamespaceThread& where);
    // Feeds images to the server's SendImage from a thread until StopFeeding.
    void StartFeeding(std::chrono::milliseconds period = std::chrono::milliseconds(20), int type = 0);
    void StopFeeding();
    // Waits up to the time for a log entry containing the text.
    bool WaitForLog(const std::string& text, std::chrono::milliseconds wait);

    SandboxRoot sandbox;
    FreshProcessObjects fresh;
    NamespaceThread network;
    std::atomic<bool> feeding{false};
    std::atomic<int> fed{0};
    std::thread feeder;
};
