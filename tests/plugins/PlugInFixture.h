#pragma once

#include "support/LogProbe.h"
#include "support/ParameterBuilders.h"
#include "support/ProcessObjects.h"
#include "support/TestSupport.h"

#include "acquisition/Pelikor.h"
#include "core/Log.h"
#include "settings/Settings.h"

#include "PKRSimulation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// Fresh process-wide objects inside a sandbox, the simulated I/O box at its defaults
// (8 inputs, 8 outputs, 2 I/O schedulers) and a cleared log.
class PlugInFixture : public ::testing::Test, protected LogProbe
{
  protected:
    PlugInFixture()
    {
        unsetenv("PKR_SIM_CONFIG");
        unsetenv("PKR_SIM_CONTROL");
        Log::Instance().Clear();
    }

    // Replaces the simulated box before the I/O-box wrapper opens it.
    static void UseBox(const std::string& json)
    {
        std::string error;
        ASSERT_TRUE(PKR::Simulation::LoadConfig(json, &error)) << error;
    }

    // Opens the devices of the box (the wrapper opens them when it is made).
    static Pelikor& Box() { return Pelikor::Instance(); }

    static bool OutputOn(unsigned output) { return (PKR::Simulation::GetOutputs() >> output) & 1u; }

    SandboxRoot sandbox;
    FreshProcessObjects fresh;
};
