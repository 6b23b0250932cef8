// The Bluetooth device list end to end: a simulated family device scanned
// into one device object through a registered device class, connected to
// and spoken to over GATT; generic devices; the connected list and look-ups.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BluetoothTestSupport.h"
#include "bluetooth/QZBluetoothDeviceListManager.h"
#include "bluetooth/QZBtDevice.h"
#include "bluetooth/QZBtDeviceKorVan.h"
#include "devices/QZDevFactory.h"
#include "devices/QZDevice.h"
#include "platform/NotificationCenter.h"
#include "testing/SimulatedKorVanDevice.h"

using namespace platform::bt;
using ombrik::test::SimulatedKorVanDevice;

namespace {

// Records the peripheral events of the device it is registered for.
class GattRecorder : public PeripheralDelegate {
public:
    // Reads, writes and notifications share one vector, so a test can check their order across
    // kinds as well as their content.
    std::vector<std::string> events;
    void peripheralDidUpdateValueForCharacteristic(const PeripheralPtr&, const std::shared_ptr<Characteristic>& c,
                                                   const OptionalError& e) override {
        const auto value = c->value();
        // A missing value leaves the text part empty, and an error is appended after it. Reading
        // "2.1" from 0004 gives "value 0004 2.1". The entry for a notification has the same form,
        // so only the UUID tells the two apart.
        events.push_back("value " + c->uuid().UUIDString() + " " +
                         (value ? std::string(value->begin(), value->end()) : "") + (e ? " error" : ""));
    }
    void peripheralDidWriteValueForCharacteristic(const PeripheralPtr&, const std::shared_ptr<Characteristic>& c,
                                                  const OptionalError& e) override {
        events.push_back("wrote " + c->uuid().UUIDString() + (e ? " error" : ""));
    }
};

class ListManagerTest : public bttest::BluetoothTest {
protected:
    void SetUp() override {
        bttest::BluetoothTest::SetUp();
        // The manager is shared and outlives the fixture, so whatever a test leaves in it would
        // reach the next test. TearDown therefore empties and stops it.
        manager = QZBluetoothDeviceListManager::sharedManager();
        // As a host application would: a device class for the family's
        // model 152 and one for generic Bluetooth devices.
        defineClass("TestFamilyDevice", QZBtDeviceKorVan::transportClass());
        defineClass("QZDeviceBluetooth", QZBtDevice::transportClass());
        QZDevFactory::registerDeviceModelId("152", "TestFamilyDevice", false);
        QZDevFactory::registerDeviceModelId(QZBtDevice::kGenericModel, "QZDeviceBluetooth", false);
        updates = 0;
        // With no observer object given, the returned token is the handle for removal. The block
        // captures the fixture and must be removed before the fixture goes.
        token = platform::NotificationCenter::defaultCenter().addObserver(
            nullptr, manager->notificationNameForUIUpdate(), nullptr, nullptr,
            [this](const platform::Notification&) { ++updates; });
    }
    void TearDown() override {
        // The observer goes first, so notices posted while the search is being stopped no longer
        // touch the counter.
        platform::NotificationCenter::defaultCenter().removeObserver(token);
        manager->stopSearch();
        manager->removeAllConnectedDevices();
        // Stopping takes effect later than the call. Waiting for both the empty queue and the end
        // of scanning keeps work of this test from running after the device classes below are
        // gone, or in the next test.
        time.runMainUntil([&] {
            return manager->ivokBluetoothDiscovery()->bluetoothThread()->maniQueue().empty() &&
                   !hub->centralManager()->isScanning();
        });
        QZDevFactory::unregisterAllDevices();
        QZDevFactory::removeAllDefinedClasses();
    }

    // Every class defined here creates a plain QZDevice. What sets the two apart is the transport,
    // which recognises advertisements and supplies the identity and the connection.
    static void defineClass(const std::string& name, std::shared_ptr<const QZIoTDeviceClass> transport) {
        auto cls = std::make_shared<QZDeviceClass>();
        cls->name = name;
        cls->transport = std::move(transport);
        cls->create = [] { return std::make_shared<QZDevice>(); };
        QZDevFactory::defineDeviceClass(cls);
    }

    std::shared_ptr<QZBluetoothDeviceListManager> manager;
    std::shared_ptr<platform::ObservationToken> token;
    int updates = 0;
};

}  // namespace

