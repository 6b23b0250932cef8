#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZoPushSDK/KNXmppChannelProtocol.h"
#include "ZoPushSDK/KNXmppStream.h"
#include "ZoPushSDK/xmpp/KNMulticastDelegate.h"
#include "ZoPushSDK/xmpp/KNQueueBatch.h"
#include "ZoPushSDK/xmpp/XMPPJID.h"
#include "platform/DispatchQueue.h"

class KNXmppConnectionManager;

// A host record: where the connection goes.
class KNXmppHostProtocol {
  public:
    virtual ~KNXmppHostProtocol() = default;
    virtual std::string mPublicIp() const = 0;
    virtual void setMPublicIp(std::string value) = 0;
    virtual std::string mHost() const = 0;
    virtual void setMHost(std::string value) = 0;
};

// The provider of the host to connect to.
class KNXmppHostConnectProtocol {
  public:
    virtual ~KNXmppHostConnectProtocol() = default;
    virtual std::shared_ptr<KNXmppHostProtocol> getXmppHostInfo() = 0;
};

// The connection's events as the manager reports them; every one optional.
class KNXmppConnectionDelegate {
  public:
    virtual ~KNXmppConnectionDelegate() = default;
    virtual void xmppNetworkNotAvailable(KNXmppConnectionManager& sender) {}
    virtual void xmppWillConnect(KNXmppConnectionManager& sender) {}
    virtual void xmppConnectionError(KNXmppConnectionManager& sender) {}
    virtual void xmppDidConnect(KNXmppConnectionManager& sender) {}
    virtual void xmppDidDisconnect(KNXmppConnectionManager& sender, const std::optional<platform::Error>& error) {}
    virtual void xmppStreamDidAuthenticate(KNXmppConnectionManager& sender) {}
    virtual void xmppDidReceivePresence(KNXmppConnectionManager& sender) {}
    virtual void xmppDidNotReceivePong(KNXmppConnectionManager& sender) {}
    // Whether the byte counts below are wanted: asked from the stream's
    // queue for each count, so it answers a constant. The counts go only to
    // those that want them, and none leave the stream's queue when nobody does.
    virtual bool wantsByteCounts() const { return true; }
    virtual void xmppStreamBytesSent(KNXmppConnectionManager& sender, std::int64_t count) {}
    virtual void xmppStreamBytesRecv(KNXmppConnectionManager& sender, std::int64_t count) {}
    virtual void xmppStreamBytesConnected(KNXmppConnectionManager& sender, std::int64_t count) {}
    virtual void xmppStreamBytesDisconnected(KNXmppConnectionManager& sender, std::int64_t count) {}
    virtual void xmppStreamDidReceiveError(KNXmppConnectionManager& sender, const XMLElement::Ptr& error) {}
};

