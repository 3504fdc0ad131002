#pragma once

#include <string>

// Start-up of the program: the single-instance check and the command line.

// True when pidof reports more than one process of this program's file name (the
// program path as given in argv[0]). A root-helper socket that exists is probed first.
bool IsAnotherInstanceRunning(const char* programPath);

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
