/*
 * Turns the command line into settings and log state, answers the options that print and exit, and
 * keeps a second copy of the same installation from starting. IsStartRequested is a silent trial
 * run of the parser, while ParseCommandLine does the real work; both read the same option tables
 * and return whether the program should go on. IsAnotherInstanceRunning takes a file lock and
 * keeps its descriptor for the rest of the process. If the lock is taken, it stores a description
 * of the holder, which GetInstanceHolder turns into text. The getopt state (optind, opterr) is
 * global, so each parse resets it first.
 */
#include "program/CommandLine.h"

#include "acquisition/Pelikor.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "core/RootHelper.h"
#include "core/SystemRoot.h"
#include "program/ConsoleInfo.h"
#include "settings/Settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <getopt.h>
#include <iostream>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace
{
constexpr int DefaultHttpPort = 80;

// A new option needs its letter here, a row in LongOptions, a case in ParseCommandLine and a line
// in GetHelpText. If it prints and exits, IsStartRequested must list its letter too.
constexpr const char* ShortOptions = "hvqifFmMsSpldor";
// The null flag pointer makes getopt_long return the letter in the last column, so "--info" and
// "-i" reach the same case. Long names are case sensitive, which keeps "features" and "Features"
// apart. The row of zeros ends the table for the parser.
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
    // "/opt/app/run" gives "/opt/app", while a bare "run" gives an empty string and
    // ParseCommandLine then stays in the current folder.
    const size_t slash = programPath.rfind('/');
    if (slash == std::string::npos)
        return {};
    // For "/run" the part before the slash is empty, which would read as "no folder", so the root
    // is returned explicitly.
    if (slash == 0)
        return "/";
    return programPath.substr(0, slash);
}

void PrintHelp(const std::string& programPath)
{
    Settings& settings = Settings::Instance();
    // Help runs before the settings files are read, so they are loaded here to show the configured
    // port in the URLs instead of the default one.
    settings.LoadMain();
    std::string serial;
    Pelikor::Instance().GetSerialNumber(serial);
    const std::string address = Helpers::GetCurrentIp();
    std::cout << GetHelpText(programPath, address, serial, settings.webServicePort.Value()) << std::flush;
}
} // namespace

namespace
{
// The lock of this installation, held open (and so locked) until the process ends; the
// root-helper child shares it. -1 while not taken.
int instanceLockFd = -1;
// Filled when the lock is found taken, with the text read at that moment; it is not refreshed
// afterwards.
std::string instanceHolder;

// The holder's own description in the lock file: process id and program path.
std::string ReadHolder(int fd)
{
    // At most 512 bytes are read; a failed read or an empty file leaves the text empty.
    // "4711\n/opt/app/run\n" becomes "process 4711, /opt/app/run".
    std::string text(512, '\0');
    const ssize_t length = ::pread(fd, text.data(), text.size(), 0);
    text.resize(length > 0 ? static_cast<size_t>(length) : 0);
    std::istringstream lines(text);
    std::string pid;
    std::string path;
    std::getline(lines, pid);
    std::getline(lines, path);
    // The first line must consist of digits alone; anything else means the text was not written by
    // WriteHolder, or not completely, and is not shown.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
        return "an unknown process";
    return "process " + pid + (path.empty() ? std::string() : ", " + path);
}

// Writes the two lines that ReadHolder expects. A relative program path is completed with the
// current folder, so the result depends on whether ParseCommandLine has already changed it.
void WriteHolder(int fd, const char* programPath)
{
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(programPath ? programPath : "", error);
    const std::string text = std::to_string(::getpid()) + "\n" +
                             (error ? std::string(programPath ? programPath : "") : absolute.string()) + "\n";
    // Truncating first keeps the tail of a longer, older description from surviving behind a
    // shorter one. A failure costs only the description: the lock itself is already held.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        Log::Instance().AddEscaped(LogType::Warning, "Cannot describe this instance in '" +
                                                         SystemRoot::Resolve(SystemRoot::InstanceLock) +
                                                         "': " + std::strerror(errno));
}
} // namespace

