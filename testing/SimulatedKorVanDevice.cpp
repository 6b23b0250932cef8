/*
 * Answers a phone's GATT requests from in-memory state and sends notifications back through a
 * replaceable link. Discoveries, reads, writes and subscription changes first pass a step counter
 * that can cut the link; the fault switches and the current mode then decide the answer. In
 * registration a start code opens the exchange, the first value yields a pending token and a valid
 * end code makes it the device's token, which from then on encrypts reads and decrypts writes.
 * Login checks the phone's answer against that token and a fresh tick. One non-recursive mutex
 * guards the state, so it is released before calling out through the link.
 */
#include "testing/SimulatedKorVanDevice.h"

#include <algorithm>
#include <array>
#include <random>

#include "bluetooth/QZKorVanFirmwareSettings.h"
#include "platform/Encoding.h"

namespace ombrik::test {

namespace {

using platform::Bytes;
using platform::bt::UUID;
namespace prop = platform::bt::property;
namespace fw = korvan_firmware;

constexpr std::uint16_t kService = 0xFE95;

// This text is the lookup key for the stored values, the subscriptions and the fault sets, so the
// names tests put there must match it exactly.
std::string key(const UUID& uuid) { return uuid.UUIDString(); }

// The device's own RC4 (as published, no bytes dropped).
Bytes rc4(const Bytes& key, const Bytes& data) {
    // RC4 XORs the data with a key stream, so the same call encrypts and decrypts, and every call
    // starts the stream afresh. An empty key would divide by zero in the modulo below, so it gives
    // no bytes.
    if (key.empty()) return {};
    std::array<std::uint8_t, 256> s{};
    for (int i = 0; i < 256; ++i) s[i] = static_cast<std::uint8_t>(i);
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + key[static_cast<std::size_t>(i) % key.size()]) & 0xFF;
        std::swap(s[i], s[j]);
    }
    Bytes out(data.size());
    for (std::size_t n = 0, i = 0, j = 0; n < data.size(); ++n) {
        i = (i + 1) & 0xFF;
        j = (j + s[i]) & 0xFF;
        std::swap(s[i], s[j]);
        out[n] = data[n] ^ s[(s[i] + s[j]) & 0xFF];
    }
    return out;
}

Bytes code(const fw::Code& c) { return Bytes(c.begin(), c.end()); }

Bytes randomBytes(std::size_t n) {
    // Seeded once per process from the system, so ticks and random MACs differ from run to run and
    // tests can't expect fixed values.
    static std::mt19937 generator{std::random_device{}()};
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(generator() & 0xFF);
    return out;
}

}  // namespace

// The counter reads the member options_, not the moved-from parameter. This works because options_
// is declared before counter_ and so is initialised first.
SimulatedKorVanDevice::SimulatedKorVanDevice(Options options)
    : options_(std::move(options)), counter_(options_.firstFrameCounter) {
    values_["0004"] = Bytes{'1', '.', '0', '.', '0'};
    values_["0013"] = Bytes(20, 0xFF);
    values_["0014"] = Bytes{0xB1, 0x7E, 0x5A, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x10};
}

void SimulatedKorVanDevice::attach(const std::shared_ptr<platform::bt::SimulatedBluetoothWorld>& world,
                                   std::string identifier) {
    // The callbacks hold the world weakly: the link doesn't keep it alive, and once the world is
    // gone they do nothing.
    std::weak_ptr<platform::bt::SimulatedBluetoothWorld> weak = world;
    Link link;
    link.notify = [weak, identifier](const UUID& service, const UUID& characteristic, const Bytes& value) {
        if (auto w = weak.lock()) w->notify(identifier, service, characteristic, value);
    };
    link.drop = [weak, identifier] {
        if (auto w = weak.lock()) w->dropConnection(identifier);
    };
    link.powerOff = [weak] {
        if (auto w = weak.lock()) w->setPowerState(platform::bt::ManagerState::PoweredOff);
    };
    attach(std::move(link));
}

void SimulatedKorVanDevice::attach(Link link) {
    std::lock_guard lock(mutex_);
    link_ = std::move(link);
}

std::string SimulatedKorVanDevice::addTo(const std::shared_ptr<platform::bt::SimulatedBluetoothWorld>& world,
                                         const std::shared_ptr<SimulatedKorVanDevice>& device) {
    // The world must hand out the identifier first, since the link's callbacks carry it.
    auto id = world->addDevice(device);
    device->attach(world, id);
    return id;
}

