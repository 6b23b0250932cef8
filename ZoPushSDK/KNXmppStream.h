/*
 * Declares the settings, operations and events of one XMPP connection, and the wrapper that
 * implements them over an XMPPStream. The manager drives the connection through
 * KNXmppStreamProtocol and hears back through KNXmppStreamDelegate, so another implementation can
 * take the wrapper's place. In KNXmppStream, settings and delegate are shared between threads
 * under a mutex, while the ping module and its flag are touched only on the stream's queue. A
 * delegate has to be set before connect for the first events to reach it.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ZoPushSDK/xmpp/KNQueueBatch.h"
#include "ZoPushSDK/xmpp/XMPPPing.h"
#include "ZoPushSDK/xmpp/XMPPStream.h"

// The settings of one connection attempt.
struct KNXmppStreamConfig {
    std::optional<std::string> xmppVersion;
    // Carried with the settings only: KNXmppStream doesn't pass it to the stream.
    std::optional<std::string> publicIp;
    std::optional<std::string> hostStr;
    // Parsed into the stream's own JID and used again as the sender of keep-alive pings; when it
    // is unset or can't be parsed, those pings are skipped.
    std::optional<std::string> hostJid;
    // Becomes the stream's host name, while hostStr is handed over separately through setStrHost.
    std::optional<std::string> hostIp;
    // Passed on as it is, so 0 reaches the stream when nobody sets a port.
    std::uint16_t port = 0;
    std::optional<std::string> netType;
    std::optional<std::string> platform;
    std::optional<std::string> os;
    std::optional<std::string> local;
    // Like sKey below, kept for the holder of the settings; applyConfig gives neither to the
    // stream.
    std::optional<std::string> cryptMethod;
    std::optional<std::string> sKey;
};

class KNXmppStreamProtocol;

// What a stream wrapper reports; the first argument is always the wrapper.
class KNXmppStreamDelegate {
  public:
    virtual ~KNXmppStreamDelegate() = default;
    // KNXmppStream calls these on the stream's queue, so an implementation that blocks holds up
    // the stream's other work there.
    virtual void didReceiveMessage(KNXmppStreamProtocol& sender, const XMLElement::Ptr& message) = 0;
    // The answer goes straight back to the stream, so it must be decided within the call and can't
    // be left to work on another queue.
    virtual bool didReceiveIQ(KNXmppStreamProtocol& sender, const XMLElement::Ptr& iq) = 0;
    virtual void didReceiveError(KNXmppStreamProtocol& sender, const XMLElement::Ptr& error) = 0;
    virtual void xmppDidReceivePresence(KNXmppStreamProtocol& sender) = 0;
    virtual void xmppNetworkNotReachable(KNXmppStreamProtocol& sender) = 0;
    virtual void xmppWillConnect(KNXmppStreamProtocol& sender) = 0;
    // From KNXmppStream this means that the stream refused to start connecting; the end of a
    // connection comes as xmppDidDisconnect.
    virtual void xmppConnectionError(KNXmppStreamProtocol& sender) = 0;
    virtual void xmppDidConnect(KNXmppStreamProtocol& sender) = 0;
    virtual void xmppDidDisconnect(KNXmppStreamProtocol& sender, const std::optional<platform::Error>& error) = 0;
    virtual void xmppStreamDidAuthenticate(KNXmppStreamProtocol& sender) = 0;
    virtual void xmppDidNotReceivePong(KNXmppStreamProtocol& sender) = 0;
    // KNXmppStream reports this once for each sent-element event, with that event's bytes rather
    // than a running total.
    virtual void bytesSent(KNXmppStreamProtocol& sender, std::int64_t count) = 0;
    virtual void bytesRecv(KNXmppStreamProtocol& sender, std::int64_t count) = 0;
    virtual void bytesConnected(KNXmppStreamProtocol& sender, std::int64_t count) = 0;
    virtual void bytesDisconnected(KNXmppStreamProtocol& sender, std::int64_t count) = 0;
};

// A stream wrapper as the connection manager drives it.
class KNXmppStreamProtocol {
  public:
    virtual ~KNXmppStreamProtocol() = default;
    // Leaves the connection closed in KNXmppStream: a connect must follow for the new settings to
    // be used.
    virtual void disconnectAndConfig(const KNXmppStreamConfig& config) = 0;
    // No value while the stream holds no challenge.
    virtual std::optional<std::string> connectionChallenge() const = 0;
    virtual bool isConnected() const = 0;
    virtual bool isDisconnected() const = 0;
    virtual void connect() = 0;
    virtual void disconnect() = 0;
    virtual void sendMessage(const XMLElement::Ptr& element) = 0;
    // Sends the stanza `frame` makes (nothing when it makes none), made on
    // the stream's queue in line with the other sends; by default made here.
    virtual void sendFramedMessage(std::function<XMLElement::Ptr()> frame) {
        if (auto element = frame()) sendMessage(element);
    }
    virtual void sendSleepPingFromJID(const XMLElement::Ptr& stanza) = 0;
    virtual void sendWakeupPingFromJID(const XMLElement::Ptr& stanza) = 0;
    virtual void authenticateBind(const XMLElement::Ptr& bind) = 0;
    // In KNXmppStream this ends the pings for good but leaves the connection itself open.
    virtual void onBecomeInactive() = 0;
    virtual std::shared_ptr<KNXmppStreamDelegate> mXmppStreamDelegate() const = 0;
    // Weak because the manager owns the wrapper and is its delegate as well; a strong pointer back
    // would keep both alive forever.
    virtual void setMXmppStreamDelegate(std::weak_ptr<KNXmppStreamDelegate> delegate) = 0;
};

// The push kit's wrapper around one XMPPStream and its ping module: applies
// the settings, runs every operation on the stream's queue, sends a
// keep-alive ping every 300 seconds while it lives and narrows the stream's
// and the ping's events to KNXmppStreamDelegate.
class KNXmppStream final : public KNXmppStreamProtocol,
                           public XMPPStreamDelegate,
                           public XMPPPingDelegate,
                           public std::enable_shared_from_this<KNXmppStream> {
  public:
    static constexpr double kKeepAlivePingSeconds = 300;

    static std::shared_ptr<KNXmppStream> initWithConfig(const KNXmppStreamConfig& config);
    ~KNXmppStream() override;

    // Changes the stream only. config() and the keep-alive sender follow the stored copy, which
    // disconnectAndConfig replaces as well.
    void configXmppStream(const KNXmppStreamConfig& config);

    // KNXmppStreamProtocol
    void disconnectAndConfig(const KNXmppStreamConfig& config) override;
    std::optional<std::string> connectionChallenge() const override;
    // Asked of the stream on the caller's thread, not through the queue, so operations still
    // waiting there aren't reflected in the answer.
    bool isConnected() const override { return mXmppStream_->isConnected(); }
    bool isDisconnected() const override { return mXmppStream_->isDisconnected(); }
    void connect() override;
    void disconnect() override;
    void sendMessage(const XMLElement::Ptr& element) override;
    void sendFramedMessage(std::function<XMLElement::Ptr()> frame) override;
    void sendSleepPingFromJID(const XMLElement::Ptr& stanza) override;
    void sendWakeupPingFromJID(const XMLElement::Ptr& stanza) override;
    void authenticateBind(const XMLElement::Ptr& bind) override;
    void onBecomeInactive() override;
    std::shared_ptr<KNXmppStreamDelegate> mXmppStreamDelegate() const override;
    void setMXmppStreamDelegate(std::weak_ptr<KNXmppStreamDelegate> delegate) override;

    const std::shared_ptr<XMPPStream>& xmppStream() const { return mXmppStream_; }
    KNXmppStreamConfig config() const;

    // XMPPStreamDelegate
    void xmppStreamDidConnect(XMPPStream& sender) override;
    void xmppStreamDidDisconnect(XMPPStream& sender, const std::optional<platform::Error>& error) override;
    void xmppStreamDidAuthenticate(XMPPStream& sender) override;
    void xmppStreamDidReceivePresence(XMPPStream& sender, const XMLElement::Ptr& presence) override;
    bool xmppStreamDidReceiveIQ(XMPPStream& sender, const XMPPIQ& iq) override;
    void xmppStreamDidReceiveError(XMPPStream& sender, const XMLElement::Ptr& error) override;
    void xmppStreamDidReceiveMessage(XMPPStream& sender, const XMLElement::Ptr& message) override;
    void xmppStreamDidSendElementWithTag(XMPPStream& sender, std::uint16_t tag, std::int64_t bytes) override;
    void xmppStreamBytesRecv(XMPPStream& sender, std::int64_t count) override;
    void xmppStreamBytesConnected(XMPPStream& sender, std::int64_t count) override;
    void xmppStreamBytesDisConnected(XMPPStream& sender, std::int64_t count) override;
    // XMPPPingDelegate
    void xmppPingDidNotReceivePong(XMPPPing& sender, const std::string& pingID, double timeout) override;

  private:
    explicit KNXmppStream(const KNXmppStreamConfig& config);
    // Runs once, after a shared_ptr owns the wrapper, since it registers the wrapper as a delegate
    // through shared_from_this.
    void setUp();
    void onStreamQueue(std::function<void()> work);
    static void applyConfig(XMPPStream& stream, const KNXmppStreamConfig& config);
    void startPing();
    void armPing();
    void runPingTimer();
    void stopPing();
    template <typename F>
    void forward(F&& call);

    // Must stay declared before mStreamWork_: members are initialised in declaration order, and
    // the batch's initialiser reads the stream's queue from this pointer.
    const std::shared_ptr<XMPPStream> mXmppStream_;
    // Work for the stream's queue; what one batch of it writes goes out in
    // one write.
    KNQueueBatch mStreamWork_;
    // Guards the settings and the delegate pointer below. It isn't recursive, so it must not be
    // held while the delegate is called.
    mutable std::mutex mutex_;
    KNXmppStreamConfig mConfig_;
    std::weak_ptr<KNXmppStreamDelegate> mXmppStreamDelegate_;
    // On the stream's queue:
    std::shared_ptr<XMPPPing> mXmppPing_;
    // While true, each ping round arms the next; clearing it ends the chain after the round
    // already waiting.
    bool mStartPing_ = false;
};
