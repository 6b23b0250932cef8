#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bluetooth/QZBtDevice.h"
#include "bluetooth/QZKorVanBleServiceInfo.h"

class QZKorVanBleRegisterFiniteStateMachine;
class QZKorVanBleLoginFiniteStateMachine;
class QZKorVanBleBindFiniteStateMachine;

// The Bluetooth transport of a device of the maker's own family: devices
// that advertise service data under "fe95" and speak the family's GATT
// protocol on the service of that UUID. Its identity (did, MAC, unique id,
// model) comes from the parsed "fe95" service data, which is kept in the
// advertisement's extra under "serviceInfo" (the empty text when there was
// nothing to parse).
class QZBtDeviceKorVan : public QZBtDevice {
public:
    static constexpr const char* kExtraServiceInfoKey = "serviceInfo";
    static constexpr const char* kServiceUUID = "fe95";

    // The family's GATT characteristics of service "fe95".
    // Register and login exchange both ways (notify, read, write).
    static constexpr const char* kCharacteristicExchange = "0001";
    // Firmware version, encrypted with the login token (read).
    static constexpr const char* kCharacteristicFirmwareVersion = "0004";
    // Register and login start codes; the bind outcome code (write).
    static constexpr const char* kCharacteristicControl = "0010";
    // The device's DID, 20 bytes, encrypted with the login token (read, write).
    static constexpr const char* kCharacteristicDid = "0013";
    // The device's beacon key (read).
    static constexpr const char* kCharacteristicBeaconKey = "0014";

    struct CharacteristicSpec {
        const char* uuid;
        std::uint32_t properties;
    };
    // The table above with each characteristic's access.
    static const std::vector<CharacteristicSpec>& gattTable();

    QZBtDeviceKorVan() = default;
    ~QZBtDeviceKorVan() override;

    // ---- class operations --------------------------------------------------
    // A parsed record; none without data.
    static std::shared_ptr<QZKorVanBleServiceInfo> parseServiceInfo(const std::optional<platform::Bytes>& data);
    // YES when the service data has an "fe95" entry (the key compared
    // ignoring case); only then is the package's extra set.
    static bool isDeviceHit(QZBluetoothBroadcastPackage& package);
    // The record's MAC text (12 lower-case hex digits); the base class's
    // value without one.
    static std::optional<std::string> didOfBroadcast(QZBluetoothBroadcastPackage& package);
    // The MAC in colon form (upper case, byte pairs reversed); the base
    // class's value without one.
    static std::optional<std::string> macOfBroadcast(QZBluetoothBroadcastPackage& package);
    static std::optional<std::string> bleDeviceUniqueIDOfBroadcast(QZBluetoothBroadcastPackage& package) {
        return macOfBroadcast(package);
    }
    // The product id in decimal; none for an advertisement without "fe95"
    // data (the class never claims such an advertisement).
    static std::optional<std::string> deviceModelOfBroadcast(QZBluetoothBroadcastPackage& package);
    // The class as the device factory knows it ("QZBtDeviceKorVan").
    static const std::shared_ptr<const QZIoTDeviceClass>& transportClass();

    // The base connect; the outcome goes to the block when one is given.
    void connectWithCallback(ConnectCallback callback) override;

    // The parsed "fe95" record of this device's first advertisement.
    std::shared_ptr<QZKorVanBleServiceInfo> serviceInfo() const;

