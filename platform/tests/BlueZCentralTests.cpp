// The central on the system's Bluetooth daemon, against the daemon's
// simulator (tools/bluez-sim) and dbusmock's bluez5 template on a private
// bus: power, scans, advertisement data with full-length UUIDs, connects
// (already connected, failed and retried, dropped, cancelled), GATT reads,
// writes and notifications, and what the daemon may send that it shouldn't.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "BluetoothTestDevices.h"
#include "bluez-sim/BlueZSimulator.h"
#include "platform/BlueZCentral.h"
#include "platform/DBus.h"
#include "testing/ManualTime.h"
#include "testing/PrivateBus.h"

using namespace platform::bt;
using bttestdevices::Lamp;
using bttestdevices::Recorder;
using platform::Bytes;
using platform::dbus::Arg;

namespace {

// Simulator calls take this address, while recorded events name the lamp by its object path, kept
// in lampPath.
constexpr const char* kLampAddress = "A0:B1:C2:D3:E4:F5";

// Compares whole lines, so an event that ends in " error N" does not count as its plain form.
bool has(const std::vector<std::string>& events, const std::string& event) {
    return std::find(events.begin(), events.end(), event) != events.end();
}

// Builds the chain from the bottom up: private bus, simulated daemon with one lamp, backend, then
// a central that reports to the recorder. The test bodies begin only once the central has reported
// that it is powered on.
class BlueZCentralTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // A machine that cannot start a private bus skips the test instead of failing it.
        // GoogleTest still calls TearDown after a skip, so TearDown has to cope with a null
        // central.
        if (!bus.start(&why)) GTEST_SKIP() << why;
        sim = bluezsim::BlueZSimulator::start(bus.address(), {});
        ASSERT_TRUE(sim);
        lamp = std::make_shared<Lamp>();
        // The returned path must equal the peripheral's identifier, since the waits compare
        // "discover " + lampPath with what the recorder writes.
        lampPath = sim->addDevice(kLampAddress, lamp);
        backend = BlueZBackend::connect(bus.address());
        ASSERT_TRUE(backend) << "the backend does not see org.bluez";
        recorder = std::make_shared<Recorder>();
        // Recorder derives from two delegate interfaces; the cast picks the central's one and
        // shares ownership with the fixture's pointer.
        central = backend->makeCentral(std::static_pointer_cast<CentralDelegate>(recorder), {});
        // The number is the integer value of ManagerState, 5 being PoweredOn. This report stays in
        // the list, so a test that switches the power off and on has to wait for a second "state
        // 5".
        ASSERT_TRUE(waitFor("state 5"));
    }

    void TearDown() override {
        // The central's events still on their way land and go with it.
        central.reset();
        // The condition is never true, so the main loop simply runs for its 0.3 seconds while the
        // backend and the recorder are still alive.
        time.runMainUntil([] { return false; }, 0.3);
    }

    // Bus events come from the bus thread: the main loop runs until the
    // event has been recorded (real time, for the messages to travel).
    bool waitFor(const std::string& event, std::size_t times = 1) {
        // Counts from the start of the test, as nothing here clears the list. A repeated event
        // therefore needs its running total: after one "connect", waiting for the next takes times
        // = 2, while times = 1 would return at once on the old one.
        return time.runMainUntil(
            [&] { return static_cast<std::size_t>(std::count(recorder->events.begin(), recorder->events.end(), event)) >= times; },
            10.0);
    }

    // Scans until the lamp's advertisement is reported; none when it isn't.
    std::shared_ptr<Peripheral> discoveredLamp() {
        // Duplicates are allowed, so the lamp may be reported again by later advertisements of the
        // same scan.
        central->scanForPeripherals(std::nullopt, {true});
        // The scan request has to travel over the bus first; advertising before the daemon is
        // discovering could come too early for the scan to hear it.
        EXPECT_TRUE(time.runMainUntil([&] { return sim->isDiscovering(); }, 10.0) || sim->isDiscovering());
        sim->advertise(kLampAddress);
        EXPECT_TRUE(waitFor("discover " + lampPath));
        // A failed wait leaves the list empty and gives null. ASSERT macros need a function that
        // returns void, so the helpers use EXPECT and the callers check the pointer.
        return recorder->discovered.empty() ? nullptr : recorder->discovered.back();
    }

    // Connects to the lamp and discovers its one service's characteristics.
    std::shared_ptr<Peripheral> connectedLamp() {
        auto p = discoveredLamp();
        if (!p) return nullptr;
        // Set before the connect so that the service and characteristic answers below reach the
        // recorder, as the waits depend on them.
        p->setDelegate(std::static_pointer_cast<PeripheralDelegate>(recorder));
        central->connect(p);
        EXPECT_TRUE(waitFor("connect " + lampPath));
        p->discoverServices(std::nullopt);
        EXPECT_TRUE(waitFor("services 1"));
        // The wait above must have succeeded: at(0) throws on an empty service list.
        p->discoverCharacteristics(std::nullopt, p->services().at(0));
        EXPECT_TRUE(waitFor("characteristics 2"));
        return p;
    }

    // Needs a peripheral whose services and characteristics have been discovered. The search
    // covers the first service only and gives null when no characteristic has the UUID.
    std::shared_ptr<Characteristic> characteristic(const std::shared_ptr<Peripheral>& p, std::uint16_t uuid) {
        for (const auto& c : p->services().at(0)->characteristics())
            if (c->uuid() == UUID::from16(uuid)) return c;
        return nullptr;
    }

    // Members are destroyed in reverse order, so the fixture lets go of the central and the
    // backend before the simulator and the bus they talk to, and of the clock that runs the main
    // loop last.
    ombrik::test::ManualTime time;
    ombrik::test::PrivateBus bus;
    std::unique_ptr<bluezsim::BlueZSimulator> sim;
    // Shared with the simulator, so a test can see what reached the device itself and not just
    // what the central reported.
    std::shared_ptr<Lamp> lamp;
    std::string lampPath;
    std::shared_ptr<BlueZBackend> backend;
    // Receives both the central's and the peripheral's events, which keeps them in one list in the
    // order they arrived.
    std::shared_ptr<Recorder> recorder;
    std::shared_ptr<Central> central;
};