// Owns the push kit's one XMPP connection: a fresh stream wrapper with fresh
// settings for every attempt, the channels (one per id), their binding when
// the server opens the stream with its challenge, routing by "chid" and the
// report of the connection's events. Its state lives on its serial
// connection queue; operations run there (inline when already on it).
//
// The operations the connector drives are virtual, so a test can stand in.
class KNXmppConnectionManager : public KNXmppStreamDelegate,
                                public std::enable_shared_from_this<KNXmppConnectionManager> {
  public:
    static constexpr const char* kXmppVersion = "105";
    static constexpr std::uint16_t kPort = 5222;
    static constexpr std::int32_t kDefaultChannelId = 1;

    using StreamFactory = std::function<std::shared_ptr<KNXmppStreamProtocol>(const KNXmppStreamConfig&)>;

    static std::shared_ptr<KNXmppConnectionManager> initWithHostJid(const XMPPJID& jid);
    explicit KNXmppConnectionManager(const XMPPJID& jid);
    ~KNXmppConnectionManager() override;

    // Makes the wrappers (KNXmppStream by default).
    void setStreamFactory(StreamFactory factory);

    const std::shared_ptr<platform::DispatchQueue>& connectionQueue() const { return mConnectionQueue_; }
    virtual std::optional<std::string> connectionChallenge() const;
    virtual bool isConnected() const;
    virtual bool isDisconnected() const;

    void addConnectionDelegate(const std::shared_ptr<KNXmppConnectionDelegate>& delegate,
                               std::shared_ptr<platform::DispatchQueue> queue);
    void removeConnectionDelegate(const KNXmppConnectionDelegate* delegate);
    virtual void addXmppChannel(const std::shared_ptr<KNXmppChannelProtocol>& channel);
    virtual void removeXmppChannel(const std::shared_ptr<KNXmppChannelProtocol>& channel);
    virtual void connect();
    virtual void disconnect();
    virtual void sendMessage(const XMLElement::Ptr& element, const std::shared_ptr<KNXmppChannelProtocol>& channel);
    // As sendMessage, with the stanza made by the stream as it writes it.
    virtual void sendFramedMessage(std::function<XMLElement::Ptr()> frame,
                                   const std::shared_ptr<KNXmppChannelProtocol>& channel);
    virtual void sendSleepPing();
    virtual void sendWakeupPing();
    virtual void onServerConnected();
    virtual void onBecomeOnline();
    virtual void onBecomeOffline(bool flag);
    virtual void authenticateBind(const XMLElement::Ptr& bind);

    void setMHostConnectDelegate(std::weak_ptr<KNXmppHostConnectProtocol> delegate);
    std::shared_ptr<KNXmppHostConnectProtocol> mHostConnectDelegate() const;

    // The channel id of a stanza: the leading integer of "chid", 1 without one.
    static std::int32_t channelIdOf(const XMLElement& stanza);
    // On the connection queue: answers true when the stanza carried a rebind
    // or no-retry error, which went to the delegates instead of a channel.
    bool forwardErrorInElement(const XMLElement::Ptr& stanza);
    std::vector<std::shared_ptr<KNXmppChannelProtocol>> channels() const;
    KNXmppStreamConfig streamConfig() const;

    // KNXmppStreamDelegate (called by the current wrapper on its queue)
    void didReceiveMessage(KNXmppStreamProtocol& sender, const XMLElement::Ptr& message) override;
    bool didReceiveIQ(KNXmppStreamProtocol& sender, const XMLElement::Ptr& iq) override;
    void didReceiveError(KNXmppStreamProtocol& sender, const XMLElement::Ptr& error) override;
    void xmppDidReceivePresence(KNXmppStreamProtocol& sender) override;
    void xmppNetworkNotReachable(KNXmppStreamProtocol& sender) override;
    void xmppWillConnect(KNXmppStreamProtocol& sender) override;
    void xmppConnectionError(KNXmppStreamProtocol& sender) override;
    void xmppDidConnect(KNXmppStreamProtocol& sender) override;
    void xmppDidDisconnect(KNXmppStreamProtocol& sender, const std::optional<platform::Error>& error) override;
    void xmppStreamDidAuthenticate(KNXmppStreamProtocol& sender) override;
    void xmppDidNotReceivePong(KNXmppStreamProtocol& sender) override;
    void bytesSent(KNXmppStreamProtocol& sender, std::int64_t count) override;
    void bytesRecv(KNXmppStreamProtocol& sender, std::int64_t count) override;
    void bytesConnected(KNXmppStreamProtocol& sender, std::int64_t count) override;
    void bytesDisconnected(KNXmppStreamProtocol& sender, std::int64_t count) override;

  protected:
    void onQueue(std::function<void()> work) { mConnectionQueue_->perform(std::move(work)); }
    // Sends an event, `call(delegate, manager)`, to every connection delegate.
    template <typename F>
    void report(F call) {
        mConnectionMultiDelegate_.invoke(
            [self = shared_from_this(), call = std::move(call)](KNXmppConnectionDelegate& d) { call(d, *self); });
    }

  private:
    // Whether any delegate wants the byte counts (asked on the stream's queue).
    bool byteCountsWanted() const;
    // A byte count, to the delegates that want it.
    template <typename F>
    void reportByteCount(F call);
    // Runs `work` on the connection queue when `sender` is still the current
    // wrapper there: events of a replaced wrapper never arrive.
    // `inRun`: a message for a channel (or a byte count), which doesn't end
    // a run of messages; any other event does, first.
    // `work` is called with the manager.
    template <typename F>
    void fromStream(KNXmppStreamProtocol& sender, F work, bool inRun = false);
    // A channel is handed a run of messages (see KNXmppChannelProtocol).
    void beginReceiving(const std::shared_ptr<KNXmppChannelProtocol>& channel);
    void endReceiving();
    // The current wrapper, read under the lock.
    std::shared_ptr<KNXmppStreamProtocol> currentStream() const;
    void createXmppStream();
    void disposeXmppStream();
    void authenticateByBindInfo(KNXmppChannelBindInfo& info);
    void renewBindInfoByStreamConfig(KNXmppChannelBindInfo& info);
    void recordBindInfoToConfig(KNXmppChannelBindInfo& info);
    void route(const XMLElement::Ptr& stanza, bool iq);
    // Calls `send(stream)` for each listed channel of the channel's id, on
    // the connection queue (at once when already there).
    template <typename F>
    void sendForChannel(const std::shared_ptr<KNXmppChannelProtocol>& channel, F send);

    const std::shared_ptr<platform::DispatchQueue> mConnectionQueue_;
    // The current wrapper's events on their way to the connection queue:
    // those of a flood go there together. Every piece of work in it holds
    // the manager, which so outlives the batch's end.
    KNQueueBatch mStreamEvents_;
    const XMPPJID mHostJid_;
    KNMulticastDelegate<KNXmppConnectionDelegate> mConnectionMultiDelegate_;
    StreamFactory streamFactory_;
    mutable std::mutex mutex_;  // guards the two fields below for readers off the queue
    std::shared_ptr<KNXmppStreamProtocol> mXmppStream_;
    std::weak_ptr<KNXmppHostConnectProtocol> mHostConnectDelegate_;
    // Changed under the lock with the wrapper; read without it where only
    // its value is compared.
    std::atomic<std::uint64_t> streamGeneration_{0};
    // On the connection queue:
    std::vector<std::shared_ptr<KNXmppChannelProtocol>> mChannelList_;
    KNXmppStreamConfig mXmppStreamConfig_;
    std::optional<std::string> mConnectChallenge_;
    bool isForceBreakConnect_ = false;
    std::vector<std::shared_ptr<KNXmppChannelProtocol>> mReceivingChannels_;
    bool mReceivingRun_ = false;
};
