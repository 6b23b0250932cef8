// The pairing of a family device through the central on the system's
// Bluetooth daemon, end to end: the daemon simulator (tools/bluez-sim) on a
// private bus serves the simulated device's GATT side over D-Bus, the
// Bluetooth hub's one central is the daemon's (a program of its own, since
// the hub makes its central once per process), and the bind's cloud calls go
// to the cloud simulator.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../BluetoothTestSupport.h"  // the catcher only: the simulated world is not installed here
#include "bluetooth/IvokBluetoothUtils.h"
#include "bluetooth/QZBluetoothBroadcastPackage.h"
#include "bluetooth/QZBtDeviceKorVan.h"
#include "bluez-sim/BlueZSimulator.h"
#include "cloud/tests/CloudSimFixture.h"
#include "platform/BlueZCentral.h"
#include "testing/ManualTime.h"
#include "testing/PrivateBus.h"
#include "testing/SimulatedKorVanDevice.h"

namespace {

constexpr const char* kUser = "1000001";
constexpr const char* kAddress = "A0:B1:C2:D3:E4:F5";

double realNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::size_t entries(const char* folder) {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        (void)e;
        ++n;
    }
    return n;
}

class KorVanBlueZJourneyTest : public cloud_test::CloudSimTest {
protected:
    KorVanBlueZJourneyTest() : time(realNow()) {}

    void SetUp() override {
        std::string why;
        if (!bus.start(&why)) GTEST_SKIP() << why;
        cloud_test::CloudSimTest::SetUp();
        handOff(kUser);
        daemon = bluezsim::BlueZSimulator::start(bus.address(), {});
        ASSERT_TRUE(daemon);
        simulated = std::make_shared<ombrik::test::SimulatedKorVanDevice>();
        daemon->addDevice(kAddress, simulated);
        ombrik::test::SimulatedKorVanDevice::Link link;
        auto* d = daemon.get();
        link.notify = [d](const platform::bt::UUID& s, const platform::bt::UUID& c, const platform::Bytes& v) {
            d->notify(kAddress, s, c, v);
        };
        link.drop = [d] { d->dropConnection(kAddress); };
        link.powerOff = [d] { d->setPowered(false); };
        simulated->attach(std::move(link));
        auto backend = platform::bt::BlueZBackend::connect(bus.address());
        ASSERT_TRUE(backend);
        backend->install();
        hub = IvokBluetoothUtils::sharedInstance();
        ASSERT_TRUE(time.runMainUntil([&] { return hub->isBluetoothOn(); }, 10.0));
    }

    void TearDown() override {
        if (device) {
            device->stopAutoReconnect();
            device->disconnect();
            time.runMainUntil([&] { return !daemon->isConnected(kAddress); }, 10.0);
        }
        device.reset();
        // Events still on their way from the bus land before the test ends.
        time.runMainUntil([] { return false; }, 0.3);
        if (bus.address().empty()) return;
        cloud_test::CloudSimTest::TearDown();
        platform::bt::setCentralBackend(nullptr);
    }

    std::shared_ptr<QZBtDeviceKorVan> discover() {
        auto catcher = std::make_shared<bttest::Catcher>();
        hub->registerCentralManagerDelegate(catcher);
        platform::bt::ScanOptions scan;
        scan.allowDuplicates = true;
        hub->centralManager()->scanForPeripherals(std::nullopt, scan);
        time.runMainUntil([&] { return daemon->isDiscovering(); }, 10.0);
        daemon->advertise(kAddress);
        time.runMainUntil([&] { return !catcher->packages.empty(); }, 10.0);
        hub->centralManager()->stopScan();
        hub->unRegisterCentralManagerDelegate(catcher);
        if (catcher->packages.empty()) return nullptr;
        EXPECT_TRUE(QZBtDeviceKorVan::isDeviceHit(*catcher->packages.back()));
        return QZBtDevice::initWithQZBluetoothBroadcastPackage<QZBtDeviceKorVan>(catcher->packages.back());
    }

    // Runs one procedure to its result (the daemon and the cloud answer in
    // real time; the procedures' own timers never fire: time stands still).
    template <typename Start>
    std::vector<std::pair<bool, std::int64_t>> run(Start start) {
        std::vector<std::pair<bool, std::int64_t>> results;
        start([&](bool ok, std::int64_t code) { results.emplace_back(ok, code); });
        time.runMainUntil([&] { return !results.empty(); }, 20.0);
        return results;
    }

    ombrik::test::ManualTime time;
    ombrik::test::PrivateBus bus;
    std::unique_ptr<bluezsim::BlueZSimulator> daemon;
    std::shared_ptr<ombrik::test::SimulatedKorVanDevice> simulated;
    std::shared_ptr<IvokBluetoothUtils> hub;
    std::shared_ptr<QZBtDeviceKorVan> device;
};

using Results = std::vector<std::pair<bool, std::int64_t>>;

TEST_F(KorVanBlueZJourneyTest, RegisterLoginAndBindThroughTheDaemon) {
    device = discover();
    ASSERT_TRUE(device);

    auto registered = run([&](auto done) { device->registerWithErrorCodeCallback(done, 15.0, nullptr); });
    ASSERT_EQ(registered, (Results{{true, 5}}));
    ASSERT_TRUE(device->loginToken());
    EXPECT_EQ(simulated->token(), device->loginToken());
    EXPECT_EQ(device->firmwareVersion(), "1.0.0");

    auto loggedIn = run([&](auto done) { device->loginWithErrorCodeCallback(done, 15.0, nullptr); });
    ASSERT_EQ(loggedIn.size(), 1u);
    EXPECT_TRUE(loggedIn[0].first) << loggedIn[0].second;
    EXPECT_TRUE(simulated->isLoggedIn());

    auto bound = run([&](auto done) { device->bindWithErrorCodeCallback(done); });
    ASSERT_EQ(bound, (Results{{true, 6}}));
    ASSERT_TRUE(device->did());
    EXPECT_EQ(simulated->bindOutcome(), ombrik::test::SimulatedKorVanDevice::BindOutcome::Success);
    auto seen = sim_->bleDevice(*device->did());
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["owner"], kUser);

    // Away and back, twice: each time a new link and a new login; the
    // process keeps its threads and descriptors.
    std::size_t threads = 0, fds = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        device->disconnect();
        ASSERT_TRUE(time.runMainUntil([&] { return !daemon->isConnected(kAddress); }, 10.0));
        time.runUntilIdle();  // the disconnect's own event
        auto again = run([&](auto done) { device->loginWithErrorCodeCallback(done, 15.0, nullptr); });
        ASSERT_EQ(again.size(), 1u);
        EXPECT_TRUE(again[0].first) << again[0].second;
        if (round == 0) {
            threads = entries("/proc/self/task");
            fds = entries("/proc/self/fd");
        } else {
            EXPECT_LE(entries("/proc/self/task"), threads);
            EXPECT_LE(entries("/proc/self/fd"), fds);
        }
    }
    EXPECT_EQ(daemon->connectCalls(kAddress), 4);
}

}  // namespace
