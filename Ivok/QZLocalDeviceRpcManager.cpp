/*
 * Sends device commands through one IvokRpc client and brings each result back by two routes, a
 * notification and the caller's finish block. The start methods differ in what they pass to the
 * client, but they all wrap the finish block with completion(), which parses the reply, then
 * notifies if the manager still exists, then calls the block. The calls for device classes take
 * the same path and translate the response with replyOf() at the end.
 */
#include "Ivok/QZLocalDeviceRpcManager.h"

#include <cctype>
#include <cstdio>
#include <limits>

#include "Ivok/IVOKMsg.h"
#include "Ivok/IvokRpc.h"
#include "Ivok/QZUdpResponseBase.h"
#include "cloud/QZSafeDictionary.h"
#include "devices/QZDeviceRPCRequest.h"
#include "platform/Error.h"
#include "platform/NotificationCenter.h"

// The manager has to be owned by a shared_ptr: completion() relies on weak_from_this(), and
// without an owner its results would not be posted.
std::shared_ptr<QZLocalDeviceRpcManager> QZLocalDeviceRpcManager::initWithManagerIdentify(
    std::string identify) {
    return std::make_shared<QZLocalDeviceRpcManager>(std::move(identify));
}

QZLocalDeviceRpcManager::QZLocalDeviceRpcManager(std::string identify)
    : QZManagerBase(std::move(identify)), ivokRpc_(std::make_shared<IvokRpc>()) {}

QZLocalDeviceRpcManager::~QZLocalDeviceRpcManager() = default;

std::int64_t QZLocalDeviceRpcManager::integerValueOfText(std::string_view text) {
    return platform::integerFromText(text);
}

// Each missing link (request, params, "data" entry, text value) gives an empty body, so the call
// is passed on rather than refused here.
std::string QZLocalDeviceRpcManager::requestBody(const std::shared_ptr<QZBaseRequest>& request) {
    if (!request) return {};
    auto params = request->params();
    if (!params) return {};
    auto it = params->find(QZBaseRequest::kDataKey);
    if (it == params->end() || !it->second.asString()) return {};
    return *it->second.asString();
}

std::function<void(const std::shared_ptr<QZUdpResponseBase>&, std::int64_t)>
QZLocalDeviceRpcManager::completion(FinishBlock finish) {
    // Held weakly so that a pending call does not keep a released manager alive.
    std::weak_ptr<QZManagerBase> weakSelf = weak_from_this();
    return [weakSelf, finish = std::move(finish)](const std::shared_ptr<QZUdpResponseBase>& response,
                                                  std::int64_t code) {
        // The reply is parsed here, not only by a manager that still exists,
        // so that a caller whose manager went away (a device replaced by a
        // list refresh) still gets the device's answer.
        parseReply(response);
        if (auto self = std::static_pointer_cast<QZLocalDeviceRpcManager>(weakSelf.lock())) {
            // This parses again, but without effect on a response whose safeMessage was set above;
            // the step is there for direct callers of onRpcFinished().
            self->onRpcFinished(response, code);
        }
        if (!finish) return;
        // The code argument decides, not the response's own code. On failure the block gets a new
        // response built from the code alone, so with -3 it sees -3 and nothing of the response
        // that came in.
        if (code == QZUdpResponseBase::kCodeSuccess) finish(response);
        else finish(std::make_shared<QZUdpResponseBase>(code));
    };
}

void QZLocalDeviceRpcManager::startCommand(const std::string& ip, const std::string& token,
                                           std::int64_t deviceId, const std::string& body,
                                           FinishBlock finish) {
    // The client takes the body before the token, the reverse of this method's order; both are
    // strings, so a swap would still compile.
    ivokRpc_->startRPCWithIP(ip, deviceId, body, token, completion(std::move(finish)));
}

void QZLocalDeviceRpcManager::startStampedCommand(const std::string& ip, const std::string& token,
                                                  std::int32_t stamp, std::int64_t deviceId,
                                                  const std::string& body, FinishBlock finish) {
    ivokRpc_->startRPCWithIP(ip, deviceId, body, token, stamp, completion(std::move(finish)));
}

void QZLocalDeviceRpcManager::startTokenlessCommand(const std::string& ip, std::int64_t deviceId,
                                                    const std::string& body) {
    ivokRpc_->startRPCWithIP(ip, deviceId, body, completion(nullptr));
}

