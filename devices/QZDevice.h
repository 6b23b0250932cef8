#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devices/QZDataDevice.h"
#include "devices/QZIoTDevice.h"
#include "platform/Value.h"

class QZBaseResponse;
class QZDataDeviceTimer;
class QZDeviceBindManager;
class QZDeviceRPCRequest;
class QZLocalRpcChannel;

// Blocks of the device's cloud operations. A failure carries the engine's
// error, an "OmbrikNetworkErrorRemote" error with the reply's code, or none
// (a reply that did not report success).
using QZDeviceCloudFailure = std::function<void(const std::optional<platform::Error>& error)>;
using QZDeviceResponseSuccess = std::function<void(const std::shared_ptr<QZBaseResponse>& response)>;
using QZDeviceTimerListSuccess = std::function<void(const std::vector<std::shared_ptr<QZDataDeviceTimer>>& timers)>;
using QZDeviceTimerGroupSuccess =
    std::function<void(const std::vector<std::vector<std::shared_ptr<QZDataDeviceTimer>>>& groups)>;
using QZDeviceRecordsSuccess = std::function<void(const std::vector<std::shared_ptr<QZDataDevice>>& records)>;
// (finished, result, info)
using QZDeviceBindCallback = std::function<void(bool finished, std::int64_t result, const platform::Value& info)>;

// One location fix with its placemark address.
struct QZDevicePlacemark {
    double longitude = 0;
    double latitude = 0;
    // "CountryCode", "State", "City", "SubLocality", "Street".
    platform::Value addressDictionary;
};

// The device object: the device record plus derived state (location, on/off
// state, version, status texts), the managers that act for it, an optional
// transport object, and the hooks that a device class for a particular model
// overrides.
//
// Device objects are made in two steps so that the hooks of the actual class
// take part in the defaults: an instance is made, then initWithData runs on
// it. `QZDevice::create` (or the factory) does both.
//
// Hooks that are class operations in a device class (device type, names of
// images, default name, transport class, ...) are virtual members here:
// every object answers for its own class. Device objects are used on the
// main thread.
class QZDevice : public QZDataDevice {
public:
    // Change notification and its user-info keys.
    static constexpr const char* kNotificationDeviceControllSucceed = "QZNotification_DeviceControllSucceed";
    static constexpr const char* kNotificationKeyDeviceId = "QZNotificationKey_DeviceId";
    static constexpr const char* kNotificationKeyDeviceControllType = "QZNotificationKey_DeviceControllType";
    // Change types.
    static constexpr std::int64_t kControllTypeBind = 0;
    static constexpr std::int64_t kControllTypeDelete = 1;
    static constexpr std::int64_t kControllTypeRename = 2;
    static constexpr std::int64_t kControllTypeCancelShare = 3;

    // Locations: how commands reach the device.
    static constexpr std::int64_t kLocationLocal = 1;
    static constexpr std::int64_t kLocationCloud = 2;

    // Status numbers of getStatus.
    static constexpr std::int64_t kStatusOn = 0;
    static constexpr std::int64_t kStatusOff = 1;
    static constexpr std::int64_t kStatusOffline = 2;

    // The category of virtual devices.
    static constexpr std::int64_t kCategoryVirtual = 5;

    static constexpr const char* kLocalRpcManagerIdentify = "ombrik.localdevicerpcmanager.qzdevice";
    static constexpr const char* kBindManagerIdentify = "ombrik.devicebindmanager";
    static constexpr const char* kNoTransportErrorDomain = "OmbrikDeviceNoTransport";
    static constexpr std::int64_t kNoTransportErrorCode = -1;

    // Texts looked up in the main bundle's strings table (a key without an
    // entry stands for itself).
    static constexpr const char* kTextOthers = "others";
    static constexpr const char* kTextOnline = "mydevice.label.online";
    static constexpr const char* kTextOffline = "mydevice.label.offline";
    static constexpr const char* kTextLocal = "mydevice.label.local";
    static constexpr const char* kTextSharedFrom = "mydevice.tips.sharedfrom";
    static constexpr const char* kTextLightAfterReset = "devcnnt.checklight.status.flicker.yellow";

    // Standard-defaults key of the saved status ("extraInfo_<did>").
    static constexpr const char* kStatusKeyPrefix = "extraInfo_";

