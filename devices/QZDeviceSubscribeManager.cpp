/*
 * Keeps one record per did in a map and turns records into cloud requests that subscribe to, or
 * unsubscribe from, a device's property changes. Both directions run through performSubcribe,
 * which packages a record together with the current push registration id, hands it to the network
 * engine and reduces the outcome to one bool. The map changes apart from that path: subscribe
 * writes the record before sending, and only a confirmed unsubscribe erases it. Separately from
 * the cloud traffic, notifyDataChanged passes data to the observers registered under the same did
 * through the notification center.
 */
#include "devices/QZDeviceSubscribeManager.h"

#include "cloud/QZNetworkEngine.h"
#include "devices/QZDevice.h"
#include "platform/Context.h"
#include "push/QZPushManager.h"

using platform::Value;

// The optional fields are left out when unset, while "pid" is always written, as 0 when the record
// has none. The property names travel under the key "method", and "expire" is added only when
// subscribing.
Value QZDeviceSubscribeRequest::jsonObject() const {
    Value params = Value::dictionary();
    if (dId) params.set("did", Value(*dId));
    params.set("pid", Value(pId));
    if (pushId) params.set("pushid", Value(*pushId));
    if (props) params.set("method", Value(*props));
    if (isSubscription) params.set("expire", Value(expire));
    return params;
}

std::shared_ptr<QZDeviceSubscribeResponse> QZDeviceSubscribeResponse::responseWithJSONObject(
    const QZSafeDictionary& reply) {
    auto response = std::make_shared<QZDeviceSubscribeResponse>();
    response->readCodeAndMessage(reply);
    // Success needs a "result" dictionary holding a non-zero "ret". If either is missing the flag
    // keeps its default, false.
    if (auto result = reply.dictionaryForKey(kResultKey)) response->success = result->numberForKey("ret").value_or(0) != 0;
    return response;
}

std::shared_ptr<QZDeviceSubscribeManager> QZDeviceSubscribeManager::sharedInstance() {
    return platform::Context::current()->instance<QZDeviceSubscribeManager>();
}

std::vector<std::string> QZDeviceSubscribeManager::subscriptions() const {
    std::vector<std::string> out;
    for (const auto& [did, record] : subscriptions_) out.push_back(did);
    return out;
}

// Returns a copy, so callers can keep it while the map changes.
std::optional<Value> QZDeviceSubscribeManager::findSubscription(const std::string& did) const {
    auto it = subscriptions_.find(did);
    if (it == subscriptions_.end()) return std::nullopt;
    return it->second;
}

// Overwrites any record already held for this did. The returned reference points into the map and
// stays valid until that entry is erased, since inserting other keys does not move std::map
// elements.
Value& QZDeviceSubscribeManager::buildSubscription(const std::string& did) {
    Value record = Value::dictionary();
    if (!did.empty()) record.set("did", Value(did));
    record.set("pid", Value(std::int64_t{0}));
    record.set("properties", Value::list());
    record.set("expire", Value(kDefaultExpire));
    return subscriptions_[did] = std::move(record);
}

// A second call for the same did reuses the record: its properties and expire are replaced, while
// the pid from the first call stays. The record remains in the map whatever the cloud answers, so
// subscribeAgain can send it once more.
void QZDeviceSubscribeManager::subscribe(const std::shared_ptr<QZDevice>& device,
                                         const std::optional<std::vector<std::string>>& properties,
                                         std::int64_t expire, Completion completion) {
    const std::string did = device && device->did() ? *device->did() : std::string();
    auto it = subscriptions_.find(did);
    Value* record = it != subscriptions_.end() ? &it->second : nullptr;
    if (!record) {
        record = &buildSubscription(did);
        record->set("pid", Value(device ? device->pid() : std::int64_t{0}));
    }
    platform::List names;
    if (properties) {
        for (const auto& name : *properties) names.emplace_back(name);
    }
    record->set("properties", Value(std::move(names)));
    record->set("expire", Value(expire));
    performSubcribe(*record, true, std::move(completion));
}

void QZDeviceSubscribeManager::subscribeAgain(const std::string& did, Completion completion) {
    performSubcribe(findSubscription(did), true, std::move(completion));
}

