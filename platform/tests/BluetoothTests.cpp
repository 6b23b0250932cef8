// The Bluetooth LE central interface and its simulated world: UUID texts,
// the central's state reports, scans with and without duplicates, connects
// (pending while the device is absent), cancels, drops, GATT operations, and
// delivery of every event on the main loop after the world's latency.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/Bluetooth.h"
#include "platform/SimulatedBluetooth.h"
#include "testing/ManualTime.h"
#include "BluetoothTestDevices.h"

using namespace platform::bt;
using platform::Bytes;
using bttestdevices::Lamp;
using bttestdevices::Recorder;

namespace {

// Everything runs on one manual clock: calls only queue their events, and a test decides when
// these land by running the clock. Assertions placed before such a run therefore check that
// nothing happens inside the call itself.
class SimulatedCentralTest : public ::testing::Test {
protected:
    void SetUp() override {
        world = SimulatedBluetoothWorld::make();
        recorder = std::make_shared<Recorder>();
        central = world->makeCentral(std::static_pointer_cast<CentralDelegate>(recorder), {});
        lamp = std::make_shared<Lamp>();
        lampId = world->addDevice(lamp, -50);
        time.runUntilIdle();  // the central's first report
        // Tests compare the whole event list, so the first state report must not be in it.
        recorder->events.clear();
    }

    // Scans, hears one advertisement of the lamp and answers its peripheral.
    std::shared_ptr<Peripheral> discoverLamp() {
        central->scanForPeripherals(std::nullopt, {});
        world->advertise(lampId);
        // Has to come before stopScan, because an advertisement that lands after its scan has
        // ended is dropped.
        time.runUntilIdle();
        central->stopScan();
        // The "discover" line stays in the events, so tests that compare the whole list clear it
        // after calling this.
        return recorder->discovered.empty() ? nullptr : recorder->discovered.back();
    }

    std::shared_ptr<Peripheral> connectedLamp() {
        auto p = discoverLamp();
        p->setDelegate(std::static_pointer_cast<PeripheralDelegate>(recorder));
        central->connect(p);
        // Each step needs the answer to the one before it, and none is delivered until the clock
        // runs; services().at(0) below would throw otherwise.
        time.runUntilIdle();
        p->discoverServices(std::nullopt);
        time.runUntilIdle();
        p->discoverCharacteristics(std::nullopt, p->services().at(0));
        time.runUntilIdle();
        // Leaves a connected peripheral and an empty event list. The recorder's discovered list
        // keeps its entry.
        recorder->events.clear();
        return p;
    }

    // Looks in the first service only, so the services must have been discovered; null when the
    // UUID is not there.
    std::shared_ptr<Characteristic> characteristic(const std::shared_ptr<Peripheral>& p, std::uint16_t id) {
        for (const auto& c : p->services().at(0)->characteristics())
            if (c->uuid() == UUID::from16(id)) return c;
        return nullptr;
    }

    // Declared first and so destroyed last, after the fixture has let go of the world and the
    // central that use it.
    ombrik::test::ManualTime time;
    std::shared_ptr<SimulatedBluetoothWorld> world;
    std::shared_ptr<Recorder> recorder;
    std::shared_ptr<Central> central;
    std::shared_ptr<Lamp> lamp;
    std::string lampId;
};

}  // namespace

TEST(BluetoothUUIDTest, TextsAndParsing) {
    EXPECT_EQ(UUID::from16(0xFE95).UUIDString(), "FE95");
    auto lower = UUID::fromString("fe95");
    ASSERT_TRUE(lower);
    EXPECT_EQ(*lower, UUID::from16(0xFE95));
    auto full = UUID::fromString("0000fe95-0000-1000-8000-00805f9b34fb");
    ASSERT_TRUE(full);
    // fromString keeps the length it was given, unlike canonical, which would shorten this text to
    // FE95.
    EXPECT_EQ(full->UUIDString(), "0000FE95-0000-1000-8000-00805F9B34FB");
    EXPECT_EQ(full->data().size(), 16u);
    // In order: empty, three digits, five characters, an underscore in place of a dash, and
    // letters that are not hexadecimal.
    for (const char* bad : {"", "fe9", "fe95x", "0000fe95-0000-1000-8000_00805f9b34fb", "zz95"})
        EXPECT_FALSE(UUID::fromString(bad)) << bad;
}

