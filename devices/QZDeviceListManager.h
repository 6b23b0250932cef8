#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/QZDataListManagerBase.h"
#include "devices/QZDevice.h"
#include "devices/QZDeviceListRequests.h"
#include "platform/Error.h"

namespace platform {
class ObservationToken;
}

// The one shared list of the signed-in user's devices: asks the IoT cloud for
// the device list (sending the dids found on the local network), makes every
// reported record a device object through the device factory, marks the
// devices reachable on the local network and those connected just now, nests
// sub-devices under their gateway, appends the TVs and TV boxes that only the
// local network knows, counts bound, shared and other devices, asks extra
// information for the devices that want it, and announces every change with
// its UI-update notification ({"QZNotificationKey_ResponseCode": code}, no
// sender).
//
// Everything runs on the main thread.
class QZDeviceListManager : public QZDataListManagerBase<QZDevice> {
public:
    static constexpr const char* kManagerIdentify = "ombrik.devicedatalistmanager.shared";
    // How long after a camera connection the list asks for more Wi-Fi devices.
    static constexpr double kCheckMoreWifiSeconds = 300.0;
    // Device types that the local network gives special treatment.
    static constexpr std::uint64_t kDeviceTypeTV = 27;
    static constexpr std::uint64_t kDeviceTypeTVBox = 28;

    using ExtraInfoSuccess = std::function<void(const platform::List& extraInfoList)>;
    // Receives the parsed reply when its code is not 0, or the error of a
    // failed request.
    using ExtraInfoFail = std::function<void(const std::shared_ptr<QZGetDeviceExtraInfoResponse>& response,
                                             const std::optional<platform::Error>& error)>;

    // The current core context's manager, made on first use.
    static std::shared_ptr<QZDeviceListManager> sharedManager();
    // A new manager observing the local-network list and device changes.
    static std::shared_ptr<QZDeviceListManager> initWithManagerIdentify(std::string identify);

    explicit QZDeviceListManager(std::string identify);
    ~QZDeviceListManager() override;

    // The full-list request; the page size is not used.
    std::shared_ptr<QZBaseRequest> packageRefreshRequest(std::int64_t pageSize) override;
    std::shared_ptr<QZGetDeviceListRequest> packageRefreshSomeDevicesRequest(const std::vector<std::string>& dids);
    // The list has no pages.
    std::shared_ptr<QZBaseRequest> packageLoadNextPageRequest(std::int64_t pageSize) override { return nullptr; }
    // A refresh whose API contains this is a device-list refresh.
    static constexpr const char* kDeviceListApiMark = "device_list";

    // A full refresh that marks the list busy (isRefreshing) until its reply
    // or failure is handled.
    void refresh(std::int64_t pageSize) override;
    using QZDataListManagerBase::refresh;
    // Asks for a full refresh, as each command tap and appearance of the
    // widget does: while one is running, every ask that comes meanwhile is
    // folded into one refresh sent when it ends, so that a burst of taps
    // makes two refreshes, not one each. A refresh still running after
    // kRefreshStaleSeconds no longer holds the asks back.
    void refreshCoalesced();
    static constexpr double kRefreshStaleSeconds = 120;
    // Whether an ask waits for the running refresh to end.
    bool isRefreshWanted() const { return refreshWanted_; }

    // Sends a request for some devices and announces the reply's code; the
    // reported devices are not merged.
    void refreshDevices(const std::vector<std::string>& dids);

    void disposeSucceedResponseAndNotifyUI(const QZSafeDictionary& reply) override;
    // A refresh's own reply: the records take the list's parts over, and the
    // list goes before the device objects are made.
    // When the request made the records while its reply was read, they are
    // the ones applied.
    void disposeSucceedRefreshAndNotifyUI(const std::shared_ptr<QZBaseRequest>& request,
                                          QZSafeDictionary&& reply) override;
    void disposeSucceedResponseAndNotifyUIForRefreshDevices(const QZSafeDictionary& reply);
    void disposeFailedResponseAndNotifyUI(std::int64_t code) override;
    // The merge of a successful reply with the local-network list, read as a
    // snapshot; replaces the list and recounts.
    void disposeSucceedResponse(const QZGetDeviceListResponse& response);
    // The same with records that are the caller's to give up: each goes as
    // soon as its device object is made.
    void disposeSucceedResponse(std::vector<std::shared_ptr<QZDataDevice>>&& records);
    void notifyUI(std::int64_t code);
    void calDeviceNums();

