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

    // Observes `name` (from any sender when `sender` is nullptr). Without a
    // queue the callback runs synchronously on the posting thread; with one it
    // is delivered there asynchronously. `observer` groups observations so that
    // removeObserver(observer) ends all of them; it may be nullptr.
    std::shared_ptr<ObservationToken> addObserver(const void* observer, std::string name,
                                                  const void* sender,
                                                  std::shared_ptr<DispatchQueue> queue,
                                                  Callback callback);
    void removeObserver(const std::shared_ptr<ObservationToken>& token);
    // Removes every observation registered for `observer`, whatever its name.
    void removeObserver(const void* observer);
    // Removes the observations of `observer` for one name (and sender, when given).
    void removeObserver(const void* observer, const std::string& name,
                        const void* sender = nullptr);

    void post(Notification notification);
    void post(std::string name, const void* sender = nullptr, Value userInfo = {}) {
        post(Notification{std::move(name), sender, std::move(userInfo), {}});
    }

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace platform