TEST(BluetoothBackendTest, WithoutABackendTheCentralReportsUnsupported) {
    ombrik::test::ManualTime time;
    auto recorder = std::make_shared<Recorder>();
    auto central = Central::create(std::static_pointer_cast<CentralDelegate>(recorder), {});
    EXPECT_EQ(central->state(), ManagerState::Unknown);  // never inside the call
    time.runUntilIdle();
    EXPECT_EQ(central->state(), ManagerState::Unsupported);
    // 2 is the integer value of Unsupported. It must be the only report, with no "state 0" for
    // Unknown before it.
    EXPECT_EQ(recorder->events, std::vector<std::string>{"state 2"});
}

TEST(BluetoothBackendTest, AnInstalledWorldMakesTheCentrals) {
    ombrik::test::ManualTime time;
    auto world = SimulatedBluetoothWorld::make(ManagerState::PoweredOff);
    // From here on Central::create gets its centrals from this world, which starts powered off.
    world->install();
    auto recorder = std::make_shared<Recorder>();
    auto central = Central::create(std::static_pointer_cast<CentralDelegate>(recorder), {});
    time.runUntilIdle();
    EXPECT_EQ(central->state(), ManagerState::PoweredOff);
    world->setPowerState(ManagerState::PoweredOn);
    // The world has changed already, but the central keeps its old state until the report is
    // delivered on the main loop.
    EXPECT_EQ(central->state(), ManagerState::PoweredOff);
    time.runUntilIdle();
    EXPECT_EQ(central->state(), ManagerState::PoweredOn);
    // The backend is shared by the whole process. Left installed, it would make the test that
    // expects no backend depend on the order of the tests.
    setCentralBackend(nullptr);
}

TEST_F(SimulatedCentralTest, EventsLandAfterTheLatencyOnTheManualClock) {
    world->setLatency(0.5);
    central->scanForPeripherals(std::nullopt, {});
    // The result is the number of centrals the advertisement was sent to, not the number that have
    // reported it.
    EXPECT_EQ(world->advertise(lampId), 1u);
    // 0.49 seconds is just short of the 0.5 latency, and the 0.01 that follows reaches it exactly.
    // Both sides of the limit are checked.
    time.runFor(0.49);
    EXPECT_TRUE(recorder->events.empty());
    time.runFor(0.01);
    EXPECT_EQ(recorder->events, std::vector<std::string>{"discover " + lampId});
    EXPECT_EQ(recorder->discovered.at(0)->name(), "Lamp");
}

TEST_F(SimulatedCentralTest, ScansReportDuplicatesOnlyWhenAsked) {
    central->scanForPeripherals(std::nullopt, {});
    for (int i = 0; i < 3; ++i) world->advertise(lampId);
    time.runUntilIdle();
    EXPECT_EQ(recorder->discovered.size(), 1u);

    recorder->discovered.clear();
    // A new scan that allows duplicates reports all three, including the device the previous scan
    // had already reported.
    central->scanForPeripherals(std::nullopt, ScanOptions{true});
    for (int i = 0; i < 3; ++i) world->advertise(lampId);
    time.runUntilIdle();
    ASSERT_EQ(recorder->discovered.size(), 3u);
    // One peripheral object for the device, each advertisement's own data.
    EXPECT_EQ(recorder->discovered[0], recorder->discovered[2]);
    // The lamp's counter moved on between the two, so equal data would mean that one advertisement
    // had overwritten another.
    EXPECT_NE(recorder->advertisements[0].serviceData, recorder->advertisements[2].serviceData);
}

TEST_F(SimulatedCentralTest, NoAdvertisementsWhenNotScanningOffOrOutOfRange) {
    EXPECT_EQ(world->advertise(lampId), 0u);  // not scanning
    central->scanForPeripherals(std::nullopt, {});
    // Sent while scanning, but the scan is checked again on landing, so stopping it in between
    // drops the report.
    world->advertise(lampId);
    central->stopScan();  // the scan ends before the advertisement lands
    time.runUntilIdle();
    EXPECT_TRUE(recorder->discovered.empty());

    world->setPowerState(ManagerState::PoweredOff);
    time.runUntilIdle();
    central->scanForPeripherals(std::nullopt, {});  // ignored while off
    EXPECT_FALSE(central->isScanning());
    world->setPowerState(ManagerState::PoweredOn);
    time.runUntilIdle();
    // The scan asked for while the power was off had no effect, so a new one is started once it is
    // back.
    central->scanForPeripherals(std::nullopt, ScanOptions{true});
    world->setInRange(lampId, false);
    // Out of range the count is 0 even though the central is scanning; back in range the same scan
    // hears the lamp again.
    EXPECT_EQ(world->advertise(lampId), 0u);
    world->setInRange(lampId, true);
    EXPECT_EQ(world->advertise(lampId), 1u);
}

