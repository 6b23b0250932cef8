/*
 * Turns stream events, network changes and application moves into one decision: connect now, wait
 * for the watchdog, or stay offline. Public procedures are handed to the connection queue and the
 * manager's events arrive there too, so the private steps can call each other directly. A lost
 * stream goes through lostStream, which weighs the network, the state, the background flag, the
 * online period and the spare attempt in mReconnectCount_. Watchdog ticks come back through
 * doFireHouseDogJob until a login stops them. The current host record has its own mutex, as it can
 * be read from outside the queue.
 */
#include "ZoPushSDK/WBXmppConnector.h"

#include "ZoPushSDK/ZoPushNetState.h"
#include "ZoPushSDK/xmpp/KNXmppErrorHandler.h"
#include "platform/Clock.h"
#include "platform/NotificationCenter.h"
#include "platform/ReachabilityMonitor.h"

std::shared_ptr<WBXmppConnector> WBXmppConnector::initWithJID(const XMPPJID& jid,
                                                              std::shared_ptr<KNXmppConnectionManager> manager,
                                                              std::shared_ptr<WBSmartHost> smartHost) {
    if (!manager) manager = KNXmppConnectionManager::initWithHostJid(jid);
    if (!smartHost) smartHost = std::make_shared<WBSmartHost>();
    auto connector = std::shared_ptr<WBXmppConnector>(new WBXmppConnector(std::move(manager), std::move(smartHost)));
    // Registration needs shared_from_this, which works only once a shared_ptr owns the object, so
    // it can't happen in the constructor.
    connector->setUp();
    return connector;
}

WBXmppConnector::WBXmppConnector(std::shared_ptr<KNXmppConnectionManager> manager,
                                 std::shared_ptr<WBSmartHost> smartHost)
    : mConnectionManager_(std::move(manager)),
      mSmartHost_(std::move(smartHost)),
      mFireHouseDog_(std::make_shared<WBFireHouseDog>()) {}

void WBXmppConnector::setUp() {
    resetReconnectMechanism();
    auto self = shared_from_this();
    mConnectionManager_->setMHostConnectDelegate(std::static_pointer_cast<KNXmppHostConnectProtocol>(self));
    // Naming the connection queue here, and for the watchdog below, is what lets the event
    // handlers run the queue-bound procedures directly.
    mConnectionManager_->addConnectionDelegate(std::static_pointer_cast<KNXmppConnectionDelegate>(self),
                                               mConnectionManager_->connectionQueue());
    mFireHouseDog_->addDelegate(std::static_pointer_cast<WBFireHouseDogDelegate>(self),
                                mConnectionManager_->connectionQueue());
    setState(kCreated);
    ZoPushNetState::sharedSingleton()->get()->startNotifier();
    // Starts from the network state of now, not from "none": otherwise the
    // first loss of the network reads as no change and goes unnoticed.
    networkStatus_ = networkStatus();
    // The observer holds the connector weakly, so the subscription doesn't keep it alive and a
    // late notification finds nothing to call.
    std::weak_ptr<WBXmppConnector> weak = self;
    reachabilityToken_ = platform::NotificationCenter::defaultCenter().addObserver(
        this, platform::ReachabilityMonitor::kReachabilityChangedNotification, nullptr, nullptr,
        [weak](const platform::Notification&) {
            if (auto connector = weak.lock()) connector->reachabilityChanged();
        });
}

// Closures given to the connection queue hold a strong self, so none of them is pending when this
// runs. Delegates aren't told of the release: report needs shared_from_this, which is no longer
// usable here.
WBXmppConnector::~WBXmppConnector() {
    // The reachability monitor is the kit's shared one: its notifications stay
    // on for the connector that replaces this one.
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    reachabilityToken_.reset();
    {
        std::lock_guard lock(mutex_);
        mHostInfo_.reset();
    }
    mConnectionManager_->setMHostConnectDelegate({});
    mConnectionManager_->removeConnectionDelegate(this);
    mFireHouseDog_->deactivateFireHouseDog();
    mFireHouseDog_->removeDelegate();
    setState(kReleased);
}

void WBXmppConnector::onQueue(std::function<void()> work) {
    mConnectionManager_->connectionQueue()->perform(std::move(work));
}

