#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/Value.h"

namespace platform {

class DispatchQueue;

struct Notification {
    std::string name;
    // Identity of the sender (compared by address), or nullptr.
    const void* sender = nullptr;
    Value userInfo;
    // User-info entries that are objects rather than values (a response, an
    // account), by key.
    std::map<std::string, std::any> objects;

    template <typename T>
    std::shared_ptr<T> object(const std::string& key) const {
        auto it = objects.find(key);
        if (it == objects.end()) return nullptr;
        if (auto* p = std::any_cast<std::shared_ptr<T>>(&it->second)) return *p;
        return nullptr;
    }
};

// Handle of one observation; keeps nothing alive but itself.
class ObservationToken {
public:
    virtual ~ObservationToken() = default;
};

class NotificationCenter {
public:
    static NotificationCenter& defaultCenter();

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    using Callback = std::function<void(const Notification&)>;

    // Observes `name` (every name when empty) from `sender` (any sender when
    // nullptr). Without a queue the callback runs synchronously on the posting
    // thread; with one it is delivered there asynchronously, and not at all if
    // the observation is removed before it arrives. `observer` groups
    // observations so that removeObserver(observer) ends all of them; it may be
    // nullptr. Dropping the token does not end the observation.
    std::shared_ptr<ObservationToken> addObserver(const void* observer, std::string name,
                                                  const void* sender,
                                                  std::shared_ptr<DispatchQueue> queue,
                                                  Callback callback);
    void removeObserver(const std::shared_ptr<ObservationToken>& token);
    // Removes every observation registered for `observer`, whatever its name.
    void removeObserver(const void* observer);
    // Removes the observations of `observer` for one name (every name when
    // empty) and sender (every sender when nullptr).
    void removeObserver(const void* observer, const std::string& name,
                        const void* sender = nullptr);

    // Calls the matching observers in the order they registered. Callbacks run
    // outside the centre's lock: they may observe, remove or post. Safe from
    // any thread.
    void post(Notification notification);
    void post(std::string name, const void* sender = nullptr, Value userInfo = {}) {
        post(Notification{std::move(name), sender, std::move(userInfo), {}});
    }

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace platform
