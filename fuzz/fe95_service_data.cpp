// The "fe95" advertisement service-data parser, on its own and through the
// family device's class operations. Whatever the bytes, nothing is read
// outside them, and a field is present only when the data holds it.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "bluetooth/QZBluetoothBroadcastPackage.h"
#include "bluetooth/QZBtDeviceKorVan.h"
#include "bluetooth/QZKorVanBleServiceInfo.h"
#include "fuzz/FuzzSupport.h"

// The same bytes are read twice, directly into info and then through a broadcast package, so the
// first result can judge the unique id the second gives.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const platform::Bytes bytes(data, data + size);

    QZKorVanBleServiceInfo info;
    info.parseData(bytes);
    fuzz::check(info.data() == bytes, "the data is kept whole");
    // One byte must give no frame control, and two bytes must give it even when nothing follows.
    fuzz::check(info.frameControl().has_value() == (size >= 2), "frame control only when present");
    fuzz::check(info.productId() >= 0 && info.productId() <= 0xFFFF, "product id is 16 bits");
    if (info.macAddress()) {
        // This holds one way only: a set flag with 10 bytes must still yield no MAC.
        fuzz::check(info.macInclude() && size >= 11, "a MAC only when flagged and present");
        fuzz::check(info.macAddress()->size() == 12, "a MAC is 12 hex digits");
    }
    // Zero can mean absent or sent as zero, so only a nonzero capability is tested.
    fuzz::check(info.capability() == 0 || (info.capabilityInclude() && size >= 12), "capability only when present");
    fuzz::check(info.version() <= 15 && info.frameControlReserved() <= 3, "small fields stay in range");
    (void)info.description();

    auto package = std::make_shared<QZBluetoothBroadcastPackage>();
    platform::bt::AdvertisementData advertisement;
    advertisement.serviceData.emplace_back(platform::bt::UUID::from16(0xFE95), bytes);
    package->advertisementData = advertisement;
    // Even an empty payload must be claimed.
    fuzz::check(QZBtDeviceKorVan::isDeviceHit(*package), "fe95 data is always claimed");
    const auto unique = QZBtDeviceKorVan::bleDeviceUniqueIDOfBroadcast(*package);
    // This has to precede the next check, which dereferences unique.
    fuzz::check(unique.has_value(), "a unique id always");
    // Twelve digits and five colons make 17 characters.
    fuzz::check(info.macAddress() ? unique->size() == 17 : *unique == "BLE device Unknown",
                "the colon MAC, or the generic identity without a MAC");
    fuzz::check(QZBtDeviceKorVan::deviceModelOfBroadcast(*package).has_value(), "a model always");
    return 0;
}
