#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cloud/QZNetworkEngine.h"
#include "platform/Value.h"

// The application's push bridge: it binds the phone's push registration to
// the signed-in account in the IoT cloud and removes that binding, and keeps
// the registration id that the push kit hands out. Used on the main thread.
class QZPushManager : public std::enable_shared_from_this<QZPushManager> {
public:
    // The kit's log name of the device-token registration.
    static constexpr const char* kBindDeviceTokenSelector = "bindDeviceToken:";
    // Retries after the first bind request.
    static constexpr std::uint64_t kMaxBindRetries = 3;

    static std::shared_ptr<QZPushManager> sharedInstance();

    // Sends "/zopush/add" with the phone's unique id and the registration id;
    // a failure, or a reply whose "result" is not 1, is sent again at once,
    // up to three more times. Reports nothing.
    void bindDevice();
    // Sends "/zopush/unreg" with the phone's unique id; the blocks get the
    // engine's outcome unchanged.
    void unbindDeviceSuccess(QZNetworkEngine::Success success, QZNetworkEngine::Failure failure);

    // The registration id from the push kit; none until it reports one.
    std::optional<std::string> regId() const;
    std::uint64_t retryTimes() const;
    void setRetryTimes(std::uint64_t times);

    // The kit's success report: a device-token registration's "regid"
    // becomes the registration id (none when absent); other reports change
    // nothing.
    void zoPushRequestSuccWithSelector(const std::string& selector, const platform::Value& data);

    // Test hook: no registration id, counter at 0.

private:
    mutable std::mutex mutex_;
    std::optional<std::string> regId_;
    std::uint64_t retryTimes_ = 0;
};
