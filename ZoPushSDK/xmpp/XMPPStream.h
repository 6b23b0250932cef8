#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <deque>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "ZoPushSDK/xmpp/KNMulticastDelegate.h"
#include "ZoPushSDK/xmpp/XMLElement.h"
#include "ZoPushSDK/xmpp/XMPPIQ.h"
#include "ZoPushSDK/xmpp/XMPPJID.h"
#include "platform/DispatchQueue.h"
#include "platform/Error.h"
#include "platform/SocketAddress.h"
#include "platform/Value.h"

namespace platform {
class TcpSocket;
class RunLoop;
}
class XMPPStream;
class XMPPModule;
class XMPPParser;

// Everything a stream reports; every event is optional and names the stream.
class XMPPStreamDelegate {
public:
    virtual ~XMPPStreamDelegate() = default;
    virtual void xmppStreamWillConnect(XMPPStream& sender) {}
    virtual void xmppStreamSocketDidConnect(XMPPStream& sender) {}
    virtual void xmppStreamDidStartNegotiation(XMPPStream& sender) {}
    // Before TLS starts: a delegate may fill in the settings (the peer name
    // under XMPPStream::kTLSPeerNameKey). Called one delegate after another,
    // each on its own queue, before the handshake begins.
    virtual void xmppStreamWillSecureWithSettings(XMPPStream& sender, platform::Value& settings) {}
    // The socket reports TLS up.
    virtual void xmppStreamDidSecure(XMPPStream& sender) {}
    // The server's root element arrived and the stream is usable (binding).
    virtual void xmppStreamDidConnect(XMPPStream& sender) {}
    // The bind reply arrived: the stream is connected.
    virtual void xmppStreamDidAuthenticate(XMPPStream& sender) {}
    // The password authentication was refused: the server's reply.
    virtual void xmppStreamDidNotAuthenticate(XMPPStream& sender, const XMLElement::Ptr& reply) {}
    // Answers whether the IQ was handled; an unhandled get or set is refused.
    virtual bool xmppStreamDidReceiveIQ(XMPPStream& sender, const XMPPIQ& iq) { return false; }
    virtual void xmppStreamDidReceiveMessage(XMPPStream& sender, const XMLElement::Ptr& message) {}
    virtual void xmppStreamDidReceivePresence(XMPPStream& sender, const XMLElement::Ptr& presence) {}
    // An error element, a refused bind, an unexpected element, or (null) a
    // root element without a challenge.
    virtual void xmppStreamDidReceiveError(XMPPStream& sender, const XMLElement::Ptr& error) {}
    // Will-send events reach only delegates that answer true here. Asked
    // from any thread each time a stanza is sent, so it answers a constant.
    virtual bool wantsWillSendEvents() const { return false; }
    // Before a stanza is written: the delegate may change it in place (the
    // peer gets the changed stanza). Called one opted-in delegate after
    // another, each on its own queue; stanzas still go out in the order
    // they were sent.
    virtual void xmppStreamWillSendIQ(XMPPStream& sender, const XMPPIQ& iq) {}
    virtual void xmppStreamWillSendMessage(XMPPStream& sender, const XMLElement::Ptr& message) {}
    virtual void xmppStreamWillSendPresence(XMPPStream& sender, const XMLElement::Ptr& presence) {}
    virtual void xmppStreamDidSendIQ(XMPPStream& sender, const XMPPIQ& iq) {}
    virtual void xmppStreamDidSendMessage(XMPPStream& sender, const XMLElement::Ptr& message) {}
    virtual void xmppStreamDidSendPresence(XMPPStream& sender, const XMLElement::Ptr& presence) {}
    virtual void xmppStreamDidSendElementWithTag(XMPPStream& sender, std::uint16_t tag, std::int64_t bytesSent) {}
    virtual void xmppStreamWasToldToDisconnect(XMPPStream& sender) {}
    virtual void xmppStreamDidDisconnect(XMPPStream& sender, const std::optional<platform::Error>& error) {}
    virtual void xmppStreamDidRegisterModule(XMPPStream& sender, XMPPModule& module) {}
    virtual void xmppStreamWillUnregisterModule(XMPPStream& sender, XMPPModule& module) {}
    virtual void xmppStreamBytesRecv(XMPPStream& sender, std::int64_t count) {}
    virtual void xmppStreamBytesConnected(XMPPStream& sender, std::int64_t count) {}
    virtual void xmppStreamBytesDisConnected(XMPPStream& sender, std::int64_t count) {}
    // A peer-to-peer stream received the peer's features.
    virtual void xmppStreamDidReceiveP2PFeatures(XMPPStream& sender, const XMLElement::Ptr& features) {}
    // A peer-to-peer recipient is about to write its features (which the
    // delegate may change). Called like xmppStreamWillSecureWithSettings.
    virtual void xmppStreamWillSendP2PFeatures(XMPPStream& sender, const XMLElement::Ptr& features) {}
};

