#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ZoPushSDK/KNXmppChannelBindInfo.h"
#include "ZoPushSDK/xmpp/XMLElement.h"

// A channel on the push connection as the connection manager drives it. The
// manager calls every operation on its connection queue.
class KNXmppChannelProtocol {
  public:
    virtual ~KNXmppChannelProtocol() = default;
    virtual void onReceiveMessage(const XMLElement::Ptr& message) = 0;
    // Messages that arrived together reach the channel between these two
    // calls, each still through onReceiveMessage, in order; the channel may
    // hand on what they bring together at the end. Nothing else reaches the
    // manager's delegates in between.
    virtual void willReceiveMessages() {}
    virtual void didReceiveMessages() {}
    // The answer is not used by the manager.
    virtual bool onReceiveIQ(const XMLElement::Ptr& iq) = 0;
    virtual void sendMessage(const XMLElement::Ptr& element) = 0;
    virtual void sendSleepPing() = 0;
    virtual void sendWakeupPing() = 0;
    virtual void onServerWillConnect() = 0;
    // After every channel's bind element went out; the argument is always none.
    virtual void onServerConnected(const std::shared_ptr<void>& object) = 0;
    virtual void onBecomeOnline() = 0;
    virtual void onBecomeOffline(bool flag) = 0;
    virtual std::int32_t mChannelId() const = 0;
    virtual std::string mChannelDescription() const = 0;
    // A new bind record for this channel, or none.
    virtual std::shared_ptr<KNXmppChannelBindInfo> mBindInfo() = 0;
};