// Returns true only when another holder has the lock. If the check itself fails, it logs a warning
// and returns false, so a file problem does not block the start.
bool IsAnotherInstanceRunning(const char* programPath)
{
    RootHelper::ProbeSocket(); // also clears a socket nobody listens on
    // A second call must stop here: flock belongs to the open file, so opening it again and
    // locking would collide with this process's own lock and report it as another instance.
    if (instanceLockFd >= 0)
        return false;
    // A lock on a file of this installation: other installations (another checkout,
    // another user's build) have their own, and the lock ends with the process that held
    // it, whatever its process id is given to later.
    const std::string path = SystemRoot::Resolve(SystemRoot::InstanceLock);
    // O_CLOEXEC keeps the descriptor, and with it the lock, out of programs started by exec.
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    // A file another user made (a start as root before) still locks when read only.
    const bool readOnly = fd < 0 && (errno == EACCES || errno == EROFS);
    if (readOnly)
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
    {
        Log::Instance().AddEscaped(LogType::Warning,
                                   "Cannot check for another instance: '" + path + "': " + std::strerror(errno));
        return false;
    }
    // LOCK_NB returns at once instead of waiting for the holder; a call interrupted by a signal is
    // repeated.
    int locked;
    do
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked != 0)
    {
        // Saved first, because reading the holder and closing the file can change errno.
        // EWOULDBLOCK means the lock is held elsewhere; any other value is a failed check.
        const int reason = errno;
        instanceHolder = reason == EWOULDBLOCK ? ReadHolder(fd) : std::string();
        ::close(fd);
        if (reason == EWOULDBLOCK)
            return true;
        Log::Instance().AddEscaped(LogType::Warning,
                                   "Cannot check for another instance: '" + path + "': " + std::strerror(reason));
        return false;
    }
    // From here on the descriptor must stay open, since closing it would release the lock.
    instanceLockFd = fd;
    // An earlier call may have found the lock taken; its text no longer applies now.
    instanceHolder.clear();
    // A read-only descriptor can hold the lock but cannot be written, so the file keeps the text
    // it had.
    if (!readOnly)
        WriteHolder(fd, programPath);
    return false;
}

std::string GetInstanceHolder()
{
    // ReadHolder never returns an empty string, so empty means no holder has been recorded.
    if (instanceHolder.empty())
        return {};
    return instanceHolder + " (lock file " + SystemRoot::Resolve(SystemRoot::InstanceLock) + ")";
}

// Tells whether ParseCommandLine would return true, without printing or touching settings.
// getopt_long may still reorder argv, moving non-option arguments to the end.
bool IsStartRequested(int argc, char** argv)
{
    // The parser as ParseCommandLine runs it, silent: its diagnostics come from that run.
    const int savedOpterr = opterr;
    opterr = 0;
    // Zero makes the GNU parser start afresh, including its position inside a group of letters
    // such as "-qv", where this loop can stop halfway.
    optind = 0;
    bool start = true;
    for (;;)
    {
        const int option = getopt_long(argc, argv, ShortOptions, LongOptions, nullptr);
        if (option == -1)
            break;
        // These letters must match the cases in ParseCommandLine that return false or clear start;
        // '?' is the parser's answer to an unknown option. "-qi" requests a start, "-qv" does not.
        if (std::strchr("hvfFmMsSp?", option))
        {
            start = false;
            break;
        }
    }
    opterr = savedOpterr;
    optind = 0;
    return start;
}

std::string GetStartBanner()
{
    // Without TERM the output is probably not a terminal, so one plain line replaces the coloured
    // art.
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
    // With no IP address, only the ".local" name is offered.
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
    // Done before the folders below are created, so that relative names land beside the program. A
    // failure is logged and parsing continues in the current folder.
    if (!folder.empty() && ::chdir(folder.c_str()) != 0)
        log.AddEscaped(LogType::Error, "Cannot change to the folder '" + folder + "': " + std::strerror(errno));

    // The settings files are not read yet: these are the default folders.
    Helpers::CreateDirectory(settings.settingsFolder);
    Helpers::CreateDirectory(settings.directoryLog.value);
    Helpers::CreateDirectory(settings.directoryReport.value);
    Helpers::CreateDirectory(settings.directoryResult.value);
    Helpers::CreateDirectory(settings.directoryRectification.value);
    Helpers::CreateDirectory(settings.directoryRtcc.value);

    // Cleared by options that print and exit, while the loop goes on, so "-vs" prints both version
    // and serial numbers. Help, -p and unknown options return immediately and ignore what follows.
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
        // Options apply in the order given, so with both -l and -d the last one wins.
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

    // The parser has moved arguments that are not options behind the others, and optind points to
    // the first. They are reported as an error but do not prevent the start.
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
