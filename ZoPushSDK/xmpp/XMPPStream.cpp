/*
 * Runs one XMPP connection at a time over a TCP socket: finding the host, optional TLS, the stream
 * header, binding or authentication, stanzas both ways and the close. state_ and the rest of the
 * connection's data belong to xmppQueue_, where socket events arrive and which public methods
 * enter through onQueue() or post(). Incoming bytes go from socketDidRead() through the parser to
 * runParserEvents() and on to the delegates; outgoing stanzas pass sendElementOnQueue() and
 * write(). Timers and other delayed work carry a generation number and give up when it has moved
 * on, as it does in dropConnection().
 */
#include "ZoPushSDK/xmpp/XMPPStream.h"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdio>

#include "ZoPushSDK/ZoPushSettings.h"
#include "ZoPushSDK/xmpp/KNQueueBatch.h"
#include "ZoPushSDK/xmpp/XMPPParser.h"
#include "platform/Clock.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/Text.h"
#include "platform/TcpSocket.h"
#include "platform/Thread.h"
#include "platform/Uuid.h"

namespace {

platform::Error streamError(std::int64_t code, std::string message) {
    platform::Value info = platform::Value::dictionary();
    info.set(platform::Error::kLocalizedDescriptionKey, platform::Value(std::move(message)));
    return platform::Error(XMPPStream::kErrorDomain, code, std::move(info));
}

// The resolver used when none is supplied: SRV look-up isn't available, so
// the stream falls back to the JID's domain.
class NoSRVResolver final : public XMPPSRVResolver {
public:
    // Completes inside the call, so whatever the completion relies on has to be in place before
    // the look-up starts. With no records to try, tryNextSRV() goes to the JID's domain on port
    // 5222.
    void startWithSRVName(const std::string&, double, Completion completion) override {
        completion(platform::Error("XMPPSRVResolverErrorDomain", 1));
    }
    void stop() override {}
};

std::vector<std::uint8_t> toBytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

// Forwards one socket's events to the stream while that socket is the
// stream's current one; holds the stream weakly so a socket never keeps an
// old stream alive.
struct XMPPStream::SocketListener final : platform::TcpSocketDelegate {
    std::weak_ptr<XMPPStream> stream;
    // Used for comparison only. It is filled in once the socket exists; until then forward() drops
    // every event, as no socket has a null address.
    const platform::TcpSocket* socket = nullptr;

