#pragma once

#include <memory>

class ZoAAnalyticsNetworkDelegate;

// The host's switch of request capture: while on, every HTTP and HTTPS
// request of the platform's HTTP clients is timed and recorded by the shared
// controller, and the records go up with the kit's request-list upload.
class ZoStatNetwork {
public:
    ZoStatNetwork() = delete;

    // Switches capture on; the delegate (not owned) may rename or drop URLs.
    static void enableAnalyticsNetwork(std::weak_ptr<ZoAAnalyticsNetworkDelegate> delegate);
    static void enableAnalyticsNetwork(bool enabled, std::weak_ptr<ZoAAnalyticsNetworkDelegate> delegate);
};
