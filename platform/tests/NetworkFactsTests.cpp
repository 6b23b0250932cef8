/*
 * Checks what the program learns about the network: reachability, carrier, radio and Wi-Fi facts
 * taken from settings, the answers the host gives without them, and the helpers that list
 * interfaces and format addresses. Most tests build a facts object straight from a small settings
 * value; one swaps the shared provider and has to put it back. The tests without settings, and
 * those of the helpers, run against the real machine, so they check only what holds on any
 * suitable host.
 */
#include <gtest/gtest.h>

#include "platform/NetworkFacts.h"

using platform::HostNetworkFacts;
using platform::NetworkFacts;
using platform::Value;
using Status = NetworkFacts::ReachabilityStatus;

TEST(HostNetworkFacts, SettingsDecideTheStatuses) {
    struct Case {
        const char* setting;
        Status internet;
        Status wifi;
    } cases[] = {
        {"wifi", Status::ViaWiFi, Status::ViaWiFi},
        {"wwan", Status::ViaWWAN, Status::NotReachable},
        {"none", Status::NotReachable, Status::NotReachable},
    };
    // The two statuses are separate answers: with "wwan" the internet is reachable while local
    // Wi-Fi is not, and only "wifi" makes both ViaWiFi.
    for (const auto& c : cases) {
        Value settings;
        settings.set("reachability", c.setting);
        HostNetworkFacts facts(settings);
        EXPECT_EQ(facts.internetStatus(), c.internet) << c.setting;
        EXPECT_EQ(facts.localWiFiStatus(), c.wifi) << c.setting;
    }
}

TEST(HostNetworkFacts, LinuxAnswersWithoutSettings) {
    HostNetworkFacts facts;
    // Whatever this machine's links are, the answers are statuses a phone gives.
    EXPECT_NE(facts.internetStatus(), Status::Unknown);
    EXPECT_NE(facts.internetStatus(), Status::ViaWWAN);
    EXPECT_NE(facts.localWiFiStatus(), Status::Unknown);
    EXPECT_FALSE(facts.radioAccessTechnology());
    EXPECT_FALSE(facts.carrier());
}

TEST(HostNetworkFacts, CarrierAndRadioFromSettings) {
    Value settings;
    settings.set("radioAccessTechnology", "CTRadioAccessTechnologyLTE");
    settings.set("carrierMobileCountryCode", "460");
    HostNetworkFacts facts(settings);
    EXPECT_EQ(facts.radioAccessTechnology(), "CTRadioAccessTechnologyLTE");
    ASSERT_TRUE(facts.carrier());
    EXPECT_EQ(facts.carrier()->mobileCountryCode, "460");
    // Only the country code was set, so the carrier exists while its network code stays none.
    EXPECT_FALSE(facts.carrier()->mobileNetworkCode);
}

TEST(NetworkFacts, SharedProviderCanBeReplaced) {
    auto fake = std::make_shared<platform::FakeNetworkFacts>();
    fake->internetStatusValue = Status::NotReachable;
    NetworkFacts::setShared(fake);
    EXPECT_EQ(NetworkFacts::shared()->internetStatus(), Status::NotReachable);
    // Null takes the fake out again, so it doesn't leak into later tests of the same process. The
    // local pointer keeps the fake alive, so its address can't be reused and the comparison below
    // is sound.
    NetworkFacts::setShared(nullptr);
    EXPECT_NE(NetworkFacts::shared(), fake);
}

TEST(HostNetworkFacts, WiFiNetworkOnlyFromSettings) {
    HostNetworkFacts plain;
    EXPECT_TRUE(plain.wifiInterfaceNames().empty());
    EXPECT_FALSE(plain.currentNetworkInfo("en0"));

    Value settings;
    // Setting an SSID is enough to make one interface appear, named en0; other names, such as en1
    // below, still have no network.
    settings.set("wifiSSID", "home");
    settings.set("wifiBSSID", "a:b:c:d:e:f");
    HostNetworkFacts facts(settings);
    ASSERT_EQ(facts.wifiInterfaceNames(), std::vector<std::string>{"en0"});
    auto info = facts.currentNetworkInfo("en0");
    ASSERT_TRUE(info);
    EXPECT_EQ(Value(*info).getString("SSID"), "home");
    EXPECT_EQ(Value(*info).getString("BSSID"), "a:b:c:d:e:f");
    EXPECT_FALSE(facts.currentNetworkInfo("en1"));
}

TEST(NetworkFacts, InterfaceWalkSeesTheLoopbackInterface) {
    auto addresses = platform::net::interfaceAddresses();
    ASSERT_TRUE(addresses);
    bool loopbackV4 = false;
    for (const auto& a : *addresses) {
        if (a.family == platform::net::AddressFamily::IPv4 && a.address == "127.0.0.1") {
            loopbackV4 = true;
            EXPECT_TRUE(a.loopback);
            EXPECT_TRUE(a.up);
        }
        // Link-level entries are listed too, but with an empty address. Code that walks the list
        // must look at the family before it uses the text.
        if (a.family == platform::net::AddressFamily::Link) {
            EXPECT_TRUE(a.address.empty());
        }
        else EXPECT_FALSE(a.address.empty());
    }
    EXPECT_TRUE(loopbackV4);
}

TEST(NetworkFacts, NumericAddressesAndNameLookUp) {
    // The length picks the format: 4 bytes give dotted IPv4, 16 give IPv6 with its run of zeros
    // shortened to "::", and any other length, such as the 3 bytes below, gives none.
    const platform::Bytes v4{192, 168, 1, 20};
    const platform::Bytes v6{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(platform::net::numericAddress(v4), "192.168.1.20");
    EXPECT_EQ(platform::net::numericAddress(v6), "fe80::1");
    EXPECT_EQ(platform::net::numericAddress(platform::Bytes{1, 2, 3}), std::nullopt);
    EXPECT_EQ(platform::net::resolveIPv4("localhost"), "127.0.0.1");
    auto name = platform::net::hostName();
    ASSERT_TRUE(name);
    EXPECT_FALSE(name->empty());
}
