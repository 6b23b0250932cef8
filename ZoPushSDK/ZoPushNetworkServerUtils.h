#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ZoPushSDK/ZoPushNetWorkBaseUtils.h"

// The push service's server-side send endpoints. Every operation sends the
// application secret of the form's "platform" as "Authorization: key=…"
// (none when the platform gives no secret) and leaves "platform" out of what
// it sends.
class ZoPushNetworkServerUtils : public ZoPushNetWorkBaseUtils {
  public:
    static constexpr const char* kSendRegIdPath = "/v2/message/regid";
    static constexpr const char* kSendAliasPath = "/v2/message/alias";
    static constexpr const char* kMultiSendRegIdPath = "/v2/multi_messages/regids";
    static constexpr const char* kMultiSendAliasPath = "/v2/multi_messages/aliases";
    static constexpr const char* kSendTopicPath = "/v2/message/topic";
    static constexpr const char* kStatsPath = "/v1/stats/message/counters";

    static constexpr const char* kSendWithRegID = "sendWithRegID:";
    static constexpr const char* kSendWithAlias = "sendWithAlias:";
    static constexpr const char* kMultiSendWithRegID = "multiSendWithRegID:";
    static constexpr const char* kMultiSendWithAlias = "multiSendWithAlias:";
    static constexpr const char* kSendWithTopic = "sendWithTopic:";
    static constexpr const char* kStatsMessageCounters = "statsMessageCounters:";

    static constexpr const char* kPlatformKey = "platform";
    static constexpr const char* kPlatformIOS = "ios";
    static constexpr const char* kPlatformAndroid = "android";

    static const std::shared_ptr<ZoPushNetworkServerUtils>& sharedNetworkSingleton();

    ZoPushNetworkServerUtils();

    ZoPushNetworkReply sendWithRegID(const platform::Value& form) { return post(kSendRegIdPath, form); }
    ZoPushNetworkReply sendWithAlias(const platform::Value& form) { return post(kSendAliasPath, form); }
    ZoPushNetworkReply multiSendWithRegID(const platform::Value& form) { return post(kMultiSendRegIdPath, form); }
    ZoPushNetworkReply multiSendWithAlias(const platform::Value& form) { return post(kMultiSendAliasPath, form); }
    ZoPushNetworkReply sendWithTopic(const platform::Value& form) { return post(kSendTopicPath, form); }
    ZoPushNetworkReply statsMessageCounters(const platform::Value& form);

    // The secret of the form's platform; none for a form that is not a
    // non-empty dictionary or has no platform text.
    static std::optional<std::string> getSecret(const platform::Value& form);
    // The form without "platform".
    static platform::Value getSendInfo(const platform::Value& form);

  private:
    ZoPushNetworkReply post(const char* path, const platform::Value& form);
};
