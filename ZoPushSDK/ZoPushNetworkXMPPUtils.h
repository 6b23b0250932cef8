#pragma once

#include <memory>

#include "ZoPushSDK/ZoPushNetWorkBaseUtils.h"

// The push host resolver's request: a GET of the resolver's bucket path
// with the parameters as a URL-encoded query, without a secret.
class ZoPushNetworkXMPPUtils : public ZoPushNetWorkBaseUtils {
  public:
    static constexpr const char* kPath = "/gslb/gslb/getbucket.asp";
    static constexpr const char* kGetFallback = "getFallback:";

    static const std::shared_ptr<ZoPushNetworkXMPPUtils>& sharedNetworkSingleton();

    ZoPushNetworkXMPPUtils();
    ZoPushNetworkReply getFallback(const platform::Value& params);
    // The resolver's address with the query of `params`.
    static std::string resolverURL(const platform::Value& params);
};
