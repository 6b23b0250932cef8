// The generic BLE device and the family device: identity from
// advertisements, connecting, and GATT operations by UUID text.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BluetoothTestSupport.h"
#include "bluetooth/QZBtDevice.h"
#include "bluetooth/QZBtDeviceKorVan.h"
#include "platform/Encoding.h"
#include "platform/NotificationCenter.h"
#include "testing/SimulatedKorVanDevice.h"

using namespace platform::bt;
using ombrik::test::SimulatedKorVanDevice;

namespace {

// The package has no peripheral, which is enough for the class-level identity functions. Passing
// nullopt makes a package with no advertisement data at all, a separate case from data with empty
// fields.
std::shared_ptr<QZBluetoothBroadcastPackage> packageWith(std::optional<AdvertisementData> data) {
    auto p = std::make_shared<QZBluetoothBroadcastPackage>();
    p->advertisementData = std::move(data);
    return p;
}

// Both texts must parse, since the results are dereferenced directly. An empty hex text is allowed
// and gives service data of zero bytes.
AdvertisementData serviceData(const std::string& key, const std::string& hex) {
    AdvertisementData data;
    data.serviceData.emplace_back(*UUID::fromString(key), platform::hexDecode(hex).value());
    return data;
}

class BtDeviceTest : public bttest::BluetoothTest {
protected:
    // The local variable hides the fixture's simulated world of the same name, hence the explicit
    // this-> below. The optional out parameter hands the simulated device to tests that inspect
    // writes or subscriptions.
    std::shared_ptr<QZBtDeviceKorVan> familyDevice(std::shared_ptr<SimulatedKorVanDevice>* simulated = nullptr) {
        auto sim = std::make_shared<SimulatedKorVanDevice>();
        if (simulated) *simulated = sim;
        simId = this->sim->addDevice(sim);
        auto package = bttest::receiveOne(*this, time, simId);
        EXPECT_TRUE(package);
        // This check comes before the object is made because it also parses the service data and
        // leaves the record in the package.
        EXPECT_TRUE(QZBtDeviceKorVan::isDeviceHit(*package));
        return QZBtDevice::initWithQZBluetoothBroadcastPackage<QZBtDeviceKorVan>(package);
    }
    std::string simId;
};

}  // namespace

TEST(QZBtDeviceClassTest, GenericIdentityComesFromTheLocalName) {
    AdvertisementData lamp;
    lamp.localName = "Lamp";
    auto named = packageWith(lamp);
    EXPECT_TRUE(QZBtDevice::isDeviceHit(*named));
    EXPECT_EQ(QZBtDevice::didOfBroadcast(*named), "BLE device Lamp");
    EXPECT_EQ(QZBtDevice::bleDeviceUniqueIDOfBroadcast(*named), "BLE device Lamp");
    EXPECT_EQ(QZBtDevice::deviceModelOfBroadcast(*named), "general.bluetooth.v1");
    // Missing data and data without a name both fall back to "Unknown", so such devices share one
    // did.
    EXPECT_EQ(QZBtDevice::didOfBroadcast(*packageWith(AdvertisementData{})), "BLE device Unknown");
    EXPECT_EQ(QZBtDevice::didOfBroadcast(*packageWith(std::nullopt)), "BLE device Unknown");

    auto device = QZBtDevice::initWithQZBluetoothBroadcastPackage(packageWith(AdvertisementData{}));
    EXPECT_EQ(device->did(), "BLE device Unknown");
    // The fallback text goes into the did only. The name stays unset, so a caller can tell that
    // none was advertised.
    EXPECT_FALSE(device->name());
    EXPECT_EQ(QZBtDevice::initWithQZBluetoothBroadcastPackage(nullptr), nullptr);
    // A later advertisement renames the device but keeps its did.
    device->setupWithNewBroadcast(named);
    EXPECT_EQ(device->name(), "Lamp");
    EXPECT_EQ(device->did(), "BLE device Unknown");
}

