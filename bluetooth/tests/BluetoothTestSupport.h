#pragma once

// The simulated Bluetooth world that every test of this area runs in: one
// world per process, installed before the hub makes its central, powered on
// and emptied of devices at the start of each test.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bluetooth/IvokBluetoothUtils.h"
#include "platform/SimulatedBluetooth.h"
#include "testing/ManualTime.h"

namespace bttest {

inline const std::shared_ptr<platform::bt::SimulatedBluetoothWorld>& world() {
    static const std::shared_ptr<platform::bt::SimulatedBluetoothWorld> w = [] {
        auto made = platform::bt::SimulatedBluetoothWorld::make();
        made->install();
        return made;
    }();
    return w;
}

class BluetoothTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim = world();
        sim->removeAllDevices();
        sim->setLatency(0);
        sim->setPowerState(platform::bt::ManagerState::PoweredOn);
        hub = IvokBluetoothUtils::sharedInstance();
        hub->centralManager()->stopScan();
        time.runUntilIdle();
        ASSERT_TRUE(hub->isBluetoothOn());
    }

    // Waits (on the main loop, real time) until the scan thread has started
    // or stopped the central's scan.
    bool waitForScanning(bool scanning) {
        return time.runMainUntil([&] { return hub->centralManager()->isScanning() == scanning; }, 10.0);
    }

    ombrik::test::ManualTime time;
    std::shared_ptr<platform::bt::SimulatedBluetoothWorld> sim;
    std::shared_ptr<IvokBluetoothUtils> hub;
};

}  // namespace bttest

#include <filesystem>

#include "bluetooth/QZBluetoothBroadcastPackage.h"

namespace bttest {

// The entries of a folder of /proc/self ("task": threads, "fd": descriptors).
inline int procEntries(const char* folder) {
    int n = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(std::string("/proc/self/") + folder, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++n;
    return n;
}

// A device that advertises a local name (or none) and offers no services.
class NamedDevice : public platform::bt::SimulatedDevice {
public:
    explicit NamedDevice(std::optional<std::string> name) : name_(std::move(name)) {}
    platform::bt::AdvertisementData nextAdvertisement() override {
        platform::bt::AdvertisementData data;
        data.localName = name_;
        return data;
    }
    std::vector<platform::bt::SimulatedService> gattServices() const override { return {}; }

private:
    std::optional<std::string> name_;
};

// Catches the advertisements the hub's central reports.
class Catcher : public platform::bt::CentralDelegate {
public:
    std::vector<std::shared_ptr<QZBluetoothBroadcastPackage>> packages;
    void centralManagerDidDiscoverPeripheral(const platform::bt::CentralPtr& central,
                                             const platform::bt::PeripheralPtr& peripheral,
                                             const platform::bt::AdvertisementData& data,
                                             std::optional<std::int64_t> rssi) override {
        auto p = std::make_shared<QZBluetoothBroadcastPackage>();
        p->centralManager = central;
        p->peripheral = peripheral;
        p->advertisementData = data;
        p->RSSI = rssi;
        packages.push_back(p);
    }
};

// One advertisement of the device as the scan would hand it on.
inline std::shared_ptr<QZBluetoothBroadcastPackage> receiveOne(BluetoothTest& test, ombrik::test::ManualTime& time,
                                                               const std::string& deviceId) {
    auto catcher = std::make_shared<Catcher>();
    const auto& hub = IvokBluetoothUtils::sharedInstance();
    hub->registerCentralManagerDelegate(catcher);
    platform::bt::ScanOptions options;
    options.allowDuplicates = true;
    hub->centralManager()->scanForPeripherals(std::nullopt, options);
    world()->advertise(deviceId);
    time.runUntilIdle();
    hub->centralManager()->stopScan();
    hub->unRegisterCentralManagerDelegate(catcher);
    return catcher->packages.empty() ? nullptr : catcher->packages.back();
}

}  // namespace bttest