TEST_F(ListManagerTest, AFamilyDeviceScannedTenTimesIsOneDevice) {
    auto simulated = std::make_shared<SimulatedKorVanDevice>();
    const auto id = sim->addDevice(simulated);
    std::vector<std::shared_ptr<QZDevice>> reported;
    int timeouts = 0;
    manager->startSearchForTime(20.0f, [&](const std::shared_ptr<QZDevice>& d) { reported.push_back(d); },
                                [&](const void* none) {
                                    EXPECT_EQ(none, nullptr);
                                    ++timeouts;
                                });
    // Before anything is found the list is absent, not an empty vector, so callers must test it
    // before dereferencing.
    EXPECT_FALSE(manager->getDeviceList());
    ASSERT_TRUE(waitForScanning(true));
    for (int i = 0; i < 10; ++i) sim->advertise(id);
    time.runUntilIdle();

    // The found block runs for each advertisement, repeats included, but is handed the same object
    // each time. Ten reports therefore stand against one list entry and one UI notice.
    ASSERT_EQ(reported.size(), 10u);
    for (const auto& d : reported) EXPECT_EQ(d, reported[0]);
    // Announced once, when it was found; the repeats change nothing.
    EXPECT_EQ(updates, 1);
    ASSERT_TRUE(manager->getDeviceList());
    ASSERT_EQ(manager->getDeviceList()->size(), 1u);
    EXPECT_EQ(manager->ivokBluetoothDiscovery()->bluetoothThread()->peripherals().size(), 1u);

    const auto device = reported[0];
    auto family = std::dynamic_pointer_cast<QZBtDeviceKorVan>(device->iotDevice());
    ASSERT_TRUE(family);
    EXPECT_EQ(device->did(), "a0b1c2d3e4f5");
    EXPECT_EQ(device->model(), "152");
    // The did keeps the byte order of the advertisement, while the unique id has the bytes
    // reversed, in upper case and with colons: a0 b1 ... f5 becomes F5:E4:...:A0.
    EXPECT_EQ(QZBluetoothDeviceListManager::uniqueIDOf(*device), "F5:E4:D3:C2:B1:A0");
    EXPECT_EQ(device->name(), device->defaultName());
    // Both look-ups are given the other letter case on purpose, since ids are matched without
    // regard to case.
    EXPECT_EQ(manager->isDeviceWithDidFound("A0B1C2D3E4F5"), device);
    EXPECT_EQ(manager->isDeviceWithUniqueIDFound("f5:e4:d3:c2:b1:a0"), device);
    EXPECT_EQ(family->serviceInfo()->frameCounter(), 0);  // from the first advertisement

    // This reaches the end of the 20 s search. The timeout block must run once, and its argument
    // is null.
    time.runFor(20);
    EXPECT_EQ(timeouts, 1);

    // Connect and GATT reach the simulated device.
    bool connected = false;
    family->connectWithCallback([&](bool ok) { connected = ok; });
    time.runUntilIdle();
    ASSERT_TRUE(connected);
    EXPECT_EQ(simulated->connectCount(), 1);
    auto recorder = std::make_shared<GattRecorder>();
    family->registerPeripheralDelegate(recorder);
    // Discovery goes in two stages, and each needs the loop to run before the next.
    // Characteristics can be asked for only once their service is known, and reads or writes by
    // UUID text are refused until the characteristic is known.
    family->discoverServices();
    time.runUntilIdle();
    family->discoverCharacteristicsOfServiceUUID("fe95");
    time.runUntilIdle();
    simulated->setValue("0004", {'2', '.', '1'});
    // True here means only that the request was issued. The value, the write confirmation and any
    // error reach the recorder when the loop runs.
    EXPECT_TRUE(family->readValueOfCharacteristicUUID("0004", "fe95"));
    EXPECT_TRUE(family->writeValue({'g', 'o'}, "0010", "fe95", WriteType::WithResponse));
    EXPECT_TRUE(family->setNotify(true, "0001", "fe95"));
    time.runUntilIdle();
    // The simulated device can notify only after the subscription has been processed, which is why
    // the loop runs between setNotify and this call.
    EXPECT_EQ(sim->notify(id, UUID::from16(0xFE95), UUID::from16(0x0001), {'h', 'i'}), 1u);
    time.runUntilIdle();
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"value 0004 2.1", "wrote 0010", "value 0001 hi"}));
    family->unRegisterPeripheralDelegate(recorder);
    family->disconnect();
    time.runUntilIdle();
    EXPECT_EQ(simulated->disconnectCount(), 1);
}

