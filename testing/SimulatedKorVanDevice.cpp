#include "testing/SimulatedKorVanDevice.h"

#include "platform/Encoding.h"

namespace ombrik::test {

namespace {

using platform::bt::UUID;
namespace prop = platform::bt::property;

constexpr std::uint16_t kService = 0xFE95;

std::string key(const UUID& uuid) { return uuid.UUIDString(); }

}  // namespace

SimulatedKorVanDevice::SimulatedKorVanDevice(Options options)
    : options_(std::move(options)), counter_(options_.firstFrameCounter) {
    values_["0004"] = platform::Bytes{'1', '.', '0', '.', '0'};
}

platform::Bytes SimulatedKorVanDevice::frame(std::uint8_t counter) const {
    std::uint16_t control = static_cast<std::uint16_t>((options_.version & 0x0F) << 12);
    if (options_.includeMac) control |= 1u << 4;
    if (options_.includeCapability) control |= 1u << 5;
    platform::Bytes out = {
        static_cast<std::uint8_t>(control & 0xFF), static_cast<std::uint8_t>(control >> 8),
        static_cast<std::uint8_t>(options_.productId & 0xFF), static_cast<std::uint8_t>(options_.productId >> 8),
        counter,
    };
    auto mac = platform::hexDecode(options_.mac);
    if (options_.includeMac || options_.includeCapability) {
        // The MAC's six bytes stand at offset 5 when present; with only the
        // capability flag the frame keeps the fixed offsets (zeros).
        for (std::size_t i = 0; i < 6; ++i)
            out.push_back(options_.includeMac && mac && i < mac->size() ? (*mac)[i] : 0);
    }
    if (options_.includeCapability) out.push_back(options_.capability);
    return out;
}

platform::bt::AdvertisementData SimulatedKorVanDevice::nextAdvertisement() {
    std::lock_guard lock(mutex_);
    platform::bt::AdvertisementData data;
    data.localName = options_.localName;
    data.serviceData.emplace_back(UUID::from16(kService), frame(counter_++));
    data.serviceUUIDs.push_back(UUID::from16(kService));
    data.isConnectable = true;
    ++advertisements_;
    return data;
}

std::vector<platform::bt::SimulatedService> SimulatedKorVanDevice::gattServices() const {
    return {{UUID::from16(kService),
             {
                 {UUID::from16(0x0001), prop::kNotify | prop::kRead | prop::kWrite},
                 {UUID::from16(0x0004), prop::kRead},
                 {UUID::from16(0x0010), prop::kWrite},
                 {UUID::from16(0x0013), prop::kRead | prop::kWrite},
                 {UUID::from16(0x0014), prop::kRead},
             }}};
}

platform::Result<platform::Bytes> SimulatedKorVanDevice::readCharacteristic(const UUID&, const UUID& characteristic) {
    std::lock_guard lock(mutex_);
    const std::string k = key(characteristic);
    if (k == "0010") return platform::Error(platform::bt::kErrorDomain, platform::bt::kErrorOperationNotPermitted);
    auto it = values_.find(k);
    return it == values_.end() ? platform::Bytes{} : it->second;
}

platform::bt::OptionalError SimulatedKorVanDevice::writeCharacteristic(const UUID&, const UUID& characteristic,
                                                                       const platform::Bytes& value,
                                                                       platform::bt::WriteType type) {
    std::lock_guard lock(mutex_);
    const std::string k = key(characteristic);
    if (k == "0004" || k == "0014")
        return platform::Error(platform::bt::kErrorDomain, platform::bt::kErrorOperationNotPermitted);
    writes_.push_back({k, value, type});
    if (k == "0001" || k == "0013") values_[k] = value;
    return std::nullopt;
}

void SimulatedKorVanDevice::subscriptionChanged(const UUID&, const UUID& characteristic, bool enabled) {
    std::lock_guard lock(mutex_);
    subscribed_[key(characteristic)] = enabled;
}

void SimulatedKorVanDevice::connected() {
    std::lock_guard lock(mutex_);
    ++connects_;
}

void SimulatedKorVanDevice::disconnected() {
    std::lock_guard lock(mutex_);
    ++disconnects_;
    subscribed_.clear();
}

void SimulatedKorVanDevice::setValue(const std::string& characteristic, platform::Bytes value) {
    std::lock_guard lock(mutex_);
    values_[characteristic] = std::move(value);
}

std::vector<SimulatedKorVanDevice::Write> SimulatedKorVanDevice::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

bool SimulatedKorVanDevice::isSubscribed(const std::string& characteristic) const {
    std::lock_guard lock(mutex_);
    auto it = subscribed_.find(characteristic);
    return it != subscribed_.end() && it->second;
}

int SimulatedKorVanDevice::connectCount() const {
    std::lock_guard lock(mutex_);
    return connects_;
}

int SimulatedKorVanDevice::disconnectCount() const {
    std::lock_guard lock(mutex_);
    return disconnects_;
}

int SimulatedKorVanDevice::advertisementCount() const {
    std::lock_guard lock(mutex_);
    return advertisements_;
}

}  // namespace ombrik::test
