/*
 * Keeps one current status behind a mutex and turns network changes into announcements. The
 * watcher's callback hops to the main queue and runs networkDidChange, which reads the route again
 * through readStatus and hands the result to setStatus; that stores it and calls announce, which
 * queues the block and the notification. A second path starts at the did-become-active
 * notification and compares Wi-Fi names instead of statuses. Queued work holds only weak pointers,
 * so a manager must be owned by a shared_ptr: without one those pointers are empty and nothing is
 * ever announced.
 */
#include "cloud/QZReachability.h"

#include "cloud/QZNetworkUtils.h"
#include "platform/ApplicationNotifications.h"
#include "platform/Context.h"
#include "platform/DispatchQueue.h"
#include "platform/NetworkChangeWatcher.h"
#include "platform/NotificationCenter.h"
#include "platform/Text.h"

std::shared_ptr<QZReachability> QZReachability::sharedManager() {
    return platform::Context::current()->instance<QZReachability>([] { return managerForDefaultAddress(); });
}

namespace {

// The route to every address is the machine's general internet route, as
// the network facts report it.
class InternetRoute final : public QZReachability::Reachability {
public:
    QZReachability::Status status() const override { return platform::NetworkFacts::shared()->internetStatus(); }
};

}  // namespace

std::shared_ptr<QZReachability> QZReachability::managerForDefaultAddress() {
    // managerForAddress looks only at the size and at byte 1, so 16 bytes with family 2 pass its
    // IPv4 test and this manager is never null.
    platform::Bytes zero(16, 0);
    zero[0] = 16;
    zero[1] = 2;
    return managerForAddress(zero);
}

std::shared_ptr<QZReachability> QZReachability::managerForAddress(const platform::Bytes& address) {
    // The size is tested before byte 1 is read, so short or empty input is refused without reading
    // past its end. For example, 16 bytes with family 30 fit neither test and give a null manager.
    const bool ipv4 = address.size() >= 16 && address[1] == 2;
    const bool ipv6 = address.size() >= 28 && address[1] == 30;
    if (!ipv4 && !ipv6) return nullptr;
    return initWithReachability(std::make_shared<InternetRoute>());
}

std::shared_ptr<QZReachability> QZReachability::initWithReachability(std::shared_ptr<Reachability> reachability) {
    return std::make_shared<QZReachability>(std::move(reachability));
}

QZReachability::QZReachability() : QZReachability(nullptr) {}

QZReachability::QZReachability(std::shared_ptr<Reachability> reachability)
    : reachability_(reachability ? std::move(reachability) : std::make_shared<InternetRoute>()),
      lastWifiName_(QZNetworkUtils::fetchSSID()) {
    activeObservation_ = platform::NotificationCenter::defaultCenter().addObserver(
        this, platform::kApplicationDidBecomeActiveNotification, nullptr, nullptr,
        [this](const platform::Notification&) { applicationDidBecomeActive(); });
}

QZReachability::~QZReachability() {
    // The observer captured a bare this, so it has to be removed before the members go away.
    platform::NotificationCenter::defaultCenter().removeObserver(activeObservation_);
    stopMonitoring();
}

QZReachability::Status QZReachability::networkReachabilityStatus() const {
    std::lock_guard lock(mutex_);
    return status_;
}

bool QZReachability::isReachable() const {
    const Status status = networkReachabilityStatus();
    return status == Status::ViaWWAN || status == Status::ViaWiFi;
}

bool QZReachability::isReachableViaWiFi() const { return networkReachabilityStatus() == Status::ViaWiFi; }

void QZReachability::setReachabilityStatusChangeBlock(StatusBlock block) {
    std::lock_guard lock(mutex_);
    block_ = std::move(block);
}

QZReachability::StatusBlock QZReachability::networkReachabilityStatusBlock() const {
    std::lock_guard lock(mutex_);
    return block_;
}

QZReachability::Status QZReachability::readStatus() const { return reachability_->status(); }

std::optional<std::string> QZReachability::lastWifiName() const {
    std::lock_guard lock(mutex_);
    return lastWifiName_;
}

void QZReachability::startMonitoring() {
    // Drops an earlier watcher first, so calling start twice does not leave two running.
    stopMonitoring();
    std::weak_ptr<QZReachability> weak = weak_from_this();
    auto watcher = platform::NetworkChangeWatcher::start([weak] {
        platform::DispatchQueue::main()->async([weak] {
            if (auto self = weak.lock()) self->networkDidChange();
        });
    });
    {
        std::lock_guard lock(mutex_);
        monitoring_ = true;
        watcher_ = std::move(watcher);
    }
    // Read after the watcher has started, so a change between the two steps is not lost. The flag
    // makes this first status go out even when it equals the stored one.
    setStatus(readStatus(), true);
}

void QZReachability::stopMonitoring() {
    std::unique_ptr<platform::NetworkChangeWatcher> watcher;
    {
        std::lock_guard lock(mutex_);
        monitoring_ = false;
        watcher = std::move(watcher_);
    }
    // Joined outside the lock: its last callback may be waiting for it.
    watcher.reset();
}

void QZReachability::networkDidChange() {
    {
        std::lock_guard lock(mutex_);
        // A callback already queued on the main queue can arrive after stopMonitoring; it ends
        // here and leaves the status alone.
        if (!monitoring_) return;
    }
    setStatus(readStatus(), false);
}

void QZReachability::setStatus(Status status, bool announceAlways) {
    {
        std::lock_guard lock(mutex_);
        // Comparing and storing under one lock means two threads bringing the same new status
        // announce it once.
        if (status == status_ && !announceAlways) return;
        status_ = status;
    }
    announce(status);
}

void QZReachability::announce(Status status) {
    std::weak_ptr<QZReachability> weak = weak_from_this();
    // The status is captured by value, so listeners get the one that caused this announcement even
    // if another has been stored by the time it runs.
    platform::DispatchQueue::main()->async([weak, status] {
        auto self = weak.lock();
        if (!self) return;
        StatusBlock block;
        {
            std::lock_guard lock(self->mutex_);
            // Copied so that it runs without the lock: a block that calls isReachable or sets a
            // new block would otherwise deadlock on the mutex.
            block = self->block_;
        }
        if (block) block(status);
        platform::Value info = platform::Value::dictionary();
        info.set(kStatusKey, platform::Value(static_cast<std::int64_t>(status)));
        platform::NotificationCenter::defaultCenter().post(kDidChangeNotification, nullptr, std::move(info));
    });
}

void QZReachability::applicationDidBecomeActive() {
    const std::optional<std::string> current = QZNetworkUtils::fetchSSID();
    {
        std::lock_guard lock(mutex_);
        // Off Wi-Fi, or back on the same network: nothing to tell.
        if (!current || (lastWifiName_ && platform::equalsIgnoringCase(*current, *lastWifiName_))) {
            return;
        }
        // Losing Wi-Fi keeps the old name, so going from "Home" to cellular and back to "home"
        // stays silent, while "Home" to "Office" announces.
        lastWifiName_ = current;
    }
    // After the current main-thread work, through a background hop.
    std::weak_ptr<QZReachability> weak = weak_from_this();
    platform::DispatchQueue::global()->async([weak] {
        auto self = weak.lock();
        if (self) self->announce(self->networkReachabilityStatus());
    });
}
