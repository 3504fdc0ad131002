#pragma once

#include <string>

// Every fixed path of the system (install folder, /etc, /proc, /sys, the root-helper
// socket, the I2C device, ...) is resolved through this one relocatable root, so that
// tests and the run command can work inside a sandbox folder. The root comes from the
// environment variable QUORIX_ROOT at start-up (default "/"); it is never taken from
// settings or requests.
class SystemRoot
{
  public:
    static constexpr const char* EnvironmentVariable = "QUORIX_ROOT";

    // Well-known fixed paths (absolute, as on the device).
    static constexpr const char* InstallFolder = "/opt/TalvoTechnologies/Quorix/";
    static constexpr const char* RootHelperSocket = "/tmp/quorixsock";
    // Held locked by the running program of this installation (its single-instance check).
    static constexpr const char* InstanceLock = "/opt/TalvoTechnologies/Quorix/Quorix.lock";
    static constexpr const char* FocusDevice = "/dev/i2c-3";
    static constexpr const char* MiscStateFolder = "/var/lib/misc/";
    // Uploaded updates wait in a folder of their own (made by root, mode 0700, given to
    // the unprivileged user), never at names in /tmp that any local user could take first.
    static constexpr const char* UpdateFolder = "/opt/TalvoTechnologies/Quorix/update/";
    static constexpr const char* InstallPackage = "/opt/TalvoTechnologies/Quorix/update/quorix_install.deb";
    static constexpr const char* InstallProgram = "/opt/TalvoTechnologies/Quorix/update/quorix_install.out";
    static constexpr const char* InstallLog = "/opt/TalvoTechnologies/Quorix/update/quorix.log";

    // The current root, always ending with "/".
    static std::string Get();

    // Re-reads QUORIX_ROOT (done once automatically on first use).
    static void LoadFromEnvironment();

    // Sets the root explicitly (the test seam; the program itself uses the variable).
    static void Set(const std::string& root);

    // Maps an absolute system path onto the root: "/etc/x" -> "<root>etc/x".
    // A relative path is returned unchanged.
    static std::string Resolve(const std::string& absolutePath);

    // True when the root is the real "/".
    static bool IsReal();
};
