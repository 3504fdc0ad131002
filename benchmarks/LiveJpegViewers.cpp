// The live image for many viewers: the program's camera on the virtual camera (free run,
// as fast as the pipeline goes) and its HTTP server, with 1, 4 and 16 clients that each
// fetch "/image/Live.jpg" over a keep-alive connection as fast as they can. Per case it
// prints the replies and the new images (bytes that differ from the client's previous
// reply) each client gets per second, the JPEG encodes per second, and the program's CPU
// (the whole process less the clients' own threads, in cores); as the floor, the rate of
// cv::imencode of the same image alone.
//
//   live_jpeg_viewers [seconds per case, default 3]
//
// Goals: with 1 client at least 0.9 of the floor; with 16 clients each still gets at least
// 0.8 of what 1 client gets, and the program's CPU grows by less than 2x from 1 to 16.

#include "acquisition/Camera.h"
#include "core/SystemRoot.h"
#include "platform/lentix/LentixSimulation.h"
#include "program/Subsystems.h"
#include "settings/Settings.h"
#include "web/server/WebServer.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

double Seconds(const timeval& time)
{
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// RUSAGE_SELF covers the whole process, including threads that have been joined, while
// RUSAGE_THREAD covers just the calling thread, so a viewer has to take its own reading from
// inside Run.
double CpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// One viewer: a keep-alive connection that asks for the live JPEG again as soon as a
// reply is complete.
struct Viewer
{
    // Plain counters suffice: the viewer's thread writes them and Measure reads them after joining
    // that thread.
    long replies = 0;
    long images = 0;
    double cpu = 0; // this thread's own CPU seconds
    bool failed = false;

    // Connects first, then waits for go, so that connection setup stays out of the counted time. A
    // failed connection returns before that wait, leaving the counters and cpu at 0 with failed
    // set.
    void Run(unsigned short port, const std::atomic<bool>& go, const std::atomic<bool>& stop)
    {
        const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        {
            failed = true;
            ::close(socket);
            return;
        }
        static constexpr char Request[] = "GET /image/Live.jpg HTTP/1.1\r\nHost: bench\r\n\r\n";
        // Holds received bytes that are not yet consumed, and lives across replies because one
        // recv may end anywhere in a header or body.
        std::string buffer;
        std::string previous;
        std::vector<char> chunk(1 << 16);
        while (!go)
            std::this_thread::yield();
        // Taken on this thread after the wait for go, so the spinning above is not counted as
        // client CPU.
        const double start = CpuSeconds(RUSAGE_THREAD);
        while (!stop && !failed)
        {
            // The size less 1 leaves out the string's terminating zero. MSG_NOSIGNAL makes a
            // connection closed by the server an error here instead of a SIGPIPE that would end
            // the whole benchmark.
            if (::send(socket, Request, sizeof Request - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof Request - 1))
            {
                failed = true;
                break;
            }
            // npos means the end of the header has not arrived yet; length is meaningful once
            // headEnd is set.
            size_t headEnd = std::string::npos;
            size_t length = 0;
            while (!failed)
            {
                // The search result is stored within the condition, so the header is parsed once
                // per reply, however many further reads the body takes.
                if (headEnd == std::string::npos && (headEnd = buffer.find("\r\n\r\n")) != std::string::npos)
                {
                    // The field must lie before headEnd, since a match further on would be body
                    // data. The number starts 16 characters after the match, the length of
                    // "Content-Length: ".
                    const size_t field = buffer.find("Content-Length: ");
                    if (buffer.compare(0, 12, "HTTP/1.1 200") != 0 || field == std::string::npos || field > headEnd)
                        failed = true;
                    else
                        length = std::strtoul(buffer.c_str() + field + 16, nullptr, 10);
                }
                // The 4 is the blank line's "\r\n\r\n". With headEnd at 120 and a length of 5000,
                // the reply is complete at 5124 bytes. A rejected header leaves length at 0, so
                // the loop ends here too and the failed check below catches it.
                if (headEnd != std::string::npos && buffer.size() >= headEnd + 4 + length)
                    break;
                // Blocks until data comes; 0 means the server closed the connection and a negative
                // value is an error. As stop is not looked at here, a reply under way is still
                // received and counted.
                const ssize_t got = ::recv(socket, chunk.data(), chunk.size(), 0);
                if (got <= 0)
                    failed = true;
                else
                    buffer.append(chunk.data(), static_cast<size_t>(got));
            }
            if (failed)
                break;
            std::string body = buffer.substr(headEnd + 4, length);
            // Removes exactly this reply, so the next search for a header end starts at the next
            // reply's first byte.
            buffer.erase(0, headEnd + 4 + length);
            ++replies;
            // Compares with the reply just before, not with all earlier ones: bodies A, A, B, A
            // count as three images. The first non-empty body counts, since previous starts empty.
            if (body != previous)
                ++images;
            previous = std::move(body);
        }
        cpu = CpuSeconds(RUSAGE_THREAD) - start;
        ::close(socket);
    }
};

struct CaseResult
{
    double minimumRate = 0;
    double medianRate = 0;
    double imageRate = 0; // median new images per second and client
    double encodes = 0;   // per second
    double cpu = 0;       // cores
    bool failed = false;
};

// Runs one case with fresh connections. It needs at least one client, because the lowest and
// median rates are read from non-empty lists.
CaseResult Measure(unsigned short port, int clients, double seconds)
{
    Camera& camera = Camera::Instance();
    // Sized before the threads start and not resized afterwards, as each thread works on a
    // reference to its element.
    std::vector<Viewer> viewers(static_cast<size_t>(clients));
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (Viewer& viewer : viewers)
        threads.emplace_back([&] { viewer.Run(port, go, stop); });
    // Gives the clients time to connect before the baselines below are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint64_t encodesBefore = camera.GetJpegEncodeCount();
    const double cpuBefore = CpuSeconds(RUSAGE_SELF);
    const auto start = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    // Measured after the joins, because viewers finish the reply they are waiting for after stop;
    // dividing by the requested seconds would overstate the rates.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    CaseResult result;
    double clientCpu = 0;
    std::vector<double> rates;
    std::vector<double> imageRates;
    for (const Viewer& viewer : viewers)
    {
        result.failed = result.failed || viewer.failed;
        rates.push_back(static_cast<double>(viewer.replies) / elapsed);
        imageRates.push_back(static_cast<double>(viewer.images) / elapsed);
        clientCpu += viewer.cpu;
    }
    std::sort(rates.begin(), rates.end());
    std::sort(imageRates.begin(), imageRates.end());
    result.minimumRate = rates.front();
    // With an even count this takes the upper of the two middle values: index 2 of 4 clients,
    // index 8 of 16.
    result.medianRate = rates[rates.size() / 2];
    result.imageRate = imageRates[imageRates.size() / 2];
    result.encodes = static_cast<double>(camera.GetJpegEncodeCount() - encodesBefore) / elapsed;
    // The process total includes the client threads, so their share is subtracted. For example, 9
    // s in total less 3 s of clients over 3 s elapsed gives 2 cores.
    result.cpu = (CpuSeconds(RUSAGE_SELF) - cpuBefore - clientCpu) / elapsed;
    return result;
}

// cv::imencode of the image alone, as often as it goes in the time.
double EncodeFloor(const cv::Mat& image, double seconds)
{
    std::vector<uint8_t> bytes;
    long count = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end)
    {
        cv::imencode(".jpg", image, bytes);
        ++count;
    }
    // Divides by the real time, since the last encode may run past the end: 302 encodes in 3.02 s
    // give 100 per second.
    return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Four noisy colour pictures of the size for the virtual camera.
bool WriteFrames(const std::filesystem::path& folder, int width, int height)
{
    std::filesystem::create_directories(folder);
    // The seed depends on the size alone, so repeated runs encode the same pictures.
    cv::RNG random(width * 7 + height);
    for (int i = 0; i < 4; ++i)
    {
        cv::Mat frame(height, width, CV_8UC3);
        random.fill(frame, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(255));
        // Blurring ties neighbouring pixels together; independent noise in each pixel would be an
        // extreme case for JPEG.
        cv::GaussianBlur(frame, frame, cv::Size(9, 9), 0);
        char name[32];
        std::snprintf(name, sizeof name, "frame%03d.png", i);
        if (!cv::imwrite((folder / name).string(), frame))
            return false;
    }
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    // atof gives 0 for text that is not a number, which the check below rejects along with
    // negative values.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    if (argc > 2 || seconds <= 0)
    {
        std::fprintf(stderr, "usage: %s [seconds per case]\n", argv[0]);
        return 2;
    }
    // mkdtemp writes the chosen name over the X characters, hence a writable array and not a
    // string literal.
    char rootTemplate[] = "/tmp/quorix-live-viewers-XXXXXX";
    if (!mkdtemp(rootTemplate))
    {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path root = rootTemplate;
    std::filesystem::create_directories(root / "opt/TalvoTechnologies/Quorix/.quorix");
    // Set ahead of the subsystems and the settings, so that paths they take from the root lie in
    // the temporary folder.
    SystemRoot::Set(root.string() + "/");
    ConnectSubsystems();
    Settings& settings = Settings::Instance();
    settings.directoryImage.value = (root / "images").string();
    Lentix::Simulation::SetFrameRate(0); // free run as fast as buffers come back

    WebServer& web = WebServer::Instance();
    web.RegisterBuiltInRoutes();
    HttpServer& server = web.GetHttpServer();
    // Port 0 lets the system pick a free port; the number actually bound arrives through the
    // callback given to Start.
    server.config.port = 0;
    server.config.address = "127.0.0.1";
    // Carries the bound port from the serving thread to this one, with 0 standing for a failed
    // start.
    std::promise<unsigned short> bound;
    std::thread serving(
        [&]
        {
            std::string error;
            if (!server.Start([&](unsigned short port) { bound.set_value(port); }, error))
            {
                std::fprintf(stderr, "cannot start: %s\n", error.c_str());
                bound.set_value(0);
            }
        });
    const unsigned short port = bound.get_future().get();
    if (port == 0)
    {
        serving.join();
        return 1;
    }

    std::printf("Live.jpg for many viewers, %.1f s per case; rates per client, CPU of the program in cores\n", seconds);
    std::printf("%-10s %7s %10s %10s %10s %10s %10s %8s %10s %10s\n", "size", "clients", "floor/s", "median/s",
                "lowest/s", "images/s", "encodes/s", "CPU", "vs floor", "vs 1");
    // Becomes 1 when the frames cannot be written. A failed client is marked in its row, and
    // missed goals show in the table, without changing the exit status.
    int status = 0;
    for (const cv::Size size : {cv::Size(1920, 1080), cv::Size(640, 480)})
    {
        const std::string name = std::to_string(size.width) + "x" + std::to_string(size.height);
        if (!WriteFrames(root / "images" / name, size.width, size.height))
        {
            std::fprintf(stderr, "cannot write the frames of %s\n", name.c_str());
            status = 1;
            // Leaves the loop instead of returning, so the server is still stopped and the folder
            // removed.
            break;
        }
        SettingsCamera& camera = settings.camera;
        camera.isVirtual.value = true;
        camera.virtualSensorPath.value = name;
        camera.triggerMode.SetUnchecked(LX_TRIGGER_FREE_RUN);
        camera.aoiLeft.SetUnchecked(0);
        camera.aoiTop.SetUnchecked(0);
        // The edges are inclusive, so a width of 1920 has its right edge at 1919.
        camera.aoiRight.SetUnchecked(size.width - 1);
        camera.aoiBottom.SetUnchecked(size.height - 1);
        Camera& controller = Camera::Instance();
        // The camera is restarted around Reinitialize so that the new size's settings and pictures
        // are the ones in use.
        controller.Stop();
        controller.Reinitialize();
        controller.Start();
        // Waits until the image number has risen by 10 from here, for example from 40 to 50, so
        // that measuring starts on a running pipeline.
        const uint32_t first = controller.GetLastProcessedImage();
        while (controller.GetLastProcessedImage() < first + 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The floor: one of the pictures the camera replays, encoded alone.
        const double floor = EncodeFloor(cv::imread((root / "images" / name / "frame000.png").string()), seconds);

        // Filled by the case with 1 client, which therefore has to stay first in the list below;
        // the later cases are compared with it.
        double single = 0;
        double singleCpu = 0;
        for (int clients : {1, 4, 16})
        {
            const CaseResult result = Measure(port, clients, seconds);
            if (clients == 1)
            {
                single = result.medianRate;
                singleCpu = result.cpu;
            }
            // The floor is compared with the median client, but "vs 1" uses the slowest one: if a
            // single client gets 100 replies per second and the slowest of 16 gets 85, it shows
            // 0.85.
            std::printf("%-10s %7d %10.1f %10.1f %10.1f %10.1f %10.1f %8.2f %10.2f %10.2f%s\n", name.c_str(), clients,
                        floor, result.medianRate, result.minimumRate, result.imageRate, result.encodes, result.cpu,
                        result.medianRate / floor, single > 0 ? result.minimumRate / single : 0.0,
                        result.failed ? "  (a client failed)" : "");
            if (clients == 16)
                std::printf("%-10s CPU 16 clients / 1 client: %.2f\n", name.c_str(),
                            singleCpu > 0 ? result.cpu / singleCpu : 0.0);
            // Shows each row as its case ends, even when the output goes to a pipe or file.
            std::fflush(stdout);
        }
        controller.Stop();
    }
    // Stopping comes before the join, which waits for the serving thread to leave Start; the
    // folder is removed once that thread has ended.
    server.Stop();
    serving.join();
    std::filesystem::remove_all(root);
    return status;
}
