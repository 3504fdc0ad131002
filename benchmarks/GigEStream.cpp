// Streaming throughput of the GigE Vision device against Aravis's own fake camera, both
// received by the Aravis test tool in private network namespaces (loopback only; nothing
// leaves them).
//
//   gige_benchmark [--seconds S] [--rounds N] [--fps F] [--size WxH] [--packets 1500,8192]
//                  [--delay-us D]
//
// Method. Per packet size, N rounds (default 3); a round streams S seconds (default 10)
// from the device (a harness hands W x H Mono8 images, default 640 x 480, to
// GigEVisionServer::SendImage at F per second, default 200, while acquisition runs) and S
// seconds from the fake camera at the same size, pixel format, packet size and frame
// rate, in an order that turns from round to round. Each receives with
// `arv-camera-test-0.8 -a`. Printed per side: frames/s, MiB/s, missing packets and the
// sender's CPU (its threads' user and system time over the run, in % of one core); then
// the medians of the rounds' ratios (device / fake camera) with their range. A last run
// streams from the device with a packet delay of D µs (default 100) and compares its
// throughput with the delay's arithmetic, (packet size - 36) bytes per D µs.
//
// Needs root (network namespaces) and the Aravis tools; the device runs inside a private
// system root under the temporary folder.

#include "support/NetworkNamespace.h"

#include "core/Helpers.h"
#include "core/Log.h"
#include "core/SystemRoot.h"
#include "industrial/gigevision/GigEVisionServer.h"
#include "industrial/gigevision/Protocol.h"
#include "industrial/gigevision/RegisterFile.h"
#include "program/Subsystems.h"
#include "settings/Settings.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* CameraTest = "/usr/bin/arv-camera-test-0.8";
constexpr const char* FakeCamera = "/usr/bin/arv-fake-gv-camera-0.8";
constexpr const char* Loopback = "127.0.0.1";
constexpr uint16_t PacketOverhead = 36;

struct Options
{
    int seconds = 10;
    int rounds = 3;
    int fps = 200;
    int width = 640;
    int height = 480;
    std::vector<int> packets{1500, 8192};
    int delayMicroseconds = 100;
};

struct Figures
{
    bool ok = false;
    double framesPerSecond = 0;
    double mibPerSecond = 0;
    long missingPackets = 0;
    long sizeMismatches = 0;
    double cpuPercent = 0;
    std::string note;
};

long Figure(const std::string& output, const std::string& name)
{
    const std::regex line(name + "\\s*=\\s*(\\d+)");
    std::smatch match;
    return std::regex_search(output, match, line) ? std::stol(match[1].str()) : -1;
}

