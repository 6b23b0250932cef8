/*
 * Builds the resolver's address from the configured host, the fixed path and the caller's
 * parameters, then fetches it with a GET, reached by a direct call or through the operation the
 * constructor registers by name.
 */
#include "ZoPushSDK/ZoPushNetworkXMPPUtils.h"

#include "ZoPushSDK/ZoPushSettings.h"

const std::shared_ptr<ZoPushNetworkXMPPUtils>& ZoPushNetworkXMPPUtils::sharedNetworkSingleton() {
    // Built on the first call and kept for the life of the process.
    static const std::shared_ptr<ZoPushNetworkXMPPUtils> shared = std::make_shared<ZoPushNetworkXMPPUtils>();
    return shared;
}

ZoPushNetworkXMPPUtils::ZoPushNetworkXMPPUtils() {
    addOperation(kGetFallback, [this](const platform::Value& params) { return getFallback(params); });
}

std::string ZoPushNetworkXMPPUtils::resolverURL(const platform::Value& params) {
    // Over HTTPS, verified like every other call of the kit.
    std::string url = "https://" + ZoPushSettings::hostResolver() + kPath;
    appendURLParam(url, params, true);
    return url;
}

ZoPushNetworkReply ZoPushNetworkXMPPUtils::getFallback(const platform::Value& params) {
    return requestGETWithURL(resolverURL(params));
}
