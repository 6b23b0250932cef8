// The scan thread and its front end on the manual clock: time-outs, a second
// search, stopping, Bluetooth off and on, and the events they hand on.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BluetoothTestSupport.h"
#include "bluetooth/IvokBluetoothDiscovery.h"
#include "testing/SimulatedKorVanDevice.h"

using platform::bt::ManagerState;

namespace {

// Each test gets its own simulated device and discovery object. The blocks passed by start record
// what arrives in events, in order, and the advertisements themselves in infos.
class DiscoveryTest : public bttest::BluetoothTest {
protected:
    void SetUp() override {
        bttest::BluetoothTest::SetUp();
        device = std::make_shared<ombrik::test::SimulatedKorVanDevice>();
        // Must follow the base SetUp, which removes all devices from the shared world. The -42 is
        // the signal strength the advertisement test expects back.
        deviceId = sim->addDevice(device, -42);
        discovery = IvokBluetoothDiscovery::create();
    }
    void TearDown() override {
        // The blocks capture this fixture, so the search is ended and the scan thread drained
        // before the members are destroyed.
        discovery->stopSearch();
        EXPECT_TRUE(commandsDone());
    }

    // Waits until the thread has run every queued command and the scan is off.
    bool commandsDone() {
        // Both conditions count: the queue says the thread took its commands, the central says the
        // scan has really ended. The wait gives up after 10 seconds.
        return time.runMainUntil([&] {
            return discovery->bluetoothThread()->maniQueue().empty() && !hub->centralManager()->isScanning();
        }, 10.0);
    }

    // The tag is appended to the event names, so a test with two searches can tell whose blocks
    // ran. The time-out block is expected to receive a null info.
    void start(double timeout, const std::string& tag = "") {
        discovery->startSearch([this, tag](const IvokBluetoothBroadcastInfo& info) {
            infos.push_back(info);
            events.push_back("advert" + tag);
        }, timeout, [this, tag](const IvokBluetoothBroadcastInfo* info) {
            EXPECT_EQ(info, nullptr);
            events.push_back("timeout" + tag);
        });
    }

    std::shared_ptr<ombrik::test::SimulatedKorVanDevice> device;
    std::string deviceId;
    std::shared_ptr<IvokBluetoothDiscovery> discovery;
    std::vector<std::string> events;
    std::vector<IvokBluetoothBroadcastInfo> infos;
};

}  // namespace

TEST_F(DiscoveryTest, TimeOuts) {
    struct Case {
        double timeout;
        double firesAfter;  // negative: never
    };
    // 20 must fire at 20 seconds, -1 must never fire, and 0 must fire without the clock being
    // moved on.
    for (const Case c : {Case{20, 20}, Case{-1, -1}, Case{0, 0}}) {
        SCOPED_TRACE(c.timeout);
        events.clear();
        start(c.timeout);
        // A zero time-out may end the search before its scan starts.
        if (c.firesAfter != 0) {
            // The scan starts on another thread, so the test waits for it before moving the manual
            // clock.
            ASSERT_TRUE(waitForScanning(true));
        }
        if (c.firesAfter > 0) {
            // Stops at 19.9 seconds to show nothing fires early; the next 0.1 reaches the
            // deadline.
            time.runFor(c.firesAfter - 0.1);
            EXPECT_TRUE(events.empty());
            time.runFor(0.1);
        } else if (c.firesAfter == 0) {
            time.runUntilIdle();
        } else {
            time.runFor(3600);
        }
        if (c.firesAfter < 0) {
            EXPECT_TRUE(events.empty());
            EXPECT_TRUE(discovery->isSearching());
            discovery->stopSearch();
        } else {
            EXPECT_EQ(events, std::vector<std::string>{"timeout"});
            EXPECT_FALSE(discovery->isSearching());
            // A search ended by its timer puts the stored time-out back to -1, the value for no
            // limit.
            EXPECT_EQ(discovery->timeout(), -1.0);
        }
        ASSERT_TRUE(commandsDone());
        // Nothing reaches the blocks once the search ended.
        EXPECT_EQ(sim->advertise(deviceId), 0u);
        time.runFor(60);
        // A further minute adds nothing: the unlimited search still has no event, and the others
        // keep their single time-out.
        EXPECT_EQ(events.size(), c.firesAfter < 0 ? 0u : 1u);
    }
}

