#include "cloud/QZNetworkUtils.h"
#include "platform/Context.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "diagnostics/QZStatReportManager.h"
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

// A routing-table dump larger than this is not read.
constexpr std::size_t kMaxRouteDump = 4 * 1024 * 1024;

std::uint16_t readU16(std::span<const std::uint8_t> b, std::size_t at) {
    std::uint16_t v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

std::uint32_t readU32(std::span<const std::uint8_t> b, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

std::optional<std::string> addressText(int family, const void* bytes) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (!inet_ntop(family, bytes, text, sizeof text)) return std::nullopt;
    return std::string(text);
}

// Reads the kernel's route messages of one family (a netlink route dump).
std::optional<std::vector<std::uint8_t>> readRouteDump(int family) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return std::nullopt;
    // The kernel answers at once; a read that waits longer has gone wrong.
    timeval wait{};
    wait.tv_sec = 1;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = static_cast<unsigned char>(family);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
        close(fd);
        return std::nullopt;
    }
    std::vector<std::uint8_t> dump;
    std::vector<std::uint8_t> chunk(64 * 1024);
    bool done = false;
    while (!done) {
        ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
        if (n <= 0 || dump.size() + static_cast<std::size_t>(n) > kMaxRouteDump) {
            close(fd);
            return std::nullopt;
        }
        // The dump ends with a "done" message (or an error).
        std::span<const std::uint8_t> part(chunk.data(), static_cast<std::size_t>(n));
        for (std::size_t at = 0; at + sizeof(nlmsghdr) <= part.size();) {
            std::uint32_t len = readU32(part, at);
            std::uint16_t type = readU16(part, at + 4);
            if (type == NLMSG_DONE || type == NLMSG_ERROR) done = true;
            if (len < sizeof(nlmsghdr)) {
                done = true;
                break;
            }
            at += NLMSG_ALIGN(len);
        }
        dump.insert(dump.end(), part.begin(), part.end());
    }
    close(fd);
    return dump;
}

void reportAddress(const char* type, bool preferIPv4, const std::optional<std::string>& address) {
    platform::Value value = platform::Value::dictionary();
    value.set("preferIPv4", preferIPv4);
    value.set("ip", address.value_or("null"));
    QZStatReportManager::shareInstance()->appendEventStatType(std::string(type), value, {});
}

}  // namespace