// Shortening applies only to UUIDs built on the Bluetooth base, ending in
// -0000-1000-8000-00805f9b34fb. With four leading zeros, 0000fe95 becomes FE95; without them all
// eight digits stay, as in 12345678. A tail ending in fc instead of fb is another UUID and keeps
// its full length, in upper case.
TEST(BlueZUUIDTest, BaseUUIDsAreShortened) {
    struct Case {
        const char* text;
        const char* canonical;
    } cases[] = {
        {"0000fe95-0000-1000-8000-00805f9b34fb", "FE95"},
        {"0000FE95-0000-1000-8000-00805F9B34FB", "FE95"},
        {"12345678-0000-1000-8000-00805f9b34fb", "12345678"},
        {"0000fe95-0000-1000-8000-00805f9b34fc", "0000FE95-0000-1000-8000-00805F9B34FC"},
        {"fe95", "FE95"},
    };
    for (const auto& c : cases) {
        auto uuid = UUID::canonical(c.text);
        ASSERT_TRUE(uuid) << c.text;
        EXPECT_EQ(uuid->UUIDString(), c.canonical) << c.text;
    }
    EXPECT_EQ(*UUID::canonical("0000fe95-0000-1000-8000-00805f9b34fb"), UUID::from16(0xFE95));
    // The way back to the long form gives lower case, unlike UUIDString, which gives upper case.
    EXPECT_EQ(UUID::from16(0xFE95).fullString(), "0000fe95-0000-1000-8000-00805f9b34fb");
    // A text cut off before its last group gives no UUID rather than a partial one.
    EXPECT_FALSE(UUID::canonical("0000fe95-0000-1000-8000"));
}

