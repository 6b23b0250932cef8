#include "push/QZPushManager.h"
#include "platform/Context.h"

#include "cloud/QZKeychainManager.h"
#include "push/QZZoPushRequests.h"

std::shared_ptr<QZPushManager> QZPushManager::sharedInstance() {
    return platform::Context::current()->instance<QZPushManager>();
}

std::optional<std::string> QZPushManager::regId() const {
    std::lock_guard lock(mutex_);
    return regId_;
}

std::uint64_t QZPushManager::retryTimes() const {
    std::lock_guard lock(mutex_);
    return retryTimes_;
}

void QZPushManager::setRetryTimes(std::uint64_t times) {
    std::lock_guard lock(mutex_);
    retryTimes_ = times;
}

void QZPushManager::bindDevice() {
    auto request = std::make_shared<QZZoPushRegRequest>();
    request->deviceId = QZKeychainManager::sharedInstance()->getUUID();
    request->pushId = regId();
    std::weak_ptr<QZPushManager> weak = weak_from_this();
    auto retry = [weak] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex_);
            if (self->retryTimes_ >= kMaxBindRetries) {
                // Given up; nobody is told.
                self->retryTimes_ = 0;
                return;
            }
            ++self->retryTimes_;
        }
        self->bindDevice();
    };
    QZNetworkEngine::sharedInstance()->sendRequest(
        request,
        [weak, retry](const QZSafeDictionary& reply) {
            auto self = weak.lock();
            if (!self) return;
            if (QZZoPushRegResponse::responseWithJSONObject(reply)->result() == 1) {
                self->setRetryTimes(0);
            } else {
                retry();
            }
        },
        [retry](const platform::Error&) { retry(); });
}

void QZPushManager::unbindDeviceSuccess(QZNetworkEngine::Success success, QZNetworkEngine::Failure failure) {
    auto request = std::make_shared<QZZoPushUnregRequest>();
    request->deviceId = QZKeychainManager::sharedInstance()->getUUID();
    QZNetworkEngine::sharedInstance()->sendRequest(request, std::move(success), std::move(failure));
}

void QZPushManager::zoPushRequestSuccWithSelector(const std::string& selector, const platform::Value& data) {
    if (selector != kBindDeviceTokenSelector) return;
    std::optional<std::string> id;
    if (const platform::Value* value = data.find("regid")) {
        if (const std::string* text = value->asString()) id = *text;
    }
    std::lock_guard lock(mutex_);
    regId_ = std::move(id);
}
