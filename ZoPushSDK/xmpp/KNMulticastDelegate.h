#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/DispatchQueue.h"

// One sender, many delegates, each called on a queue of its own choosing.
//
// Slots keep their index: a removal leaves a tombstone, and an addition reuses
// the lowest tombstone before it appends. A message reaches the delegates in
// slot order; one whose queue is the sender's current queue is called in
// place (with the list lock released, so it may add or remove delegates),
// the others get the call posted to their queue. Calls to one delegate never
// overlap: each holds that registration's own (recursive) lock.
//
// Delegates are held weakly and queues strongly, so a call still queued when
// its delegate goes away does nothing, and its queue outlives it.
template <typename Delegate>
class KNMulticastDelegate {
public:
    using Call = std::function<void(Delegate&)>;

    KNMulticastDelegate() = default;
    ~KNMulticastDelegate() { removeAllDelegates(); }
    KNMulticastDelegate(const KNMulticastDelegate&) = delete;
    KNMulticastDelegate& operator=(const KNMulticastDelegate&) = delete;

    // Registers a delegate on its queue; nothing for a null delegate or queue
    // or a delegate already registered (on any queue).
    void addDelegate(const std::shared_ptr<Delegate>& delegate, std::shared_ptr<platform::DispatchQueue> queue) {
        if (!delegate || !queue) return;
        std::lock_guard lock(mutex_);
        if (indexOfLocked(delegate.get(), nullptr) != npos) return;
        auto node = std::make_shared<Node>();
        node->delegate = delegate;
        node->identity = delegate.get();
        node->queue = std::move(queue);
        for (auto& slot : slots_) {
            if (!slot) {
                slot = std::move(node);
                return;
            }
        }
        slots_.push_back(std::move(node));
    }

    // Removes the delegate's registration; with a queue, only one on that queue.
    void removeDelegate(const Delegate* delegate, const platform::DispatchQueue* queue = nullptr) {
        if (!delegate) return;
        std::lock_guard lock(mutex_);
        auto i = indexOfLocked(delegate, queue);
        if (i != npos) slots_[i].reset();
    }

    void removeAllDelegates() {
        std::lock_guard lock(mutex_);
        slots_.clear();
    }

    bool containDelegate(const Delegate* delegate) const {
        std::lock_guard lock(mutex_);
        return indexOfLocked(delegate, nullptr) != npos;
    }

    // Number of registered delegates still alive.
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& s : slots_)
            if (s && !s->delegate.expired()) ++n;
        return n;
    }

    // Sends one message to every delegate (see the class comment). `call`
    // is any callable taking a Delegate&; it is copied only for delegates
    // whose queue it is posted to.
    template <typename F>
    void invoke(const F& call) const {
        std::unique_lock lock(mutex_);
        const std::size_t count = slots_.size();
        for (std::size_t i = 0; i < count; ++i) {
            // A removeAll during an in-place call shortens the list: stop there.
            if (i >= slots_.size()) break;
            std::shared_ptr<Node> node = slots_[i];
            if (!node) continue;
            if (node->queue->isCurrent()) {
                lock.unlock();
                node->run(call);
                lock.lock();
            } else {
                node->queue->async([node, call] { node->run(call); });
            }
        }
    }

    // A registration as seen at one moment, for senders that need the answers
    // of the calls (and so schedule the calls themselves).
    struct Registration {
        std::weak_ptr<Delegate> delegate;
        std::shared_ptr<platform::DispatchQueue> queue;
        // Runs the call on the delegate under its registration's lock, when it is alive.
        std::function<void(const Call&)> run;
    };
    std::vector<Registration> registrations() const {
        std::lock_guard lock(mutex_);
        std::vector<Registration> out;
        for (const auto& s : slots_) {
            if (!s) continue;
            std::shared_ptr<Node> node = s;
            out.push_back({node->delegate, node->queue, [node](const Call& c) { node->run(c); }});
        }
        return out;
    }
    // Only those whose delegate is alive and answers `wanted` (asked outside
    // the list's lock); none made for the others.
    template <typename Pred>
    std::vector<Registration> registrationsWhere(Pred wanted) const {
        std::vector<std::shared_ptr<Node>> nodes;
        {
            std::lock_guard lock(mutex_);
            for (const auto& s : slots_)
                if (s) nodes.push_back(s);
        }
        std::vector<Registration> out;
        for (auto& node : nodes) {
            auto d = node->delegate.lock();
            if (!d || !wanted(*d)) continue;
            out.push_back({node->delegate, node->queue, [node](const Call& c) { node->run(c); }});
        }
        return out;
    }

    // Whether any delegate alive answers `wanted` (asked outside the list's
    // lock, as registrationsWhere asks it), without making registrations.
    template <typename Pred>
    bool anyWhere(Pred wanted) const {
        constexpr std::size_t kInline = 8;
        std::array<std::shared_ptr<Node>, kInline> few;
        std::vector<std::shared_ptr<Node>> many;
        std::size_t n = 0;
        {
            std::lock_guard lock(mutex_);
            for (const auto& s : slots_) {
                if (!s) continue;
                if (n < kInline) few[n] = s;
                else many.push_back(s);
                ++n;
            }
        }
        auto asks = [&](const std::shared_ptr<Node>& node) {
            auto d = node->delegate.lock();
            return d && wanted(*d);
        };
        for (std::size_t i = 0; i < std::min(n, kInline); ++i)
            if (asks(few[i])) return true;
        for (const auto& node : many)
            if (asks(node)) return true;
        return false;
    }

private:
    struct Node {
        std::weak_ptr<Delegate> delegate;
        const void* identity = nullptr;  // compared, never followed
        std::shared_ptr<platform::DispatchQueue> queue;
        std::recursive_mutex callLock;
        template <typename F>
        void run(const F& call) {
            std::lock_guard guard(callLock);
            if (auto d = delegate.lock()) call(*d);
        }
    };

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    std::size_t indexOfLocked(const void* delegate, const platform::DispatchQueue* queue) const {
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            const auto& s = slots_[i];
            // A slot whose delegate has gone can't be the same object, even at the same address.
            if (s && s->identity == delegate && !s->delegate.expired() && (!queue || s->queue.get() == queue))
                return i;
        }
        return npos;
    }

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Node>> slots_;
};
