// The provisioning workflow on the manual clock: access-point runs against the
// LAN device simulator and the cloud simulator, smart-config runs through a
// recording channel, and the run's counters, statistics and announcements.
#include <gtest/gtest.h>
#include <unistd.h>

#include "Ivok/IVOKCrypt.h"
#include "Ivok/IvokConnect.h"
#include "Ivok/QZDeviceConnectManager.h"
#include "Ivok/QZHandlerQueue.h"
#include "cloud/tests/CloudSimFixture.h"
#include "devices/QZDevice.h"
#include "devices/QZDeviceConnectLocalStorageManager.h"
#include "devices/QZDeviceListManager.h"
#include "diagnostics/QZStatReportManager.h"
#include "lan-device-sim/LanDevice.h"
#include "platform/IoService.h"
#include "platform/NetworkFacts.h"
#include "platform/ProtectedStore.h"
#include "testing/ManualTime.h"

namespace {

using DeviceList = QZDeviceConnectManager::DeviceList;

// The token and the home BSSID are written in lower case, while the run stores the token and sends
// the BSSID in upper case, so the checks further down also cover that conversion.
constexpr const char* kToken = "00112233445566778899aabbccddeeff";
constexpr const char* kHomeBssid = "aa:bb:cc:dd:ee:01";
constexpr const char* kDeviceApBssid = "11:22:33:44:55:66";

// The phone's access-point network in these tests: a loopback /24 of this
// process's own (ctest runs the tests side by side, and two simulated devices
// on one address would take each other's datagrams).
std::string accessPointSubnet() {
    // Computed once, so phone and device share one subnet. Process id 4660 is 0x1234: the high
    // part 18 gives 32 + 18 = 50 and the low byte is 52, hence "127.50.52.". The second octet
    // stays within 32 to 231. Ids that lie 51200 apart give the same subnet.
    static const std::string subnet = [] {
        const auto pid = static_cast<unsigned>(::getpid());
        return "127." + std::to_string(32 + (pid >> 8) % 200) + "." + std::to_string(pid & 0xFF) + ".";
    }();
    return subnet;
}

// A manager whose phone sits at a given Wi-Fi address.
class TestConnectManager : public QZDeviceConnectManager {
public:
    using QZDeviceConnectManager::QZDeviceConnectManager;
    // Public and read at each call, so a test can change the address after the manager is built.
    // It ends in 100, and the simulated device sits at 1 in the same subnet, where the manager
    // looks for it.
    std::string phoneAddress = accessPointSubnet() + "100";

protected:
    std::string phoneWifiIPv4() const override { return phoneAddress; }
};

// Opening succeeds and everything sent is dropped, so a smart-config run goes through its ticks
// and its time limit without touching the network.
class NoChannel : public IvokSmartConfigChannel {
public:
    bool open(std::uint16_t) override { return true; }
    void sendToGroup(const std::string&, std::uint16_t, const platform::Bytes&) override {}
    void close() override {}
};

// A device whose bind fails (with progress reports before each end).
class StubbornDevice : public QZDevice {
public:
    int attempts = 0;
    std::int64_t endResult = 0;
    // Reports from inside the call, before it returns. Only the last report has its first argument
    // true and carries a result; the two before it must not be taken for the end of the attempt.
    void bindWithCallback(QZDeviceBindCallback callback) override {
        ++attempts;
        callback(false, 1, platform::Value());  // one second left: not a result
        callback(false, 28, platform::Value());
        callback(true, endResult, platform::Value());
    }
};

// A missing entry, a missing key and a value that is not a string all give no value. A stored
// empty password therefore stays distinct from a network that was not remembered.
std::optional<std::string> fieldOf(const std::optional<platform::Dictionary>& entry, const char* key) {
    if (!entry) return std::nullopt;
    auto found = entry->find(key);
    if (found == entry->end() || !found->second.asString()) return std::nullopt;
    return *found->second.asString();
}

std::shared_ptr<QZDevice> deviceWithDid(const std::string& did) {
    auto device = QZDevice::create();
    device->setDid(did);
    device->setModel(std::string("ombrik.plug.v1"));
    return device;
}

class ConnectFlowTest : public cloud_test::CloudSimTest {
protected:
    // The cloud's record of the device under test. Its did is the one the LAN simulator uses, its
    // MAC equals the BSSID of the device's access point, and its network is the home network, so
    // the cloud poll of an access-point run can match it.
    cloudsim::Scenario scenario() const override {
        auto s = cloud_test::twoAccountScenario();
        cloudsim::DeviceSpec d;
        d.did = "23101";
        d.model = "ombrik.plug.v1";
        d.name = "New plug";
        d.ssid = "home";
        d.bssid = "AA:BB:CC:DD:EE:01";
        d.mac = "11:22:33:44:55:66";
        s.devices.push_back(d);
        return s;
    }