void WBXmppConnector::report(const std::function<void(WBXmppConnectionDelegate&, WBXmppConnector&)>& call) {
    // The strong self keeps the connector alive until delegates on other queues have been called.
    auto self = shared_from_this();
    mConnectionMultiDelegate_.invoke([self, call](WBXmppConnectionDelegate& d) { call(d, *self); });
}

std::int32_t WBXmppConnector::networkStatus() { return ZoPushNetState::sharedSingleton()->getNetworkStatus(); }

// ---------------------------------------------------------------------------
// Channels and delegates

void WBXmppConnector::addXmppChannel(std::shared_ptr<ZoPushXmppChanneling> channel) {
    // A channel that doesn't implement KNXmppChannelProtocol becomes null in the cast and is
    // ignored by addChannel.
    addChannel(std::dynamic_pointer_cast<KNXmppChannelProtocol>(channel));
}

void WBXmppConnector::addChannel(const std::shared_ptr<KNXmppChannelProtocol>& channel) {
    if (!channel) return;
    auto self = shared_from_this();
    onQueue([self, channel] { self->mConnectionManager_->addXmppChannel(channel); });
}

void WBXmppConnector::removeXmppChannel(const std::shared_ptr<KNXmppChannelProtocol>& channel) {
    auto self = shared_from_this();
    onQueue([self, channel] { self->mConnectionManager_->removeXmppChannel(channel); });
}

void WBXmppConnector::addConnectionDelegate(const std::shared_ptr<WBXmppConnectionDelegate>& delegate,
                                            std::shared_ptr<platform::DispatchQueue> queue) {
    mConnectionMultiDelegate_.addDelegate(delegate, std::move(queue));
}

void WBXmppConnector::removeConnectionDelegate(const WBXmppConnectionDelegate* delegate) {
    mConnectionMultiDelegate_.removeDelegate(delegate);
}

void WBXmppConnector::sendMessage(const XMLElement::Ptr& element,
                                  const std::shared_ptr<KNXmppChannelProtocol>& channel) {
    // The manager sends it on its queue (at once when already there).
    mConnectionManager_->sendMessage(element, channel);
}

void WBXmppConnector::sendFramedMessage(std::function<XMLElement::Ptr()> frame,
                                        const std::shared_ptr<KNXmppChannelProtocol>& channel) {
    mConnectionManager_->sendFramedMessage(std::move(frame), channel);
}

std::optional<std::string> WBXmppConnector::getHostIp() const {
    std::lock_guard lock(mutex_);
    if (!mHostInfo_) return std::nullopt;
    return mHostInfo_->mHost();
}

std::shared_ptr<KNXmppHostProtocol> WBXmppConnector::getXmppHostInfo() {
    std::lock_guard lock(mutex_);
    // The record stays the same until takeNextHost or restartHostList replaces it, so repeated
    // questions during one attempt get one answer. The smart host is called with mutex_ held, so
    // it must not call back into getHostIp or this method.
    if (!mHostInfo_) mHostInfo_ = nextHostWrapping();
    return mHostInfo_;
}

std::shared_ptr<KNXmppHostProtocol> WBXmppConnector::nextHostWrapping() {
    std::shared_ptr<KNXmppHostProtocol> next = mSmartHost_->nextHostInfo();
    // WBSmartHost itself always returns a record; this branch serves a subclass whose list can run
    // out.
    if (!next) {
        mSmartHost_->resetHostInfo();
        next = mSmartHost_->nextHostInfo();
    }
    return next;
}

void WBXmppConnector::takeNextHost() {
    auto next = nextHostWrapping();
    std::lock_guard lock(mutex_);
    mHostInfo_ = next;
}

// With hosts a and b configured, this makes a the current record whatever came before, and the
// following takeNextHost gives b. The reset also asks the resolver for a fresh list.
void WBXmppConnector::restartHostList() {
    mSmartHost_->resetHostInfo();
    auto first = mSmartHost_->nextHostInfo();
    std::lock_guard lock(mutex_);
    mHostInfo_ = first;
}

// ---------------------------------------------------------------------------
// Procedures (on the connection queue)

