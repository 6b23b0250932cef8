/*
 * Checks the network look-ups from three sides: settable Wi-Fi and device facts, byte buffers
 * built by hand, and the real machine. Fakes are installed as shared state, so a test that
 * installs one puts nullptr back before it ends. The route tests feed RouteDump's bytes straight
 * to the walker, so their results do not depend on the routes of the host. The live tests compare
 * an answer with the kernel's own table where they can, and otherwise check only that it parses as
 * an address.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "cloud/QZNetworkUtils.h"
#include "platform/DeviceFacts.h"
#include "platform/NetworkFacts.h"
#include "testing/Sandbox.h"

// Routes below name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using platform::Bytes;
using platform::Dictionary;
using platform::Value;

namespace {

// Installs fake network facts for one test.
class FakeWiFi {
public:
    // The default initialiser of facts runs before this body although the field is declared below
    // it, so a live object is installed here, not a null pointer.
    FakeWiFi() { platform::NetworkFacts::setShared(facts); }
    // Runs also when an ASSERT leaves the test early, so the fake cannot leak into the next test.
    ~FakeWiFi() { platform::NetworkFacts::setShared(nullptr); }
    std::shared_ptr<platform::FakeNetworkFacts> facts = std::make_shared<platform::FakeNetworkFacts>();
};

}  // namespace

TEST(QZNetworkUtils, WiFiNetworkFromTheFirstInterfaceThatHasOne) {
    FakeWiFi wifi;
    EXPECT_FALSE(QZNetworkUtils::fetchSSIDInfo());
    EXPECT_FALSE(QZNetworkUtils::fetchSSID());
    EXPECT_FALSE(QZNetworkUtils::fetchBSSID());

    // The listed order decides, not the name. en1 comes first but has an empty dictionary and is
    // passed over; en0 then wins over en2, which also has a network.
    wifi.facts->wifiInterfaceNamesValue = {"en1", "en0", "en2"};
    wifi.facts->currentNetworkInfoValue["en1"] = Dictionary{};
    wifi.facts->currentNetworkInfoValue["en0"] = Dictionary{{"SSID", "home"}, {"BSSID", "a:b:c:d:e:f"}};
    wifi.facts->currentNetworkInfoValue["en2"] = Dictionary{{"SSID", "other"}};
    EXPECT_EQ(QZNetworkUtils::fetchSSID(), "home");
    // Each one-digit part of the BSSID is padded to two digits, so "a:b" becomes "0a:0b".
    EXPECT_EQ(QZNetworkUtils::fetchBSSID(), "0a:0b:0c:0d:0e:0f");

    // No interface has a network: the last one read (empty) is the answer.
    wifi.facts->currentNetworkInfoValue.erase("en0");
    wifi.facts->currentNetworkInfoValue.erase("en2");
    // en1 still has its empty dictionary, but en2 is read last and has no entry at all, so the
    // result is absent. Giving en2 an empty dictionary turns the same look-up into a present but
    // empty one.
    EXPECT_FALSE(QZNetworkUtils::fetchSSIDInfo());
    wifi.facts->currentNetworkInfoValue["en2"] = Dictionary{};
    ASSERT_TRUE(QZNetworkUtils::fetchSSIDInfo());
    EXPECT_TRUE(QZNetworkUtils::fetchSSIDInfo()->empty());
    EXPECT_FALSE(QZNetworkUtils::fetchSSID());
}

TEST(QZNetworkUtils, MachineWithoutWiFiHasNoNetwork) {
    platform::NetworkFacts::setShared(nullptr);
    EXPECT_FALSE(QZNetworkUtils::fetchSSID());
    EXPECT_FALSE(QZNetworkUtils::fetchBSSID());
}

TEST(QZNetworkUtils, DeviceAddressChoice) {
    // Keys join an interface name and a family with a slash and must match exactly. With
    // preferIPv4 set, en0/ipv4 is taken and neither cellular nor IPv6 stands in for it. Without
    // it, utun goes before en0, IPv6 goes before IPv4 on en0, and pdp_ip0 can still answer. In
    // "tunnel first" the table holds two utun addresses and the IPv6 one, fd00::2, is chosen.
    // Loopback does not count as usable.
    struct Case {
        const char* name;
        Dictionary table;
        bool preferIPv4;
        std::optional<std::string> expected;
    } cases[] = {
        {"v4 wanted, only cellular", {{"pdp_ip0/ipv4", "10.1.1.1"}, {"en0/ipv6", "fe80::1"}}, true, std::nullopt},
        {"v4 wanted", {{"en0/ipv4", "192.168.1.2"}, {"en0/ipv6", "fe80::1"}}, true, "192.168.1.2"},
        {"v6 before v4 on en0", {{"en0/ipv4", "192.168.1.2"}, {"en0/ipv6", "fe80::1"}}, false, "fe80::1"},
        {"tunnel first", {{"utun/ipv4", "10.8.0.2"}, {"en0/ipv6", "fe80::1"}, {"utun/ipv6", "fd00::2"}}, false, "fd00::2"},
        {"utun0 is not utun", {{"utun0/ipv6", "fd00::2"}, {"pdp_ip0/ipv4", "10.1.1.1"}}, false, "10.1.1.1"},
        {"nothing usable", {{"lo/ipv4", "127.0.0.1"}}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QZNetworkUtils::deviceIPFromAddresses(c.table, c.preferIPv4), c.expected) << c.name;
    }
    // An absent table gives the same answer as a table with nothing usable in it.
    EXPECT_EQ(QZNetworkUtils::deviceIPFromAddresses(std::nullopt, false), std::nullopt);
}

// The look-ups report usage events: each test keeps what they store in its
// own sandbox.
using QZNetworkUtilsLive = ombrik::test::SandboxTest;

TEST_F(QZNetworkUtilsLive, InterfaceAddressesOfThisMachine) {
    auto table = QZNetworkUtils::getDeviceIPes();
    ASSERT_TRUE(table);
    auto lo = table->find("lo/ipv4");
    ASSERT_NE(lo, table->end());
    EXPECT_EQ(lo->second, Value("127.0.0.1"));
    for (const auto& [key, value] : *table) {
        ASSERT_TRUE(value.asString()) << key;
        // The size test keeps the subtraction from wrapping below zero and also demands at least
        // one character of interface name before the five-character suffix.
        bool v6 = key.size() > 5 && key.compare(key.size() - 5, 5, "/ipv6") == 0;
        bool v4 = key.size() > 5 && key.compare(key.size() - 5, 5, "/ipv4") == 0;
        EXPECT_TRUE(v4 || v6) << key;
        // Sixteen bytes hold an IPv6 address and therefore also the four bytes of an IPv4 one, so
        // one buffer serves both families.
        unsigned char buffer[16];
        EXPECT_EQ(inet_pton(v6 ? AF_INET6 : AF_INET, value.asString()->c_str(), buffer), 1) << key;
    }
    // The phone's Wi-Fi interface is en0; a machine without one has no
    // address to give.
    auto en0 = table->find("en0/ipv4");
    EXPECT_EQ(QZNetworkUtils::getDeviceIP(true),
              en0 == table->end() ? std::string("0.0.0.0") : *en0->second.asString());
}

TEST(QZNetworkUtils, HostnameIsTheMachineNameDotLocal) {
    // The array is zeroed and gethostname is told of one byte less, so the name stays terminated
    // even if it fills the space offered.
    char name[256] = {0};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    EXPECT_EQ(QZNetworkUtils::shareInstance()->hostname(), std::string(name) + ".local");
}

namespace {

// Builds route messages as the kernel lays them out, field by field.
class RouteDump {
public:
    // The defaults describe an IPv4 default route in the main table with neither destination nor
    // gateway, so a test names only what differs. Designated initialisers must follow the order of
    // declaration, so moving a field breaks the callers. The header's table field is a single
    // byte; tableAttribute carries a 32-bit number, and leaving it unset omits the attribute
    // altogether.
    struct Route {
        unsigned char family = AF_INET;
        unsigned char dstLen = 0;
        unsigned char table = RT_TABLE_MAIN;
        std::optional<Bytes> destination;
        std::optional<Bytes> gateway;
        std::optional<std::uint32_t> tableAttribute;
        std::uint16_t type = RTM_NEWROUTE;
    };

    // Appends one message: the fixed rtmsg part first, then those attributes that are set.
    // Returning the object lets a test chain several routes, which end up in the buffer in call
    // order.
    RouteDump& add(const Route& r) {
        Bytes body(sizeof(rtmsg), 0);
        rtmsg m{};
        m.rtm_family = r.family;
        m.rtm_dst_len = r.dstLen;
        m.rtm_table = r.table;
        m.rtm_type = RTN_UNICAST;
        std::memcpy(body.data(), &m, sizeof m);
        if (r.destination) attribute(body, RTA_DST, *r.destination);
        if (r.gateway) attribute(body, RTA_GATEWAY, *r.gateway);
        if (r.tableAttribute) {
            // The table number is copied in the machine's own byte order, unlike the addresses,
            // which are already in network order.
            Bytes t(4);
            std::memcpy(t.data(), &*r.tableAttribute, 4);
            attribute(body, RTA_TABLE, t);
        }
        message(r.type, body);
        return *this;
    }
    // Ends the dump with a final message of four zero payload bytes. It is a separate call so that
    // tests can leave it out, or put routes after it.
    RouteDump& done() {
        message(NLMSG_DONE, Bytes(4, 0));
        return *this;
    }
    Bytes bytes;

private:
    // The stored length counts the 4-byte attribute header and the payload but not the padding. A
    // 3-byte payload gets length 7 and one zero byte, so it fills 8 bytes and the next attribute
    // starts on a multiple of four.
    static void attribute(Bytes& body, std::uint16_t type, const Bytes& payload) {
        std::uint16_t len = static_cast<std::uint16_t>(4 + payload.size());
        Bytes a(4);
        std::memcpy(a.data(), &len, 2);
        std::memcpy(a.data() + 2, &type, 2);
        a.insert(a.end(), payload.begin(), payload.end());
        while (a.size() % 4) a.push_back(0);
        body.insert(body.end(), a.begin(), a.end());
    }
    // Wraps a body in a netlink header and appends it to bytes. The length is taken before
    // padding; the bodies made here are already multiples of four, so the two agree. A
    // gateway-only IPv4 route comes to 16 + 12 + 8 = 36 bytes.
    void message(std::uint16_t type, const Bytes& body) {
        nlmsghdr h{};
        h.nlmsg_len = static_cast<std::uint32_t>(sizeof h + body.size());
        h.nlmsg_type = type;
        h.nlmsg_flags = NLM_F_MULTI;
        Bytes m(sizeof h);
        std::memcpy(m.data(), &h, sizeof h);
        m.insert(m.end(), body.begin(), body.end());
        while (m.size() % 4) m.push_back(0);
        bytes.insert(bytes.end(), m.begin(), m.end());
    }
};

// Gives the four address bytes in network order, as a route attribute holds them. The result of
// inet_pton is not looked at, so the text must be a valid literal.
Bytes v4(const char* text) {
    Bytes b(4);
    inet_pton(AF_INET, text, b.data());
    return b;
}

Bytes v6(const char* text) {
    Bytes b(16);
    inet_pton(AF_INET6, text, b.data());
    return b;
}

}  // namespace

TEST(QZNetworkUtils, RouteWalkerFindsTheIPv4DefaultGateway) {
    RouteDump dump;
    // The first five routes each fail the IPv4 question for one reason: a 24-bit destination, no
    // gateway, the local table, table 100, and the other family. The last two both qualify, which
    // shows that the first match is kept.
    dump.add({.dstLen = 24, .destination = v4("192.168.7.0"), .gateway = v4("192.168.1.9")})
        .add({.dstLen = 0})                                                  // default without gateway
        .add({.dstLen = 0, .table = RT_TABLE_LOCAL, .gateway = v4("10.9.9.9")})  // another table
        .add({.dstLen = 0, .table = RT_TABLE_UNSPEC, .gateway = v4("10.8.8.8"), .tableAttribute = 100u})
        .add({.family = AF_INET6, .gateway = v6("fe80::1")})
        .add({.dstLen = 0, .gateway = v4("192.168.1.1")})
        .add({.dstLen = 0, .gateway = v4("192.168.1.254")})
        .done();
    EXPECT_EQ(QZNetworkUtils::gatewayFromRouteDump(dump.bytes, false), "192.168.1.1");
    EXPECT_EQ(QZNetworkUtils::gatewayFromRouteDump(dump.bytes, true), "fe80::1");

    // A table number given as an attribute counts over the header's.
    RouteDump big;
    // The header alone says "unspecified", which would rule the route out. The attribute says
    // main, so the gateway is accepted.
    big.add({.dstLen = 0, .table = RT_TABLE_UNSPEC, .gateway = v4("10.0.0.1"), .tableAttribute = RT_TABLE_MAIN});
    EXPECT_EQ(QZNetworkUtils::gatewayFromRouteDump(big.bytes, false), "10.0.0.1");
}

TEST(QZNetworkUtils, RouteWalkerTakesTheFirstIPv6GatewayWhateverItsDestination) {
    RouteDump dump;
    // The first route is skipped for lack of a gateway, and the second is taken despite its 48-bit
    // destination, ahead of the default route via fe80::2. No final message follows: the end of
    // the buffer also ends the walk.
    dump.add({.family = AF_INET6, .dstLen = 64, .destination = v6("2001:db8::")})
        .add({.family = AF_INET6, .dstLen = 48, .destination = v6("2001:db8:1::"), .gateway = v6("2001:db8::1")})
        .add({.family = AF_INET6, .gateway = v6("fe80::2")});
    EXPECT_EQ(QZNetworkUtils::gatewayFromRouteDump(dump.bytes, true), "2001:db8::1");
    // The IPv4 question finds nothing here because no route in the dump is of that family.
    EXPECT_EQ(QZNetworkUtils::gatewayFromRouteDump(dump.bytes, false), std::nullopt);
}

TEST(QZNetworkUtils, RouteWalkerStopsAtMalformedOrFinalMessages) {
    RouteDump good;
    good.add({.dstLen = 0, .gateway = v4("192.168.1.1")});

    // Nothing after the end of the dump is read.
    RouteDump ended;
    ended.done().add({.dstLen = 0, .gateway = v4("192.168.1.1")});
    EXPECT_EQ(QZNetworkUtils::gatewayFromRouteDump(ended.bytes, false), std::nullopt);

    // A message longer than the buffer, cut short, or shorter than a header.
    for (std::size_t cut : {good.bytes.size() - 1, std::size_t{20}, std::size_t{15}, std::size_t{0}}) {
        // The whole message is 36 bytes. Cuts at 35 and 20 leave a complete 16-byte header that
        // promises more than the buffer holds; 15 is too small even for the header, and 0 is an
        // empty dump.
        Bytes b(good.bytes.begin(), good.bytes.begin() + static_cast<long>(cut));
        EXPECT_EQ(QZNetworkUtils::gatewayFromRouteDump(b, false), std::nullopt) << cut;
    }
    Bytes tooShort = good.bytes;
    std::uint32_t len = 8;
    // The message length is the first field of the header. Eight is less than the 16 bytes of the
    // header itself, so stepping on by it would land inside the same message.
    std::memcpy(tooShort.data(), &len, 4);
    EXPECT_EQ(QZNetworkUtils::gatewayFromRouteDump(tooShort, false), std::nullopt);

    // An attribute that claims more than its message holds ends that message.
    Bytes badAttribute = good.bytes;
    std::uint16_t attrLen = 0xFFF0;
    // The offset, 16 + 12 = 28, is the length field of the first attribute. It now claims 65520
    // bytes where 8 remain.
    std::memcpy(badAttribute.data() + sizeof(nlmsghdr) + sizeof(rtmsg), &attrLen, 2);
    EXPECT_EQ(QZNetworkUtils::gatewayFromRouteDump(badAttribute, false), std::nullopt);

    // A gateway of the wrong size is not an address.
    RouteDump odd;
    // The framing is correct here: a 3-byte payload with length 7, padded to 8. What turns the
    // route down is the size of the payload, not a broken message.
    odd.add({.dstLen = 0, .gateway = Bytes{192, 168, 1}});
    EXPECT_EQ(QZNetworkUtils::gatewayFromRouteDump(odd.bytes, false), std::nullopt);
}

TEST_F(QZNetworkUtilsLive, GatewayOfThisMachineMatchesTheKernelTable) {
    // The kernel's own text table of the main IPv4 routes.
    std::optional<std::string> expected;
    std::ifstream routes("/proc/net/route");
    std::string line;
    // The first line holds column titles and is thrown away. If the file cannot be opened, the
    // reads fail and expected stays empty.
    std::getline(routes, line);
    while (!expected && std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway;
        unsigned flags = 0;
        // Addresses are read as text and converted later; std::hex applies from this point on, to
        // the flags. A line with too few fields is skipped.
        if (!(fields >> name >> destination >> gateway >> std::hex >> flags)) continue;
        constexpr unsigned kGatewayFlag = 0x2;
        if (destination != "00000000" || !(flags & kGatewayFlag)) continue;
        // The kernel prints the address word as a number in host order. Parsing it and storing it
        // back restores the bytes in network order: on a little-endian machine 0101A8C0 becomes C0
        // A8 01 01, which is 192.168.1.1.
        std::uint32_t raw = static_cast<std::uint32_t>(std::stoul(gateway, nullptr, 16));
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &raw, text, sizeof text);
        expected = text;
    }
    EXPECT_EQ(QZNetworkUtils::getGatewayIPAddress(), expected);
    // getGatewayIP is compared only where an IPv4 gateway exists; its answer on a machine without
    // one is left open here.
    if (expected) {
        EXPECT_EQ(QZNetworkUtils::getGatewayIP(), expected);
    }
    // An IPv6 gateway is optional, and only its form is checked, since the table read above covers
    // IPv4.
    if (auto gateway6 = QZNetworkUtils::getGatewayIPV6Address()) {
        unsigned char buffer[16];
        EXPECT_EQ(inet_pton(AF_INET6, gateway6->c_str(), buffer), 1);
    }
}

TEST(QZNetworkUtils, SocketAddressBytes) {
    // The layout starts with a length byte and a family byte, then a big-endian port: 0x1F90 is
    // 8080. The four address bytes follow at offset 4.
    Bytes in4(16, 0);
    in4[0] = 16;
    in4[1] = 2;
    in4[2] = 0x1F;
    in4[3] = 0x90;  // 8080
    in4[4] = 192, in4[5] = 168, in4[6] = 1, in4[7] = 1;

    // The IPv6 form is 28 bytes with family 30. Its address starts at offset 8, after four bytes
    // of flow information that stay zero.
    Bytes in6(28, 0);
    in6[0] = 28;
    in6[1] = 30;
    in6[2] = 0xD4;
    in6[3] = 0x31;  // 54321
    Bytes addr6 = v6("fe80::1234");
    std::copy(addr6.begin(), addr6.end(), in6.begin() + 8);

    // Size and family must fit together: 16 bytes are enough for family 2 but not for family 30.
    // Family 10, the Linux number for IPv6, is refused even at the full 28 bytes.
    struct Case {
        const char* name;
        Bytes bytes;
        bool ok;
        std::optional<std::string> host;
        std::uint16_t port;
        int family;
    } cases[] = {
        {"IPv4", in4, true, "192.168.1.1", 8080, 2},
        {"IPv6", in6, true, "fe80::1234", 54321, 30},
        {"IPv6 of 16 bytes", Bytes(in6.begin(), in6.begin() + 16), false, std::nullopt, 0, 0},
        {"IPv4 of 15 bytes", Bytes(in4.begin(), in4.begin() + 15), false, std::nullopt, 0, 0},
        {"Linux IPv6 family", [&] { Bytes b = in6; b[1] = 10; return b; }(), false, std::nullopt, 0, 0},
        {"empty", Bytes{}, false, std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        // The outputs start with values no case expects, so a refused address must really reset
        // them to no host, port 0 and family 0 rather than leave them untouched.
        std::optional<std::string> host = "stale";
        std::uint16_t port = 7;
        int family = 7;
        EXPECT_EQ(QZNetworkUtils::getHost(&host, &port, &family, c.bytes), c.ok) << c.name;
        EXPECT_EQ(host, c.host) << c.name;
        EXPECT_EQ(port, c.port) << c.name;
        EXPECT_EQ(family, c.family) << c.name;
        // The shorter overload accepts null for outputs the caller does not want and still reports
        // whether the address is valid.
        EXPECT_EQ(QZNetworkUtils::getHost(nullptr, nullptr, c.bytes), c.ok) << c.name;
        EXPECT_EQ(QZNetworkUtils::hostFromAddress(c.bytes), c.host) << c.name;
        EXPECT_EQ(QZNetworkUtils::portFromAddress(c.bytes), c.port) << c.name;
        EXPECT_EQ(QZNetworkUtils::familyFromAddress(c.bytes), c.family) << c.name;
        // A refused address has family 0, so both predicates are false for it.
        EXPECT_EQ(QZNetworkUtils::isIPv4Address(c.bytes), c.family == 2) << c.name;
        EXPECT_EQ(QZNetworkUtils::isIPv6Address(c.bytes), c.family == 30) << c.name;
    }
}

TEST(QZNetworkUtils, WiFiSettingsAlert) {
    auto facts = std::make_shared<platform::FakeDeviceFacts>();
    facts->openableURLs = {QZNetworkUtils::kSettingsURL};
    platform::DeviceFacts::setShared(facts);
    const auto& utils = QZNetworkUtils::shareInstance();
    std::vector<QZNetworkUtils::Alert> shown;
    // The presenter captures the local vector by reference while the shared instance outlives the
    // test, so it has to be taken out again below before shown is destroyed.
    utils->setAlertPresenter([&](const QZNetworkUtils::Alert& a) { shown.push_back(a); });

    // The system version decides the form of the alert. 7.1.2 gets a lone OK button and no
    // delegate; 9.3.2 also gets a settings button, a delegate and the tag.
    facts->systemVersionValue = "7.1.2";
    utils->openSystemSettingPage();
    facts->systemVersionValue = "9.3.2";
    utils->openSystemSettingPage();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].title, "请到系统设置页手动设置WIFI");
    EXPECT_EQ(shown[0].message, "设置-》通用");
    EXPECT_EQ(shown[0].buttons, std::vector<std::string>{"OK"});
    EXPECT_FALSE(shown[0].hasDelegate);
    EXPECT_EQ(shown[1].buttons, (std::vector<std::string>{"OK", "设置"}));
    EXPECT_TRUE(shown[1].hasDelegate);
    EXPECT_EQ(shown[1].tag, 121);

    // Neither call may open anything: the first presses OK, the second gives index 1 for the alert
    // that has no second button. Only index 1 on the tagged alert opens the settings address.
    utils->alertView(shown[1], 0);
    utils->alertView(shown[0], 1);
    EXPECT_TRUE(facts->openedURLs.empty());
    utils->alertView(shown[1], 1);
    EXPECT_EQ(facts->openedURLs, std::vector<std::string>{"app-settings:"});

    utils->setAlertPresenter(nullptr);
    platform::DeviceFacts::setShared(nullptr);
}

// The reachability facts and the gateway look-up read the same routing table
// through one reader: a default route counts whether or not it has a gateway,
// in the main table only.
TEST(QZNetworkUtils, OneRouteReaderAnswersTheDefaultRouteQuestion) {
    RouteDump withoutGateway;
    // The 24-bit route is no default, so the true answer comes from the second route, the one
    // without a gateway.
    withoutGateway.add({.dstLen = 24, .destination = v4("192.168.7.0")}).add({.dstLen = 0}).done();
    EXPECT_TRUE(platform::net::hasDefaultRouteInDump(withoutGateway.bytes, false));
    EXPECT_EQ(platform::net::gatewayFromRouteDump(withoutGateway.bytes, false), std::nullopt);

    RouteDump otherTable;
    // Each route meets one condition and misses the other: the first is a default outside the main
    // table, the second is in the main table but has a 16-bit destination.
    otherTable.add({.dstLen = 0, .table = RT_TABLE_LOCAL, .gateway = v4("10.9.9.9")})
        .add({.dstLen = 16, .destination = v4("10.1.0.0"), .gateway = v4("10.1.0.1")})
        .done();
    EXPECT_FALSE(platform::net::hasDefaultRouteInDump(otherTable.bytes, false));

    RouteDump ipv6Only;
    // The flag selects the family, so an IPv6 default does not count as an IPv4 one.
    ipv6Only.add({.family = AF_INET6, .gateway = v6("fe80::1")}).done();
    EXPECT_FALSE(platform::net::hasDefaultRouteInDump(ipv6Only.bytes, false));
    EXPECT_TRUE(platform::net::hasDefaultRouteInDump(ipv6Only.bytes, true));
}
