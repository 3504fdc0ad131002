#pragma once

// Every process-wide object of the program's registry destroyed, last entry first
// (ResetSubsystems, program/ProcessObjects.h), so that the next Instance() of each makes a
// fresh one, the process state outside them back at its start values, and then the
// simulated camera, I/O box, encoder and SCADA connector back to their defaults. Nothing
// may use the objects from another thread meanwhile.
void ResetProcessObjects();

// Fresh process-wide objects for as long as a fixture lives: resets them when made and
// again when destroyed. Declared after the fixture's SandboxRoot, the objects of a test
// are made inside its sandbox and are gone before the sandbox is removed.
class FreshProcessObjects
{
  public:
    FreshProcessObjects() { ResetProcessObjects(); }
    ~FreshProcessObjects() { ResetProcessObjects(); }
    FreshProcessObjects(const FreshProcessObjects&) = delete;
    FreshProcessObjects& operator=(const FreshProcessObjects&) = delete;
};
