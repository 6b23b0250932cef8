/*
 * Wraps one XMPPStream and its ping module, moving calls from other threads to the stream's queue.
 * Most operations pass through the mStreamWork_ batch, while disconnect and the destructor run
 * synchronously on the queue itself. Events come back on that same queue, where the wrapper passes
 * them to a single weakly held delegate with itself as the sender. A timer that arms itself again
 * drives the keep-alive pings from setup until the wrapper becomes inactive or is destroyed.
 */
#include "ZoPushSDK/KNXmppStream.h"

#include "ZoPushSDK/ZoPushSDKCoreParam.h"

std::shared_ptr<KNXmppStream> KNXmppStream::initWithConfig(const KNXmppStreamConfig& config) {
    // The private constructor rules out make_shared. setUp is a separate step because
    // shared_from_this throws until a shared_ptr owns the object, so it can't be called from the
    // constructor.
    auto wrapper = std::shared_ptr<KNXmppStream>(new KNXmppStream(config));
    wrapper->setUp();
    return wrapper;
}

namespace {
// Turns a stream method into a callback that holds the stream weakly: the batch keeping the
// callback doesn't prolong the stream's life, and once the stream is gone the call does nothing.
std::function<void()> onStream(const std::shared_ptr<XMPPStream>& stream, void (XMPPStream::*call)()) {
    std::weak_ptr<XMPPStream> weak = stream;
    return [weak, call] {
        if (auto strong = weak.lock()) ((*strong).*call)();
    };
}
}  // namespace

KNXmppStream::KNXmppStream(const KNXmppStreamConfig& config)
    : mXmppStream_(XMPPStream::create()),
      mStreamWork_(mXmppStream_->getXmppQueue(), onStream(mXmppStream_, &XMPPStream::holdWrites),
                   onStream(mXmppStream_, &XMPPStream::releaseWrites)),
      mConfig_(config) {}

void KNXmppStream::setUp() {
    const auto& queue = mXmppStream_->getXmppQueue();
    mXmppStream_->addDelegate(std::static_pointer_cast<XMPPStreamDelegate>(shared_from_this()), queue);
    mXmppStream_->setEnableBackgroundingOnSocket(true);
    configXmppStream(mConfig_);
    auto ping = XMPPPing::create(queue);
    ping->addDelegate(std::static_pointer_cast<XMPPPingDelegate>(shared_from_this()), queue);
    ping->activate(mXmppStream_);
    auto self = shared_from_this();
    // The module pointer and the ping flag belong to the stream's queue, so they are set there.
    // Waiting with sync means the first ping round is armed before initWithConfig returns, and
    // lets the block use locals by reference.
    queue->sync([&] {
        mXmppPing_ = ping;
        startPing();
    });
}

KNXmppStream::~KNXmppStream() {
    // Whatever thread drops the last reference: the module and the stream are
    // told on the stream's queue (inline when already there).
    auto stream = mXmppStream_;
    std::shared_ptr<XMPPPing> ping;
    // The block may use `this` because sync returns only after it has run. Weak references to the
    // wrapper have already expired by now, so a ping round still waiting finds nothing to call.
    stream->getXmppQueue()->sync([&] {
        mStartPing_ = false;
        // Moved into a local declared outside the block, so the module's last reference held here
        // goes only after the block has finished with it.
        ping = std::move(mXmppPing_);
        if (ping) {
            ping->deactivate();
            ping->removeDelegate(this);
        }
        stream->disconnect();
        stream->removeDelegate(this);
    });
}

// Captures the stream and a copy of the settings instead of the wrapper, so the work can be queued
// from setUp or later without depending on the caller's config object.
void KNXmppStream::configXmppStream(const KNXmppStreamConfig& config) {
    // In line with the other work this wrapper hands the stream's queue.
    onStreamQueue([stream = mXmppStream_, config] { applyConfig(*stream, config); });
}

// Must run on the stream's queue. Every setter is called even for an unset field, which arrives as
// an empty string or no JID, so a stream configured again keeps no value from its previous
// settings.
void KNXmppStream::applyConfig(XMPPStream& s, const KNXmppStreamConfig& config) {
    s.setStrXmppVersion(config.xmppVersion.value_or(""));
    s.setHostName(config.hostIp.value_or(""));
    s.setHostPort(config.port);
    s.setMyJID(config.hostJid ? XMPPJID::jidWithString(*config.hostJid) : std::nullopt);
    s.setStrModel(config.platform.value_or(""));
    s.setStrLocal(config.local.value_or(""));
    s.setStrOS(config.os.value_or(""));
    s.setStrConnpt(config.netType.value_or(""));
    s.setStrHost(config.hostStr.value_or(""));
}