    template <typename F>
    void forward(platform::TcpSocket& s, F&& f) {
        // Three things must hold: the stream still lives, the event comes from this listener's
        // socket, and the stream still uses that socket. A late disconnect from a first socket is
        // therefore dropped once the stream has moved to a second, and can't tear that one down.
        auto strong = stream.lock();
        if (!strong || &s != socket || strong->socket_.get() != socket) return;
        f(*strong);
    }
    void socketDidConnect(platform::TcpSocket& s, const std::string&, std::uint16_t) override {
        forward(s, [](XMPPStream& x) { x.socketDidConnect(); });
    }
    void socketDidSecure(platform::TcpSocket& s) override {
        forward(s, [](XMPPStream& x) {
            x.notify([](XMPPStreamDelegate& d, XMPPStream& stream) { d.xmppStreamDidSecure(stream); });
        });
    }
    void socketDidReadData(platform::TcpSocket& s, const platform::Bytes& data, long tag) override {
        forward(s, [&](XMPPStream& x) { x.socketDidRead(data, tag); });
    }
    void socketDidWriteData(platform::TcpSocket& s, long tag) override {
        forward(s, [&](XMPPStream& x) { x.socketDidWrite(tag); });
    }
    void socketDidDisconnect(platform::TcpSocket& s, const std::optional<platform::Error>& error) override {
        forward(s, [&](XMPPStream& x) { x.socketDidDisconnect(error); });
    }
};

std::shared_ptr<XMPPStream> XMPPStream::create() {
    // The thread is started here and not in the constructor, because a weak reference exists only
    // once a shared_ptr owns the stream.
    std::shared_ptr<XMPPStream> stream(new XMPPStream());
    // The thread is handed the stream weakly, so it never keeps it alive.
    std::weak_ptr<XMPPStream> weak = stream;
    platform::startWorkerThread("xmppUtility", [weak] { xmppThreadMain(weak); });
    return stream;
}

std::shared_ptr<XMPPStream> XMPPStream::createP2PFrom(const XMPPJID& myJID) {
    auto stream = create();
    // Done before the stream is returned: p2p_ decides which connect calls are accepted. connect()
    // refuses a P2P stream, while connectTo() and connectP2PWithSocket() refuse any other.
    stream->xmppQueue_->sync([&] {
        stream->myJID_ = myJID;
        stream->p2p_ = true;
    });
    return stream;
}

std::shared_ptr<XMPPStream> XMPPStream::createWithFacebookAppId(const std::string& appId) {
    auto stream = create();
    const std::string host = facebookChatHost();
    // With hostName_ filled in, connect() goes straight to that host instead of starting an SRV
    // look-up.
    stream->xmppQueue_->sync([&] {
        stream->appId_ = appId;
        stream->myJID_ = XMPPJID({}, host);
        stream->hostName_ = host;
    });
    return stream;
}

std::string XMPPStream::facebookChatHost() {
    return ZoPushSettings::infoString(kFacebookChatHostKey, "");
}

// The utility thread: hands its run loop to the stream, then runs it until
// the stream goes away and stops it.
void XMPPStream::xmppThreadMain(std::weak_ptr<XMPPStream> weak) {
    auto loop = platform::RunLoop::current();
    {
        // The strong reference must end with this block: held during run() it would keep the
        // stream alive for good. The lock is declared after it and so released before it, which
        // matters when this turns out to be the last reference, since the destructor takes the
        // same mutex.
        auto stream = weak.lock();
        if (!stream) return;
        std::lock_guard lock(stream->utilityMutex_);
        if (stream->utilityStopped_) return;
        if (!stream->utilityRunLoop_) stream->utilityRunLoop_ = loop;
    }
    loop->run();
}

std::shared_ptr<platform::RunLoop> XMPPStream::xmppUtilityRunLoop() const {
    std::lock_guard lock(utilityMutex_);
    return utilityRunLoop_;
}

XMPPStream::XMPPStream()
    : xmppQueue_(platform::DispatchQueue::serial("xmppStreamQueue")) {
    srvResolverFactory_ = [] { return std::make_shared<NoSRVResolver>(); };
}

XMPPStream::~XMPPStream() {
    // Timers and parser events hold the stream weakly and find it gone.
    if (srvResolver_) srvResolver_->stop();
    if (socket_) {
        socketListener_.reset();
        socket_->disconnect();
    }
    // Lets threads blocked in XMPPElementReceipt::wait() return with false; no write can signal
    // their receipts any more.
    failReceipts();
    multicastDelegate_.removeAllDelegates();
    // Asks the utility thread to end, without waiting for it.
    std::lock_guard lock(utilityMutex_);
    // Flag and loop change under the mutex the thread uses to store its loop. Either the loop is
    // already here and gets stopped, or the thread finds the stream gone and never starts running
    // it.
    utilityStopped_ = true;
    if (utilityRunLoop_) utilityRunLoop_->stop();
}

// ---------------------------------------------------------------------------
// Delegates and properties

void XMPPStream::addDelegate(const std::shared_ptr<XMPPStreamDelegate>& delegate,
                             std::shared_ptr<platform::DispatchQueue> queue) {
    multicastDelegate_.addDelegate(delegate, std::move(queue));
}

void XMPPStream::removeDelegate(const XMPPStreamDelegate* delegate, const platform::DispatchQueue* queue) {
    multicastDelegate_.removeDelegate(delegate, queue);
}

// field is a bare member name, so one argument serves as this->field in the getter and self->field
// in the setter. The setter calls shared_from_this(), so it needs a stream owned by a shared_ptr,
// and its change is made on the stream's queue.
#define XMPP_TEXT_PROPERTY(getter, setter, field)                                          \
    std::string XMPPStream::getter() const { return onQueue([&] { return field; }); }     \
    void XMPPStream::setter(std::string value) {                                           \
        auto self = shared_from_this();                                                    \
        post([self, value = std::move(value)]() mutable { self->field = std::move(value); }); \
    }
XMPP_TEXT_PROPERTY(strModel, setStrModel, strModel_)
XMPP_TEXT_PROPERTY(strLocal, setStrLocal, strLocal_)
XMPP_TEXT_PROPERTY(strOS, setStrOS, strOS_)
XMPP_TEXT_PROPERTY(strHost, setStrHost, strHost_)
XMPP_TEXT_PROPERTY(strConnpt, setStrConnpt, strConnpt_)
XMPP_TEXT_PROPERTY(strXmppVersion, setStrXmppVersion, strXmppVersion_)
XMPP_TEXT_PROPERTY(hostName, setHostName, hostName_)
XMPP_TEXT_PROPERTY(appId, setAppId, appId_)
#undef XMPP_TEXT_PROPERTY

std::uint16_t XMPPStream::hostPort() const { return onQueue([&] { return hostPort_; }); }
void XMPPStream::setHostPort(std::uint16_t port) {
    auto self = shared_from_this();
    post([self, port] { self->hostPort_ = port; });
}

std::optional<XMPPJID> XMPPStream::myJID() const { return onQueue([&] { return myJID_; }); }
void XMPPStream::setMyJID(std::optional<XMPPJID> jid) {
    auto self = shared_from_this();
    // The new JID is announced after it is stored, also when it equals the old one.
    post([self, jid = std::move(jid)] {
        self->myJID_ = jid;
        platform::NotificationCenter::defaultCenter().post(kNotificationDidChangeMyJID, self.get());
    });
}

bool XMPPStream::resetByteCountPerConnection() const {
    return onQueue([&] { return resetByteCountPerConnection_; });
}
void XMPPStream::setResetByteCountPerConnection(bool value) {
    auto self = shared_from_this();
    post([self, value] { self->resetByteCountPerConnection_ = value; });
}
bool XMPPStream::enableBackgroundingOnSocket() const {
    return onQueue([&] { return enableBackgroundingOnSocket_; });
}
void XMPPStream::setEnableBackgroundingOnSocket(bool value) {
    // Kept as a setting; a Linux socket has no background mode to switch into.
    auto self = shared_from_this();
    post([self, value] { self->enableBackgroundingOnSocket_ = value; });
}
double XMPPStream::bindTimeout() const { return onQueue([&] { return bindTimeout_; }); }
void XMPPStream::setBindTimeout(double seconds) {
    auto self = shared_from_this();
    post([self, seconds] { self->bindTimeout_ = seconds; });
}
double XMPPStream::openingTimeout() const { return onQueue([&] { return openingTimeout_; }); }
void XMPPStream::setOpeningTimeout(double seconds) {
    auto self = shared_from_this();
    post([self, seconds] { self->openingTimeout_ = seconds; });
}
void XMPPStream::setSRVResolverFactory(std::function<std::shared_ptr<XMPPSRVResolver>()> factory) {
    auto self = shared_from_this();
    post([self, factory = std::move(factory)] { self->srvResolverFactory_ = factory; });
}
void XMPPStream::setParserLimits(std::size_t maxElementBytes, std::size_t maxDepth) {
    auto self = shared_from_this();
    // Takes effect with the next parser that sendOpeningNegotiation() makes; one already running
    // keeps the limits it was given.
    post([self, maxElementBytes, maxDepth] {
        self->parserMaxElementBytes_ = maxElementBytes;
        self->parserMaxDepth_ = maxDepth;
    });
}

int XMPPStream::state() const { return onQueue([&] { return state_; }); }
bool XMPPStream::isSecure() const { return onQueue([&] { return secure_; }); }
bool XMPPStream::isAuthenticated() const { return onQueue([&] { return authenticated_; }); }
bool XMPPStream::didStartNegotiation() const { return onQueue([&] { return didStartNegotiation_; }); }
std::string XMPPStream::strChallenge() const { return onQueue([&] { return strChallenge_; }); }
XMLElement::Ptr XMPPStream::rootElement() const { return onQueue([&] { return rootElement_; }); }
XMLElement::Ptr XMPPStream::myPresence() const { return onQueue([&] { return myPresence_; }); }
float XMPPStream::serverXmppStreamVersionNumber() const {
    // 0 stands both for no header read yet and for a header without a version; a version of "1.0"
    // gives 1.
    return onQueue([&] {
        if (!rootElement_) return 0.0f;
        auto v = rootElement_->attribute("version");
        return v ? std::strtof(v->c_str(), nullptr) : 0.0f;
    });
}
bool XMPPStream::isP2P() const { return onQueue([&] { return p2p_; }); }
bool XMPPStream::isP2PInitiator() const { return onQueue([&] { return p2p_ && p2pInitiator_; }); }
bool XMPPStream::isP2PRecipient() const { return onQueue([&] { return p2p_ && !p2pInitiator_; }); }
std::optional<XMPPJID> XMPPStream::remoteJID() const { return onQueue([&] { return remoteJID_; }); }
std::uint64_t XMPPStream::numberOfBytesSent() const { return onQueue([&] { return numberOfBytesSent_; }); }
std::uint64_t XMPPStream::numberOfBytesReceived() const {
    return onQueue([&] { return numberOfBytesReceived_; });
}
double XMPPStream::keepAliveInterval() const { return onQueue([&] { return keepAliveInterval_; }); }

std::string XMPPStream::generateUUID() { return platform::randomUuidString(); }

// ---------------------------------------------------------------------------
// Connecting

platform::Status XMPPStream::connect() {
    return onQueue([&]() -> platform::Status { return connectOnQueue(); });
}

platform::Status XMPPStream::oldSchoolSecureConnect() {
    return onQueue([&]() -> platform::Status {
        auto status = connectOnQueue();
        // Set before the TCP connection can come up (its event runs on this
        // queue after us), so TLS starts instead of the header.
        if (status) secure_ = true;
        return status;
    });
}

platform::Status XMPPStream::connectOnQueue() {
    // The checks come before any event, so a refused call leaves no trace with the delegates. A
    // success means only that the attempt has begun: a failure after that is reported through
    // xmppStreamDidDisconnect.
    if (state_ != kDisconnected)
        return streamError(kInvalidState, "Attempting to connect while already connected or connecting.");
    if (p2p_)
        return streamError(kInvalidType,
                           "P2P streams must use either connectTo:withAddress: or connectP2PWithSocket:.");
    if (!myJID_) return streamError(kInvalidProperty, "You must set myJID before calling connect.");
    notify([](XMPPStreamDelegate& d, XMPPStream& s) { d.xmppStreamWillConnect(s); });
    if (hostName_.empty()) {
        // The chat service is reached by its host name, not by a look-up.
        const std::string chatHost = facebookChatHost();
        if (!chatHost.empty() && platform::equalsIgnoringCase(myJID_->domain(), chatHost)) hostName_ = chatHost;
    }
    if (!hostName_.empty()) {
        // The state is set before the attempt and taken back if that fails at once. The error then
        // goes to the caller as the return value and not to the delegates.
        state_ = kConnecting;
        auto status = connectToHostOnQueue(hostName_, hostPort_);
        if (!status) {
            state_ = kDisconnected;
            return status;
        }
        return {};
    }
    state_ = kResolvingSRV;
    startSRVLookup();
    return {};
}

platform::Status XMPPStream::connectTo(const XMPPJID& remoteJID, const platform::SocketAddress& address) {
    return onQueue([&]() -> platform::Status {
        if (state_ != kDisconnected)
            return streamError(kInvalidState, "Attempting to connect while already connected or connecting.");
        if (!p2p_) return streamError(kInvalidType, "Non P2P streams must use the connect: method");
        // Decides what happens when the peer's header arrives: the initiator is connected at once,
        // the recipient first sends its features. remoteJID_ goes out as the "to" of our own
        // header.
        p2pInitiator_ = true;
        remoteJID_ = remoteJID;
        notify([](XMPPStreamDelegate& d, XMPPStream& s) { d.xmppStreamWillConnect(s); });
        state_ = kConnecting;
        auto status = connectToHostOnQueue(address.host, address.port);
        if (!status) state_ = kDisconnected;
        return status;
    });
}

platform::Status XMPPStream::connectP2PWithSocket(std::shared_ptr<platform::TcpSocket> acceptedSocket) {
    return onQueue([&]() -> platform::Status {
        if (state_ != kDisconnected)
            return streamError(kInvalidState, "Attempting to connect while already connected or connecting.");
        if (!p2p_) return streamError(kInvalidType, "Non P2P streams must use the connect: method");
        if (!acceptedSocket) return streamError(kInvalidParameter, "Parameter acceptedSocket is nil.");
        // A socket that is already closed would never report anything.
        if (!acceptedSocket->isConnected())
            return streamError(kInvalidParameter, "Parameter acceptedSocket is not connected.");
        p2pInitiator_ = false;
        // Learnt again from this peer's header; an earlier peer's JID must not
        // go out as our header's "to".
        remoteJID_.reset();
        // Text still held belongs to the old socket. Flushing it before the switch keeps it from
        // going out to the new peer.
        if (socket_) {
            flushWrites();
            socketListener_.reset();
            socket_->disconnect();
        }
        auto listener = makeSocketListener();
        listener->socket = acceptedSocket.get();
        socket_ = std::move(acceptedSocket);
        socketListener_ = listener;
        // Delayed work begun for the previous connection compares this number and gives up, so it
        // can't act on the new socket.
        ++connectionGeneration_;
        socket_->setDelegate(listener, xmppQueue_);
        notify([](XMPPStreamDelegate& d, XMPPStream& s) { d.xmppStreamSocketDidConnect(s); });
        state_ = kConnecting;
        if (resetByteCountPerConnection_) {
            numberOfBytesSent_ = 0;
            numberOfBytesReceived_ = 0;
        }
        notify([](XMPPStreamDelegate& d, XMPPStream& s) { d.xmppStreamBytesConnected(s, kBytesPerConnect); });
        startNegotiation();
        return {};
    });
}

std::shared_ptr<XMPPStream::SocketListener> XMPPStream::makeSocketListener() {
    auto listener = std::make_shared<SocketListener>();
    listener->stream = weak_from_this();
    return listener;
}

platform::Status XMPPStream::connectToHost(const std::string& host, std::uint16_t port) {
    return onQueue([&]() -> platform::Status { return connectToHostOnQueue(host, port); });
}

platform::Status XMPPStream::connectToHostOnQueue(const std::string& host, std::uint16_t port) {
    // Listener and socket need each other: create() takes the listener, and only afterwards can
    // the listener learn the socket's address. The socket is started last, when both are stored in
    // the stream.
    auto listener = makeSocketListener();
    auto socket = platform::TcpSocket::create(listener, xmppQueue_);
    listener->socket = socket.get();
    // flushWrites() comes before the change of socket_, because text still held would otherwise be
    // written to the new connection.
    if (socket_) {
        // A previous attempt's socket is closed without reporting anything.
        flushWrites();
        socketListener_.reset();
        socket_->disconnect();
    }
    socket_ = socket;
    socketListener_ = listener;
    ++connectionGeneration_;
    auto status = socket->connectToHost(host, port);
    // The counters start again only for an attempt that got under way, so a host refused at once
    // leaves the previous figures readable.
    if (status && resetByteCountPerConnection_) {
        numberOfBytesSent_ = 0;
        numberOfBytesReceived_ = 0;
    }
    notify([](XMPPStreamDelegate& d, XMPPStream& s) { d.xmppStreamBytesConnected(s, kBytesPerConnect); });
    // A socket that couldn't start is let go here. Putting state_ back or trying another host is
    // left to the caller, since the two callers that walk through hosts and the ones that don't
    // need different things.
    if (!status) {
        socket_.reset();
        socketListener_.reset();
    }
    return status;
}

void XMPPStream::startSRVLookup() {
    if (srvResolver_) srvResolver_->stop();
    srvResolver_ = srvResolverFactory_ ? srvResolverFactory_() : nullptr;
    srvResults_.reset();
    srvResultsIndex_ = 0;
    // Numbers this look-up, so the answer to an earlier one that comes late is recognised in
    // srvResolved() and dropped.
    const std::uint64_t generation = ++srvGeneration_;
    if (!srvResolver_) srvResolver_ = std::make_shared<NoSRVResolver>();
    std::weak_ptr<XMPPStream> weak = weak_from_this();
    auto queue = xmppQueue_;
    // The completion may run on the resolver's own thread or inside this very call. It touches
    // nothing of the stream itself but moves to xmppQueue_ first, and holds the stream weakly so
    // that a slow look-up doesn't keep it alive.
    srvResolver_->startWithSRVName("_xmpp-client._tcp." + myJID_->domain(), 30.0,
                                   [weak, queue, generation](platform::Result<std::vector<XMPPSRVRecord>> result) {
                                       queue->perform([weak, generation, result = std::move(result)]() mutable {
                                           if (auto self = weak.lock()) self->srvResolved(generation, std::move(result));
                                       });
                                   });
}

void XMPPStream::srvResolved(std::uint64_t generation, platform::Result<std::vector<XMPPSRVRecord>> result) {
    // Only the current look-up, and only while still resolving.
    if (generation != srvGeneration_ || state_ != kResolvingSRV) return;
    // A failed look-up isn't an error for the stream: srvResults_ stays empty and tryNextSRV()
    // falls back to the domain. The lowest priority number goes first and equal ones keep the
    // resolver's order, so 20, 10, 10 become the two tens in their given order and then 20.
    if (result) {
        auto records = std::move(result.value());
        std::stable_sort(records.begin(), records.end(),
                         [](const XMPPSRVRecord& a, const XMPPSRVRecord& b) { return a.priority < b.priority; });
        srvResults_ = std::move(records);
    }
    srvResultsIndex_ = 0;
    state_ = kConnecting;
    tryNextSRV();
}

void XMPPStream::tryNextSRV() {
    // Goes through the records from srvResultsIndex_ on and returns at the first whose attempt
    // gets under way. If that attempt fails later, socketDidDisconnect() raises the index and
    // comes back here, so the index must stay on the record in use.
    if (srvResults_) {
        while (srvResultsIndex_ < srvResults_->size()) {
            const auto& record = (*srvResults_)[srvResultsIndex_];
            if (connectToHostOnQueue(record.target, record.port)) return;
            ++srvResultsIndex_;
        }
    }
    // Reached without records or when the remaining ones failed at once. connect() has long
    // returned by now, so a failure here has to be reported as a disconnect.
    auto status = connectToHostOnQueue(myJID_ ? myJID_->domain() : std::string(), 5222);
    if (!status) {
        state_ = kDisconnected;
        srvResolver_.reset();
        srvResults_.reset();
        auto error = status.error();
        notify([error](XMPPStreamDelegate& d, XMPPStream& s) { d.xmppStreamDidDisconnect(s, error); });
    }
}

void XMPPStream::disconnect() {
    onQueue([&] {
        if (state_ == kDisconnected) return;
        notify([](XMPPStreamDelegate& d, XMPPStream& s) { d.xmppStreamWasToldToDisconnect(s); });
        // No socket exists while resolving, so no socket event will follow and the disconnect is
        // reported from here. The generation moves on as well, so an answer still under way can't
        // restart the connection.
        if (state_ == kResolvingSRV) {
            if (srvResolver_) srvResolver_->stop();
            srvResolver_.reset();
            srvResults_.reset();
            ++srvGeneration_;
            state_ = kDisconnected;
            notify([](XMPPStreamDelegate& d, XMPPStream& s) { d.xmppStreamDidDisconnect(s, std::nullopt); });
            return;
        }
        srvResults_.reset();  // a requested close doesn't move on to the next record
        // From here the socket's own disconnect event does the rest: socketDidDisconnect() clears
        // the connection and tells the delegates.
        flushWrites();
        if (socket_) socket_->disconnect();
    });
}

void XMPPStream::disconnectAfterSending() {
    auto self = shared_from_this();
    post([self] {
        if (self->state_ == kDisconnected) return;
        self->notify([](XMPPStreamDelegate& d, XMPPStream& s) { d.xmppStreamWasToldToDisconnect(s); });
        if (self->state_ == kResolvingSRV) {
            if (self->srvResolver_) self->srvResolver_->stop();
            self->srvResolver_.reset();
            ++self->srvGeneration_;
            self->state_ = kDisconnected;
            self->notify([](XMPPStreamDelegate& d, XMPPStream& s) { d.xmppStreamDidDisconnect(s, std::nullopt); });
            return;
        }
        self->srvResults_.reset();
        // Held text has to reach the socket first, because disconnectAfterWriting() can wait only
        // for writes the socket knows of.
        self->flushWrites();
        if (self->socket_) self->socket_->disconnectAfterWriting();
    });
}

// ---------------------------------------------------------------------------
// Socket events

void XMPPStream::socketDidConnect() {
    notify([](XMPPStreamDelegate& d, XMPPStream& s) { d.xmppStreamSocketDidConnect(s); });
    // Once a host has answered the other records are dropped. A later close is then reported as
    // such instead of being taken for a failed attempt that moves on to the next record.
    if (srvResolver_) srvResolver_->stop();
    srvResolver_.reset();
    srvResults_.reset();
    if (secure_) startTLS();
    else startNegotiation();
}

// ---------------------------------------------------------------------------
// TLS from the first byte

void XMPPStream::callDelegatesInTurn(std::function<void(XMPPStreamDelegate&, XMPPStream&)> call,
                                     std::function<void(XMPPStream&)> then) {
    // The delegates are asked one after another, each on its own queue, so each sees what the ones
    // before it put into the shared object and no lock is needed. The strong reference keeps the
    // stream alive until "then" has run on its queue.
    auto self = shared_from_this();
    auto registrations = multicastDelegate_.registrations();
    auto queue = xmppQueue_;
    // From a global queue: the stream's own queue never waits for a delegate.
    platform::DispatchQueue::global()->async([self, registrations = std::move(registrations), call = std::move(call),
                                              then = std::move(then), queue] {
        for (const auto& r : registrations)
            r.queue->sync([&] { r.run([&](XMPPStreamDelegate& d) { call(d, *self); }); });
        queue->async([self, then] { then(*self); });
    });
}

void XMPPStream::startTLS() {
    // This state keeps readNext() from asking for data while the delegates are still choosing
    // settings.
    state_ = kStartTLS;
    auto settings = std::make_shared<platform::Value>(platform::Value::dictionary());
    // The delegates may take their time, and the stream can be closed and connected again
    // meanwhile. The number keeps an old answer from starting TLS on the newer socket.
    const std::uint64_t connection = connectionGeneration_;
    callDelegatesInTurn(
        [settings](XMPPStreamDelegate& d, XMPPStream& s) { d.xmppStreamWillSecureWithSettings(s, *settings); },
        [settings, connection](XMPPStream& s) {
            if (s.connectionGeneration_ == connection) s.continueStartTLS(*settings);
        });
}

void XMPPStream::continueStartTLS(platform::Value settings) {
    if (state_ != kStartTLS || !socket_) return;
    platform::TcpSocket::TlsOptions options;
    // The host name serves as peer name only while the delegates have left the settings empty.
    // Once they put anything in, the name comes from kTLSPeerNameKey alone.
    if (settings.empty() && !hostName_.empty()) {
        options.peerName = hostName_;
    } else if (auto peer = settings.getString(kTLSPeerNameKey)) {
        options.peerName = *peer;
    }
    // The socket holds back the header and the first read until the
    // handshake is done; a failed handshake closes it with its error.
    flushWrites();
    socket_->startTls(options);
    secure_ = true;
    startNegotiation();
}

void XMPPStream::startNegotiation() {
    // The header goes first because it moves state_ to kOpening, and readNext() at the end picks
    // the time-out and tag of its read by that state.
    sendOpeningNegotiation();
    didStartNegotiation_ = true;
    notify([](XMPPStreamDelegate& d, XMPPStream& s) { d.xmppStreamDidStartNegotiation(s); });
    readNext();
}

void XMPPStream::readNext() {
    if (!socket_ || state_ == kStartTLS) return;
    // Takes up to kReadSlices reads' worth per wake-up; each slice is then
    // counted and parsed as a read of its own (see socketDidRead).
    constexpr std::size_t length = kReadBufferSize * kReadSlices;
    // The first read has a time-out because the server owes an answer to the header. Later ones
    // have none, since a quiet stream is normal. The length is an upper bound, not an amount to
    // wait for.
    if (state_ == kOpening) socket_->readData(kTimeoutSeconds, kTagReadStart, length);
    else socket_->readData(-1, kTagReadStream, length);
}

void XMPPStream::write(const std::string& text, long tag) {
    if (!socket_) return;
    // Two queues keep the books: pendingWrites_ has one entry per text with its length and tag,
    // socketWrites_ one per socket write with the number of texts in it. Here that number is 1;
    // held texts share one socket write made in flushWrites(). Without a socket the text is
    // dropped and not counted.
    if (writesHeld_ > 0) {
        heldText_ += text;
        countHeld(text.size(), tag);
        return;
    }
    numberOfBytesSent_ += text.size();
    pendingWrites_.push_back({text.size(), tag});
    socket_->writeData(toBytes(text), kTimeoutSeconds, tag);
    socketWrites_.push_back(1);
}

void XMPPStream::countHeld(std::size_t length, long tag) {
    // Counted as sent when it is held, so the byte total and the order in pendingWrites_ are the
    // same as without holding.
    numberOfBytesSent_ += length;
    pendingWrites_.push_back({length, tag});
    ++heldCount_;
}

void XMPPStream::writeElement(const XMLElement& element, long tag) {
    if (!socket_) return;
    if (writesHeld_ == 0) {
        write(element.compactXMLString(), tag);
        return;
    }
    // Held: its text goes straight to the end of what waits, as write() would
    // append it.
    const std::size_t before = heldText_.size();
    element.appendCompactXML(heldText_);
    countHeld(heldText_.size() - before, tag);
}

// Holds nest. Two holds need two releases, and only the second of these flushes; each call must be
// paired with releaseWrites() or nothing more reaches the socket.
void XMPPStream::holdWrites() { ++writesHeld_; }

void XMPPStream::releaseWrites() {
    if (writesHeld_ > 0 && --writesHeld_ == 0) flushWrites();
}

void XMPPStream::flushWrites() {
    if (heldCount_ == 0) return;
    // Three held stanzas of 100, 50 and 70 bytes go out as one write of 220, and socketWrites_
    // gets a 3. The common tag doesn't matter, as socketDidWrite() takes the real ones from
    // pendingWrites_. Without a socket the text is thrown away.
    if (socket_) {
        socket_->writeData(toBytes(heldText_), kTimeoutSeconds, kTagWriteStream);
        socketWrites_.push_back(heldCount_);
    }
    // The room is kept for the next batch, unless a large one made it large.
    if (heldText_.capacity() > kHeldRoomKept) heldText_ = std::string();
    heldText_.clear();
    heldCount_ = 0;
}

std::string XMPPStream::openingText() const {
    // The peer header names both sides by bare JID, so no resource goes out. As in the other form
    // below, the tag is left open: it is the root that stays open for as long as the connection
    // lasts.
    if (p2p_) {
        std::string header = "<stream:stream xmlns='";
        header += kP2PNamespace;
        header += "' xmlns:stream='";
        header += kStreamsNamespace;
        header += "' version='1.0'";
        if (myJID_) {
            header += " from='";
            appendEscapedAttribute(header, myJID_->bare());
            header += '\'';
        }
        if (remoteJID_) {
            header += " to='";
            appendEscapedAttribute(header, remoteJID_->bare());
            header += '\'';
        }
        header += '>';
        return header;
    }
    std::vector<std::pair<const char*, std::string>> attributes;
    attributes.emplace_back("xmlns:stream", "kn");
    attributes.emplace_back("xmlns", "kn");
    // The JID's domain comes before the host name: the server is told which domain is wanted, also
    // when it is reached under another name.
    if (myJID_) attributes.emplace_back("to", myJID_->domain());
    else if (!hostName_.empty()) attributes.emplace_back("to", hostName_);
    const std::pair<const char*, const std::string*> optional[] = {
        {"model", &strModel_},          {"locale", &strLocal_},    {"os", &strOS_},
        {"version", &strXmppVersion_}, {"connpt", &strConnpt_}, {"host", &strHost_},
    };
    // An empty setting is left out altogether rather than sent as an empty attribute.
    for (const auto& [name, value] : optional)
        if (!value->empty()) attributes.emplace_back(name, *value);
    std::string header = "<stream:stream";
    for (const auto& [name, value] : attributes) {
        header += ' ';
        header += name;
        header += "='";
        // Values come from settings and the device: escaped so that a quote
        // or bracket in them can't change the header.
        appendEscapedAttribute(header, value);
        header += '\'';
    }
    header += '>';
    return header;
}

std::string XMPPStream::openingNegotiationText() const {
    return onQueue([&] { return openingText(); });
}

void XMPPStream::sendOpeningNegotiation() {
    // One parser reads one XML document and can't go on with the next connection's.
    // dropConnection() therefore drops parser_, so a new attempt starts without one and gets it
    // here.
    if (state_ != kConnecting || !parser_) {
        ++parserGeneration_;
        // The parser's events are collected as it parses, then handled in
        // order (see socketDidRead).
        auto events = std::make_shared<std::vector<ParserEvent>>();
        XMPPParser::Callbacks callbacks;
        // The callbacks only append to the list and hold neither the stream nor the parser. That
        // keeps stanza handling out of the middle of a parse, where dropping the parser would free
        // it while it is in use.
        callbacks.didReadRoot = [events](XMLElement::Ptr root) {
            events->push_back({0, ParserEvent::kRoot, std::move(root), std::nullopt});
        };
        callbacks.didReadElement = [events](XMLElement::Ptr element) {
            events->push_back({0, ParserEvent::kElement, std::move(element), std::nullopt});
        };
        callbacks.didEnd = [events] { events->push_back({0, ParserEvent::kEnd, nullptr, std::nullopt}); };
        callbacks.didFail = [events](const platform::Error& error) {
            events->push_back({0, ParserEvent::kFail, nullptr, error});
        };
        // The attribute limit isn't given, so it keeps the default from Limits.
        parser_ = std::make_shared<XMPPParser>(std::move(callbacks),
                                               XMPPParser::Limits{parserMaxElementBytes_, parserMaxDepth_});
        parserEvents_ = std::move(events);
    }
    write(openingText(), kTagWriteStart);
    state_ = kOpening;
    armOpeningTimer();
}

void XMPPStream::countReceived(std::size_t length) {
    // The counter takes the bare length, while the delegates are told a figure with
    // kBytesPerTransfer added per slice: 500 bytes add 500 here and are reported as 500 plus that
    // constant.
    numberOfBytesReceived_ += length;
    const auto count = static_cast<std::int64_t>(length) + kBytesPerTransfer;
    notify([count](XMPPStreamDelegate& d, XMPPStream& s) { d.xmppStreamBytesRecv(s, count); });
}

// What one wake-up read is taken as kReadBufferSize slices, each counted and
// parsed as one read: the parser sees the same bytes in the same order, and
// the byte reports are those of reads of that size. A slice after one that
// ended the stream (or after the socket closed) is neither parsed nor
// counted, as a read that was never made.
//
// The bytes are parsed here, on the stream's queue, rather than on a parser
// queue of their own: each hand-off there and back woke a thread twice per
// few kilobytes, which cost a flood of pushes more than the parse itself.
// The parser's events are handled every kSlicesPerHandOff slices, in order,
// and the next read is asked for once the whole read is parsed, as before.
void XMPPStream::socketDidRead(const std::vector<std::uint8_t>& data, long) {
    lastSendReceiveTime_ = platform::now();
    // A reference of its own: handling an event can drop parser_, and the loop still asks this
    // parser how it stands.
    auto parser = parser_;
    if (!parser) {
        for (std::size_t at = 0; at < data.size(); at += kReadBufferSize)
            countReceived(std::min(kReadBufferSize, data.size() - at));
        return;
    }
    // The first slice is counted at once. Later ones are counted through kSlice events, which puts
    // their byte reports between the stanzas just as separate reads would.
    countReceived(std::min(kReadBufferSize, data.size()));
    auto events = parserEvents_;
    const std::uint64_t generation = parserGeneration_;
    auto socket = socket_;
    std::size_t slices = 0;
    for (std::size_t at = 0; at < data.size(); at += kReadBufferSize) {
        const std::size_t length = std::min(kReadBufferSize, data.size() - at);
        if (at > 0) events->push_back({length, ParserEvent::kSlice, nullptr, std::nullopt});
        parser->parseData(data.data() + at, length);
        const bool last = parser->hasFailed() || parser->hasEnded() || at + length >= data.size();
        // Events are handed over at every kSlicesPerHandOff-th slice, and after the last slice in
        // any case, so nothing parsed is left lying until the next read.
        if (!last && (++slices % kSlicesPerHandOff != 0 || events->empty())) continue;
        // Taken out first: what the events do may replace the parser.
        auto batch = std::exchange(*events, {});
        runParserEvents(batch, generation, socket);
        // An event may have closed or replaced the connection. What is left of this read belongs
        // to the old one and is dropped.
        if (last || parserGeneration_ != generation || socket_ != socket || socket->isDisconnected()) break;
    }
    // The next read is asked for only on the socket this data came from; after dropConnection() or
    // a new connect socket_ is another one or null.
    if (socket_ == socket) readNext();
}

void XMPPStream::runParserEvents(std::vector<ParserEvent>& batch, std::uint64_t generation,
                                 const std::shared_ptr<platform::TcpSocket>& socket) {
    // What the events hand on to other queues goes together.
    KNQueueBatch::Deferral together;
    const double now = platform::now();
    for (auto& event : batch) {
        // Checked before each event, because one event can end the connection for those behind it:
        // after a root element without a challenge, stanzas from the same batch are not delivered.
        if (parserGeneration_ != generation) break;
        switch (event.kind) {
            case ParserEvent::kSlice:
                if (socket_ != socket || socket->isDisconnected()) return;
                lastSendReceiveTime_ = now;
                countReceived(event.slice);
                break;
            case ParserEvent::kRoot:
                parserDidReadRoot(std::move(event.element));
                break;
            case ParserEvent::kElement:
                parserDidReadElement(std::move(event.element));
                break;
            case ParserEvent::kEnd:
                parserDidEnd();
                break;
            case ParserEvent::kFail:
                parserDidFail(*event.error);
                break;
        }
    }
}

void XMPPStream::socketDidWrite(long) {
    // One finished socket write can stand for several stanzas. If socketWrites_ starts with 3,
    // three entries leave pendingWrites_ and each is reported with its own length and tag.
    std::size_t elements = 1;
    if (!socketWrites_.empty()) {
        elements = socketWrites_.front();
        socketWrites_.pop_front();
    }
    for (std::size_t i = 0; i < elements && !pendingWrites_.empty(); ++i) {
        const PendingWrite done = pendingWrites_.front();
        pendingWrites_.pop_front();
        const auto tag16 = static_cast<std::uint16_t>(done.tag);
        const auto length = static_cast<std::int64_t>(done.length);
        notify([tag16, length](XMPPStreamDelegate& d, XMPPStream& s) {
            d.xmppStreamDidSendElementWithTag(s, tag16, length + kBytesPerTransfer);
        });
        // Receipts are queued in the order their elements are written, so the front one belongs to
        // this write. True says that the socket finished writing, not that the other side has read
        // it.
        if (done.tag == kTagWriteReceipt && !receipts_.empty()) {
            receipts_.front()->signal(true);
            receipts_.pop_front();
        }
    }
    lastSendReceiveTime_ = platform::now();
}

void XMPPStream::socketDidDisconnect(const std::optional<platform::Error>& error) {
    notify([](XMPPStreamDelegate& d, XMPPStream& s) { d.xmppStreamBytesDisConnected(s, kBytesPerDisconnect); });
    // With three records, failures at index 0 and 1 move on to the next, while at index 2 the test
    // 3 < 3 fails and the disconnect is reported. The connection's data isn't dropped when moving
    // on, since that would throw away the records too.
    if (srvResults_ && srvResultsIndex_ + 1 < srvResults_->size()) {
        // The connect to this record failed before the stream came up: try the next.
        ++srvResultsIndex_;
        tryNextSRV();
        return;
    }
    // Runs before the delegates are told, so one that connects again from the event finds the
    // stream in the disconnected state.
    dropConnection();
    std::optional<platform::Error> reported = error;
    // The most telling cause wins: a parser error, then one of the stream's own deadlines, then
    // what the socket says. Both stored errors are cleared afterwards, or they would be reported
    // again for the next connection.
    if (closeError_) reported = closeError_;
    if (parserError_) reported = parserError_;
    parserError_.reset();
    closeError_.reset();
    notify([reported](XMPPStreamDelegate& d, XMPPStream& s) { d.xmppStreamDidDisconnect(s, reported); });
}

// Drops everything that belongs to one connection (without events).
void XMPPStream::dropConnection() {
    state_ = kDisconnected;
    // Needs the old socket_, so it comes before the reset below. The listener goes before the
    // disconnect, which is what keeps this close from coming back as an event.
    flushWrites();
    if (socket_) {
        socketListener_.reset();
        socket_->disconnect();
        socket_.reset();
    }
    // Each of these counters makes some delayed work void: parser events, delegate answers,
    // keep-alive, the two deadlines and the look-up. willSendInFlight_ is left alone, because the
    // elements still in that stage take themselves off the count when they come back.
    ++parserGeneration_;
    ++connectionGeneration_;
    parser_.reset();
    parserEvents_.reset();
    myPresence_.reset();
    rootElement_.reset();
    ++keepAliveGeneration_;
    ++bindGeneration_;
    ++openingGeneration_;
    if (srvResolver_) srvResolver_->stop();
    srvResolver_.reset();
    srvResults_.reset();
    ++srvGeneration_;
    pendingWrites_.clear();
    socketWrites_.clear();
    // Clearing pendingWrites_ means no write event will signal these receipts, so the waiting
    // senders are told here that it failed.
    failReceipts();
    // secure_ goes back to false, so TLS from the first byte has to be asked for again with each
    // connect.
    secure_ = authenticated_ = didStartNegotiation_ = p2pInitiator_ = false;
}

// ---------------------------------------------------------------------------
// Parser events

void XMPPStream::parserDidReadRoot(XMLElement::Ptr root) {
    // The header has arrived, which makes the opening deadline void.
    ++openingGeneration_;
    rootElement_ = root;
    if (p2p_) {
        state_ = kConnected;
        // Armed once usable: a peer stream has no bind step to wait for.
        setupKeepAliveTimer();
        if (p2pInitiator_) {
            notify([](XMPPStreamDelegate& d, XMPPStream& s) { d.xmppStreamDidConnect(s); });
            return;
        }
        // The recipient learns who is calling from the header. It isn't reported as connected yet:
        // sendP2PFeatures() does that after the features have been written.
        if (auto from = root->attribute("from")) remoteJID_ = XMPPJID::jidWithString(*from);
        sendP2PFeatures(connectionGeneration_);
        return;
    }
    auto challenge = root->attribute("challenge");
    if (challenge && !challenge->empty()) {
        // Kept for strChallenge(). The connect event that follows is the moment to call
        // authenticateBind(), which is accepted only in the binding state set here.
        strChallenge_ = *challenge;
        state_ = kBinding;
        if (!authenticated_) {
            setupKeepAliveTimer();
            armBindTimer();
            notify([](XMPPStreamDelegate& d, XMPPStream& s) { d.xmppStreamDidConnect(s); });
        }
        return;
    }
    // No challenge: the server won't take a bind on this connection. The
    // socket is closed too, so nothing of it stays open behind state 0.
    dropConnection();
    notify([](XMPPStreamDelegate& d, XMPPStream& s) { d.xmppStreamDidReceiveError(s, nullptr); });
    notify([](XMPPStreamDelegate& d, XMPPStream& s) { d.xmppStreamDidDisconnect(s, std::nullopt); });
}

void XMPPStream::sendP2PFeatures(std::uint64_t connection) {
    // The delegates are handed this one element in turn and can add to it. It is written only if
    // the same connection is still up when they have finished.
    auto features = XMLElement::make("stream:features");
    callDelegatesInTurn(
        [features](XMPPStreamDelegate& d, XMPPStream& s) { d.xmppStreamWillSendP2PFeatures(s, features); },
        [features, connection](XMPPStream& s) {
            if (s.connectionGeneration_ != connection || s.state_ != kConnected) return;
            s.write(features->compactXMLString(), kTagWriteStream);
            s.notify([](XMPPStreamDelegate& d, XMPPStream& stream) { d.xmppStreamDidConnect(stream); });
        });
}

void XMPPStream::parserDidReadElement(XMLElement::Ptr element) {
    const std::string& name = element->name();
    // Errors are sorted out before the state is looked at, because handleBinding() and
    // handleAuth1() take whatever reaches them as the answer. A bind with an error child would
    // otherwise count as a successful bind. The state isn't changed here; an unanswered bind is
    // left to its deadline.
    if (name == "stream:error" || name == "error" || (name == "bind" && element->firstChild("error"))) {
        notify([element](XMPPStreamDelegate& d, XMPPStream& s) { d.xmppStreamDidReceiveError(s, element); });
        return;
    }
    if (state_ == kAuth) {
        handleAuth1(element);
        return;
    }
    if (state_ == kBinding) {
        handleBinding(element);
        return;
    }
    if (p2p_ && (name == "stream:features" || name == "features")) {
        notify([element](XMPPStreamDelegate& d, XMPPStream& s) { d.xmppStreamDidReceiveP2PFeatures(s, element); });
        return;
    }
    // An element of any other kind is reported through the error event. The message branch moves
    // the element away while name still refers into it, so name must not be read after that.
    if (name == "iq") dispatchIQ(XMPPIQ::iqFromElement(element));
    else if (name == "message")
        notify([element = std::move(element)](XMPPStreamDelegate& d, XMPPStream& s) {
            d.xmppStreamDidReceiveMessage(s, element);
        });
    else if (name == "presence")
        notify([element](XMPPStreamDelegate& d, XMPPStream& s) { d.xmppStreamDidReceivePresence(s, element); });
    else
        notify([element](XMPPStreamDelegate& d, XMPPStream& s) { d.xmppStreamDidReceiveError(s, element); });
}

void XMPPStream::parserDidEnd() {
    // Hands over what is still held and closes; the delegates hear of it from
    // socketDidDisconnect().
    flushWrites();
    if (socket_) socket_->disconnect();
}

void XMPPStream::parserDidFail(const platform::Error& error) {
    // Stored before the close, because the socket's own disconnect event carries no knowledge of
    // the bad XML; socketDidDisconnect() puts this error in its place.
    parserError_ = error;
    flushWrites();
    if (socket_) socket_->disconnect();
}

void XMPPStream::handleBinding(const XMLElement::Ptr& element) {
    // The server may assign another JID than the one asked for. Without a readable one in the
    // answer the old JID stays.
    if (auto bind = element->firstChild("bind", "urn:ietf:params:xml:ns:xmpp-bind")) {
        if (auto jid = bind->firstChild("jid")) {
            if (auto parsed = XMPPJID::jidWithString(jid->text())) {
                myJID_ = parsed;
                platform::NotificationCenter::defaultCenter().post(kNotificationDidChangeMyJID, this);
            }
        }
    }
    // Any element that gets this far completes the bind, with or without a JID. The generation
    // step after it makes the bind deadline void.
    state_ = kConnected;
    ++bindGeneration_;
    // Armed here as well: arming while binding is refused, so without this
    // the whitespace keep-alive would never run.
    setupKeepAliveTimer();
    notify([](XMPPStreamDelegate& d, XMPPStream& s) { d.xmppStreamDidAuthenticate(s); });
}

void XMPPStream::armBindTimer() {
    // A bind that is never answered (or refused in a way nobody acts on)
    // must not hold the connection open for ever.
    armStateDeadline(&XMPPStream::bindGeneration_, bindTimeout_, kBinding, kBindTimeout,
                     "The server did not answer the bind in time.");
}

void XMPPStream::armOpeningTimer() {
    // Each read has its own time-out, but a server that sends a byte now and
    // then would otherwise hold the attempt in this state for ever.
    armStateDeadline(&XMPPStream::openingGeneration_, openingTimeout_, kOpening, kOpeningTimeout,
                     "The server did not open the stream in time.");
}

void XMPPStream::armStateDeadline(std::uint64_t XMPPStream::*generationField, double seconds, int state,
                                  std::int64_t code, const char* message) {
    // The pointer to member picks the counter, so two deadlines share this code. If the bind
    // deadline was armed with 5 and the answer raises the counter to 6, the timer sees 5 and does
    // nothing. The counter moves even when seconds is 0 or less, which switches off a deadline
    // armed before.
    const std::uint64_t generation = ++(this->*generationField);
    if (seconds <= 0) return;
    std::weak_ptr<XMPPStream> weak = weak_from_this();
    // message is captured as a pointer, so callers have to pass text that outlives the timer, as
    // string literals do.
    xmppQueue_->after(seconds, [weak, generationField, generation, state, code, message] {
        auto self = weak.lock();
        if (!self || (*self).*generationField != generation || self->state_ != state) return;
        self->closeError_ = streamError(code, message);
        self->flushWrites();
        if (self->socket_) self->socket_->disconnect();
    });
}

void XMPPStream::dispatchIQ(XMPPIQ iq) {
    auto self = shared_from_this();
    auto registrations = multicastDelegate_.registrations();
    // The delegates answer on queues of their own, possibly at the same time, hence the atomic
    // flag. group.notify() waits for all of them without blocking the stream's queue.
    auto handled = std::make_shared<std::atomic<bool>>(false);
    platform::DispatchGroup group;
    for (auto& r : registrations) {
        group.async(r.queue, [r, self, iq, handled] {
            r.run([&](XMPPStreamDelegate& d) {
                if (d.xmppStreamDidReceiveIQ(*self, iq)) handled->store(true);
            });
        });
    }
    group.notify(xmppQueue_, [self, iq, handled] {
        // An error reply goes out only if no delegate took the request and the IQ is of a kind
        // that needs an answer. It repeats the request's child as a copy, so the received tree,
        // which delegates may still hold, stays as it is.
        if (handled->load() || !iq.requiresResponse()) return;
        auto error = XMLElement::make("error");
        error->setAttribute("type", "cancel");
        error->setAttribute("code", "501");
        error->addChild(XMLElement::make("feature-not-implemented", "urn:ietf:params:xml:ns:xmpp-stanzas"));
        auto reply = XMLElement::make("iq");
        reply->setAttribute("type", "error");
        if (auto from = iq.from()) reply->setAttribute("to", *from);
        if (auto id = iq.elementID()) reply->setAttribute("id", *id);
        if (auto child = iq.childElement()) reply->addChild(child->deepCopy());
        reply->addChild(error);
        self->sendElement(reply);
    });
}

// ---------------------------------------------------------------------------
// Negotiation requests

bool XMPPStream::authenticateBind(const XMLElement::Ptr& element) {
    return onQueue([&] {
        // Written directly, because sendElement() lets nothing through before the stream is
        // connected. True means only that the request was passed on; the answer arrives in
        // handleBinding().
        if (state_ != kBinding || !myJID_ || !element) return false;
        write(element->compactXMLString(), kTagWriteStream);
        return true;
    });
}

platform::Status XMPPStream::secureConnection() {
    return onQueue([&]() -> platform::Status {
        // Both ways end in an error; the state only decides which one.
        if (state_ != kConnected) return streamError(kInvalidState, "Please wait until the stream is connected.");
        return streamError(kUnsupportedAction, "The server does not support startTLS.");
    });
}

bool XMPPStream::authenticateEasyWithToken(const std::string& token, const std::string& sid,
                                           const std::string& signature,
                                           const std::vector<std::pair<std::string, std::string>>& attributes) {
    return onQueue([&] {
        if (state_ != kConnected || !myJID_ || token.empty() || sid.empty() || signature.empty()) return false;
        auto response = XMLElement::make("response");
        response->setAttribute("usr", myJID_->user());
        response->setAttribute("res", myJID_->resource());
        response->setAttribute("t", token);
        if (!attributes.empty()) {
            std::string joined;
            // Each pair is added with a comma in front and the first comma is cut off: a=1 and b=2
            // give ",a:1,b:2" and then "a:1,b:2". The pieces aren't escaped for this format.
            for (const auto& [k, v] : attributes) joined += "," + k + ":" + v;
            response->setAttribute("res_attrs", joined.substr(1));
        }
        response->setText(signature);
        write(response->compactXMLString(), kTagWriteStream);
        return true;
    });
}

platform::Status XMPPStream::authenticateWithPassword(const std::string& password) {
    return onQueue([&]() -> platform::Status {
        if (state_ != kConnected) return streamError(kInvalidState, "Please wait until the stream is connected.");
        if (!myJID_)
            return streamError(kInvalidProperty, "You must set myJID before calling authenticateWithPassword:error:.");
        // The password goes out as plain text: never over a connection without TLS.
        if (!secure_)
            return streamError(kInsecureConnection, "Password authentication needs a secure connection.");
        auto query = XMLElement::make("query", "jabber:iq:auth");
        query->addChild(XMLElement::makeWithText("username", myJID_->user()));
        query->addChild(
            XMLElement::makeWithText("resource", myJID_->resource().empty() ? generateUUID() : myJID_->resource()));
        query->addChild(XMLElement::makeWithText("password", password));
        auto iq = XMLElement::make("iq");
        iq->setAttribute("type", "set");
        // An IQ needs an id to be answered.
        iq->setAttribute("id", generateUUID());
        iq->addChild(query);
        write(iq->compactXMLString(), kTagWriteStream);
        // Makes the next element the answer to this request, whatever its kind. Until then
        // sendElement() drops stanzas, since it needs the connected state.
        state_ = kAuth;
        return {};
    });
}

void XMPPStream::handleAuth1(const XMLElement::Ptr& element) {
    // Back to connected also after a refusal, so that another attempt is accepted.
    state_ = kConnected;
    if (element->attributeText("type") == "error") {
        notify([element](XMPPStreamDelegate& d, XMPPStream& s) { d.xmppStreamDidNotAuthenticate(s, element); });
        return;
    }
    authenticated_ = true;
    notify([](XMPPStreamDelegate& d, XMPPStream& s) { d.xmppStreamDidAuthenticate(s); });
}

platform::Status XMPPStream::registerWithPassword(const std::string&) {
    return onQueue([&]() -> platform::Status {
        if (state_ != kConnected) return streamError(kInvalidState, "Please wait until the stream is connected.");
        if (!myJID_)
            return streamError(kInvalidProperty, "You must set myJID before calling registerWithPassword:error:.");
        return streamError(kUnsupportedAction, "The server does not support in band registration.");
    });
}

platform::Status XMPPStream::authenticateWithFacebookAccessToken(const std::string&) {
    return streamError(kUnsupportedAction, "The server does not support X-FACEBOOK-PLATFORM authentication.");
}

bool XMPPStream::supportsFeature() const {
    // The server's root element arrives without children and no features
    // are recorded into it, so no feature is ever offered.
    return false;
}

platform::Status XMPPStream::authenticateAnonymously() {
    return onQueue([&]() -> platform::Status {
        if (state_ != kConnected) return streamError(kInvalidState, "Please wait until the stream is connected.");
        return streamError(kUnsupportedAction, "The server does not support anonymous authentication.");
    });
}

// ---------------------------------------------------------------------------
// Sending

void XMPPElementReceipt::signal(bool success) {
    std::lock_guard lock(mutex_);
    // The first outcome stands: a receipt already signalled true isn't turned around when the
    // connection drops later.
    if (outcome_) return;
    outcome_ = success;
    changed_.notify_all();
}

bool XMPPElementReceipt::wait(double timeoutSeconds) {
    std::unique_lock lock(mutex_);
    // A negative time-out waits without end, and 0 just looks. False means either failure or no
    // outcome in time. The predicate also covers a signal given before the wait began. Don't wait
    // on the stream's queue: the signal for a finished write comes from there.
    if (timeoutSeconds < 0) changed_.wait(lock, [&] { return outcome_.has_value(); });
    else changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [&] { return outcome_.has_value(); });
    return outcome_.value_or(false);
}

