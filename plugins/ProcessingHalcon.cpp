/*
 * Routes access to the single process-wide object, and its reset, through ProcessWide.
 */
#include "plugins/ProcessingHalcon.h"

#include "core/ProcessWide.h"

ProcessingHalcon& ProcessingHalcon::Instance()
{
    return ProcessWide<ProcessingHalcon>::Get();
}

void ProcessingHalcon::ResetInstance()
{
    ProcessWide<ProcessingHalcon>::Reset();
}
