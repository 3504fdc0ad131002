#pragma once

#include "core/Mutex.h"

#include <string>

// The texts of the settings exchange with the SCADA side, carried by the SCADA interface
// over its connector: the complete configuration ("format"), the main settings alone, and
// the name of the format the SCADA system announced last. Written and read on the
// connector's threads and by Settings::ExportToScada / Settings::ImportFromScada.
//
// `lock` guards the three texts. It is taken alone, or after Settings::Mutex(); nothing is
// called while it is held.
class ScadaExchange
{
  public:
    static constexpr const char* StartFormatData = "Format data";
    static constexpr const char* StartSetupText = "Product data";

    static inline Mutex lock;
    // The complete configuration as compact JSON.
    static inline std::string formatData GUARDED_BY(lock) = StartFormatData;
    // The main settings document as compact JSON.
    static inline std::string setupText GUARDED_BY(lock) = StartSetupText;
    static inline std::string formatName GUARDED_BY(lock);

    // The texts of a process start again (tests begin each case there).
    static void Reset()
    {
        MutexLock guard(lock);
        formatData = StartFormatData;
        setupText = StartSetupText;
        formatName.clear();
    }
};
