#include "ZoPushSDK/ZoPushXmppChannel.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <span>

#include <cmath>
#include <cstdio>

#include "ZoPushSDK/KNXmppMessageFilter.h"
#include "ZoPushSDK/WBXmppConnectorProtocol.h"
#include "ZoPushSDK/ZoPushSDKCoreParam.h"
#include "ZoPushSDK/ZoPushSDKDelegate.h"
#include "ZoPushSDK/ZoPushSDKPreferenceUtil.h"
#include "ZoPushSDK/ZoPushSettings.h"
#include "ZoPushSDK/ZoPushXmppCategoryNSData.h"
#include "ZoPushSDK/protocol/knpush.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/Encoding.h"
#include "platform/Log.h"

using platform::Value;
using Prefs = ZoPushSDKPreferenceUtil;

namespace {

constexpr const char* kLogTag = "ZoPushXmppChannel";

// While a run of messages that arrived together is handled (on the
// connection queue), the settings its pushes and their acknowledgements read
// are read once for the run, as if the messages had come one at once; those
// the run itself may write (the registration's) are read each time.
struct RunSettings {
    int depth = 0;
    std::optional<std::optional<std::string>> userId, userSecurity;
    std::optional<std::string> appId, packageName, domain, resource;
    std::optional<char> separator;
};
thread_local RunSettings run;

template <typename T, typename F>
T runCached(std::optional<T>& slot, F read) {
    if (run.depth == 0) return read();
    if (!slot) slot = read();
    return *slot;
}

std::optional<std::string> readPresentText(std::string_view key) {
    auto text = Prefs::getStringWithKey(key);
    if (!text || text->empty()) return std::nullopt;
    return text;
}

std::optional<std::string> presentText(std::string_view key) {
    if (key == Prefs::kUserId) return runCached(run.userId, [&] { return readPresentText(key); });
    if (key == Prefs::kUserSecurity) return runCached(run.userSecurity, [&] { return readPresentText(key); });
    return readPresentText(key);
}

std::string appId() { return runCached(run.appId, [] { return ZoPushSDKCoreParam::getAppID(); }); }
std::string packageName() { return runCached(run.packageName, [] { return ZoPushSDKCoreParam::getAppPackageName(); }); }
std::string xmppDomain() { return runCached(run.domain, [] { return ZoPushSDKCoreParam::getXMPPDomain(); }); }
std::string resourceId() { return runCached(run.resource, [] { return ZoPushSDKCoreParam::getResourceID(); }); }
char keySeparator() { return runCached(run.separator, [] { return ZoPushSettings::frameKeySeparator(); }); }

bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

// A failed decode, logged by its error only: the bytes may carry secrets.
void logDecodeFailure(const platform::Error& error) {
    platform::log::warning(kLogTag, "NSException " + error.domain() + " " + std::to_string(error.code()));
}

}  // namespace

bool ZoPushXmppChannel::onReceiveIQ(const XMLElement::Ptr& iq) {
    // The element's name only: an IQ may carry addresses and tokens.
    platform::log::debug(kLogTag, "ZoPushXmppChannel-onReceiveIQ:" + (iq ? iq->name() : std::string("(none)")));
    return true;
}

std::string ZoPushXmppChannel::mChannelDescription() const {
    return "XMPP ChannelId: " + std::to_string(mChannelId());
}

void ZoPushXmppChannel::setObjXmppConnector(std::weak_ptr<ZoPushXmppConnecting> connector) {
    std::lock_guard lock(mutex_);
    objXmppConnector_ = std::move(connector);
}

void ZoPushXmppChannel::setObjConnectDelegate(std::weak_ptr<ZoPushSDKDelegate> delegate) {
    std::lock_guard lock(mutex_);
    objConnectDelegate_ = std::move(delegate);
}

std::shared_ptr<ZoPushXmppConnecting> ZoPushXmppChannel::objXmppConnector() const {
    std::lock_guard lock(mutex_);
    return objXmppConnector_.lock();
}

std::shared_ptr<ZoPushSDKDelegate> ZoPushXmppChannel::objConnectDelegate() const {
    std::lock_guard lock(mutex_);
    return objConnectDelegate_.lock();
}

std::string ZoPushXmppChannel::fullAddress() {
    return Prefs::getStringWithKey(Prefs::kUserId).value_or("") + "@" + ZoPushSDKCoreParam::getXMPPDomain() + "/" +
           ZoPushSDKCoreParam::getResourceID();
}

