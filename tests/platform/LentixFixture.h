#pragma once

// The camera library's simulation as each test finds it: none of its environment
// variables set and its state reset, before the test and after it.
#include "Lentix.h"
#include "LentixSimulation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// The library's text of its last error.
inline std::string LastError()
{
    char text[LX_ERROR_TEXT_SIZE] = "?";
    LX_get_last_error(text, sizeof text);
    return text;
}

class LentixFixture : public ::testing::Test
{
  protected:
    void SetUp() override { ResetSimulation(); }
    void TearDown() override { ResetSimulation(); }

    static void ResetSimulation()
    {
        for (const char* name :
             {"LENTIX_SIM_SENSOR", "LENTIX_SIM_GIGE", "LENTIX_SIM_FPS", "LENTIX_SIM_VERSION", "LENTIX_SIM_CONTROL"})
            unsetenv(name);
        Lentix::Simulation::Reset();
    }
};
