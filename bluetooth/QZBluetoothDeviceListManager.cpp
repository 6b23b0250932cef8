/*
 * Keeps the devices found by scanning and, separately, a list of connected devices. Each
 * advertisement goes from the discovery's block to receiveNewBroadcast, which picks a device
 * class, matches the sender against the devices already found, and then updates that device or
 * builds and appends a new one. found_ is a side table keyed by device address with class,
 * peripheral and last sighting; it has to change together with the base class's data list. List
 * changes are announced through foundListChanged, which spaces the notifications out. The lookups
 * by did, MAC and unique id share one helper over either list.
 */
#include "bluetooth/QZBluetoothDeviceListManager.h"

#include <map>

#include "bluetooth/IvokBluetoothUtils.h"
#include "bluetooth/QZBtDevice.h"
#include "devices/QZDevFactory.h"
#include "devices/QZDevice.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Text.h"

namespace {

// Two absent values do not match, so devices that lack an id are not taken for one another.
bool matches(const std::optional<std::string>& field, const std::optional<std::string>& text) {
    return field && text && platform::equalsIgnoringCase(*field, *text);
}

// field is a function that reads one optional id from a device, such as macOf or uniqueIDOf. If
// several devices match, the first in list order wins; a missing list or text gives null.
template <typename Field>
std::shared_ptr<QZDevice> firstMatch(const std::vector<std::shared_ptr<QZDevice>>* list,
                                     const std::optional<std::string>& text, Field field) {
    if (!list || !text) return nullptr;
    for (const auto& device : *list)
        if (device && matches(field(*device), text)) return device;
    return nullptr;
}

std::optional<std::string> macOf(const QZDevice& d) { return d.mac(); }
std::optional<std::string> didOf(const QZDevice& d) { return d.did(); }

}  // namespace

const std::shared_ptr<QZBluetoothDeviceListManager>& QZBluetoothDeviceListManager::sharedManager() {
    static platform::OnceFlag once;
    static std::shared_ptr<QZBluetoothDeviceListManager> manager;
    platform::dispatchOnce(once, [] { manager = initWithManagerIdentify(kManagerIdentify); });
    return manager;
}

QZBluetoothDeviceListManager::QZBluetoothDeviceListManager(std::string identify)
    : QZDataListManagerBase<QZDevice>(std::move(identify)) {}

std::shared_ptr<QZBluetoothDeviceListManager> QZBluetoothDeviceListManager::initWithManagerIdentify(
    std::string identify) {
    // Registering with the hub needs a shared_ptr to the manager, so discovery and registration
    // are set up after construction. A manager made by the constructor alone has no discovery, and
    // its search methods would dereference null.
    auto manager = std::make_shared<QZBluetoothDeviceListManager>(std::move(identify));
    manager->ivokBluetoothDiscovery_ = IvokBluetoothDiscovery::create();
    IvokBluetoothUtils::sharedInstance()->registerCentralManagerDelegate(
        std::static_pointer_cast<platform::bt::CentralDelegate>(manager));
    return manager;
}

std::optional<std::string> QZBluetoothDeviceListManager::uniqueIDOf(const QZDevice& device) {
    // The transport object's id takes precedence; the device's own is used when there is no
    // Bluetooth transport or the transport has no id.
    if (auto bt = std::dynamic_pointer_cast<QZBtDevice>(device.iotDevice()))
        if (bt->bleDeviceUniqueID()) return bt->bleDeviceUniqueID();
    return device.bleDeviceUniqueID();
}

// Empties the found list even when a search is already running. In that case the discovery only
// swaps in the new blocks and keeps its old timer.
void QZBluetoothDeviceListManager::startSearchForTime(float seconds, DeviceBlock newDeviceCallback,
                                                      TimeoutBlock timeoutCallback) {
    // Asked before Bluetooth is on (for instance before the central's first
    // report), the search is kept and its scan starts once Bluetooth is on.
    clearFound();
    // The manager owns the discovery, which stores this block; a strong capture would form a cycle
    // that lasts as long as the search.
    std::weak_ptr<QZBluetoothDeviceListManager> weak =
        std::static_pointer_cast<QZBluetoothDeviceListManager>(shared_from_this());
    ivokBluetoothDiscovery_->startSearch(
        [weak, newDeviceCallback](const IvokBluetoothBroadcastInfo& info) {
            auto package = std::make_shared<QZBluetoothBroadcastPackage>();
            package->centralManager = info.centralManager;
            package->peripheral = info.peripheral;
            package->advertisementData = info.advertisementData;
            package->RSSI = info.RSSI;
            std::shared_ptr<QZDevice> device;
            if (auto self = weak.lock()) device = self->receiveNewBroadcast(package);
            // Called for each advertisement, not once per device. The device is null when no class
            // recognises the broadcast, when no device could be built from it, or when the manager
            // is gone.
            if (newDeviceCallback) newDeviceCallback(device);
        },
        static_cast<double>(seconds),
        [timeoutCallback](const IvokBluetoothBroadcastInfo*) {
            if (timeoutCallback) timeoutCallback(nullptr);
        });
}

