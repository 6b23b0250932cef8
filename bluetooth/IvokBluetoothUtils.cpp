/*
 * Fans the events of one central and of its peripherals out to weakly held listeners. Registration
 * edits the lists under the mutex; each event method hands a lambda to one of two helpers, which
 * copies the matching list under the lock and calls the members after releasing it. Central events
 * go to the central delegates, peripheral events only to those registered for that peripheral. The
 * hub becomes a peripheral's delegate with the first registration and steps down when the last one
 * is removed, both outside the lock.
 */
#include "bluetooth/IvokBluetoothUtils.h"

#include "platform/DispatchQueue.h"

using platform::bt::CentralDelegate;
using platform::bt::PeripheralDelegate;

namespace {

// Appends unless a live member is that same object.
template <typename T>
void addOnce(IvokWeakMutableArray<T>& list, const std::shared_ptr<T>& member) {
    // Callers hold mutex_ across this search and the append, so two threads cannot both find the
    // member absent and add it twice.
    bool present = false;
    list.enumerateObjectsUsingBlock([&](const std::shared_ptr<T>& existing, std::int64_t, bool& stop) {
        if (existing.get() == member.get()) present = stop = true;
    });
    if (!present) list.addObject(member);
}

}  // namespace

const std::shared_ptr<IvokBluetoothUtils>& IvokBluetoothUtils::sharedInstance() {
    static platform::OnceFlag once;
    static std::shared_ptr<IvokBluetoothUtils> hub;
    platform::dispatchOnce(once, [] {
        // Held by a shared_ptr before the central is made, because the central takes the hub as
        // its delegate in that form. The constructor is private, so make_shared cannot be used.
        auto made = std::shared_ptr<IvokBluetoothUtils>(new IvokBluetoothUtils());
        platform::bt::CentralOptions options;
        options.showPowerAlert = false;
        options.restoreIdentifier = kRestoreIdentifier;
        made->centralManager_ =
            platform::bt::Central::create(std::static_pointer_cast<CentralDelegate>(made), options);
        // Published last, when the central is already in place, so callers that get past
        // dispatchOnce see a complete hub.
        hub = std::move(made);
    });
    return hub;
}

bool IvokBluetoothUtils::isBluetoothOn() const {
    return centralManager_ && centralManager_->state() == platform::bt::ManagerState::PoweredOn;
}

// Registrations are not counted: a second one for the same object adds nothing, so a single
// unregister undoes them all. A null delegate is ignored.
void IvokBluetoothUtils::registerCentralManagerDelegate(const CentralDelegatePtr& delegate) {
    if (!delegate) return;
    std::lock_guard lock(mutex_);
    if (!delegates_) delegates_ = std::make_unique<IvokWeakMutableArray<CentralDelegate>>();
    addOnce(*delegates_, delegate);
}

void IvokBluetoothUtils::unRegisterCentralManagerDelegate(const CentralDelegatePtr& delegate) {
    if (!delegate) return;
    std::lock_guard lock(mutex_);
    if (delegates_) delegates_->removeObject(delegate);
}

// Once an object's destructor runs, no shared_ptr to it can be obtained any more, so its entry has
// to be found by address alone.
void IvokBluetoothUtils::unRegisterCentralManagerDelegate(const CentralDelegate* delegate) {
    if (!delegate) return;
    std::lock_guard lock(mutex_);
    if (delegates_) delegates_->removeObjectAddress(delegate);
}

// Follows the same steps as the shared_ptr overload. The peripheral itself must still be alive,
// since its delegate may have to be cleared at the end.
void IvokBluetoothUtils::unRegisterPeripheral(const PeripheralPtr& peripheral, const PeripheralDelegate* delegate) {
    if (!peripheral || !delegate) return;
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        if (!peripheralDelegates_) return;
        auto it = peripheralDelegates_->find(peripheral.get());
        if (it == peripheralDelegates_->end()) return;
        it->second.delegates.removeObjectAddress(delegate);
        // With delegates A and B registered, removing A leaves a count of 1 and the entry stays;
        // removing B brings it to 0, the entry goes and the hub is taken off the peripheral.
        if (it->second.delegates.count() == 0) {
            peripheralDelegates_->erase(it);
            last = true;
        }
    }
    // The entry's own reference to the peripheral went with the erase, so this uses the caller's.
    // It runs after the lock is released because mutex_ is not recursive and a call back into the
    // hub from here would deadlock.
    if (last) peripheral->setDelegate({});
}

