#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/QZBaseRequest.h"
#include "cloud/QZManagerBase.h"
#include "platform/Value.h"

class IvokConnect;
class QZDevice;
class QZDeviceListManager;
namespace platform {
class Timer;
class ProtectedStore;
}  // namespace platform

// Devices that newly came online on the phone's network: "/home/device_new".
class QZGetNewDeviceListRequest : public QZBaseRequest {
public:
    static constexpr const char* kApi = "/home/device_new";

    std::optional<std::string> api() const override { return std::string(kApi); }
    // "ssid" when set, "bssid" upper-cased when set, "NewDeviceMac"
    // upper-cased when non-empty.
    platform::Value jsonObject() const override;
    ResponseFactory responseClass() const override;

    std::optional<std::string> ssid;
    std::optional<std::string> bssid;
    std::optional<std::string> deviceMac;
};

// One Wi-Fi provisioning run (quick connect) from start to end: the
// transport (smart config or access-point mode), a progress clock of 0.25 s
// for up to 50 s, a cloud poll every 5 s for newly online devices, automatic
// binding of those that ask for it, and at the end one announcement, the
// remembered network and the connect time for usage statistics.
//
// Runs on the main thread: clocks, delayed calls, transport completions and
// cloud replies all arrive there.
class QZDeviceConnectManager : public QZManagerBase {
public:
    static constexpr const char* kManagerIdentify = "ombrik.deviceconnectmanager.shared";
    static constexpr const char* kNotificationFinished = "QZNotification_QuickConnect_Finished";
    static constexpr const char* kKeyResponseCode = "QZNotificationKey_ResponseCode";
    static constexpr const char* kKeyNewDeviceNum = "QZNotificationKey_NewDeviceNum";
    static constexpr const char* kKeyNewDeviceList = "QZNotificationKey_NewDeviceList";
    static constexpr const char* kValidWifiPasswordsKey = "ombrik.validwifipasswords";
    static constexpr const char* kMessageConfigDevice = "uapconnect.msg.configdevice";
    static constexpr const char* kMessageConnectingWifi = "uapconnect.msg.connectingwifi";
    static constexpr const char* kMessageConnectedWifi = "uapconnect.msg.connectedwifi";

    static constexpr double kProgressInterval = 0.25;
    static constexpr std::int64_t kProgressTicks = 200;
    static constexpr double kMonitorInterval = 5.0;
    static constexpr double kBindRetryDelay = 0.5;
    static constexpr int kMaxBindRetries = 10;
    static constexpr double kStopRetryDelay = 1.0;
    // Pause before the next state check of a device on its access point.
    static constexpr double kStateCheckPause = 1.0;

    using DeviceList = std::vector<std::shared_ptr<QZDevice>>;
    using ProcessBlock = std::function<void(const DeviceList&, float progress)>;
    using UAPProcessBlock = std::function<void(const DeviceList&, const std::string& message, float progress)>;
    using CompleteBlock = std::function<void(const DeviceList&)>;

    static std::shared_ptr<QZDeviceConnectManager> sharedManager();
    QZDeviceConnectManager(std::string identify, std::shared_ptr<QZDeviceListManager> deviceListManager,
                           std::shared_ptr<IvokConnect> connect = nullptr);
    ~QZDeviceConnectManager() override;

    void startDeviceConnectWithSSID(const std::string& ssid, const std::string& password, std::int64_t userId,
                                    ProcessBlock process, CompleteBlock complete);
    void startUAPDeviceConnectWithSSID(const std::string& ssid, const std::string& bssid, const std::string& password,
                                       const std::string& userId, UAPProcessBlock process, CompleteBlock complete);
    void stopDeviceConnect();
    void stopUAPDeviceConnect();