    void SetUp() override {
        cloud_test::CloudSimTest::SetUp();
        facts->wifiInterfaceNamesValue = {"en0"};
        facts->currentNetworkInfoValue["en0"] = {{"SSID", platform::Value(std::string("home"))},
                                                 {"BSSID", platform::Value(std::string(kHomeBssid))}};
        platform::NetworkFacts::setShared(facts);
        sandbox().setInfo(IVOKCrypt::kSmartConfigKeyBaseSetting,
                          platform::Value(std::string("0f1e2d3c4b5a69788796a5b4c3d2e1f0")));
        // The address of the member serves as the observer's identity, and TearDown removes the
        // observer by the same address.
        platform::NotificationCenter::defaultCenter().addObserver(
            &announcements, QZDeviceConnectManager::kNotificationFinished, nullptr, nullptr,
            [this](const platform::Notification& note) {
                EXPECT_TRUE(platform::RunLoop::isMainThread());
                announcements.push_back(note);
            });
    }

    // Takes things down from the outside in. The observer goes first so that late posts no longer
    // reach the vector, then the manager, then the handler operations, which may need the main
    // loop to turn before they end. The simulated device and the network facts go only after that,
    // since work still finishing could use them.
    void TearDown() override {
        platform::NotificationCenter::defaultCenter().removeObserver(&announcements);
        manager.reset();
        QZHandlerQueue::sharedInstance()->cancelAllOperations();
        time.runMainUntil([] { return QZHandlerQueue::sharedInstance()->operationCount() == 0; }, 5.0);
        time.runUntilIdle();
        platform::IoService::shared().call([] {});
        device_.reset();
        platform::NetworkFacts::setShared(nullptr);
        cloud_test::CloudSimTest::TearDown();
    }

    // Without an argument the manager gets a smart-config sender on the silent channel;
    // access-point tests pass a plain IvokConnect instead. The manager is kept in the fixture, so
    // TearDown can release it before the services it uses.
    std::shared_ptr<TestConnectManager> makeManager(std::shared_ptr<IvokConnect> connect = nullptr) {
        if (!connect) {
            connect = std::make_shared<IvokConnect>(nullptr, std::make_shared<NoChannel>());
            IvokConnect::Settings fast;
            // With no gaps between bytes and passes, sending adds no waits of its own to the run's
            // timing.
            fast.byteGapSeconds = 0;
            fast.passGapSeconds = 0;
            connect->setSettings(fast);
        }
        manager = std::make_shared<TestConnectManager>(QZDeviceConnectManager::kManagerIdentify,
                                                       QZDeviceListManager::sharedManager(), connect);
        return manager;
    }

    // The did is a number here and the text "23101" in the cloud scenario; the two must agree for
    // the run to find its device. Faults are set after the start but before a test begins its run.
    // The returned reference is good until TearDown or another call of this helper, which replaces
    // the device.
    lansim::LanDevice& lanDevice(lansim::Faults faults = {}) {
        lansim::DeviceConfig config;
        config.address = accessPointSubnet() + "1";
        config.did = 23101;
        config.token = kToken;
        device_ = std::make_unique<lansim::LanDevice>(config);
        std::string error;
        EXPECT_TRUE(device_->start(&error)) << error;
        device_->setFaults(std::move(faults));
        return *device_;
    }

