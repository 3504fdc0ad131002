#pragma once

#include "core/Mutex.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

// The one object per process of a component. Every such class keeps its object here and
// offers the same three calls:
//
//   static T& Instance()       { return ProcessWide<T>::Get(); }     - the program's way in
//   static bool Exists()       { return ProcessWide<T>::Exists(); }  - where callers ask
//   static void ResetInstance() { ProcessWide<T>::Reset(); }
//
// Get makes the object on first use, with the maker the composition root set for it
// (SetMaker, program/Subsystems.cpp: the object's constructor handed the peers it needs)
// or else with its default constructor; a class whose object needs more than its
// constructor has a member `void StartUp()`, run once before the object is handed out.
// Reset destroys it, so that the next Get makes a fresh one. Tests reset every object,
// in the reverse order of the program's registry (program/ProcessObjects.h), to begin and
// end each test with fresh objects; the program never resets. Reset must not race with other threads using the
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
            current = Make();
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

    // How every later Get makes the object; set once at start-up, before other threads run.
    static void SetMaker(T* (*make)()) { maker.store(make, std::memory_order_release); }

    static void Reset()
    {
        // Still reachable while it is destroyed, as a static object would be: its
        // destructor may reach its own Instance().
        T* current = object.load(std::memory_order_acquire);
        delete current;
        object.store(nullptr, std::memory_order_release);
    }

  private:
    static T* Make()
    {
        if (T * (*make)() = maker.load(std::memory_order_acquire))
            return make();
        if constexpr (requires { new T; })
            return new T;
        else
        {
            // A class made only with its peers, asked for before the program set its maker.
            std::fputs("ProcessWide: no maker set for an object made with its peers\n", stderr);
            std::abort();
        }
    }

    static inline std::atomic<T*> object{nullptr};
    static inline std::atomic<T* (*)()> maker{nullptr};
    // Serialises making the object.
    static inline Mutex makeLock;
    static inline bool exitRegistered GUARDED_BY(makeLock) = false;
};
