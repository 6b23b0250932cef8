/*
 * Finds the Wi-Fi interfaces and their networks by asking the network manager over D-Bus, and
 * keeps the answer as one snapshot. A query goes through current(), which hands out a copy of the
 * stored snapshot or has read() build one first. The bus handlers set up in connect() call
 * changed(), which drops the snapshot and then tells the observers, so the next query asks the bus
 * again. The snapshot and the observer list have a mutex each.
 */
#include "platform/NetworkManagerWiFi.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/DBus.h"

namespace platform {

namespace {

constexpr const char* kService = "org.freedesktop.NetworkManager";
constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kDevice = "org.freedesktop.NetworkManager.Device";
constexpr const char* kWireless = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr const char* kAccessPoint = "org.freedesktop.NetworkManager.AccessPoint";
constexpr std::uint64_t kDeviceTypeWiFi = 2;
// Enough for any answer of a running manager; a stuck one reads as absent.
constexpr double kReadTimeout = 2.0;

struct Snapshot {
    // Interface name → its network (none: on no network).
    std::vector<std::pair<std::string, std::optional<NetworkManagerWiFi::Network>>> interfaces;
};

// Takes each character's length from its lead byte, then wants 10 as the top two bits of every
// following byte. For C3 A9, C3 >> 5 is 6, so the length is 2, and A9 >> 6 is 2, so it passes; C3
// alone fails because the length runs past the end. Empty input passes.
bool utf8(const Bytes& bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t c = bytes[i];
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > bytes.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((bytes[i + k] >> 6) != 2) return false;
        i += n;
    }
    return true;
}

}  // namespace

struct NetworkManagerWiFi::Impl {
    std::shared_ptr<dbus::Bus> bus;

    std::mutex mutex;
    std::optional<Snapshot> snapshot;  // none: to be read again

    std::recursive_mutex observersMutex;
    std::map<std::uint64_t, std::function<void()>> observers;
    std::uint64_t nextObserver = 1;

    // Asks one thing at a time: a single Wi-Fi device with an access point takes six requests,
    // each with its own timeout.
    Snapshot read() {
        Snapshot out;
        auto devices = bus->callAndWait(kService, kManagerPath, kService, "GetDevices", {}, kReadTimeout);
        // A failed call gives an empty snapshot, which current() stores like any other until the
        // next signal.
        if (!devices || devices->args.empty()) return out;
        for (const auto& path : devices->args[0].asStrings().value_or(std::vector<std::string>{})) {
            auto type = bus->getProperty(kService, path, kDevice, "DeviceType", kReadTimeout);
            // A type that is missing or not a number compares unequal too, so such a device is
            // skipped.
            if (!type || type->asUInt() != kDeviceTypeWiFi) continue;
            auto name = bus->getProperty(kService, path, kDevice, "Interface", kReadTimeout);
            if (!name || !name->asString() || name->asString()->empty()) continue;
            std::optional<Network> network;
            auto ap = bus->getProperty(kService, path, kWireless, "ActiveAccessPoint", kReadTimeout);
            // "/" stands for no access point; a failed or mistyped property is treated the same
            // way.
            const std::string apPath = ap ? ap->asObjectPath().value_or("/") : "/";
            if (apPath != "/") {
                auto ssid = bus->getProperty(kService, apPath, kAccessPoint, "Ssid", kReadTimeout);
                auto bssid = bus->getProperty(kService, apPath, kAccessPoint, "HwAddress", kReadTimeout);
                Network n;
                if (ssid && ssid->asBytes()) {
                    n.ssidData = *ssid->asBytes();
                    // The raw bytes stay in ssidData even when they are not text and ssid is left
                    // unset.
                    if (!n.ssidData.empty() && utf8(n.ssidData)) n.ssid = std::string(n.ssidData.begin(), n.ssidData.end());
                }
                if (bssid && bssid->asString() && !bssid->asString()->empty()) n.bssid = bssid->asString();
                if (n.ssid || n.bssid || !n.ssidData.empty()) network = std::move(n);
            }
            // An interface on no network is still listed, so its name is reported.
            out.interfaces.emplace_back(*name->asString(), std::move(network));
        }
        return out;
    }

