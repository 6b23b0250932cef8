/*
 * Drives Bluetooth LE through the BlueZ daemon on D-Bus and presents it as a Central with
 * Peripherals. A central keeps a copy of the daemon's object tree, filled by load() and kept
 * current by onSignal(), and derives the adapter's state, links, services and scan results from
 * it. One mutex in the central guards that tree and the link state of its peripherals. Code
 * holding it collects events, which are posted to the main loop once it is released, so delegates
 * may call back in without a deadlock. Answers to connect and characteristic calls are matched to
 * the link's generation, and stale ones are dropped.
 */
#include "platform/BlueZCentral.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "platform/DBus.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"

namespace platform::bt {

namespace {

// These names are sent and compared literally, and the interface names also serve as keys in the
// object tree.
constexpr const char* kBlueZ = "org.bluez";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kGattService = "org.bluez.GattService1";
constexpr const char* kGattCharacteristic = "org.bluez.GattCharacteristic1";
constexpr const char* kGattDescriptor = "org.bluez.GattDescriptor1";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";

using dbus::Arg;
using dbus::Properties;
using Interfaces = std::map<std::string, Properties>;

// The bus error's own name and message are copied into the new error's user info, so a caller can
// still see what the daemon said behind the general code.
Error btError(std::int64_t code, const std::string& text, const std::optional<Error>& cause = std::nullopt) {
    Value info = Value::dictionary();
    info.set(Error::kLocalizedDescriptionKey, Value(text));
    if (cause) {
        if (auto name = cause->userInfo().getString("name")) info.set("name", Value(*name));
        if (auto message = cause->userInfo().getString("message")) info.set("message", Value(*message));
    }
    return Error(kErrorDomain, code, std::move(info));
}

// A failed call of the daemon, as the central reports it.
Error fromBus(const Error& e) {
    // An error without a name becomes an empty text, matches none of the cases and ends as
    // kErrorUnknown with the bus's description.
    const std::string name = e.userInfo().getString("name").value_or("");
    if (name == "org.freedesktop.DBus.Error.UnknownObject" || name == "org.freedesktop.DBus.Error.UnknownMethod" ||
        name == "org.bluez.Error.DoesNotExist")
        return btError(kErrorInvalidHandle, "the object is gone", e);
    if (name == "org.bluez.Error.NotConnected") return btError(kErrorNotConnected, "not connected", e);
    if (name == "org.bluez.Error.NotPermitted" || name == "org.bluez.Error.NotAuthorized")
        return btError(kErrorOperationNotPermitted, "not permitted", e);
    return btError(kErrorUnknown, e.localizedDescription(), e);
}

// A connect that failed. The daemon ends a connect that found nobody with
// "Failed" and a reason naming the abort, or lets the call time out.
Error connectError(const Error& e) {
    // A time-out takes several shapes, so the code, the message and the name are all looked at.
    // Searching for imeout finds both Timeout and timeout. A message such as
    // le-connection-abort-by-local counts as a time-out too; what matches nothing goes on to
    // fromBus().
    const std::string name = e.userInfo().getString("name").value_or("");
    const std::string message = e.userInfo().getString("message").value_or("");
    if (e.code() == dbus::kErrorTimedOut || message.find("abort-by-local") != std::string::npos ||
        message.find("imeout") != std::string::npos || name == "org.bluez.Error.Timeout")
        return btError(kErrorConnectionTimeout, "the connection attempt timed out", e);
    return fromBus(e);
}

// This reader and the two below answer none for a missing key and leave the default to the caller,
// since it differs: a missing Powered counts as off, a missing Primary as true.
std::optional<bool> boolOf(const Properties& props, const char* key) {
    auto it = props.find(key);
    if (it == props.end()) return std::nullopt;
    return it->second.asBool();
}

std::optional<std::string> textOf(const Properties& props, const char* key) {
    auto it = props.find(key);
    if (it == props.end()) return std::nullopt;
    return it->second.asString();
}

std::optional<std::int64_t> intOf(const Properties& props, const char* key) {
    auto it = props.find(key);
    if (it == props.end()) return std::nullopt;
    return it->second.asInt();
}

// Flags not listed here add no bit, so a characteristic with only unknown flags gets 0. The texts
// read and notify together give kRead and kNotify combined.
std::uint32_t propertiesFromFlags(const std::vector<std::string>& flags) {
    std::uint32_t out = 0;
    for (const auto& f : flags) {
        if (f == "read") out |= property::kRead;
        else if (f == "write-without-response") out |= property::kWriteWithoutResponse;
        else if (f == "write") out |= property::kWrite;
        else if (f == "notify") out |= property::kNotify;
        else if (f == "indicate") out |= property::kIndicate;
    }
    return out;
}

// No filter and an empty filter are opposites: without one everything passes, while an empty list
// lets nothing through.
bool passes(const std::optional<std::vector<UUID>>& filter, const UUID& uuid) {
    return !filter || std::find(filter->begin(), filter->end(), uuid) != filter->end();
}

// What a device's properties tell of its latest advertisement. Entries of
// the wrong type are left out.
AdvertisementData advertisementOf(const Properties& device) {
    AdvertisementData data;
    data.localName = textOf(device, "Name");
    if (auto it = device.find("ServiceData"); it != device.end()) {
        if (auto entries = it->second.asStringDict()) {
            for (const auto& [key, value] : *entries) {
                auto uuid = UUID::canonical(key);
                auto bytes = value.asBytes();
                if (uuid && bytes) data.serviceData.emplace_back(*uuid, *bytes);
            }
        }
    }
    if (auto it = device.find("UUIDs"); it != device.end()) {
        if (auto list = it->second.asStrings())
            for (const auto& text : *list)
                if (auto uuid = UUID::canonical(text)) data.serviceUUIDs.push_back(*uuid);
    }
    if (auto it = device.find("ManufacturerData"); it != device.end()) {
        if (auto entries = it->second.asIntDict()) {
            for (const auto& [company, value] : *entries) {
                auto bytes = value.asBytes();
                // The first usable entry is kept and the rest are passed over. A company of 0x1234
                // gives the leading bytes 0x34 0x12, followed by the payload. Above 0xFFFF the
                // identifier would not fit in those two bytes.
                if (!bytes || company > 0xFFFF) continue;
                // The company identifier first, little-endian, as in the
                // advertisement itself.
                Bytes out{static_cast<std::uint8_t>(company & 0xFF), static_cast<std::uint8_t>(company >> 8)};
                out.insert(out.end(), bytes->begin(), bytes->end());
                data.manufacturerData = std::move(out);
                break;
            }
        }
    }
    data.txPowerLevel = intOf(device, "TxPower");
    return data;
}

class BlueZCentral;

}  // namespace

// ---- the peripheral -----------------------------------------------------------------

namespace {

// One remote device, standing for the daemon's object at path_. It has no lock of its own: its
// operations first take hold of the central and then lock the central's mutex, and without a
// central they do nothing or answer as a disconnected device would. The central's code changes
// these fields directly, which is why they are public.
class BlueZPeripheral final : public Peripheral {
public:
    BlueZPeripheral(std::weak_ptr<BlueZCentral> central, std::string path)
        : central_(std::move(central)), path_(std::move(path)) {}

