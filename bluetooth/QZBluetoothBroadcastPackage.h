#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "cloud/QZSafeDictionary.h"
#include "platform/Bluetooth.h"

// One received Bluetooth advertisement as the scan hands it on: the
// peripheral that sent it, the advertisement data, the signal strength, the
// central that received it, and what a transport class that claimed it
// recorded of its parse.
struct QZBluetoothBroadcastPackage {
    std::shared_ptr<platform::bt::Peripheral> peripheral;
    std::optional<platform::bt::AdvertisementData> advertisementData;
    std::optional<std::int64_t> RSSI;
    std::weak_ptr<platform::bt::Central> centralManager;
    std::optional<QZSafeDictionary> extra;
};