void QZBluetoothDeviceListManager::stopSearch() { ivokBluetoothDiscovery_->stopSearch(); }

void QZBluetoothDeviceListManager::refresh(std::int64_t) {
    // Stopped first because starting over a running search would leave the old timer in force
    // instead of arming one for the refresh time.
    stopSearch();
    clearFound();
    startSearchForTime(kRefreshSearchSeconds);
}

// Both go together because found_ is keyed by raw addresses: a stale key could match a new device
// that happens to be allocated at the same place.
void QZBluetoothDeviceListManager::clearFound() {
    removeAllData();
    found_.clear();
}

std::shared_ptr<QZDevice> QZBluetoothDeviceListManager::receiveNewBroadcast(
    const std::shared_ptr<QZBluetoothBroadcastPackage>& package) {
    if (!package) return nullptr;
    auto cls = QZDevFactory::deviceClassFromBroadcast(*package);
    if (!cls) return nullptr;
    auto transport = cls->transport;
    // Without a transport able to build a device from a broadcast, the class cannot yield a list
    // entry, so the advertisement is ignored.
    if (!transport || !transport->createFromBroadcast) return nullptr;
    // Recognised by the peripheral that sent it rather than by the unique id
    // the class reads from the advertisement, so that a device that changes
    // its advertised MAC or name stays one device.
    std::optional<std::string> peripheralID;
    if (package->peripheral) peripheralID = package->peripheral->identifier();
    std::optional<std::string> uniqueID;
    // The unique id is read only as a fallback, for a broadcast that has no peripheral identifier.
    if (!peripheralID && transport->bleDeviceUniqueIDOfBroadcast)
        uniqueID = transport->bleDeviceUniqueIDOfBroadcast(*package);

    std::shared_ptr<QZDevice> device;
    if (const auto& list = getDataList()) {
        for (const auto& d : *list) {
            auto it = found_.find(d.get());
            // A listed device without a record, or one recorded under a different class, is not a
            // candidate, even if its ids agree.
            if (it == found_.end() || it->second.cls != cls) continue;
            // A device recorded with a peripheral id is matched only by that id. Unique ids are
            // compared only when both the broadcast and the record lack one.
            const bool same = peripheralID ? it->second.peripheralID == peripheralID
                                           : !it->second.peripheralID && matches(uniqueIDOf(*d), uniqueID);
            if (!same) continue;
            device = d;
            // A running counter instead of a clock time, so no two sightings tie when the oldest
            // is looked for.
            it->second.lastSeen = ++advertisementsSeen_;
            break;
        }
    }
    bool changed = false;
    if (device) {
        if (auto bt = std::dynamic_pointer_cast<QZBtDevice>(device->iotDevice())) {
            const auto nameBefore = bt->name();
            bt->setupWithNewBroadcast(package);
            // Only a different name counts as a change to announce. Whatever else the transport
            // object takes from the broadcast is updated without a notification.
            changed = bt->name() != nameBefore;
        }
    } else {
        auto iot = transport->createFromBroadcast(package);
        auto bt = std::dynamic_pointer_cast<QZBtDevice>(iot);
        if (!bt) return nullptr;
        // A class without a create function is represented by a plain QZDevice.
        device = cls->create ? cls->create() : std::make_shared<QZDevice>();
        if (!device) return nullptr;
        device->setIotDevice(iot);
        device->setDid(bt->did());
        device->setModel(bt->model());
        device->setName(bt->name());
        // Initialised now that its did, model and name are set, so that its
        // defaults are derived for this device.
        device->initWithData(nullptr);
        // The advertised name set above served the initialisation; from here on the device carries
        // the default name it derives for itself.
        device->setName(device->defaultName());
        // Bounded, unlike a list that only grows until the next search: the
        // device seen longest ago makes room.
        while (found_.size() >= kMaxFoundDevices) evictOldestFound();
        // List entry and found_ record are added as a pair. A listed device without a record would
        // not be recognised at its next advertisement and would be listed a second time.
        appendData(device);
        found_[device.get()] = FoundEntry{cls, peripheralID, ++advertisementsSeen_};
        changed = true;
    }
    // Announced when the list changed, not at every advertisement: a scan
    // that allows duplicates reports each device many times a second.
    if (changed) foundListChanged();
    return device;
}

