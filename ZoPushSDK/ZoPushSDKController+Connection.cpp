// The platform's remote notifications, the push connection, the application's
// life cycle and the intake of remote notifications.
#include "ZoPushSDK/KNXmppMessageFilter.h"
#include "ZoPushSDK/ZoPushSDKController.h"
#include "ZoPushSDK/ZoPushSDKCoreParam.h"
#include "ZoPushSDK/ZoPushSDKPreferenceUtil.h"
#include "platform/ApplicationNotifications.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/RemoteNotifications.h"

using platform::Value;

// A type mask of 0 means that none was chosen; it is replaced by all types and saved, so
// notificationType() returns the replacement afterwards. The lock is released before the platform
// is called.
void ZoPushSDKController::registerAPNS() {
    auto notifications = platform::RemoteNotifications::shared();
    std::uint64_t types;
    {
        std::lock_guard lock(mutex_);
        if (nNotifyType_ == 0) nNotifyType_ = kAllNotificationTypes;
        types = nNotifyType_;
    }
    // From this system version on, the permitted types and the remote registration are two
    // separate calls; below it one call carries both.
    if (notifications->systemVersion() >= kSettingsRegistrationVersion) {
        notifications->registerUserNotificationSettings(types);
        notifications->registerForRemoteNotifications();
    } else {
        notifications->registerForRemoteNotificationTypes(types);
    }
}

void ZoPushSDKController::unregisterAPNS() { platform::RemoteNotifications::shared()->unregisterForRemoteNotifications(); }

void ZoPushSDKController::enableConnect() {
    // Outside a distribution setup the flag stays unset, so checkOrStartXMPP() opens no
    // connection.
    if (!ZoPushSDKCoreParam::isDistribution()) return;
    std::lock_guard lock(mutex_);
    enableXMPP_ = true;
}

bool ZoPushSDKController::enableXMPP() const {
    std::lock_guard lock(mutex_);
    return enableXMPP_;
}

// Replaces any current connection with a new one for the stored user. It needs the connect flag, a
// user id, a resource id and a factory; if one is missing it returns silently and leaves an
// existing connection alone.
void ZoPushSDKController::checkOrStartXMPP() {
    if (!enableXMPP()) return;
    auto userId = ZoPushSDKPreferenceUtil::getStringWithKey(ZoPushSDKPreferenceUtil::kUserId);
    if (!userId || userId->empty()) return;
    const std::string resource = ZoPushSDKCoreParam::getResourceID();
    if (resource.empty()) return;
    std::shared_ptr<ZoPushXmppFactory> factory;
    {
        std::lock_guard lock(mutex_);
        factory = xmppFactory_;
    }
    if (!factory) return;
    const ZoPushXmppAddress address{*userId, ZoPushSDKCoreParam::getXMPPDomain(), resource};
    // The connector being replaced closes its connection before the new one
    // starts, so two connections never bind the same identity at once.
    std::shared_ptr<ZoPushXmppConnecting> previous;
    {
        // Taking the connector out and clearing the channel under one lock means other callers see
        // neither during the switch. The wait below runs without the lock, so getXMPP() or
        // delegate() called meanwhile is not held up by it.
        std::lock_guard lock(mutex_);
        previous = std::move(objXMPPConnector_);
        objXMPPChannel_.reset();
    }
    if (previous) previous->disconnectServerAndWait();
    previous.reset();
    auto connector = factory->makeConnector(address);
    auto channel = factory->makeChannel();
    // By now the previous connection is closed, so a factory that yields no connector or channel
    // leaves the controller without a connection.
    if (!connector || !channel) return;
    {
        std::lock_guard lock(mutex_);
        objXMPPConnector_ = connector;
        objXMPPChannel_ = channel;
    }
    channel->setObjXmppConnector(connector);
    std::weak_ptr<ZoPushSDKDelegate> receiver;
    {
        // The channel receives the delegate that is set at this moment; setDelegate() does not
        // pass a later one on to it.
        std::lock_guard lock(mutex_);
        receiver = iDelegate_;
    }
    channel->setObjConnectDelegate(receiver);
    // The channel is fully wired and attached before connecting, so the connection does not start
    // without a receiver.
    connector->addXmppChannel(channel);
    connector->connectServer();
}

void ZoPushSDKController::endXMPP() {
    if (auto connector = xmppConnector()) connector->disconnectServer();
}

// Needs an object already owned by a shared_ptr, otherwise weak_from_this() is empty and both
// handlers do nothing. The weak capture keeps the notification center from holding the controller
// alive, and the observer pointer is what the destructor uses to remove both entries.
void ZoPushSDKController::registerNotifyCenter() {
    auto& center = platform::NotificationCenter::defaultCenter();
    std::weak_ptr<ZoPushSDKController> weak = weak_from_this();
    foregroundToken_ = center.addObserver(this, platform::kApplicationWillEnterForegroundNotification, nullptr,
                                          nullptr, [weak](const platform::Notification&) {
                                              if (auto self = weak.lock()) self->doAppWillEnterForeground();
                                          });
    backgroundToken_ = center.addObserver(this, platform::kApplicationDidEnterBackgroundNotification, nullptr,
                                          nullptr, [weak](const platform::Notification&) {
                                              if (auto self = weak.lock()) self->doAppDidEnterBackground();
                                          });
}

void ZoPushSDKController::doAppWillEnterForeground() {
    if (auto connector = xmppConnector()) connector->checkConnectionWhileBecomeActive();
}

void ZoPushSDKController::doAppDidEnterBackground() {
    if (auto connector = xmppConnector()) connector->checkConnectionWhileResignActive();
}

void ZoPushSDKController::handleReceiveRemoteNotification(const Value& notification) {
    if (!notification.isDictionary() || notification.empty()) return;
    auto messageId = notification.getString(kMessageIdKey);
    // The message id is what the filter decides on, so a notification without one is dropped
    // before the filter is asked.
    if (!messageId || messageId->empty()) return;
    // A true answer from the filter ends the handling here, and the delegate hears nothing.
    if (KNXmppMessageFilter::sharedSingleton()->select(*messageId)) return;
    auto self = shared_from_this();
    // The block holds the controller until it has run, and it looks the delegate up at that time,
    // so a delegate replaced or released in the meantime is respected.
    platform::DispatchQueue::main()->async([self, notification] {
        if (auto receiver = self->delegate()) receiver->zoPushReceiveNotification(notification);
    });
}

std::shared_ptr<ZoPushXmppChanneling> ZoPushSDKController::getXMPP() const {
    std::lock_guard lock(mutex_);
    return objXMPPChannel_;
}

std::shared_ptr<ZoPushXmppConnecting> ZoPushSDKController::xmppConnector() const {
    std::lock_guard lock(mutex_);
    return objXMPPConnector_;
}
