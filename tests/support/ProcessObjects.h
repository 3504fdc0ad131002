#pragma once

// Every process-wide object destroyed, top layer first, so that the next Instance() of
// each makes a fresh one, and the process state outside them (network facts and
// --remainroot, exit and update mode, the SCADA exchange texts) back at its start values.
// Nothing may use the objects from another thread meanwhile.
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