void XMPPStream::failReceipts() {
    for (auto& r : receipts_) r->signal(false);
    receipts_.clear();
}

std::shared_ptr<XMPPElementReceipt> XMPPStream::sendElementAndGetReceipt(XMLElement::Ptr element) {
    if (!element) return nullptr;
    return onQueue([&]() -> std::shared_ptr<XMPPElementReceipt> {
        const std::string& name = element->name();
        if (state_ != kConnected || (name != "iq" && name != "message" && name != "presence")) return nullptr;
        auto receipt = std::make_shared<XMPPElementReceipt>();
        // Queued before the element is sent, since both ends of the sending path look for it
        // there: socketDidWrite() takes it from the front, and continueSendElement() removes it if
        // the element isn't written.
        receipts_.push_back(receipt);
        sendElementOnQueue(element, kTagWriteReceipt, receipt);
        return receipt;
    });
}

void XMPPStream::sendElement(XMLElement::Ptr element) {
    if (!element) return;
    // Already on the stream's queue the element is handled at once, so it keeps its place among
    // the other work of the current event.
    if (xmppQueue_->isCurrent()) {
        sendElementOnQueue(element, kTagWriteStream);
        return;
    }
    auto self = shared_from_this();
    post([self, element] { self->sendElementOnQueue(element, kTagWriteStream); });
}

