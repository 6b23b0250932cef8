/*
 * Turns delegate callbacks into plain text lines that tests compare as whole strings, and plays
 * the device at the other end. A test calls the central, the backend asks Lamp for its
 * advertisement, value or write, and the answer comes back as a line in Recorder. Recorder has no
 * lock, so its callbacks and the test's reads must happen on one thread. Lamp guards only its
 * write log, which may be filled from another.
 */
#pragma once

// What the central tests of both backends (the simulated world and the
// system daemon's) share: a recorder of every event and a small device.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/Bluetooth.h"
#include "platform/SimulatedBluetooth.h"

namespace bttestdevices {

using namespace platform::bt;
using platform::Bytes;

// Records every event as one line.
class Recorder : public CentralDelegate, public PeripheralDelegate {
public:
    // Tests compare these lines literally, so changing a word or a space here breaks the
    // expectations in both test files.
    std::vector<std::string> events;
    // Filled in the same callback as advertisements, so equal indexes belong together as long as
    // both lists are cleared together.
    std::vector<std::shared_ptr<Peripheral>> discovered;
    std::vector<AdvertisementData> advertisements;

    // Success adds nothing, so a plain "connect X" also states that there was no error.
    static std::string err(const OptionalError& e) { return e ? " error " + std::to_string(e->code()) : ""; }

    void centralManagerDidUpdateState(const CentralPtr& c) override {
        events.push_back("state " + std::to_string(static_cast<int>(c->state())));
    }
    void centralManagerDidDiscoverPeripheral(const CentralPtr&, const PeripheralPtr& p, const AdvertisementData& ad,
                                             std::optional<std::int64_t> rssi) override {
        events.push_back("discover " + p->identifier());
        discovered.push_back(p);
        advertisements.push_back(ad);
    }
    void centralManagerDidConnectPeripheral(const CentralPtr&, const PeripheralPtr& p) override {
        events.push_back("connect " + p->identifier());
    }
    void centralManagerDidFailToConnectPeripheral(const CentralPtr&, const PeripheralPtr& p,
                                                  const OptionalError& e) override {
        events.push_back("fail " + p->identifier() + err(e));
    }
    void centralManagerDidDisconnectPeripheral(const CentralPtr&, const PeripheralPtr& p,
                                               const OptionalError& e) override {
        events.push_back("disconnect " + p->identifier() + err(e));
    }
    void peripheralDidDiscoverServices(const PeripheralPtr& p, const OptionalError& e) override {
        // The count is read from the peripheral at delivery, so a request without a link gives
        // "services 0 error N".
        events.push_back("services " + std::to_string(p->services().size()) + err(e));
    }
    void peripheralDidDiscoverCharacteristicsForService(const PeripheralPtr&, const std::shared_ptr<Service>& s,
                                                        const OptionalError& e) override {
        events.push_back("characteristics " + std::to_string(s->characteristics().size()) + err(e));
    }
    void peripheralDidUpdateValueForCharacteristic(const PeripheralPtr&, const std::shared_ptr<Characteristic>& c,
                                                   const OptionalError& e) override {
        const auto value = c->value();
        // The bytes are taken as characters: {'o', 'n'} on 0001 becomes "value 0001 on". A missing
        // value becomes "-", which differs from an empty one.
        std::string v = value ? std::string(value->begin(), value->end()) : "-";
        events.push_back("value " + c->uuid().UUIDString() + " " + v + err(e));
    }
    void peripheralDidWriteValueForCharacteristic(const PeripheralPtr&, const std::shared_ptr<Characteristic>& c,
                                                  const OptionalError& e) override {
        events.push_back("wrote " + c->uuid().UUIDString() + err(e));
    }
    void peripheralDidUpdateNotificationStateForCharacteristic(const PeripheralPtr&,
                                                               const std::shared_ptr<Characteristic>& c,
                                                               const OptionalError& e) override {
        // Shows the resulting state and not the requested one: a refused subscription reads
        // "notifying off error N".
        events.push_back(std::string("notifying ") + (c->isNotifying() ? "on" : "off") + err(e));
    }
};

// A device with one service AAAA of characteristics 0001 (read, notify) and
// 0002 (write).
class Lamp : public SimulatedDevice {
public:
    // What a read of 0001 answers. Writes go to the log and leave it unchanged.
    Bytes stored{'o', 'n'};
    int advertisements = 0;

    // The writes so far (they may come from another thread: a daemon's).
    std::vector<std::pair<std::string, WriteType>> writes() const {
        // The copy is made under the lock, so the caller can go through it while further writes
        // arrive.
        std::lock_guard lock(mutex_);
        return writes_;
    }

    AdvertisementData nextAdvertisement() override {
        AdvertisementData ad;
        ad.localName = "Lamp";
        // The running number makes successive advertisements differ: 0, 1, 2 and so on, starting
        // again at 0 after 255 because it is cut to one byte.
        ad.serviceData.emplace_back(UUID::from16(0xAAAA), Bytes{static_cast<std::uint8_t>(advertisements++)});
        return ad;
    }
    std::vector<SimulatedService> gattServices() const override {
        return {{UUID::from16(0xAAAA),
                 {{UUID::from16(0x0001), property::kRead | property::kNotify},
                  {UUID::from16(0x0002), property::kWrite | property::kWriteWithoutResponse}}}};
    }
    // Only 0001 can be read; any other characteristic is refused, whatever the service.
    platform::Result<Bytes> readCharacteristic(const UUID&, const UUID& c) override {
        if (c == UUID::from16(0x0001)) return stored;
        return platform::Error(kErrorDomain, kErrorOperationNotPermitted);
    }
    // Accepts a write to any characteristic and does not log which one it was.
    OptionalError writeCharacteristic(const UUID&, const UUID&, const Bytes& value, WriteType type) override {
        std::lock_guard lock(mutex_);
        writes_.emplace_back(std::string(value.begin(), value.end()), type);
        return std::nullopt;
    }

private:
    // Mutable so that the const writes() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, WriteType>> writes_;
};

}  // namespace bttestdevices
