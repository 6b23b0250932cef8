#include "ZoPushSDK/ZoPushXmppChannel.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <span>

#include <charconv>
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
    // The user security's bytes, decoded once for the run's frame keys.
    std::optional<std::pair<std::string, platform::Bytes>> securityBytes;
    // The frames' target, made of the user id, domain and resource the run
    // reads once (nothing changes it once made).
    std::shared_ptr<Target> target;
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

// A stored text that is there and not empty, in place: within a run the
// run's value (the user id and security are read once for it), otherwise a
// fresh read kept in `own`.
const std::optional<std::string>& presentTextRef(std::string_view key, std::optional<std::string>& own) {
    auto* slot = key == Prefs::kUserId ? &run.userId : key == Prefs::kUserSecurity ? &run.userSecurity : nullptr;
    if (run.depth == 0 || !slot) return own = readPresentText(key);
    if (!*slot) *slot = readPresentText(key);
    return **slot;
}

std::optional<std::string> presentText(std::string_view key) {
    std::optional<std::string> own;
    return presentTextRef(key, own);
}

template <typename F>
const std::string& runCachedRef(std::optional<std::string>& slot, std::string& own, F read) {
    if (run.depth == 0) return own = read();
    if (!slot) slot = read();
    return *slot;
}

std::string appId() { return runCached(run.appId, [] { return ZoPushSDKCoreParam::getAppID(); }); }
std::string packageName() { return runCached(run.packageName, [] { return ZoPushSDKCoreParam::getAppPackageName(); }); }
char keySeparator() { return runCached(run.separator, [] { return ZoPushSettings::frameKeySeparator(); }); }

bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

// A frame's RC4 key into `key`: the user security decoded, the separator,
// then the stanza id. The stanza id differs from frame to frame, so each
// frame has a key schedule of its own; within a run the security is decoded
// once.
void frameKeyInto(platform::Bytes& key, const std::string& stanzaId, const std::string& userSecurity) {
    key.clear();
    if (run.depth > 0) {
        if (!run.securityBytes || run.securityBytes->first != userSecurity)
            run.securityBytes.emplace(userSecurity, ZoPushXmppCategoryNSData::dataWithBase64EncodedString(userSecurity));
        const auto& secret = run.securityBytes->second;
        key.insert(key.end(), secret.begin(), secret.end());
    } else {
        const auto secret = ZoPushXmppCategoryNSData::dataWithBase64EncodedString(userSecurity);
        key.insert(key.end(), secret.begin(), secret.end());
    }
    key.push_back(static_cast<std::uint8_t>(keySeparator()));
    key.insert(key.end(), stanzaId.begin(), stanzaId.end());
}

// RC4 over `data` in place under the frame's key (encryption and decryption
// are the same); false only for a key RC4 refuses.
bool frameCipherInPlace(std::span<std::uint8_t> data, const std::string& stanzaId, const std::string& userSecurity) {
    thread_local platform::Bytes key;
    frameKeyInto(key, stanzaId, userSecurity);
    auto cipher = platform::Rc4::withKey(key);
    if (!cipher) return false;
    cipher->apply(data);
    return true;
}

// What the runs on this thread made and handed to another queue (their
// acknowledgements' stanzas, their pushes for the main queue), kept until
// that queue has let go of it, so that its memory is given back on the
// thread that took it: freed on another thread, each block costs both
// threads more than its allocation did. Looked over at each run's start;
// at most kMost are kept, the oldest let go first.
class KeptUntilReleased {
public:
    static constexpr std::size_t kMost = 512;
    void keep(std::shared_ptr<const void> object) {
        if (kept_.size() >= kMost) kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(kMost / 4));
        kept_.push_back(std::move(object));
    }
    // Lets go of what nobody else holds any more (here, on this thread).
    void sweep() {
        std::erase_if(kept_, [](const std::shared_ptr<const void>& object) { return object.use_count() == 1; });
    }

private:
    std::vector<std::shared_ptr<const void>> kept_;
};
thread_local KeptUntilReleased keptForRuns;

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

namespace {
// The time in whole milliseconds as text into `out` (room for 400): its length.
std::size_t writeMilliSecondTimeStamp(char* out) {
    const double ms = std::round(platform::now() * 1000.0);
    // Whole milliseconds print as the integer they are ("%.0f" of them).
    if (ms >= 0 && ms < 9.0e15) {
        const auto [end, ec] = std::to_chars(out, out + 400, static_cast<long long>(ms));
        return ec == std::errc() ? static_cast<std::size_t>(end - out) : 0;
    }
    const int n = std::snprintf(out, 400, "%.0f", ms);
    return n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), 399) : 0;
}
}  // namespace

