#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Error.h"
#include "platform/Value.h"

// Bluetooth LE central role: the central, the peripherals it finds, their
// services and characteristics, UUIDs and advertisement data.
//
// The central and the peripheral are interfaces; a backend makes the
// process's centrals (setCentralBackend). The simulated world
// (SimulatedBluetooth.h) is one backend; a backend on the system's Bluetooth
// daemon would be another. Without a backend, a central reports that
// Bluetooth is unsupported.
//
// Every delegate callback arrives on the main run loop, never inside the call
// that caused it. The operations of centrals and peripherals are safe from
// any thread.
namespace platform::bt {

// A Bluetooth UUID: 16-bit, 32-bit or 128-bit.
class UUID {
public:
    UUID() = default;
    static UUID from16(std::uint16_t value);
    // "fe95", "FE95", "0000fe95" or the 36-character 8-4-4-4-12 form; none for
    // anything else.
    static std::optional<UUID> fromString(std::string_view text);
    // The same readings, with a UUID on the Bluetooth base
    // (xxxxxxxx-0000-1000-8000-00805f9b34fb) shortened to its 16-bit (or
    // 32-bit) form, so "0000fe95-0000-1000-8000-00805f9b34fb" is "fe95". The
    // one reading of UUIDs that a system service writes out in full.
    static std::optional<UUID> canonical(std::string_view text);
    // The 128-bit form in lower case, as system services write it.
    std::string fullString() const;

    // 2, 4 or 16 bytes, most significant first.
    const Bytes& data() const { return data_; }
    // Upper-case hex: 4 digits for a 16-bit UUID, 8 for a 32-bit one, the
    // 8-4-4-4-12 form for a 128-bit one.
    std::string UUIDString() const;

    friend bool operator==(const UUID& a, const UUID& b) { return a.data_ == b.data_; }
    friend bool operator<(const UUID& a, const UUID& b) { return a.data_ < b.data_; }

private:
    Bytes data_;
};

enum class ManagerState : int {
    Unknown = 0,
    Resetting = 1,
    Unsupported = 2,
    Unauthorized = 3,
    PoweredOff = 4,
    PoweredOn = 5,
};

enum class PeripheralState : int {
    Disconnected = 0,
    Connecting = 1,
    Connected = 2,
    Disconnecting = 3,
};

enum class WriteType : int {
    WithResponse = 0,
    WithoutResponse = 1,
};

// Characteristic properties (bit flags).
namespace property {
constexpr std::uint32_t kRead = 0x02;
constexpr std::uint32_t kWriteWithoutResponse = 0x04;
constexpr std::uint32_t kWrite = 0x08;
constexpr std::uint32_t kNotify = 0x10;
constexpr std::uint32_t kIndicate = 0x20;
}  // namespace property

// Error domain and codes of the central's own failures.
constexpr const char* kErrorDomain = "BluetoothErrorDomain";
constexpr std::int64_t kErrorUnknown = 0;
constexpr std::int64_t kErrorNotConnected = 1;
constexpr std::int64_t kErrorInvalidHandle = 2;
constexpr std::int64_t kErrorConnectionTimeout = 6;
constexpr std::int64_t kErrorPeripheralDisconnected = 7;
constexpr std::int64_t kErrorAttributeNotFound = 10;
constexpr std::int64_t kErrorOperationNotPermitted = 11;

// What one advertisement carried; absent fields were not in it.
struct AdvertisementData {
    std::optional<std::string> localName;
    // Service data by service UUID, in the order received.
    std::vector<std::pair<UUID, Bytes>> serviceData;
    std::vector<UUID> serviceUUIDs;
    std::optional<Bytes> manufacturerData;
    std::optional<std::int64_t> txPowerLevel;
    std::optional<bool> isConnectable;

