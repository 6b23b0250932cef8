/*
 * Sends messages and reads message counters through the server-side API, authorised with an app
 * secret. Each form names its target platform; that entry selects the secret and is then dropped
 * from what is sent. The constructor files the operations by selector, as the client endpoints do,
 * so doPerformRequest drives them too.
 */
#include "ZoPushSDK/ZoPushNetworkServerUtils.h"

#include "ZoPushSDK/ZoPushSDKCoreParam.h"

const std::shared_ptr<ZoPushNetworkServerUtils>& ZoPushNetworkServerUtils::sharedNetworkSingleton() {
    static const std::shared_ptr<ZoPushNetworkServerUtils> shared = std::make_shared<ZoPushNetworkServerUtils>();
    return shared;
}

ZoPushNetworkServerUtils::ZoPushNetworkServerUtils() {
    using Member = ZoPushNetworkReply (ZoPushNetworkServerUtils::*)(const platform::Value&);
    const std::pair<const char*, Member> table[] = {
        {kSendWithRegID, &ZoPushNetworkServerUtils::sendWithRegID},
        {kSendWithAlias, &ZoPushNetworkServerUtils::sendWithAlias},
        {kMultiSendWithRegID, &ZoPushNetworkServerUtils::multiSendWithRegID},
        {kMultiSendWithAlias, &ZoPushNetworkServerUtils::multiSendWithAlias},
        {kSendWithTopic, &ZoPushNetworkServerUtils::sendWithTopic},
        {kStatsMessageCounters, &ZoPushNetworkServerUtils::statsMessageCounters},
    };
    for (const auto& entry : table) {
        auto member = entry.second;
        addOperation(entry.first, [this, member](const platform::Value& form) { return (this->*member)(form); });
    }
}

std::optional<std::string> ZoPushNetworkServerUtils::getSecret(const platform::Value& form) {
    if (!form.isDictionary() || form.empty()) return std::nullopt;
    auto platformName = form.getString(kPlatformKey);
    // With no platform named there is no secret, and the request goes out without an Authorization
    // header.
    if (!platformName || platformName->empty()) return std::nullopt;
    if (*platformName == kPlatformIOS) return ZoPushSDKCoreParam::getAppSecretIOS();
    // Any non-empty name other than kPlatformIOS, matched exactly, selects the Android secret.
    return ZoPushSDKCoreParam::getAppSecretANDROID();
}

platform::Value ZoPushNetworkServerUtils::getSendInfo(const platform::Value& form) {
    // A form that is not a dictionary becomes an empty one, so erase has a dictionary to work on.
    platform::Value info = form.isDictionary() ? form : platform::Value::dictionary();
    info.erase(kPlatformKey);
    return info;
}

ZoPushNetworkReply ZoPushNetworkServerUtils::post(const char* path, const platform::Value& form) {
    // The secret has to come from the full form, because getSendInfo removes the platform entry it
    // depends on.
    return requestPOSTWithSuffixURL(path, getSecret(form), getSendInfo(form));
}

ZoPushNetworkReply ZoPushNetworkServerUtils::statsMessageCounters(const platform::Value& form) {
    std::string url = kStatsPath;
    // Counters are fetched by GET, so the remaining entries go into the query.
    appendURLParam(url, getSendInfo(form), true);
    return requestGETWithSuffixURL(url, getSecret(form));
}
