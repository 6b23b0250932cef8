/*
 * Drives one push connection at a time and shares it among the channels, doing its work on a
 * serial queue. connect builds a new stream from the host delegate's data; once that stream is up,
 * its challenge goes into the channels' bind records, the binds are requested and the channels are
 * told. Incoming stanzas are routed by their "chid", and consecutive messages form a run that the
 * channels can answer together. A mutex guards the stream pointer, the factory and the host
 * delegate, while a generation number discards queued events of a stream that has been replaced.
 */
#include "ZoPushSDK/KNXmppConnectionManager.h"

#include <algorithm>
#include <utility>

#include "ZoPushSDK/ZoPushNetState.h"
#include "ZoPushSDK/ZoPushSDKCoreParam.h"
#include "ZoPushSDK/ZoPushSettings.h"
#include "ZoPushSDK/xmpp/KNXmppErrorHandler.h"
#include "platform/Value.h"

std::shared_ptr<KNXmppConnectionManager> KNXmppConnectionManager::initWithHostJid(const XMPPJID& jid) {
    return std::make_shared<KNXmppConnectionManager>(jid);
}

// The callback given to mStreamEvents_ closes an open run of messages, so channels do not wait for
// didReceiveMessages when no other event follows. The default factory makes a KNXmppStream.
KNXmppConnectionManager::KNXmppConnectionManager(const XMPPJID& jid)
    : mConnectionQueue_(platform::DispatchQueue::serial(ZoPushSettings::connectionQueueLabel())),
      mStreamEvents_(mConnectionQueue_, {}, [this] { endReceiving(); }),
      mHostJid_(jid),
      streamFactory_([](const KNXmppStreamConfig& config) -> std::shared_ptr<KNXmppStreamProtocol> {
          return KNXmppStream::initWithConfig(config);
      }) {}

KNXmppConnectionManager::~KNXmppConnectionManager() {
    std::shared_ptr<KNXmppStreamProtocol> stream;
    {
        std::lock_guard lock(mutex_);
        stream = std::move(mXmppStream_);
    }
    if (stream) {
        // The delegate is cleared first, so that making the stream inactive raises no event toward
        // a manager that is being destroyed. Both calls are made without the lock.
        stream->setMXmppStreamDelegate({});
        stream->onBecomeInactive();
    }
}

void KNXmppConnectionManager::setStreamFactory(StreamFactory factory) {
    std::lock_guard lock(mutex_);
    // Takes effect when the next stream is created; the current one stays.
    streamFactory_ = std::move(factory);
}

std::optional<std::string> KNXmppConnectionManager::connectionChallenge() const {
    auto stream = currentStream();
    return stream ? stream->connectionChallenge() : std::nullopt;
}

// Returns an owning copy, so the stream stays alive while the caller uses it outside the lock,
// even if it is disposed of meanwhile.
std::shared_ptr<KNXmppStreamProtocol> KNXmppConnectionManager::currentStream() const {
    std::lock_guard lock(mutex_);
    return mXmppStream_;
}

bool KNXmppConnectionManager::isConnected() const {
    std::lock_guard lock(mutex_);
    return mXmppStream_ && mXmppStream_->isConnected();
}

// False when there is no stream at all, as isConnected is too, so neither is simply the opposite
// of the other.
bool KNXmppConnectionManager::isDisconnected() const {
    auto stream = currentStream();
    return stream && stream->isDisconnected();
}

void KNXmppConnectionManager::addConnectionDelegate(const std::shared_ptr<KNXmppConnectionDelegate>& delegate,
                                                    std::shared_ptr<platform::DispatchQueue> queue) {
    mConnectionMultiDelegate_.addDelegate(delegate, std::move(queue));
}

void KNXmppConnectionManager::removeConnectionDelegate(const KNXmppConnectionDelegate* delegate) {
    mConnectionMultiDelegate_.removeDelegate(delegate);
}

void KNXmppConnectionManager::setMHostConnectDelegate(std::weak_ptr<KNXmppHostConnectProtocol> delegate) {
    std::lock_guard lock(mutex_);
    mHostConnectDelegate_ = std::move(delegate);
}

