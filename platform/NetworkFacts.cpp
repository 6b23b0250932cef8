/*
 * Answers questions about the machine's network: addresses, default routes, reachability, Wi-Fi
 * and carrier. The free functions ask the system anew at each call and keep nothing. Routes are
 * read as a raw netlink dump, which separate functions then walk, so the parsing works on any
 * buffer. HostNetworkFacts puts its settings first and falls back to the host or the network
 * manager where they are silent.
 */
#include "platform/NetworkFacts.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/NetworkManagerWiFi.h"

namespace platform {

namespace {

std::mutex& sharedMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<NetworkFacts>& sharedSlot() {
    // The slot is allocated and never freed, so no destructor runs at exit and late callers can
    // still use it.
    static std::shared_ptr<NetworkFacts>& facts = *new std::shared_ptr<NetworkFacts>;
    return facts;
}

// A missing setting and an empty one count the same.
std::optional<std::string> settingText(const Value& settings, const char* key) {
    auto text = settings.getString(key);
    if (text && !text->empty()) return text;
    return std::nullopt;
}

// Whether an interface other than loopback is up and running with an IPv4
// address.
bool hasLocalLink() {
    auto addresses = net::interfaceAddresses();
    if (!addresses) return false;
    for (const auto& a : *addresses) {
        // One entry must meet all the conditions; an interface with only an IPv6 address doesn't
        // count.
        if (a.family == net::AddressFamily::IPv4 && a.up && a.running && !a.loopback) return true;
    }
    return false;
}

// A routing-table dump larger than this is not read.
constexpr std::size_t kMaxRouteDump = 4 * 1024 * 1024;

// Copied with memcpy because the offset may be unaligned. Netlink headers are in host byte order,
// so nothing is swapped. The caller must have checked that the bytes lie within the span.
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

// The family decides how many bytes are read: 4 for IPv4, 16 for IPv6. The caller must supply that
// many.
std::optional<std::string> addressText(int family, const void* bytes) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (!inet_ntop(family, bytes, text, sizeof text)) return std::nullopt;
    return std::string(text);
}

// One route of a dump, as far as the questions below need it.
struct RouteEntry {
    std::uint32_t table = 0;
    std::uint8_t destinationLength = 0;
    // Both spans point into the dump and are valid only as long as it is. Nothing means the route
    // has no such attribute.
    std::optional<std::span<const std::uint8_t>> destination;
    std::optional<std::span<const std::uint8_t>> gateway;
};

// Calls `visit` for each route of the family in the dump until it answers
// true; every length is checked against the buffer, and a malformed message
// ends the walk.
template <typename Visit>
void walkRoutes(std::span<const std::uint8_t> dump, bool ipv6, Visit visit) {
    const int family = ipv6 ? AF_INET6 : AF_INET;
    constexpr std::size_t kHeader = NLMSG_HDRLEN;
    constexpr std::size_t kRoute = NLMSG_ALIGN(sizeof(rtmsg));
    for (std::size_t at = 0; at + kHeader <= dump.size();) {
        const std::uint32_t len = readU32(dump, at);
        const std::uint16_t type = readU16(dump, at + 4);
        // Comparing with the bytes left, rather than adding to the offset, can't overflow. A
        // length below the header size would also keep the walk from moving on properly.
        if (len < kHeader || len > dump.size() - at) break;  // malformed: stop
        if (type == NLMSG_DONE || type == NLMSG_ERROR) break;
        const auto message = dump.subspan(at, len);
        // Messages start at multiples of 4: one of 61 bytes is followed by the next at 64. The
        // offset moves before the checks below, so a skipped message is still passed over.
        at += NLMSG_ALIGN(len);
        if (type != RTM_NEWROUTE || message.size() < kHeader + sizeof(rtmsg)) continue;

        rtmsg route;
        std::memcpy(&route, message.data() + kHeader, sizeof route);
        if (route.rtm_family != family) continue;
        RouteEntry entry;
        // This field has only eight bits. A table attribute, when present, replaces it with the
        // full 32-bit number.
        entry.table = route.rtm_table;
        entry.destinationLength = route.rtm_dst_len;
        for (std::size_t a = kHeader + kRoute; a + sizeof(rtattr) <= message.size();) {
            const std::uint16_t attrLen = readU16(message, a);
            const std::uint16_t attrType = readU16(message, a + 2);
            // An attribute length of 0 would leave the offset in place and loop forever. The
            // attributes read so far are still used.
            if (attrLen < sizeof(rtattr) || attrLen > message.size() - a) break;
            // The attribute header takes 4 bytes, so an IPv4 gateway of length 8 leaves a payload
            // of 4.
            const auto payload = message.subspan(a + RTA_LENGTH(0), attrLen - RTA_LENGTH(0));
            if (attrType == RTA_DST) entry.destination = payload;
            else if (attrType == RTA_GATEWAY) entry.gateway = payload;
            else if (attrType == RTA_TABLE && payload.size() >= 4) entry.table = readU32(payload, 0);
            // Rounding up may step past the message's end; the loop condition then stops the walk.
            a += RTA_ALIGN(attrLen);
        }
        if (visit(entry)) return;
    }
}

bool isDefaultRoute(const RouteEntry& route) {
    if (route.destinationLength != 0) return false;
    if (!route.destination) return true;
    for (std::uint8_t b : *route.destination) {
        if (b != 0) return false;
    }
    return true;
}

}  // namespace

