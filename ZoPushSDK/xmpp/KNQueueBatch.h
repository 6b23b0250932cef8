#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/DispatchQueue.h"

// One sender's work for one serial queue, run there in the order it was
// handed over. Work handed over while an earlier hand-off still waits to run
// joins it, so a flood wakes the queue once a batch rather than once an
// item. Work handed over on the queue itself runs in place when nothing of
// this sender's waits, and after what waits otherwise.
//
// Joining moves work ahead of anything else posted to the queue since the
// batch was posted: a sender hands all of its work for the queue over
// through one batch, so its own order holds.
//
// `before` and `after` (optional) run on the queue around each batch and
// each piece of work run in place.
//
// A thread may defer: between beginDeferral and the matching endDeferral,
// the batches it starts for other queues are posted only at the end (in the
// order they were started), so all it hands over in between goes together.
// A thread defers only where it waits for none of those queues.
class KNQueueBatch {
public:
    static void beginDeferral() { ++deferral().depth; }
    static void endDeferral() {
        auto& d = deferral();
        if (d.depth == 0 || --d.depth > 0) return;
        auto started = std::exchange(d.started, {});
        for (auto& [queue, state] : started) queue->async([state = std::move(state)] { State::drain(state); });
    }
    // Defers for as long as it lives.
    struct Deferral {
        Deferral() { beginDeferral(); }
        ~Deferral() { endDeferral(); }
        Deferral(const Deferral&) = delete;
        Deferral& operator=(const Deferral&) = delete;
    };

    explicit KNQueueBatch(std::shared_ptr<platform::DispatchQueue> queue, std::function<void()> before = {},
                          std::function<void()> after = {})
        : queue_(std::move(queue)), state_(std::make_shared<State>()) {
        state_->before = std::move(before);
        state_->after = std::move(after);
    }
    KNQueueBatch(const KNQueueBatch&) = delete;
    KNQueueBatch& operator=(const KNQueueBatch&) = delete;

    const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }

    void perform(std::function<void()> work) {
        std::unique_lock lock(state_->mutex);
        const bool current = queue_->isCurrent();
        if (!state_->posted && current) {
            lock.unlock();
            State::run(*state_, [&] { work(); });
            return;
        }
        state_->pending.push_back(std::move(work));
        if (state_->posted) return;
        state_->posted = true;
        lock.unlock();
        if (!current && deferral().depth > 0) {
            deferral().started.emplace_back(queue_, state_);
            return;
        }
        queue_->async([state = state_] { State::drain(state); });
    }

private:
    struct State {
        static constexpr std::size_t kRoomKept = 1024;
        std::mutex mutex;
        std::vector<std::function<void()>> pending;
        bool posted = false;
        std::function<void()> before, after;

        template <typename F>
        static void run(State& state, F&& body) {
            if (state.before) state.before();
            body();
            if (state.after) state.after();
        }
        static void drain(const std::shared_ptr<State>& state) {
            std::vector<std::function<void()>> batch;
            {
                std::lock_guard lock(state->mutex);
                batch.swap(state->pending);
                state->posted = false;
                // Room for as much as this batch held, so that a flood's next
                // batch fills it without growing it step by step.
                state->pending.reserve(std::min<std::size_t>(batch.size(), kRoomKept));
            }
            run(*state, [&] {
                for (auto& work : batch) work();
            });
        }
    };

    struct ThreadDeferral {
        int depth = 0;
        std::vector<std::pair<std::shared_ptr<platform::DispatchQueue>, std::shared_ptr<State>>> started;
    };
    static ThreadDeferral& deferral() {
        static thread_local ThreadDeferral d;
        return d;
    }

    std::shared_ptr<platform::DispatchQueue> queue_;
    std::shared_ptr<State> state_;
};