std::string ZoPushXmppChannel::milliSecondTimeStamp() {
    char text[400];
    return std::string(text, writeMilliSecondTimeStamp(text));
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
    char id[4 + 400];
    for (int i = 0; i < 4; ++i) {
        const auto r = static_cast<std::int32_t>(static_cast<std::uint32_t>(drawn[4 * i]) << 24 |
                                                 static_cast<std::uint32_t>(drawn[4 * i + 1]) << 16 |
                                                 static_cast<std::uint32_t>(drawn[4 * i + 2]) << 8 | drawn[4 * i + 3]);
        id[i] = kLetters[std::abs(r % 52)];
    }
    return std::string(id, 4 + writeMilliSecondTimeStamp(id + 4));
}

platform::Bytes ZoPushXmppChannel::getRC4Key(const std::string& stanzaId, const std::string& userSecurity) {
    platform::Bytes key;
    frameKeyInto(key, stanzaId, userSecurity);
    return key;
}

// ---------------------------------------------------------------------------
// Sending

namespace {

// What a frame is made of, gathered where the channel runs (the run's
// settings are read there, once for the run); the stanza itself is then made
// by sealFrame, on whichever queue writes it: its bytes are the same wherever
// it is made.
struct FrameParts {
    platform::Bytes action;
    std::int32_t actionType = 0;
    std::string messageIndex;
    std::string appId, packageName;
    std::shared_ptr<Target> target;
    platform::Bytes key;  // the frame's RC4 key
    std::string from, domain;
};

// None without a stored user id and user security (given or stored).
std::optional<FrameParts> gatherFrame(const KnPushStruct& action, std::int32_t actionType, std::string messageIndex,
                                      const std::optional<std::string>& userSecurity) {
    std::optional<std::string> ownUserId, storedSecurity;
    const auto& userId = presentTextRef(Prefs::kUserId, ownUserId);
    const std::optional<std::string>& security =
        nonEmpty(userSecurity) ? userSecurity : presentTextRef(Prefs::kUserSecurity, storedSecurity);
    if (!userId || !security) return std::nullopt;
    std::string ownDomain, ownResource;
    const std::string& domain =
        runCachedRef(run.domain, ownDomain, [] { return ZoPushSDKCoreParam::getXMPPDomain(); });
    const std::string& resource =
        runCachedRef(run.resource, ownResource, [] { return ZoPushSDKCoreParam::getResourceID(); });
    FrameParts parts;
    parts.target = run.depth > 0 ? run.target : nullptr;
    if (!parts.target) {
        parts.target = Target::initWithChannelId(ZoPushXmppChannel::kChannelId, *userId, domain, resource, false);
        if (run.depth > 0) run.target = parts.target;
    }
    parts.action = ZoPushXmppChannel::thrift2data(action);
    parts.actionType = actionType;
    parts.appId = appId();
    parts.packageName = packageName();
    frameKeyInto(parts.key, messageIndex, *security);
    parts.messageIndex = std::move(messageIndex);
    parts.from.reserve(userId->size() + domain.size() + resource.size() + 2);
    parts.from.append(*userId).append(1, '@').append(domain).append(1, '/').append(resource);
    parts.domain = domain;
    return parts;
}

// The stanza: the envelope around the action, RC4 under the frame's key,
// Base64 in an "s" element. None for a key RC4 refuses.
XMLElement::Ptr sealFrame(FrameParts& parts) {
    KnPushActionContainer envelope;
    envelope.setPushAction(std::move(parts.action));
    envelope.setAction(parts.actionType);
    envelope.setIsRequest(true);
    envelope.setEncryptAction(false);
    envelope.setAppid(std::move(parts.appId));
    envelope.setPackageName(std::move(parts.packageName));
    envelope.setTarget(std::move(parts.target));
    auto sealed = envelope.encode();
    if (!sealed) return nullptr;
    auto cipher = platform::Rc4::withKey(parts.key);
    if (!cipher) return nullptr;
    cipher->apply(*sealed);
    auto message = XMLElement::make("message");
    message->reserveAttributes(5);
    message->appendAttribute("chid", std::to_string(ZoPushXmppChannel::kChannelId));
    message->appendAttribute("from", std::move(parts.from));
    message->appendAttribute("to", std::move(parts.domain));
    message->appendAttribute("id", std::move(parts.messageIndex));
    message->appendAttribute("s", std::string_view("1"));
    message->addChild(XMLElement::makeWithText("s", platform::base64Encode(*sealed)));
    return message;
}

}  // namespace

XMLElement::Ptr ZoPushXmppChannel::frameMessage(const KnPushStruct& action, std::int32_t actionType,
                                                const std::string& messageIndex,
                                                const std::optional<std::string>& userSecurity) {
    auto parts = gatherFrame(action, actionType, messageIndex, userSecurity);
    return parts ? sealFrame(*parts) : nullptr;
}