// ---- net

namespace net {

// Gives one entry per address, so an interface with a link, an IPv4 and an IPv6 address appears
// three times. Nothing means the system call failed, which differs from an empty list.
std::optional<std::vector<InterfaceAddress>> interfaceAddresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceAddress> out;
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        // An interface can be listed without an address.
        if (!ifa->ifa_addr || !ifa->ifa_name) continue;
        InterfaceAddress entry;
        entry.interfaceName = ifa->ifa_name;
        entry.up = (ifa->ifa_flags & IFF_UP) != 0;
        entry.running = (ifa->ifa_flags & IFF_RUNNING) != 0;
        entry.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
        switch (ifa->ifa_addr->sa_family) {
            case AF_INET: {
                auto text = addressText(AF_INET, &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr);
                // Inside the switch this continues the loop, so the entry is left out.
                if (!text) continue;
                entry.family = AddressFamily::IPv4;
                entry.address = *text;
                break;
            }
            case AF_INET6: {
                auto text = addressText(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr);
                if (!text) continue;
                entry.family = AddressFamily::IPv6;
                entry.address = *text;
                break;
            }
            case AF_PACKET: {
                const auto* link = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
                // The stated length can exceed the array, as with InfiniBand's 20-byte addresses,
                // so the copy is limited to what the structure holds. Ethernet gives 6.
                const std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof link->sll_addr);
                entry.family = AddressFamily::Link;
                entry.hardwareAddress.assign(link->sll_addr, link->sll_addr + length);
                break;
            }
            default:
                continue;
        }
        out.push_back(std::move(entry));
    }
    freeifaddrs(list);
    return out;
}

// The length alone tells the family; any length other than 4 or 16 gives nothing.
std::optional<std::string> numericAddress(std::span<const std::uint8_t> address) {
    if (address.size() == 4) return addressText(AF_INET, address.data());
    if (address.size() == 16) return addressText(AF_INET6, address.data());
    return std::nullopt;
}

std::string numericHost(const sockaddr_in& address) {
    return addressText(AF_INET, &address.sin_addr).value_or("");
}

std::string numericHost(const sockaddr_in6& address) {
    return addressText(AF_INET6, &address.sin6_addr).value_or("");
}

// Ports are stored in network byte order.
std::uint16_t portOf(const sockaddr_in& address) { return ntohs(address.sin_port); }
std::uint16_t portOf(const sockaddr_in6& address) { return ntohs(address.sin6_port); }

