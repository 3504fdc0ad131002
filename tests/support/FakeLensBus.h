#pragma once

// A lens bus for tests: records every byte written, can be made to fail, and can pass the
// positions on to the simulated camera's lens (the focus model of the camera stand-in).

#include "acquisition/LensBus.h"
#include "platform/lentix/LentixSimulation.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

class FakeLensBus : public LensBus
{
  public:
    // Takes the place of the device's bus until destroyed.
    FakeLensBus() { LensBus::Use(this); }
    ~FakeLensBus() override { LensBus::Use(nullptr); }

    bool WriteByte(uint8_t value) override
    {
        std::lock_guard lock(mutex);
        written.push_back(value);
        if (failing)
            return false;
        if (driveSimulatedLens)
            Lentix::Simulation::SetLensPosition(value);
        return true;
    }

    std::vector<uint8_t> Written()
    {
        std::lock_guard lock(mutex);
        return written;
    }

    std::atomic<bool> failing{false};
    std::atomic<bool> driveSimulatedLens{false};

  private:
    std::mutex mutex;
    std::vector<uint8_t> written;
};
