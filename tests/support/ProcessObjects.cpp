#include "support/ProcessObjects.h"

#include "program/ProcessObjects.h"

#include "platform/kvr/KVRSimulation.h"
#include "platform/lentix/LentixSimulation.h"
#include "platform/pkr/PKRSimulation.h"
#include "platform/plantbridge/PlantBridgeSimulation.h"

void ResetProcessObjects()
{
    ResetSubsystems();
    // The simulated devices live for the whole process; back to their defaults only once
    // the wrappers above them have closed their devices (the connector forgets the
    // callbacks of the SCADA interface reset above).
    Lentix::Simulation::Reset();
    PKR::Simulation::Reset();
    KVR::Simulation::Reset();
    PlantBridge::Simulation::Reset();
}
