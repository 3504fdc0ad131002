/*
 * Hands out the peers object registered last, held as an unowned atomic pointer, or a do-nothing
 * default before that.
 */
#include "settings/SettingsPeers.h"

#include <atomic>

namespace
{
std::atomic<SettingsPeers*> registered{nullptr};
} // namespace

void SettingsPeers::Register(SettingsPeers& peers)
{
    registered.store(&peers);
}

SettingsPeers& SettingsPeers::Get()
{
    if (SettingsPeers* peers = registered.load())
        return *peers;
    static SettingsPeers none;
    return none;
}
