#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/QZContextLink.h"

class QZDevice;

// What the device list and the device objects need of the list of devices
// found on the local network: its found devices, their dids, a way to drop
// one, the name under which it announces changes, and to have it make its
// device objects through the device factory. The local network's device list
// implements it; the core context connects it.
class QZLocalDeviceList {
public:
    virtual ~QZLocalDeviceList() = default;

    // Makes the list turn each found device into a device object through the
    // device factory, and give it the token its hello reply reveals.
    virtual void installDeviceFactory() = 0;
    // The name under which the list announces a change.
    virtual std::string listNotificationName() const = 0;
    // The dids of the found devices that have one, in list order; none (not
    // an empty list) when no device has been found.
    virtual std::optional<std::vector<std::string>> getDeviceIdList() const = 0;
    // The found devices, read at once.
    virtual std::vector<std::shared_ptr<QZDevice>> localDevicesSnapshot() const = 0;
    // Removes the first device whose did equals `did` ignoring case.
    virtual bool removeDevice(const std::optional<std::string>& did) = 0;

    // The installed context's list; none where the context has no local
    // network side connected.
    static std::shared_ptr<QZLocalDeviceList> current() {
        return QZContextLink<QZLocalDeviceList>::current();
    }
};
