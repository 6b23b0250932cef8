/*
 * Asks the platform's reachability monitor for its status at each call and translates it into the
 * kit's three state numbers.
 */
#include "ZoPushSDK/ZoPushNetState.h"

const std::shared_ptr<ZoPushNetState>& ZoPushNetState::sharedSingleton() {
    // Never destroyed: the kit's request queues may still ask it while the
    // process exits.
    static const auto* shared = new std::shared_ptr<ZoPushNetState>(std::make_shared<ZoPushNetState>());
    return *shared;
}

ZoPushNetState::ZoPushNetState() : object_(platform::ReachabilityMonitor::forInternetConnection()) {}

std::int32_t ZoPushNetState::getNetworkStatus() const {
    using Status = platform::NetworkFacts::ReachabilityStatus;
    if (!object_) return kNotReachable;
    switch (object_->currentStatus()) {
        case Status::ViaWiFi: return kReachableViaWiFi;
        case Status::ViaWWAN: return kReachableViaWWAN;
        // Any other status counts as not reachable, and doPerformRequest then sends nothing.
        default: return kNotReachable;
    }
}
