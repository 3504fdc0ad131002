// The program as a whole, run as a child process inside a sandbox system root: the
// command line, the console output, the single-instance check, the stop on a signal or
// <enter> and the files written at exit.
#include "ProgramProcess.h"

#include "core/Helpers.h"
#include "core/ProgramTable.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <pwd.h>
#include <regex>
#include <sstream>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Comes from a define of the build. The help text, the "Try" line and the lock file must show
// exactly this text, so the tests compare with the same path they start.
constexpr const char* ProgramPath = QUORIX_PROGRAM;
constexpr const char* InstallFolder = "/opt/TalvoTechnologies/Quorix/";
constexpr const char* SerialNumber = "QTST000042";
// SetUp writes this and the serial number into the sandbox's device files; the tests then expect
// both back in the output of --serial, and the serial number in the .local address as well.
constexpr const char* CardId = "1b534d3030303030";
// A path as the program sees it, to be resolved inside the sandbox. The file holds two lines, the
// pid and the path of the running program.
constexpr const char* InstanceLock = "/opt/TalvoTechnologies/Quorix/Quorix.lock";
// The limit of every wait for the program: it waits for what the program prints, and is
// generous for a machine with every core busy.
constexpr auto StartLimit = std::chrono::seconds(120);

// A newline at the end adds no empty last line, while an empty line in between is kept: "a\n\nb\n"
// gives "a", "" and "b". The banner test relies on this when it counts lines.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Counts UTF-8 characters by leaving out continuation bytes, whose top two bits are 10. The frame
// character "│" is the bytes E2 94 82, of which E2 alone counts, so it adds 1.
size_t CountCharacters(const std::string& text)
{
    size_t count = 0;
    for (unsigned char c : text)
        count += (c & 0xC0) != 0x80;
    return count;
}

// Gives each test a sandbox of its own with the folders, device files and settings the program
// reads. The program finds it through QUORIX_ROOT, so a test must start it with Environment() or
// name a root itself. A test that needs other settings rewrites the main file before it starts the
// program.
class ProgramFixture : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Every folder the program would create, so that the console shows only what a
        // test looks at.
        for (const char* folder :
             {".quorix", "logs", "reports", "results", "rectifications", "rtcc", "images", "videos"})
            fs::create_directories(sandbox.Resolve(std::string(InstallFolder) + folder));
        fs::create_directories(sandbox.Resolve("/tmp"));
        sandbox.ShowRealProcesses(); // the root helper identifies its parent through /proc
        // Gives pidof a fixed answer and records its calls, from which the lock test sees that the
        // program did not ask it.
        sandbox.StubProgram(Program::Pidof, "4242");
        sandbox.WriteFile("/sys/block/mmcblk0/device/cid", std::string(CardId) + "\n");
        sandbox.WriteFile("/box/pkr.json", std::string("{\"serialNumber\": \"") + SerialNumber + "\"}");
        // The program binds its web ports: free ones, so that programs of parallel tests
        // do not meet.
        httpPort = FreePort();
        httpsPort = FreePort();
        WriteMainSettings("");
    }

    // The main settings file with these members of "Settings", and the ports unless they
    // name one.
    void WriteMainSettings(const std::string& members)
    {
        // The search text has no closing quote, so "WebServicePortHttps" counts as a named port
        // too: naming either one leaves both generated ports out. Empty members get no ", " in
        // front of the ports, which keeps the JSON valid.
        std::string all = members;
        if (members.find("\"WebServicePort") == std::string::npos)
            all += std::string(all.empty() ? "" : ", ") + "\"WebServicePort\": " + std::to_string(httpPort) +
                   ", \"WebServicePortHttps\": " + std::to_string(httpsPort);
        sandbox.WriteFile(MainFile(), "{\"Settings\": {" + all + "}}");
    }

    // A port that was free a moment ago.
    static unsigned short FreePort()
    {
        // Binding to port 0 lets the system choose the number, and with IPV6_V6ONLY off the choice
        // covers IPv4 as well. getsockname reads the number back in network order, hence ntohs. If
        // binding or reading fails, the result is 0.
        const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        socklen_t length = sizeof(address);
        unsigned short port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin6_port);
        ::close(fd);
        return port;
    }

    // The program's folders and its socket's folder open to everybody, so that the
    // unprivileged user of a split may write there.
    void OpenFolders() const
    {
        for (const char* folder : {".quorix", "logs", "reports", "results", "rectifications", "rtcc"})
            fs::permissions(Folder(folder), fs::perms::all);
        // The mode becomes 1777, as usual for /tmp: everybody may create files there, but with the
        // sticky bit users cannot remove those of others.
        fs::permissions(sandbox.Resolve("/tmp"), fs::perms::all | fs::perms::sticky_bit);
        fs::permissions(sandbox.Resolve(MainFile()), fs::perms::all);
    }

    // This path is still the program's view of it, as the sandbox's ReadFile and WriteFile take
    // it. Folder returns a path that is already resolved, for direct use with the file system;
    // resolving it again would be wrong.
    std::string MainFile() const { return std::string(InstallFolder) + ".quorix/Quorix.ini"; }
    std::string Folder(const char* name) const { return sandbox.Resolve(std::string(InstallFolder) + name); }

    // extra is applied last and so wins over the entries here. An entry without a value removes a
    // variable the test itself inherited, so a simulator control set in the developer's shell does
    // not reach the program.
    ProgramProcess::Environment Environment(const ProgramProcess::Environment& extra = {}) const
    {
        ProgramProcess::Environment environment{
            {"QUORIX_ROOT", sandbox.Path()},
            {"PKR_SIM_CONFIG", sandbox.Resolve("/box/pkr.json")},
            {"PKR_SIM_CONTROL", std::nullopt},
            // Temporary files (and their removal at start) in the sandbox's /tmp.
            {"TMPDIR", std::nullopt},
        };
        for (const auto& [name, value] : extra)
            environment[name] = value;
        return environment;
    }

    // For starts that end by themselves: input is at end of file, and after RunProgram's default
    // limit of 30 seconds the program is killed and the exit code is -1. Tests that stop the
    // program themselves use a ProgramProcess instead.
    ProgramRun Run(const std::vector<std::string>& arguments, const ProgramProcess::Environment& extra = {})
    {
        return RunProgram(ProgramPath, arguments, Environment(extra));
    }

    // Outlives the ProgramProcess objects, which are locals of the test bodies: their destructors
    // kill what still runs before this member is destroyed.
    SandboxRoot sandbox;
    unsigned short httpPort = 0;
    unsigned short httpsPort = 0;
};

