/*
 * Gets a device's token and then binds the device to the account through the cloud, or unbinds it.
 * A bind entry leads to tokenStep, which takes a stored token or asks the device over the local
 * network; onGetTokenFinished handles the answers, and bindStep goes on to repeated polling or to
 * a single information update. Requests go out through sendManaged, and results come back as codes
 * to completeBlock_, in several cases with a UI notification too. One completeBlock_ serves bind
 * and unbind, so a new operation replaces the block of the one before. The device is held weakly
 * and must be set before a bind starts.
 */
#include "devices/QZDeviceBindManager.h"

#include "cloud/QZNetworkEngine.h"
#include "cloud/QZRequestHandle.h"
#include "devices/QZDevice.h"
#include "devices/QZDeviceConnectLocalStorageManager.h"
#include "devices/QZDeviceInfoRequests.h"
#include "devices/QZLocalRpcChannel.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/Text.h"

using platform::Value;

// Absent optional fields are left out, not sent as null. An unbind with pid 5 and did "a" gives
// {"pid": 5, "did": "a"}, even if a token was set on the request.
Value QZDeviceBindRequest::jsonObject() const {
    Value params = Value::dictionary();
    params.set("pid", Value(pid));
    if (did) params.set("did", Value(*did));
    if (isBind) {
        if (token) params.set("token", Value(*token));
        if (verifyCode) params.set("verify_code", Value(*verifyCode));
    }
    return params;
}

std::shared_ptr<QZDeviceBindResponse> QZDeviceBindResponse::responseWithJSONObject(const QZSafeDictionary& reply) {
    auto response = std::make_shared<QZDeviceBindResponse>();
    response->readCodeAndMessage(reply);
    // A reply with no result dictionary and a result with no "ret" both end as 0, so callers that
    // compare with kCodeBound take either as not bound.
    if (auto result = reply.dictionaryForKey(kResultKey)) response->ret = result->integerOfNumberForKey("ret").value_or(0);
    return response;
}

std::shared_ptr<QZDeviceBindManager> QZDeviceBindManager::initWithManagerIdentify(std::string identify) {
    return std::make_shared<QZDeviceBindManager>(std::move(identify));
}

// The channel may come out null; tokenStep tests for that before it asks a device.
QZDeviceBindManager::QZDeviceBindManager(std::string identify)
    : QZManagerBase(std::move(identify)),
      rpcManager_(QZLocalRpcChannel::make(kRpcManagerIdentify)) {}

QZDeviceBindManager::~QZDeviceBindManager() {
    // Both closures hold the manager weakly, so a late call would do nothing; removing them here
    // keeps a dead registration and a pending tick from staying behind.
    if (tokenObservation_) platform::NotificationCenter::defaultCenter().removeObserver(tokenObservation_);
    if (tickTimer_) tickTimer_->invalidate();
}

// The code travels in the info dictionary and the sender is null, so an observer has the
// notification's name and that code to go by.
void QZDeviceBindManager::notifyUI(std::int64_t code) {
    Value info = Value::dictionary();
    info.set(kResponseCodeKey, Value(code));
    platform::NotificationCenter::defaultCenter().post(notificationNameForUIUpdate(), nullptr, std::move(info));
}

void QZDeviceBindManager::reportLocation() {
    // Both blocks are null because the report is a side effect: its failure must not change a bind
    // that has already succeeded.
    if (auto d = device()) d->reportCurrentGPSWithSuccess(nullptr, nullptr);
}

// ---- token step ----------------------------------------------------------------

void QZDeviceBindManager::tokenStep() {
    auto d = device();
    const std::string did = d && d->did() ? *d->did() : std::string();
    // A stored token skips the local network altogether. It is written to the device before
    // bindStep because the request packages read the token from there.
    if (auto stored = QZDeviceConnectLocalStorageManager::sharedManager()->getTokenOfDid(did);
        stored && !stored->empty()) {
        if (d) d->setToken(*stored);
        bindStep();
        return;
    }
    // Without a local network side no device can be asked: the token step
    // fails as when every ask went unanswered.
    if (!rpcManager_) {
        tokenStepRunning_ = false;
        notifyUI(kCodeTokenFailedNotice);
        if (completeBlock_) completeBlock_(kCodeTokenFailed);
        return;
    }
    // One observation serves all token steps of this manager. It is added before the ask so that
    // an early answer is not missed, and it captures the manager weakly because the manager itself
    // keeps the observation.
    if (!tokenObservation_) {
        std::weak_ptr<QZManagerBase> weak = weak_from_this();
        tokenObservation_ = platform::NotificationCenter::defaultCenter().addObserver(
            this, rpcManager_->resultNotificationName(), nullptr, nullptr,
            [weak](const platform::Notification& n) {
                if (auto self = std::static_pointer_cast<QZDeviceBindManager>(weak.lock()))
                    self->onGetTokenFinished(n);
            });
    }
    // Must be true before the ask: onGetTokenFinished drops whatever arrives while it is false.
    tokenStepRunning_ = true;
    rpcManager_->askLocalToken(d && d->localip() ? *d->localip() : std::string());
}

