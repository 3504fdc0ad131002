#pragma once

// The camera fixture with the encoder stand-in in the working folder: the recorder loads
// "./libKVREncoder.so" from there. The folder holds a link to the built library, which the
// test program also links for its control interface, so both are the same library.

#include "CameraFixture.h"

#include "KVRSimulation.h"
#include "acquisition/Dashcam.h"
#include "settings/SettingsKvr.h"

#include <unistd.h>

#include <filesystem>
#include <string>

// Makes a folder the working folder for as long as the object lives.
class WorkingFolder
{
  public:
    explicit WorkingFolder(const std::string& folder)
    {
        std::filesystem::create_directories(folder);
        char buffer[4096];
        if (getcwd(buffer, sizeof buffer) != nullptr)
            previous = buffer;
        if (chdir(folder.c_str()) != 0)
            ADD_FAILURE() << "cannot change to " << folder;
    }
    ~WorkingFolder()
    {
        if (!previous.empty() && chdir(previous.c_str()) != 0)
            ADD_FAILURE() << "cannot change back to " << previous;
    }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

  private:
    std::string previous;
};

class DashcamFixture : public CameraFixture
{
  protected:
    static constexpr const char* BuiltLibrary = QUORIX_BINARY_DIR "/libKVREncoder.so";

    DashcamFixture()
    {
        KVR::Simulation::Reset();
        settings.directoryVideo.value = videoFolder;
        std::filesystem::create_directories(settings.settingsFolder);
        // Plenty of memory for the history unless a test says otherwise.
        SetAvailableMemory(4096);
    }

    // The stand-in in the working folder.
    void InstallLibrary() const { std::filesystem::create_symlink(BuiltLibrary, programFolder + "/libKVREncoder.so"); }

    // What the sandbox's /proc/meminfo tells.
    void SetAvailableMemory(int64_t mebibytes) const
    {
        sandbox.WriteFile("/proc/meminfo",
                          "MemTotal:       16000000 kB\nMemAvailable:   " + std::to_string(mebibytes * 1024) + " kB\n");
    }

    const std::string programFolder = sandbox.Path() + "program";
    const std::string videoFolder = sandbox.Path() + "videos";
    WorkingFolder workingFolder{programFolder};
    SettingsKvr& kvr = settings.kvr;
};