// The stanza is made by the queue that writes it (see FrameParts): the
// frame's key schedule, encryption and text are work of that queue's, not
// of the connection queue's, which a flood of pushes keeps busiest.
void ZoPushXmppChannel::sendMessage(const KnPushStruct& action, std::int32_t actionType,
                                    const std::string& messageIndex, const std::optional<std::string>& userSecurity) {
    auto parts = gatherFrame(action, actionType, messageIndex, userSecurity);
    if (!parts) return;
    auto connector = std::dynamic_pointer_cast<WBXmppConnectorProtocol>(objXmppConnector());
    if (connector) {
        // Made once, however many times it is written.
        struct Pending {
            FrameParts parts;
            bool made = false;
            XMLElement::Ptr message;
        };
        auto pending = std::make_shared<Pending>();
        pending->parts = std::move(*parts);
        connector->sendFramedMessage(
            [pending] {
                if (!pending->made) {
                    pending->made = true;
                    pending->message = sealFrame(pending->parts);
                }
                return pending->message;
            },
            shared_from_this());
    }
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
    std::optional<std::string> ownSecurity;
    const std::optional<std::string>& security = presentTextRef(Prefs::kUserSecurity, ownSecurity);
    if (!security) return;
    // The message stays as it is while it is read: its values are read in place.
    const std::string* stanzaId = message->findAttribute("id");
    if (!stanzaId || stanzaId->empty()) return;
    const XMLElement* frame = nullptr;
    for (const auto& child : message->children()) {
        if (child->name() == "s") {
            frame = child.get();
            break;
        }
    }
    if (!frame) return;
    if (const std::string* cipher = frame->findAttribute("a"); cipher && !cipher->empty() && *cipher != kCipherRC4)
        return;
    // Decrypted in place: the frame's bytes are ours.
    auto plain = ZoPushXmppCategoryNSData::dataWithBase64EncodedString(frame->text());
    if (!frameCipherInPlace(plain, *stanzaId, *security)) return;
    KnPushActionContainer envelope;
    if (auto status = envelope.decode(plain); !status) {
        logDecodeFailure(status.error());
        return;
    }
    zopushDebugLog("parse(xmpp)", Value());
    const platform::Bytes noBytes;
    const platform::Bytes& packed = envelope.pushAction() ? *envelope.pushAction() : noBytes;
    // The action's bytes: the envelope's own, or their decryption.
    std::optional<platform::Bytes> decrypted;
    if (envelope.encryptAction()) {
        auto regSecret = presentText(Prefs::kRegSecret);
        if (!regSecret) return;
        const auto key = ZoPushXmppCategoryNSData::dataWithBase64EncodedString(*regSecret);
        decrypted = ZoPushXmppCategoryNSData::decryptAESWithKeyAndIV(key, std::nullopt, packed);
        // A push that does not decrypt is treated like one whose struct does not
        // decode (acknowledged, not delivered), so neither case tells them apart.
        if (!decrypted && envelope.action() == kActionSendMessage) {
            platform::log::warning(kLogTag, "NSException push action does not decrypt");
            sendACKWithMessageID(*stanzaId, security);
            return;
        }
        if (!decrypted) return;
    }
    const platform::Bytes* actionBytes = decrypted ? &*decrypted : &packed;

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
            handlePush(*stanzaId, envelope, push, security);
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
                                   const KnPushActionSendMessage& message,
                                   const std::optional<std::string>& userSecurity) {
    // Each dictionary gets its room once, so that filling it never moves it.
    platform::Dictionary notification;
    platform::Dictionary aps;
    const auto& meta = envelope.metaInfo();
    const std::size_t extras = meta && meta->extra() ? meta->extra()->size() : 0;
    notification.reserve(extras + 2);
    aps.reserve(std::min<std::size_t>(extras, 4) + 1);
    notification[kMessageIdKey] = Value(stanzaId);
    if (meta) {
        if (meta->description()) aps["alert"] = Value(*meta->description());
        if (meta->extra()) {
            for (const auto& [key, value] : *meta->extra()) {
                if (key == "sound_url") aps["sound"] = Value(value);
                else if (key == "badge") aps["badge"] = Value(value);
                else if (key == "content-available") aps["content-available"] = Value(std::string("1"));
                else if (key == "category") aps["category"] = Value(value);
                // An extra item never replaces the push's own id or its "aps".
                else if (key != kMessageIdKey && key != "aps") notification[key] = Value(value);
            }
        }
    }
    notification["aps"] = Value(std::move(aps));
    sendACK(message, userSecurity);
    if (KNXmppMessageFilter::sharedSingleton()->select(stanzaId)) return;
    deliver(Value(std::move(notification)));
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
    if (run.depth++ == 0) keptForRuns.sweep();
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
        // Room for as many as this run held (a flood's runs are alike).
        heldPushes_.reserve(std::min<std::size_t>(pushes.size(), 1024));
    }
    if (pushes.empty()) return;
    auto self = shared_from_this();
    auto batch = std::make_shared<const std::vector<Value>>(std::move(pushes));
    keptForRuns.keep(batch);
    platform::DispatchQueue::main()->async([self, batch = std::move(batch)] {
        // The delegate is looked up for each push, as when each came alone.
        for (const auto& notification : *batch)
            if (auto receiver = self->objConnectDelegate()) receiver->zoPushReceiveNotification(notification);
    });
}