    std::string identifier() const override { return path_; }
    std::optional<std::string> name() const override;
    PeripheralState state() const override;
    std::vector<std::shared_ptr<Service>> services() const override;

    void discoverServices(const std::optional<std::vector<UUID>>& filter) override;
    void discoverIncludedServices(const std::optional<std::vector<UUID>>& filter,
                                  const std::shared_ptr<Service>& service) override;
    void discoverCharacteristics(const std::optional<std::vector<UUID>>& filter,
                                 const std::shared_ptr<Service>& service) override;
    void readValue(const std::shared_ptr<Characteristic>& characteristic) override;
    void writeValue(const Bytes& value, const std::shared_ptr<Characteristic>& characteristic,
                    WriteType type) override;
    void setNotifyValue(bool enabled, const std::shared_ptr<Characteristic>& characteristic) override;
    void discoverDescriptors(const std::shared_ptr<Characteristic>& characteristic) override;
    void readRSSI() override;

    // Needs an owning shared_ptr, which peripheralLocked() provides by using make_shared. Events
    // hold the result, so a peripheral outlives the callbacks still on their way.
    std::shared_ptr<BlueZPeripheral> shared() {
        return std::static_pointer_cast<BlueZPeripheral>(shared_from_this());
    }

    // Weak, because the central owns its peripherals through peripherals_ and a strong pointer
    // back would keep both alive for good.
    const std::weak_ptr<BlueZCentral> central_;
    const std::string path_;
    // Guarded by the central's lock.
    PeripheralState state_ = PeripheralState::Disconnected;
    // Goes up at each connect attempt and at each end of a link, so a late answer can be told from
    // a current one. From 0, connect() makes it 1, a cancel 2 and the next connect() 3; the answer
    // to the first attempt still carries 1 and is ignored.
    std::uint64_t generation_ = 0;
    // Set when an attempt failed; the next connect() then sends Disconnect first and clears it.
    bool needsDisconnect_ = false;
    // True from discoverServices() until the services are resolved or the link ends. The filter
    // beside it has to be kept because the answer may come only with a later signal.
    bool discovering_ = false;
    std::optional<std::vector<UUID>> serviceFilter_;
    std::vector<std::shared_ptr<Service>> services_;
    // Both maps keep one object per daemon path for the length of a link, so a repeated discovery
    // hands out the same pointers. Operations look objects up here by pointer, and those from an
    // earlier link are no longer found.
    std::map<std::string, std::shared_ptr<Service>> servicesByPath_;
    std::map<std::string, std::shared_ptr<Characteristic>> characteristicsByPath_;
};

// ---- the central ------------------------------------------------------------------------

class BlueZCentral final : public Central {
public:
    // Nothing is subscribed yet: the handlers need weak pointers to this object, which exist only
    // once a shared_ptr owns it. start() must follow.
    BlueZCentral(std::shared_ptr<dbus::Bus> bus, std::weak_ptr<CentralDelegate> delegate)
        : bus_(std::move(bus)), delegate_(std::move(delegate)) {}

    // The bus may outlive this central, so its subscriptions are taken back here.
    ~BlueZCentral() override {
        for (auto id : matches_) bus_->removeMatch(id);
    }

    void start();

    ManagerState state() const override {
        std::lock_guard lock(mutex_);
        return reported_;
    }
    bool isScanning() const override {
        std::lock_guard lock(mutex_);
        return scanning_;
    }
    void scanForPeripherals(const std::optional<std::vector<UUID>>& services, const ScanOptions& options) override;
    void stopScan() override;
    void connect(const std::shared_ptr<Peripheral>& peripheral) override;
    void cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral) override;

    std::shared_ptr<BlueZCentral> shared() { return std::static_pointer_cast<BlueZCentral>(shared_from_this()); }
    std::shared_ptr<CentralDelegate> delegate() const { return delegate_.lock(); }

    // An event for the main loop: it is handed the central when it runs, and
    // dropped when the central has gone by then.
    using Event = std::function<void(const std::shared_ptr<BlueZCentral>&)>;
    using Events = std::vector<Event>;
    // Every event reaches the main loop through here, holding the central
    // weakly: neither an event on its way nor a bus call whose answer posts
    // one keeps the central alive.
    void post(Event event) {
        RunLoop::main()->post([weak = weak_from_this(), event = std::move(event)] {
            if (auto self = std::static_pointer_cast<BlueZCentral>(weak.lock())) event(self);
        });
    }

    // The object tree (under mutex_).
    const Properties* propsLocked(const std::string& path, const char* interface) const {
        // The pointer leads into objects_, so it is good only while the lock is held and the entry
        // stays; copy what must last longer.
        auto it = objects_.find(path);
        if (it == objects_.end()) return nullptr;
        auto i = it->second.find(interface);
        return i == it->second.end() ? nullptr : &i->second;
    }
    std::shared_ptr<BlueZPeripheral> peripheralLocked(const std::string& path) {
        // A device keeps one peripheral object for the central's whole life, even when the daemon
        // drops and later adds its path again, so callers can compare pointers.
        auto& slot = peripherals_[path];
        if (!slot) slot = std::make_shared<BlueZPeripheral>(shared(), path);
        return slot;
    }
    // Ends the link (under mutex_).
    static void disconnectLocked(BlueZPeripheral& p) {
        // What belonged to the link goes with it, and the new generation makes answers still under
        // way count as stale. Callers that need the old state, to choose a callback, must read it
        // first.
        p.state_ = PeripheralState::Disconnected;
        ++p.generation_;
        p.discovering_ = false;
        p.services_.clear();
        p.servicesByPath_.clear();
        p.characteristicsByPath_.clear();
    }

