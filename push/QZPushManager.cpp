/*
 * Binds the phone through the cloud and passes received pushes to handlers by type. A bind sends a
 * request, and a failed outcome leads to the next send until one succeeds or the retries run out.
 * A push runs from didReceivePush through handlePushMessage to its handler, after which settle
 * empties the cache or stores the push for checkAndhandleCachedPush. One non-recursive mutex
 * guards the shared state, and it is released before handlers or requests run, since those paths
 * lock it again.
 */
#include "push/QZPushManager.h"
#include "platform/Context.h"

#include "cloud/QZKeychainManager.h"
#include "push/QZZoPushRequests.h"
#include "ZoPushSDK/ZoPushSDK.h"
#include "platform/RemoteNotifications.h"
#include "push/QZPushHandlerBase.h"

std::shared_ptr<QZPushManager> QZPushManager::sharedInstance() {
    return platform::Context::current()->instance<QZPushManager>();
}

std::optional<std::string> QZPushManager::regId() const {
    std::lock_guard lock(mutex_);
    return regId_;
}

std::uint64_t QZPushManager::retryTimes() const {
    std::lock_guard lock(mutex_);
    return retryTimes_;
}

void QZPushManager::setRetryTimes(std::uint64_t times) {
    std::lock_guard lock(mutex_);
    retryTimes_ = times;
}

void QZPushManager::bindDevice() {
    auto chain = std::make_shared<BindChain>();
    {
        std::lock_guard lock(mutex_);
        // Raising the generation makes this chain the newest; older chains go on retrying but no
        // longer write retryTimes_.
        chain->generation = ++bindGeneration_;
        retryTimes_ = 0;
    }
    sendBind(chain);
}

// Overlapping binds (an account switch while a bind still retries) each count
// their own retries, so one never uses up or resets the other's; the
// retryTimes property shows the newest bind's count.
void QZPushManager::sendBind(const std::shared_ptr<BindChain>& chain) {
    auto request = std::make_shared<QZZoPushRegRequest>();
    request->deviceId = QZKeychainManager::sharedInstance()->getUUID();
    // Read anew for each attempt, so an id that arrives between two attempts goes into the later
    // request.
    request->pushId = regId();
    // The callbacks hold the manager weakly, so a pending request does not keep it alive; once it
    // is gone, the chain ends quietly.
    std::weak_ptr<QZPushManager> weak = weak_from_this();
    auto retry = [weak, chain] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex_);
            const bool newest = chain->generation == self->bindGeneration_;
            // The count is checked before it grows: 0, 1 and 2 pass and become 1, 2 and 3, and the
            // next failure stops here. One bind thus sends at most four requests.
            if (chain->retries >= kMaxBindRetries) {
                // Given up; nobody is told.
                if (newest) self->retryTimes_ = 0;
                return;
            }
            ++chain->retries;
            if (newest) self->retryTimes_ = chain->retries;
        }
        // Must stay outside the locked block, because sendBind calls regId(), which takes the same
        // mutex.
        self->sendBind(chain);
    };
    QZNetworkEngine::sharedInstance()->sendRequest(
        request,
        [weak, retry, chain](const QZSafeDictionary& reply) {
            auto self = weak.lock();
            if (!self) return;
            // A delivered reply can still be a refusal, so only result 1 ends the chain; other
            // values take the same retry path as a network failure.
            if (QZZoPushRegResponse::responseWithJSONObject(reply)->result() == 1) {
                std::lock_guard lock(self->mutex_);
                if (chain->generation == self->bindGeneration_) self->retryTimes_ = 0;
            } else {
                retry();
            }
        },
        [retry](const platform::Error&) { retry(); });
}

void QZPushManager::unbindDeviceSuccess(QZNetworkEngine::Success success, QZNetworkEngine::Failure failure) {
    auto request = std::make_shared<QZZoPushUnregRequest>();
    request->deviceId = QZKeychainManager::sharedInstance()->getUUID();
    QZNetworkEngine::sharedInstance()->sendRequest(request, std::move(success), std::move(failure));
}

void QZPushManager::zoPushRequestSuccWithSelector(const std::string& selector, const platform::Value& data) {
    if (selector != kBindDeviceTokenSelector) return;
    std::optional<std::string> id;
    // When "regid" is absent or not text, id stays empty and the assignment below erases the
    // earlier registration id.
    if (const platform::Value* value = data.find("regid")) {
        if (const std::string* text = value->asString()) id = *text;
    }
    std::lock_guard lock(mutex_);
    regId_ = std::move(id);
}

void QZPushManager::registerZoPush() { ZoPushSDK::registerZoPush(shared_from_this()); }