void QZDeviceBindManager::onGetTokenFinished(const platform::Notification& notification) {
    // The observation outlives the token step, so answers that come after success or after giving
    // up end here and cannot start a second bind.
    if (!tokenStepRunning_) return;
    auto reply = rpcManager_->replyOfNotification(notification);
    auto d = device();
    const std::string did = d && d->did() ? *d->did() : std::string();
    std::optional<std::string> token;
    if (reply && reply->code == 0 && reply->senderDeviceId) {
        // Only the hello of the device being bound gives its token: another
        // device answering at that address counts as a failed exchange.
        if (*reply->senderDeviceId == did) {
            // The token is brought to lower case before use, "AB12" becoming "ab12". An empty
            // token leaves the optional unset and counts as a failed ask.
            if (!reply->senderToken.empty()) token = platform::asciiLower(reply->senderToken);
        }
    }
    if (!token) {
        // Counted after the failure. From a count of 0, failures 1 to 8 ask again at once and the
        // ninth ends the step, which makes nine asks in all.
        ++getTokenTimes_;
        if (getTokenTimes_ > kMaxTokenRetries) {
            tokenStepRunning_ = false;
            notifyUI(kCodeTokenFailedNotice);
            if (completeBlock_) completeBlock_(kCodeTokenFailed);
            return;
        }
        rpcManager_->askLocalToken(d && d->localip() ? *d->localip() : std::string());
        return;
    }
    // Cleared before bindStep so that a repeated answer to the same ask is ignored.
    tokenStepRunning_ = false;
    if (d) d->setToken(*token);
    bindStep();
}

// The entry method that began the bind has set isNeedUserCheck_, so the choice survives the wait
// for the token.
void QZDeviceBindManager::bindStep() {
    if (isNeedUserCheck_) pollBindRequest();
    else sendWithoutCheckBindRequest();
}

// ---- polling bind --------------------------------------------------------------

void QZDeviceBindManager::bindWithProcess(CodeBlock process, CodeBlock complete) {
    checkSequence();
    processBlock_ = std::move(process);
    completeBlock_ = std::move(complete);
    isNeedUserCheck_ = true;
    // The request and the pending tick of an earlier bind go before the counters are reset; a
    // leftover tick would call pollBindRequest and use up one of this bind's 30 turns.
    cancelRequest();
    if (tickTimer_) tickTimer_->invalidate();
    tickTimer_.reset();
    getTokenTimes_ = 0;
    bindDeviceTimes_ = 0;
    // Both flags may still be set from an earlier bind or cancelBind, and either one would stop
    // pollBindRequest on its first call.
    isBindDeviceFilished_ = false;
    isBindAbortByUser_ = false;
    tokenStep();
}

// Built anew for each poll, so a token or verify code that changes on the device is in the next
// request. If the device is gone, pid stays 0 and the other fields are absent.
std::shared_ptr<QZDeviceBindRequest> QZDeviceBindManager::packageBindRequest() const {
    auto request = std::make_shared<QZDeviceBindRequest>();
    request->isBind = true;
    if (auto d = device()) {
        request->pid = d->pid();
        request->did = d->did();
        request->token = d->token();
        request->verifyCode = d->verifyCode();
    }
    return request;
}

