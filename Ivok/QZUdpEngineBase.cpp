#include "Ivok/QZUdpEngineBase.h"

#include "Ivok/IVOKCrypt.h"
#include "Ivok/IVOKMsg.h"
#include "Ivok/QZUdpDeviceRequest.h"
#include "Ivok/QZUdpResponseBase.h"
#include "platform/Context.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"

namespace {

// The JSON-RPC "id" of a body, when it is a JSON object that has one.
std::optional<platform::Value> rpcId(std::string_view body) {
    auto json = platform::Value::fromJson(body);
    if (!json || !json->isDictionary()) return std::nullopt;
    if (const auto* id = json->find("id")) return *id;
    return std::nullopt;
}

// A device echoes the id of the command it answers. A decoded reply that
// names another id answers some other command (a late or replayed one);
// a reply without an id, or to a command without one, can't be told apart.
bool answersCommand(const QZUdpRequestBase& request, const platform::Bytes& reply) {
    const auto* command = dynamic_cast<const QZUdpDeviceRequest*>(&request);
    if (!command || !command->message()) return true;
    auto asked = rpcId(*command->message());
    if (!asked) return true;
    auto answered = rpcId(std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
    return !answered || *answered == *asked;
}

}  // namespace

std::shared_ptr<QZUdpEngineBase> QZUdpEngineBase::sharedInstanse() {
    return platform::Context::current()->instance<QZUdpEngineBase>();
}

QZUdpEngineBase::~QZUdpEngineBase() {
    if (timer_) timer_->invalidate();
}

std::shared_ptr<QZUdpDelegate> QZUdpEngineBase::udpDelegate() const {
    std::lock_guard lock(mutex_);
    return udpDelegate_.lock();
}

void QZUdpEngineBase::setUdpDelegate(std::weak_ptr<QZUdpDelegate> delegate) {
    std::lock_guard lock(mutex_);
    udpDelegate_ = std::move(delegate);
}

std::int32_t QZUdpEngineBase::retryIndex() const {
    std::lock_guard lock(mutex_);
    return retryIndex_;
}

bool QZUdpEngineBase::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

std::optional<platform::SocketAddress> QZUdpEngineBase::localAddress() const {
    std::shared_ptr<platform::UdpSocket> socket;
    {
        std::lock_guard lock(mutex_);
        socket = udpSocket_;
    }
    return socket ? socket->localAddress() : std::nullopt;
}

void QZUdpEngineBase::sendRequest(const std::shared_ptr<QZUdpRequestBase>& request) {
    Lock lock(mutex_);
    sendLocked(lock, request);
}

void QZUdpEngineBase::sendLocked(Lock& lock, const std::shared_ptr<QZUdpRequestBase>& request) {
    if (ended_) return;
    clean();
    clearTimer();
    request_ = request;
    if (!request_) return;
    udpSocket_ = setupUdpSocketWithRequest(*request_);
    if (!udpSocket_) {
        requestFailed(lock, QZUdpResponseBase::kCodeSocketSetupFailed);
        return;
    }
    std::weak_ptr<QZUdpEngineBase> weakSelf = weak_from_this();
    timer_ = platform::RunLoop::current()->addTimer(kResendInterval, true, [weakSelf](platform::Timer&) {
        if (auto self = weakSelf.lock()) self->handleTimeoutTimer();
    });
    // A request without a datagram sends nothing; it ends with -3.
    if (auto data = request_->getSendData()) {
        udpSocket_->sendData(std::move(*data), request_->host(), request_->port(), request_->timeout(),
                             static_cast<long>(request_->tag()));
    }
}

std::shared_ptr<platform::UdpSocket> QZUdpEngineBase::setupUdpSocketWithRequest(const QZUdpRequestBase& request) {
    // Dual-stack, so that a device found with an IPv6 address (a link-local
    // one with its scope) is reached as well as one with an IPv4 address.
    auto socket = platform::UdpSocket::create(std::weak_ptr<platform::UdpSocketDelegate>(shared_from_this()),
                                              platform::DispatchQueue::main(),
                                              platform::UdpSocket::Family::DualStack);
    // Setting broadcast also makes the socket, which receiving needs.
    if (!socket->enableBroadcast(request.isEnableBroadcast()).ok()) return nullptr;
    if (request.isBeginReceiving() && !socket->beginReceiving().ok()) return nullptr;
    (void)request.isJoinMultiGroup();
    return socket;
}

void QZUdpEngineBase::handleTimeoutTimer() {
    Lock lock(mutex_);
    if (ended_) return;
    if (retryIndex_ > kMaxResends - 1) {
        requestFailed(lock, QZUdpResponseBase::kCodeNoReply);
        return;
    }
    auto request = request_;
    sendLocked(lock, request);
    ++retryIndex_;
}

void QZUdpEngineBase::udpSocketDidNotSendData(platform::UdpSocket& socket, long, const platform::Error& error) {
    Lock lock(mutex_);
    // A late error of a socket already replaced by a resend ends nothing.
    if (ended_ || &socket != udpSocket_.get()) return;
    requestFailed(lock, error.code());
}

void QZUdpEngineBase::udpSocketDidReceiveData(platform::UdpSocket& socket, const platform::Bytes& data,
                                              const platform::SocketAddress& from) {
    Lock lock(mutex_);
    if (ended_ || !request_ || &socket != udpSocket_.get()) return;
    // Only the device the request went to may answer it.
    if (!platform::isSameHost(from.host, request_->host()) || from.port != request_->port()) return;
    std::shared_ptr<IVOKMsg> msg;
    switch (request_->encryptType()) {
    case QZUdpRequestBase::kEncryptHello:
        msg = IVOKCrypt::hDecryptWithData(data);
        break;
    case QZUdpRequestBase::kEncryptCommand: {
        auto token = request_->getToken();
        msg = IVOKCrypt::decryptWithData(
            data, token ? std::optional<platform::Bytes>(platform::Bytes(token->begin(), token->end())) : std::nullopt);
        break;
    }
    default:
        break;
    }
    // A reply naming another request id is not this exchange's answer: the
    // exchange waits on, as for a datagram from another address.
    if (request_->encryptType() == QZUdpRequestBase::kEncryptCommand && msg && msg->message() &&
        !answersCommand(*request_, *msg->message()))
        return;
    ended_ = true;
    if (msg) msg->setSenderIp(from.host);
    auto response = std::make_shared<QZUdpResponseBase>(QZUdpResponseBase::kCodeSuccess);
    response->setIvokMsg(msg);
    response->setRequest(request_);
    auto delegate = udpDelegate_.lock();
    udpDelegate_.reset();
    clean();
    clearTimer();
    lock.unlock();
    if (delegate) delegate->notifyResponse(response);
}

void QZUdpEngineBase::requestFailed(Lock& lock, std::int64_t code) {
    ended_ = true;
    auto response = std::make_shared<QZUdpResponseBase>(code);
    response->setRequest(request_);
    auto delegate = udpDelegate_.lock();
    udpDelegate_.reset();
    clean();
    clearTimer();
    lock.unlock();
    if (delegate) delegate->notifyResponse(response);
}

void QZUdpEngineBase::cancelRequest() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    ended_ = true;
    if (udpSocket_) udpSocket_->close();
    clearTimer();
}

void QZUdpEngineBase::clean() {
    // Dropping the socket closes it on the I/O thread without waiting for
    // it; whatever it still reports is not from the current socket.
    udpSocket_.reset();
    request_.reset();
}

void QZUdpEngineBase::clearTimer() {
    if (timer_) {
        timer_->invalidate();
        timer_.reset();
    }
}
