#include "acquisition/CameraPeers.h"

#include "acquisition/Dashcam.h"
#include "acquisition/Rectifier.h"

#include <atomic>

namespace
{
std::atomic<CameraPeers*> registered{nullptr};
} // namespace

void CameraPeers::Register(CameraPeers& peers)
{
    registered.store(&peers);
}

CameraPeers& CameraPeers::Get()
{
    if (CameraPeers* peers = registered.load())
        return *peers;
    static CameraPeers none;
    return none;
}

void CameraPeers::CreateThreadPeers()
{
    Rectifier::Instance();
    Dashcam::Instance();
}