// Help text

std::string ExpectedHelp(const std::string& addresses)
{
    // Compared as a whole, down to the double spaces in the justified lines. The addresses and the
    // program path are put in, since they differ by machine, settings and build.
    return std::string("\nNAME\n"
                       "  Quorix - Talvo Technologies Framework\n\n"
                       "DESCRIPTION\n"
                       "  Quorix is a framework for easily handling image processing functions on\n"
                       "  many Talvo Technologies devices like Ostrel or Brevant.\n"
                       "  The framework provides access to the camera's  live  view,  acquisition\n"
                       "  parameters, general purpose digital inputs / outputs and offers the use\n"
                       "  of self-designed image processing algorithms.\n"
                       "  All features are configurable via a Graphical User Interface (GUI) that\n"
                       "  is provided by an internal web server. It can be opened with any modern\n"
                       "  web browser at the following URLs:\n"
                       "    ") +
           addresses +
           "\n\n"
           "SYNOPSIS\n"
           "  " +
           ProgramPath +
           " [OPTION]\n\n"
           "OPTIONS\n"
           "  -h, --help       Print this help and exit.\n"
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
}

// The address and .local name of the device, with the port of the settings unless it is 80.
std::string ExpectedAddresses(const std::string& port)
{
    // The child runs on the same machine, so the program's own helper gives the address it must
    // print. Without one the line holds the .local name alone. port brings its colon with it, or
    // is empty for port 80.
    const std::string address = Helpers::GetCurrentIp();
    std::string line = address.empty() ? "" : "http://" + address + port + " or ";
    return line + "http://" + SerialNumber + ".local" + port;
}

