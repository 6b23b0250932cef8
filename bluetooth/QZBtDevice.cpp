/*
 * Builds a Bluetooth transport out of advertisements and then drives its connection and GATT
 * requests. Advertisements enter through setupWithNewBroadcast, which fixes the device's identity
 * once, refreshes what may change and posts a notification. connectWithCallback registers this
 * object with the hub before it asks the central to connect, so the outcome returns through the
 * two centralManagerDid... methods, which answer the one pending block. The GATT methods look up a
 * service, then a characteristic, by UUID text in what the peripheral currently lists, and report
 * only whether the request was made.
 */
#include "bluetooth/QZBtDevice.h"

#include "bluetooth/IvokBluetoothUtils.h"
#include "bluetooth/QZBluetoothDeviceListManager.h"
#include "bluetooth/QZUUIDString.h"
#include "devices/QZDevFactory.h"
#include "platform/NotificationCenter.h"
#include "platform/Text.h"

// Passes a raw pointer because shared_from_this can no longer yield an owner once destruction has
// begun.
QZBtDevice::~QZBtDevice() {
    // Gone objects are skipped by the hub anyway; this drops the entry.
    if (peripheral_)
        IvokBluetoothUtils::sharedInstance()->unRegisterPeripheral(
            peripheral_, static_cast<const platform::bt::PeripheralDelegate*>(this));
}

std::optional<std::string> QZBtDevice::deviceModelOfBroadcast(QZBluetoothBroadcastPackage&) {
    return std::string(kGenericModel);
}

// The header routes the MAC and the unique id here too, so for this class all three are the same
// text. An advertised "Lamp" gives "BLE device Lamp"; two devices with the same name, or both
// without one, get equal ids.
std::optional<std::string> QZBtDevice::didOfBroadcast(QZBluetoothBroadcastPackage& package) {
    std::string name = "Unknown";
    if (package.advertisementData && package.advertisementData->localName)
        name = *package.advertisementData->localName;
    return "BLE device " + name;
}

const std::shared_ptr<const QZIoTDeviceClass>& QZBtDevice::transportClass() {
    // Built on the first call and shared from then on as const, so every caller sees the same
    // class object.
    static const std::shared_ptr<const QZIoTDeviceClass> cls = [] {
        auto c = std::make_shared<QZIoTDeviceClass>();
        c->name = "QZBtDevice";
        c->isBluetooth = true;
        c->isDeviceHit = [](QZBluetoothBroadcastPackage& p) { return isDeviceHit(p); };
        c->bleDeviceUniqueIDOfBroadcast = [](QZBluetoothBroadcastPackage& p) { return bleDeviceUniqueIDOfBroadcast(p); };
        c->createFromBroadcast = [](const std::shared_ptr<QZBluetoothBroadcastPackage>& p) -> std::shared_ptr<QZIoTDevice> {
            return initWithQZBluetoothBroadcastPackage<QZBtDevice>(p);
        };
        return std::shared_ptr<const QZIoTDeviceClass>(std::move(c));
    }();
    return cls;
}

// Runs after construction, not in a constructor, so the virtual class hooks below reach a
// subclass's overrides.
void QZBtDevice::setupWithNewBroadcast(const std::shared_ptr<QZBluetoothBroadcastPackage>& package) {
    if (!package) return;
    auto& p = *package;
    // Held weakly, so unlike the fields below it is filled again if the earlier central has gone.
    if (!centralManager_.lock()) centralManager_ = p.centralManager;
    if (!peripheral_) peripheral_ = p.peripheral;
    // The first answer stays; a hook that returned none is asked again at the next advertisement.
    // If "Lamp" later advertises as "Desk", name_ becomes "Desk" while the did stays "BLE device
    // Lamp", and so does the notification name built from it.
    if (!did_) did_ = classDidOfBroadcast(p);
    if (!model_) model_ = classDeviceModelOfBroadcast(p);
    if (!bleDeviceUniqueID_) bleDeviceUniqueID_ = classBleDeviceUniqueIDOfBroadcast(p);
    if (!extra_) extra_ = p.extra;
    // An advertisement without a local name leaves the last known one in place.
    if (p.advertisementData && p.advertisementData->localName) name_ = p.advertisementData->localName;
    rssi_ = p.RSSI;
    // Posted last, so observers that read the device find it already updated. A notification name
    // exists only with a did, which makes the dereference of did_ below valid.
    if (auto name = broadcastNotificationName()) {
        platform::Notification note;
        note.name = *name;
        platform::Dictionary info;
        info["did"] = platform::Value(*did_);
        // Without a model the key is still present, holding null.
        info["model"] = model_ ? platform::Value(*model_) : platform::Value(nullptr);
        note.userInfo = platform::Value(std::move(info));
        note.objects["package"] = package;
        platform::NotificationCenter::defaultCenter().post(std::move(note));
    }
}

