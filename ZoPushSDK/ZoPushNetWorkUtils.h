/*
 * Pairs each client endpoint of the push service with a path, a selector name and a small method
 * that joins them. Registration, alias, account, subscription and notify calls send the form as
 * POST fields, while the three list calls send it as a GET query. The constructor files the
 * methods by name in the base class, whose doPerformRequest then looks them up.
 */
#pragma once

#include <memory>

#include "ZoPushSDK/ZoPushNetWorkBaseUtils.h"

// The client endpoints of the push service. Each operation takes the form
// and answers the reply; the controller runs them through doPerformRequest
// under their selector names below.
class ZoPushNetWorkUtils : public ZoPushNetWorkBaseUtils {
  public:
    // Paths are appended directly to the scheme and host from getURLPerfix, so each needs its
    // leading slash.
    static constexpr const char* kRegisterPath = "/pass/register";
    static constexpr const char* kTokenRegisterPath = "/v1/ios/register";
    static constexpr const char* kUnregisterPath = "/v1/ios/unregister";
    static constexpr const char* kSetAliasPath = "/v1/ios/command/set-alias";
    static constexpr const char* kUnsetAliasPath = "/v1/ios/command/unset-alias";
    static constexpr const char* kSetAccountPath = "/v1/ios/command/set-account";
    static constexpr const char* kUnsetAccountPath = "/v1/ios/command/unset-account";
    static constexpr const char* kSubscribePath = "/v1/ios/subscribe";
    static constexpr const char* kUnsubscribePath = "/v1/ios/unsubscribe";
    static constexpr const char* kNotifyPath = "/v1/ios/notify";
    // The list paths must stay free of a query, since get appends one beginning with "?".
    static constexpr const char* kAliasListPath = "/v1/client/api/alias/all";
    static constexpr const char* kTopicListPath = "/v1/client/api/topic/all";
    static constexpr const char* kAccountListPath = "/v1/client/api/account/all";

    // Selector names are compared exactly, including the colon: "requestNotify" without it is not
    // found, and doPerformRequest answers kResultRefused without sending.
    static constexpr const char* kRequestZoPush = "requestZoPush:";
    static constexpr const char* kUpdateToken = "updateToken:";
    static constexpr const char* kUnregisterToken = "unregisterToken:";
    static constexpr const char* kRequestSetAlias = "requestSetAlias:";
    static constexpr const char* kRequestUnsetAlias = "requestUnsetAlias:";
    static constexpr const char* kRequestSetAccount = "requestSetAccount:";
    static constexpr const char* kRequestUnsetAccount = "requestUnsetAccount:";
    static constexpr const char* kRequestSubscribe = "requestSubscribe:";
    static constexpr const char* kRequestUnsubscribe = "requestUnsubscribe:";
    static constexpr const char* kRequestNotify = "requestNotify:";
    static constexpr const char* kRequestAliasList = "requestAliasList:";
    static constexpr const char* kRequestTopicList = "requestTopicList:";
    static constexpr const char* kRequestAccountList = "requestAccountList:";

    static const std::shared_ptr<ZoPushNetWorkUtils>& sharedNetworkSingleton();

    // A new endpoint needs a row in the constructor's table as well as its method here; without
    // the row, respondsToSelector answers false for its name.
    ZoPushNetWorkUtils();

    // Calling an endpoint method directly makes a single attempt and returns the raw error or
    // text. The network check, the retries and the JSON parsing happen only through
    // doPerformRequest.
    ZoPushNetworkReply requestZoPush(const platform::Value& form) { return post(kRegisterPath, form); }
    ZoPushNetworkReply updateToken(const platform::Value& form) { return post(kTokenRegisterPath, form); }
    ZoPushNetworkReply unregisterToken(const platform::Value& form) { return post(kUnregisterPath, form); }
    ZoPushNetworkReply requestSetAlias(const platform::Value& form) { return post(kSetAliasPath, form); }
    ZoPushNetworkReply requestUnsetAlias(const platform::Value& form) { return post(kUnsetAliasPath, form); }
    ZoPushNetworkReply requestSetAccount(const platform::Value& form) { return post(kSetAccountPath, form); }
    ZoPushNetworkReply requestUnsetAccount(const platform::Value& form) { return post(kUnsetAccountPath, form); }
    ZoPushNetworkReply requestSubscribe(const platform::Value& form) { return post(kSubscribePath, form); }
    ZoPushNetworkReply requestUnsubscribe(const platform::Value& form) { return post(kUnsubscribePath, form); }
    ZoPushNetworkReply requestNotify(const platform::Value& form) { return post(kNotifyPath, form); }
    // Here the form's entries become query parameters, so an empty form requests the bare path.
    ZoPushNetworkReply requestAliasList(const platform::Value& form) { return get(kAliasListPath, form); }
    ZoPushNetworkReply requestTopicList(const platform::Value& form) { return get(kTopicListPath, form); }
    ZoPushNetworkReply requestAccountList(const platform::Value& form) { return get(kAccountListPath, form); }

  private:
    ZoPushNetworkReply post(const char* path, const platform::Value& form);
    ZoPushNetworkReply get(const char* path, const platform::Value& form);
};
