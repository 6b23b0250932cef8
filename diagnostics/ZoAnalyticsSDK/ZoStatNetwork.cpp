/*
 * Forwards the capture switch and its delegate to the shared analytics controller, which the first
 * call creates; the one-argument form means switched on.
 */
#include "diagnostics/ZoAnalyticsSDK/ZoStatNetwork.h"

#include "diagnostics/ZoAnalyticsSDK/ZoStatSDKController.h"

void ZoStatNetwork::enableAnalyticsNetwork(std::weak_ptr<ZoAAnalyticsNetworkDelegate> delegate) {
    enableAnalyticsNetwork(true, std::move(delegate));
}

void ZoStatNetwork::enableAnalyticsNetwork(bool enabled, std::weak_ptr<ZoAAnalyticsNetworkDelegate> delegate) {
    ZoStatSDKController::shareZoStatSDKSingletion()->enableAnalyticsNetwork(enabled, std::move(delegate));
}