    // After each step of time the exchanges and cloud requests it started
    // end before time moves on.
    void settle() {
        // The queues are drained before the counts are read, because a block still waiting in a
        // queue could start a request after both counts had been seen at zero. If the ten-second
        // limit passes, this returns quietly and the test's own checks decide.
        for (const auto& queue : {network_tavo_queue(), network_router_queue(), network_common_queue()})
            queue->sync([] {});
        auto& engine = *QZNetworkEngine::sharedInstance();
        time.runMainUntil(
            [&] {
                return engine.tavoManager()->runningTaskCount() == 0 &&
                       QZHandlerQueue::sharedInstance()->operationCount() == 0;
            },
            10.0);
        time.runUntilIdle();
    }

    // The connect-time reports of the statistics manager: (ms, count).
    static std::vector<std::pair<std::int64_t, std::int64_t>> connectTimes() {
        std::vector<std::pair<std::int64_t, std::int64_t>> out;
        const auto records = QZStatReportManager::shareInstance()->statReportRecords();
        for (std::size_t i = 0; i < records.size(); ++i) {
            const auto& record = (*records.asList())[i];
            const auto* value = record.find("value");
            if (!value || value->getString("type") != "get_connection_time") continue;
            out.emplace_back(value->getInt("value").value_or(-1), value->getInt("extra").value_or(-1));
        }
        return out;
    }

