/*
 * Forwards the application's calls to one shared controller, adding the selector name under which
 * the result is reported. Registration first sets the delegate and options, then reconciles the
 * stored state with the current service, and only then starts the request, because that request
 * may be answered at once from stored state. Topic text is turned into a list and device tokens
 * into text before they are handed on, while the plain list getters read the preferences directly
 * and start no request.
 */
#include "ZoPushSDK/ZoPushSDK.h"

#include "ZoPushSDK/ZoPushSDKController.h"
#include "ZoPushSDK/ZoPushSDKCoreParam.h"
#include "ZoPushSDK/ZoPushSDKPreferenceUtil.h"
#include "platform/Encoding.h"

namespace {

ZoPushSDKController& controller() { return *ZoPushSDKController::sharedZoPushSDKSingleton(); }

}  // namespace

void ZoPushSDK::registerZoPush(const std::shared_ptr<ZoPushSDKDelegate>& delegate) {
    controller().setDelegate(delegate);
    // Has to run before the request: when the service flag has changed it drops the stored user
    // id, which the request would otherwise return as a finished registration.
    controller().syncSDKFlag();
    controller().requestRegisterZoPushWithLogName(kRegisterZoPush);
}

void ZoPushSDK::registerZoPush(const std::shared_ptr<ZoPushSDKDelegate>& delegate, std::uint64_t types) {
    controller().setDelegate(delegate);
    // Set before the request, since an already registered user reaches registerAPNS() within that
    // call and the types are read there.
    controller().setNotificationType(types);
    controller().syncSDKFlag();
    controller().requestRegisterZoPushWithLogName(kRegisterZoPushType);
}

void ZoPushSDK::registerZoPush(const std::shared_ptr<ZoPushSDKDelegate>& delegate, std::uint64_t types,
                               bool connect) {
    controller().setDelegate(delegate);
    controller().setNotificationType(types);
    controller().syncSDKFlag();
    // Must precede the request, whose success path calls checkOrStartXMPP() and returns early
    // while the flag is off. Passing false leaves the flag as it is; it does not switch off a
    // connection enabled earlier.
    if (connect) controller().enableConnect();
    controller().requestRegisterZoPushWithLogName(kRegisterZoPushTypeConnect);
}

void ZoPushSDK::unregisterZoPush() { controller().requestUnregisterTokenWithLogName(kUnregisterZoPush); }

std::string ZoPushSDK::deviceTokenText(const platform::Bytes& token) {
    // The bytes 0x0A 0xFF become "0aff". The controller compares this text with the stored token,
    // so the letter case has to stay the same between calls.
    return platform::hexEncode(token, platform::HexCase::Lower);
}

void ZoPushSDK::bindDeviceToken(const std::optional<platform::Bytes>& token) {
    if (!token) return;
    controller().reqeustRegisterToken(deviceTokenText(*token), std::string(kBindDeviceToken));
}

void ZoPushSDK::handleReceiveRemoteNotification(const platform::Value& notification) {
    controller().handleReceiveRemoteNotification(notification);
}

void ZoPushSDK::setAlias(const std::optional<std::string>& alias) { controller().requestSetAlias(alias, kSetAlias); }
void ZoPushSDK::unsetAlias(const std::optional<std::string>& alias) {
    controller().requestUnSetAlias(alias, kUnsetAlias);
}
void ZoPushSDK::setAccount(const std::optional<std::string>& account) {
    controller().requestSetAccount(account, kSetAccount);
}
void ZoPushSDK::unsetAccount(const std::optional<std::string>& account) {
    controller().requestUnSetAccount(account, kUnsetAccount);
}

platform::Value ZoPushSDK::splitTopics(const std::optional<std::string>& topics) {
    // Null rather than an empty list, which the controller reports as a bad argument.
    if (!topics) return platform::Value();
    platform::List items;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = topics->find(',', start);
        // For "a,,b" the commas are found at 1 and 2, giving "a", "" and "b". Without a further
        // comma the rest of the text is the last item, so an empty text still gives one empty
        // item.
        items.push_back(platform::Value(topics->substr(start, comma == std::string::npos ? std::string::npos
                                                                                         : comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return platform::Value(std::move(items));
}

void ZoPushSDK::subscribe(const std::optional<std::string>& topics) {
    controller().requestSubscribe(splitTopics(topics), kSubscribe);
}
void ZoPushSDK::unsubscribe(const std::optional<std::string>& topics) {
    controller().requestUnsubscribe(splitTopics(topics), kUnsubscribe);
}
void ZoPushSDK::openAppNotify(const std::optional<std::string>& messageId) {
    controller().requestAppNotifyMsgID(messageId, kOpenAppNotify);
}

std::optional<platform::List> ZoPushSDK::getAllAlias() {
    return ZoPushSDKPreferenceUtil::getArrayWithKey(ZoPushSDKPreferenceUtil::kAliasList);
}
std::optional<platform::List> ZoPushSDK::getAllTopic() {
    return ZoPushSDKPreferenceUtil::getArrayWithKey(ZoPushSDKPreferenceUtil::kTopicList);
}
void ZoPushSDK::getAllAliasAsync() { controller().requestAliasListWithLogName(kGetAllAliasAsync); }
void ZoPushSDK::getAllTopicAsync() { controller().requestTopicListWithLogName(kGetAllTopicAsync); }
void ZoPushSDK::getAllAccountAsync() { controller().requestAccountListWithLogName(kGetAllAccountAsync); }
std::string ZoPushSDK::getSDKVersion() { return ZoPushSDKCoreParam::getSDKVersion(); }