// Multi-byte fields go out low byte first. With the default options the control word is 0x3000 |
// 0x10 | 0x20 = 0x3030, so the frame is 30 30, then 98 00 for product 152, the counter, the six
// MAC bytes and 05: 12 bytes in all.
platform::Bytes SimulatedKorVanDevice::frame(std::uint8_t counter, const std::string& advertisedMac) const {
    std::uint16_t control = static_cast<std::uint16_t>((options_.version & 0x0F) << 12);
    if (options_.includeMac) control |= 1u << 4;
    if (options_.includeCapability) control |= 1u << 5;
    Bytes out = {
        static_cast<std::uint8_t>(control & 0xFF), static_cast<std::uint8_t>(control >> 8),
        static_cast<std::uint8_t>(options_.productId & 0xFF), static_cast<std::uint8_t>(options_.productId >> 8),
        counter,
    };
    // Text that can't be decoded, or that gives fewer than six bytes, leaves zeros in the missing
    // places, so the length stays the same.
    auto mac = platform::hexDecode(advertisedMac.empty() ? options_.mac : advertisedMac);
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
    std::string mac;
    // Six random bytes give 12 hex digits, and the first six digits also form the name, so both
    // change together. Without the fault mac stays empty and frame() uses the device's own.
    if (faults_.changingIdentity) {
        mac = platform::hexEncode(randomBytes(6));
        data.localName = "KV-" + mac.substr(0, 6);
    }
    // The counter is a single byte, so after 255 it goes on at 0.
    data.serviceData.emplace_back(UUID::from16(kService), frame(counter_++, mac));
    data.serviceUUIDs.push_back(UUID::from16(kService));
    data.isConnectable = true;
    ++advertisements_;
    return data;
}

std::vector<platform::bt::SimulatedService> SimulatedKorVanDevice::gattServices() const {
    // step() and drop() lock the mutex themselves, so both must run before the lock below is
    // taken. The table is still returned after a drop.
    if (step()) drop();
    std::lock_guard lock(mutex_);
    std::vector<platform::bt::SimulatedCharacteristic> characteristics;
    const std::vector<std::pair<std::uint16_t, std::uint32_t>> table = {
        {0x0001, prop::kNotify | prop::kRead | prop::kWrite},
        {0x0004, prop::kRead},
        {0x0010, prop::kWrite},
        {0x0013, prop::kRead | prop::kWrite},
        {0x0014, prop::kRead},
    };
    for (const auto& [uuid, properties] : table) {
        const UUID u = UUID::from16(uuid);
        if (!faults_.missingCharacteristics.count(key(u))) characteristics.push_back({u, properties});
    }
    // The fault changes just the service's UUID; the characteristics under it stay the same.
    return {{UUID::from16(faults_.noFamilyService ? 0xFE96 : kService), std::move(characteristics)}};
}

bool SimulatedKorVanDevice::step() const {
    std::lock_guard lock(mutex_);
    ++steps_;
    // The comparison is for equality, so the drop happens once, on that very request. A value the
    // count has already passed has no effect.
    if (faults_.dropAtStep <= 0 || steps_ != faults_.dropAtStep) return false;
    // Left set for confirmsWrite(), which refuses the next confirmation it is asked for and clears
    // it.
    dropping_ = true;
    return true;
}

void SimulatedKorVanDevice::drop() const {
    Link link;
    bool powerOff = false;
    {
        // The link is copied under the lock and called after it is released, so a callback that
        // comes back into this device, for example through disconnected(), doesn't deadlock.
        std::lock_guard lock(mutex_);
        link = link_;
        powerOff = faults_.powerOff;
    }
    if (powerOff) {
        if (link.powerOff) link.powerOff();
    } else if (link.drop) {
        link.drop();
    }
}

void SimulatedKorVanDevice::notifyExchange(Bytes value) const {
    Link link;
    int times = 1;
    {
        std::lock_guard lock(mutex_);
        link = link_;
        times = faults_.duplicateNotifications ? 2 : 1;
        // Recorded once, even when it is sent twice or there is no link to send it through.
        notifications_.push_back(value);
    }
    if (!link.notify) return;
    for (int i = 0; i < times; ++i) link.notify(UUID::from16(kService), UUID::from16(0x0001), value);
}

// Reads shared state without locking, so the caller must hold the mutex. An unknown characteristic
// gives an empty value, and 0001 is answered plain even with a token.
platform::Bytes SimulatedKorVanDevice::encryptedIfToken(const std::string& characteristic) const {
    auto it = values_.find(characteristic);
    const Bytes plain = it == values_.end() ? Bytes{} : it->second;
    if (!token_ || (characteristic != "0004" && characteristic != "0013" && characteristic != "0014")) return plain;
    return rc4(*token_, plain);
}

