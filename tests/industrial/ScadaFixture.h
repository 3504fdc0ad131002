#pragma once

#include "industrial/scada/ScadaServer.h"
#include "support/LogProbe.h"
#include "support/ProcessObjects.h"
#include "support/TestSupport.h"

#include "platform/plantbridge/PlantBridgeSimulation.h"

#include <gtest/gtest.h>

#include <string>

// Makes a folder the working folder for as long as it lives (the program's folder, where
// the SCADA interface finds its library and writes its data files), then returns to the
// folder before.
class WorkingFolder
{
  public:
    explicit WorkingFolder(const std::string& path);
    ~WorkingFolder();
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

    // Ends with "/".
    const std::string& Path() const { return path; }

  private:
    std::string path;
    std::string previous;
};

// A sandbox root, a program folder made the working folder, and fresh process-wide
// objects (among them the simulated connector). The library is put in place by the test.
class ScadaFixture : public ::testing::Test, protected LogProbe
{
  protected:
    // Links a build of the stand-in into the program folder as libPlantBridge.so (the
    // full build is the one the test program links, so its simulation is the one seen).
    void InstallLibrary(const char* build = PLANTBRIDGE_FULL) const;

    ScadaServer& Scada() { return ScadaServer::Instance(); }
    // Init with a 640x480 grey sensor, 8 inputs and 4 outputs.
    bool InitScada() { return Scada().Init(640, 480, false, "198.18.0.1", 8, 4); }

    SandboxRoot sandbox;
    WorkingFolder folder{sandbox.Path() + "program"};
    FreshProcessObjects fresh;
};
