#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ZoPushSDK/ZoPushSDKDelegate.h"
#include "cloud/QZNetworkEngine.h"
#include "cloud/QZPushBinding.h"
#include "platform/Value.h"

class QZPushHandlerBase;

// The application's push bridge: it registers with the push kit as its
// delegate, binds the phone's push registration to the signed-in account in
// the IoT cloud and removes that binding, keeps the registration id that the
// push kit hands out, and dispatches received pushes by their type to the
// registered handlers, keeping the last one no handler took for a replay.
// Used on the main thread.
class QZPushManager : public ZoPushSDKDelegate,
                      public QZPushBinding,
                      public std::enable_shared_from_this<QZPushManager> {
public:
    // The kit's log name of the device-token registration.
    static constexpr const char* kBindDeviceTokenSelector = "bindDeviceToken:";
    // Retries after the first bind request.
    static constexpr std::uint64_t kMaxBindRetries = 3;
    // The alert text of a test push.
    static constexpr const char* kTestAlert = "alert";

    static std::shared_ptr<QZPushManager> sharedInstance();

    // Sends "/zopush/add" with the phone's unique id and the registration id;
    // a failure, or a reply whose "result" is not 1, is sent again at once,
    // up to three more times. Reports nothing.
    void bindDevice() override;
    // Sends "/zopush/unreg" with the phone's unique id; the blocks get the
    // engine's outcome unchanged.
    void unbindDeviceSuccess(QZNetworkEngine::Success success, QZNetworkEngine::Failure failure) override;

    // The registration id from the push kit; none until it reports one.
    std::optional<std::string> regId() const;
    std::uint64_t retryTimes() const;
    void setRetryTimes(std::uint64_t times);

    // The kit's success report: a device-token registration's "regid"
    // becomes the registration id (none when absent); other reports change
    // nothing.
    void zoPushRequestSuccWithSelector(const std::string& selector, const platform::Value& data) override;

    // Registers with the push kit, this bridge as its delegate.
    void registerZoPush();
    // Hands the platform's device token to the push kit.
    void bindDeviceToken(const std::optional<platform::Bytes>& token);

    // A received push: reports the click to the kit, then runs the text
    // route with the payload's "p" and its "aps" alert.
    void didReceivePush(const platform::Value& payload, bool inForeground);
    // "type,param,…": the handler of the type gets the parameters, the alert
    // text ("" when none) and the foreground flag; a push no handler takes is
    // cached whole. Fewer than two items do nothing.
    void handlePushMessage(const std::optional<std::string>& message, const std::optional<std::string>& alert);
    // The handler of `type` gets the dictionary; one no handler takes is
    // cached in its JSON text, with its "alertMessage" as the alert.
    void handlePushMessageDict(const platform::Value& params, const std::string& type);
    // Runs the text route with the cached push, if any.
    void checkAndhandleCachedPush();
    void testPushMessage(const std::optional<std::string>& message);
    // Files the handler under its push type (a second one replaces the first).
    void registerPushHandler(const std::shared_ptr<QZPushHandlerBase>& handler);
    void clearAppBadgeNumber();
    void clearAppBadgeNumberAndNotifications();

    std::optional<std::string> cachedPushMsg() const;
    std::optional<std::string> cachedPushAlert() const;
    bool inForeground() const;

    // Test hook: no registration id, counter at 0.

private:
    // One bind and its retries; each bind call has its own count.
    struct BindChain {
        std::uint64_t generation = 0;
        std::uint64_t retries = 0;
    };
    void sendBind(const std::shared_ptr<BindChain>& chain);
    // Runs the handler's answer through the cache rules.
    void settle(bool handled, std::optional<std::string> message, std::optional<std::string> alert);
    std::shared_ptr<QZPushHandlerBase> handlerFor(const std::string& type) const;

    mutable std::mutex mutex_;
    std::optional<std::string> regId_;
    std::optional<std::string> cachedPushMsg_;
    std::optional<std::string> cachedPushAlert_;
    bool inForeground_ = false;
    std::map<std::string, std::shared_ptr<QZPushHandlerBase>> pushHandlers_;
    std::uint64_t retryTimes_ = 0;
    std::uint64_t bindGeneration_ = 0;
};
