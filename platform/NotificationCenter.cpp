#include "platform/NotificationCenter.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/DispatchQueue.h"

namespace platform {

namespace {

// One registration. The centre owns it while it is registered; a delivery on
// its way (a snapshot in post(), or work queued for the observer's queue)
// holds it too and asks `active` before calling.
struct Observation {
    const void* observer;
    std::string name;  // empty: every name
    const void* sender;  // nullptr: every sender
    std::shared_ptr<DispatchQueue> queue;
    NotificationCenter::Callback callback;
    std::atomic<bool> active{true};

    bool matches(const Notification& n) const {
        return (name.empty() || name == n.name) && (sender == nullptr || sender == n.sender);
    }
};

class Token final : public ObservationToken {
public:
    explicit Token(std::weak_ptr<Observation> observation) : observation(std::move(observation)) {}
    const std::weak_ptr<Observation> observation;
};

}  // namespace

struct NotificationCenter::State {
    std::mutex mutex;
    std::vector<std::shared_ptr<Observation>> observations;  // in order of registration

    // Takes out every observation `remove` picks and marks it inactive.
    template <typename Predicate>
    void removeIf(Predicate remove) {
        std::vector<std::shared_ptr<Observation>> removed;  // released after the lock
        std::lock_guard lock(mutex);
        auto it = std::stable_partition(observations.begin(), observations.end(),
                                        [&](const auto& o) { return !remove(*o); });
        for (auto r = it; r != observations.end(); ++r) {
            (*r)->active = false;
            removed.push_back(std::move(*r));
        }
        observations.erase(it, observations.end());
    }
};

NotificationCenter& NotificationCenter::defaultCenter() {
    // Never destroyed: notifications may be posted while the process exits.
    static auto* center = new NotificationCenter;
    return *center;
}

NotificationCenter::NotificationCenter() : state_(std::make_shared<State>()) {}

NotificationCenter::~NotificationCenter() {
    state_->removeIf([](const Observation&) { return true; });
}

std::shared_ptr<ObservationToken> NotificationCenter::addObserver(
    const void* observer, std::string name, const void* sender,
    std::shared_ptr<DispatchQueue> queue, Callback callback) {
    auto observation = std::make_shared<Observation>();
    observation->observer = observer;
    observation->name = std::move(name);
    observation->sender = sender;
    observation->queue = std::move(queue);
    observation->callback = std::move(callback);
    auto token = std::make_shared<Token>(observation);
    std::lock_guard lock(state_->mutex);
    state_->observations.push_back(std::move(observation));
    return token;
}

void NotificationCenter::removeObserver(const std::shared_ptr<ObservationToken>& token) {
    auto* t = dynamic_cast<Token*>(token.get());
    if (!t) return;
    auto target = t->observation.lock();
    if (!target) return;
    state_->removeIf([&](const Observation& o) { return &o == target.get(); });
}

void NotificationCenter::removeObserver(const void* observer) {
    if (!observer) return;  // would otherwise end every anonymous observation
    state_->removeIf([&](const Observation& o) { return o.observer == observer; });
}

void NotificationCenter::removeObserver(const void* observer, const std::string& name,
                                        const void* sender) {
    if (!observer) return;
    state_->removeIf([&](const Observation& o) {
        return o.observer == observer && (name.empty() || o.name == name) &&
               (sender == nullptr || o.sender == sender);
    });
}

void NotificationCenter::post(Notification notification) {
    // Callbacks run outside the lock, so that they may observe, remove or
    // post themselves.
    std::vector<std::shared_ptr<Observation>> targets;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& o : state_->observations) {
            if (o->matches(notification)) targets.push_back(o);
        }
    }
    if (targets.empty()) return;
    // Shared by every queued delivery rather than copied for each.
    auto shared = std::make_shared<const Notification>(std::move(notification));
    for (const auto& o : targets) {
        if (!o->active) continue;  // removed by an earlier callback of this post
        if (!o->queue) {
            if (o->callback) o->callback(*shared);
            continue;
        }
        o->queue->async([o, shared] {
            if (o->active && o->callback) o->callback(*shared);
        });
    }
}

}  // namespace platform
