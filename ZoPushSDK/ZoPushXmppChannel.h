#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <string>

#include "ZoPushSDK/KNXmppChannelProtocol.h"
#include "ZoPushSDK/ZoPushXmppConnecting.h"
#include "platform/Crypto.h"
#include "platform/Value.h"

class KnPushStruct;
class KnPushActionSendMessage;
class WBXmppConnectorProtocol;

// Channel 5 of the push connection: frames the push service's actions as
// message stanzas (the envelope in the Thrift binary protocol, RC4 under a
// key made per stanza, Base64 inside an "s" child) and back, stores the
// registration result, acknowledges delivered pushes, drops those seen
// before and hands the rest to the application's delegate on the main queue.
class ZoPushXmppChannel : public KNXmppChannelProtocol,
                          public ZoPushXmppChanneling,
                          public std::enable_shared_from_this<ZoPushXmppChannel> {
  public:
    static constexpr std::int32_t kChannelId = 5;
    static constexpr std::int32_t kActionRegistration = 1;
    static constexpr std::int32_t kActionUnRegistration = 2;
    static constexpr std::int32_t kActionSubscription = 3;
    static constexpr std::int32_t kActionUnSubscription = 4;
    static constexpr std::int32_t kActionSendMessage = 5;
    static constexpr std::int32_t kActionAckMessage = 6;
    static constexpr std::int32_t kActionNotification = 9;
    static constexpr std::int32_t kActionCommand = 10;
    static constexpr const char* kCipherRC4 = "RC4";
    static constexpr const char* kMessageIdKey = "_id_";
    static constexpr const char* kSleepType = "ios_sleep";
    static constexpr const char* kWakeupType = "ios_wakeup";

    ZoPushXmppChannel() = default;

    // KNXmppChannelProtocol
    void onReceiveMessage(const XMLElement::Ptr& message) override { parseMessage(message); }
    // The pushes of messages that arrived together go to the main queue in
    // one hand-off, still one delegate call each, in order.
    void willReceiveMessages() override;
    void didReceiveMessages() override;
    bool onReceiveIQ(const XMLElement::Ptr& iq) override;
    void sendMessage(const XMLElement::Ptr&) override {}
    void sendSleepPing() override;
    void sendWakeupPing() override;
    void onServerWillConnect() override {}
    void onServerConnected(const std::shared_ptr<void>&) override {}
    void onBecomeOnline() override { registerXMPP(); }
    void onBecomeOffline(bool) override {}
    std::int32_t mChannelId() const override { return kChannelId; }
    std::string mChannelDescription() const override;
    std::shared_ptr<KNXmppChannelBindInfo> mBindInfo() override;

    // ZoPushXmppChanneling
    void setObjXmppConnector(std::weak_ptr<ZoPushXmppConnecting> connector) override;
    void setObjConnectDelegate(std::weak_ptr<ZoPushSDKDelegate> delegate) override;
    std::shared_ptr<ZoPushXmppConnecting> objXmppConnector() const;
    std::shared_ptr<ZoPushSDKDelegate> objConnectDelegate() const;

    // Outgoing actions.
    void registerXMPP();
    void setAlias(const std::string& alias);
    void unsetAlias(const std::string& alias);
    void subscribe(const std::string& topic);
    void unsubscribe(const std::string& topic);
    // Each of these takes the stored user security when it is not given (the
    // receive path gives the one it has just read).
    void sendACK(const KnPushActionSendMessage& message, const std::optional<std::string>& userSecurity = {});
    void sendACKWithMessageID(const std::string& messageId, const std::optional<std::string>& userSecurity = {});
    // Frames the action as a stanza with this id and hands it to the
    // connector, which has the stream make it as it writes it; nothing
    // without a stored user id and user security.
    void sendMessage(const KnPushStruct& action, std::int32_t actionType, const std::string& messageIndex,
                     const std::optional<std::string>& userSecurity = {});
    // The stanza for an action (none without a user id and user security).
    static XMLElement::Ptr frameMessage(const KnPushStruct& action, std::int32_t actionType,
                                        const std::string& messageIndex,
                                        const std::optional<std::string>& userSecurity = {});

    // The receive path.
    void parseMessage(const XMLElement::Ptr& message);
    void zoPushReceiveNotification(const platform::Value& notification);

    static platform::Bytes thrift2data(const KnPushStruct& value);
    static std::string milliSecondTimeStamp();
    // Four letters and the time in milliseconds.
    static std::string getMessageIndex();
    // The user security decoded, the separator, then the stanza id.
    static platform::Bytes getRC4Key(const std::string& stanzaId, const std::string& userSecurity);
    // The client's address: user@domain/resource.
    static std::string fullAddress();
    void zopushDebugLog(const std::string& tag, const platform::Value& data) {}

  private:
    void deliver(platform::Value notification);
    void sendCommand(const char* name, const std::string& alias);
    void handlePush(const std::string& stanzaId, const class KnPushActionContainer& envelope,
                    const KnPushActionSendMessage& message, const std::optional<std::string>& userSecurity);

    mutable std::mutex mutex_;
    std::weak_ptr<ZoPushXmppConnecting> objXmppConnector_;
    std::weak_ptr<ZoPushSDKDelegate> objConnectDelegate_;
    // Pushes held back between willReceiveMessages and didReceiveMessages.
    bool holdingPushes_ = false;
    std::vector<platform::Value> heldPushes_;
};
