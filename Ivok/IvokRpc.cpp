/*
 * Each call becomes a UDP request whose tag records the step it stands for; the handler queue
 * sends it with this object as its handler, and handleRequestCallback uses the tag to decide what
 * a reply leads to. A command needs a stamp, taken from the cache or from a hello sent first. Such
 * a hello carries the waiting command in its backup fields, so this object keeps no list of
 * pending calls. The caller's finish block travels along from hello to command and receives the
 * final result.
 */
#include "Ivok/IvokRpc.h"

#include <algorithm>

#include "Ivok/IVOKMsg.h"
#include "Ivok/QZRpcTimestampCache.h"
#include "Ivok/QZUdpResponseBase.h"
#include "platform/DispatchQueue.h"
#include "platform/Text.h"

namespace {

void finishWith(const QZRequestBase::FinishBlock& finish,
                const std::shared_ptr<QZUdpResponseBase>& response, std::int64_t code) {
    if (finish) finish(response, code);
}

}  // namespace

IvokRpc::IvokRpc() : IvokRpc(QZRpcTimestampCache::sharedCache()) {}

// The cache must not be null, since lookups and updates call it directly.
IvokRpc::IvokRpc(std::shared_ptr<QZRpcTimestampCache> cache) : tsCache_(std::move(cache)) {}

// Builds a request with the settings common to hellos and commands, but does not send it. The
// caller still has to set the encryption type, device id, token and stamp.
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
    // Nothing is known of the device yet, so id and stamp are -1 and the token is the hidden one.
    // The real id, where the caller gave one, goes in the backup fields instead.
    hello->setDeviceId(-1);
    hello->setToken(std::string(QZUdpDeviceRequest::kHiddenToken));
    hello->setStamp(-1);
    return hello;
}

void IvokRpc::send(const std::shared_ptr<QZUdpDeviceRequest>& request) {
    // The queue is given shared ownership of this object, so an IvokRpc must itself be held by a
    // shared_ptr before any call is started.
    QZHandlerQueue::sharedInstance()->addRequest(request, shared_from_this());
}

void IvokRpc::refuseWithoutToken(const std::shared_ptr<QZUdpDeviceRequest>& request) {
    // A command is never sent without a key: the call ends with -1 on the main
    // thread, as a token mismatch does, and nothing goes out.
    auto response = std::make_shared<QZUdpResponseBase>(QZUdpResponseBase::kCodeTokenMismatch);
    // The response refers to the refused request, so the finish block can see which call it
    // belongs to.
    response->setRequest(request);
    platform::DispatchQueue::main()->async([response, finish = request->finishBlock()] {
        finishWith(finish, response, response->code());
    });
}

// Sends at once with the given stamp, without consulting the cache or sending a hello. The other
// command overloads end up here once they have a stamp.
void IvokRpc::startRPCWithIP(const std::string& ip, std::int64_t deviceId, const std::string& body,
                             const std::string& token, std::int32_t stamp, FinishBlock finish) {
    auto command = newRequest(ip, kTagCommand, std::move(finish));
    command->setEncryptType(QZUdpRequestBase::kEncryptCommand);
    command->setDeviceId(deviceId);
    command->setToken(token);
    command->setStamp(stamp);
    command->setMessage(body);
    // Tested after the request is filled in, so a refusal hands back the complete command.
    if (!QZUdpDeviceRequest::isUsableToken(token)) {
        refuseWithoutToken(command);
        return;
    }
    send(command);
}