platform::Result<platform::Bytes> SimulatedKorVanDevice::readCharacteristic(const UUID&, const UUID& characteristic) {
    const bool dropNow = step();
    if (dropNow) drop();
    std::lock_guard lock(mutex_);
    const std::string k = key(characteristic);
    // A read that triggers the drop also fails itself. 0010 can't be read at all, which matches
    // its properties in gattServices().
    if (dropNow || k == "0010" || (k == "0014" && faults_.beaconKeyUnreadable) ||
        (k == "0001" && faults_.ignoreStartCodes))
        return platform::Error(platform::bt::kErrorDomain, platform::bt::kErrorOperationNotPermitted);
    return encryptedIfToken(k);
}

platform::bt::OptionalError SimulatedKorVanDevice::writeCharacteristic(const UUID&, const UUID& characteristic,
                                                                       const platform::Bytes& value,
                                                                       platform::bt::WriteType type) {
    // The write that triggers the drop is neither recorded nor acted on.
    if (step()) {
        drop();
        return platform::Error(platform::bt::kErrorDomain, platform::bt::kErrorPeripheralDisconnected);
    }
    std::optional<Bytes> notification;
    platform::bt::OptionalError answer;
    {
        std::lock_guard lock(mutex_);
        const std::string k = key(characteristic);
        if (k == "0004" || k == "0014")
            return platform::Error(platform::bt::kErrorDomain, platform::bt::kErrorOperationNotPermitted);
        // Recorded before the error fault is checked, so writes() also shows writes the fault
        // refuses, but not those to the read-only characteristics above.
        writes_.push_back({k, value, type});
        if (faults_.writeErrors.count(k))
            return platform::Error(platform::bt::kErrorDomain, platform::bt::kErrorOperationNotPermitted);

        if (k == "0010" && faults_.ignoreStartCodes &&
            (value == code(fw::kRegisterStartCode) || value == code(fw::kLoginStartCode))) {
            // Silent: the phone waits for an answer that never comes.
        } else if (k == "0010") {
            // Sends no notification: the phone goes on with t1. A pending token from an unfinished
            // registration is dropped, so the next 12-byte value counts as t1 and not as an end
            // code.
            if (value == code(fw::kRegisterStartCode)) {
                mode_ = Mode::Registering;
                pendingToken_.reset();
            } else if (value == code(fw::kLoginStartCode)) {
                mode_ = Mode::LoggingIn;
                // A new login voids the earlier one at once, before the phone has proved anything.
                // The fresh tick keeps an old answer from fitting.
                loggedIn_ = false;
                tick_ = randomBytes(faults_.tickLength);
                // The closing codes come encrypted with the token, so without one they can't be
                // recognised. Other values on 0010 are accepted and ignored.
                notification = tick_;
            } else if (token_ && rc4(*token_, value) == code(fw::kBindSuccessCode)) {
                bindOutcome_ = BindOutcome::Success;
            } else if (token_ && rc4(*token_, value) == code(fw::kBindFailureCode)) {
                bindOutcome_ = BindOutcome::Failure;
            }
        } else if (k == "0001" && faults_.ignoreStartCodes) {
            // Silent: the exchange is taken but never answered.
        } else if (k == "0001") {
            values_[k] = value;
            // Builds a key by picking bytes from the six MAC bytes followed by the product id, low
            // byte first. For product 152, index 6 gives 0x98 and index 7 gives 0. The lookup is
            // unchecked, so a selection's indexes must stay below 8.
            auto mixKey = [&](const fw::Selection& selection) {
                Bytes mac = platform::hexDecode(options_.mac).valueOr(Bytes(6, 0));
                mac.resize(6, 0);
                const std::array<std::uint8_t, 8> source = {
                    mac[0], mac[1], mac[2], mac[3], mac[4], mac[5],
                    static_cast<std::uint8_t>(options_.productId & 0xFF),
                    static_cast<std::uint8_t>(options_.productId >> 8)};
                Bytes out;
                for (auto index : selection) out.push_back(source[index]);
                return out;
            };
            // The pending token tells the two steps apart: without it a 12-byte value is t1, with
            // it any value is taken as the end code. Other lengths in the first step are stored
            // but get no answer.
            if (mode_ == Mode::Registering && !pendingToken_ && value.size() == 12) {
                // The token hidden in t1; t2 hides it again under both keys.
                pendingToken_ = rc4(mixKey(fw::kMix1Selection), value);
                Bytes t2 = rc4(mixKey(fw::kMix2Selection), rc4(mixKey(fw::kMix1Selection), *pendingToken_));
                // Changing one byte is enough: the phone then decrypts a token whose first byte
                // differs from the pending one.
                if (faults_.wrongT2) t2[0] ^= 0x5A;
                values_[k] = t2;
                notification = t2;
            } else if (mode_ == Mode::Registering && pendingToken_) {
                // A wrong end code fails the write and drops the pending token but stays in
                // registration mode, so a new t1 can follow without another start code. An earlier
                // token is kept until the end code fits.
                if (rc4(*pendingToken_, value) != code(fw::kRegisterEndCode))
                    answer = platform::Error(platform::bt::kErrorDomain, platform::bt::kErrorOperationNotPermitted);
                else {
                    token_ = pendingToken_;
                    mode_ = Mode::Idle;
                }
                pendingToken_.reset();
            } else if (mode_ == Mode::LoggingIn) {
                Bytes reply(4, 0);
                // A missing or short token, tick or answer falls through to the four zero bytes.
                // With a tickLength of 2, for instance, no answer can log in.
                if (token_ && token_->size() >= 12 && tick_.size() >= 4 && value.size() >= 4) {
                    // The login key is the token's first 12 bytes, with its first four XORed with
                    // the tick encrypted under those same 12. It thus differs for each tick, and
                    // the phone must derive it the same way.
                    Bytes k12(token_->begin(), token_->begin() + 12);
                    const Bytes e = rc4(k12, Bytes(tick_.begin(), tick_.begin() + 4));
                    for (int i = 0; i < 4; ++i) k12[i] ^= e[i];
                    if (rc4(k12, Bytes(value.begin(), value.begin() + 4)) == code(fw::kLoginEndCode)) {
                        reply = rc4(k12, code(fw::kLoginConfirmationCode));
                        loggedIn_ = true;
                    }
                }
                // One answer per start code: right or wrong, the phone must send the login start
                // code again to retry.
                mode_ = Mode::Idle;
                notification = reply;
            }
        } else if (k == "0013") {
            // Stored decrypted, so value() and didValue() show plain bytes and a later read
            // encrypts them afresh.
            values_[k] = token_ ? rc4(*token_, value) : value;
        }
    }
    // Sent after the lock is released, because notifyExchange() takes it again, and before the
    // write returns its result to the caller.
    if (notification) notifyExchange(*notification);
    return answer;
}