std::shared_ptr<KNXmppHostConnectProtocol> KNXmppConnectionManager::mHostConnectDelegate() const {
    std::lock_guard lock(mutex_);
    // Gives none once the delegate is gone, in which case createXmppStream leaves everything as it
    // is.
    return mHostConnectDelegate_.lock();
}

std::vector<std::shared_ptr<KNXmppChannelProtocol>> KNXmppConnectionManager::channels() const {
    std::vector<std::shared_ptr<KNXmppChannelProtocol>> list;
    // Copying on the connection queue keeps the list from changing during the copy and includes
    // changes that were queued earlier.
    mConnectionQueue_->sync([&] { list = mChannelList_; });
    return list;
}

KNXmppStreamConfig KNXmppConnectionManager::streamConfig() const {
    KNXmppStreamConfig config;
    mConnectionQueue_->sync([&] { config = mXmppStreamConfig_; });
    return config;
}

// ---------------------------------------------------------------------------
// Channels

void KNXmppConnectionManager::addXmppChannel(const std::shared_ptr<KNXmppChannelProtocol>& channel) {
    if (!channel) return;
    auto self = shared_from_this();
    onQueue([self, channel] {
        // Keeps at most one channel per id. If A with id 5 is listed, adding B with id 5 drops A
        // and puts B at the end; adding A again changes nothing, not even its position.
        auto& list = self->mChannelList_;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if ((*it)->mChannelId() != channel->mChannelId()) continue;
            if (*it == channel) return;
            // Erasing invalidates the iterator, so the loop must end here; with unique ids there
            // is no second match to look for.
            list.erase(it);
            break;
        }
        list.push_back(channel);
    });
}

void KNXmppConnectionManager::removeXmppChannel(const std::shared_ptr<KNXmppChannelProtocol>& channel) {
    if (!channel) return;
    auto self = shared_from_this();
    // Compares pointers, not ids, so a late removal of a replaced channel does not take out its
    // successor.
    onQueue([self, channel] { std::erase(self->mChannelList_, channel); });
}

template <typename F>
void KNXmppConnectionManager::sendForChannel(const std::shared_ptr<KNXmppChannelProtocol>& channel, F send) {
    // The stream and the list are looked up when the send runs, not when it was asked for. Without
    // a stream, or with no listed channel of that id, the send is dropped silently. Matching is by
    // id, so a channel object that has been replaced can still send under its id.
    auto sendNow = [](KNXmppConnectionManager& self, const KNXmppChannelProtocol& channel, F& send) {
        auto stream = self.currentStream();
        if (!stream) return;
        for (const auto& listed : self.mChannelList_)
            if (listed->mChannelId() == channel.mChannelId()) send(*stream);
    };
    // On the queue already (a channel answering what it received): at once.
    if (mConnectionQueue_->isCurrent()) {
        sendNow(*this, *channel, send);
        return;
    }
    // Capturing the channel keeps it alive until the queued work has read its id.
    auto self = shared_from_this();
    onQueue([self, channel, send, sendNow]() mutable { sendNow(*self, *channel, send); });
}

void KNXmppConnectionManager::sendMessage(const XMLElement::Ptr& element,
                                          const std::shared_ptr<KNXmppChannelProtocol>& channel) {
    if (!element || !channel) return;
    sendForChannel(channel, [element](KNXmppStreamProtocol& stream) { stream.sendMessage(element); });
}

void KNXmppConnectionManager::sendFramedMessage(std::function<XMLElement::Ptr()> frame,
                                                const std::shared_ptr<KNXmppChannelProtocol>& channel) {
    if (!frame || !channel) return;
    // The function itself is handed to the stream, so no element is built for a send that is
    // dropped.
    sendForChannel(channel, [frame = std::move(frame)](KNXmppStreamProtocol& stream) { stream.sendFramedMessage(frame); });
}

// Defines a method that queues one call to the listed channels. It walks a copy of the list,
// because a channel may add or remove channels from inside the call and so invalidate the
// iteration.
#define KN_EACH_CHANNEL(name, call)                                 \
    void KNXmppConnectionManager::name {                           \
        auto self = shared_from_this();                            \
        onQueue([=] {                                              \
            auto list = self->mChannelList_;                       \
            for (const auto& channel : list) channel->call;        \
        });                                                        \
    }