    // The tree changed at `path`; answers the events to post.
    void changedLocked(const std::string& path, const std::set<std::string>& deviceKeys, bool deviceAdded,
                       Events& events);
    void stateLocked(Events& events);
    void servicesResolvedLocked(const std::shared_ptr<BlueZPeripheral>& p, Events& events);
    void linkLocked(const std::shared_ptr<BlueZPeripheral>& p, Events& events);

    void onSignal(const dbus::Message& m);
    void load();
    // After a connect call answered: the device's state now.
    void connectAnswered(const std::shared_ptr<BlueZPeripheral>& p, std::uint64_t generation,
                         std::optional<Error> error);
    // Must be called with mutex_ released. Events go out in the order they were collected, which
    // keeps, for instance, lost links ahead of the state change that caused them.
    void postAll(Events& events) {
        for (auto& e : events) post(std::move(e));
        events.clear();
    }

    const std::shared_ptr<dbus::Bus> bus_;
    const std::weak_ptr<CentralDelegate> delegate_;
    std::vector<std::uint64_t> matches_;

    mutable std::mutex mutex_;
    // The copy of the daemon's tree: object path, then interface name, then properties. Links,
    // services and scan results are judged by it alone, so a property fetched by other means has
    // to be merged in before it counts.
    std::map<std::string, Interfaces> objects_;
    std::string adapter_;
    // The state last announced; stateLocked() compares with it, so a repeated value causes no
    // callback.
    ManagerState reported_ = ManagerState::Unknown;
    bool loaded_ = false;
    bool scanning_ = false;
    bool allowDuplicates_ = false;
    std::optional<std::vector<UUID>> scanFilter_;
    // Paths of the devices reported in the current scan, consulted unless duplicates are allowed.
    std::set<std::string> seen_;
    std::map<std::string, std::shared_ptr<BlueZPeripheral>> peripherals_;
};

// Subscribes first and reads the tree after, so a change between the two is not lost. Needs an
// owning shared_ptr, and belongs right after construction.
void BlueZCentral::start() {
    std::weak_ptr<BlueZCentral> weak = shared();
    auto handler = [weak](const dbus::Message& m) {
        if (auto self = weak.lock()) self->onSignal(m);
    };
    matches_.push_back(bus_->addMatch(
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager'", handler));
    matches_.push_back(bus_->addMatch(
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
        handler));
    matches_.push_back(bus_->addMatch(
        "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.bluez'", handler));
    load();
}

// Replaces the whole tree, at the start and again when the daemon's name gains an owner. objects_
// keeps its old content until the reply is handled.
void BlueZCentral::load() {
    std::weak_ptr<BlueZCentral> weak = shared();
    bus_->call(kBlueZ, "/", kObjectManager, "GetManagedObjects", {}, [weak](Result<dbus::Message> reply) {
        auto self = weak.lock();
        if (!self) return;
        // Built beside the live tree and without the lock, then moved in at once, so no one sees
        // it half filled. Entries of an unexpected type are skipped one by one.
        std::map<std::string, Interfaces> tree;
        if (reply && !reply->args.empty()) {
            if (auto objects = reply->args[0].asStringDict()) {
                for (const auto& [path, value] : *objects) {
                    auto interfaces = value.asStringDict();
                    if (!interfaces) continue;
                    for (const auto& [name, props] : *interfaces)
                        if (auto p = props.asStringDict()) tree[path][name] = *p;
                }
            }
        } else if (!reply) {
            log::warning("bluetooth", "the daemon's objects could not be read: " + reply.error().localizedDescription());
        }
        Events events;
        {
            std::lock_guard lock(self->mutex_);
            // A failed read arrives here too, with an empty tree: no adapter is found and the
            // state becomes Unsupported, rather than staying Unknown with the delegate waiting.
            self->objects_ = std::move(tree);
            self->loaded_ = true;
            self->stateLocked(events);
            // Peripherals already known follow the tree as it is now.
            for (auto& [path, p] : self->peripherals_) self->linkLocked(p, events);
        }
        self->postAll(events);
    });
}

// Picks the adapter and announces a change of state. The map is ordered by path, so with hci0 and
// hci1 present the first, hci0, is used. No adapter means Unsupported; an adapter whose Powered is
// false or missing means PoweredOff.
void BlueZCentral::stateLocked(Events& events) {
    adapter_.clear();
    for (const auto& [path, interfaces] : objects_)
        if (interfaces.count(kAdapter)) {
            adapter_ = path;
            break;
        }
    ManagerState now = ManagerState::Unsupported;
    if (!adapter_.empty()) {
        const auto powered = boolOf(objects_[adapter_][kAdapter], "Powered");
        now = powered.value_or(false) ? ManagerState::PoweredOn : ManagerState::PoweredOff;
    }
    if (now == reported_) return;
    const ManagerState was = reported_;
    reported_ = now;
    if (was == ManagerState::PoweredOn) {
        // Off (or gone): scans end, links drop, pending connects fail.
        scanning_ = false;
        for (auto& [path, p] : peripherals_) {
            // Read before disconnectLocked() wipes it: a Connected peripheral is reported as
            // disconnected, a Connecting one as failed to connect.
            const auto state = p->state_;
            if (state == PeripheralState::Disconnected) continue;
            disconnectLocked(*p);
            events.push_back([p = p, state](const std::shared_ptr<BlueZCentral>& self) {
                auto d = self->delegate();
                if (!d) return;
                if (state == PeripheralState::Connected)
                    d->centralManagerDidDisconnectPeripheral(self, p, btError(kErrorPeripheralDisconnected, "Bluetooth went off"));
                else
                    d->centralManagerDidFailToConnectPeripheral(self, p, btError(kErrorNotConnected, "Bluetooth went off"));
            });
        }
    }
    events.push_back([](const std::shared_ptr<BlueZCentral>& self) {
        if (auto d = self->delegate()) d->centralManagerDidUpdateState(self);
    });
}

// Brings a signal into the tree, then lets the locked helpers work out what it means. Each branch
// locks in its own scope, so the mutex is free again when postAll() runs at the end. In the object
// and property branches, a signal whose arguments have the wrong shape changes nothing.
void BlueZCentral::onSignal(const dbus::Message& m) {
    Events events;
    if (m.member == "NameOwnerChanged") {
        // The arguments are the name, the old owner and the new one; an empty third means the
        // daemon left the bus.
        const bool gone = m.args.size() < 3 || m.args[2].asString().value_or("").empty();
        if (!gone) {
            load();
            return;
        }
        std::lock_guard lock(mutex_);
        std::vector<std::string> paths;
        // The paths are copied because the tree is emptied before the loop: changedLocked() must
        // find no device, which ends the established links. Pending attempts are left to
        // stateLocked(), which fails them as Bluetooth goes off.
        for (const auto& [path, interfaces] : objects_) paths.push_back(path);
        objects_.clear();
        for (const auto& path : paths) changedLocked(path, {}, false, events);
        stateLocked(events);
    } else if (m.member == "InterfacesAdded") {
        // (o, a{sa{sv}}); anything else is refused whole.
        if (m.args.size() < 2) return;
        auto path = m.args[0].asObjectPath();
        auto interfaces = m.args[1].asStringDict();
        if (!path || !interfaces) return;
        std::lock_guard lock(mutex_);
        if (!loaded_) return;  // the first read of the tree will hold it
        std::set<std::string> keys;
        bool device = false;
        for (const auto& [name, props] : *interfaces) {
            auto p = props.asStringDict();
            if (!p) continue;
            objects_[*path][name] = *p;
            if (name == kDevice) {
                device = true;
                for (const auto& [key, value] : *p) keys.insert(key);
            }
        }
        changedLocked(*path, keys, device, events);
        if (interfaces->count(kAdapter)) stateLocked(events);
    } else if (m.member == "InterfacesRemoved") {
        if (m.args.size() < 2) return;
        auto path = m.args[0].asObjectPath();
        auto names = m.args[1].asStrings();
        if (!path || !names) return;
        std::lock_guard lock(mutex_);
        auto it = objects_.find(*path);
        if (it == objects_.end()) return;
        for (const auto& name : *names) it->second.erase(name);
        // The daemon may drop one interface and keep the object, so the entry goes only when its
        // last interface has.
        if (it->second.empty()) objects_.erase(it);
        changedLocked(*path, {}, false, events);
        stateLocked(events);
    } else if (m.member == "PropertiesChanged") {
        // (s, a{sv}, as)
        if (m.args.size() < 2) return;
        auto interface = m.args[0].asString();
        auto changed = dbus::propertiesOf(m.args, 1);
        if (!interface || !changed) return;
        std::lock_guard lock(mutex_);
        auto it = objects_.find(m.path);
        if (it == objects_.end()) return;  // an object the tree doesn't hold
        // Properties are merged, since the signal carries the changed ones alone. Invalidated ones
        // come without a value and are erased, so a stale value isn't read as current.
        auto& props = it->second[*interface];
        std::set<std::string> keys;
        for (const auto& [key, value] : *changed) {
            props[key] = value;
            keys.insert(key);
        }
        if (m.args.size() > 2)
            if (auto invalidated = m.args[2].asStrings())
                for (const auto& key : *invalidated) props.erase(key);
        if (*interface == kAdapter) {
            stateLocked(events);
        } else if (*interface == kDevice) {
            changedLocked(m.path, keys, false, events);
        } else if (*interface == kGattCharacteristic && keys.count("Value")) {
            // A notification (or a read's echo): to the peripheral that
            // subscribed, while the link lasts.
            auto value = props.find("Value") != props.end() ? props["Value"].asBytes() : std::nullopt;
            if (!value) return;
            for (auto& [devicePath, p] : peripherals_) {
                auto c = p->characteristicsByPath_.find(m.path);
                // A peripheral's map is empty without a link and filled by characteristic
                // discovery, so a value for a characteristic not yet discovered goes nowhere.
                if (c == p->characteristicsByPath_.end() || p->state_ != PeripheralState::Connected) continue;
                if (!c->second->isNotifying()) continue;
                auto characteristic = c->second;
                characteristic->setValue(*value);
                events.push_back([p = p, characteristic](const std::shared_ptr<BlueZCentral>&) {
                    if (auto d = p->delegate())
                        d->peripheralDidUpdateValueForCharacteristic(p, characteristic, std::nullopt);
                });
            }
        }
    }
    postAll(events);
}

// The link is brought up to date first, whether or not a scan runs. After that the change counts
// as a scan result if it is an advertisement from a device of this adapter that passes the filter
// and, unless duplicates are allowed, has not been reported yet.
void BlueZCentral::changedLocked(const std::string& path, const std::set<std::string>& keys, bool deviceAdded,
                                 Events& events) {
    const Properties* device = propsLocked(path, kDevice);
    auto existing = peripherals_.find(path);
    if (existing != peripherals_.end()) linkLocked(existing->second, events);
    if (!device || !scanning_ || reported_ != ManagerState::PoweredOn) return;
    // Compares with the adapter's path plus a slash: for /org/bluez/hci0 the first 16 characters
    // must be /org/bluez/hci0/, so a device under /org/bluez/hci01 does not slip in.
    if (!adapter_.empty() && path.compare(0, adapter_.size() + 1, adapter_ + "/") != 0) return;
    static const std::set<std::string> advertised = {"RSSI", "ServiceData", "ManufacturerData", "Name", "UUIDs",
                                                     "TxPower"};
    // Keys such as Connected change for reasons other than an advertisement, so unless the device
    // is new, a changed key must be in the list above.
    bool advertisement = deviceAdded;
    for (const auto& k : keys) advertisement = advertisement || advertised.count(k);
    if (!advertisement) return;
    AdvertisementData data = advertisementOf(*device);
    if (scanFilter_) {
        bool match = false;
        for (const auto& u : data.serviceUUIDs) match = match || passes(scanFilter_, u);
        for (const auto& [u, bytes] : data.serviceData) match = match || passes(scanFilter_, u);
        if (!match) return;
    }
    // Has to come after the filter: a device is marked as seen only once it has matched, so one
    // whose matching UUID arrives in a later advertisement is still reported.
    if (!allowDuplicates_ && !seen_.insert(path).second) return;
    auto p = peripheralLocked(path);
    const auto rssi = intOf(*device, "RSSI");
    events.push_back([p, data, rssi](const std::shared_ptr<BlueZCentral>& self) {
        {
            std::lock_guard lock(self->mutex_);
            if (!self->scanning_) return;  // the scan ended before it landed
        }
        if (auto d = self->delegate()) d->centralManagerDidDiscoverPeripheral(self, p, data, rssi);
    });
}

// Makes the peripheral's state follow the device's properties in the tree. Connected is taken up
// only from Connecting, so a link that some other program opened is not reported. Calling it again
// without a change does nothing, so any change of the tree may lead here.
void BlueZCentral::linkLocked(const std::shared_ptr<BlueZPeripheral>& p, Events& events) {
    const Properties* device = propsLocked(p->path_, kDevice);
    // A device missing from the tree counts as not connected. A device that is there but has no
    // Connected property gives none, which neither makes nor ends a link.
    const std::optional<bool> connected = device ? boolOf(*device, "Connected") : std::optional<bool>(false);
    if (p->state_ == PeripheralState::Connecting && connected.value_or(false)) {
        p->state_ = PeripheralState::Connected;
        p->needsDisconnect_ = false;
        events.push_back([p](const std::shared_ptr<BlueZCentral>& self) {
            if (auto d = self->delegate()) d->centralManagerDidConnectPeripheral(self, p);
        });
    } else if (p->state_ == PeripheralState::Connected && connected.has_value() && !*connected) {
        disconnectLocked(*p);
        events.push_back([p](const std::shared_ptr<BlueZCentral>& self) {
            if (auto d = self->delegate())
                d->centralManagerDidDisconnectPeripheral(self, p, btError(kErrorPeripheralDisconnected, "the link dropped"));
        });
        return;
    }
    // Works in either order: if ServicesResolved is already true, discoverServices() gets here
    // itself, otherwise the signal that sets it does.
    if (p->state_ == PeripheralState::Connected && p->discovering_ && device &&
        boolOf(*device, "ServicesResolved").value_or(false))
        servicesResolvedLocked(p, events);
}

void BlueZCentral::servicesResolvedLocked(const std::shared_ptr<BlueZPeripheral>& p, Events& events) {
    // Cleared first, so a request is not answered again if ServicesResolved is signalled once
    // more.
    p->discovering_ = false;
    std::vector<std::shared_ptr<Service>> found;
    // Services name their device by path, so the whole tree is searched for those whose Device is
    // this peripheral.
    for (const auto& [path, interfaces] : objects_) {
        auto it = interfaces.find(kGattService);
        if (it == interfaces.end()) continue;
        if (textOf(it->second, "Device").value_or("") != p->path_) continue;
        auto uuid = UUID::canonical(textOf(it->second, "UUID").value_or(""));
        if (!uuid || !passes(p->serviceFilter_, *uuid)) continue;
        // A service already known on this link keeps its object, and with it the characteristics
        // found so far.
        auto& service = p->servicesByPath_[path];
        if (!service) service = std::make_shared<Service>(*uuid, boolOf(it->second, "Primary").value_or(true), p);
        found.push_back(service);
    }
    p->services_ = found;
    events.push_back([p](const std::shared_ptr<BlueZCentral>&) {
        if (auto d = p->delegate()) d->peripheralDidDiscoverServices(p, std::nullopt);
    });
}

// A second call while scanning replaces the options and forgets the devices seen, so they are
// reported again under the new filter. The bus calls come after the lock is released, with a copy
// of the adapter's path.
void BlueZCentral::scanForPeripherals(const std::optional<std::vector<UUID>>& services, const ScanOptions& options) {
    std::string adapter;
    {
        std::lock_guard lock(mutex_);
        if (reported_ != ManagerState::PoweredOn) return;  // not allowed while not powered on
        scanning_ = true;
        allowDuplicates_ = options.allowDuplicates;
        scanFilter_ = services;
        seen_.clear();
        adapter = adapter_;
    }
    // LE only, every advertisement reported (the daemon otherwise reports a
    // device once per change); the UUID filter is applied here.
    bus_->call(kBlueZ, adapter, kAdapter, "SetDiscoveryFilter",
               {Arg::propertyDict({{"Transport", Arg::string("le")}, {"DuplicateData", Arg::boolean(true)}})},
               [](Result<dbus::Message>) {});
    bus_->call(kBlueZ, adapter, kAdapter, "StartDiscovery", {}, [](Result<dbus::Message> reply) {
        if (!reply && reply.error().userInfo().getString("name").value_or("") != "org.bluez.Error.InProgress")
            log::warning("bluetooth", "discovery did not start: " + reply.error().localizedDescription());
    });
}

void BlueZCentral::stopScan() {
    std::string adapter;
    {
        std::lock_guard lock(mutex_);
        if (!scanning_) return;
        scanning_ = false;
        adapter = adapter_;
    }
    if (!adapter.empty()) bus_->call(kBlueZ, adapter, kAdapter, "StopDiscovery", {}, [](Result<dbus::Message>) {});
}

void BlueZCentral::connect(const std::shared_ptr<Peripheral>& peripheral) {
    auto p = std::dynamic_pointer_cast<BlueZPeripheral>(peripheral);
    // Another backend's peripheral, or another central's, is ignored without a callback; the
    // fields of the latter are guarded by a different lock.
    if (!p || p->central_.lock().get() != this) return;
    bool retry = false;
    std::uint64_t generation = 0;
    Events events;
    {
        std::lock_guard lock(mutex_);
        if (p->state_ == PeripheralState::Connecting) return;
        if (p->state_ == PeripheralState::Connected) {
            // Already connected: answered at once.
            events.push_back([p](const std::shared_ptr<BlueZCentral>& self) {
                if (auto d = self->delegate()) d->centralManagerDidConnectPeripheral(self, p);
            });
        } else {
            p->state_ = PeripheralState::Connecting;
            generation = ++p->generation_;
            retry = p->needsDisconnect_;
            p->needsDisconnect_ = false;
            if (reported_ != ManagerState::PoweredOn) {
                // Stays pending: nothing to connect with.
                return;
            }
        }
    }
    if (!events.empty()) return postAll(events);
    std::weak_ptr<BlueZCentral> weak = shared();
    // Holds the peripheral strongly but the central weakly, so a pending connect does not keep the
    // central alive. Depending on retry it runs at once or from the answer to Disconnect, whether
    // or not that succeeded.
    auto doConnect = [weak, p, generation] {
        auto self = weak.lock();
        if (!self) return;
        self->bus_->call(kBlueZ, p->path_, kDevice, "Connect", {}, [weak, p, generation](Result<dbus::Message> reply) {
            if (auto self = weak.lock())
                self->connectAnswered(p, generation, reply ? std::nullopt : std::optional<Error>(reply.error()));
        }, 60.0);
    };
    // After a failed attempt the daemon may still hold the old one: it is
    // ended first, or the new connect does nothing.
    if (retry) bus_->call(kBlueZ, p->path_, kDevice, "Disconnect", {}, [doConnect](Result<dbus::Message>) { doConnect(); });
    else doConnect();
}

void BlueZCentral::connectAnswered(const std::shared_ptr<BlueZPeripheral>& p, std::uint64_t generation,
                                   std::optional<Error> error) {
    // AlreadyConnected counts as success: the wanted link is there, and reading the properties
    // below will confirm it.
    const std::string name = error ? error->userInfo().getString("name").value_or("") : "";
    if (error && name != "org.bluez.Error.AlreadyConnected") {
        Events events;
        {
            std::lock_guard lock(mutex_);
            // A cancel or a newer attempt has changed the generation, or the Connected signal got
            // here first and changed the state; either way this answer has nothing left to report.
            if (p->generation_ != generation || p->state_ != PeripheralState::Connecting) return;
            disconnectLocked(*p);
            p->needsDisconnect_ = true;
            auto reported = connectError(*error);
            events.push_back([p, reported](const std::shared_ptr<BlueZCentral>& self) {
                if (auto d = self->delegate()) d->centralManagerDidFailToConnectPeripheral(self, p, reported);
            });
        }
        return postAll(events);
    }
    // A device that was connected already answers without a signal: its
    // properties are read again and the link follows them.
    std::weak_ptr<BlueZCentral> weak = shared();
    bus_->getAll(kBlueZ, p->path_, kDevice, [weak, p, generation](Result<Properties> props) {
        auto self = weak.lock();
        if (!self) return;
        Events events;
        {
            std::lock_guard lock(self->mutex_);
            if (p->generation_ != generation || p->state_ != PeripheralState::Connecting) return;
            if (!props) {
                // The device vanished while connecting.
                disconnectLocked(*p);
                p->needsDisconnect_ = true;
                auto reported = fromBus(props.error());
                events.push_back([p, reported](const std::shared_ptr<BlueZCentral>& self) {
                    if (auto d = self->delegate()) d->centralManagerDidFailToConnectPeripheral(self, p, reported);
                });
            } else {
                // linkLocked() reads the tree, so the fresh properties are merged into it first.
                // An object that left the tree meanwhile is not put back.
                auto it = self->objects_.find(p->path_);
                if (it != self->objects_.end())
                    for (const auto& [key, value] : *props) it->second[kDevice][key] = value;
                self->linkLocked(p, events);
            }
        }
        self->postAll(events);
    });
}

void BlueZCentral::cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral) {
    auto p = std::dynamic_pointer_cast<BlueZPeripheral>(peripheral);
    if (!p || p->central_.lock().get() != this) return;
    {
        std::lock_guard lock(mutex_);
        if (p->state_ == PeripheralState::Disconnected) return;
        // The state changes at once, without waiting for the daemon. The signal that Connected
        // became false then finds a Disconnected peripheral and causes no second callback.
        disconnectLocked(*p);
    }
    bus_->call(kBlueZ, p->path_, kDevice, "Disconnect", {}, [](Result<dbus::Message>) {});
    // A cancelled attempt and a closed link are reported alike, as a disconnect without an error.
    post([p](const std::shared_ptr<BlueZCentral>& self) {
        if (auto d = self->delegate()) d->centralManagerDidDisconnectPeripheral(self, p, std::nullopt);
    });
}

// ---- the peripheral's operations ------------------------------------------------------

std::optional<std::string> BlueZPeripheral::name() const {
    auto c = central_.lock();
    if (!c) return std::nullopt;
    std::lock_guard lock(c->mutex_);
    const Properties* device = c->propsLocked(path_, kDevice);
    return device ? textOf(*device, "Name") : std::nullopt;
}

PeripheralState BlueZPeripheral::state() const {
    auto c = central_.lock();
    if (!c) return PeripheralState::Disconnected;
    std::lock_guard lock(c->mutex_);
    return state_;
}

std::vector<std::shared_ptr<Service>> BlueZPeripheral::services() const {
    auto c = central_.lock();
    if (!c) return {};
    std::lock_guard lock(c->mutex_);
    return services_;
}

namespace {

// The link's generation when connected, none otherwise.
std::optional<std::uint64_t> connectedGeneration(BlueZCentral& c, const BlueZPeripheral& p) {
    std::lock_guard lock(c.mutex_);
    if (p.state_ != PeripheralState::Connected) return std::nullopt;
    return p.generation_;
}

// Whether the same link still stands.
bool sameLink(BlueZCentral& c, const BlueZPeripheral& p, std::uint64_t generation) {
    // The state alone would not do: after a drop and a reconnect it is Connected again, but the
    // generation has moved on, for example from 3 to 5.
    std::lock_guard lock(c.mutex_);
    return p.state_ == PeripheralState::Connected && p.generation_ == generation;
}

// Searches by pointer, so a characteristic of another peripheral or of an earlier link gives none.
// Needs the central's lock.
std::optional<std::string> pathOfLocked(const BlueZPeripheral& p, const Characteristic* characteristic) {
    for (const auto& [path, c] : p.characteristicsByPath_)
        if (c.get() == characteristic) return path;
    return std::nullopt;
}

// A characteristic's object path and, while connected, the link's generation,
// read together under the central's lock.
struct CharacteristicLink {
    std::optional<std::string> path;
    std::optional<std::uint64_t> generation;
};
CharacteristicLink linkOf(BlueZCentral& c, const BlueZPeripheral& p, const Characteristic* characteristic) {
    // Two separate locks could pair the path of one link with the generation of the next.
    std::lock_guard lock(c.mutex_);
    CharacteristicLink link{pathOfLocked(p, characteristic), std::nullopt};
    if (p.state_ == PeripheralState::Connected) link.generation = p.generation_;
    return link;
}

}  // namespace

void BlueZPeripheral::discoverServices(const std::optional<std::vector<UUID>>& filter) {
    auto c = central_.lock();
    if (!c) return;
    BlueZCentral::Events events;
    auto self = shared();
    {
        std::lock_guard lock(c->mutex_);
        if (state_ != PeripheralState::Connected) {
            events.push_back([self](const std::shared_ptr<BlueZCentral>&) {
                if (auto d = self->delegate()) d->peripheralDidDiscoverServices(self, btError(kErrorNotConnected, "not connected"));
            });
        } else {
            // linkLocked() answers a discovery only while discovering_ is set and reads the filter
            // on the way, so both must be in place before it is called.
            discovering_ = true;
            serviceFilter_ = filter;
            // Answered now when the daemon has resolved them, else when it does.
            c->linkLocked(self, events);
        }
    }
    c->postAll(events);
}

void BlueZPeripheral::discoverIncludedServices(const std::optional<std::vector<UUID>>&,
                                               const std::shared_ptr<Service>& service) {
    auto c = central_.lock();
    if (!c) return;
    auto self = shared();
    const bool connected = connectedGeneration(*c, *this).has_value();
    c->post([self, service, connected](const std::shared_ptr<BlueZCentral>&) {
        if (auto d = self->delegate())
            d->peripheralDidDiscoverIncludedServicesForService(
                self, service, connected ? OptionalError() : OptionalError(btError(kErrorNotConnected, "not connected")));
    });
}

void BlueZPeripheral::discoverCharacteristics(const std::optional<std::vector<UUID>>& filter,
                                              const std::shared_ptr<Service>& service) {
    auto c = central_.lock();
    if (!c || !service) return;
    auto self = shared();
    OptionalError error;
    {
        std::lock_guard lock(c->mutex_);
        // The service is found by pointer, so one from an earlier link has no path here. It must
        // also still be in the tree, since the daemon can drop a service while the link stands.
        std::optional<std::string> servicePath;
        for (const auto& [path, s] : servicesByPath_)
            if (s == service) servicePath = path;
        if (state_ != PeripheralState::Connected) {
            error = btError(kErrorNotConnected, "not connected");
        } else if (!servicePath || !c->propsLocked(*servicePath, kGattService)) {
            error = btError(kErrorInvalidHandle, "the service is gone");
        } else {
            std::vector<std::shared_ptr<Characteristic>> found;
            for (const auto& [path, interfaces] : c->objects_) {
                auto it = interfaces.find(kGattCharacteristic);
                // Characteristics are answered from the tree, without a bus call; each names its
                // service by path.
                if (it == interfaces.end() || textOf(it->second, "Service").value_or("") != *servicePath) continue;
                auto uuid = UUID::canonical(textOf(it->second, "UUID").value_or(""));
                if (!uuid || !passes(filter, *uuid)) continue;
                // Reused when known: a new object would lose the value and the notifying flag, and
                // the pointer a caller already holds would no longer be found by pathOfLocked().
                auto& characteristic = characteristicsByPath_[path];
                if (!characteristic) {
                    std::vector<std::string> flags;
                    if (auto f = it->second.find("Flags"); f != it->second.end())
                        flags = f->second.asStrings().value_or(std::vector<std::string>{});
                    characteristic = std::make_shared<Characteristic>(*uuid, propertiesFromFlags(flags), service);
                }
                found.push_back(characteristic);
            }
            service->setCharacteristics(std::move(found));
        }
    }
    c->post([self, service, error](const std::shared_ptr<BlueZCentral>&) {
        if (auto d = self->delegate()) d->peripheralDidDiscoverCharacteristicsForService(self, service, error);
    });
}

namespace {

// Calls `method` on a characteristic of `p` over its current link. Without a
// link, or for a characteristic not of `p`, `answer` gets the error at once;
// otherwise `read` turns the bus's reply into the error `answer` gets, unless
// the link dropped meanwhile. `before` runs just ahead of the call.
template <class Answer, class Read>
void callOverLink(const std::shared_ptr<BlueZCentral>& central,
                  const std::shared_ptr<BlueZPeripheral>& p, const Characteristic* characteristic,
                  const char* method, std::vector<Arg> args, Answer answer, Read read,
                  const std::function<void()>& before = {}) {
    const auto [path, generation] = linkOf(*central, *p, characteristic);
    // The link is checked before the path: when it drops the maps are emptied, and a missing path
    // would otherwise be reported as a wrong characteristic.
    if (!generation) return answer(*central, btError(kErrorNotConnected, "not connected"));
    if (!path)
        return answer(*central,
                      btError(kErrorInvalidHandle, "not a characteristic of this peripheral"));
    if (before) before();
    std::weak_ptr<BlueZCentral> weak = central;
    central->bus_->call(kBlueZ, *path, kGattCharacteristic, method, std::move(args),
                        [weak, p, answer, read, g = *generation](Result<dbus::Message> reply) {
                            auto c = weak.lock();
                            // No answer is given in this case; the delegate learns of the drop
                            // through the disconnect callback.
                            if (!c || !sameLink(*c, *p, g)) return;  // the link dropped meanwhile
                            // The reader runs first and may store a value or a flag, so the
                            // characteristic is up to date before its callback is posted.
                            answer(*c, read(reply));
                        });
}

}  // namespace

void BlueZPeripheral::readValue(const std::shared_ptr<Characteristic>& characteristic) {
    auto c = central_.lock();
    if (!c || !characteristic) return;
    auto self = shared();
    auto answer = [self, characteristic](BlueZCentral& c, OptionalError e) {
        c.post([self, characteristic, e](const std::shared_ptr<BlueZCentral>&) {
            if (auto d = self->delegate()) d->peripheralDidUpdateValueForCharacteristic(self, characteristic, e);
        });
    };
    callOverLink(c, self, characteristic.get(), "ReadValue", {Arg::propertyDict({})}, answer,
                 [characteristic](const Result<dbus::Message>& reply) -> OptionalError {
                     if (!reply) return fromBus(reply.error());
                     // A reply without arguments and one of the wrong type are treated alike, as
                     // an unknown error, and the old value stays.
                     auto value = reply->args.empty() ? std::nullopt : reply->args[0].asBytes();
                     if (!value)
                         return btError(kErrorUnknown,
                                        "a read answered something other than bytes");
                     characteristic->setValue(*value);
                     return std::nullopt;
                 });
}

void BlueZPeripheral::writeValue(const Bytes& value, const std::shared_ptr<Characteristic>& characteristic,
                                 WriteType type) {
    auto c = central_.lock();
    if (!c || !characteristic) return;
    auto self = shared();
    const bool withResponse = type == WriteType::WithResponse;
    auto answer = [self, characteristic, withResponse](BlueZCentral& c, OptionalError e) {
        // Errors end here as well, so the caller of a write without response does not learn of a
        // missing link or a refused call.
        if (!withResponse) return;  // a write without response has no callback
        c.post([self, characteristic, e](const std::shared_ptr<BlueZCentral>&) {
            if (auto d = self->delegate()) d->peripheralDidWriteValueForCharacteristic(self, characteristic, e);
        });
    };
    callOverLink(c, self, characteristic.get(), "WriteValue",
                 {Arg::bytes(value),
                  Arg::propertyDict({{"type", Arg::string(withResponse ? "request" : "command")}})},
                 answer, [](const Result<dbus::Message>& reply) -> OptionalError {
                     return reply ? OptionalError() : OptionalError(fromBus(reply.error()));
                 });
}

void BlueZPeripheral::setNotifyValue(bool enabled, const std::shared_ptr<Characteristic>& characteristic) {
    auto c = central_.lock();
    if (!c || !characteristic) return;
    auto self = shared();
    auto answer = [self, characteristic](BlueZCentral& c, OptionalError e) {
        c.post([self, characteristic, e](const std::shared_ptr<BlueZCentral>&) {
            if (auto d = self->delegate()) d->peripheralDidUpdateNotificationStateForCharacteristic(self, characteristic, e);
        });
    };
    callOverLink(
        c, self, characteristic.get(), enabled ? "StartNotify" : "StopNotify", {}, answer,
        [characteristic, enabled](const Result<dbus::Message>& reply) -> OptionalError {
            // A failed start takes back the flag set before the call. A failed stop leaves it as
            // it was, since notifications may still come.
            if (!reply) {
                if (enabled) characteristic->setNotifying(false);
                return fromBus(reply.error());
            }
            characteristic->setNotifying(enabled);
            return std::nullopt;
        },
        // Notifications count from now: a value that lands before the answer
        // is the first one.
        [&] {
            // Stopping is not marked ahead: values go on being delivered until the daemon has
            // confirmed.
            if (enabled) characteristic->setNotifying(true);
        });
}

void BlueZPeripheral::discoverDescriptors(const std::shared_ptr<Characteristic>& characteristic) {
    auto c = central_.lock();
    if (!c || !characteristic) return;
    auto self = shared();
    OptionalError error;
    {
        std::lock_guard lock(c->mutex_);
        auto path = pathOfLocked(*this, characteristic.get());
        if (state_ != PeripheralState::Connected) {
            error = btError(kErrorNotConnected, "not connected");
        } else if (!path) {
            error = btError(kErrorInvalidHandle, "not a characteristic of this peripheral");
        } else {
            std::vector<std::shared_ptr<Descriptor>> found;
            // Descriptors are made anew on each call, unlike services and characteristics, so
            // pointers from an earlier discovery are not in the new list.
            for (const auto& [dpath, interfaces] : c->objects_) {
                auto it = interfaces.find(kGattDescriptor);
                if (it == interfaces.end() || textOf(it->second, "Characteristic").value_or("") != *path) continue;
                if (auto uuid = UUID::canonical(textOf(it->second, "UUID").value_or("")))
                    found.push_back(std::make_shared<Descriptor>(*uuid, characteristic));
            }
            characteristic->setDescriptors(std::move(found));
        }
    }
    c->post([self, characteristic, error](const std::shared_ptr<BlueZCentral>&) {
        if (auto d = self->delegate()) d->peripheralDidDiscoverDescriptorsForCharacteristic(self, characteristic, error);
    });
}

void BlueZPeripheral::readRSSI() {
    auto c = central_.lock();
    if (!c) return;
    auto self = shared();
    // The strength comes from the tree as last signalled by the daemon, without asking the device.
    // If the property is missing the delegate gets none and no error.
    std::optional<std::int64_t> rssi;
    OptionalError error;
    {
        std::lock_guard lock(c->mutex_);
        if (state_ != PeripheralState::Connected) error = btError(kErrorNotConnected, "not connected");
        else if (const Properties* device = c->propsLocked(path_, kDevice)) rssi = intOf(*device, "RSSI");
    }
    c->post([self, rssi, error](const std::shared_ptr<BlueZCentral>&) {
        if (auto d = self->delegate()) d->peripheralDidReadRSSI(self, rssi, error);
    });
}

}  // namespace

// ---- the backend ----------------------------------------------------------------------------

struct BlueZBackend::Impl {
    std::shared_ptr<dbus::Bus> bus;
};

BlueZBackend::BlueZBackend(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
BlueZBackend::~BlueZBackend() = default;

// Gives null, rather than a backend that cannot work, when the bus is out of reach or nobody owns
// the BlueZ name on it. An empty address means the system bus.
std::shared_ptr<BlueZBackend> BlueZBackend::connect(const std::string& busAddress) {
    auto bus = busAddress.empty() ? dbus::Bus::system() : dbus::Bus::atAddress(busAddress);
    if (!bus) return nullptr;
    if (!(*bus)->hasOwner(kBlueZ)) return nullptr;
    auto impl = std::make_shared<Impl>();
    impl->bus = std::move(*bus);
    return std::shared_ptr<BlueZBackend>(new BlueZBackend(std::move(impl)));
}

std::shared_ptr<Central> BlueZBackend::makeCentral(std::weak_ptr<CentralDelegate> delegate, const CentralOptions&) {
    auto central = std::make_shared<BlueZCentral>(impl_->bus, std::move(delegate));
    // Can come only now that a shared_ptr owns the central. Without it the central would stay
    // Unknown and hear no signals.
    central->start();
    return central;
}

void BlueZBackend::install() {
    auto impl = impl_;
    // The installed function gets a backend of its own that shares the bus, so it goes on working
    // after this object has gone.
    auto self = std::shared_ptr<BlueZBackend>(new BlueZBackend(impl));
    setCentralBackend([self](std::weak_ptr<CentralDelegate> delegate, const CentralOptions& options) {
        return self->makeCentral(std::move(delegate), options);
    });
}

std::shared_ptr<BlueZBackend> systemBlueZBackend() {
    // Decided once per process, on the first call, and a null is remembered as well: a daemon that
    // starts later, or a variable set later, changes nothing. The variable leaves the backend on
    // when it is unset, empty or 0; any other text, even false, switches it off.
    static const std::shared_ptr<BlueZBackend> backend = [] {
        // Switched off for tests and for hosts that want no system services.
        if (const char* off = std::getenv("OMBRIK_NO_SYSTEM_SERVICES"); off && *off && std::string(off) != "0")
            return std::shared_ptr<BlueZBackend>();
        return BlueZBackend::connect();
    }();
    return backend;
}

}  // namespace platform::bt
