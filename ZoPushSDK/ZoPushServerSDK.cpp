/*
 * Sends push messages to registration ids, aliases or topics and fetches send statistics, for
 * callers that use the static ZoPushServerSDK front of one shared controller. A call checks its
 * arguments, then builds the form and performs the request in a task on the global queue. The
 * result hops to the main queue, where the delegate is looked up and called. Arguments that are
 * refused are answered straight away on the calling thread instead. The mutex guards the delegate
 * and the queue pointer, and is not held while the delegate runs.
 */
#include "ZoPushSDK/ZoPushServerSDK.h"

#include "ZoPushSDK/ZoPushNetworkServerUtils.h"
#include "ZoPushSDK/ZoPushSDKCoreParam.h"
#include "ZoPushSDK/ZoPushSDKPreferenceUtil.h"
#include "ZoPushSDK/ZoPushSettings.h"
#include "platform/DispatchQueue.h"

using platform::Value;

const std::shared_ptr<ZoPushServerSDKController>& ZoPushServerSDKController::sharedZoPushServerSDKSingleton() {
    // A function-local static is initialised once even when several threads arrive together. It is
    // held by shared_ptr because the sends call shared_from_this.
    static const std::shared_ptr<ZoPushServerSDKController> shared = std::make_shared<ZoPushServerSDKController>();
    return shared;
}

ZoPushServerSDKController::ZoPushServerSDKController(std::shared_ptr<ZoPushNetworkServerUtils> network)
    : network_(network ? std::move(network) : ZoPushNetworkServerUtils::sharedNetworkSingleton()) {}

void ZoPushServerSDKController::setDelegate(std::weak_ptr<ZoPushServerSDKDelegate> delegate) {
    std::lock_guard lock(mutex_);
    iDelegate_ = std::move(delegate);
}

std::shared_ptr<ZoPushServerSDKDelegate> ZoPushServerSDKController::delegate() const {
    std::lock_guard lock(mutex_);
    // The returned shared_ptr keeps the receiver alive during the callback, and the lock is
    // released on return, so a receiver may call setDelegate from inside its callback without
    // deadlocking.
    return iDelegate_.lock();
}

std::shared_ptr<platform::DispatchQueue> ZoPushServerSDKController::getTaskQueue() {
    // Sends may overlap: each runs on the global concurrent pool.
    std::lock_guard lock(mutex_);
    if (!objTaskQueue_) objTaskQueue_ = platform::DispatchQueue::global();
    return objTaskQueue_;
}

void ZoPushServerSDKController::syncSDKFlag() {
    ZoPushSDKPreferenceUtil::setKeyStringValue(ZoPushSDKPreferenceUtil::kServiceUrlFlag,
                                               ZoPushSDKCoreParam::getServiceURLFlag());
    ZoPushSDKPreferenceUtil::setKeyStringValue(ZoPushSDKPreferenceUtil::kSdkVersion,
                                               ZoPushSDKCoreParam::getSDKVersion());
}

void ZoPushServerSDKController::zoPushServerRequestResult(std::int32_t code, const std::optional<std::string>&,
                                                          const Value& data) {
    // The delegate is read when the result arrives, not when the send starts, so a replacement set
    // in between gets the result. Without a living delegate the result is dropped.
    if (auto receiver = delegate()) receiver->zoPushServerSendWithResult(code, data);
}

void ZoPushServerSDKController::appendPlatform(Value& form, const ZoPushMessage& message) {
    form.set(ZoPushNetworkServerUtils::kPlatformKey,
             Value(std::string(message.isIOS() ? ZoPushNetworkServerUtils::kPlatformIOS
                                               : ZoPushNetworkServerUtils::kPlatformAndroid)));
}