KN_EACH_CHANNEL(sendSleepPing(), sendSleepPing())
KN_EACH_CHANNEL(sendWakeupPing(), sendWakeupPing())
KN_EACH_CHANNEL(onServerConnected(), onServerConnected(nullptr))
KN_EACH_CHANNEL(onBecomeOnline(), onBecomeOnline())
KN_EACH_CHANNEL(onBecomeOffline(bool flag), onBecomeOffline(flag))
#undef KN_EACH_CHANNEL

// ---------------------------------------------------------------------------
// Connecting

void KNXmppConnectionManager::connect() {
    auto self = shared_from_this();
    onQueue([self] {
        // Normally replaces the stream. If no host information is available, createXmppStream
        // returns before disposing of anything, and an existing stream is connected again instead.
        self->createXmppStream();
        // Ends the silence set by disconnect, so that a later loss of the connection is reported
        // again.
        self->isForceBreakConnect_ = false;
        auto stream = self->currentStream();
        if (stream) stream->connect();
    });
}

void KNXmppConnectionManager::disconnect() {
    auto self = shared_from_this();
    onQueue([self] {
        // Set before the stream is told to disconnect, because xmppDidDisconnect reads it to keep
        // a requested disconnect from being reported to the delegates.
        self->isForceBreakConnect_ = true;
        auto stream = self->currentStream();
        if (stream && !stream->isDisconnected()) stream->disconnect();
    });
}

void KNXmppConnectionManager::createXmppStream() {
    // The host data is fetched before the old stream is touched, so a missing delegate or host
    // costs no working stream.
    auto provider = mHostConnectDelegate();
    if (!provider) return;
    auto host = provider->getXmppHostInfo();
    if (!host) return;
    KNXmppStreamConfig config;
    config.publicIp = host->mPublicIp();
    config.hostStr = host->mHost();
    config.hostIp = host->mHost();
    config.hostJid = mHostJid_.full();
    config.xmppVersion = kXmppVersion;
    config.port = kPort;
    config.platform = ZoPushSDKCoreParam::getDeviceModel();
    config.os = ZoPushSDKCoreParam::getDevicePlatform();
    config.local = ZoPushSDKCoreParam::getSystemLanguage();
    const auto net = ZoPushNetState::sharedSingleton();
    // In any other network state netType keeps its default.
    if (net->getNetworkStatus() == ZoPushNetState::kReachableViaWiFi) config.netType = "wifi";
    else if (net->getNetworkStatus() == ZoPushNetState::kReachableViaWWAN) config.netType = "3gnet";
    disposeXmppStream();
    StreamFactory factory;
    {
        std::lock_guard lock(mutex_);
        // The factory is copied under the lock but called outside it, so it may call back into the
        // manager without blocking on the mutex.
        factory = streamFactory_;
    }
    auto stream = factory(config);
    if (!stream) return;
    // The delegate is set before the stream becomes current; an event raised in between fails the
    // sender check in fromStream and is dropped.
    stream->setMXmppStreamDelegate(std::static_pointer_cast<KNXmppStreamDelegate>(shared_from_this()));
    std::lock_guard lock(mutex_);
    mXmppStream_ = stream;
    // With disposeXmppStream counting too, a replacement moves the number on by two, for instance
    // from 4 to 6. Events queued under 4 no longer match.
    ++streamGeneration_;
    // Replacing the whole config also discards the sKey and cryptMethod recorded while binding on
    // the previous stream.
    mXmppStreamConfig_ = config;
}

void KNXmppConnectionManager::disposeXmppStream() {
    std::shared_ptr<KNXmppStreamProtocol> stream;
    {
        std::lock_guard lock(mutex_);
        // Taking the pointer and raising the generation under one lock shuts out the old stream
        // twice: its new events fail the sender check, its queued ones the generation check.
        stream = std::move(mXmppStream_);
        ++streamGeneration_;
    }
    if (!stream) return;
    stream->setMXmppStreamDelegate({});
    stream->onBecomeInactive();
}

// ---------------------------------------------------------------------------
// Binding

void KNXmppConnectionManager::authenticateBind(const XMLElement::Ptr& bind) {
    auto self = shared_from_this();
    onQueue([self, bind] {
        auto stream = self->currentStream();
        if (stream) stream->authenticateBind(bind);
    });
}