    // The service data under a UUID, when present.
    const Bytes* serviceDataFor(const UUID& uuid) const;
};

class Peripheral;
class Service;

// A descriptor of a characteristic.
class Descriptor {
public:
    Descriptor(UUID uuid, std::weak_ptr<class Characteristic> characteristic)
        : uuid_(std::move(uuid)), characteristic_(std::move(characteristic)) {}
    const UUID& uuid() const { return uuid_; }
    std::shared_ptr<class Characteristic> characteristic() const { return characteristic_.lock(); }
    std::optional<Bytes> value() const;
    void setValue(std::optional<Bytes> value);

private:
    UUID uuid_;
    std::weak_ptr<class Characteristic> characteristic_;
    mutable std::mutex mutex_;
    std::optional<Bytes> value_;
};

// A characteristic of a discovered service. Its value is the last one read
// or notified. Backends set the value and state.
class Characteristic {
public:
    Characteristic(UUID uuid, std::uint32_t properties, std::weak_ptr<Service> service)
        : uuid_(std::move(uuid)), properties_(properties), service_(std::move(service)) {}
    const UUID& uuid() const { return uuid_; }
    std::uint32_t properties() const { return properties_; }
    std::shared_ptr<Service> service() const { return service_.lock(); }
    std::optional<Bytes> value() const;
    bool isNotifying() const;
    std::vector<std::shared_ptr<Descriptor>> descriptors() const;

    void setValue(std::optional<Bytes> value);
    void setNotifying(bool notifying);
    void setDescriptors(std::vector<std::shared_ptr<Descriptor>> descriptors);

private:
    UUID uuid_;
    std::uint32_t properties_;
    std::weak_ptr<Service> service_;
    mutable std::mutex mutex_;
    std::optional<Bytes> value_;
    bool notifying_ = false;
    std::vector<std::shared_ptr<Descriptor>> descriptors_;
};

// A discovered service of a peripheral, with its discovered characteristics.
class Service {
public:
    Service(UUID uuid, bool isPrimary, std::weak_ptr<Peripheral> peripheral)
        : uuid_(std::move(uuid)), isPrimary_(isPrimary), peripheral_(std::move(peripheral)) {}
    const UUID& uuid() const { return uuid_; }
    bool isPrimary() const { return isPrimary_; }
    std::shared_ptr<Peripheral> peripheral() const { return peripheral_.lock(); }
    std::vector<std::shared_ptr<Characteristic>> characteristics() const;
    void setCharacteristics(std::vector<std::shared_ptr<Characteristic>> characteristics);

private:
    UUID uuid_;
    bool isPrimary_;
    std::weak_ptr<Peripheral> peripheral_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Characteristic>> characteristics_;
};

using OptionalError = std::optional<Error>;
class Central;
using PeripheralPtr = std::shared_ptr<Peripheral>;
using CentralPtr = std::shared_ptr<Central>;

// Events of one peripheral. Every callback does nothing unless overridden.
class PeripheralDelegate {
public:
    virtual ~PeripheralDelegate() = default;
    virtual void peripheralDidDiscoverServices(const PeripheralPtr&, const OptionalError&) {}
    virtual void peripheralDidDiscoverIncludedServicesForService(const PeripheralPtr&, const std::shared_ptr<Service>&,
                                                                 const OptionalError&) {}
    virtual void peripheralDidDiscoverCharacteristicsForService(const PeripheralPtr&, const std::shared_ptr<Service>&,
                                                                const OptionalError&) {}
    virtual void peripheralDidUpdateValueForCharacteristic(const PeripheralPtr&,
                                                           const std::shared_ptr<Characteristic>&,
                                                           const OptionalError&) {}
    virtual void peripheralDidWriteValueForCharacteristic(const PeripheralPtr&, const std::shared_ptr<Characteristic>&,
                                                          const OptionalError&) {}
    virtual void peripheralDidUpdateNotificationStateForCharacteristic(const PeripheralPtr&,
                                                                       const std::shared_ptr<Characteristic>&,
                                                                       const OptionalError&) {}
    virtual void peripheralDidDiscoverDescriptorsForCharacteristic(const PeripheralPtr&,
                                                                   const std::shared_ptr<Characteristic>&,
                                                                   const OptionalError&) {}
    virtual void peripheralDidUpdateValueForDescriptor(const PeripheralPtr&, const std::shared_ptr<Descriptor>&,
                                                       const OptionalError&) {}
    virtual void peripheralDidWriteValueForDescriptor(const PeripheralPtr&, const std::shared_ptr<Descriptor>&,
                                                      const OptionalError&) {}
    virtual void peripheralDidReadRSSI(const PeripheralPtr&, std::optional<std::int64_t> rssi, const OptionalError&) {}
    virtual void peripheralDidUpdateRSSI(const PeripheralPtr&, const OptionalError&) {}
};

// A remote device as one central sees it: the same object for the same
// device for as long as the central lives.
class Peripheral : public std::enable_shared_from_this<Peripheral> {
public:
    virtual ~Peripheral() = default;