TEST_F(ProgramFixture, HelpPrintsTheHelpTextExactlyWithTheConfiguredPort)
{
    const ProgramRun run = Run({"--help"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "Quorix 1.9.0.0\n" + ExpectedHelp(ExpectedAddresses(":" + std::to_string(httpPort))));
}

TEST_F(ProgramFixture, HelpLeavesPort80OutOfTheAddresses)
{
    // Naming the port keeps WriteMainSettings from adding the generated pair.
    WriteMainSettings("\"WebServicePort\": 80");
    const ProgramRun run = Run({"-h"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "Quorix 1.9.0.0\n" + ExpectedHelp(ExpectedAddresses("")));
}

// Options that end the program

struct EndingCase
{
    // gtest builds the test's name from this, so it may hold only letters, digits and underscores
    // and must differ from the other cases' names.
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> expectedInOrder; // texts of standard output, in this order
    std::vector<std::string> absent;          // texts that must not be printed
    std::string expectedError;                // on the error output
};

// Joins the fixture with the parameter, so each case runs in a fresh sandbox.
class EndingOptionTest : public ProgramFixture, public ::testing::WithParamInterface<EndingCase>
{
};

TEST_P(EndingOptionTest, PrintsWhatTheOptionsAskAndEndsWithZero)
{
    const EndingCase& c = GetParam();
    const ProgramRun run = Run(c.arguments);
    EXPECT_EQ(run.exitCode, 0);
    // Each search starts behind the last hit, which checks the order and makes a repeated text
    // count anew: for "-M -M" the second "\nCamera=" must come from a second printout. A missing
    // text leaves the position where it was, so the later texts are still checked.
    size_t position = 0;
    for (const std::string& text : c.expectedInOrder)
    {
        const size_t found = run.output.find(text, position);
        EXPECT_NE(found, std::string::npos) << "'" << text << "' missing in order in:\n" << run.output;
        if (found != std::string::npos)
            position = found + text.size();
    }
    for (const std::string& text : c.absent)
        EXPECT_EQ(run.output.find(text), std::string::npos) << "'" << text << "' in:\n" << run.output;
    EXPECT_NE(run.errors.find(c.expectedError), std::string::npos) << run.errors;
    // Nothing of the normal start-up ran.
    EXPECT_EQ(run.output.find("Press <enter>"), std::string::npos);
}

// Printed when an option is unknown. Such a run ends with exit code 0 as well, which the test
// above demands of each case.
const std::string TryLine = std::string("\nTry '") + QUORIX_PROGRAM + " --help' for more information.\n";

// Options act in the order given: --print before --help prints the tables and no help, --help
// before --print prints the help alone. An unknown option ends the run before the --version behind
// it acts, while a plain word is reported and stops nothing.
INSTANTIATE_TEST_SUITE_P(
    Options, EndingOptionTest,
    ::testing::Values(
        EndingCase{
            "VersionWithAWord", {"--version", "foo"}, {"\nV 1.9.0.0 - ", "\n[E] non-option arguments:\nfoo\n"}, {}, ""},
        EndingCase{
            "WordBeforeVersion", {"foo", "-v"}, {"\nV 1.9.0.0 - ", "\n[E] non-option arguments:\nfoo\n"}, {}, ""},
        EndingCase{"UnknownLongOption", {"--bogus", "--version"}, {TryLine}, {"V 1.9.0.0 - "}, "bogus"},
        EndingCase{"UnknownShortOption", {"-x"}, {TryLine}, {}, "invalid option"},
        EndingCase{"VersionThenModules", {"--version", "--modules"}, {"\nV 1.9.0.0 - ", "│ Setting     │"}, {}, ""},
        EndingCase{"PrintBeforeHelp",
                   {"--print", "--help"},
                   {"\nV 1.9.0.0 - ", "\nSerial Number: ", "│ Feature         │", "│ Setting     │"},
                   {"SYNOPSIS"},
                   ""},
        EndingCase{"HelpBeforePrint", {"--help", "--print"}, {"SYNOPSIS"}, {"V 1.9.0.0 - ", "Serial Number:"}, ""},
        EndingCase{"OptionGivenTwiceActsTwice", {"-M", "-M"}, {"\nCamera=", "\nCamera="}, {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Banner

TEST_F(ProgramFixture, BannerIsOneLineWithoutTermAndFiveLinesOfArtWithIt)
{
    // This run has no TERM, since the child's environment drops the test's own; the runs below set
    // it through the extra entries.
    const ProgramRun plain = Run({"--version"});
    ASSERT_EQ(plain.exitCode, 0);
    EXPECT_EQ(Lines(plain.output).at(0), "Quorix 1.9.0.0");
    EXPECT_EQ(plain.output.find('\x1b'), std::string::npos);

    for (const char* term : {"dumb", "xterm"})
    {
        SCOPED_TRACE(term);
        const ProgramRun run = Run({"--version"}, {{"TERM", term}});
        ASSERT_EQ(run.exitCode, 0);
        const auto lines = Lines(run.output);
        // Five lines of art, an empty line and the version text take the indexes 0 to 6, so the
        // size is asserted before lines[6] is read.
        ASSERT_GE(lines.size(), 7u);
        // With xterm each line of art must start with the code for cyan and hold the reset; with
        // dumb it must do neither, though the art itself is still printed.
        const bool colours = std::string(term) != "dumb";
        for (int i = 0; i < 5; ++i)
        {
            EXPECT_FALSE(lines[i].empty());
            EXPECT_EQ(lines[i].rfind("\x1b[36m", 0) == 0, colours) << lines[i];
            EXPECT_EQ(lines[i].find("\x1b[0m") != std::string::npos, colours) << lines[i];
        }
        // Then the version: an empty line and the version text.
        EXPECT_EQ(lines[5], "");
        EXPECT_EQ(lines[6].rfind("V 1.9.0.0 - ", 0), 0u) << lines[6];
    }
}

// Single instance

// Holds the lock of a sandbox's installation as a running program would, with the
// description it writes.
class HeldLock
{
  public:
    HeldLock(const SandboxRoot& sandbox, const std::string& description)
    {
        // A flock belongs to the open file description, so the lock conflicts with one the started
        // program tries to take on the same file. O_CLOEXEC keeps the descriptor, and the lock
        // with it, from passing to that program.
        fd = ::open(sandbox.Resolve(InstanceLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                 ::write(fd, description.data(), description.size()) == static_cast<ssize_t>(description.size());
    }
    ~HeldLock()
    {
        // Closing the descriptor releases the lock; the file and its text stay.
        if (fd >= 0)
            ::close(fd);
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

    // True when the file was opened, locked without waiting and the description written in full. A
    // test must assert it first: without the lock the program would simply start, and the test
    // would fail for another reason.
    bool locked = false;

  private:
    int fd = -1;
};

TEST_F(ProgramFixture, AStartBesideTheRunningInstanceIsRefusedAndNamesIt)
{
    // The pid and the path are invented, so finding them in the refusal shows that the program
    // read them from the lock file.
    HeldLock holder(sandbox, "4242\n/somewhere/Quorix\n");
    ASSERT_TRUE(holder.locked);
    // The refusal must come with the usual options, with root rights kept and with no option at
    // all.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--nokey"}, {"--remainroot", "--info", "--nokey"}, {}})
    {
        const ProgramRun run = Run(arguments);
        EXPECT_EQ(run.exitCode, 1);
        // Nothing else happened: no banner, no folders.
        EXPECT_EQ(run.output, "[E] Another instance of this application is already running!\n"
                              "Running instance: process 4242, /somewhere/Quorix (lock file " +
                                  sandbox.Resolve(InstanceLock) + ")\n");
    }
    // The check asks nobody else: another program of the same name anywhere is no instance.
    EXPECT_TRUE(sandbox.StubCalls(Program::Pidof).empty());
}

TEST_F(ProgramFixture, HelpVersionAndTheTablesAnswerBesideTheRunningInstance)
{
    HeldLock holder(sandbox, "4242\n/somewhere/Quorix\n");
    ASSERT_TRUE(holder.locked);
    // And more programs of this name run on the machine.
    sandbox.StubProgram(Program::Pidof, "4242 4343 4444");
    struct Case
    {
        std::vector<std::string> arguments;
        const char* shows;
    };
    // These runs end without becoming the running instance, so the held lock must not stop them.
    // The unknown option is among them: it too answers with its hint and 0 instead of the refusal.
    for (const Case& c : {Case{{"--help"}, "SYNOPSIS"}, Case{{"--version"}, "V 1.9.0.0 - "},
                          Case{{"-q", "--modules"}, "│ Setting     │ File"}, Case{{"--print"}, "V 1.9.0.0 - "},
                          Case{{"--nokey", "-x"}, "Try '"}})
    {
        // The last argument names the case in a failure message, as "--modules" for {"-q",
        // "--modules"}.
        SCOPED_TRACE(c.arguments.back());
        const ProgramRun run = Run(c.arguments);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.output.find("Another instance"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find(c.shows), std::string::npos) << run.output;
    }
}

TEST_F(ProgramFixture, ALockFileLeftByAnEndedProcessLetsTheProgramStart)
{
    // The pid in the file is a living process (this test): only the lock counts.
    sandbox.WriteFile(InstanceLock, std::to_string(::getpid()) + "\n/old/Quorix\n");
    const ProgramRun run = Run({"--version"});
    EXPECT_EQ(run.exitCode, 0);
    ProgramProcess process(ProgramPath, {"--remainroot", "--nokey", "--info"}, Environment());
    // The wait also fails as soon as the program has ended without this text, so a refused start
    // does not use up the 120 seconds. The lock file is read afterwards, when the program must
    // have rewritten it.
    ASSERT_TRUE(process.WaitForOutput("Starting web service...\n", StartLimit)) << process.Output();
    EXPECT_EQ(process.Output().find("Another instance"), std::string::npos) << process.Output();
    // The file now names the running program.
    EXPECT_EQ(sandbox.ReadFile(InstanceLock), std::to_string(process.Pid()) + "\n" + ProgramPath + "\n");
    process.Signal(SIGTERM);
    EXPECT_EQ(process.Wait(StartLimit), 0);
}

TEST_F(ProgramFixture, OneInstallationRunsOnceAndAnotherBesideIt)
{
    ProgramProcess first(ProgramPath, {"--remainroot", "--nokey", "--info"}, Environment());
    ASSERT_TRUE(first.WaitForOutput("Starting web service...\n", StartLimit)) << first.Output();

    // Uses the same sandbox and therefore the same lock file. The refusal must name the pid that
    // fork returned for the first program, which shows that the program itself holds the lock and
    // not a child of it.
    const ProgramRun second = Run({"--remainroot", "--nokey"});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.output.find("[E] Another instance of this application is already running!\n"
                                 "Running instance: process " +
                                 std::to_string(first.Pid()) + ", " + ProgramPath + " (lock file "),
              std::string::npos)
        << second.output;

    // A second checkout: its own sandbox and ports.
    SandboxRoot other;
    for (const char* folder : {".quorix", "logs", "reports", "results", "rectifications", "rtcc"})
        fs::create_directories(other.Resolve(std::string(InstallFolder) + folder));
    fs::create_directories(other.Resolve("/tmp"));
    other.ShowRealProcesses();
    other.WriteFile(MainFile(), "{\"Settings\": {\"WebServicePort\": " + std::to_string(FreePort()) +
                                    ", \"WebServicePortHttps\": " + std::to_string(FreePort()) + "}}");
    // The environment is written out here, because Environment() would lead to the first sandbox
    // and its lock.
    ProgramProcess beside(ProgramPath, {"--remainroot", "--nokey", "--info"},
                          {{"QUORIX_ROOT", other.Path()}, {"PKR_SIM_CONTROL", std::nullopt}});
    ASSERT_TRUE(beside.WaitForOutput("Starting web service...\n", StartLimit)) << beside.Output();

    // Both get the signal before either is waited for, so the two also stop side by side.
    beside.Signal(SIGTERM);
    first.Signal(SIGTERM);
    EXPECT_EQ(beside.Wait(StartLimit), 0) << beside.Output();
    EXPECT_EQ(first.Wait(StartLimit), 0) << first.Output();
}

// The split to the unprivileged user

struct SplitCase
{
    const char* name;
    bool openFolders; // the unprivileged user may enter the sandbox and write the program's folders
    // Whether the program is expected to give up root for the unprivileged user; otherwise it
    // stays at root level and says so in a warning.
    bool split;
};

class SplitTest : public ProgramFixture, public ::testing::WithParamInterface<SplitCase>
{
};

TEST_P(SplitTest, SplitsOnlyWhenTheUserReachesTheSettingsAndTheSocket)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root rights";
    // The order, 1000 before 999, must agree with the program's choice, because the number is
    // expected in the warning and as owner of the log.
    const int user = ::getpwuid(1000) ? 1000 : (::getpwuid(999) ? 999 : -1);
    if (user < 0)
        GTEST_SKIP() << "no unprivileged user";
    // Makes the program write a log and a report when it stops; their number and the log's owner
    // are checked below.
    WriteMainSettings("\"SaveAtExit\": true");
    if (GetParam().openFolders)
        OpenFolders();
    else
        fs::permissions(sandbox.Path(), fs::perms::owner_all); // as mkdtemp makes it

    // Started without --remainroot, which would rule out the split under test.
    ProgramProcess process(ProgramPath, {"--nokey", "--info"}, Environment());
    ASSERT_TRUE(process.WaitForOutput("Starting web service...\n", StartLimit)) << process.Output();
    process.Signal(SIGTERM);
    ASSERT_EQ(process.Wait(StartLimit), 0) << process.Output();
    const std::string output = process.Output();
    // The check compares two truth values, so it fails both for a warning after a split and for a
    // missing warning without one.
    const std::string remains = "[W] The unprivileged user " + std::to_string(user) + " cannot reach '" +
                                sandbox.Resolve(std::string(InstallFolder) + ".quorix") +
                                "': the application remains at root level.\n";
    EXPECT_EQ(output.find(remains) == std::string::npos, GetParam().split) << output;
    // Either way every save and every privileged request works.
    EXPECT_EQ(output.find("Error writing"), std::string::npos) << output;
    EXPECT_EQ(output.find("Cannot connect to root socket"), std::string::npos) << output;
    EXPECT_EQ(FilesIn(Folder("logs")).size(), 1u);
    EXPECT_EQ(FilesIn(Folder("reports")).size(), 1u);
    struct stat info
    {
    };
    ASSERT_EQ(::stat((Folder("logs") + "/" + FilesIn(Folder("logs")).at(0)).c_str(), &info), 0);
    // The owner tells which user wrote the file: the unprivileged one after a split, 0 without it.
    EXPECT_EQ(info.st_uid, GetParam().split ? static_cast<uid_t>(user) : 0u);
}

INSTANTIATE_TEST_SUITE_P(Folders, SplitTest,
                         ::testing::Values(SplitCase{"ClosedSandbox", false, false},
                                           SplitCase{"OpenFolders", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The run command

TEST_F(ProgramFixture, TheRunCommandSavesAtExitAndHandsTheSandboxToItsUser)
{
    const std::string runRoot = sandbox.Path() + "run-root";
    // Environment() is not used, since the script gets its own root below the sandbox. SUDO_UID
    // and SUDO_GID imitate a call through sudo; they differ from each other, so that swapped ids
    // would show.
    ProgramProcess::Environment environment{
        {"QUORIX_RUN_BUILD", std::string(QUORIX_BINARY_DIR)},
        {"QUORIX_RUN_ROOT", runRoot},
        {"QUORIX_HTTP_PORT", std::to_string(httpPort)},
        {"QUORIX_HTTPS_PORT", std::to_string(httpsPort)},
        {"PKR_SIM_CONTROL", runRoot + "/pkr-control"},
        {"KVR_SIM_CONTROL", runRoot + "/kvr-control"},
        {"SUDO_UID", "4321"},
        {"SUDO_GID", "4322"},
    };
    ProgramProcess run("/usr/bin/bash", {std::string(QUORIX_SOURCE_DIR) + "/tools/run.sh"}, environment);
    ASSERT_TRUE(run.WaitForOutput("Press <enter> to stop the application\n", StartLimit))
        << run.Output() << run.Errors();
    // The newline goes to the script's standard input and must reach the program from there. The
    // exit code waited for is the script's.
    run.WriteInput("\n");
    ASSERT_EQ(run.Wait(StartLimit), 0) << run.Output() << run.Errors();

    const std::string install = runRoot + InstallFolder;
    EXPECT_FALSE(FilesIn(install + "logs").empty()) << run.Output();
    EXPECT_FALSE(FilesIn(install + "reports").empty()) << run.Output();
    // Giving files to another user takes root rights, so the owners are checked only then.
    if (::getuid() != 0)
        return;
    // Everything of the sandbox belongs to the user who ran the command.
    for (const auto& entry : fs::recursive_directory_iterator(runRoot))
    {
        struct stat info
        {
        };
        // lstat looks at a link itself and not at its target, so links must have changed hands
        // too, and one without a target does not fail the call.
        ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 4321u) << entry.path();
        EXPECT_EQ(info.st_gid, 4322u) << entry.path();
    }
}

// Information tables

TEST_F(ProgramFixture, ModulesPrintTheTableCutToTwentyAndThePlainLinesWhole)
{
    // The camera's file name has 26 characters: -m cuts it after 20 to "camera_settings_for_", -M
    // prints it whole. The stored members count the steps from 0 and the output counts from 1, so
    // "Process0" appears as "Processing1".
    WriteMainSettings("\"File\": {\"Camera\": \"camera_settings_for_line_7\", \"Io\": \"io_box\", "
                      "\"OpcUa\": \"opc\", \"Process0\": \"step_a\", \"Process1\": \"step_b\", "
                      "\"Process2\": \"step_c\", \"KVR\": \"recorder\"}");
    const ProgramRun run = Run({"-m", "-M"});
    ASSERT_EQ(run.exitCode, 0);

    // The recorder's row appears only with its encoder library, in both forms alike.
    const bool recorder = run.output.find("DashCam KVR") != std::string::npos;
    const std::string table = std::string("\n┌─────────────┬──────────────────────┐\n"
                                          "│ Setting     │ File                 │\n"
                                          "├─────────────┼──────────────────────┤\n"
                                          "│ Camera      │ camera_settings_for_ │\n"
                                          "│ Processing1 │ step_a               │\n"
                                          "│ Processing2 │ step_b               │\n"
                                          "│ Processing3 │ step_c               │\n"
                                          "│ I/O         │ io_box               │\n"
                                          "│ OPC UA      │ opc                  │\n") +
                              (recorder ? "│ DashCam KVR │ recorder             │\n" : "") +
                              "└─────────────┴──────────────────────┘\n";
    const std::string plain =
        std::string("\nCamera=camera_settings_for_line_7\nProcessing1=step_a\nProcessing2=step_b\n"
                    "Processing3=step_c\nI/O=io_box\nOPC UA=opc") +
        (recorder ? "\nDashCam KVR=recorder" : "") + "\n";
    // Compares the whole output: the banner line once, then the two forms in the order of their
    // options. A recorder row in one form alone would fail here.
    EXPECT_EQ(run.output, "Quorix 1.9.0.0\n" + table + plain);
}

TEST_F(ProgramFixture, FeaturesPrintAFramedTableAndPlainLines)
{
    const ProgramRun run = Run({"-f", "-F"});
    ASSERT_EQ(run.exitCode, 0);
    const std::vector<std::string> names = {"Camera", "C++ API",        "HALCON API",  "Python API",
                                            "OPC UA", "DashCam (KVR)",  "Write Video", "Neuvo",
                                            "SCADA",  "Release Version"};
    const auto lines = Lines(run.output);
    // Searched for, so the number of lines before the table does not matter.
    const auto top = std::find(lines.begin(), lines.end(), "┌─────────────────┬─────────┐");
    ASSERT_NE(top, lines.end()) << run.output;
    // The table has 16 lines: border, header and rule at 0 to 2, ten features at 3 to 12, then
    // rule, package and border at 13 to 15. The distance is asserted before top is indexed.
    ASSERT_GE(lines.end() - top, 16);
    EXPECT_EQ(top[1], "│ Feature         │ Enabled │");
    EXPECT_EQ(top[2], "├─────────────────┼─────────┤");
    for (size_t i = 0; i < names.size(); ++i)
    {
        const std::string& row = top[3 + i];
        // 15 is the length of "Release Version", the longest name, so "Camera" is followed by 15 -
        // 6 = 9 spaces. The names are plain ASCII, where size() equals the width in characters.
        EXPECT_EQ(row.rfind("│ " + names[i] + std::string(15 - names[i].size(), ' ') + " │ ", 0), 0u) << row;
        EXPECT_TRUE(row.find("│ Yes     │") != std::string::npos || row.find("│ No      │") != std::string::npos)
            << row;
    }
    // These four rows have a fixed answer, while the other six may read Yes or No. The search
    // covers top[0] to top[12], which ends with the last feature.
    for (const char* fixed : {"│ OPC UA          │ No      │", "│ Write Video     │ No      │",
                              "│ Neuvo           │ No      │", "│ Release Version │ Yes     │"})
        EXPECT_NE(std::find(top, top + 13, fixed), top + 13) << fixed;
    EXPECT_EQ(top[13], "├─────────┬───────┴─────────┤");
    EXPECT_EQ(top[14], "│ Package │ quorix-light    │");
    EXPECT_EQ(top[15], "└─────────┴─────────────────┘");
    // Counts characters, as the frame's take three bytes each. The columns give 1 + 17 + 1 + 9 + 1
    // = 29, and the package row 1 + 9 + 1 + 17 + 1, the same.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(CountCharacters(top[i]), 29u) << top[i];

    // Plain form: the same names in the same order, then the package.
    const auto first =
        std::find_if(top + 16, lines.end(), [](const std::string& l) { return l.rfind("Camera=", 0) == 0; });
    // Ten names and the package make 11 lines. If no line starts with "Camera=", first is the end
    // and the distance 0 fails here, before first is indexed.
    ASSERT_GE(lines.end() - first, 11);
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_TRUE(first[i] == names[i] + "=Yes" || first[i] == names[i] + "=No") << first[i];
    EXPECT_EQ(first[4], "OPC UA=No");
    EXPECT_EQ(first[9], "Release Version=Yes");
    EXPECT_EQ(first[10], "Package=quorix-light");
}

// The "Camera" row tells whether the camera the settings name could be installed.
struct CameraRowCase
{
    const char* name;
    bool virtualCamera;      // the camera settings name the virtual camera and its images
    const char* localSensor; // LENTIX_SIM_SENSOR, or none
    bool expected;
};

class CameraRowTest : public ProgramFixture, public ::testing::WithParamInterface<CameraRowCase>
{
};

TEST_P(CameraRowTest, FeatureOptionsPrintWhetherACameraIsInstalled)
{
    const CameraRowCase& c = GetParam();
    if (c.virtualCamera)
    {
        const std::string samples = std::string(QUORIX_BINARY_DIR) + "/samples/images/sequence";
        if (!fs::is_directory(samples))
            GTEST_SKIP() << "no sample images in " << samples;
        // Without options fs::copy takes the files of the folder but not its subfolders. The
        // settings below name the copy as "sequence", relative to the images folder.
        fs::copy(samples, Folder("images") + "/sequence");
        sandbox.WriteFile(std::string(InstallFolder) + ".quorix/default.camset",
                          "{\"Camera\": {\"IsVirtual\": true, \"FilePath\": \"sequence\"}}");
    }
    // Removed first, so that a sensor set in the test's own environment cannot turn the case
    // without a camera into a Yes.
    ProgramProcess::Environment environment{{"LENTIX_SIM_SENSOR", std::nullopt}};
    if (c.localSensor != nullptr)
        environment["LENTIX_SIM_SENSOR"] = c.localSensor;

    const std::string answer = c.expected ? "Yes" : "No";
    // The answer is padded to 8 characters, "Yes" with five spaces and "No" with six; with the
    // space in front that fills the column's 9.
    const std::string tableRow = "│ Camera          │ " + answer + std::string(8 - answer.size(), ' ') + "│";
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"-f"}, {"-F"}, {"-p"}})
    {
        SCOPED_TRACE(arguments[0]);
        const ProgramRun run = Run(arguments, environment);
        ASSERT_EQ(run.exitCode, 0);
        const auto lines = Lines(run.output);
        // -p prints the same table as -f among its output, so both look for the framed row.
        const std::string expected = arguments[0] == "-F" ? "Camera=" + answer : tableRow;
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << run.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Cameras, CameraRowTest,
                         ::testing::Values(CameraRowCase{"VirtualCamera", true, nullptr, true},
                                           CameraRowCase{"LocalSensor", false, "37", true},
                                           CameraRowCase{"NoCamera", false, nullptr, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgramFixture, SerialNumbersPrintLabelledAndPlainLines)
{
    const ProgramRun run = Run({"-s", "-S"});
    ASSERT_EQ(run.exitCode, 0);
    // The MAC address differs by machine and is captured instead of fixed. The parentheses of
    // "(CID)" are escaped, as they would otherwise form a group and shift the numbers of the two
    // captures. The banner comes before the match, hence a search, and "$" ties it to the end of
    // the output.
    const std::regex expected(
        "\nSerial Number: QTST000042\nCard ID \\(CID\\): 1b534d3030303030\nMAC Address:   ([^\n]*)\n"
        "\nSerial=QTST000042\nCID=1b534d3030303030\nMAC Address=([^\n]*)\n$");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(run.output, match, expected)) << run.output;
    // Both forms must print the same address, even though the test does not know which.
    EXPECT_EQ(match[1].str(), match[2].str());
}

// Running and stopping

class StopSignalTest : public ProgramFixture, public ::testing::WithParamInterface<int>
{
};

TEST_P(StopSignalTest, StopsOnTheSignalAndEndsWithZero)
{
    ProgramProcess process(ProgramPath, {"--remainroot", "--nokey", "--info", "word"}, Environment());
    ASSERT_TRUE(process.WaitForOutput("Starting web service...\n", StartLimit)) << process.Output();
    // The program's folder is its working folder.
    std::error_code error;
    // The link under /proc leads to the program's current folder. With the error code a failed
    // read gives an empty path instead of an exception, and the comparison fails.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(process.Pid()) + "/cwd", error),
              fs::path(ProgramPath).parent_path());
    process.Signal(GetParam());
    EXPECT_EQ(process.Wait(StartLimit), 0);
    const std::string output = process.Output();
    // A word alone is reported and start-up goes on.
    EXPECT_NE(output.find("[E] non-option arguments:\nword\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("Press <enter>"), std::string::npos) << output;
    const size_t received = output.find("[E] Received SIGNAL number " + std::to_string(GetParam()) + "\n");
    const size_t stopping = output.find("Stopping web service...\n");
    // A missing text gives npos, the largest size_t, which could pass the comparison of positions;
    // both are therefore asserted before it.
    ASSERT_NE(received, std::string::npos) << output;
    ASSERT_NE(stopping, std::string::npos) << output;
    EXPECT_LT(received, stopping);
    // The search starts at the stop message, so an "OK" printed during start-up does not count.
    EXPECT_NE(output.find("\nOK\n", stopping), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "Sigterm" : "Sigint"; });

TEST_F(ProgramFixture, StopsOnALineOfInputUnlessTheKeyCheckIsOff)
{
    ProgramProcess process(ProgramPath, {"--remainroot", "--info"}, Environment());
    ASSERT_TRUE(process.WaitForOutput("Press <enter> to stop the application\n", StartLimit)) << process.Output();
    process.WriteInput("\n");
    EXPECT_EQ(process.Wait(StartLimit), 0);
    EXPECT_NE(process.Output().find("Stopping web service...\n"), std::string::npos) << process.Output();
    // Shows that the line of input caused the stop and not a signal.
    EXPECT_EQ(process.Output().find("Received SIGNAL"), std::string::npos);

    // The first program has ended by now, so the lock and the ports of this sandbox can be taken
    // again.
    ProgramProcess noKey(ProgramPath, {"--remainroot", "--info", "--nokey"}, Environment());
    ASSERT_TRUE(noKey.WaitForOutput("Starting web service...\n", StartLimit)) << noKey.Output();
    noKey.WriteInput("\n");
    // Gives an unwanted stop time to show before HasEnded looks.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(noKey.HasEnded());
    noKey.Signal(SIGTERM);
    EXPECT_EQ(noKey.Wait(StartLimit), 0);
}

TEST_F(ProgramFixture, SavingAtExitWritesOneLogAndOneReportWithTheSameTimeStamp)
{
    // The name holds "<" and ">", which must appear as "&lt;" and "&gt;" in the HTML files written
    // at exit.
    WriteMainSettings("\"SaveAtExit\": true, \"SystemName\": \"Line <7>\"");
    ProgramProcess process(ProgramPath, {"--remainroot", "--nokey", "--info"}, Environment());
    ASSERT_TRUE(process.WaitForOutput("Starting web service...\n", StartLimit)) << process.Output();
    process.Signal(SIGTERM);
    ASSERT_EQ(process.Wait(StartLimit), 0);

    const auto logs = FilesIn(Folder("logs"));
    const auto reports = FilesIn(Folder("reports"));
    ASSERT_EQ(logs.size(), 1u);
    ASSERT_EQ(reports.size(), 1u);
    // The group captures the time stamp from the log's name, and the report's name is built from
    // it. The two are thus compared with each other and not with the clock, which may have moved
    // on.
    const std::regex name("log_(\\d{4}-\\d{2}-\\d{2}_\\d{2}-\\d{2}-\\d{2})\\.html");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(logs[0], match, name)) << logs[0];
    EXPECT_EQ(reports[0], "report_" + match[1].str() + ".html");

    const std::string log = ReadWholeFile(Folder("logs") + "/" + logs[0]);
    // 15 is SIGTERM. Finding it shows that the log was written after the signal arrived and not
    // before.
    EXPECT_NE(log.find("Received SIGNAL number 15"), std::string::npos);
    EXPECT_NE(log.find("Quorix Log - Line &lt;7&gt;"), std::string::npos);
    EXPECT_NE(ReadWholeFile(Folder("reports") + "/" + reports[0]).find("Quorix Report - Line &lt;7&gt;"),
              std::string::npos);
    // The settings were saved: the main file now holds every member.
    const std::string saved = sandbox.ReadFile(MainFile());
    // The file written by the test has no "Overlay" and no space before its colons, so neither
    // text below could come from a file left unchanged.
    EXPECT_NE(saved.find("\"Overlay\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"SaveAtExit\" : true"), std::string::npos) << saved;
}

TEST_F(ProgramFixture, WithoutSavingAtExitNothingIsWrittenAtExit)
{
    WriteMainSettings("\"SaveAtExit\": false");
    // Kept for the comparison at the end: saving would add members and change the spacing, so
    // equal text shows that the program did not save its settings.
    const std::string before = sandbox.ReadFile(MainFile());
    ProgramProcess process(ProgramPath, {"--remainroot", "--nokey", "--info"}, Environment());
    ASSERT_TRUE(process.WaitForOutput("Starting web service...\n", StartLimit)) << process.Output();
    process.Signal(SIGTERM);
    ASSERT_EQ(process.Wait(StartLimit), 0);
    EXPECT_TRUE(FilesIn(Folder("logs")).empty());
    EXPECT_TRUE(FilesIn(Folder("reports")).empty());
    EXPECT_EQ(sandbox.ReadFile(MainFile()), before);
}

TEST_F(ProgramFixture, OverrideIgnoresTheStoredSettings)
{
    WriteMainSettings("\"SaveAtExit\": true");
    // The defaults are ports 80 and 443: the program gets a network of its own for them.
    ProgramProcess process(
        "/usr/bin/unshare",
        {"--user", "--map-root-user", "--net", ProgramPath, "--override", "--remainroot", "--nokey", "--info"},
        Environment());
    ASSERT_TRUE(process.WaitForOutput("Starting web service...\n", StartLimit)) << process.Output();
    // Without --fork, unshare replaces itself with the program, so the process signalled here is
    // the program itself.
    process.Signal(SIGTERM);
    ASSERT_EQ(process.Wait(StartLimit), 0);
    const std::string output = process.Output();
    EXPECT_NE(output.find("[W] Ignoring stored settings and using default values.\n"), std::string::npos) << output;
    EXPECT_NE(output.find("[W] Application will remain at root level!\n"), std::string::npos) << output;
    // The stored "SaveAtExit" was not read: nothing written at exit.
    EXPECT_TRUE(FilesIn(Folder("logs")).empty());
    EXPECT_TRUE(FilesIn(Folder("reports")).empty());
}

struct ThemeCase
{
    const char* option;
    // The opposite of expected in each case, so a program that ignored the option would fail.
    bool stored;
    bool expected;
};

class ThemeOptionTest : public ProgramFixture, public ::testing::WithParamInterface<ThemeCase>
{
};

// The option wins over the main file, and the settings saved at exit keep it.
TEST_P(ThemeOptionTest, ForcesTheThemeOverTheMainFile)
{
    const ThemeCase& c = GetParam();
    // The theme is read from the file the program saves when it stops, so saving must be on.
    WriteMainSettings(std::string("\"SaveAtExit\": true, \"DarkTheme\": ") + (c.stored ? "true" : "false"));
    ProgramProcess process(ProgramPath, {c.option, "--remainroot", "--nokey", "--info"}, Environment());
    ASSERT_TRUE(process.WaitForOutput("Starting web service...\n", StartLimit)) << process.Output();
    process.Signal(SIGTERM);
    ASSERT_EQ(process.Wait(StartLimit), 0);
    const std::string saved = sandbox.ReadFile(MainFile());
    // Looks for a space before the colon, as the program writes it; the test's own line has none,
    // so the stored value alone cannot match.
    EXPECT_NE(saved.find(std::string("\"DarkTheme\" : ") + (c.expected ? "true" : "false")), std::string::npos)
        << saved;
}

INSTANTIATE_TEST_SUITE_P(Themes, ThemeOptionTest,
                         ::testing::Values(ThemeCase{"--light", true, false}, ThemeCase{"-l", true, false},
                                           ThemeCase{"--dark", false, true}, ThemeCase{"-d", false, true}),
                         [](const auto& info)
                         {
                             // gtest allows no dashes in a name: "--light" becomes "light" and
                             // "-l" becomes "Short_l". The prefix keeps the short forms apart and
                             // readable.
                             std::string name = info.param.option;
                             return name.size() == 2 ? std::string("Short_") + name[1] : name.substr(2);
                         });

// As root with an unprivileged account the program splits off its root helper, whose
// socket lies in the sandbox; the helper ends with the program.
TEST_F(ProgramFixture, RootHelperServesItsSocketInsideTheSandboxAndEndsWithTheProgram)
{
    const bool splits = geteuid() == 0 && (getpwuid(1000) != nullptr || getpwuid(999) != nullptr);
    if (!splits)
        GTEST_SKIP() << "the split needs root and an unprivileged account";
    // With closed folders the program would remain at root level, and no helper would serve the
    // socket.
    OpenFolders();
    const std::string socket = sandbox.Resolve("/tmp/quorixsock");
    ProgramProcess process(ProgramPath, {"--nokey", "--info"}, Environment());
    ASSERT_TRUE(process.WaitForOutput("Starting web service...\n", StartLimit)) << process.Output();
    struct stat info
    {
    };
    ASSERT_EQ(stat(socket.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    process.Signal(SIGTERM);
    // Wait goes on for up to five seconds until the output pipes have closed, which gives a helper
    // that still holds them time to end and remove its socket.
    EXPECT_EQ(process.Wait(StartLimit), 0);
    EXPECT_NE(stat(socket.c_str(), &info), 0) << "the helper left its socket behind";
    // No process of the program's group is left.
    EXPECT_NE(kill(-process.Pid(), 0), 0);
}
} // namespace
