// The Wi-Fi facts of the system's network manager, against dbusmock's
// networkmanager template on a private bus: the Wi-Fi interfaces and the
// network of each, the settings that override them, change signals reaching
// the network watcher, and values of the wrong type or objects that are gone.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/DBus.h"
#include "platform/NetworkChangeWatcher.h"
#include "platform/NetworkFacts.h"
#include "platform/NetworkManagerWiFi.h"
#include "testing/PrivateBus.h"

using platform::Bytes;
using platform::Dictionary;
using platform::Value;
using platform::dbus::Arg;

namespace {

constexpr const char* kService = "org.freedesktop.NetworkManager";
// The mock's own control interface, used to add devices, access points and properties that a real
// manager would find by itself.
constexpr const char* kDBusMock = "org.freedesktop.DBus.Mock";
constexpr const char* kWireless = "org.freedesktop.NetworkManager.Device.Wireless";

// Gives the empty string both for a missing key and for a value that is not text, so tests that
// care about absence use count() instead.
std::string text(const Dictionary& info, const char* key) {
    auto it = info.find(key);
    return it != info.end() && it->second.asString() ? *it->second.asString() : "";
}

// The same for bytes: a missing key and a value of another type both give empty bytes.
Bytes data(const Dictionary& info, const char* key) {
    auto it = info.find(key);
    return it != info.end() && it->second.asData() ? *it->second.asData() : Bytes();
}

// Polls every 10 ms until the condition holds or the time is up. Changes cross the bus from
// another process, so they can't be expected right after the call that makes them. The last check
// after the loop catches a condition that came true during the final sleep.
bool eventually(const std::function<bool()>& done, double seconds = 10.0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// Starts a private bus with a mocked manager for each test, holding one Wi-Fi device, wlan0, that
// is connected to "Home Net". Tests change the mock through their own control connection, while
// the code under test connects to the same bus separately.
class NetworkManagerWiFiTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // A machine without the bus daemon or the mock skips these tests; later failures in the
        // set-up count as real ones.
        if (!bus.start(&why)) GTEST_SKIP() << why;
        if (!bus.startMock({"--template", "networkmanager"}, kService, &why)) GTEST_SKIP() << why;
        auto made = platform::dbus::Bus::atAddress(bus.address());
        ASSERT_TRUE(made);
        control = *made;
        auto device = call("/org/freedesktop", kDBusMock, "AddWiFiDevice",
                           {Arg::string("wifi0"), Arg::string("wlan0"), Arg::int32(100)});
        ASSERT_TRUE(device) << device.error().localizedDescription();
        // The mock answers with the object path of the new device, which the later calls need as
        // their target.
        devicePath = *device->args.at(0).asString();
        home = addAccessPoint("home", "Home Net", "11:22:33:44:55:66");
        // The access point has to exist first, since the property holds its path. Adding the
        // property here is what lets setActive() change it later.
        ASSERT_TRUE(call(devicePath, kDBusMock, "AddProperty",
                         {Arg::string(kWireless), Arg::string("ActiveAccessPoint"), Arg::variant(Arg::objectPath(home))}));
    }

    platform::Result<platform::dbus::Message> call(const std::string& path, const std::string& interface,
                                                   const std::string& member, std::vector<Arg> args) {
        return control->callAndWait(kService, path, interface, member, std::move(args), 10.0);
    }

    // Returns the object path of the new access point, or an empty string when the call fails. The
    // failure is recorded without stopping the test. The access point is only added here;
    // setActive() makes it the current one.
    std::string addAccessPoint(const std::string& name, const std::string& ssid, const std::string& bssid) {
        auto ap = call("/org/freedesktop", kDBusMock, "AddAccessPoint",
                       {Arg::string(devicePath), Arg::string(name), Arg::string(ssid), Arg::string(bssid),
                        Arg::uint32(2), Arg::uint32(2437), Arg::uint32(54000), Arg::byte(80), Arg::uint32(0)});
        EXPECT_TRUE(ap);
        return ap ? ap->args.at(0).asString().value_or("") : "";
    }