void QZDeviceSubscribeManager::unsubscribe(const std::string& did, Completion completion) {
    // An unknown did yields no record, which performSubcribe answers with false. The entry is
    // erased before the completion runs, so isSubscribed already reports false inside it.
    performSubcribe(findSubscription(did), false, [this, did, completion](bool ok) {
        if (ok) subscriptions_.erase(did);
        if (completion) completion(ok);
    });
}

std::shared_ptr<QZDeviceSubscribeRequest> QZDeviceSubscribeManager::packageRequest(const Value& record,
                                                                                   bool isSubscription) const {
    auto request = std::make_shared<QZDeviceSubscribeRequest>();
    request->isSubscription = isSubscription;
    request->dId = record.getString("did");
    request->pId = record.getInt("pid").value_or(0);
    request->pushId = QZPushManager::sharedInstance()->regId();
    if (const auto* props = record.getList("properties")) request->props = *props;
    request->expire = record.getInt("expire").value_or(kDefaultExpire);
    return request;
}

void QZDeviceSubscribeManager::performSubcribe(const std::optional<Value>& record, bool isSubscription,
                                               Completion completion) {
    if (!record) {
        if (completion) completion(false);
        return;
    }
    auto request = packageRequest(*record, isSubscription);
    // The request needs a push id, so without one the completion gets false at once and nothing is
    // sent.
    if (!request->pushId || request->pushId->empty()) {
        if (completion) completion(false);
        return;
    }
    QZNetworkEngine::sharedInstance()->sendRequest(
        request,
        [completion](const QZSafeDictionary& reply) {
            if (completion) completion(QZDeviceSubscribeResponse::responseWithJSONObject(reply)->success);
        },
        [completion](const platform::Error&) {
            if (completion) completion(false);
        });
}

// Storing unsubscribes every record in the cloud and restoring subscribes them again. Both call
// performSubcribe directly rather than unsubscribe, so the records stay in the map for a later
// restore.
void QZDeviceSubscribeManager::storeOrRestoreSubscriptions(bool store, Completion completion) {
    if (subscriptions_.empty()) {
        if (completion) completion(true);
        return;
    }
    struct Tally {
        std::size_t left = 0;
        bool allOk = true;
        Completion completion;
    };
    auto tally = std::make_shared<Tally>();
    // The full count is set before the first send because performSubcribe can complete at once.
    // With three records of which the second fails, left goes 3, 2, 1, 0 and the completion runs
    // once, with false.
    tally->left = subscriptions_.size();
    tally->completion = std::move(completion);
    // Copies: a completion may change the map while the others are sent.
    std::vector<Value> records;
    for (const auto& [did, record] : subscriptions_) records.push_back(record);
    for (const auto& record : records) {
        performSubcribe(record, !store, [tally](bool ok) {
            if (!ok) tally->allOk = false;
            if (--tally->left == 0 && tally->completion) tally->completion(tally->allOk);
        });
    }
}

std::string QZDeviceSubscribeManager::notificationName(const std::string& did) {
    return "QZDeviceSubscribeManager_UI_" + did;
}

void QZDeviceSubscribeManager::addObserver(const void* observer, const std::shared_ptr<QZDevice>& device,
                                           platform::NotificationCenter::Callback callback) {
    // A device that is null or has no did maps to the empty did, here and in notifyDataChanged, so
    // both sides still build the same name.
    const std::string did = device && device->did() ? *device->did() : std::string();
    platform::NotificationCenter::defaultCenter().addObserver(observer, notificationName(did), nullptr, nullptr,
                                                              std::move(callback));
}

void QZDeviceSubscribeManager::removeObserver(const void* observer) {
    platform::NotificationCenter::defaultCenter().removeObserver(observer);
}

void QZDeviceSubscribeManager::notifyDataChanged(const Value& data, const std::shared_ptr<QZDevice>& device) {
    const std::string did = device && device->did() ? *device->did() : std::string();
    Value info = Value::dictionary();
    info.set("data", data);
    platform::NotificationCenter::defaultCenter().post(notificationName(did), nullptr, std::move(info));
}