// Elements are written in the order they were handed over, also when some
// of them wait for will-send delegates: once one is in the will-send stage,
// every later one follows it through the stage. The stream's queue never
// waits for a delegate: the stage calls them from its own queue.
void XMPPStream::sendElementOnQueue(const XMLElement::Ptr& element, long tag,
                                    std::shared_ptr<XMPPElementReceipt> receipt) {
    const std::string& name = element->name();
    if (name != "iq" && name != "message" && name != "presence") return;
    if (state_ != kConnected) return;
    auto wantsWillSend = [](const XMPPStreamDelegate& d) { return d.wantsWillSendEvents(); };
    // Notes which connection the element is meant for, because delegates can hold it up for longer
    // than that connection lasts.
    const std::uint64_t connection = connectionGeneration_;
    // Nobody listens and nothing is in the stage: written at once.
    if (willSendInFlight_ == 0 && !multicastDelegate_.anyWhere(wantsWillSend)) {
        continueSendElement(element, tag, receipt, connection);
        return;
    }
    // Asked for anew, since delegates are added and removed from outside this queue and may have
    // changed after the first look.
    auto listeners = multicastDelegate_.registrationsWhere(wantsWillSend);
    if (listeners.empty() && willSendInFlight_ == 0) {
        continueSendElement(element, tag, receipt, connection);
        return;
    }
    // Also counts elements that no delegate listens for. Written directly, such an element would
    // overtake one still waiting in the stage.
    ++willSendInFlight_;
    if (!willSendQueue_) willSendQueue_ = platform::DispatchQueue::serial("xmppWillSendQueue");
    auto self = shared_from_this();
    willSendQueue_->async([self, listeners = std::move(listeners), element, tag, receipt, connection] {
        for (const auto& r : listeners) {
            r.queue->sync([&] {
                r.run([&](XMPPStreamDelegate& d) {
                    if (element->name() == "iq") d.xmppStreamWillSendIQ(*self, XMPPIQ::iqFromElement(element));
                    else if (element->name() == "message") d.xmppStreamWillSendMessage(*self, element);
                    else d.xmppStreamWillSendPresence(*self, element);
                });
            });
        }
        self->xmppQueue_->async([self, element, tag, receipt, connection] {
            // Taken off on the stream's queue right before the write, so the count reaches 0 no
            // earlier than the last waiting element's turn. An element that then goes the direct
            // way can't get ahead of it.
            --self->willSendInFlight_;
            self->continueSendElement(element, tag, receipt, connection);
        });
    });
}