std::shared_ptr<KNXmppChannelBindInfo> ZoPushXmppChannel::mBindInfo() {
    auto info = std::make_shared<KNXmppChannelBindInfo>(KNXmppChannelBindInfo::initByDefaultInfo());
    info->setDictBasicInfo(KNXmppChannelBindInfo::Map{
        {"chid", std::to_string(mChannelId())},
        {"from", fullAddress()},
        {"id", milliSecondTimeStamp()},
        {"to", ZoPushSDKCoreParam::getXMPPDomain()},
    });
    auto& auth = info->dictAuthInfo();
    auth["method"] = KNXmppChannelBindInfo::kMethodPushPass;
    auth["sid"] = Prefs::getStringWithKey(Prefs::kUserSecurity).value_or("");
    auth["token"] = Prefs::getStringWithKey(Prefs::kUserToken).value_or("");
    info->dictClientAttr()["sdk_ver"] = ZoPushSDKCoreParam::getSDKVersion();
    info->dictCloudAttr()["appid"] = ZoPushSDKCoreParam::getAppID();
    info->dictCloudAttr()["app_ver"] = ZoPushSDKCoreParam::getAppVersion();
    info->dictCloudAttr()["locale"] = ZoPushSDKCoreParam::getSystemLanguage();
    return info;
}

// ---------------------------------------------------------------------------
// Helpers

platform::Bytes ZoPushXmppChannel::thrift2data(const KnPushStruct& value) {
    auto encoded = value.encode();
    if (!encoded) return {};
    return std::move(encoded.value());
}

std::string ZoPushXmppChannel::milliSecondTimeStamp() {
    const double ms = std::round(platform::now() * 1000.0);
    // Whole milliseconds print as the integer they are ("%.0f" of them).
    if (ms >= 0 && ms < 9.0e15) return std::to_string(static_cast<long long>(ms));
    char text[400];
    std::snprintf(text, sizeof text, "%.0f", ms);
    return text;
}

namespace {
// Random bytes from the system's generator, drawn a page at a time: a flood
// of acknowledgements makes one system call per page rather than one each.
void drawRandom(std::span<std::uint8_t> out) {
    static std::mutex mutex;
    static std::array<std::uint8_t, 4096> pool{};
    static std::size_t used = pool.size();
    std::lock_guard lock(mutex);
    if (pool.size() - used < out.size()) {
        platform::fillRandom(pool);
        used = 0;
    }
    std::copy_n(pool.begin() + static_cast<std::ptrdiff_t>(used), out.size(), out.begin());
    // Bytes handed out are not kept.
    std::fill_n(pool.begin() + static_cast<std::ptrdiff_t>(used), out.size(), std::uint8_t{0});
    used += out.size();
}
}  // namespace

std::string ZoPushXmppChannel::getMessageIndex() {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // One draw of the system's generator's bytes for all four letters.
    std::array<std::uint8_t, 16> drawn{};
    drawRandom(drawn);
    std::string id;
    for (int i = 0; i < 4; ++i) {
        const auto r = static_cast<std::int32_t>(static_cast<std::uint32_t>(drawn[4 * i]) << 24 |
                                                 static_cast<std::uint32_t>(drawn[4 * i + 1]) << 16 |
                                                 static_cast<std::uint32_t>(drawn[4 * i + 2]) << 8 | drawn[4 * i + 3]);
        id += kLetters[std::abs(r % 52)];
    }
    return id + milliSecondTimeStamp();
}

platform::Bytes ZoPushXmppChannel::getRC4Key(const std::string& stanzaId, const std::string& userSecurity) {
    platform::Bytes key = ZoPushXmppCategoryNSData::dataWithBase64EncodedString(userSecurity);
    key.push_back(static_cast<std::uint8_t>(keySeparator()));
    key.insert(key.end(), stanzaId.begin(), stanzaId.end());
    return key;
}

// ---------------------------------------------------------------------------
// Sending