// Signalled once the write of one element completed (true) or once the
// connection closed before it did (false).
class XMPPElementReceipt {
public:
    void signal(bool success);
    // Waits up to `timeoutSeconds` of real time (negative: for ever); answers
    // whether the write completed.
    bool wait(double timeoutSeconds);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<bool> outcome_;
};

// One SRV record: where a service of the domain listens.
struct XMPPSRVRecord {
    std::string target;
    std::uint16_t port = 0;
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
};

// Looks up SRV records. The completion runs once, on any thread; records
// come sorted by priority (lowest first).
class XMPPSRVResolver {
public:
    using Completion = std::function<void(platform::Result<std::vector<XMPPSRVRecord>>)>;
    virtual ~XMPPSRVResolver() = default;
    virtual void startWithSRVName(const std::string& name, double timeoutSeconds, Completion completion) = 0;
    virtual void stop() = 0;
};

// The push kit's XMPP client stream: one TCP connection to the push server
// (optionally TLS from the first byte), its header and challenge, the
// top-level bind, stanza I/O, routing, a whitespace keep-alive and a module
// registry; or, made with createP2PFrom, a peer-to-peer link that is usable
// as soon as the peer's header arrives. Every field belongs to the
// stream's serial queue: getters wait for it, setters and sends post to it,
// and both run at once when called on it. Events reach the delegates on
// their own queues. The stream never waits on another queue.
class XMPPStream : public std::enable_shared_from_this<XMPPStream> {
public:
    static constexpr const char* kErrorDomain = "XMPPStreamErrorDomain";
    enum ErrorCode : std::int64_t {
        kInvalidType = 0,
        kInvalidState = 1,
        kInvalidProperty = 2,
        kInvalidParameter = 3,
        kUnsupportedAction = 4,
        kBindTimeout = 5,
        kInsecureConnection = 6,
        kOpeningTimeout = 7,
    };
    enum State : int {
        kDisconnected = 0,
        kResolvingSRV = 1,
        kConnecting = 2,
        kOpening = 3,
        kStartTLS = 6,
        kAuth = 9,
        kBinding = 12,
        kConnected = 14,
    };
    // Socket tags.
    static constexpr long kTagReadStart = 100, kTagReadStream = 101;
    static constexpr long kTagWriteStart = 200, kTagWriteStream = 201, kTagWriteReceipt = 202;
    // Byte report constants: per connection attempt, per close, added to each read or write.
    static constexpr std::int64_t kBytesPerConnect = 214, kBytesPerDisconnect = 198, kBytesPerTransfer = 132;
    static constexpr std::size_t kReadBufferSize = 512;
    // Reads of kReadBufferSize taken from the socket together at most.
    static constexpr std::size_t kReadSlices = 32;
    // Slices parsed between two runs of a chunk's events.
    static constexpr std::size_t kSlicesPerHandOff = 8;
    static constexpr double kTimeoutSeconds = 10.0;
    // The whole of the opening phase (header written, waiting for the
    // server's root element), however the server paces its bytes.
    static constexpr double kOpeningTimeoutSeconds = 30.0;
    static constexpr double kMinKeepAliveInterval = 20.0;
    static constexpr const char* kNotificationDidChangeMyJID = "XMPPStreamDidChangeMyJID";
    // The TLS setting naming the host the server's certificate must carry.
    static constexpr const char* kTLSPeerNameKey = "PeerName";
    static constexpr const char* kP2PNamespace = "jabber:client";
    static constexpr const char* kStreamsNamespace = "http://etherx.jabber.org/streams";