KNXmppStreamConfig KNXmppStream::config() const {
    // Copied under the lock because the ping round reads the settings on the stream's queue while
    // disconnectAndConfig may replace them from another thread.
    std::lock_guard lock(mutex_);
    return mConfig_;
}

void KNXmppStream::onStreamQueue(std::function<void()> work) { mStreamWork_.perform(std::move(work)); }

void KNXmppStream::connect() {
    auto self = shared_from_this();
    // The delegate hears of the attempt before it starts. A false answer from the stream's connect
    // is reported at once as a connection error; later results come through the stream's own
    // events. Holding `self` keeps the wrapper alive until the work has run.
    onStreamQueue([self] {
        self->forward([&](KNXmppStreamDelegate& d) { d.xmppWillConnect(*self); });
        if (!self->mXmppStream_->connect()) self->forward([&](KNXmppStreamDelegate& d) { d.xmppConnectionError(*self); });
    });
}

void KNXmppStream::disconnect() {
    // Waits for the queue, so the stream has been told to disconnect by the time this returns. An
    // already disconnected stream is left alone.
    mXmppStream_->getXmppQueue()->sync([&] {
        if (!mXmppStream_->isDisconnected()) mXmppStream_->disconnect();
    });
}

void KNXmppStream::disconnectAndConfig(const KNXmppStreamConfig& config) {
    // The order matters: the old connection is told to close before the new host and JID are
    // queued, so they aren't applied under a live session. The stored copy is replaced too, since
    // later pings take their sender from it.
    disconnect();
    configXmppStream(config);
    std::lock_guard lock(mutex_);
    mConfig_ = config;
}

std::optional<std::string> KNXmppStream::connectionChallenge() const {
    auto challenge = mXmppStream_->strChallenge();
    // An empty challenge becomes nullopt, so callers need to test only the optional.
    if (challenge.empty()) return std::nullopt;
    return challenge;
}

void KNXmppStream::sendMessage(const XMLElement::Ptr& element) {
    auto self = shared_from_this();
    onStreamQueue([self, element] { self->mXmppStream_->sendElement(element); });
}

void KNXmppStream::sendFramedMessage(std::function<XMLElement::Ptr()> frame) {
    auto self = shared_from_this();
    onStreamQueue([self, frame = std::move(frame)] {
        // The stanza is built when its turn on the queue comes, not when the send was requested,
        // so it can use the state of that moment. A null stanza cancels the send.
        if (auto element = frame()) self->mXmppStream_->sendElement(element);
    });
}

void KNXmppStream::sendSleepPingFromJID(const XMLElement::Ptr& stanza) {
    auto self = shared_from_this();
    onStreamQueue([self, stanza] {
        // Checked on the queue, when the work runs: a ping requested before stopPing but reached
        // after it is dropped. The wake-up ping follows the same rule.
        if (self->mXmppPing_) self->mXmppPing_->sendSleepPingFromJID(stanza);
    });
}

void KNXmppStream::sendWakeupPingFromJID(const XMLElement::Ptr& stanza) {
    auto self = shared_from_this();
    onStreamQueue([self, stanza] {
        if (self->mXmppPing_) self->mXmppPing_->sendWakeupPingFromJID(stanza);
    });
}

void KNXmppStream::authenticateBind(const XMLElement::Ptr& bind) {
    auto self = shared_from_this();
    onStreamQueue([self, bind] { (void)self->mXmppStream_->authenticateBind(bind); });
}

void KNXmppStream::onBecomeInactive() {
    // The module is released on the stream's queue, so no keep-alive job or
    // ping uses it while it goes.
    auto self = shared_from_this();
    // Nothing but setUp starts the pings, so a wrapper made inactive sends none for the rest of
    // its life, even if it connects again.
    onStreamQueue([self] { self->stopPing(); });
}

std::shared_ptr<KNXmppStreamDelegate> KNXmppStream::mXmppStreamDelegate() const {
    std::lock_guard lock(mutex_);
    return mXmppStreamDelegate_.lock();
}

void KNXmppStream::setMXmppStreamDelegate(std::weak_ptr<KNXmppStreamDelegate> delegate) {
    std::lock_guard lock(mutex_);
    mXmppStreamDelegate_ = std::move(delegate);
}

template <typename F>
void KNXmppStream::forward(F&& call) {
    // The lock is released before the call, so the delegate may call back into methods that take
    // mutex_ without a deadlock. The strong pointer keeps the delegate alive meanwhile; with no
    // delegate the event is dropped.
    if (auto delegate = mXmppStreamDelegate()) call(*delegate);
}

// ---------------------------------------------------------------------------
// Keep-alive ping (on the stream's queue)