XMLElement::Ptr ZoPushXmppChannel::frameMessage(const KnPushStruct& action, std::int32_t actionType,
                                                const std::string& messageIndex,
                                                const std::optional<std::string>& userSecurity) {
    auto userId = presentText(Prefs::kUserId);
    auto security = nonEmpty(userSecurity) ? userSecurity : presentText(Prefs::kUserSecurity);
    if (!userId || !security) return nullptr;
    const std::string domain = xmppDomain();
    const std::string resource = resourceId();
    auto target = Target::initWithChannelId(kChannelId, *userId, domain, resource, false);
    KnPushActionContainer envelope;
    envelope.setPushAction(thrift2data(action));
    envelope.setAction(actionType);
    envelope.setIsRequest(true);
    envelope.setEncryptAction(false);
    envelope.setAppid(appId());
    envelope.setPackageName(packageName());
    envelope.setTarget(target);
    auto encrypted =
        ZoPushXmppCategoryNSData::RC4EncryptWithDataKey(getRC4Key(messageIndex, *security), thrift2data(envelope));
    if (!encrypted) return nullptr;
    auto message = XMLElement::make("message");
    message->setAttribute("chid", std::to_string(kChannelId));
    message->setAttribute("from", *userId + "@" + domain + "/" + resource);
    message->setAttribute("to", domain);
    message->setAttribute("id", messageIndex);
    message->setAttribute("s", "1");
    message->addChild(XMLElement::makeWithText("s", platform::base64Encode(*encrypted)));
    return message;
}

void ZoPushXmppChannel::sendMessage(const KnPushStruct& action, std::int32_t actionType,
                                    const std::string& messageIndex, const std::optional<std::string>& userSecurity) {
    auto message = frameMessage(action, actionType, messageIndex, userSecurity);
    if (!message) return;
    auto connector = std::dynamic_pointer_cast<WBXmppConnectorProtocol>(objXmppConnector());
    if (connector) connector->sendMessage(message, shared_from_this());
    zopushDebugLog("send(xmpp)", Value());
}

void ZoPushXmppChannel::registerXMPP() {
    if (presentText(Prefs::kRegId)) return;
    const std::string id = getMessageIndex();
    KnPushActionRegistration registration;
    registration.setId(id);
    registration.setAppId(ZoPushSDKCoreParam::getAppID());
    registration.setToken(ZoPushSDKCoreParam::getAppToken());
    registration.setPackageName(ZoPushSDKCoreParam::getAppPackageName());
    registration.setDeviceId(ZoPushSDKCoreParam::getDeviceID());
    registration.setSdkVersion(ZoPushSDKCoreParam::getSDKVersion());
    registration.setAppVersion(ZoPushSDKCoreParam::getAppVersion());
    sendMessage(registration, kActionRegistration, id);
}

namespace {
KnPushActionNotification pingNotification(const std::string& id, const char* type) {
    KnPushActionNotification ping;
    ping.setId(id);
    ping.setAppId(ZoPushSDKCoreParam::getAppID());
    ping.setPackageName(ZoPushSDKCoreParam::getAppPackageName());
    ping.setRequireAck(false);
    ping.setType(std::string(type));
    return ping;
}
}  // namespace

void ZoPushXmppChannel::sendSleepPing() {
    const std::string id = getMessageIndex();
    sendMessage(pingNotification(id, kSleepType), kActionNotification, id);
}

void ZoPushXmppChannel::sendWakeupPing() {
    const std::string id = getMessageIndex();
    sendMessage(pingNotification(id, kWakeupType), kActionNotification, id);
}

void ZoPushXmppChannel::sendCommand(const char* name, const std::string& alias) {
    // Without an alias there is nothing to command.
    if (alias.empty()) return;
    const std::string id = getMessageIndex();
    KnPushActionCommand command;
    command.setAppId(ZoPushSDKCoreParam::getAppID());
    command.setPackageName(ZoPushSDKCoreParam::getAppPackageName());
    command.setCmdName(std::string(name));
    command.setCmdArgs(KnPushStringList{alias});
    command.setId(id);
    sendMessage(command, kActionCommand, id);
}

void ZoPushXmppChannel::setAlias(const std::string& alias) { sendCommand("set-alias", alias); }
void ZoPushXmppChannel::unsetAlias(const std::string& alias) { sendCommand("unset-alias", alias); }

void ZoPushXmppChannel::subscribe(const std::string& topic) {
    const std::string id = getMessageIndex();
    KnPushActionSubscription subscription;
    subscription.setId(id);
    subscription.setAppId(ZoPushSDKCoreParam::getAppID());
    subscription.setPackageName(ZoPushSDKCoreParam::getAppPackageName());
    subscription.setTopic(topic);
    sendMessage(subscription, kActionSubscription, id);
}