    QZDevice() = default;
    ~QZDevice() override;

    // A new plain device initialised from the record (none: the defaults
    // only).
    static std::shared_ptr<QZDevice> create(const std::shared_ptr<QZDataDevice>& data = nullptr);
    // The same for a device class of a model.
    template <typename T>
    static std::shared_ptr<T> create(const std::shared_ptr<QZDataDevice>& data = nullptr) {
        auto device = std::make_shared<T>();
        device->initWithData(data);
        return device;
    }

    // Copies the record's fields (when given) and derives the defaults from
    // the class and the current fields. Called again on a device whose did,
    // model and name are set, it keeps those and derives the defaults anew.
    virtual void initWithData(const std::shared_ptr<QZDataDevice>& data);
    void init() { initWithData(nullptr); }
    // The same from a record the caller gives up: when nobody else holds it,
    // its texts and values move over instead of being copied. The record
    // may be this device itself (its fields read in already).
    void initWithRecord(std::shared_ptr<QZDataDevice>&& record);
    // Starts this device's own managers afresh: the current ones are let go
    // and each is made again on its first use.
    virtual void buildManagers();

    // This object as a device.
    std::shared_ptr<QZDevice> sharedDevice() { return std::static_pointer_cast<QZDevice>(shared_from_this()); }
    std::weak_ptr<QZDevice> weakDevice() { return sharedDevice(); }

    // ---- hooks of the device class -------------------------------------
    virtual std::uint64_t getDeviceType() const { return 0; }
    virtual bool canBeShared() const { return true; }
    virtual bool canBeDeleted() const { return true; }
    virtual std::string defaultIconName() const { return "device_icon_default"; }
    virtual std::string largeIconNameOfStatus(std::int64_t status) const { return "device_icon_default"; }
    virtual std::optional<std::string> largeIconURLOfStatus(std::int64_t status) const { return std::nullopt; }
    virtual std::string smallIconName() const { return "device_unknown_small_icon"; }
    virtual std::string guideImageNameOfOnline(bool online) const;
    virtual std::string guideLargeImageNameOfOnline(bool online) const { return ""; }
    virtual std::string shareImageName() const { return "device_share_unknown"; }
    virtual std::optional<std::string> markImageName() const { return std::nullopt; }
    // The localized text of "others".
    virtual std::string defaultName() const;
    virtual bool isDeviceAllowedToShown() const { return false; }
    virtual std::optional<std::string> getViewControllerClassName() const { return std::nullopt; }
    virtual std::string uapWifiNamePrefix(const std::optional<std::string>& model) const { return ""; }
    virtual std::string uapWifiPassword() const { return ""; }
    // "http://<web-home host>/faq.html".
    virtual std::string quickConnectGuideVideoUrl() const;
    // The name of the transport class the model uses; none here.
    virtual std::optional<std::string> iOTDeviceClass() const { return std::nullopt; }
    virtual void dynamicRegisterDeviceModel() {}

    // ---- instance hooks ------------------------------------------------
    // 0 here: the stored category is not consulted.
    virtual std::int64_t category() const { return 0; }
    virtual std::optional<std::string> customizedUnbindString() const { return std::nullopt; }
    virtual bool isSupportGroup() const { return false; }
    virtual bool isNeedGetExtraInfo() const { return false; }
    virtual void parseExtraInfo(const platform::Value& info) {}
    virtual void postActionOfSucceedConnect() {}
    // The result with which a finished bind reports the device bound.
    static constexpr std::int64_t kBindResultBound = 1;
    virtual void pushLocalCommand(const platform::Value& command, QZDeviceSuccessBlock success,
                                  QZDeviceFailureBlock failure) {}
    virtual std::optional<std::vector<std::string>> propertiesForSubscription() const { return std::nullopt; }
    virtual std::int64_t maxFirmwareUpdateFailCount() const { return 10; }