void QZBluetoothDeviceListManager::evictOldestFound() {
    const auto& list = getDataList();
    // With nothing left to remove from the list, found_ is emptied as well; otherwise the caller's
    // loop, which waits for found_ to shrink, would not end.
    if (!list || list->empty()) {
        found_.clear();
        return;
    }
    std::size_t oldest = 0;
    std::uint64_t oldestSeen = UINT64_MAX;
    // With lastSeen values 7, 3 and 9, the search takes index 0 at 7, moves to index 1 at 3 and
    // stays there, so the second device is evicted. A device without a record counts as 0 and goes
    // before the recorded ones.
    for (std::size_t i = 0; i < list->size(); ++i) {
        auto it = found_.find((*list)[i].get());
        const std::uint64_t seen = it == found_.end() ? 0 : it->second.lastSeen;
        if (seen < oldestSeen) {
            oldest = i;
            oldestSeen = seen;
        }
    }
    // Must come before the removal, since the key is read from the list position that
    // removeDataByIndex takes away.
    found_.erase((*list)[oldest].get());
    removeDataByIndex(static_cast<std::int32_t>(oldest));
}

void QZBluetoothDeviceListManager::foundListChanged() {
    // Further changes during the wait need no timer of their own: the pending notification makes
    // observers read the list as it is by then.
    if (updateTimer_) return;  // a notification is already due
    const double now = platform::now();
    // The first change is announced at once. After that, a change 0.2 s after the last
    // notification waits kUpdateInterval minus 0.2 s, and one that comes after a full interval
    // gets 0 or less and is announced immediately.
    const double wait = updatePosted_ ? lastUpdatePosted_ + kUpdateInterval - now : 0;
    if (wait <= 0) {
        updatePosted_ = true;
        lastUpdatePosted_ = now;
        disposeSucceedResponseAndNotifyUI(QZSafeDictionary());
        return;
    }
    std::weak_ptr<QZBluetoothDeviceListManager> weak =
        std::static_pointer_cast<QZBluetoothDeviceListManager>(shared_from_this());
    updateTimer_ = platform::RunLoop::main()->addTimer(wait, false, [weak](platform::Timer&) {
        auto self = weak.lock();
        if (!self) return;
        // Timer and time stamp are updated before the notification goes out, so a list change made
        // by an observer arms a new timer instead of being swallowed by the check at the top.
        self->updateTimer_ = nullptr;
        self->updatePosted_ = true;
        self->lastUpdatePosted_ = platform::now();
        self->disposeSucceedResponseAndNotifyUI(QZSafeDictionary());
    });
}

std::optional<QZBluetoothDeviceListManager::DeviceList> QZBluetoothDeviceListManager::getDeviceList() const {
    const auto& list = getDataList();
    // An empty list is reported as none. Otherwise the caller gets a copy of the list that later
    // finds do not alter, though the devices in it are shared.
    if (!list || list->empty()) return std::nullopt;
    return *list;
}

std::optional<QZBluetoothDeviceListManager::DeviceList> QZBluetoothDeviceListManager::getConnectedDeviceList() const {
    // Unlike the found list, this is none only until the first addConnectedDevices call; once
    // emptied, it is returned as an empty list.
    return connectedDevices_;
}

void QZBluetoothDeviceListManager::addConnectedDevices(const DeviceList& devices) {
    if (!connectedDevices_) connectedDevices_.emplace();
    for (const auto& g : devices) {
        if (!g) continue;
        // A device whose unique id is already listed keeps its existing object, so holders of that
        // pointer see the new transport. A device without a unique id matches nothing and is
        // appended each time it is passed.
        auto listed = firstMatch(&*connectedDevices_, uniqueIDOf(*g), uniqueIDOf);
        if (listed) listed->setIotDevice(g->iotDevice());
        else connectedDevices_->push_back(g);
    }
}

void QZBluetoothDeviceListManager::removeConnectedDevices(const DeviceList& devices) {
    if (!connectedDevices_) return;
    for (const auto& g : devices) {
        if (!g) continue;
        // Looked up by unique id, so the object passed in need not be the listed one. A device
        // without an id removes nothing.
        auto listed = firstMatch(&*connectedDevices_, uniqueIDOf(*g), uniqueIDOf);
        // listed is a copy of the pointer, not a reference into the vector, so it stays valid
        // while elements are shifted.
        if (listed) std::erase(*connectedDevices_, listed);
    }
}

void QZBluetoothDeviceListManager::removeAllConnectedDevices() {
    if (connectedDevices_) connectedDevices_->clear();
}