void ZoPushXmppChannel::unsubscribe(const std::string& topic) {
    const std::string id = getMessageIndex();
    KnPushActionUnSubscription subscription;
    subscription.setId(id);
    subscription.setAppId(ZoPushSDKCoreParam::getAppID());
    subscription.setPackageName(ZoPushSDKCoreParam::getAppPackageName());
    subscription.setTopic(topic);
    sendMessage(subscription, kActionUnSubscription, id);
}

void ZoPushXmppChannel::sendACK(const KnPushActionSendMessage& message,
                                const std::optional<std::string>& userSecurity) {
    KnPushActionAckMessage ack;
    ack.setAppId(appId());
    ack.setPackageName(packageName());
    // Both fields are set whether or not the push carries its message: without
    // one the id is flagged set but absent (left off the wire) and the
    // timestamp goes out as 0.
    const auto& push = message.message();
    ack.setId(push ? push->id() : std::nullopt);
    ack.setMessageTs(push ? push->createAt() : 0);
    if (nonEmpty(message.topic())) ack.setTopic(message.topic());
    if (nonEmpty(message.aliasName())) ack.setAliasName(message.aliasName());
    if (nonEmpty(message.category())) ack.setCategory(message.category());
    sendMessage(ack, kActionAckMessage, getMessageIndex(), userSecurity);
}

void ZoPushXmppChannel::sendACKWithMessageID(const std::string& messageId,
                                             const std::optional<std::string>& userSecurity) {
    KnPushActionAckMessage ack;
    ack.setAppId(appId());
    ack.setPackageName(packageName());
    ack.setId(messageId);
    sendMessage(ack, kActionAckMessage, getMessageIndex(), userSecurity);
}

// ---------------------------------------------------------------------------
// Receiving

void ZoPushXmppChannel::parseMessage(const XMLElement::Ptr& message) {
    if (!message) return;
    auto security = presentText(Prefs::kUserSecurity);
    if (!security) return;
    auto stanzaId = message->attribute("id");
    if (!nonEmpty(stanzaId)) return;
    auto frame = message->firstChild("s");
    if (!frame) return;
    if (auto cipher = frame->attribute("a"); nonEmpty(cipher) && *cipher != kCipherRC4) return;
    const auto sealed = ZoPushXmppCategoryNSData::dataWithBase64EncodedString(frame->text());
    auto plain = ZoPushXmppCategoryNSData::RC4DecryptWithDataKey(getRC4Key(*stanzaId, *security), sealed);
    KnPushActionContainer envelope;
    if (!plain) return;
    if (auto status = envelope.decode(*plain); !status) {
        logDecodeFailure(status.error());
        return;
    }
    zopushDebugLog("parse(xmpp)", Value());
    const platform::Bytes noBytes;
    const platform::Bytes& packed = envelope.pushAction() ? *envelope.pushAction() : noBytes;
    std::optional<platform::Bytes> actionBytes;
    if (envelope.encryptAction()) {
        auto regSecret = presentText(Prefs::kRegSecret);
        if (!regSecret) return;
        const auto key = ZoPushXmppCategoryNSData::dataWithBase64EncodedString(*regSecret);
        actionBytes = ZoPushXmppCategoryNSData::decryptAESWithKeyAndIV(key, std::nullopt, packed);
        // A push that does not decrypt is treated like one whose struct does not
        // decode (acknowledged, not delivered), so neither case tells them apart.
        if (!actionBytes && envelope.action() == kActionSendMessage) {
            platform::log::warning(kLogTag, "NSException push action does not decrypt");
            sendACKWithMessageID(*stanzaId, security);
            return;
        }
        if (!actionBytes) return;
    } else {
        actionBytes = packed;
    }

    auto decode = [&](KnPushStruct& action) {
        auto status = action.decode(*actionBytes);
        if (!status) logDecodeFailure(status.error());
        else zopushDebugLog("parse(thrift)", Value());
        return static_cast<bool>(status);
    };
    switch (envelope.action()) {
        case kActionRegistration: {
            KnPushActionRegistrationResult result;
            if (!decode(result)) return;
            if (result.errorCode() != 0 || !nonEmpty(result.regId())) return;
            Prefs::setKeyStringValue(Prefs::kRegAt, milliSecondTimeStamp());
            Prefs::setKeyStringValue(Prefs::kRegId, result.regId());
            Prefs::setKeyStringValue(Prefs::kRegSecret, result.regSecret());
            zopushDebugLog("result(reg)", Value());
            return;
        }
        case kActionUnRegistration: {
            KnPushActionUnRegistrationResult result;
            if (decode(result) && result.errorCode() == 0) zopushDebugLog("result(un reg)", Value());
            return;
        }
        case kActionSubscription: {
            KnPushActionSubscriptionResult result;
            if (decode(result) && result.errorCode() == 0 && nonEmpty(result.topic()))
                zopushDebugLog("result(set topic)", Value());
            return;
        }
        case kActionUnSubscription: {
            KnPushActionUnSubscriptionResult result;
            if (decode(result) && result.errorCode() == 0 && nonEmpty(result.topic()))
                zopushDebugLog("result(unset topic)", Value());
            return;
        }
        case kActionSendMessage: {
            KnPushActionSendMessage push;
            if (!decode(push)) {
                sendACKWithMessageID(*stanzaId, security);
                return;
            }
            handlePush(*stanzaId, envelope, push, *security);
            return;
        }
        case kActionNotification: {
            KnPushActionNotification notification;
            if (decode(notification) && nonEmpty(notification.type())) zopushDebugLog("result(notify)", Value());
            return;
        }
        case kActionCommand: {
            KnPushActionCommandResult result;
            if (decode(result) && result.errorCode() == 0 && result.cmdArgs() && !result.cmdArgs()->empty() &&
                nonEmpty(result.cmdName()))
                zopushDebugLog("result(command)", Value());
            return;
        }
        default:
            return;
    }
}

