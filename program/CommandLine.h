#pragma once

#include <string>

// Start-up of the program: the single-instance check and the command line.

// True when another process holds the lock of this installation (a file of the install
// folder below the system root); otherwise this process takes the lock, keeps it until it
// ends and writes its process id and program path (argv[0]) into the file. A root-helper
// socket that exists is probed first. Programs of other installations do not count.
bool IsAnotherInstanceRunning(const char* programPath);

// Who holds the lock after IsAnotherInstanceRunning was true: "process <pid>, <path>"
// and the lock file; empty otherwise.
std::string GetInstanceHolder();

// False when the command line only asks for information (help, version, the tables) or
// holds an option that is not recognised: the program then ends after the options without
// starting, so it needs no single-instance check. Prints nothing.
bool IsStartRequested(int argc, char** argv);

// Creates the log and the settings, prints the start banner, makes the program's folder
// the working folder, creates the default folders and reads the options. False when the
// program is to end at once with exit code 0 (help, an informational option, an option
// that is not recognised).
bool ParseCommandLine(int argc, char** argv);

// The start banner as printed: five lines of ASCII art when TERM is set (coloured unless
// it is "dumb"), else "Quorix " and the version number on one line.
std::string GetStartBanner();

// The help text of --help for the program path, with the addresses at which the web
// interface can be reached (current IPv4 address and the I/O box's ".local" name).
std::string GetHelpText(const std::string& programPath, const std::string& ipAddress, const std::string& serialNumber,
                        int httpPort);
