/*
 * Shows the device's network configuration and changes it in two stages. Reading copies the live
 * values into the shared NetworkSettings; setting validates a request against that copy and only
 * marks it as pending. HandleIPandNTP later takes the pending values, clears the marks and lets a
 * detached thread apply them after a delay. A change is therefore refused until the live values
 * have been read once. The shared settings and the applier are guarded by networkLock, while the
 * root check is atomic and needs no lock.
 */
#include "web/pages/PageSetupIp.h"

#include "acquisition/Pelikor.h"
#include "core/Helpers.h"
#include "core/Mutex.h"
#include "core/RootHelper.h"
#include "settings/JsonValue.h"
#include "settings/Settings.h"
#include "web/api/RequestBody.h"
#include "web/pages/PageSetupTime.h"
#include "web/server/AdminRoute.h"
#include "web/server/http/Request.h"
#include "web/server/http/Response.h"

#include <arpa/inet.h>
#include <atomic>
#include <bit>
#include <optional>
#include <thread>

namespace
{
// Used only when the request has no netmask key. A netmask sent as an empty string stays empty and
// is then refused for a static address.
constexpr const char* DefaultNetmask = "255.255.255.0";
constexpr const char* MdnsSuffix = ".local";

// NetworkSettings of the settings object and the seams, under one lock.
Mutex networkLock;
// Empty until SetAddressApplier provides one; HandleIPandNTP then falls back to
// ApplyThroughRootHelper.
PageSetupIp::AddressApplier addressApplier GUARDED_BY(networkLock);
std::atomic<bool (*)()> rootCheck{&Helpers::IsRoot};

// The reference points into the shared settings, so it may be used only while networkLock is held.
NetworkSettings& Network() REQUIRES(networkLock)
{
    return Settings::Instance().network;
}

bool ApplyThroughRootHelper(const NetworkSettings& wanted)
{
    return RootHelper::Instance().SetIp(wanted.mode, wanted.address, wanted.netmask, wanted.gateway, wanted.dns0,
                                        wanted.dns1);
}

bool ParseIpv4(const std::string& text, in_addr& address)
{
    return text.find('\0') == std::string::npos && inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool IsEmptyOrIpv4(const std::string& text)
{
    in_addr address{};
    return text.empty() || ParseIpv4(text, address);
}

// The I/O box can change the device's address (the ZUL-4 box cannot).
bool CanSetAddress()
{
    return Pelikor::Instance().GetHardwareKind() != HardwareKindZul4;
}

std::string Answer(bool result, bool changed)
{
    JsonValue reply;
    reply["result"] = result;
    reply["changed"] = changed;
    return reply.ToString();
}
} // namespace

PageSetupIp::PageSetupIp()
{
    AddResource(
        "^/GetIpSettings$", "POST", [this](const std::string& content) { return GetIpSettings(content); },
        WebHeaderJson);
    // Only the changing route goes through the administrator guard; reading the settings is
    // registered as a plain resource.
    AddResourcePair("^/SetIpSettings$", "POST",
                    AdminRoute::Guard([this](const ResponsePtr& response, const RequestPtr& request)
                                      { response->Write(200, SetIpSettings(request->content), HeaderJson); }));
}

void PageSetupIp::SetAddressApplier(AddressApplier applier)
{
    MutexLock lock(networkLock);
    addressApplier = std::move(applier);
}

// A null pointer restores the default check, so rootCheck can always be called without a test.
void PageSetupIp::SetRootCheck(bool (*check)())
{
    rootCheck.store(check ? check : &Helpers::IsRoot);
}

bool PageSetupIp::IsContiguousNetmask(const std::string& netmask)
{
    in_addr address{};
    if (!ParseIpv4(netmask, address))
        return false;
    const uint32_t mask = ntohl(address.s_addr);
    // Ones from the top, then only zeros: the inverted mask plus one is a power of two.
    return mask == 0xffffffffu || (mask != 0 && std::has_single_bit(static_cast<uint32_t>(~mask + 1u)));
}

std::string PageSetupIp::GetIpSettings(const std::string&)
{
    const bool canSet = CanSetAddress();
    NetworkSettings live;
    std::string mac;
    live.mode = static_cast<int>(
        Helpers::ReadNetworkSettings(live.address, live.netmask, live.gateway, live.dns0, live.dns1, mac));

    JsonValue reply;
    Json::Value& data = reply["data"];
    // The stored mode counts from 1 and the page from 0; SetIpSettings adds the one back.
    data["mode"] = live.mode - 1;
    data["ip"] = live.address;
    data["netmask"] = live.netmask;
    data["gateway"] = live.gateway;
    data["dns0"] = live.dns0;
    data["dns1"] = live.dns1;
    data["canSet"] = canSet;
    data["name"] = Helpers::GetInterfaceName();

    MutexLock lock(networkLock);
    NetworkSettings& network = Network();
    // The live configuration knows nothing of this mark, so it is carried over before the stored
    // settings are replaced.
    live.addressChanged = network.addressChanged;
    network = live;
    return reply.ToString();
}

std::string PageSetupIp::SetIpSettings(const std::string& content)
{
    const RequestBody body(content, "/SetIpSettings");
    const Json::Value& data = body.Value("data");
    // The nested object is wrapped in its own RequestBody to get the same typed access. Anything
    // but an object becomes "{}", which has no mode and is therefore refused below.
    const RequestBody fields(data.isObject() ? JsonValue(data).ToString() : std::string("{}"), "/SetIpSettings");

    bool readable = true;
    // Separates a missing key, which gets its default, from a present but unreadable value, which
    // clears readable and so rejects the whole request.
    auto text = [&](const char* key, const char* missing) -> std::string
    {
        if (!fields.Has(key))
            return missing;
        const std::optional<std::string> value = fields.Text(key);
        readable = readable && value.has_value();
        return value.value_or("");
    };
    NetworkSettings wanted;
    wanted.address = text("ip", "");
    wanted.netmask = text("netmask", DefaultNetmask);
    wanted.gateway = text("gateway", "");
    wanted.dns0 = text("dns0", "");
    wanted.dns1 = text("dns1", "");
    // The page counts the modes from 0: 0 DHCP, 1 static.
    const std::optional<int> mode = fields.Integer<int>("mode");
    wanted.mode = mode && (*mode == 0 || *mode == 1) ? *mode + 1 : static_cast<int>(IpMode::Unknown);

    bool valid = readable && wanted.mode != static_cast<int>(IpMode::Unknown);
    for (const std::string* field : {&wanted.address, &wanted.netmask, &wanted.gateway, &wanted.dns0, &wanted.dns1})
        valid = valid && IsEmptyOrIpv4(*field);
    // A static address needs the address itself and a mask the interface can use.
    if (wanted.mode == static_cast<int>(IpMode::Static))
        valid = valid && !wanted.address.empty() && IsContiguousNetmask(wanted.netmask);
    // Nothing may be prepared that cannot be applied.
    valid = valid && CanSetAddress() && rootCheck.load()();

    MutexLock lock(networkLock);
    NetworkSettings& network = Network();
    // A refused request leaves an earlier pending change untouched and reports whether there is
    // one.
    if (!valid)
        return Answer(false, network.applyPending);
    if (network.address.empty())
    {
        // The live configuration has not been read since start-up.
        network.applyPending = false;
        network.addressChanged = false;
        return Answer(false, false);
    }
    if (wanted.address != network.address || wanted.mode != network.mode)
        network.addressChanged = true;
    // The comparison is with the stored values, which may be an earlier request not yet applied.
    // Sending that request again finds no difference, but applyPending stays set.
    if (wanted.address != network.address || wanted.mode != network.mode || wanted.netmask != network.netmask ||
        wanted.gateway != network.gateway || wanted.dns0 != network.dns0 || wanted.dns1 != network.dns1)
        network.applyPending = true;
    if (network.applyPending)
    {
        // Both marks must be copied into wanted first, because the assignment below replaces the
        // whole structure, marks included.
        wanted.applyPending = true;
        wanted.addressChanged = network.addressChanged;
        network = wanted;
    }
    return Answer(true, network.applyPending);
}

// Hands a pending change to a background thread and tells the page where to find the device
// afterwards. "changed" is always filled in, "address" and "mode" only when something was pending.
void PageSetupIp::HandleIPandNTP(Json::Value& reply, bool wasGrabbing)
{
    Json::Value& ip = reply["ip"];
    NetworkSettings wanted;
    AddressApplier applier;
    bool pending = false;
    {
        MutexLock lock(networkLock);
        NetworkSettings& network = Network();
        ip["changed"] = network.addressChanged;
        pending = network.applyPending;
        if (pending)
        {
            // The thread applies what is pending now; a later request changes nothing it does.
            wanted = network;
            applier = addressApplier ? addressApplier : AddressApplier(&ApplyThroughRootHelper);
            // Cleared under the same lock that made the copy, so one pending change starts one
            // thread even if two calls overlap.
            network.applyPending = false;
            network.addressChanged = false;
        }
    }
    if (pending)
    {
        const std::chrono::seconds delay = wasGrabbing ? ApplyDelayGrabbing : ApplyDelay;
        // The thread outlives this call, so it captures copies. Being detached, it lets the reply
        // go ahead without waiting for the delay.
        std::thread(
            [wanted, applier, delay]
            {
                // sleep_for resumes after a signal until the whole time has passed.
                std::this_thread::sleep_for(delay);
                applier(wanted);
            })
            .detach();

        Settings& settings = Settings::Instance();
        {
            RecursiveMutexLock lock(settings.Mutex());
            settings.webInterfaceOpen.value = false;
        }
        std::string address = wanted.address;
        // Outside static mode the new address is not known in advance, so the page gets a name
        // instead: serial "123" gives "123.local".
        if (wanted.mode != static_cast<int>(IpMode::Static))
        {
            std::string serial;
            Pelikor::Instance().GetSerialNumber(serial);
            address = serial + MdnsSuffix;
        }
        ip["address"] = address;
        // This is the stored count, 1 for DHCP and 2 for static, not the page's count from 0.
        ip["mode"] = wanted.mode;
    }
    // Runs on each call, whether or not an address change was pending.
    PageSetupTime::ApplyPendingTimeSettings();
}
