/*
 * Turns UUIDs into bytes and back, guards the changeable state of attributes and peripherals with
 * one mutex per object, and chooses where a new central comes from. UUID text becomes hex digits
 * and then bytes, and equality compares those bytes, so the length of the stored form matters.
 * Getters return copies taken under the lock, which a later setter does not alter. Central::create
 * asks the installed backend, or the system daemon when none is installed, and otherwise returns a
 * central that reports Unsupported through the main run loop. Installing a backend affects only
 * centrals created afterwards.
 */
#include "platform/Bluetooth.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "platform/BlueZCentral.h"
#include "platform/Encoding.h"
#include "platform/RunLoop.h"

namespace platform::bt {

// ---- UUID ---------------------------------------------------------------------

UUID UUID::from16(std::uint16_t value) {
    UUID u;
    // High byte first, so 0xfe95 is stored as {0xfe, 0x95}, the same bytes that the text "fe95"
    // gives.
    u.data_ = {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xff)};
    return u;
}

std::optional<UUID> UUID::fromString(std::string_view text) {
    std::string digits;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            // Rejects both a missing dash at these four places and a dash anywhere else, which
            // leaves exactly 32 digits.
            if (dash != (text[i] == '-')) return std::nullopt;
            if (!dash) digits.push_back(text[i]);
        }
    } else if (text.size() == 4 || text.size() == 8) {
        digits.assign(text);
    } else {
        return std::nullopt;
    }
    auto bytes = hexDecode(digits);
    if (!bytes) return std::nullopt;
    UUID u;
    u.data_ = std::move(bytes.value());
    return u;
}

namespace {
// The Bluetooth base UUID's last 12 bytes.
constexpr std::uint8_t kBaseTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb};
}  // namespace

std::optional<UUID> UUID::canonical(std::string_view text) {
    auto uuid = fromString(text);
    // Short forms pass through as they are: the 8-digit "0000fe95" keeps its four bytes and is not
    // equal to the 16-bit "fe95".
    if (!uuid || uuid->data_.size() != 16) return uuid;
    const auto& d = uuid->data_;
    if (!std::equal(d.begin() + 4, d.end(), std::begin(kBaseTail))) return uuid;
    UUID shortened;
    // On the base, a leading 00 00 fe 95 becomes the two bytes fe 95, while 12 34 fe 95 needs all
    // four.
    if (d[0] == 0 && d[1] == 0) shortened.data_ = {d[2], d[3]};
    else shortened.data_ = {d[0], d[1], d[2], d[3]};
    return shortened;
}

