/*
 * Runs a repeating timer whose gaps grow with a backoff level. Activation queues a tick, and a
 * tick raises the level, queues its successor and then calls the delegate. The state is shared
 * under mutex_, while queueing and the delegate call happen after it is released. A generation
 * number ties queued ticks to the activation that made them, so a queue must be given before
 * activation and stale ticks die quietly.
 */
#include "ZoPushSDK/WBFireHouseDog.h"

#include <algorithm>

#include "platform/Clock.h"

namespace {
// Beyond this many doublings the cap holds anyway; the level stops here so
// that it can't overflow over a long outage.
constexpr std::uint32_t kMaxLevel = 32;
}  // namespace

void WBFireHouseDog::addDelegate(std::weak_ptr<WBFireHouseDogDelegate> delegate,
                                 std::shared_ptr<platform::DispatchQueue> queue) {
    std::lock_guard lock(mutex_);
    mDelegate_ = std::move(delegate);
    mQueue_ = std::move(queue);
}

void WBFireHouseDog::removeDelegate() {
    std::lock_guard lock(mutex_);
    // Without a queue, activation does nothing and a tick still pending returns early.
    mQueue_.reset();
}

bool WBFireHouseDog::isActive() const {
    std::lock_guard lock(mutex_);
    return running_;
}

double WBFireHouseDog::delayForLevel(std::uint32_t level) {
    if (level == 0) return 0;
    double delay = kInterval;
    // Level 1 skips the loop and gives 8, level 3 gives 32, and level 6 reaches 256, where the
    // loop stops.
    for (std::uint32_t i = 1; i < level && delay < kMaxInterval; ++i) delay *= 2;
    return std::min(delay, kMaxInterval);
}

std::uint32_t WBFireHouseDog::backoffLevel() const {
    std::lock_guard lock(mutex_);
    return level_;
}

void WBFireHouseDog::setBackoffLevel(std::uint32_t level) {
    std::lock_guard lock(mutex_);
    // A tick already queued keeps its delay; the new level counts from the next activation or
    // tick.
    level_ = std::min(level, kMaxLevel);
}

std::optional<double> WBFireHouseDog::nextTickDate() const {
    std::lock_guard lock(mutex_);
    if (!running_) return std::nullopt;
    return nextTick_;
}

void WBFireHouseDog::activateFireHouseDog() {
    std::shared_ptr<platform::DispatchQueue> queue;
    std::uint64_t generation;
    double delay;
    {
        std::lock_guard lock(mutex_);
        if (running_ || !mQueue_) return;
        running_ = true;
        generation = ++generation_;
        queue = mQueue_;
        delay = delayForLevel(level_);
        nextTick_ = platform::now() + delay;
    }
    schedule(queue, generation, delay);
}

void WBFireHouseDog::deactivateFireHouseDog() {
    std::lock_guard lock(mutex_);
    running_ = false;
    ++generation_;
}

void WBFireHouseDog::schedule(const std::shared_ptr<platform::DispatchQueue>& queue, std::uint64_t generation,
                              double delay) {
    std::weak_ptr<WBFireHouseDog> weak = weak_from_this();
    auto run = [weak, generation] {
        if (auto self = weak.lock()) self->tick(generation);
    };
    if (delay <= 0) queue->async(std::move(run));
    else queue->after(delay, std::move(run));
}

void WBFireHouseDog::tick(std::uint64_t generation) {
    std::shared_ptr<WBFireHouseDogDelegate> delegate;
    std::shared_ptr<platform::DispatchQueue> queue;
    double delay;
    {
        std::lock_guard lock(mutex_);
        // After a quick stop and restart running_ is true again, so only the generation exposes a
        // tick of the earlier run.
        if (!running_ || generation != generation_ || !mQueue_) return;
        delegate = mDelegate_.lock();
        queue = mQueue_;
        // Started at level 0, ticks fall at about 0, 8, 24 and 56 seconds.
        level_ = std::min(level_ + 1, kMaxLevel);
        delay = delayForLevel(level_);
        nextTick_ = platform::now() + delay;
    }
    schedule(queue, generation, delay);
    // With mutex_ released, the job may itself stop or restart the timer without a deadlock.
    if (delegate) delegate->doFireHouseDogJob();
}
