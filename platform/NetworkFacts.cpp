#include "platform/NetworkFacts.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fstream>
#include <sstream>

namespace platform {

namespace {

std::mutex& sharedMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<NetworkFacts>& sharedSlot() {
    static std::shared_ptr<NetworkFacts>& facts = *new std::shared_ptr<NetworkFacts>;
    return facts;
}

std::optional<std::string> settingText(const Value& settings, const char* key) {
    auto text = settings.getString(key);
    if (text && !text->empty()) return text;
    return std::nullopt;
}

// Whether /proc/net/route lists a default route (destination 0) that is up.
bool hasDefaultRoute() {
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line);  // the header
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string interface, destination, gateway;
        unsigned flags = 0;
        if (!(fields >> interface >> destination >> gateway >> std::hex >> flags)) continue;
        constexpr unsigned kRouteUp = 0x1;
        if (destination == "00000000" && (flags & kRouteUp)) return true;
    }
    return false;
}

// Whether an interface other than loopback is up and running with an IPv4
// address.
bool hasLocalLink() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* ifa = list; ifa && !found; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
        const unsigned flags = ifa->ifa_flags;
        found = (flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK);
    }
    freeifaddrs(list);
    return found;
}

}  // namespace

std::shared_ptr<NetworkFacts> NetworkFacts::shared() {
    std::lock_guard lock(sharedMutex());
    auto& slot = sharedSlot();
    if (!slot) slot = std::make_shared<HostNetworkFacts>();
    return slot;
}

void NetworkFacts::setShared(std::shared_ptr<NetworkFacts> facts) {
    std::lock_guard lock(sharedMutex());
    sharedSlot() = std::move(facts);
}

HostNetworkFacts::HostNetworkFacts(Value settings) : settings_(std::move(settings)) {}

std::optional<NetworkFacts::ReachabilityStatus> HostNetworkFacts::configuredStatus() const {
    auto text = settingText(settings_, "reachability");
    if (!text) return std::nullopt;
    if (*text == "wifi") return ReachabilityStatus::ViaWiFi;
    if (*text == "wwan") return ReachabilityStatus::ViaWWAN;
    if (*text == "none") return ReachabilityStatus::NotReachable;
    return std::nullopt;
}

NetworkFacts::ReachabilityStatus HostNetworkFacts::internetStatus() const {
    if (auto status = configuredStatus()) return *status;
    return hasDefaultRoute() ? ReachabilityStatus::ViaWiFi : ReachabilityStatus::NotReachable;
}

NetworkFacts::ReachabilityStatus HostNetworkFacts::localWiFiStatus() const {
    if (auto status = configuredStatus()) {
        return *status == ReachabilityStatus::ViaWiFi ? ReachabilityStatus::ViaWiFi
                                                      : ReachabilityStatus::NotReachable;
    }
    return hasLocalLink() ? ReachabilityStatus::ViaWiFi : ReachabilityStatus::NotReachable;
}

std::optional<std::string> HostNetworkFacts::radioAccessTechnology() const {
    return settingText(settings_, "radioAccessTechnology");
}

std::optional<NetworkFacts::Carrier> HostNetworkFacts::carrier() const {
    Carrier c{settingText(settings_, "carrierMobileCountryCode"),
              settingText(settings_, "carrierMobileNetworkCode")};
    if (!c.mobileCountryCode && !c.mobileNetworkCode) return std::nullopt;
    return c;
}

namespace {
constexpr const char* kWiFiInterface = "en0";
}  // namespace

std::vector<std::string> HostNetworkFacts::wifiInterfaceNames() const {
    if (!settingText(settings_, "wifiSSID") && !settingText(settings_, "wifiBSSID")) return {};
    return {kWiFiInterface};
}

std::optional<Dictionary> HostNetworkFacts::currentNetworkInfo(const std::string& interfaceName) const {
    if (interfaceName != kWiFiInterface) return std::nullopt;
    auto ssid = settingText(settings_, "wifiSSID");
    auto bssid = settingText(settings_, "wifiBSSID");
    if (!ssid && !bssid) return std::nullopt;
    Dictionary info;
    if (ssid) {
        info["SSID"] = *ssid;
        info["SSIDDATA"] = Bytes(ssid->begin(), ssid->end());
    }
    if (bssid) info["BSSID"] = *bssid;
    return info;
}

}  // namespace platform
