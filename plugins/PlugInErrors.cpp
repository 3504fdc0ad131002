/*
 * Changes the last text and the count together under the lock, while GetCount reads the atomic
 * count without it.
 */
#include "plugins/PlugInErrors.h"

std::string PlugInErrors::GetLast() const
{
    MutexLock held(lock);
    return last;
}

void PlugInErrors::Count(const std::string& text)
{
    MutexLock held(lock);
    last = text;
    count.fetch_add(1, std::memory_order_relaxed);
}

void PlugInErrors::Clear()
{
    MutexLock held(lock);
    last.clear();
    count.store(0, std::memory_order_relaxed);
}