    // ---- derived answers -----------------------------------------------
    // 2 offline; else 0 switched on, 1 switched off.
    std::int64_t getStatus() const;
    // desc when it has text; else the online, offline or local text, then
    // for a shared device "shared from" and the owner's nickname.
    std::string getStatusDescription() const;
    std::string getOnlineStatusDescription() const;
    std::string getOfflineStatusDescription() const;
    std::string getUnbindStatusDescription() const;
    std::string getShareStatusDescription() const;
    bool isShowConnectButton() const;
    // Categories 0, 1 and 6.
    bool isShownInQuickConnectList() const;
    // The two dids equal as texts (exact case).
    bool isSameWithDevice(const std::shared_ptr<QZDataDevice>& other) const;
    // The model equals its base model.
    bool isBaseModel() const;
    bool isVirtual() const { return category() == kCategoryVirtual; }
    std::optional<std::string> bleDeviceUniqueID() const { return did(); }

    std::string resetPageUrlWithBase(const std::string& base) const;
    std::string normalResetPageUrl() const;
    std::string safeModeResetPageUrl() const;
    std::string lightStatusAfterReset() const;
    // The connect screens' texts for this device's firmware version type and
    // light type; none for a combination the light table lacks.
    std::optional<std::string> lightDescriptionOfConnectStatus(std::int64_t connectStatus) const;
    std::optional<platform::Value> connectFaqOfConnectStatus(std::int64_t connectStatus) const;

    // F6:E5:D4:C3:B2:A1 for a1b2c3d4e5f6: the first 12 characters upper-cased
    // as six pairs in reversed order; none for a shorter text.
    static std::optional<std::string> macString2ColonSprMacString(const std::string& mac);

    // Posts the change notification with the did and the type, on this
    // thread; nothing for a device without a did.
    void sendDeviceControllSucceedNotificationWithType(std::int64_t type);

    // The per-device status in the standard defaults ("extraInfo_<did>").
    // A null value stores nothing; the defaults are synchronised either way.
    void saveStatus(const platform::Value& status);
    platform::Value restoreStatus() const;

    // ---- commands ------------------------------------------------------
    // A JSON-RPC request sent by location: 1 the local network, where a
    // failure is reported ("OmbrikNetworkErrorLocal" and the exchange's code)
    // and moves the device to the cloud for its later commands; 2 the cloud.
    // Other locations send nothing.
    void sendRPC(const std::shared_ptr<QZDeviceRPCRequest>& request, QZDeviceSuccessBlock success,
                 QZDeviceFailureBlock failure);
    // Forwards to the transport; without one the failure block gets a
    // "OmbrikDeviceNoTransport" error at once.
    void sendPayload(const platform::Value& payload, QZDeviceSuccessBlock success, QZDeviceFailureBlock failure);
    // The network engine's next RPC id.
    std::int64_t getRPCNonce() const;

    // Payload helpers for device classes: nothing is sent while the payload
    // hook answers none.
    void getStatusWithSuccess(QZDeviceSuccessBlock success, QZDeviceFailureBlock failure);
    void powerOnDevice(bool on, QZDeviceSuccessBlock success, QZDeviceFailureBlock failure);
    void request(const platform::Value& payload, QZDeviceSuccessBlock success, QZDeviceFailureBlock failure,
                 std::function<void(const QZSafeDictionary&)> parseResponse);
    virtual std::optional<platform::Value> getStatusRequestPayload() const { return std::nullopt; }
    virtual bool parseGetStatusResponse(const QZSafeDictionary& reply) { return true; }
    virtual std::optional<platform::Value> powerOnRequestPayload(bool on) const { return std::nullopt; }
    virtual void parsePowerOnResponse(const QZSafeDictionary& reply, bool isOn) {}