void IvokBluetoothUtils::registerPeripheral(const PeripheralPtr& peripheral, const PeripheralDelegatePtr& delegate) {
    if (!peripheral || !delegate) return;
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        if (!peripheralDelegates_)
            peripheralDelegates_ = std::make_unique<std::map<const platform::bt::Peripheral*, PeripheralEntry>>();
        // The map is keyed by the peripheral's address, so two shared_ptrs to one peripheral lead
        // to the same entry.
        auto it = peripheralDelegates_->find(peripheral.get());
        if (it == peripheralDelegates_->end()) {
            // The entry holds the peripheral strongly. While the key exists, its address therefore
            // cannot be reused by another peripheral, which would otherwise inherit these
            // delegates.
            it = peripheralDelegates_->emplace(peripheral.get(), PeripheralEntry{peripheral, {}}).first;
            first = true;
        }
        addOnce(it->second.delegates, delegate);
    }
    // Only the registration that created the entry installs the hub; later delegates of the same
    // peripheral join the list behind it. The list is filled before this call, so events that
    // follow find their member.
    if (first) peripheral->setDelegate(std::static_pointer_cast<PeripheralDelegate>(shared_from_this()));
}

void IvokBluetoothUtils::unRegisterPeripheral(const PeripheralPtr& peripheral, const PeripheralDelegatePtr& delegate) {
    if (!peripheral || !delegate) return;
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        if (!peripheralDelegates_) return;
        auto it = peripheralDelegates_->find(peripheral.get());
        // A peripheral without an entry is left untouched, so a delegate that was set on it by
        // other means is not cleared.
        if (it == peripheralDelegates_->end()) return;
        it->second.delegates.removeObject(delegate);
        if (it->second.delegates.count() == 0) {
            // Invalidates the iterator and drops the hub's reference to the peripheral. The flag
            // carries the result out of the locked block.
            peripheralDelegates_->erase(it);
            last = true;
        }
    }
    if (last) peripheral->setDelegate({});
}

std::int64_t IvokBluetoothUtils::centralDelegateCount() const {
    std::lock_guard lock(mutex_);
    return delegates_ ? delegates_->count() : 0;
}

bool IvokBluetoothUtils::hasPeripheralEntry(const PeripheralPtr& peripheral) const {
    std::lock_guard lock(mutex_);
    return peripheral && peripheralDelegates_ && peripheralDelegates_->count(peripheral.get()) > 0;
}

void IvokBluetoothUtils::forEachCentralDelegate(const std::function<void(CentralDelegate&)>& call) {
    // Working on a copy lets a member register or unregister, itself included, from inside its
    // callback without deadlock. The price is that a member unregistered during the walk can still
    // receive the current event.
    IvokWeakMutableArray<CentralDelegate> copy;
    {
        std::lock_guard lock(mutex_);
        if (!delegates_) return;
        copy = *delegates_;
    }
    copy.enumerateObjectsUsingBlock(
        [&](const std::shared_ptr<CentralDelegate>& member, std::int64_t, bool&) { call(*member); });
}

void IvokBluetoothUtils::forEachPeripheralDelegate(const PeripheralPtr& peripheral,
                                                   const std::function<void(PeripheralDelegate&)>& call) {
    // Events are routed by the peripheral's address. One without an entry, for instance because
    // its last delegate has just been removed, has its event dropped.
    if (!peripheral) return;
    IvokWeakMutableArray<PeripheralDelegate> copy;
    {
        std::lock_guard lock(mutex_);
        if (!peripheralDelegates_) return;
        auto it = peripheralDelegates_->find(peripheral.get());
        if (it == peripheralDelegates_->end()) return;
        copy = it->second.delegates;
    }
    copy.enumerateObjectsUsingBlock(
        [&](const std::shared_ptr<PeripheralDelegate>& member, std::int64_t, bool&) { call(*member); });
}

// ---- forwarding ---------------------------------------------------------------------

void IvokBluetoothUtils::centralManagerDidUpdateState(const CentralPtr& central) {
    // Capturing by reference works here and in the forwards below because the helper runs the
    // lambda to completion before it returns.
    forEachCentralDelegate([&](CentralDelegate& d) { d.centralManagerDidUpdateState(central); });
}
// Reaches only the delegates registered when it arrives; the hub keeps no copy of the state for
// those that register later.
void IvokBluetoothUtils::centralManagerWillRestoreState(const CentralPtr& central, const platform::Value& state) {
    forEachCentralDelegate([&](CentralDelegate& d) { d.centralManagerWillRestoreState(central, state); });
}
// Runs for each reported advertisement, so during a scan with duplicates the delegate list is
// copied and walked at that rate.
void IvokBluetoothUtils::centralManagerDidDiscoverPeripheral(const CentralPtr& central,
                                                             const PeripheralPtr& peripheral,
                                                             const platform::bt::AdvertisementData& data,
                                                             std::optional<std::int64_t> rssi) {
    forEachCentralDelegate(
        [&](CentralDelegate& d) { d.centralManagerDidDiscoverPeripheral(central, peripheral, data, rssi); });
}
void IvokBluetoothUtils::centralManagerDidConnectPeripheral(const CentralPtr& central,
                                                            const PeripheralPtr& peripheral) {
    forEachCentralDelegate([&](CentralDelegate& d) { d.centralManagerDidConnectPeripheral(central, peripheral); });
}
void IvokBluetoothUtils::centralManagerDidFailToConnectPeripheral(const CentralPtr& central,
                                                                  const PeripheralPtr& peripheral,
                                                                  const OptionalError& error) {
    forEachCentralDelegate(
        [&](CentralDelegate& d) { d.centralManagerDidFailToConnectPeripheral(central, peripheral, error); });
}
// The peripheral's entry and its delegates survive a disconnect; they stay until
// unRegisterPeripheral removes them.
void IvokBluetoothUtils::centralManagerDidDisconnectPeripheral(const CentralPtr& central,
                                                               const PeripheralPtr& peripheral,
                                                               const OptionalError& error) {
    forEachCentralDelegate(
        [&](CentralDelegate& d) { d.centralManagerDidDisconnectPeripheral(central, peripheral, error); });
}

