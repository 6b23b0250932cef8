#pragma once

#include <memory>
#include <mutex>

#include "platform/NetworkFacts.h"

namespace platform {

// A reachability monitor of the general internet route: answers the current
// status from the shared network facts at each query and, between
// startNotifier() and stopNotifier(), posts kReachabilityChangedNotification
// (with this monitor as sender) on the default notification centre each time
// checkForChange() finds the status changed. Hosts call checkForChange() when
// the machine's network changes. Thread-safe.
class ReachabilityMonitor {
public:
    static constexpr const char* kReachabilityChangedNotification = "kNetworkReachabilityChangedNotification";

    static std::shared_ptr<ReachabilityMonitor> forInternetConnection();

    NetworkFacts::ReachabilityStatus currentStatus() const;
    bool startNotifier();
    void stopNotifier();
    bool isNotifying() const;
    // Posts the change notification when notifying and the status differs
    // from the last one seen; answers whether it posted.
    bool checkForChange();

private:
    mutable std::mutex mutex_;
    bool notifying_ = false;
    NetworkFacts::ReachabilityStatus last_ = NetworkFacts::ReachabilityStatus::Unknown;
};

}  // namespace platform