TEST_F(BlueZCentralTest, ScansReportAdvertisementsWithShortUUIDsAndPowerFollowsTheAdapter) {
    EXPECT_EQ(central->state(), ManagerState::PoweredOn);
    central->scanForPeripherals(std::nullopt, {true});
    ASSERT_TRUE(time.runMainUntil([&] { return sim->isDiscovering(); }, 10.0));
    EXPECT_TRUE(central->isScanning());
    ASSERT_TRUE(sim->advertise(kLampAddress));
    // Two advertisements in a scan that allows duplicates must give two reports.
    ASSERT_TRUE(sim->advertise(kLampAddress));
    ASSERT_TRUE(waitFor("discover " + lampPath, 2));
    const auto& ad = recorder->advertisements.back();
    const Bytes* data = ad.serviceDataFor(UUID::from16(0xAAAA));  // written out in full by the daemon
    ASSERT_TRUE(data);
    // The lamp numbers its advertisements from 0, so the second one carries the byte 1. Finding it
    // under the short AAAA shows that the daemon's full-length key was matched.
    EXPECT_EQ(*data, Bytes{1});

    // Without duplicates: once per scan.
    central->scanForPeripherals(std::nullopt, {false});
    sim->advertise(kLampAddress);
    sim->advertise(kLampAddress);
    ASSERT_TRUE(waitFor("discover " + lampPath, 3));
    // Gives a wrong fourth report time to arrive, because waitFor returns as soon as the third is
    // there.
    time.runMainUntil([] { return false; }, 0.3);
    EXPECT_EQ(std::count(recorder->events.begin(), recorder->events.end(), "discover " + lampPath), 3);

    // A filter on another service hears nothing.
    central->scanForPeripherals(std::vector<UUID>{UUID::from16(0xFE95)}, {true});
    // The lamp advertises data for AAAA and nothing for FE95, so the total has to stay at 3.
    sim->advertise(kLampAddress);
    time.runMainUntil([] { return false; }, 0.3);
    EXPECT_EQ(std::count(recorder->events.begin(), recorder->events.end(), "discover " + lampPath), 3);

    // Losing power also ends the scan, so isScanning must be false by the time the new state has
    // been reported.
    sim->setPowered(false);
    ASSERT_TRUE(waitFor("state 4"));
    EXPECT_FALSE(central->isScanning());
    sim->setPowered(true);
    // The first "state 5" dates from SetUp, so the return of power is the second.
    ASSERT_TRUE(waitFor("state 5", 2));
}

TEST_F(BlueZCentralTest, GattReadsWritesAndNotifications) {
    auto p = connectedLamp();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->state(), PeripheralState::Connected);
    auto status = characteristic(p, 0x0001);
    auto control = characteristic(p, 0x0002);
    ASSERT_TRUE(status && control);
    // These come from the flags the daemon publishes and must match what Lamp declares in
    // gattServices.
    EXPECT_EQ(status->properties(), property::kRead | property::kNotify);
    EXPECT_EQ(control->properties(), property::kWrite | property::kWriteWithoutResponse);

    p->readValue(status);
    ASSERT_TRUE(waitFor("value 0001 on"));
    p->readValue(control);  // the device refuses
    // The recorder writes "-" where the characteristic has no value, so a refused read must leave
    // none behind.
    ASSERT_TRUE(waitFor("value 0002 - error " + std::to_string(kErrorOperationNotPermitted)));

    p->writeValue(Bytes{'g', 'o'}, control, WriteType::WithResponse);
    ASSERT_TRUE(waitFor("wrote 0002"));
    p->writeValue(Bytes{'n', 'o', 'w'}, control, WriteType::WithoutResponse);
    // A write without response brings no answer to wait for, so the test watches the lamp's own
    // log until both writes are in it.
    ASSERT_TRUE(time.runMainUntil([&] { return lamp->writes().size() == 2; }, 10.0));
    // The log keeps the order and the write type, which shows that each type survived the trip
    // through the daemon.
    EXPECT_EQ(lamp->writes()[0], std::make_pair(std::string("go"), WriteType::WithResponse));
    EXPECT_EQ(lamp->writes()[1], std::make_pair(std::string("now"), WriteType::WithoutResponse));

    p->setNotifyValue(true, status);
    ASSERT_TRUE(waitFor("notifying on"));
    // The simulator delivers only to a subscriber: this call succeeds after "notifying on", and
    // the same call at the end of the test is refused after "notifying off".
    ASSERT_TRUE(sim->notify(kLampAddress, UUID::from16(0xAAAA), UUID::from16(0x0001), Bytes{'o', 'f', 'f'}));
    ASSERT_TRUE(waitFor("value 0001 off"));
    p->setNotifyValue(false, status);
    ASSERT_TRUE(waitFor("notifying off"));
    EXPECT_FALSE(sim->notify(kLampAddress, UUID::from16(0xAAAA), UUID::from16(0x0001), Bytes{'x'}));
}