// User and system time of a task (/proc/<pid>/stat or a thread's), in clock ticks.
long long TaskTicks(const std::string& statPath)
{
    std::ifstream stat(statPath);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    if (end == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
    {
        if (i == 14)
            utime = std::atoll(field.c_str());
        if (i == 15)
            stime = std::atoll(field.c_str());
    }
    return utime + stime;
}

Figures FromOutput(const ProgramResult& result, const Options& options, double cpuSeconds)
{
    Figures figures;
    const long completed = Figure(result.output, "n_completed_buffers");
    const long bytes = Figure(result.output, "n_transferred_bytes");
    if (!result.started || completed < 0 || bytes < 0)
    {
        figures.note = "the test tool gave no figures: " + result.output.substr(0, 300);
        return figures;
    }
    figures.ok = true;
    figures.framesPerSecond = static_cast<double>(completed) / options.seconds;
    figures.mibPerSecond = static_cast<double>(bytes) / options.seconds / (1024.0 * 1024.0);
    figures.missingPackets = Figure(result.output, "n_missing_packets");
    figures.sizeMismatches = Figure(result.output, "n_size_mismatch_errors");
    figures.cpuPercent = 100.0 * cpuSeconds / options.seconds;
    return figures;
}

std::vector<std::string> ToolArguments(const Options& options, int packetSize)
{
    return {"-n", Loopback, "--duration", std::to_string(options.seconds), "-a", "-i", std::to_string(packetSize)};
}

// The device in a fresh namespace and fresh process-wide objects.
Figures RunDevice(const Options& options, int packetSize, int delayMicroseconds)
{
    NamespaceThread network;
    if (!network.IsReady())
        return {false, 0, 0, 0, 0, 0, network.Error()};
    Settings& settings = Settings::Instance();
    settings.camera.gigEVisionServer.value = true;
    settings.camera.aoiLeft.Set(0);
    settings.camera.aoiRight.Set(options.width - 1);
    settings.camera.aoiTop.Set(0);
    settings.camera.aoiBottom.Set(options.height - 1);
    // The namespace's interfaces, not those the process saw before.
    network.Run(
        []
        {
            Helpers::ResetNetworkState();
            GigEVisionServer::Instance().Start();
        });
    GigEVisionServer& server = GigEVisionServer::Instance();

    std::atomic<bool> feeding{true};
    std::thread feeder(
        [&]
        {
            pthread_setname_np(pthread_self(), "GigEFeeder");
            cv::Mat image(options.height, options.width, CV_8UC1, cv::Scalar(0));
            const auto period = std::chrono::nanoseconds(1000000000LL / options.fps);
            auto next = Clock::now();
            uint64_t stamp = 0;
            while (feeding)
            {
                const GigEVision::RegisterFile* registers = server.GetRegisterFile();
                if (registers != nullptr && registers->GetValue(0xA004) != 0)
                {
                    image.row(static_cast<int>(stamp % image.rows)).setTo(cv::Scalar(static_cast<double>(stamp & 255)));
                    server.SendImage(image, stamp);
                }
                ++stamp;
                next += period;
                std::this_thread::sleep_until(next);
            }
        });
    std::vector<std::string> arguments = ToolArguments(options, packetSize);
    if (delayMicroseconds > 0)
        arguments.insert(arguments.end(), {"-y", std::to_string(delayMicroseconds * 1000)});
    // The whole process sends (the stream channel's thread ends with the session).
    const long long before = TaskTicks("/proc/self/stat");
    const ProgramResult result = network.RunProgram(CameraTest, arguments, std::chrono::seconds(options.seconds + 30));
    const long long after = TaskTicks("/proc/self/stat");
    feeding = false;
    feeder.join();
    network.Run([] { GigEVisionServer::ResetInstance(); });
    return FromOutput(result, options, static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK)));
}

Figures RunFakeCamera(const Options& options, int packetSize)
{
    NamespaceThread network;
    if (!network.IsReady())
        return {false, 0, 0, 0, 0, 0, network.Error()};
    const pid_t camera = SpawnInNamespace(network, {FakeCamera, "-i", Loopback});
    if (camera <= 0)
        return {false, 0, 0, 0, 0, 0, "the fake camera did not start"};
    std::this_thread::sleep_for(700ms);
    std::vector<std::string> arguments = ToolArguments(options, packetSize);
    arguments.insert(arguments.end(), {"-w", std::to_string(options.width), "-h", std::to_string(options.height), "-f",
                                       std::to_string(options.fps)});
    const std::string stat = "/proc/" + std::to_string(camera) + "/stat";
    const long long before = TaskTicks(stat);
    const ProgramResult result = network.RunProgram(CameraTest, arguments, std::chrono::seconds(options.seconds + 30));
    const long long after = TaskTicks(stat);
    EndProcess(camera);
    return FromOutput(result, options, static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK)));
}

