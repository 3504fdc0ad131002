#include "program/CommandLine.h"

#include "acquisition/Pelikor.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "core/ProgramRunner.h"
#include "core/RootHelper.h"
#include "program/ConsoleInfo.h"
#include "settings/Settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <iostream>
#include <sstream>
#include <unistd.h>

namespace
{
// The first line of the pidof answer is read up to this many characters.
constexpr size_t PidofLineLimit = 511;
constexpr std::chrono::milliseconds PidofTimeout{5000};
constexpr int DefaultHttpPort = 80;

constexpr const char* ShortOptions = "hvqifFmMsSpldor";
const option LongOptions[] = {
    {"help", no_argument, nullptr, 'h'},       {"version", no_argument, nullptr, 'v'},
    {"nokey", no_argument, nullptr, 'q'},      {"info", no_argument, nullptr, 'i'},
    {"features", no_argument, nullptr, 'f'},   {"Features", no_argument, nullptr, 'F'},
    {"modules", no_argument, nullptr, 'm'},    {"Modules", no_argument, nullptr, 'M'},
    {"serial", no_argument, nullptr, 's'},     {"Serial", no_argument, nullptr, 'S'},
    {"print", no_argument, nullptr, 'p'},      {"light", no_argument, nullptr, 'l'},
    {"dark", no_argument, nullptr, 'd'},       {"override", no_argument, nullptr, 'o'},
    {"remainroot", no_argument, nullptr, 'r'}, {nullptr, 0, nullptr, 0},
};

// The product name in five lines; the first part of each line ("Quor") is drawn in the
// cyan console colour, the rest ("ix") in the normal one.
constexpr const char* BannerArt[5][2] = {
    {"  ___                          ", " _"},
    {" / _ \\   _   _    ___    _ __  ", "(_) __  __"},
    {"| | | | | | | |  / _ \\  | '__| ", "| | \\ \\/ /"},
    {"| |_| | | |_| | | (_) | | |    ", "| |  >  <"},
    {" \\__\\_\\  \\__,_|  \\___/  |_|    ", "|_| /_/\\_\\"},
};

// The program's folder: the path without its file name; empty when it names no folder.
std::string GetProgramFolder(const std::string& programPath)
{
    const size_t slash = programPath.rfind('/');
    if (slash == std::string::npos)
        return {};
    if (slash == 0)
        return "/";
    return programPath.substr(0, slash);
}

void PrintHelp(const std::string& programPath)
{
    Settings& settings = Settings::Instance();
    settings.LoadMain();
    std::string serial;
    Pelikor::Instance().GetSerialNumber(serial);
    const std::string address = Helpers::GetCurrentIp();
    std::cout << GetHelpText(programPath, address, serial, settings.webServicePort.Value()) << std::flush;
}
} // namespace

bool IsAnotherInstanceRunning(const char* programPath)
{
    RootHelper::ProbeSocket(); // also clears a socket nobody listens on
    const std::string name = Helpers::GetFileName(programPath ? programPath : "");
    const ProgramResult result = ProgramRunner::Run(Program::Pidof, {name}, PidofTimeout);
    if (!result.started)
        return false;
    std::string line = result.output.substr(0, result.output.find('\n'));
    if (line.size() > PidofLineLimit)
        line.resize(PidofLineLimit);
    std::istringstream fields(line);
    std::string field;
    int count = 0;
    while (fields >> field)
        ++count;
    return count > 1;
}

std::string GetStartBanner()
{
    if (!std::getenv("TERM"))
        return std::string(Settings::ProductName) + " " + Settings::Instance().versionNumber.value + "\n";
    const ConsoleColors& colors = ConsoleColors::Get();
    std::string banner;
    for (const auto& line : BannerArt)
        banner += colors.cyan + line[0] + colors.reset + line[1] + "\n";
    return banner;
}