    // The information key naming the chat service's host. No host is built
    // in: without the setting an app-id stream has no host and can't connect.
    static constexpr const char* kFacebookChatHostKey = "ZoPushFacebookChatHost";

    static std::shared_ptr<XMPPStream> create();
    // A stream to the chat service for the application `appId`: its JID is the
    // service's host (facebookChatHost()), and so is its host name.
    static std::shared_ptr<XMPPStream> createWithFacebookAppId(const std::string& appId);
    // The chat service's host: the setting under kFacebookChatHostKey.
    static std::string facebookChatHost();
    // A peer-to-peer stream with our own JID; it connects with connectTo or
    // connectP2PWithSocket only.
    static std::shared_ptr<XMPPStream> createP2PFrom(const XMPPJID& myJID);
    ~XMPPStream();
    XMPPStream(const XMPPStream&) = delete;
    XMPPStream& operator=(const XMPPStream&) = delete;

    const std::shared_ptr<platform::DispatchQueue>& getXmppQueue() const { return xmppQueue_; }

    // Delegates.
    void addDelegate(const std::shared_ptr<XMPPStreamDelegate>& delegate,
                     std::shared_ptr<platform::DispatchQueue> queue);
    void removeDelegate(const XMPPStreamDelegate* delegate, const platform::DispatchQueue* queue = nullptr);

    // Settings of the header and the connection.
    std::string strModel() const;
    void setStrModel(std::string value);
    std::string strLocal() const;
    void setStrLocal(std::string value);
    std::string strOS() const;
    void setStrOS(std::string value);
    std::string strHost() const;
    void setStrHost(std::string value);
    std::string strConnpt() const;
    void setStrConnpt(std::string value);
    std::string strXmppVersion() const;
    void setStrXmppVersion(std::string value);
    std::string hostName() const;
    void setHostName(std::string value);
    std::string appId() const;
    void setAppId(std::string value);
    std::uint16_t hostPort() const;
    void setHostPort(std::uint16_t port);
    std::optional<XMPPJID> myJID() const;
    void setMyJID(std::optional<XMPPJID> jid);
    bool resetByteCountPerConnection() const;
    void setResetByteCountPerConnection(bool value);
    bool enableBackgroundingOnSocket() const;
    void setEnableBackgroundingOnSocket(bool value);
    // How long the bind reply may take before the connection is closed.
    double bindTimeout() const;
    void setBindTimeout(double seconds);
    // How long the opening phase may take in all before the connection is
    // closed (0 or less: no limit beyond the per-read time-out).
    double openingTimeout() const;
    void setOpeningTimeout(double seconds);
    // Supplies the SRV resolver for a connect without a host name.
    void setSRVResolverFactory(std::function<std::shared_ptr<XMPPSRVResolver>()> factory);
    // Bounds for the reader of the server's stream (applies to the next connection).
    void setParserLimits(std::size_t maxElementBytes, std::size_t maxDepth);

    // Peer-to-peer mode.
    bool isP2P() const;
    bool isP2PInitiator() const;
    bool isP2PRecipient() const;
    std::optional<XMPPJID> remoteJID() const;

    // The run loop of the stream's utility thread, for modules that need one
    // (none until the thread has started). The thread ends with the stream.
    std::shared_ptr<platform::RunLoop> xmppUtilityRunLoop() const;

    // State.
    int state() const;
    bool isConnected() const { return state() == kConnected; }
    bool isDisconnected() const { return state() == kDisconnected; }
    bool isSecure() const;
    bool isAuthenticated() const;
    bool didStartNegotiation() const;
    std::string strChallenge() const;
    XMLElement::Ptr rootElement() const;
    XMLElement::Ptr myPresence() const;
    float serverXmppStreamVersionNumber() const;
    std::uint64_t numberOfBytesSent() const;
    std::uint64_t numberOfBytesReceived() const;
    double keepAliveInterval() const;
    void setKeepAliveInterval(double seconds);