    std::optional<platform::Dictionary> getPasswordForWifi(const std::string& ssid) const;
    std::vector<std::string> getAllSavedWifiList() const;
    void addAndSaveValidWifi(const std::string& ssid, const std::string& bssid, const std::string& password,
                             bool isValid);
    void delAndSaveValidWifi(const std::string& ssid, const std::string& password);

    std::int64_t newConnectedDeviceCount() const { return newConnectedDeviceCount_; }
    void setNewConnectedDeviceCount(std::int64_t count) { newConnectedDeviceCount_ = count; }
    static std::string notificationNameForSmartConfigFinished() { return kNotificationFinished; }

    void disposeSucceedResponseAndNotifyUI(const QZSafeDictionary& reply) override;
    void disposeFailedResponseAndNotifyUI(std::int64_t code) override;

    // Steps of a run (public so that a host can drive them).
    void onGetNewDeviceList(const DeviceList& devices);
    void autoBind(const std::shared_ptr<QZDevice>& device);
    void onCnntProgressTimer();
    void onMonitorTimer();

    // The device's address on its own access point: the phone's address
    // with its last part replaced by 1; none without an IPv4 address.
    static std::optional<std::string> accessPointAddressFor(const std::string& phoneAddress);

    const DeviceList& newDeviceList() const { return newDeviceList_; }
    bool isStopped() const { return isStopped_; }
    bool isAutoBinding() const { return isAutoBinding_; }
    std::int64_t cnntProgressTime() const { return cnntProgressTime_; }
    const std::string& deviceIpInUAPMode() const { return deviceIpInUAPMode_; }

protected:
    // The phone's Wi-Fi IPv4 address ("0.0.0.0" or empty when it has none).
    virtual std::string phoneWifiIPv4() const;

private:
    void beginRun();
    void startMonitorNewDeviceList();
    void stopMonitorRemoteDeviceList();
    void startProgressClock();
    void stopProgressClock();
    // Ends every clock and delayed call of the run.
    void cancelTimers();
    // Reports the run's connect time (up to its first device) to statistics.
    void reportConnectTime(bool found);
    void onDeviceConnectStopped();
    void endAfterTransportFailure();
    bool getDeviceIpInUAPMode();
    void checkUAPDeviceNetworkState(std::uint64_t run);
    void reportProgress();
    void stop(bool accessPointMode);
    float progress() const { return static_cast<float>(cnntProgressTime_) / static_cast<float>(kProgressTicks); }
    void loadValidWifiPasswords();
    void saveValidWifiPasswords();
    std::shared_ptr<platform::Timer> after(double seconds, std::function<void(QZDeviceConnectManager&)> work);
    std::weak_ptr<QZDeviceConnectManager> weakSelf();

    std::shared_ptr<IvokConnect> ivokConnect_;
    std::shared_ptr<QZDeviceListManager> deviceListManager_;
    DeviceList newDeviceList_;
    std::int64_t newConnectedDeviceCount_ = 0;
    std::string curSSID_, curBSSID_, curPwd_;
    std::int64_t curConnectMode_ = 0;
    bool sendUdpFinished_ = false;
    std::shared_ptr<platform::Timer> cnntProgressTimer_;
    std::int64_t cnntProgressTime_ = 0;
    std::int64_t cnntFirstDeviceTime_ = 0;
    std::shared_ptr<platform::Timer> monitorTimer_;
    ProcessBlock processBlock_;
    UAPProcessBlock processBlockUAP_;
    CompleteBlock completeBlock_;
    std::string uapMessage_;
    std::string deviceIpInUAPMode_;
    std::string deviceMacInUAPMode_;
    std::int32_t bindRetryIndex_ = 0;
    bool isAutoBinding_ = false;
    bool isStopped_ = true;
    // Each run has its own number: late completions of an older run, or of
    // this run after it ended, change nothing.
    std::uint64_t run_ = 0;
    std::vector<std::shared_ptr<platform::Timer>> delayed_;
    std::map<std::string, platform::Dictionary> validWifiPasswords_;
};
