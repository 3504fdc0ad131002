#pragma once

#include <string>

// The one table of outside programs the system starts. Each entry has its absolute
// path on the device; the path is resolved through the system root, so a sandbox root
// holds stub scripts in place of the real programs. Tests may also point one entry
// somewhere else directly.
enum class Program
{
    Pidof,
    Systemctl,
    Timedatectl,
    Ifup,
    Ifdown,
    Ping,
    Readelf,
    Zip,
    Dpkg,
    AptGet,
    SystemdRun,
    Runuser,
    Pgrep,
    Reboot,
    Shutdown,
    JupyterLab,
    Bash,
    Mv,
    Chmod,
    Sleep,
    Jupyter,
    Count
};

class ProgramTable
{
  public:
    // The absolute path of the program on the device ("/usr/bin/pidof").
    static const char* DevicePath(Program program);

    // The short name ("pidof").
    static const char* Name(Program program);

    // The path actually started: an override if one is set, else the device path
    // resolved through the system root.
    static std::string Path(Program program);

    // Test seam: start this file in place of the program (empty text removes it).
    static void Override(Program program, const std::string& path);
    static void ClearOverrides();
};
