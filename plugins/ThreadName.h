#pragma once

#include <pthread.h>

// Names the calling thread for the life of the object and gives it back the name it had
// before (a thread name holds at most 15 characters).
class ScopedThreadName
{
  public:
    static constexpr size_t BufferSize = 16;

    explicit ScopedThreadName(const char* name)
    {
        restore = pthread_getname_np(pthread_self(), previous, sizeof previous) == 0;
        pthread_setname_np(pthread_self(), name);
    }
    ~ScopedThreadName()
    {
        if (restore)
            pthread_setname_np(pthread_self(), previous);
    }
    ScopedThreadName(const ScopedThreadName&) = delete;
    ScopedThreadName& operator=(const ScopedThreadName&) = delete;

  private:
    char previous[BufferSize] = {};
    bool restore = false;
};