    std::shared_ptr<platform::FakeNetworkFacts> facts = std::make_shared<platform::FakeNetworkFacts>();
    // Starts at the real time: the cloud simulator checks request nonces
    // against its own clock.
    ombrik::test::ManualTime time{platform::SystemClock().now()};
    std::shared_ptr<TestConnectManager> manager;
    std::unique_ptr<lansim::LanDevice> device_;
    std::vector<platform::Notification> announcements;
};

TEST_F(ConnectFlowTest, AnAccessPointRunProvisionsTheDeviceAndFindsItInTheCloud) {
    handOff("1000001");
    lansim::Faults faults;
    // Replies are given in order: the first state check hears "connecting" and a later one
    // "online", so the run has to ask more than once.
    faults.replies["ivOK.wifi_assoc_state"] = {lansim::Json{{"result", {{"state", "connecting"}}}},
                                               lansim::Json{{"result", {{"state", "online"}}}}};
    auto& dev = lanDevice(faults);
    // The phone is on the device's own access point.
    facts->currentNetworkInfoValue["en0"] = {{"SSID", platform::Value(std::string("ombrik-plug_ap"))},
                                             {"BSSID", platform::Value(std::string(kDeviceApBssid))}};
    // The current network was switched to the device's access point above, before the start,
    // because the run reports that BSSID to the cloud as the new device's MAC.
    makeManager(std::make_shared<IvokConnect>());
    std::vector<std::string> messages;
    int completions = 0;
    DeviceList completed;
    manager->startUAPDeviceConnectWithSSID(
        "home", kHomeBssid, "secret", "1000001",
        [&](const DeviceList&, const std::string& message, float) { messages.push_back(message); },
        [&](const DeviceList& list) {
            ++completions;
            completed = list;
        });
    // Known as soon as the start call returns: the phone's address with its last octet replaced by
    // 1.
    EXPECT_EQ(manager->deviceIpInUAPMode(), accessPointSubnet() + "1");
    // Refreshing the device list on LAN finds is off while the run lasts; the check after the stop
    // expects it on again.
    EXPECT_FALSE(QZDeviceListManager::sharedManager()->isRefreshWhenFoundNewBonjourDevice());

    // The device takes the settings; the token is stored under its id.
    ASSERT_TRUE(time.runMainUntil([&] { return dev.property("router.ssid") == "home"; }));
    ASSERT_TRUE(time.runMainUntil([&] {
        return QZDeviceConnectLocalStorageManager::sharedManager()->getTokenOfDid("23101").has_value();
    }));
    EXPECT_EQ(QZDeviceConnectLocalStorageManager::sharedManager()->getTokenOfDid("23101"),
              "00112233445566778899AABBCCDDEEFF");
    // Once online it leaves its access point and shows up in the cloud.
    ASSERT_TRUE(sim_->setDeviceProvisioned("23101", true));
    // State checks a second apart, the cloud poll every 5 s.
    for (int i = 0; i < 30 && manager->newDeviceList().empty(); ++i) {
        time.runFor(1.0);
        settle();
    }
    if (manager->newDeviceList().empty()) {
        // Prints the traffic on both sides before the assertion below ends the test, since the
        // simulators' logs are gone afterwards.
        for (const auto& r : dev.received()) std::cerr << "dev: " << (r.command ? r.command->dump() : std::string("hello")) << "\n";
        std::cerr << "cloud: " << sim_->requests().dump() << "\n";
    }
    ASSERT_EQ(manager->newDeviceList().size(), 1u);
    EXPECT_TRUE(manager->newDeviceList()[0]->isNew());
    EXPECT_EQ(manager->newConnectedDeviceCount(), 1);

    // The poll asked with the home network and the device's access point.
    const auto polls = sim_->requests("cloud", "/app/home/device_new");
    ASSERT_FALSE(polls.empty());
    // The home network is sent, although the phone is on the device's access point at this time.
    EXPECT_EQ(polls[0]["params"]["ssid"], "home");
    EXPECT_EQ(polls[0]["params"]["bssid"], "AA:BB:CC:DD:EE:01");
    EXPECT_EQ(polls[0]["params"]["NewDeviceMac"], "11:22:33:44:55:66");

    // The main loop is drained after the stop, so that the completion and the announcement have
    // been delivered before they are counted.
    manager->stopUAPDeviceConnect();
    time.runUntilIdle();
    EXPECT_TRUE(manager->isStopped());
    EXPECT_EQ(completions, 1);
    ASSERT_EQ(completed.size(), 1u);
    ASSERT_EQ(announcements.size(), 1u);
    EXPECT_EQ(announcements[0].userInfo.getInt(QZDeviceConnectManager::kKeyResponseCode), 0);
    EXPECT_EQ(announcements[0].userInfo.getInt(QZDeviceConnectManager::kKeyNewDeviceNum), 1);
    auto announced = announcements[0].object<DeviceList>(QZDeviceConnectManager::kKeyNewDeviceList);
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->size(), 1u);
    // The announcement carries a list of its own, not the manager's member, so an observer that
    // keeps it does not hold a reference into the manager.
    EXPECT_NE(announced.get(), &manager->newDeviceList());
    EXPECT_TRUE(QZDeviceListManager::sharedManager()->isRefreshWhenFoundNewBonjourDevice());

    // The network is remembered, in protected storage only.
    auto remembered = manager->getPasswordForWifi("home");
    ASSERT_TRUE(remembered);
    // The real password is kept because the run found a device; a run that finds none does not
    // store it.
    EXPECT_EQ(fieldOf(remembered, "password"), "secret");
    EXPECT_EQ(fieldOf(remembered, "bssid"), kHomeBssid);
    auto stored = platform::ProtectedStore::standardStore()->objectForKey(QZDeviceConnectManager::kValidWifiPasswordsKey);
    EXPECT_EQ(stored.find("home")->getString("password"), "secret");
    EXPECT_EQ(connectTimes().size(), 1u);
    EXPECT_EQ(connectTimes()[0].second, 1);
}

