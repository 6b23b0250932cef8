#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// The application object's side of notifications: registration with the
// platform's remote-notification service, the icon badge number and the
// scheduled local notifications. Nothing here reaches a real notification
// service: the object records what was asked so that the host can show it
// and tests can read it. Thread-safe.
class RemoteNotifications {
public:
    // User notification types, as a bit mask.
    static constexpr std::uint64_t kTypeBadge = 1;
    static constexpr std::uint64_t kTypeSound = 2;
    static constexpr std::uint64_t kTypeAlert = 4;

    // One call made on this object, in order.
    struct Call {
        enum class Kind {
            RegisterUserNotificationSettings,
            RegisterForRemoteNotifications,
            RegisterForRemoteNotificationTypes,
            UnregisterForRemoteNotifications,
        };
        Kind kind;
        std::uint64_t types = 0;
        friend bool operator==(const Call&, const Call&) = default;
    };

    // The object in force (one per process unless a host or test installs
    // another); nullptr goes back to a fresh default one.
    static std::shared_ptr<RemoteNotifications> shared();
    static void setShared(std::shared_ptr<RemoteNotifications> notifications);

    // The version of the notification system this stands in for (the
    // platform's system version, as a number).
    double systemVersion() const;
    void setSystemVersion(double version);

    void registerUserNotificationSettings(std::uint64_t types);
    void registerForRemoteNotifications();
    void registerForRemoteNotificationTypes(std::uint64_t types);
    void unregisterForRemoteNotifications();
    bool isRegisteredForRemoteNotifications() const;
    // The types of the last settings or type registration.
    std::uint64_t registeredTypes() const;

    std::int64_t applicationIconBadgeNumber() const;
    void setApplicationIconBadgeNumber(std::int64_t number);

    // Local notifications waiting to fire, by their identifiers.
    void scheduleLocalNotification(std::string identifier);
    std::vector<std::string> scheduledLocalNotifications() const;
    void cancelAllLocalNotifications();

    std::vector<Call> calls() const;

private:
    mutable std::mutex mutex_;
    double systemVersion_ = 9.3;
    bool registered_ = false;
    std::uint64_t types_ = 0;
    std::int64_t badge_ = 0;
    std::vector<std::string> localNotifications_;
    std::vector<Call> calls_;
};

}  // namespace platform