// Asks the kernel for the routing table of one family and returns the raw messages joined
// together. It is all or nothing: a failed read, a timeout or a dump over the limit gives no
// result, since a partial table could lack the very route looked for.
std::optional<Bytes> readRouteDump(bool ipv6) {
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
    // The header's 16 bytes plus the 12 of rtmsg make 28.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    // The dump flag asks for the whole table instead of a single route.
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = static_cast<unsigned char>(ipv6 ? AF_INET6 : AF_INET);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
        close(fd);
        return std::nullopt;
    }
    Bytes dump;
    Bytes chunk(64 * 1024);
    bool done = false;
    while (!done) {
        ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
        // Checked before the part is added, so the dump never grows past the limit. A timeout
        // shows up as a negative count.
        if (n <= 0 || dump.size() + static_cast<std::size_t>(n) > kMaxRouteDump) {
            close(fd);
            return std::nullopt;
        }
        // The dump ends with a "done" message (or an error).
        std::span<const std::uint8_t> part(chunk.data(), static_cast<std::size_t>(n));
        // The kernel splits a long dump over several reads. This pass looks only at the headers,
        // to learn whether the last part has come.
        for (std::size_t at = 0; at + sizeof(nlmsghdr) <= part.size();) {
            std::uint32_t len = readU32(part, at);
            std::uint16_t type = readU16(part, at + 4);
            if (type == NLMSG_DONE || type == NLMSG_ERROR) done = true;
            // A length of 0 would never advance the offset.
            if (len < sizeof(nlmsghdr)) {
                done = true;
                break;
            }
            at += NLMSG_ALIGN(len);
        }
        // The closing message is kept as well; walkRoutes ends there.
        dump.insert(dump.end(), part.begin(), part.end());
    }
    close(fd);
    return dump;
}

// Returns the first fitting gateway of the main table. For IPv4 the route must be a default route;
// for IPv6 the first route with a gateway of 16 bytes is taken, whatever its destination.
std::optional<std::string> gatewayFromRouteDump(std::span<const std::uint8_t> dump, bool ipv6) {
    const std::size_t addressLength = ipv6 ? 16 : 4;
    std::optional<std::string> found;
    walkRoutes(dump, ipv6, [&](const RouteEntry& route) {
        if (route.table != RT_TABLE_MAIN) return false;
        if (!route.gateway || route.gateway->size() != addressLength) return false;
        if (!ipv6 && !isDefaultRoute(route)) return false;
        found = numericAddress(*route.gateway);
        // True ends the walk. An address that can't be written as text lets it go on to the next
        // route.
        return found.has_value();
    });
    return found;
}

// Unlike the gateway search this needs no gateway, so a default route over a point-to-point link
// counts.
bool hasDefaultRouteInDump(std::span<const std::uint8_t> dump, bool ipv6) {
    bool found = false;
    walkRoutes(dump, ipv6, [&](const RouteEntry& route) {
        found = route.table == RT_TABLE_MAIN && isDefaultRoute(route);
        return found;
    });
    return found;
}

std::optional<std::string> defaultGateway(bool ipv6) {
    auto dump = readRouteDump(ipv6);
    // An unreadable table and one without a gateway look the same to the caller.
    if (!dump || dump->empty()) return std::nullopt;
    return gatewayFromRouteDump(*dump, ipv6);
}

// Looks at IPv4 only; an unreadable table counts as no route.
bool hasDefaultRoute() {
    auto dump = readRouteDump(false);
    return dump && hasDefaultRouteInDump(*dump, false);
}

std::optional<std::string> hostName() {
    char name[256] = {0};
    // A name that is cut off may come without its zero byte; the last byte is left out of the call
    // and stays zero.
    if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    name[255] = 0;
    return std::string(name);
}

std::optional<std::string> resolveIPv4(const std::string& hostName) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // With one socket type given, the resolver doesn't list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Waits for the system's resolver, so it can block the calling thread for the length of a
    // lookup.
    if (getaddrinfo(hostName.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
    std::optional<std::string> result;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || !ai->ai_addr) continue;
        result = addressText(AF_INET, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
        break;
    }
    freeaddrinfo(found);
    return result;
}

}  // namespace net

