// The web server's HTTP and HTTPS sides as the program runs them (two threads each, the
// route table, the function route and raw reply of the pages, the built-in routes),
// serving the answers the web benchmark (benchmarks/web-benchmark.sh) compares with nginx:
//
//   GET /bench/status.json  a small JSON text through a function route (AddResource)
//   GET /bench/resource.js  300 KB of script-like bytes as an embedded resource is sent
//                           (SendResource: from where the bytes are)
//   GET /image/Live.jpg     the live image's JPEG through the program's own image route
//
//   web_bench_server <folder>
//
// Writes the first two bodies into <folder>/www/bench/ (for nginx to serve the same bytes;
// the script fetches the JPEG), the device's fallback certificate and key into <folder>
// (for nginx's TLS), runs inside the private system root <folder>/root, writes the bound
// HTTP and HTTPS ports into <folder>/port, one a line (its log goes to the console), and
// serves until its standard input ends.

#include "acquisition/Camera.h"
#include "core/SystemRoot.h"
#include "program/Subsystems.h"
#include "web/server/Certificate.h"
#include "web/server/WebServer.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr std::size_t ResourceSize = 300 * 1024;
// A live image of a common sensor size, its noise making a JPEG of a realistic size.
constexpr int LiveWidth = 1280;
constexpr int LiveHeight = 1024;
constexpr const char* StatusJson = "{\n\t\"result\" : true,\n\t\"state\" : \"running\"\n}";

std::vector<std::uint8_t> MakeResource()
{
    const std::string line = "function step(a,b){return a*31+b;} /* quorix benchmark resource */\n";
    std::vector<std::uint8_t> bytes;
    bytes.reserve(ResourceSize);
    while (bytes.size() < ResourceSize)
        bytes.push_back(static_cast<std::uint8_t>(line[bytes.size() % line.size()]));
    return bytes;
}

bool WriteFile(const std::filesystem::path& path, const void* data, std::size_t size)
{
    std::ofstream file(path, std::ios::binary);
    file.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(file);
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder / "www/bench");
    std::filesystem::create_directories(folder / "root/opt/TalvoTechnologies/Quorix/.quorix");
    SystemRoot::Set((folder / "root").string() + "/");
    ConnectSubsystems();

    static const std::vector<std::uint8_t> resource = MakeResource();
    const std::string status = StatusJson;
    if (!WriteFile(folder / "www/bench/status.json", status.data(), status.size()) ||
        !WriteFile(folder / "www/bench/resource.js", resource.data(), resource.size()))
    {
        std::fprintf(stderr, "cannot write the bodies into %s\n", folder.c_str());
        return 1;
    }

    WebServer& web = WebServer::Instance();
    const PemText certificate = GetCertificatePem();
    const PemText key = GetPrivateKeyPem();
    if (!WriteFile(folder / "certificate.crt", certificate.data, certificate.size) ||
        !WriteFile(folder / "certificate.key", key.data, key.size))
    {
        std::fprintf(stderr, "cannot write the certificate into %s\n", folder.c_str());
        return 1;
    }
    cv::Mat live(LiveHeight, LiveWidth, CV_8UC3);
    cv::randu(live, cv::Scalar::all(0), cv::Scalar::all(255));
    cv::GaussianBlur(live, live, cv::Size(9, 9), 0);
    Camera::Instance().SetLiveImage(live);
    web.RegisterBuiltInRoutes();
    web.AddResource(
        "^/bench/status.json$", "GET", [status](const std::string&) { return status; }, WebHeaderJson);
    web.AddResourcePair("^/bench/resource.js$", "GET",
                        [&web](ResponsePtr response, RequestPtr) {
                            web.SendResource(response, resource.size(), resource.data(),
                                             "application/javascript; charset=utf-8", false);
                        });

    HttpServer& server = web.GetHttpServer();
    HttpsServer& secure = web.GetHttpsServer();
    server.config.port = 0;
    server.config.address = "127.0.0.1";
    secure.config.port = 0;
    secure.config.address = "127.0.0.1";
    std::promise<unsigned short> httpPort;
    std::promise<unsigned short> httpsPort;
    auto run = [](auto& which, std::promise<unsigned short>& bound)
    {
        std::string error;
        if (!which.Start([&](unsigned short port) { bound.set_value(port); }, error))
        {
            std::fprintf(stderr, "cannot start: %s\n", error.c_str());
            bound.set_value(0);
        }
    };
    std::thread serving([&] { run(server, httpPort); });
    std::thread servingSecure([&] { run(secure, httpsPort); });
    const std::string text =
        std::to_string(httpPort.get_future().get()) + "\n" + std::to_string(httpsPort.get_future().get()) + "\n";
    const std::filesystem::path portFile = folder / "port";
    WriteFile(portFile.string() + ".new", text.data(), text.size());
    std::filesystem::rename(portFile.string() + ".new", portFile);
    std::string line;
    while (std::getline(std::cin, line))
    {
    }
    secure.Stop();
    server.Stop();
    servingSecure.join();
    serving.join();
    return 0;
}
