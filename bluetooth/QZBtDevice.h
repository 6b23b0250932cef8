#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bluetooth/QZBluetoothBroadcastPackage.h"
#include "cloud/QZSafeDictionary.h"
#include "devices/QZIoTDevice.h"
#include "platform/Bluetooth.h"

struct QZIoTDeviceClass;

// The Bluetooth LE transport of a device: made from a received
// advertisement, it keeps the peripheral and the advertisement's facts,
// connects through the shared central and offers the GATT operations by UUID
// text (compared ignoring case). GATT results reach the objects registered
// for the peripheral (registerPeripheralDelegate), not this class.
//
// It is also the transport of generic Bluetooth devices: its class
// operations claim every advertisement. A subclass answers for its own
// devices by overriding the class hooks below. Used on the main thread.
class QZBtDevice : public QZIoTDevice,
                   public platform::bt::CentralDelegate,
                   public platform::bt::PeripheralDelegate {
public:
    static constexpr const char* kGenericModel = "general.bluetooth.v1";
    static constexpr const char* kBroadcastNotificationPrefix = "kNotificationOfBtDeviceReceivedNewBroadcast_";

    using ServicePtr = std::shared_ptr<platform::bt::Service>;
    using CharacteristicPtr = std::shared_ptr<platform::bt::Characteristic>;
    using ConnectCallback = std::function<void(bool connected)>;

    QZBtDevice() = default;
    ~QZBtDevice() override;

    // ---- class operations --------------------------------------------------
    static bool isDeviceHit(QZBluetoothBroadcastPackage& package) { return true; }
    static std::optional<std::string> deviceModelOfBroadcast(QZBluetoothBroadcastPackage& package);
    // "BLE device <local name>", or "BLE device Unknown" without one.
    static std::optional<std::string> didOfBroadcast(QZBluetoothBroadcastPackage& package);
    static std::optional<std::string> macOfBroadcast(QZBluetoothBroadcastPackage& package) {
        return didOfBroadcast(package);
    }
    static std::optional<std::string> bleDeviceUniqueIDOfBroadcast(QZBluetoothBroadcastPackage& package) {
        return didOfBroadcast(package);
    }
    // The class as the device factory knows it ("QZBtDevice").
    static const std::shared_ptr<const QZIoTDeviceClass>& transportClass();

    // A new transport of class T from its first advertisement; none without
    // a package.
    template <typename T = QZBtDevice>
    static std::shared_ptr<T> initWithQZBluetoothBroadcastPackage(
        const std::shared_ptr<QZBluetoothBroadcastPackage>& package) {
        if (!package) return nullptr;
        auto device = std::make_shared<T>();
        device->setupWithNewBroadcast(package);
        return device;
    }

    // Takes in an advertisement of this device: the first one sets the
    // peripheral, central, did, model, unique id and extra; every one
    // refreshes the name (when it has one) and the signal strength and is
    // announced (broadcastNotificationName).
    void setupWithNewBroadcast(const std::shared_ptr<QZBluetoothBroadcastPackage>& package);

    bool isOnline() const override;

    // Connects; the block later hears YES or NO (at once NO without a
    // peripheral, at once YES when the peripheral is already connected). A
    // second connect replaces a pending block and joins the attempt under
    // way.
    virtual void connectWithCallback(ConnectCallback callback);
    void reconnectWithCallback(ConnectCallback callback) { connectWithCallback(std::move(callback)); }
    // Drops a pending block and cancels the connection; the connection
    // attempt ends with it.
    void disconnect();
    void cancelConnectCallback() { connectCallback_ = nullptr; }

    // The device's connection attempts, counted: a connect that finds the
    // peripheral disconnected starts a new one, a disconnect ends it. The
    // central's events carry no attempt, so a procedure keeps the number of
    // the attempt it runs on and asks isLinkOf before it takes a disconnect
    // as its own: an earlier attempt's disconnect can land after a newer
    // attempt has started.
    std::uint64_t connectionAttempt() const { return connectionAttempt_; }
    // Whether `attempt` is the current attempt and its link is up or still
    // being made.
    bool isLinkOf(std::uint64_t attempt) const;

    ServicePtr serviceWithUUID(const std::string& uuid) const;
    CharacteristicPtr characteristicWithUUID(const std::string& uuid, const ServicePtr& service) const;
    static bool isAttribute(const platform::bt::UUID& attributeUUID, const std::string& uuid);
    // YES when the characteristic was found and the operation asked.
    bool readValueOfCharacteristicUUID(const std::string& characteristicUUID, const std::string& serviceUUID);
    bool writeValue(const platform::Bytes& value, const std::string& characteristicUUID,
                    const std::string& serviceUUID, platform::bt::WriteType type);
    bool setNotify(bool enabled, const std::string& characteristicUUID, const std::string& serviceUUID);
    std::vector<std::string> serviceUUIDs() const;
    std::vector<std::string> characteristicUUIDsOfServiceUUID(const std::string& serviceUUID) const;
    void discoverServices();
    void discoverCharacteristicsOfServiceUUID(const std::string& serviceUUID);

    void registerPeripheralDelegate(const std::shared_ptr<platform::bt::PeripheralDelegate>& delegate);
    void unRegisterPeripheralDelegate(const std::shared_ptr<platform::bt::PeripheralDelegate>& delegate);

    // The connect outcome (forwarded by the hub while registered).
    void centralManagerDidConnectPeripheral(const std::shared_ptr<platform::bt::Central>& central,
                                            const std::shared_ptr<platform::bt::Peripheral>& peripheral) override;
    void centralManagerDidFailToConnectPeripheral(const std::shared_ptr<platform::bt::Central>& central,
                                                  const std::shared_ptr<platform::bt::Peripheral>& peripheral,
                                                  const platform::bt::OptionalError& error) override;

    // "kNotificationOfBtDeviceReceivedNewBroadcast_<did>"; none without a did.
    std::optional<std::string> broadcastNotificationName() const;

    std::shared_ptr<platform::bt::Central> centralManager() const { return centralManager_.lock(); }
    const std::optional<std::string>& model() const { return model_; }
    void setModel(std::optional<std::string> v) { model_ = std::move(v); }
    const std::optional<std::string>& did() const { return did_; }
    void setDid(std::optional<std::string> v) { did_ = std::move(v); }
    const std::optional<std::string>& name() const { return name_; }
    void setName(std::optional<std::string> v) { name_ = std::move(v); }
    const std::optional<std::string>& token() const { return token_; }
    void setToken(std::optional<std::string> v) { token_ = std::move(v); }
    const std::shared_ptr<platform::bt::Peripheral>& peripheral() const { return peripheral_; }
    const std::optional<std::int64_t>& RSSI() const { return rssi_; }
    const std::optional<QZSafeDictionary>& extra() const { return extra_; }
    void setExtra(std::optional<QZSafeDictionary> v) { extra_ = std::move(v); }
    // The identity under which the Bluetooth device list recognises this
    // device again: the class's unique id of its first advertisement.
    const std::optional<std::string>& bleDeviceUniqueID() const { return bleDeviceUniqueID_; }
    bool hasConnectCallback() const { return static_cast<bool>(connectCallback_); }

protected:
    // The class hooks, answered by each class for its own devices.
    virtual std::optional<std::string> classDidOfBroadcast(QZBluetoothBroadcastPackage& p) const {
        return didOfBroadcast(p);
    }
    virtual std::optional<std::string> classDeviceModelOfBroadcast(QZBluetoothBroadcastPackage& p) const {
        return deviceModelOfBroadcast(p);
    }
    virtual std::optional<std::string> classBleDeviceUniqueIDOfBroadcast(QZBluetoothBroadcastPackage& p) const {
        return bleDeviceUniqueIDOfBroadcast(p);
    }

    std::shared_ptr<QZBtDevice> sharedBtDevice() {
        return std::static_pointer_cast<QZBtDevice>(shared_from_this());
    }

private:
    std::weak_ptr<platform::bt::Central> centralManager_;
    std::optional<std::string> model_;
    std::optional<std::string> did_;
    std::optional<std::string> name_;
    std::optional<std::string> token_;
    std::shared_ptr<platform::bt::Peripheral> peripheral_;
    std::optional<std::int64_t> rssi_;
    std::optional<QZSafeDictionary> extra_;
    std::optional<std::string> bleDeviceUniqueID_;
    ConnectCallback connectCallback_;
    std::uint64_t connectionAttempt_ = 0;
};