    // Notification names, built from this object's identity number.
    std::string notificationNameForRegisterSuccess() const { return named("RegisterSuccess"); }
    std::string notificationNameForRegisterFailed() const { return named("RegisterFailed"); }
    std::string notificationNameForRegisterCanceled() const { return named("RegisterCanceled"); }
    std::string notificationNameForLoginSuccess() const { return named("LoginSuccess"); }
    std::string notificationNameForLoginFailed() const { return named("LoginFailed"); }
    std::string notificationNameForLoginCanceled() const { return named("LoginCanceled"); }
    std::string notificationNameForAutoReconnectSucceed() const { return named("AutoReconnectSucceed"); }
    std::string notificationNameForAutoReconnectBegin() const { return named("AutoReconnectBegin"); }
    static std::string notificationNameForAutoReconnectUpdateUI() { return "autoReconnectUpdateUI"; }
    // The identity number the names are built from.
    std::int64_t hash() const { return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(this)); }

    // ---- procedures (main thread) -------------------------------------------
    using ResultBlock = std::function<void(bool succeeded, std::int64_t code)>;
    using BoolBlock = std::function<void(bool succeeded)>;
    using Block = std::function<void()>;
    // The time-out of the forms that name none, and the "no time-out" value.
    static constexpr double kDefaultTimeoutInterval = 15.0;
    static constexpr double kNoTimeout = -1.0;
    // The bind's own limit: two cloud calls and five GATT steps.
    static constexpr double kBindTimeoutInterval = 60.0;
    // Failed logins of the automatic reconnection after which it gives up.
    static constexpr std::int64_t kAutoReconnectMaxFailures = 5;

    // Registration: a new login token for the device. A running one is
    // cancelled first. The time-out block, when given, is the outcome of a
    // time-out instead of the result block.
    void registerWithErrorCodeCallback(ResultBlock callback, double timeoutInterval, Block timeoutBlock);
    void registerWithCallback(BoolBlock callback, double timeoutInterval, Block timeoutBlock);
    void registerWithCallback(BoolBlock callback);
    void registerWithoutTimeoutWithCallback(BoolBlock callback);
    // The block runs once the running registration is cancelled, or at once.
    void cancelRegisterWithCallback(Block callback);

    // Login with the device's login token; the same forms.
    void loginWithErrorCodeCallback(ResultBlock callback, double timeoutInterval, Block timeoutBlock);
    void loginWithCallback(BoolBlock callback, double timeoutInterval, Block timeoutBlock);
    void loginWithCallback(BoolBlock callback);
    void loginWithoutTimeoutWithCallback(BoolBlock callback);
    void cancelLoginWithCallback(Block callback);
    void cancelLogin() { cancelLoginWithCallback(nullptr); }

    // Binding to the signed-in account. It ends within kBindTimeoutInterval
    // and can be cancelled (the block runs once it is, or at once).
    void bindWithErrorCodeCallback(ResultBlock callback);
    void bindWithCallback(BoolBlock callback);
    void cancelBindWithCallback(Block callback);

    // Automatic reconnection: after the device drops the link, log in again
    // until a login succeeds or kAutoReconnectMaxFailures + 1 logins failed
    // since the last resume.
    void resumeAutoReconnect();
    void stopAutoReconnect();
    void reconnectInfinite();
    void centralManagerDidDisconnectPeripheral(const std::shared_ptr<platform::bt::Central>& central,
                                               const std::shared_ptr<platform::bt::Peripheral>& peripheral,
                                               const platform::bt::OptionalError& error) override;

    bool isLogining() const { return logining_; }
    bool isRegistering() const { return registering_; }
    bool isBinding() const { return binding_; }
    bool autoReconnectEnabled() const { return autoReconnectEnabled_; }
    void setAutoReconnectEnabled(bool v) { autoReconnectEnabled_ = v; }
    std::int64_t autoReconnectCount() const { return autoReconnectCount_; }
    const std::shared_ptr<QZKorVanBleRegisterFiniteStateMachine>& registerFSM() const { return registerFSM_; }
    const std::shared_ptr<QZKorVanBleLoginFiniteStateMachine>& loginFSM() const { return loginFSM_; }
    const std::shared_ptr<QZKorVanBleBindFiniteStateMachine>& bindFSM() const { return bindFSM_; }

    const std::shared_ptr<platform::bt::Service>& zoService() const { return zoService_; }
    void setZoService(std::shared_ptr<platform::bt::Service> v) { zoService_ = std::move(v); }
    // Held in memory only; never stored or logged.
    const std::optional<platform::Bytes>& loginToken() const { return loginToken_; }
    void setLoginToken(std::optional<platform::Bytes> v) { loginToken_ = std::move(v); }
    const std::optional<std::string>& firmwareVersion() const { return firmwareVersion_; }
    void setFirmwareVersion(std::optional<std::string> v) { firmwareVersion_ = std::move(v); }

protected:
    std::optional<std::string> classDidOfBroadcast(QZBluetoothBroadcastPackage& p) const override {
        return didOfBroadcast(p);
    }
    std::optional<std::string> classDeviceModelOfBroadcast(QZBluetoothBroadcastPackage& p) const override {
        return deviceModelOfBroadcast(p);
    }
    std::optional<std::string> classBleDeviceUniqueIDOfBroadcast(QZBluetoothBroadcastPackage& p) const override {
        return bleDeviceUniqueIDOfBroadcast(p);
    }

private:
    std::string named(const char* suffix) const { return std::to_string(hash()) + "-" + suffix; }
    // Finds the "fe95" entry, parses it and stores the record in the
    // package's extra ("" when there is none); answers the record.
    static std::shared_ptr<QZKorVanBleServiceInfo> storeServiceInfo(QZBluetoothBroadcastPackage& package);

    std::shared_ptr<QZBtDeviceKorVan> sharedKorVan() {
        return std::static_pointer_cast<QZBtDeviceKorVan>(shared_from_this());
    }
    void post(const std::string& name) const;

    bool logining_ = false;
    bool registering_ = false;
    bool binding_ = false;
    bool autoReconnectEnabled_ = false;
    // The running login was started by the automatic reconnection.
    bool reconnectLoginRunning_ = false;
    std::int64_t autoReconnectCount_ = 0;
    std::shared_ptr<QZKorVanBleRegisterFiniteStateMachine> registerFSM_;
    std::shared_ptr<QZKorVanBleLoginFiniteStateMachine> loginFSM_;
    std::shared_ptr<QZKorVanBleBindFiniteStateMachine> bindFSM_;
    std::shared_ptr<platform::bt::Service> zoService_;
    std::optional<platform::Bytes> loginToken_;
    std::optional<std::string> firmwareVersion_;
};