std::optional<std::string> QZBtDevice::broadcastNotificationName() const {
    if (!did_) return std::nullopt;
    return kBroadcastNotificationPrefix + *did_;
}

bool QZBtDevice::isOnline() const {
    return peripheral_ && peripheral_->state() == platform::bt::PeripheralState::Connected;
}

void QZBtDevice::connectWithCallback(ConnectCallback callback) {
    if (!peripheral_) {
        if (callback) {
            // Cleared before the call, so a block that connects again does not have its new block
            // wiped afterwards.
            connectCallback_ = nullptr;
            callback(false);
        }
        return;
    }
    // Must come before the connect request: the outcome arrives only through this registration.
    QZBluetoothDeviceListManager::sharedManager()->registerCentralManagerDelegate(
        std::static_pointer_cast<platform::bt::CentralDelegate>(sharedBtDevice()));
    const auto state = peripheral_->state();
    if (state == platform::bt::PeripheralState::Connected) {
        // The link is there: answered at once, as a central answers a connect
        // to a connected peripheral (some report no event of their own then).
        connectCallback_ = nullptr;
        if (callback) callback(true);
        return;
    }
    // A block still pending from an earlier connect is replaced without being called.
    connectCallback_ = std::move(callback);
    // A connect under way goes on; the new block takes its answer.
    if (state != platform::bt::PeripheralState::Connecting) ++connectionAttempt_;
    // The central that delivered the advertisement is preferred; the shared one steps in when that
    // is gone.
    auto central = centralManager();
    if (!central) central = IvokBluetoothUtils::sharedInstance()->centralManager();
    central->connect(peripheral_);
}

// The dropped block is not called, not even with false. The count goes up even without a
// peripheral, so isLinkOf refuses any number taken earlier.
void QZBtDevice::disconnect() {
    connectCallback_ = nullptr;
    ++connectionAttempt_;
    if (!peripheral_) return;
    auto central = centralManager();
    if (!central) central = IvokBluetoothUtils::sharedInstance()->centralManager();
    central->cancelPeripheralConnection(peripheral_);
}

// Example: from 0, a connect while disconnected makes the attempt 1, and a second connect while
// connecting keeps it 1. A disconnect makes it 2 and the next connect 3, so isLinkOf(1) stays
// false even when the new link is up.
bool QZBtDevice::isLinkOf(std::uint64_t attempt) const {
    if (attempt != connectionAttempt_ || !peripheral_) return false;
    const auto state = peripheral_->state();
    return state == platform::bt::PeripheralState::Connected || state == platform::bt::PeripheralState::Connecting;
}

void QZBtDevice::centralManagerDidConnectPeripheral(const std::shared_ptr<platform::bt::Central>&,
                                                    const std::shared_ptr<platform::bt::Peripheral>& peripheral) {
    // The comparison is by object, so events for other peripherals are ignored.
    if (!peripheral || peripheral != peripheral_) return;
    // Read back: a connect event of an attempt that has since been cancelled
    // is no answer for the block of a newer one.
    if (peripheral_->state() != platform::bt::PeripheralState::Connected) return;
    // Moved to a local first, so the block may connect again and store a new one. The reset is
    // needed because a moved-from std::function is not guaranteed to be empty.
    if (auto callback = std::move(connectCallback_)) {
        connectCallback_ = nullptr;
        callback(true);
    }
}

