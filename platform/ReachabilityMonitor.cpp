/*
 * Compares each fresh status with the last one kept and announces a difference only while
 * notifying is on.
 */
#include "platform/ReachabilityMonitor.h"

#include "platform/NotificationCenter.h"

namespace platform {

std::shared_ptr<ReachabilityMonitor> ReachabilityMonitor::forInternetConnection() {
    return std::make_shared<ReachabilityMonitor>();
}

NetworkFacts::ReachabilityStatus ReachabilityMonitor::currentStatus() const {
    auto facts = NetworkFacts::shared();
    return facts ? facts->internetStatus() : NetworkFacts::ReachabilityStatus::NotReachable;
}

bool ReachabilityMonitor::startNotifier() {
    auto status = currentStatus();
    std::lock_guard lock(mutex_);
    notifying_ = true;
    // The status at the start is the baseline, so a change that came before it is not posted.
    last_ = status;
    return true;
}

void ReachabilityMonitor::stopNotifier() {
    std::lock_guard lock(mutex_);
    notifying_ = false;
}

bool ReachabilityMonitor::isNotifying() const {
    std::lock_guard lock(mutex_);
    return notifying_;
}

bool ReachabilityMonitor::checkForChange() {
    auto status = currentStatus();
    {
        std::lock_guard lock(mutex_);
        if (!notifying_ || status == last_) return false;
        last_ = status;
    }
    // Posted after the lock is let go: the mutex is not recursive, so an observer calling back
    // into this monitor on this thread would otherwise deadlock.
    NotificationCenter::defaultCenter().post(kReachabilityChangedNotification, this);
    return true;
}

}  // namespace platform