TEST_F(ListManagerTest, ASearchAskedBeforeBluetoothIsOnIsKept) {
    sim->setPowerState(ManagerState::PoweredOff);
    time.runUntilIdle();
    const auto id = sim->addDevice(std::make_shared<SimulatedKorVanDevice>());
    int found = 0;
    // The block may also be called with null, for an advertisement that no class claims, so only
    // real devices are counted.
    manager->startSearchForTime(-1.0f, [&](const std::shared_ptr<QZDevice>& d) { found += d != nullptr; }, nullptr);
    sim->setPowerState(ManagerState::PoweredOn);
    time.runUntilIdle();
    // No second start is made after power on, so scanning can begin only if the manager kept the
    // earlier request.
    ASSERT_TRUE(waitForScanning(true));
    sim->advertise(id);
    time.runUntilIdle();
    EXPECT_EQ(found, 1);
}

TEST_F(ListManagerTest, GenericDevicesAreOnePerPeripheralAndGroupedByModel) {
    const auto lamp = sim->addDevice(std::make_shared<bttest::NamedDevice>("Lamp"));
    const auto shout = sim->addDevice(std::make_shared<bttest::NamedDevice>("LAMP"));
    const auto fan = sim->addDevice(std::make_shared<bttest::NamedDevice>("Fan"));
    const auto family = sim->addDevice(std::make_shared<SimulatedKorVanDevice>());
    manager->startSearch();
    ASSERT_TRUE(waitForScanning(true));
    // Lamp is advertised first, which puts it ahead in the group used below. The family device is
    // in the found list but not in a group.
    for (const auto& id : {lamp, shout, fan, family}) sim->advertise(id);
    time.runUntilIdle();
    // Two peripherals named alike are two devices; each peripheral's repeat
    // is the same device.
    for (const auto& id : {lamp, shout}) sim->advertise(id);
    time.runUntilIdle();
    ASSERT_TRUE(manager->getDeviceList());
    EXPECT_EQ(manager->getDeviceList()->size(), 4u);
    auto groups = manager->foundBluetoothDevices();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].model, "general.bluetooth.v1");
    EXPECT_EQ(groups[0].devices.size(), 3u);
    // Connected devices are left out of the groups; the connected list knows
    // them by unique id, which Lamp and LAMP share.
    manager->addConnectedDevices({groups[0].devices[0]});
    // Connecting one of the two lamps hides both, because their unique ids differ only in case: 3
    // - 2 leaves Fan. The count relies on the first entry being a lamp, as Fan in that place would
    // leave two.
    EXPECT_EQ(manager->foundBluetoothDevices()[0].devices.size(), 1u);

    // Without the generic class nothing qualifies.
    QZDevFactory::unregisterDeviceModelId(QZBtDevice::kGenericModel, false);
    EXPECT_TRUE(manager->foundBluetoothDevices().empty());
}

TEST_F(ListManagerTest, AnUnclaimedAdvertisementGivesNoDeviceAndNoNotice) {
    // This undoes the registrations of SetUp, so no class is left to claim the family device's
    // advertisement.
    QZDevFactory::unregisterAllDevices();
    const auto id = sim->addDevice(std::make_shared<SimulatedKorVanDevice>());
    std::vector<std::shared_ptr<QZDevice>> reported;
    manager->startSearchForTime(-1.0f, [&](const std::shared_ptr<QZDevice>& d) { reported.push_back(d); }, nullptr);
    ASSERT_TRUE(waitForScanning(true));
    sim->advertise(id);
    time.runUntilIdle();
    // The block still runs, with null, so a caller must be ready for that. Neither the list nor
    // the UI notice follows from such a report.
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], nullptr);
    EXPECT_EQ(updates, 0);
    EXPECT_FALSE(manager->getDeviceList());
}