    // The merge itself: one device object per record, marked with the
    // local address of the first local-network device of the same did and
    // as new when its did was connected just now; sub-devices hung on the
    // first other device whose did equals their parent id and whose model
    // contains their parent model (ignoring case); then the local-network
    // TVs and TV boxes whose did is not listed yet.
    static std::vector<std::shared_ptr<QZDevice>> mergeDevices(
        const std::vector<std::shared_ptr<QZDataDevice>>& records,
        const std::vector<std::shared_ptr<QZDevice>>& localDevices,
        const std::vector<std::shared_ptr<QZDevice>>& localTVsAndBoxes,
        const std::vector<std::string>& connectedNewDeviceIds);
    // The same, letting go of each record once its device is made.
    static std::vector<std::shared_ptr<QZDevice>> mergeDevices(
        std::vector<std::shared_ptr<QZDataDevice>>&& records,
        const std::vector<std::shared_ptr<QZDevice>>& localDevices,
        const std::vector<std::shared_ptr<QZDevice>>& localTVsAndBoxes,
        const std::vector<std::string>& connectedNewDeviceIds);

    // Two dids are equal when both are present and equal ignoring case.
    static bool isSameDid(const std::optional<std::string>& a, const std::optional<std::string>& b);

    // The first device of the list whose did equals `did`; none for none.
    std::shared_ptr<QZDevice> getDeviceWithId(const std::optional<std::string>& did) const;
    // getDeviceWithId for each did, in order, reading the list once (for
    // many dids at a time, such as a row per device).
    std::vector<std::shared_ptr<QZDevice>> getDevicesWithIds(const std::vector<std::optional<std::string>>& dids) const;
    const std::vector<std::shared_ptr<QZDevice>>& getBindedDeviceList() const { return bindedDeviceList_; }
    const std::vector<std::shared_ptr<QZDevice>>& getUnbindedAndUnsharedDeviceList() const {
        return unbindedAndUnsharedDeviceList_;
    }
    // The dids found on the local network; none when nothing was found.
    std::optional<std::vector<std::string>> localDids() const;

    void addNewConnectedDevice(const std::optional<std::string>& did);
    void delNewConnectedDevice(const std::optional<std::string>& did);
    const std::vector<std::string>& connectedNewDeviceIdList() const { return connectedNewDeviceIdList_; }

    // Drops the device on a delete (1) or a cancelled share (3), then
    // announces 0.
    void onDeviceControllSucceed(const platform::Value& userInfo);

    // Asks extra information for the devices whose class wants it.
    void getExtraInfoList();
    void getExtraInfoListOfDevices(const std::vector<std::string>& dids, ExtraInfoSuccess success,
                                   ExtraInfoFail fail);

    bool isRefreshWhenFoundNewBonjourDevice() const { return isRefreshWhenFoundNewBonjourDevice_; }
    void setIsRefreshWhenFoundNewBonjourDevice(bool v) { isRefreshWhenFoundNewBonjourDevice_ = v; }
    double connectCameraTs() const { return connectCameraTs_; }
    void setConnectCameraTs(double v) { connectCameraTs_ = v; }
    std::int64_t sharedDeviceNum() const { return sharedDeviceNum_; }
    std::int64_t bindedDeviceNum() const { return bindedDeviceNum_; }
    std::int64_t otherDeviceNum() const { return otherDeviceNum_; }
    std::int64_t totalDeviceNum() const { return totalDeviceNum_; }
    // Start times of the running some-devices refreshes.
    const std::map<std::string, double>& someDevicesStartTime() const { return someDevicesStartTime_; }

    // Preset registrations (of the current core context), kept so that they
    // can be replayed into the factory. The three-argument form registers with the base model and as
    // a preset whatever its third argument says.
    static bool registerDeviceModelId(const std::string& model, const std::string& className, bool isRegisterBase);
    static bool registerDeviceModelId(const std::string& model, const std::string& className, bool isRegisterBase,
                                      bool isPreset);
    static bool unregisterDeviceModelId(const std::string& model, bool isUnregisterBase);
    // Empties the factory's registry and registers every preset again, each
    // with its base model.
    static void reRegisterPresetModels();

protected:
    // Reports how long a device-list refresh took to the statistics manager.
    void refreshDidFinish(const std::shared_ptr<QZBaseRequest>& request, double seconds) override;
    // Sends the refresh that asks folded while the last one ran.
    void refreshDidEnd() override;

private:
    void observe();

    std::vector<std::shared_ptr<QZDevice>> unbindedAndUnsharedDeviceList_;
    std::vector<std::shared_ptr<QZDevice>> bindedDeviceList_;
    std::vector<std::string> connectedNewDeviceIdList_;
    std::map<std::string, double> someDevicesStartTime_;
    std::uint64_t someDevicesSerial_ = 0;
    bool refreshWanted_ = false;
    double refreshStartedAt_ = 0;
    bool isRefreshWhenFoundNewBonjourDevice_ = true;
    std::int64_t sharedDeviceNum_ = 0;
    std::int64_t bindedDeviceNum_ = 0;
    std::int64_t otherDeviceNum_ = 0;
    std::int64_t totalDeviceNum_ = 0;
    double connectCameraTs_ = 0;
    std::vector<std::shared_ptr<platform::ObservationToken>> observations_;
};