void ZoPushXmppChannel::handlePush(const std::string& stanzaId, const KnPushActionContainer& envelope,
                                   const KnPushActionSendMessage& message, const std::string& userSecurity) {
    Value notification = Value::dictionary();
    Value aps = Value::dictionary();
    notification.set(kMessageIdKey, Value(stanzaId));
    if (const auto& meta = envelope.metaInfo()) {
        if (meta->description()) aps.set("alert", Value(*meta->description()));
        if (meta->extra()) {
            for (const auto& [key, value] : *meta->extra()) {
                if (key == "sound_url") aps.set("sound", Value(value));
                else if (key == "badge") aps.set("badge", Value(value));
                else if (key == "content-available") aps.set("content-available", Value(std::string("1")));
                else if (key == "category") aps.set("category", Value(value));
                // An extra item never replaces the push's own id or its "aps".
                else if (key != kMessageIdKey && key != "aps") notification.set(key, Value(value));
            }
        }
    }
    notification.set("aps", std::move(aps));
    sendACK(message, userSecurity);
    if (KNXmppMessageFilter::sharedSingleton()->select(stanzaId)) return;
    deliver(std::move(notification));
}

void ZoPushXmppChannel::zoPushReceiveNotification(const Value& notification) { deliver(Value(notification)); }

void ZoPushXmppChannel::deliver(Value notification) {
    {
        std::lock_guard lock(mutex_);
        if (holdingPushes_) {
            heldPushes_.push_back(std::move(notification));
            return;
        }
    }
    auto self = shared_from_this();
    platform::DispatchQueue::main()->async([self, notification = std::move(notification)] {
        if (auto receiver = self->objConnectDelegate()) receiver->zoPushReceiveNotification(notification);
    });
}

void ZoPushXmppChannel::willReceiveMessages() {
    ++run.depth;
    std::lock_guard lock(mutex_);
    holdingPushes_ = true;
}

void ZoPushXmppChannel::didReceiveMessages() {
    if (run.depth > 0 && --run.depth == 0) run = RunSettings{};
    std::vector<Value> pushes;
    {
        std::lock_guard lock(mutex_);
        holdingPushes_ = false;
        pushes.swap(heldPushes_);
    }
    if (pushes.empty()) return;
    auto self = shared_from_this();
    platform::DispatchQueue::main()->async([self, pushes = std::move(pushes)] {
        // The delegate is looked up for each push, as when each came alone.
        for (const auto& notification : pushes)
            if (auto receiver = self->objConnectDelegate()) receiver->zoPushReceiveNotification(notification);
    });
}