TEST_F(ListManagerTest, RefreshRestartsATwentySecondSearchWithoutBlocks) {
    const auto id = sim->addDevice(std::make_shared<SimulatedKorVanDevice>());
    int timeouts = 0;
    int reported = 0;
    manager->startSearchForTime(60.0f, [&](const std::shared_ptr<QZDevice>&) { ++reported; },
                                [&](const void*) { ++timeouts; });
    ASSERT_TRUE(waitForScanning(true));
    sim->advertise(id);
    time.runUntilIdle();
    ASSERT_TRUE(manager->getDeviceList());
    manager->refresh();
    // Refresh empties the list and marks the new search as running before it returns, though the
    // scan itself restarts later on the Bluetooth thread.
    EXPECT_FALSE(manager->getDeviceList());
    EXPECT_TRUE(manager->ivokBluetoothDiscovery()->isSearching());
    EXPECT_EQ(manager->ivokBluetoothDiscovery()->timeout(), 20.0);
    // The queued stop and start have to be worked off first. Otherwise the wait for scanning could
    // be met by the scan of the first search.
    ASSERT_TRUE(time.runMainUntil([&] { return manager->ivokBluetoothDiscovery()->bluetoothThread()->maniQueue().empty(); }));
    ASSERT_TRUE(waitForScanning(true));
    sim->advertise(id);
    time.runUntilIdle();
    EXPECT_EQ(reported, 1);  // the first search's block is gone
    ASSERT_TRUE(manager->getDeviceList());
    // 60 s covers both the new 20 s limit and the 60 s of the first search, so a surviving timeout
    // block of either would have shown up.
    time.runFor(60);
    EXPECT_EQ(timeouts, 0);
    EXPECT_FALSE(manager->ivokBluetoothDiscovery()->isSearching());
}

TEST_F(ListManagerTest, ConnectedListAndLookUps) {
    // A null argument leaves the field unset, which is a different case from an empty string in
    // the look-ups below.
    auto make = [](const char* did, const char* mac) {
        auto d = std::make_shared<QZDevice>();
        if (did) d->setDid(std::string(did));
        if (mac) d->setMac(std::string(mac));
        return d;
    };
    auto a = make("aa:bb", "m1");
    auto sameId = make("AA:BB", nullptr);
    auto transport = std::make_shared<QZIoTDevice>();
    sameId->setIotDevice(transport);
    auto noDid = make(nullptr, "m2");

    manager->addConnectedDevices({a, noDid});
    manager->addConnectedDevices({sameId});  // replaces a's transport only
    ASSERT_TRUE(manager->getConnectedDeviceList());
    // The did "AA:BB" matches "aa:bb", so the third device adds no entry. The object already in
    // the list stays and takes over the newcomer's transport.
    EXPECT_EQ(manager->getConnectedDeviceList()->size(), 2u);
    EXPECT_EQ(a->iotDevice(), transport);
    EXPECT_EQ(manager->isDeviceWithDidConnected("AA:bb"), a);
    EXPECT_EQ(manager->isDeviceWithMacConnected("M2"), noDid);
    // An absent did must not match the listed device that has none itself, and an empty one must
    // not match either.
    EXPECT_EQ(manager->isDeviceWithDidConnected(std::nullopt), nullptr);
    EXPECT_EQ(manager->isDeviceWithDidConnected(""), nullptr);
    EXPECT_EQ(manager->isDeviceWithUniqueIDConnected("aa:bb"), a);

    // Removal goes by did, not by object: a fresh device with the same did in another case takes
    // out the listed one and leaves the device without a did.
    manager->removeConnectedDevices({make("Aa:Bb", nullptr)});
    EXPECT_EQ(manager->getConnectedDeviceList()->size(), 1u);
    manager->removeAllConnectedDevices();
    // Once emptied, the connected list is present with no entries, unlike the found list, which is
    // absent.
    EXPECT_TRUE(manager->getConnectedDeviceList()->empty());
}

TEST_F(ListManagerTest, RegistrationsPassToTheHub) {
    EXPECT_TRUE(manager->isBluetoothOn());
    auto recorder = std::make_shared<GattRecorder>();
    auto peripheralPackage = bttest::receiveOne(*this, time, sim->addDevice(std::make_shared<bttest::NamedDevice>("X")));
    manager->registerPeripheral(peripheralPackage->peripheral, recorder);
    EXPECT_TRUE(hub->hasPeripheralEntry(peripheralPackage->peripheral));
    manager->unRegisterPeripheral(peripheralPackage->peripheral, recorder);
    // The recorder was the only delegate registered for this peripheral, so taking it out must
    // also drop the hub's entry.
    EXPECT_FALSE(hub->hasPeripheralEntry(peripheralPackage->peripheral));
}