TEST(QZBtDeviceKorVanClassTest, FamilyIdentityComesFromTheFe95Data) {
    // The key in upper case is claimed too; MAC a0 b1 c2 d3 e4 f5, product 152.
    auto p = packageWith(serviceData("FE95", "30009800" "07" "a0b1c2d3e4f5" "05"));
    EXPECT_TRUE(QZBtDeviceKorVan::isDeviceHit(*p));
    // Claiming the package has a side effect: the parsed record is stored under "serviceInfo",
    // where the identity functions below can find it.
    ASSERT_TRUE(p->extra);
    auto record = p->extra->objectForKey<QZKorVanBleServiceInfo>("serviceInfo");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->productId(), 152);
    EXPECT_EQ(QZBtDeviceKorVan::didOfBroadcast(*p), "a0b1c2d3e4f5");
    // The MAC is the did's bytes in reverse order, in upper case with colons, and it also serves
    // as the unique id.
    EXPECT_EQ(QZBtDeviceKorVan::macOfBroadcast(*p), "F5:E4:D3:C2:B1:A0");
    EXPECT_EQ(QZBtDeviceKorVan::bleDeviceUniqueIDOfBroadcast(*p), "F5:E4:D3:C2:B1:A0");
    EXPECT_EQ(QZBtDeviceKorVan::deviceModelOfBroadcast(*p), "152");
}

TEST(QZBtDeviceKorVanClassTest, AdvertisementsWithoutUsableFe95Data) {
    // No service data: not claimed, extra untouched.
    AdvertisementData named;
    named.localName = "Lamp";
    auto p = packageWith(named);
    EXPECT_FALSE(QZBtDeviceKorVan::isDeviceHit(*p));
    // This has to be checked before the identity calls, because the first of them creates the
    // dictionary.
    EXPECT_FALSE(p->extra);
    // The identity operations store "" and answer the base class's values.
    EXPECT_EQ(QZBtDeviceKorVan::didOfBroadcast(*p), "BLE device Lamp");
    ASSERT_TRUE(p->extra);
    EXPECT_EQ(p->extra->stringForKey("serviceInfo"), "");
    // Without a record even the MAC function answers with the name-based text, so its result isn't
    // necessarily formatted as a MAC. The model has no such fallback here and is absent.
    EXPECT_EQ(QZBtDeviceKorVan::macOfBroadcast(*p), "BLE device Lamp");
    EXPECT_FALSE(QZBtDeviceKorVan::deviceModelOfBroadcast(*p));

    // Another service's data only.
    EXPECT_FALSE(QZBtDeviceKorVan::isDeviceHit(*packageWith(serviceData("fe96", "0000980007"))));

    // Claimed, but without a MAC (flag clear, or a frame too short for it).
    for (const char* hex : {"0000980007", "1000980007a0b1c2", ""}) {
        SCOPED_TRACE(hex);
        auto short_ = packageWith(serviceData("fe95", hex));
        // The presence of fe95 data decides the claim, even when it is empty. A claimed package
        // may therefore have no MAC, and its did then falls back to the generic text.
        EXPECT_TRUE(QZBtDeviceKorVan::isDeviceHit(*short_));
        // The first frame starts with 00 and has the flag clear. The second starts with 10 but
        // holds only three of the six MAC bytes, so it gives no partial address.
        EXPECT_EQ(QZBtDeviceKorVan::didOfBroadcast(*short_), "BLE device Unknown");
        EXPECT_EQ(QZBtDeviceKorVan::bleDeviceUniqueIDOfBroadcast(*short_), "BLE device Unknown");
    }
}

