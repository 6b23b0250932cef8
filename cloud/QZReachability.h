#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/NetworkFacts.h"
#include "platform/Value.h"

namespace platform {
class NetworkChangeWatcher;
class ObservationToken;
}  // namespace platform

// The reachability manager of the default route: the current status (-1
// until monitoring has produced one, 0 not reachable, 1 cellular, 2 Wi-Fi),
// monitoring that follows the machine's network changes, and an
// announcement of each change (the change block, then the notification, on
// the main queue). It also remembers the Wi-Fi network's SSID and, when the
// application becomes active on a different one, announces the current
// status again even if it did not change.
class QZReachability : public std::enable_shared_from_this<QZReachability> {
public:
    using Status = platform::NetworkFacts::ReachabilityStatus;
    using StatusBlock = std::function<void(Status status)>;

    // Posted (without sender) with the status number under kStatusKey.
    static constexpr const char* kDidChangeNotification = "com.ombrik.networking.reachability.change";
    static constexpr const char* kStatusKey = "NetworkingReachabilityNotificationStatusItem";

    // The current context's manager.
    static std::shared_ptr<QZReachability> sharedManager();
    // A handle of the route to one address; the manager reads the status of
    // that route from it.
    class Reachability {
    public:
        virtual ~Reachability() = default;
        virtual Status status() const = 0;
    };

    // A new manager of the default route (the IPv4 zero address).
    static std::shared_ptr<QZReachability> managerForDefaultAddress();
    // A new manager of the route to an address, given as socket-address
    // bytes (byte 1 the family: 2 IPv4 with at least 16 bytes, 30 IPv6 with
    // at least 28); none for bytes that are no such address.
    static std::shared_ptr<QZReachability> managerForAddress(const platform::Bytes& address);
    // A manager on a reachability handle (none: the default route's).
    static std::shared_ptr<QZReachability> initWithReachability(std::shared_ptr<Reachability> reachability);

    QZReachability();
    explicit QZReachability(std::shared_ptr<Reachability> reachability);
    ~QZReachability();

    Status networkReachabilityStatus() const;
    bool isReachable() const;
    bool isReachableViaWiFi() const;

    // Reads the status now, announces it, and from then on announces every
    // change the machine's network brings.
    void startMonitoring();
    void stopMonitoring();
    void setReachabilityStatusChangeBlock(StatusBlock block);
    // The change block (the one set above).
    StatusBlock networkReachabilityStatusBlock() const;

    // Reads the status again and announces it when it changed (while
    // monitoring). The network watcher calls it; hosts may too.
    void networkDidChange();
    // The re-announcement check; runs on each did-become-active notification.
    void applicationDidBecomeActive();

    std::optional<std::string> lastWifiName() const;

private:
    // The change block and the notification, on the main queue.
    void announce(Status status);
    void setStatus(Status status, bool announceAlways);

    Status readStatus() const;

    const std::shared_ptr<Reachability> reachability_;
    mutable std::mutex mutex_;
    Status status_ = Status::Unknown;
    bool monitoring_ = false;
    StatusBlock block_;
    std::optional<std::string> lastWifiName_;
    std::unique_ptr<platform::NetworkChangeWatcher> watcher_;
    std::shared_ptr<platform::ObservationToken> activeObservation_;
};