void KNXmppStream::startPing() {
    mStartPing_ = true;
    armPing();
}

void KNXmppStream::armPing() {
    std::weak_ptr<KNXmppStream> weak = weak_from_this();
    // The timer holds the wrapper weakly. A strong reference would be renewed by each round, and
    // the wrapper would never be destroyed while the pings run.
    mXmppStream_->getXmppQueue()->after(kKeepAlivePingSeconds, [weak] {
        if (auto self = weak.lock()) self->runPingTimer();
    });
}

void KNXmppStream::runPingTimer() {
    // The next round is counted from this one, whether or not it sends.
    if (mStartPing_) armPing();
    // Rounds run whether or not there is a connection, counted from setUp: a connection made at
    // 310 seconds gets its first ping at 600, not at 610. After stopPing the round already waiting
    // still runs, but finds no module and arms no other.
    if (mXmppStream_->isConnected() && mXmppPing_) {
        const auto config = this->config();
        auto from = config.hostJid ? XMPPJID::jidWithString(*config.hostJid) : std::nullopt;
        auto to = XMPPJID::jidWithString(ZoPushSDKCoreParam::getXMPPDomain());
        // Without a valid sender or domain this round sends nothing; the next one is already armed
        // and reads the settings anew.
        if (from && to) (void)mXmppPing_->sendPingFromJID(*from, *to);
    }
}

void KNXmppStream::stopPing() {
    mStartPing_ = false;
    // Moving the pointer out empties the member before the module is shut down, so work reached
    // from there sees no module, and a second stopPing does nothing.
    if (auto ping = std::move(mXmppPing_)) {
        ping->deactivate();
        ping->removeDelegate(this);
    }
}

// ---------------------------------------------------------------------------
// Events of the stream and the ping module (on the stream's queue)

void KNXmppStream::xmppStreamDidConnect(XMPPStream&) {
    forward([&](KNXmppStreamDelegate& d) { d.xmppDidConnect(*this); });
}
void KNXmppStream::xmppStreamDidDisconnect(XMPPStream&, const std::optional<platform::Error>& error) {
    forward([&](KNXmppStreamDelegate& d) { d.xmppDidDisconnect(*this, error); });
}
void KNXmppStream::xmppStreamDidAuthenticate(XMPPStream&) {
    forward([&](KNXmppStreamDelegate& d) { d.xmppStreamDidAuthenticate(*this); });
}
void KNXmppStream::xmppStreamDidReceivePresence(XMPPStream&, const XMLElement::Ptr&) {
    forward([&](KNXmppStreamDelegate& d) { d.xmppDidReceivePresence(*this); });
}
bool KNXmppStream::xmppStreamDidReceiveIQ(XMPPStream&, const XMPPIQ& iq) {
    auto delegate = mXmppStreamDelegate();
    // The stream needs an answer, so this asks the delegate directly instead of using forward;
    // without a delegate the answer is false.
    return delegate ? delegate->didReceiveIQ(*this, iq.element()) : false;
}
void KNXmppStream::xmppStreamDidReceiveError(XMPPStream&, const XMLElement::Ptr& error) {
    forward([&](KNXmppStreamDelegate& d) { d.didReceiveError(*this, error); });
}
void KNXmppStream::xmppStreamDidReceiveMessage(XMPPStream&, const XMLElement::Ptr& message) {
    forward([&](KNXmppStreamDelegate& d) { d.didReceiveMessage(*this, message); });
}
void KNXmppStream::xmppStreamDidSendElementWithTag(XMPPStream&, std::uint16_t, std::int64_t bytes) {
    // The tag stops here: the delegate gets only the byte count.
    forward([&](KNXmppStreamDelegate& d) { d.bytesSent(*this, bytes); });
}
void KNXmppStream::xmppStreamBytesRecv(XMPPStream&, std::int64_t count) {
    forward([&](KNXmppStreamDelegate& d) { d.bytesRecv(*this, count); });
}
void KNXmppStream::xmppStreamBytesConnected(XMPPStream&, std::int64_t count) {
    forward([&](KNXmppStreamDelegate& d) { d.bytesConnected(*this, count); });
}
void KNXmppStream::xmppStreamBytesDisConnected(XMPPStream&, std::int64_t count) {
    forward([&](KNXmppStreamDelegate& d) { d.bytesDisconnected(*this, count); });
}
void KNXmppStream::xmppPingDidNotReceivePong(XMPPPing&, const std::string&, double) {
    // Only the missing pong is reported, without its id or timeout. The wrapper doesn't disconnect
    // by itself; that is left to the delegate.
    forward([&](KNXmppStreamDelegate& d) { d.xmppDidNotReceivePong(*this); });
}