    // ---- cloud operations ----------------------------------------------------
    // Each reports once through its blocks (when given), on the main queue.
    // Bind, delete and the custom bind hold the device weakly; the others
    // keep it until their reply has updated it.
    void unbindWithSuccess(QZDeviceResponseSuccess success, QZDeviceCloudFailure failure);
    // On success the name changes, the success block runs, then the change
    // notification (type 2).
    void changeName(const std::string& name, QZDeviceResponseSuccess success, QZDeviceCloudFailure failure);
    void cancelShareWithSuccess(QZDeviceResponseSuccess success, QZDeviceCloudFailure failure);
    void getVersionWithSuccess(QZDeviceResponseSuccess success, QZDeviceCloudFailure failure);
    void upgradeWithSuccess(QZDeviceSuccessBlock success, QZDeviceCloudFailure failure);
    // One fix with its placemark from the location manager, sent to the
    // cloud; a failed fix fails with its code as a remote error.
    void reportCurrentGPSWithSuccess(std::function<void(const QZDevicePlacemark&)> success,
                                     QZDeviceCloudFailure failure);
    using QZDataDevice::setShowMode;
    void setShowMode(std::int64_t mode, QZDeviceSuccessBlock success, QZDeviceCloudFailure failure);
    void getTimerListWithIdentify(const std::string& identify, QZDeviceTimerListSuccess success,
                                  QZDeviceCloudFailure failure);
    void getTimerGroupListWithIdentify(const std::string& identify, QZDeviceTimerGroupSuccess success,
                                       QZDeviceCloudFailure failure);
    // The group list when isSupportGroup (powerTimerList then holds its
    // timers in group order), otherwise the plain list.
    void getTimerListWithSuccess(QZDeviceTimerListSuccess success, QZDeviceCloudFailure failure);
    void editTimer(const std::shared_ptr<QZDataDeviceTimer>& timer, QZDeviceResponseSuccess success,
                   QZDeviceCloudFailure failure);
    void deleteTimerId(std::int64_t timerId, QZDeviceResponseSuccess success, QZDeviceCloudFailure failure);
    // The base class cannot write a whole list: failure with no error.
    virtual void setTimerList(const std::vector<std::shared_ptr<QZDataDeviceTimer>>& timers,
                              QZDeviceResponseSuccess success, QZDeviceCloudFailure failure);
    void getSubDeviceListWithSuccess(QZDeviceRecordsSuccess success, QZDeviceCloudFailure failure);
    void deleteWithComplete(std::function<void(std::int64_t result)> complete);

    virtual void bindWithCallback(QZDeviceBindCallback callback);
    void cancelBind();
    void notifyBindProcess(bool finished, std::int64_t ret, const platform::Value& info,
                           const QZDeviceBindCallback& callback);
    void notifyCustomBindProcess(bool finished, std::int64_t ret, const platform::Value& info);
    // A model's own bind procedure; reports through notifyCustomBindProcess.
    virtual void customBindImplementation(const QZDeviceBindCallback& callback) {}

    void subscribe(std::int64_t expire, std::function<void(bool)> completion);
    void subscribeAgain(std::function<void(bool)> completion);
    void unsubscribe(std::function<void(bool)> completion);

    // The timer list through the file cache ("timerList_<did>"); a did that
    // cannot be a file name stores and loads nothing.
    void saveTimerList();
    void restoreTimerListWithFinish(std::function<void(const std::optional<platform::Value>& loaded)> finish);

    // The bind manager, made on first use (safe from any thread).
    std::shared_ptr<QZDeviceBindManager> deviceBindManager() const;

