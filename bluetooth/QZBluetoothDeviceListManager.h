#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bluetooth/IvokBluetoothDiscovery.h"
#include "bluetooth/QZBluetoothBroadcastPackage.h"
#include "cloud/QZDataListManagerBase.h"
#include "platform/Bluetooth.h"
#include "platform/RunLoop.h"

class QZDevice;
struct QZDeviceClass;

// The shared list of Bluetooth LE devices: it runs the scan, turns each
// received advertisement into a device object through the device factory
// (one device per recognised device since the search started, in the order
// first seen), keeps a list of connected devices that its user maintains,
// and answers look-ups. It is also the door through which the Bluetooth
// objects register with the hub.
//
// A device is recognised again by its peripheral: the transport's identity
// of the remote device, not the MAC or name its advertisement carries (a
// device that changes those on every advertisement would otherwise become a
// new device each time). An advertisement without a peripheral falls back
// to the unique id its transport class reports, compared ignoring case.
//
// The found list is bounded (kMaxFoundDevices; the device seen longest ago
// makes room), and its changes (a device found, dropped or renamed) are
// announced at most once per kUpdateInterval, not at every advertisement.
// Used on the main thread.
class QZBluetoothDeviceListManager : public QZDataListManagerBase<QZDevice>,
                                     public platform::bt::CentralDelegate {
public:
    static constexpr const char* kManagerIdentify = "ombrik.bluetoothdevicelistmanager";
    // The search that refresh starts, in seconds.
    static constexpr float kRefreshSearchSeconds = 20.0f;
    // The most devices the found list holds.
    static constexpr std::size_t kMaxFoundDevices = 128;
    // Seconds between two UI-update notifications of the found list.
    static constexpr double kUpdateInterval = 1.0;

    using DeviceBlock = std::function<void(const std::shared_ptr<QZDevice>&)>;
    using TimeoutBlock = std::function<void(const void*)>;
    using DeviceList = std::vector<std::shared_ptr<QZDevice>>;

    static const std::shared_ptr<QZBluetoothDeviceListManager>& sharedManager();
    // The manager with its discovery (whose scan thread starts at once),
    // registered as central delegate of the hub.
    static std::shared_ptr<QZBluetoothDeviceListManager> initWithManagerIdentify(std::string identify);

    void startSearch() { startSearchForTime(-1.0f); }
    void startSearchForTime(float seconds) { startSearchForTime(seconds, nullptr, nullptr); }
    // Empties the found list and searches; each advertisement becomes a
    // device (or none) for the device block, and the time-out block is
    // called with none. A negative time is no time-out.
    void startSearchForTime(float seconds, DeviceBlock newDeviceCallback, TimeoutBlock timeoutCallback);
    void stopSearch();
    // Stops the search, empties the found list and searches for 20 s.
    void refresh(std::int64_t ignored = 0);

    // The device object for an advertisement (new or known), or none when no
    // registered class claims it. A new device, and a known one whose name
    // changed, is announced (see kUpdateInterval).
    std::shared_ptr<QZDevice> receiveNewBroadcast(const std::shared_ptr<QZBluetoothBroadcastPackage>& package);

    // The found list, or none when it is empty.
    std::optional<DeviceList> getDeviceList() const;
    // The connected list, or none before the first addConnectedDevices.
    std::optional<DeviceList> getConnectedDeviceList() const;
    void addConnectedDevices(const DeviceList& devices);
    void removeConnectedDevices(const DeviceList& devices);
    void removeAllConnectedDevices();

    std::shared_ptr<QZDevice> isDeviceWithDidFound(const std::optional<std::string>& did) const;
    std::shared_ptr<QZDevice> isDeviceWithDidConnected(const std::optional<std::string>& did) const;
    std::shared_ptr<QZDevice> isDeviceWithMacFound(const std::optional<std::string>& mac) const;
    std::shared_ptr<QZDevice> isDeviceWithMacConnected(const std::optional<std::string>& mac) const;
    std::shared_ptr<QZDevice> isDeviceWithUniqueIDFound(const std::optional<std::string>& uniqueID) const;
    std::shared_ptr<QZDevice> isDeviceWithUniqueIDConnected(const std::optional<std::string>& uniqueID) const;

    // The found devices not in the connected list whose class derives from
    // the generic Bluetooth device class "QZDeviceBluetooth", grouped by
    // model: {"model": model, "devices": [...]}. Empty while no class of
    // that name is registered.
    struct DeviceGroup {
        std::string model;
        DeviceList devices;
    };
    std::vector<DeviceGroup> foundBluetoothDevices() const;

    // Posts the UI-update notification.
    void disposeSucceedResponseAndNotifyUI(const QZSafeDictionary& reply) override;

    bool isBluetoothOn() const;
    void registerCentralManagerDelegate(const std::shared_ptr<platform::bt::CentralDelegate>& delegate);
    void unRegisterCentralManagerDelegate(const std::shared_ptr<platform::bt::CentralDelegate>& delegate);
    void registerPeripheral(const std::shared_ptr<platform::bt::Peripheral>& peripheral,
                            const std::shared_ptr<platform::bt::PeripheralDelegate>& delegate);
    void unRegisterPeripheral(const std::shared_ptr<platform::bt::Peripheral>& peripheral,
                              const std::shared_ptr<platform::bt::PeripheralDelegate>& delegate);

    // The unique id a listed device is recognised by: its Bluetooth
    // transport's, else the device's own.
    static std::optional<std::string> uniqueIDOf(const QZDevice& device);

    const std::shared_ptr<IvokBluetoothDiscovery>& ivokBluetoothDiscovery() const { return ivokBluetoothDiscovery_; }
    bool searching() const { return searching_.load(); }
    void setSearching(bool v) { searching_.store(v); }
    bool isStopNotifyWhenFoundNewDevice() const { return isStopNotifyWhenFoundNewDevice_; }
    void setIsStopNotifyWhenFoundNewDevice(bool v) { isStopNotifyWhenFoundNewDevice_ = v; }

    explicit QZBluetoothDeviceListManager(std::string identify);

private:
    // What the list keeps of each found device.
    struct FoundEntry {
        std::shared_ptr<const QZDeviceClass> cls;    // the class it was made for
        std::optional<std::string> peripheralID;     // none: made from a package without a peripheral
        std::uint64_t lastSeen = 0;                  // the number of its latest advertisement
    };
    void clearFound();
    // Drops the device seen longest ago.
    void evictOldestFound();
    // Announces a change of the found list, at most once per kUpdateInterval.
    void foundListChanged();

    std::shared_ptr<IvokBluetoothDiscovery> ivokBluetoothDiscovery_;
    std::optional<DeviceList> connectedDevices_;
    std::map<const QZDevice*, FoundEntry> found_;
    std::uint64_t advertisementsSeen_ = 0;
    double lastUpdatePosted_ = 0;
    bool updatePosted_ = false;
    std::shared_ptr<platform::Timer> updateTimer_;
    std::atomic<bool> searching_{false};
    bool isStopNotifyWhenFoundNewDevice_ = false;
};