// p selects the list and is also passed on, so a delegate registered for several peripherals can
// tell which one reported.
void IvokBluetoothUtils::peripheralDidDiscoverServices(const PeripheralPtr& p, const OptionalError& e) {
    forEachPeripheralDelegate(p, [&](PeripheralDelegate& d) { d.peripheralDidDiscoverServices(p, e); });
}
void IvokBluetoothUtils::peripheralDidDiscoverIncludedServicesForService(const PeripheralPtr& p, const ServicePtr& s,
                                                                         const OptionalError& e) {
    forEachPeripheralDelegate(p,
                              [&](PeripheralDelegate& d) { d.peripheralDidDiscoverIncludedServicesForService(p, s, e); });
}
void IvokBluetoothUtils::peripheralDidDiscoverCharacteristicsForService(const PeripheralPtr& p, const ServicePtr& s,
                                                                        const OptionalError& e) {
    forEachPeripheralDelegate(p,
                              [&](PeripheralDelegate& d) { d.peripheralDidDiscoverCharacteristicsForService(p, s, e); });
}
// Goes to all live delegates of the peripheral, whichever of them asked for the value, so a
// delegate has to check c itself.
void IvokBluetoothUtils::peripheralDidUpdateValueForCharacteristic(const PeripheralPtr& p, const CharacteristicPtr& c,
                                                                   const OptionalError& e) {
    forEachPeripheralDelegate(p, [&](PeripheralDelegate& d) { d.peripheralDidUpdateValueForCharacteristic(p, c, e); });
}
void IvokBluetoothUtils::peripheralDidWriteValueForCharacteristic(const PeripheralPtr& p, const CharacteristicPtr& c,
                                                                  const OptionalError& e) {
    forEachPeripheralDelegate(p, [&](PeripheralDelegate& d) { d.peripheralDidWriteValueForCharacteristic(p, c, e); });
}
void IvokBluetoothUtils::peripheralDidUpdateNotificationStateForCharacteristic(const PeripheralPtr& p,
                                                                               const CharacteristicPtr& c,
                                                                               const OptionalError& e) {
    forEachPeripheralDelegate(
        p, [&](PeripheralDelegate& d) { d.peripheralDidUpdateNotificationStateForCharacteristic(p, c, e); });
}
void IvokBluetoothUtils::peripheralDidDiscoverDescriptorsForCharacteristic(const PeripheralPtr& p,
                                                                           const CharacteristicPtr& c,
                                                                           const OptionalError& e) {
    forEachPeripheralDelegate(
        p, [&](PeripheralDelegate& d) { d.peripheralDidDiscoverDescriptorsForCharacteristic(p, c, e); });
}
// The descriptor is called desc here because d names the delegate inside the lambda.
void IvokBluetoothUtils::peripheralDidUpdateValueForDescriptor(const PeripheralPtr& p, const DescriptorPtr& desc,
                                                               const OptionalError& e) {
    forEachPeripheralDelegate(p, [&](PeripheralDelegate& d) { d.peripheralDidUpdateValueForDescriptor(p, desc, e); });
}
void IvokBluetoothUtils::peripheralDidWriteValueForDescriptor(const PeripheralPtr& p, const DescriptorPtr& desc,
                                                              const OptionalError& e) {
    forEachPeripheralDelegate(p, [&](PeripheralDelegate& d) { d.peripheralDidWriteValueForDescriptor(p, desc, e); });
}
// An absent rssi is passed on as absent, not as 0, together with the error if there is one.
void IvokBluetoothUtils::peripheralDidReadRSSI(const PeripheralPtr& p, std::optional<std::int64_t> rssi,
                                               const OptionalError& e) {
    forEachPeripheralDelegate(p, [&](PeripheralDelegate& d) { d.peripheralDidReadRSSI(p, rssi, e); });
}
void IvokBluetoothUtils::peripheralDidUpdateRSSI(const PeripheralPtr& p, const OptionalError& e) {
    forEachPeripheralDelegate(p, [&](PeripheralDelegate& d) { d.peripheralDidUpdateRSSI(p, e); });
}
