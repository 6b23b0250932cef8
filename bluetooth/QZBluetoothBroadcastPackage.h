#pragma once

#include <cstdint>
#include <optional>

#include "cloud/QZSafeDictionary.h"
#include "platform/Value.h"

// One received Bluetooth advertisement as the scan hands it on: the
// advertisement data, the signal strength, and what a transport class that
// claimed it recorded of its parse.
struct QZBluetoothBroadcastPackage {
    platform::Value advertisementData;  // a dictionary
    std::int64_t rssi = 0;
    std::optional<QZSafeDictionary> extra;
};