bool WBXmppConnector::validateLoginState() {
    // Replaces any earlier state, kStoppedByServer included, so an explicit connect lifts a stop
    // ordered by the server.
    setState(kLoginValidated);
    return true;
}

bool WBXmppConnector::needReconnectServer() {
    // Asking spends the attempt: a count of 1 answers true and leaves 0, and further calls answer
    // false until the count is reset.
    if (mReconnectCount_ <= 0) return false;
    --mReconnectCount_;
    return true;
}

void WBXmppConnector::beginOnlinePeriod() {
    // The level must be read before the reset, or there would be nothing to restore after an early
    // loss. If two ticks had raised it to 2 and the stream drops 5 seconds after login, 2 returns
    // and the next tick waits 16 seconds.
    savedBackoffLevel_ = mFireHouseDog_->backoffLevel();
    mFireHouseDog_->resetBackoff();
    onlineSince_ = platform::now();
}

bool WBXmppConnector::endOnlinePeriod() {
    if (!onlineSince_) return false;
    const bool early = platform::now() - *onlineSince_ < kStableOnlineSeconds;
    // Clearing the start time makes a second call for the same period answer false and leave the
    // level alone.
    onlineSince_.reset();
    if (early) mFireHouseDog_->setBackoffLevel(savedBackoffLevel_);
    return early;
}

void WBXmppConnector::doConnectServer() {
    // Comes first so that replacing a young stream on purpose still restores the backoff it had
    // put aside. Stopping the watchdog below doesn't lose that level.
    endOnlinePeriod();
    setState(kConnecting);
    deactivateFireHouseDog();
    resetReconnectMechanism();
    mConnectionManager_->connect();
}

void WBXmppConnector::doReConnectServer() {
    validateLoginState();
    // After lostStream has spent the attempt the count is 0, so the next host is taken. A watchdog
    // job arrives with the count at 1 and keeps the first host it has just chosen.
    if (mReconnectCount_ <= 0) takeNextHost();
    setState(kConnecting);
    mConnectionManager_->connect();
}

void WBXmppConnector::doDisconnectServer() {
    // Ends the online period even when the manager is already disconnected and the rest is
    // skipped.
    endOnlinePeriod();
    if (mConnectionManager_->isDisconnected()) return;
    setState(kDisconnecting);
    mConnectionManager_->disconnect();
    setState(kOffline);
    doRealOffline();
}

// Replaces the stream without going through reportOffline, so this path doesn't itself announce a
// disconnect to the delegates. The new attempt starts with the current host and one spare retry.
void WBXmppConnector::doReconnect() {
    setState(kDisconnecting);
    mConnectionManager_->disconnect();
    setState(kOffline);
    validateLoginState();
    doConnectServer();
}

// Gives up retrying: neither the spare attempt nor the watchdog is left, so a new connection has
// to come from an explicit connect, a network change or a return to the foreground.
void WBXmppConnector::doRealOffline() {
    clearReconnectMechanism();
    deactivateFireHouseDog();
    reportOffline();
}

void WBXmppConnector::reportOffline() {
    setState(kOffline);
    mConnectionManager_->onBecomeOffline(false);
    // A missing network takes precedence over a plain disconnect. In the background with a network
    // present, the manager is told but the delegates are not.
    if (networkStatus() == ZoPushNetState::kNotReachable) {
        report([](WBXmppConnectionDelegate& d, WBXmppConnector& c) { d.xmppNetworkNotAvailable(c); });
    } else if (!isInBackground_) {
        report([](WBXmppConnectionDelegate& d, WBXmppConnector& c) { d.xmppDidDisconnect(c, false); });
    }
}

void WBXmppConnector::reportOnline() {
    mConnectionManager_->onBecomeOnline();
    report([](WBXmppConnectionDelegate& d, WBXmppConnector& c) { d.xmppDidConnect(c); });
}

void WBXmppConnector::connectServer() {
    auto self = shared_from_this();
    onQueue([self] {
        self->validateLoginState();
        self->doConnectServer();
    });
}

void WBXmppConnector::disconnectServer() {
    auto self = shared_from_this();
    onQueue([self] { self->doDisconnectServer(); });
}