// The three status texts of access-point mode come from the main bundle's
// strings table under their keys, in the order the run reaches them:
// configuring the device, the device joining the network, the device online.
TEST_F(ConnectFlowTest, AccessPointStatusTextsFollowTheRun) {
    struct Status {
        const char* constant;
        const char* key;
        const char* text;
    };
    const std::vector<Status> statuses = {
        {QZDeviceConnectManager::kMessageConfigDevice, "uapconnect.msg.configdevice", "Setting up the device"},
        {QZDeviceConnectManager::kMessageConnectingWifi, "uapconnect.msg.connectingwifi",
         "The device is joining your Wi-Fi"},
        {QZDeviceConnectManager::kMessageConnectedWifi, "uapconnect.msg.connectedwifi", "The device is online"},
    };
    lansim::Json table = lansim::Json::object();
    for (const auto& s : statuses) {
        // Ties each constant to its literal key. A changed constant would no longer find its text
        // in the table built here.
        EXPECT_STREQ(s.constant, s.key);
        table[s.key] = s.text;
    }
    // The file must be in place before the setting below is written, because that call is what
    // makes the bundle read it.
    sandbox().writeBundleFile("Localizable.strings.json", table.dump());
    // Reloads the main bundle with its new table.
    sandbox().setInfo(IVOKCrypt::kSmartConfigKeyBaseSetting,
                      platform::Value(std::string("0f1e2d3c4b5a69788796a5b4c3d2e1f0")));

    handOff("1000001");
    lansim::Faults faults;
    // The final state is in capitals here and in lower case in the test above; both have to count
    // as online.
    faults.replies["ivOK.wifi_assoc_state"] = {lansim::Json{{"result", {{"state", "connecting"}}}},
                                               lansim::Json{{"result", {{"state", "ONLINE"}}}}};
    lanDevice(faults);
    makeManager(std::make_shared<IvokConnect>());
    std::vector<std::string> seen;  // each text once, in the order reported
    manager->startUAPDeviceConnectWithSSID(
        "home", kHomeBssid, "secret", "1000001",
        [&](const DeviceList&, const std::string& message, float) {
            // Drops only repeats that follow each other. A run that fell back to an earlier text
            // would add it again and fail the comparison.
            if (seen.empty() || seen.back() != message) seen.push_back(message);
        },
        nullptr);
    // Allows at most 40 half-second steps, 20 s in all, and ends early once three texts are in.
    // The extra half second afterwards gives an unexpected fourth text a chance to appear.
    for (int i = 0; i < 40 && seen.size() < statuses.size(); ++i) {
        time.runFor(0.5);
        settle();
    }
    time.runFor(0.5);
    std::vector<std::string> expected;
    for (const auto& s : statuses) expected.push_back(s.text);
    EXPECT_EQ(seen, expected);
    manager->stopUAPDeviceConnect();
    time.runUntilIdle();
}

TEST_F(ConnectFlowTest, AStopBeforeTheDeviceAcceptsEndsOnceAndTheLateMinusFourSaysNothing) {
    lansim::Faults hidden;
    // With the token hidden the run cannot get its settings accepted, so the stop arrives while it
    // is still trying.
    hidden.hideToken = true;
    auto& dev = lanDevice(hidden);
    makeManager(std::make_shared<IvokConnect>());
    int completions = 0;
    manager->startUAPDeviceConnectWithSSID("home", kHomeBssid, "secret", "5", nullptr,
                                           [&](const DeviceList&) { ++completions; });
    // The first hello goes out from a worker thread; on a loaded machine that
    // can take a while, so the main loop keeps turning meanwhile.
    ASSERT_TRUE(time.runMainUntil([&] { return dev.waitForDatagrams(1, 0.01); }, 30.0));
    manager->stopUAPDeviceConnect();
    time.runUntilIdle();
    // Moves the manual clock on by 2 s in total. The condition that is never true keeps the main
    // loop turning a little after each step, so results from worker threads can still arrive and
    // would show up as a second completion or announcement.
    for (int i = 0; i < 4; ++i) {
        time.runFor(0.5);
        time.runMainUntil([] { return false; }, 0.05);
    }
    EXPECT_EQ(completions, 1);
    ASSERT_EQ(announcements.size(), 1u);
    // The code is that of an ordinary stop; the late failure neither replaces it nor adds an
    // announcement.
    EXPECT_EQ(announcements[0].userInfo.getInt(QZDeviceConnectManager::kKeyResponseCode), 0);
    // No device: the network is kept with an empty password.
    EXPECT_EQ(fieldOf(manager->getPasswordForWifi("home"), "password"), "");
}