TEST_F(SimulatedCentralTest, ConnectStaysPendingWhileTheDeviceIsAbsent) {
    auto p = discoverLamp();
    ASSERT_TRUE(p);
    world->setInRange(lampId, false);
    recorder->events.clear();
    central->connect(p);
    EXPECT_EQ(p->state(), PeripheralState::Connecting);
    // A pending connect has no time limit: a minute on the manual clock brings neither a link nor
    // a failure.
    time.runFor(60);
    EXPECT_TRUE(recorder->events.empty());
    world->setInRange(lampId, true);
    time.runUntilIdle();
    EXPECT_EQ(recorder->events, std::vector<std::string>{"connect " + lampId});
    EXPECT_EQ(p->state(), PeripheralState::Connected);
}

TEST_F(SimulatedCentralTest, AConnectToAConnectedPeripheralIsAnsweredAndKeepsItsLink) {
    auto p = connectedLamp();
    // Taken as a baseline, since connectedLamp has already used an attempt.
    const std::size_t attempts = world->connectAttemptCount();
    central->connect(p);
    central->connect(p);
    EXPECT_TRUE(recorder->events.empty());  // never inside the call
    time.runUntilIdle();
    // Each call gets its own answer, although no new attempt is made in the world.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"connect " + lampId, "connect " + lampId}));
    EXPECT_EQ(p->state(), PeripheralState::Connected);
    EXPECT_FALSE(p->services().empty());  // the same link: its services stay
    EXPECT_EQ(world->connectAttemptCount(), attempts);
    // A pending connect is joined, not repeated.
    central->cancelPeripheralConnection(p);
    // With the lamp out of range, the next connect stays pending long enough for a second call to
    // join it.
    world->setInRange(lampId, false);
    time.runUntilIdle();
    recorder->events.clear();
    central->connect(p);
    central->connect(p);
    EXPECT_EQ(world->connectAttemptCount(), attempts + 1);
    world->setInRange(lampId, true);
    time.runUntilIdle();
    // Two calls made while pending share one attempt and one answer, unlike the two calls on an
    // existing link above.
    EXPECT_EQ(recorder->events, std::vector<std::string>{"connect " + lampId});
}

TEST_F(SimulatedCentralTest, CancelEndsALinkOrAPendingConnectWithoutAnError) {
    auto p = discoverLamp();
    recorder->events.clear();
    // Pending: cancelled before it lands, so it never connects.
    central->connect(p);
    central->cancelPeripheralConnection(p);
    time.runUntilIdle();
    // No "connect" may come before it: the cancel overtakes the attempt that was still on its way.
    EXPECT_EQ(recorder->events, std::vector<std::string>{"disconnect " + lampId});
    EXPECT_EQ(p->state(), PeripheralState::Disconnected);

    recorder->events.clear();
    central->connect(p);
    time.runUntilIdle();
    central->cancelPeripheralConnection(p);
    time.runUntilIdle();
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"connect " + lampId, "disconnect " + lampId}));
    // Cancelling a link that is already down does nothing.
    central->cancelPeripheralConnection(p);
    time.runUntilIdle();
    // The count stays at the two events from before, so a second cancel does not report a second
    // disconnect.
    EXPECT_EQ(recorder->events.size(), 2u);
}

TEST_F(SimulatedCentralTest, DeviceDropsCarryAnErrorAndClearTheServices) {
    auto p = connectedLamp();
    ASSERT_EQ(p->services().size(), 1u);
    world->dropConnection(lampId);
    // The services go at once, inside the drop, while the event that tells of it is still to be
    // delivered.
    EXPECT_TRUE(p->services().empty());
    time.runUntilIdle();
    EXPECT_EQ(recorder->events,
              std::vector<std::string>{"disconnect " + lampId + " error " + std::to_string(kErrorPeripheralDisconnected)});
    // GATT on a dropped link answers an error.
    p->discoverServices(std::nullopt);
    time.runUntilIdle();
    EXPECT_EQ(recorder->events.back(), "services 0 error " + std::to_string(kErrorNotConnected));
}