void KNXmppConnectionManager::renewBindInfoByStreamConfig(KNXmppChannelBindInfo& info) {
    // Without a challenge the record keeps its own value.
    if (mConnectChallenge_ && !mConnectChallenge_->empty()) info.dictAuthInfo()["challenge"] = *mConnectChallenge_;
}

void KNXmppConnectionManager::recordBindInfoToConfig(KNXmppChannelBindInfo& info) {
    const auto& auth = info.dictAuthInfo();
    auto method = auth.find("method");
    // Only this method stores an sKey, taken from the record's "sid". Another method, or none,
    // clears it, so that the key of an earlier bind does not remain.
    if (method != auth.end() && method->second == KNXmppChannelBindInfo::kMethodKorvanPass) {
        mXmppStreamConfig_.cryptMethod = "RC4";
        if (auto sid = auth.find("sid"); sid != auth.end()) mXmppStreamConfig_.sKey = sid->second;
    } else {
        mXmppStreamConfig_.sKey.reset();
    }
}

void KNXmppConnectionManager::authenticateByBindInfo(KNXmppChannelBindInfo& info) {
    // The challenge must be in the record before genBindNode runs, because the signature covers
    // it.
    renewBindInfoByStreamConfig(info);
    recordBindInfoToConfig(info);
    auto bind = info.genBindNode();
    // A channel without a bind element has nothing sent for it.
    if (bind) authenticateBind(bind);
}

// ---------------------------------------------------------------------------
// Routing

std::int32_t KNXmppConnectionManager::channelIdOf(const XMLElement& stanza) {
    auto chid = stanza.attribute("chid");
    // A stanza without a "chid", or with an empty one, belongs to the default channel; "7" goes to
    // the channel with id 7.
    if (!chid || chid->empty()) return kDefaultChannelId;
    return static_cast<std::int32_t>(platform::integerFromText(*chid));
}

bool KNXmppConnectionManager::forwardErrorInElement(const XMLElement::Ptr& stanza) {
    auto errorElement = stanza->firstChild("error");
    if (!errorElement) return false;
    auto error = KNXmppErrorHandler::parseErrorFromElement(*errorElement);
    // Only errors that call for a new bind or forbid a retry are taken over here. For others the
    // answer is false, and the stanza goes on to its channel with the error still inside.
    if (!KNXmppErrorHandler::shouldRebindAfterError(error) && !KNXmppErrorHandler::shouldNotRetryAfterError(error))
        return false;
    // A message stanza arrives without closing the run, so it is closed here: what the channels
    // held back is handed on before the delegates hear of the error.
    endReceiving();
    report([errorElement](KNXmppConnectionDelegate& d, KNXmppConnectionManager& m) {
        d.xmppStreamDidReceiveError(m, errorElement);
    });
    return true;
}

void KNXmppConnectionManager::route(const XMLElement::Ptr& stanza, bool iq) {
    if (forwardErrorInElement(stanza)) return;
    // A stanza whose id matches no listed channel is dropped without notice.
    const std::int32_t id = channelIdOf(*stanza);
    for (const auto& channel : mChannelList_) {
        if (channel->mChannelId() != id) continue;
        // The channel may remove itself while handling the stanza. This copy keeps it alive, and
        // the return below leaves the loop before the changed list is touched again.
        auto keep = channel;
        if (iq) {
            endReceiving();
            (void)keep->onReceiveIQ(stanza);
        } else {
            beginReceiving(keep);
            keep->onReceiveMessage(stanza);
        }
        return;
    }
}

// While a run of messages is routed, what the channels send for them (their
// acknowledgements) is handed to the stream together at the end: the run
// waits for no other queue.
void KNXmppConnectionManager::beginReceiving(const std::shared_ptr<KNXmppChannelProtocol>& channel) {
    // Deferral starts once per run, with its first message, and endReceiving ends it once; the
    // flag keeps the two paired.
    if (!mReceivingRun_) {
        mReceivingRun_ = true;
        KNQueueBatch::beginDeferral();
    }
    // A channel is told of the run only at its first message. For messages to A, B and A,
    // willReceiveMessages goes to A and B once each, and so does didReceiveMessages at the end.
    if (std::find(mReceivingChannels_.begin(), mReceivingChannels_.end(), channel) != mReceivingChannels_.end()) return;
    mReceivingChannels_.push_back(channel);
    channel->willReceiveMessages();
}