TEST_F(ListManagerTest, AFloodOfChangingMacsAndNamesNeitherGrowsTheListNorFloodsTheUI) {
    // Eight family peripherals that put another MAC and name into every
    // advertisement.
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) {
        auto flooding = std::make_shared<SimulatedKorVanDevice>();
        flooding->faults().changingIdentity = true;
        ids.push_back(sim->addDevice(flooding));
    }
    int reported = 0;
    manager->startSearchForTime(-1.0f, [&](const std::shared_ptr<QZDevice>& d) { reported += d != nullptr; }, nullptr);
    ASSERT_TRUE(waitForScanning(true));
    // The baselines are taken once scanning runs, so threads and descriptors belonging to the
    // search itself are already counted. Growth after this point would come from the
    // advertisements.
    const int threads = bttest::procEntries("task");
    const int descriptors = bttest::procEntries("fd");
    for (int round = 0; round < 500; ++round) {
        for (const auto& id : ids) sim->advertise(id);
        time.runFor(0.1);
    }
    // 8 devices times 500 rounds: each advertisement is reported even though the UI notices are
    // held back.
    EXPECT_EQ(reported, 4000);
    ASSERT_TRUE(manager->getDeviceList());
    // Entries are kept per peripheral. Going by the MAC or name would add a new one for each
    // changed identity.
    EXPECT_EQ(manager->getDeviceList()->size(), 8u);
    // The names changed at every advertisement, announced at most once a
    // second over the 50 s.
    EXPECT_GE(updates, 1);
    // 500 rounds of 0.1 s make 50 s. One notice a second gives about 50, and the bound leaves two
    // more for the edges of that span.
    EXPECT_LE(updates, 52);
    // A notice held back by the limit still has to go out, so the last change gets two seconds
    // before the count is taken as final.
    time.runFor(2);
    const int settled = updates;
    time.runFor(10);
    EXPECT_EQ(updates, settled);  // nothing left to announce
    EXPECT_LE(bttest::procEntries("task"), threads);
    EXPECT_LE(bttest::procEntries("fd"), descriptors);
}

TEST_F(ListManagerTest, TheFoundListIsBoundedAndDropsTheDeviceSeenLongestAgo) {
    const std::size_t cap = QZBluetoothDeviceListManager::kMaxFoundDevices;
    std::vector<std::string> ids;
    // Twenty more than fit, so exactly twenty must be dropped whatever the cap is.
    for (std::size_t i = 0; i < cap + 20; ++i) ids.push_back(sim->addDevice(std::make_shared<SimulatedKorVanDevice>()));
    manager->startSearch();
    ASSERT_TRUE(waitForScanning(true));
    // The first device keeps advertising; the others once each, in order.
    for (std::size_t i = 1; i < ids.size(); ++i) {
        sim->advertise(ids[i]);
        // Advertising the first device after each other one keeps renewing when it was last seen.
        // Dropping by the time of discovery would lose it first, so this tells the two orders
        // apart.
        sim->advertise(ids[0]);
        time.runFor(0.01);
    }
    ASSERT_TRUE(manager->getDeviceList());
    const auto list = *manager->getDeviceList();
    EXPECT_EQ(list.size(), cap);
    std::set<std::string> peripherals;
    for (const auto& d : list)
        peripherals.insert(std::dynamic_pointer_cast<QZBtDevice>(d->iotDevice())->peripheral()->identifier());
    // As many distinct peripherals as entries means no peripheral is listed twice.
    EXPECT_EQ(peripherals.size(), cap);
    EXPECT_TRUE(peripherals.count(ids[0]));  // seen all along
    EXPECT_TRUE(peripherals.count(ids.back()));
    EXPECT_FALSE(peripherals.count(ids[1]));  // seen longest ago
    // The boundary: devices 1 to 20 are gone and 21 is the oldest survivor. Device 0 plus 21 up to
    // cap + 19 makes exactly cap entries.
    EXPECT_FALSE(peripherals.count(ids[20]));
    EXPECT_TRUE(peripherals.count(ids[21]));
}