void IvokRpc::startRPCWithIP(const std::string& ip, std::int64_t deviceId, const std::string& body,
                             const std::string& token, FinishBlock finish) {
    // Tested before the cache and the hello, so not even a hello goes out for a token that cannot
    // be used.
    if (!QZUdpDeviceRequest::isUsableToken(token)) {
        refuseWithoutToken(newRequest(ip, kTagCommand, std::move(finish)));
        return;
    }
    std::int64_t ts = tsCache_->getTs(deviceId);
    // Any value below 1 means there is no usable stamp, and the device is asked with a hello
    // first.
    if (ts >= 1) {
        // The cast keeps the 32 bits as they are: a cached 3000000000 is passed as -1294967296,
        // the same bits on the wire.
        startRPCWithIP(ip, deviceId, body, token, static_cast<std::int32_t>(static_cast<std::uint32_t>(ts)),
                       std::move(finish));
        return;
    }
    auto hello = newHello(ip, kTagHelloThenCommand, std::move(finish));
    // Everything the command needs is stored in the hello, as the reply handler rebuilds the call
    // from these fields alone.
    hello->setHostBackup(ip);
    hello->setTokenBackup(token);
    hello->setDeviceIdBackup(deviceId);
    hello->setMessageBodyBackup(body);
    send(hello);
}

// The cache is not consulted here: a hello is needed in any case to learn the token, and its reply
// brings the stamp too. No token is backed up, so there is none to compare.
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
    // A failed exchange ends the call in the same way for every tag, so a command waiting on a
    // failed hello is not sent.
    if (response->code() != QZUdpResponseBase::kCodeSuccess) {
        finishWith(finish, response, response->code());
        return;
    }
    const auto& msg = response->ivokMsg();
    // A hello reply whose header could not be read carries no token: the
    // device answered with something that is not a hello reply.
    const bool readable = msg && msg->token();
    std::string replyToken = readable ? msg->tokenText() : std::string();
    bool hidden = platform::equalsIgnoringCase(replyToken, QZUdpDeviceRequest::kHiddenToken);
    // The stamp is unsigned 32-bit on the wire: cached as such, so a stamp of
    // 2^31 or more stays positive.
    std::int32_t replyStamp = msg ? msg->stamp() : 0;
    // A stamp of 2^31 arrives as -2147483648 and is cached as 2147483648. Left negative, it would
    // fail the "at least 1" test and cost a hello before each command.
    std::int64_t cachedStamp = static_cast<std::int64_t>(static_cast<std::uint32_t>(replyStamp));
    switch (request->tag()) {
    case kTagCommand:
        // A reply whose checksum or body did not check is no answer.
        if (!msg || !msg->message()) {
            finishWith(finish, response, QZUdpResponseBase::kCodeUnreadableReply);
            break;
        }
        // Success means that a readable reply came; what its body says is left to the caller.
        finishWith(finish, response, 0);
        break;
    case kTagHelloThenCommand: {
        if (!readable) {
            finishWith(finish, response, QZUdpResponseBase::kCodeUnreadableReply);
            return;
        }
        std::string expected = request->tokenBackup().value_or("");
        // A device that hides its token cannot be compared, so the caller's token is taken as
        // given. One that reveals it must match, ignoring case, or the command is not sent.
        if (!hidden && !platform::equalsIgnoringCase(replyToken, expected)) {
            finishWith(finish, response, QZUdpResponseBase::kCodeTokenMismatch);
            return;
        }
        // Stored before the command goes out, so that the next command to this device can skip the
        // hello.
        tsCache_->updateTs(request->deviceIdBackup(), cachedStamp);
        // Uses the overload that takes a stamp, so one call leads to at most one hello.
        startRPCWithIP(request->hostBackup().value_or(""), request->deviceIdBackup(),
                       request->messageBodyBackup().value_or(""), expected, replyStamp, finish);
        break;
    }
    case kTagHelloThenTokenlessCommand:
        if (!readable) {
            finishWith(finish, response, QZUdpResponseBase::kCodeUnreadableReply);
            return;
        }
        // The command uses the token the hello revealed; a device that hides
        // it gets no command (-1).
        startRPCWithIP(request->hostBackup().value_or(""), request->deviceIdBackup(),
                       request->messageBodyBackup().value_or(""), hidden ? std::string() : replyToken,
                       replyStamp, finish);
        break;
    case kTagGetToken:
        if (!readable) {
            finishWith(finish, response, QZUdpResponseBase::kCodeUnreadableReply);
            return;
        }
        // The response is passed on in both cases, so on code 0 the caller reads the token from
        // its message.
        finishWith(finish, response, hidden ? QZUdpResponseBase::kCodeTokenMismatch : 0);
        break;
    default:
        break;
    }
}
