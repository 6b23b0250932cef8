#pragma once

#include <cstdint>
#include <memory>

#include "platform/ReachabilityMonitor.h"

// The kit's single reachability object: answers the network state as 0 (not
// reachable), 1 (reachable, not over the cellular interface) or 2 (over the
// cellular interface), asked afresh at each call.
class ZoPushNetState {
  public:
    static constexpr std::int32_t kNotReachable = 0;
    static constexpr std::int32_t kReachableViaWiFi = 1;
    static constexpr std::int32_t kReachableViaWWAN = 2;

    static const std::shared_ptr<ZoPushNetState>& sharedSingleton();

    ZoPushNetState();
    // The monitor, whose change notifications the connector starts and stops.
    const std::shared_ptr<platform::ReachabilityMonitor>& get() const { return object_; }
    std::int32_t getNetworkStatus() const;

  private:
    std::shared_ptr<platform::ReachabilityMonitor> object_;
};