TEST_F(ConnectFlowTest, NoPhoneAddressEndsTheRunAtOnce) {
    makeManager(std::make_shared<IvokConnect>());
    // The all-zero address counts as having no Wi-Fi address. No simulated device is started,
    // since the run must end before it contacts one.
    manager->phoneAddress = "0.0.0.0";
    int completions = 0;
    manager->startUAPDeviceConnectWithSSID("home", kHomeBssid, "pw", "5", nullptr,
                                           [&](const DeviceList&) { ++completions; });
    time.runUntilIdle();
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(manager->isStopped());
    ASSERT_EQ(announcements.size(), 1u);
    EXPECT_EQ(announcements[0].userInfo.getInt(QZDeviceConnectManager::kKeyNewDeviceNum), 0);

    // The last octet is replaced by 1. Empty text and an IPv6 address give no value.
    EXPECT_EQ(QZDeviceConnectManager::accessPointAddressFor("192.168.13.100"), "192.168.13.1");
    EXPECT_FALSE(QZDeviceConnectManager::accessPointAddressFor(""));
    EXPECT_FALSE(QZDeviceConnectManager::accessPointAddressFor("fe80::1"));
}

TEST_F(ConnectFlowTest, TheFirstDeviceAtTick37Reports9000Ms) {
    handOff("1000001");
    makeManager();
    int completions = 0;
    std::vector<float> progress;
    manager->startDeviceConnectWithSSID("home", "secret", 5, [&](const DeviceList&, float p) { progress.push_back(p); },
                                        [&](const DeviceList&) { ++completions; });
    // The first tick happens inside the start call and the others follow every 0.25 s. After 9 s
    // that makes 1 + 36 = 37 ticks, and the reported time is (37 - 1) * 250 = 9000 ms.
    ASSERT_EQ(manager->cnntProgressTime(), 1);
    time.runFor(9.0);
    ASSERT_EQ(manager->cnntProgressTime(), 37);
    // One device twice, then again in other letter case: counted once.
    manager->onGetNewDeviceList({deviceWithDid("abc1"), deviceWithDid("abc1")});
    // ABC1 equals the did already listed and is skipped, while a device without a did has nothing
    // to compare and is added, which brings the count from 1 to 2.
    manager->onGetNewDeviceList({deviceWithDid("ABC1"), QZDevice::create()});
    EXPECT_EQ(manager->newConnectedDeviceCount(), 2);  // the did-less one counts on its own
    EXPECT_EQ(manager->newDeviceList().size(), 2u);

    // 9 + 41 s reaches the 50 s limit. The statistics still hold a single entry, made when the
    // first device came: its count is 1 although the run ended with 2, and the time limit adds no
    // entry.
    time.runFor(41.0);
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(manager->isStopped());
    EXPECT_FLOAT_EQ(progress.back(), 1.0f);
    EXPECT_EQ(connectTimes(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{9000, 1}}));
    ASSERT_EQ(announcements.size(), 1u);
    EXPECT_EQ(announcements[0].userInfo.getInt(QZDeviceConnectManager::kKeyNewDeviceNum), 2);
    EXPECT_EQ(fieldOf(manager->getPasswordForWifi("home"), "password"), "secret");
}