void QZLocalDeviceRpcManager::startRPCWithIP(const std::string& ip, const std::string& token,
                                             const std::string& did, const platform::Value& payload,
                                             FinishBlock finish) {
    auto json = payload.toJson();
    // A did that does not begin with a number, such as "abc.7", is sent as device id 0, and a
    // payload with no JSON form as an empty body.
    startCommand(ip, token, integerValueOfText(did), json ? *json : std::string(),
                 std::move(finish));
}

void QZLocalDeviceRpcManager::startGetTokenWithIP(const std::string& ip) {
    ivokRpc_->startGetTokenWithIP(ip, completion(nullptr));
}

void QZLocalDeviceRpcManager::parseReply(const std::shared_ptr<QZUdpResponseBase>& response) {
    // An existing safeMessage is kept, which makes repeated calls harmless. A message without text
    // leaves it unset, whereas the text "[1,2]" sets an empty dictionary, so the two cases stay
    // distinct.
    if (response && response->ivokMsg() && !response->safeMessage()) {
        if (auto text = response->ivokMsg()->messageText()) {
            auto parsed = platform::Value::fromJson(*text);
            // A reply that is not a JSON object gives an empty dictionary.
            if (parsed && parsed->isDictionary()) {
                response->setSafeMessage(QZSafeDictionary::safeDict(*parsed));
            } else {
                response->setSafeMessage(QZSafeDictionary());
            }
        }
    }
}

void QZLocalDeviceRpcManager::onRpcFinished(const std::shared_ptr<QZUdpResponseBase>& response,
                                            std::int64_t code) {
    parseReply(response);
    if (code == QZUdpResponseBase::kCodeSuccess) disposeSucceedResponseAndNotifyUI(response);
    else disposeFailedResponseAndNotifyUI(code);
}

// Failures are posted through here too, under the same name, so an observer has to look at the
// response's code to tell them apart.
void QZLocalDeviceRpcManager::disposeSucceedResponseAndNotifyUI(
    const std::shared_ptr<QZUdpResponseBase>& response) {
    platform::Notification note;
    note.name = notificationNameForUIUpdate();
    note.objects[kResponseKey] = response;
    platform::NotificationCenter::defaultCenter().post(std::move(note));
}

void QZLocalDeviceRpcManager::disposeFailedResponseAndNotifyUI(std::int64_t code) {
    disposeSucceedResponseAndNotifyUI(std::make_shared<QZUdpResponseBase>(code));
}

// replyOf() copies codes across unchanged, while device classes compare them with the channel's
// own constant; the build stops if the two values drift apart.
static_assert(QZUdpResponseBase::kCodeNoReply == QZLocalRpcChannel::kCodeNoReply);

QZLocalRpcChannel::Reply QZLocalDeviceRpcManager::replyOf(
    const std::shared_ptr<QZUdpResponseBase>& response) {
    Reply reply;
    if (!response) return reply;
    reply.code = response->code();
    reply.message = response->safeMessage();
    // The sender's id and token are known only from a decoded message; without one they keep the
    // defaults of Reply.
    if (const auto& msg = response->ivokMsg()) {
        reply.senderDeviceId = std::to_string(msg->deviceId());
        reply.senderToken = msg->tokenText();
    }
    return reply;
}

void QZLocalDeviceRpcManager::sendLocalRequest(const std::string& ip, const std::string& token,
                                               const std::shared_ptr<QZDeviceRPCRequest>& request,
                                               Finish finish) {
    startRPCWithIP(
        ip, token, request,
        [finish = std::move(finish)](const std::shared_ptr<QZUdpResponseBase>& response) {
            // The wrapper is never empty even when finish is, so completion() cannot make this
            // test for it.
            if (finish) finish(replyOf(response));
        });
}

void QZLocalDeviceRpcManager::sendLocalPayload(const std::string& ip, const std::string& token,
                                               const std::string& did,
                                               const platform::Value& payload, Finish finish) {
    startRPCWithIP(
        ip, token, did, payload,
        [finish = std::move(finish)](const std::shared_ptr<QZUdpResponseBase>& response) {
            if (finish) finish(replyOf(response));
        });
}

std::optional<QZLocalRpcChannel::Reply> QZLocalDeviceRpcManager::replyOfNotification(
    const platform::Notification& notification) const {
    auto response = notification.object<QZUdpResponseBase>(kResponseKey);
    // Tested here because replyOf() would turn a notification that carries no response into a "no
    // reply" result.
    if (!response) return std::nullopt;
    return replyOf(response);
}