    // Connection.
    [[nodiscard]] platform::Status connect();
    [[nodiscard]] platform::Status connectToHost(const std::string& host, std::uint16_t port);
    // Peer-to-peer: connects to the peer at the address (initiator).
    [[nodiscard]] platform::Status connectTo(const XMPPJID& remoteJID, const platform::SocketAddress& address);
    // Peer-to-peer: takes over a connection a listener accepted (recipient).
    [[nodiscard]] platform::Status connectP2PWithSocket(std::shared_ptr<platform::TcpSocket> acceptedSocket);
    // Connects with TLS from the first byte: as connect, then TLS starts as
    // soon as the TCP connection is up, before the header.
    [[nodiscard]] platform::Status oldSchoolSecureConnect();
    void disconnect();
    void disconnectAfterSending();

    // Negotiation: writes one bind element while binding.
    [[nodiscard]] bool authenticateBind(const XMLElement::Ptr& element);
    // The push service's token authentication element, once connected;
    // false (nothing written) without a JID, a token, a sid or a signature.
    [[nodiscard]] bool authenticateEasyWithToken(const std::string& token, const std::string& sid,
                                                 const std::string& signature,
                                                 const std::vector<std::pair<std::string, std::string>>& attributes);
    // Non-SASL password authentication, once connected (and only on a
    // secure connection); the outcome arrives as xmppStreamDidAuthenticate
    // or xmppStreamDidNotAuthenticate.
    [[nodiscard]] platform::Status authenticateWithPassword(const std::string& password);
    // Negotiation steps this server doesn't offer: each answers its error.
    [[nodiscard]] platform::Status secureConnection();
    [[nodiscard]] platform::Status authenticateAnonymously();
    [[nodiscard]] platform::Status registerWithPassword(const std::string& password);
    [[nodiscard]] platform::Status authenticateWithFacebookAccessToken(const std::string& token);
    // The server's features; the stream records none, so each answers false.
    bool supportsStartTLS() const { return supportsFeature(); }
    bool supportsInBandRegistration() const { return supportsFeature(); }
    bool supportsAnonymousAuthentication() const { return supportsFeature(); }
    bool supportsPlainAuthentication() const { return supportsFeature(); }
    bool supportsDigestMD5Authentication() const { return supportsFeature(); }
    bool supportsXFacebookPlatformAuthentication() const { return supportsFeature(); }
    bool supportsDeprecatedPlainAuthentication() const { return supportsFeature(); }
    bool supportsDeprecatedDigestAuthentication() const { return supportsFeature(); }

    // Sending (nothing is written unless connected).
    void sendElement(XMLElement::Ptr element);
    void sendElement(const XMPPIQ& iq) { sendElement(iq.element()); }
    // Waits: sends as sendElement does and, when connected, answers a receipt
    // for the write (none when the element was dropped).
    std::shared_ptr<XMPPElementReceipt> sendElementAndGetReceipt(XMLElement::Ptr element);

    // On the stream's queue: what is written between these calls goes to the
    // socket in one write when the outermost release comes (or before the
    // connection closes or changes). Each stanza still reports its own write.
    void holdWrites();
    void releaseWrites();

    // Modules.
    void registerModule(const std::shared_ptr<XMPPModule>& module);
    void unregisterModule(const std::shared_ptr<XMPPModule>& module);
    void enumerateModulesWithBlock(const std::function<void(XMPPModule&, std::size_t index, bool& stop)>& block);

