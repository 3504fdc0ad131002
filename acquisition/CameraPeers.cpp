/*
 * Makes the rectifier, then the recorder, by asking for their instances and discarding the
 * results.
 */
#include "acquisition/CameraPeers.h"

#include "acquisition/Dashcam.h"
#include "acquisition/Rectifier.h"

void CameraPeers::CreateThreadPeers()
{
    Rectifier::Instance();
    Dashcam::Instance();
}