void XMPPStream::continueSendElement(const XMLElement::Ptr& element, long tag,
                                     const std::shared_ptr<XMPPElementReceipt>& receipt, std::uint64_t connection) {
    // Read again after the stage: delegates were handed the element itself and can have changed
    // it.
    const std::string name = element->name();
    // A stanza meant for a connection that has since closed isn't written on
    // a later one.
    if (state_ != kConnected || connectionGeneration_ != connection ||
        (name != "iq" && name != "message" && name != "presence")) {
        if (receipt) {
            // Left in the queue, this receipt would be signalled by the next element's write and
            // every later one would be off by one.
            std::erase(receipts_, receipt);
            receipt->signal(false);
        }
        return;
    }
    writeElement(*element, tag);
    if (name == "iq") {
        XMPPIQ iq = XMPPIQ::iqFromElement(element);
        notify([iq](XMPPStreamDelegate& d, XMPPStream& s) { d.xmppStreamDidSendIQ(s, iq); });
    } else if (name == "message") {
        notify([element](XMPPStreamDelegate& d, XMPPStream& s) { d.xmppStreamDidSendMessage(s, element); });
    } else {
        // A presence without a type means available. Only one without "to" is kept as our own
        // state; one sent to a single JID, or of another type such as subscribe, isn't.
        auto type = element->attribute("type").value_or("available");
        if ((type == "available" || type == "unavailable") && !element->hasAttribute("to")) myPresence_ = element;
        notify([element](XMPPStreamDelegate& d, XMPPStream& s) { d.xmppStreamDidSendPresence(s, element); });
    }
}