    // Auto-delegates: `delegate` is added (on `queue`) to every registered
    // module of class ModuleT or a subclass, and to every module of exactly
    // that class registered later. ModuleT offers addDelegate(delegate, queue)
    // and removeDelegate(delegate pointer, queue pointer). Posts.
    template <class ModuleT, class DelegateT>
    void autoAddDelegate(const std::shared_ptr<DelegateT>& delegate, std::shared_ptr<platform::DispatchQueue> queue);
    // Waits: removes the delegate (on `queue`, or on any queue) from the
    // registered modules of ModuleT and from that class's record.
    template <class ModuleT, class DelegateT>
    void removeAutoDelegate(const DelegateT* delegate, const platform::DispatchQueue* queue = nullptr);
    // Waits: the same for every class the delegate was recorded under.
    void removeAutoDelegate(const void* delegate, const platform::DispatchQueue* queue = nullptr);

    static std::string generateUUID();

    // The header this stream writes for its current settings.
    std::string openingNegotiationText() const;

private:
    XMPPStream();
    struct SocketListener;

    // One delegate recorded for the modules of one class.
    struct AutoDelegate {
        const void* identity = nullptr;
        std::shared_ptr<platform::DispatchQueue> queue;
        std::function<bool(XMPPModule&)> isKind;     // of the class or a subclass
        std::function<void(XMPPModule&)> addTo;      // adds it, when it is still alive
        std::function<void(XMPPModule&)> removeFrom;
    };
    void addAutoDelegateRecord(std::type_index moduleClass, AutoDelegate record);
    // With a class: `removeFrom` takes the delegate out of each module of it;
    // without: every record of the delegate does so for its own class.
    void removeAutoDelegateRecords(const std::optional<std::type_index>& moduleClass, const void* identity,
                                   const platform::DispatchQueue* queue,
                                   const std::function<void(XMPPModule&)>& removeFrom);
    static void xmppThreadMain(std::weak_ptr<XMPPStream> weak);
    void startTLS();
    void continueStartTLS(platform::Value settings);
    void handleAuth1(const XMLElement::Ptr& element);
    void sendP2PFeatures(std::uint64_t connection);
    // Calls `call` on each delegate in turn, synchronously on its queue, from
    // a global queue; then `then` runs on the stream's queue.
    void callDelegatesInTurn(std::function<void(XMPPStreamDelegate&, XMPPStream&)> call,
                             std::function<void(XMPPStream&)> then);
    std::shared_ptr<SocketListener> makeSocketListener();
    friend struct SocketListener;

    template <typename F>
    auto onQueue(F&& f) const {
        using R = std::invoke_result_t<F>;
        if constexpr (std::is_void_v<R>) {
            xmppQueue_->sync(std::forward<F>(f));
        } else {
            R result{};
            xmppQueue_->sync([&] { result = f(); });
            return result;
        }
    }
    void post(std::function<void()> work) { xmppQueue_->perform(std::move(work)); }
    // Sends an event, `call(delegate, stream)`, to every delegate.
    template <typename F>
    void notify(F call) {
        multicastDelegate_.invoke(
            [self = shared_from_this(), call = std::move(call)](XMPPStreamDelegate& d) { call(d, *self); });
    }

    std::string openingText() const;
    bool supportsFeature() const;
    void failReceipts();
    [[nodiscard]] platform::Status connectOnQueue();
    [[nodiscard]] platform::Status connectToHostOnQueue(const std::string& host, std::uint16_t port);
    void startSRVLookup();
    void srvResolved(std::uint64_t generation, platform::Result<std::vector<XMPPSRVRecord>> result);
    void tryNextSRV();
    void startNegotiation();
    void sendOpeningNegotiation();
    void readNext();
    void write(const std::string& text, long tag);
    // The element's compact text, written as write() writes a text.
    void writeElement(const XMLElement& element, long tag);
    // Counts a write of `length` bytes appended to the held text.
    void countHeld(std::size_t length, long tag);
    // Hands what writes held back to the socket, as one write.
    void flushWrites();

    // Socket events (on the queue, current socket only).
    void socketDidConnect();
    void socketDidRead(const std::vector<std::uint8_t>& data, long tag);
    // One read's bytes: counted and reported.
    void countReceived(std::size_t length);
    void socketDidWrite(long tag);
    void socketDidDisconnect(const std::optional<platform::Error>& error);
    void dropConnection();

