#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/Value.h"

// The system's socket-address records, for the few callers that are handed
// one; only platform code looks inside them.
struct sockaddr_in;
struct sockaddr_in6;

namespace platform {

// Facts about the phone's network: whether the internet and the local Wi-Fi
// link can be reached (asked synchronously, as the platform's reachability
// handles answer), the radio access technology of the cellular network and
// the SIM's carrier. The shared provider answers from the host's settings and
// from Linux; tests install a FakeNetworkFacts.
class NetworkFacts {
  public:
    // The platform's reachability numbers.
    enum class ReachabilityStatus { Unknown = -1, NotReachable = 0, ViaWWAN = 1, ViaWiFi = 2 };

    struct Carrier {
        std::optional<std::string> mobileCountryCode;
        std::optional<std::string> mobileNetworkCode;
        friend bool operator==(const Carrier&, const Carrier&) = default;
    };

    virtual ~NetworkFacts() = default;

    // An internet connection over the default route.
    virtual ReachabilityStatus internetStatus() const = 0;
    // The local Wi-Fi link.
    virtual ReachabilityStatus localWiFiStatus() const = 0;
    // The current radio access technology's name
    // ("CTRadioAccessTechnologyLTE"), or none without a cellular radio.
    virtual std::optional<std::string> radioAccessTechnology() const = 0;
    // The SIM's carrier, or none without one.
    virtual std::optional<Carrier> carrier() const = 0;
    // The Wi-Fi interfaces' names, as the captive-network query lists them;
    // none without Wi-Fi.
    virtual std::vector<std::string> wifiInterfaceNames() const { return {}; }
    // The current network of one Wi-Fi interface ("SSID", "BSSID" texts and
    // "SSIDDATA" bytes), or none when it has none.
    virtual std::optional<Dictionary> currentNetworkInfo(const std::string& interfaceName) const {
        return std::nullopt;
    }
    // Tells each change of these facts that a system service signals (the
    // kernel's own network changes come through NetworkChangeWatcher) until
    // the answered token goes; the callback runs on the service's thread and
    // should only hand the news on. None by default.
    virtual std::shared_ptr<void> observeChanges(std::function<void()> changed) { return nullptr; }

    // The provider in force: a HostNetworkFacts without settings unless one
    // was installed.
    static std::shared_ptr<NetworkFacts> shared();
    // nullptr goes back to the default provider.
    static void setShared(std::shared_ptr<NetworkFacts> facts);
};

class NetworkManagerWiFi;

// Facts from the host's settings where given, else from Linux. A machine here
// has no cellular radio and no SIM; its network links count as the phone's
// Wi-Fi: the internet is reachable (through Wi-Fi) when the routing table has
// a default route, and the Wi-Fi link when an interface other than loopback
// is up with an IPv4 address.
//
// Settings (a dictionary; every key optional):
//   "reachability"            "wifi", "wwan" or "none": both statuses
//   "radioAccessTechnology"   text
//   "carrierMobileCountryCode", "carrierMobileNetworkCode"   texts (either
//                             one makes a carrier)
//   "wifiSSID", "wifiBSSID"   texts (either one makes the current network of
//                             the Wi-Fi interface "en0", whatever the system
//                             says; without them the Wi-Fi interfaces and
//                             networks are the network manager's, when one is
//                             given, else there are none)
class HostNetworkFacts : public NetworkFacts {
  public:
    explicit HostNetworkFacts(Value settings = {}, std::shared_ptr<NetworkManagerWiFi> wifi = nullptr);

    ReachabilityStatus internetStatus() const override;
    ReachabilityStatus localWiFiStatus() const override;
    std::optional<std::string> radioAccessTechnology() const override;
    std::optional<Carrier> carrier() const override;
    std::vector<std::string> wifiInterfaceNames() const override;
    std::optional<Dictionary> currentNetworkInfo(const std::string& interfaceName) const override;
    std::shared_ptr<void> observeChanges(std::function<void()> changed) override;