    // A one-line description for logs; no token in it.
    std::string description() const;

#define QZ_FIELD(type, name, setter) \
    const type& name() const { return name##_; } \
    void setter(type v) { name##_ = std::move(v); }
#define QZ_RARE_FIELD(type, name, setter) \
    const type& name() const { return rare_.get().name; } \
    void setter(type v) { rare_.set(&Rare::name, std::move(v)); }
    QZ_FIELD(std::shared_ptr<QZIoTDevice>, iotDevice, setIotDevice)
    QZ_FIELD(std::uint64_t, deviceType, setDeviceType)
    QZ_FIELD(std::int64_t, location, setLocation)
    QZ_FIELD(std::int64_t, lastModified, setLastModified)
    QZ_FIELD(bool, isNew, setIsNew)
    QZ_FIELD(std::optional<std::string>, version, setVersion)
    QZ_FIELD(bool, isOpen, setIsOpen)
    QZ_FIELD(bool, isUpdate, setIsUpdate)
    QZ_FIELD(std::int64_t, deviceBindPattern, setDeviceBindPattern)
    QZ_FIELD(bool, isNeedAutoBindAfterDiscovery, setIsNeedAutoBindAfterDiscovery)
    QZ_RARE_FIELD(std::vector<std::shared_ptr<QZDataBase>>, shareUserList, setShareUserList)
    QZ_RARE_FIELD(std::vector<std::shared_ptr<QZDataBase>>, powerTimerList, setPowerTimerList)
    QZ_RARE_FIELD(std::vector<std::vector<std::shared_ptr<QZDataBase>>>, powerTimerGroupList, setPowerTimerGroupList)
    QZ_FIELD(bool, isFromServer, setIsFromServer)
    QZ_FIELD(bool, isCanBeShared, setIsCanBeShared)
    QZ_FIELD(bool, isCanBeDeleted, setIsCanBeDeleted)
    QZ_FIELD(bool, isCanBeRenamed, setIsCanBeRenamed)
    // None until the list merge hangs a first sub-device on this gateway.
    QZ_RARE_FIELD(std::optional<std::vector<std::shared_ptr<QZDevice>>>, subDevices, setSubDevices)
    QZ_RARE_FIELD(std::optional<std::string>, verifyCode, setVerifyCode)
    QZ_RARE_FIELD(platform::Value, powerMethod, setPowerMethod)
    QZ_FIELD(std::int64_t, deviceConnectPattern, setDeviceConnectPattern)
    QZ_FIELD(std::int64_t, firmwareVersionType, setFirmwareVersionType)
    QZ_FIELD(std::int64_t, lightType, setLightType)
    QZ_FIELD(bool, isCanControlWhenOffline, setIsCanControlWhenOffline)
    QZ_FIELD(std::uint64_t, btBindStyle, setBtBindStyle)
    QZ_FIELD(std::int64_t, permissionControl, setPermissionControl)
    QZ_FIELD(std::int64_t, wexinShare, setWexinShare)
    QZ_FIELD(bool, isShareReadonly, setIsShareReadonly)
    QZ_FIELD(std::int64_t, platform, setPlatform)
#undef QZ_RARE_FIELD
#undef QZ_FIELD
    void setCategory(std::int64_t v) { storedCategory_ = v; }

    // The manager of RPC on the local network, made on first use (safe from
    // any thread); none while no local network side is connected.
    std::shared_ptr<QZLocalRpcChannel> localDeviceRPCManager() const;
    // Whether the local RPC manager has been made yet; makes none.
    bool hasLocalDeviceRPCManager() const;

protected:
    // The category as set, for classes whose category hook reads it.
    std::int64_t storedCategory() const { return storedCategory_; }

private:
    // initWithData's second half: the defaults from the class and the
    // fields, the version and platform from the record's extra when there
    // was a record.
    void deriveFromFields(bool fromRecord);

    // Most devices never bind or talk locally, so their managers are made
    // only when first asked for; the mutex guards both pointers.
    mutable std::mutex managersMutex_;
    mutable std::shared_ptr<QZLocalRpcChannel> localDeviceRPCManager_;
    mutable std::shared_ptr<QZDeviceBindManager> deviceBindManager_;

    // What most devices never have (a custom bind under way, shares, timers,
    // sub-devices, a verification code, a power method): kept aside until
    // one is set.
    struct Rare {
        QZDeviceBindCallback customBindCallbackBlock;
        std::vector<std::shared_ptr<QZDataBase>> shareUserList;
        std::vector<std::shared_ptr<QZDataBase>> powerTimerList;
        std::vector<std::vector<std::shared_ptr<QZDataBase>>> powerTimerGroupList;
        std::optional<std::vector<std::shared_ptr<QZDevice>>> subDevices;
        std::optional<std::string> verifyCode;
        platform::Value powerMethod;
    };

    std::shared_ptr<QZIoTDevice> iotDevice_;
    std::uint64_t deviceType_ = 0;
    std::int64_t location_ = kLocationCloud;
    std::int64_t lastModified_ = 0;
    std::optional<std::string> version_;
    std::int64_t deviceBindPattern_ = 1;
    std::int64_t deviceConnectPattern_ = 0;
    std::int64_t firmwareVersionType_ = 2;
    std::int64_t lightType_ = 1;
    std::int64_t storedCategory_ = 0;
    std::uint64_t btBindStyle_ = 0;
    std::int64_t permissionControl_ = 0;
    std::int64_t wexinShare_ = 0;
    std::int64_t platform_ = 0;
    // The flags side by side, so that they share their words.
    bool isNew_ = false;
    bool isOpen_ = true;
    bool isUpdate_ = false;
    bool isNeedAutoBindAfterDiscovery_ = false;
    bool isFromServer_ = false;
    bool isCanBeShared_ = true;
    bool isCanBeDeleted_ = true;
    bool isCanBeRenamed_ = true;
    bool isCanControlWhenOffline_ = false;
    bool isShareReadonly_ = false;
    QZRareFields<Rare> rare_;
};
