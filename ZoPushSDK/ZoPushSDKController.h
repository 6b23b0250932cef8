#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ZoPushSDK/ZoPushSDKDelegate.h"
#include "ZoPushSDK/ZoPushXmppConnecting.h"
#include "platform/Value.h"

class ZoPushNetWorkUtils;
class KNXmppMessageFilter;
namespace platform {
class DispatchQueue;
class ObservationToken;
}  // namespace platform

// The push kit's controller: runs the kit's HTTP requests one at a time on a
// serial task queue, keeps what the service assigned in the kit's store,
// registers with the platform's remote-notification service, starts and
// stops the push connection, and reports every outcome to the delegate on
// the main thread. Its public operations are called on the main thread.
class ZoPushSDKController : public std::enable_shared_from_this<ZoPushSDKController> {
  public:
    // Result codes as the delegate sees them (the transport's are those of
    // ZoPushNetWorkBaseUtils).
    static constexpr std::int32_t kResultOK = 0;
    static constexpr std::int32_t kResultInFlight = -4;
    static constexpr std::int32_t kResultBadArgument = -5;
    static constexpr std::int32_t kResultNoUserId = -100;
    static constexpr std::int32_t kResultNoRegId = -101;
    // The service's code that asks for a new registration.
    static constexpr std::int64_t kServiceCodeReRegister = 66007;
    // A cached list answers while 0 < age < this many seconds.
    static constexpr double kListCacheSeconds = 1800;
    // Notification types: badge, sound and alert.
    static constexpr std::uint64_t kAllNotificationTypes = 7;
    static constexpr double kSettingsRegistrationVersion = 8.0;

    static constexpr const char* kMessageIdKey = "_id_";
    static constexpr const char* kNotifyClickType = "bar:click";

    // The controller of the process, made once (its notification observers
    // registered) on the shared endpoint table.
    static const std::shared_ptr<ZoPushSDKController>& sharedZoPushSDKSingleton();
    // A controller on `network` (the shared endpoint table when null), its
    // notification observers registered.
    static std::shared_ptr<ZoPushSDKController> create(std::shared_ptr<ZoPushNetWorkUtils> network = nullptr);

    ZoPushSDKController(std::shared_ptr<ZoPushNetWorkUtils> network);
    ~ZoPushSDKController();
    ZoPushSDKController(const ZoPushSDKController&) = delete;
    ZoPushSDKController& operator=(const ZoPushSDKController&) = delete;

    void setDelegate(std::weak_ptr<ZoPushSDKDelegate> delegate);
    std::shared_ptr<ZoPushSDKDelegate> delegate() const;
    void setNotificationType(std::uint64_t types);
    std::uint64_t notificationType() const;
    // The maker of the push connector and channel; without one no connection
    // starts.
    void setXmppFactory(std::shared_ptr<ZoPushXmppFactory> factory);
    const std::shared_ptr<ZoPushNetWorkUtils>& network() const { return network_; }
    std::shared_ptr<platform::DispatchQueue> getTaskQueue();

    // Registration and its stored state.
    void syncSDKFlag();
    void resetZoPushInfo();
    void resetRegisterInfo();
    void clearDeviceToken();
    void requestRegisterZoPushWithLogName(const std::string& logName);
    void reqeustRegisterToken(const std::optional<std::string>& token, const std::optional<std::string>& logName);
    void requestUnregisterTokenWithLogName(const std::string& logName);
    void zoPushRequestResult(std::int32_t code, const std::optional<std::string>& selector,
                             const platform::Value& data);
    void operateError(const platform::Value& data);

    // Aliases, accounts, topics, their lists and the click report.
    void requestSetAlias(const std::optional<std::string>& alias, const std::string& logName);
    void requestUnSetAlias(const std::optional<std::string>& alias, const std::string& logName);
    void requestSetAccount(const std::optional<std::string>& account, const std::string& logName);
    void requestUnSetAccount(const std::optional<std::string>& account, const std::string& logName);
    void requestSubscribe(const platform::Value& topics, const std::string& logName);
    void requestUnsubscribe(const platform::Value& topics, const std::string& logName);
    void requestAliasListWithLogName(const std::string& logName);
    void requestTopicListWithLogName(const std::string& logName);
    void requestAccountListWithLogName(const std::string& logName);
    void requestAppNotifyMsgID(const std::optional<std::string>& messageId, const std::string& logName);

    // The platform's notifications and the push connection.
    void registerAPNS();
    void unregisterAPNS();
    void enableConnect();
    bool enableXMPP() const;
    void checkOrStartXMPP();
    void endXMPP();
    void registerNotifyCenter();
    void doAppWillEnterForeground();
    void doAppDidEnterBackground();
    void handleReceiveRemoteNotification(const platform::Value& notification);
    std::shared_ptr<ZoPushXmppChanneling> getXMPP() const;
    std::shared_ptr<ZoPushXmppConnecting> xmppConnector() const;

    // The application's entries that every request form starts with.
    static platform::Value commonForm();

  private:
    struct ListKind;
    struct TagKind;

    void registerToken(const std::string& token, const std::optional<std::string>& logName, bool answerFromStore);
    // Runs `endpoint` with the form that `buildForm` makes on the task queue,
    // then `done` on the main queue with the code and the output.
    void perform(const char* endpoint, std::function<platform::Value()> buildForm,
                 std::function<void(std::int32_t, platform::Value&)> done);
    void requestTag(const TagKind& kind, bool set, const std::optional<std::string>& value,
                    const std::string& logName);
    void requestTopics(bool subscribe, const platform::Value& topics, const std::string& logName);
    void requestList(const ListKind& kind, const std::string& logName);

    std::shared_ptr<ZoPushNetWorkUtils> network_;
    mutable std::mutex mutex_;
    std::weak_ptr<ZoPushSDKDelegate> iDelegate_;
    std::shared_ptr<platform::DispatchQueue> objTaskQueue_;
    std::uint64_t nNotifyType_ = 0;
    bool blnRegisterZoPush_ = false;
    bool blnRegisterToken_ = false;
    bool blnUnregisterToken_ = false;
    bool enableXMPP_ = false;
    std::shared_ptr<ZoPushXmppFactory> xmppFactory_;
    std::shared_ptr<ZoPushXmppConnecting> objXMPPConnector_;
    std::shared_ptr<ZoPushXmppChanneling> objXMPPChannel_;
    std::shared_ptr<platform::ObservationToken> foregroundToken_;
    std::shared_ptr<platform::ObservationToken> backgroundToken_;
};
