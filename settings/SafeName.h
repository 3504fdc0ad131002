#pragma once

#include <string>

// Checks for names and folders that come from module files, recipes or the SCADA side and
// are later joined to a configured folder (procedure and plug-in names, procedure
// folders, RTCC scripts, calibration files, image folders). Such a value must stay inside
// its folder: a refused value is reported and the old value kept by the caller.
class SafeName
{
  public:
    // One path component: not empty, not "." or "..", without "/" or a NUL character.
    static bool IsPlainName(const std::string& name);

    // A relative folder below the configured one: one or more plain names joined by "/".
    static bool IsRelativeFolder(const std::string& folder);

    // Logs the refusal of a value as a warning (the value is escaped for the log).
    static void LogRefused(const std::string& source, const char* key, const std::string& value);
};