// ---------------------------------------------------------------------------
// Keep-alive

void XMPPStream::setKeepAliveInterval(double seconds) {
    auto self = shared_from_this();
    post([self, seconds] {
        // Setting the value already in force leaves the running timer alone. A value between 0 and
        // kMinKeepAliveInterval is raised to that minimum, and 0 or less switches the keep-alive
        // off.
        if (seconds == self->keepAliveInterval_) return;
        self->keepAliveInterval_ = (seconds > 0 && seconds < kMinKeepAliveInterval) ? kMinKeepAliveInterval : seconds;
        self->setupKeepAliveTimer();
    });
}

void XMPPStream::setupKeepAliveTimer() {
    // The number moves even if no timer is started, and that is what stops the one running before.
    const std::uint64_t generation = ++keepAliveGeneration_;
    if (state_ == kConnected && keepAliveInterval_ > 0) scheduleKeepAlive(generation);
}

void XMPPStream::scheduleKeepAlive(std::uint64_t generation) {
    // The timer holds the stream weakly: an old stream doesn't live on for it.
    std::weak_ptr<XMPPStream> weak = weak_from_this();
    // Looks four times per interval, so a blank goes out at most a quarter late. With 120 seconds
    // it looks every 30: after traffic at second 10, the look at 120 finds 110 elapsed and waits,
    // the one at 150 finds 140 and sends.
    xmppQueue_->after(keepAliveInterval_ / 4, [weak, generation] {
        auto self = weak.lock();
        if (!self || self->keepAliveGeneration_ != generation) return;
        self->keepAlive();
        self->scheduleKeepAlive(generation);
    });
}