void QZBtDevice::centralManagerDidFailToConnectPeripheral(const std::shared_ptr<platform::bt::Central>&,
                                                          const std::shared_ptr<platform::bt::Peripheral>& peripheral,
                                                          const platform::bt::OptionalError&) {
    if (!peripheral || peripheral != peripheral_) return;
    // An earlier attempt's failure, landing after a newer attempt is up or
    // under way, is not this one's.
    const auto state = peripheral_->state();
    if (state == platform::bt::PeripheralState::Connected || state == platform::bt::PeripheralState::Connecting)
        return;
    // Unregistered first: the block may connect again, which registers anew.
    QZBluetoothDeviceListManager::sharedManager()->unRegisterCentralManagerDelegate(
        std::static_pointer_cast<platform::bt::CentralDelegate>(sharedBtDevice()));
    if (auto callback = std::move(connectCallback_)) {
        connectCallback_ = nullptr;
        callback(false);
    }
}

bool QZBtDevice::isAttribute(const platform::bt::UUID& attributeUUID, const std::string& uuid) {
    // A plain text comparison: the caller's UUID must have the form qz_UUIDString produces, letter
    // case aside.
    return platform::equalsIgnoringCase(qz_UUIDString(attributeUUID), uuid);
}

QZBtDevice::ServicePtr QZBtDevice::serviceWithUUID(const std::string& uuid) const {
    if (!peripheral_) return nullptr;
    for (const auto& s : peripheral_->services())
        if (isAttribute(s->uuid(), uuid)) return s;
    return nullptr;
}

QZBtDevice::CharacteristicPtr QZBtDevice::characteristicWithUUID(const std::string& uuid,
                                                                 const ServicePtr& service) const {
    // Accepting a null service lets callers nest the two look-ups and test only the final result.
    if (!service) return nullptr;
    for (const auto& c : service->characteristics())
        if (isAttribute(c->uuid(), uuid)) return c;
    return nullptr;
}

bool QZBtDevice::readValueOfCharacteristicUUID(const std::string& characteristicUUID,
                                               const std::string& serviceUUID) {
    auto c = characteristicWithUUID(characteristicUUID, serviceWithUUID(serviceUUID));
    if (!c) return false;
    // A characteristic was found only through peripheral_, so it is not null here; the same holds
    // in writeValue and setNotify.
    peripheral_->readValue(c);
    return true;
}

bool QZBtDevice::writeValue(const platform::Bytes& value, const std::string& characteristicUUID,
                            const std::string& serviceUUID, platform::bt::WriteType type) {
    auto c = characteristicWithUUID(characteristicUUID, serviceWithUUID(serviceUUID));
    if (!c) return false;
    peripheral_->writeValue(value, c, type);
    // True means the write was handed to the peripheral, not that the device accepted it.
    return true;
}

bool QZBtDevice::setNotify(bool enabled, const std::string& characteristicUUID, const std::string& serviceUUID) {
    auto c = characteristicWithUUID(characteristicUUID, serviceWithUUID(serviceUUID));
    if (!c) return false;
    peripheral_->setNotifyValue(enabled, c);
    return true;
}

std::vector<std::string> QZBtDevice::serviceUUIDs() const {
    std::vector<std::string> out;
    if (peripheral_)
        for (const auto& s : peripheral_->services()) out.push_back(qz_UUIDString(s->uuid()));
    return out;
}

// An unknown service and a service without characteristics both give an empty list.
std::vector<std::string> QZBtDevice::characteristicUUIDsOfServiceUUID(const std::string& serviceUUID) const {
    std::vector<std::string> out;
    if (auto s = serviceWithUUID(serviceUUID))
        for (const auto& c : s->characteristics()) out.push_back(qz_UUIDString(c->uuid()));
    return out;
}

void QZBtDevice::discoverServices() {
    if (peripheral_) peripheral_->discoverServices(std::nullopt);
}

void QZBtDevice::discoverCharacteristicsOfServiceUUID(const std::string& serviceUUID) {
    // The service must already be listed by the peripheral, so discoverServices has to have
    // delivered it first; otherwise nothing is requested.
    if (auto s = serviceWithUUID(serviceUUID)) peripheral_->discoverCharacteristics(std::nullopt, s);
}

void QZBtDevice::registerPeripheralDelegate(const std::shared_ptr<platform::bt::PeripheralDelegate>& delegate) {
    QZBluetoothDeviceListManager::sharedManager()->registerPeripheral(peripheral_, delegate);
}

void QZBtDevice::unRegisterPeripheralDelegate(const std::shared_ptr<platform::bt::PeripheralDelegate>& delegate) {
    QZBluetoothDeviceListManager::sharedManager()->unRegisterPeripheral(peripheral_, delegate);
}
