#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Bluetooth.h"

// A world of simulated Bluetooth LE peripherals and a central backend over
// it, for machines without a Bluetooth adapter (tests and tools).
//
// The world's devices advertise when told to (advertise), accept
// connections, and answer service and characteristic discovery, reads,
// writes and subscriptions through their SimulatedDevice; a device may send
// notifications (notify) and end its link (dropConnection). Every event
// reaches the central's or peripheral's delegate on the main run loop after
// the world's latency, measured on the platform clock, never inside the call
// that caused it. The world and its centrals are safe from any thread.
namespace platform::bt {

struct SimulatedCharacteristic {
    UUID uuid;
    std::uint32_t properties = 0;
};

struct SimulatedService {
    UUID uuid;
    std::vector<SimulatedCharacteristic> characteristics;
};

// The device side of one simulated peripheral. Its operations run on the
// main thread as the events land (nextAdvertisement on the thread that calls
// advertise), never under the world's lock, so they may call back into the
// world.
class SimulatedDevice {
public:
    virtual ~SimulatedDevice() = default;
    // The advertisement to send now (asked once per advertisement).
    virtual AdvertisementData nextAdvertisement() = 0;
    // The GATT table.
    virtual std::vector<SimulatedService> gattServices() const = 0;
    // A read: the value, or the error to answer. Not permitted by default.
    virtual Result<Bytes> readCharacteristic(const UUID& service, const UUID& characteristic);
    // A write: none on success, or the error to answer.
    virtual OptionalError writeCharacteristic(const UUID& service, const UUID& characteristic, const Bytes& value,
                                              WriteType type);
    virtual void subscriptionChanged(const UUID& service, const UUID& characteristic, bool enabled) {}
    // Whether a connect attempt that reaches the device succeeds; a refused
    // one ends in the central's failed-to-connect event.
    virtual bool acceptsConnection() { return true; }
    // Whether the confirmation of a write with response reaches the central;
    // when not, the write is done but its event is lost.
    virtual bool confirmsWrite(const UUID& service, const UUID& characteristic) { return true; }
    virtual void connected() {}
    virtual void disconnected() {}
};

class SimulatedCentral;
class SimulatedPeripheral;

class SimulatedBluetoothWorld : public std::enable_shared_from_this<SimulatedBluetoothWorld> {
public:
    static std::shared_ptr<SimulatedBluetoothWorld> make(ManagerState power = ManagerState::PoweredOn);

    // Makes this world the backend of every central created from now on
    // (setCentralBackend); the world stays alive while installed.
    void install();
    std::shared_ptr<Central> makeCentral(std::weak_ptr<CentralDelegate> delegate, const CentralOptions& options);

    // Seconds between a call and its event (0 at first: the next pass of the
    // main loop).
    void setLatency(double seconds);
    double latency() const;

    // The adapter's power. Every central hears the change; turning it off
    // ends scans, drops links with an error and fails pending connects.
    void setPowerState(ManagerState state);
    ManagerState powerState() const;

    // Adds a device in range; answers its identifier (the given one, or a
    // new one when empty).
    std::string addDevice(std::shared_ptr<SimulatedDevice> device, std::optional<std::int64_t> rssi = -60,
                          std::string identifier = "");
    // The device is gone: its links drop with an error; a pending connect to
    // it stays pending.
    void removeDevice(const std::string& identifier);
    void removeAllDevices();
    // Out of range: links drop with an error and connects stay pending; back
    // in range: pending connects complete.
    void setInRange(const std::string& identifier, bool inRange);
    void setRSSI(const std::string& identifier, std::optional<std::int64_t> rssi);

    // Sends one advertisement of the device to every scanning central (when
    // powered on and in range); a central that scans without duplicates
    // hears a device once per scan. Answers how many centrals it was sent to.
    std::size_t advertise(const std::string& identifier);
    // A notification of the device's characteristic, to every connected
    // central that subscribed to it; answers how many it was sent to.
    std::size_t notify(const std::string& identifier, const UUID& service, const UUID& characteristic,
                       const Bytes& value);
    // The device ends its links (they drop with an error).
    void dropConnection(const std::string& identifier);

    // Inspection.
    bool isAnyCentralScanning() const;
    // Scans started so far, over all centrals.
    std::size_t scanStartCount() const;
    // Connects asked of the world's centrals so far, and the connection
    // attempts among them (a connect that found the peripheral disconnected).
    std::size_t connectRequestCount() const;
    std::size_t connectAttemptCount() const;
    // The device's link state with any central: Connected when one is
    // connected, else Connecting when one is pending, else Disconnected.
    PeripheralState linkState(const std::string& identifier) const;

private:
    friend class SimulatedCentral;
    friend class SimulatedPeripheral;

    struct DeviceEntry {
        std::shared_ptr<SimulatedDevice> device;
        std::optional<std::int64_t> rssi;
        bool inRange = true;
    };

    SimulatedBluetoothWorld() = default;
    // Runs `event` on the main loop after the latency.
    void schedule(std::function<void()> event) const;
    // Both under mutex_.
    std::vector<std::shared_ptr<SimulatedCentral>> centralsLocked() const;
    bool reachableLocked(const std::string& identifier) const;
    // Drops every link to the device (under mutex_); answers the events to
    // schedule once the lock is released.
    std::vector<std::function<void()>> dropLinksLocked(const std::string& identifier);
    std::vector<std::function<void()>> completePendingLocked(const std::string& identifier);
    std::shared_ptr<SimulatedDevice> deviceOf(const std::string& identifier) const;

    mutable std::mutex mutex_;
    double latency_ = 0;
    ManagerState power_ = ManagerState::PoweredOn;
    std::map<std::string, DeviceEntry> devices_;
    std::vector<std::weak_ptr<SimulatedCentral>> centrals_;
    std::size_t nextIdentifier_ = 1;
    std::size_t scanStarts_ = 0;
    std::size_t connectRequests_ = 0;
    std::size_t connectAttempts_ = 0;
};

}  // namespace platform::bt