void XMPPStream::keepAlive() {
    if (state_ != kConnected) return;
    const double now = platform::now();
    const double elapsed = now - lastSendReceiveTime_;
    // A negative value means the clock was set back; sending then puts the time right again. A
    // blank between stanzas is ignored by the XML reader on the other side. The time is noted at
    // once, so the next look doesn't send another while this write is still under way.
    if (elapsed >= keepAliveInterval_ || elapsed < 0) {
        write(" ", kTagWriteStream);
        lastSendReceiveTime_ = now;
    }
}

// ---------------------------------------------------------------------------
// Modules

void XMPPStream::registerModule(const std::shared_ptr<XMPPModule>& module) {
    if (!module) return;
    auto self = shared_from_this();
    post([self, module] {
        self->registeredModules_.push_back(module);
        // Delegates recorded for exactly this module's class (not its bases).
        auto it = self->autoDelegateDict_.find(std::type_index(typeid(*module)));
        if (it != self->autoDelegateDict_.end())
            for (const auto& record : it->second) record.addTo(*module);
        // Announced after the recorded delegates have been added, so the module is complete when
        // others hear of it.
        self->notify([module](XMPPStreamDelegate& d, XMPPStream& s) { d.xmppStreamDidRegisterModule(s, *module); });
    });
}