TEST_F(BlueZCentralTest, ConnectOnAConnectedDeviceAnswersAtOnce) {
    auto p = connectedLamp();
    ASSERT_TRUE(p);
    central->connect(p);
    // The first "connect" came from connectedLamp, so the answer to the repeated call is the
    // second.
    ASSERT_TRUE(waitFor("connect " + lampPath, 2));
    EXPECT_EQ(sim->connectCalls(kLampAddress), 1);  // answered from the link it has

    // Connected by another client: the daemon answers success without a
    // signal, and the central reads the device again.
    auto other = std::make_shared<Recorder>();
    auto second = backend->makeCentral(std::static_pointer_cast<CentralDelegate>(other), {});
    // The waits for this central look at its own recorder, since waitFor reads only the fixture's.
    ASSERT_TRUE(time.runMainUntil([&] { return has(other->events, "state 5"); }, 10.0));
    second->scanForPeripherals(std::nullopt, {true});
    sim->advertise(kLampAddress);
    ASSERT_TRUE(time.runMainUntil([&] { return !other->discovered.empty(); }, 10.0));
    second->connect(other->discovered.back());
    ASSERT_TRUE(time.runMainUntil([&] { return has(other->events, "connect " + lampPath); }, 10.0));
    // The second central has no link of its own to answer from, so its connect does reach the
    // daemon and raises the count from 1 to 2.
    EXPECT_EQ(sim->connectCalls(kLampAddress), 2);
}

TEST_F(BlueZCentralTest, AFailedConnectIsReportedAndTheRetryDisconnectsFirst) {
    auto p = discoveredLamp();
    ASSERT_TRUE(p);

    // The pair is the D-Bus error's name and its message, which the simulator answers to Connect
    // until the error is taken away.
    sim->setConnectError(kLampAddress, std::make_pair(std::string("org.bluez.Error.Failed"),
                                                      std::string("le-connection-abort-by-local")));
    central->connect(p);
    // The central has to turn the daemon's text error into one of its own codes, here the
    // connection timeout.
    ASSERT_TRUE(waitFor("fail " + lampPath + " error " + std::to_string(kErrorConnectionTimeout)));
    EXPECT_EQ(p->state(), PeripheralState::Disconnected);

    sim->setConnectError(kLampAddress, std::nullopt);
    central->connect(p);
    ASSERT_TRUE(waitFor("connect " + lampPath));
    // Over both attempts the daemon sees Connect, then Disconnect and Connect. The one Disconnect
    // belongs to the retry and clears whatever the failed attempt left behind.
    EXPECT_EQ(sim->disconnectCalls(kLampAddress), 1);
    EXPECT_EQ(sim->connectCalls(kLampAddress), 2);
}

TEST_F(BlueZCentralTest, DropsAndCancelsEndTheLink) {
    auto p = connectedLamp();
    ASSERT_TRUE(p);
    sim->dropConnection(kLampAddress);
    // A link lost from the device's side carries an error, which sets it apart from the cancel
    // further down.
    ASSERT_TRUE(waitFor("disconnect " + lampPath + " error " + std::to_string(kErrorPeripheralDisconnected)));
    EXPECT_EQ(p->state(), PeripheralState::Disconnected);
    // Services belong to a link, so they have to be discovered again after the next connect.
    EXPECT_TRUE(p->services().empty());

    central->connect(p);
    ASSERT_TRUE(waitFor("connect " + lampPath, 2));
    central->cancelPeripheralConnection(p);
    // No count is needed: the earlier drop was recorded with an error suffix, and whole lines are
    // compared, so only the cancel's event matches.
    ASSERT_TRUE(waitFor("disconnect " + lampPath));
    // The central's report and the daemon's link are separate things, so the link's end is waited
    // for on its own.
    ASSERT_TRUE(time.runMainUntil([&] { return !sim->isConnected(kLampAddress); }, 10.0));
    // A GATT request without a link is answered with an error.
    p->discoverServices(std::nullopt);
    ASSERT_TRUE(waitFor("services 0 error " + std::to_string(kErrorNotConnected)));
}

