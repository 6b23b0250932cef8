#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/QZBaseRequest.h"
#include "cloud/QZBaseResponse.h"
#include "platform/NotificationCenter.h"
#include "platform/Value.h"

class QZDevice;

// "/zopush/eventsub" (with "expire") and "/zopush/eventunsub".
class QZDeviceSubscribeRequest : public QZBaseRequest {
public:
    static constexpr const char* kSubscribeApi = "/zopush/eventsub";
    static constexpr const char* kUnsubscribeApi = "/zopush/eventunsub";
    std::optional<std::string> api() const override {
        return std::string(isSubscription ? kSubscribeApi : kUnsubscribeApi);
    }
    platform::Value jsonObject() const override;
    bool isSubscription = true;
    std::optional<std::string> dId;
    std::int64_t pId = 0;
    std::optional<std::string> pushId;
    std::optional<platform::List> props;
    std::int64_t expire = 0;
};

// success = the result's "ret" read as a boolean.
class QZDeviceSubscribeResponse : public QZBaseResponse {
public:
    static std::shared_ptr<QZDeviceSubscribeResponse> responseWithJSONObject(const QZSafeDictionary& reply);
    bool success = false;
};

// The phone's subscriptions to property changes of devices: per did a record
// {"did", "pid", "properties", "expire"}, sent with the push registration id.
// Records live for the process; a successful unsubscription removes one.
// Main thread only.
class QZDeviceSubscribeManager {
public:
    using Completion = std::function<void(bool)>;
    static constexpr std::int64_t kDefaultExpire = 60;

    static std::shared_ptr<QZDeviceSubscribeManager> sharedInstance();

    void subscribe(const std::shared_ptr<QZDevice>& device, const std::optional<std::vector<std::string>>& properties,
                   std::int64_t expire, Completion completion);
    void subscribeAgain(const std::string& did, Completion completion);
    void unsubscribe(const std::string& did, Completion completion);
    bool isSubscribed(const std::string& did) const { return subscriptions_.count(did) != 0; }
    std::vector<std::string> subscriptions() const;
    std::optional<platform::Value> findSubscription(const std::string& did) const;
    platform::Value& buildSubscription(const std::string& did);
    std::shared_ptr<QZDeviceSubscribeRequest> packageRequest(const platform::Value& record, bool isSubscription) const;
    void performSubcribe(const std::optional<platform::Value>& record, bool isSubscription, Completion completion);
    void storeSubscriptions(Completion completion) { storeOrRestoreSubscriptions(true, std::move(completion)); }
    void restoreSubscriptions(Completion completion) { storeOrRestoreSubscriptions(false, std::move(completion)); }
    void storeOrRestoreSubscriptions(bool store, Completion completion);

    static std::string notificationName(const std::string& did);
    // The callback receives the device's notifications until removeObserver.
    void addObserver(const void* observer, const std::shared_ptr<QZDevice>& device,
                     platform::NotificationCenter::Callback callback);
    void removeObserver(const void* observer);
    // Posts the device's notification; the data goes in the user info under
    // "data".
    void notifyDataChanged(const platform::Value& data, const std::shared_ptr<QZDevice>& device);

private:
    std::map<std::string, platform::Value> subscriptions_;
};
