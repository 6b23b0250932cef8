#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ZoPushSDK/ZoPushXmppConnecting.h"
#include "ZoPushSDK/xmpp/XMLElement.h"
#include "platform/DispatchQueue.h"
#include "platform/Error.h"

class KNXmppChannelProtocol;
class WBXmppConnector;

// What the connector reports to its own delegates; every event is optional.
class WBXmppConnectionDelegate {
  public:
    virtual ~WBXmppConnectionDelegate() = default;
    virtual void xmppWillSleep(WBXmppConnector& sender) {}
    virtual void xmppBecomeWakeup(WBXmppConnector& sender) {}
    virtual void xmppWillConnect(WBXmppConnector& sender) {}
    virtual void xmppDidConnect(WBXmppConnector& sender) {}
    virtual void xmppDidDisconnect(WBXmppConnector& sender, bool isInitiative) {}
    virtual void xmppNetworkNotAvailable(WBXmppConnector& sender) {}
    virtual void xmppDidMultiLogin(WBXmppConnector& sender) {}
    virtual void handleHttpServerError(WBXmppConnector& sender, const std::optional<platform::Error>& error) {}
};

// The connector as the push channel and the controller see it.
class WBXmppConnectorProtocol : public ZoPushXmppConnecting {
  public:
    virtual void addConnectionDelegate(const std::shared_ptr<WBXmppConnectionDelegate>& delegate,
                                       std::shared_ptr<platform::DispatchQueue> queue) = 0;
    virtual void removeConnectionDelegate(const WBXmppConnectionDelegate* delegate) = 0;
    virtual void addChannel(const std::shared_ptr<KNXmppChannelProtocol>& channel) = 0;
    virtual void removeXmppChannel(const std::shared_ptr<KNXmppChannelProtocol>& channel) = 0;
    virtual void sendMessage(const XMLElement::Ptr& element, const std::shared_ptr<KNXmppChannelProtocol>& channel) = 0;
    // Sends the stanza `frame` makes (nothing when it makes none), as
    // sendMessage sends one; `frame` may be called on the queue that writes
    // it. By default it is made here and handed to sendMessage.
    virtual void sendFramedMessage(std::function<XMLElement::Ptr()> frame,
                                   const std::shared_ptr<KNXmppChannelProtocol>& channel) {
        if (auto element = frame()) sendMessage(element, channel);
    }
    virtual void authenticateBind(const XMLElement::Ptr& bind, const std::optional<std::string>& challenge) = 0;
    virtual void onReceivedKick(const XMLElement::Ptr& kick, const std::optional<platform::Error>& error) = 0;
    virtual std::optional<std::string> getHostIp() const = 0;
    virtual bool isServerConnected() const = 0;
    virtual bool isServerDisconnected() const = 0;
    virtual void reconnectServer() = 0;
};
