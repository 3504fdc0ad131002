#pragma once

#include "core/Mutex.h"

#include <atomic>
#include <string>

// The error count and the last error text of a plug-in back end: written by the thread
// that calls the plug-in, read by status queries on any thread. Its lock is a leaf, taken
// after every lock of the managers.
class PlugInErrors
{
  public:
    int GetCount() const { return count.load(std::memory_order_relaxed); }
    std::string GetLast() const EXCLUDES(lock);
    // One more error, with its text as the last one.
    void Count(const std::string& text) EXCLUDES(lock);
    void Clear() EXCLUDES(lock);

  private:
    mutable Mutex lock;
    std::atomic<int> count{0};
    std::string last GUARDED_BY(lock);
};
