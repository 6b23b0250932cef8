#include "ZoPushSDK/WBFireHouseDog.h"

#include <algorithm>

void WBFireHouseDog::addDelegate(std::weak_ptr<WBFireHouseDogDelegate> delegate,
                                 std::shared_ptr<platform::DispatchQueue> queue) {
    std::lock_guard lock(mutex_);
    mDelegate_ = std::move(delegate);
    mQueue_ = std::move(queue);
}

void WBFireHouseDog::removeDelegate() {
    std::lock_guard lock(mutex_);
    mQueue_.reset();
}

bool WBFireHouseDog::isActive() const {
    std::lock_guard lock(mutex_);
    return running_;
}

double WBFireHouseDog::currentInterval() const {
    std::lock_guard lock(mutex_);
    return interval_;
}

void WBFireHouseDog::activateFireHouseDog() {
    std::shared_ptr<platform::DispatchQueue> queue;
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        if (running_ || !mQueue_) return;
        running_ = true;
        interval_ = kInterval;
        generation = ++generation_;
        queue = mQueue_;
    }
    std::weak_ptr<WBFireHouseDog> weak = weak_from_this();
    queue->async([weak, generation] {
        if (auto self = weak.lock()) self->tick(generation);
    });
}

void WBFireHouseDog::deactivateFireHouseDog() {
    std::lock_guard lock(mutex_);
    running_ = false;
    ++generation_;
}

void WBFireHouseDog::tick(std::uint64_t generation) {
    std::shared_ptr<WBFireHouseDogDelegate> delegate;
    std::shared_ptr<platform::DispatchQueue> queue;
    double wait;
    {
        std::lock_guard lock(mutex_);
        if (!running_ || generation != generation_ || !mQueue_) return;
        delegate = mDelegate_.lock();
        queue = mQueue_;
        wait = interval_;
        interval_ = std::min(interval_ * 2, kMaxInterval);
    }
    std::weak_ptr<WBFireHouseDog> weak = weak_from_this();
    queue->after(wait, [weak, generation] {
        if (auto self = weak.lock()) self->tick(generation);
    });
    if (delegate) delegate->doFireHouseDogJob();
}
