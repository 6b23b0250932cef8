/*
 * Looks up the phone's Wi-Fi network, its own addresses and its gateway through the platform
 * layer, converts MAC text and bytes, and decodes socket-address bytes. The Wi-Fi queries share
 * fetchSSIDInfo, the phone's address goes from getDeviceIPes through deviceIPFromAddresses, and
 * the helpers that take raw socket-address bytes all decode through getHost. The device and
 * gateway look-ups also report their result to the statistics sink when there is one. The only
 * state an object keeps is the alert presenter, guarded by mutex_; openSystemSettingPage shows the
 * alert and alertView handles the tapped button.
 */
#include "cloud/QZNetworkUtils.h"
#include "platform/Context.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "cloud/QZStatEventSink.h"
#include "platform/DeviceFacts.h"
#include "platform/Log.h"
#include "platform/NetworkFacts.h"

namespace {

constexpr const char* kLogTag = "QZNetworkUtils";

constexpr const char* kSSIDKey = "SSID";
constexpr const char* kBSSIDKey = "BSSID";

// The alert's texts.
constexpr const char* kAlertTitle = "请到系统设置页手动设置WIFI";
constexpr const char* kAlertMessage = "设置-》通用";
constexpr const char* kAlertOK = "OK";
constexpr const char* kAlertSettings = "设置";

// A missing address is reported as the text "null", so the event has an "ip" entry either way.
// Without a current sink nothing is sent.
void reportAddress(const char* type, bool preferIPv4, const std::optional<std::string>& address) {
    platform::Value value = platform::Value::dictionary();
    value.set("preferIPv4", platform::Value(preferIPv4));
    value.set("ip", address.value_or("null"));
    if (auto sink = QZStatEventSink::current()) sink->appendEventStatType(std::string(type), value, {});
}

}  // namespace

int macStrToMacNum(const char* text, std::uint8_t* mac) {
    if (!text || !mac) {
        platform::log::warning(kLogTag, "mac null !");
        return -1;
    }
    // Once the terminating zero has been seen no later character is read, and the remaining bytes
    // become 0. For "1a2" the first byte is 0x1a, the second 0x02 and the other four 0.
    bool ended = false;
    for (int i = 0; i < 6; ++i) {
        // The pair as a short text that ends at the first zero character.
        char pair[3] = {0, 0, 0};
        for (int k = 0; k < 2 && !ended; ++k) {
            char c = text[2 * i + k];
            if (c == 0) ended = true;
            else pair[k] = c;
        }
        mac[i] = 0;
        int digits = pair[0] == 0 ? 0 : (pair[1] == 0 ? 1 : 2);
        // Works from the last digit back to the first, so the shift is 0 for the low half and 4
        // for the high half: "1a" gives 10, then 10 | (1 << 4) = 0x1a. A lone digit lands in the
        // low half.
        for (int j = digits - 1, shift = 0; j >= 0; --j, shift += 4) {
            char c = pair[j];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            int value;
            if (c >= '0' && c <= '9') value = c - '0';
            else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
            else {
                char line[32];
                std::snprintf(line, sizeof line, "error str_tmp[j]=%c \n!", c);
                platform::log::warning(kLogTag, line);
                return -1;
            }
            mac[i] = static_cast<std::uint8_t>(mac[i] | (value << shift));
        }
    }
    return 0;
}