void KNXmppConnectionManager::endReceiving() {
    if (!mReceivingRun_) return;
    // The flag is cleared and the list emptied before the callbacks, so a nested call returns at
    // once and cannot disturb the loop. Deferral ends last, so that what channels send from
    // didReceiveMessages still goes out with the rest.
    mReceivingRun_ = false;
    for (const auto& channel : std::exchange(mReceivingChannels_, {})) channel->didReceiveMessages();
    KNQueueBatch::endDeferral();
}

// ---------------------------------------------------------------------------
// Events of the current wrapper

template <typename F>
void KNXmppConnectionManager::fromStream(KNXmppStreamProtocol& sender, F work, bool inRun) {
    // An event is checked twice: on arrival its sender must be the current stream, and on the
    // queue the generation must still be the one noted here. Otherwise a disconnect of an old
    // stream, queued just before a reconnect, would be taken for one of the new stream.
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        if (mXmppStream_.get() != &sender) return;
        generation = streamGeneration_;
    }
    mStreamEvents_.perform([self = shared_from_this(), generation, work = std::move(work), inRun] {
        if (self->streamGeneration_.load() != generation) return;
        // What the channels hold back goes out before any other event.
        if (!inRun) self->endReceiving();
        work(*self);
    });
}

void KNXmppConnectionManager::didReceiveMessage(KNXmppStreamProtocol& sender, const XMLElement::Ptr& message) {
    if (!message) return;
    // The true keeps the run open, so that consecutive messages are gathered instead of each
    // closing the run before it.
    fromStream(sender, [message](KNXmppConnectionManager& m) { m.route(message, false); }, true);
}

bool KNXmppConnectionManager::didReceiveIQ(KNXmppStreamProtocol& sender, const XMLElement::Ptr& iq) {
    if (!iq) return false;
    fromStream(sender, [iq](KNXmppConnectionManager& m) { m.route(iq, true); });
    // True says only that there was an element to pass on; routing happens later, and the
    // channel's own answer is not returned.
    return true;
}

void KNXmppConnectionManager::didReceiveError(KNXmppStreamProtocol& sender, const XMLElement::Ptr& error) {
    // Errors raised by the stream itself go to the delegates unfiltered, unlike error children
    // inside stanzas.
    fromStream(sender, [error](KNXmppConnectionManager& m) {
        m.report([error](KNXmppConnectionDelegate& d, KNXmppConnectionManager& m) { d.xmppStreamDidReceiveError(m, error); });
    });
}

// Expands to a whole method body that passes one event on to the delegates. Arguments such as
// count are copied into both closures, because they run after the method has returned; __VA_OPT__
// adds the comma only when there is an argument.
#define KN_FORWARD(event, ...)                                                                  \
    {                                                                                           \
        fromStream(sender, [=](KNXmppConnectionManager& manager) {                              \
            manager.report([=](KNXmppConnectionDelegate& d, KNXmppConnectionManager& m) { d.event(m __VA_OPT__(,) __VA_ARGS__); }); \
        });                                                                                     \
    }

void KNXmppConnectionManager::xmppDidReceivePresence(KNXmppStreamProtocol& sender) KN_FORWARD(xmppDidReceivePresence)
void KNXmppConnectionManager::xmppNetworkNotReachable(KNXmppStreamProtocol& sender) KN_FORWARD(xmppNetworkNotAvailable)
void KNXmppConnectionManager::xmppConnectionError(KNXmppStreamProtocol& sender) KN_FORWARD(xmppConnectionError)
void KNXmppConnectionManager::xmppStreamDidAuthenticate(KNXmppStreamProtocol& sender) KN_FORWARD(xmppStreamDidAuthenticate)
void KNXmppConnectionManager::xmppDidNotReceivePong(KNXmppStreamProtocol& sender) KN_FORWARD(xmppDidNotReceivePong)
void KNXmppConnectionManager::bytesConnected(KNXmppStreamProtocol& sender, std::int64_t count) KN_FORWARD(xmppStreamBytesConnected, count)
void KNXmppConnectionManager::bytesDisconnected(KNXmppStreamProtocol& sender, std::int64_t count) KN_FORWARD(xmppStreamBytesDisconnected, count)
#undef KN_FORWARD