void QZDeviceBindManager::pollBindRequest() {
    // Tested before the finished flag because cancelBind sets both; in the other order a cancelled
    // bind would end without reporting -4.
    if (isBindAbortByUser_) {
        notifyUI(kCodeCancelled);
        if (completeBlock_) completeBlock_(kCodeCancelled);
        return;
    }
    // Returning without a new timer is what ends the chain of ticks after success.
    if (isBindDeviceFilished_) return;
    // Calls 1 to 30 send a request and report 29 down to 0 turns left. Call 31, about 30 seconds
    // after the first, ends the bind with -3.
    const std::int64_t n = ++bindDeviceTimes_;
    if (n > kMaxPollTicks) {
        isBindDeviceFilished_ = true;
        notifyUI(kCodeTimedOut);
        if (completeBlock_) completeBlock_(kCodeTimedOut);
        return;
    }
    if (processBlock_) processBlock_(kMaxPollTicks - n);
    std::weak_ptr<QZManagerBase> weak = weak_from_this();
    // The one-shot timer is armed before the request goes out, so the pace does not depend on
    // when, or whether, the cloud answers.
    tickTimer_ = platform::RunLoop::current()->addTimer(kPollInterval, false, [weak](platform::Timer&) {
        if (auto self = std::static_pointer_cast<QZDeviceBindManager>(weak.lock())) self->pollBindRequest();
    });
    // A result other than 1 and a failed request are not reported to the caller; the next tick
    // simply tries again until the turns run out.
    sendManaged(
        packageBindRequest(),
        [](QZDeviceBindManager& self, const QZSafeDictionary& reply) {
            auto response = QZDeviceBindResponse::responseWithJSONObject(reply);
            // A reply can arrive after a timeout, a cancel or an earlier success. The flags keep
            // it from completing the bind a second time.
            if (response->ret == kCodeBound && !self.isBindDeviceFilished_ && !self.isBindAbortByUser_) {
                self.disposeSucceedResponseAndNotifyUI(reply);
                if (self.completeBlock_) self.completeBlock_(kCodeBound);
                self.isBindDeviceFilished_ = true;
                self.reportLocation();
            }
            self.setRequestOperation(nullptr);
        },
        [](QZDeviceBindManager& self, const platform::Error&) { self.setRequestOperation(nullptr); });
}

void QZDeviceBindManager::sendManaged(const std::shared_ptr<QZBaseRequest>& request,
                                      std::function<void(QZDeviceBindManager&, const QZSafeDictionary&)> onReply,
                                      std::function<void(QZDeviceBindManager&, const platform::Error&)> onError) {
    setBaseRequest(request);
    std::weak_ptr<QZManagerBase> weak = weak_from_this();
    setRequestOperation(sendSignedRequest(
        request,
        // The handlers run from copies: clearing the request under way may
        // let go of the closure that holds them.
        [weak, onReply = std::move(onReply)](const QZSafeDictionary& reply) {
            // When the manager is gone the answer is dropped, and the completion block is not
            // called.
            auto self = std::static_pointer_cast<QZDeviceBindManager>(weak.lock());
            if (!self) return;
            auto handler = onReply;
            handler(*self, reply);
        },
        [weak, onError = std::move(onError)](const platform::Error& error) {
            auto self = std::static_pointer_cast<QZDeviceBindManager>(weak.lock());
            if (!self) return;
            auto handler = onError;
            handler(*self, error);
        }));
}

void QZDeviceBindManager::disposeSucceedResponseAndNotifyUI(const QZSafeDictionary& reply) {
    notifyUI(QZDeviceBindResponse::responseWithJSONObject(reply)->ret);
}

// Sets flags and nothing more: the request under way is left alone, and a polling bind reports -4
// when its next tick runs, up to a second later. During the token step the cancel shows once the
// token is there and polling begins.
void QZDeviceBindManager::cancelBind() {
    isBindDeviceFilished_ = true;
    isBindAbortByUser_ = true;
}

// Sends one bind request with no ticks and no UI notification. It takes no block of its own, so
// the result goes to the block stored by the last bind or unbind.
void QZDeviceBindManager::singleBindRequest() {
    sendManaged(
        packageBindRequest(),
        [](QZDeviceBindManager& self, const QZSafeDictionary& reply) {
            auto response = QZDeviceBindResponse::responseWithJSONObject(reply);
            if (response->ret == kCodeBound) {
                if (!self.isBindDeviceFilished_ && !self.isBindAbortByUser_) {
                    if (self.completeBlock_) self.completeBlock_(kCodeBound);
                    self.isBindDeviceFilished_ = true;
                    self.reportLocation();
                }
            } else if (self.completeBlock_) {
                self.completeBlock_(response->ret);
            }
            self.setRequestOperation(nullptr);
        },
        [](QZDeviceBindManager& self, const platform::Error& error) {
            if (self.completeBlock_) self.completeBlock_(error.code());
            self.setRequestOperation(nullptr);
        });
}

