#pragma once

#include "core/Mutex.h"

#include <atomic>
#include <cstdlib>

// The one object per process of a component. Every such class keeps its object here and
// offers the same three calls:
//
//   static T& Instance()       { return ProcessWide<T>::Get(); }     - the program's way in
//   static bool Exists()       { return ProcessWide<T>::Exists(); }  - where callers ask
//   static void ResetInstance() { ProcessWide<T>::Reset(); }
//
// Get makes the object on first use (a class whose object needs more than its
// constructor has a member `void StartUp()`, run once before the object is handed out);
// Reset destroys it, so that the next Get makes a fresh one. Tests reset every object
// top layer first (tests/support/ProcessObjects.h) to begin and end each test with fresh
// objects; the program never resets. Reset must not race with other threads using the
// object.
//
// At exit the object is destroyed as a function-local static would be: after the objects
// made later, before the ones made earlier (the destruction is registered with atexit
// when the first object is complete). A class with a private constructor befriends
// ProcessWide<T>.
template <typename T> class ProcessWide
{
  public:
    static T& Get()
    {
        if (T* current = object.load(std::memory_order_acquire))
            return *current;
        MutexLock lock(makeLock);
        T* current = object.load(std::memory_order_relaxed);
        if (!current)
        {
            current = new T;
            if constexpr (requires { current->StartUp(); })
                current->StartUp();
            object.store(current, std::memory_order_release);
            if (!exitRegistered)
            {
                exitRegistered = true;
                std::atexit(&Reset);
            }
        }
        return *current;
    }

    static bool Exists() { return object.load(std::memory_order_acquire) != nullptr; }

    static void Reset()
    {
        // Still reachable while it is destroyed, as a static object would be: its
        // destructor may reach its own Instance().
        T* current = object.load(std::memory_order_acquire);
        delete current;
        object.store(nullptr, std::memory_order_release);
    }

  private:
    static inline std::atomic<T*> object{nullptr};
    // Serialises making the object.
    static inline Mutex makeLock;
    static inline bool exitRegistered GUARDED_BY(makeLock) = false;
};
