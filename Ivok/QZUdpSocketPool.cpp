#include "Ivok/QZUdpSocketPool.h"

#include <algorithm>
#include <limits>

#include "Ivok/QZUdpDeviceRequest.h"
#include "cloud/QZReachability.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"

void QZUdpSocketPool::Lease::release() {
    std::lock_guard lock(mutex_);
    holder_.reset();
    ++holders_;
}

void QZUdpSocketPool::Lease::handOver(std::weak_ptr<platform::UdpSocketDelegate> holder) {
    std::uint64_t handOver = 0;
    {
        std::lock_guard lock(mutex_);
        holder_.reset();
        handOver = ++holders_;
    }
    // The delegate queue runs the socket's events in the order they came: a
    // datagram that reached the socket while it waited (a late duplicate of
    // an earlier answer) is ahead of this and goes to nobody.
    socket_->delegateQueue()->async([self = shared_from_this(), handOver, holder = std::move(holder)] {
        std::lock_guard lock(self->mutex_);
        if (self->holders_ == handOver) self->holder_ = holder;
    });
}

std::shared_ptr<platform::UdpSocketDelegate> QZUdpSocketPool::Lease::holder() const {
    std::lock_guard lock(mutex_);
    return holder_.lock();
}

void QZUdpSocketPool::Lease::udpSocketDidNotSendData(platform::UdpSocket& socket, long tag,
                                                     const platform::Error& error) {
    if (auto to = holder()) to->udpSocketDidNotSendData(socket, tag, error);
}

void QZUdpSocketPool::Lease::udpSocketDidReceiveData(platform::UdpSocket& socket, const platform::Bytes& data,
                                                     const platform::SocketAddress& from) {
    if (auto to = holder()) to->udpSocketDidReceiveData(socket, data, from);
}

std::shared_ptr<QZUdpSocketPool> QZUdpSocketPool::create(std::shared_ptr<platform::RunLoop> timers) {
    std::shared_ptr<QZUdpSocketPool> pool(new QZUdpSocketPool(std::move(timers)));
    // A socket kept from before a network change may be tied to a route or
    // an address that is gone: the next exchange starts afresh.
    std::weak_ptr<QZUdpSocketPool> weak = pool;
    pool->networkObservation_ = platform::NotificationCenter::defaultCenter().addObserver(
        pool.get(), QZReachability::kDidChangeNotification, nullptr, nullptr, [weak](const platform::Notification&) {
            if (auto self = weak.lock()) self->closeIdle();
        });
    return pool;
}

QZUdpSocketPool::QZUdpSocketPool(std::shared_ptr<platform::RunLoop> timers) : timers_(std::move(timers)) {}

QZUdpSocketPool::~QZUdpSocketPool() {
    platform::NotificationCenter::defaultCenter().removeObserver(networkObservation_);
    if (sweepTimer_) sweepTimer_->invalidate();
}

std::shared_ptr<QZUdpSocketPool::Lease> QZUdpSocketPool::make(const QZUdpRequestBase& request,
                                                              std::weak_ptr<platform::UdpSocketDelegate> holder) {
    auto lease = std::make_shared<Lease>();
    lease->key_ = {request.host(), request.port(), request.isEnableBroadcast(), request.isBeginReceiving()};
    lease->holder_ = std::move(holder);
    // Dual-stack, so that a device found with an IPv6 address (a link-local
    // one with its scope) is reached as well as one with an IPv4 address.
    auto socket = platform::UdpSocket::create(std::weak_ptr<platform::UdpSocketDelegate>(lease),
                                              platform::DispatchQueue::main(),
                                              platform::UdpSocket::Family::DualStack);
    // Setting broadcast also makes the socket, which receiving needs.
    if (!socket->enableBroadcast(request.isEnableBroadcast()).ok()) return nullptr;
    if (request.isBeginReceiving() && !socket->beginReceiving().ok()) return nullptr;
    (void)request.isJoinMultiGroup();
    lease->socket_ = std::move(socket);
    return lease;
}

std::shared_ptr<QZUdpSocketPool::Lease> QZUdpSocketPool::take(const QZUdpRequestBase& request,
                                                              std::weak_ptr<platform::UdpSocketDelegate> holder) {
    const Lease::Key key{request.host(), request.port(), request.isEnableBroadcast(), request.isBeginReceiving()};
    std::shared_ptr<Lease> lease;
    {
        std::lock_guard lock(mutex_);
        auto found = idle_.find(key);
        if (found != idle_.end()) {
            // The one that waited least.
            lease = std::move(found->second.back());
            found->second.pop_back();
            if (found->second.empty()) idle_.erase(found);
            --idleTotal_;
        }
    }
    if (!lease) return make(request, std::move(holder));
    lease->handOver(std::move(holder));
    return lease;
}

void QZUdpSocketPool::giveBack(std::shared_ptr<Lease> lease) {
    if (!lease || !lease->socket_ || lease->socket_->isClosed()) return;
    lease->release();
    std::lock_guard lock(mutex_);
    auto& waiting = idle_[lease->key_];
    if (waiting.size() >= kMaxIdlePerDevice || idleTotal_ >= kMaxIdle) {
        if (waiting.empty()) idle_.erase(lease->key_);
        return;  // the lease goes with this call, and its socket closes
    }
    lease->idleSince_ = platform::Clock::shared()->now();
    lease->kept_ = true;
    waiting.push_back(std::move(lease));
    ++idleTotal_;
    armLocked();
}

void QZUdpSocketPool::closeIdle() {
    std::map<Lease::Key, Idle> closing;  // closed once the lock is let go
    std::lock_guard lock(mutex_);
    closing.swap(idle_);
    idleTotal_ = 0;
    if (sweepTimer_) {
        sweepTimer_->invalidate();
        sweepTimer_.reset();
    }
}

std::size_t QZUdpSocketPool::idleCount() const {
    std::lock_guard lock(mutex_);
    return idleTotal_;
}

void QZUdpSocketPool::sweep() {
    Idle closing;  // closed once the lock is let go
    std::lock_guard lock(mutex_);
    sweepTimer_.reset();
    const double now = platform::Clock::shared()->now();
    for (auto it = idle_.begin(); it != idle_.end();) {
        auto& waiting = it->second;
        auto stale = std::stable_partition(waiting.begin(), waiting.end(), [&](const std::shared_ptr<Lease>& lease) {
            return now - lease->idleSince_ < kIdleSeconds;
        });
        idleTotal_ -= static_cast<std::size_t>(waiting.end() - stale);
        closing.insert(closing.end(), std::make_move_iterator(stale), std::make_move_iterator(waiting.end()));
        waiting.erase(stale, waiting.end());
        it = waiting.empty() ? idle_.erase(it) : std::next(it);
    }
    armLocked();
}

void QZUdpSocketPool::armLocked() {
    if (sweepTimer_ || idleTotal_ == 0 || !timers_) return;
    double earliest = std::numeric_limits<double>::infinity();
    for (const auto& [key, waiting] : idle_) {
        for (const auto& lease : waiting) earliest = std::min(earliest, lease->idleSince_);
    }
    const double delay = std::max(0.0, earliest + kIdleSeconds - platform::Clock::shared()->now());
    std::weak_ptr<QZUdpSocketPool> weak = weak_from_this();
    sweepTimer_ = timers_->addTimer(delay, false, [weak](platform::Timer&) {
        if (auto self = weak.lock()) self->sweep();
    });
}