// ---- bind without check ----------------------------------------------------------

void QZDeviceBindManager::bindWithoutCheckWithComplete(CodeBlock complete) {
    checkSequence();
    completeBlock_ = std::move(complete);
    isNeedUserCheck_ = false;
    auto d = device();
    // For this type neither the stored tokens nor the local network are asked; the request carries
    // whatever token the device object already has.
    if (d && d->deviceType() == kDeviceTypeWithoutToken) {
        sendWithoutCheckBindRequest();
        return;
    }
    tokenStep();
}

std::shared_ptr<QZBaseRequest> QZDeviceBindManager::packageWithoutCheckBindRequest() const {
    auto command = std::make_shared<QZDataDeviceInfoUpdateCmd>();
    command->cmdType = std::string(QZDataDeviceInfoUpdateCmd::kCmdModDevice);
    if (auto d = device()) {
        command->pid = d->pid();
        command->did = d->did();
        command->token = d->token();
        command->model = d->model();
    }
    // The name is sent as an empty string, not left out. The list holds this one command, so the
    // first result in the reply belongs to it.
    command->name = std::string();
    auto request = std::make_shared<QZDeviceInfoUpdateRequest>();
    request->commandList.push_back(command);
    return request;
}

void QZDeviceBindManager::sendWithoutCheckBindRequest() {
    sendManaged(
        packageWithoutCheckBindRequest(),
        [](QZDeviceBindManager& self, const QZSafeDictionary& reply) {
            // Cleared before the completion block runs, so that a request started from inside that
            // block is not wiped afterwards.
            self.setRequestOperation(nullptr);
            auto response = QZDeviceInfoUpdateResponse::responseWithJSONObject(reply);
            // A reply without results counts as 0 and reaches the block as 0 through the last
            // branch.
            const std::int64_t e = response->firstErrorCode().value_or(0);
            auto complete = self.completeBlock_;
            if (response->code() != 0) {
                if (complete) complete(0);
            } else if (e == -1) {
                // Besides reporting -1, this deletes the did from the local storage that tokenStep
                // looks in first.
                if (auto d = self.device(); d && d->did()) {
                    QZDeviceConnectLocalStorageManager::sharedManager()->delDid(*d->did());
                }
                if (complete) complete(-1);
            } else if (e == kCodeBound) {
                // Set before the completion block so that the block already sees the device as
                // administered.
                if (auto d = self.device()) d->setAdminFlag(true);
                self.isBindDeviceFilished_ = true;
                self.reportLocation();
                if (complete) complete(kCodeBound);
                self.disposeSucceedResponseAndNotifyUI(reply);
            } else if (complete) {
                complete(e);
            }
        },
        [](QZDeviceBindManager& self, const platform::Error& error) {
            self.setRequestOperation(nullptr);
            if (self.completeBlock_) self.completeBlock_(error.code());
        });
}

// ---- unbind --------------------------------------------------------------------

void QZDeviceBindManager::unbindDevice(const std::shared_ptr<QZDevice>& device, CodeBlock complete) {
    checkSequence();
    // Held weakly, but the request is packaged before this method returns, so the caller's
    // reference is enough to fill in pid and did.
    setDevice(device);
    completeBlock_ = std::move(complete);
    cancelRequest();
    sendUnbindRequest();
}

std::shared_ptr<QZDeviceBindRequest> QZDeviceBindManager::packageUnbindRequest() const {
    auto request = std::make_shared<QZDeviceBindRequest>();
    request->isBind = false;
    if (auto d = device()) {
        request->pid = d->pid();
        request->did = d->did();
    }
    return request;
}

void QZDeviceBindManager::sendUnbindRequest() {
    sendManaged(
        packageUnbindRequest(),
        [](QZDeviceBindManager& self, const QZSafeDictionary& reply) {
            self.setRequestOperation(nullptr);
            auto response = QZDeviceBindResponse::responseWithJSONObject(reply);
            // A refusal by the cloud reaches the completion block alone, while success and a
            // failed request also notify the UI.
            if (response->ret == kCodeBound) self.notifyUI(kCodeBound);
            if (self.completeBlock_) self.completeBlock_(response->ret);
        },
        [](QZDeviceBindManager& self, const platform::Error& error) {
            self.setRequestOperation(nullptr);
            self.notifyUI(error.code());
            if (self.completeBlock_) self.completeBlock_(error.code());
        });
}