    // Parser events (on the queue, current parser only).
    void parserDidReadRoot(XMLElement::Ptr root);
    void parserDidReadElement(XMLElement::Ptr element);
    void parserDidEnd();
    void parserDidFail(const platform::Error& error);

    void handleBinding(const XMLElement::Ptr& element);
    void dispatchIQ(XMPPIQ iq);
    // The send path: the stanza goes through the will-send stage (when it
    // must) and is then written by continueSendElement. `receipt` is the
    // one made for this write, if any.
    void sendElementOnQueue(const XMLElement::Ptr& element, long tag,
                            std::shared_ptr<XMPPElementReceipt> receipt = nullptr);
    void continueSendElement(const XMLElement::Ptr& element, long tag,
                             const std::shared_ptr<XMPPElementReceipt>& receipt, std::uint64_t connection);
    void setupKeepAliveTimer();
    void scheduleKeepAlive(std::uint64_t generation);
    void keepAlive();
    void armBindTimer();
    void armOpeningTimer();
    // Closes the connection with the error `code` unless, `seconds` from now,
    // the stream has left `state` or the generation counter has moved on.
    void armStateDeadline(std::uint64_t XMPPStream::*generationField, double seconds, int state, std::int64_t code,
                          const char* message);

    std::shared_ptr<platform::DispatchQueue> xmppQueue_;
    KNMulticastDelegate<XMPPStreamDelegate> multicastDelegate_;

    int state_ = kDisconnected;
    std::shared_ptr<platform::TcpSocket> socket_;
    std::shared_ptr<SocketListener> socketListener_;
    std::uint64_t numberOfBytesSent_ = 0;
    std::uint64_t numberOfBytesReceived_ = 0;
    std::shared_ptr<XMPPParser> parser_;
    // The current parser's events not yet handled: what it read, and where a
    // further slice of a read begins (`slice` bytes).
    struct ParserEvent {
        enum Kind : unsigned char { kSlice, kRoot, kElement, kEnd, kFail };
        std::size_t slice = 0;
        Kind kind = kSlice;
        XMLElement::Ptr element;
        std::optional<platform::Error> error;
    };
    std::shared_ptr<std::vector<ParserEvent>> parserEvents_;
    // Runs one hand-off of the parser's events (on the queue).
    void runParserEvents(std::vector<ParserEvent>& batch, std::uint64_t generation,
                         const std::shared_ptr<platform::TcpSocket>& socket);
    std::uint64_t parserGeneration_ = 0;
    std::size_t parserMaxElementBytes_ = 1024 * 1024;
    std::size_t parserMaxDepth_ = 32;
    std::optional<platform::Error> parserError_;
    std::optional<platform::Error> closeError_;
    bool secure_ = false, authenticated_ = false, didStartNegotiation_ = false;
    bool resetByteCountPerConnection_ = false, enableBackgroundingOnSocket_ = false;
    std::string hostName_;
    std::uint16_t hostPort_ = 5222;
    std::string strModel_, strOS_, strLocal_, strConnpt_, strHost_, strXmppVersion_, strChallenge_;
    std::optional<XMPPJID> myJID_;
    XMLElement::Ptr myPresence_;
    XMLElement::Ptr rootElement_;
    double keepAliveInterval_ = 120.0;
    std::uint64_t keepAliveGeneration_ = 0;
    double lastSendReceiveTime_ = 0;
    double bindTimeout_ = 30.0;
    std::uint64_t bindGeneration_ = 0;
    double openingTimeout_ = kOpeningTimeoutSeconds;
    std::uint64_t openingGeneration_ = 0;
    // Each element written and not yet reported: its length and tag; and
    // for each socket write, how many of them it carries.
    struct PendingWrite {
        std::size_t length;
        long tag;
    };
    std::deque<PendingWrite> pendingWrites_;
    std::deque<std::size_t> socketWrites_;
    int writesHeld_ = 0;
    static constexpr std::size_t kHeldRoomKept = 64 * 1024;
    std::string heldText_;
    std::size_t heldCount_ = 0;
    std::deque<std::shared_ptr<XMPPElementReceipt>> receipts_;
    std::vector<std::shared_ptr<XMPPModule>> registeredModules_;
    std::function<std::shared_ptr<XMPPSRVResolver>()> srvResolverFactory_;
    std::shared_ptr<XMPPSRVResolver> srvResolver_;
    std::uint64_t srvGeneration_ = 0;
    std::optional<std::vector<XMPPSRVRecord>> srvResults_;
    std::size_t srvResultsIndex_ = 0;
    bool p2p_ = false, p2pInitiator_ = false;
    std::optional<XMPPJID> remoteJID_;
    // Counts socket adoptions and connects, so that work meant for one
    // connection finds out that it has been replaced.
    std::uint64_t connectionGeneration_ = 0;
    std::map<std::type_index, std::vector<AutoDelegate>> autoDelegateDict_;
    std::string appId_;
    // The will-send stage: one serial queue (made when first needed) that
    // calls the opted-in delegates for each stanza in turn, then posts its
    // write back here in order. While a stanza is in it, later stanzas queue
    // behind it even when nobody listens, so writes keep their order.
    std::shared_ptr<platform::DispatchQueue> willSendQueue_;
    std::size_t willSendInFlight_ = 0;
    // The utility thread's loop; guarded by its own lock (set from that thread).
    mutable std::mutex utilityMutex_;
    std::shared_ptr<platform::RunLoop> utilityRunLoop_;
    bool utilityStopped_ = false;
};

