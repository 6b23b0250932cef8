/*
 * Carries the push registration from first contact with the service to its end, and runs the
 * requests behind it. A call first looks at the stored preferences and may be answered from them;
 * otherwise perform() sends the request on a serial queue and returns to the main queue, where the
 * reply is saved and then reported to the delegate. The steps build on each other: a user id is
 * needed before a device token can be registered, and that yields the registration id other
 * requests need. A mutex guards the shared members, while the in-flight flags have no lock and
 * rely on calls from the main thread.
 */
#include "ZoPushSDK/ZoPushSDKController.h"

#include <cmath>
#include "ZoPushSDK/WBXmppFactory.h"

#include "ZoPushSDK/ZoPushNetWorkUtils.h"
#include "ZoPushSDK/ZoPushSDKCoreParam.h"
#include "ZoPushSDK/ZoPushSDKPreferenceUtil.h"
#include "ZoPushSDK/ZoPushSettings.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"

using platform::Value;
using Prefs = ZoPushSDKPreferenceUtil;

namespace {

// Treats an empty stored text as absent, so the checks below need not tell the two apart.
std::optional<std::string> stored(const char* key) {
    auto text = Prefs::getStringWithKey(key);
    if (text && text->empty()) return std::nullopt;
    return text;
}

// The text form of a reply entry, absent for a missing or empty one.
std::optional<std::string> replyText(const Value& output, const char* key) {
    const Value* value = output.find(key);
    if (!value) return std::nullopt;
    // The entry is converted to text whatever its type, so a caller that accepts text only has to
    // check the type itself, as registerToken() does.
    std::string text = ZoPushSDKCoreParam::textForm(*value);
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

// The entries that identify the application and this installation. Every value is read on each
// call, so a form reflects the state at the time it is built.
Value ZoPushSDKController::commonForm() {
    Value form = Value::dictionary();
    form.set("appid", Value(ZoPushSDKCoreParam::getAppID()));
    form.set("apptoken", Value(ZoPushSDKCoreParam::getAppToken()));
    form.set("appversion", Value(ZoPushSDKCoreParam::getAppVersion()));
    form.set("packagename", Value(ZoPushSDKCoreParam::getAppPackageName()));
    form.set("resourceid", Value(ZoPushSDKCoreParam::getResourceID()));
    return form;
}

const std::shared_ptr<ZoPushSDKController>& ZoPushSDKController::sharedZoPushSDKSingleton() {
    static const std::shared_ptr<ZoPushSDKController> shared = create();
    return shared;
}

std::shared_ptr<ZoPushSDKController> ZoPushSDKController::create(std::shared_ptr<ZoPushNetWorkUtils> network) {
    // Without a network object the shared one is used, so network_ is set in controllers made
    // here.
    auto controller = std::make_shared<ZoPushSDKController>(network ? std::move(network)
                                                                    : ZoPushNetWorkUtils::sharedNetworkSingleton());
    // Cannot move into the constructor: the observers need weak_from_this(), which is empty until
    // the shared_ptr owns the object.
    controller->registerNotifyCenter();
    return controller;
}

ZoPushSDKController::ZoPushSDKController(std::shared_ptr<ZoPushNetWorkUtils> network)
    : network_(std::move(network)), xmppFactory_(std::make_shared<WBXmppFactory>()) {}

ZoPushSDKController::~ZoPushSDKController() { platform::NotificationCenter::defaultCenter().removeObserver(this); }

void ZoPushSDKController::setDelegate(std::weak_ptr<ZoPushSDKDelegate> delegate) {
    std::lock_guard lock(mutex_);
    iDelegate_ = std::move(delegate);
}

// Returns a strong reference, which keeps the delegate alive for the length of the caller's use,
// or null once it has gone. The lock is released before the delegate is called, so the delegate
// may call back into the controller.
std::shared_ptr<ZoPushSDKDelegate> ZoPushSDKController::delegate() const {
    std::lock_guard lock(mutex_);
    return iDelegate_.lock();
}

void ZoPushSDKController::setNotificationType(std::uint64_t types) {
    std::lock_guard lock(mutex_);
    nNotifyType_ = types;
}

std::uint64_t ZoPushSDKController::notificationType() const {
    std::lock_guard lock(mutex_);
    return nNotifyType_;
}

void ZoPushSDKController::setXmppFactory(std::shared_ptr<ZoPushXmppFactory> factory) {
    std::lock_guard lock(mutex_);
    xmppFactory_ = std::move(factory);
}

std::shared_ptr<platform::DispatchQueue> ZoPushSDKController::getTaskQueue() {
    std::lock_guard lock(mutex_);
    // Created on first use under the lock, so two early callers cannot end up with different
    // queues and break the one-at-a-time order.
    if (!objTaskQueue_) objTaskQueue_ = platform::DispatchQueue::serial(ZoPushSettings::taskQueueLabel());
    return objTaskQueue_;
}

// Runs one request in three steps: the form is built and the request performed on the task queue,
// then done runs on the main queue with the code and the reply. The captured self keeps the
// controller alive until the request has returned.
void ZoPushSDKController::perform(const char* endpoint, std::function<Value()> buildForm,
                                  std::function<void(std::int32_t, Value&)> done) {
    auto self = shared_from_this();
    getTaskQueue()->async([self, endpoint, buildForm = std::move(buildForm), done = std::move(done)]() mutable {
        // Built when the task's turn comes rather than when it was queued, so the form carries the
        // stored ids of that moment.
        Value form = buildForm();
        // Starts as a dictionary, so the callbacks can look up and add entries even if the request
        // puts nothing in it.
        Value output = Value::dictionary();
        const std::int32_t code = self->network_->doPerformRequest(endpoint, form, output);
        platform::DispatchQueue::main()->async(
            [code, output = std::move(output), done = std::move(done)]() mutable { done(code, output); });
    });
}

// Result reporting.

void ZoPushSDKController::zoPushRequestResult(std::int32_t code, const std::optional<std::string>& selector,
                                              const Value& data) {
    // No selector means that nobody waits for the result. Returning before operateError() also
    // means that a silent registration which fails does not start another one, so the renewal
    // below cannot loop.
    if (!selector || selector->empty()) return;
    if (code != kResultOK) {
        // Runs before the delegate is told, so the registration data is already reset when a
        // delegate reads it in reaction to the error.
        operateError(data);
        if (auto receiver = delegate()) receiver->zoPushRequestErrWithSelector(*selector, code, data);
        return;
    }
    if (auto receiver = delegate()) receiver->zoPushRequestSuccWithSelector(*selector, data);
}

// Looks for the service's own code inside the reply, which is separate from the result code of the
// request. Only the code asking for a new registration has an effect.
void ZoPushSDKController::operateError(const Value& data) {
    const Value* code = data.find("code");
    if (!code || !code->isNumber()) return;
    // The number's integer value, read the platform's one way (a double is cut
    // towards zero and saturates, so 66007.0 counts and 1e300 is just large).
    if (code->integerValue() != kServiceCodeReRegister) return;
    resetRegisterInfo();
    // The device token survives resetRegisterInfo(), so it can be read here. False skips the
    // answer from the store, which would match this very token and send nothing. The absent log
    // name keeps the renewal silent.
    if (auto token = stored(Prefs::kDeviceToken)) registerToken(*token, std::nullopt, false);
}

// Stored state.

void ZoPushSDKController::syncSDKFlag() {
    const auto previous = stored(Prefs::kServiceUrlFlag);
    const std::string current = ZoPushSDKCoreParam::getServiceURLFlag();
    // Stored ids belong to the service that issued them, so a different flag discards the user,
    // the registration and the device token. On a first run no flag is stored and nothing is
    // dropped; the current one is just recorded.
    if (previous && *previous != current) {
        resetZoPushInfo();
        resetRegisterInfo();
        clearDeviceToken();
    }
    Prefs::setKeyStringValue(Prefs::kServiceUrlFlag, current);
    Prefs::setKeyStringValue(Prefs::kSdkVersion, ZoPushSDKCoreParam::getSDKVersion());
}

void ZoPushSDKController::resetZoPushInfo() {
    Prefs::setKeyStringValue(Prefs::kUserId, std::nullopt);
    Prefs::setKeyStringValue(Prefs::kUserSecurity, std::nullopt);
    Prefs::setKeyStringValue(Prefs::kUserToken, std::nullopt);
}

// Forgets the registration and everything cached under it, the three lists and their times
// included. The device token and the user id are left in place, and operateError() depends on that
// to register again.
void ZoPushSDKController::resetRegisterInfo() {
    Prefs::setKeyStringValue(Prefs::kRegAt, std::nullopt);
    Prefs::setKeyStringValue(Prefs::kRegId, std::nullopt);
    Prefs::setKeyStringValue(Prefs::kRegSecret, std::nullopt);
    Prefs::setKeyArrayValue(Prefs::kAliasList, Value());
    Prefs::setKeyArrayValue(Prefs::kTopicList, Value());
    Prefs::setKeyDoubleValue(Prefs::kAliasListTTL, 0);
    Prefs::setKeyDoubleValue(Prefs::kTopicListTTL, 0);
    Prefs::setKeyArrayValue(Prefs::kAccountList, Value());
    Prefs::setKeyDoubleValue(Prefs::kAccountListTTL, 0);
}

void ZoPushSDKController::clearDeviceToken() { Prefs::setKeyStringValue(Prefs::kDeviceToken, std::nullopt); }

// Registration.

void ZoPushSDKController::requestRegisterZoPushWithLogName(const std::string& logName) {
    const std::string deviceId = ZoPushSDKCoreParam::getDeviceID();
    // A stored user id is enough to answer without a request. The platform registration and the
    // connection are still started, since a new process has neither yet.
    if (auto userId = stored(Prefs::kUserId)) {
        Value data = Value::dictionary();
        data.set("userId", Value(*userId));
        if (auto security = stored(Prefs::kUserSecurity)) data.set("ssecurity", Value(*security));
        if (auto token = stored(Prefs::kUserToken)) data.set("token", Value(*token));
        zoPushRequestResult(kResultOK, logName, data);
        registerAPNS();
        checkOrStartXMPP();
        return;
    }
    // One registration at a time; a second call is refused with its own result instead of being
    // queued.
    if (blnRegisterZoPush_) {
        zoPushRequestResult(kResultInFlight, logName, Value());
        return;
    }
    blnRegisterZoPush_ = true;
    auto self = shared_from_this();
    perform(
        ZoPushNetWorkUtils::kRequestZoPush,
        [deviceId] {
            Value form = Value::dictionary();
            form.set("appid", Value(ZoPushSDKCoreParam::getAppID()));
            form.set("apptoken", Value(ZoPushSDKCoreParam::getAppToken()));
            form.set("appversion", Value(ZoPushSDKCoreParam::getAppVersion()));
            form.set("packagename", Value(ZoPushSDKCoreParam::getAppPackageName()));
            form.set("sdkversion", Value(ZoPushSDKCoreParam::getSDKVersion()));
            form.set("devid", Value(deviceId));
            form.set("model", Value(ZoPushSDKCoreParam::getDeviceModel()));
            form.set("platform", Value(ZoPushSDKCoreParam::getDevicePlatform()));
            return form;
        },
        [self, logName](std::int32_t code, Value& output) {
            if (code == kResultOK) {
                // Saved before checkOrStartXMPP(), which reads the user id back from the store and
                // would return early without it.
                Prefs::setKeyStringValue(Prefs::kUserId, replyText(output, "userId"));
                Prefs::setKeyStringValue(Prefs::kUserSecurity, replyText(output, "ssecurity"));
                Prefs::setKeyStringValue(Prefs::kUserToken, replyText(output, "token"));
                self->registerAPNS();
                self->checkOrStartXMPP();
            }
            self->zoPushRequestResult(code, logName, output);
            // Cleared after the report, so a delegate that registers again from within its error
            // callback is still told that a request is in flight.
            self->blnRegisterZoPush_ = false;
        });
}

void ZoPushSDKController::reqeustRegisterToken(const std::optional<std::string>& token,
                                               const std::optional<std::string>& logName) {
    if (!token || token->empty()) {
        zoPushRequestResult(kResultBadArgument, logName, Value());
        return;
    }
    registerToken(*token, logName, true);
}

// Shared by the application's call and the silent renewal. It needs a stored user id, so
// registerZoPush has to have succeeded first.
void ZoPushSDKController::registerToken(const std::string& token, const std::optional<std::string>& logName,
                                        bool answerFromStore) {
    if (!stored(Prefs::kUserId)) {
        zoPushRequestResult(kResultNoUserId, logName, Value());
        return;
    }
    // An absent stored token never equals the given one. A match means the service has already
    // accepted this token, so the saved registration is returned without a request.
    if (answerFromStore && stored(Prefs::kDeviceToken) == token) {
        Value data = Value::dictionary();
        if (auto at = stored(Prefs::kRegAt)) data.set("regat", Value(*at));
        if (auto id = stored(Prefs::kRegId)) data.set("regid", Value(*id));
        if (auto secret = stored(Prefs::kRegSecret)) data.set("regsecret", Value(*secret));
        zoPushRequestResult(kResultOK, logName, data);
        return;
    }
    if (blnRegisterToken_) {
        zoPushRequestResult(kResultInFlight, logName, Value());
        return;
    }
    blnRegisterToken_ = true;
    auto self = shared_from_this();
    perform(
        ZoPushNetWorkUtils::kUpdateToken,
        [token] {
            Value form = commonForm();
            form.set("devicetoken", Value(token));
            form.set("userid", Value(stored(Prefs::kUserId).value_or("")));
            // Included only while one is stored. After a reset the form goes out without it, which
            // is the case for a renewal started by operateError().
            if (auto regId = stored(Prefs::kRegId)) form.set("regid", Value(*regId));
            return form;
        },
        [self, token, logName](std::int32_t code, Value& output) {
            auto regId = replyText(output, "regid");
            auto regSecret = replyText(output, "regsecret");
            const bool textual = output.getString("regid") && output.getString("regsecret");
            // Both entries must be present as text and not be empty; otherwise none of the four
            // values is saved.
            if (code == kResultOK && textual && regId && regSecret) {
                Prefs::setKeyStringValue(Prefs::kRegAt, replyText(output, "regat"));
                Prefs::setKeyStringValue(Prefs::kRegId, regId);
                Prefs::setKeyStringValue(Prefs::kRegSecret, regSecret);
                // Written only with a complete registration. After a failed update the old value
                // stays, so the next call with this token sends a request again instead of being
                // answered from the store.
                Prefs::setKeyStringValue(Prefs::kDeviceToken, token);
            }
            self->zoPushRequestResult(code, logName, output);
            self->blnRegisterToken_ = false;
        });
}

// Ends the registration at the service and on the device. The user id is kept, so a later
// registerZoPush is answered from the store, but the device token has to be bound again.
void ZoPushSDKController::requestUnregisterTokenWithLogName(const std::string& logName) {
    const auto regId = stored(Prefs::kRegId);
    if (!regId) {
        // Nothing to end at the service; whatever is left here (a device
        // token, a running connection) is ended all the same, so success
        // never leaves a registration in place.
        const bool leftovers = stored(Prefs::kDeviceToken).has_value() || xmppConnector() != nullptr;
        if (leftovers) {
            unregisterAPNS();
            endXMPP();
            resetRegisterInfo();
            clearDeviceToken();
        }
        zoPushRequestResult(kResultOK, logName, Value());
        return;
    }
    // The request needs the registration id only, so a missing device token
    // does not stop it.
    if (blnUnregisterToken_) {
        zoPushRequestResult(kResultInFlight, logName, Value());
        return;
    }
    blnUnregisterToken_ = true;
    auto self = shared_from_this();
    perform(
        ZoPushNetWorkUtils::kUnregisterToken,
        [] {
            Value form = commonForm();
            form.set("regid", Value(stored(Prefs::kRegId).value_or("")));
            return form;
        },
        [self, logName](std::int32_t code, Value& output) {
            // The local state is dropped whatever the code is, so a failed request still ends the
            // registration on this device.
            self->unregisterAPNS();
            self->endXMPP();
            self->resetRegisterInfo();
            // Has to come before the report: if the service answers with the code that asks for a
            // new registration, operateError() finds no device token and does not register the
            // device again.
            self->clearDeviceToken();
            self->zoPushRequestResult(code, logName, output);
            self->blnUnregisterToken_ = false;
        });
}
