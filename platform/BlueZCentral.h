#pragma once

#include <memory>
#include <string>

#include "platform/Bluetooth.h"

// A central backend on the system's Bluetooth daemon (the "org.bluez"
// service of the system D-Bus): the first adapter's power and discovery,
// its devices' advertisement properties, connections and GATT services,
// characteristics, reads, writes and notifications.
//
// It follows the daemon's current state, not its signals alone: the whole
// object tree is read at start and kept up to date from the object-manager
// and property-change signals, and a connect that returns without a signal
// (a device already connected) re-reads the device's properties. Services
// are reported once the daemon has resolved them. A connect that failed is
// followed by a disconnect before the next attempt. UUIDs the daemon writes
// out in full are read through UUID::canonical, so "fe95" is found.
namespace platform::bt {

class BlueZBackend {
public:
    // The backend on the bus at `busAddress` (empty: the system bus) when
    // "org.bluez" is there; none otherwise.
    static std::shared_ptr<BlueZBackend> connect(const std::string& busAddress = "");
    ~BlueZBackend();

    std::shared_ptr<Central> makeCentral(std::weak_ptr<CentralDelegate> delegate, const CentralOptions& options);
    // Makes it the backend of every central created from now on.
    void install();

    struct Impl;

private:
    explicit BlueZBackend(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// The backend the process starts with when none was installed: BlueZ when
// the system bus has it (looked up once), else none.
std::shared_ptr<BlueZBackend> systemBlueZBackend();

}  // namespace platform::bt
