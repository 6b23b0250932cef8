#include "Ivok/QZUdpEngineBase.h"

#include "Ivok/IVOKCrypt.h"
#include "Ivok/IVOKMsg.h"
#include "Ivok/IvokCodec.h"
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

// A hello's answer is the 32-byte header alone; a command's answer carries
// a body after it.
bool isOtherKindOfAnswer(const QZUdpRequestBase& request, const platform::Bytes& datagram) {
    switch (request.encryptType()) {
    case QZUdpRequestBase::kEncryptHello:
        return datagram.size() > ivok::kHeaderSize;
    case QZUdpRequestBase::kEncryptCommand:
        return datagram.size() == ivok::kHeaderSize;
    default:
        return false;
    }
}

}  // namespace

std::shared_ptr<QZUdpEngineBase> QZUdpEngineBase::sharedInstanse() {
    return platform::Context::current()->instance<QZUdpEngineBase>();
}

QZUdpEngineBase::~QZUdpEngineBase() {
    clearTimer();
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

void QZUdpEngineBase::setSocketPool(std::shared_ptr<QZUdpSocketPool> pool) {
    std::lock_guard lock(mutex_);
    pool_ = std::move(pool);
}

void QZUdpEngineBase::setResendTimers(std::shared_ptr<QZUdpResendTimers> timers) {
    std::lock_guard lock(mutex_);
    resendTimers_ = std::move(timers);
}

std::optional<platform::SocketAddress> QZUdpEngineBase::localAddress() const {
    std::shared_ptr<QZUdpSocketPool::Lease> lease;
    {
        std::lock_guard lock(mutex_);
        lease = lease_;
    }
    return lease ? lease->udpSocket()->localAddress() : std::nullopt;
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
    lease_ = setupUdpSocketWithRequest(*request_);
    if (!lease_) {
        requestFailed(lock, QZUdpResponseBase::kCodeSocketSetupFailed);
        return;
    }
    udpSocket_ = lease_->udpSocket().get();
    // The timer is set before the datagram goes, so that whoever sees the
    // datagram arrive sees a timer measured from before it.
    std::weak_ptr<QZUdpEngineBase> weakSelf = weak_from_this();
    auto fire = [weakSelf] {
        if (auto self = weakSelf.lock()) self->handleTimeoutTimer();
    };
    // Every send sets a new timer, so the shared timers' single shots tick
    // as the repeating timer of the engine's own loop does.
    if (resendTimers_) {
        resendTimer_ = resendTimers_->schedule(kResendInterval, fire);
    } else {
        if (!timerLoop_) timerLoop_ = platform::RunLoop::current();
        timer_ = timerLoop_->addTimer(kResendInterval, true, [fire](platform::Timer&) { fire(); });
    }
    // A request without a datagram sends nothing; it ends with -3.
    if (auto data = request_->getSendData()) {
        lease_->udpSocket()->sendData(std::move(*data), request_->host(), request_->port(),
                                      request_->timeout(), static_cast<long>(request_->tag()));
    }
}

std::shared_ptr<QZUdpSocketPool::Lease> QZUdpEngineBase::setupUdpSocketWithRequest(const QZUdpRequestBase& request) {
    std::weak_ptr<platform::UdpSocketDelegate> holder = weak_from_this();
    // The first datagram may go from a socket kept from the device's last
    // answered exchange; every resend goes from a new one.
    const bool first = !sent_;
    sent_ = true;
    if (pool_ && first) return pool_->take(request, std::move(holder));
    return QZUdpSocketPool::make(request, std::move(holder));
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
    if (ended_ || &socket != udpSocket_) return;
    requestFailed(lock, error.code());
}

void QZUdpEngineBase::udpSocketDidReceiveData(platform::UdpSocket& socket, const platform::Bytes& data,
                                              const platform::SocketAddress& from) {
    Lock lock(mutex_);
    if (ended_ || !request_ || &socket != udpSocket_) return;
    // Only the device the request went to may answer it.
    if (!platform::isSameHost(from.host, request_->host()) || from.port != request_->port()) return;
    // On a socket kept from earlier exchanges, a datagram of the other kind
    // (a bare header for a command, more than a header for a hello) is a late
    // copy of an earlier exchange's answer, not this one's: passed over as a
    // datagram from elsewhere. A fresh socket takes whatever comes first.
    if (lease_->wasKept() && isOtherKindOfAnswer(*request_, data)) return;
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
    if (msg) msg->setSenderIp(from.host);
    auto response = std::make_shared<QZUdpResponseBase>(QZUdpResponseBase::kCodeSuccess);
    response->setIvokMsg(msg);
    response->setRequest(request_);
    end(lock, response, true);
}

void QZUdpEngineBase::requestFailed(Lock& lock, std::int64_t code) {
    auto response = std::make_shared<QZUdpResponseBase>(code);
    response->setRequest(request_);
    end(lock, response, false);
}

void QZUdpEngineBase::end(Lock& lock, const std::shared_ptr<QZUdpResponseBase>& response, bool answered) {
    ended_ = true;
    auto delegate = udpDelegate_.lock();
    udpDelegate_.reset();
    // An answered exchange's socket is kept for the device's next exchange
    // rather than closed; it is back before the delegate hears the answer,
    // so the exchange that the answer starts (a hello's command) sends from it.
    auto keep = answered && pool_ ? std::move(lease_) : nullptr;
    auto pool = pool_;
    clean();
    clearTimer();
    lock.unlock();
    if (keep) pool->giveBack(std::move(keep));
    if (delegate) delegate->notifyResponse(response);
}

void QZUdpEngineBase::cancelRequest() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    ended_ = true;
    if (lease_) lease_->udpSocket()->close();
    clearTimer();
}

void QZUdpEngineBase::clean() {
    // Dropping the socket closes it on the I/O thread without waiting for
    // it; whatever it still reports is not from the current socket.
    lease_.reset();
    udpSocket_ = nullptr;
    request_.reset();
}

void QZUdpEngineBase::clearTimer() {
    if (resendTimer_ != 0) {
        resendTimers_->cancel(resendTimer_);
        resendTimer_ = 0;
    }
    if (timer_) {
        timer_->invalidate();
        timer_.reset();
    }
}
