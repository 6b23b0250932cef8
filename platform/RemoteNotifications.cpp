/*
 * Keeps notification state in memory behind one mutex per object, while a separate mutex guards
 * the process-wide slot that holds the shared object. Registering and unregistering both change
 * the state and append to the call log; badge, version and local notification changes leave no
 * entry there. Lists are handed out as copies, so a caller can walk them without the lock.
 */
#include "platform/RemoteNotifications.h"

namespace platform {

namespace {

std::mutex& sharedMutex() {
    static std::mutex mutex;
    return mutex;
}

// The reference is to be used only while sharedMutex() is held.
std::shared_ptr<RemoteNotifications>& sharedSlot() {
    static std::shared_ptr<RemoteNotifications> slot;
    return slot;
}

}  // namespace

std::shared_ptr<RemoteNotifications> RemoteNotifications::shared() {
    std::lock_guard lock(sharedMutex());
    auto& slot = sharedSlot();
    if (!slot) slot = std::make_shared<RemoteNotifications>();
    return slot;
}

void RemoteNotifications::setShared(std::shared_ptr<RemoteNotifications> notifications) {
    std::lock_guard lock(sharedMutex());
    // A null pointer just empties the slot; the next shared() call fills it. Callers still holding
    // the previous object keep it alive.
    sharedSlot() = std::move(notifications);
}

double RemoteNotifications::systemVersion() const {
    std::lock_guard lock(mutex_);
    return systemVersion_;
}

void RemoteNotifications::setSystemVersion(double version) {
    std::lock_guard lock(mutex_);
    systemVersion_ = version;
}

void RemoteNotifications::registerUserNotificationSettings(std::uint64_t types) {
    std::lock_guard lock(mutex_);
    // Replaces the earlier mask rather than adding to it: 4 after 3 leaves 4, not 7. The
    // registered flag stays as it was.
    types_ = types;
    calls_.push_back({Call::Kind::RegisterUserNotificationSettings, types});
}

void RemoteNotifications::registerForRemoteNotifications() {
    std::lock_guard lock(mutex_);
    registered_ = true;
    // The logged 0 means that this call carries no types; types_ keeps its earlier mask.
    calls_.push_back({Call::Kind::RegisterForRemoteNotifications, 0});
}

void RemoteNotifications::registerForRemoteNotificationTypes(std::uint64_t types) {
    std::lock_guard lock(mutex_);
    registered_ = true;
    types_ = types;
    calls_.push_back({Call::Kind::RegisterForRemoteNotificationTypes, types});
}

void RemoteNotifications::unregisterForRemoteNotifications() {
    std::lock_guard lock(mutex_);
    // Only the flag is cleared, so registeredTypes() still answers the last mask.
    registered_ = false;
    calls_.push_back({Call::Kind::UnregisterForRemoteNotifications, 0});
}

bool RemoteNotifications::isRegisteredForRemoteNotifications() const {
    std::lock_guard lock(mutex_);
    return registered_;
}

std::uint64_t RemoteNotifications::registeredTypes() const {
    std::lock_guard lock(mutex_);
    return types_;
}

std::int64_t RemoteNotifications::applicationIconBadgeNumber() const {
    std::lock_guard lock(mutex_);
    return badge_;
}

void RemoteNotifications::setApplicationIconBadgeNumber(std::int64_t number) {
    std::lock_guard lock(mutex_);
    badge_ = number;
}

void RemoteNotifications::scheduleLocalNotification(std::string identifier) {
    std::lock_guard lock(mutex_);
    // Identifiers are kept in the order scheduled, and a repeated one is listed again.
    localNotifications_.push_back(std::move(identifier));
}

std::vector<std::string> RemoteNotifications::scheduledLocalNotifications() const {
    std::lock_guard lock(mutex_);
    return localNotifications_;
}

void RemoteNotifications::cancelAllLocalNotifications() {
    std::lock_guard lock(mutex_);
    localNotifications_.clear();
}

std::vector<RemoteNotifications::Call> RemoteNotifications::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace platform