void WBXmppConnector::disconnectServerAndWait() {
    auto self = shared_from_this();
    mConnectionManager_->connectionQueue()->sync([self] {
        // This returns early when the manager is already disconnected, leaving the count and the
        // watchdog untouched, so both are cleared again below.
        self->doDisconnectServer();
        // The attempt is over for good: no watchdog tick or retry brings it back.
        self->clearReconnectMechanism();
        self->deactivateFireHouseDog();
        // Has to come last, because doDisconnectServer leaves kOffline, the one state in which a
        // watchdog job already queued would connect again.
        self->setState(kStoppedByServer);
    });
}

void WBXmppConnector::reconnectServer() {
    auto self = shared_from_this();
    onQueue([self] { self->doReconnect(); });
}

void WBXmppConnector::checkConnectionWhileResignActive() {
    auto self = shared_from_this();
    onQueue([self] {
        // Set before anything else so that a stream lost from here on goes offline in lostStream
        // instead of being retried. The stream itself stays open and is only pinged.
        self->isInBackground_ = true;
        self->report([](WBXmppConnectionDelegate& d, WBXmppConnector& c) { d.xmppWillSleep(c); });
        self->clearReconnectMechanism();
        self->deactivateFireHouseDog();
        self->mConnectionManager_->sendSleepPing();
    });
}

void WBXmppConnector::checkConnectionWhileBecomeActive() {
    auto self = shared_from_this();
    onQueue([self] {
        self->isInBackground_ = false;
        self->report([](WBXmppConnectionDelegate& d, WBXmppConnector& c) { d.xmppBecomeWakeup(c); });
        // A stream that still counts as online is probed rather than replaced; if no pong comes,
        // xmppDidNotReceivePong rebuilds it. The spare attempt is given back because going to the
        // background had taken it away.
        if (self->state() == kOnline) {
            self->mConnectionManager_->sendWakeupPing();
            self->resetReconnectMechanism();
        } else {
            self->validateLoginState();
            self->doConnectServer();
        }
    });
}

void WBXmppConnector::authenticateBind(const XMLElement::Ptr& bind, const std::optional<std::string>& challenge) {
    auto self = shared_from_this();
    onQueue([self, bind, challenge] {
        auto current = self->mConnectionManager_->connectionChallenge();
        // A bind is accepted only for the challenge of the current stream. One prepared for an
        // earlier stream, or with either challenge missing or empty, is dropped without a report.
        if (!current || current->empty() || !challenge || challenge->empty() || *current != *challenge) return;
        if (bind) {
            self->setState(kBinding);
            self->mConnectionManager_->authenticateBind(bind);
        } else {
            // A null bind with a matching challenge means there is nothing to send, so the
            // delegates hear of an error and the state stays as it was.
            self->report([](WBXmppConnectionDelegate& d, WBXmppConnector& c) { d.handleHttpServerError(c, std::nullopt); });
        }
    });
}

void WBXmppConnector::onReceivedKick(const XMLElement::Ptr&, const std::optional<platform::Error>& error) {
    auto self = shared_from_this();
    onQueue([self, error] { self->errorHandling(error); });
}

void WBXmppConnector::errorHandling(const std::optional<platform::Error>& error) {
    // Errors that call for a new bind leave the state alone, so the usual retry rules still apply
    // if the stream is lost.
    if (KNXmppErrorHandler::shouldRebindAfterError(error)) return;
    if (error && error->domain() == KNXmppErrorDomain && error->code() == kMultiLoginCode) {
        // The stream isn't closed here. The state is a mark for lostStream, which then goes
        // offline without a retry when the stream ends.
        setState(kStoppedByServer);
        report([](WBXmppConnectionDelegate& d, WBXmppConnector& c) { d.xmppDidMultiLogin(c); });
        return;
    }
    if (KNXmppErrorHandler::shouldNotRetryAfterError(error)) {
        setState(kStoppedByServer);
        if (error->code() == kBlockedCode)
            report([](WBXmppConnectionDelegate& d, WBXmppConnector& c) { d.handleHttpServerError(c, std::nullopt); });
    }
}

// ---------------------------------------------------------------------------
// Events of the manager (on the connection queue)

void WBXmppConnector::xmppWillConnect(KNXmppConnectionManager&) {
    setState(kOpening);
    report([](WBXmppConnectionDelegate& d, WBXmppConnector& c) { d.xmppWillConnect(c); });
}

