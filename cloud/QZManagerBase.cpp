/*
 * Keeps at most one request per manager and turns its outcome into notifications. sendRequest()
 * drops the kept request, asks the subclass for a new one and gives it to the network engine with
 * two blocks: a reply goes to a virtual hook, a failure is posted under the UI name with its code.
 * Both notification names contain the object's address, so two managers with the same identify
 * string don't hear each other. Observing starts in the constructor and ends in the destructor.
 */
#include "cloud/QZManagerBase.h"

#include <cstdio>

#include "cloud/QZBaseRequest.h"
#include "cloud/QZNetworkEngine.h"
#include "cloud/QZRequestHandle.h"
#include "platform/NotificationCenter.h"

QZManagerBase::QZManagerBase(std::string managerIdentify) : managerIdentify_(std::move(managerIdentify)) {
    registerNotification();
}

QZManagerBase::~QZManagerBase() {
    // The last holder may let go on any thread: no sequence check here.
    if (requestOperation_) requestOperation_->cancel();
    unregisterNetworkNotification();
}

std::string QZManagerBase::pointerText(const void* pointer) {
    // The longest text fits: "0x", 16 digits of a 64-bit address and the closing zero make 19
    // bytes.
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer)));
    return text;
}

std::string QZManagerBase::notificationNameForNetWork() const {
    return managerIdentify_ + "_NetWork_" + pointerText(this);
}

std::string QZManagerBase::notificationNameForUIUpdate() const {
    return managerIdentify_ + "_UI_" + pointerText(this);
}

void QZManagerBase::registerNotification() { registerNetworkNotification(); }

void QZManagerBase::registerNetworkNotification() {
    // The observation holds the manager by address only; the destructor ends it.
    platform::NotificationCenter::defaultCenter().addObserver(
        this, notificationNameForNetWork(), nullptr, nullptr,
        [this](const platform::Notification& notification) { processNetWorkNotification(notification); });
}

void QZManagerBase::unregisterNetworkNotification() { platform::NotificationCenter::defaultCenter().removeObserver(this); }

void QZManagerBase::cancelRequest() {
    checkSequence();
    if (requestOperation_) {
        requestOperation_->cancel();
        requestOperation_.reset();
    }
}

std::shared_ptr<QZRequestHandle> QZManagerBase::sendSignedRequest(const std::shared_ptr<QZBaseRequest>& request,
                                                                  Success success, Failure failure) {
    return QZNetworkEngine::sharedInstance()->sendRequest(request, std::move(success), std::move(failure));
}

void QZManagerBase::sendRequest() {
    // The old request goes first, so its late reply can't be taken for the new one's.
    cancelRequest();
    baseRequest_ = packageRequest();
    // The blocks hold the manager weakly, so a running request doesn't keep it alive; once it is
    // gone, lock() gives nothing and the outcome is dropped.
    std::weak_ptr<QZManagerBase> weak = weak_from_this();
    requestOperation_ = sendSignedRequest(
        baseRequest_,
        [weak](const QZSafeDictionary& reply) {
            if (auto self = weak.lock()) {
                self->disposeSucceedResponseAndNotifyUI(reply);
                self->requestOperation_.reset();
            }
        },
        [weak](const platform::Error& error) {
            if (auto self = weak.lock()) {
                self->disposeFailedResponseAndNotifyUI(error.code());
                self->requestOperation_.reset();
            }
        });
}

void QZManagerBase::disposeFailedResponseAndNotifyUI(std::int64_t code) {
    platform::Value userInfo;
    userInfo.set(kResponseCodeKey, platform::Value(code));
    platform::NotificationCenter::defaultCenter().post(notificationNameForUIUpdate(), nullptr, std::move(userInfo));
}