std::string UUID::fullString() const {
    Bytes full;
    if (data_.size() == 16) {
        full = data_;
    } else {
        // Left-pads to four bytes: a 16-bit UUID gets two zeros, a 32-bit one none. The min keeps
        // the unsigned subtraction from wrapping. An empty UUID comes out as the base UUID itself.
        full.assign(4 - std::min<std::size_t>(data_.size(), 4), 0);
        full.insert(full.end(), data_.begin(), data_.end());
        full.insert(full.end(), std::begin(kBaseTail), std::end(kBaseTail));
    }
    UUID u;
    u.data_ = std::move(full);
    std::string text = u.UUIDString();
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string UUID::UUIDString() const {
    std::string hex = hexEncode(data_, HexCase::Upper);
    if (data_.size() != 16) return hex;
    std::string out;
    for (std::size_t i = 0; i < hex.size(); ++i) {
        // These positions count hex digits without dashes, so they differ from the 8, 13, 18 and
        // 23 that fromString checks in the finished text.
        if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
        out.push_back(hex[i]);
    }
    return out;
}

const Bytes* AdvertisementData::serviceDataFor(const UUID& uuid) const {
    // The first match wins when a UUID occurs twice. The pointer refers into serviceData and lasts
    // only until that vector changes or is destroyed.
    for (const auto& [key, value] : serviceData)
        if (key == uuid) return &value;
    return nullptr;
}

// ---- attributes -----------------------------------------------------------------

std::optional<Bytes> Descriptor::value() const {
    std::lock_guard lock(mutex_);
    return value_;
}
void Descriptor::setValue(std::optional<Bytes> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
}

std::optional<Bytes> Characteristic::value() const {
    std::lock_guard lock(mutex_);
    return value_;
}
bool Characteristic::isNotifying() const {
    std::lock_guard lock(mutex_);
    return notifying_;
}
std::vector<std::shared_ptr<Descriptor>> Characteristic::descriptors() const {
    // The list is copied but the Descriptor objects are shared, so a value set on one is seen by
    // every holder.
    std::lock_guard lock(mutex_);
    return descriptors_;
}
void Characteristic::setValue(std::optional<Bytes> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
}
void Characteristic::setNotifying(bool notifying) {
    std::lock_guard lock(mutex_);
    notifying_ = notifying;
}
void Characteristic::setDescriptors(std::vector<std::shared_ptr<Descriptor>> descriptors) {
    std::lock_guard lock(mutex_);
    descriptors_ = std::move(descriptors);
}

std::vector<std::shared_ptr<Characteristic>> Service::characteristics() const {
    std::lock_guard lock(mutex_);
    return characteristics_;
}
void Service::setCharacteristics(std::vector<std::shared_ptr<Characteristic>> characteristics) {
    std::lock_guard lock(mutex_);
    characteristics_ = std::move(characteristics);
}

std::shared_ptr<PeripheralDelegate> Peripheral::delegate() const {
    std::lock_guard lock(delegateMutex_);
    // Null once the delegate has been destroyed; otherwise the returned pointer keeps it alive
    // while the caller uses it.
    return delegate_.lock();
}
void Peripheral::setDelegate(std::weak_ptr<PeripheralDelegate> delegate) {
    std::lock_guard lock(delegateMutex_);
    delegate_ = std::move(delegate);
}

// ---- backends ---------------------------------------------------------------------

namespace {

// The central of a machine without Bluetooth: it reports Unsupported once and
// does nothing.
class UnavailableCentral final : public Central {
public:
    explicit UnavailableCentral(std::weak_ptr<CentralDelegate> delegate) : delegate_(std::move(delegate)) {}

    void reportState() {
        // The posted task holds only a weak pointer, so a central dropped before the loop runs is
        // freed and its report is skipped.
        std::weak_ptr<Central> weak = weak_from_this();
        RunLoop::main()->post([weak] {
            auto self = std::static_pointer_cast<UnavailableCentral>(weak.lock());
            if (!self) return;
            // Set before the callback, so a delegate that asks for state() inside it already reads
            // Unsupported.
            self->reported_ = true;
            if (auto d = self->delegate_.lock()) d->centralManagerDidUpdateState(self);
        });
    }

    ManagerState state() const override { return reported_ ? ManagerState::Unsupported : ManagerState::Unknown; }
    bool isScanning() const override { return false; }
    void scanForPeripherals(const std::optional<std::vector<UUID>>&, const ScanOptions&) override {}
    void stopScan() override {}
    void connect(const std::shared_ptr<Peripheral>&) override {}
    void cancelPeripheralConnection(const std::shared_ptr<Peripheral>&) override {}

private:
    std::weak_ptr<CentralDelegate> delegate_;
    // Atomic because the main loop writes it while state() may be called from another thread.
    std::atomic<bool> reported_{false};
};

std::mutex& backendMutex() {
    // Created on first use, so a backend can be installed even during static initialisation,
    // whatever order the source files are initialised in.
    static std::mutex m;
    return m;
}
CentralBackend& backendSlot() {
    static CentralBackend backend;
    return backend;
}

}  // namespace

void setCentralBackend(CentralBackend backend) {
    std::lock_guard lock(backendMutex());
    backendSlot() = std::move(backend);
}

std::shared_ptr<Central> Central::create(std::weak_ptr<CentralDelegate> delegate, const CentralOptions& options) {
    // The backend is copied out and called after the lock is released, so one that itself calls
    // setCentralBackend or Central::create does not deadlock.
    CentralBackend backend;
    {
        std::lock_guard lock(backendMutex());
        backend = backendSlot();
    }
    if (backend) {
        // An installed backend that returns null leads straight to the unavailable central; the
        // system daemon is not tried. The delegate is passed as a copy because the fallback below
        // still needs it.
        if (auto central = backend(delegate, options)) return central;
    } else if (auto system = systemBlueZBackend()) {
        // None installed: the system's Bluetooth daemon, when it runs.
        if (auto central = system->makeCentral(delegate, options)) return central;
    }
    auto central = std::make_shared<UnavailableCentral>(std::move(delegate));
    // Called after make_shared because weak_from_this gives nothing until a shared_ptr owns the
    // object.
    central->reportState();
    return central;
}

}  // namespace platform::bt
