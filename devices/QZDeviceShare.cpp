/*
 * Builds the parameters of the share requests, parses their replies, and runs a share from start
 * to announcement. The manager picks a single or a batch request by the number of dids, checks it
 * with missingParameter, sends it, and passes the outcome on as a code through its base class. One
 * share is held at a time, as the base request and request operation of the manager. Fetching a
 * share key is separate: it is static, touches none of that state and answers through a callback.
 */
#include "devices/QZDeviceShare.h"

#include "cloud/QZNetworkEngine.h"
#include "cloud/QZRequestHandle.h"
#include "devices/QZDeviceJSONValues.h"

using platform::Value;
using Kind = QZSafeDictionary::Kind;

namespace {

using device_json::integerOf;
using device_json::textList;

// Keeps the reply's order and any duplicates, and drops entries that give no user: ids 7, 0 and 9
// come out as two users, 7 and 9.
std::vector<std::shared_ptr<QZDataShareUser>> usersOf(const platform::List& list) {
    std::vector<std::shared_ptr<QZDataShareUser>> out;
    for (const auto& entry : list) {
        if (auto user = QZDataShareUser::dataWithJSONObject(entry)) out.push_back(std::move(user));
    }
    return out;
}

}  // namespace

std::shared_ptr<QZDataShareUser> QZDataShareUser::dataWithJSONObject(const Value& object) {
    if (!object.isDictionary()) return nullptr;
    // The user id is checked before the record is allocated, since it decides whether there is a
    // record at all. The other fields are optional, and sharetime and status are taken without a
    // range check.
    const std::int64_t userId = integerOf(object.find("userid"));
    if (userId <= 0) return nullptr;
    auto user = std::make_shared<QZDataShareUser>();
    user->userId = userId;
    user->icon = object.getString("icon");
    user->nickname = object.getString("nickname");
    user->sharetime = integerOf(object.find("sharetime"));
    user->status = integerOf(object.find("status"));
    return user;
}

// The order of the tests decides the answer: with both command and userid absent it is "command".
// An empty userid counts as missing, while did and type may be absent.
std::optional<std::string> QZShareRequest::missingParameter() const {
    if (!command) return std::string("command");
    if (!userid || userid->empty()) return std::string("userid");
    return std::nullopt;
}

Value QZShareRequest::jsonObject() const {
    // A request that lacks a parameter gives a default Value instead of a partial dictionary. The
    // dereferences of command and userid below rely on this test.
    if (missingParameter()) return Value();
    Value params = Value::dictionary();
    params.set("command", Value(*command));
    if (did) params.set("did", Value(*did));
    params.set("userid", Value(*userid));
    if (type) params.set("type", Value(*type));
    return params;
}

std::optional<std::string> QZBatchShareRequest::missingParameter() const {
    // An unset list and an empty one are treated alike. The answer is the parameter's name as
    // sent, "receiver", not the name of the field.
    if (!receiverList || receiverList->empty()) return std::string("receiver");
    return std::nullopt;
}

Value QZBatchShareRequest::jsonObject() const {
    if (missingParameter()) return Value();
    Value params = Value::dictionary();
    params.set("receiver", textList(*receiverList));
    // The dids are not required: an unset didList is left out, while a set one is sent even when
    // it is empty.
    if (didList) params.set("didList", textList(*didList));
    return params;
}

Value QZGetDeviceShareWXLinkRequest::jsonObject() const {
    Value params = Value::dictionary();
    if (dids) params.set("dids", textList(*dids));
    if (type) params.set("type", Value(*type));
    return params;
}

Value QZDeviceShareCancelRequest::jsonObject() const {
    Value params = Value::dictionary();
    if (did) params.set("did", Value(*did));
    // pid is a plain integer with no unset state, so it is sent each time, as 0 if nobody assigned
    // it; did is sent only when set.
    params.set("pid", Value(pid));
    return params;
}

std::optional<std::string> QZGetShareUserListRequest::missingParameter() const {
    if (!pid) return std::string("pid");
    return std::nullopt;
}

Value QZGetShareUserListRequest::jsonObject() const {
    // Only pid is needed here, and it is dereferenced below on the strength of this test.
    if (missingParameter()) return Value();
    Value params = Value::dictionary();
    params.set("pid", Value(*pid));
    if (did) params.set("did", Value(*did));
    return params;
}

std::shared_ptr<QZShareResponse> QZShareResponse::responseWithJSONObject(const QZSafeDictionary& reply) {
    auto r = std::make_shared<QZShareResponse>();
    r->readCodeAndMessage(reply);
    r->result = reply.stringForKey(kResultKey);
    return r;
}

std::shared_ptr<QZGetDeviceShareWXLinkResponse> QZGetDeviceShareWXLinkResponse::responseWithJSONObject(
    const QZSafeDictionary& reply) {
    auto r = std::make_shared<QZGetDeviceShareWXLinkResponse>();
    r->readCodeAndMessage(reply);
    // The key sits one level down, in the "result" dictionary; without that dictionary shareKey
    // stays unset.
    if (auto result = reply.dictionaryForKey(kResultKey)) r->shareKey = result->stringForKey("share_key");
    return r;
}

std::shared_ptr<QZDeviceShareCancelResponse> QZDeviceShareCancelResponse::responseWithJSONObject(
    const QZSafeDictionary& reply) {
    auto r = std::make_shared<QZDeviceShareCancelResponse>();
    r->readCodeAndMessage(reply);
    if (auto result = reply.dictionaryForKey(kResultKey)) {
        if (auto ret = result->integerOfNumberForKey("ret")) {
            // The flag tells a "ret" of 0 sent by the cloud from the default 0 that remains when
            // the reply has no such number.
            r->hasRet = true;
            r->ret = *ret;
        }
    }
    return r;
}

