#pragma once

#include <span>

// The registry of the program's process-wide objects and of the process state the layers
// keep outside them, in the order in which they serve each other: an entry may be used by
// the ones after it while they go, so it goes after them. Each object is made on its first
// use (core/ProcessWide.h), in the program by its start sequence; the tests take their
// fresh objects from this list (ResetSubsystems), and a new process-wide object gets
// its entry here.
struct ProcessObject
{
    // The class or the state, as the code names it.
    const char* name;
    // Destroys the object (the next Instance() makes a fresh one) or puts the state back
    // to its start values.
    void (*reset)();
};

// Every entry, the lowest first.
std::span<const ProcessObject> ProcessObjects();

// Every process-wide object destroyed and the state outside them back at its start
// values, last entry first. Nothing may use the objects from another thread meanwhile;
// the program itself never calls it.
void ResetSubsystems();