TEST_F(ConnectFlowTest, ARunWithoutDevicesTimesOutAt50sAndKeepsARememberedPassword) {
    handOff("1000001");
    makeManager();
    // Saved as a network that worked, so the run below starts with a good password on record and
    // must not replace it with the mistyped one.
    manager->addAndSaveValidWifi("home", kHomeBssid, "secret", true);
    int completions = 0;
    manager->startDeviceConnectWithSSID("home", "typo", 5, nullptr, [&](const DeviceList& list) {
        ++completions;
        EXPECT_TRUE(list.empty());
    });
    // Checks the limit from both sides: still running at 49.9 s, ended at 50 s.
    time.runFor(49.9);
    EXPECT_FALSE(manager->isStopped());
    time.runFor(0.1);
    EXPECT_TRUE(manager->isStopped());
    EXPECT_EQ(completions, 1);
    // With no device found, the full 50 s is reported together with a count of zero.
    EXPECT_EQ(connectTimes(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{50000, 0}}));
    time.runUntilIdle();
    ASSERT_EQ(announcements.size(), 1u);
    EXPECT_EQ(announcements[0].userInfo.getInt(QZDeviceConnectManager::kKeyNewDeviceNum), 0);
    EXPECT_TRUE(announcements[0].object<DeviceList>(QZDeviceConnectManager::kKeyNewDeviceList)->empty());
    // A run that proved nothing keeps the password that worked before.
    EXPECT_EQ(fieldOf(manager->getPasswordForWifi("home"), "password"), "secret");
    // An unknown network is remembered with an empty password; empty names
    // store nothing.
    manager->addAndSaveValidWifi("cafe", kHomeBssid, "pw", false);
    EXPECT_EQ(fieldOf(manager->getPasswordForWifi("cafe"), "password"), "");
    manager->addAndSaveValidWifi("", kHomeBssid, "pw", true);
    manager->addAndSaveValidWifi("x", "", "pw", true);
    EXPECT_EQ(manager->getAllSavedWifiList(), (std::vector<std::string>{"cafe", "home"}));
    // The second argument matches nothing that was stored, yet the entry goes: the network name
    // alone decides.
    manager->delAndSaveValidWifi("cafe", "anything");
    EXPECT_FALSE(manager->getPasswordForWifi("cafe"));
}

TEST_F(ConnectFlowTest, AMessageTooLongReportsItsEndOnce) {
    makeManager();
    int completions = 0;
    // A name of 240 characters does not fit into the smart-config message, so the run ends with
    // -1. Running on to 60 s goes past the usual 50 s limit and shows that no second end follows.
    manager->startDeviceConnectWithSSID(std::string(240, 's'), "pw", 5, nullptr,
                                        [&](const DeviceList&) { ++completions; });
    time.runFor(60.0);
    EXPECT_EQ(completions, 1);
    ASSERT_EQ(announcements.size(), 1u);
    EXPECT_EQ(announcements[0].userInfo.getInt(QZDeviceConnectManager::kKeyResponseCode), -1);
}

TEST_F(ConnectFlowTest, BindRetriesCountEndReportsAndAStopWaitsForTheBind) {
    makeManager();
    int completions = 0;
    manager->startDeviceConnectWithSSID("home", "secret", 5, nullptr, [&](const DeviceList&) { ++completions; });
    auto stubborn = std::make_shared<StubbornDevice>();
    stubborn->setDid(std::string("77"));
    // The first attempt is made inside this call, and since the device fails at once, the manager
    // is already waiting for its first retry when the call returns.
    manager->autoBind(stubborn);
    EXPECT_EQ(stubborn->attempts, 1);
    EXPECT_TRUE(manager->isAutoBinding());
    manager->stopDeviceConnect();
    // Twelve half-seconds make 6 s. The ten retries need 5 s, so a surplus attempt would have had
    // time to show in the count.
    time.runFor(0.5 * 12);
    // The first attempt and ten retries, 0.5 s apart; progress reports do not
    // count.
    EXPECT_EQ(stubborn->attempts, 11);
    EXPECT_FALSE(manager->isAutoBinding());
    // The stop held back while binding goes through at its next retry.
    time.runFor(1.0);
    EXPECT_TRUE(manager->isStopped());
    EXPECT_EQ(completions, 1);

    // A bind that succeeds ends the binding at once.
    manager->startDeviceConnectWithSSID("home", "secret", 5, nullptr, nullptr);
    auto willing = std::make_shared<StubbornDevice>();
    // The device still sends its two progress reports first, so this also shows that they do not
    // trigger a retry. It reports from inside the call, so binding is over when autoBind returns.
    // The manager is the same one as before: a stopped run can be followed by a new one.
    willing->endResult = QZDevice::kBindResultBound;
    manager->autoBind(willing);
    EXPECT_FALSE(manager->isAutoBinding());
    EXPECT_EQ(willing->attempts, 1);
    manager->stopDeviceConnect();
}

}  // namespace
