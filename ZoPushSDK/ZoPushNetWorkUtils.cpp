/*
 * Binds each client selector name to its endpoint method when the object is built, so that the
 * base class can run it by name. Calls from doPerformRequest pass through the bound lambda to the
 * method, then to post or get, and return to the base for sending. Neither helper supplies a
 * secret.
 */
#include "ZoPushSDK/ZoPushNetWorkUtils.h"

const std::shared_ptr<ZoPushNetWorkUtils>& ZoPushNetWorkUtils::sharedNetworkSingleton() {
    // One shared object means one cached host prefix and one time-out for its users.
    static const std::shared_ptr<ZoPushNetWorkUtils> shared = std::make_shared<ZoPushNetWorkUtils>();
    return shared;
}

ZoPushNetWorkUtils::ZoPushNetWorkUtils() {
    using Member = ZoPushNetworkReply (ZoPushNetWorkUtils::*)(const platform::Value&);
    const std::pair<const char*, Member> table[] = {
        {kRequestZoPush, &ZoPushNetWorkUtils::requestZoPush},
        {kUpdateToken, &ZoPushNetWorkUtils::updateToken},
        {kUnregisterToken, &ZoPushNetWorkUtils::unregisterToken},
        {kRequestSetAlias, &ZoPushNetWorkUtils::requestSetAlias},
        {kRequestUnsetAlias, &ZoPushNetWorkUtils::requestUnsetAlias},
        {kRequestSetAccount, &ZoPushNetWorkUtils::requestSetAccount},
        {kRequestUnsetAccount, &ZoPushNetWorkUtils::requestUnsetAccount},
        {kRequestSubscribe, &ZoPushNetWorkUtils::requestSubscribe},
        {kRequestUnsubscribe, &ZoPushNetWorkUtils::requestUnsubscribe},
        {kRequestNotify, &ZoPushNetWorkUtils::requestNotify},
        {kRequestAliasList, &ZoPushNetWorkUtils::requestAliasList},
        {kRequestTopicList, &ZoPushNetWorkUtils::requestTopicList},
        {kRequestAccountList, &ZoPushNetWorkUtils::requestAccountList},
    };
    for (const auto& entry : table) {
        auto member = entry.second;
        // Capturing this is sound because the operations are stored in the same object, which
        // cannot be copied.
        addOperation(entry.first, [this, member](const platform::Value& form) { return (this->*member)(form); });
    }
}

ZoPushNetworkReply ZoPushNetWorkUtils::post(const char* path, const platform::Value& form) {
    return requestPOSTWithSuffixURL(path, form);
}

ZoPushNetworkReply ZoPushNetWorkUtils::get(const char* path, const platform::Value& form) {
    std::string url = path;
    // The path is copied first because appendURLParam changes its argument; the form travels in
    // the query, with values encoded.
    appendURLParam(url, form, true);
    return requestGETWithSuffixURL(url, std::nullopt);
}