void ZoPushServerSDKController::sendWithRegid(const std::optional<std::string>& regId,
                                              std::shared_ptr<const ZoPushMessage> message) {
    if (!regId || regId->empty() || !message) {
        zoPushServerRequestResult(kResultBadArgument, std::nullopt, Value());
        return;
    }
    // A single id travels as a list of one, so its form and its result look the same as those of a
    // list send.
    sendWithRegidList(Value(platform::List{Value(*regId)}), std::move(message));
}

void ZoPushServerSDKController::sendWithAlias(const std::optional<std::string>& alias,
                                              std::shared_ptr<const ZoPushMessage> message) {
    if (!alias || alias->empty()) {
        zoPushServerRequestResult(kResultBadArgument, std::nullopt, Value());
        return;
    }
    // The message isn't tested above because sendList refuses a null one with the same code.
    sendWithAliasList(Value(platform::List{Value(*alias)}), std::move(message));
}

void ZoPushServerSDKController::sendWithRegidList(const Value& regIds, std::shared_ptr<const ZoPushMessage> message) {
    sendList(false, regIds, std::move(message));
}

void ZoPushServerSDKController::sendWithAliasList(const Value& aliases, std::shared_ptr<const ZoPushMessage> message) {
    sendList(true, aliases, std::move(message));
}

namespace {

void addMessage(Value& form, const ZoPushMessage& message) {
    // The local copy must outlive the loop, which iterates over a dictionary owned by it.
    Value entries = message.getMessage();
    if (!entries.isDictionary() || entries.empty()) return;
    for (const auto& [key, value] : *entries.asDictionary()) form.set(key, value);
}

}  // namespace

void ZoPushServerSDKController::sendList(bool byAlias, const Value& items, std::shared_ptr<const ZoPushMessage> message) {
    const platform::List* list = items.asList();
    // The message has to be tested here, since the task dereferences it without a further check.
    if (!list || list->empty() || !message) {
        zoPushServerRequestResult(kResultBadArgument, std::nullopt, Value());
        return;
    }
    std::string joined;
    for (std::size_t i = 0; i < list->size(); ++i) {
        if (i > 0) joined += ",";
        // The targets become one comma-separated text in list order, and numbers are accepted too:
        // the entries "a" and 7 give "a,7".
        joined += ZoPushSDKCoreParam::textForm((*list)[i]);
    }
    // Holding `self` keeps the controller alive until the result is delivered. shared_from_this
    // throws unless a shared_ptr already owns the controller, so it can't be used from a plain
    // local object.
    auto self = shared_from_this();
    // The queue is concurrent, so two sends may finish, and report, in a different order than they
    // were started.
    getTaskQueue()->async([self, byAlias, joined, message] {
        Value form = Value::dictionary();
        form.set(byAlias ? "alias" : "registration_id", Value(joined));
        appendPlatform(form, *message);
        // Comes after the target and platform entries, so this order matters if the message
        // carries one of those keys.
        addMessage(form, *message);
        Value output = Value::dictionary();
        const std::int32_t code = self->network_->doPerformRequest(
            byAlias ? ZoPushNetworkServerUtils::kSendWithAlias : ZoPushNetworkServerUtils::kSendWithRegID, form,
            output);
        // Set after the request so the delegate can tell which targets the result belongs to,
        // whatever the code. The result names ids "regid", while the request form names them
        // "registration_id".
        output.set(byAlias ? "alias" : "regid", Value(joined));
        platform::DispatchQueue::main()->async(
            [self, code, output] { self->zoPushServerRequestResult(code, std::nullopt, output); });
    });
}

void ZoPushServerSDKController::sendWithTopic(const std::optional<std::string>& topic,
                                              std::shared_ptr<const ZoPushMessage> message) {
    if (!topic || topic->empty() || !message) {
        zoPushServerRequestResult(kResultBadArgument, std::nullopt, Value());
        return;
    }
    auto self = shared_from_this();
    const std::string text = *topic;
    getTaskQueue()->async([self, text, message] {
        Value form = Value::dictionary();
        form.set("topic", Value(text));
        appendPlatform(form, *message);
        addMessage(form, *message);
        Value output = Value::dictionary();
        const std::int32_t code =
            self->network_->doPerformRequest(ZoPushNetworkServerUtils::kSendWithTopic, form, output);
        // Unlike a list send, the topic isn't added to the output, so the delegate sees just what
        // the request left there.
        platform::DispatchQueue::main()->async(
            [self, code, output] { self->zoPushServerRequestResult(code, std::nullopt, output); });
    });
}

