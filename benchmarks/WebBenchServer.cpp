// The web server's HTTP side as the program runs it (two threads, the route table, the
// function route and raw reply of the pages), serving the two answers the web benchmark
// (benchmarks/web-benchmark.sh) compares with nginx:
//
//   GET /bench/status.json  a small JSON text through a function route (AddResource)
//   GET /bench/resource.js  300 KB of script-like bytes through a raw reply (SendBytes)
//
//   web_bench_server <folder>
//
// Writes both bodies into <folder>/www/bench/ (for nginx to serve the same bytes), runs
// inside the private system root <folder>/root, writes the bound port into
// <folder>/port (its log goes to the console) and serves until its standard input ends.

#include "core/SystemRoot.h"
#include "program/Subsystems.h"
#include "web/server/WebServer.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr std::size_t ResourceSize = 300 * 1024;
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
    web.AddResource(
        "^/bench/status.json$", "GET", [status](const std::string&) { return status; }, WebHeaderJson);
    web.AddResourcePair("^/bench/resource.js$", "GET",
                        [&web](ResponsePtr response, RequestPtr)
                        { web.SendBytes(response, resource, "application/javascript; charset=utf-8"); });

    HttpServer& server = web.GetHttpServer();
    server.config.port = 0;
    server.config.address = "127.0.0.1";
    const std::filesystem::path portFile = folder / "port";
    std::thread serving(
        [&server, portFile]
        {
            std::string error;
            auto announce = [&](unsigned short port)
            {
                const std::string text = std::to_string(port) + "\n";
                WriteFile(portFile.string() + ".new", text.data(), text.size());
                std::filesystem::rename(portFile.string() + ".new", portFile);
            };
            if (!server.Start(announce, error))
                std::fprintf(stderr, "cannot start: %s\n", error.c_str());
        });
    std::string line;
    while (std::getline(std::cin, line))
    {
    }
    server.Stop();
    serving.join();
    return 0;
}