int macNumToStr(const std::uint8_t* mac, char* text) {
    if (!mac || !text) return -1;
    // The size 13 is twelve digits and the terminating zero, so text needs at least that much
    // room. The two-digit format writes the byte 5 as "05", which keeps the length fixed.
    std::snprintf(text, 13, "%2.2x%2.2x%2.2x%2.2x%2.2x%2.2x", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
    return 0;
}

std::string QZNetworkUtils::macStringFromData(const std::optional<platform::Bytes>& data) {
    if (!data) return {};
    std::uint8_t mac[6] = {0, 0, 0, 0, 0, 0};
    // Stops at six bytes or at the end of the data, whichever comes first: the two bytes 0a ff
    // give "0aff00000000".
    for (std::size_t i = 0; i < 6 && i < data->size(); ++i) mac[i] = (*data)[i];
    char text[20] = {0};
    macNumToStr(mac, text);
    return text;
}

platform::Bytes QZNetworkUtils::macDataFromString(std::string_view text) {
    platform::Bytes mac(6, 0);
    std::string copy(text);  // zero-terminated
    // The result code is not passed on, and the caller gets six bytes whatever the text was. Code
    // that must tell bad text from real bytes has to call macStrToMacNum itself.
    macStrToMacNum(copy.c_str(), mac.data());
    return mac;
}

// Splits at the colons and joins again only if some group was padded: "a:1b:2" becomes "0a:1b:02".
// Only the length of a group is looked at, so empty and longer groups stay as they are.
std::optional<std::string> QZNetworkUtils::validateBSSID(const std::optional<std::string>& bssid) {
    if (!bssid) return std::nullopt;
    std::vector<std::string> groups;
    std::size_t start = 0;
    while (true) {
        std::size_t colon = bssid->find(':', start);
        // For the last group colon is npos, and the huge count makes substr take the rest of the
        // text.
        groups.push_back(bssid->substr(start, colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    bool padded = false;
    for (auto& g : groups) {
        if (g.size() == 1) {
            g.insert(g.begin(), '0');
            padded = true;
        }
    }
    if (!padded) return bssid;
    std::string out;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (i) out += ':';
        out += groups[i];
    }
    return out;
}

std::shared_ptr<QZNetworkUtils> QZNetworkUtils::shareInstance() {
    return platform::Context::current()->instance<QZNetworkUtils>();
}

std::optional<platform::Dictionary> QZNetworkUtils::fetchSSIDInfo() {
    auto facts = platform::NetworkFacts::shared();
    std::optional<platform::Dictionary> info;
    for (const auto& name : facts->wifiInterfaceNames()) {
        info = facts->currentNetworkInfo(name);
        if (info && !info->empty()) return info;
    }
    return info;
}

std::optional<std::string> QZNetworkUtils::fetchSSID() {
    auto info = fetchSSIDInfo();
    if (!info) return std::nullopt;
    auto it = info->find(kSSIDKey);
    if (it == info->end() || !it->second.asString()) return std::nullopt;
    return *it->second.asString();
}

std::optional<std::string> QZNetworkUtils::fetchBSSID() {
    auto info = fetchSSIDInfo();
    if (!info) return std::nullopt;
    auto it = info->find(kBSSIDKey);
    if (it == info->end() || !it->second.asString()) return std::nullopt;
    return validateBSSID(*it->second.asString());
}

std::optional<std::string> QZNetworkUtils::hostname() const {
    auto name = platform::net::hostName();
    if (!name) return std::nullopt;
    return *name + ".local";
}

void QZNetworkUtils::setAlertPresenter(AlertPresenter presenter) {
    std::lock_guard lock(mutex_);
    presenter_ = std::move(presenter);
}

void QZNetworkUtils::openSystemSettingPage() {
    Alert alert;
    alert.title = kAlertTitle;
    alert.message = kAlertMessage;
    std::string version = platform::DeviceFacts::shared()->systemVersion();
    // strtod reads the leading number, so "7.1.2" counts as 7.1 and gets one button, while "10.3"
    // gets both. Text without a leading number counts as 0 and also gets one button.
    if (std::strtod(version.c_str(), nullptr) < 8) {
        alert.buttons = {kAlertOK};
    } else {
        alert.buttons = {kAlertOK, kAlertSettings};
        // The settings button has index 1, the one alertView acts on. The one-button alert keeps
        // tag 0, so alertView ignores it.
        alert.hasDelegate = true;
        alert.tag = kWiFiSettingsAlertTag;
    }
    AlertPresenter presenter;
    {
        // The presenter is copied under the lock and called after its release: it is foreign code
        // that may call setAlertPresenter, which takes the same non-recursive mutex.
        std::lock_guard lock(mutex_);
        presenter = presenter_;
    }
    if (presenter) presenter(alert);
    else platform::log::info(kLogTag, "alert: " + alert.title);
}

void QZNetworkUtils::alertView(const Alert& alert, std::int64_t buttonIndex) {
    if (alert.tag == kWiFiSettingsAlertTag && buttonIndex == 1) {
        platform::DeviceFacts::shared()->openURL(kSettingsURL);
    }
}

std::optional<platform::Dictionary> QZNetworkUtils::getDeviceIPes() {
    auto addresses = platform::net::interfaceAddresses();
    if (!addresses) return std::nullopt;
    platform::Dictionary table;
    for (const auto& entry : *addresses) {
        // Link-layer entries carry no IP address. Whatever passes this test and is not IPv4 is
        // filed under "ipv6".
        if (!entry.up || entry.family == platform::net::AddressFamily::Link) continue;
        const char* kind = entry.family == platform::net::AddressFamily::IPv4 ? "ipv4" : "ipv6";
        table[entry.interfaceName + "/" + kind] = platform::Value(entry.address);
    }
    if (table.empty()) return std::nullopt;
    return table;
}

std::optional<std::string> QZNetworkUtils::deviceIPFromAddresses(
    const std::optional<platform::Dictionary>& addresses, bool preferIPv4) {
    // The order of each list is the order of choice, and the keys must match those getDeviceIPes
    // builds. With "en0/ipv4" and "pdp_ip0/ipv6" both present, preferIPv4 picks the first, while
    // the other list picks the second because its IPv6 keys come before its IPv4 ones.
    static const std::vector<std::string> kPreferIPv4 = {"en0/ipv4"};
    static const std::vector<std::string> kAny = {"utun/ipv6",  "en0/ipv6",  "pdp_ip0/ipv6",
                                                  "utun/ipv4",  "en0/ipv4",  "pdp_ip0/ipv4"};
    if (!addresses) return std::nullopt;
    for (const auto& key : preferIPv4 ? kPreferIPv4 : kAny) {
        auto it = addresses->find(key);
        if (it != addresses->end() && it->second.asString()) return *it->second.asString();
    }
    return std::nullopt;
}

std::string QZNetworkUtils::getDeviceIP(bool preferIPv4) {
    auto address = deviceIPFromAddresses(getDeviceIPes(), preferIPv4);
    // The report gets the optional before the fallback is applied, so a missing address is
    // reported as "null" while the caller receives kNoAddress.
    reportAddress("get_device_ip", preferIPv4, address);
    return address.value_or(kNoAddress);
}

std::optional<std::string> QZNetworkUtils::getGatewayIP() { return getGatewayIP(true); }

std::optional<std::string> QZNetworkUtils::getGatewayIP(bool preferIPv4) {
    auto first = preferIPv4 ? getGatewayIPAddress() : getGatewayIPV6Address();
    // An empty text counts as no gateway here. If the other family has none either, its answer is
    // returned as it is; the event carries the requested preference, not the family that answered.
    if (!first || first->empty()) first = preferIPv4 ? getGatewayIPV6Address() : getGatewayIPAddress();
    reportAddress("get_gateway_ip", preferIPv4, first);
    return first;
}

std::optional<std::string> QZNetworkUtils::getGatewayIPAddress() {
    return platform::net::defaultGateway(false);
}

std::optional<std::string> QZNetworkUtils::getGatewayIPV6Address() {
    return platform::net::defaultGateway(true);
}

std::optional<std::string> QZNetworkUtils::gatewayFromRouteDump(std::span<const std::uint8_t> dump,
                                                                bool ipv6) {
    return platform::net::gatewayFromRouteDump(dump, ipv6);
}

std::string QZNetworkUtils::hostFromSockaddr4(const sockaddr_in& address) {
    return platform::net::numericHost(address);
}

std::string QZNetworkUtils::hostFromSockaddr6(const sockaddr_in6& address) {
    return platform::net::numericHost(address);
}

std::uint16_t QZNetworkUtils::portFromSockaddr4(const sockaddr_in& address) {
    return platform::net::portOf(address);
}

std::uint16_t QZNetworkUtils::portFromSockaddr6(const sockaddr_in6& address) {
    return platform::net::portOf(address);
}

bool QZNetworkUtils::getHost(std::optional<std::string>* host, std::uint16_t* port, int* family,
                             const platform::Bytes& address) {
    // The port in network order at 2, the IPv4 address at 4, the IPv6 one at 8.
    const auto portAt2 = [&] { return static_cast<std::uint16_t>(address[2] << 8 | address[3]); };
    // The size is tested first so that address[1] exists. Bytes marked IPv6 but only 16 to 27 long
    // fail here, fail the family test below as well, and end in the failure branch.
    if (address.size() >= 16 && address[1] == kFamilyIPv6 && address.size() >= 28) {
        // An address that cannot be formatted gives an empty host, yet the call still succeeds
        // with port and family set.
        if (host) *host = platform::net::numericAddress(std::span(address).subspan(8, 16)).value_or("");
        // The first byte is the high one: 1f 90 gives 0x1f90, which is 8080.
        if (port) *port = portAt2();
        if (family) *family = kFamilyIPv6;
        return true;
    }
    if (address.size() >= 16 && address[1] == kFamilyIPv4) {
        if (host) *host = platform::net::numericAddress(std::span(address).subspan(4, 4)).value_or("");
        if (port) *port = portAt2();
        if (family) *family = kFamilyIPv4;
        return true;
    }
    if (host) host->reset();
    if (port) *port = 0;
    if (family) *family = 0;
    return false;
}

bool QZNetworkUtils::getHost(std::optional<std::string>* host, std::uint16_t* port,
                             const platform::Bytes& address) {
    return getHost(host, port, nullptr, address);
}

// This and the helpers below pass null for the parts they don't need. They rely on getHost filling
// the outputs on failure too, so bad bytes give no host, port 0 or family 0, and both family tests
// answer false.
std::optional<std::string> QZNetworkUtils::hostFromAddress(const platform::Bytes& address) {
    std::optional<std::string> host;
    getHost(&host, nullptr, nullptr, address);
    return host;
}

std::uint16_t QZNetworkUtils::portFromAddress(const platform::Bytes& address) {
    std::uint16_t port = 0;
    getHost(nullptr, &port, nullptr, address);
    return port;
}

int QZNetworkUtils::familyFromAddress(const platform::Bytes& address) {
    int family = 0;
    getHost(nullptr, nullptr, &family, address);
    return family;
}

bool QZNetworkUtils::isIPv4Address(const platform::Bytes& address) {
    return familyFromAddress(address) == kFamilyIPv4;
}

bool QZNetworkUtils::isIPv6Address(const platform::Bytes& address) {
    return familyFromAddress(address) == kFamilyIPv6;
}
