// gvbeacon [--device ADDRESS] [--interface NAME] [--forceip INTERFACE] [--pidfile FILE]
// The device's GigE Vision discovery service (see GvBeacon.h). Ends on SIGTERM or SIGINT.
#include "GvBeacon.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

namespace
{
// Runs in signal context, so it does no more than set the atomic flag; Run notices it and main
// cleans up.
void OnStop(int)
{
    GvBeacon::Stop();
}
} // namespace

int main(int argc, char** argv)
{
    GvBeacon::Options options;
    std::string pidFile;
    // Options come strictly in pairs of name and value. The value check is made before the name is
    // looked at, so an unknown last word is reported as lacking a value. Usage errors exit with 2,
    // a failed Open with 1.
    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        if (i + 1 >= argc)
        {
            std::fprintf(stderr, "gvbeacon: %s needs a value\n", option.c_str());
            return 2;
        }
        const char* value = argv[++i];
        if (option == "--device")
        {
            in_addr address{};
            if (::inet_pton(AF_INET, value, &address) != 1)
            {
                std::fprintf(stderr, "gvbeacon: not an IPv4 address: %s\n", value);
                return 2;
            }
            // inet_pton leaves the address in network order, which is what Options::device
            // expects.
            options.device = address.s_addr;
        }
        else if (option == "--interface")
            options.interface = value;
        else if (option == "--forceip")
            options.forceIpInterface = value;
        else if (option == "--pidfile")
            pidFile = value;
        else
        {
            std::fprintf(stderr, "gvbeacon: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    // The handlers are in place before Open, so a signal during start-up makes Run return at once
    // and the pid file is still removed.
    struct sigaction action
    {
    };
    action.sa_handler = OnStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    GvBeacon beacon(options);
    std::string error;
    if (!beacon.Open(error))
    {
        std::fprintf(stderr, "gvbeacon: %s\n", error.c_str());
        return 1;
    }
    // Written after Open has succeeded, so a failed start leaves no new pid file behind.
    if (!pidFile.empty())
        std::ofstream(pidFile) << ::getpid() << "\n";
    beacon.Run();
    if (!pidFile.empty())
        ::unlink(pidFile.c_str());
    return 0;
}