TEST_F(BlueZCentralTest, TheCentralGoesWhileACallIsPendingAndItsEventsAreOnTheirWay) {
    auto p = discoveredLamp();
    ASSERT_TRUE(p);

    // A connect the daemon has taken and not answered yet.
    sim->holdConnects(kLampAddress, true);
    central->connect(p);
    // Without this wait the central could be gone before its call reached the daemon, and no reply
    // would be outstanding.
    ASSERT_TRUE(time.runMainUntil([&] { return sim->connectCalls(kLampAddress) == 1; }, 10.0));
    // Events on the main loop that has not run them yet: a cancel's answer
    // and a read of a peripheral without a link.
    central->cancelPeripheralConnection(p);
    p->readRSSI();
    // Taken before the main loop runs again, so the two events just caused are not in it and must
    // not be added later.
    const auto seen = recorder->events.size();

    std::weak_ptr<Central> gone = central;
    central.reset();
    // Neither the open call nor the queued events may own the central. If one of them held a
    // shared pointer, the central would outlive its last user.
    EXPECT_TRUE(gone.expired()) << "something still holds the central";

    // The answer lands on nothing, and the events on their way are dropped.
    // (The cancel's disconnect reaches the daemon first, so the connect
    // answered after it leaves the device connected.)
    ASSERT_TRUE(time.runMainUntil([&] { return sim->disconnectCalls(kLampAddress) == 1; }, 10.0));
    sim->holdConnects(kLampAddress, false);
    // Shows that the held reply really went out, so the unchanged event count below is not just a
    // reply that never came.
    ASSERT_TRUE(time.runMainUntil([&] { return sim->isConnected(kLampAddress); }, 10.0));
    time.runMainUntil([] { return false; }, 0.3);
    EXPECT_EQ(recorder->events.size(), seen);
    // The test still holds the peripheral after its central is gone. It has to stay disconnected
    // even though the daemon now has a link to the device.
    EXPECT_EQ(p->state(), PeripheralState::Disconnected);
    EXPECT_TRUE(p->services().empty());
}

// ---- what the daemon may send that it shouldn't: dbusmock's bluez5 template ----------

class BlueZBadInputTest : public ::testing::Test {
protected:
    // Starts only the bus and the mocked daemon. The backend is left to start(), so that a test
    // can put its malformed objects in place before the backend looks at them.
    void SetUp() override {
        std::string why;
        if (!bus.start(&why)) GTEST_SKIP() << why;
        // Skips where the mock cannot be started, so the suite does not depend on dbusmock being
        // installed.
        if (!bus.startMock({"--template", "bluez5"}, "org.bluez", &why)) GTEST_SKIP() << why;
        auto made = platform::dbus::Bus::atAddress(bus.address());
        ASSERT_TRUE(made);
        // A connection apart from the backend's, used to shape the mock and make it send signals.
        control = *made;
    }

    // Blocks the calling thread for up to 10 seconds. The result is false when the call fails, so
    // the tests wrap it in ASSERT_TRUE to catch a mistake in their own setup.
    platform::Result<platform::dbus::Message> mock(const std::string& path, const std::string& interface,
                                                   const std::string& member, std::vector<Arg> args) {
        return control->callAndWait("org.bluez", path, interface, member, std::move(args), 10.0);
    }

    void TearDown() override {
        central.reset();
        time.runMainUntil([] { return false; }, 0.3);
    }

    // Must be called before waitFor or any use of the central, as the recorder is created here and
    // not in SetUp.
    void start() {
        backend = BlueZBackend::connect(bus.address());
        ASSERT_TRUE(backend);
        recorder = std::make_shared<Recorder>();
        central = backend->makeCentral(std::static_pointer_cast<CentralDelegate>(recorder), {});
    }

    bool waitFor(const std::string& event) {
        return time.runMainUntil([&] { return has(recorder->events, event); }, 10.0);
    }

    ombrik::test::ManualTime time;
    ombrik::test::PrivateBus bus;
    std::shared_ptr<platform::dbus::Bus> control;
    std::shared_ptr<BlueZBackend> backend;
    std::shared_ptr<Recorder> recorder;
    std::shared_ptr<Central> central;
};

// One entry of dbusmock's (ssss) method list: name, input signature, output signature and the
// Python code to run. Empty code does nothing; a value is returned by assigning to ret.
Arg method(const char* name, const char* in, const char* out, const char* code) {
    return Arg::structure({Arg::string(name), Arg::string(in), Arg::string(out), Arg::string(code)});
}

