/*
 * Prepares a clean world and account in SetUp, then lets a test create one device with makeDevice
 * and run a complete bind with bind(). makeDevice advertises the simulated device, catches its
 * broadcast through the hub and builds the real device object from it, leaving both sides in the
 * fixture. bind and writesTo use those pointers, so makeDevice must have succeeded first. The
 * machine stays in the fixture after bind, so its final state can still be read.
 */
#pragma once

// A family device in the simulated Bluetooth world, bound through the
// loopback cloud simulator ("/device/bltapplydid", "/device/bltbind") with a
// handed-off account. Bluetooth runs on the manual clock; the cloud answers
// in real time, so waits for it run the main loop without moving the clock.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BluetoothTestSupport.h"
#include "bluetooth/QZBtDeviceKorVan.h"
#include "bluetooth/QZKorVanBleBindFiniteStateMachine.h"
#include "cloud/tests/CloudSimFixture.h"
#include "platform/Encoding.h"
#include "testing/ManualTime.h"
#include "testing/SimulatedKorVanDevice.h"

namespace bttest {

using ombrik::test::SimulatedKorVanDevice;
using Bind = QZKorVanBleBindFiniteStateMachine;

inline double realNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline constexpr const char* kUser = "1000001";
inline const platform::Bytes kToken = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB};

class KorVanBindTest : public cloud_test::CloudSimTest {
protected:
    // The manual clock starts at the present wall time, in step with the cloud simulator, which
    // runs in real time.
    KorVanBindTest() : time(realNow()) {}

    cloudsim::Scenario scenario() const override {
        auto s = cloud_test::twoAccountScenario();
        // A device the cloud already knows under another DID.
        cloudsim::DeviceSpec known;
        known.did = "blt.1.cloudside";
        known.model = "152";
        // The form the cloud receives: a simulated device with mac 112233445566 is reported under
        // this address.
        known.mac = "66:55:44:33:22:11";
        s.devices.push_back(known);
        return s;
    }

    void SetUp() override {
        cloud_test::CloudSimTest::SetUp();
        handOff(kUser);
        world = bttest::world();
        // Devices, power state and scanning may be left over from an earlier test, so each is
        // reset, and runUntilIdle then delivers the events this causes.
        world->removeAllDevices();
        world->setLatency(0);
        world->setPowerState(platform::bt::ManagerState::PoweredOn);
        IvokBluetoothUtils::sharedInstance()->centralManager()->stopScan();
        time.runUntilIdle();
    }

    void TearDown() override {
        // No device exists if the test never made one. The disconnect has to play out on the clock
        // before the device is released and the cloud shut down.
        if (device) device->disconnect();
        time.runFor(1);
        device.reset();
        cloud_test::CloudSimTest::TearDown();
    }

    // A registered device (token kToken on both sides).
    std::shared_ptr<QZBtDeviceKorVan> makeDevice(const std::function<void(SimulatedKorVanDevice&)>& configure = {},
                                                 std::string mac = "a0b1c2d3e4f5") {
        SimulatedKorVanDevice::Options options;
        options.mac = std::move(mac);
        simulated = std::make_shared<SimulatedKorVanDevice>(options);
        simulated->setToken(kToken);
        // Runs after the token is set, so it may replace it, and before the device joins the
        // world, so its faults apply from the first advertisement.
        if (configure) configure(*simulated);
        simId = SimulatedKorVanDevice::addTo(world, simulated);
        auto catcher = std::make_shared<bttest::Catcher>();
        const auto& hub = IvokBluetoothUtils::sharedInstance();
        hub->registerCentralManagerDelegate(catcher);
        platform::bt::ScanOptions scan;
        scan.allowDuplicates = true;
        hub->centralManager()->scanForPeripherals(std::nullopt, scan);
        world->advertise(simId);
        // The advertisement is delivered here, while the scan is on and the catcher is registered;
        // stopping earlier would leave packages empty.
        time.runUntilIdle();
        hub->centralManager()->stopScan();
        hub->unRegisterCentralManagerDelegate(catcher);
        if (catcher->packages.empty()) return nullptr;
        auto package = catcher->packages.back();
        EXPECT_TRUE(QZBtDeviceKorVan::isDeviceHit(*package));
        device = QZBtDevice::initWithQZBluetoothBroadcastPackage<QZBtDeviceKorVan>(package);
        device->setLoginToken(kToken);
        return device;
    }

    // Binds and waits for the one result (the cloud runs in real time).
    std::vector<std::pair<bool, std::int64_t>> bind() {
        std::vector<std::pair<bool, std::int64_t>> results;
        device->bindWithErrorCodeCallback([&](bool ok, std::int64_t code) { results.emplace_back(ok, code); });
        // Taken right after the start, because the device drops its machine when the bind ends.
        machine = device->bindFSM();
        // Gives up after 10 seconds of real time, in which case the returned list is empty.
        time.runMainUntil([&] { return !results.empty(); }, 10.0);
        time.runFor(1);
        return results;
    }

    std::vector<std::string> writesTo(const std::string& characteristic) const {
        std::vector<std::string> out;
        for (const auto& w : simulated->writes())
            if (w.characteristic == characteristic) out.push_back(platform::hexEncode(w.value));
        return out;
    }

    ombrik::test::ManualTime time;
    std::shared_ptr<platform::bt::SimulatedBluetoothWorld> world;
    std::shared_ptr<SimulatedKorVanDevice> simulated;
    std::string simId;
    std::shared_ptr<QZBtDeviceKorVan> device;
    std::shared_ptr<Bind> machine;
};

using Results = std::vector<std::pair<bool, std::int64_t>>;

}  // namespace bttest
