#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ZoPushSDK/xmpp/KNMulticastDelegate.h"
#include "ZoPushSDK/xmpp/XMPPStream.h"

class XMPPPing;

class XMPPPingDelegate {
public:
    virtual ~XMPPPingDelegate() = default;
    // A "result" or "error" reply arrived for a tracked ping.
    virtual void xmppPingDidReceivePong(XMPPPing& sender, const XMPPIQ& pong, double rtt) {}
    // A tracked ping's time-out ran out.
    virtual void xmppPingDidNotReceivePong(XMPPPing& sender, const std::string& pingID, double timeout) {}
};

// One outstanding ping.
class XMPPPingInfo {
public:
    XMPPPingInfo(std::string elementID, double timeout);
    const std::string& elementID() const { return elementID_; }
    double timeout() const { return timeout_; }
    double timeSent() const { return timeSent_; }
    // Seconds from the send to now.
    double rtt() const;

private:
    std::string elementID_;
    double timeout_;
    double timeSent_;
};

// The ping module: ids are the current time in microseconds; pings between
// two JIDs carry the push service's channel "0" and may carry an interval.
class XMPPPing final : public XMPPModule {
public:
    static constexpr const char* kPingNamespace = "urn:xmpp:ping";
    static constexpr double kDefaultTimeout = 30.0;
    static constexpr double kWakeupTimeout = 10.0;

    static std::shared_ptr<XMPPPing> create(std::shared_ptr<platform::DispatchQueue> queue = nullptr);

    bool activate(const std::shared_ptr<XMPPStream>& stream) override;
    void deactivate() override;

    void addDelegate(const std::shared_ptr<XMPPPingDelegate>& delegate, std::shared_ptr<platform::DispatchQueue> queue) {
        multicastDelegate_.addDelegate(delegate, std::move(queue));
    }
    void removeDelegate(const XMPPPingDelegate* delegate, const platform::DispatchQueue* queue = nullptr) {
        multicastDelegate_.removeDelegate(delegate, queue);
    }

    bool respondsToQueries() const;
    void setRespondsToQueries(bool value);

    // The current time in whole microseconds since 1970, as decimal digits.
    static std::string getPingElementId();
    std::string generatePingIDWithTimeout(double timeout);
    void addPingTrackInfoWithPingID(const std::string& pingID, double timeout);

    std::string sendPingToServer(double timeout = kDefaultTimeout);
    std::string sendPingToJID(const XMPPJID& jid, double timeout = kDefaultTimeout);
    std::string sendPingFromJID(const XMPPJID& from, const XMPPJID& to, std::int64_t interval = 0);
    // Sends a ready stanza as it is, untracked.
    void sendSleepPingFromJID(const XMLElement::Ptr& stanza);
    // Sends a ready stanza as an IQ, its id tracked for 10 seconds.
    void sendWakeupPingFromJID(const XMLElement::Ptr& stanza);

    bool xmppStreamDidReceiveIQ(XMPPStream& sender, const XMPPIQ& iq) override;
    void xmppStreamDidDisconnect(XMPPStream& sender, const std::optional<platform::Error>& error) override;

private:
    explicit XMPPPing(std::shared_ptr<platform::DispatchQueue> queue) : XMPPModule(std::move(queue)) {}
    struct Tracked {
        std::shared_ptr<XMPPPingInfo> info;
        std::uint64_t timer = 0;  // the armed time-out, 0 once it fired
    };
    void track(const std::string& pingID, double timeout);
    void handlePong(const std::optional<XMPPIQ>& pong, const XMPPPingInfo& info);
    void send(const XMLElement::Ptr& element);

    KNMulticastDelegate<XMPPPingDelegate> multicastDelegate_;
    // On the module queue:
    bool respondsToQueries_ = true;
    bool tracking_ = false;
    std::map<std::string, Tracked> tracker_;
    std::uint64_t timerGeneration_ = 0;
};