std::shared_ptr<QZDevice> QZBluetoothDeviceListManager::isDeviceWithDidFound(const std::optional<std::string>& did) const {
    return firstMatch(getDataList().get(), did, didOf);
}
std::shared_ptr<QZDevice> QZBluetoothDeviceListManager::isDeviceWithDidConnected(
    const std::optional<std::string>& did) const {
    // Before any device has been connected there is no list, and the null pointer makes the lookup
    // answer null.
    return firstMatch(connectedDevices_ ? &*connectedDevices_ : nullptr, did, didOf);
}
std::shared_ptr<QZDevice> QZBluetoothDeviceListManager::isDeviceWithMacFound(const std::optional<std::string>& mac) const {
    return firstMatch(getDataList().get(), mac, macOf);
}
std::shared_ptr<QZDevice> QZBluetoothDeviceListManager::isDeviceWithMacConnected(
    const std::optional<std::string>& mac) const {
    return firstMatch(connectedDevices_ ? &*connectedDevices_ : nullptr, mac, macOf);
}
std::shared_ptr<QZDevice> QZBluetoothDeviceListManager::isDeviceWithUniqueIDFound(
    const std::optional<std::string>& uniqueID) const {
    return firstMatch(getDataList().get(), uniqueID, uniqueIDOf);
}
std::shared_ptr<QZDevice> QZBluetoothDeviceListManager::isDeviceWithUniqueIDConnected(
    const std::optional<std::string>& uniqueID) const {
    return firstMatch(connectedDevices_ ? &*connectedDevices_ : nullptr, uniqueID, uniqueIDOf);
}

std::vector<QZBluetoothDeviceListManager::DeviceGroup> QZBluetoothDeviceListManager::foundBluetoothDevices() const {
    std::vector<DeviceGroup> groups;
    const auto& list = getDataList();
    if (!list) return groups;
    // Maps a model to its position in groups, so the groups keep the order in which their models
    // first appear instead of the map's sorted order.
    std::map<std::string, std::size_t> index;
    for (const auto& device : *list) {
        // Devices that are already connected are left out, judged by unique id; one without an id
        // cannot be recognised as connected and is kept.
        if (!device || isDeviceWithUniqueIDConnected(uniqueIDOf(*device))) continue;
        const std::string model = device->model().value_or("");
        auto cls = QZDevFactory::deviceClassFromModel(model);
        // Device classes are not related by inheritance here: a class
        // qualifies when it is the generic Bluetooth device class itself.
        if (!cls || !platform::equalsIgnoringCase(cls->name, "QZDeviceBluetooth")) continue;
        // The size before the push is the index the new group will get, and it is ignored if the
        // model is known. For models A, B, A, the index holds A at 0 and B at 1, and the third
        // device joins group 0.
        auto [it, added] = index.emplace(model, groups.size());
        if (added) groups.push_back({model, {}});
        groups[it->second].devices.push_back(device);
    }
    return groups;
}

// The response is not used: the notification carries no list, and observers fetch the current one
// from the manager.
void QZBluetoothDeviceListManager::disposeSucceedResponseAndNotifyUI(const QZSafeDictionary&) {
    platform::NotificationCenter::defaultCenter().post(notificationNameForUIUpdate());
}

bool QZBluetoothDeviceListManager::isBluetoothOn() const { return IvokBluetoothUtils::sharedInstance()->isBluetoothOn(); }

// Delegates passed here join the hub's own list, next to the manager, and get their events
// directly from the hub. The methods below pass through in the same way, so the hub's rules on
// duplicates and null arguments apply.
void QZBluetoothDeviceListManager::registerCentralManagerDelegate(
    const std::shared_ptr<platform::bt::CentralDelegate>& delegate) {
    IvokBluetoothUtils::sharedInstance()->registerCentralManagerDelegate(delegate);
}
void QZBluetoothDeviceListManager::unRegisterCentralManagerDelegate(
    const std::shared_ptr<platform::bt::CentralDelegate>& delegate) {
    IvokBluetoothUtils::sharedInstance()->unRegisterCentralManagerDelegate(delegate);
}
void QZBluetoothDeviceListManager::registerPeripheral(const std::shared_ptr<platform::bt::Peripheral>& peripheral,
                                                      const std::shared_ptr<platform::bt::PeripheralDelegate>& delegate) {
    IvokBluetoothUtils::sharedInstance()->registerPeripheral(peripheral, delegate);
}
void QZBluetoothDeviceListManager::unRegisterPeripheral(
    const std::shared_ptr<platform::bt::Peripheral>& peripheral,
    const std::shared_ptr<platform::bt::PeripheralDelegate>& delegate) {
    IvokBluetoothUtils::sharedInstance()->unRegisterPeripheral(peripheral, delegate);
}