void Print(const char* who, const Figures& f)
{
    if (!f.ok)
    {
        std::printf("  %-12s failed: %s\n", who, f.note.c_str());
        return;
    }
    std::printf("  %-12s %7.1f frames/s %8.2f MiB/s  missing packets %ld  size mismatches %ld  sender CPU %5.1f %%\n",
                who, f.framesPerSecond, f.mibPerSecond, f.missingPackets, f.sizeMismatches, f.cpuPercent);
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (value == nullptr)
            return false;
        ++i;
        if (option == "--seconds")
            options.seconds = std::max(1, std::atoi(value));
        else if (option == "--rounds")
            options.rounds = std::max(1, std::atoi(value));
        else if (option == "--fps")
            options.fps = std::max(1, std::atoi(value));
        else if (option == "--delay-us")
            options.delayMicroseconds = std::max(1, std::atoi(value));
        else if (option == "--size")
        {
            if (std::sscanf(value, "%dx%d", &options.width, &options.height) != 2)
                return false;
        }
        else if (option == "--packets")
        {
            options.packets.clear();
            std::istringstream list(value);
            for (std::string item; std::getline(list, item, ',');)
                options.packets.push_back(std::atoi(item.c_str()));
        }
        else
            return false;
    }
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options))
    {
        std::fprintf(stderr,
                     "usage: %s [--seconds S] [--rounds N] [--fps F] [--size WxH] [--packets 1500,8192] "
                     "[--delay-us D]\n",
                     argv[0]);
        return 2;
    }
    if (!std::filesystem::exists(CameraTest) || !std::filesystem::exists(FakeCamera))
    {
        std::fprintf(stderr, "the Aravis tools are not installed (tools/setup.sh)\n");
        return 1;
    }
    char folder[] = "/tmp/gige_benchmark.XXXXXX";
    if (::mkdtemp(folder) == nullptr)
        return 1;
    SystemRoot::Set(folder);
    ConnectSubsystems();
    Log::Instance();

    std::printf("GigE Vision stream, %d x %d Mono8, %d frames/s asked, %d s per run, %d rounds\n", options.width,
                options.height, options.fps, options.seconds, options.rounds);
    bool failed = false;
    for (int packetSize : options.packets)
    {
        std::printf("packet size %d:\n", packetSize);
        std::vector<double> throughput, cpu;
        for (int round = 0; round < options.rounds; ++round)
        {
            Figures device, fake;
            if (round % 2 == 0)
            {
                device = RunDevice(options, packetSize, 0);
                fake = RunFakeCamera(options, packetSize);
            }
            else
            {
                fake = RunFakeCamera(options, packetSize);
                device = RunDevice(options, packetSize, 0);
            }
            std::printf(" round %d\n", round + 1);
            Print("Quorix", device);
            Print("fake camera", fake);
            if (!device.ok || !fake.ok)
            {
                failed = true;
                continue;
            }
            throughput.push_back(device.mibPerSecond / std::max(fake.mibPerSecond, 1e-9));
            cpu.push_back(device.cpuPercent / std::max(fake.cpuPercent, 1e-9));
        }
        if (!throughput.empty())
            std::printf(" ratios Quorix / fake camera: MiB/s %.3f (range %.3f to %.3f), sender CPU %.3f (range %.3f "
                        "to %.3f)\n",
                        Median(throughput), *std::min_element(throughput.begin(), throughput.end()),
                        *std::max_element(throughput.begin(), throughput.end()), Median(cpu),
                        *std::min_element(cpu.begin(), cpu.end()), *std::max_element(cpu.begin(), cpu.end()));
    }

    const int packetSize = 1500;
    const Figures delayed = RunDevice(options, packetSize, options.delayMicroseconds);
    const double expected = (packetSize - PacketOverhead) / (options.delayMicroseconds * 1e-6) / (1024.0 * 1024.0);
    std::printf("packet delay %d us, packet size %d:\n", options.delayMicroseconds, packetSize);
    Print("Quorix", delayed);
    if (delayed.ok)
        std::printf(" throughput / delay arithmetic (%.2f MiB/s): %.3f\n", expected, delayed.mibPerSecond / expected);
    else
        failed = true;
    std::filesystem::remove_all(folder);
    return failed ? 1 : 0;
}
