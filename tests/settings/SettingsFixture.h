#pragma once

#include "core/Log.h"
#include "core/SystemRoot.h"
#include "settings/Settings.h"
#include "support/LogProbe.h"
#include "support/ProcessObjects.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// A sandbox root with fresh process-wide objects, the install folder in place, a cleared log and helpers to look at
// the settings folder and the log.
class SettingsFixture : public ::testing::Test, protected LogProbe
{
  protected:
    SettingsFixture()
    {
        std::filesystem::create_directories(install);
        Log::Instance().Clear();
    }

    std::unique_ptr<Settings> MakeSettings() { return std::make_unique<Settings>(); }

    // A file in the settings folder.
    std::string SettingsPath(const std::string& name) const { return install + ".quorix/" + name; }
    void WriteSettingsFile(const std::string& name, const std::string& content) const
    {
        std::filesystem::create_directories(install + ".quorix");
        sandbox.WriteFile(std::string(SystemRoot::InstallFolder) + ".quorix/" + name, content);
    }
    std::string ReadSettingsFile(const std::string& name) const { return ReadWholeFile(SettingsPath(name)); }
    bool SettingsFileExists(const std::string& name) const { return std::filesystem::exists(SettingsPath(name)); }

    // Names in the settings folder, sorted.
    std::vector<std::string> SettingsFolderNames() const
    {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(install + ".quorix", ignored))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    SandboxRoot sandbox;
    FreshProcessObjects fresh;
    std::string install = sandbox.Resolve(SystemRoot::InstallFolder);
};
