#include "Ivok/IvokRpc.h"

#include <algorithm>

#include "Ivok/IVOKMsg.h"
#include "Ivok/QZRpcTimestampCache.h"
#include "Ivok/QZUdpResponseBase.h"
#include "platform/Text.h"

namespace {

void finishWith(const QZRequestBase::FinishBlock& finish,
                const std::shared_ptr<QZUdpResponseBase>& response, std::int64_t code) {
    if (finish) finish(response, code);
}

}  // namespace

IvokRpc::IvokRpc() : IvokRpc(QZRpcTimestampCache::sharedCache()) {}

IvokRpc::IvokRpc(std::shared_ptr<QZRpcTimestampCache> cache) : tsCache_(std::move(cache)) {}

std::shared_ptr<QZUdpDeviceRequest> IvokRpc::newRequest(const std::string& ip, std::int64_t tag,
                                                        FinishBlock finish) const {
    auto request = std::make_shared<QZUdpDeviceRequest>();
    request->setHost(ip);
    request->setPort(QZUdpRequestBase::kDevicePort);
    request->setTimeout(-1.0);
    request->setIsEnableBroadcast(true);
    request->setIsBeginReceiving(true);
    request->setTag(tag);
    request->setFinishBlock(std::move(finish));
    return request;
}

std::shared_ptr<QZUdpDeviceRequest> IvokRpc::newHello(const std::string& ip, std::int64_t tag,
                                                      FinishBlock finish) const {
    auto hello = newRequest(ip, tag, std::move(finish));
    hello->setEncryptType(QZUdpRequestBase::kEncryptHello);
    hello->setDeviceId(-1);
    hello->setToken(std::string(QZUdpDeviceRequest::kHiddenToken));
    hello->setStamp(-1);
    return hello;
}

void IvokRpc::send(const std::shared_ptr<QZUdpDeviceRequest>& request) {
    QZHandlerQueue::sharedQueue()->addRequest(request, shared_from_this());
}

void IvokRpc::startRPCWithIP(const std::string& ip, std::int64_t deviceId, const std::string& body,
                             const std::string& token, std::int32_t stamp, FinishBlock finish) {
    auto command = newRequest(ip, kTagCommand, std::move(finish));
    command->setEncryptType(QZUdpRequestBase::kEncryptCommand);
    command->setDeviceId(deviceId);
    command->setToken(token);
    command->setStamp(stamp);
    command->setMessage(body);
    send(command);
}

void IvokRpc::startRPCWithIP(const std::string& ip, std::int64_t deviceId, const std::string& body,
                             const std::string& token, FinishBlock finish) {
    std::int64_t ts = tsCache_->getTs(deviceId);
    if (ts >= 1) {
        startRPCWithIP(ip, deviceId, body, token, static_cast<std::int32_t>(static_cast<std::uint32_t>(ts)),
                       std::move(finish));
        return;
    }
    auto hello = newHello(ip, kTagHelloThenCommand, std::move(finish));
    hello->setHostBackup(ip);
    hello->setTokenBackup(token);
    hello->setDeviceIdBackup(deviceId);
    hello->setMessageBodyBackup(body);
    send(hello);
}

void IvokRpc::startRPCWithIP(const std::string& ip, std::int64_t deviceId, const std::string& body,
                             FinishBlock finish) {
    auto hello = newHello(ip, kTagHelloThenTokenlessCommand, std::move(finish));
    hello->setHostBackup(ip);
    hello->setDeviceIdBackup(deviceId);
    hello->setMessageBodyBackup(body);
    send(hello);
}

void IvokRpc::startGetTokenWithIP(const std::string& ip, FinishBlock finish) {
    send(newHello(ip, kTagGetToken, std::move(finish)));
}

void IvokRpc::handleRequestCallback(const std::shared_ptr<QZUdpResponseBase>& response) {
    if (!response) return;
    auto request = std::dynamic_pointer_cast<QZUdpDeviceRequest>(response->request());
    if (!request) return;
    const auto& finish = request->finishBlock();
    if (response->code() != QZUdpResponseBase::kCodeSuccess) {
        finishWith(finish, response, response->code());
        return;
    }
    const auto& msg = response->ivokMsg();
    std::string replyToken = msg ? msg->tokenText() : std::string();
    // A reply without a readable header carries no token: it is treated as a
    // device that hides its token.
    bool hidden = replyToken.empty() || platform::equalsIgnoringCase(replyToken, QZUdpDeviceRequest::kHiddenToken);
    std::int32_t replyStamp = msg ? msg->stamp() : 0;
    switch (request->tag()) {
    case kTagCommand:
        finishWith(finish, response, 0);
        break;
    case kTagHelloThenCommand: {
        std::string expected = request->tokenBackup().value_or("");
        if (!hidden && !platform::equalsIgnoringCase(replyToken, expected)) {
            finishWith(finish, response, QZUdpResponseBase::kCodeTokenMismatch);
            return;
        }
        tsCache_->updateTs(request->deviceIdBackup(), replyStamp);
        startRPCWithIP(request->hostBackup().value_or(""), request->deviceIdBackup(),
                       request->messageBodyBackup().value_or(""), expected, replyStamp, finish);
        break;
    }
    case kTagHelloThenTokenlessCommand:
        // The command uses the token the hello revealed (none when hidden).
        startRPCWithIP(request->hostBackup().value_or(""), request->deviceIdBackup(),
                       request->messageBodyBackup().value_or(""), hidden ? std::string() : replyToken,
                       replyStamp, finish);
        break;
    case kTagGetToken:
        finishWith(finish, response, hidden ? QZUdpResponseBase::kCodeTokenMismatch : 0);
        break;
    default:
        break;
    }
}