void XMPPStream::unregisterModule(const std::shared_ptr<XMPPModule>& module) {
    if (!module) return;
    onQueue([&] {
        // Announced while the module is still in the list and has its delegates; they are taken
        // off after that.
        notify([module](XMPPStreamDelegate& d, XMPPStream& s) { d.xmppStreamWillUnregisterModule(s, *module); });
        auto it = autoDelegateDict_.find(std::type_index(typeid(*module)));
        if (it != autoDelegateDict_.end())
            for (const auto& record : it->second) record.removeFrom(*module);
        std::erase(registeredModules_, module);
    });
}

void XMPPStream::enumerateModulesWithBlock(
    const std::function<void(XMPPModule&, std::size_t index, bool& stop)>& block) {
    if (!block) return;
    onQueue([&] {
        bool stop = false;
        // The block runs on the stream's queue, so it should be short. Setting stop ends the loop
        // after the current module.
        for (std::size_t i = 0; i < registeredModules_.size() && !stop; ++i) block(*registeredModules_[i], i, stop);
    });
}

void XMPPStream::addAutoDelegateRecord(std::type_index moduleClass, AutoDelegate record) {
    auto self = shared_from_this();
    post([self, moduleClass, record = std::move(record)] {
        // Modules already registered get the delegate now, if isKind() accepts them. Ones that
        // come later find the record under their class in registerModule().
        for (const auto& module : self->registeredModules_)
            if (record.isKind(*module)) record.addTo(*module);
        auto& list = self->autoDelegateDict_[moduleClass];
        // Removing an equal record before adding keeps one per delegate and queue, so a module
        // registered later doesn't get the same delegate twice.
        std::erase_if(list, [&](const AutoDelegate& a) { return a.identity == record.identity && a.queue == record.queue; });
        list.push_back(record);
    });
}

void XMPPStream::removeAutoDelegateRecords(const std::optional<std::type_index>& moduleClass, const void* identity,
                                           const platform::DispatchQueue* queue,
                                           const std::function<void(XMPPModule&)>& removeFrom) {
    if (!identity) return;
    // The delegate is known only by its address, which is compared and not used. A null queue
    // matches the record whatever queue it has.
    auto matches = [&](const AutoDelegate& a) { return a.identity == identity && (!queue || a.queue.get() == queue); };
    onQueue([&] {
        // With a class given, the caller's removeFrom decides which modules are touched, and only
        // that class's records go. Without one, the delegate's records of all classes are used and
        // then removed.
        if (moduleClass) {
            if (removeFrom)
                for (const auto& module : registeredModules_) removeFrom(*module);
            auto it = autoDelegateDict_.find(*moduleClass);
            if (it == autoDelegateDict_.end()) return;
            std::erase_if(it->second, matches);
            if (it->second.empty()) autoDelegateDict_.erase(it);
            return;
        }
        for (auto it = autoDelegateDict_.begin(); it != autoDelegateDict_.end();) {
            for (const auto& record : it->second)
                if (matches(record))
                    for (const auto& module : registeredModules_) record.removeFrom(*module);
            // Erased only after use, since the record itself knows how to take its delegate off a
            // module. erase() returns the next position, which keeps the loop valid when a class
            // has no records left.
            std::erase_if(it->second, matches);
            it = it->second.empty() ? autoDelegateDict_.erase(it) : std::next(it);
        }
    });
}

void XMPPStream::removeAutoDelegate(const void* delegate, const platform::DispatchQueue* queue) {
    removeAutoDelegateRecords(std::nullopt, delegate, queue, {});
}

// ---------------------------------------------------------------------------
// Module base

XMPPModule::XMPPModule(std::shared_ptr<platform::DispatchQueue> queue)
    : moduleQueue_(queue ? std::move(queue) : platform::DispatchQueue::serial("xmppModuleQueue")) {}

bool XMPPModule::activate(const std::shared_ptr<XMPPStream>& stream) {
    if (!stream) return false;
    bool activated = false;
    moduleQueue_->sync([&] {
        // Claiming the module on its own queue lets just one of two simultaneous calls win. bound_
        // is separate from stream_, so a module whose stream has gone away still needs
        // deactivate() before it can be used again.
        if (bound_) return;
        bound_ = true;
        stream_ = stream;
        activated = true;
    });
    if (!activated) return false;
    // The module's own queue is passed along, so stream events reach it there, where its state
    // belongs.
    stream->addDelegate(std::static_pointer_cast<XMPPStreamDelegate>(shared_from_this()), moduleQueue_);
    stream->registerModule(shared_from_this());
    return true;
}

void XMPPModule::deactivate() {
    std::shared_ptr<XMPPStream> stream;
    moduleQueue_->sync([&] {
        if (!bound_) return;
        stream = stream_.lock();
        stream_.reset();
        bound_ = false;
    });
    // The stream may be gone already, and then there is nothing to take the module out of. The
    // calls below come after the block above, so the module queue isn't held while the stream's
    // queue is waited for.
    if (!stream) return;
    stream->removeDelegate(this, moduleQueue_.get());
    stream->unregisterModule(shared_from_this());
}

std::shared_ptr<XMPPStream> XMPPModule::xmppStream() const {
    std::shared_ptr<XMPPStream> stream;
    // The caller gets a strong reference, so the stream can't vanish while it is used; null means
    // not active or already gone.
    moduleQueue_->sync([&] { stream = stream_.lock(); });
    return stream;
}
