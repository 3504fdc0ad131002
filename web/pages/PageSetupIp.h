#pragma once

#include "settings/NetworkSettings.h"
#include "web/server/WebPage.h"

#include <chrono>
#include <functional>
#include <string>

namespace Json
{
class Value;
}

// The network dialog's routes. GetIpSettings reads the live configuration of the network
// interface and keeps it in the settings' NetworkSettings; SetIpSettings records the
// address, mode, net mask, gateway and name servers the user wants there as a pending
// change. Nothing is applied by these routes: the general settings apply a pending change
// through HandleIPandNTP, which tells the browser where to reconnect and hands the values
// to the root helper on a short-lived thread.
//
// Every value is checked here before it is stored: texts must be empty or dotted IPv4
// addresses, a static address needs an address and a contiguous net mask, and a change is
// refused on an I/O box that cannot set its address or when the program did not start as
// root. SetIpSettings needs the administrator right.
//
// NetworkSettings is read and written only under this page's lock; the address thread
// works on a copy taken when it is started.
class PageSetupIp : public WebPage
{
  public:
    PageSetupIp();
    ~PageSetupIp() override = default;

    // What carries out an address change (by default RootHelper::SetIp); tests record it.
    using AddressApplier = std::function<bool(const NetworkSettings& wanted)>;
    static void SetAddressApplier(AddressApplier applier);
    // Whether the program counts as started as root (default Helpers::IsRoot).
    static void SetRootCheck(bool (*check)());

    // The waits of the address thread before it applies the change: longer while grabbing,
    // so that the reply of the general settings reaches the browser first.
    static constexpr std::chrono::seconds ApplyDelay{1};
    static constexpr std::chrono::seconds ApplyDelayGrabbing{3};

    // Applies the pending address and NTP changes for the general settings: writes
    // reply["ip"] ("changed"; with a pending address change also "address", where the
    // browser reconnects, and "mode", 1 DHCP, 2 static) and starts the address thread.
    static void HandleIPandNTP(Json::Value& reply, bool wasGrabbing);

    // A net mask of leading one bits (1 to 32 of them) in dotted form.
    static bool IsContiguousNetmask(const std::string& netmask);

  private:
    std::string GetIpSettings(const std::string& content);
    std::string SetIpSettings(const std::string& content);
};