  private:
    std::optional<ReachabilityStatus> configuredStatus() const;
    bool wifiConfigured() const;
    Value settings_;
    std::shared_ptr<NetworkManagerWiFi> wifi_;
};

// Facts a test sets field by field.
class FakeNetworkFacts : public NetworkFacts {
  public:
    ReachabilityStatus internetStatusValue = ReachabilityStatus::ViaWiFi;
    ReachabilityStatus localWiFiStatusValue = ReachabilityStatus::ViaWiFi;
    std::optional<std::string> radioAccessTechnologyValue;
    std::optional<Carrier> carrierValue;
    std::vector<std::string> wifiInterfaceNamesValue;
    std::map<std::string, Dictionary> currentNetworkInfoValue;

    ReachabilityStatus internetStatus() const override { return internetStatusValue; }
    ReachabilityStatus localWiFiStatus() const override { return localWiFiStatusValue; }
    std::optional<std::string> radioAccessTechnology() const override {
        return radioAccessTechnologyValue;
    }
    std::optional<Carrier> carrier() const override { return carrierValue; }
    std::vector<std::string> wifiInterfaceNames() const override { return wifiInterfaceNamesValue; }
    std::optional<Dictionary> currentNetworkInfo(const std::string& interfaceName) const override {
        auto it = currentNetworkInfoValue.find(interfaceName);
        if (it == currentNetworkInfoValue.end()) return std::nullopt;
        return it->second;
    }
};

// ---------------------------------------------------------------------------
// What Linux tells about this machine's network: its interfaces and their
// addresses, the routing table, the host name and name look-up. Every area
// asks these; none calls the operating system itself.
namespace net {

enum class AddressFamily { IPv4, IPv6, Link };

// One address of one interface.
struct InterfaceAddress {
    std::string interfaceName;
    AddressFamily family = AddressFamily::IPv4;
    // IPv4 and IPv6: the numeric text ("192.168.1.20", "fe80::1").
    std::string address;
    // Link: the hardware (MAC) address's bytes.
    Bytes hardwareAddress;
    bool up = false;
    bool running = false;
    bool loopback = false;
};

// Every address of every interface, in the kernel's order; none when the
// list cannot be read.
std::optional<std::vector<InterfaceAddress>> interfaceAddresses();

// Numeric text of a 4-byte IPv4 or 16-byte IPv6 address; none for any other
// length.
std::optional<std::string> numericAddress(std::span<const std::uint8_t> address);
std::string numericHost(const sockaddr_in& address);
std::string numericHost(const sockaddr_in6& address);
// The port in host byte order.
std::uint16_t portOf(const sockaddr_in& address);
std::uint16_t portOf(const sockaddr_in6& address);

// The kernel's routing table of one family, as a netlink route dump returns
// it; none when it cannot be read.
std::optional<Bytes> readRouteDump(bool ipv6);
// Walks a route dump for a gateway. IPv4: the first route of the main table
// to 0.0.0.0/0 with an IPv4 gateway. IPv6: the first route of the main table
// with an IPv6 gateway, whatever its destination. Every length is checked
// against the buffer; a malformed message ends the walk.
std::optional<std::string> gatewayFromRouteDump(std::span<const std::uint8_t> dump, bool ipv6);
// Whether a route dump holds a default route (destination /0) of the main
// table, with or without a gateway.
bool hasDefaultRouteInDump(std::span<const std::uint8_t> dump, bool ipv6);
// The same questions of the kernel's table now.
std::optional<std::string> defaultGateway(bool ipv6);
bool hasDefaultRoute();

// The machine's host name; none when it cannot be read.
std::optional<std::string> hostName();
// The first IPv4 address a host name resolves to, as numeric text.
std::optional<std::string> resolveIPv4(const std::string& hostName);

}  // namespace net

}  // namespace platform
