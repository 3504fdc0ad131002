#pragma once

#include "settings/Property.h"

#include <atomic>

// The running flags of the automatic camera functions are switches of the camera settings
// ("useAutoExposure", "useAutoWhiteBalance", "useAutoFocus"): a web-server thread prepares
// a function's state and then sets its flag, the process thread reads the flag before
// each image and clears it when the function ends. These are their hand-over operations.
struct RunningFlag
{
    // Publishes everything written before (release order).
    static void Set(BoolSetting& flag, bool on)
    {
        std::atomic_ref<bool>(flag.value).store(on, std::memory_order_release);
    }
    // Sees everything written before the flag was set (acquire order).
    static bool IsSet(BoolSetting& flag) { return std::atomic_ref<bool>(flag.value).load(std::memory_order_acquire); }
};