    // Takes an access point's path, or "/" for no network. The assertion leaves only this helper,
    // so a failed call marks the test as failed but the test body goes on.
    void setActive(const std::string& path) {
        // Properties.Set: the mock tells the change like the manager does.
        ASSERT_TRUE(call(devicePath, "org.freedesktop.DBus.Properties", "Set",
                         {Arg::string(kWireless), Arg::string("ActiveAccessPoint"), Arg::variant(Arg::objectPath(path))}));
    }

    // Declared first and so destroyed last: the control connection goes before the bus it talks
    // to.
    ombrik::test::PrivateBus bus;
    std::shared_ptr<platform::dbus::Bus> control;
    std::string devicePath;
    std::string home;
};

TEST_F(NetworkManagerWiFiTest, InterfacesAndTheirNetworksAndTheSettingsThatOverrideThem) {
    auto wifi = platform::NetworkManagerWiFi::connect(bus.address());
    ASSERT_TRUE(wifi);
    // Empty settings leave the answers to the manager's backend.
    platform::HostNetworkFacts facts(Value(), wifi);
    EXPECT_EQ(facts.wifiInterfaceNames(), std::vector<std::string>{"wlan0"});
    auto info = facts.currentNetworkInfo("wlan0");
    ASSERT_TRUE(info);
    EXPECT_EQ(text(*info, "SSID"), "Home Net");
    EXPECT_EQ(text(*info, "BSSID"), "11:22:33:44:55:66");
    EXPECT_EQ(data(*info, "SSIDDATA"), Bytes({'H', 'o', 'm', 'e', ' ', 'N', 'e', 't'}));
    EXPECT_FALSE(facts.currentNetworkInfo("eth0"));

    // Off the network: the interface stays, without a network.
    setActive("/");
    ASSERT_TRUE(eventually([&] { return !facts.currentNetworkInfo("wlan0"); }));
    EXPECT_EQ(facts.wifiInterfaceNames(), std::vector<std::string>{"wlan0"});

    // The settings still win.
    Value settings = Value::dictionary();
    settings.set("wifiSSID", Value("Office"));
    platform::HostNetworkFacts configured(settings, wifi);
    // With an SSID in the settings the list holds en0 in place of the manager's wlan0, although
    // the same backend is passed in.
    EXPECT_EQ(configured.wifiInterfaceNames(), std::vector<std::string>{"en0"});
    EXPECT_EQ(text(*configured.currentNetworkInfo("en0"), "SSID"), "Office");
}

TEST_F(NetworkManagerWiFiTest, ChangesReachTheNetworkWatcher) {
    auto wifi = platform::NetworkManagerWiFi::connect(bus.address());
    ASSERT_TRUE(wifi);
    auto facts = std::make_shared<platform::HostNetworkFacts>(Value(), wifi);
    // Shared for the length of this test; the null at its end puts the usual provider back.
    platform::NetworkFacts::setShared(facts);
    std::atomic<int> changes{0};
    auto watcher = platform::NetworkChangeWatcher::start([&] { ++changes; });
    ASSERT_TRUE(watcher);
    EXPECT_EQ(text(*facts->currentNetworkInfo("wlan0"), "SSID"), "Home Net");

    const std::string office = addAccessPoint("office", "Office", "AA:BB:CC:DD:EE:01");
    // Taken after the access point was added, so changes counted up to here can't satisfy the wait
    // below.
    const int before = changes.load();
    setActive(office);
    ASSERT_TRUE(eventually([&] { return changes.load() > before; }));
    EXPECT_EQ(text(*facts->currentNetworkInfo("wlan0"), "SSID"), "Office");

    // The watcher goes before the count is read, so the count should stay still from here on.
    watcher.reset();
    const int after = changes.load();
    setActive(home);
    // Waiting until the facts show the old network proves that the change did arrive. Without this
    // the unchanged count could just mean that the signal was still on its way.
    ASSERT_TRUE(eventually([&] { return text(*facts->currentNetworkInfo("wlan0"), "SSID") == "Home Net"; }));
    EXPECT_EQ(changes.load(), after);  // nothing told once the watcher went
    platform::NetworkFacts::setShared(nullptr);
}

