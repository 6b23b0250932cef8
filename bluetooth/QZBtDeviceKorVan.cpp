/*
 * Recognises the family's advertisements by their "fe95" service data and derives a device's
 * identity from them. The broadcast functions go through storeServiceInfo(), which parses the
 * entry anew on each call and leaves the record in the package's extra, so they change the package
 * they are given. transportClass() bundles the recognition, unique id and creation steps for the
 * device factory. A created device reads its record back through serviceInfo().
 */
#include "bluetooth/QZBtDeviceKorVan.h"

#include "bluetooth/IvokBluetoothUtils.h"
#include "bluetooth/QZUUIDString.h"
#include "devices/QZDevFactory.h"
#include "devices/QZDevice.h"
#include "platform/Text.h"

namespace {

// The first service-data entry whose key reads "fe95", ignoring case.
const platform::Bytes* fe95Entry(const QZBluetoothBroadcastPackage& package) {
    // The pointer returned below reaches into the package's own advertisement data and must not
    // outlive it.
    if (!package.advertisementData) return nullptr;
    for (const auto& [uuid, data] : package.advertisementData->serviceData)
        if (platform::equalsIgnoringCase(qz_UUIDString(uuid), QZBtDeviceKorVan::kServiceUUID)) return &data;
    return nullptr;
}

}  // namespace

QZBtDeviceKorVan::~QZBtDeviceKorVan() {
    // A raw pointer is needed, since shared_from_this() no longer works in a destructor. The cast
    // selects the delegate part of the object, whose address can differ from that of the whole.
    IvokBluetoothUtils::sharedInstance()->unRegisterCentralManagerDelegate(
        static_cast<const platform::bt::CentralDelegate*>(this));
}

const std::vector<QZBtDeviceKorVan::CharacteristicSpec>& QZBtDeviceKorVan::gattTable() {
    using namespace platform::bt::property;
    // Built on the first call and shared afterwards, so the returned reference stays valid.
    static const std::vector<CharacteristicSpec> table = {
        {kCharacteristicExchange, kNotify | kRead | kWrite},
        {kCharacteristicFirmwareVersion, kRead},
        {kCharacteristicControl, kWrite},
        {kCharacteristicDid, kRead | kWrite},
        {kCharacteristicBeaconKey, kRead},
    };
    return table;
}

std::shared_ptr<QZKorVanBleServiceInfo> QZBtDeviceKorVan::parseServiceInfo(const std::optional<platform::Bytes>& data) {
    if (!data) return nullptr;
    auto info = std::make_shared<QZKorVanBleServiceInfo>();
    // Data that is present gives a record whatever it contains, even when it is empty, so callers
    // test macAddress() for themselves.
    info->parseData(*data);
    return info;
}

std::shared_ptr<QZKorVanBleServiceInfo> QZBtDeviceKorVan::storeServiceInfo(QZBluetoothBroadcastPackage& package) {
    const platform::Bytes* entry = fe95Entry(package);
    auto info = entry ? parseServiceInfo(*entry) : nullptr;
    // A new dictionary replaces the package's extra as a whole; entries stored there earlier are
    // dropped.
    QZSafeDictionary extra;
    if (info) extra.setObject(info, kExtraServiceInfoKey);
    else extra.setObject(platform::Value(std::string()), kExtraServiceInfoKey);
    package.extra = std::move(extra);
    return info;
}

bool QZBtDeviceKorVan::isDeviceHit(QZBluetoothBroadcastPackage& package) {
    if (!fe95Entry(package)) return false;
    storeServiceInfo(package);
    return true;
}

std::optional<std::string> QZBtDeviceKorVan::didOfBroadcast(QZBluetoothBroadcastPackage& package) {
    auto info = storeServiceInfo(package);
    if (info && info->macAddress()) return info->macAddress();
    return QZBtDevice::didOfBroadcast(package);
}

std::optional<std::string> QZBtDeviceKorVan::macOfBroadcast(QZBluetoothBroadcastPackage& package) {
    auto info = storeServiceInfo(package);
    // A MAC text shorter than 12 characters gives no colon form.
    if (info && info->macAddress())
        if (auto colon = QZDevice::macString2ColonSprMacString(*info->macAddress())) return colon;
    return QZBtDevice::macOfBroadcast(package);
}

std::optional<std::string> QZBtDeviceKorVan::deviceModelOfBroadcast(QZBluetoothBroadcastPackage& package) {
    auto info = storeServiceInfo(package);
    if (!info) return std::nullopt;
    // A product id of 0x01AA, for example, gives "426".
    return std::to_string(info->productId());
}

const std::shared_ptr<const QZIoTDeviceClass>& QZBtDeviceKorVan::transportClass() {
    // Filled in once on the first call and const from then on; callers share the one object.
    static const std::shared_ptr<const QZIoTDeviceClass> cls = [] {
        auto c = std::make_shared<QZIoTDeviceClass>();
        c->name = "QZBtDeviceKorVan";
        c->isBluetooth = true;
        c->isDeviceHit = [](QZBluetoothBroadcastPackage& p) { return isDeviceHit(p); };
        c->bleDeviceUniqueIDOfBroadcast = [](QZBluetoothBroadcastPackage& p) { return bleDeviceUniqueIDOfBroadcast(p); };
        c->createFromBroadcast = [](const std::shared_ptr<QZBluetoothBroadcastPackage>& p) -> std::shared_ptr<QZIoTDevice> {
            return initWithQZBluetoothBroadcastPackage<QZBtDeviceKorVan>(p);
        };
        return std::shared_ptr<const QZIoTDeviceClass>(std::move(c));
    }();
    return cls;
}

void QZBtDeviceKorVan::connectWithCallback(ConnectCallback callback) {
    // The base class gets a non-empty block even when the caller passed none, so the null check
    // sits inside it.
    QZBtDevice::connectWithCallback([callback = std::move(callback)](bool connected) {
        if (callback) callback(connected);
    });
}

std::shared_ptr<QZKorVanBleServiceInfo> QZBtDeviceKorVan::serviceInfo() const {
    // Null is an ordinary answer here, and callers must check for it.
    if (!extra()) return nullptr;
    return extra()->objectForKey<QZKorVanBleServiceInfo>(kExtraServiceInfoKey);
}