// The byte counts of reads and writes are reported in the order they came
// without ending a run of messages: the reads that carried the messages are
// counted as they came, while the pushes go on together at the end of the run.
void KNXmppConnectionManager::bytesSent(KNXmppStreamProtocol& sender, std::int64_t count) {
    // Checked before queueing, so that reads and writes put no work on the queue while no delegate
    // wants counts.
    if (!byteCountsWanted()) return;
    fromStream(sender, [count](KNXmppConnectionManager& manager) {
        manager.reportByteCount([count](KNXmppConnectionDelegate& d, KNXmppConnectionManager& m) { d.xmppStreamBytesSent(m, count); });
    }, true);
}

void KNXmppConnectionManager::bytesRecv(KNXmppStreamProtocol& sender, std::int64_t count) {
    if (!byteCountsWanted()) return;
    fromStream(sender, [count](KNXmppConnectionManager& manager) {
        manager.reportByteCount([count](KNXmppConnectionDelegate& d, KNXmppConnectionManager& m) { d.xmppStreamBytesRecv(m, count); });
    }, true);
}

bool KNXmppConnectionManager::byteCountsWanted() const {
    return mConnectionMultiDelegate_.anyWhere([](const KNXmppConnectionDelegate& d) { return d.wantsByteCounts(); });
}

template <typename F>
void KNXmppConnectionManager::reportByteCount(F call) {
    mConnectionMultiDelegate_.invoke([self = shared_from_this(), call = std::move(call)](KNXmppConnectionDelegate& d) {
        // One interested delegate is enough to get here, so each is asked again before it is
        // called.
        if (d.wantsByteCounts()) call(d, *self);
    });
}

void KNXmppConnectionManager::xmppWillConnect(KNXmppStreamProtocol& sender) {
    fromStream(sender, [](KNXmppConnectionManager& self) {
        // The delegates' report is issued before the channels are told, which happens on a copy of
        // the list in case a channel changes it.
        self.report([](KNXmppConnectionDelegate& d, KNXmppConnectionManager& m) { d.xmppWillConnect(m); });
        auto list = self.mChannelList_;
        for (const auto& channel : list) channel->onServerWillConnect();
    });
}

void KNXmppConnectionManager::xmppDidConnect(KNXmppStreamProtocol& sender) {
    // Read now rather than in the queued work, because sender is only a reference and the stream
    // may be gone by then.
    auto challenge = sender.connectionChallenge();
    fromStream(sender, [challenge](KNXmppConnectionManager& self) {
        self.mConnectChallenge_ = challenge;
        // Binding needs a challenge, so a connection without one is reported as a disconnect
        // without an error, and no channel is bound or told that the server is connected.
        if (!challenge || challenge->empty()) {
            self.report([](KNXmppConnectionDelegate& d, KNXmppConnectionManager& m) {
                d.xmppDidDisconnect(m, std::nullopt);
            });
            return;
        }
        self.report([](KNXmppConnectionDelegate& d, KNXmppConnectionManager& m) { d.xmppDidConnect(m); });
        auto list = self.mChannelList_;
        // Two passes, so that the binds of all channels are requested before the first channel
        // hears of the connection. A channel without a bind record is skipped here but still told
        // below.
        for (const auto& channel : list)
            if (auto info = channel->mBindInfo()) self.authenticateByBindInfo(*info);
        for (const auto& channel : list) channel->onServerConnected(nullptr);
    });
}

void KNXmppConnectionManager::xmppDidDisconnect(KNXmppStreamProtocol& sender,
                                                const std::optional<platform::Error>& error) {
    fromStream(sender, [error](KNXmppConnectionManager& self) {
        // Cleared for a requested disconnect too, so that a challenge does not outlast the
        // connection it came with.
        self.mConnectChallenge_.reset();
        if (self.isForceBreakConnect_) return;
        self.report([error](KNXmppConnectionDelegate& d, KNXmppConnectionManager& m) { d.xmppDidDisconnect(m, error); });
    });
}