TEST_F(SimulatedCentralTest, PowerOffDropsLinksAndFailsPendingConnects) {
    auto p = connectedLamp();
    auto otherId = world->addDevice(std::make_shared<Lamp>());
    central->scanForPeripherals(std::nullopt, {});
    world->advertise(otherId);
    time.runUntilIdle();
    auto other = recorder->discovered.back();
    // Keeps the second device's connect pending, so the power loss meets one live link and one
    // open attempt.
    world->setInRange(otherId, false);
    central->connect(other);
    recorder->events.clear();
    world->setPowerState(ManagerState::PoweredOff);
    time.runUntilIdle();
    EXPECT_FALSE(central->isScanning());
    EXPECT_EQ(p->state(), PeripheralState::Disconnected);
    // The order is part of the expectation: the live link ends, the pending connect fails, and the
    // new state comes last.
    EXPECT_EQ(recorder->events,
              (std::vector<std::string>{"disconnect " + lampId + " error 7", "fail " + otherId + " error 1", "state 4"}));
}

TEST_F(SimulatedCentralTest, GattReadsWritesAndNotifications) {
    auto p = connectedLamp();
    auto c1 = characteristic(p, 0x0001);
    auto c2 = characteristic(p, 0x0002);
    ASSERT_TRUE(c1 && c2);

    p->readValue(c1);
    p->readValue(c2);  // not readable
    p->writeValue(Bytes{'x'}, c2, WriteType::WithResponse);
    p->writeValue(Bytes{'y'}, c2, WriteType::WithoutResponse);
    EXPECT_TRUE(lamp->writes().empty());  // nothing inside the call
    time.runUntilIdle();
    // Four calls give three events, because the write without response is not answered. Its
    // arrival shows only in the lamp's log.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"value 0001 on", "value 0002 - error 11", "wrote 0002"}));
    EXPECT_EQ(lamp->writes(), (std::vector<std::pair<std::string, WriteType>>{{"x", WriteType::WithResponse},
                                                                           {"y", WriteType::WithoutResponse}}));

    recorder->events.clear();
    // Nobody has subscribed yet, so the notification reaches 0 centrals; after setNotifyValue the
    // same call reaches 1.
    EXPECT_EQ(world->notify(lampId, UUID::from16(0xAAAA), UUID::from16(0x0001), Bytes{'h', 'i'}), 0u);
    p->setNotifyValue(true, c1);
    p->setNotifyValue(true, c2);  // cannot notify
    time.runUntilIdle();
    EXPECT_EQ(world->notify(lampId, UUID::from16(0xAAAA), UUID::from16(0x0001), Bytes{'h', 'i'}), 1u);
    time.runUntilIdle();
    // The refused subscription on 0002 is reported as off with an error and does not disturb the
    // one on 0001.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"notifying on", "notifying off error 11", "value 0001 hi"}));
}

TEST_F(SimulatedCentralTest, EventsOfALinkThatDroppedMeanwhileAreDropped) {
    auto p = connectedLamp();
    world->setLatency(1.0);
    // Its answer would land a second later, but the link it belongs to ends before then.
    p->readValue(characteristic(p, 0x0001));
    world->dropConnection(lampId);
    time.runFor(2.0);
    // Two seconds cover the latency of both, and only the disconnect arrives. A read's answer must
    // not turn up for a link that is gone.
    ASSERT_EQ(recorder->events.size(), 1u);
    EXPECT_EQ(recorder->events[0].rfind("disconnect", 0), 0u);
}

TEST_F(SimulatedCentralTest, SafeFromOtherThreads) {
    std::atomic<bool> done{false};
    // Scans, advertises and stops from a second thread while the main thread delivers the events,
    // so the calls and the deliveries overlap.
    std::thread scanner([&] {
        for (int i = 0; i < 200; ++i) {
            central->scanForPeripherals(std::nullopt, ScanOptions{true});
            world->advertise(lampId);
            central->stopScan();
        }
        done = true;
    });
    // Keeps the main loop running while the scanner works, instead of blocking in join, and gives
    // up after 10 seconds.
    EXPECT_TRUE(time.runMainUntil([&] { return done.load(); }, 10.0));
    scanner.join();
    time.runUntilIdle();
    // One start for each of the 200 rounds: none may be lost or counted twice through the overlap.
    EXPECT_EQ(world->scanStartCount(), 200u);
}