TEST_F(DiscoveryTest, AdvertisementsReachTheBlockWithTheirFacts) {
    start(-1);
    ASSERT_TRUE(waitForScanning(true));
    sim->advertise(deviceId);
    // Removing the signal strength between two advertisements of one device checks that each info
    // carries its own value. Both are reported, although the thread keeps the peripheral only
    // once.
    sim->setRSSI(deviceId, std::nullopt);
    sim->advertise(deviceId);
    time.runUntilIdle();
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].RSSI, -42);
    EXPECT_FALSE(infos[1].RSSI);  // none rather than an empty value
    EXPECT_EQ(infos[0].centralManager, hub->centralManager());
    ASSERT_TRUE(infos[0].peripheral);
    EXPECT_EQ(infos[0].peripheral->identifier(), deviceId);
    ASSERT_TRUE(infos[0].advertisementData);
    EXPECT_EQ(infos[0].advertisementData->serviceData.size(), 1u);
    // The thread keeps each reported peripheral once.
    EXPECT_EQ(discovery->bluetoothThread()->peripherals().size(), 1u);
}

// The first search starts at 0 with 20 seconds, the second at 10 with 5. A new timer would fire at
// 15, yet at 19.9 only the advertisement has arrived; at 20 the first timer fires and calls the
// second search's block.
TEST_F(DiscoveryTest, ASecondSearchTakesTheNewBlocksButKeepsTheFirstTimer) {
    start(20, "1");
    ASSERT_TRUE(waitForScanning(true));
    time.runFor(10);
    start(5, "2");
    // The stored time-out already shows the new value although the running timer still follows the
    // old one.
    EXPECT_EQ(discovery->timeout(), 5);
    sim->advertise(deviceId);
    time.runFor(9.9);
    EXPECT_EQ(events, std::vector<std::string>{"advert2"});
    time.runFor(0.1);
    EXPECT_EQ(events, (std::vector<std::string>{"advert2", "timeout2"}));
}

TEST_F(DiscoveryTest, StoppingWhileIdleDoesNothingAndWhileSearchingCancelsTheTimer) {
    discovery->stopSearch();
    EXPECT_FALSE(discovery->isSearching());
    start(20);
    ASSERT_TRUE(waitForScanning(true));
    discovery->stopSearch();
    ASSERT_TRUE(waitForScanning(false));
    // Runs past the 20 second deadline, so a timer left alive by stopSearch would show up as an
    // event.
    time.runFor(30);
    EXPECT_TRUE(events.empty());
}

// The timer does not depend on a scan: the search counts as running while no advertisement can be
// received, and still ends at 20 seconds.
TEST_F(DiscoveryTest, ASearchWhileBluetoothIsOffEndsByItsTimeOut) {
    sim->setPowerState(ManagerState::PoweredOff);
    time.runUntilIdle();
    start(20);
    EXPECT_TRUE(discovery->isSearching());
    EXPECT_EQ(sim->advertise(deviceId), 0u);
    time.runFor(20);
    EXPECT_EQ(events, std::vector<std::string>{"timeout"});
}

TEST_F(DiscoveryTest, BluetoothTurningOnStartsASearchThatWasAsked) {
    sim->setPowerState(ManagerState::PoweredOff);
    time.runUntilIdle();
    // No time limit, so the request is still pending when Bluetooth comes on, however long that
    // takes.
    start(-1);
    // The thread ran the start command while Bluetooth was off.
    ASSERT_TRUE(time.runMainUntil([&] { return discovery->bluetoothThread()->maniQueue().empty(); }));
    // The start command has been used up without a scan, so the scan seen below must come from the
    // power change.
    EXPECT_FALSE(hub->centralManager()->isScanning());
    sim->setPowerState(ManagerState::PoweredOn);
    time.runUntilIdle();
    ASSERT_TRUE(waitForScanning(true));
    sim->advertise(deviceId);
    time.runUntilIdle();
    EXPECT_EQ(events, std::vector<std::string>{"advert"});

    // Off while searching ends the scan; on again resumes it.
    sim->setPowerState(ManagerState::PoweredOff);
    time.runUntilIdle();
    EXPECT_FALSE(hub->centralManager()->isScanning());
    sim->setPowerState(ManagerState::PoweredOn);
    time.runUntilIdle();
    // start is not called again: the search outlives the power cut and the state change alone
    // resumes the scan.
    ASSERT_TRUE(waitForScanning(true));
}

// The expected texts are well-known MD5 results in upper-case hex; the comparison is exact, so
// lower-case output would fail.
TEST(DiscoveryDigestTest, Md5String) {
    EXPECT_EQ(IvokBluetoothDiscovery::md5String(""), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(IvokBluetoothDiscovery::md5String("abc"), "900150983CD24FB0D6963F7D28E17F72");
}