// A stream module: bound to one stream, working on its own serial queue,
// hearing the stream's events there.
class XMPPModule : public XMPPStreamDelegate, public std::enable_shared_from_this<XMPPModule> {
public:
    // Works on `queue`, or on a serial queue of its own when none is given.
    explicit XMPPModule(std::shared_ptr<platform::DispatchQueue> queue = nullptr);
    ~XMPPModule() override = default;

    // Binds to the stream (answers false when already bound).
    virtual bool activate(const std::shared_ptr<XMPPStream>& stream);
    virtual void deactivate();

    std::shared_ptr<XMPPStream> xmppStream() const;
    const std::shared_ptr<platform::DispatchQueue>& moduleQueue() const { return moduleQueue_; }

protected:
    std::shared_ptr<platform::DispatchQueue> moduleQueue_;
    std::weak_ptr<XMPPStream> stream_;  // on moduleQueue_
    bool bound_ = false;
};

template <class ModuleT, class DelegateT>
void XMPPStream::autoAddDelegate(const std::shared_ptr<DelegateT>& delegate,
                                 std::shared_ptr<platform::DispatchQueue> queue) {
    if (!delegate || !queue) return;
    AutoDelegate record;
    const DelegateT* typed = delegate.get();
    record.identity = static_cast<const void*>(typed);
    record.queue = queue;
    record.isKind = [](XMPPModule& m) { return dynamic_cast<ModuleT*>(&m) != nullptr; };
    std::weak_ptr<DelegateT> weak = delegate;
    record.addTo = [weak, queue](XMPPModule& m) {
        auto* module = dynamic_cast<ModuleT*>(&m);
        auto strong = weak.lock();
        if (module && strong) module->addDelegate(strong, queue);
    };
    record.removeFrom = [typed, q = queue.get()](XMPPModule& m) {
        if (auto* module = dynamic_cast<ModuleT*>(&m)) module->removeDelegate(typed, q);
    };
    addAutoDelegateRecord(std::type_index(typeid(ModuleT)), std::move(record));
}

template <class ModuleT, class DelegateT>
void XMPPStream::removeAutoDelegate(const DelegateT* delegate, const platform::DispatchQueue* queue) {
    if (!delegate) return;
    removeAutoDelegateRecords(std::type_index(typeid(ModuleT)), static_cast<const void*>(delegate), queue,
                              [delegate, queue](XMPPModule& m) {
                                  if (auto* module = dynamic_cast<ModuleT*>(&m)) module->removeDelegate(delegate, queue);
                              });
}