std::string GetHelpText(const std::string& programPath, const std::string& ipAddress, const std::string& serialNumber,
                        int httpPort)
{
    const ConsoleColors& c = ConsoleColors::Get();
    const auto heading = [&](const char* text) { return c.boldWhite + text + c.reset; };
    const std::string port = httpPort != DefaultHttpPort ? ":" + std::to_string(httpPort) : std::string();

    // The web interface is reached over HTTP at the configured port, by address and by
    // the device's ".local" name.
    std::string addresses;
    if (!ipAddress.empty())
        addresses = "http://" + ipAddress + port + " or ";
    addresses += "http://" + serialNumber + ".local" + port;

    std::string text;
    text += heading("\nNAME\n");
    text += "  Quorix - Talvo Technologies Framework\n\n";
    text += heading("DESCRIPTION\n");
    text += "  Quorix is a framework for easily handling image processing functions on\n"
            "  many Talvo Technologies devices like Ostrel or Brevant.\n"
            "  The framework provides access to the camera's  live  view,  acquisition\n"
            "  parameters, general purpose digital inputs / outputs and offers the use\n"
            "  of self-designed image processing algorithms.\n"
            "  All features are configurable via a Graphical User Interface (GUI) that\n"
            "  is provided by an internal web server. It can be opened with any modern\n"
            "  web browser at the following URLs:\n"
            "    ";
    text += addresses + "\n\n";
    text += heading("SYNOPSIS\n");
    text += "  " + programPath + " [OPTION]\n\n";
    text += heading("OPTIONS\n");
    text += "  -h, --help       Print this help and exit.\n"
            "  -v, --version    Print version information and exit.\n"
            "  -q, --nokey      Do not check for <enter> key to stop application.\n"
            "  -i, --info       Print additional debug messages.\n"
            "  -f, --features   Print available application features and exit (table).\n"
            "  -F, --Features   Print available application features and exit (plain).\n"
            "  -m, --modules    Print active modules and exit (table).\n"
            "  -M, --Modules    Print active modules and exit (plain).\n"
            "  -s, --serial     Print serial numbers and exit.\n"
            "  -S, --Serial     Print serial numbers and exit (plain).\n"
            "  -p, --print      Print information. Shortcut for -vsfm\n"
            "  -l, --light      Use light user interface theme.\n"
            "  -d, --dark       Use dark user interface theme.\n"
            "  -o, --override   Ignore stored settings and use default values instead.\n"
            "  -r, --remainroot Do not reduce user rights, but remain at root level.\n";
    return text;
}

bool ParseCommandLine(int argc, char** argv)
{
    Log& log = Log::Instance();
    Settings& settings = Settings::Instance();
    const std::string programPath = argc > 0 && argv[0] ? argv[0] : "";

    std::cout << GetStartBanner() << std::flush;

    const std::string folder = GetProgramFolder(programPath);
    if (!folder.empty() && ::chdir(folder.c_str()) != 0)
        log.AddEscaped(LogType::Error, "Cannot change to the folder '" + folder + "': " + std::strerror(errno));

    // The settings files are not read yet: these are the default folders.
    Helpers::CreateDirectory(settings.settingsFolder);
    Helpers::CreateDirectory(settings.directoryLog.value);
    Helpers::CreateDirectory(settings.directoryReport.value);
    Helpers::CreateDirectory(settings.directoryResult.value);
    Helpers::CreateDirectory(settings.directoryRectification.value);
    Helpers::CreateDirectory(settings.directoryRtcc.value);

    bool start = true;
    optind = 0; // full re-initialisation of the parser
    for (;;)
    {
        const int option = getopt_long(argc, argv, ShortOptions, LongOptions, nullptr);
        if (option == -1)
            break;
        switch (option)
        {
        case 'h':
            PrintHelp(programPath);
            return false;
        case 'v':
            PrintVersion();
            start = false;
            break;
        case 'q':
            settings.checkEnterKey.value = false;
            break;
        case 'i':
            log.SetDebug(true);
            break;
        case 'f':
            PrintFeatures(true);
            start = false;
            break;
        case 'F':
            PrintFeatures(false);
            start = false;
            break;
        case 'm':
            PrintModules(true);
            start = false;
            break;
        case 'M':
            PrintModules(false);
            start = false;
            break;
        case 's':
            PrintSerialNumbers('s');
            start = false;
            break;
        case 'S':
            PrintSerialNumbers('S');
            start = false;
            break;
        case 'p':
            PrintVersion();
            PrintSerialNumbers('s');
            PrintFeatures(true);
            PrintModules(true);
            return false;
        case 'l':
            settings.darkTheme.value = false;
            settings.themeForced = true;
            break;
        case 'd':
            settings.darkTheme.value = true;
            settings.themeForced = true;
            break;
        case 'o':
            settings.skipNextLoad = true;
            log.Add(LogType::Warning, "Ignoring stored settings and using default values.");
            break;
        case 'r':
            log.Add(LogType::Warning, "Application will remain at root level!");
            Helpers::SetRemainRoot(true);
            break;
        default:
            // The parser has printed its own diagnostic on the error output.
            log.AddEscaped(LogType::Info, "Try '" + programPath + " --help' for more information.");
            return false;
        }
    }

    if (optind < argc)
    {
        log.Add(LogType::Error, "non-option arguments:");
        for (int i = optind; i < argc; ++i)
            log.AddEscaped(LogType::Info, argv[i]);
    }

    if (!start)
        return false;
    Helpers::GetInterfaceName(); // cached for everything that follows
    return true;
}