    Snapshot current() {
        {
            std::lock_guard lock(mutex);
            if (snapshot) return *snapshot;
        }
        // Read outside the lock; a change meanwhile marks it stale again.
        Snapshot fresh = read();
        std::lock_guard lock(mutex);
        snapshot = fresh;
        return fresh;
    }

    void changed() {
        {
            std::lock_guard lock(mutex);
            // Dropped before the observers run, and the lock released, so that an observer asking
            // for the facts neither gets the old ones nor deadlocks.
            snapshot.reset();
        }
        std::lock_guard lock(observersMutex);
        for (auto& [id, observer] : observers)
            if (observer) observer();
    }
};

NetworkManagerWiFi::NetworkManagerWiFi(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

NetworkManagerWiFi::~NetworkManagerWiFi() {
    // The connection is this backend's alone: closing it lets it go with both
    // of its matches, whichever thread the last reference goes on.
    impl_->bus->close();
}

std::shared_ptr<NetworkManagerWiFi> NetworkManagerWiFi::connect(const std::string& busAddress) {
    auto bus = busAddress.empty() ? dbus::Bus::system() : dbus::Bus::atAddress(busAddress);
    if (!bus || !(*bus)->hasOwner(kService)) return nullptr;
    auto impl = std::make_shared<Impl>();
    impl->bus = *bus;
    // Weak, because the state owns the bus that is given this handler.
    std::weak_ptr<Impl> weak = impl;
    // Any property change of the manager's objects (its devices, access
    // points and connections), and the manager's coming and going.
    auto handler = [weak](const dbus::Message&) {
        if (auto self = weak.lock()) self->changed();
    };
    impl->bus->addMatch("type='signal',sender='org.freedesktop.NetworkManager'", handler);
    impl->bus->addMatch(
        "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.NetworkManager'",
        handler);
    return std::shared_ptr<NetworkManagerWiFi>(new NetworkManagerWiFi(std::move(impl)));
}

std::shared_ptr<NetworkManagerWiFi> NetworkManagerWiFi::system() {
    // Set up once, even with concurrent callers; a null result is kept as well.
    static const std::shared_ptr<NetworkManagerWiFi> manager = []() -> std::shared_ptr<NetworkManagerWiFi> {
        // Unset, empty and "0" leave the service in use; "1" turns it off.
        if (const char* off = std::getenv("OMBRIK_NO_SYSTEM_SERVICES"); off && *off && std::string(off) != "0")
            return nullptr;
        return connect();
    }();
    return manager;
}

std::vector<std::string> NetworkManagerWiFi::wifiInterfaceNames() {
    std::vector<std::string> out;
    for (const auto& [name, network] : impl_->current().interfaces) out.push_back(name);
    return out;
}

std::optional<NetworkManagerWiFi::Network> NetworkManagerWiFi::currentNetwork(const std::string& interfaceName) {
    // An unknown interface and one without a network give the same answer.
    for (const auto& [name, network] : impl_->current().interfaces)
        if (name == interfaceName) return network;
    return std::nullopt;
}

std::shared_ptr<void> NetworkManagerWiFi::observeChanges(std::function<void()> changed) {
    std::uint64_t id;
    {
        std::lock_guard lock(impl_->observersMutex);
        // Ids are not reused, so a token erases its own entry alone.
        id = impl_->nextObserver++;
        impl_->observers[id] = std::move(changed);
    }
    std::weak_ptr<Impl> weak = impl_;
    // The token's end waits for a change being told, so none is told after.
    return std::shared_ptr<void>(nullptr, [weak, id](void*) {
        if (auto impl = weak.lock()) {
            std::lock_guard lock(impl->observersMutex);
            impl->observers.erase(id);
        }
    });
}

}  // namespace platform