std::shared_ptr<NetworkFacts> NetworkFacts::shared() {
    // Held while the facts are made, so concurrent first callers get the same object.
    std::lock_guard lock(sharedMutex());
    auto& slot = sharedSlot();
    // The Wi-Fi facts of the system's network manager when it runs.
    if (!slot) slot = std::make_shared<HostNetworkFacts>(Value(), NetworkManagerWiFi::system());
    return slot;
}

void NetworkFacts::setShared(std::shared_ptr<NetworkFacts> facts) {
    std::lock_guard lock(sharedMutex());
    // Callers that already hold the earlier facts keep them; only later calls of shared() see the
    // change. After nullptr the next call builds the host's facts again.
    sharedSlot() = std::move(facts);
}

HostNetworkFacts::HostNetworkFacts(Value settings, std::shared_ptr<NetworkManagerWiFi> wifi)
    : settings_(std::move(settings)), wifi_(std::move(wifi)) {}

// An unknown word counts as no setting, so the host is asked instead.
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
    // The kind of link is not examined: a wired machine with a default route also reports ViaWiFi.
    return net::hasDefaultRoute() ? ReachabilityStatus::ViaWiFi : ReachabilityStatus::NotReachable;
}

NetworkFacts::ReachabilityStatus HostNetworkFacts::localWiFiStatus() const {
    if (auto status = configuredStatus()) {
        // With "wwan" set, the internet is reachable through WWAN while local Wi-Fi is not.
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
    // One of the two codes is enough; the other may be missing in the result.
    if (!c.mobileCountryCode && !c.mobileNetworkCode) return std::nullopt;
    return c;
}

namespace {
// The interface name used for Wi-Fi facts from the settings. The name list and the lookup below
// must agree on it.
constexpr const char* kWiFiInterface = "en0";
}  // namespace

// Either setting alone is enough to make the settings answer for Wi-Fi, and the network manager is
// then not asked.
bool HostNetworkFacts::wifiConfigured() const {
    return settingText(settings_, "wifiSSID") || settingText(settings_, "wifiBSSID");
}

std::vector<std::string> HostNetworkFacts::wifiInterfaceNames() const {
    if (wifiConfigured()) return {kWiFiInterface};
    if (wifi_) return wifi_->wifiInterfaceNames();
    return {};
}

std::shared_ptr<void> HostNetworkFacts::observeChanges(std::function<void()> changed) {
    // Without the network manager there is no source of changes: the caller gets null and the
    // callback is never called.
    if (!wifi_) return nullptr;
    return wifi_->observeChanges(std::move(changed));
}

std::optional<Dictionary> HostNetworkFacts::currentNetworkInfo(const std::string& interfaceName) const {
    // The settings come first; the network manager answers only when they name no network.
    if (!wifiConfigured() && wifi_) {
        auto network = wifi_->currentNetwork(interfaceName);
        if (!network) return std::nullopt;
        Dictionary info;
        if (network->ssid) info["SSID"] = *network->ssid;
        // The raw bytes are passed on separately from the text, since a network name need not be
        // valid text.
        if (!network->ssidData.empty()) info["SSIDDATA"] = network->ssidData;
        if (network->bssid) info["BSSID"] = *network->bssid;
        return info;
    }
    if (interfaceName != kWiFiInterface) return std::nullopt;
    auto ssid = settingText(settings_, "wifiSSID");
    auto bssid = settingText(settings_, "wifiBSSID");
    // Reached with neither set when there is no network manager: no network is reported, rather
    // than an empty dictionary.
    if (!ssid && !bssid) return std::nullopt;
    Dictionary info;
    if (ssid) {
        info["SSID"] = *ssid;
        // The raw form is made from the text's bytes: "Home" gives 48 6F 6D 65.
        info["SSIDDATA"] = Bytes(ssid->begin(), ssid->end());
    }
    if (bssid) info["BSSID"] = *bssid;
    return info;
}

}  // namespace platform