TEST_F(NetworkManagerWiFiTest, WrongTypesAndVanishedObjectsReadAsAbsent) {
    auto wifi = platform::NetworkManagerWiFi::connect(bus.address());
    ASSERT_TRUE(wifi);
    platform::HostNetworkFacts facts(Value(), wifi);

    // An active access point that is not there.
    setActive("/org/freedesktop/NetworkManager/AccessPoint/gone");
    ASSERT_TRUE(eventually([&] { return !facts.currentNetworkInfo("wlan0"); }));

    // An SSID of the wrong type, and one that is not text: the BSSID and the
    // bytes are still told.
    const std::string odd = addAccessPoint("odd", "x", "AA:BB:CC:DD:EE:02");
    // The wrong type is put in place before the access point becomes active, so the facts never
    // see its first, valid SSID as the current network.
    ASSERT_TRUE(call(odd, kDBusMock, "UpdateProperties",
                     {Arg::string("org.freedesktop.NetworkManager.AccessPoint"),
                      Arg::propertyDict({{"Ssid", Arg::string("not bytes")}})}));
    setActive(odd);
    ASSERT_TRUE(eventually([&] { return facts.currentNetworkInfo("wlan0").has_value(); }));
    auto info = *facts.currentNetworkInfo("wlan0");
    // A value that can't be read leaves its key out, rather than giving an empty SSID, and the
    // rest of the network is still told.
    EXPECT_FALSE(info.count("SSID"));
    EXPECT_EQ(text(info, "BSSID"), "AA:BB:CC:DD:EE:02");
    // 0xff and 0xfe can't occur in UTF-8, so these three bytes have no text form: SSIDDATA carries
    // them while SSID stays absent.
    ASSERT_TRUE(call(odd, kDBusMock, "UpdateProperties",
                     {Arg::string("org.freedesktop.NetworkManager.AccessPoint"),
                      Arg::propertyDict({{"Ssid", Arg::bytes({0xff, 0xfe, 0x41})}})}));
    ASSERT_TRUE(eventually([&] { return facts.currentNetworkInfo("wlan0")->count("SSIDDATA") == 1; }));
    info = *facts.currentNetworkInfo("wlan0");
    EXPECT_FALSE(info.count("SSID"));
    EXPECT_EQ(data(info, "SSIDDATA"), Bytes({0xff, 0xfe, 0x41}));

    // A device type of the wrong type: not a Wi-Fi interface.
    ASSERT_TRUE(call(devicePath, kDBusMock, "UpdateProperties",
                     {Arg::string("org.freedesktop.NetworkManager.Device"),
                      Arg::propertyDict({{"DeviceType", Arg::string("wifi")}})}));
    // The device object still exists, but without a readable type it drops out of the list.
    ASSERT_TRUE(eventually([&] { return facts.wifiInterfaceNames().empty(); }));
}

// The bus runs but nobody owns the manager's name on it. Connecting must then give none, and facts
// built without a backend or settings list no Wi-Fi interfaces.
TEST(NetworkManagerAbsentTest, NoManagerNoBackend) {
    ombrik::test::PrivateBus bus;
    std::string why;
    if (!bus.start(&why)) GTEST_SKIP() << why;
    EXPECT_FALSE(platform::NetworkManagerWiFi::connect(bus.address()));
    platform::HostNetworkFacts facts;
    EXPECT_TRUE(facts.wifiInterfaceNames().empty());
}

}  // namespace