void QZPushManager::bindDeviceToken(const std::optional<platform::Bytes>& token) { ZoPushSDK::bindDeviceToken(token); }

void QZPushManager::didReceivePush(const platform::Value& payload, bool inForeground) {
    {
        // Stored before dispatch, because handlePushMessage takes no flag and reads this one for
        // the handler's last parameter.
        std::lock_guard lock(mutex_);
        inForeground_ = inForeground;
    }
    ZoPushSDK::openAppNotify(payload.getString("_id_"));
    std::optional<std::string> alert;
    if (const platform::Value* aps = payload.getDictionary("aps")) alert = aps->getString("alert");
    handlePushMessage(payload.getString("p"), alert);
}

void QZPushManager::handlePushMessage(const std::optional<std::string>& message,
                                      const std::optional<std::string>& alert) {
    if (!message) return;
    std::vector<std::string> items;
    std::size_t start = 0;
    // Empty items are kept: "t," gives "t" and "", and "t,,x" gives "t", "" and "x". The last item
    // is pushed before the break, so even an empty message yields one item.
    while (true) {
        const std::size_t comma = message->find(',', start);
        items.push_back(message->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Returning before settle leaves an earlier cached push untouched.
    if (items.size() < 2) return;
    platform::List params;
    for (std::size_t i = 1; i < items.size(); ++i) params.push_back(platform::Value(items[i]));
    // Alert and flag always come last, so their index depends on the parameter count: "t,a,b" with
    // alert "hi" in the foreground becomes a, b, hi, true.
    params.push_back(platform::Value(alert.value_or("")));
    params.push_back(platform::Value(inForeground()));
    auto handler = handlerFor(items.front());
    const bool handled = handler && handler->handlePushWithParams(params);
    settle(handled, message, alert);
}

void QZPushManager::handlePushMessageDict(const platform::Value& params, const std::string& type) {
    auto handler = handlerFor(type);
    const bool handled = handler && handler->handlePushWithParamsDict(params);
    std::optional<std::string> text;
    if (auto json = params.toJson(); json.ok()) text = json.value();
    settle(handled, text, params.getString("alertMessage"));
}

void QZPushManager::settle(bool handled, std::optional<std::string> message, std::optional<std::string> alert) {
    if (handled) clearAppBadgeNumberAndNotifications();
    std::lock_guard lock(mutex_);
    // There is a single cache slot: a handled push of whatever type empties it, and an unhandled
    // one overwrites it.
    if (handled) {
        cachedPushMsg_.reset();
        cachedPushAlert_.reset();
    } else {
        cachedPushMsg_ = std::move(message);
        cachedPushAlert_ = std::move(alert);
    }
}

void QZPushManager::checkAndhandleCachedPush() {
    std::optional<std::string> message;
    std::optional<std::string> alert;
    {
        // Works on copies so the lock is free during dispatch. The cache is not emptied here;
        // settle does that once a handler takes the push, and otherwise stores the same values
        // again.
        std::lock_guard lock(mutex_);
        message = cachedPushMsg_;
        alert = cachedPushAlert_;
    }
    if (message) handlePushMessage(message, alert);
}

void QZPushManager::testPushMessage(const std::optional<std::string>& message) {
    handlePushMessage(message, std::string(kTestAlert));
}

void QZPushManager::registerPushHandler(const std::shared_ptr<QZPushHandlerBase>& handler) {
    if (!handler) return;
    std::lock_guard lock(mutex_);
    pushHandlers_[handler->pushType()] = handler;
}

std::shared_ptr<QZPushHandlerBase> QZPushManager::handlerFor(const std::string& type) const {
    std::lock_guard lock(mutex_);
    auto found = pushHandlers_.find(type);
    // The returned shared_ptr keeps the handler alive through its call, even if another one is
    // registered for the type meanwhile.
    return found == pushHandlers_.end() ? nullptr : found->second;
}

void QZPushManager::clearAppBadgeNumber() { platform::RemoteNotifications::shared()->setApplicationIconBadgeNumber(0); }

void QZPushManager::clearAppBadgeNumberAndNotifications() {
    clearAppBadgeNumber();
    platform::RemoteNotifications::shared()->cancelAllLocalNotifications();
}

std::optional<std::string> QZPushManager::cachedPushMsg() const {
    std::lock_guard lock(mutex_);
    return cachedPushMsg_;
}

std::optional<std::string> QZPushManager::cachedPushAlert() const {
    std::lock_guard lock(mutex_);
    return cachedPushAlert_;
}

bool QZPushManager::inForeground() const {
    std::lock_guard lock(mutex_);
    return inForeground_;
}