int macStrToMacNum(const char* text, std::uint8_t* mac) {
    if (!text || !mac) {
        platform::log::warning(kLogTag, "mac null !");
        return -1;
    }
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
    std::snprintf(text, 13, "%2.2x%2.2x%2.2x%2.2x%2.2x%2.2x", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
    return 0;
}

std::string QZNetworkUtils::macStringFromData(const std::optional<platform::Bytes>& data) {
    if (!data) return {};
    std::uint8_t mac[6] = {0, 0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < 6 && i < data->size(); ++i) mac[i] = (*data)[i];
    char text[20] = {0};
    macNumToStr(mac, text);
    return text;
}

platform::Bytes QZNetworkUtils::macDataFromString(std::string_view text) {
    platform::Bytes mac(6, 0);
    std::string copy(text);  // zero-terminated
    macStrToMacNum(copy.c_str(), mac.data());
    return mac;
}

std::optional<std::string> QZNetworkUtils::validateBSSID(const std::optional<std::string>& bssid) {
    if (!bssid) return std::nullopt;
    std::vector<std::string> groups;
    std::size_t start = 0;
    while (true) {
        std::size_t colon = bssid->find(':', start);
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
    char name[256] = {0};
    if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    name[255] = 0;
    return std::string(name) + ".local";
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
    if (std::strtod(version.c_str(), nullptr) < 8) {
        alert.buttons = {kAlertOK};
    } else {
        alert.buttons = {kAlertOK, kAlertSettings};
        alert.hasDelegate = true;
        alert.tag = kWiFiSettingsAlertTag;
    }
    AlertPresenter presenter;
    {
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
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    platform::Dictionary table;
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || !ifa->ifa_name || !(ifa->ifa_flags & IFF_UP)) continue;
        std::optional<std::string> text;
        const char* kind = nullptr;
        if (ifa->ifa_addr->sa_family == AF_INET) {
            text = addressText(AF_INET, &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr);
            kind = "ipv4";
        } else if (ifa->ifa_addr->sa_family == AF_INET6) {
            text = addressText(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr);
            kind = "ipv6";
        } else {
            continue;
        }
        if (!text) continue;
        table[std::string(ifa->ifa_name) + "/" + kind] = *text;
    }
    freeifaddrs(list);
    if (table.empty()) return std::nullopt;
    return table;
}

std::optional<std::string> QZNetworkUtils::deviceIPFromAddresses(
    const std::optional<platform::Dictionary>& addresses, bool preferIPv4) {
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
    reportAddress("get_device_ip", preferIPv4, address);
    return address.value_or(kNoAddress);
}

std::optional<std::string> QZNetworkUtils::getGatewayIP() { return getGatewayIP(true); }

std::optional<std::string> QZNetworkUtils::getGatewayIP(bool preferIPv4) {
    auto first = preferIPv4 ? getGatewayIPAddress() : getGatewayIPV6Address();
    if (!first || first->empty()) first = preferIPv4 ? getGatewayIPV6Address() : getGatewayIPAddress();
    reportAddress("get_gateway_ip", preferIPv4, first);
    return first;
}

std::optional<std::string> QZNetworkUtils::getGatewayIPAddress() {
    auto dump = readRouteDump(AF_INET);
    if (!dump || dump->empty()) return std::nullopt;
    return gatewayFromRouteDump(*dump, false);
}

std::optional<std::string> QZNetworkUtils::getGatewayIPV6Address() {
    auto dump = readRouteDump(AF_INET6);
    if (!dump || dump->empty()) return std::nullopt;
    return gatewayFromRouteDump(*dump, true);
}

std::optional<std::string> QZNetworkUtils::gatewayFromRouteDump(std::span<const std::uint8_t> dump,
                                                                bool ipv6) {
    const int family = ipv6 ? AF_INET6 : AF_INET;
    const std::size_t addressLength = ipv6 ? 16 : 4;
    constexpr std::size_t kHeader = NLMSG_HDRLEN;
    constexpr std::size_t kRoute = NLMSG_ALIGN(sizeof(rtmsg));
    for (std::size_t at = 0; at + kHeader <= dump.size();) {
        const std::uint32_t len = readU32(dump, at);
        const std::uint16_t type = readU16(dump, at + 4);
        if (len < kHeader || len > dump.size() - at) break;  // malformed: stop
        if (type == NLMSG_DONE || type == NLMSG_ERROR) break;
        const auto message = dump.subspan(at, len);
        at += NLMSG_ALIGN(len);
        if (type != RTM_NEWROUTE || message.size() < kHeader + sizeof(rtmsg)) continue;

        rtmsg route;
        std::memcpy(&route, message.data() + kHeader, sizeof route);
        if (route.rtm_family != family) continue;
        std::uint32_t table = route.rtm_table;
        std::optional<std::span<const std::uint8_t>> destination, gateway;
        for (std::size_t a = kHeader + kRoute; a + sizeof(rtattr) <= message.size();) {
            const std::uint16_t attrLen = readU16(message, a);
            const std::uint16_t attrType = readU16(message, a + 2);
            if (attrLen < sizeof(rtattr) || attrLen > message.size() - a) break;
            const auto payload = message.subspan(a + RTA_LENGTH(0), attrLen - RTA_LENGTH(0));
            if (attrType == RTA_DST) destination = payload;
            else if (attrType == RTA_GATEWAY) gateway = payload;
            else if (attrType == RTA_TABLE && payload.size() >= 4) table = readU32(payload, 0);
            a += RTA_ALIGN(attrLen);
        }
        if (table != RT_TABLE_MAIN) continue;
        if (!gateway || gateway->size() != addressLength) continue;
        if (!ipv6) {
            // The default route: destination 0.0.0.0/0.
            if (route.rtm_dst_len != 0) continue;
            if (destination &&
                (destination->size() != 4 || readU32(*destination, 0) != 0)) continue;
        }
        if (auto text = addressText(family, gateway->data())) return text;
    }
    return std::nullopt;
}

std::string QZNetworkUtils::hostFromSockaddr4(const sockaddr_in& address) {
    return addressText(AF_INET, &address.sin_addr).value_or("");
}

std::string QZNetworkUtils::hostFromSockaddr6(const sockaddr_in6& address) {
    return addressText(AF_INET6, &address.sin6_addr).value_or("");
}

std::uint16_t QZNetworkUtils::portFromSockaddr4(const sockaddr_in& address) {
    return ntohs(address.sin_port);
}

std::uint16_t QZNetworkUtils::portFromSockaddr6(const sockaddr_in6& address) {
    return ntohs(address.sin6_port);
}

bool QZNetworkUtils::getHost(std::optional<std::string>* host, std::uint16_t* port, int* family,
                             const platform::Bytes& address) {
    if (address.size() >= 16 && address[1] == kFamilyIPv6 && address.size() >= 28) {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        std::memcpy(&in6.sin6_port, address.data() + 2, 2);
        std::memcpy(&in6.sin6_flowinfo, address.data() + 4, 4);
        std::memcpy(&in6.sin6_addr, address.data() + 8, 16);
        std::memcpy(&in6.sin6_scope_id, address.data() + 24, 4);
        if (host) *host = hostFromSockaddr6(in6);
        if (port) *port = portFromSockaddr6(in6);
        if (family) *family = kFamilyIPv6;
        return true;
    }
    if (address.size() >= 16 && address[1] == kFamilyIPv4) {
        sockaddr_in in4{};
        in4.sin_family = AF_INET;
        std::memcpy(&in4.sin_port, address.data() + 2, 2);
        std::memcpy(&in4.sin_addr, address.data() + 4, 4);
        if (host) *host = hostFromSockaddr4(in4);
        if (port) *port = portFromSockaddr4(in4);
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
