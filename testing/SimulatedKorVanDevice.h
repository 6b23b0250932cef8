#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/SimulatedBluetooth.h"

namespace ombrik::test {

// A simulated device of the maker's Bluetooth family, for the simulated
// Bluetooth world: it advertises service data under "fe95" with its MAC and
// product id (frame control with the MAC and capability flags, a frame
// counter that goes up with every advertisement) and offers the family's
// GATT service "fe95" with the characteristics 0001 (notify, read, write),
// 0004 (read), 0010 (write), 0013 (read, write) and 0014 (read).
//
// It records every write and subscription and answers reads from values the
// test sets. It only builds frames and tables of its own; it knows nothing
// of the code that reads them.
class SimulatedKorVanDevice final : public platform::bt::SimulatedDevice {
public:
    struct Options {
        // 12 hex digits, the MAC bytes in the order they are sent.
        std::string mac = "a0b1c2d3e4f5";
        std::uint16_t productId = 152;
        std::uint8_t capability = 0x05;
        std::uint8_t firstFrameCounter = 0;
        // Frame-control version (bits 12-15).
        std::uint8_t version = 3;
        bool includeMac = true;
        bool includeCapability = true;
        std::optional<std::string> localName;
    };

    struct Write {
        std::string characteristic;  // upper-case UUID text, e.g. "0010"
        platform::Bytes value;
        platform::bt::WriteType type;
    };

    explicit SimulatedKorVanDevice(Options options);
    SimulatedKorVanDevice() : SimulatedKorVanDevice(Options{}) {}

    // The service data of the next advertisement (the counter then moves on).
    platform::Bytes frame(std::uint8_t counter) const;

    platform::bt::AdvertisementData nextAdvertisement() override;
    std::vector<platform::bt::SimulatedService> gattServices() const override;
    platform::Result<platform::Bytes> readCharacteristic(const platform::bt::UUID& service,
                                                         const platform::bt::UUID& characteristic) override;
    platform::bt::OptionalError writeCharacteristic(const platform::bt::UUID& service,
                                                    const platform::bt::UUID& characteristic,
                                                    const platform::Bytes& value,
                                                    platform::bt::WriteType type) override;
    void subscriptionChanged(const platform::bt::UUID& service, const platform::bt::UUID& characteristic,
                             bool enabled) override;
    void connected() override;
    void disconnected() override;

    // The value a read of the characteristic answers ("0004" etc.).
    void setValue(const std::string& characteristic, platform::Bytes value);

    std::vector<Write> writes() const;
    bool isSubscribed(const std::string& characteristic) const;
    int connectCount() const;
    int disconnectCount() const;
    int advertisementCount() const;

private:
    Options options_;
    mutable std::mutex mutex_;
    std::uint8_t counter_;
    int advertisements_ = 0;
    int connects_ = 0;
    int disconnects_ = 0;
    std::map<std::string, platform::Bytes> values_;
    std::vector<Write> writes_;
    std::map<std::string, bool> subscribed_;
};

}  // namespace ombrik::test