void SimulatedKorVanDevice::subscriptionChanged(const UUID&, const UUID& characteristic, bool enabled) {
    if (step()) drop();
    bool early = false;
    {
        std::lock_guard lock(mutex_);
        subscribed_[key(characteristic)] = enabled;
        // The random value is pushed while no exchange is running and leaves the mode and the
        // stored 0001 value untouched.
        early = enabled && faults_.earlyExchangeValue && key(characteristic) == "0001";
    }
    if (early) notifyExchange(randomBytes(12));
}

bool SimulatedKorVanDevice::acceptsConnection() {
    std::lock_guard lock(mutex_);
    return !faults_.refuseConnection;
}

bool SimulatedKorVanDevice::confirmsWrite(const UUID&, const UUID& characteristic) {
    std::lock_guard lock(mutex_);
    if (dropping_) {
        dropping_ = false;
        return false;
    }
    return !faults_.unconfirmedWrites.count(key(characteristic));
}

void SimulatedKorVanDevice::connected() {
    std::lock_guard lock(mutex_);
    ++connects_;
}

// Ends the session but not the pairing: the token, the stored values, the bind outcome and the
// records survive, so a test can reconnect and log in again.
void SimulatedKorVanDevice::disconnected() {
    std::lock_guard lock(mutex_);
    ++disconnects_;
    subscribed_.clear();
    mode_ = Mode::Idle;
    pendingToken_.reset();
    loggedIn_ = false;
}

void SimulatedKorVanDevice::setValue(const std::string& characteristic, platform::Bytes value) {
    std::lock_guard lock(mutex_);
    values_[characteristic] = std::move(value);
}

platform::Bytes SimulatedKorVanDevice::value(const std::string& characteristic) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(characteristic);
    return it == values_.end() ? Bytes{} : it->second;
}

std::optional<platform::Bytes> SimulatedKorVanDevice::token() const {
    std::lock_guard lock(mutex_);
    return token_;
}

// Lets a test start from a registered device without the exchange. Passing none makes reads answer
// plain values again.
void SimulatedKorVanDevice::setToken(std::optional<platform::Bytes> token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
}

bool SimulatedKorVanDevice::isLoggedIn() const {
    std::lock_guard lock(mutex_);
    return loggedIn_;
}

SimulatedKorVanDevice::BindOutcome SimulatedKorVanDevice::bindOutcome() const {
    std::lock_guard lock(mutex_);
    return bindOutcome_;
}

std::vector<SimulatedKorVanDevice::Write> SimulatedKorVanDevice::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

std::vector<platform::Bytes> SimulatedKorVanDevice::notificationsSent() const {
    std::lock_guard lock(mutex_);
    return notifications_;
}

// A characteristic that was never subscribed counts as off, as does everything after a disconnect.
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

// Includes the request that triggered a drop, so a faultless run shows which numbers dropAtStep
// can take.
int SimulatedKorVanDevice::stepCount() const {
    std::lock_guard lock(mutex_);
    return steps_;
}

}  // namespace ombrik::test
