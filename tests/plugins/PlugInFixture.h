#pragma once

#include "support/LogProbe.h"
#include "support/ParameterBuilders.h"
#include "support/ProcessObjects.h"
#include "support/TestSupport.h"

#include "acquisition/Camera.h"
#include "acquisition/Pelikor.h"
#include "core/Log.h"
#include "settings/Settings.h"

#include "PKRSimulation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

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

    // Starts grabbing and waits until that many images have been processed; whether
    // exactly that many were.
    static bool GrabUntil(uint32_t number)
    {
        Camera& camera = Camera::Instance();
        camera.Start();
        camera.WaitUntilReady();
        if (!camera.IsGrabbing())
            return false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (camera.GetLastProcessedImage() < number && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return camera.GetLastProcessedImage() == number;
    }

    SandboxRoot sandbox;
    FreshProcessObjects fresh;
};