TEST(QZBtDeviceKorVanClassTest, GattTableAndNotificationNames) {
    std::vector<std::string> uuids;
    for (const auto& c : QZBtDeviceKorVan::gattTable()) uuids.push_back(c.uuid);
    EXPECT_EQ(uuids, (std::vector<std::string>{"0001", "0004", "0010", "0013", "0014"}));
    EXPECT_EQ(QZBtDeviceKorVan::gattTable()[0].properties, property::kNotify | property::kRead | property::kWrite);
    QZBtDeviceKorVan device;
    // The hash prefix separates the notices of several devices. The auto-reconnect notice is
    // static and has no prefix, so listeners must match it by its full name.
    EXPECT_EQ(device.notificationNameForLoginSuccess(), std::to_string(device.hash()) + "-LoginSuccess");
    EXPECT_EQ(QZBtDeviceKorVan::notificationNameForAutoReconnectUpdateUI(), "autoReconnectUpdateUI");
    EXPECT_FALSE(device.loginToken());
}

TEST_F(BtDeviceTest, EachAdvertisementIsAnnounced) {
    std::vector<platform::Notification> seen;
    // The observer is added before the device exists because the first announcement comes while
    // the device is being made from its package. Adding it afterwards would miss the one notice
    // expected below.
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        nullptr, "kNotificationOfBtDeviceReceivedNewBroadcast_a0b1c2d3e4f5", nullptr, nullptr,
        [&](const platform::Notification& n) { seen.push_back(n); });
    auto device = familyDevice();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->did(), "a0b1c2d3e4f5");
    EXPECT_EQ(device->model(), "152");
    EXPECT_EQ(device->bleDeviceUniqueID(), "F5:E4:D3:C2:B1:A0");
    EXPECT_EQ(device->RSSI(), -60);
    ASSERT_TRUE(device->serviceInfo());
    EXPECT_EQ(device->serviceInfo()->macAddress(), "a0b1c2d3e4f5");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(*seen[0].userInfo.getString("did"), "a0b1c2d3e4f5");
    EXPECT_EQ(*seen[0].userInfo.getString("model"), "152");
    EXPECT_TRUE(seen[0].object<QZBluetoothBroadcastPackage>("package"));
    // The block refers to a local vector, so it must be gone before the test returns.
    platform::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(BtDeviceTest, ConnectingCallsOnlyTheLastBlockOnce) {
    auto device = familyDevice();
    auto other = sim->addDevice(std::make_shared<bttest::NamedDevice>("Other"));
    auto otherPackage = bttest::receiveOne(*this, time, other);
    std::vector<std::string> calls;
    device->connectWithCallback([&](bool ok) { calls.push_back(std::string("first ") + (ok ? "yes" : "no")); });
    // A second connect while the first is pending replaces its block. The first caller hears
    // nothing, not even a "no".
    device->connectWithCallback([&](bool ok) { calls.push_back(std::string("second ") + (ok ? "yes" : "no")); });
    // Connecting completes when the loop runs, so the device isn't online yet and the outcome
    // below can be slipped in first.
    EXPECT_FALSE(device->isOnline());
    // An outcome for another peripheral leaves the block pending.
    device->centralManagerDidConnectPeripheral(hub->centralManager(), otherPackage->peripheral);
    EXPECT_TRUE(calls.empty());
    time.runUntilIdle();
    EXPECT_EQ(calls, std::vector<std::string>{"second yes"});
    EXPECT_TRUE(device->isOnline());
    device->disconnect();
    time.runUntilIdle();
    EXPECT_FALSE(device->isOnline());
    // The block was used up by the connect, so the disconnect doesn't call it again.
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(BtDeviceTest, DisconnectWhileConnectingDropsTheBlock) {
    auto device = familyDevice();
    // Out of range, the connect stays pending. After 30 s there is neither a failure nor a
    // timeout, and the block is still held.
    sim->setInRange(simId, false);
    bool called = false;
    device->connectWithCallback([&](bool) { called = true; });
    time.runFor(30);
    EXPECT_TRUE(device->hasConnectCallback());
    device->disconnect();
    // Back in range, an attempt that was still alive would now succeed. The link staying down
    // shows that disconnect withdrew the request as well as the block.
    sim->setInRange(simId, true);
    time.runFor(30);
    EXPECT_FALSE(called);
    EXPECT_EQ(sim->linkState(simId), PeripheralState::Disconnected);

    // Without a peripheral the answer is NO at once.
    QZBtDevice bare;
    // Starting from true makes the answer visible: only a call with false changes it, and no
    // simulated time runs before the check.
    bool answer = true;
    auto shared = std::make_shared<QZBtDevice>();
    shared->connectWithCallback([&](bool ok) { answer = ok; });
    EXPECT_FALSE(answer);
    EXPECT_FALSE(bare.isOnline());
}

namespace {

// Counts the central's connect events of one peripheral.
class ConnectCounter : public CentralDelegate {
public:
    explicit ConnectCounter(PeripheralPtr peripheral) : peripheral_(std::move(peripheral)) {}
    int connects = 0;
    void centralManagerDidConnectPeripheral(const CentralPtr&, const PeripheralPtr& p) override {
        // Peripherals are compared by pointer, so events of other devices add nothing to the
        // count.
        connects += p == peripheral_;
    }

private:
    PeripheralPtr peripheral_;
};

}  // namespace

TEST_F(BtDeviceTest, AConnectToAConnectedPeripheralIsAnsweredAtOnce) {
    auto device = familyDevice();
    device->connectWithCallback(nullptr);
    time.runUntilIdle();
    ASSERT_TRUE(device->isOnline());
    // The attempt number identifies one connection from its connect call until it ends. It is
    // compared below to tell a reused link from a new one.
    const std::uint64_t attempt = device->connectionAttempt();
    EXPECT_TRUE(device->isLinkOf(attempt));
    // The two counters serve different checks: the requests show that the device didn't ask the
    // central at all, the attempts that the central's own answer made no new link.
    const std::size_t requests = sim->connectRequestCount();
    const std::size_t attempts = sim->connectAttemptCount();

    // The device: YES inside the call, the same attempt, nothing asked of the
    // central.
    std::vector<bool> answers;
    device->connectWithCallback([&](bool ok) { answers.push_back(ok); });
    EXPECT_EQ(answers, std::vector<bool>{true});
    EXPECT_EQ(device->connectionAttempt(), attempt);
    EXPECT_EQ(sim->connectRequestCount(), requests);
    time.runUntilIdle();
    EXPECT_EQ(answers.size(), 1u);

    // The central: a connect event of its own, and the link stays.
    auto counter = std::make_shared<ConnectCounter>(device->peripheral());
    hub->registerCentralManagerDelegate(counter);
    // Going to the central directly passes by the device's own shortcut, so the answer has to come
    // as an event.
    hub->centralManager()->connect(device->peripheral());
    EXPECT_EQ(counter->connects, 0);  // never inside the call
    time.runUntilIdle();
    EXPECT_EQ(counter->connects, 1);
    EXPECT_TRUE(device->isOnline());
    EXPECT_EQ(sim->connectAttemptCount(), attempts);
    hub->unRegisterCentralManagerDelegate(counter);

    // A disconnect ends the attempt; the next connect is a new one.
    device->disconnect();
    // The old number stops being valid inside the disconnect call, before the loop has delivered
    // the event.
    EXPECT_FALSE(device->isLinkOf(attempt));
    device->connectWithCallback(nullptr);
    // This already holds while the new connect is pending, so isLinkOf tells which attempt is
    // current and not whether the link is up.
    EXPECT_TRUE(device->isLinkOf(device->connectionAttempt()));
    EXPECT_NE(device->connectionAttempt(), attempt);
    time.runUntilIdle();
    EXPECT_TRUE(device->isOnline());
    device->disconnect();
    time.runUntilIdle();
}

TEST_F(BtDeviceTest, AStaleConnectEventIsNoAnswerForANewerAttempt) {
    auto device = familyDevice();
    device->connectWithCallback(nullptr);
    time.runUntilIdle();
    ASSERT_TRUE(device->isOnline());
    // The central's answer to a connect of the connected peripheral is under
    // way when the link drops and a new attempt waits for the device to come
    // back: that answer must not report the new attempt connected.
    hub->centralManager()->connect(device->peripheral());
    // The range is cut before the loop runs, so the answer asked for just above is still
    // undelivered when the new attempt starts.
    sim->setInRange(simId, false);
    std::vector<bool> answers;
    device->connectWithCallback([&](bool ok) { answers.push_back(ok); });
    time.runFor(10);
    EXPECT_TRUE(answers.empty());
    // Connect and failure events of an earlier attempt, as a central might
    // still deliver them, are read back against the peripheral's state.
    device->centralManagerDidConnectPeripheral(hub->centralManager(), device->peripheral());
    // Neither hand-made event may use up the block: the connect event doesn't fit a peripheral
    // that isn't connected, and the failure event doesn't fit one that is still connecting.
    device->centralManagerDidFailToConnectPeripheral(hub->centralManager(), device->peripheral(), std::nullopt);
    EXPECT_TRUE(answers.empty());
    EXPECT_TRUE(device->hasConnectCallback());
    sim->setInRange(simId, true);
    time.runUntilIdle();
    // Exactly one answer, from the real connection. An earlier event taken for it would have left
    // an extra or a false entry.
    EXPECT_EQ(answers, std::vector<bool>{true});
    device->disconnect();
    time.runUntilIdle();
}

TEST_F(BtDeviceTest, GattOperationsByUUIDTextIgnoringCase) {
    std::shared_ptr<SimulatedKorVanDevice> simulated;
    auto device = familyDevice(&simulated);
    bool connected = false;
    device->connectWithCallback([&](bool ok) { connected = ok; });
    time.runUntilIdle();
    ASSERT_TRUE(connected);
    // Nothing discovered yet: nothing is asked.
    EXPECT_FALSE(device->writeValue({1}, "0010", "fe95", WriteType::WithResponse));
    EXPECT_TRUE(device->characteristicUUIDsOfServiceUUID("fe95").empty());
    device->discoverServices();
    time.runUntilIdle();
    // UUID text is reported in upper case, whatever case the caller uses when asking.
    EXPECT_EQ(device->serviceUUIDs(), std::vector<std::string>{"FE95"});
    device->discoverCharacteristicsOfServiceUUID("fe95");
    device->discoverCharacteristicsOfServiceUUID("abcd");  // not found: nothing
    time.runUntilIdle();
    EXPECT_EQ(device->characteristicUUIDsOfServiceUUID("Fe95"),
              (std::vector<std::string>{"0001", "0004", "0010", "0013", "0014"}));
    EXPECT_TRUE(device->characteristicUUIDsOfServiceUUID("abcd").empty());

    EXPECT_TRUE(device->writeValue({0xA4}, "0010", "fe95", WriteType::WithResponse));
    // The UUID's letter case and the write type both differ from the write before, and each must
    // reach the device as given.
    EXPECT_TRUE(device->writeValue({0x01, 0x02}, "0001", "FE95", WriteType::WithoutResponse));
    EXPECT_FALSE(device->writeValue({1}, "0099", "fe95", WriteType::WithResponse));
    EXPECT_TRUE(device->setNotify(true, "0001", "fe95"));
    time.runUntilIdle();
    const auto writes = simulated->writes();
    // Of the four writes asked for, the one before discovery and the one to the unknown 0099 never
    // reach the device. The other two arrive in the order they were made.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].characteristic, "0010");
    EXPECT_EQ(writes[0].value, platform::Bytes{0xA4});
    EXPECT_EQ(writes[1].type, WriteType::WithoutResponse);
    // The subscription is checked on the simulated device's side, which shows that the request got
    // across and not just that the call was accepted.
    EXPECT_TRUE(simulated->isSubscribed("0001"));
}