void WBXmppConnector::xmppDidConnect(KNXmppConnectionManager&) { setState(kOpen); }

void WBXmppConnector::xmppStreamDidAuthenticate(KNXmppConnectionManager&) {
    setState(kOnline);
    reportOnline();
    // The next loss may again use one immediate retry, even if this login came from the attempt
    // that spent the previous one.
    resetReconnectMechanism();
    deactivateFireHouseDog();
    beginOnlinePeriod();
}

void WBXmppConnector::xmppDidDisconnect(KNXmppConnectionManager&, const std::optional<platform::Error>&) {
    lostStream();
}

void WBXmppConnector::xmppConnectionError(KNXmppConnectionManager&) { lostStream(); }

void WBXmppConnector::lostStream() {
    // Runs before any branch so that the online period is closed on the paths that give up as
    // well.
    const bool early = endOnlinePeriod();
    if (networkStatus() == ZoPushNetState::kNotReachable || state() == kStoppedByServer || isInBackground_) {
        doRealOffline();
        return;
    }
    setState(kOffline);
    // A server that takes the bind and then drops the stream at once must not
    // get a new connection (and the user token again) at once each time: a
    // stream lost soon after it went online gets no immediate retry, and the
    // watchdog resumes the backoff that was in force before it went online.
    if (early) {
        // If the same loss is reported twice, the second call finds no online period, no spare
        // attempt and a running watchdog, so it starts no additional attempt.
        clearReconnectMechanism();
        activateFireHouseDog();
        return;
    }
    // The first failure goes straight to the next host. If that attempt fails too, the count is
    // already 0 and the watchdog takes over, or simply goes on if it is running.
    if (needReconnectServer()) doReConnectServer();
    else activateFireHouseDog();
}

void WBXmppConnector::xmppDidNotReceivePong(KNXmppConnectionManager&) {
    if (networkStatus() != ZoPushNetState::kNotReachable) {
        // In the background the silent stream is closed without a replacement; the return to the
        // foreground finds the state not online and connects then.
        if (isInBackground_) doDisconnectServer();
        else doReconnect();
        return;
    }
    report([](WBXmppConnectionDelegate& d, WBXmppConnector& c) { d.xmppNetworkNotAvailable(c); });
    doDisconnectServer();
}

void WBXmppConnector::xmppStreamDidReceiveError(KNXmppConnectionManager&, const XMLElement::Ptr& error) {
    if (!error) return;
    errorHandling(KNXmppErrorHandler::parseErrorFromElement(*error));
}

void WBXmppConnector::doFireHouseDogJob() {
    auto self = shared_from_this();
    // The conditions are checked when the closure runs, not when the tick fired, since the state
    // may have changed in between.
    mConnectionManager_->connectionQueue()->async([self] {
        if (networkStatus() == ZoPushNetState::kNotReachable) {
            self->doRealOffline();
            return;
        }
        // The watchdog keeps ticking while an attempt is under way, and this leaves such an
        // attempt undisturbed.
        if (self->state() != kOffline) return;
        self->restartHostList();
        // Gives each tick that connects up to two tries: with hosts a and b, a is tried first, its
        // loss leads lostStream to b, and after b fails the next tick is awaited.
        self->resetReconnectMechanism();
        self->doReConnectServer();
    });
}

// ---------------------------------------------------------------------------
// Network changes

void WBXmppConnector::reachabilityChanged() {
    const std::int32_t status = networkStatus();
    // The exchange stores the new status and fetches the old in one step, so repeated
    // notifications of one status, even from several threads, act once.
    const std::int32_t old = networkStatus_.exchange(status);
    if (status != old) networkChanged(status, old);
}

void WBXmppConnector::networkChanged(std::int32_t status, std::int32_t) {
    auto self = shared_from_this();
    onQueue([self, status] {
        if (status == ZoPushNetState::kNotReachable) {
            self->doDisconnectServer();
            return;
        }
        // A change between two reachable networks also ends up here: the stream is rebuilt from
        // the first host in the foreground, or closed until the application returns from the
        // background.
        self->restartHostList();
        if (self->isInBackground_) self->doDisconnectServer();
        else self->doReconnect();
    });
}