TEST_F(BlueZBadInputTest, WrongTypesMissingPropertiesAndVanishingObjectsGiveErrorsNotCrashes) {
    // The paths are nested as BlueZ nests them: adapter, device, service, characteristic.
    const std::string adapter = "/org/bluez/hci0";
    const std::string dev = adapter + "/dev_AA_BB_CC_DD_EE_FF";
    const std::string service = dev + "/service0010";
    const std::string chr = service + "/char0011";
    const std::string mockIface = "org.freedesktop.DBus.Mock";
    // An adapter whose Powered is a text.
    ASSERT_TRUE(mock("/", mockIface, "AddObject",
                     {Arg::string(adapter), Arg::string("org.bluez.Adapter1"),
                      Arg::propertyDict({{"Powered", Arg::string("yes")}}),
                      Arg::array("(ssss)", {method("StartDiscovery", "", "", ""), method("StopDiscovery", "", "", ""),
                                            method("SetDiscoveryFilter", "a{sv}", "", "")})}));
    // A device whose name, RSSI, connection state and some service data
    // have the wrong types, and whose UUIDs hold a text that is none.
    ASSERT_TRUE(mock("/", mockIface, "AddObject",
                     {Arg::string(dev), Arg::string("org.bluez.Device1"),
                      Arg::propertyDict({
                          {"Name", Arg::uint32(7)},
                          {"RSSI", Arg::string("-40")},
                          {"Connected", Arg::string("no")},
                          {"ServicesResolved", Arg::boolean(false)},
                          {"UUIDs", Arg::array("s", {Arg::string("0000fe95-0000-1000-8000-00805f9b34fb"),
                                                     Arg::string("not a uuid")})},
                          {"ServiceData",
                           Arg::propertyDict({{"0000fe95-0000-1000-8000-00805f9b34fb", Arg::bytes({1, 2})},
                                              {"0000fe96-0000-1000-8000-00805f9b34fb", Arg::string("x")},
                                              {"bad", Arg::bytes({3})}})},
                      }),
                      Arg::array("(ssss)",
                                 {method("Connect", "", "",
                                         "self.UpdateProperties('org.bluez.Device1', "
                                         "{'Connected': dbus.Boolean(True), 'ServicesResolved': dbus.Boolean(True)})"),
                                  method("Disconnect", "", "", "")})}));
    // This object is well formed. Its Device property ties it to the device, so that discovery can
    // get as far as the malformed characteristic below it.
    ASSERT_TRUE(mock("/", mockIface, "AddObject",
                     {Arg::string(service), Arg::string("org.bluez.GattService1"),
                      Arg::propertyDict({{"UUID", Arg::string("0000fe95-0000-1000-8000-00805f9b34fb")},
                                         {"Device", Arg::objectPath(dev)}}),
                      Arg::array("(ssss)", {})}));
    // A characteristic whose reads answer a text and whose writes find it
    // gone.
    ASSERT_TRUE(mock("/", mockIface, "AddObject",
                     {Arg::string(chr), Arg::string("org.bluez.GattCharacteristic1"),
                      Arg::propertyDict({{"UUID", Arg::string("00000001-0000-1000-8000-00805f9b34fb")},
                                         {"Service", Arg::objectPath(service)},
                                         {"Flags", Arg::uint32(3)}}),
                      Arg::array("(ssss)",
                                 {method("ReadValue", "a{sv}", "s", "ret = 'not bytes'"),
                                  method("WriteValue", "aya{sv}", "",
                                         "raise dbus.exceptions.DBusException('gone', "
                                         "name='org.freedesktop.DBus.Error.UnknownObject')")})}));
    start();
    // A Powered that is not a boolean counts as off, so the text "yes" must not turn the central
    // on.
    ASSERT_TRUE(waitFor("state 4"));

    // The same property with the right type must be taken up, so the earlier wrong value may not
    // leave the adapter unusable.
    ASSERT_TRUE(mock(adapter, mockIface, "UpdateProperties",
                     {Arg::string("org.bluez.Adapter1"), Arg::propertyDict({{"Powered", Arg::boolean(true)}})}));
    ASSERT_TRUE(waitFor("state 5"));

    // Signals of the wrong shape are refused whole.
    ASSERT_TRUE(mock("/", mockIface, "EmitSignal",
                     {Arg::string("org.freedesktop.DBus.ObjectManager"), Arg::string("InterfacesAdded"),
                      Arg::string("ss"), Arg::array("v", {Arg::variant(Arg::string(dev)), Arg::variant(Arg::string("x"))})}));
    // PropertiesChanged should carry an interface name, a dictionary and a list of names
    // (sa{sv}as); this one stops after the name.
    ASSERT_TRUE(mock(dev, mockIface, "EmitSignal",
                     {Arg::string("org.freedesktop.DBus.Properties"), Arg::string("PropertiesChanged"),
                      Arg::string("s"), Arg::array("v", {Arg::variant(Arg::string("org.bluez.Device1"))})}));

    central->scanForPeripherals(std::nullopt, {true});
    ASSERT_TRUE(mock(dev, mockIface, "UpdateProperties",
                     {Arg::string("org.bluez.Device1"), Arg::propertyDict({{"RSSI", Arg::string("-41")}})}));
    // An RSSI of the wrong type still shows that the device was heard, so it is reported all the
    // same.
    ASSERT_TRUE(waitFor("discover " + dev));
    const auto& ad = recorder->advertisements.back();
    // The name was the number 7, which has to read as no name and not as the text "7".
    EXPECT_FALSE(ad.localName);
    // Of the three entries only FE95 survives: FE96 holds a text instead of bytes, and "bad" is no
    // UUID. One bad entry must not cost the good one.
    ASSERT_EQ(ad.serviceData.size(), 1u);
    EXPECT_EQ(ad.serviceData[0].first, UUID::from16(0xFE95));
    EXPECT_EQ(ad.serviceData[0].second, (Bytes{1, 2}));
    EXPECT_EQ(ad.serviceUUIDs, std::vector<UUID>{UUID::from16(0xFE95)});

    auto p = recorder->discovered.back();
    p->setDelegate(std::static_pointer_cast<PeripheralDelegate>(recorder));
    central->connect(p);
    // The mock's Connect sets Connected and ServicesResolved to true, replacing the text "no" that
    // the device started with.
    ASSERT_TRUE(waitFor("connect " + dev));
    p->discoverServices(std::nullopt);
    ASSERT_TRUE(waitFor("services 1"));
    p->discoverCharacteristics(std::nullopt, p->services().at(0));
    ASSERT_TRUE(waitFor("characteristics 1"));
    auto c = p->services().at(0)->characteristics().at(0);
    EXPECT_EQ(c->properties(), 0u);  // Flags of the wrong type: none
    p->readValue(c);
    // The read itself succeeds but answers a string where a byte array is due, so the central
    // reports an error and no value.
    ASSERT_TRUE(waitFor("value 0001 - error " + std::to_string(kErrorUnknown)));
    p->writeValue(Bytes{1}, c, WriteType::WithResponse);
    // The mock raises UnknownObject, as a daemon would for a characteristic that has gone, and
    // that maps to the invalid handle code.
    ASSERT_TRUE(waitFor("wrote 0001 error " + std::to_string(kErrorInvalidHandle)));

    // The device vanishes while connected.
    ASSERT_TRUE(mock("/", mockIface, "RemoveObject", {Arg::string(dev)}));
    // The signal has its proper shape here, a path and the list of interfaces removed from it
    // (oas), unlike the malformed ones sent earlier.
    ASSERT_TRUE(mock("/", mockIface, "EmitSignal",
                     {Arg::string("org.freedesktop.DBus.ObjectManager"), Arg::string("InterfacesRemoved"),
                      Arg::string("oas"),
                      Arg::array("v", {Arg::variant(Arg::objectPath(dev)),
                                       Arg::variant(Arg::array("s", {Arg::string("org.bluez.Device1")}))})}));
    ASSERT_TRUE(waitFor("disconnect " + dev + " error " + std::to_string(kErrorPeripheralDisconnected)));
    // Connecting to it now fails with an error, not a hang.
    central->connect(p);
    // Matches by prefix, because the test fixes the outcome but not the error code; rfind with
    // position 0 finds the text only at the start of the line.
    ASSERT_TRUE(time.runMainUntil(
        [&] { return std::count_if(recorder->events.begin(), recorder->events.end(),
                                   [&](const std::string& e) { return e.rfind("fail " + dev, 0) == 0; }) == 1; },
        10.0));
}

}  // namespace
