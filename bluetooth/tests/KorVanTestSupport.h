/*
 * The fixture puts a simulated device into the simulated radio world, receives one advertisement
 * from it and builds the phone-side object from that package. Test bodies then drive the object
 * and read results from the callback counters and the notification log, both of which write into
 * themselves through captured pointers. The simulated device, its id, the phone object and the log
 * stay in the fixture, so teardown can end whatever a test left running.
 */
#pragma once

// A family device in the simulated world, seen by the phone, with a record
// of the results and notifications of its procedures.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BluetoothTestSupport.h"
#include "bluetooth/QZBtDeviceKorVan.h"
#include "platform/NotificationCenter.h"
#include "testing/SimulatedKorVanDevice.h"

namespace bttest {

// The blocks capture this object's address, so it must stay in place and outlive the procedures it
// was handed to.
struct Outcome {
    std::vector<std::pair<bool, std::int64_t>> results;
    int timeouts = 0;
    int cancels = 0;
    QZBtDeviceKorVan::ResultBlock result() {
        return [this](bool ok, std::int64_t code) { results.emplace_back(ok, code); };
    }
    QZBtDeviceKorVan::Block timeout() {
        return [this] { ++timeouts; };
    }
    QZBtDeviceKorVan::Block cancel() {
        return [this] { ++cancels; };
    }
};

// The notifications a device posts, without the "<hash>-" prefix.
class NotificationLog {
public:
    void watch(const QZBtDeviceKorVan& device) {
        prefix_ = std::to_string(device.hash()) + "-";
        // Dropping an earlier registration first lets watch be called again, as a second
        // makeDevice does, without recording a post twice.
        platform::NotificationCenter::defaultCenter().removeObserver(this);
        platform::NotificationCenter::defaultCenter().addObserver(
            this, "", nullptr, nullptr, [this](const platform::Notification& n) {
                if (n.name.rfind(prefix_, 0) == 0) names.push_back(n.name.substr(prefix_.size()));
                else if (n.name == QZBtDeviceKorVan::notificationNameForAutoReconnectUpdateUI()) names.push_back(n.name);
            });
    }
    ~NotificationLog() { platform::NotificationCenter::defaultCenter().removeObserver(this); }
    std::vector<std::string> names;

private:
    std::string prefix_;
};

class KorVanTest : public BluetoothTest {
protected:
    // A simulated device (faults set by `configure`) and the phone's object
    // for it, made from its first advertisement.
    std::shared_ptr<QZBtDeviceKorVan> makeDevice(
        const std::function<void(ombrik::test::SimulatedKorVanDevice&)>& configure = {},
        ombrik::test::SimulatedKorVanDevice::Options options = {}) {
        simulated = std::make_shared<ombrik::test::SimulatedKorVanDevice>(std::move(options));
        if (configure) configure(*simulated);
        simId = ombrik::test::SimulatedKorVanDevice::addTo(sim, simulated);
        auto package = receiveOne(*this, time, simId);
        EXPECT_TRUE(package);
        // EXPECT_TRUE doesn't end the function, so this return keeps a missing package from being
        // dereferenced below.
        if (!package) return nullptr;
        EXPECT_TRUE(QZBtDeviceKorVan::isDeviceHit(*package));
        device = QZBtDevice::initWithQZBluetoothBroadcastPackage<QZBtDeviceKorVan>(package);
        log.watch(*device);
        return device;
    }

    void TearDown() override {
        if (device) {
            device->stopAutoReconnect();
            device->cancelLogin();
            device->cancelRegisterWithCallback(nullptr);
            device->cancelBindWithCallback(nullptr);
            device->disconnect();
        }
        // Leftover timers and queued callbacks run out here while the members they may refer to
        // still exist.
        time.runFor(120);
        BluetoothTest::TearDown();
    }

    std::shared_ptr<ombrik::test::SimulatedKorVanDevice> simulated;
    std::string simId;
    std::shared_ptr<QZBtDeviceKorVan> device;
    NotificationLog log;
};

}  // namespace bttest