std::shared_ptr<QZGetShareUserListResponse> QZGetShareUserListResponse::responseWithJSONObject(
    const QZSafeDictionary& reply) {
    auto r = std::make_shared<QZGetShareUserListResponse>();
    r->readCodeAndMessage(reply);
    if (auto result = reply.dictionaryForKey(kResultKey)) {
        // The list stays unset when the reply has none, but becomes an empty list when the reply
        // has one with no usable user in it.
        if (const auto* list = result->arrayForKey("list")) r->shareUserList = usersOf(*list);
    }
    return r;
}

std::shared_ptr<QZDeviceShareListResponse> QZDeviceShareListResponse::responseWithJSONObject(
    const QZSafeDictionary& reply) {
    auto r = std::make_shared<QZDeviceShareListResponse>();
    r->readCodeAndMessage(reply);
    if (auto result = reply.dictionaryForKey(kResultKey)) {
        // Here "list" is a dictionary of user lists, unlike the plain list in the share-user
        // reply, so the users stay grouped by key. The map orders the groups by key, not by their
        // place in the reply.
        if (auto list = result->dictionaryForKey("list")) {
            for (const auto& [key, value] : list->values()) {
                // A value that is not a list gives an empty list for its key.
                const auto* users = value.asList();
                r->shareUserList[key] = users ? usersOf(*users) : std::vector<std::shared_ptr<QZDataShareUser>>{};
            }
        }
    }
    return r;
}

std::shared_ptr<QZShareRequest> QZDeviceShareManager::packageRequestWithDid(const std::string& did,
                                                                            const std::string& userId,
                                                                            const std::optional<std::string>& type) {
    auto request = std::make_shared<QZShareRequest>();
    request->command = std::string(kShareCommand);
    request->did = did;
    request->userid = userId;
    // An unset type is carried over as unset, and jsonObject then leaves "type" out.
    request->type = type;
    return request;
}

std::shared_ptr<QZBatchShareRequest> QZDeviceShareManager::packageRequestWithDids(const std::vector<std::string>& dids,
                                                                                  const std::string& userId) {
    auto request = std::make_shared<QZBatchShareRequest>();
    // The batch request takes a list of receivers, so the one user becomes a list of one.
    request->receiverList = std::vector<std::string>{userId};
    request->didList = dids;
    return request;
}

// Starts a new share in place of the one the manager holds. The outcome is announced through the
// base class rather than returned, and a refusal is announced before this call returns.
void QZDeviceShareManager::shareDevices(const std::vector<std::string>& dids, const std::string& userId,
                                        const std::optional<std::string>& type) {
    checkSequence();
    cancelRequest();
    std::shared_ptr<QZShareRequestBase> request;
    // One did takes the single request; zero or three dids both take the batch request, which has
    // no field for type, so type is dropped there.
    if (dids.size() == 1) request = packageRequestWithDid(dids.front(), userId, type);
    else request = packageRequestWithDids(dids, userId);
    setBaseRequest(request);
    // A share without its receiver is refused here instead of going out with
    // an empty user id.
    if (request->missingParameter()) {
        // A refusal takes the same path as a failed request, with kMissingParameterCode as its
        // code. Nothing has been sent, so no request operation is set.
        disposeFailedResponseAndNotifyUI(kMissingParameterCode);
        return;
    }
    // The callbacks hold the manager weakly, so a pending request does not keep it alive. The
    // manager has to be owned by a shared_ptr, as initWithManagerIdentify makes it; otherwise the
    // lock fails and the outcome is dropped.
    std::weak_ptr<QZManagerBase> weak = weak_from_this();
    setRequestOperation(sendSignedRequest(
        request,
        [weak](const QZSafeDictionary& reply) {
            auto self = weak.lock();
            if (!self) return;
            // The locked pointer keeps the manager alive through the announcement and the clearing
            // of the operation that follows. The call is virtual and reaches the override below.
            self->disposeSucceedResponseAndNotifyUI(reply);
            self->setRequestOperation(nullptr);
        },
        [weak](const platform::Error& error) {
            auto self = weak.lock();
            if (!self) return;
            self->disposeFailedResponseAndNotifyUI(error.code());
            self->setRequestOperation(nullptr);
        }));
}

void QZDeviceShareManager::disposeSucceedResponseAndNotifyUI(const QZSafeDictionary& reply) {
    auto response = QZShareResponse::responseWithJSONObject(reply);
    // An answered request is announced through the same call as a failed one, with the code the
    // cloud put in the reply. Listeners therefore tell success from refusal by the code alone; the
    // result text is not passed on.
    disposeFailedResponseAndNotifyUI(response->code());
}

void QZDeviceShareManager::getDeviceShareWXLink(const std::vector<std::string>& dids,
                                                const std::optional<std::string>& type, ShareKeyCallback callback) {
    auto request = std::make_shared<QZGetDeviceShareWXLinkRequest>();
    request->dids = dids;
    request->type = type;
    QZNetworkEngine::sharedInstance()->sendRequest(
        request,
        [callback](const QZSafeDictionary& reply) {
            auto response = QZGetDeviceShareWXLinkResponse::responseWithJSONObject(reply);
            if (callback) callback(response->shareKey);
        },
        [](const platform::Error&) {});
}