    // The central's stable identifier of the device (not its address).
    virtual std::string identifier() const = 0;
    virtual std::optional<std::string> name() const = 0;
    virtual PeripheralState state() const = 0;
    // The discovered services; empty until discovered and after a disconnect.
    virtual std::vector<std::shared_ptr<Service>> services() const = 0;

    // The one delegate; held weakly.
    std::shared_ptr<PeripheralDelegate> delegate() const;
    void setDelegate(std::weak_ptr<PeripheralDelegate> delegate);

    // Each ends in its delegate callback. Filters: none means all.
    virtual void discoverServices(const std::optional<std::vector<UUID>>& filter) = 0;
    virtual void discoverIncludedServices(const std::optional<std::vector<UUID>>& filter,
                                          const std::shared_ptr<Service>& service) = 0;
    virtual void discoverCharacteristics(const std::optional<std::vector<UUID>>& filter,
                                         const std::shared_ptr<Service>& service) = 0;
    virtual void readValue(const std::shared_ptr<Characteristic>& characteristic) = 0;
    // A write without response has no callback.
    virtual void writeValue(const Bytes& value, const std::shared_ptr<Characteristic>& characteristic,
                            WriteType type) = 0;
    virtual void setNotifyValue(bool enabled, const std::shared_ptr<Characteristic>& characteristic) = 0;
    virtual void discoverDescriptors(const std::shared_ptr<Characteristic>& characteristic) = 0;
    virtual void readRSSI() = 0;

private:
    mutable std::mutex delegateMutex_;
    std::weak_ptr<PeripheralDelegate> delegate_;
};

class Central;

// Events of the central. Every callback does nothing unless overridden.
class CentralDelegate {
public:
    virtual ~CentralDelegate() = default;
    virtual void centralManagerDidUpdateState(const CentralPtr&) {}
    virtual void centralManagerWillRestoreState(const CentralPtr&, const Value& state) {}
    virtual void centralManagerDidDiscoverPeripheral(const CentralPtr&, const PeripheralPtr&,
                                                     const AdvertisementData& advertisementData,
                                                     std::optional<std::int64_t> rssi) {}
    virtual void centralManagerDidConnectPeripheral(const CentralPtr&, const PeripheralPtr&) {}
    virtual void centralManagerDidFailToConnectPeripheral(const CentralPtr&, const PeripheralPtr&,
                                                          const OptionalError&) {}
    virtual void centralManagerDidDisconnectPeripheral(const CentralPtr&, const PeripheralPtr&,
                                                       const OptionalError&) {}
};

struct CentralOptions {
    // Whether the system may ask the user to turn Bluetooth on.
    bool showPowerAlert = true;
    // The identifier under which the system may restore the central's state.
    std::optional<std::string> restoreIdentifier;
};

struct ScanOptions {
    // Report every advertisement of a device, not only its first one.
    bool allowDuplicates = false;
};

// The central role. Its state is Unknown until its first report
// (centralManagerDidUpdateState).
class Central : public std::enable_shared_from_this<Central> {
public:
    virtual ~Central() = default;

    virtual ManagerState state() const = 0;
    virtual bool isScanning() const = 0;
    // Ignored unless powered on. Services: none means any.
    virtual void scanForPeripherals(const std::optional<std::vector<UUID>>& services, const ScanOptions& options) = 0;
    virtual void stopScan() = 0;
    // A connect stays pending until it succeeds, fails or is cancelled; a
    // second connect while one is pending joins it. A connect to a peripheral
    // that is connected already keeps its link and is answered with a connect
    // event all the same (a backend whose system reports success without an
    // event of its own sends one).
    virtual void connect(const std::shared_ptr<Peripheral>& peripheral) = 0;
    // Ends a connection or a pending connect; the delegate hears a disconnect
    // without an error.
    virtual void cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral) = 0;

    // A new central of the installed backend with its delegate (held weakly).
    static std::shared_ptr<Central> create(std::weak_ptr<CentralDelegate> delegate, const CentralOptions& options);
};

// Makes centrals; installed once at start-up (the simulated world installs
// itself). None restores the default, which has no Bluetooth.
using CentralBackend =
    std::function<std::shared_ptr<Central>(std::weak_ptr<CentralDelegate>, const CentralOptions&)>;
void setCentralBackend(CentralBackend backend);

}  // namespace platform::bt