void ZoPushServerSDKController::getSendStatsWithStart(const std::optional<std::string>& start,
                                                      const std::optional<std::string>& end) {
    // Statistics are refused with kResultBadArgument unless the run mode is online, even when both
    // dates are given. The dates are checked for presence, not for format or order.
    if (!start || start->empty() || !end || end->empty() || !ZoPushSDKCoreParam::isDistribution()) {
        zoPushServerRequestResult(kResultBadArgument, std::nullopt, Value());
        return;
    }
    auto self = shared_from_this();
    const std::string from = *start;
    const std::string to = *end;
    getTaskQueue()->async([self, from, to] {
        Value form = Value::dictionary();
        form.set("start_date", Value(from));
        form.set("end_date", Value(to));
        form.set("restricted_package_name", Value(ZoPushSDKCoreParam::getAppPackageName()));
        form.set(ZoPushNetworkServerUtils::kPlatformKey, Value(std::string(ZoPushNetworkServerUtils::kPlatformIOS)));
        Value output = Value::dictionary();
        const std::int32_t code =
            self->network_->doPerformRequest(ZoPushNetworkServerUtils::kStatsMessageCounters, form, output);
        // Calls the delegate directly, because zoPushServerRequestResult would deliver the
        // counters through the send callback.
        platform::DispatchQueue::main()->async([self, code, output] {
            if (auto receiver = self->delegate()) receiver->zoPushServerStatsWithResult(code, output);
        });
    });
}

namespace {

// The first call of any front method creates the controller, so sending before
// registerZoPushServer works, but its result has no delegate to go to.
ZoPushServerSDKController& serverController() { return *ZoPushServerSDKController::sharedZoPushServerSDKSingleton(); }

}  // namespace

void ZoPushServerSDK::registerZoPushServer(const std::shared_ptr<ZoPushServerSDKDelegate>& delegate) {
    // The controller keeps a weak reference, so the caller must hold the delegate for as long as
    // it wants results.
    serverController().setDelegate(delegate);
    serverController().syncSDKFlag();
}
void ZoPushServerSDK::sendWithRegid(const std::optional<std::string>& regId,
                                    std::shared_ptr<const ZoPushMessage> message) {
    serverController().sendWithRegid(regId, std::move(message));
}
void ZoPushServerSDK::sendWithRegids(const Value& regIds, std::shared_ptr<const ZoPushMessage> message) {
    // Passes the list on unchecked; a value that isn't a list, or an empty one, is answered with
    // kResultBadArgument by the controller.
    serverController().sendWithRegidList(regIds, std::move(message));
}
void ZoPushServerSDK::sendWithAlias(const std::optional<std::string>& alias,
                                    std::shared_ptr<const ZoPushMessage> message) {
    serverController().sendWithAlias(alias, std::move(message));
}
void ZoPushServerSDK::sendWithAliases(const Value& aliases, std::shared_ptr<const ZoPushMessage> message) {
    serverController().sendWithAliasList(aliases, std::move(message));
}
void ZoPushServerSDK::sendWithTopic(const std::optional<std::string>& topic,
                                    std::shared_ptr<const ZoPushMessage> message) {
    serverController().sendWithTopic(topic, std::move(message));
}
void ZoPushServerSDK::getSendStatsWithStart(const std::optional<std::string>& start,
                                            const std::optional<std::string>& end) {
    // Answers through zoPushServerStatsWithResult once the request has run, whether it succeeded
    // or not.
    serverController().getSendStatsWithStart(start, end);
}
